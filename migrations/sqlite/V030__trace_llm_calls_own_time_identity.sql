-- Model calls stored before they carried their event's identity, whose
-- summary had a time of its own: the call's ts is that time, which the
-- LLM_CALL event's data holds as its "timestamp" member (RFC 3339 text, any
-- offset, a fraction of any length of which nine digits count), written in
-- UTC with "+00:00". V028 left them without an identity, so a batch stored
-- before and sent again stored them a second time. Each takes the identity of
-- its event where exactly one LLM_CALL event of its trace, thought and attempt
-- has its time, counting the events without a time of their own at their own
-- time, as V028 did. An event whose time cannot be read, or one without an
-- agent, leaves the rows of its attempt as they are.
--
-- Times are compared as instants: whole seconds since 1970 and nanoseconds,
-- read from the texts. A copy of the call stored again under the identity
-- before this script ran is folded into the earliest stored copy.

CREATE TEMP TABLE v030_times (t TEXT PRIMARY KEY, instant TEXT NOT NULL);

-- Every summary time of an attempt with such a call, and every such call's
-- time, that reads as a date-time the ingest reads, with its instant as
-- "seconds.nanoseconds".
INSERT INTO temp.v030_times (t, instant)
WITH texts (t) AS (
    SELECT json_extract(e.payload, '$.timestamp') FROM trace_events AS e
    WHERE e.event_type = 'LLM_CALL'
      AND CASE WHEN json_valid(e.payload) THEN json_type(e.payload, '$.timestamp') = 'text' ELSE 0 END
      AND EXISTS (SELECT 1 FROM trace_llm_calls AS c
                  WHERE c.agent_id_hash IS NULL AND c.trace_id = e.trace_id AND c.thought_id = e.thought_id
                    AND c.attempt_index = e.attempt_index)
    UNION
    SELECT ts FROM trace_llm_calls WHERE agent_id_hash IS NULL
),
zoned AS (
    SELECT t, CASE WHEN substr(t, -1) IN ('Z', 'z') THEN 1
                   WHEN substr(t, -6) GLOB '[+-][0-9][0-9]:[0-9][0-9]' THEN 6 END AS zone_len
    FROM texts
    WHERE t GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9][Tt ][0-9][0-9]:[0-9][0-9]:[0-9][0-9]*'
),
fields AS (
    SELECT t, substr(t, 1, 10) AS day,
           CAST(substr(t, 12, 2) AS INTEGER) AS hour,
           CAST(substr(t, 15, 2) AS INTEGER) AS minute,
           CAST(substr(t, 18, 2) AS INTEGER) AS second,
           substr(t, 20, length(t) - 19 - zone_len) AS fraction,
           zone_len,
           CASE WHEN zone_len = 6 THEN CAST(substr(t, -5, 2) AS INTEGER) ELSE 0 END AS zone_hours,
           CASE WHEN zone_len = 6 THEN CAST(substr(t, -2, 2) AS INTEGER) ELSE 0 END AS zone_minutes,
           CASE WHEN zone_len = 6 AND substr(t, -6, 1) = '-' THEN -1 ELSE 1 END AS zone_sign
    FROM zoned
    WHERE zone_len IS NOT NULL AND length(t) >= 19 + zone_len
)
SELECT t, printf('%d.%09d',
                 CAST(strftime('%s', day || ' 00:00:00') AS INTEGER) + hour * 3600 + minute * 60 + second
                     - zone_sign * (zone_hours * 3600 + zone_minutes * 60),
                 CAST(substr(substr(fraction, 2) || '000000000', 1, 9) AS INTEGER))
FROM fields
WHERE date(day, '+0 days') = day
  AND hour <= 23 AND minute <= 59 AND second <= 60 AND zone_hours <= 23 AND zone_minutes <= 59
  AND (fraction = '' OR (fraction GLOB '.[0-9]*' AND substr(fraction, 2) NOT GLOB '*[^0-9]*'));

-- Each call without an identity with the one event it can be given, where
-- there is exactly one.
CREATE TEMP TABLE v030_call_events (call_id INTEGER PRIMARY KEY, agent_id_hash TEXT NOT NULL, event_ts TEXT NOT NULL);

INSERT INTO temp.v030_call_events (call_id, agent_id_hash, event_ts)
SELECT c.call_id, min(e.agent_id_hash), min(e.ts)
FROM trace_llm_calls AS c
LEFT JOIN temp.v030_times AS ct ON ct.t = c.ts
JOIN (SELECT e.trace_id, e.thought_id, e.attempt_index, e.agent_id_hash, e.ts,
             CASE WHEN NOT json_valid(e.payload) THEN NULL
                  WHEN coalesce(json_type(e.payload, '$.timestamp'), 'null') = 'null' THEN 'own'
                  WHEN json_type(e.payload, '$.timestamp') = 'text' THEN
                      (SELECT instant FROM temp.v030_times WHERE t = json_extract(e.payload, '$.timestamp'))
             END AS instant
      FROM trace_events AS e
      WHERE e.event_type = 'LLM_CALL') AS e
  ON e.trace_id = c.trace_id AND e.thought_id = c.thought_id AND e.attempt_index = c.attempt_index
 AND (e.instant IS NULL OR (e.instant = 'own' AND e.ts = c.ts) OR e.instant = ct.instant)
WHERE c.agent_id_hash IS NULL
GROUP BY c.call_id
HAVING count(*) = 1 AND count(e.instant) = 1 AND count(e.agent_id_hash) = 1;

DELETE FROM trace_llm_calls
WHERE call_id IN (
    SELECT call_id
    FROM (
        SELECT k.call_id,
               row_number() OVER (PARTITION BY k.agent_id_hash, k.trace_id, k.thought_id, k.attempt_index,
                                               k.event_ts ORDER BY k.call_id) AS n,
               max(k.mapped) OVER (PARTITION BY k.agent_id_hash, k.trace_id, k.thought_id, k.attempt_index,
                                                k.event_ts) AS any_mapped
        FROM (
            SELECT c.call_id, c.trace_id, c.thought_id, c.attempt_index,
                   coalesce(m.agent_id_hash, c.agent_id_hash) AS agent_id_hash,
                   coalesce(m.event_ts, c.event_ts) AS event_ts,
                   m.call_id IS NOT NULL AS mapped
            FROM trace_llm_calls AS c
            LEFT JOIN temp.v030_call_events AS m ON m.call_id = c.call_id
            WHERE m.call_id IS NOT NULL OR c.agent_id_hash IS NOT NULL
        ) AS k
    )
    WHERE any_mapped AND n > 1
);

UPDATE trace_llm_calls
SET agent_id_hash = m.agent_id_hash, event_ts = m.event_ts
FROM temp.v030_call_events AS m
WHERE trace_llm_calls.call_id = m.call_id;

DROP TABLE temp.v030_call_events;
DROP TABLE temp.v030_times;
