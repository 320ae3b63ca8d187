-- Incident records with correlation keys and a forward-only state machine.

BEGIN;

CREATE TABLE IF NOT EXISTS rozerivir.incident_records (
    incident_id UUID PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    severity TEXT NOT NULL,
    category TEXT NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    correlation_keys JSONB NOT NULL DEFAULT '[]'::jsonb,
    state TEXT NOT NULL,
    first_seen_at TIMESTAMPTZ NOT NULL,
    last_seen_at TIMESTAMPTZ NOT NULL,
    resolved_at TIMESTAMPTZ,
    resolution_notes TEXT,
    occurrences INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature TEXT,
    signing_key_id TEXT,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT incident_records_severity_check
        CHECK (severity IN ('info', 'warning', 'error', 'critical')),
    CONSTRAINT incident_records_state_check
        CHECK (state IN ('open', 'investigating', 'resolved', 'closed'))
);

CREATE INDEX IF NOT EXISTS incident_open_recent
    ON rozerivir.incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating');
CREATE INDEX IF NOT EXISTS incident_correlation_gin
    ON rozerivir.incident_records USING GIN (correlation_keys);
CREATE INDEX IF NOT EXISTS incident_first_seen
    ON rozerivir.incident_records (tenant_id, first_seen_at);

COMMENT ON TABLE rozerivir.incident_records IS
    'Incidents per tenant: deduplicated by correlation keys, moving forward only through open, investigating, resolved and closed.';

COMMIT;
