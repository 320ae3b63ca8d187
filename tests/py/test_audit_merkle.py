"""The transparency log behind audit appends and trust grants, checked from
outside on both backends: every head is verified with Python's
`cryptography`, every root is recomputed here from leaves built with Python's
`json` and `hashlib`, and every proof is checked with a verifier written here
from RFC 9162 (section 2.1.3.2 and 2.1.4.2)."""
import base64
import calendar
import contextlib
import datetime
import errno
import hashlib
import json
import os
import struct
import subprocess
import threading
import time
import uuid

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

import orvan_persist as o
import rawdb
from audit_entries import canonical


# --------------------------------------------------------------------------
# RFC 6962 / RFC 9162 reference, independent of the engine


def sha(b):
    return hashlib.sha256(b).digest()


def leaf_hash(data):
    return sha(b"\x00" + data)


def node(left, right):
    return sha(b"\x01" + left + right)


def mth(hashes):
    """Root over leaf hashes (32 zero bytes for none, as this log defines it)."""
    if not hashes:
        return bytes(32)
    if len(hashes) == 1:
        return hashes[0]
    k = 1 << ((len(hashes) - 1).bit_length() - 1)
    return node(mth(hashes[:k]), mth(hashes[k:]))


def verify_inclusion(index, size, leaf, path, root):
    if index >= size:
        return False
    fn, sn, r = index, size - 1, leaf
    for p in path:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            r = node(p, r)
            if not fn & 1:
                while not fn & 1 and fn != 0:
                    fn >>= 1
                    sn >>= 1
        else:
            r = node(r, p)
        fn >>= 1
        sn >>= 1
    return sn == 0 and r == root


def verify_consistency(first, second, first_root, second_root, proof):
    if first == second:
        return not proof and first_root == second_root
    if first == 0 or first > second or not proof:
        return False
    if first & (first - 1) == 0:
        proof = [first_root] + list(proof)
    fn, sn = first - 1, second - 1
    while fn & 1:
        fn >>= 1
        sn >>= 1
    fr = sr = proof[0]
    for c in proof[1:]:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            fr, sr = node(c, fr), node(c, sr)
            if not fn & 1:
                while not fn & 1 and fn != 0:
                    fn >>= 1
                    sn >>= 1
        else:
            sr = node(sr, c)
        fn >>= 1
        sn >>= 1
    return fr == first_root and sr == second_root and sn == 0


def test_reference_verifier_against_rfc6962_vectors():
    inputs = [b"", b"\x00", b"\x10", b"\x20\x21", b"\x30\x31", b"\x40\x41\x42\x43", bytes(range(0x50, 0x58)),
              bytes(range(0x60, 0x70))]
    roots = ["6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
             "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
             "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
             "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
             "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
             "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
             "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
             "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328"]
    h = [leaf_hash(x) for x in inputs]
    assert [mth(h[:n]).hex() for n in range(1, 9)] == roots
    # RFC 6962 section 2.1.3: the consistency proof of 3 within 7 leaves is
    # [h2, h3, MTH(h0..h1), MTH(h4..h6)]; a tampered element fails.
    proof = [h[2], h[3], mth(h[0:2]), mth(h[4:7])]
    assert verify_consistency(3, 7, mth(h[:3]), mth(h[:7]), proof)
    assert not verify_consistency(3, 7, mth(h[:3]), mth(h[:7]), proof[:-1] + [h[0]])
    # The audit path of leaf 3 in 7 leaves: [h2, MTH(h0..h1), MTH(h4..h6)].
    assert verify_inclusion(3, 7, h[3], [h[2], mth(h[0:2]), mth(h[4:7])], mth(h[:7]))
    assert not verify_inclusion(3, 7, h[3], [h[2], mth(h[0:2])], mth(h[:7]))


# --------------------------------------------------------------------------
# Heads, leaves and engines


def _seed(tmp_path, name, fill):
    p = tmp_path / name
    p.write_bytes(bytes([fill]) * 32)
    return str(p)


def _engine(dsn, tmp_path, pqc=True):
    kw = dict(local_key_id="me", local_key_path=_seed(tmp_path, "ed.seed", 21), pqc_sweep_on_init=False)
    if pqc:
        kw.update(local_pqc_key_id="pq", local_pqc_key_path=_seed(tmp_path, "pq.seed", 22))
    return o.Engine(dsn, "k", **kw)


def _add_key(dsn, key_id, pubkey, trusted_by=None, rel="direct", domains=None):
    """A directory row whose key id is not its public key."""
    db = rawdb.RawDb(dsn)
    ts = "2024-01-01T00:00:00+00:00"
    if not db.pg and domains is not None:
        domains = json.dumps(domains)
    db.run("INSERT INTO {p}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
           "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
           "scrub_timestamp, persist_row_hash, trust_type, trust_relationship, trust_domains, trusted_by) "
           "VALUES (?, ?, 'hybrid', 'agent', 'r', ?, '{}', ?, 'sig', ?, ?, 'h', ?, ?, ?, ?)",
           (key_id, pubkey, ts, b"\0", key_id, ts, "partnered", rel, domains, trusted_by))
    db.conn.close()


def _peer_pubkey(i):
    priv = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([100 + i]) * 32)
    return base64.b64encode(priv.public_key().public_bytes_raw()).decode()


@pytest.fixture
def eng(dsn, tmp_path):
    e = _engine(dsn, tmp_path)
    _add_key(dsn, "granter-key", e.local_public_key_b64())
    for i in range(3):
        _add_key(dsn, f"peer-{i}", _peer_pubkey(i))
    return e


def _instant(text):
    """(seconds, nanoseconds) of an RFC 3339 UTC text ending in Z."""
    assert text.endswith("Z")
    whole, _, frac = text[:-1].partition(".")
    secs = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
    return secs, int((frac + "000000000")[:9])


