-- Secrets store: encrypted secrets, their access trail, master-key lifecycle
-- and the pattern-catalogue configuration; plus the pseudonym mapping table.

BEGIN;

CREATE SCHEMA IF NOT EXISTS rozerivir_secrets;

CREATE TABLE IF NOT EXISTS rozerivir_secrets.secrets (
    secret_uuid UUID PRIMARY KEY,
    encrypted_value BYTEA NOT NULL,
    encryption_key_ref TEXT NOT NULL,
    salt BYTEA NOT NULL,
    nonce BYTEA NOT NULL,
    description TEXT NOT NULL,
    sensitivity_level TEXT NOT NULL CHECK (sensitivity_level IN ('low','medium','high','critical')),
    detected_pattern TEXT NOT NULL,
    context_hint TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_accessed TIMESTAMPTZ,
    access_count BIGINT NOT NULL DEFAULT 0,
    source_message_id TEXT,
    auto_decapsulate_for_actions TEXT[] NOT NULL DEFAULT '{}',
    manual_access_only BOOLEAN NOT NULL DEFAULT FALSE,
    record_schema_version TEXT NOT NULL DEFAULT '1.0'
);

CREATE INDEX IF NOT EXISTS secrets_created_at
    ON rozerivir_secrets.secrets (created_at);
CREATE INDEX IF NOT EXISTS secrets_sensitivity
    ON rozerivir_secrets.secrets (sensitivity_level);
CREATE INDEX IF NOT EXISTS secrets_pattern
    ON rozerivir_secrets.secrets (detected_pattern);
CREATE INDEX IF NOT EXISTS secrets_source_message
    ON rozerivir_secrets.secrets (source_message_id)
    WHERE source_message_id IS NOT NULL;

COMMENT ON TABLE rozerivir_secrets.secrets IS
    'Encrypted-secrets store. Values are encrypted with AES-256-GCM under keys derived from the active master key by the store''s crypto module.';
COMMENT ON COLUMN rozerivir_secrets.secrets.encrypted_value IS
    'AES-256-GCM ciphertext with the 16-byte tag appended.';
COMMENT ON COLUMN rozerivir_secrets.secrets.encryption_key_ref IS
    'key_ref of the master key whose derived key encrypted this row.';
COMMENT ON COLUMN rozerivir_secrets.secrets.salt IS
    '32-byte per-secret PBKDF2 salt.';
COMMENT ON COLUMN rozerivir_secrets.secrets.nonce IS
    '12-byte AES-GCM nonce.';

CREATE TABLE IF NOT EXISTS rozerivir_secrets.access_log (
    log_id BIGSERIAL PRIMARY KEY,
    secret_uuid UUID,
    accessor TEXT NOT NULL,
    operation TEXT NOT NULL CHECK (operation IN ('store','retrieve','recall','forget','encrypt','decrypt','reencrypt','rotate')),
    action_type TEXT,
    purpose TEXT,
    success BOOLEAN NOT NULL,
    error TEXT,
    trace_id TEXT,
    thought_id TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS access_log_secret_uuid
    ON rozerivir_secrets.access_log (secret_uuid)
    WHERE secret_uuid IS NOT NULL;
CREATE INDEX IF NOT EXISTS access_log_accessor
    ON rozerivir_secrets.access_log (accessor);
CREATE INDEX IF NOT EXISTS access_log_created_at
    ON rozerivir_secrets.access_log (created_at);
CREATE INDEX IF NOT EXISTS access_log_trace_id
    ON rozerivir_secrets.access_log (trace_id)
    WHERE trace_id IS NOT NULL;

COMMENT ON TABLE rozerivir_secrets.access_log IS
    'Append-only access trail: every operation of the secrets service appends one row here.';

CREATE TABLE IF NOT EXISTS rozerivir_secrets.master_key_meta (
    key_ref TEXT PRIMARY KEY,
    key_kind TEXT NOT NULL CHECK (key_kind IN ('software','hardware')),
    descriptor TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    activated_at TIMESTAMPTZ,
    deactivated_at TIMESTAMPTZ,
    rotated_to TEXT REFERENCES rozerivir_secrets.master_key_meta(key_ref)
);

CREATE INDEX IF NOT EXISTS master_key_active
    ON rozerivir_secrets.master_key_meta (activated_at)
    WHERE deactivated_at IS NULL;

COMMENT ON TABLE rozerivir_secrets.master_key_meta IS
    'Master-key lifecycle; key bytes are never stored. Rotation inserts a new row, re-encryption activates it, and the old key gets deactivated_at and rotated_to set.';

CREATE TABLE IF NOT EXISTS rozerivir_secrets.filter_config (
    config_id TEXT PRIMARY KEY,
    config_value JSONB NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_by TEXT NOT NULL
);

COMMENT ON TABLE rozerivir_secrets.filter_config IS
    'Pattern-catalogue configuration, versioned: each update bumps version.';

-- Lives in the connection's default schema.
CREATE TABLE IF NOT EXISTS rozerivir_pseudonyms (
    original_hash BYTEA PRIMARY KEY,
    pseudonym TEXT NOT NULL UNIQUE,
    class TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS rozerivir_pseudonyms_class
    ON rozerivir_pseudonyms (class);

COMMENT ON TABLE rozerivir_pseudonyms IS
    'Stable pseudonym mappings: the same SHA-256 identifier hash always yields the same pseudonym.';

COMMIT;
