-- Indexes through which a telemetry roll-up reads one tenant's summaries
-- only: the summaries of one tier of a tenant by period start (the roll-up of
-- the tier above), and those of one metric of a tenant by period start (the
-- latest earlier summary). The period start is its text in one fixed width,
-- YYYY-MM-DDTHH:MM:SS.nnnnnnnnn, compared byte for byte: it sorts in time
-- order for every year, 0000 included, which a cast to timestamptz refuses.

CREATE INDEX IF NOT EXISTS tsdb_summary_tenant_period
    ON rozoravidu.nodes (consolidation_level, (attributes->>'tenant_id'),
                         ((substr((attributes->>'period_start'), 1, 19) || '.' || substr((CASE WHEN length((attributes->>'period_start')) > 20 THEN substr((attributes->>'period_start'), 21, length((attributes->>'period_start')) - 21) ELSE '' END) || '000000000', 1, 9))) COLLATE "C")
    WHERE node_type = 'tsdb_summary';

CREATE INDEX IF NOT EXISTS tsdb_summary_tenant_metric_period
    ON rozoravidu.nodes (consolidation_level, (attributes->>'tenant_id'), (attributes->>'metric_name'),
                         ((substr((attributes->>'period_start'), 1, 19) || '.' || substr((CASE WHEN length((attributes->>'period_start')) > 20 THEN substr((attributes->>'period_start'), 21, length((attributes->>'period_start')) - 21) ELSE '' END) || '000000000', 1, 9))) COLLATE "C")
    WHERE node_type = 'tsdb_summary';
