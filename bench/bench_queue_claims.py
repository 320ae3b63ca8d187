"""Claims under contention on PostgreSQL: outbound queue claims, shared task
claims and incident deduplication on one hot key.

Each figure is printed beside a baseline measured in the same run on the same
table: the same statements sent through psycopg2 by the same number of
threads, one connection per thread.
  - outbound: claims per second with 1, 4 and 16 threads and batches of 1, 10
    and 100, beside a bare "FOR UPDATE SKIP LOCKED" claim loop (the same
    statement inside BEGIN ... COMMIT, and alone in autocommit); every row is
    claimed exactly once (asserted);
  - tasks: claims per second with 1, 4 and 16 threads, each thread claiming
    its own ids (distinct) or every thread the same ids (overlapping), beside
    a bare "INSERT ... ON CONFLICT DO NOTHING" plus read-back; one winner per
    id (asserted);
  - incidents: records per second from 16 threads on one hot key, beside a
    bare probe "FOR UPDATE" plus bump; no occurrence lost (asserted).

A throwaway PostgreSQL cluster is started on loopback and stopped at the end.

    python3 bench/bench_queue_claims.py [--scale 1.0] [--repeat 3] [--only outbound,tasks,incidents]
"""
import argparse
import json
import os
import pathlib
import shutil
import sys
import tempfile
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from bench_common import pg_cluster, pg_fresh_db, pg_stop  # noqa: E402

ROW_COLUMNS = ("queue_id::text, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
               "body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
               "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
               "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
               "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by")
BARE_CLAIM = ("WITH picked AS (SELECT queue_id FROM rozerivir.edge_outbound_queue WHERE status = 'pending' AND "
              "next_attempt_after <= %(now)s ORDER BY next_attempt_after ASC LIMIT %(n)s FOR UPDATE SKIP LOCKED) "
              "UPDATE rozerivir.edge_outbound_queue q SET status = 'sending', last_attempt_at = %(now)s, "
              "attempt_count = attempt_count + 1, claimed_until = %(until)s, claimed_by = %(who)s FROM picked "
              "WHERE q.queue_id = picked.queue_id RETURNING q." + ROW_COLUMNS)
TASK_COLUMNS = ("task_id, channel_id, description, status, priority, created_at, updated_at, parent_task_id, "
                "context_json, outcome_json, retry_count, signed_by, signature, signed_at, updated_info_available, "
                "updated_info_content, agent_occurrence_id, images_json")


def sql(dsn, statement, params=None):
    import psycopg2
    con = psycopg2.connect(dsn)
    con.autocommit = True
    with con.cursor() as cur:
        cur.execute(statement, params)
        rows = cur.fetchall() if cur.description else None
    con.close()
    return rows


def run_threads(count, target):
    """target(n) on `count` threads released together; returns (seconds, results)."""
    results = [None] * count
    errors = []
    ready = threading.Barrier(count + 1)

    def wrap(n):
        ready.wait()
        try:
            results[n] = target(n)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=wrap, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    ready.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    if errors:
        raise errors[0]
    return elapsed, results


def best_of(repeat, fn):
    return max(fn() for _ in range(repeat))


# ------------------------------------------------------------------ outbound

def seed_outbound(dsn, rows):
    sql(dsn, "TRUNCATE rozerivir.edge_outbound_queue")
    sql(dsn, "INSERT INTO rozerivir.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
             "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
             "next_attempt_after, max_attempts, ttl_seconds, requires_ack) SELECT 'key-a', 'key-b', 'edge.msg', "
             "'1.0', decode(repeat('ab', 256), 'hex'), sha256(i::text::bytea), 256, 'pending', now(), "
             "now() - interval '1 hour' + i * interval '1 microsecond', 5, 86400, false "
             "FROM generate_series(1, %s) AS i", (rows,))
    sql(dsn, "VACUUM ANALYZE rozerivir.edge_outbound_queue")
    return {r[0] for r in sql(dsn, "SELECT queue_id::text FROM rozerivir.edge_outbound_queue")}


def check_exactly_once(expected, per_thread, label):
    got = [qid for ids in per_thread for qid in ids]
    assert len(got) == len(set(got)), f"{label}: a row was claimed twice"
    assert set(got) == expected, f"{label}: {len(expected - set(got))} rows never claimed"


def outbound_engine(engine, dsn, threads, batch, rows):
    expected = seed_outbound(dsn, rows)

    def worker(n):
        ids = []
        while True:
            claimed = engine.claim_pending_outbound(batch, 300, f"w{n}")
            if not claimed:
                return ids
            ids.extend(r["queue_id"] for r in claimed)

    elapsed, per_thread = run_threads(threads, worker)
    check_exactly_once(expected, per_thread, "engine")
    return rows / elapsed


