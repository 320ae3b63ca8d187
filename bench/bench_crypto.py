#!/usr/bin/env python3
"""Compare our ML-DSA-65 and Ed25519 throughput with Python `cryptography`.

Builds and runs the C++ program bench_crypto, measures the same operations
with `cryptography` in this process for the same duration, and prints both
figures (operations per second) with their ratio (ours / cryptography).

Usage: python3 bench/bench_crypto.py [--seconds S] [--build-dir DIR] [--binary PATH]
"""
import argparse
import json
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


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


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--build-dir", type=pathlib.Path, default=ROOT / "build" / "bench")
    ap.add_argument("--binary", type=pathlib.Path)
    args = ap.parse_args()

    binary = args.binary or build(args.build_dir)
    ours = json.loads(subprocess.run([str(binary), str(args.seconds)], check=True,
                                     capture_output=True, text=True).stdout)
    theirs = measure_cryptography(args.seconds)

    print("Signatures over a 256-byte message (ops/s). Our signing takes a 32-byte seed per call "
          "for Ed25519, as the engine does; cryptography's Ed25519 sign includes key loading likewise.")
    print(f"{'operation':<24}{'ours':>12}{'cryptography':>15}{'ratio':>9}")
    for name, value in ours.items():
        other = theirs.get(name)
        if other is None:
            print(f"{name:<24}{value:>12.0f}{'-':>15}{'-':>9}")
        else:
            print(f"{name:<24}{value:>12.0f}{other:>15.0f}{value / other:>9.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
