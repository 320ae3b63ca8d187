"""A PostgreSQL engine's connection set-up, whatever the host around it says.

The session settings the engine's statements and decoders rely on (how
instants, floats and intervals are written, the text encoding, transactions
that may write) hold whatever libpq's environment (PGDATESTYLE, PGTZ,
PGCLIENTENCODING, PGOPTIONS, a service file), the connection string's own
options or the server's per-database settings say; each such case runs the
engine in a child process with its own environment, writes and reads back
values whose expected form is written here by hand.

And no piece of a password shows in any error text, whatever the connection
string looks like and wherever the error comes from (the constructor's
parse and connection steps, the pool's later connections).
"""
import json
import os
import subprocess
import sys
import urllib.parse

import pytest

import orvan_persist as op
import test_directory

# ----------------------------------------------------------------- settings

# Written by the child engine and read back: an instant that is another day
# in most time zones, a float that needs 17 digits, a key record with its
# row hash.
OBSERVED_AT = "2024-02-29T23:30:00Z"
VALUE = 0.1 + 0.2
TASK = {"task_id": "tz1", "channel_id": "c", "description": "d", "status": "pending",
        "created_at": "2024-02-29T23:30:00.123456789Z", "updated_at": "2024-02-29T23:30:00Z",
        "agent_occurrence_id": "o"}

CHILD = r"""
import json, sys
import orvan_persist as op
args = json.loads(sys.stdin.read())
out = {}
def attempt(name, call):
    try:
        out[name] = call()
    except Exception as e:
        out[name] = {"error": [type(e).__name__, str(e)]}
attempt("open", lambda: op.Engine(args["dsn"], "k", pqc_sweep_on_init=False) and None)
if out["open"] is None:
    e = op.Engine(args["dsn"], "k", pqc_sweep_on_init=False)
    attempt("record", lambda: e.telemetry_record_metric(args["metric"]))
    attempt("metrics", lambda: json.loads(e.telemetry_list_metrics('{"tenant_id": "t"}', None, 10)))
    attempt("task_upsert", lambda: e.task_upsert(args["task"]))
    attempt("task", lambda: json.loads(e.task_get("tz1")))
    attempt("put_key", lambda: e.put_public_key(args["key"]))
    attempt("key", lambda: json.loads(e.lookup_public_key("kz1")))
print(json.dumps(out))
"""

HOSTILE_OPTIONS = ("-c DateStyle=SQL,DMY -c TimeZone=Pacific/Chatham -c IntervalStyle=sql_standard "
                   "-c extra_float_digits=-15 -c client_encoding=LATIN1 -c default_transaction_read_only=on "
                   "-c search_path=nowhere")

SERVICES = f"""\
[hostile]
options={HOSTILE_OPTIONS}
client_encoding=LATIN1
"""

# (environment, query string appended to the connection string)
ENVIRONMENTS = {
    "datestyle-sql-dmy": ({"PGDATESTYLE": "SQL, DMY"}, ""),
    "datestyle-german-tz": ({"PGDATESTYLE": "German", "PGTZ": "Asia/Kolkata"}, ""),
    "datestyle-postgres-tz": ({"PGDATESTYLE": "Postgres, MDY", "PGTZ": "America/St_Johns"}, ""),
    "client-encoding": ({"PGCLIENTENCODING": "LATIN1"}, ""),
    "pgoptions": ({"PGOPTIONS": HOSTILE_OPTIONS}, ""),
    "service-file": ({"PGSERVICE": "hostile"}, ""),
    # The string's own options apply to the migration connection, except for
    # the settings the engine relies on.
    "string-options": ({}, "?options=" + urllib.parse.quote(HOSTILE_OPTIONS.replace(" -c search_path=nowhere", ""))),
    "everything": ({"PGDATESTYLE": "German", "PGTZ": "Asia/Kolkata", "PGCLIENTENCODING": "LATIN1",
                    "PGOPTIONS": HOSTILE_OPTIONS}, ""),
}


