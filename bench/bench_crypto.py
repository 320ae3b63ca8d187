#!/usr/bin/env python3
"""Compare our ML-DSA-65 and Ed25519 throughput with Python `cryptography`.

Builds and runs the C++ program bench_crypto, measures the same operations
with `cryptography` in this process for the same duration, and prints both
figures (operations per second) with their ratio (ours / cryptography).
The measurements alternate in several rounds (ours, ours on the portable
code path, cryptography) and the medians are printed, so that load from
other processes on the machine falls on all of them alike.

Usage: python3 bench/bench_crypto.py [--seconds S] [--rounds R] [--build-dir DIR] [--binary PATH]
                                     [--no-portable]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

NOTES = {
    "mldsa65_sign": "ours: key pair held expanded (matrix, NTT-form secrets) and reused; "
                    "cryptography: hedged signing from its key object",
    "mldsa65_sign_from_encoding": "ours: from the 4032-byte secret key each call (matrix from the per-key cache)",
    "mldsa65_verify": "one public key throughout: ours takes its expanded matrix from the per-key cache",
    "mldsa65_verify_cold": "64 keys in turn, more than the cache holds: every call expands the matrix",
    "mldsa65_keygen": "from a 32-byte seed, nothing cached",
}


# Our rows compared with another of cryptography's measurements.
COMPARE_TO = {"mldsa65_sign_from_encoding": "mldsa65_sign", "mldsa65_verify_cold": "mldsa65_verify"}


def build(build_dir: pathlib.Path) -> pathlib.Path:
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DORVAN_BUILD_TESTS=OFF",
                        "-DORVAN_BUILD_MODULE=OFF", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "bench_crypto", "-j4"],
                   check=True, stdout=subprocess.DEVNULL)
    return build_dir / "bench_crypto"


def ops_per_second(seconds: float, op) -> float:
    for _ in range(3):
        op()
    n = 0
    start = time.perf_counter()
    end = start + seconds
    now = start
    while now < end:
        for _ in range(8):
            op()
        n += 8
        now = time.perf_counter()
    return n / (now - start)


def measure_cryptography(seconds: float) -> dict:
    from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

    seed = bytes(range(1, 33))
    msg = b"x" * 256
    ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(seed)
    ml_pub = ml.public_key()
    ml_sig = ml.sign(msg)
    ed = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    ed_pub = ed.public_key()
    ed_sig = ed.sign(msg)
    return {
        "mldsa65_keygen": ops_per_second(seconds, lambda: mldsa.MLDSA65PrivateKey.from_seed_bytes(seed)),
        "mldsa65_sign": ops_per_second(seconds, lambda: ml.sign(msg)),
        "mldsa65_verify": ops_per_second(seconds, lambda: ml_pub.verify(ml_sig, msg)),
        "ed25519_sign": ops_per_second(seconds, lambda: ed25519.Ed25519PrivateKey.from_private_bytes(seed).sign(msg)),
        "ed25519_verify": ops_per_second(seconds, lambda: ed_pub.verify(ed_sig, msg)),
    }


def run_ours(binary: pathlib.Path, seconds: float, portable: bool) -> dict:
    env = dict(os.environ)
    if portable:
        env["ORVAN_MLDSA_SCALAR"] = "1"
    else:
        env.pop("ORVAN_MLDSA_SCALAR", None)
    return json.loads(subprocess.run([str(binary), str(seconds)], check=True, capture_output=True, text=True,
                                     env=env).stdout)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=0.5)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--build-dir", type=pathlib.Path, default=ROOT / "build" / "bench")
    ap.add_argument("--binary", type=pathlib.Path)
    ap.add_argument("--no-portable", action="store_true", help="skip the run without the AVX2 kernels")
    args = ap.parse_args()

    binary = args.binary or build(args.build_dir)
    ours, portable, theirs, ratios = {}, {}, {}, {}
    for _ in range(max(1, args.rounds)):
        o = run_ours(binary, args.seconds, portable=False)
        p = run_ours(binary, args.seconds, portable=True) if not args.no_portable else {}
        t = measure_cryptography(args.seconds)
        for name, value in o.items():
            ours.setdefault(name, []).append(value)
            if name in p:
                portable.setdefault(name, []).append(p[name])
            other = COMPARE_TO.get(name, name)
            if other in t:
                theirs.setdefault(name, []).append(t[other])
                ratios.setdefault(name, []).append(value / t[other])

    print(f"Signatures over a 256-byte message (ops/s), medians of {args.rounds} alternating rounds; "
          "ratio = median of the per-round ratios ours / cryptography. 'portable' is ours with the AVX2 "
          "kernels switched off. Our Ed25519 signing takes a 32-byte seed per call, as the engine does; "
          "cryptography's Ed25519 sign includes key loading likewise.")
    print(f"{'operation':<28}{'ours':>10}{'portable':>10}{'cryptography':>14}{'ratio':>8}")
    med = statistics.median
    for name in ours:
        row = f"{name:<28}{med(ours[name]):>10.0f}"
        row += f"{med(portable[name]):>10.0f}" if name in portable else f"{'-':>10}"
        if name in theirs:
            row += f"{med(theirs[name]):>14.0f}{med(ratios[name]):>8.2f}"
        else:
            row += f"{'-':>14}{'-':>8}"
        print(row)
    print()
    for name, note in NOTES.items():
        if name in ours:
            print(f"  {name}: {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
