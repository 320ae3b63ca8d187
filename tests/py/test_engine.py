"""Opening an Engine: connection-string forms, the bootstrap lock, the
deployment signer and the local-identity arguments."""
import fcntl
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import orvan_persist as op
from test_data_folder_files import lock_held
from test_directory import wait_for
from test_telemetry import obs
from test_ingest import store  # noqa: F401  (fixture)

SCHEME_HELP = ("(expected `postgresql://\u2026`, `postgres://\u2026`, `sqlite:///\u2026`, "
               "or `sqlite::memory:`)")


def file_dsn(path):
    # Four slashes: "sqlite:///" followed by an absolute path.
    return "sqlite:///" + str(path)


@pytest.fixture
def seeds(tmp_path):
    ed = tmp_path / "ed.seed"
    ed.write_bytes(bytes(range(32)))
    pq = tmp_path / "pq.seed"
    pq.write_bytes(bytes(range(100, 132)))
    return ed, pq


# --- connection strings ------------------------------------------------------

@pytest.mark.parametrize("dsn", ["sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"])
def test_in_memory_forms_open_private_databases(dsn, tmp_path):
    a = op.Engine(dsn, "k")
    b = op.Engine(dsn, "k")
    assert a.keyring_storage_kind() == "software_file"
    assert b is not a
    # Not a file name: nothing called ":memory:" appears in the working folder.
    assert not os.path.exists(":memory:")


def test_file_url_and_postgres_forms(tmp_path, pg_dsn):
    db = tmp_path / "e.db"
    op.Engine(file_dsn(db), "k")
    assert db.exists()
    op.Engine(pg_dsn, "k")
    op.Engine(pg_dsn.replace("postgresql://", "postgres://", 1), "k")


# (connection string, the scheme the message names): nothing else of the
# string is quoted, and a word before ':' alone is named only where it
# cannot be the user of "user:password@host".
@pytest.mark.parametrize("dsn,scheme", [
    ("POSTGRES://x/y", "POSTGRES://"), ("sqlite:foo.db", "sqlite:"), ("sqlite:/x.db", "sqlite:/"),
    ("mysql://h/d", "mysql://"), ("", None), ("sqlite::memory:x", "sqlite:"), (" sqlite::memory:", None),
    ("mysql://u:Xy7kQw9zLm3v@h/d", "mysql://"), ("jdbc:postgresql://u:Xy7kQw9zLm3v@h/d", None),
    ("app:Xy7k:Qw9z:Lm3v@127.0.0.1:1/db", None), ("Host=h;Username=app;Password=Xy7kQw9zLm3v;Database=d", None),
    ("Server=h;Database=d;User Id=app;Password=Xy7kQw9zLm3v;", None),
    ("Driver={PostgreSQL Unicode};Server=h;Uid=app;Pwd={Xy7k;Qw9z}}Lm3v};", None),
    ("host=h user=app pwd=Xy7kQw9zLm3v dbname=d", None), ("host=h user=app pass=Xy7kQw9zLm3v", None),
    ("host=h passwd=Xy7kQw9zLm3v", None), ("x" * 33 + "://h", None), ("9p://h", None),
])
def test_unrecognized_scheme_touches_nothing(dsn, scheme, _data_dir):
    with pytest.raises(ValueError) as ei:
        op.Engine(dsn, "k")
    named = f": {scheme}" if scheme else ""
    assert ei.value.args == (f"unrecognized dsn scheme{named} {SCHEME_HELP}",)
    assert not (_data_dir / ".persist-bootstrap.lock").exists()


PARSE = "connect: backend: dsn parse: "


