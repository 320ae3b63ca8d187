-- Property graph: scoped nodes with optimistic versions, and typed edges.
-- Edges carry no foreign key to nodes: they may be written before their ends.

BEGIN;

CREATE SCHEMA IF NOT EXISTS rozoravidu;

CREATE TABLE IF NOT EXISTS rozoravidu.nodes (
    node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type TEXT NOT NULL,
    attributes JSONB NOT NULL,
    version INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by TEXT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature TEXT,
    signing_key_id TEXT,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    persist_row_hash TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX IF NOT EXISTS nodes_type_scope
    ON rozoravidu.nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS nodes_updated_at
    ON rozoravidu.nodes (updated_at);
CREATE INDEX IF NOT EXISTS nodes_attributes_gin
    ON rozoravidu.nodes USING GIN (attributes);

CREATE TABLE IF NOT EXISTS rozoravidu.edges (
    edge_id UUID PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship TEXT NOT NULL,
    weight DOUBLE PRECISION,
    attributes JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS edges_source
    ON rozoravidu.edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_target
    ON rozoravidu.edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_relationship
    ON rozoravidu.edges (relationship);

COMMENT ON TABLE rozoravidu.nodes IS
    'Graph nodes identified by (node_id, scope), with an optimistic version and an audit envelope.';
COMMENT ON TABLE rozoravidu.edges IS
    'Directed, typed graph edges; an edge may name nodes that do not exist yet.';

COMMIT;
