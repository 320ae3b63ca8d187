-- Content hashes on which atomic claims rest: unique where present.

ALTER TABLE rozerivir_secrets_secrets ADD COLUMN content_hmac BLOB;
CREATE UNIQUE INDEX IF NOT EXISTS secrets_content_hmac_key
    ON rozerivir_secrets_secrets (content_hmac)
    WHERE content_hmac IS NOT NULL;

ALTER TABLE rozerivir_audit_log ADD COLUMN content_hash BLOB;
CREATE UNIQUE INDEX IF NOT EXISTS audit_log_content_hash_key
    ON rozerivir_audit_log (content_hash)
    WHERE content_hash IS NOT NULL;
