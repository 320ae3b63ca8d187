"""Direct access to the database an engine opened, for arranging and checking rows in tests."""
import sqlite3


def sqlite_path(dsn):
    """The file an SQLite connection string names, read as the engine reads it."""
    if dsn.startswith("sqlite:///"):
        return dsn[len("sqlite:///"):]
    return dsn[len("sqlite://"):]


def connect(dsn):
    """An autocommit connection to the engine's database, and whether it is PostgreSQL."""
    if dsn.startswith("postgres"):
        import psycopg2

        conn = psycopg2.connect(dsn)
        conn.autocommit = True
        return conn, True
    return sqlite3.connect(sqlite_path(dsn), isolation_level=None, timeout=30), False


class RawDb:
    """Statements against the engine's database written once for both backends:
    "{p}" stands for the schema prefix ("rozerivir." on PostgreSQL, nothing on
    SQLite) and "?" for a parameter."""

    def __init__(self, dsn):
        self.conn, self.pg = connect(dsn)
        self.prefix = "rozerivir." if self.pg else ""

    def run(self, sql, params=()):
        sql = sql.replace("{p}", self.prefix)
        if self.pg:
            sql = sql.replace("?", "%s")
            with self.conn.cursor() as cur:
                cur.execute(sql, params)
                return cur.fetchall() if cur.description else None
        return self.conn.execute(sql, params).fetchall()
