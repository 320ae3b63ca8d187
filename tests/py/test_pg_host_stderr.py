"""Nothing the engine's PostgreSQL connections receive reaches the host's
stderr: a child process whose every connection hears notices as it starts
(client_min_messages in the string's options) has its backends ended by the
server (pg_terminate_backend) while they sit idle in the pool, while a call
waits on one, and while Engine()'s migration session waits for the lock;
a child it forks connects too. Its fd 2 must stay empty. So must it when
the password file is one libpq ignores with a warning of its own."""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import psycopg2
import pytest

MIGRATION_LOCK = int.from_bytes(b"orvanpsr", "big")

CHILD = r"""
import json, os, sys, threading
import orvan_persist as o

dsn = sys.argv[1]

def record(e, tenant):
    e.telemetry_record_metric(json.dumps(dict(metric_name="cpu", tenant_id=tenant, value=1,
                                              observed_at="2024-05-01T06:30:00Z")))

def step(name, result=None):
    print(json.dumps([name, result]), flush=True)
    assert sys.stdin.readline().strip() == "go"

def outcome(fn):
    try:
        fn()
        return "ok"
    except Exception as x:
        return type(x).__name__

e = o.Engine(dsn, "k", pqc_sweep_on_init=False)
threads = [threading.Thread(target=record, args=(e, f"t{i}")) for i in range(8)]
[t.start() for t in threads]
[t.join() for t in threads]
step("filled")                      # every idle pooled connection is ended
step("called again", [outcome(lambda: record(e, "after")) for _ in range(3)])
done = []
waiting = threading.Thread(target=lambda: done.append(outcome(lambda: record(e, "waits"))))
waiting.start()
step("waiting")                     # the call's connection is ended
waiting.join()
opening = threading.Thread(target=lambda: done.append(outcome(lambda: o.Engine(dsn, "k", pqc_sweep_on_init=False))))
opening.start()
step("opening")                     # the migration session is ended
opening.join()
pid = os.fork()
if pid == 0:
    code = 1
    try:
        record(e, "forked")
        code = 0
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
print(json.dumps(["end", done + [os.waitstatus_to_exitcode(status), outcome(lambda: record(e, "last"))]]), flush=True)
"""


def with_query(dsn, **options):
    query = "&".join(f"{k}={v}" for k, v in options.items())
    return dsn + ("&" if "?" in dsn else "?") + query


