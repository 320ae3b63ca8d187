-- Purpose-scoped trust grants (a projection of the audit chain) and the
-- per-tenant Merkle log: its leaves and the history of signed tree heads.

CREATE TABLE IF NOT EXISTS rozerivir.federation_trust_grants (
    grant_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    grantee_key TEXT NOT NULL REFERENCES rozerivir.federation_keys(key_id),
    granter_key TEXT NOT NULL REFERENCES rozerivir.federation_keys(key_id),
    purpose TEXT NOT NULL CHECK (purpose IN ('technical','deferral','contribution','service')),
    scope TEXT NOT NULL,
    granted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    expires_at TIMESTAMPTZ,
    revoked_at TIMESTAMPTZ,
    revoked_by TEXT REFERENCES rozerivir.federation_keys(key_id),
    chain_event_id BIGINT NOT NULL,
    chain_event_hash BYTEA NOT NULL,
    tenant_id TEXT NOT NULL,
    CHECK (granter_key != grantee_key),
    CHECK (revoked_at IS NULL OR revoked_by IS NOT NULL),
    UNIQUE (grantee_key, granter_key, purpose, scope)
);

CREATE INDEX IF NOT EXISTS idx_ftg_grantee_purpose
    ON rozerivir.federation_trust_grants (grantee_key, purpose, scope)
    WHERE revoked_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_ftg_granter
    ON rozerivir.federation_trust_grants (granter_key);
CREATE INDEX IF NOT EXISTS idx_ftg_chain
    ON rozerivir.federation_trust_grants (chain_event_id);
CREATE INDEX IF NOT EXISTS idx_ftg_tenant
    ON rozerivir.federation_trust_grants (tenant_id);

-- TransparencyStore<AuditLeaf> impl: one leaf per audit entry, dense indexes per tenant.
CREATE TABLE IF NOT EXISTS rozerivir.merkle_leaves (
    tenant_id TEXT NOT NULL,
    leaf_index BIGINT NOT NULL,
    chain_event_id BIGINT NOT NULL,
    leaf_hash BYTEA NOT NULL,
    canonical_bytes BYTEA NOT NULL,
    leaf_serialized BYTEA NOT NULL,
    appended_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (tenant_id, leaf_index),
    UNIQUE (tenant_id, chain_event_id),
    CHECK (octet_length(leaf_hash) = 32)
);

CREATE INDEX IF NOT EXISTS idx_merkle_leaves_chain
    ON rozerivir.merkle_leaves (chain_event_id);

-- Every leaf append is followed by one signed tree head, so this is the
-- tenant's tree-head history, one row per tree size. The signature is kept
-- as JSON bytes so that both halves keep their algorithm and key tags.
CREATE TABLE IF NOT EXISTS rozerivir.merkle_sth_log (
    tenant_id TEXT NOT NULL,
    tree_size BIGINT NOT NULL,
    root_hash BYTEA NOT NULL,
    signed_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signer_key_id TEXT NOT NULL,
    signature_blob BYTEA NOT NULL,
    witness_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    PRIMARY KEY (tenant_id, tree_size),
    CHECK (octet_length(root_hash) = 32)
);

CREATE INDEX IF NOT EXISTS idx_merkle_sth_signed_at
    ON rozerivir.merkle_sth_log (tenant_id, signed_at DESC);
