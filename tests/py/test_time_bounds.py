"""Caller-given time bounds finer than a microsecond, on every listing that takes one.

Stored instants hold whole microseconds; a bound with more digits must select
exactly the rows that comparing with the exact instant would select. The
expected rows come from integer nanoseconds computed here from the texts sent.
"""
import json
import operator
import uuid

import pytest

import orvan_persist as o
from rawdb import RawDb

NIL = "00000000-0000-0000-0000-000000000000"
BASE = "2024-05-01T12:00:00"
# Rows at these nanoseconds after BASE (whole microseconds, as stored).
ROWS = [0, 1000, 2000]
# Bounds as sent, with their nanoseconds after BASE.
BOUNDS = [
    ("2024-05-01T11:59:59.9999995Z", -500),
    ("2024-05-01T12:00:00.0000005Z", 500),
    ("2024-05-01T12:00:00.000000500Z", 500),
    ("2024-05-01T12:00:00.000001Z", 1000),
    ("2024-05-01T12:00:00.0000015Z", 1500),
    ("2024-05-01T12:00:00.000001500Z", 1500),
    ("2024-05-01T14:00:00.0000019+02:00", 1900),
]
OPS = {">=": operator.ge, ">": operator.gt, "<": operator.lt, "<=": operator.le}


def row_text(ns, sep="T", zone="Z"):
    return f"{BASE.replace('T', sep)}.{ns // 1000:06d}{zone}"


def short_text(ns):
    """The same instant with the fewest of 0/3/6/9 fraction digits (the form audit hashes cover)."""
    return f"{BASE}Z" if ns == 0 else f"{BASE}.{ns // 1000:06d}Z"


# ---- one class per listing: rows(engine, db) stores ROWS and returns their ids in
# ---- ROWS order; bounds maps a bound name to (operator, lister(engine, text)).

class Telemetry:
    def rows(self, engine, db):
        ids = [str(uuid.UUID(int=i + 1)) for i in range(len(ROWS))]
        for i, ns in zip(ids, ROWS):
            engine.telemetry_record_metric(json.dumps(
                {"metric_id": i, "metric_name": "m", "tenant_id": "t1", "value": 1, "observed_at": row_text(ns)}))
        return ids

    def list(self, engine, flt=None, cursor=None):
        page = json.loads(engine.telemetry_list_metrics(json.dumps({"tenant_id": "t1", **(flt or {})}),
                                                        json.dumps(cursor) if cursor else None, 100))
        return [m["metric_id"] for m in page["items"]]

    bounds = {
        "observed_after": (">=", lambda s, e, t: s.list(e, {"observed_after": t})),
        "observed_before": ("<", lambda s, e, t: s.list(e, {"observed_before": t})),
        "cursor": ("<", lambda s, e, t: s.list(e, cursor={"version": "v1", "last_ts": t, "last_id": NIL})),
    }


class Graph:
    def rows(self, engine, db):
        ids = [f"n{i}" for i in range(len(ROWS))]
        for i, ns in zip(ids, ROWS):
            engine.rozoravidu_upsert_node(json.dumps(
                {"node_id": i, "scope": "LOCAL", "node_type": "x", "attributes": {}, "version": 1,
                 "updated_by": "u", "updated_at": row_text(ns), "created_at": "2024-01-01T00:00:00Z"}), 0)
        return ids

    def list(self, engine, flt=None, cursor=None):
        page = json.loads(engine.rozoravidu_query_nodes(json.dumps({"scope": "LOCAL", **(flt or {})}),
                                                        json.dumps(cursor) if cursor else None, 100))
        return [n["node_id"] for n in page["items"]]

    bounds = {
        "updated_after": (">=", lambda s, e, t: s.list(e, {"updated_after": t})),
        "updated_before": ("<=", lambda s, e, t: s.list(e, {"updated_before": t})),
        "cursor": ("<", lambda s, e, t: s.list(e, cursor={"version": "v1", "last_ts": t, "last_id": ""})),
    }


