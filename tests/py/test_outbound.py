"""The outbound message queue through the Engine methods, on both backends.

Directory keys are put in place with plain SQL next to the engine, and rows
are aged by rewriting their stored times.
"""
import datetime as dt
import hashlib
import re

import pytest

import orvan_persist as o
import rawdb

ROW_KEYS = [
    "queue_id", "sender_key_id", "destination_key_id", "message_type", "edge_schema_version", "envelope_bytes",
    "body_sha256", "body_size_bytes", "status", "enqueued_at", "next_attempt_after", "last_attempt_at",
    "transport_delivered_at", "delivered_at", "abandoned_at", "abandoned_reason", "attempt_count", "max_attempts",
    "ttl_seconds", "last_error_class", "last_error_detail", "last_transport", "requires_ack", "ack_timeout_seconds",
    "ack_envelope_bytes", "ack_received_at", "claimed_until", "claimed_by",
]
TS_TEXT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
SHA = bytes(range(32))
PAST = "2020-01-01T00:00:00Z"
ZERO_UUID = "00000000-0000-0000-0000-000000000000"


class Db(rawdb.RawDb):
    """Raw access to the engine's database."""

    def key(self, key_id):
        ts = "2024-01-01T00:00:00+00:00"
        self.run("INSERT INTO {p}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                 "identity_ref, valid_from, registration_envelope, original_content_hash, "
                 "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
                 "VALUES (?, 'pk', 'hybrid', 'agent', 'a', ?, '{}', ?, 'sig', ?, ?, 'h')",
                 (key_id, ts, b"\0", key_id, ts))

    def age(self, queue_id, column, seconds):
        """Moves one timestamp column `seconds` into the past from now."""
        t = dt.datetime.now(dt.timezone.utc) - dt.timedelta(seconds=seconds)
        self.run(f"UPDATE {{p}}edge_outbound_queue SET {column} = ? WHERE queue_id = ?",
                 (t.isoformat(timespec="seconds"), queue_id))

    def count(self):
        return self.run("SELECT COUNT(*) FROM {p}edge_outbound_queue")[0][0]


@pytest.fixture
def env(dsn):
    engine = o.Engine(dsn, "deploy-key")
    db = Db(dsn)
    db.key("key-a")
    db.key("key-b")
    yield engine, db
    db.conn.close()


def enqueue(engine, requires_ack=False, max_attempts=3, ttl=3600, when=PAST, **kw):
    args = dict(sender_key_id="key-a", destination_key_id="key-b", message_type="edge.msg",
                edge_schema_version="1.0", envelope_bytes=b"env", body_sha256=SHA, body_size_bytes=3,
                requires_ack=requires_ack, max_attempts=max_attempts, ttl_seconds=ttl,
                initial_next_attempt_after_rfc3339=when, ack_timeout_seconds=30 if requires_ack else None)
    args.update(kw)
    return engine.enqueue_outbound(**args)


def test_enqueue_and_row_dictionary(env):
    engine, db = env
    qid = enqueue(engine, True, when="2026-03-01T10:15:00.250+02:00")
    if db.pg:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", qid)
    else:
        assert re.fullmatch(r"\d+-\d+", qid)
    row = engine.outbound_status(qid)
    assert list(row) == ROW_KEYS
    assert row["status"] == "pending" and row["attempt_count"] == 0
    assert row["next_attempt_after"] == "2026-03-01T08:15:00.250+00:00"
    assert TS_TEXT.match(row["enqueued_at"])
    assert row["body_sha256"] == SHA and row["envelope_bytes"] == b"env"
    assert row["requires_ack"] is True and row["ack_timeout_seconds"] == 30
    assert row["abandoned_reason"] is None and row["ack_envelope_bytes"] is None and row["claimed_by"] is None
    assert engine.list_outbound() == [row]
    assert engine.outbound_status(ZERO_UUID if db.pg else qid.upper() + " ") is None


