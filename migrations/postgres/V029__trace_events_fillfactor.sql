-- Ingest writes an event row once, features included: the room V027 kept
-- free on every page for a second write of each row is no longer used. A
-- row is rewritten only when a trace arrives again with other content, which
-- is too rare to pay for with half of the table. Pages written before keep
-- their free space until new rows fill it.
ALTER TABLE rozerivir.trace_events SET (fillfactor = 100);
