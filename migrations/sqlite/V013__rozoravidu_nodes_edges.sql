-- Property graph: scoped nodes with optimistic versions, and typed edges.
-- Edges carry no foreign key to nodes: they may be written before their ends.
-- "now" defaults write 'YYYY-MM-DD HH:MM:SS.SSS' in UTC.

CREATE TABLE IF NOT EXISTS rozoravidu_nodes (
    node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type TEXT NOT NULL,
    attributes TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    signature TEXT,
    signing_key_id TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    persist_row_hash TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX IF NOT EXISTS rozoravidu_nodes_type_scope
    ON rozoravidu_nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS rozoravidu_nodes_updated_at
    ON rozoravidu_nodes (updated_at);

CREATE TABLE IF NOT EXISTS rozoravidu_edges (
    edge_id TEXT PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship TEXT NOT NULL,
    weight REAL,
    attributes TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS rozoravidu_edges_source
    ON rozoravidu_edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS rozoravidu_edges_target
    ON rozoravidu_edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS rozoravidu_edges_relationship
    ON rozoravidu_edges (relationship);
