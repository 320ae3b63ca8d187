-- A signed payload as its signer wrote it. jsonb keeps each number as a
-- numeric and prints it back in plain decimal ("1e+16" as
-- "10000000000000000", "-0.0" as "0.0"), which would change the bytes the
-- signature covers. Where a payload holds such a number its compact text is
-- kept here as well, and read back in place of the jsonb column; NULL (every
-- earlier row, and payloads jsonb gives back as written) reads the jsonb
-- column.
ALTER TABLE rozerivir.audit_log ADD COLUMN IF NOT EXISTS payload_text text;
ALTER TABLE diruvazez.contributions ADD COLUMN IF NOT EXISTS payload_text text;
