-- Trust columns, consent role and role tags on directory keys; the edge
-- detection-event table; and the audit action types of trust grants.

ALTER TABLE rozerivir.federation_keys
    ADD COLUMN IF NOT EXISTS consent_role TEXT NOT NULL DEFAULT 'unregistered'
        CHECK (consent_role IN ('unregistered', 'temporary', 'partnered', 'anonymous', 'authorized_review', 'peer')),
    ADD COLUMN IF NOT EXISTS trust_type TEXT NOT NULL DEFAULT 'temporary'
        CHECK (trust_type IN ('temporary', 'partnered', 'anonymous')),
    ADD COLUMN IF NOT EXISTS trust_relationship TEXT NOT NULL DEFAULT 'direct'
        CHECK (trust_relationship IN ('direct', 'registry')),
    ADD COLUMN IF NOT EXISTS trust_domains TEXT[],
    ADD COLUMN IF NOT EXISTS trusted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    ADD COLUMN IF NOT EXISTS trusted_by TEXT,
    ADD COLUMN IF NOT EXISTS expires_at TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS roles TEXT[];

-- Rows that predate these columns are not checked.
ALTER TABLE rozerivir.federation_keys
    ADD CONSTRAINT federation_keys_no_self_trust
        CHECK (trusted_by IS NULL OR trusted_by <> key_id) NOT VALID;
ALTER TABLE rozerivir.federation_keys
    ADD CONSTRAINT federation_keys_registry_requires_domains
        CHECK (trust_relationship <> 'registry' OR (trust_domains IS NOT NULL AND array_length(trust_domains, 1) > 0)) NOT VALID;

CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship
    ON rozerivir.federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_trust_domains_gin
    ON rozerivir.federation_keys USING GIN (trust_domains)
    WHERE trust_relationship = 'registry';
CREATE INDEX IF NOT EXISTS federation_keys_expires_at
    ON rozerivir.federation_keys (expires_at)
    WHERE expires_at IS NOT NULL;

-- Detections raised against a federation peer, keyed by the peer's key.
CREATE TABLE IF NOT EXISTS rozerivir.edge_detection_events (
    detection_id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    subject_key_id TEXT NOT NULL,
    detector TEXT NOT NULL,
    severity TEXT NOT NULL,
    body_sha256 BYTEA,
    details JSONB NOT NULL DEFAULT '{}'::jsonb,
    detected_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT subject_key_must_exist FOREIGN KEY (subject_key_id)
        REFERENCES rozerivir.federation_keys(key_id),
    CONSTRAINT edge_detection_events_severity_known
        CHECK (severity IN ('info', 'warning', 'critical')),
    CONSTRAINT edge_detection_events_body_sha256_correct_length
        CHECK (body_sha256 IS NULL OR octet_length(body_sha256) = 32)
);

CREATE INDEX IF NOT EXISTS edge_detection_events_subject
    ON rozerivir.edge_detection_events (subject_key_id, detected_at DESC);
CREATE INDEX IF NOT EXISTS edge_detection_events_detector
    ON rozerivir.edge_detection_events (detector, detected_at DESC);
CREATE INDEX IF NOT EXISTS edge_detection_events_body_sha256
    ON rozerivir.edge_detection_events (body_sha256)
    WHERE body_sha256 IS NOT NULL;

-- Trust grants are audit entries of their own action types.
ALTER TABLE rozerivir.audit_log DROP CONSTRAINT IF EXISTS audit_log_action_type_check;
ALTER TABLE rozerivir.audit_log
    ADD CONSTRAINT audit_log_action_type_check CHECK (action_type IN (
        'handler_action_speak', 'handler_action_memorize', 'handler_action_recall',
        'handler_action_forget', 'handler_action_tool', 'handler_action_defer',
        'handler_action_reject', 'handler_action_ponder', 'handler_action_observe',
        'handler_action_task_complete', 'system_event', 'security_event',
        'config_change', 'service_lifecycle', 'error_event',
        'wallet_funds_received', 'wallet_funds_sent', 'wallet_transfer_failed',
        'wallet_swap_completed', 'wallet_swap_failed', 'wallet_security_event',
        'trust_granted', 'trust_revoked'
    )) NOT VALID;
