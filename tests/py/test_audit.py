"""Audit log methods: canonical bytes for hashing and signing, and the
verified append of signed entries, on both backends."""
import base64
import hashlib
import json
import uuid

import pytest

import orvan_persist as o
from audit_entries import actor, actor_id, canonical, seal


def _seed(tmp_path, name, fill):
    p = tmp_path / name
    p.write_bytes(bytes([fill]) * 32)
    return str(p)


def _engine(dsn, tmp_path, pqc=False):
    kw = dict(local_key_id="actor", local_key_path=_seed(tmp_path, "ed.seed", 3), pqc_sweep_on_init=False)
    if pqc:
        kw.update(local_pqc_key_id="pq", local_pqc_key_path=_seed(tmp_path, "pq.seed", 4))
    return o.Engine(dsn, "k", **kw)


def _entry(e, tenant, seq, prev, **over):
    """A correctly hashed and signed entry, built the way a caller does (the
    actor is the engine's local key: the same seed)."""
    priv = actor(3)
    entry = {
        "entry_id": str(uuid.uuid4()), "sequence_number": seq, "tenant_id": tenant,
        "actor_id": actor_id(priv), "action_type": "system_event", "subject_kind": "config",
        "subject_id": "s-1", "payload": {"b": 1, "a": [1, 2], "note": "Zoë"},
        "prev_hash": base64.b64encode(prev).decode(), "entry_hash": "",
        "recorded_at": "2024-05-01T12:00:00.250Z", "signature": "",
    }
    entry.update(over)
    digest = seal(priv, entry)
    return entry, digest


def test_canonical_forms(sqlite_dsn, tmp_path):
    e = _engine(sqlite_dsn, tmp_path)
    entry, digest = _entry(e, "t", 1, bytes(32))
    assert actor_id(actor(3)) == e.local_public_key_b64()
    for_hash = e.audit_canonicalize_for_hash(json.dumps(entry))
    assert isinstance(for_hash, bytes)
    assert for_hash == canonical(entry) and hashlib.sha256(for_hash).digest() == digest
    assert e.audit_canonicalize_for_signing(json.dumps(entry)) == canonical(entry, for_hash=False)
    assert b'"entry_hash":""' in for_hash and b"signature" not in for_hash
    assert b"Zo\\u00eb" in for_hash
    assert for_hash.startswith(b'{"action_type":"system_event","actor_id":')
    for_sig = e.audit_canonicalize_for_signing(json.dumps(entry))
    assert ('"entry_hash":"%s"' % base64.b64encode(digest).decode()).encode() in for_sig
    # The offset is folded into UTC and the fraction written by the 3/6/9 rule.
    shifted = dict(entry, recorded_at="2024-05-01T14:00:00.500000+02:00")
    assert b'"recorded_at":"2024-05-01T12:00:00.500Z"' in e.audit_canonicalize_for_hash(json.dumps(shifted))
    for bad in ["{}", json.dumps(dict(entry, sequence_number=1.0)), json.dumps(dict(entry, prev_hash="AAAA="))]:
        with pytest.raises(ValueError, match="^AuditEntry JSON decode: "):
            e.audit_canonicalize_for_hash(bad)
    with pytest.raises(TypeError):
        e.audit_canonicalize_for_signing(b"{}")


