-- The store's identity: one row holding a random id made when the store was
-- first migrated. The engine reads it once it has migrated, and every
-- connection it makes afterwards checks it, so that a database dropped and
-- made again under the same name, another server's database reached through
-- a host list, or a store migrated separately is never taken for this one.
-- A copy of the database (a restored backup, a streaming replica) keeps it.

CREATE TABLE IF NOT EXISTS rozerivir.store_identity (
    singleton BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton),
    store_id UUID NOT NULL DEFAULT gen_random_uuid()
);

INSERT INTO rozerivir.store_identity DEFAULT VALUES ON CONFLICT DO NOTHING;
