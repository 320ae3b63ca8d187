"""Key trust columns and agent key registration through the Engine methods."""
import datetime as dt
import json

import pytest

import orvan_persist as o
import rawdb


class Db:
    """Direct access to the engine's database for arranging and checking rows."""

    def __init__(self, dsn):
        self.conn, self.pg = rawdb.connect(dsn)

    def table(self, name):
        return f"rozerivir.{name}" if self.pg else name

    def run(self, sql, *params):
        if self.pg:
            sql = sql.replace("?", "%s")
        cur = self.conn.cursor()
        cur.execute(sql, params)
        return cur.fetchall() if cur.description else None

    def one(self, sql, *params):
        rows = self.run(sql, *params)
        return rows[0][0] if rows else None

    def insert_key(self, key_id):
        when = "2024-01-01T00:00:00+00:00"
        self.run(
            f"INSERT INTO {self.table('federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, "
            "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
            "VALUES (?, 'AAAA', 'hybrid', 'agent', 'a', ?, '{}', ?, 's', ?, ?, 'h')",
            key_id, when, b"\x00", key_id, when)


@pytest.fixture
def env(dsn):
    if dsn.startswith("sqlite://") and not dsn.startswith("sqlite:////"):
        # An absolute file name needs the "sqlite:///" prefix followed by the path.
        dsn = "sqlite:///" + dsn[len("sqlite://"):]
    engine = o.Engine(dsn, "keytrust-test-key", pqc_sweep_on_init=False)
    db = Db(dsn)
    yield engine, db
    db.conn.close()


def grant(engine, **members):
    body = {"key": "k1", "trust_type": "temporary", "trust_relationship": "direct", "trusted_by": "g"}
    body.update(members)
    engine.federation_grant_trust(json.dumps(body))


def keys(listing):
    return [row["key"] for row in json.loads(listing)]


def test_grant_lookup_revoke_list(env):
    engine, db = env
    for k in ("k1", "k2", "k3"):
        db.insert_key(k)
    assert engine.federation_lookup_trust("k1") is None
    assert engine.federation_lookup_trust("") is None

    grant(engine)
    grant(engine, key="k2", trust_type="partnered", trust_relationship="registry", trust_domains=["eu", "us"],
          expires_at="2999-01-01T02:00:00+02:00")
    grant(engine, key="k3", expires_at="2000-01-01T00:00:00Z")

    row = json.loads(engine.federation_lookup_trust("k1"))
    assert list(row) == ["key", "trust_type", "trust_relationship", "trusted_by", "trusted_at"]
    assert row["trusted_at"].endswith("Z")
    assert engine.federation_lookup_trust("k2").endswith(
        '"trust_domains":["eu","us"],"trusted_by":"g","trusted_at":"%s","expires_at":"2999-01-01T00:00:00Z"}'
        % json.loads(engine.federation_lookup_trust("k2"))["trusted_at"])

    assert set(keys(engine.federation_list_trusted_keys("{}"))) == {"k1", "k2"}
    assert keys(engine.federation_list_trusted_keys('{"domain": "eu"}')) == ["k2"]
    assert keys(engine.federation_list_trusted_keys('{"domain": "e"}')) == []
    assert set(keys(engine.federation_list_trusted_keys('[null, null, null, true]'))) == {"k1", "k2", "k3"}

    assert engine.federation_revoke_trust("k1", "someone-else") is None
    revoked = json.loads(engine.federation_lookup_trust("k1"))
    assert revoked["trusted_by"] == "g" and "expires_at" in revoked
    assert engine.federation_revoke_trust("k1", "x") is None
    assert json.loads(engine.federation_lookup_trust("k1")) == revoked
    assert engine.federation_revoke_trust("unknown", "x") is None
    assert keys(engine.federation_list_trusted_keys('{"trust_relationship": "direct"}')) == []
    assert engine.federation_list_trusted_keys('{"trust_type": "anonymous"}') == "[]"

    grant(engine)  # a new grant without expiry makes the key live again
    assert "expires_at" not in json.loads(engine.federation_lookup_trust("k1"))


@pytest.mark.parametrize("members", [
    {"key": "ghost"},
    {"trusted_by": "k1"},
    {"trust_relationship": "registry"},
    {"trust_relationship": "registry", "trust_domains": []},
    {"trust_domains": []},
    {"key": ""},
])
def test_grant_rejections(env, members):
    engine, db = env
    db.insert_key("k1")
    with pytest.raises(ValueError) as e:
        grant(engine, **members)
    assert e.value.args == ("federation_invalid_argument",)
    assert engine.federation_lookup_trust("k1") is None
    assert db.one(f"SELECT COUNT(*) FROM {db.table('federation_keys')}") == 1