def run_child(dsn, env, tmp_path):
    services = tmp_path / "pg_service.conf"
    services.write_text(SERVICES)
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    child_env.update({"PGSERVICEFILE": str(services), **env})
    args = {"dsn": dsn, "task": json.dumps(TASK), "key": test_directory.key_record("kz1"),
            "metric": json.dumps({"metric_name": "m", "tenant_id": "t", "value": VALUE, "observed_at": OBSERVED_AT})}
    proc = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(args), env=child_env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def assert_reads_back(out):
    assert out["open"] is None, out
    assert out["record"] is None and out["task_upsert"] is None and out["put_key"] is None, out
    [metric] = out["metrics"]["items"]
    assert (metric["observed_at"], metric["expires_at"], metric["value"]) == (
        OBSERVED_AT, "2024-03-01T23:30:00Z", VALUE)
    assert (out["task"]["created_at"], out["task"]["updated_at"]) == (
        "2024-02-29T23:30:00.123456Z", "2024-02-29T23:30:00Z")
    key = out["key"]
    assert (key["valid_from"], key["scrub_timestamp"]) == ("2025-03-01T12:00:00Z", "2025-03-01T12:00:00Z")
    assert key["registration_envelope"] == {"key": "kz1", "kind": "registration", "n": 1.5}
    assert key["persist_row_hash"] == test_directory.row_hash(key)


@pytest.mark.parametrize("case", ENVIRONMENTS)
def test_libpq_environment_changes_no_setting_the_engine_relies_on(pg_dsn, tmp_path, case):
    env, query = ENVIRONMENTS[case]
    assert_reads_back(run_child(pg_dsn + query, env, tmp_path))


def test_server_settings_of_the_database_change_none_either(pg_dsn, pg_admin_dsn, tmp_path):
    import psycopg2
    db = pg_dsn.rsplit("/", 1)[1]
    conn = psycopg2.connect(pg_admin_dsn)
    conn.autocommit = True
    with conn.cursor() as cur:
        for name, value in [("DateStyle", "SQL, DMY"), ("TimeZone", "Asia/Kolkata"),
                            ("IntervalStyle", "sql_standard"), ("extra_float_digits", "-15"),
                            ("bytea_output", "escape"), ("standard_conforming_strings", "off"),
                            ("default_transaction_isolation", "serializable"),
                            ("default_transaction_read_only", "on")]:
            cur.execute(f'ALTER DATABASE "{db}" SET {name} = %s', (value,))
    conn.close()
    assert_reads_back(run_child(pg_dsn, {"PGDATESTYLE": "German"}, tmp_path))


# An OpenSSL configuration that leaves the library's default context with no
# algorithm at all (only the null provider).
NO_ALGORITHMS = """\
openssl_conf = openssl_init
[openssl_init]
providers = providers
[providers]
null = null
[null]
activate = 1
"""


def test_the_hosts_openssl_configuration_does_not_reach_the_engine(scram_pg_dsn, tmp_path):
    # The host's OpenSSL reads OPENSSL_CONF; the engine's own copy reads no
    # configuration file: its password logins (SCRAM), signatures and
    # verifications work as ever.
    conf = tmp_path / "openssl.cnf"
    conf.write_text(NO_ALGORITHMS)
    assert_reads_back(run_child(scram_pg_dsn, {"OPENSSL_CONF": str(conf)}, tmp_path))


# ------------------------------------------------------------------ secrets

