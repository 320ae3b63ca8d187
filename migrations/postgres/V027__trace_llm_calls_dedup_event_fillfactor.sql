-- A model call is stored once: a batch sent again (at-least-once delivery)
-- must not add its model-call rows a second time. Rows already stored twice
-- are folded first, keeping the earliest stored copy, so the unique index
-- can be built on any existing store.

DELETE FROM rozerivir.trace_llm_calls AS c
USING (
    SELECT call_id, ts
    FROM (
        SELECT call_id, ts,
               row_number() OVER (PARTITION BY trace_id, thought_id, attempt_index, ts ORDER BY call_id) AS n
        FROM rozerivir.trace_llm_calls
    ) AS ranked
    WHERE ranked.n > 1
) AS dup
WHERE c.call_id = dup.call_id AND c.ts = dup.ts;

-- Conflict target of every model-call insert.
CREATE UNIQUE INDEX IF NOT EXISTS trace_llm_calls_dedup
    ON rozerivir.trace_llm_calls (trace_id, thought_id, attempt_index, ts);

-- Every event row is written twice in a row: inserted, then given its
-- trace's extracted features by the feature update. Half of each page is
-- kept free so that update finds room on the row's own page and, since it
-- changes no indexed column, adds no index entries (a heap-only update).
-- Pages filled this way end up as full as before once the old row versions
-- are pruned.
ALTER TABLE rozerivir.trace_events SET (fillfactor = 50);