class Incidents:
    def rows(self, engine, db):
        ids = [str(uuid.UUID(int=i + 1)) for i in range(len(ROWS))]
        for i, ns in zip(ids, ROWS):
            engine.incident_record(json.dumps(
                {"incident_id": i, "tenant_id": "t1", "severity": "high", "category": "c", "title": "x",
                 "correlation_keys": [], "state": "open", "first_seen_at": row_text(ns),
                 "last_seen_at": row_text(ns), "occurrences": 1}))
        return ids

    def list(self, engine, flt=None, cursor=None):
        page = json.loads(engine.incident_list(json.dumps({"tenant_id": "t1", **(flt or {})}),
                                               json.dumps(cursor) if cursor else None, 100))
        return [i["incident_id"] for i in page["items"]]

    bounds = {
        "first_seen_after": (">=", lambda s, e, t: s.list(e, {"first_seen_after": t})),
        "first_seen_before": ("<=", lambda s, e, t: s.list(e, {"first_seen_before": t})),
        "cursor": ("<", lambda s, e, t: s.list(e, cursor={"version": "v1", "last_ts": t, "last_id": NIL})),
    }


class Tasks:
    def rows(self, engine, db):
        ids = [f"task{i}" for i in range(len(ROWS))]
        for i, ns in zip(ids, ROWS):
            engine.task_upsert(json.dumps(
                {"task_id": i, "channel_id": "c", "description": "d", "status": "pending",
                 "created_at": "2024-01-01T00:00:00Z", "updated_at": row_text(ns), "agent_occurrence_id": "o"}))
        return ids

    def list(self, engine, flt=None, cursor=None):
        page = json.loads(engine.task_list(json.dumps(flt or {}), json.dumps(cursor) if cursor else None, 100))
        return [t["task_id"] for t in page["items"]]

    bounds = {
        "updated_after": (">=", lambda s, e, t: s.list(e, {"updated_after": t})),
        "updated_before": ("<=", lambda s, e, t: s.list(e, {"updated_before": t})),
        "cursor": ("<", lambda s, e, t: s.list(e, cursor={"version": "v1", "last_ts": t, "last_id": ""})),
    }


class Votes:
    def rows(self, engine, db):
        db.prefix = "diruvazez." if db.pg else "diruvazez_"
        ids = [str(uuid.UUID(int=i + 1)) for i in range(len(ROWS))]
        for i, ns in zip(ids, ROWS):
            db.run("INSERT INTO {p}votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at,"
                   " signature, signing_key_id, persist_row_hash, is_canonical) VALUES"
                   " (?, NULL, 'v', 'd', 'en', '{}', ?, 'sig', 'k', 'h', ?)",
                   (i, row_text(ns), False if db.pg else 0))
        return ids

    def list(self, engine, cursor):
        page = json.loads(engine.diruvazez_list_votes("{}", json.dumps(cursor), 100))
        return [v["vote_id"] for v in page["items"]]

    bounds = {"cursor": ("<", lambda s, e, t: s.list(e, {"version": "v1", "last_ts": t, "last_id": NIL}))}


class Contributions:
    def rows(self, engine, db):
        db.prefix = "diruvazez." if db.pg else "diruvazez_"
        ids = [str(uuid.UUID(int=i + 1)) for i in range(len(ROWS))]
        for i, ns in zip(ids, ROWS):
            db.run("INSERT INTO {p}contributions (contribution_id, contribution_type, domain, language,"
                   " subject_kind, author_id, payload, submitted_at, signature, signing_key_id, persist_row_hash)"
                   " VALUES (?, 'proposal', 'd', 'en', 'k', 'a', '{}', ?, 's', 'k', 'h')", (i, row_text(ns)))
        return ids

    def list(self, engine, cursor):
        page = json.loads(engine.diruvazez_list_contributions("{}", json.dumps(cursor), 100))
        return [c["contribution_id"] for c in page["items"]]

    bounds = {"cursor": ("<", lambda s, e, t: s.list(e, {"version": "v1", "last_ts": t, "last_id": NIL}))}


class Outbound:
    def rows(self, engine, db):
        from test_outbound import Db
        Db.key(db, "a")
        Db.key(db, "b")
        ids = []
        for ns in ROWS:
            qid = engine.enqueue_outbound(
                sender_key_id="a", destination_key_id="b", message_type="m", edge_schema_version="1",
                envelope_bytes=b"e", body_sha256=bytes(32), body_size_bytes=1, requires_ack=False, max_attempts=1,
                ttl_seconds=60, initial_next_attempt_after_rfc3339="2024-01-01T00:00:00Z")
            # The engine stamps its own clock; the rows are moved to the test's instants.
            db.run("UPDATE {p}edge_outbound_queue SET enqueued_at = ? WHERE queue_id = ?",
                   (row_text(ns, zone="+00:00"), qid))
            ids.append(qid)
        return ids

    bounds = {"enqueued_after": (">=", lambda s, e, t: [r["queue_id"] for r in e.list_outbound(
        limit=100, enqueued_after_rfc3339=t)])}


