"""Cluster helpers the benchmarks share: a throwaway PostgreSQL cluster on
loopback (started and stopped with scripts/pg-cluster.sh) and fresh databases
inside it."""
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[1]
PG_CLUSTER = str(ROOT / "scripts" / "pg-cluster.sh")


def pg_cluster():
    """Starts a cluster; returns its admin DSN and its directory."""
    out = subprocess.run(["bash", PG_CLUSTER, "start"], check=True, capture_output=True, text=True).stdout
    env = dict(line.removeprefix("export ").split("=", 1) for line in out.splitlines())
    return env["ORVAN_TEST_PG_DSN"], env["ORVAN_TEST_PG_DIR"]


def pg_stop(pg_dir):
    """Stops the cluster in `pg_dir` and removes it (nothing when None)."""
    if pg_dir:
        subprocess.run(["bash", PG_CLUSTER, "stop", pg_dir], check=False)


def pg_fresh_db(admin_dsn, name):
    import psycopg2
    con = psycopg2.connect(admin_dsn)
    con.autocommit = True
    con.cursor().execute(f"DROP DATABASE IF EXISTS {name}")
    con.cursor().execute(f"CREATE DATABASE {name}")
    con.close()
    return admin_dsn.rsplit("/", 1)[0] + "/" + name


def pg_drop_db(admin_dsn, name):
    import psycopg2
    con = psycopg2.connect(admin_dsn)
    con.autocommit = True
    con.cursor().execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    con.close()
