"""What a long connection string costs Engine() when it fails: the string
read and refused, or read and its password hidden from a failed
connection's text (a closed loopback port: no name looked up, no server).

Printed for each form and size, ours beside libpq's own reading of the same
string (PQconninfoParse through ctypes), from one run:

    python3 bench/bench_dsn_redaction.py [--sizes 60,120,240,480,1000] [--repeat 3]
"""
import argparse
import ctypes
import ctypes.util
import os
import random
import string
import tempfile
import time

import orvan_persist as op


def libpq():
    name = ctypes.util.find_library("pq")
    if not name:
        return None
    pq = ctypes.CDLL(name)
    pq.PQconninfoParse.restype = ctypes.c_void_p
    pq.PQconninfoParse.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
    pq.PQconninfoFree.argtypes = [ctypes.c_void_p]
    return pq


def best_of(repeat, f):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def engine_fails(dsn):
    try:
        op.Engine(dsn, "k", pqc_sweep_on_init=False)
    except (RuntimeError, ValueError):
        return
    raise SystemExit(f"Engine() opened {dsn[:60]!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="60,120,240,480,1000", help="kilobytes")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    os.environ.setdefault("ORVAN_DATA_DIR", tempfile.mkdtemp(prefix="orvan-bench-dsn-"))
    rnd = random.Random(41)

    def pw(n):
        return "".join(rnd.choice(string.ascii_letters + string.digits) for _ in range(n))

    def spellings(n):
        # One password, each time percent-encoded otherwise.
        value, seen, size = "abcdefghijklmnop", set(), 0
        while size < n:
            s = "".join(rnd.choice([c, f"%{ord(c):02X}", f"%{ord(c):02x}"]) for c in value)
            if s not in seen:
                seen.add(s)
                size += len(s) + 10
                yield "password=" + s

    forms = {
        "malformed host list": lambda n: "postgresql://" + "[a," * (n // 3),
        "user-info password": lambda n: f"postgresql://app:{pw(n)}@127.0.0.1:1/db",
        "query password": lambda n: f"postgresql://app@127.0.0.1:1/db?password={pw(n)}",
        "no host, password": lambda n: f"postgresql://app:{pw(n)}",
        "password and socket": lambda n: (lambda p: f"postgresql://app:{p}@/db?host=/{p}")(pw(n // 2)),
        "query password, many spellings": lambda n: "postgresql://app@127.0.0.1:1/db?" + "&".join(spellings(n)),
    }
    pq = libpq()
    print(f"{'form':30s} {'size':>8s} {'Engine()':>10s} {'libpq reads':>12s}")
    for name, make in forms.items():
        for kb in (int(s) for s in args.sizes.split(",")):
            dsn = make(kb * 1000)
            ours = best_of(args.repeat, lambda: engine_fails(dsn))
            if pq:
                err = ctypes.c_char_p()
                base = best_of(args.repeat, lambda: pq.PQconninfoFree(pq.PQconninfoParse(dsn.encode(), ctypes.byref(err))))
                base_text = f"{base:10.4f} s"
            else:
                base_text = "       n/a"
            print(f"{name:30s} {len(dsn) / 1000:6.0f} KB {ours:8.3f} s {base_text}", flush=True)


if __name__ == "__main__":
    main()