@pytest.mark.parametrize("text,message", [
    ('{"key":"a","key":"b"}', "TrustGrant JSON decode: duplicate field `key` at line 1 column 16"),
    ('{"key":"k","trust_type":"Temporary","trust_relationship":"direct","trusted_by":"g"}',
     "TrustGrant JSON decode: unknown variant `Temporary`, expected one of `temporary`, `partnered`, "
     "`anonymous` at line 1 column 35"),
    ('["k","temporary","direct"]',
     "TrustGrant JSON decode: invalid length 4, expected struct TrustGrant with 6 elements at line 1 column 26"),
    ('{"key":"k","trust_type":"temporary","trust_relationship":"direct","trusted_by":"g","expires_at":"2030"}',
     "TrustGrant JSON decode: premature end of input at line 1 column 103"),
])
def test_grant_decode_errors(env, text, message):
    engine, _ = env
    with pytest.raises(ValueError) as e:
        engine.federation_grant_trust(text)
    assert e.value.args == (message,)


def test_revoke_and_filter_errors(env):
    engine, db = env
    db.insert_key("k1")
    grant(engine)
    for args in (("", "x"), ("k1", "")):
        with pytest.raises(ValueError) as e:
            engine.federation_revoke_trust(*args)
        assert e.value.args == ("federation_invalid_argument",)
    assert "expires_at" not in engine.federation_lookup_trust("k1")

    cases = [
        ('{"trust_type": "Temporary", "trust_relationship": "x"}', "unknown trust_type: Temporary"),
        ('{"trust_relationship": "x"}', "unknown trust_relationship: x"),
        ("", "TrustFilter JSON decode: EOF while parsing a value at line 1 column 0"),
        ('{"include_expired": null}',
         "TrustFilter JSON decode: invalid type: null, expected a boolean at line 1 column 24"),
    ]
    for text, message in cases:
        with pytest.raises(ValueError) as e:
            engine.federation_list_trusted_keys(text)
        assert e.value.args == (message,)
    with pytest.raises(TypeError):
        engine.federation_lookup_trust(None)


def test_trust_docstrings(env):
    engine, _ = env
    assert engine.federation_lookup_trust.__doc__.endswith(
        "Federation directory: look up the trust row for a key.\nReturns a JSON-encoded `TrustRow` string, "
        "or `None` if no\ntrust grant exists.")
    assert engine.federation_grant_trust.__text_signature__ == "($self, trust_grant_json)"
    assert engine.federation_list_trusted_keys.__doc__.endswith("All fields optional; `include_expired` defaults to false.")


def test_register_public_key(env):
    engine, db = env
    accord = db.table("accord_public_keys")
    assert engine.register_public_key("agent-1", "not-base64") is None
    assert engine.register_public_key("agent-1", "AAAA", "x", "second") is None
    assert db.run(f"SELECT public_key_base64, algorithm, description, expires_at, added_by, revoked_at, "
                  f"revoked_reason FROM {accord} WHERE key_id = ?", "agent-1") == [
        ("not-base64", "Ed25519", None, None, None, None, None)]
    assert db.one(f"SELECT created_at FROM {accord}") is not None

    engine.register_public_key(signature_key_id="agent-2", public_key_b64="K", algorithm="", description="d",
                               expires_at="2030-01-01 02:00:00.250 +02:00", added_by="ops")
    row = db.run(f"SELECT algorithm, description, expires_at, added_by FROM {accord} WHERE key_id = 'agent-2'")[0]
    assert row[0] == "" and row[1] == "d" and row[3] == "ops"
    if db.pg:
        assert row[2] == dt.datetime(2030, 1, 1, 0, 0, 0, 250000, tzinfo=dt.timezone.utc)
    else:
        assert row[2] == "2030-01-01T00:00:00.250+00:00"
        engine.register_public_key("agent-3", "K", expires_at="2030-01-01t00:00:00utc")
        assert db.one(f"SELECT expires_at FROM {accord} WHERE key_id = 'agent-3'") == "2030-01-01T00:00:00+00:00"


@pytest.mark.parametrize("text,reason", [
    ("2030-01-01", "premature end of input"),
    ("2030-01-01T00:00:00", "premature end of input"),
    ("", "premature end of input"),
    ("2030-01-01T00:00:00Z x", "trailing input"),
    ("2030-13-01T00:00:00Z", "input is out of range"),
])
def test_register_public_key_bad_expiry(env, text, reason):
    engine, db = env
    with pytest.raises(ValueError) as e:
        engine.register_public_key("k", "K", expires_at=text)
    assert e.value.args == (f"expires_at must be ISO-8601 (got {text}): {reason}",)
    assert db.one(f"SELECT COUNT(*) FROM {db.table('accord_public_keys')}") == 0


def test_register_public_key_store_failure(env):
    engine, db = env
    db.run(f"DROP TABLE {db.table('accord_public_keys')}")
    with pytest.raises(RuntimeError) as e:
        engine.register_public_key("k", "K")
    assert e.value.args[0].startswith("register: ")
    assert "accord_public_keys" in e.value.args[0]