# (connection string, the password its writer meant)
MALFORMED = [
    # Unencoded '@' in the password: libpq takes the rest for a host.
    ("postgresql://app:s3cr@t-Pa55w0rd@127.0.0.1:1/db", "s3cr@t-Pa55w0rd"),
    ("postgresql://app:Pa%55w0rd@t-xy@127.0.0.1:1/db", "Pa%55w0rd@t-xy"),
    # Mistyped schemes and other strings the constructor refuses.
    ("postgresql:/app:Pa55w0rd-x@127.0.0.1:1/db", "Pa55w0rd-x"),
    ("postgresql//app:Pa55w0rd-x@127.0.0.1:1/db", "Pa55w0rd-x"),
    ("postgresql:app:Pa55w0rd-x@127.0.0.1:1/db", "Pa55w0rd-x"),
    ("POSTGRESQL://app:Pa55w0rd-x@127.0.0.1:1/db", "Pa55w0rd-x"),
    (" postgresql://app:Pa55w0rd-x@127.0.0.1:1/db", "Pa55w0rd-x"),
    ("jdbc:postgresql://app:Pa55w0rd-x@127.0.0.1:1/db", "Pa55w0rd-x"),
    ("app:Pa55w0rd-x@127.0.0.1:1/db", "Pa55w0rd-x"),
    ("host=127.0.0.1 port=1 PASSWORD=Pa55w0rd-x", "Pa55w0rd-x"),
    ("host=127.0.0.1 Password = 'Pa55 w0rd\\' x' port=1", "Pa55 w0rd' x"),
    ("host=127.0.0.1 password=Pa55 w0rd-x port=1", "Pa55 w0rd-x"),
    ("host=127.0.0.1 sslpassword=Pa55w0rd-x", "Pa55w0rd-x"),
    ("dbname='postgresql://app:Pa55w0rd-x@127.0.0.1:1/db'", "Pa55w0rd-x"),
    # Strings the parser refuses, quoting the string or a piece of it.
    ("postgresql://app:Pa55w0rd-x@[::1/db", "Pa55w0rd-x"),
    ("postgresql://app@[::1/db?pass%77ord=Pa55w0rd-x", "Pa55w0rd-x"),
    ("postgresql://app@[::1/db?PASSWORD=Pa55w0rd-x", "Pa55w0rd-x"),
    ("postgresql://app:Pa55w0rd%zz@127.0.0.1:1/db", "Pa55w0rd%zz"),
    ("postgresql://app@127.0.0.1:1/db?password=Pa55%zzw0rd", "Pa55%zzw0rd"),
    ("postgresql://app@127.0.0.1:1/db?password=Pa55w0rd-x=y&z", "Pa55w0rd-x=y"),
    # An unencoded '&' in a query's password: libpq quotes the word after
    # it, unless that word names one of its options.
    ("postgresql://app@127.0.0.1:1/db?password=Pa55&w0rd-x", "Pa55&w0rd-x"),
    ("postgresql://app@127.0.0.1:1/db?password=Pa55&w0rd=x9&sslmode=disable", "Pa55&w0rd=x9"),
    ("postgresql://app@127.0.0.1:1/db?user=app&sslpassword=Pa&55w0rd-x&ssl=true", "Pa&55w0rd-x"),
    ("postgresql://app:Pa55/w0rd-x@127.0.0.1:1/db", "Pa55/w0rd-x"),
    ("postgresql://app:12/34w0rdPa55@127.0.0.1:1/db", "12/34w0rdPa55"),
    ("postgresql://app:Pa55w0rd-x@127.0.0.1:99999/db", "Pa55w0rd-x"),
    # No host: the password reads as a port.
    ("postgresql://app:Pa55w0rd-x", "Pa55w0rd-x"),
    ("postgresql://app:Pa55w0rd-x/db", "Pa55w0rd-x"),
    ("postgresql:/app:Pa55w0rd-x", "Pa55w0rd-x"),
    # ... and the rest of it, after a '?', '/' or ',' libpq reads as the
    # query, the database or another host.
    ("postgresql://app:Pa55?w0rd-x", "Pa55?w0rd-x"),
    ("postgresql://app:1,h:Pa55/w0rd?x-y9", "1,h:Pa55/w0rd?x-y9"),
    ("postgresql://127.0.0.1:1,:Pa55w0rd-x", "Pa55w0rd-x"),
    ("postgresql://app:Pa55w0rd-x@127.0.0.1:1/db?sslmode=bogus", "Pa55w0rd-x"),
    # Strings that parse; the connection fails.
    ("postgresql://app:Pa55?w0rd@127.0.0.1:1/db", "Pa55?w0rd"),
    ("postgresql://app:Pa55 w0rd@127.0.0.1:1/db", "Pa55 w0rd"),
    ('postgresql://app:"Pa55w0rd-x"@127.0.0.1:1/db', '"Pa55w0rd-x"'),
    ("postgresql://app:Pa55w0rd-x@/db?host=/nonexistent-Pa55w0rd-x", "Pa55w0rd-x"),
    ("postgresql://app:Pa55w0rd-x@127.0.0.1:1/db?service=Pa55w0rd-x", "Pa55w0rd-x"),
    ("postgresql://app:P%61ss%2Fw0rd@/db?host=/nonexistent-Pass/w0rd", "P%61ss%2Fw0rd"),
    # No '@': libpq reads "user:password" as a host and its port, and what
    # follows a ',' as another host.
    ("postgresql://app:93817264", "93817264"),
    ("postgresql://app:,Kq7vWz9xLm", ",Kq7vWz9xLm"),
    ("postgresql://app:1234,Kq7vWz9xLm", "1234,Kq7vWz9xLm"),
    ("postgresql://app:?Kq7vWz9xLm", "?Kq7vWz9xLm"),
    ("postgresql://app:1234?Kq7vWz9xLm", "1234?Kq7vWz9xLm"),
    # A query's password that starts with a quote or a brace runs to the
    # next '&' all the same.
    ("postgresql://app@127.0.0.1:1/db?password='Kq7v'Wz9x%zzLm", "'Kq7v'Wz9x%zzLm"),
    ('postgresql://app@127.0.0.1:1/db?password="Kq7v"Wz9x%zzLm', '"Kq7v"Wz9x%zzLm'),
    ("postgresql://app@127.0.0.1:1/db?password={Kq7v}Wz9x%zzLm", "{Kq7v}Wz9x%zzLm"),
    ("postgresql://app@127.0.0.1:1/db?password='Kq7v'&Wz9xLmPq", "'Kq7v'&Wz9xLmPq"),
    ('postgresql://app@127.0.0.1:1/db?password="Kq7v"Wz9xLmPq', '"Kq7v"Wz9xLmPq'),
]

