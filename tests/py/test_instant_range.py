"""Instants the engine computes from a caller's time or duration stay within the
years 0000 to 9999, the range every reader takes back: a call whose sum falls
outside is refused before anything is stored, and the largest sums that fit
are stored and read back, on both backends."""
import calendar
import json
import time

import pytest

import orvan_persist as o
from rawdb import RawDb

# Seconds since the epoch of 10000-01-01T00:00:00Z (the first instant refused)
# and of 0000-01-01T00:00:00Z (the earliest accepted), by the proleptic calendar.
END = calendar.timegm((9999, 12, 31, 0, 0, 0)) + 86400
START = calendar.timegm((1, 1, 1, 0, 0, 0)) - 366 * 86400


def obs(at, mid, tenant="t1", **extra):
    return dict(metric_id=mid, metric_name="m", tenant_id=tenant, value=1, observed_at=at, **extra)


def mid(n):
    return f"00000000-0000-4000-8000-{n:012d}"


@pytest.fixture
def env(dsn):
    engine = o.Engine(dsn, "instant-range-key", pqc_sweep_on_init=False)
    db = RawDb(dsn)
    from test_outbound import Db
    Db.key(db, "a")
    Db.key(db, "b")
    yield engine, db
    db.conn.close()


def metrics(engine):
    page = json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 100))
    return {m["metric_id"]: (m["observed_at"], m["expires_at"]) for m in page["items"]}


def enqueue(engine):
    return engine.enqueue_outbound(
        sender_key_id="a", destination_key_id="b", message_type="m", edge_schema_version="1",
        envelope_bytes=b"e", body_sha256=bytes(32), body_size_bytes=1, requires_ack=False, max_attempts=5,
        ttl_seconds=10**9, initial_next_attempt_after_rfc3339="2020-01-01T00:00:00Z")


def test_computed_instants_past_the_range_are_refused(env):
    engine, db = env
    engine.telemetry_record_metric(json.dumps(obs("2024-01-01T00:00:00Z", mid(1))))
    qid = enqueue(engine)
    before = metrics(engine)
    now = int(time.time())
    refused = [
        # The default expiry, observed_at + 86400 s, would lie in year 10000.
        (lambda: engine.telemetry_record_metric(json.dumps(obs("9999-12-31T12:00:00Z", mid(2)))),
         o.Permanent, r"^invalid argument: expires_at out of range: "),
        (lambda: engine.telemetry_record_metric(json.dumps(obs("9999-12-31T00:00:00.000001Z", mid(2)))),
         o.Permanent, r"^invalid argument: expires_at out of range: "),
        # One bad observation refuses the whole batch.
        (lambda: engine.telemetry_record_metrics_batch(json.dumps(
            [obs("2024-01-02T00:00:00Z", mid(3)), obs("9999-12-31T23:59:59.999999999Z", mid(4))])),
         o.Permanent, r"^invalid argument: expires_at out of range: "),
        # The claim's lease end, the clock plus the caller's duration.
        (lambda: engine.claim_pending_outbound(10, END - now + 60, "w"), ValueError, r"^outbound_invalid_argument$"),
        (lambda: engine.claim_pending_outbound(10, START - now - 60, "w"), ValueError,
         r"^outbound_invalid_argument$"),
        (lambda: engine.claim_pending_outbound(10, 10**15, "w"), ValueError, r"^outbound_invalid_argument$"),
    ]
    for call, exc, pattern in refused:
        with pytest.raises(exc, match=pattern):
            call()
    # Nothing was stored or claimed, and the tenant's listing still reads.
    assert metrics(engine) == before
    row = engine.outbound_status(qid)
    assert row["status"] == "pending" and row["attempt_count"] == 0 and row["claimed_until"] is None
    assert [r["queue_id"] for r in engine.list_outbound(limit=10)] == [qid]


def test_largest_computed_instants_are_stored_and_read_back(env):
    engine, db = env
    # The last observation whose default expiry still fits, and a later one
    # with its own expiry.
    engine.telemetry_record_metric(json.dumps(obs("9999-12-30T23:59:59.999999Z", mid(1))))
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs("9999-12-31T23:59:59.999999Z", mid(2), expires_at="9999-12-31T23:59:59.999999Z"),
         obs("9999-12-30T23:59:59.9999999Z", mid(3))]))
    assert metrics(engine) == {
        mid(1): ("9999-12-30T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"),
        mid(2): ("9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"),
        mid(3): ("9999-12-30T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"),
    }

    qid = enqueue(engine)
    # A lease ending within the last day of year 9999 (the margin covers the
    # clock moving on during the call).
    [row] = engine.claim_pending_outbound(10, END - int(time.time()) - 3600, "w")
    assert row["queue_id"] == qid and row["claimed_until"].startswith("9999-12-31T")
    assert engine.outbound_status(qid)["claimed_until"] == row["claimed_until"]
    assert engine.sweep_expired_claims() == 0
    assert [r["status"] for r in engine.list_outbound(limit=10)] == ["sending"]

