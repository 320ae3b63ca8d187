"""Trace read methods: counts, audit-chain aggregate, summary listing, summary and detail."""
import json
import random
from datetime import datetime, timedelta, timezone

import pytest

import orvan_persist
from rawdb import RawDb

EVENT_SQL = (
    "INSERT INTO {p}trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, agent_name, "
    "trace_level, payload, signature, signing_key_id, signature_verified, schema_version, audit_sequence_number) "
    "VALUES (?, 'th', ?, ?, 'agent-a', ?, 'detailed', ?, 'sig', 'key-1', true, '2.7.0', ?)"
)


def add_event(db, trace_id, event_type, ts, payload="{}", agent_name="Ada", seq=None):
    db.run(EVENT_SQL, (trace_id, event_type, ts, agent_name, payload, seq))


def parse_ts(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


@pytest.fixture
def engine(dsn):
    return orvan_persist.Engine(dsn, "read-key"), RawDb(dsn)


def test_filter_decoding_comes_before_backend(engine):
    eng, _ = engine
    for method in (eng.count_traces, eng.count_overrides, eng.count_identity_changes, eng.aggregate_audit_chain):
        with pytest.raises(ValueError, match=r"^TraceFilter decode: "):
            method("")
        with pytest.raises(ValueError, match=r"^TraceFilter decode: .*duplicate field `agent_name`"):
            method('{"agent_name":"a","agent_name":"b"}')
        with pytest.raises(ValueError, match=r"^TraceFilter decode: .*unknown variant `GENERIC`"):
            method('{"trace_level":"GENERIC"}')
    with pytest.raises(ValueError, match=r"^TraceFilter JSON decode: "):
        eng.list_trace_summaries("[1]")
    with pytest.raises(ValueError, match=r"^TraceCursor JSON decode: EOF while parsing a value at line 1 column 0"):
        eng.list_trace_summaries("{}", "")
    with pytest.raises(TypeError):
        eng.list_trace_summaries("{}", None, None)
    with pytest.raises(TypeError):
        eng.count_traces(b"{}")


def test_sqlite_answers_not_implemented(sqlite_dsn):
    eng = orvan_persist.Engine(sqlite_dsn, "read-key")
    calls = [
        lambda: eng.count_traces("{}"),
        lambda: eng.count_overrides("{}"),
        lambda: eng.count_identity_changes("{}"),
        lambda: eng.aggregate_audit_chain("{}"),
        lambda: eng.list_trace_summaries("{}", '{"version":"v2","last_started_at":"2024-01-01T00:00:00Z",'
                                               '"last_trace_id":"x"}', 0),
        lambda: eng.get_trace_summary("t"),
        lambda: eng.get_trace_detail(""),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=r"^read_not_implemented$"):
            call()


def test_counts_and_audit_chain_on_postgres(pg_dsn):
    eng, db = orvan_persist.Engine(pg_dsn, "read-key"), RawDb(pg_dsn)
    assert eng.count_traces("{}") == 0
    assert json.loads(eng.aggregate_audit_chain("{}")) == {
        "audit_total": 0, "audit_signed": 0, "audit_hashed": 0, "gap_count": 0}
    add_event(db, "t1", "CONSCIENCE_RESULT", "2024-01-01T00:00:00Z", '{"action_was_overridden": true}', seq=1)
    add_event(db, "t1", "CONSCIENCE_RESULT", "2024-01-01T00:00:01Z", '{"action_was_overridden": true}', seq=2)
    add_event(db, "t2", "THOUGHT_START", "2024-01-02T00:00:00Z", agent_name="Bob", seq=5)
    add_event(db, "t3", "THOUGHT_START", "2024-01-03T00:00:00Z", agent_name="Cy")
    assert eng.count_traces('{"limit": 3}') == 3
    assert eng.count_overrides("{}") == 1
    assert eng.count_identity_changes("{}") == 2
    assert eng.count_traces('{"time_window":["2024-01-01T00:00:00Z","2024-01-02T00:00:00Z"]}') == 1
    assert eng.aggregate_audit_chain('{"agent_id_hash":"agent-a"}') == (
        '{"audit_total":3,"audit_signed":0,"audit_hashed":0,"gap_count":1}')
    assert json.loads(eng.aggregate_audit_chain("{}"))["gap_count"] == 0
    # a stored text that is no boolean counts as no override; "yes" is one
    add_event(db, "t4", "CONSCIENCE_RESULT", "2024-01-04T00:00:00Z", '{"action_was_overridden": "perhaps"}')
    assert eng.count_overrides("{}") == 1
    add_event(db, "t5", "CONSCIENCE_RESULT", "2024-01-05T00:00:00Z", '{"action_was_overridden": " Yes "}')
    assert eng.count_overrides("{}") == 2


def test_listing_summary_and_detail_on_postgres(pg_dsn):
    eng, db = orvan_persist.Engine(pg_dsn, "read-key"), RawDb(pg_dsn)
    assert eng.get_trace_summary("") is None
    assert eng.get_trace_detail("") is None
    assert json.loads(eng.list_trace_summaries("{}")) == {"items": [], "next_cursor": None}
    add_event(db, "t-a", "THOUGHT_START", "2024-01-02T00:00:00Z", '{"thought_type":"task"}')
    add_event(db, "t-b", "THOUGHT_START", "2024-01-02T00:00:00Z")
    add_event(db, "t-b", "ACTION_RESULT", "2024-01-02T00:00:03.5Z", '{"b":1,"a":2}')

    page = json.loads(eng.list_trace_summaries("{}", limit=1))
    assert [s["trace_id"] for s in page["items"]] == ["t-b"]
    assert page["next_cursor"] == {"version": "v1", "last_started_at": "2024-01-02T00:00:00Z", "last_trace_id": "t-b"}
    page2 = json.loads(eng.list_trace_summaries("{}", json.dumps(page["next_cursor"]), 1))
    assert [s["trace_id"] for s in page2["items"]] == ["t-a"]
    assert page2["items"][0]["thought_type"] == "task"
    assert json.loads(eng.list_trace_summaries("{}", json.dumps(page2["next_cursor"]), 1)) == {
        "items": [], "next_cursor": None}
    for bad in (0, -1, 10001):
        with pytest.raises(ValueError, match=r"^read_invalid_argument$"):
            eng.list_trace_summaries("{}", None, bad)
    with pytest.raises(ValueError, match=r"^read_invalid_cursor$"):
        eng.list_trace_summaries("{}", '{"version":"V1","last_started_at":"2024-01-01T00:00:00Z","last_trace_id":""}')
    assert len(json.loads(eng.list_trace_summaries("{}", None, True))["items"]) == 1
    with pytest.raises(OverflowError):
        eng.list_trace_summaries("{}", None, 2 ** 63)

    summary = eng.get_trace_summary("t-b")
    assert isinstance(summary, str) and len(json.loads(summary)) == 34
    assert json.loads(summary)["completed_at"] == "2024-01-02T00:00:03.500Z"
    detail = eng.get_trace_detail("t-b")
    parsed = json.loads(detail)
    assert list(parsed) == ["summary", "components", "llm_calls", "envelope"]
    assert parsed["summary"] == json.loads(summary)
    assert parsed["llm_calls"] == []
    assert [c["event_type"] for c in parsed["components"]] == ["THOUGHT_START", "ACTION_RESULT"]
    assert '"payload":{"a":2,"b":1}' in detail
    assert parsed["envelope"]["signature_key_id"] == "key-1"


def test_listing_pages_match_the_grouped_listing_computed_by_hand(pg_dsn):
    # Traces with tied starts, several events at their first instant, events
    # outside the window and of other agents: every page, walked with several
    # page sizes and filters, lists what grouping the matching events gives.
    eng, db = orvan_persist.Engine(pg_dsn, "read-key"), RawDb(pg_dsn)
    rng = random.Random(11)
    base = datetime(2024, 1, 1, tzinfo=timezone.utc)
    rows = []
    for t in range(60):
        trace = f"t{rng.randrange(1000):03d}-{t}"
        start = rng.choice([0, 0, 5, 10, 10, 10, 20]) + rng.randrange(40)
        for k in range(rng.randrange(1, 5)):
            at = base + timedelta(seconds=start + rng.choice([0, 0, 3, 30]))
            agent = rng.choice(["Ada", "Ada", "Bob"])
            score = rng.choice([0.25, 0.5, 1.0])
            event_type = ["THOUGHT_START", "DMA_RESULTS", "ACTION_RESULT", "ROUND_COMPLETE"][k]
            rows.append((trace, at, agent, score))
            add_event(db, trace, event_type, at.isoformat(), json.dumps({"csdma_plausibility_score": score}),
                      agent_name=agent)

    def expected(keep):
        groups = {}
        for trace, at, agent, _ in rows:
            if keep(at, agent):
                lo, hi = groups.get(trace, (at, at))
                groups[trace] = (min(lo, at), max(hi, at))
        return sorted(((lo, tr, hi) for tr, (lo, hi) in groups.items()), reverse=True)

    window = {"since": (base + timedelta(seconds=12)).isoformat(), "until": (base + timedelta(seconds=50)).isoformat()}
    cases = [
        ({}, lambda at, agent: True),
        ({"agent_name": "Bob"}, lambda at, agent: agent == "Bob"),
        ({"time_window": window}, lambda at, agent: base + timedelta(seconds=12) <= at < base + timedelta(seconds=50)),
    ]
    for filt, keep in cases:
        want = [(tr, lo, hi) for lo, tr, hi in expected(keep)]
        for limit in (1, 7, 200):
            got, cursor = [], None
            while True:
                page = json.loads(eng.list_trace_summaries(json.dumps(filt), cursor, limit))
                got += [(s["trace_id"], parse_ts(s["started_at"]), parse_ts(s["completed_at"]))
                        for s in page["items"]]
                if page["next_cursor"] is None:
                    break
                cursor = json.dumps(page["next_cursor"])
            assert got == want, (filt, limit)
