"""Shared fixtures: a real PostgreSQL cluster (started on demand) and SQLite paths.

Store tests take the ``dsn`` fixture, which runs each test once per backend:
an SQLite file in a temporary folder and a fresh PostgreSQL database.
"""
import os
import pathlib
import subprocess
import uuid

import pytest

# A thread that takes a second pooled PostgreSQL connection while holding one
# fails at once as an internal fault instead of risking a pool-wide deadlock.
os.environ.setdefault("ORVAN_POOL_NESTING_CHECK", "1")

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _start_cluster(*mode):
    out = subprocess.run(["bash", str(ROOT / "scripts" / "pg-cluster.sh"), "start", *mode],
                         check=True, capture_output=True, text=True).stdout
    env = {}
    for line in out.splitlines():
        k, _, v = line.removeprefix("export ").partition("=")
        env[k] = v
    return env["ORVAN_TEST_PG_DSN"], env["ORVAN_TEST_PG_DIR"]


@pytest.fixture(scope="session")
def pg_admin_dsn():
    dsn = os.environ.get("ORVAN_TEST_PG_DSN")
    if dsn:
        yield dsn
        return
    dsn, d = _start_cluster()
    os.environ["ORVAN_TEST_PG_DSN"] = dsn
    try:
        yield dsn
    finally:
        subprocess.run(["bash", str(ROOT / "scripts" / "pg-cluster.sh"), "stop", d], check=False)


def _admin(dsn):
    import psycopg2
    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    return conn


@pytest.fixture(scope="session")
def scram_pg_admin_dsn():
    """A cluster of its own where every login is by scram-sha-256 password."""
    dsn, d = _start_cluster("scram")
    try:
        yield dsn
    finally:
        subprocess.run(["bash", str(ROOT / "scripts" / "pg-cluster.sh"), "stop", d], check=False)


def _fresh_database(admin_dsn):
    name = "t_" + uuid.uuid4().hex[:16]
    conn = _admin(admin_dsn)
    with conn.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}"')
    conn.close()
    base = admin_dsn.rsplit("/", 1)[0]
    yield f"{base}/{name}"
    conn = _admin(admin_dsn)
    with conn.cursor() as cur:
        cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    conn.close()


@pytest.fixture
def pg_dsn(pg_admin_dsn):
    """A fresh, empty PostgreSQL database for one test."""
    yield from _fresh_database(pg_admin_dsn)


@pytest.fixture
def scram_pg_dsn(scram_pg_admin_dsn):
    """A fresh, empty database on the scram-sha-256 cluster."""
    yield from _fresh_database(scram_pg_admin_dsn)


# "sqlite:///" followed by an absolute path (so four slashes in all) names an
# absolute file; three slashes and a relative name would be relative to the cwd.
@pytest.fixture
def sqlite_dsn(tmp_path):
    return f"sqlite:///{tmp_path / 'engine.db'}"


@pytest.fixture(params=["sqlite", "postgres"])
def dsn(request, tmp_path):
    """One test per backend: an SQLite file, then a fresh PostgreSQL database."""
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path / 'engine.db'}"
    return request.getfixturevalue("pg_dsn")


@pytest.fixture(autouse=True)
def _data_dir(tmp_path, monkeypatch):
    """Keeps the bootstrap lock and key files of each test in its own folder."""
    d = tmp_path / "orvan-data"
    d.mkdir()
    monkeypatch.setenv("ORVAN_DATA_DIR", str(d))
    return d
