import orvan_persist

def test_imports():
    assert orvan_persist.__name__ == "orvan_persist"


def test_postgres_fixture(pg_dsn):
    import psycopg2
    with psycopg2.connect(pg_dsn) as c, c.cursor() as cur:
        cur.execute("SHOW server_version_num")
        assert int(cur.fetchone()[0]) >= 150000