def verify_head(head, e):
    """Ed25519 over the signing bytes, ML-DSA-65 over those bytes followed by
    the Ed25519 signature; both keys are the engine's local identity."""
    sig = head["signature"]
    assert sig["classical"]["algorithm"] == "Ed25519" and sig["pqc"]["algorithm"] == "MlDsa65"
    ed_pub, ed_sig = bytes(sig["classical"]["public_key"]), bytes(sig["classical"]["signature"])
    pq_pub, pq_sig = bytes(sig["pqc"]["public_key"]), bytes(sig["pqc"]["signature"])
    assert base64.b64encode(ed_pub).decode() == e.local_public_key_b64()
    assert base64.b64encode(pq_pub).decode() == e.local_pqc_public_key_b64()
    log_id = head["log_id"].encode()
    secs, nanos = _instant(head["timestamp"])
    msg = (struct.pack("<I", len(log_id)) + log_id + struct.pack("<Q", head["tree_size"]) + bytes(head["root_hash"])
           + struct.pack("<qI", secs, nanos))
    ed25519.Ed25519PublicKey.from_public_bytes(ed_pub).verify(ed_sig, msg)
    mldsa.MLDSA65PublicKey.from_public_bytes(pq_pub).verify(pq_sig, msg + ed_sig)


def entries_of(e, tenant):
    page = json.loads(e.audit_list_entries(json.dumps({"tenant_id": tenant}), None, 10000))
    return {x["sequence_number"]: x for x in page["items"]}


def leaf_hashes_of(dsn, e, tenant):
    """Leaf hashes in leaf order, each computed here from the audit entry the
    leaf stands for; checks one leaf per entry and each entry once."""
    db = rawdb.RawDb(dsn)
    rows = db.run("SELECT leaf_index, chain_event_id FROM {p}merkle_leaves WHERE tenant_id = ? ORDER BY leaf_index",
                  (tenant,))
    db.conn.close()
    entries = entries_of(e, tenant)
    assert [r[0] for r in rows] == list(range(len(rows)))
    assert sorted(r[1] for r in rows) == sorted(entries) == list(range(1, len(entries) + 1))
    for seq, entry in entries.items():
        assert base64.b64decode(entry["entry_hash"]) == sha(canonical(entry))
    return [leaf_hash(canonical(entries[r[1]])) for r in rows]


def stored_heads(dsn, tenant):
    db = rawdb.RawDb(dsn)
    rows = db.run("SELECT tree_size, root_hash, signed_at, signature_blob FROM {p}merkle_sth_log WHERE tenant_id = ? "
                  "ORDER BY tree_size", (tenant,))
    db.conn.close()
    out = []
    for size, root, signed_at, blob in rows:
        if not isinstance(signed_at, str):
            signed_at = signed_at.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        out.append({"log_id": "tenant:" + tenant, "tree_size": size, "root_hash": list(bytes(root)),
                    "timestamp": signed_at, "signature": json.loads(bytes(blob))})
    return out


def check_bundle(bundle_text, e, hashes):
    b = json.loads(bundle_text)
    head, proof = b["sth"], b["merkle_proof"]
    verify_head(head, e)
    n = head["tree_size"]
    assert bytes(head["root_hash"]) == mth(hashes[:n])
    leaf = leaf_hash(base64.b64decode(b["leaf_canonical_bytes"]))
    assert leaf == hashes[proof["entry_index"]] == bytes(proof["leaf_hash"])
    assert verify_inclusion(proof["entry_index"], n, leaf, [bytes(s[1]) for s in proof["siblings"]],
                            bytes(head["root_hash"]))
    assert bytes(proof["root"]) == bytes(head["root_hash"])


# --------------------------------------------------------------------------
# Tests


def test_64_grants_every_head_and_proof_verifies(dsn, eng):
    receipts = []
    for i in range(64):
        r = json.loads(eng.grant_trust("t", "peer-%d" % (i % 3), "technical", "s%d" % i, None, "Zoë"))
        verify_head(r["sth"], eng)
        assert r["tree_size_at_emit"] == r["sth"]["tree_size"] == i + 1
        receipts.append(r)
    hashes = leaf_hashes_of(dsn, eng, "t")
    for r in receipts:
        assert bytes(r["sth"]["root_hash"]) == mth(hashes[:r["tree_size_at_emit"]])
    head = json.loads(eng.current_sth("t"))
    verify_head(head, eng)
    assert head["tree_size"] == 64
    for h in stored_heads(dsn, "t"):
        verify_head(h, eng)
        assert bytes(h["root_hash"]) == mth(hashes[:h["tree_size"]])
    for r in receipts:
        check_bundle(eng.trust_grant_inclusion_proof(r["grant_id"]), eng, hashes)
    for new in range(1, 65):
        for old in range(1, new + 1):
            c = json.loads(eng.trust_grant_consistency_proof("t", old, new))
            assert verify_consistency(old, new, mth(hashes[:old]), mth(hashes[:new]),
                                      [bytes(x) for x in c["proof_hashes"]]), (old, new)
    # The rows name the directory's key ids, not the public key.
    grants = json.loads(eng.list_trust_grants("{}"))
    assert len(grants) == 64 and {g["granter_key"] for g in grants} == {"granter-key"}


def _python_entry(priv, tenant, seq, prev, raw=None, **over):
    """An audit entry hashed and signed here (json, hashlib, cryptography),
    as JSON text. `raw` maps placeholder strings of the payload to number
    texts that Python's json would not write (such as 1e2)."""
    entry = {"entry_id": str(uuid.uuid4()), "sequence_number": seq, "tenant_id": tenant,
             "actor_id": base64.b64encode(priv.public_key().public_bytes_raw()).decode(),
             "action_type": "system_event", "subject_kind": "config", "subject_id": "s",
             "payload": {"n": seq}, "prev_hash": base64.b64encode(prev).decode(), "entry_hash": "",
             "recorded_at": "2024-05-01T12:00:00.250Z", "signature": ""}
    entry.update(over)

    def text(d):
        out = json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
        for placeholder, number in (raw or {}).items():
            out = out.replace(json.dumps(placeholder), number)
        return out

    digest = sha(canonical(entry) if not raw else text(dict({k: v for k, v in entry.items() if k != "signature"},
                                                             entry_hash="")).encode())
    entry["entry_hash"] = base64.b64encode(digest).decode()
    entry["signature"] = base64.b64encode(
        priv.sign(text({k: v for k, v in entry.items() if k != "signature"}).encode())).decode()
    return text(entry)