class Audit:
    def engine(self, dsn, tmp_path):
        from test_audit import _engine
        return _engine(dsn, tmp_path, pqc=True)

    def rows(self, engine, db):
        from test_audit import _entry
        ids, prev = [], bytes(32)
        for seq, ns in enumerate(ROWS, start=1):
            entry, prev = _entry(engine, "t1", seq, prev, recorded_at=short_text(ns))
            engine.audit_record_entry(json.dumps(entry))
            ids.append(entry["entry_id"])
        return ids

    def list(self, engine, flt=None, cursor=None):
        page = json.loads(engine.audit_list_entries(json.dumps({"tenant_id": "t1", **(flt or {})}),
                                                    json.dumps(cursor) if cursor else None, 100))
        return [e["entry_id"] for e in page["items"]]

    bounds = {
        "recorded_after": (">=", lambda s, e, t: s.list(e, {"recorded_after": t})),
        "recorded_before": ("<=", lambda s, e, t: s.list(e, {"recorded_before": t})),
        "cursor": ("<", lambda s, e, t: s.list(e, cursor={"version": "v1", "last_ts": t, "last_id": NIL})),
    }


class Secrets:
    def rows(self, engine, db):
        engine.secrets_rotate_master_key(None, "ops")
        table = "rozerivir_secrets.secrets" if db.pg else "rozerivir_secrets_secrets"
        ids = [f"s{i}" for i in range(len(ROWS))]
        for i, ns in zip(ids, ROWS):
            engine.secrets_store_secret(i, "value", "me")
            # SQLite keeps the clock text of its own default ("YYYY-MM-DD HH:MM:SS.fff", here six digits).
            db.run(f"UPDATE {table} SET created_at = ? WHERE description = ?",
                   (row_text(ns) if db.pg else row_text(ns, sep=" ", zone=""), i))
        return ids

    def list(self, engine, flt):
        return [r["description"] for r in json.loads(engine.secrets_list_stored(100, json.dumps(flt)))]

    bounds = {
        "created_after": (">=", lambda s, e, t: s.list(e, {"created_after": t})),
        "created_before": ("<", lambda s, e, t: s.list(e, {"created_before": t})),
    }


LISTINGS = {c.__name__: c for c in (Telemetry, Graph, Incidents, Tasks, Votes, Contributions, Outbound, Audit,
                                     Secrets)}


@pytest.mark.parametrize("name", sorted(LISTINGS))
def test_sub_microsecond_bounds_select_as_the_exact_instant(dsn, tmp_path, name):
    listing = LISTINGS[name]()
    if hasattr(listing, "engine"):
        engine = listing.engine(dsn, tmp_path)
    else:
        engine = o.Engine(dsn, "time-bounds-key", pqc_sweep_on_init=False)
    db = RawDb(dsn)
    ids = listing.rows(engine, db)
    wrong = []
    for bound_name, (op, lister) in listing.bounds.items():
        for text, bound_ns in BOUNDS:
            want = {i for i, ns in zip(ids, ROWS) if OPS[op](ns, bound_ns)}
            got = lister(listing, engine, text)
            if set(got) != want or len(got) != len(want):
                wrong.append((bound_name, text, sorted(got), sorted(want)))
    db.conn.close()
    assert not wrong


def test_detection_events_since_is_exact(pg_dsn):
    # Detection events are listed on PostgreSQL only.
    from test_derived import event, register_key

    engine = o.Engine(pg_dsn, "deploy")
    register_key(engine, "k1")
    ids = [str(uuid.UUID(int=i + 1)) for i in range(len(ROWS))]
    for i, ns in zip(ids, ROWS):
        engine.put_detection_event(json.dumps(event(i.encode(), detection_id=i, ts=row_text(ns))))
    for text, bound_ns in BOUNDS:
        got = [e["detection_id"] for e in json.loads(engine.get_detection_events(json.dumps({"since": text})))]
        assert sorted(got) == sorted(i for i, ns in zip(ids, ROWS) if ns >= bound_ns), text
