"""fetch_trace_events_page and delete_traces_for_agent on both backends.

Rows are put in place with plain SQL next to the engine (the ingest road has
its own tests); the engine opened first brings the schema up to date.
"""
import json
import re

import pytest

import orvan_persist as o
import rawdb

EVENT_KEYS = [
    "event_id", "trace_id", "thought_id", "task_id", "step_point", "event_type", "attempt_index", "ts",
    "agent_name", "agent_id_hash", "cognitive_state", "trace_level", "payload", "cost_llm_calls", "cost_tokens",
    "cost_usd", "signature", "signing_key_id", "signature_verified", "schema_version", "pii_scrubbed",
    "agent_role", "agent_template", "deployment_domain", "deployment_type", "deployment_region",
    "deployment_trust_mode",
]
TS_TEXT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


class Db(rawdb.RawDb):
    """Raw access to the engine's database."""

    def count(self, table):
        return self.run(f"SELECT COUNT(*) FROM {{p}}{table}")[0][0]

    def event(self, trace_id, agent="agent-a", key="key-1", ts="2024-01-01T12:00:00+00:00", payload="{}",
              **cols):
        row = dict(trace_id=trace_id, thought_id="th", event_type="THOUGHT_START", attempt_index=0, ts=ts,
                   agent_id_hash=agent, trace_level="generic", payload=payload, signature="sig",
                   signing_key_id=key, signature_verified=True, schema_version="2.7.0", pii_scrubbed=False)
        row.update(cols)
        if not self.pg:
            row = {k: int(v) if isinstance(v, bool) else v for k, v in row.items()}
        names = ", ".join(row)
        marks = ", ".join("?" for _ in row)
        self.run(f"INSERT INTO {{p}}trace_events ({names}) VALUES ({marks})", tuple(row.values()))

    def llm_call(self, trace_id, thought_id="th", agent=None, ts="2024-01-01T12:00:00+00:00"):
        """A model call of `agent`'s event at `ts`; without an agent, a call
        stored before calls carried their event's identity."""
        self.run("INSERT INTO {p}trace_llm_calls (trace_id, thought_id, ts, agent_id_hash, event_ts) "
                 "VALUES (?, ?, ?, ?, ?)", (trace_id, thought_id, ts, agent, ts if agent else None))

    def key(self, key_id, identity_type, identity_ref, scrub_key_id):
        ts = "2024-01-01T00:00:00+00:00"
        self.run("INSERT INTO {p}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                 "identity_ref, valid_from, registration_envelope, original_content_hash, "
                 "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
                 "VALUES (?, 'pk', 'hybrid', ?, ?, ?, '{}', ?, 'sig', ?, ?, 'h')",
                 (key_id, identity_type, identity_ref, ts, b"\0", scrub_key_id, ts))

    def attestation(self, att_id, by, about, scrub):
        ts = "2024-01-01T00:00:00+00:00"
        ident = "gen_random_uuid()" if self.pg else f"'{att_id}'"
        self.run("INSERT INTO {p}federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                 "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                 f"scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ({ident}, "
                 "?, ?, 'vouch', ?, '{}', ?, 'sig', ?, ?, 'h')", (by, about, ts, b"\0", scrub, ts))

    def revocation(self, rev_id, revoked, by, scrub):
        ts = "2024-01-01T00:00:00+00:00"
        ident = "gen_random_uuid()" if self.pg else f"'{rev_id}'"
        self.run("INSERT INTO {p}federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
                 "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
                 f"scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ({ident}, ?, ?, ?, ?, '{{}}', ?, 'sig', "
                 "?, ?, 'h')", (revoked, by, ts, ts, b"\0", scrub, ts))


@pytest.fixture
def env(dsn):
    engine = o.Engine(dsn, "deploy-key")
    db = Db(dsn)
    yield engine, db
    db.conn.close()


# --------------------------------------------------------------- paging