def test_concurrent_appends_from_two_engines_lose_nothing(dsn, tmp_path, eng):
    """More threads than the pool has connections, two engines on one store,
    contending on a few tenants: every committed entry has exactly one leaf
    and every head signs the root of exactly its size."""
    other = _engine(dsn, tmp_path)
    engines = [eng, other]
    tenants = ["r0", "r1", "r2"]
    actor = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([77]) * 32)
    pg = dsn.startswith("postgres")
    errors, done = [], []

    def grant_worker(i):
        e, tenant, made = engines[i % 2], tenants[i % 3], 0
        while made < 2:
            try:
                e.grant_trust(tenant, "peer-%d" % (i % 3), "service", "w%d-%d" % (i, made), None, "")
                made += 1
            except ValueError as err:
                if str(err) not in ("audit_chain_integrity", "audit_conflict"):
                    raise

    def record_worker(i):
        # Appends entries built here; only PostgreSQL mirrors them into the log.
        e, tenant, made = engines[i % 2], tenants[i % 3], 0
        db = rawdb.RawDb(dsn)
        while made < 2:
            tail = db.run("SELECT sequence_number, entry_hash FROM rozerivir.audit_log WHERE tenant_id = ? "
                          "ORDER BY sequence_number DESC LIMIT 1", (tenant,))
            seq, prev = (tail[0][0] + 1, bytes(tail[0][1])) if tail else (1, bytes(32))
            try:
                e.audit_record_entry(_python_entry(actor, tenant, seq, prev))
                made += 1
            except o.Conflict:
                pass
            except o.Permanent as err:
                if not str(err).startswith("chain integrity: "):
                    raise

    def run(work, i):
        try:
            work(i)
            done.append(i)
        except Exception as err:  # noqa: BLE001 - reported below
            errors.append(repr(err))

    threads = [threading.Thread(target=run, args=(record_worker if pg and i % 4 == 3 else grant_worker, i))
               for i in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not errors
    assert len(done) == 40
    for tenant in tenants:
        hashes = leaf_hashes_of(dsn, eng, tenant)  # one leaf per committed entry
        heads = stored_heads(dsn, tenant)
        assert heads[-1]["tree_size"] == len(hashes)
        for h in heads:
            verify_head(h, eng)
            assert bytes(h["root_hash"]) == mth(hashes[:h["tree_size"]])
        grant = json.loads(other.list_trust_grants(json.dumps({"grantee_key": "peer-%d" % tenants.index(tenant)})))[0]
        check_bundle(other.trust_grant_inclusion_proof(grant["grant_id"]), eng, hashes)


@pytest.mark.parametrize("over, raw, refused_on", [
    (dict(recorded_at="2024-05-01T12:00:00.123456789Z"), None, ("sqlite", "postgres")),
    (dict(recorded_at="2024-05-01T12:00:00.000000100Z"), None, ("sqlite", "postgres")),
    (dict(entry_id=str(uuid.UUID(int=0xABCDEF)).upper()), None, ("sqlite", "postgres")),
    (dict(entry_id=uuid.UUID(int=0xABCDEF).hex), None, ("sqlite", "postgres")),
    # Numbers jsonb prints otherwise: stored as signed, and verify, on both.
    (dict(payload={"n": "#a"}), {"#a": "1e2"}, ()),
    (dict(payload={"a": [{"n": "#a"}]}), {"#a": "-0.00"}, ()),
    (dict(payload={"n": "#a"}), {"#a": "-0.0E+0"}, ()),
], ids=["nanoseconds", "100ns", "upper-uuid", "plain-uuid", "exponent", "negative-zero", "both"])
def test_entries_that_could_not_verify_are_refused(dsn, tmp_path, over, raw, refused_on):
    e = _engine(dsn, tmp_path)
    actor = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([78]) * 32)
    entry = _python_entry(actor, "v", 1, bytes(32), raw=raw, **over)
    if ("postgres" if dsn.startswith("postgres") else "sqlite") in refused_on:
        with pytest.raises(o.Permanent, match="^invalid argument: "):
            e.audit_record_entry(entry)
        assert entries_of(e, "v") == {}
    else:
        e.audit_record_entry(entry)
        assert json.loads(e.audit_verify_chain("v", 1, None))["outcome"] == {"outcome": "ok"}


def test_accepted_entries_verify(dsn, tmp_path):
    e = _engine(dsn, tmp_path)
    actor = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([79]) * 32)
    prev = bytes(32)
    payloads = [({"x": "#x", "y": -0.25, "big": 12345678901234567890, "s": "Zo\u00eb \u2603"}, {"#x": "1.50"}),
                ({"n": 0, "z": "#z"}, {"#z": "0.000"}), ([1, 2.5, None, True], None)]
    for seq, (payload, raw) in enumerate(payloads, 1):
        entry = _python_entry(actor, "ok", seq, prev, raw=raw, payload=payload,
                              recorded_at="2024-05-01T12:00:00.123456Z")
        e.audit_record_entry(entry)
        prev = base64.b64decode(json.loads(entry)["entry_hash"])
    out = json.loads(e.audit_verify_chain("ok", 1, None))
    assert (out["entries_walked"], out["outcome"]) == (3, {"outcome": "ok"})
    # A chain whose genesis was deleted is a gap when walked from 1.
    db = rawdb.RawDb(dsn)
    db.run("DELETE FROM %s WHERE tenant_id = 'ok' AND sequence_number = 1"
           % ("rozerivir.audit_log" if db.pg else "rozerivir_audit_log"))
    db.conn.close()
    out = json.loads(e.audit_verify_chain("ok", 1, None))["outcome"]
    assert out == {"outcome": "break", "at_sequence": 2, "reason": "sequence_gap", "detail": "expected 1 got 2"}


