-- Hash-chained, signed audit log, one chain per tenant.

BEGIN;

CREATE TABLE IF NOT EXISTS rozerivir.audit_log (
    entry_id UUID PRIMARY KEY,
    sequence_number BIGINT NOT NULL CHECK (sequence_number >= 1),
    tenant_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    prev_hash BYTEA NOT NULL,
    entry_hash BYTEA NOT NULL,
    recorded_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash TEXT NOT NULL,
    UNIQUE (tenant_id, sequence_number)
);

CREATE INDEX IF NOT EXISTS audit_log_tenant_seq
    ON rozerivir.audit_log (tenant_id, sequence_number);
CREATE INDEX IF NOT EXISTS audit_log_subject
    ON rozerivir.audit_log (subject_kind, subject_id);
CREATE INDEX IF NOT EXISTS audit_log_actor
    ON rozerivir.audit_log (actor_id);
CREATE INDEX IF NOT EXISTS audit_log_recorded_at
    ON rozerivir.audit_log (recorded_at);
CREATE INDEX IF NOT EXISTS audit_log_action_type
    ON rozerivir.audit_log (action_type);

COMMENT ON TABLE rozerivir.audit_log IS
    'Per-tenant hash chain of signed audit entries: prev_hash links each entry to its predecessor; every entry also becomes a Merkle leaf of the tenant''s log.';

COMMIT;
