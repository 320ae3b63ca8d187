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
import pathlib
import select
import signal
import socket
import subprocess
import sys
import threading
import time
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


def child_environment(tmp_path, env):
    """The test's environment without libpq's variables, with a service file
    and `env`."""
    services = tmp_path / "pg_service.conf"
    services.write_text(SERVICES)
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    child_env.update({"PGSERVICEFILE": str(services), **env})
    return child_env


def run_child(dsn, env, tmp_path):
    args = {"dsn": dsn, "task": json.dumps(TASK), "key": test_directory.key_record("kz1"),
            "metric": json.dumps({"metric_name": "m", "tenant_id": "t", "value": VALUE, "observed_at": OBSERVED_AT})}
    proc = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(args), env=child_environment(tmp_path, env),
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
    port = pg_dsn.rsplit(":", 1)[1].split("/")[0]
    db = pg_dsn.rsplit("/", 1)[1]
    password = "s3cr@%2Fno-Pa55w0rd"
    dsn = f"postgresql://postgres:{password}@127.0.0.1:{port},127.0.0.1:{port}/{db}"
    e = op.Engine(dsn, "k", pqc_sweep_on_init=False)
    admin_run(pg_admin_dsn, f'ALTER DATABASE "{db}" ALLOW_CONNECTIONS false')
    for call in (lambda: e.task_get("t1"), lambda: e.lookup_public_key("k1"),
                 lambda: e.telemetry_list_metrics('{"tenant_id": "t"}', None, 10)):
        with pytest.raises(Exception) as ei:
            call()
        assert_hidden(repr(ei.value.args), password)
    assert "on socket" in str(ei.value) and "not currently accepting connections" in str(ei.value), str(ei.value)


# ------------------------------------------------------- texts not in UTF-8

# The server quotes the bytes of a name as it received them: one that is not
# UTF-8 (a percent-encoded byte), or cut at its 63rd byte inside a
# character; and the password's pieces, hidden in a name that shares bytes
# with it, take whole characters with them. Each text reaches the host as
# the class the call promises, what is not UTF-8 in it replaced.
WRONG_NAME = [
    # (user, password, database) as written in the string; what the text says
    ("postgres", None, "db%E9", 'database "db\ufffd" does not exist'),
    ("us%E9r", None, "postgres", 'role "us\ufffdr" does not exist'),
    ("postgres", None, "é" * 40, 'database "' + "é" * 31 + '\ufffd" does not exist'),
    ("张伟1990", "李娟1990%3F", "postgres", 'role "张***" does not exist'),
]


@pytest.mark.parametrize("user, password, database, text", WRONG_NAME, ids=["database-byte", "role-byte", "database-cut", "password-piece"])
def test_a_name_the_server_quotes_in_bytes_that_are_not_utf8_reaches_the_host_as_text(pg_dsn, user, password,
                                                                                       database, text):
    host = pg_dsn.split("@", 1)[1].rsplit("/", 1)[0]
    dsn = f"postgresql://{user}{':' + password if password else ''}@{host}/{database}"
    with pytest.raises(RuntimeError) as ei:
        op.Engine(dsn, "k", pqc_sweep_on_init=False)
    assert text in str(ei.value), str(ei.value)


def admin_run(dsn, sql, params=None):
    import psycopg2
    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    try:
        with conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall() if cur.description else None
    finally:
        conn.close()


