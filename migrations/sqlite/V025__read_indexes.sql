-- The features and classifications of one thought are read and written by
-- (trace_id, thought_id).

CREATE INDEX IF NOT EXISTS trace_events_trace_ts
    ON trace_events (trace_id, ts);
