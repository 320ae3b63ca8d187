"""list_llm_calls, aggregate_llm_costs, list_tasks, corpus_shape and the three
directory listings through the engine: argument decoding (the same on both
backends), the SQLite not-implemented answers, and the PostgreSQL results with
their cursors fed back as text.
"""
import json
import random
from datetime import datetime, timedelta, timezone

import pytest

import orvan_persist as o
import rawdb

WINDOW = {"since": "2024-01-01T00:00:00Z", "until": "2024-01-02T00:00:00Z"}

PAGED = ["list_llm_calls", "list_tasks", "list_federation_keys", "list_attestations", "list_revocations"]
FILTER_NAME = {
    "list_llm_calls": "LlmCallFilter", "list_tasks": "TaskFilter", "list_federation_keys": "FederationKeyFilter",
    "list_attestations": "AttestationFilter", "list_revocations": "RevocationFilter",
}
CURSOR_NAME = {
    "list_llm_calls": "LlmCallCursor", "list_tasks": "TaskCursor", "list_federation_keys": "FederationKeyCursor",
    "list_attestations": "AttestationCursor", "list_revocations": "RevocationCursor",
}


def engine(dsn):
    return o.Engine(dsn, "k")


@pytest.mark.parametrize("method", PAGED)
def test_decode_errors_come_first_on_both_backends(dsn, method):
    e = engine(dsn)
    fn = getattr(e, method)
    for bad in ["", "null", "[]"]:
        with pytest.raises(ValueError) as info:
            fn(bad, None, 10)
        assert str(info.value).startswith(FILTER_NAME[method] + " JSON decode: ")
    # Filter is decoded before the cursor; an empty cursor text is not None.
    with pytest.raises(ValueError, match="^" + FILTER_NAME[method] + " JSON decode: "):
        fn("[", "", 10)
    for bad_cursor in ["", "null", "{}"]:
        with pytest.raises(ValueError) as info:
            fn("{}", bad_cursor, 10)
        assert str(info.value).startswith(CURSOR_NAME[method] + " JSON decode: ")
    with pytest.raises(ValueError, match="missing field `version`"):
        fn("{}", "{}", 10)
    with pytest.raises(TypeError):
        fn("{}")


def test_other_decode_texts(dsn):
    e = engine(dsn)
    with pytest.raises(ValueError, match=r"^LlmCallFilter JSON decode: .*duplicate field `model`"):
        e.aggregate_llm_costs('{"model": null, "model": "m"}')
    with pytest.raises(ValueError, match=r"^TaskFilter JSON decode: unknown variant `Discord`"):
        e.list_tasks('{"task_class": "Discord"}', None, 5)
    with pytest.raises(ValueError, match=r"^CorpusShapeFilter JSON decode: missing field `time_window`"):
        e.corpus_shape("{}")
    with pytest.raises(ValueError, match=r"^CorpusShapeFilter JSON decode: invalid type: null"):
        e.corpus_shape('{"time_window": null}')
    with pytest.raises(ValueError, match=r"^FederationKeyFilter JSON decode: .*duplicate field `algorithm`"):
        e.list_federation_keys('{"algorithm": "a", "algorithm": "b"}', None, 5)
    with pytest.raises(ValueError, match=r"^FederationKeyFilter JSON decode: invalid type"):
        e.list_federation_keys('{"revoked": "yes"}', None, 5)


def test_sqlite_answers_not_implemented(sqlite_dsn):
    e = engine(sqlite_dsn)
    bad_cursor = json.dumps({"version": "v2", "last_earliest_at": "2024-01-01T00:00:00Z", "last_task_id": "t"})
    calls = [
        lambda: e.list_llm_calls("{}", None, 0),
        lambda: e.aggregate_llm_costs("{}"),
        lambda: e.list_tasks('{"task_class": "discord", "x": 1}', bad_cursor, -1),
        lambda: e.corpus_shape(json.dumps({"time_window": WINDOW})),
        lambda: e.list_federation_keys("[null, null, null, null]", None, 10001),
        lambda: e.list_attestations("{}", None, 5),
        lambda: e.list_revocations("[null, null, null]", None, 5),
    ]
    for c in calls:
        with pytest.raises(RuntimeError) as info:
            c()
        assert str(info.value) == "read_not_implemented"


