"""Ingest throughput: traces per second through receive_and_persist.

For each backend (an SQLite file, and PostgreSQL on a throwaway loopback
cluster) the engine's rate, and its rate when the same batches are sent again
(every row conflicts, as in an agent's retry), are printed beside floors
measured in the same run on the same data:
  - the Ed25519 verifications of the trace signatures alone;
  - the same event rows inserted directly (SQLite: one transaction of prepared
    inserts per batch through Python's sqlite3; PostgreSQL: one multi-row
    INSERT per batch through psycopg2);
  - the same rows with their extracted features (as the engine stored them)
    inserted directly in the same way, one transaction per batch.
Beside each rate: the database size per trace (SQLite: the file and its WAL;
PostgreSQL: both trace tables with their indexes and TOAST).

Then the growth check: the steady-state ingest cost per trace into an empty
store and into one that holds --growth-events event rows (seeded by copying
stored rows under new trace ids with plain INSERT ... SELECT statements), the
two taking their sets in turn.

The machine may be shared: compare the ratios printed by one run, not rates
between runs.

    python3 bench/bench_ingest.py [--traces 1200] [--components 30] [--batch 40]
                                  [--backend both|sqlite|postgres] [--repeat 3]
                                  [--growth-events 1000000] [--growth-traces 240]
                                  [--growth-rounds 10]
"""
import argparse
import base64
import hashlib
import json
import os
import pathlib
import random
import shutil
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
from demo import Agent, batch_body, canonical, signed_form  # noqa: E402
from bench_common import pg_cluster, pg_drop_db, pg_fresh_db, pg_stop  # noqa: E402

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


def make_workload(agent, traces, components, batch, seed=7, prefix="bench"):
    rng = random.Random(seed)
    all_traces = []
    for n in range(traces):
        comps = []
        for i in range(components):
            et = EVENT_TYPES[i % len(EVENT_TYPES)]
            comps.append((et, component_data(rng, et, i)))
        all_traces.append(agent.trace(f"{prefix}-{n:06d}", "2.7.0", comps, level="detailed"))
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


def event_rows(traces, sqlite, features=None):
    """The 33 column values per event row, as the engine stores them (34 with
    the trace's extracted features when `features` maps trace ids to them)."""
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
                         None, None, None, None, None, None) + ((features[t["trace_id"]],) if features else ()))
    return rows


def sqlite_insert_floor(db_path, traces, batch, features=None):
    import sqlite3
    rows_per_batch = [event_rows(traces[i:i + batch], True, features) for i in range(0, len(traces), batch)]
    con = sqlite3.connect(db_path, isolation_level=None)
    con.execute("PRAGMA journal_mode = WAL")
    con.execute("PRAGMA synchronous = NORMAL")
    cols = COLUMNS + (", extracted_features" if features else "")
    n = 34 if features else 33
    sql = (f"INSERT INTO trace_events ({cols}) VALUES ({', '.join('?' * n)}) ON CONFLICT "
           "(agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING")
    t0 = time.perf_counter()
    for rows in rows_per_batch:
        con.execute("BEGIN DEFERRED")
        con.executemany(sql, rows)
        con.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    con.close()
    return len(traces) / elapsed


def pg_insert_floor(dsn, traces, batch, features=None):
    import psycopg2
    from psycopg2.extras import execute_values
    rows_per_batch = [event_rows(traces[i:i + batch], False, features) for i in range(0, len(traces), batch)]
    con = psycopg2.connect(dsn)
    cur = con.cursor()
    template = "(" + ",".join(["%s"] * 11 + ["%s::jsonb"] + ["%s"] * 21 + (["%s::jsonb"] if features else [])) + ")"
    cols = COLUMNS + (", extracted_features" if features else "")
    t0 = time.perf_counter()
    for rows in rows_per_batch:
        execute_values(cur, f"INSERT INTO rozerivir.trace_events ({cols}) VALUES %s ON CONFLICT "
                            "(agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING",
                       rows, template=template, page_size=len(rows))
        con.commit()
    elapsed = time.perf_counter() - t0
    con.close()
    return len(traces) / elapsed


# ---------------------------------------------------------------------------
# Engine runs
# ---------------------------------------------------------------------------

