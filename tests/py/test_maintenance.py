"""Maintenance methods: vacuum, archive of expired rows, audit prune, maintain."""
import calendar
import datetime as dt
import json
import time

import pytest

import orvan_persist as o
import rawdb


class Db:
    def __init__(self, dsn):
        self.conn, self.pg = rawdb.connect(dsn)

    def table(self, schema, name):
        """`schema.name` on PostgreSQL; on SQLite the directory tables keep their bare
        names and the others take the schema as a prefix."""
        if self.pg:
            return f"{schema}.{name}"
        return name if name in ("federation_keys", "edge_detection_events") else f"{schema}_{name}"

    def run(self, sql, *params):
        if self.pg:
            sql = sql.replace("?", "%s")
        cur = self.conn.cursor()
        cur.execute(sql, params)
        return cur.fetchall() if cur.description else None

    def count(self, table):
        return self.run(f"SELECT COUNT(*) FROM {table}")[0][0]

    @staticmethod
    def ago(seconds):
        t = dt.datetime.now(dt.timezone.utc) - dt.timedelta(seconds=seconds)
        return t.strftime("%Y-%m-%dT%H:%M:%S+00:00")

    def insert_key(self, key_id, valid_until_ago):
        when = "2024-01-01T00:00:00+00:00"
        self.run(
            f"INSERT INTO {self.table('rozerivir', 'federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, "
            "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
            "VALUES (?, 'AAAA', 'hybrid', 'agent', 'a', ?, ?, '{}', ?, 's', ?, ?, 'h')",
            key_id, when, self.ago(valid_until_ago), b"\x00", key_id, when)


@pytest.fixture
def env(dsn):
    if dsn.startswith("sqlite://") and not dsn.startswith("sqlite:////"):
        # An absolute file name needs the "sqlite:///" prefix followed by the path.
        dsn = "sqlite:///" + dsn[len("sqlite://"):]
    engine = o.Engine(dsn, "maintenance-test-key", pqc_sweep_on_init=False)
    db = Db(dsn)
    yield engine, db
    db.conn.close()


DAY = 86400


def test_vacuum_and_prune(env):
    engine, db = env
    report = json.loads(engine.maintenance_vacuum())
    assert list(report) == ["dialect", "elapsed_ms"]
    assert report["dialect"] == ("postgres" if db.pg else "sqlite")
    for tenant in ("", "t"):
        assert engine.maintenance_prune_audit_chain(tenant, "2025-01-01T00:00:00+02:00") == \
            '{"entries_removed":0,"new_anchor_id":null}'
    for bad in ("soon", "2025-01-01"):
        with pytest.raises(ValueError) as e:
            engine.maintenance_prune_audit_chain("t", bad)
        assert e.value.args[0].startswith("maintenance_prune_audit_chain: `before` must be RFC 3339: ")
    with pytest.raises(TypeError):
        engine.maintenance_prune_audit_chain("t", None)


def test_archive_windows(env):
    engine, db = env
    empty = json.loads(engine.maintenance_archive_expired())
    assert empty == {"per_module": {"telemetry": 0, "secrets_access_log": 0, "incidents": 0,
                                    "federation_keys_expired": 0}, "total_removed": 0}
    assert json.loads(engine.maintenance_archive_expired(None)) == empty

    db.insert_key("old", 181 * DAY)
    db.insert_key("recent", 10 * DAY)
    assert json.loads(engine.maintenance_archive_expired())["per_module"]["federation_keys_expired"] == 1
    report = json.loads(engine.maintenance_archive_expired(window_seconds=0))
    assert report["per_module"]["federation_keys_expired"] == 1
    assert report["total_removed"] == sum(report["per_module"].values())
    assert db.count(db.table("rozerivir", "federation_keys")) == 0

    with pytest.raises(OverflowError):
        engine.maintenance_archive_expired(-1)
    with pytest.raises(TypeError):
        engine.maintenance_archive_expired(1.5)
    with pytest.raises(OverflowError):
        engine.maintenance_archive_expired(2 ** 64)


def test_maintain_survives_referenced_expired_key(env):
    engine, db = env
    db.insert_key("referenced", 200 * DAY)
    db.insert_key("free", 200 * DAY)
    db.run(f"INSERT INTO {db.table('rozerivir', 'edge_detection_events')} "
           "(detection_id, subject_key_id, detector, severity) "
           "VALUES ('00000000-0000-4000-8000-000000000001', 'referenced', 'd', 'info')")
    first = json.loads(engine.maintain())
    assert list(first) == ["vacuum", "archive", "started_at", "elapsed_ms"]
    assert first["started_at"].endswith("Z")
    assert first["elapsed_ms"] >= first["vacuum"]["elapsed_ms"]
    assert first["archive"]["per_module"]["federation_keys_expired"] == 1
    second = json.loads(engine.maintain())
    assert second["archive"]["total_removed"] == 0
    assert db.count(db.table("rozerivir", "federation_keys")) == 1
    with pytest.raises(TypeError):
        engine.maintain(1)


