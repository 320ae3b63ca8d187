"""Model-call writes, replays and erasures on a new store, whose planner
statistics know no rows yet, as on a new deployment or during a bulk backfill
before autoanalyze runs. One batch of one of three shapes (2,400 to 19,200
rows at the default sizes):

  traces    traces of 30 LLM_CALL components each, at their own seconds;
  instant   trace task-1: thoughts of 5 LLM_CALL components (attempts 0 to
            4), every row at one whole second;
  attempts  trace task-1 with attempts of 10 event types each (one of them
            LLM_CALL), every row at one whole second, in one thought while
            the attempt indexes fit the engine's range (0 to 1,024), then in
            a second thought (19,200 rows: 1,025 and 895 attempts).

Printed per shape and size, for this build and for each other build given:
the median seconds of receive_and_persist for the batch into the new store;
of the same batch sent again as it is stored; of the batch sent again after
its model-call rows were deleted by SQL (the calls that replay restored are
shown beside it); and of delete_traces_for_agent erasing the agent's key.
Each measurement runs in a fresh process on a fresh store; the builds take
turns, in another order each round, so that a busy spell of the machine falls
on all of them alike. Other builds of the module, each installed in its own
Python environment, are given as --baseline LABEL=PYTHON (repeatable).

The machine may be shared: compare the figures of one run.

    python3 bench/bench_llm_calls.py [--sizes 2400,4800,9600,19200]
        [--shapes traces,instant,attempts] [--backend both|sqlite|postgres]
        [--repeat 3] [--baseline main=/path/to/python ...]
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
from bench_ingest import EVENT_TYPES, component_data  # noqa: E402

CALLS_PER_TRACE = 30
CALLS_PER_THOUGHT = 5
INSTANT = "2024-05-01T10:00:00Z"
SHAPES = ("traces", "instant", "attempts")
MAX_ATTEMPT_INDEX = 1024  # the largest attempt_index the engine takes


def at_one_instant(agent, trace, thought_id):
    """`trace` (made by agent.trace) with thought `thought_id` and every
    component at INSTANT, signed anew."""
    from demo import _b64, canonical, signed_form
    trace["thought_id"] = thought_id
    for c in trace["components"]:
        c["timestamp"] = INSTANT
    trace["signature"] = _b64(agent._sk.sign(canonical(signed_form(trace))))
    return trace


def shape_batch(agent, shape, rows):
    """One batch of `shape` with `rows` event rows; returns it and its number of model calls."""
    rng = random.Random(5)
    if shape == "traces":
        traces = [agent.trace(f"calls-{n:05d}", "2.7.0",
                              [("LLM_CALL", component_data(rng, "LLM_CALL", i)) for i in range(CALLS_PER_TRACE)])
                  for n in range(rows // CALLS_PER_TRACE)]
        return batch_body(traces), rows // CALLS_PER_TRACE * CALLS_PER_TRACE
    if shape == "instant":
        traces = []
        for n in range(rows // CALLS_PER_THOUGHT):
            comps = [("LLM_CALL", dict(component_data(rng, "LLM_CALL", a), attempt_index=a))
                     for a in range(CALLS_PER_THOUGHT)]
            traces.append(at_one_instant(agent, agent.trace("task-1", "2.7.0", comps), f"thought-{n:05d}"))
        return batch_body(traces), rows // CALLS_PER_THOUGHT * CALLS_PER_THOUGHT
    attempts = rows // len(EVENT_TYPES)
    traces = []
    for first in range(0, attempts, MAX_ATTEMPT_INDEX + 1):
        comps = [(et, dict(component_data(rng, et, a), attempt_index=a))
                 for a in range(min(attempts - first, MAX_ATTEMPT_INDEX + 1)) for et in EVENT_TYPES]
        traces.append(at_one_instant(agent, agent.trace("task-1", "2.7.0", comps), f"thought-{len(traces)}"))
    return batch_body(traces), attempts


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

    def timed(fn):
        t0 = time.perf_counter()
        out = fn()
        return time.perf_counter() - t0, out

    took, first = timed(lambda: eng.receive_and_persist(body))
    assert first["trace_llm_calls_inserted"] == args.n, first
    took_again, again = timed(lambda: eng.receive_and_persist(body))
    assert again["trace_llm_calls_inserted"] == 0, again
    delete_calls(dsn, path)
    took_restore, restore = timed(lambda: eng.receive_and_persist(body))
    took_erase, erased = timed(lambda: eng.delete_traces_for_agent("bench-agent-hash", "bench-agent"))
    assert erased["trace_llm_calls_deleted"] == restore["trace_llm_calls_inserted"], erased
    del eng
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({"seconds": took, "again": took_again, "restore": took_restore,
                      "restored": restore["trace_llm_calls_inserted"], "erase": took_erase}), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="2400,4800,9600,19200", help="event rows in the batch (multiples of 30)")
    ap.add_argument("--shapes", default=",".join(SHAPES), help="batch shapes: " + ", ".join(SHAPES))
    ap.add_argument("--backend", choices=["both", "sqlite", "postgres"], default="both")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the median is printed")
    add_build_arguments(ap)
    args = ap.parse_args()
    if args.child:
        child(args)
        return 0
    sizes = [int(s) for s in args.sizes.split(",")]
    shapes = args.shapes.split(",")
    if not set(shapes) <= set(SHAPES):
        ap.error("--shapes: " + ", ".join(SHAPES))
    backends = ["sqlite", "postgres"] if args.backend == "both" else [args.backend]

    measured = builds(args)
    work = tempfile.mkdtemp(prefix="orvan-bench-calls-")
    agent = Agent("bench-agent", "bench-agent-hash")
    record = key_record_file(work, agent)
    pg_dir = None
    runs, calls = {}, {}
    try:
        if "postgres" in backends:
            admin, pg_dir = pg_cluster()
        for shape in shapes:
            for n in sizes:
                body = os.path.join(work, f"body-{shape}-{n}.json")
                data, calls[(shape, n)] = shape_batch(agent, shape, n)
                pathlib.Path(body).write_bytes(data)
                for r in range(args.repeat):
                    for backend in backends:
                        for label, python in builds_in_turn(measured, r):
                            m = measure_on_new_store(python, __file__, admin if backend == "postgres" else None,
                                                     "bench_calls", "--body", body, "--record", record,
                                                     "--n", str(calls[(shape, n)]))
                            runs.setdefault((shape, backend, label, n), []).append(m)
                os.remove(body)
    finally:
        pg_stop(pg_dir)
        shutil.rmtree(work, ignore_errors=True)
    print(f"one batch into a new store; {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; "
          f"median of {args.repeat}")
    print("seconds of receive_and_persist; of the batch sent again as stored; sent again once its model calls "
          "were deleted (calls restored); of delete_traces_for_agent")
    for shape in shapes:
        for backend in backends:
            print(f"{shape}, {backend}:")
            print(f"{'rows':>7} {'calls':>6}  {'build':<14} {'batch':>8} {'per call':>10} {'again':>8} "
                  f"{'restore':>8} {'':>7} {'erase':>8}")
            for n in sizes:
                for label, _ in measured:
                    ms = runs[(shape, backend, label, n)]
                    med = {k: statistics.median(m[k] for m in ms)
                           for k in ("seconds", "again", "restore", "restored", "erase")}
                    print(f"{n:>7} {calls[(shape, n)]:>6}  {label:<14} {med['seconds']:8.2f} "
                          f"{med['seconds'] / calls[(shape, n)] * 1e6:7.0f} us {med['again']:8.2f} "
                          f"{med['restore']:8.2f} ({med['restored']:5.0f}) {med['erase']:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