def test_bundle_proves_against_the_head_it_returns(dsn, eng):
    ids = [json.loads(eng.grant_trust("b", "peer-1", "deferral", "s%d" % i, None, ""))["grant_id"] for i in range(5)]
    hashes = leaf_hashes_of(dsn, eng, "b")
    # The newest head is lost: the leaf it signed has no covering head, the
    # others are proved in the older head's tree.
    db = rawdb.RawDb(dsn)
    db.run("DELETE FROM {p}merkle_sth_log WHERE tenant_id = 'b' AND tree_size = 5")
    db.conn.close()
    with pytest.raises(RuntimeError, match="^audit_merkle$"):
        eng.trust_grant_inclusion_proof(ids[4])
    for gid in ids[:4]:
        check_bundle(eng.trust_grant_inclusion_proof(gid), eng, hashes)
        assert json.loads(eng.trust_grant_inclusion_proof(gid))["sth"]["tree_size"] == 4


def test_directory_key_ids_and_backfill(dsn, eng):
    me = eng.local_public_key_b64()
    # trusted_by may hold the granter's key id or its public key.
    _add_key(dsn, "by-id", _peer_pubkey(5), trusted_by="granter-key", rel="direct")
    _add_key(dsn, "by-key", _peer_pubkey(6), trusted_by=me, rel="registry", domains=["a", "b"])
    assert json.loads(eng.backfill_v020_trust_rows("bf")) == {"already_present": 0, "events_emitted": 3,
                                                              "rows_scanned": 2}
    assert [g["scope"] for g in json.loads(eng.lookup_trust_grant("by-id", "deferral", "x"))] == ["*"]
    found = json.loads(eng.lookup_trust_grant("by-key", "deferral", "b"))
    assert [(g["granter_key"], g["scope"]) for g in found] == [("granter-key", "b")]
    assert json.loads(eng.backfill_v020_trust_rows("bf")) == {"already_present": 3, "events_emitted": 0,
                                                              "rows_scanned": 2}
    # A grantee given by its public key, or absent from the directory, is
    # refused before anything is appended.
    for grantee in (_peer_pubkey(5), "nobody"):
        with pytest.raises(ValueError, match="^invalid argument: grantee_key .* is not a key id"):
            eng.grant_trust("bf", grantee, "technical", "s", None, "")
    with pytest.raises(ValueError, match="^invalid argument: self-grant rejected"):
        eng.grant_trust("bf", "granter-key", "technical", "s", None, "")
    assert json.loads(eng.current_sth("bf"))["tree_size"] == 3


def test_granter_outside_directory_or_without_pqc_key_appends_nothing(dsn, tmp_path):
    e = _engine(dsn, tmp_path)
    _add_key(dsn, "peer-0", _peer_pubkey(0))
    with pytest.raises(ValueError, match="^invalid argument: granter key .* is not in the federation directory$"):
        e.grant_trust("g", "peer-0", "technical", "s", None, "")
    classical_only = _engine(dsn, tmp_path, pqc=False)
    _add_key(dsn, "me-key", classical_only.local_public_key_b64())
    pqc_msg = r"^PQC local not configured \(set pqc_key_id \+ pqc_key_path\)$"
    for call in (lambda: classical_only.grant_trust("g", "peer-0", "technical", "s", None, ""),
                 lambda: classical_only.revoke_trust_grant("g", "peer-0", "technical", "s"),
                 lambda: classical_only.backfill_v020_trust_rows("g")):
        with pytest.raises(ValueError, match=pqc_msg):
            call()
    assert e.current_sth("g") is None
    assert entries_of(e, "g") == {}


