-- Roll-up tier of telemetry summary nodes, and the index that finds the
-- latest summary of one tier for one metric.

ALTER TABLE rozoravidu.nodes
    ADD COLUMN IF NOT EXISTS consolidation_level TEXT NOT NULL DEFAULT 'basic'
        CHECK (consolidation_level IN ('basic', 'daily', 'weekly', 'monthly'));

-- period_start stays text: RFC 3339 texts with a normalised offset sort in time order.
CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period
    ON rozoravidu.nodes (node_type, consolidation_level,
                         (attributes->>'metric_name'), (attributes->>'period_start') DESC)
    WHERE node_type = 'tsdb_summary';

COMMENT ON COLUMN rozoravidu.nodes.consolidation_level IS
    'Roll-up tier of tsdb_summary nodes: basic summarises raw observations, daily basic summaries, weekly daily ones, monthly weekly ones. Other nodes keep the default.';
