"""Every family that writes on PostgreSQL, called from twice as many threads as
the connection pool has connections, all at once: every call finishes.

The pool holds 2 x (processors) connections, so 4 x (processors) threads keep
every connection busy with callers still waiting. A call that took a second
pooled connection while holding one would deadlock the pool here; with the
nesting check that the test suite turns on, it fails at once instead.
"""
import json
import os
import threading
import uuid

import pytest

import orvan_persist as o
import rawdb
import test_audit
import test_consensus_ledgers
import test_derived
import test_directory
import test_grants
import test_incident
import test_ingest
import test_outbound
import test_read_analytics
import test_tasks
import test_telemetry
import test_graph

POOL_SIZE = 2 * os.cpu_count()
THREADS = 2 * POOL_SIZE


def _seed(tmp_path, name, fill):
    p = tmp_path / name
    p.write_bytes(bytes([fill]) * 32)
    return str(p)


def _engine(dsn, tmp_path):
    return o.Engine(dsn, "deploy-key", local_key_id="self", local_key_path=_seed(tmp_path, "ed.seed", 7),
                    local_pqc_key_id="self-pqc", local_pqc_key_path=_seed(tmp_path, "pq.seed", 8),
                    pqc_sweep_on_init=False)


def _directory_key(dsn, key_id):
    db = test_outbound.Db(dsn)
    db.key(key_id)
    db.conn.close()


# ----------------------------------------------------------------- families
# Each case: (setup(engine, dsn) -> context, call(engine, context, i)).


def _none(engine, dsn):
    return None


def _keytrust_setup(engine, dsn):
    for i in range(THREADS + 1):
        _directory_key(dsn, f"fk{i}")


def _keytrust_grant(engine, ctx, i):
    engine.federation_grant_trust(json.dumps({"key": f"fk{i}", "trust_type": "temporary",
                                              "trust_relationship": "direct", "trusted_by": "g"}))


def _outbound_setup(engine, dsn):
    _directory_key(dsn, "key-a")
    _directory_key(dsn, "key-b")


def _enqueue(engine, ctx, i):
    engine.enqueue_outbound("key-a", "key-b", "edge.msg", "1.0", b"env%d" % i, bytes([i % 256]) * 32, 4,
                            False, 3, 3600, "2020-01-01T00:00:00Z")


def _ingest_setup(engine, dsn):
    agent = test_ingest.Agent("agent-key")
    engine.put_public_key(agent.key_record_json())
    return agent


def _ingest(engine, agent, i):
    trace = agent.trace(f"tr-{i}", "2.7.0", [{"a": i}, {"b": 2}])
    assert engine.receive_and_persist(test_ingest.batch([trace]))["trace_events_inserted"] == 2


def _derived_setup(engine, dsn):
    test_derived.register_key(engine, "k1")


def _derived(engine, ctx, i):
    engine.put_detection_event(json.dumps(test_derived.event(b'{"e":%d}' % i, detection_id=str(uuid.UUID(int=i + 1)))))


def _secrets_setup(engine, dsn):
    engine.secrets_rotate_master_key(None, "ops")


def _consensus_setup(engine, dsn):
    db = rawdb.RawDb(dsn)
    db.prefix = "diruvazez."
    db.run("INSERT INTO {p}contributions (contribution_id, contribution_type, domain, language, subject_kind,"
           " author_id, payload, submitted_at, signature, signing_key_id, persist_row_hash)"
           " VALUES (?, 'proposal', 'd', 'en', 'k', 'a', '{}', NOW(), 's', 'k', 'h')",
           (test_consensus_ledgers.C1,))
    db.conn.close()


def _grants_setup(engine, dsn):
    test_grants._add_key(dsn, engine.local_public_key_b64())
    test_grants._add_key(dsn, "peer")


def _backfill_setup(engine, dsn):
    _grants_setup(engine, dsn)
    test_grants._add_key(dsn, "d1", trusted_by=engine.local_public_key_b64(), ttype="partnered")


def _audit(engine, ctx, i):
    entry, _ = test_audit._entry(engine, f"tenant-{i}", 1, bytes(32))
    engine.audit_record_entry(json.dumps(entry))


