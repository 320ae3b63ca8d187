-- Read-only role for dashboards and analysts. Roles are cluster-wide, so the
-- role may already exist when a second database of the cluster is migrated;
-- then only the grants are applied here.

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'rozerivir_reader') THEN
        BEGIN
            CREATE ROLE rozerivir_reader NOLOGIN;
        EXCEPTION WHEN duplicate_object OR unique_violation THEN
            -- Another database of the cluster created it at the same moment.
            NULL;
        END;
    END IF;
END
$$;

GRANT USAGE ON SCHEMA rozerivir TO rozerivir_reader;
GRANT SELECT ON ALL TABLES IN SCHEMA rozerivir TO rozerivir_reader;
-- Tables created later in the schema by the migrating role are readable too.
ALTER DEFAULT PRIVILEGES IN SCHEMA rozerivir GRANT SELECT ON TABLES TO rozerivir_reader;