class Db(rawdb.RawDb):
    def event(self, trace_id, task_id, ts, payload="{}", agent="agent-a", **cols):
        row = dict(trace_id=trace_id, thought_id="th-" + trace_id, task_id=task_id, event_type="THOUGHT_START",
                   ts=ts, agent_name=agent, agent_id_hash="hash-" + agent, trace_level="generic",
                   schema_version="2.7", payload=payload)
        row.update(cols)
        self.run(f"INSERT INTO {{p}}trace_events ({', '.join(row)}) VALUES ({', '.join('?' for _ in row)})",
                 tuple(row.values()))

    def call(self, trace_id, attempt, ts, model, status="ok", thought_id="th"):
        self.run("INSERT INTO {p}trace_llm_calls (trace_id, thought_id, parent_event_type, parent_attempt_index, "
                 "attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, cost_usd, status) "
                 "VALUES (?, ?, 'DMA_RESULTS', 0, ?, ?, 2.5, 'h', 's', ?, 7, 0.25, ?)",
                 (trace_id, thought_id, attempt, ts, model, status))


def test_llm_calls_on_postgres(pg_dsn):
    e = engine(pg_dsn)
    db = Db(pg_dsn)
    for i in range(3):
        db.call("t%d" % i, 0, "2024-01-01T00:00:0%dZ" % i, "m1", "ok" if i else "timeout")
    page = json.loads(e.list_llm_calls("{}", None, 2))
    assert [r["trace_id"] for r in page["items"]] == ["t2", "t1"]
    assert len(page["items"][0]) == 26
    cursor = json.dumps(page["next_cursor"])
    assert page["next_cursor"] == {"version": "v1", "last_ts": "2024-01-01T00:00:01Z", "last_trace_id": "t1",
                                   "last_attempt_index": 0, "last_call_id": 2}
    rest = json.loads(e.list_llm_calls("{}", cursor, 2))
    assert [r["trace_id"] for r in rest["items"]] == ["t0"] and rest["next_cursor"] is None
    for bad in [0, -1, 10001]:
        with pytest.raises(ValueError, match="^read_invalid_argument$"):
            e.list_llm_calls("{}", None, bad)
    with pytest.raises(ValueError, match="^read_invalid_cursor$"):
        e.list_llm_calls("{}", cursor.replace('"v1"', '"v2"'), 2)
    with pytest.raises(OverflowError):
        e.list_llm_calls("{}", None, 2 ** 63)

    agg = json.loads(e.aggregate_llm_costs(json.dumps({"time_window": WINDOW})))
    assert list(agg) == ["time_window", "by_model", "by_agent", "by_domain", "totals"]
    assert agg["time_window"] == {"since": "2024-01-01T00:00:00Z", "until": "2024-01-02T00:00:00Z"}
    assert agg["totals"] == {"call_count": 3, "prompt_tokens": 21, "completion_tokens": 0, "cost_usd": 0.75,
                             "error_count": 1}
    assert agg["by_model"]["m1"]["error_count"] == 1
    assert agg["by_agent"] == {} and agg["by_domain"] == {}


