-- Results of the post-ingest pipeline on each trace event.

BEGIN;

ALTER TABLE rozerivir.trace_events
    ADD COLUMN IF NOT EXISTS extracted_features JSONB,
    ADD COLUMN IF NOT EXISTS classifications JSONB,
    ADD COLUMN IF NOT EXISTS pipeline_metadata JSONB;

COMMENT ON COLUMN rozerivir.trace_events.extracted_features IS
    'Static features extracted from the trace by the ingest pipeline. NULL for rows written before the pipeline ran.';
COMMENT ON COLUMN rozerivir.trace_events.classifications IS
    'Content classification matches found in the trace components. NULL for rows written before the pipeline ran.';
COMMENT ON COLUMN rozerivir.trace_events.pipeline_metadata IS
    'Bookkeeping of the pipeline run that produced the two columns above. NULL for rows written before the pipeline ran.';

COMMIT;
