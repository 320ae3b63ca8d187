#!/usr/bin/env python3
"""Generate tests/data/mldsa65_kat.json: ML-DSA-65 known answers.

Keys come from a 32-byte seed and signatures are deterministic (rnd = 0^32),
computed with dilithium-py and cross-checked against the independent
implementation in `cryptography` (keys from the same seed must match, and each
library must accept the other's signatures). Each case also carries one
randomised (hedged) signature made by `cryptography`, which a verifier must
accept just the same.

Usage: python3 tests/tools/gen_mldsa65_kat.py [output.json]
Needs: pip install dilithium-py cryptography
"""
import hashlib
import json
import pathlib
import sys

from cryptography.hazmat.primitives.asymmetric import mldsa
from dilithium_py.ml_dsa import ML_DSA_65

CASES = [
    # (seed, message, context)
    (bytes(32), b"", b""),
    (bytes(range(32)), b"abc", b""),
    (bytes([0xFF] * 32), b"\x00" * 64 + b"message with trailing zero bytes\x00", b""),
    (hashlib.sha256(b"orvan seed 3").digest(), bytes(range(256)) * 40, b""),
    (hashlib.sha256(b"orvan seed 4").digest(), b'{"a":1,"b":[true,null]}', b"ctx"),
    (hashlib.sha256(b"orvan seed 5").digest(), b"max context", bytes(range(255))),
]

# Cases whose full key and signature are written out (the others carry
# digests only, to keep the file small).
FULL = {0, 4}


def sha(b: bytes) -> str:
    return hashlib.sha256(b).hexdigest()


def main() -> None:
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else (
        pathlib.Path(__file__).resolve().parents[1] / "data" / "mldsa65_kat.json")
    cases = []
    for i, (seed, msg, ctx) in enumerate(CASES):
        pk, sk = ML_DSA_65.key_derive(seed)
        sig = ML_DSA_65.sign(sk, msg, ctx=ctx, deterministic=True)
        assert ML_DSA_65.sign(sk, msg, ctx=ctx, deterministic=True) == sig

        priv = mldsa.MLDSA65PrivateKey.from_seed_bytes(seed)
        pub = priv.public_key()
        assert pub.public_bytes_raw() == pk, "key from seed differs between libraries"
        pub.verify(sig, msg, ctx) if ctx else pub.verify(sig, msg)
        hedged = priv.sign(msg, ctx) if ctx else priv.sign(msg)
        assert ML_DSA_65.verify(pk, msg, hedged, ctx=ctx)
        assert hedged != sig

        case = {
            "seed": seed.hex(),
            "message": msg.hex(),
            "context": ctx.hex(),
            "pk_sha256": sha(pk),
            "sk_sha256": sha(sk),
            "sig_sha256": sha(sig),
            "hedged_sig": hedged.hex(),
        }
        if i in FULL:
            case["pk"] = pk.hex()
            case["sig"] = sig.hex()
        cases.append(case)
    out.write_text(json.dumps({"cases": cases}, indent=1) + "\n")
    print(f"wrote {len(cases)} cases to {out}")


if __name__ == "__main__":
    main()