PREFIXES = ("unrecognized dsn scheme", "connect: backend: dsn parse: ", "migrations: migration: dedicated connect: ")


def fragments(password):
    """Every piece of four characters of the password, as written and decoded."""
    texts = {password, urllib.parse.unquote(password)}
    return {t[i:i + 4] for t in texts for i in range(len(t) - 3)}


def assert_hidden(text, password):
    shown = sorted(f for f in fragments(password) if f in text)
    assert not shown, f"{shown} of {password!r} in {text!r}"


@pytest.mark.parametrize("dsn,password", MALFORMED, ids=[d for d, _ in MALFORMED])
def test_no_piece_of_a_password_in_the_constructor_s_errors(dsn, password):
    with pytest.raises((ValueError, RuntimeError)) as ei:
        op.Engine(dsn, "k", pqc_sweep_on_init=False)
    text = str(ei.value)
    assert text.startswith(PREFIXES), text
    assert_hidden(text, password)


def test_only_what_libpq_reads_as_the_password_is_hidden(pg_dsn):
    # A password with a percent-encoded '@' hides neither the port nor the
    # user the server names; another driver's password key in a database
    # name or a socket folder is no password of this string.
    base = pg_dsn.split("@", 1)[1].rsplit("/", 1)[0]
    port = base.rsplit(":", 1)[1]
    with pytest.raises(RuntimeError) as ei:
        op.Engine(f"postgresql://nobody-here@{base}/postgres?password=Kq7v%40Wz9x", "k", pqc_sweep_on_init=False)
    assert f'port {port} failed: FATAL:  role "nobody-here" does not exist' in str(ei.value), str(ei.value)
    with pytest.raises(RuntimeError) as ei:
        op.Engine(f"{pg_dsn.rsplit('/', 1)[0]}/{urllib.parse.quote('db;Password=Pa55w0rd-x')}", "k",
                  pqc_sweep_on_init=False)
    assert 'database "db;Password=Pa55w0rd-x" does not exist' in str(ei.value), str(ei.value)
    with pytest.raises(RuntimeError) as ei:
        op.Engine("postgresql://app@/db?host=/nonexistent;Pwd%3DPa55w0rd-x", "k", pqc_sweep_on_init=False)
    assert 'socket "/nonexistent;Pwd=Pa55w0rd-x/.s.PGSQL.' in str(ei.value), str(ei.value)


