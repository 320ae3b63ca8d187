"""Incident methods: record with deduplication, transitions, listing, correlation lookup."""
import json
import random
import string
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


@pytest.mark.parametrize("severity", [5, True, ["high"], None, 1.5, -0.0, [], 0])
def test_a_severity_neither_name_nor_one_member_object_is_expected_value(engine, severity):
    # Where the value starts in the text: the refusal names that column.
    record = incident(severity=severity)
    column = record.index('"severity": ') + len('"severity": ') + 1
    with pytest.raises(ValueError) as ei:
        engine.incident_record(record)
    assert ei.value.args == (f"Incident decode: expected value at line 1 column {column}",)
    if severity is not None:  # a null filter member is an absent one
        query = json.dumps({"tenant_id": "t1", "severity": severity})
        column = query.index('"severity": ') + len('"severity": ') + 1
        with pytest.raises(ValueError) as ei:
            engine.incident_list(query, None, 5)
        assert ei.value.args == (f"IncidentFilter decode: expected value at line 1 column {column}",)
    assert json.loads(engine.incident_list('{"tenant_id": "t1"}', None, 5)) == {"items": []}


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


def test_a_category_longer_than_an_index_row_is_kept_and_listed_apart_from_one_sharing_its_start(engine):
    # Random characters, which do not compress: a tenant as long as one may
    # be, and categories whose first 256 characters take four bytes each
    # (what an index of a tenant's incidents by category holds of them on
    # PostgreSQL), one of them thousands of bytes longer.
    rnd = random.Random(61)
    tenant = "".join(rnd.choices(string.ascii_lowercase, k=1024))
    start = "".join(chr(rnd.randint(0x20000, 0x2A6DF)) for _ in range(256))
    categories = [start + "".join(rnd.choices(string.ascii_lowercase, k=3000)), start + "b", start]
    recorded = {c: engine.incident_record(incident(tenant_id=tenant, category=c, correlation_keys=[]))
                for c in categories}
    for c in categories:
        page = json.loads(engine.incident_list(json.dumps({"tenant_id": tenant, "category": c}), None, 5))
        assert [(i["incident_id"], i["category"]) for i in page["items"]] == [(recorded[c], c)]


# ------------------------------------------------------------------ incident ids
# Ids with letters, so that a spelling in upper case sorts apart from the
# lower-case text.
IDS = ["0a" + "0" * 6 + "-0000-4000-8000-00000000000a", "0b" + "0" * 6 + "-0000-4000-8000-00000000000b",
       "0c" + "0" * 6 + "-0000-4000-8000-00000000000c"]


def test_an_incident_id_is_one_uuid_in_one_spelling_on_both_backends(engine):
    for bad in ["inc-1", "", IDS[0] + "0", "{" + IDS[0]]:
        with pytest.raises(o.Permanent, match="^invalid argument: incident_id parse: "):
            engine.incident_record(incident(incident_id=bad))
    assert json.loads(engine.incident_list('{"tenant_id":"t1"}', None, 10))["items"] == []
    # Any accepted spelling is stored, returned and listed in lower case.
    assert engine.incident_record(incident(incident_id="{%s}" % IDS[0].upper())) == IDS[0]
    [item] = json.loads(engine.incident_list('{"tenant_id":"t1"}', None, 10))["items"]
    assert item["incident_id"] == IDS[0]
    with pytest.raises(o.Permanent, match="^invalid argument: incident_id parse: "):
        engine.incident_record(incident(incident_id="inc-2", correlation_keys=["other"]))
    # A record that folds into an open incident keeps that one's id: its own
    # is not read.
    assert engine.incident_record(incident(incident_id="inc-3")) == IDS[0]

    # A text that spells no UUID names no incident; any spelling of a stored
    # id names it.
    for text in ["x", "", IDS[0] + "0"]:
        with pytest.raises(o.NotFound, match="^not found: incident_id "):
            engine.incident_transition(json.dumps({"incident_id": text, "new_state": "investigating"}))
    engine.incident_transition(json.dumps({"incident_id": IDS[0].upper(), "new_state": "investigating"}))
    engine.incident_transition(json.dumps({"incident_id": IDS[0].replace("-", ""), "new_state": "resolved",
                                           "resolution_notes": "ok"}))
    [item] = json.loads(engine.incident_list('{"tenant_id":"t1"}', None, 10))["items"]
    assert item["state"] == "resolved"


def test_a_cursor_id_is_read_alike_on_both_backends(engine):
    for i in IDS:
        engine.incident_record(incident(incident_id=i, correlation_keys=[]))
    ts = "2024-01-15T10:00:00Z"

    def after(last_id):
        cursor = json.dumps({"version": "v1", "last_ts": ts, "last_id": last_id})
        return [i["incident_id"] for i in json.loads(engine.incident_list('{"tenant_id":"t1"}', cursor, 10))["items"]]

    assert after(IDS[1]) == after(IDS[1].upper()) == after("{%s}" % IDS[1]) == [IDS[0]]
    # A text that spells no UUID is a position among the ids' texts.
    assert after("zz") == IDS[::-1]
    assert after("0b") == [IDS[0]]
    assert after("") == []


def test_incidents_stored_before_under_other_ids_still_read_sqlite(engine, dsn):
    """Rows an earlier release stored under the caller's text keep it: they
    list, page, correlate and move by exactly that text."""
    if dsn.startswith("postgres"):
        pytest.skip("PostgreSQL has always kept incident ids as UUIDs")
    import rawdb
    db = rawdb.RawDb(dsn)
    old = ["inc-legacy", IDS[1].upper(), IDS[2]]
    for text in old:
        engine.incident_record(incident(incident_id=IDS[0], correlation_keys=[text]))
        db.run("UPDATE rozerivir_incident_records SET incident_id = ?, persist_row_hash = ? WHERE incident_id = ?",
               (text, text, IDS[0]))
    seen, cursor = [], None
    for _ in range(5):  # three rows, a page each
        page = json.loads(engine.incident_list('{"tenant_id":"t1"}', cursor, 1))
        seen += [i["incident_id"] for i in page["items"]]
        if "next_cursor" not in page:
            break
        cursor = json.dumps(page["next_cursor"])
    assert seen == sorted(old, reverse=True)
    assert [r["incident_id"] for r in json.loads(engine.incident_correlate("t1", "inc-legacy"))] == ["inc-legacy"]
    for text in ["inc-legacy", IDS[1].upper()]:
        engine.incident_transition(json.dumps({"incident_id": text, "new_state": "investigating"}))
    with pytest.raises(o.NotFound):
        engine.incident_transition(json.dumps({"incident_id": IDS[1], "new_state": "investigating"}))
    states = {i["incident_id"]: i["state"] for i in
              json.loads(engine.incident_list('{"tenant_id":"t1"}', None, 10))["items"]}
    assert states == {"inc-legacy": "investigating", IDS[1].upper(): "investigating", IDS[2]: "open"}
    with pytest.raises(o.Permanent, match="^invalid argument: "):
        engine.incident_record(incident(incident_id=IDS[1].upper(), correlation_keys=[]))
