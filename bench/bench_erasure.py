"""The erasure of an agent's key on PostgreSQL (delete_traces_for_agent), in
two shapes of store. Each store is new; the database runs with a low
work_mem (64kB by default, so hash memory is 128kB), and its statistics are
gathered once the rows are in, as autoanalyze would. Per size (TRACES:ROWS),
the erased agent has TRACES traces of 2 LLM_CALL events each, every event
with its model call, and

  ordinary   ROWS events of 50 other agents under trace ids of their own, as
             ingest stores them (a trace has one agent, no call is stored
             without an agent);
  agentless  2 more calls per trace stored without an agent (as before calls
             carried their event's identity), and ROWS events of 50 other
             agents under every second one of the agent's trace ids (so the
             calls without an agent under the other half go with the
             erasure).

Printed per shape and size, for this build and for each other build given:
the median seconds of delete_traces_for_agent, the calls it deleted, and
beside it the bare statements that delete the same events and the agent's
own calls through psycopg2 (rolled back), the floor of any erasure. A
statement running past --limit seconds is ended by the server (its
statement_timeout) and the run is shown as "> LIMIT". Each measurement runs
in a fresh process on a fresh database; the builds take turns, in another
order each round. Other builds of the module, each installed in its own
Python environment, are given as --baseline LABEL=PYTHON (repeatable).

The machine may be shared: compare the figures of one run.

    python3 bench/bench_erasure.py [--shapes ordinary,agentless]
        [--sizes 20000:100000] [--work-mem 64kB] [--limit 60] [--repeat 3]
        [--baseline main=/path/to/python ...]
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

SHAPES = ("ordinary", "agentless")
CALLS_PER_TRACE = 2
OTHER_AGENTS = 50
AGENT, KEY = "bench-agent-hash", "bench-key"

EVENT_COLUMNS = ("trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, trace_level, payload, "
                 "signing_key_id, signature_verified, pii_scrubbed")


def seed(dsn, shape, traces, rows):
    """The rows of one shape and size (see above), then the statistics."""
    import psycopg2
    con = psycopg2.connect(dsn)
    con.autocommit = True
    cur = con.cursor()
    at = "timestamptz '2024-05-01T10:00:00Z' + n * interval '1 ms'"
    calls = traces * CALLS_PER_TRACE
    cur.execute(f"INSERT INTO rozerivir.trace_events ({EVENT_COLUMNS}) SELECT 'tr-' || (n %% %s), 'th-' || n, "
                f"'LLM_CALL', 0, {at}, %s, 'detailed', '{{}}', %s, true, false FROM generate_series(1, %s) AS n",
                (traces, AGENT, KEY, calls))
    cur.execute("INSERT INTO rozerivir.trace_llm_calls (trace_id, thought_id, ts, agent_id_hash, event_ts) "
                f"SELECT 'tr-' || (n %% %s), 'th-' || n, {at}, %s, {at} FROM generate_series(1, %s) AS n",
                (traces, AGENT, calls))
    if shape == "agentless":
        cur.execute("INSERT INTO rozerivir.trace_llm_calls (trace_id, thought_id, ts) "
                    f"SELECT 'tr-' || (n %% %s), 'old-' || n, {at} FROM generate_series(1, %s) AS n",
                    (traces, calls))
        other_trace = f"'tr-' || (2 * (n % {max(traces // 2, 1)}))"
    else:
        other_trace = f"'other-tr-' || (n % {max(rows // 5, 1)})"
    cur.execute(f"INSERT INTO rozerivir.trace_events ({EVENT_COLUMNS}) SELECT {other_trace.replace('%', '%%')}, "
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
    shape, size = args.size.split("=")
    traces, rows = (int(x) for x in size.split(":"))
    eng = orvan_persist.Engine(args.dsn, "bench-deploy")
    seed(args.dsn, shape, traces, rows)
    floor = bare(args.dsn)
    t0 = time.perf_counter()
    try:
        report = eng.delete_traces_for_agent(AGENT, KEY)
    except RuntimeError as e:
        if "statement timeout" not in str(e):
            raise
        report = None
    took = time.perf_counter() - t0
    if report:
        assert report["trace_events_deleted"] == traces * CALLS_PER_TRACE, report
        # The agent's calls, and in the agentless shape those stored without
        # an agent under the half of the traces no other agent has rows in.
        want = traces * CALLS_PER_TRACE * (1 if shape == "ordinary" else 1.5)
        assert report["trace_llm_calls_deleted"] == want, report
    del eng
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({"erase": took if report else None, "bare": floor,
                      "deleted": report["trace_llm_calls_deleted"] if report else None}), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--shapes", default=",".join(SHAPES), help="store shapes: " + ", ".join(SHAPES))
    ap.add_argument("--sizes", default="20000:100000", help="TRACES:ROWS, comma-separated")
    ap.add_argument("--work-mem", default="64kB", help="the database's work_mem")
    ap.add_argument("--limit", type=int, default=60, help="seconds a statement may run (statement_timeout)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the median is printed")
    ap.add_argument("--size", default="", help=argparse.SUPPRESS)  # one measurement's SHAPE=TRACES:ROWS
    add_build_arguments(ap)
    args = ap.parse_args()
    if args.child:
        child(args)
        return 0
    shapes = args.shapes.split(",")
    if not set(shapes) <= set(SHAPES):
        ap.error("--shapes: " + ", ".join(SHAPES))
    cases = [f"{shape}={size}" for shape in shapes for size in args.sizes.split(",")]
    measured = builds(args)
    admin, pg_dir = pg_cluster()
    runs = {}
    try:
        for case in cases:
            for r in range(args.repeat):
                for label, python in builds_in_turn(measured, r):
                    dsn = pg_fresh_db(admin, "bench_erasure")
                    try:
                        import psycopg2
                        con = psycopg2.connect(admin)
                        con.autocommit = True
                        con.cursor().execute(f"ALTER DATABASE bench_erasure SET work_mem = '{args.work_mem}'")
                        con.cursor().execute(f"ALTER DATABASE bench_erasure SET statement_timeout = '{args.limit}s'")
                        con.close()
                        runs.setdefault((case, label), []).append(
                            measure_in_child(python, os.path.abspath(__file__), "--dsn", dsn, "--size", case))
                    finally:
                        pg_drop_db(admin, "bench_erasure")
    finally:
        pg_stop(pg_dir)
    print(f"delete_traces_for_agent on a new PostgreSQL store, work_mem {args.work_mem}; {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}; median of {args.repeat}")
    print(f"{'shape':<10} {'traces':>7} {'rows':>7}  {'build':<14} {'erase s':>8} {'deleted':>8} {'bare s':>8}")
    for case in cases:
        shape, size = case.split("=")
        traces, rows = size.split(":")
        for label, _ in measured:
            ms = runs[(case, label)]
            bare_s = statistics.median(m["bare"] for m in ms)
            if any(m["erase"] is None for m in ms):
                erase, deleted = f"> {args.limit}", "-"
            else:
                erase = f"{statistics.median(m['erase'] for m in ms):.3f}"
                deleted = f"{statistics.median(m['deleted'] for m in ms):.0f}"
            print(f"{shape:<10} {traces:>7} {rows:>7}  {label:<14} {erase:>8} {deleted:>8} {bare_s:8.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