def test_backfills_and_proofs_beyond_the_pool_size_all_finish(dsn, eng):
    """40 backfills (each an emission on one connection) and 40 inclusion
    proofs at once, more than the pool has connections."""
    for i in range(40):
        _add_key(dsn, "v020-%d" % i, _peer_pubkey(10 + i), trusted_by="granter-key", rel="direct")
    first = json.loads(eng.grant_trust("p", "peer-0", "technical", "s", None, ""))
    results, errors = [], []

    def backfill(i):
        try:
            results.append(json.loads(eng.backfill_v020_trust_rows("bf-%d" % i)))
        except Exception as err:  # noqa: BLE001 - reported below
            errors.append(repr(err))

    def prove(_):
        try:
            json.loads(eng.trust_grant_inclusion_proof(first["grant_id"]))
            results.append(None)
        except Exception as err:  # noqa: BLE001 - reported below
            errors.append(repr(err))

    threads = [threading.Thread(target=backfill if i % 2 else prove, args=(i,)) for i in range(80)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not errors and len(results) == 80
    # Each quad has one row; every run found the others' grants or made them.
    assert sum(r["events_emitted"] + r["already_present"] for r in results if r) == 40 * 40
    assert len(json.loads(eng.list_trust_grants('{"purpose":"deferral"}'))) == 40


_PROCESS_WORKER = r"""
import sys, orvan_persist as o
dsn, ed, pq, tag = sys.argv[1:5]
e = o.Engine(dsn, "k", local_key_id="me", local_key_path=ed, local_pqc_key_id="pq", local_pqc_key_path=pq,
             pqc_sweep_on_init=False)
made = 0
while made < 40:
    try:
        e.grant_trust("mp", "peer-1", "contribution", "%s-%d" % (tag, made), None, "")
        made += 1
    except ValueError as err:
        if str(err) not in ("audit_chain_integrity", "audit_conflict"):
            raise
"""


def test_two_processes_append_to_one_tenant(dsn, tmp_path, eng):
    import subprocess
    import sys
    procs = [subprocess.Popen([sys.executable, "-c", _PROCESS_WORKER, dsn, str(tmp_path / "ed.seed"),
                               str(tmp_path / "pq.seed"), tag], stderr=subprocess.PIPE) for tag in "ab"]
    for p in procs:
        _, err = p.communicate(timeout=300)
        assert p.returncode == 0, err.decode()
    hashes = leaf_hashes_of(dsn, eng, "mp")
    assert len(hashes) == 80
    heads = stored_heads(dsn, "mp")
    assert [h["tree_size"] for h in heads] == list(range(1, 81))
    for h in heads:
        verify_head(h, eng)
        assert bytes(h["root_hash"]) == mth(hashes[:h["tree_size"]])


# --------------------------------------------------------------------------
# A failed Merkle step or grant projection is undone alone; the entry stays


def _stored(dsn, tenant):
    """Rows of the tenant: (entries, leaves, subtrees, heads, grant rows)."""
    db = rawdb.RawDb(dsn)
    tables = ("rozerivir.audit_log" if db.pg else "rozerivir_audit_log", "{p}merkle_leaves", "{p}merkle_subtrees",
              "{p}merkle_sth_log", "{p}federation_trust_grants")
    out = tuple(db.run(f"SELECT count(*) FROM {t} WHERE tenant_id = ?", (tenant,))[0][0] for t in tables)
    db.conn.close()
    return out


def _refuse_heads_of(dsn, tenant):
    """A trigger that refuses every head of `tenant` (the leaf and the subtrees
    it completes are written before the head)."""
    db = rawdb.RawDb(dsn)
    if db.pg:
        db.run("CREATE FUNCTION rozerivir.refuse_head() RETURNS trigger LANGUAGE plpgsql AS "
               "$$ BEGIN RAISE EXCEPTION 'head refused'; END $$")
        db.run(f"CREATE TRIGGER refuse_head BEFORE INSERT ON rozerivir.merkle_sth_log FOR EACH ROW "
               f"WHEN (NEW.tenant_id = '{tenant}') EXECUTE FUNCTION rozerivir.refuse_head()")
    else:
        db.run(f"CREATE TRIGGER refuse_head BEFORE INSERT ON merkle_sth_log WHEN NEW.tenant_id = '{tenant}' "
               "BEGIN SELECT RAISE(ABORT, 'head refused'); END")
    db.conn.close()

    def lift():
        db = rawdb.RawDb(dsn)
        db.run("DROP TRIGGER refuse_head" + (" ON rozerivir.merkle_sth_log" if db.pg else ""))
        db.conn.close()
    return lift


def test_failed_merkle_step_or_projection_leaves_the_entry_and_nothing_else(dsn, eng):
    pg = dsn.startswith("postgres")
    local = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([21]) * 32)
    assert base64.b64encode(local.public_key().public_bytes_raw()).decode() == eng.local_public_key_b64()

    def next_entry(tenant, **over):
        entries = entries_of(eng, tenant)
        prev = base64.b64decode(entries[len(entries)]["entry_hash"]) if entries else bytes(32)
        return _python_entry(local, tenant, len(entries) + 1, prev, **over)

    for i in range(3):
        eng.grant_trust("f", "peer-%d" % i, "technical", "s%d" % i, None, "")
    assert _stored(dsn, "f") == (3, 3, 1, 3, 3)

    # The head of the fourth leaf is refused after its leaf and two new
    # subtrees were written: the entry stays, nothing of the step does, and
    # the projection (which needs the step) is not written either.
    lift = _refuse_heads_of(dsn, "f")
    with pytest.raises(RuntimeError, match="^audit_merkle$"):
        eng.grant_trust("f", "peer-0", "technical", "s3", None, "")
    assert _stored(dsn, "f") == (4, 3, 1, 3, 3)
    if pg:
        # audit_record_entry runs the same hook on PostgreSQL (SQLite: none).
        with pytest.raises(o.Permanent, match="^merkle: append: .*head refused"):
            eng.audit_record_entry(next_entry("f"))
        assert _stored(dsn, "f") == (5, 3, 1, 3, 3)
    lift()

    # A projection the grant table refuses (the grantee is in no directory):
    # the entry and, where the hook runs, its leaf and head stay; no row.
    grant = {"grantee_key": "nobody", "purpose": "technical", "scope": "x", "rationale": "r"}
    before = _stored(dsn, "f")
    with pytest.raises(o.Permanent, match="^trust_grant: UPSERT federation_trust_grants: "):
        eng.audit_record_entry(next_entry("f", subject_kind="trust_grant", action_type="trust_granted",
                                          subject_id="nobody", payload=grant))
    # (PostgreSQL: the fourth leaf completes the subtrees (1, 1) and (2, 0).)
    expected = (before[0] + 1, 4, 3, 4, 3) if pg else (before[0] + 1, 3, 1, 3, 3)
    assert _stored(dsn, "f") == expected

    # The log goes on without a hole: leaves are dense, each stands for its
    # entry, and every head verifies over the leaves it covers.
    eng.grant_trust("f", "peer-1", "technical", "s3", None, "")
    db = rawdb.RawDb(dsn)
    rows = db.run("SELECT leaf_index, chain_event_id FROM {p}merkle_leaves WHERE tenant_id = 'f' ORDER BY leaf_index")
    db.conn.close()
    entries = entries_of(eng, "f")
    assert [r[0] for r in rows] == list(range(len(rows))) and rows[-1][1] == len(entries)
    hashes = [leaf_hash(canonical(entries[c])) for _, c in rows]
    heads = stored_heads(dsn, "f")
    assert [h["tree_size"] for h in heads] == list(range(1, len(rows) + 1))
    for h in heads:
        verify_head(h, eng)
        assert bytes(h["root_hash"]) == mth(hashes[:h["tree_size"]])
    assert json.loads(eng.audit_verify_chain("f", 1, None))["outcome"] == {"outcome": "ok"}
    assert len(json.loads(eng.list_trust_grants("{}"))) == 4


