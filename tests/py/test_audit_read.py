"""Audit listing and chain re-verification through the Engine, on both backends."""
import base64
import json
import uuid

import pytest

import orvan_persist as o
from audit_entries import actor, actor_id, seal


def _engine(dsn, tmp_path):
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes([9]) * 32)
    pq = tmp_path / "pq.seed"
    pq.write_bytes(bytes([10]) * 32)
    return o.Engine(dsn, "k", local_key_id="actor", local_key_path=str(seed), local_pqc_key_id="pq",
                    local_pqc_key_path=str(pq), pqc_sweep_on_init=False)


def _chain(tenant, n, ids=None, at=None):
    """n signed entries of one chain; `ids` and one time `at` for all of them
    when given."""
    prev = bytes(32)
    out = []
    for seq in range(1, n + 1):
        entry = {
            "entry_id": ids[seq - 1] if ids else str(uuid.uuid4()), "sequence_number": seq, "tenant_id": tenant,
            "actor_id": actor_id(actor(9)), "action_type": "system_event", "subject_kind": "config",
            "subject_id": "s-%d" % seq, "payload": {"n": seq, "note": "Zoë"},
            "prev_hash": base64.b64encode(prev).decode(), "entry_hash": "",
            "recorded_at": at or "2024-05-01T12:00:%02d.250Z" % seq, "signature": "",
        }
        prev = seal(actor(9), entry)
        out.append(entry)
    return out


def _append_chain(e, tenant, n, **kw):
    out = _chain(tenant, n, **kw)
    for entry in out:
        e.audit_record_entry(json.dumps(entry))
    return out


def test_list_entries_pages_and_errors(dsn, tmp_path):
    e = _engine(dsn, tmp_path)
    entries = _append_chain(e, "t", 3)
    _append_chain(e, "other", 1)

    page = json.loads(e.audit_list_entries('{"tenant_id":"t"}', None, 4))
    assert [x["sequence_number"] for x in page["items"]] == [3, 2, 1]
    assert "next_cursor" not in page
    assert page["items"][0] == entries[2]  # read back exactly as appended

    first = json.loads(e.audit_list_entries(filter_json='["t"]', cursor_json=None, limit=3))
    cur = first["next_cursor"]
    assert list(cur) == ["version", "last_ts", "last_id"]
    assert cur == {"version": "v1", "last_ts": "2024-05-01T12:00:01.250Z", "last_id": entries[0]["entry_id"]}
    assert e.audit_list_entries('{"tenant_id":"t"}', json.dumps(cur), 3) == '{"items":[]}'

    two = json.loads(e.audit_list_entries('{"tenant_id":"t","recorded_after":"2024-05-01T14:00:02.25+02:00"}', None, 10))
    assert [x["sequence_number"] for x in two["items"]] == [3, 2]

    with pytest.raises(ValueError, match="^AuditFilter decode: "):
        e.audit_list_entries('{"action_type":"x"}', None, 1)
    with pytest.raises(ValueError, match="^AuditCursor decode: "):
        e.audit_list_entries('{"tenant_id":"t"}', '{"version":"v1","last_ts":"2024-05-01T12:00:00Z"}', 1)
    with pytest.raises(o.Permanent, match=r"^invalid argument: tenant_id is required \(AV-51 — no cross-tenant reads\)$"):
        e.audit_list_entries('{"tenant_id":""}', None, 0)
    with pytest.raises(o.Permanent, match=r"^invalid argument: limit must be in \[1, 10000\], got 10001$"):
        e.audit_list_entries('{"tenant_id":"t"}', None, 10001)
    with pytest.raises(o.Permanent, match="^invalid argument: AuditCursor version V1 unsupported"):
        e.audit_list_entries('{"tenant_id":"t"}', json.dumps(dict(cur, version="V1")), 1)
    with pytest.raises(TypeError, match="limit"):
        e.audit_list_entries('{"tenant_id":"t"}', None, "3")
    with pytest.raises(TypeError):
        e.audit_list_entries('{"tenant_id":"t"}', None)
    assert "v0.8.1 — List audit entries scoped to one tenant. Returns\n" in e.audit_list_entries.__doc__


