"""Trust grants through the Engine methods, on both backends: emission and
revocation, reads, the tenant's tree head, proofs and the V020 backfill."""
import base64
import hashlib
import json
import random
import sqlite3

import pytest

import orvan_persist as o

PURPOSE_MSG = "unknown TrustPurpose (expected technical|deferral|contribution|service)"
NO_KEY_MSG = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"


def _seed(tmp_path, name, fill):
    p = tmp_path / name
    p.write_bytes(bytes([fill]) * 32)
    return str(p)


def _engine(dsn, tmp_path, local=True):
    kw = dict(pqc_sweep_on_init=False)
    if local:
        kw.update(local_key_id="me", local_key_path=_seed(tmp_path, "ed.seed", 5),
                  local_pqc_key_id="pq", local_pqc_key_path=_seed(tmp_path, "pq.seed", 6))
    return o.Engine(dsn, "k", **kw)


def _sql(dsn, sqlite_sql, pg_sql, params=()):
    if dsn.startswith("sqlite"):
        conn = sqlite3.connect(dsn[len("sqlite://"):], timeout=30)
        with conn:
            conn.execute(sqlite_sql, params)
        conn.close()
    else:
        import psycopg2
        conn = psycopg2.connect(dsn)
        with conn, conn.cursor() as cur:
            cur.execute(pg_sql, params)
        conn.close()


