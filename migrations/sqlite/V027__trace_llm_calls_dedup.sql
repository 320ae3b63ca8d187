-- A model call is stored once: a batch sent again (at-least-once delivery)
-- must not add its model-call rows a second time. Rows already stored twice
-- are folded first, keeping the earliest stored copy, so the unique index
-- can be built on any existing store.

DELETE FROM trace_llm_calls
WHERE call_id NOT IN (
    SELECT min(call_id) FROM trace_llm_calls GROUP BY trace_id, thought_id, attempt_index, ts
);

-- Conflict target of every model-call insert.
CREATE UNIQUE INDEX IF NOT EXISTS trace_llm_calls_dedup
    ON trace_llm_calls (trace_id, thought_id, attempt_index, ts);
