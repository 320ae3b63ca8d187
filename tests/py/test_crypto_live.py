"""Our ML-DSA-65, checked live against two independent implementations
through the engine's local post-quantum identity."""
import base64
import random

import pytest

import orvan_persist as op

SEEDS = [bytes(32), bytes(range(32)), bytes([0xFF] * 32), random.Random(7).randbytes(32),
         # A secret polynomial of this key needs a third block of its SHAKE256
         # stream (255 coefficients from the first two).
         bytes.fromhex("6d5518316cf2d3c7bf3b3765b139092fa9e0cdffc9f3d5ee2fce31ce97c2c46b")]
MESSAGES = [b"", b"x", bytes(range(256)), random.Random(8).randbytes(5000)]


def engine_for(tmp_path, seed):
    ed = tmp_path / "ed.seed"
    ed.write_bytes(bytes(range(32)))
    pq = tmp_path / "pq.seed"
    pq.write_bytes(seed)
    return op.Engine("sqlite::memory:", "d", local_key_id="e", local_key_path=str(ed),
                     local_pqc_key_id="p", local_pqc_key_path=str(pq))


@pytest.mark.parametrize("seed", SEEDS, ids=range(len(SEEDS)))
def test_against_dilithium_py(tmp_path, seed):
    ml_dsa = pytest.importorskip("dilithium_py.ml_dsa")
    ref = ml_dsa.ML_DSA_65
    pk, sk = ref.key_derive(seed)
    e = engine_for(tmp_path, seed)
    assert base64.b64decode(e.local_pqc_public_key_b64()) == pk
    for msg in MESSAGES:
        sig = e.local_pqc_sign(msg)
        # Deterministic signing (empty context) is byte-identical.
        assert sig == ref.sign(sk, msg, deterministic=True)
        assert ref.verify(pk, msg, sig)
        assert not ref.verify(pk, msg + b"!", sig)
        assert not ref.verify(pk, msg, sig, ctx=b"c")


@pytest.mark.parametrize("seed", SEEDS, ids=range(len(SEEDS)))
def test_against_cryptography(tmp_path, seed):
    mldsa = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.mldsa")
    from cryptography.exceptions import InvalidSignature
    key = mldsa.MLDSA65PrivateKey.from_seed_bytes(seed)
    pub = key.public_key()
    e = engine_for(tmp_path, seed)
    assert base64.b64decode(e.local_pqc_public_key_b64()) == pub.public_bytes_raw()
    for msg in MESSAGES:
        sig = e.local_pqc_sign(msg)
        pub.verify(sig, msg)
        with pytest.raises(InvalidSignature):
            pub.verify(sig, msg + b"!")
        # Their hedged signatures pass our hybrid check.
        ed = e.local_sign(msg)
        out = e.verify_hybrid(msg, base64.b64encode(ed).decode(), base64.b64encode(key.sign(msg + ed)).decode(),
                              e.local_public_key_b64(), e.local_pqc_public_key_b64(), "strict")
        assert out["outcome"] == "hybrid_verified"


def test_portable_path_agrees_too():
    # The same checks in a fresh process with the AVX2 kernels switched off
    # (the switch is read once per process).
    import os
    import subprocess
    import sys
    import tempfile
    env = dict(os.environ, ORVAN_MLDSA_SCALAR="1")
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
                          "-k", "against_dilithium_py or against_cryptography"],
                         env=env, cwd=tempfile.gettempdir(), capture_output=True, text=True)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    assert " passed" in out.stdout and "skipped" not in out.stdout.splitlines()[-1]