def test_argument_errors_touch_nothing(env):
    engine, db = env
    cases = [
        (lambda: enqueue(engine, body_sha256=SHA[:31]), ValueError, "body_sha256 must be 32 bytes, got 31"),
        (lambda: enqueue(engine, when="2026-03-01T08:15:00"), ValueError, "initial_next_attempt_after_rfc3339 parse: "),
        (lambda: enqueue(engine, requires_ack=1), TypeError, "requires_ack"),
        (lambda: enqueue(engine, envelope_bytes=bytearray(b"x")), TypeError, "envelope_bytes"),
        (lambda: enqueue(engine, body_size_bytes=2**31), OverflowError, ""),
        (lambda: engine.match_ack_to_outbound(SHA + b"x"), ValueError, "in_reply_to_sha256 must be 32 bytes, got 33"),
        (lambda: engine.match_ack_to_outbound(b""), ValueError, "got 0"),
        (lambda: engine.match_ack_to_outbound(bytearray(SHA)), TypeError, "in_reply_to_sha256"),
        (lambda: engine.mark_ack_received("x", "text"), TypeError, "ack_envelope_bytes"),
        (lambda: engine.mark_transport_failed("nope", "c", "d", "t", "soon"), ValueError,
         "next_attempt_after_rfc3339 parse: "),
        (lambda: engine.mark_transport_failed("x", None, "d", "t", PAST), TypeError, "error_class"),
        (lambda: engine.list_outbound(status="Pending"), ValueError, "unknown status: Pending"),
        (lambda: engine.list_outbound(status=""), ValueError, "unknown status: "),
        (lambda: engine.list_outbound(status="bad", enqueued_after_rfc3339="bad"), ValueError, "unknown status: bad"),
        (lambda: engine.list_outbound(enqueued_after_rfc3339="2026-03-01T08:15:00"), ValueError,
         "enqueued_after_rfc3339 parse: premature end of input"),
        (lambda: engine.list_outbound(limit=None), TypeError, "limit"),
        (lambda: engine.list_outbound(limit=2**63), OverflowError, ""),
        (lambda: engine.sweep_ttl_expired(1), TypeError, ""),
        (lambda: engine.claim_pending_outbound(1, 2**63, "w"), OverflowError, ""),
    ]
    for fn, exc, text in cases:
        with pytest.raises(exc) as info:
            fn()
        assert text in str(info.value), (text, str(info.value))
    assert db.count() == 0


def test_policy_and_key_errors(env):
    engine, db = env
    # Refused by the store's own checks on SQLite, by the table's CHECK
    # constraints on PostgreSQL.
    policy = (RuntimeError, "outbound_backend") if db.pg else (ValueError, "outbound_invalid_argument")
    for kw in [dict(requires_ack=True, ack_timeout_seconds=None), dict(max_attempts=0), dict(ttl=0),
               dict(body_size_bytes=8388609), dict(body_size_bytes=0)]:
        with pytest.raises(policy[0]) as info:
            enqueue(engine, **kw)
        assert str(info.value) == policy[1]
    # An unknown key is refused by the foreign key, the same way on both backends.
    for kw in [dict(destination_key_id="nobody"), dict(sender_key_id="nobody")]:
        with pytest.raises(RuntimeError, match="^outbound_backend$"):
            enqueue(engine, **kw)
    assert db.count() == 0
    enqueue(engine, body_size_bytes=8388608)
    qid = enqueue(engine, ack_timeout_seconds=-5)
    assert engine.outbound_status(qid)["ack_timeout_seconds"] == -5


def test_dispatch_acknowledge_and_abandon(env):
    engine, db = env
    qid = enqueue(engine, True, max_attempts=3)
    assert engine.claim_pending_outbound(0, 60, "w") == []
    [claimed] = engine.claim_pending_outbound(10, 60, "w")
    assert claimed["status"] == "sending" and claimed["attempt_count"] == 1 and claimed["claimed_by"] == "w"
    assert claimed["last_attempt_at"] is not None and claimed["claimed_until"] > claimed["last_attempt_at"]
    assert engine.claim_pending_outbound(10, 60, "w") == []
    assert engine.mark_transport_failed(qid, "net", "", "http", PAST) == {"outcome": "retrying", "attempt": 1}
    row = engine.outbound_status(qid)
    assert row["status"] == "pending" and row["last_error_detail"] == "" and row["claimed_until"] is None

    engine.claim_pending_outbound(10, 60, "w")
    assert engine.mark_transport_delivered(qid, "quic") is None
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        engine.mark_transport_delivered(qid, "quic")
    hit = engine.match_ack_to_outbound(SHA)
    assert list(hit) == ROW_KEYS and hit["status"] == "awaiting_ack" and hit["ack_envelope_bytes"] is None
    assert engine.mark_ack_received(qid, b"") is None
    row = engine.outbound_status(qid)
    assert row["status"] == "delivered" and row["ack_envelope_bytes"] == b""
    assert row["ack_received_at"] == row["delivered_at"]
    assert engine.match_ack_to_outbound(SHA) is None
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        engine.mark_ack_received(qid, b"again")
    assert engine.mark_replay_resolved(qid) is None  # finished rows: no change, no error

    once = enqueue(engine, max_attempts=1)
    engine.claim_pending_outbound(10, 60, "w")
    assert engine.mark_transport_failed(once, "c", "d", "t", PAST) == {"outcome": "abandoned", "attempt": None}
    assert engine.outbound_status(once)["abandoned_reason"] == "max_attempts"
    with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
        engine.mark_transport_delivered(once.upper() + "x", "t")
    with pytest.raises(o.ZiveQueryError):
        engine.claim_pending_outbound(1, 9223372036854775807, "w")


