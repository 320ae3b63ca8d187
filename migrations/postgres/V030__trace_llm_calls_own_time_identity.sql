-- Model calls stored before they carried their event's identity, whose
-- summary had a time of its own: the call's ts is that time, which the
-- LLM_CALL event's data holds as its "timestamp" member (RFC 3339 text, any
-- offset, a fraction of any length of which nine digits count). V028 left
-- them without an identity, so a batch stored before and sent again stored
-- them a second time. Each takes the identity of its event where exactly one
-- LLM_CALL event of its trace, thought and attempt has its time, counting
-- the events without a time of their own at their own time, as V028 did. An
-- event whose time cannot be read, or one without an agent, leaves the rows
-- of its attempt as they are.
--
-- The time is compared as PostgreSQL stored it: earlier builds had the
-- server round the nine digits to microseconds, later ones cut them. A
-- copy of the call stored again under the identity before this script ran
-- is folded into the earliest stored copy.

-- Model-call writers of engines still running an earlier build wait until
-- the identities are in place (a copy they stored between the fold and the
-- update below would make the update fail).
LOCK TABLE rozerivir.trace_llm_calls IN SHARE ROW EXCLUSIVE MODE;

-- The instant a summary's time (text the ingest read as a date-time, checked
-- by v030_summary_times) was stored as when the server read it with `digits`
-- digits of its fraction: 9 (the server rounded them to microseconds) or 6
-- (cut). A leap second is the next second, as the ingest reads it.
CREATE FUNCTION rozerivir.v030_instant(t text, digits int) RETURNS timestamptz
LANGUAGE sql STABLE AS $$
SELECT ((CASE WHEN substr(t, 1, 4) = '0000' THEN '0001' ELSE substr(t, 1, 4) END) || substr(t, 5, 6) || ' ' ||
        substr(t, 12, 6) || (CASE WHEN substr(t, 18, 2) = '60' THEN '59' ELSE substr(t, 18, 2) END) ||
        (CASE WHEN substr(t, 20, 1) = '.'
              THEN left(substr(t, 20, length(t) - 19 - (CASE WHEN right(t, 1) IN ('Z', 'z') THEN 1 ELSE 6 END)),
                        digits + 1)
              ELSE '' END) ||
        (CASE WHEN substr(t, 1, 4) = '0000' THEN ' BC' ELSE '' END))::timestamp AT TIME ZONE 'UTC'
       + (CASE WHEN substr(t, 18, 2) = '60' THEN interval '1 second' ELSE interval '0 seconds' END)
       - (CASE WHEN right(t, 1) IN ('Z', 'z') THEN 0
               ELSE (CASE WHEN substr(t, length(t) - 5, 1) = '-' THEN -1 ELSE 1 END)
                    * (substr(t, length(t) - 4, 2)::int * 60 + right(t, 2)::int) END) * interval '1 minute'
$$;

-- The instants a summary's time may have been stored as, rounded and cut;
-- NULL when the text is not a date-time the ingest reads. Every field is
-- checked before the text is cast, so no text fails the script. (Plain
-- expressions, which the server inlines into the query below.)
CREATE FUNCTION rozerivir.v030_summary_times(t text) RETURNS timestamptz[]
LANGUAGE sql STABLE AS $$
SELECT CASE
    WHEN t IS NULL
      OR t !~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt ][0-9]{2}:[0-9]{2}:[0-9]{2}(?:[.][0-9]+)?(?:[Zz]|[+-][0-9]{2}:[0-9]{2})$'
        THEN NULL
    WHEN substr(t, 6, 2)::int NOT BETWEEN 1 AND 12
      OR substr(t, 9, 2)::int NOT BETWEEN 1 AND CASE
             WHEN substr(t, 6, 2)::int IN (4, 6, 9, 11) THEN 30
             WHEN substr(t, 6, 2)::int <> 2 THEN 31
             WHEN substr(t, 1, 4)::int % 4 = 0
                  AND (substr(t, 1, 4)::int % 100 <> 0 OR substr(t, 1, 4)::int % 400 = 0) THEN 29
             ELSE 28 END
      OR substr(t, 12, 2)::int > 23 OR substr(t, 15, 2)::int > 59 OR substr(t, 18, 2)::int > 60
      OR CASE WHEN right(t, 1) IN ('Z', 'z') THEN false
              ELSE substr(t, length(t) - 4, 2)::int > 23 OR right(t, 2)::int > 59 END
        THEN NULL
    ELSE ARRAY[rozerivir.v030_instant(t, 9), rozerivir.v030_instant(t, 6)]
    END
