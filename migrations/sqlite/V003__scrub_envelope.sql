-- Scrub envelope: content hash before scrubbing and the scrubber's signature.

ALTER TABLE trace_events ADD COLUMN original_content_hash TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_signature TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_key_id TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_timestamp TEXT;

CREATE INDEX IF NOT EXISTS trace_events_scrub_key
    ON trace_events (scrub_key_id, ts DESC)
    WHERE scrub_signature IS NOT NULL;
