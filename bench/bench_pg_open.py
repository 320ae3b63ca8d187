"""The cost of Engine() on a PostgreSQL store that is up to date: its own
connection, the session set-up, the migration lock, the history read, the
store's identity and the unlock.

Printed per build (this one, and each --baseline LABEL=PYTHON, measured in
turn over --rounds rounds):
- one open at a time: the median of --opens opens, one after another, in
  one process;
- N processes that open together (for each N of --concurrent): the slowest
  and the median open of each burst, medians over --bursts bursts. Each
  process has imported the module and made its data folder before the start
  is given, so what is timed is Engine() alone.

    python3 bench/bench_pg_open.py [--opens 200] [--concurrent 8,16,32] [--bursts 6] [--rounds 3]
                                   [--admin-dsn DSN] [--baseline LABEL=PYTHON]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import bench_common

OPENER = r"""
import sys, time
import orvan_persist as op
dsn = sys.argv[1]
sys.stdout.write("ready\n"); sys.stdout.flush()
sys.stdin.readline()
t0 = time.perf_counter()
op.Engine(dsn, "bench", pqc_sweep_on_init=False)
print(repr((time.perf_counter() - t0) * 1000), flush=True)
"""


def burst(dsn, n):
    """The open times (ms) of `n` processes started together."""
    procs = [subprocess.Popen([sys.executable, "-c", OPENER, dsn], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True) for _ in range(n)]
    try:
        for p in procs:
            assert p.stdout.readline() == "ready\n"
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        return [float(p.communicate(timeout=120)[0]) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()


def child(dsn, body):
    os.environ["ORVAN_DATA_DIR"] = tempfile.mkdtemp(prefix="bench-pg-open-")  # the openers' too
    import orvan_persist as op
    spec = json.loads(body)
    op.Engine(dsn, "bench", pqc_sweep_on_init=False)  # migrates, makes the key
    one = []
    for _ in range(spec["opens"]):
        t0 = time.perf_counter()
        op.Engine(dsn, "bench", pqc_sweep_on_init=False)
        one.append((time.perf_counter() - t0) * 1000)
    out = {"one": statistics.median(one)}
    for n in spec["concurrent"]:
        bursts = [burst(dsn, n) for _ in range(spec["bursts"])]
        out[str(n)] = [statistics.median(max(b) for b in bursts), statistics.median(statistics.median(b) for b in bursts)]
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--opens", type=int, default=200)
    ap.add_argument("--concurrent", default="8,16,32")
    ap.add_argument("--bursts", type=int, default=6)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--admin-dsn", default="")
    bench_common.add_build_arguments(ap)
    args = ap.parse_args()
    if args.child:
        child(args.dsn, args.body)
        return
    spec = json.dumps({"opens": args.opens, "concurrent": [int(n) for n in args.concurrent.split(",") if n],
                       "bursts": args.bursts})
    admin, pg_dir = (args.admin_dsn, None) if args.admin_dsn else bench_common.pg_cluster()
    try:
        builds = bench_common.builds(args)
        for round_ in range(args.rounds):
            for label, python in bench_common.builds_in_turn(builds, round_):
                got = bench_common.measure_on_new_store(python, os.path.abspath(__file__), admin, "bench_pg_open",
                                                        "--body", spec)
                row = f"{label}: one open {got.pop('one'):.1f} ms"
                for n, (slowest, median) in got.items():
                    row += f"; {n} together slowest {slowest:.0f} ms, median {median:.0f} ms"
                print(row, flush=True)
    finally:
        bench_common.pg_stop(pg_dir)


if __name__ == "__main__":
    sys.exit(main())