def test_sweeps_cancel_and_replay(env):
    engine, db = env
    awaiting, stale, old = enqueue(engine, True), enqueue(engine), enqueue(engine)
    engine.claim_pending_outbound(10, -1, "w")
    engine.mark_transport_delivered(awaiting, "t")
    db.age(awaiting, "transport_delivered_at", 31)
    assert engine.sweep_ack_timeouts() == 1
    row = engine.outbound_status(awaiting)
    assert row["status"] == "pending" and row["last_error_class"] == "ack_timeout"
    assert row["last_error_detail"] == "no ACK before ack_timeout_seconds expired"
    assert engine.sweep_expired_claims() == 2  # stale and old: their lease ended at once
    assert engine.outbound_status(stale)["status"] == "pending"
    db.age(old, "enqueued_at", 3601)
    assert engine.sweep_ttl_expired() == 1
    assert engine.outbound_status(old)["abandoned_reason"] == "ttl_expired"
    assert (engine.sweep_ack_timeouts(), engine.sweep_expired_claims(), engine.sweep_ttl_expired()) == (0, 0, 0)

    assert engine.cancel_outbound(stale) is None
    first = engine.outbound_status(stale)
    assert first["status"] == "abandoned" and first["abandoned_reason"] == "operator_cancel"
    engine.cancel_outbound(stale)
    engine.cancel_outbound(old)  # keeps its own reason
    assert engine.outbound_status(stale)["abandoned_at"] == first["abandoned_at"]
    assert engine.outbound_status(old)["abandoned_reason"] == "ttl_expired"
    engine.cancel_outbound(ZERO_UUID if db.pg else "unknown")

    assert engine.replay_abandoned(stale) is None
    row = engine.outbound_status(stale)
    assert row["status"] == "pending" and row["attempt_count"] == 0 and row["abandoned_at"] is None
    for bad in (stale, awaiting, ZERO_UUID if db.pg else "unknown"):
        with pytest.raises(ValueError, match="^outbound_invalid_transition$"):
            engine.replay_abandoned(bad)

    assert [r["queue_id"] for r in engine.list_outbound(status="abandoned")] == [old]
    assert [r["queue_id"] for r in engine.list_outbound(message_type="edge.msg", limit=2)] == [old, awaiting]
    assert engine.list_outbound(destination_key_id="") == []
    assert engine.list_outbound(limit=0) == []
    later = (dt.datetime.now(dt.timezone.utc) + dt.timedelta(hours=2)).isoformat(timespec="seconds")
    assert engine.list_outbound(enqueued_after_rfc3339=later) == []
    if db.pg:
        with pytest.raises(RuntimeError, match="^outbound_backend$"):
            engine.list_outbound(limit=-1)
    else:
        assert len(engine.list_outbound(limit=-1)) == 3


# ---------------------------------------------------------------- state machine

def _to_state(engine, state, requires_ack=True, max_attempts=3):
    """A fresh row brought to `state` through the engine alone; no other row is left due."""
    qid = enqueue(engine, requires_ack, max_attempts=max_attempts)
    if state == "pending":
        return qid
    assert [r["queue_id"] for r in engine.claim_pending_outbound(10, 60, "w")] == [qid]
    if state == "sending":
        return qid
    if state == "abandoned":  # cancelled while a worker held it: the worker reports late
        engine.cancel_outbound(qid)
        return qid
    engine.mark_transport_delivered(qid, "t")
    if state == "delivered":
        engine.mark_ack_received(qid, b"ack")
    return qid


