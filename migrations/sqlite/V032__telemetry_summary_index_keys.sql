-- Indexes of telemetry summaries whose keys every SQLite version computes
-- alike. json_extract decodes a string, and how it reads one holding U+0000
-- differs between versions, so an index over it built by one version holds
-- other keys than a later one computes. "->" hands a member over as its
-- JSON text, escapes included, the same in every version: the period start
-- is now read from that text (between its quotes), as tenant and metric
-- already were. The index over (tier, metric, period start) that no
-- statement reads any more is dropped.

DROP INDEX IF EXISTS tsdb_summary_level_metric_period;
DROP INDEX IF EXISTS tsdb_summary_tenant_period;
DROP INDEX IF EXISTS tsdb_summary_tenant_metric_period;

CREATE INDEX IF NOT EXISTS tsdb_summary_tenant_period
    ON rozoravidu_nodes (consolidation_level,
                         (attributes -> '$.tenant_id'),
                         (substr(substr(attributes -> '$.period_start', 2, length(attributes -> '$.period_start') - 2), 1, 19) || '.' || substr((CASE WHEN length(substr(attributes -> '$.period_start', 2, length(attributes -> '$.period_start') - 2)) > 20 THEN substr(substr(attributes -> '$.period_start', 2, length(attributes -> '$.period_start') - 2), 21, length(substr(attributes -> '$.period_start', 2, length(attributes -> '$.period_start') - 2)) - 21) ELSE '' END) || '000000000', 1, 9)))
    WHERE node_type = 'tsdb_summary';

CREATE INDEX IF NOT EXISTS tsdb_summary_tenant_metric_period
    ON rozoravidu_nodes (consolidation_level,
                         (attributes -> '$.tenant_id'),
                         (attributes -> '$.metric_name'),
                         (substr(substr(attributes -> '$.period_start', 2, length(attributes -> '$.period_start') - 2), 1, 19) || '.' || substr((CASE WHEN length(substr(attributes -> '$.period_start', 2, length(attributes -> '$.period_start') - 2)) > 20 THEN substr(substr(attributes -> '$.period_start', 2, length(attributes -> '$.period_start') - 2), 21, length(substr(attributes -> '$.period_start', 2, length(attributes -> '$.period_start') - 2)) - 21) ELSE '' END) || '000000000', 1, 9)))
    WHERE node_type = 'tsdb_summary';