# A string libpq cannot read is refused in the engine's own words, quoting
# nothing of it; one it reads shows what may be the password nowhere.
@pytest.mark.parametrize("dsn,message", [
    ("postgresql://app:Kq7vWz9x@[::1/db", 'IPv6 host address without its closing "]" in the connection string'),
    ("postgres://app:Kq7vWz9x%zz@localhost/db", "invalid percent-encoded token in the connection string"),
    ("postgresql://app@h/db?password='Kq7v'&Wz9xLmPq",
     'missing key/value separator "=" in a query parameter in the connection string'),
    ("postgresql://app@h/db?password=Kq7v&Wz9x=LmPq",
     "query parameter that names no connection option in the connection string"),
    # libpq reads "app:93817264" as a host and a port.
    ("postgresql://app:93817264", 'invalid port number: "***"'),
    ("postgresql://app:PW/x@localhost/db", 'invalid port number: "***"'),
])
def test_errors_about_the_connection_string_quote_nothing_of_its_password(dsn, message):
    with pytest.raises(RuntimeError) as ei:
        op.Engine(dsn, "k")
    assert ei.value.args == (PARSE + message,)


def test_store_failures_come_before_the_lock(tmp_path, _data_dir):
    with pytest.raises(RuntimeError, match=r"^sqlite open: backend: sqlite open: "):
        op.Engine(file_dsn(tmp_path / "missing" / "dir" / "x.db"), "k")
    with pytest.raises(RuntimeError, match="Connection refused|connect"):
        op.Engine("postgresql://nobody@127.0.0.1:1/none", "k")
    assert not (_data_dir / ".persist-bootstrap.lock").exists()


# --- bootstrap lock and deployment signer -------------------------------------

def test_lock_file_and_key_live_under_the_data_dir(tmp_path, monkeypatch):
    d = tmp_path / "fresh" / "nested"
    monkeypatch.setenv("ORVAN_DATA_DIR", str(d))
    e = op.Engine("sqlite::memory:", "deploy-1")
    assert (d / ".persist-bootstrap.lock").is_file()
    path = e.keyring_path()
    assert path.startswith(str(d)) and os.path.isfile(path)
    # The same alias reloads the same key; another alias gets its own.
    again = op.Engine("sqlite::memory:", "deploy-1")
    assert again.public_key_b64() == e.public_key_b64()
    other = op.Engine("sqlite::memory:", "deploy-2")
    assert other.public_key_b64() != e.public_key_b64()


def test_lock_dir_that_cannot_be_created(tmp_path, monkeypatch):
    blocker = tmp_path / "plainfile"
    blocker.write_text("x")
    monkeypatch.setenv("ORVAN_DATA_DIR", str(blocker / "sub"))
    with pytest.raises(RuntimeError, match=r"^bootstrap lock: "):
        op.Engine("sqlite::memory:", "k")


def test_construction_waits_for_the_lock_without_holding_the_interpreter(_data_dir):
    lock_path = _data_dir / ".persist-bootstrap.lock"
    # A private lock file, as the engine makes it (one that others could open
    # is replaced rather than waited on).
    os.close(os.open(lock_path, os.O_CREAT | os.O_WRONLY, 0o600))
    done = threading.Event()
    ticks = []

    def build():
        op.Engine("sqlite::memory:", "k")
        done.set()

    with lock_held(lock_path):
        t = threading.Thread(target=build)
        t.start()
        deadline = time.monotonic() + 0.6
        while time.monotonic() < deadline:
            ticks.append(1)  # this thread keeps running while the other waits
            time.sleep(0.01)
        assert not done.is_set()
        assert len(ticks) > 20
    t.join(10)  # the holder is gone, and its lock with it
    assert done.is_set()


def test_deployment_signer_signs_with_p256(_data_dir):
    ec = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ec")
    from cryptography.hazmat.primitives import hashes
    import base64
    e = op.Engine("sqlite::memory:", "deploy")
    raw = base64.b64decode(e.public_key_b64())
    assert len(raw) == 65 and raw[0] == 4
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), raw)
    sig = e.sign(b"hello")
    key.verify(sig, b"hello", ec.ECDSA(hashes.SHA256()))
    assert e.keyring_storage_kind() == "software_file"


