-- Scrub envelope: content hash before scrubbing and the scrubber's signature.

ALTER TABLE rozerivir.trace_events
    ADD COLUMN IF NOT EXISTS original_content_hash TEXT,
    ADD COLUMN IF NOT EXISTS scrub_signature TEXT,
    ADD COLUMN IF NOT EXISTS scrub_key_id TEXT,
    ADD COLUMN IF NOT EXISTS scrub_timestamp TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS trace_events_scrub_key
    ON rozerivir.trace_events (scrub_key_id, ts DESC)
    WHERE scrub_signature IS NOT NULL;
