"""The cost of a forked child's first call on a PostgreSQL store: the child
opens a pooled connection of its own (connect, login, session check) before
its statement runs.

Printed per build (this one, and each --baseline LABEL=PYTHON, measured in
turn over --rounds rounds): the median and 90th percentile of the child's
first `task_get`, timed in the child, over --forks forks of a parent whose
engine has been used.

    python3 bench/bench_pg_fork.py [--forks 200] [--rounds 3] [--admin-dsn DSN] [--baseline LABEL=PYTHON]
"""
import argparse
import json
import os
import statistics
import sys
import time

import bench_common


def child(dsn, n):
    import orvan_persist as op
    e = op.Engine(dsn, "bench", pqc_sweep_on_init=False)
    e.task_get("warm")
    out = []
    for _ in range(n):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            t0 = time.perf_counter()
            e.task_get("absent")
            os.write(w, repr(time.perf_counter() - t0).encode())
            os._exit(0)
        os.close(w)
        data = os.read(r, 100)
        os.close(r)
        os.waitpid(pid, 0)
        out.append(float(data) * 1000)
    print(json.dumps(sorted(out)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--forks", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--admin-dsn", default="")
    bench_common.add_build_arguments(ap)
    args = ap.parse_args()
    if args.child:
        child(args.dsn, args.n)
        return
    admin, pg_dir = (args.admin_dsn, None) if args.admin_dsn else bench_common.pg_cluster()
    try:
        builds = bench_common.builds(args)
        for round_ in range(args.rounds):
            for label, python in bench_common.builds_in_turn(builds, round_):
                ms = bench_common.measure_on_new_store(python, os.path.abspath(__file__), admin, "bench_pg_fork",
                                                       "--n", str(args.forks))
                print(f"{label}: child's first call median {statistics.median(ms):.2f} ms, "
                      f"p90 {ms[int(len(ms) * 0.9)]:.2f} ms", flush=True)
    finally:
        bench_common.pg_stop(pg_dir)


if __name__ == "__main__":
    sys.exit(main())
