-- Indexes in the page order of the keyset listings. Each listing orders its
-- page by a time and an id, both descending, and starts the next page below
-- the last pair listed. With the time alone indexed (or the time after the
-- listing's required key), every page read and sorted all rows of the instant
-- it started in, so a walk over many rows of one instant cost the square of
-- their number. These serve the order and the cursor's position whatever
-- ties the times hold: contributions and votes; audit entries, incidents
-- and metrics of one tenant; the directory's keys, attestations and
-- revocations; and graph nodes, by time and id without their scope: a
-- node id may be as long as its entry beside the scope in the primary key
-- allows, and the scope beside the time would pass the index row's limit
-- (8 bytes of header, 8 of time, 4 + 2680 of id: 2700, aligned 2704).
-- Tasks have none: every update of a task moves its time, and such an
-- index would cost each of those writes more than their listing gains.
CREATE INDEX IF NOT EXISTS contributions_submitted_id ON diruvazez.contributions (submitted_at, contribution_id);
CREATE INDEX IF NOT EXISTS votes_cast_at_id ON diruvazez.votes (cast_at, vote_id);
CREATE INDEX IF NOT EXISTS audit_log_tenant_recorded_id ON rozerivir.audit_log (tenant_id, recorded_at, entry_id);
CREATE INDEX IF NOT EXISTS incident_tenant_first_seen_id ON rozerivir.incident_records (tenant_id, first_seen_at, incident_id);
CREATE INDEX IF NOT EXISTS telemetry_tenant_observed_id ON rozoravidu.telemetry_metrics (tenant_id, observed_at, metric_id);
CREATE INDEX IF NOT EXISTS nodes_updated_id ON rozoravidu.nodes (updated_at, node_id);
CREATE INDEX IF NOT EXISTS federation_keys_valid_from_id ON rozerivir.federation_keys (valid_from, key_id);
CREATE INDEX IF NOT EXISTS federation_attestations_asserted_id ON rozerivir.federation_attestations (asserted_at, attestation_id);
CREATE INDEX IF NOT EXISTS federation_revocations_revoked_id ON rozerivir.federation_revocations (revoked_at, revocation_id);
