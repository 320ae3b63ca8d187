-- Roll-up tier of telemetry summary nodes ('basic', 'daily', 'weekly' or
-- 'monthly'; written by the application only), and the index that finds the
-- latest summary of one tier for one metric.

ALTER TABLE rozoravidu_nodes ADD COLUMN consolidation_level TEXT NOT NULL DEFAULT 'basic';

CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period
    ON rozoravidu_nodes (node_type, consolidation_level,
                         json_extract(attributes, '$.metric_name'),
                         json_extract(attributes, '$.period_start'))
    WHERE node_type = 'tsdb_summary';