def test_page_dictionaries(env):
    engine, db = env
    assert engine.fetch_trace_events_page() == []
    db.event("full", ts="2024-01-01T12:00:00.123+00:00", payload='{"z": {"b": 1, "a": [2.50]}, "a": "x"}',
             task_id="task", step_point="sp", agent_name="alpha", cognitive_state="WORK", event_type="UNKNOWN",
             attempt_index=3, trace_level="full_traces", cost_llm_calls=2, cost_tokens=0, cost_usd=0.0,
             pii_scrubbed=True, scrub_signature="hidden", agent_role="r", agent_template="t",
             deployment_domain="d", deployment_type="ty", deployment_region="eu", deployment_trust_mode="m")
    db.event("bare", ts="2024-01-01T12:00:00+00:00")
    full, bare = engine.fetch_trace_events_page()
    assert list(full) == EVENT_KEYS and list(bare) == EVENT_KEYS
    assert full["event_id"] < bare["event_id"]
    assert full["ts"] == "2024-01-01T12:00:00.123+00:00" and bare["ts"] == "2024-01-01T12:00:00+00:00"
    assert full["payload"] == '{"a":"x","z":{"a":[2.50],"b":1}}'
    assert {k: full[k] for k in ("event_type", "attempt_index", "trace_level", "cost_llm_calls", "cost_tokens",
                                 "cost_usd", "signature_verified", "pii_scrubbed", "deployment_region")} == {
        "event_type": "UNKNOWN", "attempt_index": 3, "trace_level": "full_traces", "cost_llm_calls": 2,
        "cost_tokens": 0, "cost_usd": 0.0, "signature_verified": True, "pii_scrubbed": True,
        "deployment_region": "eu"}
    assert isinstance(full["cost_usd"], float) and full["signature_verified"] is True
    optional = ["task_id", "step_point", "agent_name", "cognitive_state", "cost_llm_calls", "cost_tokens",
                "cost_usd", "agent_role", "agent_template", "deployment_domain", "deployment_type",
                "deployment_region", "deployment_trust_mode"]
    assert all(bare[k] is None for k in optional)
    assert bare["attempt_index"] == 0 and bare["payload"] == "{}"


def test_page_cursor_limit_and_agent_filter(env):
    engine, db = env
    for i in range(7):
        db.event(f"tr-{i}", agent="Agent" if i % 2 else "agent", ts=f"2024-01-01T12:00:0{i}+00:00")
    seen, cursor = [], 0
    while page := engine.fetch_trace_events_page(cursor, 3):
        assert len(page) <= 3
        seen += [r["trace_id"] for r in page]
        cursor = page[-1]["event_id"]
    assert seen == [f"tr-{i}" for i in range(7)]
    assert engine.fetch_trace_events_page(after_event_id=cursor) == []
    assert engine.fetch_trace_events_page(limit=0) == []
    assert len(engine.fetch_trace_events_page(-10, True)) == 1  # True counts as 1
    by_agent = engine.fetch_trace_events_page(0, 100, "Agent")
    assert [r["trace_id"] for r in by_agent] == ["tr-1", "tr-3", "tr-5"]
    assert engine.fetch_trace_events_page(agent_id_hash=None) == engine.fetch_trace_events_page()
    assert engine.fetch_trace_events_page(agent_id_hash="AGENT") == []


def test_page_negative_limit(env):
    engine, db = env
    for i in range(3):
        db.event(f"tr-{i}")
    if db.pg:
        with pytest.raises(RuntimeError, match=r"^backend: fetch_trace_events_page: "):
            engine.fetch_trace_events_page(limit=-1)
    else:
        assert len(engine.fetch_trace_events_page(limit=-1)) == 3


def test_page_bad_rows_and_arguments(env):
    engine, db = env
    db.event("tr", event_type="action_result")
    want = (r"^backend: unknown event_type in trace_events row: action_result$" if db.pg else
            r"^backend: row map: Conversion error from type Text at index: 5, unknown event_type: action_result$")
    with pytest.raises(RuntimeError, match=want):
        engine.fetch_trace_events_page()
    with pytest.raises(TypeError, match=r"^argument 'limit': "):
        engine.fetch_trace_events_page(0, 1.5)
    with pytest.raises(TypeError, match=r"^argument 'agent_id_hash': "):
        engine.fetch_trace_events_page(agent_id_hash=b"agent")
    with pytest.raises(OverflowError):
        engine.fetch_trace_events_page(2**63)
    with pytest.raises(TypeError):
        engine.fetch_trace_events_page(0, 1, None, 4)
    assert engine.fetch_trace_events_page.__text_signature__ == "($self, after_event_id=0, limit=1000, agent_id_hash=None)"


