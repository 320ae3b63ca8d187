-- Indexes in the page order of the keyset listings. Each listing orders its
-- page by a time and an id, both descending, and starts the next page below
-- the last pair listed. With the time alone indexed (or the time after the
-- listing's required key), every page read and sorted all rows of the instant
-- it started in, so a walk over many rows of one instant cost the square of
-- their number. These serve the order and the cursor's position whatever
-- ties the times hold: contributions and votes; audit entries and incidents
-- of one tenant; graph nodes of one scope. Tasks have none: every update
-- of a task moves its time, and such an index would cost each of those
-- writes more than their listing gains. (A tenant's metrics are
-- listed here by merging the pages of its metrics, each read in the order
-- of telemetry_window.)
CREATE INDEX IF NOT EXISTS contributions_submitted_id ON diruvazez_contributions (submitted_at, contribution_id);
CREATE INDEX IF NOT EXISTS votes_cast_at_id ON diruvazez_votes (cast_at, vote_id);
CREATE INDEX IF NOT EXISTS audit_log_tenant_recorded_id ON rozerivir_audit_log (tenant_id, recorded_at, entry_id);
CREATE INDEX IF NOT EXISTS incident_tenant_first_seen_id ON rozerivir_incident_records (tenant_id, first_seen_at, incident_id);
CREATE INDEX IF NOT EXISTS nodes_scope_updated_id ON rozoravidu_nodes (scope, updated_at, node_id);
