-- Indexes through which a telemetry roll-up reads one tenant's summaries
-- only: the summaries of one tier of a tenant by period start (the roll-up of
-- the tier above), and those of one metric of a tenant by period start (the
-- latest earlier summary). Tenant and metric are the JSON texts of the
-- members ("->" keeps a name whole where json_extract would end it at
-- U+0000); the period start is its text in one fixed width,
-- YYYY-MM-DDTHH:MM:SS.nnnnnnnnn, which sorts in time order for every year.

CREATE INDEX IF NOT EXISTS tsdb_summary_tenant_period
    ON rozoravidu_nodes (consolidation_level,
                         (attributes -> '$.tenant_id'),
                         (substr(json_extract(attributes, '$.period_start'), 1, 19) || '.' || substr((CASE WHEN length(json_extract(attributes, '$.period_start')) > 20 THEN substr(json_extract(attributes, '$.period_start'), 21, length(json_extract(attributes, '$.period_start')) - 21) ELSE '' END) || '000000000', 1, 9)))
    WHERE node_type = 'tsdb_summary';

CREATE INDEX IF NOT EXISTS tsdb_summary_tenant_metric_period
    ON rozoravidu_nodes (consolidation_level,
                         (attributes -> '$.tenant_id'),
                         (attributes -> '$.metric_name'),
                         (substr(json_extract(attributes, '$.period_start'), 1, 19) || '.' || substr((CASE WHEN length(json_extract(attributes, '$.period_start')) > 20 THEN substr(json_extract(attributes, '$.period_start'), 21, length(json_extract(attributes, '$.period_start')) - 21) ELSE '' END) || '000000000', 1, 9)))
    WHERE node_type = 'tsdb_summary';
