"""Read latency on PostgreSQL at a million events.

Seeds a throwaway loopback cluster with direct COPY inserts (default 10^5
traces of 10 events each and 2 model calls per trace, over 10 days, 50
agents), then times the read methods of the engine. Each figure is printed
beside the same statements run bare through psycopg2 in the same run: the
statements (and their parameters) are taken from the server's own statement
log during one engine call, then replayed on one psycopg2 connection, so the
baseline is exactly the database work the engine asked for.

    python3 bench/bench_read.py [--traces 100000] [--agents 50] [--repeat 5]
                                [--without-read-indexes]

--without-read-indexes drops the read indexes after the schema is created,
to show what they buy.
"""
import argparse
import io
import json
import os
import random
import re
import shutil
import statistics
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

from bench_common import pg_cluster, pg_stop

PAGE = 50
DAYS = 10
START = datetime(2026, 1, 1, tzinfo=timezone.utc)
READ_INDEXES = ["trace_events_trace_ts", "trace_events_task_ts", "trace_events_ts", "trace_events_agent_hash_ts",
                "trace_llm_calls_trace_ts", "trace_llm_calls_listing"]
EVENT_TYPES = ["THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT", "ASPDMA_RESULT",
               "CONSCIENCE_RESULT", "ACTION_RESULT", "LLM_CALL", "LLM_CALL", "ROUND_COMPLETE"]
MODELS = ["model-a", "model-b", "model-c", "model-d"]
TASK_PREFIXES = ["qa_en_", "qa_fr_", "discord_", "real_user_cli_", "wakeup_", "misc_"]

EVENT_COLUMNS = ("event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, "
                 "agent_id_hash, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, "
                 "signing_key_id, signature_verified, schema_version, deployment_domain, agent_template, "
                 "deployment_region, audit_sequence_number")
CALL_COLUMNS = ("trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, "
                "attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, "
                "completion_tokens, cost_usd, status, prompt_hash, prompt, response_text, agent_id_hash, event_ts")


# ---------------------------------------------------------------------------
# Cluster and seeding
# ---------------------------------------------------------------------------

def connect(dsn):
    import psycopg2
    con = psycopg2.connect(dsn)
    con.autocommit = True
    return con


def copy_rows(cur, table, columns, rows):
    buf = io.StringIO()
    for r in rows:
        buf.write("\t".join("\\N" if v is None else str(v) for v in r))
        buf.write("\n")
    buf.seek(0)
    cur.copy_expert(f"COPY {table} ({columns}) FROM STDIN", buf)


def payload(et, rng, n, task_id):
    if et == "THOUGHT_START":
        return {"task_description": f"task {task_id}", "thought_type": "standard", "thought_depth": n % 3}
    if et == "DMA_RESULTS":
        return {"csdma_plausibility_score": round(rng.random(), 3), "dsdma_domain_alignment": round(rng.random(), 3)}
    if et == "IDMA_RESULT":
        return {"idma_k_eff": round(rng.uniform(1, 4), 3), "idma_correlation_risk": round(rng.random(), 3)}
    if et == "CONSCIENCE_RESULT":
        return {"action_was_overridden": rng.random() < 0.1, "conscience_passed": rng.random() < 0.9,
                "coherence_passed": rng.random() < 0.95}
    if et == "ACTION_RESULT":
        return {"action_executed": "speak", "success": rng.random() < 0.95}
    return {"note": "x"}