def test_tasks_and_corpus_on_postgres(pg_dsn):
    e = engine(pg_dsn)
    db = Db(pg_dsn)
    db.event("a", "qa_en_12", "2024-01-01T00:00:01Z", payload='{"task_description": "q"}')
    db.event("b", "discord_wakeup_9", "2024-01-01T00:00:02Z")
    db.event("c", None, "2024-01-01T00:00:03Z")
    page = json.loads(e.list_tasks("{}", None, 1))
    item = page["items"][0]
    assert list(item) == ["task_id", "initial_observation", "task_class", "earliest_at", "latest_at", "traces"]
    assert item["task_id"] == "discord_wakeup_9" and item["task_class"] == "wakeup_ritual"
    assert item["traces"][0]["trace_id"] == "b"
    nxt = json.loads(e.list_tasks("{}", json.dumps(page["next_cursor"]), 1))
    assert nxt["items"][0]["initial_observation"] == "q" and nxt["next_cursor"] is not None
    assert json.loads(e.list_tasks("{}", json.dumps(nxt["next_cursor"]), 1)) == {"items": [], "next_cursor": None}
    only = json.loads(e.list_tasks('{"task_class": "qa_eval"}', None, 5))
    assert [t["task_id"] for t in only["items"]] == ["qa_en_12"]

    shape = json.loads(e.corpus_shape(json.dumps({"time_window": WINDOW})))
    assert shape["total_traces"] == 3
    assert shape["by_task_class"] == {"qa_eval": 1, "wakeup_ritual": 1, "discord": 1}
    assert shape["by_qa_language"] == {"en": 1} and shape["by_qa_question_num"] == {"12": 1}
    assert shape["by_agent_name"] == {"agent-a": 3} and shape["stationarity_z_score"] is None


def test_directory_listings_on_postgres(pg_dsn):
    e = engine(pg_dsn)
    db = Db(pg_dsn)
    for key_id, vf in [("k1", "2024-01-01T00:00:00Z"), ("k2", "2024-01-01T00:00:00Z")]:
        db.run("INSERT INTO {p}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
               "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
               "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (?, 'pk', 'hybrid', 'agent', 'h', ?, '{}', "
               "'\\x0102', 'sig', 'k1', '2024-01-01T00:00:00Z', 'rh')", (key_id, vf))
    page = json.loads(e.list_federation_keys("{}", None, 1))
    assert page["items"][0]["key_id"] == "k2" and page["items"][0]["roles"] == []
    assert page["items"][0]["original_content_hash"] == "0102"
    assert "pqc_completed_at" not in page["items"][0]
    nxt = json.loads(e.list_federation_keys("{}", json.dumps(page["next_cursor"]), 1))
    assert nxt["items"][0]["key_id"] == "k1"
    assert json.loads(e.list_federation_keys('{"revoked": true}', None, 5)) == {"items": [], "next_cursor": None}
    assert json.loads(e.list_attestations("{}", None, 5)) == {"items": [], "next_cursor": None}
    assert json.loads(e.list_revocations("[null, null, null]", None, 5)) == {"items": [], "next_cursor": None}
    bad = json.dumps({"version": "v2", "last_revoked_at": "2024-01-01T00:00:00Z", "last_revocation_id": "x"})
    with pytest.raises(ValueError, match="^read_invalid_cursor$"):
        e.list_revocations("{}", bad, 5)


def test_llm_call_pages_keep_calls_that_tie_on_time_trace_and_attempt(pg_dsn):
    e = engine(pg_dsn)
    db = Db(pg_dsn)
    # One model call per thought: the calls tie on time, trace and attempt.
    for model in ["m1", "m2", "m3"]:
        db.call("t", 0, "2024-01-01T00:00:05Z", model, thought_id="th-" + model)
    db.call("t", 0, "2024-01-01T00:00:01Z", "older")
    seen, cursor = [], None
    for _ in range(6):
        page = json.loads(e.list_llm_calls("{}", cursor, 1))
        seen += [r["model"] for r in page["items"]]
        if page["next_cursor"] is None:
            break
        cursor = json.dumps(page["next_cursor"])
    # Ties come newest-written first (larger call id), each exactly once.
    assert seen == ["m3", "m2", "m1", "older"]

    # A cursor written before the call id existed still reads, in both forms,
    # and resumes below its (ts, trace, attempt) triple.
    old = {"version": "v1", "last_ts": "2024-01-01T00:00:05Z", "last_trace_id": "t", "last_attempt_index": 0}
    for text in [json.dumps(old), json.dumps(list(old.values()))]:
        page = json.loads(e.list_llm_calls("{}", text, 10))
        assert [r["model"] for r in page["items"]] == ["older"]
    page = json.loads(e.list_llm_calls("{}", json.dumps(dict(old, last_call_id=2)), 10))
    assert [r["model"] for r in page["items"]] == ["m1", "older"]