# (SQLSTATE raised once, table it is raised on, whether a retry may mend it)
ONE_FAILURE = [
    ("40001", "merkle_leaves", True),
    ("57014", "merkle_leaves", True),
    ("40P01", "federation_trust_grants", True),
    ("53300", "merkle_leaves", True),
    ("57P01", "federation_trust_grants", True),
    ("08006", "merkle_leaves", True),
    ("P0001", "merkle_leaves", False),
]


@pytest.mark.parametrize("state,table,retryable", ONE_FAILURE)
def test_one_failed_merkle_step_or_projection_on_postgres(pg_dsn, tmp_path, state, table, retryable):
    """A trigger fails the leaf insert or the grant upsert of one append, once.
    A failure a retry may mend rolls the whole append back and raises the
    retryable form, and the retry stores entry, leaf, head and grant row
    together; any other failure keeps the entry and raises the step's error.
    (The SQLSTATEs are PostgreSQL's; on SQLite a busy database is the
    retryable case, which a trigger cannot raise.)"""
    dsn = pg_dsn
    eng = _engine(dsn, tmp_path)
    _add_key(dsn, "granter-key", eng.local_public_key_b64())
    for i in range(3):
        _add_key(dsn, f"peer-{i}", _peer_pubkey(i))
    local = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([21]) * 32)
    grant = {"grantee_key": "peer-0", "purpose": "technical", "scope": "x", "rationale": "r"}
    eng.grant_trust("r", "peer-1", "technical", "s", None, "")
    first = _stored(dsn, "r")
    entry = json.loads(eng.audit_list_entries(json.dumps({"tenant_id": "r"}), None, 1))["items"][0]
    text = _python_entry(local, "r", 2, base64.b64decode(entry["entry_hash"]), subject_kind="trust_grant",
                         action_type="trust_granted", subject_id="peer-0", payload=grant)
    db = rawdb.RawDb(dsn)
    db.run("CREATE SEQUENCE rozerivir.fail_once")
    db.run("CREATE FUNCTION rozerivir.fail_once() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF nextval('rozerivir.fail_once') = 1 THEN "
           f"RAISE EXCEPTION 'failed once' USING ERRCODE = '{state}'; END IF; RETURN NEW; END $$")
    db.run(f"CREATE TRIGGER fail_once BEFORE INSERT ON rozerivir.{table} FOR EACH ROW "
           "EXECUTE FUNCTION rozerivir.fail_once()")
    try:
        if retryable:
            with pytest.raises(o.Transient, match="^backend: .*failed once"):
                eng.audit_record_entry(text)
            assert _stored(dsn, "r") == first
            eng.audit_record_entry(text)
            # The same through the grant emission (its errors map to the
            # built-in exceptions): a retry makes the grant.
            db.run("SELECT setval('rozerivir.fail_once', 1, false)")
            second = _stored(dsn, "r")
            with pytest.raises(RuntimeError, match="^audit_backend$"):
                eng.grant_trust("r", "peer-2", "technical", "s", None, "")
            assert _stored(dsn, "r") == second
            eng.grant_trust("r", "peer-2", "technical", "s", None, "")
        else:
            with pytest.raises(o.Permanent, match="^merkle: append: .*failed once"):
                eng.audit_record_entry(text)
            assert _stored(dsn, "r") == (first[0] + 1,) + first[1:]
            with pytest.raises(o.Permanent, match="^chain integrity: sequence gap"):
                eng.audit_record_entry(text)
    finally:
        db.run(f"DROP TRIGGER fail_once ON rozerivir.{table}")
        db.run("DROP FUNCTION rozerivir.fail_once()")
        db.run("DROP SEQUENCE rozerivir.fail_once")
        db.conn.close()
    if retryable:
        # (The second leaf completes the subtree (1, 0).)
        assert _stored(dsn, "r") == (3, 3, 1, 3, 3)
        hashes = leaf_hashes_of(dsn, eng, "r")
        heads = stored_heads(dsn, "r")
        for h in heads:
            verify_head(h, eng)
            assert bytes(h["root_hash"]) == mth(hashes[:h["tree_size"]])
        grants = json.loads(eng.list_trust_grants("{}"))
        assert sorted(g["grantee_key"] for g in grants) == ["peer-0", "peer-1", "peer-2"]


# What another session holds while an append waits under the database's
# lock_timeout: the tenant's append lock (Merkle step), or the grant table
# against writers (projection).
HELD_LOCKS = {
    "merkle": "SELECT pg_advisory_xact_lock(%d, hashtext('r'))" % 0x4D4B4C47,
    "projection": "LOCK TABLE rozerivir.federation_trust_grants IN SHARE MODE",
}


@pytest.mark.parametrize("held", sorted(HELD_LOCKS))
def test_a_lock_timeout_in_the_merkle_step_or_projection_rolls_the_append_back(pg_dsn, tmp_path, held):
    """With lock_timeout set on the database and the lock the step needs held
    by another session, the append fails with the retryable form and stores
    nothing of the entry; once the lock is free the retry stores entry, leaf,
    head and grant row together."""
    import psycopg2
    dsn = pg_dsn
    db = rawdb.RawDb(dsn)
    db.run('ALTER DATABASE "%s" SET lock_timeout = 200' % db.run("SELECT current_database()")[0][0])
    db.conn.close()
    eng = _engine(dsn, tmp_path)
    _add_key(dsn, "granter-key", eng.local_public_key_b64())
    for i in range(3):
        _add_key(dsn, f"peer-{i}", _peer_pubkey(i))
    local = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([21]) * 32)
    grant = {"grantee_key": "peer-0", "purpose": "technical", "scope": "x", "rationale": "r"}
    eng.grant_trust("r", "peer-1", "technical", "s", None, "")
    first = _stored(dsn, "r")
    entry = json.loads(eng.audit_list_entries(json.dumps({"tenant_id": "r"}), None, 1))["items"][0]
    text = _python_entry(local, "r", 2, base64.b64decode(entry["entry_hash"]), subject_kind="trust_grant",
                         action_type="trust_granted", subject_id="peer-0", payload=grant)
    holder = psycopg2.connect(dsn)
    try:
        with holder.cursor() as cur:
            cur.execute(HELD_LOCKS[held])
        with pytest.raises(o.Transient, match="^backend: .*lock timeout"):
            eng.audit_record_entry(text)
        assert _stored(dsn, "r") == first
        with pytest.raises(RuntimeError, match="^audit_backend$"):
            eng.grant_trust("r", "peer-2", "technical", "s", None, "")
        assert _stored(dsn, "r") == first
    finally:
        holder.rollback()
        holder.close()
    eng.audit_record_entry(text)
    eng.grant_trust("r", "peer-2", "technical", "s", None, "")
    assert _stored(dsn, "r") == (3, 3, 1, 3, 3)
    hashes = leaf_hashes_of(dsn, eng, "r")
    for h in stored_heads(dsn, "r"):
        verify_head(h, eng)
        assert bytes(h["root_hash"]) == mth(hashes[:h["tree_size"]])
    assert sorted(g["grantee_key"] for g in json.loads(eng.list_trust_grants("{}"))) == ["peer-0", "peer-1", "peer-2"]


