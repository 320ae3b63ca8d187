-- Trust columns, consent role and role tags on directory keys, and the edge
-- detection-event table. The trust rules are enforced by the trust
-- operations; list columns hold JSON array text.

-- SQLite refuses to add a column with a non-constant default (trusted_at)
-- to a table that holds rows. Existing key rows are moved aside while the
-- columns are added and put back afterwards, so they receive the migration
-- time as trusted_at, like rows inserted later receive their insert time.
-- Rows elsewhere that reference these keys are checked at commit, when every
-- key row is back in place.
PRAGMA defer_foreign_keys = ON;

CREATE TEMP TABLE federation_keys_before_trust AS SELECT * FROM federation_keys;
DELETE FROM federation_keys;

ALTER TABLE federation_keys ADD COLUMN consent_role TEXT NOT NULL DEFAULT 'unregistered';
ALTER TABLE federation_keys ADD COLUMN trust_type TEXT NOT NULL DEFAULT 'temporary';
ALTER TABLE federation_keys ADD COLUMN trust_relationship TEXT NOT NULL DEFAULT 'direct';
ALTER TABLE federation_keys ADD COLUMN trust_domains TEXT;
ALTER TABLE federation_keys ADD COLUMN trusted_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP;
ALTER TABLE federation_keys ADD COLUMN trusted_by TEXT;
ALTER TABLE federation_keys ADD COLUMN expires_at TEXT;
ALTER TABLE federation_keys ADD COLUMN roles TEXT;

INSERT INTO federation_keys (
    key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm,
    identity_type, identity_ref, valid_from, valid_until, registration_envelope,
    original_content_hash, scrub_signature_classical, scrub_signature_pqc,
    scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash)
SELECT
    key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm,
    identity_type, identity_ref, valid_from, valid_until, registration_envelope,
    original_content_hash, scrub_signature_classical, scrub_signature_pqc,
    scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash
FROM temp.federation_keys_before_trust;

DROP TABLE temp.federation_keys_before_trust;

CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship
    ON federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_expires_at
    ON federation_keys (expires_at);

-- Detections raised against a federation peer, keyed by the peer's key.
CREATE TABLE IF NOT EXISTS edge_detection_events (
    detection_id TEXT PRIMARY KEY,
    subject_key_id TEXT NOT NULL,
    detector TEXT NOT NULL,
    severity TEXT NOT NULL,
    body_sha256 BLOB,
    details TEXT NOT NULL DEFAULT '{}',
    detected_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    FOREIGN KEY (subject_key_id) REFERENCES federation_keys(key_id),
    CHECK (severity IN ('info', 'warning', 'critical')),
    CHECK (body_sha256 IS NULL OR length(body_sha256) = 32)
);

CREATE INDEX IF NOT EXISTS edge_detection_events_subject
    ON edge_detection_events (subject_key_id, detected_at DESC);
CREATE INDEX IF NOT EXISTS edge_detection_events_detector
    ON edge_detection_events (detector, detected_at DESC);
CREATE INDEX IF NOT EXISTS edge_detection_events_body_sha256
    ON edge_detection_events (body_sha256)
    WHERE body_sha256 IS NOT NULL;
