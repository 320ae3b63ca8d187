"""Incident methods: record with deduplication, transitions, listing, correlation lookup."""
import json
import uuid

import pytest

import orvan_persist as o


@pytest.fixture
def engine(dsn):
    return o.Engine(dsn, "incident-test-key", pqc_sweep_on_init=False)


def incident(**over):
    rec = {
        "incident_id": str(uuid.uuid4()),
        "tenant_id": "t1",
        "severity": "high",
        "category": "service_failure",
        "title": "db down",
        "correlation_keys": ["host:a"],
        "state": "open",
        "first_seen_at": "2024-01-15T10:00:00Z",
        "last_seen_at": "2024-01-15T10:00:00Z",
        "occurrences": 1,
    }
    rec.update(over)
    return json.dumps(rec)


def test_record_dedup_and_list_round_trip(engine):
    first = json.loads(incident(description=None, line_number=42, filename="x.py"))
    assert engine.incident_record(json.dumps(first)) == first["incident_id"]
    # Same tenant, category and a shared key: folded into the first one.
    assert engine.incident_record(incident(correlation_keys=["other", "host:a"], severity="low")) == first["incident_id"]

    page = json.loads(engine.incident_list(json.dumps({"tenant_id": "t1"}), None, 10))
    assert "next_cursor" not in page
    [item] = page["items"]
    assert item["occurrences"] == 2
    assert item["severity"] == "high"
    assert "description" not in item and item["line_number"] == 42
    assert list(item)[:3] == ["incident_id", "tenant_id", "severity"]

    refs = json.loads(engine.incident_correlate("t1", "host:a"))
    assert [r["incident_id"] for r in refs] == [first["incident_id"]]
    assert list(refs[0]) == ["incident_id", "severity", "category", "state", "last_seen_at"]
    assert json.loads(engine.incident_correlate(tenant_id="t1", key="HOST:A")) == []


def test_transitions_and_errors(engine):
    rec = json.loads(incident())
    engine.incident_record(json.dumps(rec))
    iid = rec["incident_id"]
    assert engine.incident_transition(json.dumps({"incident_id": iid, "new_state": "investigating"})) is None

    with pytest.raises(o.Permanent, match=r"^invalid argument: resolution_notes required for transition to Closed$"):
        engine.incident_transition(json.dumps({"incident_id": iid, "new_state": "closed"}))
    engine.incident_transition(json.dumps({"incident_id": iid, "new_state": "resolved", "resolution_notes": "ok"}))
    with pytest.raises(o.Permanent, match="^invalid transition: Resolved → Investigating is not a legal forward"):
        engine.incident_transition(json.dumps({"incident_id": iid, "new_state": "investigating"}))
    with pytest.raises(o.NotFound, match="^not found: incident_id "):
        engine.incident_transition(json.dumps({"incident_id": str(uuid.uuid4()), "new_state": "investigating"}))

    [item] = json.loads(engine.incident_list(json.dumps({"tenant_id": "t1", "state": "resolved"}), None, 5))["items"]
    assert item["resolution_notes"] == "ok" and item["resolved_at"].endswith("Z")
    # A resolved incident absorbs nothing: a matching record inserts a row.
    new = json.loads(incident())
    assert engine.incident_record(json.dumps(new)) == new["incident_id"]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda e: e.incident_record("{}"), ValueError, "^Incident decode: missing field `incident_id`"),
        (lambda e: e.incident_record(incident(severity="HIGH")), ValueError, "unknown variant `HIGH`"),
        (lambda e: e.incident_record(incident(title="")), o.Permanent, "^invalid argument: title required$"),
        (lambda e: e.incident_record(incident(state="closed")), o.Permanent,
         "initial state must be Open or Recurring, got Closed"),
        (lambda e: e.incident_transition('{"incident_id":"x"}'), ValueError,
         "^IncidentTransition decode: missing field `new_state`"),
        (lambda e: e.incident_list("{}", "{", 0), ValueError, "^IncidentFilter decode: missing field `tenant_id`"),
        (lambda e: e.incident_list('{"tenant_id":"t"}', "", 5), ValueError, "^IncidentCursor decode: "),
        (lambda e: e.incident_list('{"tenant_id":"t"}', None, 10001), o.Permanent,
         r"^invalid argument: limit must be in \[1, 10000\], got 10001$"),
        (lambda e: e.incident_list('{"tenant_id":"t"}', '{"version":"v2","last_ts":"2024-01-01T00:00:00Z","last_id":"x"}', 5),
         o.Permanent, "^invalid argument: IncidentCursor version v2 unsupported$"),
        (lambda e: e.incident_correlate("", ""), o.Permanent, "^invalid argument: tenant_id required$"),
        (lambda e: e.incident_correlate("t", None), TypeError, "key"),
        (lambda e: e.incident_list('{"tenant_id":"t"}', 5), TypeError, "limit"),
    ],
)
def test_refusals(engine, call, exc, message):
    with pytest.raises(exc, match=message):
        call(engine)


def test_paging_with_cursor(engine):
    ids = []
    for minute in range(3):
        rec = json.loads(incident(correlation_keys=[], first_seen_at=f"2024-01-15T10:0{minute}:00Z"))
        ids.append(engine.incident_record(json.dumps(rec)))
    first = json.loads(engine.incident_list('{"tenant_id":"t1"}', None, 3))
    assert [i["incident_id"] for i in first["items"]] == ids[::-1]
    assert first["next_cursor"]["version"] == "v1"
    rest = json.loads(engine.incident_list('{"tenant_id":"t1"}', json.dumps(first["next_cursor"]), 3))
    assert rest == {"items": []}
