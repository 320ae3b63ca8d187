-- A model call is stored once per LLM_CALL event row: its identity is the
-- identity of that event in trace_events (agent, trace, thought, event type,
-- attempt index, time). The event type is always LLM_CALL and the call's
-- attempt_index is the event's, so the call carries the two other parts of
-- the event's key: the agent and the event's own time. Two calls of one
-- attempt made at other times, or another agent's call under the same trace
-- and thought ids, are each stored.
--
-- Rows stored before read as before. Those whose event is certain take its
-- identity: the one LLM_CALL event row of their trace, thought and attempt
-- at the call's time whose summary has no time of its own (the call then
-- took the event's time), so a batch stored before and sent again does not
-- store them a second time. The others keep NULL in both columns (NULLs never
-- conflict).

ALTER TABLE rozerivir.trace_llm_calls
    ADD COLUMN IF NOT EXISTS agent_id_hash TEXT,
    ADD COLUMN IF NOT EXISTS event_ts TIMESTAMPTZ;

UPDATE rozerivir.trace_llm_calls AS c
SET agent_id_hash = (SELECT min(e.agent_id_hash) FROM rozerivir.trace_events AS e
                     WHERE e.event_type = 'LLM_CALL' AND e.trace_id = c.trace_id AND e.thought_id = c.thought_id
          AND e.attempt_index = c.attempt_index AND e.ts = c.ts
          AND coalesce(e.payload -> 'timestamp', 'null'::jsonb) = 'null'::jsonb),
    event_ts = c.ts
WHERE c.agent_id_hash IS NULL
  AND (SELECT count(e.agent_id_hash) FROM rozerivir.trace_events AS e
       WHERE e.event_type = 'LLM_CALL' AND e.trace_id = c.trace_id AND e.thought_id = c.thought_id
          AND e.attempt_index = c.attempt_index AND e.ts = c.ts
          AND coalesce(e.payload -> 'timestamp', 'null'::jsonb) = 'null'::jsonb) = 1
  AND NOT EXISTS (SELECT 1 FROM rozerivir.trace_events AS e
                  WHERE e.event_type = 'LLM_CALL' AND e.trace_id = c.trace_id AND e.thought_id = c.thought_id
          AND e.attempt_index = c.attempt_index AND e.ts = c.ts
          AND coalesce(e.payload -> 'timestamp', 'null'::jsonb) = 'null'::jsonb
                    AND e.agent_id_hash IS NULL)
  AND NOT EXISTS (SELECT 1 FROM rozerivir.trace_llm_calls AS d
                  WHERE d.call_id <> c.call_id AND d.trace_id = c.trace_id AND d.thought_id = c.thought_id
                    AND d.attempt_index = c.attempt_index AND d.ts = c.ts);

DROP INDEX IF EXISTS rozerivir.trace_llm_calls_dedup;

-- The identity every model-call insert folds on. A TimescaleDB hypertable
-- takes a unique index only with its partitioning column: there the index
-- also holds the call's ts, which a batch sent again gives the same.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        IF EXISTS (SELECT 1 FROM timescaledb_information.hypertables
                   WHERE hypertable_schema = 'rozerivir' AND hypertable_name = 'trace_llm_calls') THEN
            CREATE UNIQUE INDEX IF NOT EXISTS trace_llm_calls_event
                ON rozerivir.trace_llm_calls (agent_id_hash, trace_id, thought_id, attempt_index, event_ts, ts);
        END IF;
    END IF;
END
$$;
CREATE UNIQUE INDEX IF NOT EXISTS trace_llm_calls_event
    ON rozerivir.trace_llm_calls (agent_id_hash, trace_id, thought_id, attempt_index, event_ts);
