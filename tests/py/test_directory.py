"""Federation directory methods on both backends.

Records are built and signed here with `cryptography`, independently of the
engine's own signing code; row hashes are recomputed here from the rows as
the engine returns them.
"""
import base64
import hashlib
import json
import threading
import time
import uuid

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

import orvan_persist as o

DEPLOY = "deploy-key"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def b64(data):
    return base64.b64encode(data).decode()


def ed_key(n):
    return ed25519.Ed25519PrivateKey.from_private_bytes(bytes([n]) * 32)


def signed_scrub(envelope, signer):
    body = canonical(envelope)
    return {
        "original_content_hash": hashlib.sha256(body).hexdigest(),
        "scrub_signature_classical": b64(signer.sign(body)),
    }


def key_record(key_id, n=1, scrub_key_id=None, **extra):
    priv = ed_key(n)
    envelope = {"kind": "registration", "key": key_id, "n": 1.50}
    rec = {
        "key_id": key_id,
        "pubkey_ed25519_base64": b64(priv.public_key().public_bytes_raw()),
        "algorithm": "hybrid",
        "identity_type": "agent",
        "identity_ref": "ref-" + key_id,
        "valid_from": "2025-03-01T12:00:00Z",
        "registration_envelope": envelope,
        "scrub_key_id": scrub_key_id or key_id,
        "scrub_timestamp": "2025-03-01T12:00:00Z",
        "persist_row_hash": "",
        **signed_scrub(envelope, priv),
    }
    rec.update(extra)
    return json.dumps({"record": rec})


def attestation(att_id, by, about, asserted_at="2025-03-01T10:00:00Z", **extra):
    envelope = {"about": about, "by": by}
    rec = {
        "attestation_id": att_id,
        "attesting_key_id": by,
        "attested_key_id": about,
        "attestation_type": "vouches_for",
        "asserted_at": asserted_at,
        "attestation_envelope": envelope,
        "scrub_key_id": by,
        "scrub_timestamp": asserted_at,
        "persist_row_hash": "",
        **signed_scrub(envelope, ed_key(1)),
    }
    rec.update(extra)
    return json.dumps({"attestation": rec})


def revocation(rev_id, revoked, by, effective_at="2025-03-01T10:00:00Z", **extra):
    envelope = {"revoked": revoked}
    rec = {
        "revocation_id": rev_id,
        "revoked_key_id": revoked,
        "revoking_key_id": by,
        "revoked_at": "2025-03-01T09:00:00Z",
        "effective_at": effective_at,
        "revocation_envelope": envelope,
        "scrub_key_id": by,
        "scrub_timestamp": "2025-03-01T09:00:00Z",
        "persist_row_hash": "",
        **signed_scrub(envelope, ed_key(1)),
    }
    rec.update(extra)
    return json.dumps({"revocation": rec})


def row_hash(row):
    """persist_row_hash recomputed from a record as the engine returned it."""
    body = {k: v for k, v in row.items() if k != "persist_row_hash"}
    return hashlib.sha256(canonical(body)).hexdigest()


def uid(n):
    return str(uuid.UUID(int=n))


@pytest.fixture
def keys(tmp_path):
    """Seed files of a local identity with an ML-DSA-65 key."""
    ed = tmp_path / "local.seed"
    ed.write_bytes(bytes([7]) * 32)
    pq = tmp_path / "local_pqc.seed"
    pq.write_bytes(bytes([8]) * 32)
    return {"local_key_id": "self", "local_key_path": str(ed),
            "local_pqc_key_id": "self-pqc", "local_pqc_key_path": str(pq)}


def engine(dsn, keys=None, pqc=True, sweep_on_init=False):
    kw = {}
    if keys:
        kw = dict(keys)
        if not pqc:
            kw.pop("local_pqc_key_id")
            kw.pop("local_pqc_key_path")
    return o.Engine(dsn, DEPLOY, pqc_sweep_on_init=sweep_on_init, **kw)