$$;

-- Each call without an identity with the one event it can be given, where
-- there is exactly one. (Each event's time is worked out once per call.)
CREATE FUNCTION rozerivir.v030_call_events()
RETURNS TABLE (call_id bigint, ts timestamptz, agent_id_hash text, event_ts timestamptz)
LANGUAGE sql STABLE AS $$
SELECT c.call_id, c.ts, min(e.agent_id_hash), min(e.ts)
FROM rozerivir.trace_llm_calls AS c
JOIN rozerivir.trace_events AS e
  ON e.event_type = 'LLM_CALL' AND e.trace_id = c.trace_id AND e.thought_id = c.thought_id
 AND e.attempt_index = c.attempt_index
CROSS JOIN LATERAL (
    SELECT CASE WHEN s.kind IS NULL OR s.kind = 'null' THEN ARRAY[e.ts]
                WHEN s.kind = 'string' THEN rozerivir.v030_summary_times(s.own_time)
           END AS times
    FROM (SELECT jsonb_typeof(e.payload -> 'timestamp') AS kind, e.payload ->> 'timestamp' AS own_time
          OFFSET 0) AS s
    OFFSET 0
) AS t
WHERE c.agent_id_hash IS NULL
  AND (t.times IS NULL OR c.ts = ANY (t.times))
GROUP BY c.call_id, c.ts
HAVING count(*) = 1 AND count(t.times) = 1 AND count(e.agent_id_hash) = 1
$$;

DELETE FROM rozerivir.trace_llm_calls AS c
USING (
    SELECT call_id, ts
    FROM (
        SELECT k.call_id, k.ts,
               row_number() OVER (PARTITION BY k.agent_id_hash, k.trace_id, k.thought_id, k.attempt_index,
                                               k.event_ts ORDER BY k.call_id) AS n,
               bool_or(k.mapped) OVER (PARTITION BY k.agent_id_hash, k.trace_id, k.thought_id, k.attempt_index,
                                                    k.event_ts) AS any_mapped
        FROM (
            SELECT c.call_id, c.ts, c.trace_id, c.thought_id, c.attempt_index,
                   coalesce(m.agent_id_hash, c.agent_id_hash) AS agent_id_hash,
                   coalesce(m.event_ts, c.event_ts) AS event_ts,
                   m.call_id IS NOT NULL AS mapped
            FROM rozerivir.trace_llm_calls AS c
            LEFT JOIN rozerivir.v030_call_events() AS m ON m.call_id = c.call_id AND m.ts = c.ts
            WHERE m.call_id IS NOT NULL OR c.agent_id_hash IS NOT NULL
        ) AS k
    ) AS ranked
    WHERE ranked.any_mapped AND ranked.n > 1
) AS dup
WHERE c.call_id = dup.call_id AND c.ts = dup.ts;

UPDATE rozerivir.trace_llm_calls AS c
SET agent_id_hash = m.agent_id_hash, event_ts = m.event_ts
FROM rozerivir.v030_call_events() AS m
WHERE c.call_id = m.call_id AND c.ts = m.ts;

DROP FUNCTION rozerivir.v030_call_events();
DROP FUNCTION rozerivir.v030_summary_times(text);
DROP FUNCTION rozerivir.v030_instant(text, int);
