"""The outbound queue, task claims and incident deduplication under contention:
many threads, several engines and several processes on one database.

Outcomes are checked against what the workers saw, never against the engine's
own bookkeeping alone: every claim a dispatcher received is recorded with its
attempt number, every task claim with its outcome, every record with the id
it returned.
"""
import collections
import json
import multiprocessing
import os
import random
import threading
import time
import traceback
import uuid

import pytest

import orvan_persist as o
import rawdb

PAST = "2020-01-01T00:00:00Z"
SHA = bytes(range(32))
FAILS = 2  # every row fails twice, then is delivered on its third claim


def _engine(dsn):
    return o.Engine(dsn, "deploy-key", pqc_sweep_on_init=False)


def _run_threads(count, target):
    """Runs target(n) on `count` threads at once; returns the tracebacks of those that raised."""
    errors = []
    start = threading.Barrier(count)

    def wrap(n):
        try:
            start.wait()
            target(n)
        except Exception:  # noqa: BLE001 - reported to the test
            errors.append(traceback.format_exc())

    threads = [threading.Thread(target=wrap, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


# ----------------------------------------------------------------- outbound

def _dispatcher(args):
    """One process: `threads` dispatchers claiming, failing and delivering
    until nothing is pending or sending, plus one thread running the sweeps."""
    dsn, threads, batch = args
    engine = _engine(dsn)
    claims, sweeps = [], []
    lock = threading.Lock()
    done = threading.Event()
    deadline = time.monotonic() + 30

    def dispatch(n):
        seen = []
        try:
            while time.monotonic() < deadline:
                rows = engine.claim_pending_outbound(batch, 300, f"{os.getpid()}/{n}")
                if not rows:
                    if not engine.list_outbound(status="pending", limit=1) and \
                            not engine.list_outbound(status="sending", limit=1):
                        return
                    time.sleep(0.002)
                    continue
                for row in rows:
                    assert row["status"] == "sending" and row["claimed_by"] == f"{os.getpid()}/{n}"
                    seen.append((row["queue_id"], row["attempt_count"]))
                    if row["attempt_count"] <= FAILS:
                        out = engine.mark_transport_failed(row["queue_id"], "net", "reset", "tcp", PAST)
                        assert out == {"outcome": "retrying", "attempt": row["attempt_count"]}
                    else:
                        engine.mark_transport_delivered(row["queue_id"], "tcp")
        finally:
            with lock:
                claims.extend(seen)

    finished = [0]

    def run(n):
        if n == 0:  # the sweeper, until every dispatcher is done
            while not done.is_set():
                sweeps.append((engine.sweep_ttl_expired(), engine.sweep_ack_timeouts(),
                               engine.sweep_expired_claims()))
                time.sleep(0.005)
            return
        try:
            dispatch(n - 1)
        finally:
            with lock:
                finished[0] += 1
                if finished[0] == threads:
                    done.set()

    errors = _run_threads(threads + 1, run)
    return claims, sweeps, errors


def _enqueue_rows(engine, count):
    return {engine.enqueue_outbound(
        sender_key_id="key-a", destination_key_id="key-b", message_type="edge.msg", edge_schema_version="1.0",
        envelope_bytes=b"env-%d" % i, body_sha256=SHA, body_size_bytes=5, requires_ack=False,
        max_attempts=FAILS + 1, ttl_seconds=86400, initial_next_attempt_after_rfc3339=PAST,
        ack_timeout_seconds=None) for i in range(count)}


def _add_keys(dsn):
    db = rawdb.RawDb(dsn)
    ts = "2024-01-01T00:00:00+00:00"
    for key_id in ("key-a", "key-b"):
        db.run("INSERT INTO {p}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
               "identity_ref, valid_from, registration_envelope, original_content_hash, "
               "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
               "VALUES (?, 'pk', 'hybrid', 'agent', 'a', ?, '{}', ?, 'sig', ?, ?, 'h')",
               (key_id, ts, b"\0", key_id, ts))
    db.conn.close()


@pytest.mark.parametrize("backend,processes,threads,rows,batch", [
    ("postgres", 2, 16, 600, 4),
    ("sqlite", 3, 4, 120, 3),
])
def test_dispatch_across_processes_claims_each_attempt_once(backend, processes, threads, rows, batch, request,
                                                            tmp_path):
    dsn = request.getfixturevalue("pg_dsn") if backend == "postgres" else f"sqlite:///{tmp_path / 'q.db'}"
    engine = _engine(dsn)  # migrations run once, before the workers start
    _add_keys(dsn)
    ids = _enqueue_rows(engine, rows)

    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(processes) as pool:
        results = pool.map(_dispatcher, [(dsn, threads, batch)] * processes)

    errors = [e for _, _, errs in results for e in errs]
    assert errors == [], errors[0] if errors else ""
    claims = collections.Counter(c for claimed, _, _ in results for c in claimed)
    twice = [c for c, n in claims.items() if n > 1]
    assert twice == [], f"claimed more than once: {twice[:5]}"
    # Every row was handed out exactly at attempts 1, 2 and 3, and nothing else.
    assert set(claims) == {(qid, attempt) for qid in ids for attempt in range(1, FAILS + 2)}
    # No sweep ever found anything to do: leases and lifetimes were long.
    assert all(s == (0, 0, 0) for _, sweeps, _ in results for s in sweeps)
    # The rows as stored, read back directly.
    db = rawdb.RawDb(dsn)
    stored = db.run("SELECT CAST(queue_id AS TEXT), status, attempt_count, last_transport, claimed_by "
                    "FROM {p}edge_outbound_queue")
    db.conn.close()
    assert sorted(stored) == sorted((qid, "delivered", FAILS + 1, "tcp", None) for qid in ids)


# -------------------------------------------------------------------- tasks

@pytest.fixture
def two_engines(dsn):
    """Two engines on one database: one PostgreSQL database, or one SQLite file."""
    first = _engine(dsn)
    return first, _engine(dsn)


def test_task_claims_race_one_winner_per_id(two_engines):
    ids = [f"task-{i}" for i in range(30)]
    seen = []

    def claim(n):
        engine = two_engines[n % 2]
        order = ids[:]
        random.Random(n).shuffle(order)
        for task_id in order:
            rec = {"task_id": task_id, "channel_id": "chan", "description": f"claimer {n}", "status": "pending",
                   "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                   "agent_occurrence_id": "occ"}
            got = json.loads(engine.task_try_claim_shared(json.dumps(rec)))
            seen.append((task_id, n, got["outcome"], got["task"]["description"]))

    assert _run_threads(16, claim) == []
    assert len(seen) == 16 * len(ids)
    for task_id in ids:
        mine = [s for s in seen if s[0] == task_id]
        winners = [n for _, n, outcome, _ in mine if outcome == "stored"]
        assert len(winners) == 1, (task_id, winners)
        # Every loser was shown the winner's task, never its own.
        assert {desc for _, _, _, desc in mine} == {f"claimer {winners[0]}"}
        assert {outcome for _, _, outcome, _ in mine} == {"stored", "already_claimed"}
    for engine in two_engines:
        assert json.loads(engine.task_get("task-0"))["description"].startswith("claimer ")


# ----------------------------------------------------------------- incidents

def _incident(**over):
    rec = {"incident_id": str(uuid.uuid4()), "tenant_id": "hot", "severity": "error", "category": "svc",
           "title": "down", "correlation_keys": ["host:hot"], "state": "open",
           "first_seen_at": "2024-01-15T10:00:00Z", "last_seen_at": "2024-01-15T10:00:00Z", "occurrences": 1}
    rec.update(over)
    return json.dumps(rec)


def test_incident_dedup_on_one_hot_key_loses_no_occurrence(two_engines):
    first = two_engines[0].incident_record(_incident())
    per_thread = 12
    returned = []

    def record(n):
        engine = two_engines[n % 2]
        for i in range(per_thread):
            keys = ["host:hot"] if i % 2 else [f"other-{n}-{i}", "host:hot"]
            returned.append(engine.incident_record(_incident(correlation_keys=keys, title=f"t{n}")))

    assert _run_threads(16, record) == []
    assert returned == [first] * (16 * per_thread)
    page = json.loads(two_engines[1].incident_list(json.dumps({"tenant_id": "hot"}), None, 100))
    assert [(i["incident_id"], i["occurrences"], i["title"]) for i in page["items"]] == \
        [(first, 1 + 16 * per_thread, "down")]
    assert page["items"][0]["last_seen_at"] > "2024-01-15T10:00:00Z"
