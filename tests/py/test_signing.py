"""The signing methods: the deployment signer, the local Ed25519 / ML-DSA-65
identity, and which methods let other threads run while they work."""
import base64
import threading
import time

import pytest

import orvan_persist as op

ed25519 = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ed25519")
from cryptography.hazmat.primitives.asymmetric import ec, mldsa  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402

NO_LOCAL = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"
NO_PQC = "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)"
ED_SEED = bytes(range(32))
PQ_SEED = bytes(range(100, 132))


@pytest.fixture
def seed_files(tmp_path):
    ed = tmp_path / "ed.seed"
    ed.write_bytes(ED_SEED)
    pq = tmp_path / "pq.seed"
    pq.write_bytes(PQ_SEED)
    return str(ed), str(pq)


@pytest.fixture
def full(seed_files):
    return op.Engine("sqlite::memory:", "deploy", local_key_id="loc", local_key_path=seed_files[0],
                     local_pqc_key_id="pq", local_pqc_key_path=seed_files[1])


@pytest.fixture
def ed_only(seed_files):
    return op.Engine("sqlite::memory:", "deploy", local_key_id="loc", local_key_path=seed_files[0])


@pytest.fixture
def bare():
    return op.Engine("sqlite::memory:", "deploy")


def test_missing_identity_errors(bare, ed_only):
    cases = [
        (bare, "local_sign", (b"m",), NO_LOCAL),
        (bare, "local_public_key_b64", (), NO_LOCAL),
        (bare, "local_key_id", (), NO_LOCAL),
        (bare, "local_pqc_sign", (b"m",), NO_PQC),
        (bare, "local_pqc_key_id", (), NO_PQC),
        (bare, "local_pqc_public_key_b64", (), NO_PQC),
        (ed_only, "local_pqc_key_id", (), NO_PQC),
        (ed_only, "local_pqc_public_key_b64", (), NO_PQC),
        (ed_only, "local_pqc_sign", (b"m",), "PQC local not configured (set pqc_key_id + pqc_key_path)"),
    ]
    for engine, name, args, message in cases:
        with pytest.raises(ValueError) as ei:
            getattr(engine, name)(*args)
        assert ei.value.args == (message,), name


def test_message_must_be_bytes_before_identity_is_checked(bare):
    for name in ("local_sign", "local_pqc_sign", "sign"):
        for bad in ("text", bytearray(b"x"), memoryview(b"x"), None):
            with pytest.raises(TypeError, match="message"):
                getattr(bare, name)(bad)


def test_local_ed25519_identity_matches_rfc8032(ed_only):
    expected = ed25519.Ed25519PrivateKey.from_private_bytes(ED_SEED)
    pub = base64.b64decode(ed_only.local_public_key_b64())
    assert pub == expected.public_key().public_bytes_raw()
    assert len(ed_only.local_public_key_b64()) == 44
    assert ed_only.local_key_id() == "loc"
    for msg in (b"", b"abc", bytes(range(256)) * 10):
        sig = ed_only.local_sign(msg)
        assert sig == expected.sign(msg)  # deterministic
        assert ed_only.local_sign(msg) == sig


def test_local_pqc_identity(full):
    key = mldsa.MLDSA65PrivateKey.from_seed_bytes(PQ_SEED)
    pub_b64 = full.local_pqc_public_key_b64()
    assert len(pub_b64) == 2604
    assert base64.b64decode(pub_b64) == key.public_key().public_bytes_raw()
    assert full.local_pqc_key_id() == "pq"
    sig = full.local_pqc_sign(b"hello")
    assert len(sig) == 3309
    assert full.local_pqc_sign(b"hello") == sig
    key.public_key().verify(sig, b"hello")


def test_same_seed_same_key_across_engines(full, seed_files):
    other = op.Engine("sqlite::memory:", "other", local_key_id="x", local_key_path=seed_files[0],
                      local_pqc_key_id="y", local_pqc_key_path=seed_files[1])
    assert other.local_pqc_public_key_b64() == full.local_pqc_public_key_b64()
    assert other.local_public_key_b64() == full.local_public_key_b64()


def test_deployment_signer(bare, _data_dir):
    raw = base64.b64decode(bare.public_key_b64())
    assert len(bare.public_key_b64()) == 88 and raw[0] == 4
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), raw)
    for msg in (b"", b"payload"):
        sig = bare.sign(msg)
        assert len(sig) <= 72 and sig[0] == 0x30
        key.verify(sig, msg, ec.ECDSA(hashes.SHA256()))
    assert bare.keyring_storage_kind() == "software_file"
    assert bare.keyring_path().startswith(str(_data_dir))


def test_deployment_key_removed_after_start(tmp_path, monkeypatch):
    import os
    e = op.Engine("sqlite::memory:", "gone")
    os.remove(e.keyring_path())
    # The key was loaded at start; signing keeps working or reports the key
    # store's error with the documented prefixes, never anything else.
    try:
        e.sign(b"x")
    except RuntimeError as ex:
        assert str(ex).startswith("sign: ")
    try:
        e.public_key_b64()
    except RuntimeError as ex:
        assert str(ex).startswith("public_key: ")


# --- which methods release the interpreter lock -------------------------------

def _max_gap_while(fn):
    """Runs fn on this thread while a second thread ticks; returns the longest
    pause between ticks seen during the call, in seconds."""
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.05)
    start = time.perf_counter()
    fn()
    end = time.perf_counter()
    stop.set()
    t.join()
    inside = [x for x in ticks if start <= x <= end]
    points = [start] + inside + [end]
    return max(b - a for a, b in zip(points, points[1:])), end - start


BIG = bytes(64 * 1024 * 1024)


def _verify_big(engine):
    # The signature over BIG under the engine's local key (ED_SEED).
    sig = base64.b64encode(ed25519.Ed25519PrivateKey.from_private_bytes(ED_SEED).sign(BIG)).decode()
    pub = engine.local_public_key_b64()
    return lambda: engine.verify_hybrid(BIG, sig, None, pub, None, "ed25519_fallback")


@pytest.mark.parametrize("name,call", [
    ("local_sign", lambda e: lambda: e.local_sign(BIG)),
    ("body_sha256", lambda e: lambda: e.body_sha256(BIG)),
    ("verify_hybrid", _verify_big),
])
def test_direct_road_keeps_the_lock(full, name, call):
    gap, total = _max_gap_while(call(full))
    assert total > 0.03
    assert gap > 0.8 * total, (name, gap, total)


@pytest.mark.parametrize("name,call", [
    ("sign", lambda e: [e.sign(BIG) for _ in range(3)]),
    ("local_pqc_sign", lambda e: [e.local_pqc_sign(BIG) for _ in range(2)]),
])
def test_signer_road_releases_the_lock(full, name, call):
    gap, total = _max_gap_while(lambda: call(full))
    assert total > 0.05
    assert gap < 0.5 * total, (name, gap, total)
