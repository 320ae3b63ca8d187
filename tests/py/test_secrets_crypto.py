"""The secrets store's cryptography checked against Python's hashlib, hmac and
cryptography, never against the engine's own helpers: PBKDF2-HMAC-SHA256 at
600,000 iterations, AES-256-GCM with the stored row layout and the direct
ciphertext layout, and the content HMAC the claim of incoming text rests on."""
import base64
import hashlib
import hmac
import json
import uuid

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import orvan_persist as o
from rawdb import connect

MASTER = bytes(range(1, 33))
ITERATIONS = 600_000


def derive(master, salt):
    return hashlib.pbkdf2_hmac("sha256", master, salt, ITERATIONS, 32)


def test_pbkdf2_known_answer():
    # The published vector for ("password", "salt") at 600,000 iterations, and a
    # second implementation agreeing on the 32-byte master-key shape.
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
    assert derive(b"password", b"salt").hex() == "669cfe52482116fda1aa2cbe409b2f56c8e4563752b7a28f6eaab614ee005178"
    expected = PBKDF2HMAC(hashes.SHA256(), 32, bytes(range(32)), ITERATIONS).derive(bytes(32))
    assert derive(bytes(32), bytes(range(32))) == expected
    assert expected.hex() == "a00b7d19cc56f42f9d751832864661da957f678c23f5e0a5a1733f40d2d659ab"


class Db:
    def __init__(self, dsn):
        self.conn, self.pg = connect(dsn)
        self.t = "rozerivir_secrets." if self.pg else "rozerivir_secrets_"

    def rows(self, sql, params=()):
        sql = sql.replace("{t}", self.t)
        if self.pg:
            with self.conn.cursor() as cur:
                cur.execute(sql.replace("?", "%s"), params)
                if cur.description is None:
                    return None
                return [tuple(bytes(v) if isinstance(v, memoryview) else v for v in r) for r in cur.fetchall()]
        return self.conn.execute(sql, params).fetchall()

    def secret(self, where, params=()):
        (row,) = self.rows("SELECT CAST(secret_uuid AS TEXT), encrypted_value, encryption_key_ref, salt, nonce, "
                           "content_hmac FROM {t}secrets WHERE " + where, params)
        return row

    def blob(self, b):
        if self.pg:
            import psycopg2
            return psycopg2.Binary(b)
        return b


@pytest.fixture
def keyed(dsn):
    eng = o.Engine(dsn, "k")
    handle = json.loads(eng.secrets_rotate_master_key(base64.b64encode(MASTER).decode(), "ops"))["value"]["handle"]
    return eng, Db(dsn), handle


def test_stored_secret_layout(keyed):
    eng, db, handle = keyed
    value = "välue ✓ \x00 end"
    eng.secrets_store_secret("kat", value, "me")
    _, ct, key_ref, salt, nonce, mac = db.secret("description = ?", ("kat",))
    assert key_ref == handle and mac is None
    assert (len(salt), len(nonce), len(ct)) == (32, 12, len(value.encode()) + 16)
    assert AESGCM(derive(MASTER, salt)).decrypt(nonce, ct, None) == value.encode()


def test_direct_ciphertext_layout(keyed):
    eng, _, _ = keyed
    raw = base64.b64decode(eng.secrets_encrypt("direct ✓"))
    salt, nonce, body = raw[:32], raw[32:44], raw[44:]
    assert AESGCM(derive(MASTER, salt)).decrypt(nonce, body, None) == "direct ✓".encode()
    # And the other way: a ciphertext built here decrypts in the engine.
    salt, nonce = bytes(range(100, 132)), bytes(range(12))
    made = base64.b64encode(salt + nonce + AESGCM(derive(MASTER, salt)).encrypt(nonce, "hier ✓".encode(), None))
    assert eng.secrets_decrypt(made.decode()) == "hier ✓"
    # Associated data is not part of the scheme.
    with_aad = base64.b64encode(salt + nonce + AESGCM(derive(MASTER, salt)).encrypt(nonce, b"x", b"aad"))
    with pytest.raises(o.Permanent, match="^crypto: aes-gcm decrypt: "):
        eng.secrets_decrypt(with_aad.decode())


def test_content_hmac_and_claimed_row(keyed):
    eng, db, handle = keyed
    eng.secrets_update_filter_config(json.dumps(
        ["global", {"patterns": [{"regex": r"sk-\w+", "description": "key"}]}]), "ops")
    out = json.loads(eng.secrets_process_incoming_text("take sk-Äb9ö now", "m", "me"))
    (ref,) = out["refs"]
    assert out["filtered_text"] == f"take {{SECRET:{ref['uuid']}:key}} now"
    secret_uuid, ct, key_ref, salt, nonce, mac = db.secret("description = ?", ("key",))
    assert secret_uuid == ref["uuid"] and key_ref == handle
    assert AESGCM(derive(MASTER, salt)).decrypt(nonce, ct, None) == "sk-Äb9ö".encode()
    assert mac == hmac.new(MASTER, "sk-Äb9ö".encode(), hashlib.sha256).digest()


def test_row_claimed_elsewhere_is_found_by_its_hmac(keyed):
    # A row written here with the HMAC computed here is the one the engine
    # refers to; its value decrypts in the engine.
    eng, db, handle = keyed
    token = "tok-ünïcode-42"
    salt, nonce = bytes(32), bytes(12)
    row_uuid = str(uuid.uuid4())
    db.rows("INSERT INTO {t}secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, description, "
            "sensitivity_level, detected_pattern, content_hmac) VALUES (?, ?, ?, ?, ?, 'seeded', 'low', 'manual', ?)",
            (row_uuid, db.blob(AESGCM(derive(MASTER, salt)).encrypt(nonce, token.encode(), None)), handle,
             db.blob(salt), db.blob(nonce), db.blob(hmac.new(MASTER, token.encode(), hashlib.sha256).digest())))
    eng.secrets_update_filter_config(json.dumps(["global", {"patterns": [{"regex": r"tok-\S+", "description": "t"}]}]),
                                     "ops")
    out = json.loads(eng.secrets_process_incoming_text(f"a {token} b", "m", "me"))
    (ref,) = out["refs"]
    assert ref["uuid"] == row_uuid and ref["description"] == "seeded" and ref["sensitivity"] == "low"
    assert out["filtered_text"] == f"a {{SECRET:{row_uuid}:seeded}} b"
    assert json.loads(eng.secrets_recall_secret(row_uuid, "p", "me", True))["value"] == token
    assert db.rows("SELECT COUNT(*) FROM {t}secrets") == [(1,)]
