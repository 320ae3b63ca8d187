-- Indexes behind the read side: one trace's events and model calls (summary,
-- detail, per-task trace lists), events by task, events by time (window
-- filters, roll-ups and the newest-first walk of the trace listing), one
-- agent's events in a window (scoring and drift), and the newest-first keyset
-- of the model-call listing.

CREATE INDEX IF NOT EXISTS trace_events_trace_ts
    ON rozerivir.trace_events (trace_id, ts);
CREATE INDEX IF NOT EXISTS trace_events_task_ts
    ON rozerivir.trace_events (task_id, ts);
CREATE INDEX IF NOT EXISTS trace_events_ts
    ON rozerivir.trace_events (ts, trace_id);
CREATE INDEX IF NOT EXISTS trace_events_agent_hash_ts
    ON rozerivir.trace_events (agent_id_hash, ts);
CREATE INDEX IF NOT EXISTS trace_llm_calls_trace_ts
    ON rozerivir.trace_llm_calls (trace_id, ts);
CREATE INDEX IF NOT EXISTS trace_llm_calls_listing
    ON rozerivir.trace_llm_calls (ts DESC, trace_id DESC, attempt_index DESC, call_id DESC);
