-- Hash-chained, signed audit log, one chain per tenant.

CREATE TABLE IF NOT EXISTS rozerivir_audit_log (
    entry_id TEXT PRIMARY KEY,
    sequence_number INTEGER NOT NULL CHECK (sequence_number >= 1),
    tenant_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    prev_hash BLOB NOT NULL,
    entry_hash BLOB NOT NULL,
    recorded_at TEXT NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL,
    UNIQUE (tenant_id, sequence_number)
);

CREATE INDEX IF NOT EXISTS audit_log_tenant_seq
    ON rozerivir_audit_log (tenant_id, sequence_number);
CREATE INDEX IF NOT EXISTS audit_log_subject
    ON rozerivir_audit_log (subject_kind, subject_id);
CREATE INDEX IF NOT EXISTS audit_log_actor
    ON rozerivir_audit_log (actor_id);
CREATE INDEX IF NOT EXISTS audit_log_recorded_at
    ON rozerivir_audit_log (recorded_at);
CREATE INDEX IF NOT EXISTS audit_log_action_type
    ON rozerivir_audit_log (action_type);