def test_hiding_a_long_repetitive_password_takes_one_pass():
    # 200,000 characters: a scan that compared every piece of the text with
    # every piece of the password would take days, one that read the rest of
    # the string for each key hours.
    password = "ab" * 50_000
    for dsn in (f"postgresql://app:{password}@/db?host=/{password}", f"postgresql://app:{password}@{password}/db",
                f"postgresql://app@/db?host=/{password}&password={password}", f"postgresql://app:{password}",
                "postgresql://app@/db?host=/x" + "?password=ab" * 20_000,
                # Host lists libpq cannot read, or reads.
                "postgresql://app:abab@" + "[a," * 70_000, "postgresql://app:abab@" + "[::1]:1," * 5_000 + "/db"):
        with pytest.raises(RuntimeError) as ei:
            op.Engine(dsn, "k", pqc_sweep_on_init=False)
        assert str(ei.value).startswith(PREFIXES), str(ei.value)[:200]
        assert "abab" not in str(ei.value), str(ei.value)[:200]


def test_a_password_libpq_takes_from_its_environment_shows_in_no_error(pg_dsn, tmp_path):
    # libpq's own texts name a password file, never a password: from
    # PGPASSWORD, or from a password file (read, or skipped for its mode).
    password = "Kq7vWz9xLm-env"
    base = pg_dsn.split("@", 1)[1].rsplit("/", 1)[0]
    passfile = tmp_path / "pgpass"
    passfile.write_text(f"*:*:*:*:{password}\n")
    for mode, env in ((None, {"PGPASSWORD": password}), (0o600, {"PGPASSFILE": str(passfile)}),
                      (0o644, {"PGPASSFILE": str(passfile)})):
        if mode is not None:
            passfile.chmod(mode)
        for dsn in ("postgresql://app@127.0.0.1:1/db", f"postgresql://nobody-here@{base}/postgres",
                    f"postgresql://postgres@{base}/no-such-db"):
            out = run_child(dsn, env, tmp_path)
            assert out["open"]["error"][0] == "RuntimeError", out
            assert_hidden(out["open"]["error"][1], password)


def test_no_piece_of_a_password_in_the_pool_s_errors(pg_dsn, pg_admin_dsn):
    # The connections reach the server through the second host, after a
    # socket folder cut out of the password; once the database takes no more
    # connections, the pool's failures name both.
    import psycopg2
    port = pg_dsn.rsplit(":", 1)[1].split("/")[0]
    db = pg_dsn.rsplit("/", 1)[1]
    password = "s3cr@%2Fno-Pa55w0rd"
    dsn = f"postgresql://postgres:{password}@127.0.0.1:{port},127.0.0.1:{port}/{db}"
    e = op.Engine(dsn, "k", pqc_sweep_on_init=False)
    admin = psycopg2.connect(pg_admin_dsn)
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'ALTER DATABASE "{db}" ALLOW_CONNECTIONS false')
    admin.close()
    for call in (lambda: e.task_get("t1"), lambda: e.lookup_public_key("k1"),
                 lambda: e.telemetry_list_metrics('{"tenant_id": "t"}', None, 10)):
        with pytest.raises(Exception) as ei:
            call()
        assert_hidden(repr(ei.value.args), password)
    assert "on socket" in str(ei.value) and "not currently accepting connections" in str(ei.value), str(ei.value)
