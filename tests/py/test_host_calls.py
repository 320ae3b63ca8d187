"""Host code the engine runs, and the engine called from host code: signal
handlers run while Engine() waits, engine calls made from inside another
engine call on the same thread, and the host's own interrupts raised while
the engine runs host code."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orvan_persist as o
from rawdb import RawDb
from test_ingest import Agent, batch

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
LOCK = ".persist-bootstrap.lock"
MIGRATION_LOCK_KEY = int.from_bytes(b"orvanpsr", "big")
NESTED_TEXT = ("another engine call on this thread has not returned (host code it runs, such as a scrubber, a "
               "greenlet switched to from it, or a signal handler running inside it, called the engine): call "
               "again once that call has returned, or from another thread")


def task(tid):
    return json.dumps({"task_id": tid, "channel_id": "c", "description": "d", "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})


def stored_tasks(dsn, prefix):
    db = RawDb(dsn)
    table = "{p}tasks" if db.pg else "rozerivir_tasks"
    return {r[0] for r in db.run("SELECT task_id FROM %s WHERE task_id LIKE ?" % table, (prefix + "%",))}


def hold_bootstrap_lock(lock):
    """Has another process take the bootstrap lock file `lock`; returns the
    function that lets it go."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys; f = open(%r, 'rb'); fcntl.flock(f, fcntl.LOCK_EX); "
         "print('held', flush=True); sys.stdin.readline()" % lock],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"

    def release():
        holder.stdin.close()
        holder.wait()
    return release


def descriptors_on(path):
    """How many descriptors this process has open on the file `path`."""
    path = os.path.realpath(path)
    held = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            held += os.readlink("/proc/self/fd/" + fd) == path
        except OSError:
            pass
    return held


def in_migration_lock_wait(dsn):
    """Whether a session of the database `dsn` is inside Engine()'s wait for
    the migration lock (it has sent the statement that tries the lock again
    and again), as the server shows it."""
    import psycopg2
    conn = psycopg2.connect(dsn)
    conn.autocommit = True

    def waiting():
        with conn.cursor() as cur:
            cur.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                        "pid <> pg_backend_pid() AND query LIKE %s", ("WITH RECURSIVE w(n, locked)%",))
            return cur.fetchone()[0] > 0
    return waiting


def signal_when(ready, signum):
    """Sends `signum` to this process once `ready()` holds, as a thread of its
    own sees it: a handler meant to run while a call waits runs only once that
    call is inside its wait, however slowly the process gets there."""
    def watch():
        while not ready():
            time.sleep(0.002)
        os.kill(os.getpid(), signum)
    threading.Thread(target=watch, daemon=True).start()


# --- signal handlers while Engine() waits ------------------------------------
#
# An engine is open; another process holds the lock Engine() must wait for
# (the bootstrap lock, or the PostgreSQL migration lock). A handler fires
# while Engine() waits and writes through the open engine; then it either
# forks a child that writes too and returns (the lock is let go a little
# later, and Engine() opens), or calls sys.exit(0).

CHILD_BACK_IN_THE_WAIT = ("RuntimeError: this process was forked by a signal handler while Engine() waited for "
                          "a lock: the wait is the parent's; open an engine in this process instead")