def outbound_bare(dsn, threads, batch, rows, autocommit):
    import datetime as dt

    import psycopg2
    expected = seed_outbound(dsn, rows)
    conns = [psycopg2.connect(dsn) for _ in range(threads)]
    for c in conns:
        c.autocommit = autocommit

    def worker(n):
        con, ids = conns[n], []
        with con.cursor() as cur:
            while True:
                now = dt.datetime.now(dt.timezone.utc)
                cur.execute(BARE_CLAIM, {"now": now, "n": batch, "until": now + dt.timedelta(seconds=300),
                                         "who": f"w{n}"})
                claimed = cur.fetchall()
                if not autocommit:
                    con.commit()
                if not claimed:
                    return ids
                ids.extend(r[0] for r in claimed)

    elapsed, per_thread = run_threads(threads, worker)
    for c in conns:
        c.close()
    check_exactly_once(expected, per_thread, "bare")
    return rows / elapsed


def bench_outbound(engine, dsn, scale, repeat):
    print("outbound claims (rows claimed per second; every row exactly once)")
    print("  bare loop: the same claim statement through psycopg2, inside BEGIN ... COMMIT (tx)")
    print("  and alone in autocommit (1 stmt)")
    print(f"  {'threads':>7} {'batch':>5} {'engine':>8} {'bare tx':>8} {'bare 1 stmt':>11} "
          f"{'engine/tx':>9} {'engine/1 stmt':>13}")
    for threads in (1, 4, 16):
        for batch in (1, 10, 100):
            rows = int({1: 3000, 10: 15000, 100: 40000}[batch] * scale)
            ours = best_of(repeat, lambda: outbound_engine(engine, dsn, threads, batch, rows))
            tx = best_of(repeat, lambda: outbound_bare(dsn, threads, batch, rows, False))
            one = best_of(repeat, lambda: outbound_bare(dsn, threads, batch, rows, True))
            print(f"  {threads:>7} {batch:>5} {ours:>8.0f} {tx:>8.0f} {one:>11.0f} {ours / tx:>9.2f} "
                  f"{ours / one:>13.2f}", flush=True)


# --------------------------------------------------------------------- tasks