def test_cost_rollup_counts_calls_whose_parent_event_has_no_agent_hash(pg_dsn):
    e = engine(pg_dsn)
    db = Db(pg_dsn)
    db.event("t1", None, "2024-01-01T00:00:01Z", agent="a", deployment_domain="d1")
    db.event("t2", None, "2024-01-01T00:00:02Z", agent="b", agent_id_hash=None, deployment_domain="d2")
    ids = dict(db.run("SELECT trace_id, event_id FROM {p}trace_events"))
    for n, (trace, tokens, cost) in enumerate([("t1", 10, 0.5), ("t2", 5, 0.25), ("t2", 1, 0.125)]):
        db.run("INSERT INTO {p}trace_llm_calls (trace_id, thought_id, parent_event_id, parent_event_type, "
               "attempt_index, ts, model, prompt_tokens, cost_usd, status) "
               "VALUES (?, ?, ?, 'THOUGHT_START', 0, '2024-01-01T00:00:03Z', 'm', ?, ?, 'ok')",
               (trace, f"th{n}", ids[trace], tokens, cost))
    for filt in [{}, {"model": "m"}, {"deployment_domain": "d2"}]:
        agg = json.loads(e.aggregate_llm_costs(json.dumps(filt)))
        hashless = "deployment_domain" in filt
        calls, tokens, cost = (2, 6, 0.375) if hashless else (3, 16, 0.875)
        assert agg["totals"] == {"call_count": calls, "prompt_tokens": tokens, "completion_tokens": 0,
                                 "cost_usd": cost, "error_count": 0}
        assert agg["by_model"]["m"]["call_count"] == calls
        assert agg["by_agent"] == ({} if hashless else {"hash-a": {
            "agent_id_hash": "hash-a", "agent_name": "a", "call_count": 1, "prompt_tokens": 10,
            "completion_tokens": 0, "cost_usd": 0.5}})
        expected_domains = {"d2": {"deployment_domain": "d2", "call_count": 2, "cost_usd": 0.375}}
        if not hashless:
            expected_domains["d1"] = {"deployment_domain": "d1", "call_count": 1, "cost_usd": 0.5}
        assert agg["by_domain"] == expected_domains
    assert "no `agent_id_hash`" in e.aggregate_llm_costs.__doc__


def test_key_listing_returns_stored_roles(pg_dsn):
    e = engine(pg_dsn)
    db = Db(pg_dsn)
    for key_id, roles in [("k1", None), ("k2", ["observer", "admin"]), ("k3", [])]:
        db.run("INSERT INTO {p}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
               "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
               "scrub_key_id, scrub_timestamp, persist_row_hash, roles) VALUES (?, 'pk', 'hybrid', 'agent', 'h', "
               "'2024-01-01T00:00:00Z', '{}', '\\x01', 'sig', 'k1', '2024-01-01T00:00:00Z', 'rh', ?)", (key_id, roles))
    page = json.loads(e.list_federation_keys("{}", None, 10))
    assert [(k["key_id"], k["roles"]) for k in page["items"]] == [
        ("k3", []), ("k2", ["observer", "admin"]), ("k1", [])]