@contextlib.contextmanager
def _small_disk(folder, uid, gid):
    """A file system of 8 MiB of its own at `folder` (made here), owned by
    uid:gid, unmounted on exit."""
    os.makedirs(folder)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=8m,mode=0700,uid={uid},gid={gid}", "tmpfs", folder],
                   check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", "-l", folder], check=False)
        os.rmdir(folder)


def _fill(folder):
    """Writes a file into `folder` until its file system is full; returns its path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for chunk in (1 << 16, 512):
            try:
                while True:
                    f.write(bytes(chunk))
            except OSError as err:
                assert err.errno == errno.ENOSPC
    return path


@contextlib.contextmanager
def _merkle_tables_on_a_small_disk(dsn, tmp_path):
    """Yields (engine, its store's DSN, folder of a small file system) where
    the Merkle tables (PostgreSQL: in a tablespace there, indexes too; SQLite:
    the whole store) run out of space once the folder is filled, while
    PostgreSQL's audit chain and grant table keep a disk with room."""
    if dsn.startswith("postgres"):
        db = rawdb.RawDb(dsn)
        data = db.run("SHOW data_directory")[0][0]
        if not os.path.isdir(data):
            db.conn.close()
            pytest.skip("the server's data folder is not on this machine")
        folder = os.path.join(os.path.dirname(data), "small-disk-" + uuid.uuid4().hex[:8])
        space = "small_" + uuid.uuid4().hex[:8]
        eng = _engine(dsn, tmp_path)
        tables = ("merkle_leaves", "merkle_subtrees", "merkle_sth_log")
        indexes = [r[0] for r in db.run("SELECT indexname FROM pg_indexes WHERE schemaname = 'rozerivir' AND "
                                        "tablename IN %s", (tables,))]
        with _small_disk(folder, os.stat(data).st_uid, os.stat(data).st_gid):
            db.run(f"CREATE TABLESPACE {space} LOCATION '{folder}'")
            try:
                for t in tables:
                    db.run(f"ALTER TABLE rozerivir.{t} SET TABLESPACE {space}")
                for i in indexes:
                    db.run(f"ALTER INDEX rozerivir.{i} SET TABLESPACE {space}")
                yield eng, dsn, folder
            finally:
                for t in tables:
                    db.run(f"ALTER TABLE rozerivir.{t} SET TABLESPACE pg_default")
                for i in indexes:
                    db.run(f"ALTER INDEX rozerivir.{i} SET TABLESPACE pg_default")
                db.run(f"DROP TABLESPACE {space}")
                db.conn.close()
    else:
        folder = str(tmp_path / "small-disk")
        with _small_disk(folder, 0, 0):
            store = "sqlite:///" + os.path.join(folder, "engine.db")
            yield _engine(store, tmp_path), store, folder


def test_a_full_disk_stores_an_entry_with_its_leaf_head_and_grant_or_nothing(dsn, tmp_path):
    """With the disk under the Merkle tables full, an append (entry or grant)
    stores nothing and fails in the form a retry may mend; once there is room
    again the retries store every entry with its leaf, head and grant row,
    and the heads cover the whole chain."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a small file system")
    pg = dsn.startswith("postgres")
    with _merkle_tables_on_a_small_disk(dsn, tmp_path) as (eng, store, folder):
        _add_key(store, "granter-key", eng.local_public_key_b64())
        _add_key(store, "peer-0", _peer_pubkey(0))
        filler = _fill(folder)
        for made in range(50):  # (SQLite meets the full disk once its log must grow)
            try:
                eng.grant_trust("d", "peer-0", "technical", "s%d" % made, None, "")
            except RuntimeError as err:
                assert str(err) == "audit_backend"
                break
        else:
            pytest.fail("the disk never filled")
        rows = _stored(store, "d")
        assert (rows[0], rows[1], rows[3], rows[4]) == (made,) * 4
        if pg:
            # audit_record_entry: the same, in the audit methods' own form.
            assert made == 0
            entry = _python_entry(ed25519.Ed25519PrivateKey.from_private_bytes(bytes([21]) * 32), "d", 1, bytes(32))
            with pytest.raises(o.Transient, match="^backend: .*No space left on device"):
                eng.audit_record_entry(entry)
            assert _stored(store, "d") == rows
        os.remove(filler)
        if pg:
            eng.audit_record_entry(entry)
        receipt = json.loads(eng.grant_trust("d", "peer-0", "technical", "s", None, ""))
        n = made + (2 if pg else 1)
        rows = _stored(store, "d")
        assert (rows[0], rows[1], rows[3]) == (n,) * 3 and receipt["tree_size_at_emit"] == n
        hashes = leaf_hashes_of(store, eng, "d")
        for h in stored_heads(store, "d"):
            verify_head(h, eng)
            assert bytes(h["root_hash"]) == mth(hashes[:h["tree_size"]])
        assert json.loads(eng.audit_verify_chain("d", 1, None))["outcome"] == {"outcome": "ok"}


def test_a_stored_grant_is_never_reported_failed(pg_dsn, tmp_path):
    """The grant's receipt (its head and grant id) is read inside the append:
    once the grant is committed nothing is left to fail. Here the head table
    is locked by another session from the very moment of the commit, past the
    database's lock_timeout; the grant still returns its receipt."""
    import psycopg2
    dsn = pg_dsn
    db = rawdb.RawDb(dsn)
    db.run('ALTER DATABASE "%s" SET lock_timeout = 200' % db.run("SELECT current_database()")[0][0])
    eng = _engine(dsn, tmp_path)
    _add_key(dsn, "granter-key", eng.local_public_key_b64())
    _add_key(dsn, "peer-0", _peer_pubkey(0))
    # The projection (the last step before the commit) waits for the gate.
    db.run("CREATE FUNCTION rozerivir.gate() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "PERFORM set_config('lock_timeout', '0', true); PERFORM pg_advisory_xact_lock(4242); RETURN NEW; END $$")
    db.run("CREATE TRIGGER gate BEFORE INSERT ON rozerivir.federation_trust_grants FOR EACH ROW "
           "EXECUTE FUNCTION rozerivir.gate()")
    gate, locker = psycopg2.connect(dsn), psycopg2.connect(dsn)
    gate.autocommit = True
    gate.cursor().execute("SELECT pg_advisory_lock(4242)")
    outcome = []

    def waiting(sql):
        deadline = time.monotonic() + 10
        while not db.run(sql):
            assert time.monotonic() < deadline, sql
            time.sleep(0.01)

    def call(f):
        try:
            outcome.append(f())
        except Exception as err:  # noqa: BLE001 - checked below
            outcome.append(err)

    emit = threading.Thread(target=call, args=(lambda: eng.grant_trust("g", "peer-0", "technical", "s", None, ""),))
    emit.start()
    waiting("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND NOT granted")
    # Queued behind the append's own lock on the head table: granted at its commit.
    lock = threading.Thread(target=lambda: locker.cursor().execute(
        "SET lock_timeout = 0; LOCK TABLE rozerivir.merkle_sth_log IN ACCESS EXCLUSIVE MODE"))
    lock.start()
    waiting("SELECT 1 FROM pg_locks WHERE relation = 'rozerivir.merkle_sth_log'::regclass AND "
            "mode = 'AccessExclusiveLock' AND NOT granted")
    gate.cursor().execute("SELECT pg_advisory_unlock(4242)")
    emit.join()
    lock.join()
    locker.rollback()
    for c in (gate, locker, db.conn):
        c.close()
    assert isinstance(outcome[0], str), repr(outcome[0])
    receipt = json.loads(outcome[0])
    assert _stored(dsn, "g") == (1, 1, 0, 1, 1)
    verify_head(receipt["sth"], eng)
    assert receipt["tree_size_at_emit"] == 1 and stored_heads(dsn, "g")[0]["root_hash"] == receipt["sth"]["root_hash"]
    assert [g["grant_id"] for g in json.loads(eng.list_trust_grants("{}"))] == [receipt["grant_id"]]


def test_a_reader_never_sees_an_entry_without_its_leaf_head_or_grant_row(dsn, tmp_path, eng):
    """Two engines append grants to one tenant from 16 threads while a plain
    reader takes snapshots: in each, the tenant's entries, leaves and grant
    rows name the same sequence numbers and the heads cover 1..n."""
    engines = [eng, _engine(dsn, tmp_path)]
    errors = []
    # Each writer's next grant waits until the reader has looked since its
    # last one, so that the reader looks while appends go on however the
    # machine schedules the threads.
    looked = threading.Condition()
    snapshots = [0]

    def writer(i):
        made = 0
        try:
            while made < 4:
                try:
                    with looked:
                        mark = snapshots[0]
                    engines[i % 2].grant_trust("snap", "peer-%d" % (i % 3), "technical", "w%d-%d" % (i, made), None,
                                               "")
                    made += 1
                    with looked:
                        looked.wait_for(lambda: snapshots[0] > mark, timeout=60)
                except ValueError as err:
                    if str(err) not in ("audit_chain_integrity", "audit_conflict"):
                        raise
        except Exception as err:  # noqa: BLE001 - reported below
            errors.append(repr(err))

    conn, pg = rawdb.connect(dsn)
    audit = "rozerivir.audit_log" if pg else "rozerivir_audit_log"
    p = "rozerivir." if pg else ""
    if pg:
        conn.autocommit = False
        conn.set_session(isolation_level="REPEATABLE READ")

    def snapshot():
        cur = conn.cursor()
        if not pg:
            cur.execute("BEGIN")
        out = []
        for sql in (f"SELECT sequence_number FROM {audit} WHERE tenant_id = 'snap'",
                    f"SELECT chain_event_id FROM {p}merkle_leaves WHERE tenant_id = 'snap'",
                    f"SELECT chain_event_id FROM {p}federation_trust_grants WHERE tenant_id = 'snap'",
                    f"SELECT tree_size FROM {p}merkle_sth_log WHERE tenant_id = 'snap'"):
            cur.execute(sql)
            out.append(sorted(r[0] for r in cur.fetchall()))
        conn.commit()
        return out

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    seen = []
    while any(t.is_alive() for t in threads) or not seen:
        entries, leaves, grants, heads = snapshot()
        assert entries == leaves == grants and heads == list(range(1, len(leaves) + 1)), (entries, leaves, grants)
        seen.append(len(entries))
        with looked:
            snapshots[0] += 1
            looked.notify_all()
    for t in threads:
        t.join()
    final = snapshot()
    conn.close()
    assert not errors
    assert final[0] == list(range(1, 65))
    assert len(set(seen)) > 2  # the reader looked while appends went on
