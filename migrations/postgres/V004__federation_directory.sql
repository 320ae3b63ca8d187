-- Federation directory: signed public keys, attestations and revocations.
-- A key row names the key that scrubbed it; the check is deferred to commit
-- so that a self-signed bootstrap row can be inserted.

CREATE TABLE IF NOT EXISTS rozerivir.federation_keys (
    key_id TEXT PRIMARY KEY,
    pubkey_ed25519_base64 TEXT NOT NULL,
    pubkey_ml_dsa_65_base64 TEXT,
    algorithm TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type TEXT NOT NULL,
    identity_ref TEXT NOT NULL,
    valid_from TIMESTAMPTZ NOT NULL,
    valid_until TIMESTAMPTZ,
    registration_envelope JSONB NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL,
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    CONSTRAINT scrub_key_must_exist FOREIGN KEY (scrub_key_id)
        REFERENCES rozerivir.federation_keys(key_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS federation_keys_identity
    ON rozerivir.federation_keys (identity_type, identity_ref);
CREATE INDEX IF NOT EXISTS federation_keys_scrub_key
    ON rozerivir.federation_keys (scrub_key_id);

CREATE TABLE IF NOT EXISTS rozerivir.federation_attestations (
    attestation_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    attesting_key_id TEXT NOT NULL REFERENCES rozerivir.federation_keys(key_id),
    attested_key_id TEXT NOT NULL REFERENCES rozerivir.federation_keys(key_id),
    attestation_type TEXT NOT NULL,
    weight NUMERIC,
    asserted_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ,
    attestation_envelope JSONB NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES rozerivir.federation_keys(key_id),
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_attestations_attested
    ON rozerivir.federation_attestations (attested_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_attesting
    ON rozerivir.federation_attestations (attesting_key_id, asserted_at DESC);

CREATE TABLE IF NOT EXISTS rozerivir.federation_revocations (
    revocation_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    revoked_key_id TEXT NOT NULL REFERENCES rozerivir.federation_keys(key_id),
    revoking_key_id TEXT NOT NULL REFERENCES rozerivir.federation_keys(key_id),
    reason TEXT,
    revoked_at TIMESTAMPTZ NOT NULL,
    effective_at TIMESTAMPTZ NOT NULL,
    revocation_envelope JSONB NOT NULL,
    original_content_hash BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT NOT NULL REFERENCES rozerivir.federation_keys(key_id),
    scrub_timestamp TIMESTAMPTZ NOT NULL,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_revocations_revoked
    ON rozerivir.federation_revocations (revoked_key_id, effective_at DESC);
