-- Indexes that both filter and order the keyset listings. Beside an index in
-- the page order and one on the filter alone, the planner, from the store's
-- statistics (an average count of rows per key), may walk the order index
-- and test every row against the filter: a key of a few rows beside keys of
-- many read the whole table for its first page. Each index here holds a
-- filter's columns, then the page order (a time and an id), so that a
-- filtered page reads the rows it lists, whatever the statistics and however
-- many rows the other keys hold:
--   votes: of a contribution, a voter, a cell, a domain;
--   contributions: of an author, a type, a cell, a domain;
--   graph nodes: of a type in a scope;
--   audit entries: of an actor, an action, a subject, a kind of subject,
--     in a tenant;
--   incidents: of a state, a severity, a category, in a tenant.
-- The filter's columns come first and the tenant after them: an index that
-- starts with the tenant would serve the tenant's unfiltered page no better
-- than its order index, and a planner without statistics for it would take
-- it. An index on a filter alone is dropped where one here starts with its
-- columns, and so is an index on a time alone that the table's index in the
-- page order starts with: a write keeps its number of index entries, but
-- for an audit entry's (one more) and an incident's (two more).
DROP INDEX IF EXISTS votes_contribution;
DROP INDEX IF EXISTS votes_voter;
DROP INDEX IF EXISTS votes_cell;
DROP INDEX IF EXISTS votes_cast_at;
CREATE INDEX IF NOT EXISTS votes_contribution_cast_id ON diruvazez_votes (contribution_id, cast_at, vote_id)
    WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter_cast_id ON diruvazez_votes (voter_id, cast_at, vote_id);
CREATE INDEX IF NOT EXISTS votes_cell_cast_id ON diruvazez_votes (domain, language, cast_at, vote_id);
CREATE INDEX IF NOT EXISTS votes_domain_cast_id ON diruvazez_votes (domain, cast_at, vote_id);

DROP INDEX IF EXISTS contributions_author;
DROP INDEX IF EXISTS contributions_type;
DROP INDEX IF EXISTS contributions_cell;
DROP INDEX IF EXISTS contributions_submitted;
CREATE INDEX IF NOT EXISTS contributions_author_submitted_id
    ON diruvazez_contributions (author_id, submitted_at, contribution_id);
CREATE INDEX IF NOT EXISTS contributions_type_submitted_id
    ON diruvazez_contributions (contribution_type, submitted_at, contribution_id);
CREATE INDEX IF NOT EXISTS contributions_cell_submitted_id
    ON diruvazez_contributions (domain, language, submitted_at, contribution_id);
CREATE INDEX IF NOT EXISTS contributions_domain_submitted_id
    ON diruvazez_contributions (domain, submitted_at, contribution_id);

DROP INDEX IF EXISTS rozoravidu_nodes_type_scope;
CREATE INDEX IF NOT EXISTS nodes_type_scope_updated_id ON rozoravidu_nodes (node_type, scope, updated_at, node_id);

DROP INDEX IF EXISTS audit_log_actor;
DROP INDEX IF EXISTS audit_log_action_type;
DROP INDEX IF EXISTS audit_log_subject;
CREATE INDEX IF NOT EXISTS audit_log_actor_recorded_id
    ON rozerivir_audit_log (actor_id, tenant_id, recorded_at, entry_id);
CREATE INDEX IF NOT EXISTS audit_log_action_recorded_id
    ON rozerivir_audit_log (action_type, tenant_id, recorded_at, entry_id);
CREATE INDEX IF NOT EXISTS audit_log_subject_recorded_id
    ON rozerivir_audit_log (subject_kind, subject_id, tenant_id, recorded_at, entry_id);
CREATE INDEX IF NOT EXISTS audit_log_kind_recorded_id
    ON rozerivir_audit_log (subject_kind, tenant_id, recorded_at, entry_id);

DROP INDEX IF EXISTS incident_first_seen;
CREATE INDEX IF NOT EXISTS incident_state_first_seen_id
    ON rozerivir_incident_records (state, tenant_id, first_seen_at, incident_id);
CREATE INDEX IF NOT EXISTS incident_severity_first_seen_id
    ON rozerivir_incident_records (severity, tenant_id, first_seen_at, incident_id);
CREATE INDEX IF NOT EXISTS incident_category_first_seen_id
    ON rozerivir_incident_records (category, tenant_id, first_seen_at, incident_id);

-- Stored secrets of a sensitivity, newest first: the same shape, in the order
-- of their listing.
DROP INDEX IF EXISTS secrets_sensitivity;
CREATE INDEX IF NOT EXISTS secrets_sensitivity_created
    ON rozerivir_secrets_secrets (sensitivity_level, created_at);

-- The statistics of these tables are gathered again, so that the planner of
-- a store that had them knows the new indexes as it knew the ones they
-- replace (on a new store the tables are empty and nothing is gathered).
ANALYZE diruvazez_votes;
ANALYZE diruvazez_contributions;
ANALYZE rozoravidu_nodes;
ANALYZE rozerivir_audit_log;
ANALYZE rozerivir_incident_records;
ANALYZE rozerivir_secrets_secrets;
