"""The erasure of an agent's key on PostgreSQL (delete_traces_for_agent) when
the erased traces hold model calls stored without an agent and other
agents' rows past the server's hash memory. Each store is new; the database
runs with a low work_mem (64kB by default, so hash memory is 128kB), and its
statistics are gathered once the rows are in, as autoanalyze would. Per size
(CALLS:ROWS):

  the erased agent has CALLS LLM_CALL events, each with its model call, over
  40 trace ids; CALLS more calls are stored without an agent under those
  trace ids; ROWS events of 50 other agents share half of the trace ids (the
  calls without an agent under the other half go with the erasure).

Printed per size, for this build and for each other build given: the median
seconds of delete_traces_for_agent, the calls it deleted, and beside it the
bare statements that delete the same events and the agent's own calls
through psycopg2 (rolled back), the floor of any erasure. Each measurement
runs in a fresh process on a fresh database; the builds take turns, in
another order each round. Other builds of the module, each installed in its
own Python environment, are given as --baseline LABEL=PYTHON (repeatable).

The machine may be shared: compare the figures of one run.

    python3 bench/bench_erasure.py [--sizes 1000:100000,2000:200000]
        [--work-mem 64kB] [--repeat 3] [--baseline main=/path/to/python ...]
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

from bench_common import (add_build_arguments, builds, builds_in_turn, measure_in_child, pg_cluster, pg_drop_db,
                          pg_fresh_db, pg_stop)

TRACES = 40
OTHER_AGENTS = 50
AGENT, KEY = "bench-agent-hash", "bench-key"

EVENT_COLUMNS = ("trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, trace_level, payload, "
                 "signing_key_id, signature_verified, pii_scrubbed")


def seed(dsn, calls, rows):
    """The rows of one size (see above), then the statistics."""
    import psycopg2
    con = psycopg2.connect(dsn)
    con.autocommit = True
    cur = con.cursor()
    at = "timestamptz '2024-05-01T10:00:00Z' + n * interval '1 ms'"
    cur.execute(f"INSERT INTO rozerivir.trace_events ({EVENT_COLUMNS}) SELECT 'tr-' || (n %% {TRACES}), "
                f"'th-' || n, 'LLM_CALL', 0, {at}, %s, 'detailed', '{{}}', %s, true, false "
                "FROM generate_series(1, %s) AS n", (AGENT, KEY, calls))
    cur.execute("INSERT INTO rozerivir.trace_llm_calls (trace_id, thought_id, ts, agent_id_hash, event_ts) "
                f"SELECT 'tr-' || (n %% {TRACES}), 'th-' || n, {at}, %s, {at} FROM generate_series(1, %s) AS n",
                (AGENT, calls))
    cur.execute("INSERT INTO rozerivir.trace_llm_calls (trace_id, thought_id, ts) "
                f"SELECT 'tr-' || (n %% {TRACES}), 'old-' || n, {at} FROM generate_series(1, %s) AS n", (calls,))
    cur.execute(f"INSERT INTO rozerivir.trace_events ({EVENT_COLUMNS}) SELECT 'tr-' || (2 * (n %% {TRACES // 2})), "
                f"'other-' || n, 'LLM_CALL', 0, {at}, 'agent-' || (n %% {OTHER_AGENTS}), 'detailed', '{{}}', 'k', "
                "true, false FROM generate_series(1, %s) AS n", (rows,))
    cur.execute("ANALYZE rozerivir.trace_events; ANALYZE rozerivir.trace_llm_calls")
    con.close()


def bare(dsn):
    """Seconds of the bare deletion of the agent's events and own calls, rolled back."""
    import psycopg2
    con = psycopg2.connect(dsn)
    cur = con.cursor()
    t0 = time.perf_counter()
    cur.execute("DELETE FROM rozerivir.trace_events WHERE agent_id_hash = %s AND signing_key_id = %s",
                (AGENT, KEY))
    cur.execute("DELETE FROM rozerivir.trace_llm_calls WHERE agent_id_hash = %s", (AGENT,))
    took = time.perf_counter() - t0
    con.rollback()
    con.close()
    return took


def child(args):
    """One measurement with the module this Python imports; prints one JSON line."""
    work = tempfile.mkdtemp(prefix="orvan-bench-erasure-")
    os.environ["ORVAN_DATA_DIR"] = os.path.join(work, "data")
    os.makedirs(os.environ["ORVAN_DATA_DIR"])
    import orvan_persist
    calls, rows = (int(x) for x in args.size.split(":"))
    eng = orvan_persist.Engine(args.dsn, "bench-deploy")
    seed(args.dsn, calls, rows)
    floor = bare(args.dsn)
    t0 = time.perf_counter()
    report = eng.delete_traces_for_agent(AGENT, KEY)
    took = time.perf_counter() - t0
    assert report["trace_events_deleted"] == calls, report
    del eng
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({"erase": took, "bare": floor, "deleted": report["trace_llm_calls_deleted"]}), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1000:100000,2000:200000", help="CALLS:ROWS, comma-separated")
    ap.add_argument("--work-mem", default="64kB", help="the database's work_mem")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the median is printed")
    ap.add_argument("--size", default="", help=argparse.SUPPRESS)  # one measurement's CALLS:ROWS
    add_build_arguments(ap)
    args = ap.parse_args()
    if args.child:
        child(args)
        return 0
    sizes = args.sizes.split(",")
    measured = builds(args)
    admin, pg_dir = pg_cluster()
    runs = {}
    try:
        for size in sizes:
            for r in range(args.repeat):
                for label, python in builds_in_turn(measured, r):
                    dsn = pg_fresh_db(admin, "bench_erasure")
                    try:
                        import psycopg2
                        con = psycopg2.connect(admin)
                        con.autocommit = True
                        con.cursor().execute(f"ALTER DATABASE bench_erasure SET work_mem = '{args.work_mem}'")
                        con.close()
                        runs.setdefault((size, label), []).append(
                            measure_in_child(python, os.path.abspath(__file__), "--dsn", dsn, "--size", size))
                    finally:
                        pg_drop_db(admin, "bench_erasure")
    finally:
        pg_stop(pg_dir)
    print(f"delete_traces_for_agent on a new PostgreSQL store, work_mem {args.work_mem}; {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}; median of {args.repeat}")
    print(f"{'calls':>6} {'rows':>7}  {'build':<14} {'erase s':>8} {'deleted':>8} {'bare s':>8}")
    for size in sizes:
        calls, rows = size.split(":")
        for label, _ in measured:
            ms = runs[(size, label)]
            med = {k: statistics.median(m[k] for m in ms) for k in ("erase", "bare", "deleted")}
            print(f"{calls:>6} {rows:>7}  {label:<14} {med['erase']:8.3f} {med['deleted']:8.0f} {med['bare']:8.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