def test_record_entry_chain(dsn, tmp_path):
    e = _engine(dsn, tmp_path, pqc=True)
    prev = bytes(32)
    for seq in (1, 2, 3):
        entry, prev = _entry(e, "tenant-a", seq, prev)
        assert e.audit_record_entry(json.dumps(entry)) is None
    last = json.dumps(entry)
    # A resend of a stored entry (as after a commit whose connection was
    # lost) meets the chain rules: nothing is stored twice, and the listing
    # tells the caller its entry is stored.
    with pytest.raises(o.Permanent, match="^chain integrity: sequence gap: expected 4 but got 3$"):
        e.audit_record_entry(last)
    listed = json.loads(e.audit_list_entries('{"tenant_id":"tenant-a"}', None, 10))["items"]
    assert [x["entry_id"] for x in listed].count(entry["entry_id"]) == 1 and len(listed) == 3
    skip, _ = _entry(e, "tenant-a", 5, prev)
    with pytest.raises(o.Permanent, match="^chain integrity: sequence gap: expected 4 but got 5$"):
        e.audit_record_entry(json.dumps(skip))
    wrong_prev, _ = _entry(e, "tenant-a", 4, bytes(32))
    with pytest.raises(o.Permanent, match="^chain integrity: prev_hash mismatch at sequence 4 for tenant tenant-a$"):
        e.audit_record_entry(json.dumps(wrong_prev))
    tampered = dict(skip, sequence_number=4, prev_hash=base64.b64encode(prev).decode())
    with pytest.raises(o.Permanent, match="^chain integrity: entry_hash mismatch"):
        e.audit_record_entry(json.dumps(tampered))
    forged, _ = _entry(e, "tenant-b", 1, bytes(32))
    forged["signature"] = base64.b64encode(bytes(64)).decode()
    with pytest.raises(o.Permanent, match="^signature: "):
        e.audit_record_entry(json.dumps(forged))
    with pytest.raises(ValueError, match="^AuditEntry decode: "):
        e.audit_record_entry("{}")


ENTRY_UUID = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"


def test_an_entry_id_is_one_uuid_in_one_spelling_on_both_backends(dsn, tmp_path):
    """The signature covers the entry id's text, so the stored text must be
    the one text a UUID reads back as: other texts are refused alike."""
    e = _engine(dsn, tmp_path, pqc=True)
    for bad, message in [("entry-1", "entry_id parse: "), ("", "entry_id parse: "),
                         (ENTRY_UUID + "0", "entry_id parse: "),
                         (ENTRY_UUID.upper(), "entry_id must be lower-case hyphenated UUID text, got "),
                         ("{%s}" % ENTRY_UUID, "entry_id must be lower-case hyphenated UUID text, got "),
                         (ENTRY_UUID.replace("-", ""), "entry_id must be lower-case hyphenated UUID text, got ")]:
        entry, _ = _entry(e, "c", 1, bytes(32), entry_id=bad)
        with pytest.raises(o.Permanent, match="^invalid argument: " + message):
            e.audit_record_entry(json.dumps(entry))
    assert json.loads(e.audit_list_entries('{"tenant_id":"c"}', None, 10))["items"] == []
    entry, _ = _entry(e, "c", 1, bytes(32), entry_id=ENTRY_UUID)
    e.audit_record_entry(json.dumps(entry))
    assert json.loads(e.audit_list_entries('{"tenant_id":"c"}', None, 10))["items"] == [entry]


def test_an_entry_hashed_over_a_time_spelt_otherwise_is_refused_naming_it(dsn, tmp_path):
    """An entry is hashed and signed over its time as the engine writes it;
    one hashed over another spelling is refused naming recorded_at, whatever
    its digits, not as a broken chain, and nothing is stored."""
    e = _engine(dsn, tmp_path, pqc=True)
    why = {True: "must be whole microseconds (it is stored so), got ",
           False: "must be signed as the engine writes it, "}
    for sent, finer in [("2024-05-01T12:00:00.1234561Z", True), ("2024-05-01T12:00:00.1234567891Z", True),
                        ("2024-05-01T12:00:00.123456789Z", True), ("2024-05-01T12:00:00.500000Z", False),
                        ("2024-05-01T14:00:00.25+02:00", False)]:
        entry, _ = _entry(e, "c", 1, bytes(32), recorded_at=sent)
        with pytest.raises(o.Permanent) as info:
            e.audit_record_entry(json.dumps(entry))
        assert info.value.args[0].startswith("invalid argument: recorded_at " + why[finer]), sent
        assert info.value.args[0].endswith("got " + sent)
    assert json.loads(e.audit_list_entries('{"tenant_id":"c"}', None, 10))["items"] == []
    # Hashed and signed over the engine's form, the same instant is taken
    # however it is sent.
    entry, _ = _entry(e, "c", 1, bytes(32), recorded_at="2024-05-01T12:00:00.500Z")
    e.audit_record_entry(json.dumps(dict(entry, recorded_at="2024-05-01T12:00:00.500000Z")))
    assert json.loads(e.audit_list_entries('{"tenant_id":"c"}', None, 10))["items"] == [entry]