def seed(dsn, traces, agents):
    """Events and model calls by COPY; returns (rows of events, rows of calls)."""
    rng = random.Random(7)
    con = connect(dsn)
    cur = con.cursor()
    span = DAYS * 86400.0
    events, calls = [], []
    n_events = n_calls = 0
    event_id = 0
    seq = [0] * agents
    for n in range(traces):
        a = n % agents
        task_id = TASK_PREFIXES[n % len(TASK_PREFIXES)] + str(n // 5)
        t0 = START + timedelta(seconds=span * n / traces)
        trace_id = f"trace-{n:07d}"
        thought_id = f"th-{n:07d}"
        llm_events = []
        for i, et in enumerate(EVENT_TYPES):
            event_id += 1
            seq[a] += 1
            ts = t0 + timedelta(milliseconds=100 * i)
            if et == "LLM_CALL":
                llm_events.append((event_id, ts))
            events.append((event_id, trace_id, thought_id, task_id, "step", et, 0, ts.isoformat(), f"agent-{a}",
                           f"hash-{a:03d}", "detailed", json.dumps(payload(et, rng, n, task_id)), 1, 120, 0.001,
                           "sig", "key-1", "t", "2.7.0", "bench", "tmpl-1", "eu", seq[a]))
        # Each call carries its LLM_CALL event's identity (agent, trace,
        # thought, attempt, event time), as ingest writes it.
        for k, (pid, ts) in enumerate(llm_events):
            calls.append((trace_id, thought_id, task_id, pid, "LLM_CALL", 0, 0, (ts + timedelta(milliseconds=5)).isoformat(),
                          250.0, "answer", "llm", MODELS[(n + k) % len(MODELS)], 900, 200, 0.002,
                          "ok" if rng.random() < 0.97 else "timeout", "ph", "prompt text", "response text",
                          f"hash-{a:03d}", ts.isoformat()))
        if len(events) >= 100_000:
            copy_rows(cur, "rozerivir.trace_events", EVENT_COLUMNS, events)
            copy_rows(cur, "rozerivir.trace_llm_calls", CALL_COLUMNS, calls)
            n_events += len(events)
            n_calls += len(calls)
            events, calls = [], []
    copy_rows(cur, "rozerivir.trace_events", EVENT_COLUMNS, events)
    copy_rows(cur, "rozerivir.trace_llm_calls", CALL_COLUMNS, calls)
    n_events += len(events)
    n_calls += len(calls)
    cur.execute("SELECT setval(pg_get_serial_sequence('rozerivir.trace_events', 'event_id'), %s)", (event_id,))
    cur.execute("VACUUM ANALYZE rozerivir.trace_events")
    cur.execute("VACUUM ANALYZE rozerivir.trace_llm_calls")
    con.close()
    return n_events, n_calls


# ---------------------------------------------------------------------------
# Statement capture and replay
# ---------------------------------------------------------------------------

EXEC_RE = re.compile(r" LOG:  duration: [0-9.]+ ms  (?:execute [^:]*|statement): (.*)$")
PARAMS_RE = re.compile(r" DETAIL:  parameters: (.*)$")
PARAM_RE = re.compile(r"\$(\d+) = ('(?:[^']|'')*'|NULL)")


class StatementLog:
    """The statements a call sends, read from the server log."""

    def __init__(self, admin_con, log_path):
        self.admin = admin_con
        self.path = log_path

    def _set(self, value):
        cur = self.admin.cursor()
        cur.execute(f"ALTER SYSTEM SET log_min_duration_statement = {value}")
        cur.execute("SELECT pg_reload_conf()")
        time.sleep(0.3)

    def capture(self, fn):
        self._set(0)
        start = os.path.getsize(self.path)
        fn()
        time.sleep(0.3)
        self._set(-1)
        with open(self.path, encoding="utf-8", errors="replace") as f:
            f.seek(start)
            lines = f.read().splitlines()
        out = []
        for i, line in enumerate(lines):
            m = EXEC_RE.search(line)
            if not m or not re.match(r"\s*(SELECT|WITH)\b", m.group(1)) or "pg_reload_conf" in m.group(1):
                continue
            sql, params = m.group(1), {}
            if i + 1 < len(lines) and (p := PARAMS_RE.search(lines[i + 1])):
                params = {int(k): None if v == "NULL" else v[1:-1].replace("''", "'")
                          for k, v in PARAM_RE.findall(p.group(1))}
            out.append(to_psycopg(sql, params))
        return out


def to_psycopg(sql, params):
    """$n placeholders as psycopg2 %s parameters (bound as quoted literals)."""
    values = []

    def sub(m):
        values.append(params[int(m.group(1))])
        return "%s"

    return re.sub(r"\$(\d+)", sub, sql.replace("%", "%%")), values


def replay(con, statements):
    cur = con.cursor()
    for sql, values in statements:
        cur.execute(sql, values)
        cur.fetchall()


def paired_medians(engine_fn, bare_fn, repeat, budget_s=1.0, most=200):
    """Median ms of each, runs interleaved so that both see the same load;
    at least `repeat` runs each, more while the time budget lasts."""
    engine_fn()
    bare_fn()
    e_times, b_times = [], []
    started = time.perf_counter()
    while len(e_times) < repeat or (time.perf_counter() - started < budget_s and len(e_times) < most):
        t0 = time.perf_counter()
        engine_fn()
        t1 = time.perf_counter()
        bare_fn()
        t2 = time.perf_counter()
        e_times.append((t1 - t0) * 1000)
        b_times.append((t2 - t1) * 1000)
    return statistics.median(e_times), statistics.median(b_times), len(e_times)


# ---------------------------------------------------------------------------
# Cursors for deep pages (the boundary of page 99, computed directly)
# ---------------------------------------------------------------------------

def rfc3339(dt):
    return dt.astimezone(timezone.utc).isoformat().replace("+00:00", "Z")


def deep_cursors(con, page):
    cur = con.cursor()
    off = 99 * page - 1
    cur.execute("SELECT MIN(ts), trace_id FROM rozerivir.trace_events GROUP BY trace_id "
                "ORDER BY 1 DESC, 2 DESC OFFSET %s LIMIT 1", (off,))
    ts, tid = cur.fetchone()
    traces = {"version": "v1", "last_started_at": rfc3339(ts), "last_trace_id": tid}
    cur.execute("SELECT MIN(ts), task_id FROM rozerivir.trace_events WHERE task_id IS NOT NULL GROUP BY task_id "
                "ORDER BY 1 DESC, 2 DESC OFFSET %s LIMIT 1", (off,))
    ts, task = cur.fetchone()
    tasks = {"version": "v1", "last_earliest_at": rfc3339(ts), "last_task_id": task}
    cur.execute("SELECT ts, trace_id, attempt_index, call_id FROM rozerivir.trace_llm_calls "
                "ORDER BY ts DESC, trace_id DESC, attempt_index DESC, call_id DESC OFFSET %s LIMIT 1", (off,))
    ts, tid, ai, cid = cur.fetchone()
    calls = {"version": "v1", "last_ts": rfc3339(ts), "last_trace_id": tid, "last_attempt_index": ai,
             "last_call_id": cid}
    return json.dumps(traces), json.dumps(tasks), json.dumps(calls)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--traces", type=int, default=100_000)
    ap.add_argument("--agents", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=5, help="least timed runs per figure (more while a second lasts); the median is kept")
    ap.add_argument("--without-read-indexes", action="store_true")
    ap.add_argument("--show-statements", action="store_true", help="print the captured statements")
    args = ap.parse_args()
    if args.traces < 25_000:
        ap.error("--traces must be at least 25000 (page 100 of every listing must exist)")

    work = tempfile.mkdtemp(prefix="orvan-bench-")
    os.environ["ORVAN_DATA_DIR"] = os.path.join(work, "data")
    os.makedirs(os.environ["ORVAN_DATA_DIR"])
    import orvan_persist

    admin, pg_dir = pg_cluster()
    try:
        admin_con = connect(admin)
        admin_con.cursor().execute("CREATE DATABASE bench_read")
        dsn = admin.rsplit("/", 1)[0] + "/bench_read"
        orvan_persist.Engine(dsn, "bench-deploy", pqc_sweep_on_init=False)  # schema
        if args.without_read_indexes:
            con = connect(dsn)
            for name in READ_INDEXES:
                con.cursor().execute(f"DROP INDEX IF EXISTS rozerivir.{name}")
            con.close()
        t0 = time.perf_counter()
        n_events, n_calls = seed(dsn, args.traces, args.agents)
        print(f"orvan_persist {orvan_persist.__version__}: {args.traces} traces, {n_events} events, {n_calls} model "
              f"calls seeded in {time.perf_counter() - t0:.0f} s; read indexes "
              f"{'dropped' if args.without_read_indexes else 'present'}; page size {PAGE}; median of interleaved runs")

        eng = orvan_persist.Engine(dsn, "bench-deploy", pqc_sweep_on_init=False)
        bare = connect(dsn)
        log = StatementLog(admin_con, os.path.join(pg_dir, "server.log"))
        trace_cursor, task_cursor, call_cursor = deep_cursors(bare, PAGE)
        one_trace = f"trace-{args.traces // 2:07d}"
        day = json.dumps({"since": rfc3339(START + timedelta(days=5)), "until": rfc3339(START + timedelta(days=6))})
        prev = json.dumps({"since": rfc3339(START + timedelta(days=4)), "until": rfc3339(START + timedelta(days=5))})
        agents = json.dumps([f"hash-{a:03d}" for a in range(args.agents)])
        one_agent = json.dumps({"agent_id_hash": "hash-007"})
        ops = [
            ("trace summaries, page 1", lambda: eng.list_trace_summaries("{}", None, PAGE)),
            ("trace summaries, page 100", lambda: eng.list_trace_summaries("{}", trace_cursor, PAGE)),
            ("task listing, page 1", lambda: eng.list_tasks("{}", None, PAGE)),
            ("task listing, page 100", lambda: eng.list_tasks("{}", task_cursor, PAGE)),
            ("model calls, page 1", lambda: eng.list_llm_calls("{}", None, PAGE)),
            ("model calls, page 100", lambda: eng.list_llm_calls("{}", call_cursor, PAGE)),
            ("model calls of one agent", lambda: eng.list_llm_calls(one_agent, None, PAGE)),
            ("model-call costs, one day", lambda: eng.aggregate_llm_costs(json.dumps({"time_window": json.loads(day)}))),
            ("trace summary", lambda: eng.get_trace_summary(one_trace)),
            ("trace detail", lambda: eng.get_trace_detail(one_trace)),
            ("corpus shape, one day", lambda: eng.corpus_shape(json.dumps({"time_window": json.loads(day)}))),
            (f"scoring batch, {args.agents} agents", lambda: eng.aggregate_scoring_factors_batch(agents, day, prev)),
            ("divergence, one day", lambda: eng.cross_agent_divergence("bench", day, "csdma_plausibility")),
            ("temporal drift, one agent", lambda: eng.temporal_drift("hash-007", prev, day)),
            ("override count, one day", lambda: eng.count_overrides(json.dumps({"time_window": json.loads(day)}))),
        ]
        print(f"  {'operation':<28} {'engine ms':>10} {'bare ms':>10} {'ratio':>7}  statements  runs")
        for label, fn in ops:
            assert fn() is not None
            statements = log.capture(fn)
            if args.show_statements:
                for sql, values in statements:
                    print(f"    {sql[:160]} {values}")
            engine_ms, bare_ms, runs = paired_medians(fn, lambda: replay(bare, statements), args.repeat)
            print(f"  {label:<28} {engine_ms:10.2f} {bare_ms:10.2f} {engine_ms / bare_ms:7.2f}  {len(statements):>10}"
                  f"  {runs:>4}")
        bare.close()
        admin_con.close()
    finally:
        pg_stop(pg_dir)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
