"""The secrets store under concurrent callers: one secret claimed at once from
two engines on one database is stored once, two re-encryptions at once leave
one key in force, and more rotations or failing claims at once than the
PostgreSQL pool has connections all finish."""
import base64
import json
import os
import threading

import pytest

import orvan_persist as o
from rawdb import connect

MASTER = bytes(range(50, 82))


def run_all(n, fn, timeout=300):
    """Runs fn(i) on n threads released together; returns results or exceptions."""
    barrier = threading.Barrier(n)
    out = [None] * n

    def body(i):
        barrier.wait()
        try:
            out[i] = fn(i)
        except Exception as e:  # noqa: BLE001 - collected for the assertions
            out[i] = e

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    stuck = sum(t.is_alive() for t in threads)
    assert stuck == 0, f"{stuck} of {n} calls did not finish"
    return out


def scalar(dsn, sql):
    conn, pg = connect(dsn)
    sql = sql.replace("{t}", "rozerivir_secrets." if pg else "rozerivir_secrets_")
    if pg:
        with conn.cursor() as cur:
            cur.execute(sql)
            value = cur.fetchone()[0]
    else:
        value = conn.execute(sql).fetchone()[0]
    conn.close()
    return value


def test_claim_race_from_two_engines_stores_once(dsn):
    first = o.Engine(dsn, "k")
    first.secrets_rotate_master_key(base64.b64encode(MASTER).decode(), "ops")
    second = o.Engine(dsn, "k")  # same database; the key bytes are process-wide
    first.secrets_update_filter_config(json.dumps(
        ["global", {"patterns": [{"regex": r"sk-\w+", "description": "api"}]}]), "ops")
    engines = [first, second]
    for round_no in range(2):
        text = f"sk-alpha{round_no} and sk-beta{round_no}"
        results = run_all(8, lambda i: json.loads(engines[i % 2].secrets_process_incoming_text(text, "m", f"t{i}")))
        assert not [r for r in results if isinstance(r, Exception)], results
        assert len({r["filtered_text"] for r in results}) == 1
        assert len({tuple(ref["uuid"] for ref in r["refs"]) for r in results}) == 1
    assert scalar(dsn, "SELECT COUNT(*) FROM {t}secrets") == 4
    assert scalar(dsn, "SELECT COUNT(*) FROM {t}access_log WHERE purpose = 'try_claim_secret stored: api'") == 4
    assert scalar(dsn, "SELECT COUNT(*) FROM {t}access_log WHERE purpose LIKE 'try_claim_secret %'") == 32


def test_two_reencryptions_at_once_leave_one_key_in_force(dsn):
    first = o.Engine(dsn, "k")
    first.secrets_rotate_master_key(base64.b64encode(MASTER).decode(), "ops")
    second = o.Engine(dsn, "k")
    # A stored secret keeps each re-encryption busy for two key derivations.
    first.secrets_store_secret("db", "hunter2", "me")
    staged = [first.secrets_rotate_master_key(None, "ops") for _ in range(2)]
    engines = [first, second]
    results = run_all(2, lambda i: json.loads(engines[i].secrets_reencrypt_all(staged[i], "ops")))
    done = [i for i, r in enumerate(results) if not isinstance(r, Exception)]
    assert len(done) == 1, results
    (refused,) = [r for r in results if isinstance(r, Exception)]
    assert isinstance(refused, o.Permanent) and str(refused).startswith("rotation conflict: "), refused
    winner = json.loads(staged[done[0]])["value"]["handle"]
    assert scalar(dsn, "SELECT COUNT(*) FROM {t}master_key_meta WHERE deactivated_at IS NULL") == 1
    assert scalar(dsn, "SELECT key_ref FROM {t}master_key_meta WHERE deactivated_at IS NULL") == winner
    for eng in engines:
        assert eng.secrets_is_healthy() is True
        assert eng.secrets_retrieve_secret("db", "me") == "hunter2"
    first.secrets_store_secret("api", "x", "me")


@pytest.fixture
def pg_engine(pg_dsn):
    return o.Engine(pg_dsn, "k"), pg_dsn


def callers():
    # More than the pool's connections (two per core).
    return max(40, 5 * (os.cpu_count() or 1))


def test_rotations_beyond_the_pool_size_all_finish(pg_engine):
    eng, dsn = pg_engine
    n = callers()
    results = run_all(n, lambda i: json.loads(eng.secrets_rotate_master_key(None, f"r{i}"))["value"]["handle"])
    assert not [r for r in results if isinstance(r, Exception)], results
    assert len(set(results)) == n
    assert scalar(dsn, "SELECT COUNT(*) FROM {t}master_key_meta") == n
    assert scalar(dsn, "SELECT COUNT(*) FROM {t}access_log WHERE operation = 'rotate'") == n
    # The pool still serves every method afterwards.
    assert eng.secrets_is_healthy() is False  # n keys staged or active at once


def test_failing_claims_beyond_the_pool_size_all_finish(pg_engine):
    eng, dsn = pg_engine
    eng.secrets_rotate_master_key(None, "ops")
    eng.secrets_update_filter_config(json.dumps(
        ["global", {"patterns": [{"regex": r"pw-\d+", "description": "pw"}]}]), "ops")
    conn, _ = connect(dsn)
    with conn.cursor() as cur:
        cur.execute("ALTER TABLE rozerivir_secrets.secrets ADD CONSTRAINT no_pw CHECK (description <> 'pw')")
    conn.close()
    n = callers()
    results = run_all(n, lambda i: eng.secrets_process_incoming_text(f"pw-{i}", "m", f"t{i}"))
    assert all(isinstance(r, o.PersistError) for r in results), results
    assert all("try_claim_secret insert: " in str(r) for r in results)
    assert scalar(dsn, "SELECT COUNT(*) FROM {t}access_log WHERE purpose = 'pw' AND NOT success") == n
    assert eng.secrets_test_encryption() is True