CASES = {
    "keytrust register_public_key": (_none, lambda e, c, i: e.register_public_key(f"agent-{i}", "AAAA")),
    "keytrust federation_grant_trust": (_keytrust_setup, _keytrust_grant),
    "directory put_public_key": (_none, lambda e, c, i: e.put_public_key(test_directory.key_record(f"dk{i}", i % 200 + 1))),
    "traces delete_traces_for_agent": (_none, lambda e, c, i: e.delete_traces_for_agent(f"a{i}", "k", True)),
    "ingest receive_and_persist": (_ingest_setup, _ingest),
    "outbound enqueue_outbound": (_outbound_setup, _enqueue),
    "derived put_detection_event": (_derived_setup, _derived),
    "read set_features": (_none, lambda e, c, i: e.set_features(f"t{i}", "th", test_read_analytics.FEATURES_IN)),
    "secrets secrets_store_secret": (_secrets_setup, lambda e, c, i: e.secrets_store_secret(f"k{i}", "v", "me")),
    "secrets secrets_rotate_master_key": (_none, lambda e, c, i: e.secrets_rotate_master_key(None, "ops")),
    "consensus diruvazez_update_credits_ledger": (
        _consensus_setup,
        lambda e, c, i: e.diruvazez_update_credits_ledger(test_consensus_ledgers.credits(i, contributor=f"c{i}"))),
    "graph rozoravidu_upsert_node": (_none, lambda e, c, i: e.rozoravidu_upsert_node(test_graph.node(f"n{i}"), 0)),
    "audit audit_record_entry": (_none, _audit),
    "grants grant_trust": (_grants_setup, lambda e, c, i: e.grant_trust(
        f"t{i}", "peer", "technical", "alpha", "2999-01-01T00:00:00Z", "why")),
    "grants backfill_v020_trust_rows": (_backfill_setup, lambda e, c, i: e.backfill_v020_trust_rows(f"t{i}")),
    "telemetry telemetry_record_metric": (
        _none, lambda e, c, i: e.telemetry_record_metric(json.dumps(test_telemetry.obs(tenant=f"t{i}")))),
    "incident incident_record": (_none, lambda e, c, i: e.incident_record(test_incident.incident(tenant_id=f"t{i}"))),
    "tasks task_try_claim_shared": (_none, lambda e, c, i: e.task_try_claim_shared(test_tasks.task(f"task-{i}"))),
    "maintenance maintenance_archive_expired": (_none, lambda e, c, i: e.maintenance_archive_expired()),
    "maintenance maintenance_prune_audit_chain": (
        _none, lambda e, c, i: e.maintenance_prune_audit_chain(f"t{i}", "2025-01-01T00:00:00Z")),
}


def _params():
    for name in CASES:
        yield pytest.param(name, id=name.replace(" ", "-"))


def _race(fn, n):
    """Runs fn(i) for i in 0..n-1 on n threads released together; returns the
    exceptions raised and the number of threads still running after the wait."""
    barrier = threading.Barrier(n)
    errors = []

    def run(i):
        barrier.wait()
        try:
            fn(i)
        except BaseException as e:  # noqa: BLE001 - every failure is reported
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=180)
    return errors, sum(t.is_alive() for t in threads)


@pytest.mark.parametrize("name", _params())
def test_every_family_finishes_with_more_threads_than_connections(name, pg_dsn, tmp_path):
    setup, call = CASES[name]
    engine = _engine(pg_dsn, tmp_path)
    ctx = setup(engine, pg_dsn)
    errors, hung = _race(lambda i: call(engine, ctx, i), THREADS)
    assert hung == 0, f"{hung} of {THREADS} calls never returned"
    assert errors == []
    # The pool is still usable afterwards.
    call(engine, ctx, THREADS)


def test_connections_the_server_closed_are_replaced_before_they_are_handed_out(pg_dsn, tmp_path):
    import psycopg2

    engine = _engine(pg_dsn, tmp_path)
    # A busy phase leaves many idle pooled connections.
    errors, hung = _race(lambda i: engine.telemetry_record_metric(json.dumps(test_telemetry.obs(tenant=f"t{i}"))),
                         THREADS)
    assert (errors, hung) == ([], 0)
    admin = psycopg2.connect(pg_dsn)
    admin.autocommit = True
    others = "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"
    with admin.cursor() as cur:
        # What a server restart, a failover or idle_session_timeout does to
        # them; each call waits until the session's process has ended.
        cur.execute("SELECT pg_terminate_backend(pid, 10000) " + others)
        ended = [r[0] for r in cur.fetchall()]
    assert ended and all(ended)
    failures = []
    for i in range(20):
        try:
            engine.telemetry_record_metric(json.dumps(test_telemetry.obs(tenant="after")))
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append(f"{type(e).__name__}: {e}")
    assert failures == []
    # Concurrent callers find working connections too, and the pool still
    # bounds them.
    errors, hung = _race(lambda i: engine.telemetry_record_metric(json.dumps(test_telemetry.obs(tenant="race"))),
                         THREADS)
    assert (errors, hung) == ([], 0)
    with admin.cursor() as cur:
        cur.execute("SELECT count(*) " + others)
        assert 0 < cur.fetchone()[0] <= POOL_SIZE
    admin.close()
