-- The index over (tier, metric, period start) of telemetry summaries is no
-- longer read by any statement: the roll-up reads summaries through the
-- indexes of tenant and period. Dropped, so that summary writes no longer
-- maintain it.

DROP INDEX IF EXISTS rozoravidu.tsdb_summary_level_metric_period;