# ------------------------------------------------------------- deletion


def test_delete_scope_and_repeat(env):
    engine, db = env
    db.event("t1", agent="a", key="k")
    db.event("t1", agent="a", key="k2", thought_id="th-2")
    db.event("t1", agent="b", key="k")
    db.event("t2", agent="a", key="k", ts="2024-01-02T00:00:00+00:00")
    for trace, thought in (("t1", "th"), ("t2", "th"), ("t2", "th-2")):
        db.llm_call(trace, thought, "a")
    db.llm_call("t3")
    report = engine.delete_traces_for_agent("a", "k")
    assert list(report) == ["trace_events_deleted", "trace_llm_calls_deleted", "federation_keys_deleted",
                            "federation_attestations_deleted", "federation_revocations_deleted", "deleted_at"]
    assert report["trace_events_deleted"] == 2 and report["trace_llm_calls_deleted"] == 3
    assert report["federation_keys_deleted"] == 0
    assert TS_TEXT.match(report["deleted_at"])
    assert db.count("trace_events") == 2 and db.count("trace_llm_calls") == 1
    again = engine.delete_traces_for_agent(agent_id_hash="a", signature_key_id="k", include_federation_key=True)
    assert [again[k] for k in list(again)[:5]] == [0, 0, 0, 0, 0]


def test_delete_keeps_another_agents_model_calls_under_the_same_trace_ids(env):
    # Agents a and b use the same trace ids. a's deletion takes a's model
    # calls and, of the calls stored without an agent, those of traces under
    # which no other agent has events (a's own events under another key do
    # not count); b's calls stay, and go with b's deletion.
    engine, db = env
    for trace, agent, key in (("t1", "a", "k"), ("t1", "b", "k"), ("t2", "a", "k"), ("t2", "b", "k"),
                              ("t3", "a", "k"), ("t3", "a", "k2"), ("t4", "b", "k")):
        db.event(trace, agent=agent, key=key, thought_id=f"th-{key}")
    for trace, agent in (("t1", "a"), ("t1", "b"), ("t2", "b"), ("t1", None), ("t2", None), ("t3", None),
                         ("t4", None)):
        db.llm_call(trace, "th-k", agent)

    def calls():
        return sorted((t, a or "-") for t, a in db.run("SELECT trace_id, agent_id_hash FROM {p}trace_llm_calls"))

    report = engine.delete_traces_for_agent("a", "k")
    assert (report["trace_events_deleted"], report["trace_llm_calls_deleted"]) == (3, 2)
    assert calls() == [("t1", "-"), ("t1", "b"), ("t2", "-"), ("t2", "b"), ("t4", "-")]
    report = engine.delete_traces_for_agent("b", "k")
    assert (report["trace_events_deleted"], report["trace_llm_calls_deleted"]) == (3, 5)
    assert calls() == []
    assert db.count("trace_events") == 1  # a's event under k2


def test_delete_keeps_the_calls_of_the_llm_call_events_it_keeps(env):
    # Agent a's LLM_CALL events of one thought under keys k (second 1) and k2
    # (second 2), each with its call; a call of a's at second 3 whose event
    # is gone; a call stored without an agent. Erasing k takes its event's
    # call and the call without an event; the k2 event keeps its call, and
    # the call without an agent stays while an LLM_CALL event of its thought
    # and attempt is kept. Erasing k2 then takes the rest.
    engine, db = env
    at = "2024-01-01T12:00:0%d+00:00"
    for second, key in ((1, "k"), (2, "k2")):
        db.event("t1", agent="a", key=key, event_type="LLM_CALL", ts=at % second)
    for second in (1, 2, 3):
        db.llm_call("t1", agent="a", ts=at % second)
    db.llm_call("t1")

    def calls():
        return sorted((a or "-", str(ts)[:19].replace("T", " "))
                      for a, ts in db.run("SELECT agent_id_hash, ts FROM {p}trace_llm_calls"))

    report = engine.delete_traces_for_agent("a", "k")
    assert (report["trace_events_deleted"], report["trace_llm_calls_deleted"]) == (1, 2)
    assert calls() == [("-", "2024-01-01 12:00:00"), ("a", "2024-01-01 12:00:02")]
    report = engine.delete_traces_for_agent("a", "k2")
    assert (report["trace_events_deleted"], report["trace_llm_calls_deleted"]) == (1, 2)
    assert calls() == []