INVALID = "outbound_invalid_transition"
OPS = {
    "claim": lambda e, q: [r["queue_id"] for r in e.claim_pending_outbound(10, 60, "w2")],
    "delivered": lambda e, q: e.mark_transport_delivered(q, "t2"),
    "failed": lambda e, q: e.mark_transport_failed(q, "c", "d", "t2", PAST),
    "ack": lambda e, q: e.mark_ack_received(q, b"ack2"),
    "replay_resolved": lambda e, q: e.mark_replay_resolved(q),
    "cancel": lambda e, q: e.cancel_outbound(q),
    "replay_abandoned": lambda e, q: e.replay_abandoned(q),
}
# (state, op, row options) -> (status afterwards, result or the ValueError token)
STATE_MACHINE = [
    ("pending", "claim", {}, "sending", "self"),
    ("pending", "delivered", {}, "pending", INVALID),
    ("pending", "failed", {}, "pending", INVALID),
    ("pending", "ack", {}, "pending", INVALID),
    ("pending", "replay_resolved", {}, "delivered", None),
    ("pending", "cancel", {}, "abandoned", None),
    ("pending", "replay_abandoned", {}, "pending", INVALID),
    ("sending", "claim", {}, "sending", []),
    ("sending", "delivered", {}, "awaiting_ack", None),
    ("sending", "delivered", {"requires_ack": False}, "delivered", None),
    ("sending", "failed", {}, "pending", {"outcome": "retrying", "attempt": 1}),
    ("sending", "failed", {"max_attempts": 1}, "abandoned", {"outcome": "abandoned", "attempt": None}),
    ("sending", "ack", {}, "sending", INVALID),
    ("sending", "replay_resolved", {}, "delivered", None),
    ("sending", "cancel", {}, "abandoned", None),
    ("sending", "replay_abandoned", {}, "sending", INVALID),
    ("awaiting_ack", "claim", {}, "awaiting_ack", []),
    ("awaiting_ack", "delivered", {}, "awaiting_ack", INVALID),
    ("awaiting_ack", "failed", {}, "awaiting_ack", INVALID),
    ("awaiting_ack", "ack", {}, "delivered", None),
    ("awaiting_ack", "replay_resolved", {}, "delivered", None),
    ("awaiting_ack", "cancel", {}, "abandoned", None),
    ("awaiting_ack", "replay_abandoned", {}, "awaiting_ack", INVALID),
    ("delivered", "claim", {}, "delivered", []),
    ("delivered", "delivered", {}, "delivered", INVALID),
    ("delivered", "failed", {}, "delivered", INVALID),
    ("delivered", "ack", {}, "delivered", INVALID),
    ("delivered", "replay_resolved", {}, "delivered", None),
    ("delivered", "cancel", {}, "delivered", None),
    ("delivered", "replay_abandoned", {}, "delivered", INVALID),
    ("abandoned", "claim", {}, "abandoned", []),
    ("abandoned", "delivered", {}, "abandoned", INVALID),
    ("abandoned", "failed", {}, "abandoned", INVALID),
    ("abandoned", "ack", {}, "abandoned", INVALID),
    ("abandoned", "replay_resolved", {}, "abandoned", None),
    ("abandoned", "cancel", {}, "abandoned", None),
    ("abandoned", "replay_abandoned", {}, "pending", None),
]


def test_state_machine(env):
    engine, db = env
    for state, op, opts, after, expected in STATE_MACHINE:
        case = (state, op, opts)
        qid = _to_state(engine, state, **opts)
        before = engine.outbound_status(qid)
        if expected == INVALID:
            with pytest.raises(ValueError) as info:
                OPS[op](engine, qid)
            assert str(info.value) == INVALID, case
            assert engine.outbound_status(qid) == before, case  # a refused transition writes nothing
        else:
            got = OPS[op](engine, qid)
            assert got == ([qid] if expected == "self" else expected), case
        row = engine.outbound_status(qid)
        assert row["status"] == after, case
        if after == before["status"] and expected is None:
            assert row == before, case  # an accepted no-op changes nothing either
        # The table's pairing rules hold in every state reached.
        assert (row["delivered_at"] is not None) == (after == "delivered"), case
        assert (row["abandoned_at"] is not None) == (row["abandoned_reason"] is not None) == (after == "abandoned"), case
        assert (row["ack_envelope_bytes"] is None) == (row["ack_received_at"] is None), case
        if after in ("pending", "delivered", "abandoned", "awaiting_ack"):
            assert row["claimed_by"] is None and row["claimed_until"] is None, case
        engine.cancel_outbound(qid)  # nothing stays due for the next case's claim
    reasons = {r["abandoned_reason"] for r in engine.list_outbound(status="abandoned", limit=1000)}
    assert reasons == {"operator_cancel", "max_attempts"}