def test_connections_ended_by_the_server_write_nothing_to_the_host_stderr(pg_dsn):
    app = f"stderr-{os.getpid()}-{time.monotonic_ns()}"
    dsn = with_query(pg_dsn, application_name=app, options="-c%20client_min_messages%3Ddebug5")
    admin = psycopg2.connect(pg_dsn)
    admin.autocommit = True
    locker = psycopg2.connect(pg_dsn)
    child = subprocess.Popen([sys.executable, "-c", CHILD, dsn], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    # A child that hangs is killed, with its group; its reads then end.
    watchdog = threading.Timer(300, lambda: child.poll() is None and os.killpg(child.pid, signal.SIGKILL))
    watchdog.start()

    def query(sql, *args):
        with admin.cursor() as cur:
            cur.execute(sql, args)
            return cur.fetchall()

    def end_backends(where="TRUE"):
        ended = query("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
                      f"WHERE application_name = %s AND ({where})", app)
        assert ended and all(r[0] for r in ended)

    def until(sql, *args):
        deadline = time.monotonic() + 60
        while not query(sql, *args):
            assert time.monotonic() < deadline, sql
            time.sleep(0.05)

    def expect(name):
        line = child.stdout.readline()
        assert line, child.stderr.read()
        got, result = json.loads(line)
        assert got == name
        return result

    try:
        expect("filled")
        end_backends()
        child.stdin.write("go\n"), child.stdin.flush()
        assert expect("called again") == ["ok"] * 3
        with locker.cursor() as cur:
            cur.execute("LOCK TABLE rozoravidu.telemetry_metrics IN ACCESS EXCLUSIVE MODE")
            child.stdin.write("go\n"), child.stdin.flush()
            expect("waiting")
            until("SELECT 1 FROM pg_stat_activity WHERE application_name = %s AND wait_event_type = 'Lock'", app)
            end_backends("wait_event_type = 'Lock'")
        locker.rollback()
        with locker.cursor() as cur:
            cur.execute("SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK,))
            child.stdin.write("go\n"), child.stdin.flush()
            expect("opening")
            until("SELECT 1 FROM pg_stat_activity WHERE application_name = %s "
                  "AND query LIKE '%%pg_try_advisory_lock%%'", app)
            end_backends("query LIKE '%%pg_try_advisory_lock%%'")
            cur.execute("SELECT pg_advisory_unlock(%s)", (MIGRATION_LOCK,))
        child.stdin.write("go\n"), child.stdin.flush()
        waited, opened, forked, last = expect("end")
        out, err = child.communicate(timeout=120)
    finally:
        watchdog.cancel()
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        admin.close()
        locker.close()
    assert child.returncode == 0
    assert (waited, forked, last) == ("Transient", 0, "ok")
    assert opened in ("ok", "RuntimeError", "Transient")
    assert err == ""


# Engine(), calls on several pooled connections at once, and a forked child's
# call; prints what came of it.
PASSWORD_FILE_CHILD = r"""
import json, os, sys, threading
import orvan_persist as o

def record(e, tenant):
    e.telemetry_record_metric(json.dumps(dict(metric_name="cpu", tenant_id=tenant, value=1,
                                              observed_at="2024-05-01T06:30:00Z")))
try:
    e = o.Engine(sys.argv[1], "k", pqc_sweep_on_init=False)
except Exception as x:
    print(json.dumps(["open failed", str(x)]), flush=True)
    sys.exit(0)
threads = [threading.Thread(target=record, args=(e, f"t{i}")) for i in range(4)]
[t.start() for t in threads]
[t.join() for t in threads]
pid = os.fork()
if pid == 0:
    code = 1
    try:
        record(e, "forked")
        code = 0
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
record(e, "last")
print(json.dumps(["ok", os.waitstatus_to_exitcode(status)]), flush=True)
"""


def run_password_file_child(dsn, env, cwd):
    child = subprocess.Popen([sys.executable, "-c", PASSWORD_FILE_CHILD, dsn], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True, env=env, cwd=cwd)
    try:
        out, err = child.communicate(timeout=180)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == 0, err
    return json.loads(out), err


def password_file(tmp_path, kind, line):
    path = tmp_path / "home" / ".pgpass"
    path.parent.mkdir()
    if kind == "directory":
        path.mkdir(mode=0o700)
        return path
    path.write_text(line)
    path.chmod({"open to others": 0o644, "open to the group": 0o640, "owner only": 0o600}[kind])
    return path


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env.update(extra)
    return env


@pytest.mark.parametrize("named_by", ["PGPASSFILE", "passfile in the string", "a service", "home folder"])
@pytest.mark.parametrize("kind", ["open to others", "directory"])
def test_a_password_file_libpq_ignores_writes_nothing_to_the_host_stderr(pg_dsn, tmp_path, named_by, kind):
    # libpq ignores such a file and says so on stderr, at every connection
    # made without a password; the engine connects all the same.
    path = password_file(tmp_path, kind, "*:*:*:*:wrong\n")
    dsn, env = pg_dsn, environment(HOME=str(tmp_path / "elsewhere"))
    if named_by == "PGPASSFILE":
        env["PGPASSFILE"] = str(path)
    elif named_by == "passfile in the string":
        dsn = with_query(pg_dsn, passfile="home/.pgpass")  # relative to the working folder
    elif named_by == "a service":
        target = urllib.parse.urlsplit(pg_dsn)
        (tmp_path / "services").write_text(
            f"[store]\nhost={target.hostname}\nport={target.port}\nuser={target.username}\n"
            f"dbname={target.path.lstrip('/')}\npassfile={path}\n")
        dsn, env["PGSERVICEFILE"] = "postgresql://?service=store", str(tmp_path / "services")
    else:
        env["HOME"] = str(path.parent)
    result, err = run_password_file_child(dsn, env, tmp_path)
    assert result == ["ok", 0]
    assert err == ""


def without_password(dsn):
    parts = urllib.parse.urlsplit(dsn)
    user, _, password = parts.netloc.partition("@")[0].partition(":")
    netloc = user + "@" + parts.netloc.partition("@")[2]
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc)), urllib.parse.unquote(password)


@pytest.mark.parametrize("kind", ["owner only", "open to the group"])
def test_a_password_comes_from_a_private_password_file_only(scram_pg_dsn, tmp_path, kind):
    # A file its owner alone may read gives every connection, a forked
    # child's too, its password; one the group may read is ignored, as libpq
    # does, and the engine cannot log in; neither writes to stderr.
    dsn, password = without_password(scram_pg_dsn)
    path = password_file(tmp_path, kind, f"*:*:*:*:{password}\n")
    result, err = run_password_file_child(dsn, environment(PGPASSFILE=str(path)), tmp_path)
    if kind == "owner only":
        assert result == ["ok", 0]
    else:
        assert result[0] == "open failed" and "password" in result[1]
    assert err == ""


CHANGED_PASSWORD_FILE_CHILD = r"""
import json, os, sys
import orvan_persist as o

dsn, path = sys.argv[1:]
e = o.Engine(dsn, "k", pqc_sweep_on_init=False)

def forked_call():
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            e.telemetry_record_metric(json.dumps(dict(metric_name="cpu", tenant_id="forked", value=1,
                                                      observed_at="2024-05-01T06:30:00Z")))
            code = 0
        except Exception:
            code = 2
        finally:
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

os.chmod(path, 0o644)
opened_up = forked_call()
os.chmod(path, 0o600)
print(json.dumps([opened_up, forked_call()]), flush=True)
"""


def test_the_password_file_is_checked_at_each_connection(scram_pg_dsn, tmp_path):
    # Opened up after Engine(), the file gives a forked child's connection no
    # password (and writes nothing); made private again, it gives it again.
    dsn, password = without_password(scram_pg_dsn)
    path = password_file(tmp_path, "owner only", f"*:*:*:*:{password}\n")
    child = subprocess.Popen([sys.executable, "-c", CHANGED_PASSWORD_FILE_CHILD, dsn, str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                             env=environment(PGPASSFILE=str(path)), cwd=tmp_path)
    try:
        out, err = child.communicate(timeout=180)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == 0, err
    assert json.loads(out) == [2, 0]
    assert err == ""
