-- Content hashes on which atomic claims rest: a secret's HMAC and an audit
-- entry's content hash are each unique where present (NULLs are distinct).

BEGIN;

ALTER TABLE rozerivir_secrets.secrets ADD COLUMN IF NOT EXISTS content_hmac BYTEA;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'secrets_content_hmac_key') THEN
        ALTER TABLE rozerivir_secrets.secrets
            ADD CONSTRAINT secrets_content_hmac_key UNIQUE (content_hmac);
    END IF;
END
$$;

COMMENT ON COLUMN rozerivir_secrets.secrets.content_hmac IS
    'v1.0.0 — HMAC-SHA256(active_master_key, plaintext) for atomic-claim dedup. NULL on rows written via the legacy store_secret path. UNIQUE; conflicts surface as ClaimResult::AlreadyClaimed.';

ALTER TABLE rozerivir.audit_log ADD COLUMN IF NOT EXISTS content_hash BYTEA;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'audit_log_content_hash_key') THEN
        ALTER TABLE rozerivir.audit_log
            ADD CONSTRAINT audit_log_content_hash_key UNIQUE (content_hash);
    END IF;
END
$$;

COMMENT ON COLUMN rozerivir.audit_log.content_hash IS
    'Hash of the entry content for atomic-claim dedup. UNIQUE where not NULL; not written by the audit append.';

COMMIT;