def task_json(task_id, who):
    return json.dumps({"task_id": task_id, "channel_id": "chan", "description": who, "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})


def task_ids(threads, per_thread, overlapping, n):
    if overlapping:
        # Every thread the same ids, each starting at its own offset.
        ids = [f"t{i}" for i in range(per_thread)]
        k = n * per_thread // threads
        return ids[k:] + ids[:k]
    return [f"t{n}-{i}" for i in range(per_thread)]


def check_one_winner(per_thread, label):
    winners = {}
    for outcomes in per_thread:
        for task_id, stored in outcomes:
            winners[task_id] = winners.get(task_id, 0) + stored
    assert all(v == 1 for v in winners.values()), f"{label}: an id with {max(winners.values())} winners"


def tasks_engine(engine, dsn, threads, per_thread, overlapping):
    sql(dsn, "TRUNCATE rozerivir.tasks")

    def worker(n):
        out = []
        for task_id in task_ids(threads, per_thread, overlapping, n):
            got = engine.task_try_claim_shared(task_json(task_id, f"w{n}"))
            out.append((task_id, got.startswith('{"outcome":"stored"')))
        return out

    elapsed, per_thread_out = run_threads(threads, worker)
    check_one_winner(per_thread_out, "engine")
    return threads * per_thread / elapsed


def tasks_bare(dsn, threads, per_thread, overlapping):
    import psycopg2
    sql(dsn, "TRUNCATE rozerivir.tasks")
    conns = [psycopg2.connect(dsn) for _ in range(threads)]
    insert = (f"INSERT INTO rozerivir.tasks ({TASK_COLUMNS}) VALUES (%s, 'chan', %s, 'pending', 0, "
              "'2024-05-01T12:00:00Z', '2024-05-01T12:00:00Z', NULL, NULL, NULL, 0, NULL, NULL, NULL, false, NULL, "
              "'occ', NULL) ON CONFLICT (task_id) DO NOTHING RETURNING task_id")

    def worker(n):
        con, out = conns[n], []
        with con.cursor() as cur:
            for task_id in task_ids(threads, per_thread, overlapping, n):
                cur.execute(insert, (task_id, f"w{n}"))
                stored = cur.fetchone() is not None
                cur.execute(f"SELECT {TASK_COLUMNS} FROM rozerivir.tasks WHERE task_id = %s", (task_id,))
                cur.fetchall()
                con.commit()
                out.append((task_id, stored))
        return out

    elapsed, per_thread_out = run_threads(threads, worker)
    for c in conns:
        c.close()
    check_one_winner(per_thread_out, "bare")
    return threads * per_thread / elapsed


def bench_tasks(engine, dsn, scale, repeat):
    print("task claims (claims per second; one winner per id)")
    print(f"  {'threads':>7} {'ids':>11} {'engine':>10} {'bare':>10} {'engine/bare':>11}")
    for threads in (1, 4, 16):
        for overlapping in (False, True):
            per_thread = int(3000 * scale) // threads
            ours = best_of(repeat, lambda: tasks_engine(engine, dsn, threads, per_thread, overlapping))
            bare = best_of(repeat, lambda: tasks_bare(dsn, threads, per_thread, overlapping))
            kind = "overlapping" if overlapping else "distinct"
            print(f"  {threads:>7} {kind:>11} {ours:>10.0f} {bare:>10.0f} {ours / bare:>11.2f}", flush=True)


# ----------------------------------------------------------------- incidents

def incident_json(incident_id):
    return json.dumps({"incident_id": incident_id, "tenant_id": "hot", "severity": "error", "category": "svc",
                       "title": "down", "correlation_keys": ["host:hot"], "state": "open",
                       "first_seen_at": "2024-01-15T10:00:00Z", "last_seen_at": "2024-01-15T10:00:00Z",
                       "occurrences": 1})


def incidents_engine(engine, dsn, threads, per_thread):
    sql(dsn, "TRUNCATE rozerivir.incident_records")
    first = engine.incident_record(incident_json(str(uuid.uuid4())))

    def worker(n):
        return [engine.incident_record(incident_json(str(uuid.uuid4()))) for _ in range(per_thread)]

    elapsed, ids = run_threads(threads, worker)
    assert all(i == first for got in ids for i in got), "engine: a record missed the open incident"
    [(count, occ)] = sql(dsn, "SELECT COUNT(*), SUM(occurrences) FROM rozerivir.incident_records")
    assert (count, occ) == (1, 1 + threads * per_thread), f"engine: {occ} occurrences in {count} rows"
    return threads * per_thread / elapsed


def incidents_bare(dsn, threads, per_thread):
    import psycopg2
    sql(dsn, "TRUNCATE rozerivir.incident_records")
    sql(dsn, "INSERT INTO rozerivir.incident_records (incident_id, tenant_id, severity, category, title, "
             "correlation_keys, state, first_seen_at, last_seen_at, occurrences, persist_row_hash) VALUES "
             "(gen_random_uuid(), 'hot', 'error', 'svc', 'down', '[\"host:hot\"]', 'open', now(), now(), 1, 'x')")
    conns = [psycopg2.connect(dsn) for _ in range(threads)]

    def worker(n):
        con = conns[n]
        with con.cursor() as cur:
            for _ in range(per_thread):
                cur.execute("SELECT incident_id FROM rozerivir.incident_records WHERE tenant_id = %s AND "
                            "category = %s AND state IN ('open', 'investigating') AND correlation_keys ?| %s "
                            "ORDER BY last_seen_at DESC LIMIT 1 FOR UPDATE", ("hot", "svc", ["host:hot"]))
                [(hit,)] = cur.fetchall()
                cur.execute("UPDATE rozerivir.incident_records SET occurrences = occurrences + 1, "
                            "last_seen_at = NOW() WHERE incident_id = %s", (hit,))
                con.commit()

    elapsed, _ = run_threads(threads, worker)
    for c in conns:
        c.close()
    [(occ,)] = sql(dsn, "SELECT SUM(occurrences) FROM rozerivir.incident_records")
    assert occ == 1 + threads * per_thread, f"bare: {occ} occurrences"
    return threads * per_thread / elapsed


def bench_incidents(engine, dsn, scale, repeat):
    print("incident dedup on one hot key (records per second; every occurrence counted)")
    threads = 16
    per_thread = max(1, int(200 * scale))
    ours = best_of(repeat, lambda: incidents_engine(engine, dsn, threads, per_thread))
    bare = best_of(repeat, lambda: incidents_bare(dsn, threads, per_thread))
    print(f"  {threads:>7} threads  engine {ours:>8.0f}  bare {bare:>8.0f}  engine/bare {ours / bare:5.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=float, default=1.0, help="work per measurement, relative")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the best is kept")
    ap.add_argument("--only", default="outbound,tasks,incidents")
    args = ap.parse_args()
    parts = set(args.only.split(","))

    work = tempfile.mkdtemp(prefix="orvan-bench-")
    os.environ["ORVAN_DATA_DIR"] = os.path.join(work, "data")
    os.makedirs(os.environ["ORVAN_DATA_DIR"])
    import orvan_persist
    admin, pg_dir = pg_cluster()
    try:
        dsn = pg_fresh_db(admin, "bench_claims")
        engine = orvan_persist.Engine(dsn, "bench-key", pqc_sweep_on_init=False)
        ts = "2024-01-01T00:00:00+00:00"
        for key_id in ("key-a", "key-b"):
            sql(dsn, "INSERT INTO rozerivir.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
                     "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
                     "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES "
                     "(%s, 'pk', 'hybrid', 'agent', 'a', %s, '{}', '\\x00', 'sig', %s, %s, 'h')",
                (key_id, ts, key_id, ts))
        print(f"PostgreSQL 15 on loopback, {os.cpu_count()} CPUs, best of {args.repeat}")
        if "outbound" in parts:
            bench_outbound(engine, dsn, args.scale, args.repeat)
        if "tasks" in parts:
            bench_tasks(engine, dsn, args.scale, args.repeat)
        if "incidents" in parts:
            bench_incidents(engine, dsn, args.scale, args.repeat)
    finally:
        pg_stop(pg_dir)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