def test_a_later_connection_s_text_not_in_utf8_is_transient_with_whole_characters(pg_dsn):
    # The role's name shares bytes with its password; once it may no longer
    # log in, the pool's next connection is refused, naming it.
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)  # migrated by the owner
    role = "张伟1990-" + os.urandom(4).hex()
    admin_run(pg_dsn, f'CREATE ROLE "{role}" LOGIN SUPERUSER')
    try:
        host_db = pg_dsn.split("@", 1)[1]
        e = op.Engine(f"postgresql://{urllib.parse.quote(role)}:{urllib.parse.quote('李娟1990?')}@{host_db}", "k",
                      pqc_sweep_on_init=False)
        assert e.task_get("t1") is None
        admin_run(pg_dsn, f'ALTER ROLE "{role}" NOLOGIN')
        admin_run(pg_dsn, f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '{role}'")
        texts = []
        for _ in range(3):  # the first may still meet the connection the server ended
            with pytest.raises(op.Transient) as ei:
                e.task_get("t1")
            texts.append(str(ei.value))
        assert f'role "张***-{role[-8:]}" is not permitted to log in' in texts[-1], texts
        del e
    finally:
        admin_run(pg_dsn, f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '{role}'")
        admin_run(pg_dsn, f'DROP ROLE "{role}"')


# ------------------------------------------------------- where connections go
#
# Every connection reaches the server, role and database Engine() reached,
# with the options libpq settled then (the string's, its service's, the
# environment's): the pool's first connection in the opening process, and
# a forked child's, after the host has changed libpq's environment (or
# removed the service file) for a tool of its own. A decoy database of the
# same name on a second cluster, and another database on the first, both
# migrated, would take writes that went astray.

# What the child scripts below share: `fn`'s answer, run in a forked child.
IN_FORKED_CHILD = r"""
import json, os

def in_forked_child(fn):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, json.dumps(fn()).encode())
        os._exit(0)
    os.close(w)
    data = b"".join(iter(lambda: os.read(r, 65536), b""))
    os.waitpid(pid, 0)
    return json.loads(data)
"""


TARGET_CHILD = IN_FORKED_CHILD + r"""
import json, os, sys
import orvan_persist as op
args = json.loads(sys.stdin.read())
os.environ.update(args["env_at_open"])
e = op.Engine(args["dsn"], "k", pqc_sweep_on_init=False)
for path in args["remove"]:
    os.remove(path)
for k, v in args["env_after"].items():
    os.environ[k] = v

def write(who):
    try:
        e.task_upsert(json.dumps(dict(args["task"], task_id=args["run"] + "-" + who)))
    except Exception as exc:
        return [type(exc).__name__, str(exc)]

out = {"parent": write("parent")}
out["child"] = in_forked_child(lambda: write("child"))
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def second_cluster_dsn():
    from conftest import ROOT, _start_cluster
    dsn, folder = _start_cluster()
    try:
        yield dsn
    finally:
        subprocess.run(["bash", str(ROOT / "scripts" / "pg-cluster.sh"), "stop", folder], check=False)


def task_ids(dsn, run):
    return sorted(r[0] for r in admin_run(dsn, "SELECT task_id FROM rozerivir.tasks WHERE task_id LIKE %s",
                                          (run + "-%",)))


def port_of(dsn):
    return dsn.split("@", 1)[1].split("/", 1)[0].rsplit(":", 1)[1]


@pytest.fixture
def decoys(pg_dsn, pg_admin_dsn, second_cluster_dsn):
    """The target database, and two migrated decoys: the same name on the
    second cluster, another name on the first."""
    db = pg_dsn.rsplit("/", 1)[1]
    other = db + "_other"
    admin_run(second_cluster_dsn, f'CREATE DATABASE "{db}"')
    admin_run(pg_admin_dsn, f'CREATE DATABASE "{other}"')
    same_name = second_cluster_dsn.rsplit("/", 1)[0] + "/" + db
    other_db = pg_dsn.rsplit("/", 1)[0] + "/" + other
    for dsn in (pg_dsn, same_name, other_db):
        op.Engine(dsn, "k", pqc_sweep_on_init=False)
    yield db, other, port_of(second_cluster_dsn), [same_name, other_db]
    admin_run(second_cluster_dsn, f'DROP DATABASE IF EXISTS "{db}" WITH (FORCE)')
    admin_run(pg_admin_dsn, f'DROP DATABASE IF EXISTS "{other}" WITH (FORCE)')


# name: (connection string, environment at Engine(), environment changed after it)
# "{db}", "{other}", "{port}", "{port2}" are filled in.
TARGET_CASES = {
    # The string names a service, whose file is removed after Engine().
    "service": ("postgresql://?service=target", {}, {"PGSERVICE": "no-such-service"}),
    # A host address, no host.
    "hostaddr": ("postgresql:///{db}?hostaddr=127.0.0.1&port={port}&user=postgres", {},
                 {"PGHOST": "/nonexistent", "PGPORT": "{port2}"}),
    # Host, port, user and database from the environment; USER another role.
    "environment": ("postgresql://", {"PGHOST": "127.0.0.1", "PGPORT": "{port}", "PGUSER": "postgres",
                                      "PGDATABASE": "{db}", "USER": "nobody-here"},
                    {"PGPORT": "{port2}", "PGDATABASE": "{other}", "PGUSER": "nobody-here"}),
    # The string leaves the port or the database to the environment, which
    # the host changes before its next connection and its fork.
    "port-later": ("postgresql://postgres@127.0.0.1/{db}", {"PGPORT": "{port}"}, {"PGPORT": "{port2}"}),
    "database-later": ("postgresql://postgres@127.0.0.1:{port}", {"PGDATABASE": "{db}"},
                       {"PGDATABASE": "{other}"}),
    # Everything in the string; the environment later names what libpq would
    # add to any option left without a value.
    "added-later": ("postgresql://postgres@127.0.0.1:{port}/{db}", {},
                    {"PGSERVICE": "no-such-service", "PGHOSTADDR": "192.0.2.1", "PGPASSWORD": "x",
                     "PGOPTIONS": "-c default_transaction_read_only=on -c search_path=nowhere",
                     "PGSSLMODE": "require", "PGCONNECT_TIMEOUT": "1", "PGAPPNAME": "elsewhere",
                     "PGREQUIREPEER": "nobody-here"}),
}


@pytest.mark.parametrize("case", TARGET_CASES)
def test_every_connection_reaches_what_engine_reached(decoys, tmp_path, case):
    db, other, port2, decoy_dsns = decoys
    port = port_of(os.environ["ORVAN_TEST_PG_DSN"])
    fill = lambda text: text.format(db=db, other=other, port=port, port2=port2)  # noqa: E731
    dsn, at_open, after = TARGET_CASES[case]
    services = tmp_path / "target_service.conf"
    services.write_text(f"[target]\nhost=127.0.0.1\nport={port}\ndbname={db}\nuser=postgres\n")
    env = child_environment(tmp_path, {"PGSERVICEFILE": str(services)})
    run = "run-" + case
    args = {"dsn": fill(dsn), "env_at_open": {k: fill(v) for k, v in at_open.items()},
            "env_after": {k: fill(v) for k, v in after.items()}, "remove": [str(services)],
            "task": TASK, "run": run}
    proc = subprocess.run([sys.executable, "-c", TARGET_CHILD], input=json.dumps(args), env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert json.loads(proc.stdout) == {"parent": None, "child": None}, proc.stdout
    assert task_ids(os.environ["ORVAN_TEST_PG_DSN"].rsplit("/", 1)[0] + "/" + db, run) == [run + "-child",
                                                                                            run + "-parent"]
    assert [task_ids(d, run) for d in decoy_dsns] == [[], []]


# A connection that reaches a database which is not the store Engine()
# migrated is never used as the store: the call fails Permanent, naming the
# cause, in the process and in its forked children, for as long as the cause
# lasts.

NOT_THE_STORE_CHILD = IN_FORKED_CHILD + r"""
import json, os, sys
import psycopg2
import orvan_persist as op
args = json.loads(sys.stdin.read())
e = op.Engine(args["dsn"], "k", pqc_sweep_on_init=False)

def write(who):
    try:
        e.task_upsert(json.dumps(dict(args["task"], task_id=who)))
    except Exception as exc:
        return [type(exc).__name__, str(exc)]

out = {"before": write("before")}
admin = psycopg2.connect(args["admin"])
admin.autocommit = True
admin.cursor().execute(f'DROP DATABASE "{args["db"]}" WITH (FORCE)')
admin.cursor().execute(f'CREATE DATABASE "{args["db"]}"')
if args["migrate"]:
    op.Engine(args["dsn"], "k", pqc_sweep_on_init=False)
out["parent"] = write("parent")
out["child"] = in_forked_child(lambda: write("child"))
out["again"] = write("again")
print(json.dumps(out))
"""


def run_store_child(script, args):
    """Runs a child script given `args` as JSON; its printed JSON answer."""
    proc = subprocess.run([sys.executable, "-c", script], input=json.dumps(args),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout)


@pytest.mark.parametrize("migrated_again, cause", [(False, "it holds no store identity"),
                                                     (True, "it holds another store")])
def test_a_database_dropped_and_made_again_is_not_the_store(pg_dsn, pg_admin_dsn, migrated_again, cause):
    db = pg_dsn.rsplit("/", 1)[1]
    out = run_store_child(NOT_THE_STORE_CHILD, {"dsn": pg_dsn, "admin": pg_admin_dsn, "db": db,
                                                "migrate": migrated_again, "task": TASK})
    assert out.pop("before") is None
    for who, (kind, text) in out.items():
        assert kind == "Permanent" and f'the database "{db}" at 127.0.0.1:' in text, (who, text)
        assert "is not the store Engine() migrated: " + cause in text, (who, text)
    # Nothing was written into the database now under that name.
    if migrated_again:
        assert admin_run(pg_dsn, "SELECT count(*) FROM rozerivir.tasks") == [(0,)]
    else:
        assert admin_run(pg_dsn, "SELECT to_regclass('rozerivir.tasks') IS NULL") == [(True,)]


# A store whose identity row is gone (deleted, the tables truncated to reset
# the store) gets a new identity from the next Engine(), which then checks
# it: two engines opened at once agree on it, also with the old id being put
# back at that moment, and their forked children refuse a database dropped
# and made again under the name.

LOST_IDENTITY_CHILD = IN_FORKED_CHILD + r"""
import json, sys, threading
import psycopg2
import orvan_persist as op
args = json.loads(sys.stdin.read())

def admin(dsn, *sql):
    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    for q in sql:
        conn.cursor().execute(q)
    return conn

def write(e, who):
    try:
        e.task_upsert(json.dumps(dict(args["task"], task_id=who)))
    except Exception as exc:
        return [type(exc).__name__, str(exc)]

def identities():
    cur = admin(args["dsn"]).cursor()
    cur.execute("SELECT store_id::text FROM rozerivir.store_identity")
    return [r[0] for r in cur.fetchall()]

old = op.Engine(args["dsn"], "k", pqc_sweep_on_init=False)
[old_id] = identities()
admin(args["dsn"], "DELETE FROM rozerivir.store_identity")
if args["put_back"]:
    restorer = admin(args["dsn"], "BEGIN", f"INSERT INTO rozerivir.store_identity VALUES (TRUE, '{old_id}')")
    threading.Timer(0.5, restorer.cursor().execute, ("COMMIT",)).start()
engines = [None, None]
barrier = threading.Barrier(2)

def open_engine(i):
    barrier.wait()
    engines[i] = op.Engine(args["dsn"], "k", pqc_sweep_on_init=False)

threads = [threading.Thread(target=open_engine, args=(i,)) for i in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
ids = identities()
out = {"same id": ids == [old_id], "rows": len(ids)}
out["new"] = [in_forked_child(lambda e=e, i=i: write(e, f"new{i}")) for i, e in enumerate(engines)]
out["old"] = in_forked_child(lambda: write(old, "old"))
admin(args["admin"], f'DROP DATABASE "{args["db"]}" WITH (FORCE)', f'CREATE DATABASE "{args["db"]}"')
op.Engine(args["dsn"], "k", pqc_sweep_on_init=False)  # the new database migrated apart
out["dropped"] = [in_forked_child(lambda e=e: write(e, "dropped")) for e in engines]
print(json.dumps(out))
"""


@pytest.mark.parametrize("put_back", [False, True], ids=["reset", "old id put back"])
def test_a_store_that_lost_its_identity_gets_one_from_the_next_engine(pg_dsn, pg_admin_dsn, put_back):
    db = pg_dsn.rsplit("/", 1)[1]
    out = run_store_child(LOST_IDENTITY_CHILD, {"dsn": pg_dsn, "admin": pg_admin_dsn, "db": db,
                                                "put_back": put_back, "task": TASK})
    assert (out.pop("same id"), out.pop("rows"), out.pop("new")) == (put_back, 1, [None, None])
    refused = 'the database "%s" at 127.0.0.1:%s is not the store Engine() migrated: it holds another store'
    refused %= (db, port_of(pg_dsn))
    old = out.pop("old")
    if put_back:
        assert old is None
    else:
        assert old[0] == "Permanent" and refused in old[1], old
    for kind, text in out.pop("dropped"):
        assert kind == "Permanent" and refused in text, text
    assert admin_run(pg_dsn, "SELECT count(*) FROM rozerivir.tasks") == [(0,)]


def test_a_store_whose_identity_table_was_dropped_is_refused(pg_dsn):
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    admin_run(pg_dsn, "DROP TABLE rozerivir.store_identity")
    with pytest.raises(RuntimeError, match=r"store identity: the table rozerivir\.store_identity that the store's "
                                           r"migrations made is gone \(its migration is recorded as applied\)"):
        op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)


def test_a_role_that_may_only_read_the_store_opens_it_while_it_has_its_identity(pg_dsn):
    # Reading the identity asks no right to write its table; giving a store
    # that lost its row a new one does, and a role without it is told so.
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    db = pg_dsn.rsplit("/", 1)[1]
    role = "reader_" + db
    for sql in (f'CREATE ROLE "{role}" LOGIN', f'GRANT USAGE ON SCHEMA rozerivir TO "{role}"',
                f'GRANT SELECT ON ALL TABLES IN SCHEMA rozerivir TO "{role}"',
                f'GRANT USAGE ON SCHEMA public TO "{role}"',
                f'GRANT SELECT ON ALL TABLES IN SCHEMA public TO "{role}"'):
        admin_run(pg_dsn, sql)
    reader = pg_dsn.replace("//postgres@", f"//{role}@")
    try:
        op.Engine(reader, "k", pqc_sweep_on_init=False)
        admin_run(pg_dsn, "DELETE FROM rozerivir.store_identity")
        with pytest.raises(RuntimeError, match=r"store identity: \[42501\] the store has no identity .* this role may "
                                               r"not give it one: open it once with a role that may insert"):
            op.Engine(reader, "k", pqc_sweep_on_init=False)
        op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
        op.Engine(reader, "k", pqc_sweep_on_init=False)
    finally:
        admin_run(pg_dsn, f'DROP OWNED BY "{role}"')
        admin_run(pg_dsn, f'DROP ROLE "{role}"')


def test_a_host_list_s_later_connections_reach_the_store_or_refuse(pg_dsn, second_cluster_dsn):
    # Engine() reaches the first host (a relay to the test cluster); while
    # the relay is down, later connections reach the second host, whose
    # database of that name was never migrated, and are refused; once the
    # relay is back they reach the store again.
    db = pg_dsn.rsplit("/", 1)[1]
    admin_run(second_cluster_dsn, f'CREATE DATABASE "{db}"')
    proxy = SilentProxy(int(port_of(pg_dsn)), None)
    relay_port = proxy.listener.getsockname()[1]
    try:
        dsn = (f"postgresql://postgres@127.0.0.1:{relay_port},127.0.0.1:{port_of(second_cluster_dsn)}/{db}"
               "?connect_timeout=2")
        e = op.Engine(dsn, "k", pqc_sweep_on_init=False)
        e.task_upsert(json.dumps(dict(TASK, task_id="first")))
        proxy.close()
        with pytest.raises(op.Permanent, match=f'the database "{db}" at 127.0.0.1:{port_of(second_cluster_dsn)} '
                                                r"is not the store Engine\(\) migrated: it holds no store identity"):
            e.task_upsert(json.dumps(dict(TASK, task_id="second")))
        proxy = SilentProxy(int(port_of(pg_dsn)), None, relay_port)
        e.task_upsert(json.dumps(dict(TASK, task_id="third")))
        assert admin_run(pg_dsn, "SELECT task_id FROM rozerivir.tasks ORDER BY 1") == [("first",), ("third",)]
    finally:
        proxy.close()
        admin_run(second_cluster_dsn, f'DROP DATABASE IF EXISTS "{db}" WITH (FORCE)')


def test_the_password_file_engine_settled_on_is_read_at_each_connection(scram_pg_dsn, scram_pg_admin_dsn, tmp_path,
                                                                         monkeypatch):
    # Its path is settled by Engine() (from PGPASSFILE, unset afterwards);
    # its content is read when a connection is made, so a password rotated
    # there reaches the pool's connections.
    role = "rotating_" + os.urandom(6).hex()
    admin_run(scram_pg_admin_dsn, f"CREATE ROLE {role} LOGIN SUPERUSER PASSWORD 'first-Kq7vWz9x'")
    passfile = tmp_path / "pgpass"
    passfile.write_text(f"*:*:*:{role}:first-Kq7vWz9x\n")
    passfile.chmod(0o600)
    host_port, db = scram_pg_dsn.split("@", 1)[1].rsplit("/", 1)
    monkeypatch.setenv("PGPASSFILE", str(passfile))
    e = op.Engine(f"postgresql://{role}@{host_port}/{db}", "k", pqc_sweep_on_init=False)
    monkeypatch.delenv("PGPASSFILE")
    admin_run(scram_pg_admin_dsn, f"ALTER ROLE {role} PASSWORD 'second-Kq7vWz9x'")
    passfile.write_text(f"*:*:*:{role}:second-Kq7vWz9x\n")
    e.task_upsert(json.dumps(TASK))
    assert json.loads(e.task_get(TASK["task_id"]))["task_id"] == TASK["task_id"]


RELATIVE_PASSFILE_CHILD = IN_FORKED_CHILD + r"""
import json, os, sys
import psycopg2
import orvan_persist as op
args = json.loads(sys.stdin.read())
e = op.Engine(args["dsn"], "k", pqc_sweep_on_init=False)
os.environ.pop("PGPASSFILE", None)
os.chdir(args["later"])

def write(who):
    try:
        e.task_upsert(json.dumps(dict(args["task"], task_id=who)))
    except Exception as exc:
        return [type(exc).__name__, str(exc)]

out = {}
out["child"] = in_forked_child(lambda: write("child"))
out["parent"] = write("parent")
# The server ends the parent's sessions: its next call connects again.
admin = psycopg2.connect(args["admin"])
admin.autocommit = True
cur = admin.cursor()
cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = %s", (args["app"],))
while cur.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s", (args["app"],)) or \
        cur.fetchone()[0]:
    pass
admin.close()
out["reconnect"] = write("reconnect")
print(json.dumps(out))
"""


@pytest.mark.parametrize("named_by", ["PGPASSFILE", "string"])
def test_a_relative_password_file_is_the_one_engine_found(scram_pg_dsn, scram_pg_admin_dsn, tmp_path, named_by):
    # Engine() runs in one folder, the host then moves to another that holds
    # a password file of the same name with another password: every later
    # connection, a forked child's first and the parent's reconnect, still
    # reads the file Engine() found.
    role = "relative_" + os.urandom(6).hex()
    admin_run(scram_pg_admin_dsn, f"CREATE ROLE {role} LOGIN SUPERUSER PASSWORD 'right-Kq7vWz9x'")
    first, later = tmp_path / "first", tmp_path / "later"
    for folder, password in ((first, "right-Kq7vWz9x"), (later, "wrong-Kq7vWz9x")):
        folder.mkdir()
        (folder / "pgpass").write_text(f"*:*:*:{role}:{password}\n")
        (folder / "pgpass").chmod(0o600)
    host_port, db = scram_pg_dsn.split("@", 1)[1].rsplit("/", 1)
    app = "relative-" + named_by
    dsn = f"postgresql://{role}@{host_port}/{db}?application_name={app}"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    if named_by == "PGPASSFILE":
        env["PGPASSFILE"] = "pgpass"
    else:
        dsn += "&passfile=pgpass"
    args = {"dsn": dsn, "later": str(later), "task": TASK, "admin": scram_pg_dsn, "app": app}
    proc = subprocess.run([sys.executable, "-c", RELATIVE_PASSFILE_CHILD], input=json.dumps(args), env=env,
                          cwd=first, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert json.loads(proc.stdout) == {"child": None, "parent": None, "reconnect": None}, proc.stdout


# Which password file a connection reads, libpq's way: the string's passfile
# (given empty, it is set all the same), else its service's, else
# PGPASSFILE (set empty, likewise), else .pgpass in the home folder (HOME,
# else, HOME unset or empty, the user's entry in the system's user
# database). Each case puts the right password in one of the files and a
# wrong one in the others; psycopg2's own libpq and the engine (Engine(),
# then a pooled connection) must open in the same cases.

PASSWORD_FILE_CHOICE_CHILD = r"""
import json, os, sys
import psycopg2
import orvan_persist as op
args = json.loads(sys.stdin.read())

def engine_opens(dsn):
    try:
        op.Engine(dsn, "k", pqc_sweep_on_init=False).task_get("absent")
        return True
    except Exception as exc:
        return str(exc)

def libpq_opens(dsn):
    try:
        psycopg2.connect(dsn).close()
        return True
    except psycopg2.OperationalError as exc:
        return str(exc)

out = []
for dsn in args["dsns"]:
    for right in args["files"]:
        for place, path in args["files"].items():
            with open(path, "w") as f:
                f.write("*:*:*:*:%s\n" % (args["password"] if place == right else "wrong-Kq7vWz9x"))
            os.chmod(path, 0o600)
        out.append([dsn, right, libpq_opens(dsn), engine_opens(dsn)])
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def user_home_lib(tmp_path_factory):
    """A library that, preloaded, gives the process's user the home folder
    ORVAN_USER_HOME in the system's user database (see user_home.c)."""
    lib = tmp_path_factory.mktemp("user-home") / "user_home.so"
    src = pathlib.Path(__file__).with_name("user_home.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(lib), str(src), "-ldl"], check=True)
    return str(lib)


def test_the_password_file_read_is_the_one_libpq_reads(scram_pg_dsn, tmp_path, user_home_lib):
    op.Engine(scram_pg_dsn, "k", pqc_sweep_on_init=False)
    parts = urllib.parse.urlsplit(scram_pg_dsn)
    password = urllib.parse.unquote(parts.password)
    base = urllib.parse.urlunsplit(parts._replace(netloc=f"{parts.username}@{parts.hostname}:{parts.port}"))
    files = {place: str(tmp_path / place / ".pgpass") for place in ("string", "service", "PGPASSFILE", "HOME", "user")}
    for path in files.values():
        pathlib.Path(path).parent.mkdir()
    (tmp_path / "services").write_text(f"[store]\npassfile={files['service']}\n")
    dsns = []
    for passfile in (None, "", files["string"]):
        for service in (False, True):
            query = {**({} if passfile is None else {"passfile": passfile}), **({"service": "store"} if service else {})}
            dsns.append(base + ("?" + urllib.parse.urlencode(query) if query else ""))
    children = []
    for pgpassfile in (None, "", files["PGPASSFILE"]):
        for home in (str(tmp_path / "HOME"), None, ""):
            env = {k: v for k, v in os.environ.items() if not k.startswith("PG") and k != "HOME"}
            env.update(PGSERVICEFILE=str(tmp_path / "services"), LD_PRELOAD=user_home_lib,
                       ORVAN_USER_HOME=str(tmp_path / "user"))
            if pgpassfile is not None:
                env["PGPASSFILE"] = pgpassfile
            if home is not None:
                env["HOME"] = home
            child = subprocess.Popen([sys.executable, "-c", PASSWORD_FILE_CHOICE_CHILD], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                     cwd=tmp_path)
            children.append(((pgpassfile, home), child))
    # Each child writes the files in turn: one child at a time.
    for case, child in children:
        out, err = child.communicate(json.dumps({"dsns": dsns, "files": files, "password": password}), timeout=300)
        assert child.returncode == 0, err[-2000:]
        opened_by_libpq = {}
        for dsn, right, libpq, engine in json.loads(out):
            assert (libpq is True) == (engine is True), (case, dsn, right, libpq, engine)
            if engine is not True:
                assert "password" in engine, (case, dsn, right, engine)
            if libpq is True:
                opened_by_libpq.setdefault(dsn, []).append(right)
        # libpq reads exactly one of the files in every case.
        assert sorted(opened_by_libpq) == sorted(dsns) and all(len(v) == 1 for v in opened_by_libpq.values()), \
            (case, opened_by_libpq)


def test_the_string_s_connect_timeout_bounds_the_pool_s_connections(pg_dsn):
    # A listener that passes its first connection (the migration
    # connection) on to the server, then accepts and never answers.
    port = int(port_of(pg_dsn))
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            held.append(conn)
            if len(held) == 1:
                upstream = socket.create_connection(("127.0.0.1", port))
                held.append(upstream)
                for a, b in ((conn, upstream), (upstream, conn)):
                    threading.Thread(target=pump, args=(a, b), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    proxy = f"postgresql://postgres@127.0.0.1:{listener.getsockname()[1]}/{pg_dsn.rsplit('/', 1)[1]}"
    e = op.Engine(proxy + "?connect_timeout=2", "k", pqc_sweep_on_init=False)
    out = {}

    def call():
        start = time.monotonic()
        try:
            e.task_get("t1")
            out["outcome"] = "returned"
        except Exception as exc:
            out["outcome"] = type(exc).__name__
        out["seconds"] = time.monotonic() - start

    caller = threading.Thread(target=call, daemon=True)
    caller.start()
    caller.join(12)
    listener.close()
    for s in held:
        s.close()
    caller.join(10)
    assert out["outcome"] == "Transient" and 1.5 < out["seconds"] < 8, out


# ------------------------------------------------------------ the migration lock
#
# Engine() waits while another session holds the migration lock; the host's
# signals reach it there: Ctrl+C, or an alarm whose handler raises. The wait
# ends with the host's exception, the engine's session (and its place in the
# lock's queue) is gone, and nothing was migrated.

LOCK_WAIT_CHILD = r"""
import json, signal, sys, time
import orvan_persist as op

class Alarm(Exception):
    pass

def on_alarm(*_):
    raise Alarm("alarm")

signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGALRM, on_alarm)
if sys.argv[2] == "alarm":
    signal.alarm(1)
try:
    op.Engine(sys.argv[1], "k", pqc_sweep_on_init=False)
    got = "opened"
except BaseException as exc:
    got = type(exc).__name__
print(json.dumps([got, time.monotonic()]), flush=True)
sys.stdin.readline()  # alive while the test looks at the server
"""

MIGRATION_LOCK_KEY = int.from_bytes(b"orvanpsr", "big")
SESSIONS = "SELECT count(*) FROM pg_stat_activity WHERE application_name = %s"
LOCK_REQUESTS = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"
ASKS_FOR_LOCK = "%advisory_lock(%"  # the session of Engine() has asked for the lock


def eventually(check, seconds=5):
    deadline = time.monotonic() + seconds
    while not check():
        assert time.monotonic() < deadline
        time.sleep(0.05)


class LockWait:
    """Another session holds the migration lock while a child's Engine(),
    through `dsn` (named `app` on the server), waits for it."""

    def __init__(self, admin_dsn, dsn, app, how, waiting=None):
        import psycopg2
        self.admin_dsn, self.app = admin_dsn, app
        self.holder = psycopg2.connect(admin_dsn)
        self.holder.autocommit = True
        self.holder.cursor().execute("SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK_KEY,))
        self.child = subprocess.Popen([sys.executable, "-c", LOCK_WAIT_CHILD, f"{dsn}?application_name={app}", how],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
        waiting = waiting or (lambda: admin_run(admin_dsn, SESSIONS + " AND query LIKE %s", (app, ASKS_FOR_LOCK)) == [(1,)])
        deadline = time.monotonic() + 15
        while not waiting():
            assert self.child.poll() is None, self.child.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.05)

    def outcome(self, since, unstall):
        """What Engine() raised and how many seconds after `since`; `unstall`
        lets a wait that did not end within 10 s go on."""
        if not select.select([self.child.stdout], [], [], 10)[0]:
            unstall()
        got, at = json.loads(self.child.stdout.readline())
        return got, at - since

    def assert_withdrawn(self):
        """The engine's session is gone (its lock request with it) while the
        holder still holds the lock, and nothing was migrated."""
        eventually(lambda: admin_run(self.admin_dsn, SESSIONS, (self.app,)) == [(0,)])
        assert admin_run(self.admin_dsn, LOCK_REQUESTS) == [(0,)]
        assert admin_run(self.admin_dsn, "SELECT to_regclass('orvan_persist_schema_history') IS NULL") == [(True,)]

    def close(self):
        self.child.communicate("\n", timeout=30)
        self.holder.close()


@pytest.mark.parametrize("how, raised", [("SIGINT", "KeyboardInterrupt"), ("alarm", "Alarm")])
def test_a_host_signal_ends_engine_s_wait_for_the_migration_lock(pg_dsn, how, raised):
    wait = LockWait(pg_dsn, pg_dsn, "lock-wait-" + how, how)
    try:
        start = time.monotonic()
        if how == "SIGINT":
            wait.child.send_signal(signal.SIGINT)
        got, seconds = wait.outcome(start, wait.holder.close)
        assert (got, seconds < 8) == (raised, True), (got, seconds)
        wait.assert_withdrawn()
    finally:
        wait.close()
    # Once the lock is free, Engine() opens and migrates.
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)


def test_the_string_s_lock_timeout_bounds_the_wait_for_the_migration_lock(pg_dsn):
    import psycopg2
    holder = psycopg2.connect(pg_dsn)
    holder.autocommit = True
    holder.cursor().execute("SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK_KEY,))
    try:
        start = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            op.Engine(pg_dsn + "?options=-c%20lock_timeout%3D500", "k", pqc_sweep_on_init=False)
        assert 0.4 < time.monotonic() - start < 3
        assert str(raised.value) == ("migrations: migration: acquire advisory lock: [55P03] ERROR: the migration lock "
                                     f"stayed held by one other session (server process {holder.get_backend_pid()}) "
                                     "for lock_timeout (500 ms)")
    finally:
        holder.close()


TIMED_WAIT_CHILD = r"""
import json, signal, sys, time
import orvan_persist as op

handler_ended = []

def on_alarm(*_):
    print("handler", flush=True)
    time.sleep(float(sys.argv[2]))
    handler_ended.append(time.monotonic())

signal.signal(signal.SIGALRM, on_alarm)
print("engine", flush=True)
try:
    op.Engine(sys.argv[1], "k", pqc_sweep_on_init=False)
    got = "opened"
except BaseException as exc:
    got = f"{type(exc).__name__}: {exc}"
print(json.dumps([got, time.monotonic(), handler_ended]), flush=True)
"""


def start_timed_wait_child(dsn, handler_seconds):
    """A child (in a process group of its own) that has entered Engine() on `dsn`."""
    child = subprocess.Popen([sys.executable, "-c", TIMED_WAIT_CHILD, dsn, str(handler_seconds)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    assert next_line(child) == "engine\n", child.stderr.read()
    return child


def next_line(child, seconds=15):
    if not select.select([child.stdout], [], [], seconds)[0]:
        os.killpg(child.pid, signal.SIGKILL)
    return child.stdout.readline()


def wait_behind_holder(dsn, options, app, handler_seconds=0):
    """The test's session holds the migration lock of the up-to-date store;
    a child's Engine(), with `options`, waits for it (`handler_seconds`: how
    long its SIGALRM handler runs). The holder and the child."""
    import psycopg2
    op.Engine(dsn, "k", pqc_sweep_on_init=False)
    holder = psycopg2.connect(dsn)
    holder.autocommit = True
    holder.cursor().execute("SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK_KEY,))
    child = start_timed_wait_child(f"{dsn}?options={urllib.parse.quote(options)}&application_name={app}",
                                   handler_seconds)
    eventually(lambda: admin_run(dsn, SESSIONS + " AND query LIKE %s", (app, ASKS_FOR_LOCK)) == [(1,)], 15)
    return holder, child


def outcome_of(child):
    try:
        return line_of(child, lambda: os.killpg(child.pid, signal.SIGKILL), 20)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
        child.wait(timeout=30)


@pytest.mark.parametrize("holder_stays", [False, True], ids=["holder lets go", "holder stays"])
def test_a_handler_outlasting_lock_timeout_counts_only_while_the_holder_was_seen(pg_dsn, holder_stays):
    # lock_timeout 1.5 s; a signal handler runs 2.5 s inside the wait. A
    # holder that let go early in the handler held the lock far less than
    # that: Engine() opens. One that stays is reported, with the text, as
    # soon as the handler has returned.
    # The name is the case's own: the cases run side by side on one server.
    app = "long-handler-stays" if holder_stays else "long-handler-goes"
    holder, child = wait_behind_holder(pg_dsn, "-c lock_timeout=1500", app, 2.5)
    holder_pid = holder.get_backend_pid()
    try:
        time.sleep(0.3)  # past the set-up's own try: the handler runs inside the wait
        child.send_signal(signal.SIGALRM)
        assert next_line(child) == "handler\n"
        if not holder_stays:
            time.sleep(0.2)  # the try under way when the signal came has ended
            holder.close()
        got, ended, handler_ended = outcome_of(child)
    finally:
        holder.close()
    assert len(handler_ended) == 1
    if holder_stays:
        assert got == ("RuntimeError: migrations: migration: acquire advisory lock: [55P03] ERROR: the migration "
                       f"lock stayed held by one other session (server process {holder_pid}) for lock_timeout "
                       "(1500 ms)")
        assert ended - handler_ended[0] < 1
    else:
        assert got == "opened"


def test_a_short_statement_timeout_ends_no_wait_for_the_migration_lock(pg_dsn):
    # Engine() asks for the lock on the server in statements that stay well
    # within the session's statement_timeout, however short: a wait behind a
    # holder of half a second outlasts many of them.
    holder, child = wait_behind_holder(pg_dsn, "-c statement_timeout=40", "short-statements")
    try:
        time.sleep(0.5)
        holder.close()
        got, _, _ = outcome_of(child)
    finally:
        holder.close()
    assert got == "opened"


OPENER_CHILD = r"""
import sys
import orvan_persist as op
dsn, opens = sys.argv[1], int(sys.argv[2])
sys.stdin.readline()
for _ in range(opens):
    try:
        op.Engine(dsn, "k", pqc_sweep_on_init=False)
        print("opened", flush=True)
    except Exception as exc:
        print(f"{type(exc).__name__}: {exc}", flush=True)
"""


def test_a_lock_timeout_bounds_one_holder_not_the_queue_of_brief_ones(pg_dsn):
    # Processes open the up-to-date store over and over, all at once, each
    # holding the migration lock for a few milliseconds: however long one
    # waits behind the others, no holder keeps it for the string's 200 ms.
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    dsn = pg_dsn + "?options=-c%20lock_timeout%3D200"
    children = [subprocess.Popen([sys.executable, "-c", OPENER_CHILD, dsn, "6"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, start_new_session=True) for _ in range(24)]
    try:
        time.sleep(1)  # each has imported the module
        for c in children:
            c.stdin.write("\n")
            c.stdin.flush()
        outcomes = [line for c in children for line in c.communicate(timeout=120)[0].splitlines()]
    finally:
        for c in children:
            if c.poll() is None:
                os.killpg(c.pid, signal.SIGKILL)
    assert outcomes == ["opened"] * 24 * 6, [o for o in outcomes if o != "opened"][:3]


class SilentProxy:
    """Passes connections on to `port` until a client sends `trigger` (if
    any); from then on it forwards nothing either way, and accepts new
    connections without ever answering them."""

    def __init__(self, port, trigger, listen_port=0):
        self.port, self.trigger = port, trigger
        self.silent = threading.Event()
        self.sockets = []
        self.listener = socket.create_server(("127.0.0.1", listen_port))
        threading.Thread(target=self.serve, daemon=True).start()

    def pump(self, src, dst, watch):
        try:
            while not self.silent.is_set() and (data := src.recv(65536)):
                if self.silent.is_set():
                    return
                dst.sendall(data)
                if watch and self.trigger and self.trigger in data:
                    self.silent.set()
        except OSError:
            pass

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.sockets.append(conn)
            if self.silent.is_set():
                continue
            upstream = socket.create_connection(("127.0.0.1", self.port))
            self.sockets.append(upstream)
            for a, b, watch in ((conn, upstream, True), (upstream, conn, False)):
                threading.Thread(target=self.pump, args=(a, b, watch), daemon=True).start()

    def close(self):
        for s in [self.listener, *self.sockets]:
            try:
                s.shutdown(socket.SHUT_RDWR)  # a thread may wait in its recv()
            except OSError:
                pass
            s.close()


@pytest.mark.parametrize("silent_from", [b"pg_try_advisory_lock", b"client_connection_check_interval"])
def test_an_alarm_ends_the_lock_wait_behind_a_path_that_went_silent(pg_dsn, silent_from):
    # The proxy stops forwarding once the lock is asked for (or the session
    # set up before it): neither a cancel request nor an unlock could reach
    # the server, and neither may hold the host's exception up.
    proxy = SilentProxy(int(port_of(pg_dsn)), silent_from)
    dsn = f"postgresql://postgres@127.0.0.1:{proxy.listener.getsockname()[1]}/{pg_dsn.rsplit('/', 1)[1]}"
    waiting = None if silent_from == b"pg_try_advisory_lock" else proxy.silent.is_set
    # The name is the case's own (the cases run side by side on one server),
    # and holds none of the bytes the proxy goes silent on.
    name = "lock-wait-silent-" + ("at-the-ask" if waiting is None else "at-the-set-up")
    wait = LockWait(pg_dsn, dsn, name, "SIGALRM", waiting)
    try:
        assert proxy.silent.is_set()
        start = time.monotonic()
        wait.child.send_signal(signal.SIGALRM)
        got, seconds = wait.outcome(start, proxy.close)
        assert (got, seconds < 3) == ("Alarm", True), (got, seconds)
        # The path ends (the stalled pooler goes away): the server ends the
        # session, and its lock request, while the holder still holds it.
        proxy.close()
        wait.assert_withdrawn()
    finally:
        proxy.close()
        wait.close()
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)


@pytest.fixture
def own_cluster():
    """A cluster of this test's own, which the test may stop: (dsn, folder)."""
    from conftest import ROOT, _start_cluster
    dsn, folder = _start_cluster()
    try:
        yield dsn, folder
    finally:
        subprocess.run(["bash", str(ROOT / "scripts" / "pg-cluster.sh"), "stop", folder], check=False)


def test_an_alarm_ends_the_lock_wait_while_the_postmaster_is_stopped(own_cluster):
    # A stopped postmaster accepts no cancel request: the kernel takes the
    # connection and nothing ever answers it. The engine's own backend still
    # runs and notices its client has gone.
    dsn, folder = own_cluster
    postmaster = int((pathlib.Path(folder) / "data" / "postmaster.pid").read_text().split()[0])
    wait = LockWait(dsn, dsn, "lock-wait-stopped", "SIGALRM")
    try:
        os.kill(postmaster, signal.SIGSTOP)
        try:
            start = time.monotonic()
            wait.child.send_signal(signal.SIGALRM)
            got, seconds = wait.outcome(start, lambda: os.kill(postmaster, signal.SIGCONT))
        finally:
            os.kill(postmaster, signal.SIGCONT)
        assert (got, seconds < 3) == ("Alarm", True), (got, seconds)
        wait.assert_withdrawn()
    finally:
        wait.close()
    op.Engine(dsn, "k", pqc_sweep_on_init=False)


# ------------------------------------------------- the migrations' statements
#
# A store made by the build before the latest migration: opening it alters
# tables (the latest migration adds a column to eleven of them), and a
# session idle in a transaction after one read of such a table holds that
# migration up. The host's signals end the wait, nothing is half-migrated,
# other sessions' reads of the table are held up behind it for about a
# second at most, and once the blocker ends an Engine() migrates.

LATEST = "SELECT (SELECT count(*) FROM orvan_persist_schema_history WHERE version = 34), " \
         "(SELECT count(*) FROM information_schema.columns WHERE table_schema = 'rozerivir' " \
         "AND table_name = 'audit_log' AND column_name = 'payload_text')"


@pytest.mark.parametrize("login", ["trust", "scram"])
def test_a_handler_outlasting_connect_timeout_gives_up_no_server_that_answered_meanwhile(login):
    # connect_timeout 2 s; the postmaster is stopped while Engine() makes its
    # connection, and a handler runs 3 s inside that wait. The server, let
    # go on early in the handler, has answered when it returns: Engine()
    # opens, as libpq's own wait would, whether the login is one round trip
    # or a password's several.
    from conftest import ROOT, _start_cluster
    dsn, folder = _start_cluster(*(["scram"] if login == "scram" else []))
    try:
        handler_outlasting_connect_timeout(dsn, folder)
    finally:
        subprocess.run(["bash", str(ROOT / "scripts" / "pg-cluster.sh"), "stop", folder], check=False)


def handler_outlasting_connect_timeout(dsn, folder):
    op.Engine(dsn, "k", pqc_sweep_on_init=False)
    postmaster = int((pathlib.Path(folder) / "data" / "postmaster.pid").read_text().split()[0])
    os.kill(postmaster, signal.SIGSTOP)
    try:
        child = start_timed_wait_child(dsn + "?connect_timeout=2", 3)
        time.sleep(0.3)
        child.send_signal(signal.SIGALRM)
        assert next_line(child) == "handler\n"
        os.kill(postmaster, signal.SIGCONT)
        got, _, handler_ended = outcome_of(child)
    finally:
        os.kill(postmaster, signal.SIGCONT)
    assert (got, len(handler_ended)) == ("opened", 1)


# Engine() on a path that accepts and never answers, with connect_timeout 2,
# beside host code that runs while it waits: a thread whose C calls hold the
# interpreter lock 0.25 s at a time (a sum over a range runs in C, with no
# point where the lock is let go), or a SIGALRM handler that runs 1 s.
# Prints what Engine() did, how long it took, and how long each of the
# host's runs was.
CONNECT_BESIDE_HOST_CODE_CHILD = r"""
import json, os, signal, socket, sys, threading, time
import orvan_persist as op

silent = socket.create_server(("127.0.0.1", 0))  # the system accepts; nothing answers
print(silent.getsockname()[1], flush=True)
runs = []
if sys.argv[1] == "lock holder":
    # Sized by the quickest of a few tries: on a loaded machine one try may
    # be slowed by others, and would size each hold short.
    n, quickest = 10**6, float("inf")
    for _ in range(5):
        began = time.monotonic()
        sum(range(n))
        quickest = min(quickest, time.monotonic() - began)
    n = int(n * 0.25 / quickest)
    def hold():
        while True:
            began = time.monotonic()
            sum(range(n))
            runs.append(time.monotonic() - began)
    threading.Thread(target=hold, daemon=True).start()
else:
    def on_alarm(*_):
        began = time.monotonic()
        time.sleep(1.0)
        runs.append(time.monotonic() - began)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
began = time.monotonic()
try:
    op.Engine(f"postgresql://postgres@127.0.0.1:{silent.getsockname()[1]}/db?connect_timeout=2", "k",
              pqc_sweep_on_init=False)
    got = "opened"
except BaseException as exc:
    got = f"{type(exc).__name__}: {exc}"
print(json.dumps([got, time.monotonic() - began, list(runs)]), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("host_code", ["lock holder", "long handler"])
def test_connect_timeout_excuses_the_run_of_a_handler_not_the_wait_for_the_interpreter_lock(host_code):
    # Another thread holding the interpreter lock 0.2 s at a time makes each
    # of the wait's asks for the host's handlers wait up to 0.2 s for it:
    # Engine() still gives up about 2 s after it began. A handler that runs
    # 1 s inside the wait is the host's own time: the server is given 2 s
    # besides it.
    child = subprocess.Popen([sys.executable, "-c", CONNECT_BESIDE_HOST_CODE_CHILD, host_code],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        port = int(next_line(child))
        line = next_line(child, 60)
        assert line, child.stderr.read()
        got, took, runs = json.loads(line)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
        child.wait(timeout=30)
    assert got == ("RuntimeError: migrations: migration: dedicated connect: connection to server at "
                   f'"127.0.0.1", port {port} failed: timeout expired'), got
    if host_code == "lock holder":
        # The lock was held that long, again and again, while Engine() waited.
        assert len(runs) >= 5 and sorted(runs)[len(runs) // 2] > 0.15, runs
        assert 1.5 < took < 6, (took, runs)
    else:
        assert len(runs) == 1 and runs[0] >= 1.0, runs
        assert 2.9 < took < 6, (took, runs)


def previous_build_store(dsn):
    """A store as the build before V034 (which adds a column to eleven
    tables) left it: its history from V034 on is gone (those scripts run
    again cleanly), and so is one of the columns V034 adds."""
    op.Engine(dsn, "k", pqc_sweep_on_init=False)
    admin_run(dsn, "ALTER TABLE rozerivir.audit_log DROP COLUMN payload_text; "
                   "DELETE FROM orvan_persist_schema_history WHERE version >= 34")
    assert admin_run(dsn, LATEST) == [(0, 0)]


def reader_of_a_migrated_table(dsn):
    """A session idle in a transaction after one read of a table the latest
    migration alters (after the audit log, which it alters first)."""
    import psycopg2
    blocker = psycopg2.connect(dsn)
    blocker.cursor().execute("SELECT count(*) FROM diruvazez.votes")
    return blocker


def start_child(script, dsn, app, *args):
    """A child (the leader of a process group of its own) running `script`."""
    return subprocess.Popen([sys.executable, "-c", script, f"{dsn}?application_name={app}", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def line_of(child, unstall, seconds=10):
    """The child's line; `unstall` lets it go on when none came within `seconds`."""
    if not select.select([child.stdout], [], [], seconds)[0]:
        unstall()
    line = child.stdout.readline()
    assert line, child.stderr.read()
    return json.loads(line)


def waits_for_a_table_lock(dsn, app):
    eventually(lambda: admin_run(dsn, SESSIONS + " AND wait_event_type = 'Lock'", (app,)) == [(1,)], 15)


def test_the_string_s_lock_timeout_bounds_a_migration_s_wait_for_a_table_lock(pg_dsn):
    # A lock_timeout the caller gave is kept, whatever its length: the
    # migration fails Engine() once it runs out, rolled back whole.
    previous_build_store(pg_dsn)
    blocker = reader_of_a_migrated_table(pg_dsn)
    try:
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^migrations: .*\[55P03\] .*lock timeout"):
            op.Engine(pg_dsn + "?options=-c%20lock_timeout%3D2s", "k", pqc_sweep_on_init=False)
        assert 1.9 < time.monotonic() - start < 5
        assert admin_run(pg_dsn, LATEST) == [(0, 0)]
    finally:
        blocker.rollback()
        blocker.close()
    op.Engine(pg_dsn + "?options=-c%20lock_timeout%3D2s", "k", pqc_sweep_on_init=False)
    assert admin_run(pg_dsn, LATEST) == [(1, 1)]


def test_a_migration_chosen_as_a_deadlock_s_victim_is_tried_again(pg_dsn):
    # A report reads a table the migration alters, then (once the migration
    # holds the audit log and waits for the report's table) the audit log:
    # the migration's session finds the deadlock first and is rolled back,
    # and is tried again once the report ends.
    import psycopg2
    previous_build_store(pg_dsn)
    admin_run(pg_dsn, f'ALTER DATABASE "{pg_dsn.rsplit("/", 1)[1]}" SET deadlock_timeout = \'300ms\'')
    report = reader_of_a_migrated_table(pg_dsn)
    child = start_child(LOCK_WAIT_CHILD, pg_dsn, "deadlock-victim", "none")
    try:
        waits_for_a_table_lock(pg_dsn, "deadlock-victim")
        report.cursor().execute("SELECT count(*) FROM rozerivir.audit_log")  # waits until the victim rolls back
        report.rollback()
        assert line_of(child, lambda: None)[0] == "opened"
        assert admin_run(pg_dsn, LATEST) == [(1, 1)]
    finally:
        child.communicate("\n", timeout=30)
        report.close()


def test_a_migration_gets_through_overlapping_long_reads(pg_dsn):
    # Reads of a table the migration alters, each 2.5 s long, one starting
    # every second: no single session holds the table long, and a try that
    # outlasts the reads in its way gets its lock.
    import psycopg2
    previous_build_store(pg_dsn)
    stop = threading.Event()

    def reader():
        conn = psycopg2.connect(pg_dsn)
        conn.autocommit = True
        while not stop.is_set():
            conn.cursor().execute("SELECT count(*), pg_sleep(2.5) FROM diruvazez.votes")
        conn.close()

    threads = []
    for _ in range(3):
        threads.append(threading.Thread(target=reader))
        threads[-1].start()
        time.sleep(1)
    try:
        start = time.monotonic()
        op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
        assert time.monotonic() - start < 20
        assert admin_run(pg_dsn, LATEST) == [(1, 1)]
    finally:
        stop.set()
        for t in threads:
            t.join()


def test_a_signal_ends_engine_s_wait_to_give_a_reset_store_its_identity(pg_dsn):
    # The identity row was deleted and another session is putting one back
    # in a transaction it has not ended: Engine()'s claim waits for that
    # row, and the host's signal ends the wait.
    import psycopg2
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    admin_run(pg_dsn, "DELETE FROM rozerivir.store_identity")
    restorer = psycopg2.connect(pg_dsn)
    restorer.cursor().execute("INSERT INTO rozerivir.store_identity (singleton) VALUES (TRUE)")
    child = start_child(LOCK_WAIT_CHILD, pg_dsn, "identity-wait", "SIGALRM")
    try:
        waits_for_a_table_lock(pg_dsn, "identity-wait")
        start = time.monotonic()
        child.send_signal(signal.SIGALRM)
        got, at = line_of(child, restorer.rollback)
        assert (got, at - start < 1) == ("Alarm", True), (got, at - start)
    finally:
        child.communicate("\n", timeout=30)
        restorer.rollback()
        restorer.close()
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    assert len(admin_run(pg_dsn, "SELECT store_id FROM rozerivir.store_identity")) == 1


def test_a_signal_ends_a_migration_waiting_for_a_table_lock_with_nothing_half_migrated(pg_dsn):
    import psycopg2
    previous_build_store(pg_dsn)
    blocker = reader_of_a_migrated_table(pg_dsn)
    child = start_child(LOCK_WAIT_CHILD, pg_dsn, "alter-wait", "SIGALRM")
    try:
        waits_for_a_table_lock(pg_dsn, "alter-wait")
        # Another reader of that table is held up behind the migration's
        # request for about a second at most (its own bound).
        reader = psycopg2.connect(pg_dsn, options="-c statement_timeout=4000")
        start = time.monotonic()
        reader.cursor().execute("SELECT count(*) FROM diruvazez.votes")
        assert time.monotonic() - start < 2
        reader.close()
        start = time.monotonic()
        child.send_signal(signal.SIGALRM)
        got, at = line_of(child, blocker.rollback)
        assert (got, at - start < 1) == ("Alarm", True), (got, at - start)
        eventually(lambda: admin_run(pg_dsn, SESSIONS, ("alter-wait",)) == [(0,)])
        assert admin_run(pg_dsn, LATEST) == [(0, 0)]  # rolled back whole
    except BaseException:
        blocker.close()  # lets a child still waiting go on
        raise
    finally:
        child.communicate("\n", timeout=30)
    # Another Engine() waits, rolling back and trying again, until the
    # blocker ends; then it migrates.
    child = start_child(LOCK_WAIT_CHILD, pg_dsn, "alter-retry", "none")
    try:
        waits_for_a_table_lock(pg_dsn, "alter-retry")
        time.sleep(1.5)
        blocker.rollback()
        assert line_of(child, lambda: None)[0] == "opened"
    finally:
        child.communicate("\n", timeout=30)
        blocker.close()
    assert admin_run(pg_dsn, LATEST) == [(1, 1)]


SLOW_HANDLER_CHILD = r"""
import json, signal, sys, time
import orvan_persist as op
signal.signal(signal.SIGALRM, lambda *_: time.sleep(1))
signal.alarm(1)  # the handler runs inside Engine()'s wait
try:
    op.Engine(sys.argv[1], "k", pqc_sweep_on_init=False)
    got = "opened"
except BaseException as exc:
    got = f"{type(exc).__name__}: {exc}"
print(json.dumps([got, time.monotonic()]), flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("waits_for", ["a table lock", "the migration lock"])
def test_a_short_idle_session_timeout_ends_no_wait_of_engine(pg_dsn, waits_for):
    # The server ends sessions idle for 300 ms. Engine() pauses between a
    # migration's tries (1 s after the first), or waits for the migration
    # lock while a signal handler runs for a second: its session lives on,
    # and it opens once the blocker has gone. The pool's sessions keep the
    # timeout.
    import psycopg2
    app = "idle-" + waits_for.replace(" ", "-")
    dsn = f"{pg_dsn}?options=-c%20idle_session_timeout%3D300&application_name={app}"
    if waits_for == "a table lock":
        previous_build_store(pg_dsn)
        blocker = reader_of_a_migrated_table(pg_dsn)
        release = blocker.rollback
    else:
        op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
        blocker = psycopg2.connect(pg_dsn)
        blocker.autocommit = True
        blocker.cursor().execute("SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK_KEY,))
        release = blocker.close
    child = subprocess.Popen([sys.executable, "-c", SLOW_HANDLER_CHILD, dsn], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        if waits_for == "a table lock":
            waits_for_a_table_lock(pg_dsn, app)
            time.sleep(3)  # a try ran out, and the pause after it
        else:
            eventually(lambda: admin_run(pg_dsn, SESSIONS + " AND query LIKE %s", (app, ASKS_FOR_LOCK)) == [(1,)], 15)
            time.sleep(2.5)  # the handler has run
        release()
        got, _ = line_of(child, lambda: os.killpg(child.pid, signal.SIGKILL), 20)
    finally:
        blocker.close()
        if child.poll() is None:
            child.communicate("\n", timeout=30)
    assert got == "opened"
    assert admin_run(pg_dsn, LATEST) == [(1, 1)]
    engine = op.Engine(dsn, "k", pqc_sweep_on_init=False)
    assert engine.task_get("absent") is None
    eventually(lambda: admin_run(pg_dsn, SESSIONS, (app,)) == [(0,)])


# A handler that sleeps for half a second runs at every chance Engine()
# gives it, the first four times: while Engine() makes its connection (the
# server says it is ready meanwhile, and a handler then runs before the
# session's set-up is sent) and while it sets the session up. Another one,
# without end, runs through every wait of the migrations.
HANDLER_AT_EVERY_CHANCE_CHILD = r"""
import json, signal, sys, time
import orvan_persist as op

dsn, times = sys.argv[1], int(sys.argv[2])
runs, done = [], []

def on_alarm(*_):
    signal.setitimer(signal.ITIMER_REAL, 0)
    if done:
        return
    runs.append(time.monotonic())
    time.sleep(0.5)
    if times == 0 or len(runs) < times:
        signal.setitimer(signal.ITIMER_REAL, 0.001)

signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.001)
try:
    e = op.Engine(dsn, "k", pqc_sweep_on_init=False)
    done.append(True)
    got = ["opened", e.task_get("absent")]
except BaseException as exc:
    done.append(True)
    got = [type(exc).__name__, str(exc)]
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps([got, len(runs)]), flush=True)
"""


def handler_at_every_chance(dsn, times):
    proc = subprocess.run([sys.executable, "-c", HANDLER_AT_EVERY_CHANCE_CHILD, dsn, str(times)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout)


def role_with(dsn, setting):
    """A role of its own (that may migrate) whose sessions have `setting`."""
    role = "idle_" + os.urandom(6).hex()
    admin_run(dsn, f"CREATE ROLE {role} LOGIN SUPERUSER")
    admin_run(dsn, f"ALTER ROLE {role} SET {setting}")
    return role


@pytest.mark.parametrize("set_by", ["role", "string"])
def test_an_idle_session_timeout_ends_no_engine_whose_login_a_handler_outlasts(pg_dsn, set_by):
    # The server ends sessions idle for 200 ms; the handler outlasts that
    # between the server's word that the session is ready and the set-up
    # Engine() sends. Engine() opens, and its pool works.
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    dsn = pg_dsn
    if set_by == "role":
        role = role_with(pg_dsn, "idle_session_timeout = '200ms'")
        dsn = pg_dsn.replace("postgres@", f"{role}@", 1)
    else:
        dsn += "?options=-c%20idle_session_timeout%3D200"
    got, runs = handler_at_every_chance(dsn, 4)
    assert (got, runs >= 2) == (["opened", None], True), (got, runs)


@pytest.mark.parametrize("over", ["tcp", "unix socket"])
def test_a_session_the_server_ends_while_a_handler_runs_says_why(pg_dsn, over):
    # An idle transaction may last 200 ms; a handler runs for 0.5 s while a
    # migration's transaction is open. The server ends the session and
    # Engine() with it, and the text says why.
    role = role_with(pg_dsn, "idle_in_transaction_session_timeout = '200ms'")
    dsn = pg_dsn.replace("postgres@", f"{role}@", 1)
    if over == "unix socket":
        [(folders,)] = admin_run(pg_dsn, "SHOW unix_socket_directories")
        dsn = f"postgresql://{role}@/{dsn.rsplit('/', 1)[1]}?host={folders.split(',')[0].strip()}&port={port_of(pg_dsn)}"
    (kind, text), _ = handler_at_every_chance(dsn, 0)
    assert kind == "RuntimeError", text
    assert text.startswith("migrations: migration: migrations: error applying migration V"), text
    assert "FATAL:  terminating connection due to idle-in-transaction timeout" in text, text


class OlderServer:
    """Passes connections on to `port`, but refuses a login whose start-up
    options set idle_session_timeout to 0 (as Engine()'s own session does),
    in the words of a server older than that setting, or of a pooler that
    passes on no start-up option it does not know; or ("drops") passes every
    login on without its start-up options, as a pooler told to ignore them
    does."""

    REFUSALS = {
        "server": b"SFATAL\0VFATAL\0C42704\0Munrecognized configuration parameter \"idle_session_timeout\"\0\0",
        "pooler": b"SFATAL\0VFATAL\0C08P01\0Munsupported startup parameter in options: idle_session_timeout\0\0",
    }

    def __init__(self, port, words="server"):
        self.port, self.refused, self.sockets = port, 0, []
        self.refusal = self.REFUSALS.get(words)
        self.listener = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self.serve, daemon=True).start()

    def dsn(self, pg_dsn, role="postgres"):
        return f"postgresql://{role}@127.0.0.1:{self.listener.getsockname()[1]}/{pg_dsn.rsplit('/', 1)[1]}"

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.sockets.append(conn)
            threading.Thread(target=self.login, args=(conn,), daemon=True).start()

    @staticmethod
    def read(conn, n):
        data = b""
        while len(data) < n and (chunk := conn.recv(n - len(data))):
            data += chunk
        return data

    def login(self, conn):
        head = self.read(conn, 4)
        startup = head + self.read(conn, int.from_bytes(head, "big") - 4)
        if self.refusal is None:
            startup = self.without_options(startup)
        elif b"idle_session_timeout=0" in startup:
            self.refused += 1
            conn.sendall(b"E" + (len(self.refusal) + 4).to_bytes(4, "big") + self.refusal)
            conn.close()
            return
        upstream = socket.create_connection(("127.0.0.1", self.port))
        self.sockets.append(upstream)
        upstream.sendall(startup)
        for a, b in ((conn, upstream), (upstream, conn)):
            threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def without_options(startup):
        fields = startup[8:].split(b"\0")
        pairs = [(k, v) for k, v in zip(fields[0::2], fields[1::2]) if k and k != b"options"]
        body = startup[4:8] + b"".join(k + b"\0" + v + b"\0" for k, v in pairs) + b"\0"
        return (len(body) + 4).to_bytes(4, "big") + body

    @staticmethod
    def pump(src, dst):
        # The end of one side is passed on to the other.
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        for s in [self.listener, *self.sockets]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


@pytest.mark.parametrize("words", ["server", "pooler"])
def test_a_server_that_knows_no_idle_session_timeout_is_logged_into_without_it(pg_dsn, words):
    # Refused in the words of a server older than the setting (its name
    # quoted) or of a pooler (its name bare): logged into again without it.
    server = OlderServer(int(port_of(pg_dsn)), words)
    try:
        e = op.Engine(server.dsn(pg_dsn), "k", pqc_sweep_on_init=False)
        assert e.task_get("absent") is None
        assert server.refused == 1
    finally:
        server.close()


# Opens Engine(); a SIGUSR1 runs a handler for half a second.
HALF_SECOND_HANDLER_CHILD = r"""
import json, signal, sys, time
import orvan_persist as op
signal.signal(signal.SIGUSR1, lambda *_: time.sleep(0.5))
try:
    op.Engine(sys.argv[1], "k", pqc_sweep_on_init=False)
    got = "opened"
except BaseException as exc:
    got = f"{type(exc).__name__}: {exc}"
print(json.dumps(got), flush=True)
"""


@pytest.mark.parametrize("words,set_by", [("server", "role"), ("server", "string"), ("drops", "role")])
def test_a_session_logged_into_without_its_start_up_setting_has_no_idle_session_timeout_all_the_same(pg_dsn, words,
                                                                                                      set_by):
    # Behind a proxy that refuses the session's own start-up setting (or
    # drops every start-up option), the role's or the string's
    # idle_session_timeout of 200 ms ends no wait of Engine(): while another
    # session holds the migration lock for 1.5 s and a handler runs for half
    # a second twice, its session lives on, and it opens once the lock is
    # free.
    import psycopg2
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    server = OlderServer(int(port_of(pg_dsn)), words)
    app = f"proxied-idle-{words}-{set_by}"
    role = "postgres"
    options = ""
    if set_by == "role":
        role = role_with(pg_dsn, "idle_session_timeout = '200ms'")
    else:
        options = "&options=-c%20idle_session_timeout%3D200"
    dsn = f"{server.dsn(pg_dsn, role)}?application_name={app}{options}"
    blocker = psycopg2.connect(pg_dsn)
    blocker.autocommit = True
    blocker.cursor().execute("SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK_KEY,))
    child = subprocess.Popen([sys.executable, "-c", HALF_SECOND_HANDLER_CHILD, dsn], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        eventually(lambda: admin_run(pg_dsn, SESSIONS + " AND query LIKE %s", (app, ASKS_FOR_LOCK)) == [(1,)], 15)
        for _ in range(2):
            child.send_signal(signal.SIGUSR1)
            time.sleep(0.7)
        blocker.close()
        got = line_of(child, lambda: os.killpg(child.pid, signal.SIGKILL), 20)
    finally:
        blocker.close()
        child.wait(timeout=30)
        server.close()
    assert got == "opened"
    assert server.refused >= (words != "drops")


# ------------------------------------------ signal handlers that open an engine
#
# While Engine() waits for the migration lock, a signal handler opens an
# engine on the same database, itself or in a child it forks and waits for.
# While the outer Engine() only waits (another session holds the lock), the
# inner one takes the lock once it is free; while the outer one holds it
# (its migration waits for a table lock), the inner one is refused at once
# with Transient. Never a wait on its own process.

HANDLER_CHILD = r"""
import json, os, signal, sys, time
import orvan_persist as op

dsn, how = sys.argv[1], sys.argv[2]
inner = []

def open_engine():
    try:
        op.Engine(dsn, "k", pqc_sweep_on_init=False)
        return "opened"
    except BaseException as exc:
        return f"{type(exc).__name__}: {exc}"

def on_alarm(*_):
    if how == "inline":
        got = open_engine()
    else:
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(w, open_engine().encode())
            os._exit(0)
        os.close(w)
        os.waitpid(pid, 0)
        got = os.read(r, 65536).decode()
    inner.append([got, time.monotonic()])

signal.signal(signal.SIGALRM, on_alarm)
got = open_engine()
print(json.dumps([inner, got]), flush=True)
sys.stdin.readline()
"""

BUSY = ("Transient: migrations: migration: acquire advisory lock: the migration lock of this database is held by "
        "an Engine() that has not returned, on this thread")


@pytest.mark.parametrize("how", ["inline", "fork"])
@pytest.mark.parametrize("outer", ["waits for the lock", "holds the lock"])
def test_a_signal_handler_opening_an_engine_never_waits_on_its_own_process(pg_dsn, outer, how):
    import psycopg2
    app = "handler-" + how
    if outer == "waits for the lock":
        blocker = psycopg2.connect(pg_dsn)
        blocker.autocommit = True
        blocker.cursor().execute("SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK_KEY,))
        child = start_child(HANDLER_CHILD, pg_dsn, app, how)
        eventually(lambda: admin_run(pg_dsn, SESSIONS + " AND query LIKE %s", (app, ASKS_FOR_LOCK)) == [(1,)], 15)
    else:
        previous_build_store(pg_dsn)
        blocker = reader_of_a_migrated_table(pg_dsn)
        child = start_child(HANDLER_CHILD, pg_dsn, app, how)
        waits_for_a_table_lock(pg_dsn, app)
    try:
        signalled = time.monotonic()
        child.send_signal(signal.SIGALRM)
        if outer == "waits for the lock":
            time.sleep(1)  # the handler's engine now waits for the lock as well
        else:
            # Refused at once; the outer Engine() goes on waiting.
            time.sleep(1)
            assert child.poll() is None
        blocker.close()
        inner, got = line_of(child, lambda: os.killpg(child.pid, signal.SIGKILL))  # with a child it forked
    finally:
        blocker.close()
        if child.poll() is None:
            child.communicate("\n", timeout=30)
    assert got == "opened"
    assert len(inner) == 1
    if outer == "waits for the lock":
        assert inner[0][0] == "opened"
    else:
        assert inner[0][0].startswith(BUSY) and inner[0][1] - signalled < 1, inner
    assert admin_run(pg_dsn, LATEST) == [(1, 1)]


# ------------------------------------------------------ Engine()'s own connection
#
# Engine() makes its own connection before it migrates; a host signal ends
# that wait too, whatever the server path does, and the string's
# connect_timeout and host list still mean what libpq makes of them.

@pytest.mark.parametrize("path", ["silent proxy", "stopped postmaster"])
def test_an_alarm_ends_engine_s_connect_whatever_the_path_does(pg_dsn, request, path):
    if path == "silent proxy":
        proxy = SilentProxy(int(port_of(pg_dsn)), None)
        proxy.silent.set()  # accepts, never answers
        dsn = f"postgresql://postgres@127.0.0.1:{proxy.listener.getsockname()[1]}/{pg_dsn.rsplit('/', 1)[1]}"
        stall, unstall = (lambda: None), proxy.close
    else:
        dsn, folder = request.getfixturevalue("own_cluster")
        postmaster = int((pathlib.Path(folder) / "data" / "postmaster.pid").read_text().split()[0])
        stall, unstall = (lambda: os.kill(postmaster, signal.SIGSTOP)), (lambda: os.kill(postmaster, signal.SIGCONT))
    stall()
    try:
        start = time.monotonic()
        child = subprocess.Popen([sys.executable, "-c", LOCK_WAIT_CHILD, dsn, "alarm"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not select.select([child.stdout], [], [], 10)[0]:
            unstall()
        got, at = json.loads(child.stdout.readline())
        child.communicate("\n", timeout=30)
    finally:
        unstall()
    # The alarm is due 1 s after the child starts.
    assert (got, at - start < 4) == ("Alarm", True), (got, at - start)
    if path == "stopped postmaster":
        op.Engine(dsn, "k", pqc_sweep_on_init=False)


def test_connect_timeout_and_host_lists_mean_what_libpq_makes_of_them(pg_dsn):
    # A listener that accepts and never answers, and a port nothing listens
    # on; Engine()'s connection gives a host up after connect_timeout and
    # goes on with the next one of the list.
    db, port = pg_dsn.rsplit("/", 1)[1], port_of(pg_dsn)
    proxy = SilentProxy(int(port), None)
    proxy.silent.set()
    silent = proxy.listener.getsockname()[1]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        refused = s.getsockname()[1]
    said = {
        silent: f'connection to server at "127.0.0.1", port {silent} failed: timeout expired',
        refused: f'connection to server at "127.0.0.1", port {refused} failed: Connection refused '
                 "\tIs the server running on that host and accepting TCP/IP connections?",
    }
    cases = [  # ports, the string's connect_timeout, what Engine() does, in about how many seconds
        ([silent], "2", [silent], 2),
        ([silent], "1", [silent], 2),  # libpq waits 2 s at least
        ([silent, refused], "2", [silent, refused], 2),
        ([refused, port], "2", "opened", 0),
        ([silent, port], "2", "opened", 2),
        ([silent, silent, port], "2", "opened", 4),
        ([refused, port], "", "opened", 0),
    ]
    try:
        for ports, timeout, outcome, seconds in cases:
            hosts = ",".join(f"127.0.0.1:{p}" for p in ports)
            dsn = f"postgresql://postgres@{hosts}/{db}" + (f"?connect_timeout={timeout}" if timeout else "")
            start = time.monotonic()
            try:
                op.Engine(dsn, "k", pqc_sweep_on_init=False)
                got = "opened"
            except RuntimeError as exc:
                got = str(exc)
            took = time.monotonic() - start
            expected = outcome if outcome == "opened" else \
                "migrations: migration: dedicated connect: " + " ".join(said[p] for p in outcome)
            assert (got, seconds - 1 < took < seconds + 1.5) == (expected, True), (ports, timeout, got, took)
        with pytest.raises(RuntimeError, match=f'^migrations: migration: dedicated connect: connection to server at '
                                               f'"127.0.0.1", port {silent} failed: invalid integer value "2x" for '
                                               f'connection option "connect_timeout"$'):
            op.Engine(f"postgresql://postgres@127.0.0.1:{silent}/{db}?connect_timeout=2x", "k",
                      pqc_sweep_on_init=False)
    finally:
        proxy.close()