def test_record_entry_backend_differences(dsn, tmp_path):
    e = _engine(dsn, tmp_path)
    custom, _ = _entry(e, "c", 1, bytes(32), action_type="custom_event", entry_id=ENTRY_UUID)
    if dsn.startswith("postgres"):
        checked, _ = _entry(e, "c", 1, bytes(32), action_type="custom_event")
        with pytest.raises(o.Permanent, match="^invalid argument: record_entry insert CHECK: "):
            _engine(dsn, tmp_path, pqc=True).audit_record_entry(json.dumps(checked))
        # A local identity without its post-quantum key cannot sign the tree
        # head: the entry is refused before anything is stored, and the
        # refusal is not the merkle kind that marks a committed entry, so the
        # caller sends the same entry again once the engine has both keys.
        ok, h1 = _entry(e, "c", 1, bytes(32))
        with pytest.raises(o.Permanent, match=r"^invalid argument: PQC local not configured \(set pqc_key_id \+ "
                                              r"pqc_key_path\): tree heads cannot be signed, nothing was stored$"):
            e.audit_record_entry(json.dumps(ok))
        assert json.loads(e.audit_list_entries('{"tenant_id":"c"}', None, 10))["items"] == []
        full = _engine(dsn, tmp_path, pqc=True)
        full.audit_record_entry(json.dumps(ok))
        assert json.loads(full.current_sth("c"))["tree_size"] == 1
        assert json.loads(e.audit_list_entries('{"tenant_id":"c"}', None, 10))["items"] == [ok]
    else:
        assert e.audit_record_entry(json.dumps(custom)) is None
        again, _ = _entry(e, "d", 1, bytes(32), entry_id=ENTRY_UUID)
        with pytest.raises(o.Conflict, match="^conflict: audit record insert: "):
            e.audit_record_entry(json.dumps(again))


def test_an_engine_without_local_identity_stores_entries_without_leaves(dsn, tmp_path):
    # The tenant's log then counts leaves, not chain entries (SQLite's
    # audit_record_entry writes no leaf on any engine).
    bare = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    keyed = _engine(dsn, tmp_path, pqc=True)
    first, h1 = _entry(keyed, "m", 1, bytes(32))
    bare.audit_record_entry(json.dumps(first))
    assert keyed.current_sth("m") is None
    second, _ = _entry(keyed, "m", 2, h1)
    keyed.audit_record_entry(json.dumps(second))
    sth = keyed.current_sth("m")
    assert (json.loads(sth)["tree_size"] if sth else 0) == (1 if dsn.startswith("postgres") else 0)
    assert len(json.loads(keyed.audit_list_entries('{"tenant_id":"m"}', None, 10))["items"]) == 2


def test_recorded_trust_grant_entry_is_projected_into_the_grant_table(dsn, tmp_path):
    import rawdb

    e = _engine(dsn, tmp_path, pqc=True)
    grantee = e.register_federation_key("agent", "agent-ref")
    # The granter is the entry's actor, which must be a directory key too.
    db = rawdb.RawDb(dsn)
    ts = "2024-01-01T00:00:00+00:00"
    granter = e.local_public_key_b64()
    db.run("INSERT INTO {p}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
           "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
           "scrub_timestamp, persist_row_hash) VALUES (?, ?, 'hybrid', 'agent', 'granter', ?, '{}', ?, 'sig', ?, ?, 'h')",
           (granter, granter, ts, b"\0", granter, ts))
    db.conn.close()
    entry, _ = _entry(e, "tenant-g", 1, bytes(32), subject_kind="trust_grant",
                      payload={"grantee_key": grantee, "purpose": "technical", "scope": "s", "rationale": "r"})
    e.audit_record_entry(json.dumps(entry))
    found = e.lookup_trust_grant(grantee, "technical", "s")
    assert found is not None and grantee in found
