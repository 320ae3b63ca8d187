-- A contribution's witness set as it was signed. Its expertise figures are
-- doubles, and jsonb gives a negative zero ("-0.0", which Python's round()
-- yields for a small negative value) back as "0.0", which the signature does
-- not cover. Where jsonb would give the witness set back in another text its
-- compact text is kept here as well, and read back in place of the jsonb
-- column; NULL (every earlier row, and witness sets jsonb gives back as
-- written) reads the jsonb column.
ALTER TABLE diruvazez.contributions ADD COLUMN IF NOT EXISTS witness_set_text text;