# Texts that name no queue row: no UUID (PostgreSQL keeps the ids as UUIDs),
# and ids that are well formed but unknown.
NO_ROW_IDS = ["not-a-uuid", "", "x" * 3000, ZERO_UUID[:-1] + "g", "{" + ZERO_UUID, ZERO_UUID + "}", ZERO_UUID,
              "1-1", "urn:uuid:" + ZERO_UUID]
# What each per-row call answers for such a text: its result, or its error.
NO_ROW_ANSWERS = {"status": None, "delivered": INVALID, "failed": INVALID, "ack": INVALID, "replay_resolved": None,
                  "cancel": None, "replay_abandoned": INVALID}


def test_a_text_that_names_no_row_gets_the_unknown_ids_answer(env):
    engine, db = env
    qids = [enqueue(engine, requires_ack=True), enqueue(engine)]
    engine.claim_pending_outbound(1, 60, "w")  # rows in two states, neither named below
    before = [engine.outbound_status(q) for q in qids]
    ops = dict(OPS, status=lambda e, q: e.outbound_status(q))
    for op, want in NO_ROW_ANSWERS.items():
        for text in NO_ROW_IDS:
            try:
                got = ops[op](engine, text)
            except ValueError as e:
                got = str(e)
            assert got == want, (op, text)
    assert [engine.outbound_status(q) for q in qids] == before
    if db.pg:  # the spellings PostgreSQL reads as the stored UUID still name its row
        for spelling in (qids[0].upper(), "{%s}" % qids[0], qids[0].replace("-", "")):
            assert engine.outbound_status(spelling)["queue_id"] == qids[0]


def test_huge_lifetimes_never_expire_and_never_stop_the_sweeps(env):
    engine, db = env
    huge = 2**63 - 1
    forever = enqueue(engine, True, ttl=huge, ack_timeout_seconds=huge)
    forever_ttl = enqueue(engine, True, ttl=huge)        # ack deadline 30 s, lifetime unbounded
    beyond = enqueue(engine, ttl=10**13)                 # just past what an interval holds
    old = enqueue(engine, ttl=60)
    late_ack = enqueue(engine, True)
    engine.claim_pending_outbound(10, 60, "w")
    for qid in (forever, forever_ttl, late_ack):
        engine.mark_transport_delivered(qid, "t")
    for qid in (forever, forever_ttl, beyond, old, late_ack):
        db.age(qid, "enqueued_at", 400 * 24 * 3600)
    for qid in (forever, forever_ttl, late_ack):
        db.age(qid, "transport_delivered_at", 300 * 24 * 3600)

    # late_ack outlived its hour: abandoned; forever_ttl timed out but lives on: retried.
    assert engine.sweep_ack_timeouts() == 2
    assert engine.outbound_status(late_ack)["abandoned_reason"] == "ttl_expired"
    assert engine.outbound_status(forever_ttl)["status"] == "pending"
    assert engine.outbound_status(forever)["status"] == "awaiting_ack"
    assert engine.sweep_ttl_expired() == 1
    assert engine.outbound_status(old)["abandoned_reason"] == "ttl_expired"
    assert [engine.outbound_status(q)["status"] for q in (forever, beyond)] == ["awaiting_ack", "sending"]
    assert engine.outbound_status(forever)["ttl_seconds"] == huge
    assert (engine.sweep_ack_timeouts(), engine.sweep_ttl_expired()) == (0, 0)


# Lifetimes the queue takes, from the shortest to the longest 64-bit one.
LIFETIMES = [1, 3600, 10**13, 2**62, 2**63 - 1]