WAIT_HANDLER_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    sys.path.insert(0, sys.argv[7])
    import orvan_persist as o
    from test_host_calls import (task, hold_bootstrap_lock, CHILD_BACK_IN_THE_WAIT, MIGRATION_LOCK_KEY,
                                 descriptors_on, in_migration_lock_wait, signal_when)

    other_dsn, target_dsn, wait, behaviour, lock, run = sys.argv[1:7]
    other = o.Engine(other_dsn, "k", pqc_sweep_on_init=False)
    other.task_upsert(task(run + "-before"))

    # Engine() is inside its wait once it has the lock file open, has the
    # store's file open beside the connection holding its lock, or has sent
    # the server its tries of the migration lock.
    if wait == "bootstrap":
        release = hold_bootstrap_lock(lock)
        waiting = lambda: descriptors_on(lock) > 0
    elif wait == "sqlite busy":
        import sqlite3
        path = target_dsn[len("sqlite:///"):]
        holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        holder.execute("BEGIN EXCLUSIVE")
        held = descriptors_on(path)
        waiting = lambda: descriptors_on(path) > held

        def release():
            holder.close()
    else:
        import psycopg2
        holder = psycopg2.connect(target_dsn)
        holder.autocommit = True
        holder.cursor().execute("SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK_KEY,))
        waiting = in_migration_lock_wait(target_dsn)

        def release():
            holder.close()

    seen = []

    def on_signal(*_):
        seen.append(sys._getframe(1).f_code.co_name)  # where the handler runs
        other.task_upsert(task(run + "-handler"))
        if behaviour == "exit":
            sys.exit(0)
        pid = os.fork()
        if pid == 0 and behaviour == "child returns":
            other.task_upsert(task(run + "-forked"))
            return  # into the parent's wait
        if pid == 0:
            code = 1
            try:
                other.task_upsert(task(run + "-forked"))
                code = 0
            finally:
                os._exit(code)
        seen.append(os.waitpid(pid, 0)[1])
        seen.append(os.getpid())
        threading.Timer(0.3, release).start()

    signum = signal.SIGTERM if behaviour == "exit" else signal.SIGALRM
    signal.signal(signum, on_signal)
    signal_when(waiting, signum)

    def open_target():
        return o.Engine(target_dsn, "k", pqc_sweep_on_init=False)

    try:
        e = open_target()
        e.task_upsert(task("after-" + run))
        got = "opened" if e.task_get("after-" + run) else "not stored"
    except Exception as exc:
        got = "%s: %s" % (type(exc).__name__, exc)
    if seen and os.getpid() != seen[-1]:  # the child, back from the handler
        other.task_upsert(task(run + ("-child told" if got == CHILD_BACK_IN_THE_WAIT else "-child " + got[:80])))
        os._exit(0)
    print(json.dumps([got, seen]), flush=True)
""")


@pytest.mark.parametrize("wait, behaviour", [(w, b) for w in ("bootstrap", "migration", "sqlite busy")
                                             for b in ("returns", "exit", "child returns")])
def test_a_signal_handler_uses_the_engine_while_engine_waits(dsn, _data_dir, wait, behaviour, request, tmp_path):
    if wait == "migration":
        target = request.getfixturevalue("pg_dsn")
    elif wait == "sqlite busy":
        # Another connection holds the store file's write lock: Engine()
        # waits for it (its busy timeout) before it migrates.
        target = "sqlite:///" + str(tmp_path / "busy.db")
    else:
        target = "sqlite::memory:"
    run = "%s-%s" % (wait, behaviour)
    proc = subprocess.run([sys.executable, "-c", WAIT_HANDLER_CHILD, dsn, target, wait, behaviour,
                           str(_data_dir / LOCK), run, TESTS_DIR],
                          env=dict(os.environ, ORVAN_DATA_DIR=str(_data_dir)),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    expected = {run + "-before", run + "-handler"}
    if behaviour != "exit":
        got, seen = json.loads(proc.stdout.splitlines()[-1])
        # The handler ran inside Engine()'s wait; its forked child wrote and
        # exited 0; Engine() went on waiting and opened once the lock was free
        # (a child back in the wait let go of its copy of the migration
        # session without ending the parent's).
        assert (got, seen[:2]) == ("opened", ["open_target", 0])
        expected.add(run + "-forked")
        if behaviour == "child returns":
            # The child, back in its copy of the wait, is told the wait is
            # not its own.
            expected.add(run + "-child told")
    else:
        assert proc.stdout == ""  # sys.exit(0) in the handler ended the process
    assert stored_tasks(dsn, run) == expected


# --- an engine call inside another engine call on the same thread ------------


def test_an_engine_call_from_inside_another_call_on_its_thread_is_refused_as_such(dsn):
    """A scrubber that calls the engine (another engine, the method that
    reads the directory with the lock held, or Engine() itself) is refused
    with Transient naming the cause, never the internal-fault class; the
    refused write stores nothing, and the same call works once the call it
    ran inside has returned."""
    other = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    seen = []
    calls = [("task_upsert", lambda: other.task_upsert(task("nested-1"))),
             ("verify_trace", lambda: other.verify_trace("{}")),
             ("Engine", lambda: o.Engine(dsn, "k", pqc_sweep_on_init=False))]

    def scrub(doc):
        for name, call in calls:
            try:
                call()
                seen.append([name, "returned"])
            except BaseException as exc:
                seen.append([name, type(exc).__name__, str(exc)])
        return doc, 0

    agent = Agent("nested-agent")
    eng = o.Engine(dsn, "k", scrubber=scrub, pqc_sweep_on_init=False)
    eng.put_public_key(agent.key_record_json())
    assert eng.receive_and_persist(batch([agent.trace("t-nested", "2.7.0", [{"attempt_index": 0}])])) \
        ["trace_events_inserted"] == 1
    assert seen == [[name, "Transient", NESTED_TEXT] for name, _ in calls]
    assert stored_tasks(dsn, "nested-") == set()
    other.task_upsert(task("nested-1"))
    assert stored_tasks(dsn, "nested-") == {"nested-1"}


# A handler that runs while Engine() waits switches to a greenlet that enters
# a call and yields inside its scrubber, back to the handler, which returns;
# the greenlet's call ends only after Engine() has returned. While that call
# is open another call on the thread is refused (in a later handler too),
# and once it has ended a scrubber that calls the engine is refused as
# before; a later handler that raises still ends Engine() with its exception.

GREENLET_CHILD = textwrap.dedent("""
    import json, signal, sys, threading
    sys.path.insert(0, sys.argv[4])
    import greenlet
    import orvan_persist as o
    from test_host_calls import task, hold_bootstrap_lock, NESTED_TEXT, descriptors_on, signal_when
    from test_ingest import Agent, batch

    dsn, lock, later = sys.argv[1:4]
    main = greenlet.getcurrent()
    agent = Agent("greenlet-agent")
    nested = []

    def yielding(doc):
        main.switch()  # cooperative I/O in the scrubber
        return doc, 0

    def calling(doc):
        nested.append(attempt(lambda: other.task_upsert(task("greenlet-nested"))))
        return doc, 0

    def attempt(call):
        try:
            call()
            return "ran"
        except o.Transient as exc:
            return "refused" if str(exc) == NESTED_TEXT else str(exc)

    def ingest(eng, trace_id):
        return eng.receive_and_persist(batch([agent.trace(trace_id, "2.7.0", [{"attempt_index": 0}])])) \\
            ["trace_events_inserted"]

    other = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    yielder = o.Engine(dsn, "k", scrubber=yielding, pqc_sweep_on_init=False)
    checker = o.Engine(dsn, "k", scrubber=calling, pqc_sweep_on_init=False)
    other.put_public_key(agent.key_record_json())
    g = greenlet.greenlet(lambda: ingest(yielder, "t-greenlet"))

    release = hold_bootstrap_lock(lock)

    out = {}

    def on_alarm(*_):
        if not g:
            g.switch()  # enters its call, comes back from inside it
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            return
        if later == "raises":
            raise KeyboardInterrupt("later handler")
        out["in a later handler"] = attempt(lambda: other.task_upsert(task("greenlet-handler")))
        threading.Timer(0.2, release).start()

    signal.signal(signal.SIGALRM, on_alarm)
    # The first alarm once Engine() has the lock file open, to wait for it;
    # the later one while it still waits (the lock is let go after it only).
    signal_when(lambda: descriptors_on(lock) > 0, signal.SIGALRM)
    try:
        o.Engine(dsn, "k", pqc_sweep_on_init=False)  # waits for the bootstrap lock
        out["Engine()"] = "opened"
    except BaseException as exc:
        out["Engine()"] = [type(exc).__name__, str(exc)]
        release()
    out["beside the open call"] = attempt(lambda: other.task_upsert(task("greenlet-beside")))
    out["greenlet's call"] = g.switch()
    out["after"] = [ingest(checker, "t-checker"), nested]
    print(json.dumps(out), flush=True)
""")


@pytest.mark.parametrize("later, outcome", [
    ("calls", {"in a later handler": "refused", "Engine()": "opened"}),
    ("raises", {"Engine()": ["KeyboardInterrupt", "later handler"]})])
def test_a_greenlet_call_outliving_a_handler_keeps_the_thread_s_calls_counted(dsn, _data_dir, later, outcome):
    proc = subprocess.run([sys.executable, "-c", GREENLET_CHILD, dsn, str(_data_dir / LOCK), later, TESTS_DIR],
                          env=dict(os.environ, ORVAN_DATA_DIR=str(_data_dir)),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert json.loads(proc.stdout.splitlines()[-1]) == dict(
        outcome, **{"beside the open call": "refused", "greenlet's call": 1, "after": [1, ["refused"]]})
    assert stored_tasks(dsn, "greenlet-") == set()


# --- host interrupts while the engine runs host code -------------------------
#
# In a child process, each case runs one engine call whose host code (a
# scrubber's exception's __str__, an argument's type) is interrupted: the
# caller must see the interrupt itself.

INTERRUPT_CHILD = textwrap.dedent("""
    import json, signal, sys, time
    sys.path.insert(0, sys.argv[2])
    import orvan_persist as o
    from test_ingest import Agent, batch

    dsn = sys.argv[1]
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt("alarm")))

    def failing_with(str_body):
        class Failure(Exception):
            def __str__(self):
                return str_body()

        def scrub(doc):
            raise Failure()
        return scrub

    def raise_(exc):
        raise exc

    def slow():
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        while True:  # until the alarm's handler raises
            pass

    agent = Agent("interrupt-agent")
    out = {}
    scrubber_cases = {
        "str raises KeyboardInterrupt": failing_with(lambda: raise_(KeyboardInterrupt("in str"))),
        "str raises SystemExit": failing_with(lambda: raise_(SystemExit(3))),
        "alarm during a slow str": failing_with(slow),
        "str raises ValueError": failing_with(lambda: raise_(ValueError("plain"))),
    }
    for name, scrub in scrubber_cases.items():
        e = o.Engine(dsn, "k", scrubber=scrub, pqc_sweep_on_init=False)
        e.put_public_key(agent.key_record_json())
        try:
            e.receive_and_persist(batch([agent.trace("t-" + name, "2.7.0", [{"attempt_index": 0}])]))
            out[name] = ["returned"]
        except BaseException as exc:
            out[name] = [type(exc).__name__, list(exc.args)]

    class Meta(type):
        def __getattribute__(cls, attr):
            if attr == "__module__":
                raise KeyboardInterrupt("in __module__")
            return type.__getattribute__(cls, attr)

    class Flag(metaclass=Meta):
        pass

    e = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    try:
        e.rozoravidu_upsert_edge("{}", bulk_import=Flag())
        out["argument's type"] = ["returned"]
    except BaseException as exc:
        out["argument's type"] = [type(exc).__name__, list(exc.args)]
    print(json.dumps(out), flush=True)
""")


def test_a_host_interrupt_while_the_engine_runs_host_code_reaches_the_caller(dsn):
    proc = subprocess.run([sys.executable, "-c", INTERRUPT_CHILD, dsn, TESTS_DIR],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert json.loads(proc.stdout.splitlines()[-1]) == {
        "str raises KeyboardInterrupt": ["KeyboardInterrupt", ["in str"]],
        "str raises SystemExit": ["SystemExit", [3]],
        "alarm during a slow str": ["KeyboardInterrupt", ["alarm"]],
        "str raises ValueError": ["ValueError", ["scrub_external"]],
        "argument's type": ["KeyboardInterrupt", ["in __module__"]],
    }
    assert RawDb(dsn).run("SELECT count(*) FROM {p}trace_events") == [(0,)]
