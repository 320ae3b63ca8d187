-- More signed values as they were written, beside their jsonb columns.
-- jsonb keeps each number as a numeric and prints it back in plain decimal
-- ("1e5" as "100000", a negative zero such as Python's round(-0.0001, 2)
-- "-0.0" as "0.0"), which would change the bytes a signature covers:
--  - a contribution's witness set, signed by its author;
--  - a trace event's payload, which its scrub signature covers.
-- Where jsonb would give such a value back in another text its compact text
-- is kept here as well, and read back in place of the jsonb column; NULL
-- (every earlier row, and values jsonb gives back as written) reads the
-- jsonb column.
ALTER TABLE diruvazez.contributions ADD COLUMN IF NOT EXISTS witness_set_text text;
ALTER TABLE rozerivir.trace_events ADD COLUMN IF NOT EXISTS payload_text text;
