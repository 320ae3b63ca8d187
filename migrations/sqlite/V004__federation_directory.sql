-- Federation directory: signed public keys, attestations and revocations.
-- A key row names the key that scrubbed it; the check is deferred to commit
-- so that a self-signed bootstrap row can be inserted.

CREATE TABLE IF NOT EXISTS federation_keys (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    pubkey_ml_dsa_65_base64 TEXT,
    algorithm TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type TEXT NOT NULL,
    identity_ref TEXT NOT NULL,
    valid_from TEXT NOT NULL,
    valid_until TEXT,
    registration_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL,
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL,
    FOREIGN KEY (scrub_key_id) REFERENCES federation_keys(key_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS federation_keys_identity
    ON federation_keys (identity_type, identity_ref);
CREATE INDEX IF NOT EXISTS federation_keys_scrub_key
    ON federation_keys (scrub_key_id);

CREATE TABLE IF NOT EXISTS federation_attestations (
    attestation_id TEXT PRIMARY KEY,
    attesting_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    attested_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    attestation_type TEXT NOT NULL,
    weight REAL,
    asserted_at TEXT NOT NULL,
    expires_at TEXT,
    attestation_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_attestations_attested
    ON federation_attestations (attested_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_attesting
    ON federation_attestations (attesting_key_id, asserted_at DESC);

CREATE TABLE IF NOT EXISTS federation_revocations (
    revocation_id TEXT PRIMARY KEY,
    revoked_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    revoking_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    reason TEXT,
    revoked_at TEXT NOT NULL,
    effective_at TEXT NOT NULL,
    revocation_envelope TEXT NOT NULL,
    original_content_hash BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES federation_keys(key_id),
    scrub_timestamp TEXT NOT NULL,
    pqc_completed_at TEXT,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_revocations_revoked
    ON federation_revocations (revoked_key_id, effective_at DESC);
