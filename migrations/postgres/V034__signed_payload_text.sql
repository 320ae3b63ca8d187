-- A signed or hashed JSON value as its signer wrote it. jsonb keeps each
-- number as a numeric and prints it back in plain decimal ("1e+16" as
-- "10000000000000000", "-0.0" as "0.0"), which would change the bytes the
-- signature or hash covers. Where a value holds such a number its compact
-- text is kept here as well, and read back in place of the jsonb column;
-- NULL (every earlier row, and values jsonb gives back as written) reads
-- the jsonb column.
ALTER TABLE rozerivir.audit_log ADD COLUMN IF NOT EXISTS payload_text text;
ALTER TABLE diruvazez.contributions ADD COLUMN IF NOT EXISTS payload_text text;
ALTER TABLE diruvazez.votes ADD COLUMN IF NOT EXISTS payload_text text;
ALTER TABLE diruvazez.moderation_events ADD COLUMN IF NOT EXISTS payload_text text;
ALTER TABLE diruvazez.slashing_attestations ADD COLUMN IF NOT EXISTS payload_text text;
ALTER TABLE diruvazez.reconsideration_requests ADD COLUMN IF NOT EXISTS payload_text text;
ALTER TABLE diruvazez.reconsideration_attestations ADD COLUMN IF NOT EXISTS payload_text text;
ALTER TABLE diruvazez.promotion_attestations ADD COLUMN IF NOT EXISTS aggregate_evidence_text text;
ALTER TABLE rozerivir.federation_keys ADD COLUMN IF NOT EXISTS registration_envelope_text text;
ALTER TABLE rozerivir.federation_attestations ADD COLUMN IF NOT EXISTS attestation_envelope_text text;
ALTER TABLE rozerivir.federation_revocations ADD COLUMN IF NOT EXISTS revocation_envelope_text text;