def test_encrypted_deployment_key_fails_without_prompting(_data_dir):
    # An encrypted key file in the deployment slot is refused at once as an
    # invalid key: nothing asks for a pass phrase on the terminal or on stdin
    # (the child has no terminal and its stdin stays open).
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    path = op.Engine("sqlite::memory:", "enc").keyring_path()
    key = ec.generate_private_key(ec.SECP256R1())
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.BestAvailableEncryption(b"secret")))
    child = subprocess.Popen(
        [sys.executable, "-c",
         "import orvan_persist as op\n"
         "try:\n    op.Engine('sqlite::memory:', 'enc')\n"
         "except RuntimeError as e:\n    print(e, flush=True)\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        child.wait(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        pytest.fail("Engine() waited for a pass phrase")
    finally:
        child.stdin.close()
    out = child.stdout.read()
    assert child.returncode == 0, child.stderr.read()
    assert out.startswith(f"orvan-keyring: Invalid key: key file {path} does not hold a private key: "), out


# --- constructor arguments ----------------------------------------------------

def test_argument_binding_errors():
    with pytest.raises(TypeError):
        op.Engine("sqlite::memory:")
    with pytest.raises(TypeError, match="pqc_sweep_on_init"):
        op.Engine("sqlite::memory:", "k", pqc_sweep_on_init=1)
    with pytest.raises(TypeError, match="local_key_id"):
        op.Engine("sqlite::memory:", "k", local_key_id=5)
    with pytest.raises(TypeError):
        op.Engine("sqlite::memory:", "k", bogus=1)
    op.Engine(dsn="sqlite::memory:", signing_key_id="k", scrubber=None, pqc_sweep_on_init=False)


@pytest.mark.parametrize("kwargs,message", [
    ({"local_key_id": "a"}, "local_key_id and local_key_path must both be provided or both omitted"),
    ({"local_key_path": "/x"}, "local_key_id and local_key_path must both be provided or both omitted"),
    ({"local_pqc_key_id": "p"}, "local_pqc_key_* requires local_key_id + local_key_path"),
    ({"local_pqc_key_path": "/x"}, "local_pqc_key_* requires local_key_id + local_key_path"),
    ({"local_key_id": "a", "local_key_path": "ED", "local_pqc_key_id": "p"},
     "pqc_key_id and pqc_key_path must both be provided or both omitted"),
])
def test_local_identity_argument_rules(kwargs, message, seeds):
    kwargs = {k: (str(seeds[0]) if v == "ED" else v) for k, v in kwargs.items()}
    with pytest.raises(ValueError) as ei:
        op.Engine("sqlite::memory:", "k", **kwargs)
    assert ei.value.args == (message,)


def test_local_seed_file_failures(tmp_path, seeds):
    short = tmp_path / "short.seed"
    short.write_bytes(b"x" * 31)
    with pytest.raises(ValueError) as ei:
        op.Engine("sqlite::memory:", "k", local_key_id="a", local_key_path=str(short))
    assert ei.value.args == (f"seed wrong length: got 31 bytes from {short}, expected 32",)
    missing = tmp_path / "nope.seed"
    with pytest.raises(RuntimeError, match=rf"^seed read \({missing}\): "):
        op.Engine("sqlite::memory:", "k", local_key_id="a", local_key_path=str(missing))
    long_pq = tmp_path / "long.seed"
    long_pq.write_bytes(b"y" * 33)
    with pytest.raises(RuntimeError) as ei:
        op.Engine("sqlite::memory:", "k", local_key_id="a", local_key_path=str(seeds[0]),
                  local_pqc_key_id="p", local_pqc_key_path=str(long_pq))
    assert ei.value.args == (
        f"ML-DSA-65 local seed load ({long_pq}): Invalid key: ML-DSA-65 seed must be 32 bytes, got 33",)


# Configuration the engine could not store or use as given is refused
# before anything is opened, on both backends alike.
@pytest.mark.parametrize("kwargs,message", [
    ({"signing_key_id": "dep\x00key"}, "signing_key_id holds U+0000, which cannot be stored"),
    ({"signing_key_id": "k" * 257}, "signing_key_id must be at most 256 bytes, got 257"),
    ({"signing_key_id": "\u00e9" * 129}, "signing_key_id must be at most 256 bytes, got 258"),
    ({"local_key_id": "l\x00", "local_key_path": "ED"}, "local_key_id holds U+0000, which cannot be stored"),
    ({"local_key_id": "l" * 257, "local_key_path": "ED"}, "local_key_id must be at most 256 bytes, got 257"),
    ({"local_key_id": "l", "local_key_path": "ED\x00x"}, "local_key_path holds U+0000, which no file name can hold"),
    ({"local_key_id": "l", "local_key_path": "ED", "local_pqc_key_id": "\x00", "local_pqc_key_path": "PQ"},
     "local_pqc_key_id holds U+0000, which cannot be stored"),
    ({"local_key_id": "l", "local_key_path": "ED", "local_pqc_key_id": "p", "local_pqc_key_path": "PQ\x00"},
     "local_pqc_key_path holds U+0000, which no file name can hold"),
    ({"dsn": "DSN\x00x"}, "dsn holds U+0000, which no connection string can hold"),
])
def test_configuration_that_cannot_be_stored_is_refused_before_anything_opens(dsn, seeds, _data_dir, tmp_path,
                                                                              kwargs, message):
    if dsn.startswith("sqlite"):
        dsn = file_dsn(tmp_path / "c.db")
    names = {"ED": str(seeds[0]), "PQ": str(seeds[1]), "DSN": dsn}
    args = {"dsn": "DSN", "signing_key_id": "k", **kwargs}
    for k in ("dsn", "local_key_path", "local_pqc_key_path"):
        if k in args:
            args[k] = names[args[k].split("\x00")[0]] + args[k][len(args[k].split("\x00")[0]):]
    with pytest.raises(ValueError) as ei:
        op.Engine(**args)
    assert ei.value.args == (message,)
    assert not (_data_dir / ".persist-bootstrap.lock").exists()
    assert not (tmp_path / "c.db").exists()


def test_the_longest_key_ids_are_stored_and_read_back(store, seeds):
    import secrets
    from test_ingest import Agent, batch
    dsn, read = store
    deploy, local = secrets.token_hex(128), secrets.token_hex(128)  # 256 bytes each
    e = op.Engine(dsn, deploy, local_key_id=local, local_key_path=str(seeds[0]), pqc_sweep_on_init=False)
    agent = Agent("agent-key-1")
    e.put_public_key(agent.key_record_json())
    assert e.receive_and_persist(batch([agent.trace("t-1", "2.7.0", [{"attempt_index": 0}])]))[
        "trace_events_inserted"] == 1
    assert read("SELECT scrub_key_id FROM trace_events") == [(deploy,)]
    assert e.register_federation_key("agent", "me") == local
    assert json.loads(e.lookup_public_key(local))["scrub_key_id"] == local


def test_full_local_identity_on_both_backends(dsn, seeds):
    e = op.Engine(dsn, "k", local_key_id="local-1", local_key_path=str(seeds[0]),
                  local_pqc_key_id="pq-1", local_pqc_key_path=str(seeds[1]))
    assert e.local_key_id() == "local-1"
    assert e.local_pqc_key_id() == "pq-1"
    assert len(e.local_pqc_public_key_b64()) == 2604


def test_engine_release_lets_go_of_the_store(tmp_path):
    # The file database can be opened again (and written) after the engine is gone.
    db = tmp_path / "r.db"
    e = op.Engine(file_dsn(db), "k")
    del e
    import sqlite3
    c = sqlite3.connect(db)
    c.execute("create table t(x)")
    c.close()
    op.Engine(file_dsn(db), "k")


def _other_sessions(admin):
    """The server's process ids of the other sessions connected to the database of `admin`."""
    with admin.cursor() as cur:
        cur.execute("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid()")
        return sorted(r[0] for r in cur.fetchall())


def test_a_forked_child_drops_its_engine_and_leaves_the_parents_alone(dsn):
    e = op.Engine(dsn, "k", pqc_sweep_on_init=False)
    # Several pooled connections left idle (PostgreSQL); on SQLite the
    # checkpoint thread waits for work, idle, at the fork.
    threads = [threading.Thread(target=lambda i=i: e.telemetry_record_metric(json.dumps(obs(tenant=f"t{i}"))))
               for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    admin = None
    if dsn.startswith("postgres"):
        import psycopg2

        admin = psycopg2.connect(dsn)
        admin.autocommit = True
        sessions = _other_sessions(admin)
    pid = os.fork()
    if pid == 0:  # the child never calls the engine: it only lets go of it
        try:
            del e
            os._exit(0)
        except BaseException:  # pragma: no cover - reported through the exit code
            os._exit(1)
    status = []

    def child_ended():
        done, st = os.waitpid(pid, os.WNOHANG)
        status.append(st)
        return bool(done)

    if not wait_for(child_ended, timeout=30):
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        raise AssertionError("the child hung while dropping its engine")
    assert os.WIFEXITED(status[-1]) and os.WEXITSTATUS(status[-1]) == 0
    if admin is not None:
        # The parent's sessions are all still open: the child ended none.
        assert _other_sessions(admin) == sessions
        admin.close()
    # The parent goes on with its engine: every call succeeds.
    for i in range(8):
        e.telemetry_record_metric(json.dumps(obs(tenant="after")))
    assert len(json.loads(e.telemetry_list_metrics('{"tenant_id": "after"}', None, 100))["items"]) == 8


# --- start-up post-quantum sweep ----------------------------------------------

def _pqc_member(dsn, key_id):
    import psycopg2
    c = psycopg2.connect(dsn)
    with c, c.cursor() as cur:
        cur.execute("SELECT pubkey_ml_dsa_65_base64 FROM rozerivir.federation_keys WHERE key_id = %s", (key_id,))
        row = cur.fetchone()
    c.close()
    return row[0]


@pytest.mark.parametrize("sweep", [True, False])
def test_startup_sweep_completes_own_pending_row_on_postgres(pg_dsn, seeds, sweep):
    from test_verify import insert_key
    op.Engine(pg_dsn, "k", pqc_sweep_on_init=False)  # migrate
    import base64
    from cryptography.hazmat.primitives.asymmetric import ed25519
    pub = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32))).public_key().public_bytes_raw()
    insert_key(pg_dsn, "local-1", base64.b64encode(pub).decode())
    e = op.Engine(pg_dsn, "k", local_key_id="local-1", local_key_path=str(seeds[0]),
                  local_pqc_key_id="pq-1", local_pqc_key_path=str(seeds[1]), pqc_sweep_on_init=sweep)
    deadline = time.monotonic() + (15 if sweep else 0.7)
    while time.monotonic() < deadline and _pqc_member(pg_dsn, "local-1") is None:
        time.sleep(0.05)
    got = _pqc_member(pg_dsn, "local-1")
    assert (got == e.local_pqc_public_key_b64()) if sweep else got is None


def test_no_sweep_on_sqlite_or_without_pqc_key(sqlite_dsn, pg_dsn, seeds):
    # Neither case starts anything or raises.
    op.Engine(sqlite_dsn, "k", local_key_id="a", local_key_path=str(seeds[0]),
              local_pqc_key_id="p", local_pqc_key_path=str(seeds[1]))
    op.Engine(pg_dsn, "k", local_key_id="a", local_key_path=str(seeds[0]))
