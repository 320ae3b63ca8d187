import orvan_persist

def test_imports():
    assert orvan_persist.__name__ == "orvan_persist"


def test_postgres_fixture(pg_dsn):
    import psycopg2
    with psycopg2.connect(pg_dsn) as c, c.cursor() as cur:
        cur.execute("SHOW server_version_num")
        assert int(cur.fetchone()[0]) >= 150000


def test_the_module_carries_its_own_openssl_and_libpq():
    # Linked in with their symbols hidden: the host's libraries of the same
    # names are never loaded for the engine, nor bound to the engine's copy.
    import subprocess
    needed = subprocess.run(["readelf", "-d", orvan_persist.__file__], capture_output=True, text=True,
                            check=True).stdout
    assert not [lib for lib in ("libcrypto.so", "libssl.so", "libpq.so") if lib in needed], needed
    exported = subprocess.run(["nm", "-D", "--defined-only", orvan_persist.__file__], capture_output=True,
                              text=True, check=True).stdout.split()
    prefixes = ("SSL_", "EVP_", "OPENSSL_", "CRYPTO_", "RAND_", "ERR_", "BIO_", "X509", "OSSL_", "PQ", "pg_")
    assert [s for s in exported if s.startswith(prefixes)] == []