def engine_rate(dsn, agent, bodies, n_traces, after_first=lambda: None):
    """Traces/s of the batches, then of the same batches sent again by a new
    engine on the same store (every row conflicts), and the rows the first
    pass inserted; `after_first` runs between the two, with no engine open."""
    import orvan_persist

    def timed_pass(first):
        eng = orvan_persist.Engine(dsn, "bench-deploy")
        if first:
            eng.put_public_key(agent.key_record_json())
        t0 = time.perf_counter()
        inserted = sum(eng.receive_and_persist(body)["trace_events_inserted"] for body in bodies)
        rate = n_traces / (time.perf_counter() - t0)
        del eng
        return rate, inserted

    rate, inserted = timed_pass(True)
    after_first()
    replay, again = timed_pass(False)
    assert again == 0, again
    return rate, replay, inserted


# --------------------------------------------------------------- helpers per backend

class SqliteSide:
    name = "sqlite"
    floor_label = "direct sqlite3 inserts"
    update_note = ""

    def note_updates(self, db):
        pass

    def __init__(self, work):
        self.work = work

    def fresh(self, label):
        path = os.path.join(self.work, f"{label}.db")
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
        return path

    def dsn(self, db):
        return "sqlite:///" + db

    def schema_only(self, db):
        import orvan_persist
        orvan_persist.Engine(self.dsn(db), "bench-deploy")

    def drop(self, db):
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)

    def floor(self, db, traces, batch, features=None):
        return sqlite_insert_floor(db, traces, batch, features)

    def size(self, db):
        return sum(os.path.getsize(db + s) for s in ("", "-wal") if os.path.exists(db + s))

    def query(self, db, sql):
        import sqlite3
        con = sqlite3.connect(db, isolation_level=None)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def features(self, db):
        return dict(self.query(db, "SELECT trace_id, max(extracted_features) FROM trace_events GROUP BY trace_id"))

    def seed(self, db, target_events):
        """Copies the stored rows under new trace ids until about target_events rows are stored."""
        import sqlite3
        con = sqlite3.connect(db, isolation_level=None)
        con.execute("PRAGMA journal_mode = WAL")
        con.execute("PRAGMA synchronous = NORMAL")
        base = con.execute("SELECT count(*) FROM trace_events").fetchone()[0]
        copies = max(0, -(-(target_events - base) // base))
        cols = COLUMNS.replace("trace_id, thought_id, ", "") + ", extracted_features"
        call_cols = ("task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, "
                     "duration_ms, handler_name, service_name, model, prompt_tokens, completion_tokens, cost_usd, "
                     "status")
        con.execute("BEGIN")
        con.execute("CREATE TEMP TABLE copies (n INTEGER PRIMARY KEY)")
        con.executemany("INSERT INTO copies VALUES (?)", [(n,) for n in range(1, copies + 1)])
        con.execute(f"INSERT INTO trace_events (trace_id, thought_id, {cols}) SELECT 'seed' || n || '-' || trace_id, "
                    f"thought_id, {cols} FROM trace_events, copies ORDER BY n")
        con.execute(f"INSERT INTO trace_llm_calls (trace_id, thought_id, {call_cols}) SELECT "
                    f"'seed' || n || '-' || trace_id, thought_id, {call_cols} FROM trace_llm_calls, copies ORDER BY n")
        con.execute("COMMIT")
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        total = con.execute("SELECT count(*) FROM trace_events").fetchone()[0]
        con.close()
        return total


class PgSide:
    name = "postgres"
    floor_label = "direct psycopg2 multi-row"
    update_note = ""

    def note_updates(self, db):
        """The share of event-row updates (both passes) that were heap-only (no index entry written)."""
        time.sleep(1.2)  # the server publishes its table counters about once a second
        upd, hot = self.query(db, "SELECT n_tup_upd, n_tup_hot_upd FROM pg_stat_user_tables "
                                  "WHERE relname = 'trace_events'")[0]
        self.update_note = f"   ({hot} of {upd} feature updates heap-only)"

    def __init__(self, admin):
        self.admin = admin

    def fresh(self, label):
        return pg_fresh_db(self.admin, "bench_" + label.replace("-", "_"))

    def dsn(self, db):
        return db

    def schema_only(self, db):
        import orvan_persist
        orvan_persist.Engine(db, "bench-deploy", pqc_sweep_on_init=False)

    def drop(self, db):
        pg_drop_db(self.admin, db.rsplit("/", 1)[1])

    def floor(self, db, traces, batch, features=None):
        return pg_insert_floor(db, traces, batch, features)

    def query(self, db, sql):
        import psycopg2
        con = psycopg2.connect(db)
        con.autocommit = True
        try:
            cur = con.cursor()
            cur.execute(sql)
            return cur.fetchall() if cur.description else None
        finally:
            con.close()

    def size(self, db):
        return self.query(db, "SELECT pg_total_relation_size('rozerivir.trace_events') + "
                              "pg_total_relation_size('rozerivir.trace_llm_calls')")[0][0]

    def features(self, db):
        return dict(self.query(db, "SELECT trace_id, max(extracted_features::text) FROM rozerivir.trace_events "
                                   "GROUP BY trace_id"))

    def seed(self, db, target_events):
        base = self.query(db, "SELECT count(*) FROM rozerivir.trace_events")[0][0]
        copies = max(0, -(-(target_events - base) // base))
        cols = COLUMNS.replace("trace_id, thought_id, ", "") + ", extracted_features"
        call_cols = ("task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, "
                     "duration_ms, handler_name, service_name, model, prompt_tokens, completion_tokens, cost_usd, "
                     "status")
        self.query(db, f"INSERT INTO rozerivir.trace_events (trace_id, thought_id, {cols}) SELECT "
                       f"'seed' || n || '-' || trace_id, thought_id, {cols} FROM rozerivir.trace_events, "
                       f"generate_series(1, {copies}) AS n ORDER BY n")
        self.query(db, f"INSERT INTO rozerivir.trace_llm_calls (trace_id, thought_id, {call_cols}) SELECT "
                       f"'seed' || n || '-' || trace_id, thought_id, {call_cols} FROM rozerivir.trace_llm_calls, "
                       f"generate_series(1, {copies}) AS n ORDER BY n")
        self.query(db, "VACUUM ANALYZE rozerivir.trace_events")
        self.query(db, "VACUUM ANALYZE rozerivir.trace_llm_calls")
        return self.query(db, "SELECT count(*) FROM rozerivir.trace_events")[0][0]


def throughput(side, args, agent, traces, bodies, verify):
    rows = args.traces * args.components
    best, best_replay, best_floor, best_ffloor = 0.0, 0.0, 0.0, 0.0
    size = floor_size = ffloor_size = 0
    for r in range(args.repeat):
        db = side.fresh(f"engine-{r}")
        first = {}

        def after_first():
            first["size"] = side.size(db)
            first["features"] = side.features(db)

        rate, replay, inserted = engine_rate(side.dsn(db), agent, bodies, args.traces, after_first)
        assert inserted == rows, inserted
        best = max(best, rate)
        best_replay = max(best_replay, replay)
        side.note_updates(db)
        size, features = first["size"], first["features"]
        assert len(features) == args.traces and all(features.values())
        assert side.features(db) == features
        side.drop(db)

        floor_db = side.fresh(f"floor-{r}")
        side.schema_only(floor_db)
        best_floor = max(best_floor, side.floor(floor_db, traces, args.batch))
        floor_size = side.size(floor_db)
        side.drop(floor_db)

        ffloor_db = side.fresh(f"ffloor-{r}")
        side.schema_only(ffloor_db)
        best_ffloor = max(best_ffloor, side.floor(ffloor_db, traces, args.batch, features))
        ffloor_size = side.size(ffloor_db)
        side.drop(ffloor_db)
    print(f"  {side.name:<9} engine {best:9.1f} traces/s   {size / args.traces / 1024:7.1f} KiB/trace"
          + side.update_note)
    for label, value, sz in [("Ed25519 verify only", verify, None),
                             (side.floor_label, best_floor, floor_size),
                             (side.floor_label + " + features", best_ffloor, ffloor_size)]:
        kib = f"   {sz / args.traces / 1024:7.1f} KiB/trace" if sz is not None else " " * 21
        print(f"  {'':<9} {label:<40} {value:9.1f} traces/s{kib}   engine/floor = {best / value:5.2f}")
    print(f"  {'':<9} {'engine, the same batches sent again':<40} {best_replay:9.1f} traces/s{' ' * 21}   "
          f"replay/floor = {best_replay / best_floor:5.2f}")


def growth(side, args, agent):
    """Cost per trace into an empty store and into one holding --growth-events rows.

    Both stores are open side by side and take their sets in turn (empty, full,
    full, empty, ...), so that a slow spell of the disk or the machine falls on
    both alike. Each store first takes a warm-up set; the cost is its time over
    its measured sets, so that both include their share of the periodic work of
    the store (SQLite moves its write-ahead log into the database file on a
    background thread after each commit of 1,000 pages or more, and in the
    committing call once the log passes 10,000 pages, about 160 traces here; a
    set measured right after the log was emptied would leave that work out).
    The empty store ends the check with the rows of its 11 sets (79,200 events
    at the defaults). The spread is the lowest and highest full/empty ratio of
    a round."""
    import orvan_persist
    n = args.growth_traces
    sets = iter(range(1_000_000))

    def open_store(label):
        db = side.fresh(label)
        eng = orvan_persist.Engine(side.dsn(db), "bench-deploy")
        eng.put_public_key(agent.key_record_json())
        return db, eng

    def ingest(eng):
        k = next(sets)
        _, bodies = make_workload(agent, n, args.components, args.batch, seed=11 + k, prefix=f"grow-{k}")
        t0 = time.perf_counter()
        for body in bodies:
            assert eng.receive_and_persist(body)["trace_events_inserted"] == args.batch * args.components
        return time.perf_counter() - t0

    full_db, full_eng = open_store("growth-full")
    ingest(full_eng)  # the rows the seeding copies
    t0 = time.perf_counter()
    total = side.seed(side.dsn(full_db) if side.name == "postgres" else full_db, args.growth_events)
    # Let the bulk load reach the disk first: the cost wanted is that of a
    # store that holds the rows, not of one still flushing them.
    os.sync()
    seeded = time.perf_counter() - t0
    empty_db, empty_eng = open_store("growth-empty")
    ingest(empty_eng)
    ingest(full_eng)
    empty, full = [], []
    for r in range(args.growth_rounds):
        pair = [(empty, empty_eng), (full, full_eng)]
        for times, eng in (pair if r % 2 == 0 else pair[::-1]):
            times.append(ingest(eng))
    del empty_eng, full_eng
    side.drop(empty_db)
    side.drop(full_db)
    ratios = [f / e for e, f in zip(empty, full)]
    per_trace = lambda times: sum(times) / (len(times) * n) * 1e6  # noqa: E731
    print(f"  {side.name:<9} cost per trace: empty store {per_trace(empty):8.0f} us, at {total} events "
          f"{per_trace(full):8.0f} us   full/empty = {per_trace(full) / per_trace(empty):5.2f} "
          f"(rounds {min(ratios):.2f}-{max(ratios):.2f})   (seeding took {seeded:.0f} s, load average "
          f"{os.getloadavg()[0]:.1f})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--traces", type=int, default=1200)
    ap.add_argument("--components", type=int, default=30)
    ap.add_argument("--batch", type=int, default=40, help="traces per batch")
    ap.add_argument("--backend", choices=["both", "sqlite", "postgres"], default="both")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the best is kept")
    ap.add_argument("--growth-events", type=int, default=1_000_000,
                    help="stored event rows for the growth check (0 skips it)")
    ap.add_argument("--growth-traces", type=int, default=240, help="traces per set of the growth check")
    ap.add_argument("--growth-rounds", type=int, default=10,
                    help="measured rounds of the growth check (a set into each store per round)")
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
          f"{args.batch} traces; {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")

    verify = max(verify_floor(agent, traces) for _ in range(args.repeat))
    pg_dir = None
    sides = []
    try:
        if args.backend in ("both", "sqlite"):
            sides.append(SqliteSide(work))
        if args.backend in ("both", "postgres"):
            admin, pg_dir = pg_cluster()
            sides.append(PgSide(admin))
        for side in sides:
            throughput(side, args, agent, traces, bodies, verify)
        if args.growth_events:
            for side in sides:
                growth(side, args, agent)
    finally:
        pg_stop(pg_dir)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