def test_backend_failure_is_transient(env):
    engine, db = env
    db.run(f"DROP TABLE {db.table('rozerivir', 'incident_records')}")
    with pytest.raises(o.Transient) as e:
        engine.maintain()
    assert e.value.args[0].startswith("backend: DELETE incidents: ")


def test_a_refused_delete_is_permanent(env):
    """A delete the database refuses (here a trigger standing for a violated
    constraint) fails the same way on every retry: never Transient."""
    engine, db = env
    db.insert_key("free", 200 * DAY)
    keys = db.table("rozerivir", "federation_keys")
    if db.pg:
        db.conn.autocommit = True
        db.run("CREATE FUNCTION public.refuse_for_test() RETURNS trigger LANGUAGE plpgsql AS "
               "$$ BEGIN RAISE EXCEPTION 'refused for test' USING ERRCODE = '23000'; END $$")
        db.run(f"CREATE TRIGGER refuse_for_test BEFORE DELETE ON {keys} "
               "FOR EACH ROW EXECUTE FUNCTION public.refuse_for_test()")
    else:
        db.run(f"CREATE TRIGGER refuse_for_test BEFORE DELETE ON {keys} BEGIN SELECT RAISE(ABORT, 'refused for test'); END")
        db.conn.commit()
    with pytest.raises(o.Permanent, match="^backend: DELETE federation_keys: .*refused for test"):
        engine.maintenance_archive_expired()
    assert db.count(keys) == 1


def test_windows_reaching_before_the_earliest_instant_delete_nothing(env):
    """A custom window is measured back from now; one that reaches before
    0000-01-01 matches no row and gives the zero report on both backends, while
    the windows below it delete as before."""
    engine, db = env
    metrics = db.table("rozoravidu", "telemetry_metrics")
    keys = db.table("rozerivir", "federation_keys")
    times = ["0001-01-01T00:00:00Z", "2000-01-01T00:00:00Z", "2999-01-01T00:00:00Z"]
    epoch = {t: calendar.timegm(dt.datetime.strptime(t, "%Y-%m-%dT%H:%M:%SZ").timetuple()) for t in times}
    now = int(time.time())
    year_one = epoch[times[0]]
    windows = [0, 3600,
               now - year_one - 180 * DAY,  # cut-off in year 1: the first row goes
               now - year_one + 200 * DAY,  # cut-off in year 0, after its first day
               now - year_one + 400 * DAY,  # cut-off before 0000-01-01
               10**12, 2**63 - 1, 2**63, 2**64 - 1]
    for window in windows:
        db.run(f"DELETE FROM {metrics}")
        db.run(f"DELETE FROM {keys}")
        for n, t in enumerate(times):
            engine.telemetry_record_metric(json.dumps(
                {"metric_id": f"00000000-0000-4000-8000-{n:012d}", "metric_name": "m", "tenant_id": "t",
                 "value": 1, "observed_at": t, "expires_at": "9999-01-01T00:00:00Z"}))
            db.run(f"INSERT INTO {keys} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
                   "valid_from, valid_until, registration_envelope, original_content_hash, "
                   "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
                   "VALUES (?, 'AAAA', 'hybrid', 'agent', 'a', ?, ?, '{}', ?, 's', ?, ?, 'h')",
                   f"k{n}", "0001-01-01T00:00:00+00:00", t.replace("Z", "+00:00"), b"\x00", f"k{n}",
                   "2024-01-01T00:00:00+00:00")
        gone = [t for t in times if epoch[t] < now - window]
        report = json.loads(engine.maintenance_archive_expired(window))
        assert report["per_module"]["telemetry"] == len(gone), window
        assert report["per_module"]["federation_keys_expired"] == len(gone), window
        assert report["total_removed"] == 2 * len(gone), window
        assert db.count(metrics) == db.count(keys) == len(times) - len(gone)
    # The huge windows gave the all-zero report; the listing still reads every row.
    assert json.loads(engine.maintenance_archive_expired(2**64 - 1)) == {
        "per_module": {"telemetry": 0, "secrets_access_log": 0, "incidents": 0, "federation_keys_expired": 0},
        "total_removed": 0}
    assert len(json.loads(engine.telemetry_list_metrics('{"tenant_id": "t"}', None, 10))["items"]) == 3
