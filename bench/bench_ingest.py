"""Ingest throughput: traces per second through receive_and_persist.

For each backend (an SQLite file, and PostgreSQL on a throwaway loopback
cluster) the engine's rate is printed beside two floors measured in the same
run on the same data:
  - the Ed25519 verifications of the trace signatures alone;
  - the same event rows inserted directly (SQLite: one transaction of prepared
    inserts per batch through Python's sqlite3; PostgreSQL: one multi-row
    INSERT per batch through psycopg2).

    python3 bench/bench_ingest.py [--traces 1200] [--components 30] [--batch 40]
                                  [--backend both|sqlite|postgres] [--repeat 3]
"""
import argparse
import base64
import hashlib
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
from demo import Agent, batch_body, canonical, signed_form  # noqa: E402

EVENT_TYPES = ["THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT", "ASPDMA_RESULT",
               "TSASPDMA_RESULT", "CONSCIENCE_RESULT", "ACTION_RESULT", "LLM_CALL", "ROUND_COMPLETE"]
WORDS = ("the agent considers whether the request is within policy and which tool best serves the user "
         "given the retrieved context memory budget latency and prior commitments").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def component_data(rng, event_type, i):
    data = {"attempt_index": 0, "step": i, "rationale": sentence(rng, 40),
            "evidence": [{"source": f"doc-{rng.randrange(1000)}", "score": rng.randrange(100), "quote": sentence(rng, 12)}
                         for _ in range(3)],
            "flags": {"safe": True, "reviewed": False, "depth": rng.randrange(5)}}
    if event_type == "LLM_CALL":
        data.update(handler_name="answer", service_name="llm", duration_ms=rng.randrange(50, 900), status="ok",
                    model="bench-model", prompt_tokens=rng.randrange(2000), completion_tokens=rng.randrange(500))
    elif event_type == "ACTION_RESULT":
        data.update(action="speak", llm_calls=3, tokens_total=2100, cost_cents=4, models_used=["bench-model"])
    elif event_type == "SNAPSHOT_AND_CONTEXT":
        data.update(context_tokens=1800, relevant_memories=[sentence(rng, 6) for _ in range(4)])
    return data


def make_workload(agent, traces, components, batch, seed=7):
    rng = random.Random(seed)
    all_traces = []
    for n in range(traces):
        comps = []
        for i in range(components):
            et = EVENT_TYPES[i % len(EVENT_TYPES)]
            comps.append((et, component_data(rng, et, i)))
        all_traces.append(agent.trace(f"bench-{n:06d}", "2.7.0", comps, level="detailed"))
    bodies = [batch_body(all_traces[i:i + batch]) for i in range(0, len(all_traces), batch)]
    return all_traces, bodies


# ---------------------------------------------------------------------------
# Floors
# ---------------------------------------------------------------------------

def verify_floor(agent, traces):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    pub = Ed25519PublicKey.from_public_bytes(agent.public_key)
    work = [(base64.b64decode(t["signature"]), canonical(signed_form(t))) for t in traces]
    t0 = time.perf_counter()
    for sig, msg in work:
        pub.verify(sig, msg)
    return len(traces) / (time.perf_counter() - t0)


COLUMNS = ("trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
           "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
           "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, "
           "audit_signature, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, "
           "agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode")


def event_rows(traces, sqlite):
    """The 33 column values per event row, as the engine stores them."""
    now = "2024-05-01T10:05:00.123456+00:00"
    fake_sig = base64.b64encode(b"\x30" * 71).decode()
    rows = []
    for t in traces:
        for c in t["components"]:
            d = c["data"]
            payload = json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
            action = c["event_type"] == "ACTION_RESULT"
            ts = c["timestamp"].replace("Z", "+00:00")
            rows.append((t["trace_id"], t["thought_id"], t["task_id"], None, c["event_type"], 0, ts, None,
                         t["agent_id_hash"], None, t["trace_level"], payload,
                         d.get("llm_calls") if action else None, d.get("tokens_total") if action else None,
                         d.get("cost_cents", 0) / 100 if action else None, t["signature"], t["signature_key_id"],
                         1 if sqlite else True, t["trace_schema_version"], 0 if sqlite else False, None, None, None,
                         "sha256:" + hashlib.sha256(canonical(d)).hexdigest(), fake_sig, "bench-deploy", now,
                         None, None, None, None, None, None))
    return rows


def sqlite_insert_floor(db_path, traces, batch):
    import sqlite3
    rows_per_batch = [event_rows(traces[i:i + batch], True) for i in range(0, len(traces), batch)]
    con = sqlite3.connect(db_path, isolation_level=None)
    con.execute("PRAGMA journal_mode = WAL")
    con.execute("PRAGMA synchronous = NORMAL")
    sql = (f"INSERT INTO trace_events ({COLUMNS}) VALUES ({', '.join('?' * 33)}) ON CONFLICT "
           "(agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING")
    t0 = time.perf_counter()
    for rows in rows_per_batch:
        con.execute("BEGIN DEFERRED")
        con.executemany(sql, rows)
        con.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    con.close()
    return len(traces) / elapsed