def test_verify_chain(dsn, tmp_path):
    e = _engine(dsn, tmp_path)
    _append_chain(e, "t", 4)
    assert json.loads(e.audit_verify_chain("t", 1, None)) == {
        "tenant_id": "t", "from_sequence": 1, "to_sequence": 4, "entries_walked": 4, "outcome": {"outcome": "ok"}}
    assert e.audit_verify_chain(tenant_id="none", from_sequence=1, to_sequence=None) == (
        '{"tenant_id":"none","from_sequence":1,"to_sequence":0,"entries_walked":0,"outcome":{"outcome":"ok"}}')
    assert json.loads(e.audit_verify_chain("t", 2, 9))["entries_walked"] == 3
    with pytest.raises(o.Permanent, match=r"^invalid argument: to_sequence \(3\) < from_sequence \(5\)$"):
        e.audit_verify_chain("t", 5, 3)
    with pytest.raises(o.Permanent, match="^invalid argument: tenant_id must be non-empty$"):
        e.audit_verify_chain("", 0, None)
    with pytest.raises(TypeError, match="to_sequence"):
        e.audit_verify_chain("t", 1, "2")
    with pytest.raises(OverflowError):
        e.audit_verify_chain("t", 2**64, None)


# Ids with letters, so that a spelling in upper case sorts apart from the
# lower-case text.
IDS = ["0a" + "0" * 6 + "-0000-4000-8000-00000000000a", "0b" + "0" * 6 + "-0000-4000-8000-00000000000b",
       "0c" + "0" * 6 + "-0000-4000-8000-00000000000c"]
AT = "2024-05-01T12:00:00.250Z"


def _ids_after(e, tenant, last_id, limit=10):
    cursor = json.dumps({"version": "v1", "last_ts": AT, "last_id": last_id})
    return [x["entry_id"] for x in json.loads(e.audit_list_entries(json.dumps({"tenant_id": tenant}), cursor,
                                                                   limit))["items"]]


def test_a_cursor_id_is_read_alike_on_both_backends(dsn, tmp_path):
    e = _engine(dsn, tmp_path)
    _append_chain(e, "t", 3, ids=IDS, at=AT)
    assert _ids_after(e, "t", IDS[1]) == _ids_after(e, "t", IDS[1].upper()) == [IDS[0]]
    assert _ids_after(e, "t", "{%s}" % IDS[1]) == [IDS[0]]
    # A text that spells no UUID is a position among the ids' texts.
    assert _ids_after(e, "t", "zz") == IDS[::-1]
    assert _ids_after(e, "t", "0b") == [IDS[0]]
    assert _ids_after(e, "t", "") == []


def test_entries_stored_before_under_other_ids_still_read_sqlite(dsn, tmp_path):
    """Entries an earlier release stored under ids that are no lower-case UUID
    text still list, page and verify."""
    if dsn.startswith("postgres"):
        pytest.skip("PostgreSQL has always kept entry ids as UUIDs")
    import rawdb
    e = _engine(dsn, tmp_path)
    old = _chain("old", 3, ids=["entry-legacy", IDS[1].upper(), IDS[2]], at=AT)
    db = rawdb.RawDb(dsn)
    for x in old:
        db.run("INSERT INTO rozerivir_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, "
               "subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
               "signature_verified, persist_row_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
               (x["entry_id"], x["sequence_number"], x["tenant_id"], x["actor_id"], x["action_type"],
                x["subject_kind"], x["subject_id"], json.dumps(x["payload"], separators=(",", ":")),
                base64.b64decode(x["prev_hash"]), base64.b64decode(x["entry_hash"]),
                "2024-05-01T12:00:00.250000Z", x["signature"], x["actor_id"], x["signature"]))
    seen, cursor = [], None
    for _ in range(5):  # three rows, a page each
        page = json.loads(e.audit_list_entries('{"tenant_id":"old"}', cursor, 1))
        seen += page["items"]
        if "next_cursor" not in page:
            break
        cursor = json.dumps(page["next_cursor"])
    assert seen == sorted(old, key=lambda x: x["entry_id"], reverse=True)
    assert json.loads(e.audit_verify_chain("old", 1, None))["outcome"] == {"outcome": "ok"}