@pytest.mark.parametrize("ttl", LIFETIMES, ids=["1", "hour", "beyond-interval", "2**62", "2**63-1"])
def test_every_accepted_lifetime_retries_then_abandons_at_max_attempts(env, ttl):
    engine, db = env
    qid = enqueue(engine, max_attempts=3, ttl=ttl)
    # Enqueued a minute "later" than now, so that even the one-second
    # lifetime cannot run out during the walk.
    db.age(qid, "enqueued_at", -60)
    retry_at = ["2020-01-02T03:04:05Z", "2020-02-03T04:05:06.5Z"]
    for attempt, when in enumerate(retry_at, start=1):
        [row] = engine.claim_pending_outbound(5, 60, "w")
        assert (row["queue_id"], row["attempt_count"]) == (qid, attempt)
        assert engine.mark_transport_failed(qid, "net", "down", "http", when) == {"outcome": "retrying",
                                                                                "attempt": attempt}
        row = engine.outbound_status(qid)
        assert row["status"] == "pending" and row["claimed_until"] is None
        assert row["next_attempt_after"] == when.replace("Z", "+00:00").replace(".5+", ".500+")
    # A lapsed lease also counts its attempt: the failure reported after it is the last one.
    engine.claim_pending_outbound(5, -1, "w")
    assert engine.sweep_expired_claims() == 1
    [row] = engine.claim_pending_outbound(5, 60, "w")
    assert row["attempt_count"] == 4
    assert engine.mark_transport_failed(qid, "net", "down", "http", PAST) == {"outcome": "abandoned", "attempt": None}
    row = engine.outbound_status(qid)
    assert (row["status"], row["abandoned_reason"], row["ttl_seconds"]) == ("abandoned", "max_attempts", ttl)
    assert engine.claim_pending_outbound(5, 60, "w") == []

    # The same rule ends the lifetime: a row older than its lifetime is
    # abandoned for it; the longest lifetimes outlast every storable instant.
    old = enqueue(engine, max_attempts=3, ttl=ttl)
    engine.claim_pending_outbound(5, 60, "w")
    if ttl <= 3600:
        db.age(old, "enqueued_at", ttl + 2)
        want = {"outcome": "abandoned", "attempt": None}
    else:
        db.run("UPDATE {p}edge_outbound_queue SET enqueued_at = ? WHERE queue_id = ?",
               ("0001-01-01T00:00:00+00:00", old))
        want = {"outcome": "retrying", "attempt": 1}
    assert engine.mark_transport_failed(old, "net", "down", "http", PAST) == want
    assert engine.outbound_status(old)["abandoned_reason"] == ("ttl_expired" if ttl <= 3600 else None)
    assert engine.sweep_ttl_expired() == 0


@pytest.mark.parametrize("ttl", [0, -1, -(2**63)])
def test_lifetimes_below_one_second_are_refused(env, ttl):
    engine, db = env
    policy = (RuntimeError, "outbound_backend") if db.pg else (ValueError, "outbound_invalid_argument")
    with pytest.raises(policy[0]) as info:
        enqueue(engine, ttl=ttl)
    assert str(info.value) == policy[1]
    assert db.count() == 0


def test_ack_matches_by_body_hash_alone(env):
    """One body queued to two peers: the lookup ignores the destination, so
    whichever peer's ACK arrives first completes one of the two rows."""
    engine, db = env
    db.key("key-c")
    to_b = enqueue(engine, True)
    to_c = enqueue(engine, True, destination_key_id="key-c")
    engine.claim_pending_outbound(10, 60, "w")
    engine.mark_transport_delivered(to_b, "t")
    engine.mark_transport_delivered(to_c, "t")

    completed = []
    for _ in range(2):
        hit = engine.match_ack_to_outbound(hashlib.sha256(b"unrelated").digest())
        assert hit is None
        hit = engine.match_ack_to_outbound(SHA)  # say the ACK came from key-c both times
        assert hit["queue_id"] in (to_b, to_c) and hit["queue_id"] not in completed
        engine.mark_ack_received(hit["queue_id"], b"ack from key-c")
        completed.append(hit["queue_id"])
    assert sorted(completed) == sorted([to_b, to_c])
    assert engine.match_ack_to_outbound(SHA) is None
    for qid in completed:
        row = engine.outbound_status(qid)
        assert row["status"] == "delivered" and row["ack_envelope_bytes"] == b"ack from key-c"
