"""Model-call writes on a new store: one batch of traces with 30 LLM_CALL
components each (2,400 to 19,200 model calls at the default sizes), sent to a
store just created, whose planner statistics know no rows yet, as on a new
deployment or during a bulk backfill before autoanalyze runs.

Printed per size, for this build and for each other build given: the median
seconds of receive_and_persist for the batch, then of the same batch sent
again after its model-call rows were deleted by SQL (the calls stored by that
replay are shown beside it). Each measurement runs in a fresh process on a
fresh store; the builds take turns, in another order each round, so that a
busy spell of the machine falls on all of them alike. Other builds of the
module, each installed in its own Python environment, are given as
--baseline LABEL=PYTHON (repeatable).

The machine may be shared: compare the figures of one run.

    python3 bench/bench_llm_calls.py [--sizes 2400,4800,9600,19200]
        [--backend both|sqlite|postgres] [--repeat 3]
        [--baseline main=/path/to/python ...]
"""
import argparse
import json
import os
import pathlib
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
from demo import Agent, batch_body  # noqa: E402
from bench_common import (add_build_arguments, builds, builds_in_turn, key_record_file,  # noqa: E402
                          measure_on_new_store, pg_cluster, pg_stop)
from bench_ingest import component_data  # noqa: E402

CALLS_PER_TRACE = 30


def calls_batch(agent, calls):
    """One batch of calls / 30 traces, each of 30 LLM_CALL components."""
    rng = random.Random(5)
    traces = [agent.trace(f"calls-{n:05d}", "2.7.0",
                          [("LLM_CALL", component_data(rng, "LLM_CALL", i)) for i in range(CALLS_PER_TRACE)])
              for n in range(calls // CALLS_PER_TRACE)]
    return batch_body(traces)


def delete_calls(dsn, path):
    if dsn.startswith("postgres"):
        import psycopg2
        con = psycopg2.connect(dsn)
        con.autocommit = True
        con.cursor().execute("DELETE FROM rozerivir.trace_llm_calls")
    else:
        con = sqlite3.connect(path, isolation_level=None)
        con.execute("DELETE FROM trace_llm_calls")
    con.close()


def child(args):
    """One measurement with the module this Python imports; prints one JSON line."""
    work = tempfile.mkdtemp(prefix="orvan-bench-calls-")
    os.environ["ORVAN_DATA_DIR"] = os.path.join(work, "data")
    os.makedirs(os.environ["ORVAN_DATA_DIR"])
    import orvan_persist
    body = pathlib.Path(args.body).read_bytes()
    path = os.path.join(work, "store.db")
    dsn = args.dsn or "sqlite:///" + path
    eng = orvan_persist.Engine(dsn, "bench-deploy")
    eng.put_public_key(pathlib.Path(args.record).read_text())
    t0 = time.perf_counter()
    first = eng.receive_and_persist(body)
    took = time.perf_counter() - t0
    assert first["trace_llm_calls_inserted"] == args.n, first
    delete_calls(dsn, path)
    t0 = time.perf_counter()
    again = eng.receive_and_persist(body)
    took_again = time.perf_counter() - t0
    del eng
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({"seconds": took, "again": took_again, "restored": again["trace_llm_calls_inserted"]}),
          flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="2400,4800,9600,19200", help="model calls in the batch (multiples of 30)")
    ap.add_argument("--backend", choices=["both", "sqlite", "postgres"], default="both")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the median is printed")
    add_build_arguments(ap)
    args = ap.parse_args()
    if args.child:
        child(args)
        return 0
    sizes = [int(s) for s in args.sizes.split(",")]
    backends = ["sqlite", "postgres"] if args.backend == "both" else [args.backend]

    measured = builds(args)
    work = tempfile.mkdtemp(prefix="orvan-bench-calls-")
    agent = Agent("bench-agent", "bench-agent-hash")
    record = key_record_file(work, agent)
    pg_dir = None
    runs = {}
    try:
        if "postgres" in backends:
            admin, pg_dir = pg_cluster()
        for n in sizes:
            body = os.path.join(work, f"body-{n}.json")
            pathlib.Path(body).write_bytes(calls_batch(agent, n))
            for r in range(args.repeat):
                for backend in backends:
                    for label, python in builds_in_turn(measured, r):
                        m = measure_on_new_store(python, __file__, admin if backend == "postgres" else None,
                                                 "bench_calls", "--body", body, "--record", record, "--n", str(n))
                        runs.setdefault((backend, label, n), []).append(m)
            os.remove(body)
    finally:
        pg_stop(pg_dir)
        shutil.rmtree(work, ignore_errors=True)
    print(f"one batch of traces with {CALLS_PER_TRACE} LLM_CALL components each into a new store; "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; median of {args.repeat}")
    print("seconds of receive_and_persist; then of the batch sent again once its model calls were deleted "
          "(calls stored)")
    for backend in backends:
        print(f"{backend}:")
        print(f"{'calls':>7}  {'build':<14} {'batch':>8} {'per call':>10}   {'sent again':>10}")
        for n in sizes:
            for label, _ in measured:
                ms = runs[(backend, label, n)]
                first = statistics.median(m["seconds"] for m in ms)
                again = statistics.median(m["again"] for m in ms)
                restored = statistics.median(m["restored"] for m in ms)
                print(f"{n:>7}  {label:<14} {first:8.2f} {first / n * 1e6:8.0f} us   {again:10.2f} ({restored:.0f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
