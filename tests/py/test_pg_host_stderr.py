"""Nothing the engine's PostgreSQL connections receive reaches the host's
stderr: a child process whose every connection hears notices as it starts
(client_min_messages in the string's options) has its backends ended by the
server (pg_terminate_backend) while they sit idle in the pool, while a call
waits on one, and while Engine()'s migration session waits for the lock;
a child it forks connects too. Its fd 2 must stay empty."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import psycopg2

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
