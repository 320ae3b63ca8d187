-- Hashes of the complete subtrees of every tenant's Merkle log, so that an
-- append, a root and a proof read O(log n) hashes instead of every leaf.
-- Row (level, node_index) covers the 2^level leaves from node_index * 2^level;
-- level 0 is the leaf hash kept in merkle_leaves. A row is written in the
-- transaction of the leaf that completes its subtree; logs written before
-- this table existed are filled from their leaves when next used.
CREATE TABLE IF NOT EXISTS merkle_subtrees (
    tenant_id TEXT NOT NULL,
    level INTEGER NOT NULL,
    node_index INTEGER NOT NULL,
    node_hash BLOB NOT NULL,
    PRIMARY KEY (tenant_id, level, node_index),
    CHECK (level BETWEEN 1 AND 63),
    CHECK (node_index >= 0),
    CHECK (length(node_hash) = 32)
);