def test_task_pages_match_the_grouped_listing_computed_by_hand(pg_dsn):
    # Tasks with tied first instants, several traces each, some events
    # outside the window: every page lists what grouping the matching events
    # by task gives, newest first task by task.
    e = engine(pg_dsn)
    db = Db(pg_dsn)
    rng = random.Random(5)
    base = datetime(2024, 1, 1, tzinfo=timezone.utc)
    rows = []
    for n in range(80):
        task = rng.choice(["qa_en_", "discord_", "misc_"]) + str(rng.randrange(25))
        at = base + timedelta(seconds=rng.choice([0, 10, 10, 20]) + rng.randrange(30))
        rows.append((task, at))
        db.event(f"tr{n}", task, at.isoformat())
    db.event("no-task", None, base.isoformat())

    def expected(keep):
        groups = {}
        for task, at in rows:
            if keep(task, at):
                lo, hi = groups.get(task, (at, at))
                groups[task] = (min(lo, at), max(hi, at))
        return [(t, lo, hi) for lo, t, hi in sorted(((lo, t, hi) for t, (lo, hi) in groups.items()), reverse=True)]

    since, until = base + timedelta(seconds=15), base + timedelta(seconds=40)
    window = {"since": since.isoformat(), "until": until.isoformat()}
    cases = [
        ({}, lambda task, at: True),
        ({"task_class": "discord"}, lambda task, at: task.startswith("discord_")),
        ({"time_window": window}, lambda task, at: since <= at < until),
    ]
    stamp = lambda text: datetime.fromisoformat(text.replace("Z", "+00:00"))  # noqa: E731
    for filt, keep in cases:
        for limit in (1, 4, 100):
            got, cursor = [], None
            while True:
                page = json.loads(e.list_tasks(json.dumps(filt), cursor, limit))
                got += [(t["task_id"], stamp(t["earliest_at"]), stamp(t["latest_at"])) for t in page["items"]]
                if page["next_cursor"] is None:
                    break
                cursor = json.dumps(page["next_cursor"])
            assert got == expected(keep), (filt, limit)


# ---------------------------------------------------------------------------
# Cursors between two microseconds
# ---------------------------------------------------------------------------

BASE = "2024-05-01T12:00:00"
# Rows r0, r1, r2 at 0, 1 and 2 microseconds after BASE (stored instants hold
# whole microseconds). Cursors as sent: nanoseconds after BASE and the last id.
CURSOR_POSITIONS = [(500, "r0"), (500, "r2"), (1500, "r0"), (-500, "r9"), (1000, "r1"), (1000, "r2"), (0, "r0")]


def at_micros(us):
    return f"{BASE}.{us:06d}Z"


def at_nanos(ns):
    if ns < 0:
        return f"2024-05-01T11:59:59.{10 ** 9 + ns:09d}Z"
    return f"{BASE}.{ns:09d}Z"


def uid(n):
    return "00000000-0000-0000-0000-%012d" % (n + 1)


def directory_key(db, key_id, valid_from):
    db.run("INSERT INTO {p}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
           "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
           "scrub_timestamp, persist_row_hash) VALUES (?, 'pk', 'hybrid', 'agent', 'h', ?, '{}', '\\x01', 'sig', "
           "?, '2024-01-01T00:00:00Z', 'rh')", (key_id, valid_from, key_id))


def directory_rows(db, table, id_column, ts_column, extra_columns, extra_values, ids=None):
    """Rows r0, r1, r2 at 0, 1 and 2 microseconds after BASE; or the rows
    `ids`, all at BASE."""
    directory_key(db, "k", "2024-01-01T00:00:00Z")
    rows = [(i, at_micros(0)) for i in ids] if ids else [(uid(n), at_micros(n)) for n in range(3)]
    for row in rows:
        db.run(f"INSERT INTO {{p}}{table} ({id_column}, {extra_columns}, {ts_column}, original_content_hash, "
               "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES "
               f"(?, {extra_values}, ?, '\\x01', 'sig', 'k', '2024-01-01T00:00:00Z', 'rh')", row)