def test_delete_failing_to_take_the_agents_lock_names_that_step(pg_dsn):
    # The per-agent lock is held elsewhere and the database's lock_timeout
    # ends the wait: the failure names the lock step, nothing is deleted,
    # and the deletion goes through once the lock is free.
    import psycopg2
    db = Db(pg_dsn)
    db.run('ALTER DATABASE "%s" SET lock_timeout = 200' % db.run("SELECT current_database()")[0][0])
    engine = o.Engine(pg_dsn, "deploy-key")
    db.event("t1", agent="a", key="k")
    db.llm_call("t1", agent="a")
    holder = psycopg2.connect(pg_dsn)
    try:
        with holder.cursor() as cur:
            cur.execute("SELECT pg_advisory_xact_lock(%d, hashtext('a'))" % 0x43414C4C)
        with pytest.raises(RuntimeError, match=r"^backend: lock agent: .*lock timeout"):
            engine.delete_traces_for_agent("a", "k")
        assert (db.count("trace_events"), db.count("trace_llm_calls")) == (1, 1)
    finally:
        holder.rollback()
        holder.close()
    report = engine.delete_traces_for_agent("a", "k")
    assert (report["trace_events_deleted"], report["trace_llm_calls_deleted"]) == (1, 1)
    db.conn.close()


def test_delete_with_federation_key(env):
    engine, db = env
    db.key("root", "node", "root", "root")
    db.key("k", "agent", "a", "root")
    db.key("k-other", "agent", "b", "root")
    db.attestation("at1", "root", "k", "root")
    db.attestation("at2", "k", "root", "root")
    db.attestation("at3", "root", "k-other", "k")
    db.revocation("rv1", "k", "root", "root")
    db.revocation("rv2", "k-other", "root", "root")
    db.event("t1", agent="a", key="k")
    assert engine.delete_traces_for_agent("b", "k", True)["federation_keys_deleted"] == 0
    report = engine.delete_traces_for_agent("a", "k", True)
    assert [report[k] for k in list(report)[:5]] == [1, 0, 1, 3, 1]
    assert (db.count("federation_keys"), db.count("federation_attestations"),
            db.count("federation_revocations")) == (2, 0, 1)


