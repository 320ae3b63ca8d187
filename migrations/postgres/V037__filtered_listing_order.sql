-- Indexes that both filter and order a tenant's incidents: a state's, a
-- severity's and a category's, each then in the page order (the time first
-- seen and the id), so that such a page reads the incidents it lists instead
-- of the tenant's. The filter comes first and the tenant after it, as on
-- SQLite. The category is held by its first 256 characters (at most 1024
-- bytes), so that a category of any length, beside the tenant, still fits an
-- index row; the listing compares both. The other filtered listings need no
-- index here: the planner reads a filter's own index for a key of few rows,
-- with its statistics or without them.
CREATE INDEX IF NOT EXISTS incident_state_first_seen_id
    ON rozerivir.incident_records (state, tenant_id, first_seen_at, incident_id);
CREATE INDEX IF NOT EXISTS incident_severity_first_seen_id
    ON rozerivir.incident_records (severity, tenant_id, first_seen_at, incident_id);
CREATE INDEX IF NOT EXISTS incident_category_first_seen_id
    ON rozerivir.incident_records ((left(category, 256)), tenant_id, first_seen_at, incident_id);