def _add_key(dsn, key, trusted_by=None, rel="direct", domains=None, ttype="temporary"):
    cols = ("key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
            "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            "scrub_timestamp, persist_row_hash, trust_type, trust_relationship, trust_domains, trusted_by")
    common = (key, key, "hybrid", "agent", "r", "2024-01-01T00:00:00Z", "{}")
    rest = ("sig", key, "2024-01-01T00:00:00Z", "h", ttype, rel)
    if dsn.startswith("sqlite"):
        _sql(dsn, f"INSERT INTO federation_keys ({cols}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", None,
             common + (b"\x00",) + rest + (None if domains is None else json.dumps(domains), trusted_by))
    else:
        import psycopg2
        _sql(dsn, None, f"INSERT INTO rozerivir.federation_keys ({cols}) VALUES ({','.join(['%s'] * 16)})",
             common + (psycopg2.Binary(b"\x00"),) + rest + (domains, trusted_by))


@pytest.fixture
def eng(dsn, tmp_path):
    e = _engine(dsn, tmp_path)
    _add_key(dsn, e.local_public_key_b64())
    _add_key(dsn, "peer")
    return e


def test_grant_revoke_and_reads(eng):
    assert eng.current_sth("t1") is None
    r1 = json.loads(eng.grant_trust("t1", "peer", "technical", "alpha", "2999-01-01T02:00:00+02:00", "why"))
    assert (r1["chain_event_id"], r1["tree_size_at_emit"], r1["tenant_id"]) == (1, 1, "t1")
    assert list(r1["sth"])[:2] == ["log_id", "tree_size"]
    sth = eng.current_sth("t1")
    assert sth.startswith('{"log_id":"tenant:t1","tree_size":1,')

    row = json.loads(eng.get_trust_grant(r1["grant_id"].upper()))
    assert row["expires_at"] == "2999-01-01T00:00:00Z"
    assert row["granter_key"] == eng.local_public_key_b64()
    assert "revoked_at" not in row and "revoked_by" not in row
    assert base64.b64decode(row["chain_event_hash"]) == base64.b64decode(r1["chain_event_hash"])

    wild = json.loads(eng.grant_trust("t1", "peer", "technical", "*", None, ""))
    found = [g["grant_id"] for g in json.loads(eng.lookup_trust_grant("peer", "technical", "alpha"))]
    assert found == [wild["grant_id"], r1["grant_id"]]
    assert eng.lookup_trust_grant("nobody", "technical", "alpha") == "[]"

    rv = json.loads(eng.revoke_trust_grant("t1", "peer", "technical", "alpha"))
    assert rv["grant_id"] == r1["grant_id"] and rv["chain_event_id"] == 3
    found = [g["grant_id"] for g in json.loads(eng.lookup_trust_grant("peer", "technical", "alpha"))]
    assert found == [wild["grant_id"]]
    assert len(json.loads(eng.list_trust_grants("{}"))) == 1
    listed = json.loads(eng.list_trust_grants('{"include_revoked":true,"include_expired":true,"x":1}'))
    assert {g["grant_id"] for g in listed} == {r1["grant_id"], wild["grant_id"]}
    assert len(json.loads(eng.list_trust_grants('["peer",null,"technical","al"]'))) == 0
    assert eng.get_trust_grant("00000000-0000-0000-0000-000000000000") is None


@pytest.mark.parametrize("call, message", [
    (lambda e: e.grant_trust("t", "peer", "Technical", "s", "bad", ""), PURPOSE_MSG),
    (lambda e: e.grant_trust("t", "peer", "technical", "s", "2024-01-01", ""),
     "expires_at must be ISO-8601 (got 2024-01-01): "),
    (lambda e: e.grant_trust("t", "peer", "technical", "s", "", ""), "expires_at must be ISO-8601 (got ): "),
    (lambda e: e.grant_trust("", "peer", "technical", "", None, ""), "invalid argument: tenant_id must be non-empty"),
    (lambda e: e.grant_trust("t", e.local_public_key_b64(), "service", "s", None, ""),
     "invalid argument: self-grant rejected (granter == grantee)"),
    (lambda e: e.lookup_trust_grant("peer", " technical", "s"), PURPOSE_MSG),
    (lambda e: e.list_trust_grants('{"purpose":"x"}'), "TrustGrantFilter JSON decode: "),
    (lambda e: e.list_trust_grants('{"scope_prefix":"a","scope_prefix":"b"}'), "TrustGrantFilter JSON decode: "),
    (lambda e: e.get_trust_grant("nope"), "grant_id must be UUID: "),
    (lambda e: e.current_sth(""), "audit_invalid_argument"),
    (lambda e: e.trust_grant_consistency_proof("", 5, 1), "audit_invalid_argument"),
])
def test_value_errors(eng, call, message):
    with pytest.raises(ValueError) as ei:
        call(eng)
    assert str(ei.value).startswith(message)
    assert eng.current_sth("t") is None  # nothing was appended


def test_missing_key_and_projection_failure(dsn, tmp_path, eng):
    bare = _engine(dsn, tmp_path, local=False)
    for call in (lambda: bare.grant_trust("", "", "technical", "", None, ""),
                 lambda: bare.revoke_trust_grant("t", "p", "service", "s"),
                 lambda: bare.backfill_v020_trust_rows("t")):
        with pytest.raises(ValueError, match="no local signing key configured"):
            call()
    with pytest.raises(ValueError, match="^invalid argument: grantee_key not-in-directory is not a key id"):
        eng.grant_trust("t", "not-in-directory", "technical", "s", None, "")
    assert eng.current_sth("t") is None  # refused before anything was appended


def test_stored_grant_id_that_is_no_uuid_is_permanent(sqlite_dsn, tmp_path):
    # The SQLite column is plain text: a row another writer stored with an id
    # that is no UUID fails every grant call alike, and no retry mends it, so
    # it is never the backend (retry) token.
    e = _engine(sqlite_dsn, tmp_path)
    _add_key(sqlite_dsn, e.local_public_key_b64())
    _add_key(sqlite_dsn, "peer")
    e.grant_trust("g", "peer", "technical", "s", None, "")
    _sql(sqlite_dsn, "UPDATE federation_trust_grants SET grant_id = 'legacy-grant-1'", None)
    for call in (lambda: e.list_trust_grants("{}"), lambda: e.lookup_trust_grant("peer", "technical", "s"),
                 lambda: e.grant_trust("g", "peer", "technical", "s", None, ""),
                 lambda: e.revoke_trust_grant("g", "peer", "technical", "s")):
        with pytest.raises(RuntimeError) as ei:
            call()
        assert ei.value.args == ("audit_internal",)
    assert json.loads(e.current_sth("g"))["tree_size"] == 1  # nothing appended


def test_proofs(eng):
    r1 = json.loads(eng.grant_trust("t", "peer", "technical", "s1", None, ""))
    bundle = eng.trust_grant_inclusion_proof(r1["grant_id"])
    assert list(json.loads(bundle)) == ["leaf_canonical_bytes", "merkle_proof", "sth"]
    b = json.loads(bundle)
    assert b["merkle_proof"]["siblings"] == [] and b["merkle_proof"]["root"] == b["merkle_proof"]["leaf_hash"]
    assert list(b["sth"])[:2] == ["log_id", "root_hash"]
    leaf = base64.b64decode(b["leaf_canonical_bytes"])
    assert list(hashlib.sha256(b"\x00" + leaf).digest()) == b["merkle_proof"]["leaf_hash"]

    r2 = json.loads(eng.grant_trust("t", "peer", "technical", "s2", None, ""))
    p1 = json.loads(eng.trust_grant_inclusion_proof(r2["grant_id"]))["merkle_proof"]
    assert p1["entry_index"] == 1 and p1["siblings"][0][0] is False and len(p1["siblings"][0][1]) == 32

    c = json.loads(eng.trust_grant_consistency_proof("t", 1, 2))
    assert list(c) == ["old_tree_size", "new_tree_size", "proof_hashes"] and len(c["proof_hashes"]) == 1
    assert json.loads(eng.trust_grant_consistency_proof("t", 2, 2))["proof_hashes"] == []
    for old, new in [(0, 1), (2, 1), (1, 3)]:
        with pytest.raises(RuntimeError, match="^audit_merkle$"):
            eng.trust_grant_consistency_proof("t", old, new)
    with pytest.raises(OverflowError):
        eng.trust_grant_consistency_proof("t", -1, 1)
    with pytest.raises(KeyError, match="not found: grant 00000000-0000-0000-0000-000000000001"):
        eng.trust_grant_inclusion_proof("{00000000-0000-0000-0000-000000000001}")


def test_backfill(dsn, eng):
    me = eng.local_public_key_b64()
    _add_key(dsn, "d1", trusted_by=me, ttype="partnered")
    _add_key(dsn, "r1", trusted_by=me, rel="registry", domains=["a", "b"])
    _add_key(dsn, "x1", trusted_by="peer")
    assert eng.backfill_v020_trust_rows("bt") == '{"already_present":0,"events_emitted":3,"rows_scanned":2}'
    g = json.loads(eng.lookup_trust_grant("d1", "deferral", "anything"))
    assert [x["scope"] for x in g] == ["*"]
    assert eng.backfill_v020_trust_rows("bt") == '{"already_present":3,"events_emitted":0,"rows_scanned":2}'
    with pytest.raises(ValueError, match="^invalid argument: tenant_id must be non-empty$"):
        eng.backfill_v020_trust_rows("")


def test_grant_scope_prefix_beyond_sqlites_pattern_limit(dsn, tmp_path):
    # SQLite's own LIKE refuses patterns over 50,000 bytes; both backends
    # answer for longer ones, and for a prefix that differs late or runs past
    # the scope. "_" takes one character, "\u00e9" as well.
    eng = _engine(dsn, tmp_path)
    _add_key(dsn, eng.local_public_key_b64())
    _add_key(dsn, "peer")
    rng = random.Random(5)
    scope = "".join(rng.choice("abcdefghij") for _ in range(1_997)) + "\u00e9nd"
    eng.grant_trust("t1", "peer", "technical", scope, None, "")
    eng.grant_trust("t1", "peer", "technical", "short", None, "")
    long_run = "%" * 60_000
    for prefix, want in [(scope[:1_500] + long_run, {scope}), (scope[:1_499] + "!" + long_run, set()),
                         (scope + "x" * 60_000, set()), (long_run + scope[-1_000:], {scope}),
                         ("_" * 2_000, {scope}), ("_" * 2_001, set()), (scope[:1_997] + "_nd", {scope}),
                         (scope, {scope})]:
        got = json.loads(eng.list_trust_grants(json.dumps({"scope_prefix": prefix})))
        assert {g["scope"] for g in got} == want, (len(prefix), prefix[-5:])


def test_a_grant_that_lost_its_tenant_s_next_position_stores_nothing_and_succeeds_sent_again(pg_dsn, tmp_path):
    # Two engines' grants on one tenant read the same tail, then wait to
    # append while another session holds the log table: once it is let go,
    # one appends and the other fails with the race's token, storing
    # nothing. Sent again, that grant appends after the first, and the
    # tenant's chain verifies.
    import threading
    import time

    import psycopg2
    engines = [_engine(f"{pg_dsn}?application_name=granter{i}", tmp_path) for i in range(2)]
    _add_key(pg_dsn, engines[0].local_public_key_b64())
    _add_key(pg_dsn, "peer")
    engines[0].grant_trust("t", "peer", "technical", "before", None, "")
    holder = psycopg2.connect(pg_dsn)
    holder.cursor().execute("LOCK TABLE rozerivir.audit_log IN SHARE ROW EXCLUSIVE MODE")  # reads go on
    watch = psycopg2.connect(pg_dsn)
    watch.autocommit = True
    outcomes = {}

    def grant(i):
        try:
            engines[i].grant_trust("t", "peer", "technical", f"scope-{i}", None, "")
            outcomes[i] = "stored"
        except ValueError as e:
            outcomes[i] = str(e)

    threads = []
    for i in range(2):
        threads.append(threading.Thread(target=grant, args=(i,)))
        threads[-1].start()
        with watch.cursor() as cur:  # until the server shows that grant waiting for the table
            while cur.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s AND "
                              "wait_event_type = 'Lock'", (f"granter{i}",)) or not cur.fetchone()[0]:
                time.sleep(0.01)
    holder.rollback()
    for t in threads:
        t.join(timeout=60)
    assert sorted(outcomes.values()) in (["audit_chain_integrity", "stored"], ["audit_conflict", "stored"]), outcomes
    lost = next(i for i, outcome in outcomes.items() if outcome != "stored")
    with watch.cursor() as cur:
        cur.execute("SELECT count(*) FROM rozerivir.audit_log WHERE tenant_id = 't'")
        assert cur.fetchone()[0] == 2
    assert {g["scope"] for g in json.loads(engines[0].list_trust_grants("{}"))} == {"before", f"scope-{1 - lost}"}
    receipt = json.loads(engines[lost].grant_trust("t", "peer", "technical", f"scope-{lost}", None, ""))
    assert receipt["chain_event_id"] == 3
    verified = json.loads(engines[0].audit_verify_chain("t", 1, None))
    assert (verified["to_sequence"], verified["outcome"]) == (3, {"outcome": "ok"})
    scopes = {g["scope"] for g in json.loads(engines[1].list_trust_grants("{}"))}
    assert scopes == {"before", "scope-0", "scope-1"}
