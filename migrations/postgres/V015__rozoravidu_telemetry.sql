-- Telemetry: short-lived metric observations and the period consolidation locks.

BEGIN;

CREATE TABLE IF NOT EXISTS rozoravidu.telemetry_metrics (
    metric_id UUID PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    value DOUBLE PRECISION NOT NULL,
    labels JSONB NOT NULL DEFAULT '{}'::jsonb,
    observed_at TIMESTAMPTZ NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS telemetry_window
    ON rozoravidu.telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expires
    ON rozoravidu.telemetry_metrics (expires_at);

CREATE TABLE IF NOT EXISTS rozoravidu.consolidation_locks (
    period_start TIMESTAMPTZ NOT NULL,
    period_end TIMESTAMPTZ NOT NULL,
    tenant_id TEXT NOT NULL,
    locked_by TEXT NOT NULL,
    locked_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (period_start, tenant_id),
    CHECK (period_end > period_start)
);

CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at
    ON rozoravidu.consolidation_locks (locked_at);

COMMENT ON TABLE rozoravidu.telemetry_metrics IS
    'Raw metric observations per tenant; rolled up into summary graph nodes and reaped after expires_at.';
COMMENT ON TABLE rozoravidu.consolidation_locks IS
    'One worker''s claim on the consolidation of one (period_start, tenant_id).';

COMMIT;