# listing -> (store the three rows, method, cursor members, id of a listed item,
# the row id as the cursor names it)
LISTINGS = {
    "list_trace_summaries": (
        lambda db: [db.event(f"r{n}", None, at_micros(n)) for n in range(3)],
        "last_started_at", "last_trace_id", {}, lambda item: item["trace_id"], lambda rid: rid),
    "list_tasks": (
        lambda db: [db.event(f"tr{n}", f"r{n}", at_micros(n)) for n in range(3)],
        "last_earliest_at", "last_task_id", {}, lambda item: item["task_id"], lambda rid: rid),
    "list_llm_calls": (
        lambda db: [db.call(f"r{n}", 0, at_micros(n), "m") for n in range(3)],
        "last_ts", "last_trace_id", {"last_attempt_index": 0}, lambda item: item["trace_id"], lambda rid: rid),
    "list_federation_keys": (
        lambda db: [directory_key(db, f"r{n}", at_micros(n)) for n in range(3)],
        "last_valid_from", "last_key_id", {}, lambda item: item["key_id"], lambda rid: rid),
    "list_attestations": (
        lambda db, **kw: directory_rows(db, "federation_attestations", "attestation_id", "asserted_at",
                                        "attesting_key_id, attested_key_id, attestation_type, attestation_envelope",
                                        "'k', 'k', 'vouch', '{}'", **kw),
        "last_asserted_at", "last_attestation_id", {}, lambda item: "r%d" % (int(item["attestation_id"][-12:]) - 1),
        lambda rid: uid(int(rid[1:]))),
    "list_revocations": (
        lambda db, **kw: directory_rows(db, "federation_revocations", "revocation_id", "revoked_at",
                                        "revoked_key_id, revoking_key_id, effective_at, revocation_envelope",
                                        "'k', 'k', '2024-01-01T00:00:00Z', '{}'", **kw),
        "last_revoked_at", "last_revocation_id", {}, lambda item: "r%d" % (int(item["revocation_id"][-12:]) - 1),
        lambda rid: uid(int(rid[1:]))),
}


@pytest.mark.parametrize("listing", list(LISTINGS))
def test_cursors_compare_as_their_exact_instant(pg_dsn, listing):
    # A cursor between two microseconds follows no stored row: every row
    # before it in time comes next, whatever its id; one on a microsecond
    # still breaks the tie by id. Expected rows from integer nanoseconds.
    store, ts_member, id_member, extra, listed_id, cursor_id = LISTINGS[listing]
    e = engine(pg_dsn)
    db = Db(pg_dsn)
    store(db)
    rows = [(1000 * n, f"r{n}") for n in range(3)]
    for ns, last in CURSOR_POSITIONS:
        cursor = {"version": "v1", ts_member: at_nanos(ns), id_member: cursor_id(last), **extra}
        page = json.loads(getattr(e, listing)("{}", json.dumps(cursor), 10))
        want = [rid for rns, rid in sorted(rows, reverse=True) if (rns, rid) < (ns, last)]
        assert [listed_id(item) for item in page["items"]] == want, (ns, last)


@pytest.mark.parametrize("listing", ["list_attestations", "list_revocations"])
def test_a_directory_cursor_names_its_uuid_in_any_spelling(pg_dsn, listing):
    store, ts_member, id_member, _, _, _ = LISTINGS[listing]
    ids = ["0%s000000-0000-4000-8000-00000000000%s" % (c, c) for c in "abc"]
    e = engine(pg_dsn)
    store(Db(pg_dsn), ids=ids)
    id_name = id_member.removeprefix("last_")
    for spelling in [ids[1], ids[1].upper(), "{%s}" % ids[1], ids[1].replace("-", "")]:
        cursor = {"version": "v1", ts_member: at_micros(0), id_member: spelling}
        page = json.loads(getattr(e, listing)("{}", json.dumps(cursor), 10))
        assert [item[id_name] for item in page["items"]] == [ids[0]], spelling