def wait_for(predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def pqc_verifies(pub_b64, sig_b64, envelope, classical_b64):
    pub = mldsa.MLDSA65PublicKey.from_public_bytes(base64.b64decode(pub_b64))
    try:
        pub.verify(base64.b64decode(sig_b64), canonical(envelope) + base64.b64decode(classical_b64))
        return True
    except Exception:
        return False


def test_key_writes_reads_and_row_hashes(dsn):
    e = engine(dsn)
    text = key_record("k1", roles=["b", "a"])
    assert e.put_public_key(text) is None
    assert e.put_public_key(text) is None  # identical: silent no-op
    row = json.loads(e.lookup_public_key("k1"))
    assert list(row) == ["key_id", "pubkey_ed25519_base64", "algorithm", "identity_type", "identity_ref",
                         "valid_from", "registration_envelope", "original_content_hash",
                         "scrub_signature_classical", "scrub_key_id", "scrub_timestamp", "persist_row_hash",
                         "roles"]
    assert row["roles"] == ["b", "a"]
    assert row["persist_row_hash"] == row_hash(row)
    assert e.lookup_public_key("K1") is None
    assert json.loads(e.lookup_keys_for_identity("ref-k1")) == [row]
    assert e.lookup_keys_for_identity("nobody") == "[]"

    # A scrub key that names no stored key fails the insert on both backends
    # alike, as a backend failure of the insert.
    cases = [
        (key_record("k1", roles=["b"]), ValueError, "federation_conflict"),
        (key_record("k2", algorithm="Hybrid"), ValueError, "federation_invalid_argument"),
        (key_record("k2", original_content_hash="abc"), ValueError, "federation_invalid_argument"),
        (key_record("k2", scrub_key_id="nobody"), RuntimeError, "federation_backend"),
    ]
    for text, exc, token in cases:
        with pytest.raises(exc) as info:
            e.put_public_key(text)
        assert info.value.args == (token,)
    assert e.lookup_public_key("k2") is None

    with pytest.raises(ValueError, match=r"^SignedKeyRecord JSON decode: missing field `record` at line 1 column 2$"):
        e.put_public_key("{}")
    with pytest.raises(ValueError, match=r"^SignedKeyRecord JSON decode: "):
        e.put_public_key(text + " x")
    with pytest.raises(TypeError, match="signed_key_record_json"):
        e.put_public_key(text.encode())


def test_concurrent_identical_key_writes_all_succeed(dsn):
    e = engine(dsn)
    text = key_record("race")
    errors = []

    def put():
        try:
            e.put_public_key(text)
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            errors.append(exc)

    threads = [threading.Thread(target=put) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(json.loads(e.lookup_keys_for_identity("ref-race"))) == 1


def test_attestations_and_revocations(dsn):
    e = engine(dsn)
    e.put_public_key(key_record("a", 1))
    e.put_public_key(key_record("b", 2))
    e.put_attestation(attestation(uid(1), "a", "b", "2025-03-01T10:00:00Z", weight=0.25))
    e.put_attestation(attestation(uid(2), "a", "b", "2025-03-01T11:00:00Z", expires_at="2000-01-01T00:00:00Z"))
    listed = json.loads(e.list_attestations_for("b"))
    assert [a["attestation_id"] for a in listed] == [uid(2), uid(1)]
    assert listed[1]["weight"] == 0.25 and "weight" not in listed[0]
    assert all(a["persist_row_hash"] == row_hash(a) for a in listed)
    assert json.loads(e.list_attestations_by("a")) == listed
    assert e.list_attestations_by("b") == "[]"

    with pytest.raises(RuntimeError) as dup:
        e.put_attestation(attestation(uid(1), "a", "b"))
    assert dup.value.args == ("federation_backend",)
    with pytest.raises(ValueError) as fk:
        e.put_attestation(attestation(uid(3), "a", "ghost"))
    assert fk.value.args == ("federation_invalid_argument",)

    for n, at in ((4, "10:00"), (5, "12:00"), (6, "11:00")):
        e.put_revocation(revocation(uid(n), "b", "a", f"2025-03-01T{at}:00Z"))
    revs = json.loads(e.revocations_for("b"))
    assert [r["revocation_id"] for r in revs] == [uid(5), uid(6), uid(4)]
    assert all(r["persist_row_hash"] == row_hash(r) for r in revs)
    assert e.revocations_for("a") == "[]"
    with pytest.raises(ValueError) as fk:
        e.put_revocation(revocation(uid(7), "ghost", "a"))
    assert fk.value.args == ("federation_invalid_argument",)


def test_attach_methods_complete_a_row_once(dsn):
    e = engine(dsn)
    e.put_public_key(key_record("k"))
    e.put_attestation(attestation(uid(1), "k", "k"))
    e.put_revocation(revocation(uid(2), "k", "k"))

    assert e.attach_key_pqc_signature("k", "PUB", "SIG") is None
    row = json.loads(e.lookup_public_key("k"))
    assert (row["pubkey_ml_dsa_65_base64"], row["scrub_signature_pqc"]) == ("PUB", "SIG")
    assert "pqc_completed_at" in row and row["persist_row_hash"] == row_hash(row)

    missing = uid(99)
    cases = [
        (lambda: e.attach_key_pqc_signature("k", "P2", "S2"), "federation_conflict"),
        (lambda: e.attach_key_pqc_signature("", "P", "S"), "federation_invalid_argument"),
        (lambda: e.attach_attestation_pqc_signature(missing, "S"), "federation_invalid_argument"),
        (lambda: e.attach_revocation_pqc_signature(missing, "S"), "federation_invalid_argument"),
        # A text that is no UUID names no row either, on both backends.
        *((lambda t=t: e.attach_attestation_pqc_signature(t, "S"), "federation_invalid_argument")
          for t in ["not-a-uuid", "", uid(1) + "x", "{" + uid(1)]),
        *((lambda t=t: e.attach_revocation_pqc_signature(t, "S"), "federation_invalid_argument")
          for t in ["not-a-uuid", "", uid(2) + "x", "{" + uid(2)]),
    ]
    for call, token in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert info.value.args == (token,)
    assert json.loads(e.lookup_public_key("k"))["pubkey_ml_dsa_65_base64"] == "PUB"
    with pytest.raises(TypeError, match="scrub_signature_pqc"):
        e.attach_revocation_pqc_signature(uid(2), None)

    # Two racing attaches of one pending row: one winner, the loser conflicts.
    results = []
    barrier = threading.Barrier(2)

    def attach(sig):
        barrier.wait()
        try:
            results.append(e.attach_attestation_pqc_signature(uid(1), sig))
        except ValueError as exc:
            results.append(exc.args)

    threads = [threading.Thread(target=attach, args=(s,)) for s in ("S1", "S2")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results, key=str) == sorted([None, ("federation_conflict",)], key=str)
    att = json.loads(e.list_attestations_for("k"))[0]
    assert att["scrub_signature_pqc"] in ("S1", "S2") and att["persist_row_hash"] == row_hash(att)


# ---------------------------------------------------------------- record ids

RECORD_UUID = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"
OTHER_SPELLINGS = [RECORD_UUID.upper(), "{%s}" % RECORD_UUID, "urn:uuid:" + RECORD_UUID,
                   RECORD_UUID.replace("-", "").upper()]

# Per record kind: its write, its attach, its listing and its id member.
RECORD_KINDS = {
    "attestation": (lambda e, i: e.put_attestation(attestation(i, "k", "k")),
                    lambda e, i, sig: e.attach_attestation_pqc_signature(i, sig),
                    lambda e: json.loads(e.list_attestations_for("k")), "attestation_id", "federation_attestations"),
    "revocation": (lambda e, i: e.put_revocation(revocation(i, "k", "k")),
                   lambda e, i, sig: e.attach_revocation_pqc_signature(i, sig),
                   lambda e: json.loads(e.revocations_for("k")), "revocation_id", "federation_revocations"),
}


@pytest.mark.parametrize("kind", RECORD_KINDS)
def test_a_record_id_is_one_uuid_in_one_spelling_on_both_backends(dsn, kind):
    put, attach, listed, id_name, _ = RECORD_KINDS[kind]
    e = engine(dsn)
    e.put_public_key(key_record("k"))
    for bad in ["att-1", "", RECORD_UUID + "0", "{" + RECORD_UUID, RECORD_UUID[:8] + "--" + RECORD_UUID[9:]]:
        with pytest.raises(ValueError) as info:
            put(e, bad)
        assert info.value.args == ("federation_invalid_argument",)
    assert listed(e) == []
    # A spelling other than the lower-case one is stored as that one, and the
    # row hash covers the id as it reads back.
    put(e, OTHER_SPELLINGS[0])
    [row] = listed(e)
    assert row[id_name] == RECORD_UUID and row["persist_row_hash"] == row_hash(row)
    for spelling in [RECORD_UUID] + OTHER_SPELLINGS:
        with pytest.raises(RuntimeError) as dup:
            put(e, spelling)
        assert dup.value.args == ("federation_backend",)
    # Any spelling names the row for an attach.
    assert attach(e, OTHER_SPELLINGS[1], "SIG") is None
    [row] = listed(e)
    assert row["scrub_signature_pqc"] == "SIG" and row["persist_row_hash"] == row_hash(row)


def test_record_ids_stored_before_keep_their_text_sqlite(dsn, keys):
    """Rows an earlier release stored under the caller's text (no UUID, or
    another spelling of one) still list, verify and complete, named by
    exactly that text."""
    if dsn.startswith("postgres"):
        pytest.skip("PostgreSQL has always kept these ids as UUIDs")
    import rawdb
    writer = engine(dsn, keys, pqc=False)
    writer.put_public_key(key_record("k"))
    old_texts = ["rec-legacy", RECORD_UUID.upper()]
    db = rawdb.RawDb(dsn)
    for put, _, listed, id_name, table in RECORD_KINDS.values():
        for n, text in enumerate(old_texts):
            put(writer, uid(n + 1))
            [row] = [r for r in listed(writer) if r[id_name] == uid(n + 1)]
            row[id_name] = text
            db.run(f"UPDATE {table} SET {id_name} = ?, persist_row_hash = ? WHERE {id_name} = ?",
                   (text, row_hash(row), uid(n + 1)))
    del writer

    e = engine(dsn, keys)
    for put, attach, listed, id_name, _ in RECORD_KINDS.values():
        rows = listed(e)
        assert sorted(r[id_name] for r in rows) == sorted(old_texts)
        assert all(r["persist_row_hash"] == row_hash(r) for r in rows)
        # A write of such a text is refused as it was (no UUID) or as the
        # repeat it is; another spelling does not name the old row.
        with pytest.raises(ValueError):
            put(e, "rec-legacy")
        with pytest.raises(RuntimeError):
            put(e, RECORD_UUID.upper())
        with pytest.raises(ValueError, match="^federation_invalid_argument$"):
            attach(e, RECORD_UUID, "SIG")
        assert attach(e, "rec-legacy", "SIG") is None
    # The sweep completes the rest by the ids it lists.
    report = e.run_pqc_sweep()
    assert report["by_table"]["federation_attestations"] == {"scanned": 1, "signed": 1, "failed": 0}
    assert report["by_table"]["federation_revocations"] == {"scanned": 1, "signed": 1, "failed": 0}
    for _, _, listed, _, _ in RECORD_KINDS.values():
        rows = listed(e)
        assert all("pqc_completed_at" in r and r["persist_row_hash"] == row_hash(r) for r in rows)


def test_writes_complete_in_the_background(dsn, keys):
    e = engine(dsn, keys)
    assert e.register_federation_key("agent", "me", None, '{"b": 2, "a": 1}', ["signer"]) == "self"
    e.put_public_key(key_record("other", 2))
    e.put_attestation(attestation(uid(1), "self", "other"))
    e.put_revocation(revocation(uid(2), "other", "self"))

    def completed():
        own = json.loads(e.lookup_public_key("self"))
        att = json.loads(e.list_attestations_for("other"))[0]
        rev = json.loads(e.revocations_for("other"))[0]
        return all("pqc_completed_at" in r for r in (own, att, rev))

    assert wait_for(completed)
    own = json.loads(e.lookup_public_key("self"))
    assert own["original_content_hash"] == hashlib.sha256(b'{"a":1,"b":2}').hexdigest()
    assert own["roles"] == ["signer"] and own["persist_row_hash"] == row_hash(own)
    ed_pub = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(own["pubkey_ed25519_base64"]))
    ed_pub.verify(base64.b64decode(own["scrub_signature_classical"]), b'{"a":1,"b":2}')
    assert pqc_verifies(own["pubkey_ml_dsa_65_base64"], own["scrub_signature_pqc"], {"a": 1, "b": 2},
                        own["scrub_signature_classical"])
    att = json.loads(e.list_attestations_for("other"))[0]
    assert pqc_verifies(own["pubkey_ml_dsa_65_base64"], att["scrub_signature_pqc"], att["attestation_envelope"],
                        att["scrub_signature_classical"])
    assert att["persist_row_hash"] == row_hash(att)
    # Another identity's key row is not given the engine's ML-DSA-65 key.
    other = json.loads(e.lookup_public_key("other"))
    assert "pqc_completed_at" not in other and "pubkey_ml_dsa_65_base64" not in other

    with pytest.raises(ValueError) as again:
        e.register_federation_key("agent", "me")
    assert again.value.args == ("federation_conflict",)


def test_register_federation_key_arguments(dsn, keys):
    e = engine(dsn, keys, pqc=False)
    with pytest.raises(TypeError, match="roles"):
        e.register_federation_key("agent", "me", roles="signer")
    with pytest.raises(ValueError, match=r"^valid_until must be ISO-8601 \(got 2025-01-01\): premature end of input$"):
        e.register_federation_key("agent", "me", "2025-01-01")
    with pytest.raises(ValueError, match=r"^registration_envelope JSON decode: "):
        e.register_federation_key("agent", "me", None, "{")
    assert e.register_federation_key("", "me", "2030-01-01 12:00:00+02:00") == "self"
    row = json.loads(e.lookup_public_key("self"))
    assert row["valid_until"] == "2030-01-01T10:00:00Z"
    assert row["registration_envelope"] == {} and "pqc_completed_at" not in row
    with pytest.raises(ValueError, match="^no local signing key configured"):
        engine(dsn).register_federation_key("agent", "me")


def test_sweep_counts(dsn, keys):
    writer = engine(dsn, keys, pqc=False)
    writer.register_federation_key("agent", "me")
    writer.put_public_key(key_record("other", 2))
    for n in range(5):
        writer.put_attestation(attestation(uid(n), "self", "other", f"2025-03-01T10:00:0{n}Z"))
    writer.put_revocation(revocation(uid(10), "other", "self", scrub_signature_classical="AAA"))
    with pytest.raises(ValueError, match=r"^no local PQC key configured \(pass local_pqc_key_id"):
        writer.run_pqc_sweep()
    del writer

    e = engine(dsn, keys)
    zero = {"scanned": 0, "signed": 0, "failed": 0}
    assert e.run_pqc_sweep(0) == {**zero, "by_table": {"federation_keys": zero, "federation_attestations": zero,
                                                       "federation_revocations": zero}}
    assert e.run_pqc_sweep(-1)["scanned"] == 0  # a negative batch lists nothing on either backend
    with pytest.raises(TypeError):
        e.run_pqc_sweep(None)

    first = e.run_pqc_sweep(batch_size=2)
    assert first["by_table"] == {"federation_keys": {"scanned": 1, "signed": 1, "failed": 0},
                                 "federation_attestations": {"scanned": 2, "signed": 2, "failed": 0},
                                 "federation_revocations": {"scanned": 1, "signed": 0, "failed": 1}}
    assert (first["scanned"], first["signed"], first["failed"]) == (4, 3, 1)
    signed = [a["attestation_id"] for a in json.loads(e.list_attestations_for("other")) if "pqc_completed_at" in a]
    assert sorted(signed) == [uid(0), uid(1)]
    assert e.run_pqc_sweep(2)["signed"] == 2
    assert e.run_pqc_sweep(2)["signed"] == 1
    last = e.run_pqc_sweep(2)
    assert (last["scanned"], last["signed"], last["failed"]) == (1, 0, 1)  # only the row that cannot be signed
    assert "pqc_completed_at" not in json.loads(e.lookup_public_key("other"))
    for a in json.loads(e.list_attestations_for("other")):
        assert a["persist_row_hash"] == row_hash(a)


def test_another_agents_key_under_own_key_id_is_never_completed(dsn, keys):
    # Another agent's Ed25519 key stored under the engine's key id: neither
    # the completion after the write nor the sweep gives it the engine's
    # ML-DSA-65 key.
    e = engine(dsn, keys)
    e.put_public_key(key_record("self", 2))
    e.put_attestation(attestation(uid(1), "self", "self"))
    assert wait_for(lambda: "pqc_completed_at" in json.loads(e.list_attestations_for("self"))[0])
    assert e.run_pqc_sweep()["by_table"]["federation_keys"]["scanned"] == 0
    row = json.loads(e.lookup_public_key("self"))
    assert row["pubkey_ed25519_base64"] == b64(ed_key(2).public_key().public_bytes_raw())
    assert "pqc_completed_at" not in row and "pubkey_ml_dsa_65_base64" not in row


def test_startup_sweep(dsn, keys):
    writer = engine(dsn, keys, pqc=False)
    writer.register_federation_key("agent", "me")
    writer.put_attestation(attestation(uid(1), "self", "self"))
    del writer

    e = engine(dsn, keys, sweep_on_init=True)
    done = lambda: "pqc_completed_at" in json.loads(e.list_attestations_for("self"))[0]  # noqa: E731
    if dsn.startswith("sqlite"):
        time.sleep(0.5)
        assert not done()  # the start-up sweep runs on PostgreSQL only
    else:
        assert wait_for(done)
        assert "pqc_completed_at" in json.loads(e.lookup_public_key("self"))