@pytest.mark.parametrize("mend", ["erase the naming key first", "erase without the key"])
def test_an_erasure_with_a_key_another_key_row_names_as_its_scrub_key_fails_whole(env, mend):
    # Agent a rotated from key k to k2, and k signed k2's row (its scrub
    # key). Erasing k with its key fails at commit on the row that names it:
    # nothing is deleted, traces, calls and attestations included, and the
    # failure is not one a retry mends (a second try fails alike). Erasing
    # k2's rows first, or the traces without the key, goes through.
    engine, db = env
    db.key("root", "node", "root", "root")
    db.key("k", "agent", "a", "root")
    db.key("k2", "agent", "a", "k")
    db.attestation("at1", "root", "k", "root")
    db.revocation("rv1", "k", "root", "root")
    for trace in ("t1", "t2"):
        db.event(trace, agent="a", key="k")
        db.llm_call(trace, agent="a")
    db.llm_call("t2")
    db.event("t3", agent="a", key="k2")
    tables = ("trace_events", "trace_llm_calls", "federation_keys", "federation_attestations",
              "federation_revocations")

    def counts():
        return [db.count(t) for t in tables]

    before = counts()
    want = (r"^backend: commit dsar tx: .*scrub_key_must_exist" if db.pg else
            r"^backend: dsar tx: FOREIGN KEY constraint failed$")
    for _ in range(2):
        with pytest.raises(RuntimeError, match=want) as failed:
            engine.delete_traces_for_agent("a", "k", include_federation_key=True)
        assert type(failed.value) is RuntimeError, type(failed.value)
        assert counts() == before
    if mend == "erase without the key":
        report = engine.delete_traces_for_agent("a", "k")
        assert [report[k] for k in list(report)[:5]] == [2, 3, 0, 0, 0]
        assert counts() == [1, 0, 3, 1, 1]
    else:
        report = engine.delete_traces_for_agent("a", "k2", include_federation_key=True)
        assert [report[k] for k in list(report)[:5]] == [1, 0, 1, 0, 0]
        report = engine.delete_traces_for_agent("a", "k", include_federation_key=True)
        assert [report[k] for k in list(report)[:5]] == [2, 3, 1, 1, 1]
        assert counts() == [0, 0, 1, 0, 0]


def test_an_erasure_with_a_key_a_queued_message_names_fails_whole(env):
    # A message the engine queued from the key keeps the key as its sender:
    # the erasure with the key fails on that foreign key, names it, deletes
    # nothing and is not one a retry mends; without the key it goes through.
    engine, db = env
    db.key("root", "node", "root", "root")
    db.key("k", "agent", "a", "root")
    db.event("t1", agent="a", key="k")
    engine.enqueue_outbound("k", "root", "edge.msg", "1.0", b"env", bytes(32), 3, True, 3, 3600,
                            "2026-03-01T10:15:00Z", 30)
    want = (r"^backend: delete federation_keys: .*sender_key_must_exist" if db.pg else
            r"^backend: dsar tx: FOREIGN KEY constraint failed$")
    for _ in range(2):
        with pytest.raises(RuntimeError, match=want) as failed:
            engine.delete_traces_for_agent("a", "k", include_federation_key=True)
        assert type(failed.value) is RuntimeError, type(failed.value)
        assert (db.count("trace_events"), db.count("federation_keys")) == (1, 2)
    assert engine.delete_traces_for_agent("a", "k")["trace_events_deleted"] == 1
    assert (db.count("trace_events"), db.count("federation_keys")) == (0, 2)


def test_delete_arguments(env):
    engine, _ = env
    with pytest.raises(TypeError, match=r"^argument 'include_federation_key': "):
        engine.delete_traces_for_agent("a", "k", 1)
    with pytest.raises(TypeError, match=r"^argument 'agent_id_hash': "):
        engine.delete_traces_for_agent(None, "k")
    with pytest.raises(TypeError):
        engine.delete_traces_for_agent("a")
    assert engine.delete_traces_for_agent("a", "k", False)["trace_events_deleted"] == 0
    assert (engine.delete_traces_for_agent.__text_signature__ ==
            "($self, agent_id_hash, signature_key_id, include_federation_key=False)")


# ------------------------------------------------------------- stored times


@pytest.mark.parametrize("stored", [
    "-0001-12-31T23:30:00+00:00",  # what an instant before year 0000 was once stored as
    "2024-02-30T00:00:00+00:00",
    "garbage",
])
def test_a_stored_time_that_does_not_read_is_an_error(sqlite_dsn, stored):
    engine, db = o.Engine(sqlite_dsn, "deploy-key"), Db(sqlite_dsn)
    db.event("tr", ts=stored)
    with pytest.raises(RuntimeError, match=r"^backend: row map: Conversion error from type Text at index: 7, "
                                           rf"datetime parse: .* \(raw={re.escape(stored)}\)$"):
        engine.fetch_trace_events_page()
    db.key("k1", "agent", "agent-a", "k1")
    db.run("UPDATE federation_keys SET valid_from = ?", (stored,))
    with pytest.raises(RuntimeError, match=r"^federation_backend$"):
        engine.lookup_public_key("k1")
    db.conn.close()