def pg_insert_floor(dsn, traces, batch):
    import psycopg2
    from psycopg2.extras import execute_values
    rows_per_batch = [event_rows(traces[i:i + batch], False) for i in range(0, len(traces), batch)]
    con = psycopg2.connect(dsn)
    cur = con.cursor()
    template = "(" + ",".join(["%s"] * 11 + ["%s::jsonb"] + ["%s"] * 21) + ")"
    t0 = time.perf_counter()
    for rows in rows_per_batch:
        execute_values(cur, f"INSERT INTO rozerivir.trace_events ({COLUMNS}) VALUES %s ON CONFLICT "
                            "(agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING",
                       rows, template=template, page_size=len(rows))
        con.commit()
    elapsed = time.perf_counter() - t0
    con.close()
    return len(traces) / elapsed


# ---------------------------------------------------------------------------
# Engine runs
# ---------------------------------------------------------------------------

def engine_rate(dsn, agent, bodies, n_traces):
    import orvan_persist
    eng = orvan_persist.Engine(dsn, "bench-deploy")
    eng.put_public_key(agent.key_record_json())
    t0 = time.perf_counter()
    inserted = 0
    for body in bodies:
        inserted += eng.receive_and_persist(body)["trace_events_inserted"]
    elapsed = time.perf_counter() - t0
    del eng
    return n_traces / elapsed, inserted


def pg_cluster():
    out = subprocess.run(["bash", str(ROOT / "scripts" / "pg-cluster.sh"), "start"], check=True,
                         capture_output=True, text=True).stdout
    env = dict(line.removeprefix("export ").split("=", 1) for line in out.splitlines())
    return env["ORVAN_TEST_PG_DSN"], env["ORVAN_TEST_PG_DIR"]


def pg_fresh_db(admin_dsn, name):
    import psycopg2
    con = psycopg2.connect(admin_dsn)
    con.autocommit = True
    con.cursor().execute(f"CREATE DATABASE {name}")
    con.close()
    return admin_dsn.rsplit("/", 1)[0] + "/" + name


def report(label, engine, floors):
    print(f"  {label:<9} engine {engine:9.1f} traces/s")
    for name, value in floors:
        print(f"  {'':<9} {name:<30} {value:9.1f} traces/s   engine/floor = {engine / value:5.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--traces", type=int, default=1200)
    ap.add_argument("--components", type=int, default=30)
    ap.add_argument("--batch", type=int, default=40, help="traces per batch")
    ap.add_argument("--backend", choices=["both", "sqlite", "postgres"], default="both")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the best is kept")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="orvan-bench-")
    os.environ["ORVAN_DATA_DIR"] = os.path.join(work, "data")
    os.makedirs(os.environ["ORVAN_DATA_DIR"])
    import orvan_persist

    agent = Agent("bench-agent", "bench-agent-hash")
    traces, bodies = make_workload(agent, args.traces, args.components, args.batch)
    rows = args.traces * args.components
    size = sum(len(b) for b in bodies)
    print(f"orvan_persist {orvan_persist.__version__}: {args.traces} traces x {args.components} components "
          f"({rows} event rows, {size / args.traces / 1024:.1f} KiB per trace), {len(bodies)} batches of "
          f"{args.batch} traces")

    verify = max(verify_floor(agent, traces) for _ in range(args.repeat))
    pg_dir = None
    try:
        if args.backend in ("both", "sqlite"):
            best, best_floor = 0.0, 0.0
            for r in range(args.repeat):
                db = os.path.join(work, f"engine-{r}.db")
                rate, inserted = engine_rate("sqlite:///" + db, agent, bodies, args.traces)
                assert inserted == rows, inserted
                best = max(best, rate)
                floor_db = os.path.join(work, f"floor-{r}.db")
                orvan_persist.Engine("sqlite:///" + floor_db, "bench-deploy")  # schema only
                best_floor = max(best_floor, sqlite_insert_floor(floor_db, traces, args.batch))
            report("sqlite", best, [("Ed25519 verify only", verify), ("direct sqlite3 inserts", best_floor)])
        if args.backend in ("both", "postgres"):
            admin, pg_dir = pg_cluster()
            best, best_floor = 0.0, 0.0
            for r in range(args.repeat):
                rate, inserted = engine_rate(pg_fresh_db(admin, f"bench_engine_{r}"), agent, bodies, args.traces)
                assert inserted == rows, inserted
                best = max(best, rate)
                floor_dsn = pg_fresh_db(admin, f"bench_floor_{r}")
                orvan_persist.Engine(floor_dsn, "bench-deploy", pqc_sweep_on_init=False)  # schema only
                best_floor = max(best_floor, pg_insert_floor(floor_dsn, traces, args.batch))
            report("postgres", best, [("Ed25519 verify only", verify), ("direct psycopg2 multi-row", best_floor)])
    finally:
        if pg_dir:
            subprocess.run(["bash", str(ROOT / "scripts" / "pg-cluster.sh"), "stop", pg_dir], check=False)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
