-- Results of the post-ingest pipeline on each trace event (JSON text).
-- NULL for rows written before the pipeline ran.

ALTER TABLE trace_events ADD COLUMN extracted_features TEXT;
ALTER TABLE trace_events ADD COLUMN classifications TEXT;
ALTER TABLE trace_events ADD COLUMN pipeline_metadata TEXT;
