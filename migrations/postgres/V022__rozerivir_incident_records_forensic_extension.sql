-- Forensic details of incidents, wider severity and state vocabularies, and
-- "recurring" counted among the active states.

ALTER TABLE rozerivir.incident_records
    ADD COLUMN IF NOT EXISTS incident_type TEXT,
    ADD COLUMN IF NOT EXISTS source_component TEXT,
    ADD COLUMN IF NOT EXISTS handler_name TEXT,
    ADD COLUMN IF NOT EXISTS exception_type TEXT,
    ADD COLUMN IF NOT EXISTS stack_trace TEXT,
    ADD COLUMN IF NOT EXISTS filename TEXT,
    ADD COLUMN IF NOT EXISTS line_number INTEGER,
    ADD COLUMN IF NOT EXISTS function_name TEXT,
    ADD COLUMN IF NOT EXISTS impact TEXT,
    ADD COLUMN IF NOT EXISTS urgency TEXT,
    ADD COLUMN IF NOT EXISTS detection_method TEXT;

CREATE INDEX IF NOT EXISTS incident_records_filename_line
    ON rozerivir.incident_records (filename, line_number)
    WHERE filename IS NOT NULL;
CREATE INDEX IF NOT EXISTS incident_records_source_component
    ON rozerivir.incident_records (source_component)
    WHERE source_component IS NOT NULL;

ALTER TABLE rozerivir.incident_records DROP CONSTRAINT IF EXISTS incident_records_severity_check;
ALTER TABLE rozerivir.incident_records
    ADD CONSTRAINT incident_records_severity_check
        CHECK (severity IN ('info', 'warning', 'error', 'critical', 'low', 'medium', 'high'));

ALTER TABLE rozerivir.incident_records DROP CONSTRAINT IF EXISTS incident_records_state_check;
ALTER TABLE rozerivir.incident_records
    ADD CONSTRAINT incident_records_state_check
        CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring'));

DROP INDEX IF EXISTS rozerivir.incident_open_recent;
CREATE INDEX IF NOT EXISTS incident_open_recent
    ON rozerivir.incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');

COMMENT ON COLUMN rozerivir.incident_records.incident_type IS
    'Kind of incident reported by the agent, for example ERROR, WARNING or EXCEPTION.';
COMMENT ON COLUMN rozerivir.incident_records.source_component IS
    'Component that raised the incident.';
COMMENT ON COLUMN rozerivir.incident_records.handler_name IS
    'Handler that was running when the incident was raised.';
COMMENT ON COLUMN rozerivir.incident_records.exception_type IS
    'Type name of the exception behind the incident.';
COMMENT ON COLUMN rozerivir.incident_records.stack_trace IS
    'Stack trace captured with the incident.';
COMMENT ON COLUMN rozerivir.incident_records.filename IS
    'Source file where the incident was raised.';
COMMENT ON COLUMN rozerivir.incident_records.line_number IS
    'Line in filename where the incident was raised.';
COMMENT ON COLUMN rozerivir.incident_records.function_name IS
    'Function where the incident was raised.';
COMMENT ON COLUMN rozerivir.incident_records.impact IS
    'Impact assessed by the agent.';
COMMENT ON COLUMN rozerivir.incident_records.urgency IS
    'Urgency assessed by the agent.';
COMMENT ON COLUMN rozerivir.incident_records.detection_method IS
    'How the incident was detected.';
