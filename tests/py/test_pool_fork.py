"""A pre-forking server: the Engine is made (and used) in the parent, then
forked children call the Engine they inherited while the parent keeps
calling it. Every call of every process succeeds, every row is stored once,
and nothing waits for ever: each child and each parent call is bounded by a
timeout. Children leave through os._exit, reporting through their exit
status and a file."""
import gc
import hashlib
import json
import os
import pathlib
import sqlite3
import signal
import ssl
import subprocess
import sys
import threading
import time
import traceback

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import orvan_persist

from test_directory import attestation, key_record, keys, pqc_verifies, revocation, uid, wait_for  # noqa: F401
from test_directory import engine as directory_engine
from test_ingest import Agent, batch, open_engine, pg_reader, sqlite_reader, store  # noqa: F401  (store: fixture)
from test_telemetry import obs

CALL_TIMEOUT = 60  # seconds any one call, or any one child, may take at most


def body(agent, trace_id):
    return batch([agent.trace(trace_id, "2.7.0", [{"step": 0, "id": trace_id}, {"step": 1, "id": trace_id}])])


def bounded(fn, timeout=CALL_TIMEOUT):
    """fn() on a daemon thread; its result, or its exception raised here, or
    an AssertionError when it has not returned in `timeout` seconds."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # pragma: no cover - re-raised below
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        raise AssertionError(f"call still running after {timeout} s")
    if "error" in out:
        raise out["error"]
    return out["value"]


def ingest(eng, b):
    summary = bounded(lambda: eng.receive_and_persist(b))
    assert summary["trace_events_inserted"] == 2, summary
    return summary


def fork_child(work, report):
    """Forks a child that runs work() and leaves with status 0, or 1 after
    writing the failure to `report`."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            work()
            status = 0
        except BaseException:
            try:
                report.write_text(traceback.format_exc())
            except BaseException:
                pass
        finally:
            os._exit(status)
    return pid


def wait_children(pids, reports, timeout=CALL_TIMEOUT):
    """Waits for every child; kills and reports those still running at the deadline."""
    deadline = time.monotonic() + timeout
    status = {}
    while len(status) < len(pids) and time.monotonic() < deadline:
        for pid in pids:
            if pid not in status:
                done, st = os.waitpid(pid, os.WNOHANG)
                if done:
                    status[pid] = st
        time.sleep(0.02)
    hung = [pid for pid in pids if pid not in status]
    for pid in hung:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    failures = []
    for pid, report in zip(pids, reports):
        if pid in hung:
            failures.append(f"child {pid} hung")
        elif not (os.WIFEXITED(status[pid]) and os.WEXITSTATUS(status[pid]) == 0):
            failures.append(f"child {pid} failed ({status[pid]}): " + (report.read_text() if report.exists() else ""))
    assert not failures, "\n".join(failures)


def rows_per_trace(read):
    return dict(read("SELECT trace_id, count(*) FROM trace_events GROUP BY trace_id"))


def warm(eng, agent, n=4):
    """n calls at once, which leaves several pooled connections idle (PostgreSQL)."""
    gate = threading.Barrier(n)
    errors = []

    def run(i):
        try:
            gate.wait(CALL_TIMEOUT)
            ingest(eng, body(agent, f"warm-{i}"))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(CALL_TIMEOUT)
    assert not errors and not any(t.is_alive() for t in threads), errors
    return [f"warm-{i}" for i in range(n)]


def test_forked_children_and_the_parent_ingest_at_once(store, tmp_path):
    dsn, read = store
    agent = Agent("fork-key")
    eng = open_engine(dsn, None, agent)
    expected = warm(eng, agent)
    children, per_child = 3, 8
    child_bodies = [[(f"child{c}-{i}", body(agent, f"child{c}-{i}")) for i in range(per_child)]
                    for c in range(children)]

    # A parent thread keeps ingesting while the children run, and so does
    # the parent's main thread.
    stop = threading.Event()
    parent_ids, parent_errors = [], []

    def parent_loop():
        i = 0
        while not stop.is_set() and i < 200:
            tid = f"parent-{i}"
            try:
                ingest(eng, body(agent, tid))
                parent_ids.append(tid)
            except BaseException as e:  # pragma: no cover - reported below
                parent_errors.append(e)
                return
            i += 1

    reports = [tmp_path / f"child{c}.txt" for c in range(children)]

    def child_work(c):
        for _, b in child_bodies[c]:
            ingest(eng, b)

    pids = [fork_child(lambda c=c: child_work(c), reports[c]) for c in range(children)]
    looper = threading.Thread(target=parent_loop, daemon=True)
    looper.start()
    try:
        # The parent's own calls, in its main thread too, while the children run.
        for i in range(per_child):
            ingest(eng, body(agent, f"main-{i}"))
            expected.append(f"main-{i}")
        wait_children(pids, reports)
    finally:
        stop.set()
        looper.join(CALL_TIMEOUT)
    assert not looper.is_alive() and not parent_errors, parent_errors
    assert parent_ids

    # The parent again, on the same engine: new rows, and the children's
    # batches sent again store nothing.
    ingest(eng, body(agent, "after"))
    for c in range(children):
        replay = bounded(lambda: eng.receive_and_persist(child_bodies[c][0][1]))
        assert replay["trace_events_inserted"] == 0, replay
    expected += parent_ids + ["after"] + [tid for bodies in child_bodies for tid, _ in bodies]
    assert rows_per_trace(read) == {tid: 2 for tid in expected}


@pytest.fixture(params=["sqlite", "postgres"])
def held_store(request, tmp_path):
    """(dsn, read, metrics table, hold): `hold()` takes, outside the engine, a lock that a
    telemetry write of the engine waits on, and returns (wait_until_waiting,
    release)."""
    if request.param == "sqlite":
        path = tmp_path / "held.db"
        read = sqlite_reader(path)

        def hold():
            # From another process, which lets go on its own after a while:
            # a fork waits for the parent's call inside the engine, and the
            # forking thread keeps the interpreter lock while it waits, so
            # no thread of this process could let go of it then.
            locker = subprocess.Popen(
                [sys.executable, "-c", "import sqlite3, sys, time\n"
                 "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                 "c.execute('BEGIN IMMEDIATE')\n"
                 "print('locked', flush=True)\n"
                 "time.sleep(1.5)\n"
                 "c.execute('COMMIT')\n", str(path)],
                stdout=subprocess.PIPE, text=True)
            assert locker.stdout.readline() == "locked\n"

            def release():
                locker.wait(CALL_TIMEOUT)
            # SQLite shows no outward sign of a waiting writer.
            return (lambda: time.sleep(0.5)), release
        return "sqlite:///" + str(path), read, "rozoravidu_telemetry_metrics", hold
    import psycopg2

    dsn = request.getfixturevalue("pg_dsn")

    read = pg_reader(dsn)

    def hold():
        locker = psycopg2.connect(dsn)
        with locker.cursor() as cur:
            cur.execute("LOCK TABLE rozoravidu.telemetry_metrics IN ACCESS EXCLUSIVE MODE")

        def waiting():
            deadline = time.monotonic() + CALL_TIMEOUT
            while time.monotonic() < deadline:
                if read("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND wait_event_type = 'Lock'")[0][0] > 0:
                    return
                time.sleep(0.02)
            raise AssertionError("the parent's call never waited on the lock")
        return waiting, locker.close
    return dsn, read, "rozoravidu.telemetry_metrics", hold


def test_a_child_forked_while_a_parent_thread_is_inside_a_call(held_store, tmp_path):
    # A parent thread's telemetry write holds the engine's connection,
    # waiting on a lock taken outside the engine, when the fork starts. The
    # child's calls go through, and so does the parent's once the lock goes.
    # On SQLite the fork waits for that call to end: the child finds the
    # parent's row and none of the parent's SQLite state.
    dsn, read, metrics, hold = held_store
    agent = Agent("fork-key")
    eng = open_engine(dsn, None, agent)
    expected = warm(eng, agent)
    waiting, release = hold()
    try:
        held = {}
        holder = threading.Thread(target=lambda: held.setdefault(
            "r", eng.telemetry_record_metric(json.dumps(obs(tenant="held")))), daemon=True)
        holder.start()
        waiting()
        report = tmp_path / "child.txt"

        def child_work():
            if dsn.startswith("sqlite"):
                assert read(f"SELECT count(*) FROM {metrics} WHERE tenant_id = 'held'")[0][0] == 1
            for i in range(5):
                ingest(eng, body(agent, f"child-{i}"))

        pid = fork_child(child_work, report)
    finally:
        release()
    wait_children([pid], [report])
    holder.join(CALL_TIMEOUT)
    assert not holder.is_alive() and held == {"r": None}
    ingest(eng, body(agent, "after"))
    expected += [f"child-{i}" for i in range(5)] + ["after"]
    assert rows_per_trace(read) == {tid: 2 for tid in expected}
    assert read(f"SELECT count(*) FROM {metrics} WHERE tenant_id = 'held'")[0][0] == 1


def test_children_forked_while_parent_threads_are_inside_calls_all_ingest_once(held_store, tmp_path):
    # At each of three forks a parent thread is inside a call that holds the
    # engine's connection (waiting on a lock taken outside the engine), and
    # another parent thread keeps ingesting; the children ingest while the
    # parent does. Every row of every process is stored once.
    dsn, read, metrics, hold = held_store
    agent = Agent("fork-key")
    eng = open_engine(dsn, None, agent)
    expected = warm(eng, agent)
    children, per_child = 3, 6

    stop = threading.Event()
    parent_ids, parent_errors = [], []

    def parent_loop():
        i = 0
        while not stop.is_set() and i < 200:
            try:
                ingest(eng, body(agent, f"parent-{i}"))
                parent_ids.append(f"parent-{i}")
            except BaseException as e:  # pragma: no cover - reported below
                parent_errors.append(e)
                return
            i += 1

    looper = threading.Thread(target=parent_loop, daemon=True)
    looper.start()
    pids, reports, holders, held = [], [], [], []
    try:
        for c in range(children):
            waiting, release = hold()
            try:
                holder = threading.Thread(target=lambda c=c: held.append(
                    eng.telemetry_record_metric(json.dumps(obs(tenant=f"held-{c}")))), daemon=True)
                holder.start()
                holders.append(holder)
                waiting()
                reports.append(tmp_path / f"child{c}.txt")

                def child_work(c=c):
                    for i in range(per_child):
                        ingest(eng, body(agent, f"child{c}-{i}"))

                pids.append(fork_child(child_work, reports[-1]))
            finally:
                release()
        wait_children(pids, reports)
    finally:
        stop.set()
        looper.join(CALL_TIMEOUT)
    for holder in holders:
        holder.join(CALL_TIMEOUT)
    assert not looper.is_alive() and not parent_errors, parent_errors
    assert not any(h.is_alive() for h in holders) and held == [None] * children
    ingest(eng, body(agent, "after"))
    expected += parent_ids + ["after"] + [f"child{c}-{i}" for c in range(children) for i in range(per_child)]
    assert rows_per_trace(read) == {tid: 2 for tid in expected}
    assert read(f"SELECT tenant_id, count(*) FROM {metrics} WHERE tenant_id LIKE 'held-%' GROUP BY tenant_id "
                "ORDER BY tenant_id") == [(f"held-{c}", 1) for c in range(children)]


def test_a_forked_child_cannot_reach_an_in_memory_store(tmp_path):
    # An in-memory database exists only in the process that opened it: a
    # child's call fails at once, as a failure no retry mends, and the
    # parent's store is untouched.
    agent = Agent("fork-key")
    eng = open_engine("sqlite::memory:", None, agent)
    ingest(eng, body(agent, "before"))
    report = tmp_path / "child.txt"

    def child_work():
        with pytest.raises(RuntimeError, match="^store_backend$"):
            bounded(lambda: eng.receive_and_persist(body(agent, "child")))
        with pytest.raises(orvan_persist.Permanent, match="in-memory database belongs to the process that opened it"):
            bounded(lambda: eng.telemetry_record_metric(json.dumps(obs(tenant="child"))))

    wait_children([fork_child(child_work, report)], [report])
    ingest(eng, body(agent, "after"))
    assert bounded(lambda: eng.receive_and_persist(body(agent, "before")))["trace_events_inserted"] == 0


# Children forked by each many-fork test (the stress script raises it).
HOST_RUNS = int(os.environ.get("ORVAN_HOST_RUNS", "64"))
IN_FLIGHT = 8  # children alive at once


def fork_in_waves(child_work, folder, runs=HOST_RUNS, pause=0.0, timeout=CALL_TIMEOUT):
    """Forks `runs` children, IN_FLIGHT at a time, child `c` running
    `child_work(c)` (`pause` seconds between forks), and waits for each wave."""
    for first in range(0, runs, IN_FLIGHT):
        wave = range(first, min(first + IN_FLIGHT, runs))
        reports = [folder / f"child{c}.txt" for c in wave]
        pids = []
        for c, report in zip(wave, reports):
            pids.append(fork_child(lambda c=c: child_work(c), report))
            time.sleep(pause)
        wait_children(pids, reports, timeout)


def task_json(task_id):
    return json.dumps({"task_id": task_id, "channel_id": "chan", "description": "forked " * 40,
                       "status": "pending", "created_at": "2024-05-01T12:00:00Z",
                       "updated_at": "2024-05-01T12:00:00Z", "agent_occurrence_id": "occ"})


class BusyThreads:
    """`n` threads that each run `step(t)` without pause until the block
    ends; a failure stops its thread and is raised then."""

    def __init__(self, n):
        self.n = n
        self.stop, self.errors = threading.Event(), []

    def setup(self):
        pass

    def step(self, t):
        raise NotImplementedError

    def loop(self, t):
        try:
            while not self.stop.is_set():
                self.step(t)
        except BaseException as e:  # pragma: no cover - reported below
            self.errors.append(e)

    def __enter__(self):
        self.setup()
        self.threads = [threading.Thread(target=self.loop, args=(t,), daemon=True) for t in range(self.n)]
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(CALL_TIMEOUT)
        assert not any(t.is_alive() for t in self.threads)
        if exc[0] is None:
            assert not self.errors, self.errors


class ParentWriters(BusyThreads):
    """`n` parent threads that write tasks without pause."""

    def __init__(self, eng, n):
        super().__init__(n)
        self.eng, self.written = eng, [0] * n

    def step(self, t):
        self.eng.task_upsert(task_json(f"parent-{t}-{self.written[t] % 50}"))
        self.written[t] += 1


def test_children_forked_while_parent_threads_write_open_and_work(store, tmp_path):
    # Four parent threads write without pause while children are forked, so
    # each fork meets the parent's store work at some moment of it. Every
    # child reads a row and writes one: none waits for ever on state its
    # parent's threads left behind, and none finds the file busy for good.
    dsn, read = store
    eng = orvan_persist.Engine(dsn, "fork-key", pqc_sweep_on_init=False)
    eng.task_upsert(task_json("seed"))

    def child_work(c):
        assert json.loads(eng.task_get("seed"))["task_id"] == "seed"
        eng.task_upsert(task_json(f"child-{c}"))

    with ParentWriters(eng, 4):
        fork_in_waves(child_work, tmp_path, pause=0.002)
    table = "rozerivir_tasks" if dsn.startswith("sqlite") else "tasks"
    stored = {tid for (tid,) in read(f"SELECT task_id FROM {table} WHERE task_id LIKE 'child-%'")}
    assert stored == {f"child-{c}" for c in range(HOST_RUNS)}
    eng.task_upsert(task_json("after"))
    assert json.loads(eng.task_get("after"))["task_id"] == "after"


# Whether a child forked now may run Python's cycle collector (see HostSqlite).
_children_collect = True


def _in_child():
    if not _children_collect:
        gc.disable()


os.register_at_fork(after_in_child=_in_child)


class HostSqlite(BusyThreads):
    """`n` host threads that open a file of their own with Python's sqlite3
    module (the same libsqlite3 as the engine's), read it and close it,
    without pause.

    A child forked while one of them is between opening and closing may find
    that connection among its garbage; closing it there waits for ever on the
    lock of the host's file that the thread held at the fork. That is the
    host's own use of SQLite across a fork, which no engine can mend, so the
    children forked meanwhile collect no garbage."""

    def __init__(self, folder, n):
        super().__init__(n)
        self.files = [folder / f"host{t}.db" for t in range(n)]

    def setup(self):
        global _children_collect
        _children_collect = False
        for path in self.files:
            conn = sqlite3.connect(path)
            conn.execute("CREATE TABLE t(x)")
            conn.commit()
            conn.close()

    def __exit__(self, *exc):
        global _children_collect
        try:
            return super().__exit__(*exc)
        finally:
            _children_collect = True

    def step(self, t):
        conn = sqlite3.connect(self.files[t])
        conn.execute("SELECT count(*) FROM t").fetchall()
        conn.close()


def test_children_forked_while_host_threads_use_sqlite_on_other_files_open_and_work(store, tmp_path):
    # Each fork may meet a host thread inside SQLite (opening or closing a
    # file of its own holds SQLite's process-wide locks); every child's
    # first call opens the engine's store and reads a row all the same.
    dsn, read = store
    eng = orvan_persist.Engine(dsn, "fork-key", pqc_sweep_on_init=False)
    eng.task_upsert(task_json("seed"))

    def child_work(c):
        assert json.loads(eng.task_get("seed"))["task_id"] == "seed"

    with HostSqlite(tmp_path, 2):
        fork_in_waves(child_work, tmp_path)
    assert json.loads(eng.task_get("seed"))["task_id"] == "seed"


class HostOpenssl(BusyThreads):
    """`n` host threads that hash, derive keys, draw random bytes, make TLS
    contexts and sign with Python's own modules and with `cryptography`,
    without pause."""

    key = Ed25519PrivateKey.generate()

    def step(self, t):
        hashlib.sha256(b"host").digest()
        hashlib.new("sha3_256", b"host").digest()
        hashlib.pbkdf2_hmac("sha256", b"password", b"salt", 2)
        ssl.RAND_bytes(16)
        self.key.sign(b"host")
        if t == 0:
            ssl.create_default_context()


@pytest.fixture(params=["sqlite", "postgres", "postgres-scram"])
def openssl_store(request, tmp_path):
    """(dsn, reader) as `store`, also on a PostgreSQL cluster whose logins
    are by scram-sha-256 password: each new connection of the engine (a
    child's first) hashes and draws random bytes with the engine's OpenSSL."""
    if request.param == "sqlite":
        path = tmp_path / "ingest.db"
        return "sqlite:///" + str(path), sqlite_reader(path)
    dsn = request.getfixturevalue("scram_pg_dsn" if request.param == "postgres-scram" else "pg_dsn")
    return dsn, pg_reader(dsn)


def test_children_forked_while_host_threads_use_openssl_verify_and_ingest(openssl_store, tmp_path):
    # Each fork may meet a host thread inside OpenSSL (the host's own copy).
    # Every child registers a key (its signature is verified) and ingests a
    # trace signed with it all the same, on connections of its own. The keys
    # and batches are made before the forks: only the engine runs OpenSSL
    # in a child.
    dsn, read = openssl_store
    eng = orvan_persist.Engine(dsn, "fork-key", pqc_sweep_on_init=False)
    agents = [Agent(f"ossl-{c}", f"ossl-agent-{c}") for c in range(HOST_RUNS)]
    work = [(a.key_record_json(), body(a, f"ossl-trace-{c}")) for c, a in enumerate(agents)]

    def child_work(c):
        record, b = work[c]
        bounded(lambda: eng.put_public_key(record))
        ingest(eng, b)

    with HostOpenssl(3):
        fork_in_waves(child_work, tmp_path, pause=0.002)
    assert rows_per_trace(read) == {f"ossl-trace-{c}": 2 for c in range(HOST_RUNS)}


# Holds a task's row lock for 20 s, in a process of its own.
ROW_LOCK_HOLDER = r"""
import sys, time, psycopg2
conn = psycopg2.connect(sys.argv[1])
conn.cursor().execute("SELECT task_id FROM rozerivir.tasks WHERE task_id = 'locked' FOR UPDATE")
print("held", flush=True)
time.sleep(20)
"""


def test_a_fork_does_not_wait_for_a_call_waiting_on_the_server(pg_dsn):
    # A call waits on a row lock another session holds: the fork goes ahead
    # at once (the call holds no OpenSSL state while it waits), and the call
    # completes once the lock is let go.
    eng = orvan_persist.Engine(pg_dsn, "fork-key", pqc_sweep_on_init=False)
    eng.task_upsert(task_json("locked"))
    holder = subprocess.Popen([sys.executable, "-c", ROW_LOCK_HOLDER, pg_dsn], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        waiting = threading.Thread(target=lambda: eng.task_upsert(task_json("locked")))
        waiting.start()
        time.sleep(0.5)
        assert waiting.is_alive()
        began = time.monotonic()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        took = time.monotonic() - began
        assert os.waitpid(pid, 0)[1] == 0
        assert took < 5, took
    finally:
        holder.kill()
        holder.wait()
    waiting.join(CALL_TIMEOUT)
    assert not waiting.is_alive()


# Run in a process of its own: one engine writes without pause while other
# threads open engines on the same store and let them go, each open waiting
# its turn at the store's write lock; the forking thread ("main", or a
# thread while the main thread opens) forks a child every 50 ms, which
# leaves at once. Prints the forks made.
FORKS_BESIDE_OPENS_SCRIPT = r"""
import json, os, sys, threading, time
sys.path.insert(0, sys.argv[1])
cfg = json.loads(sys.argv[2])
import orvan_persist
from test_pool_fork import BusyThreads, ParentWriters


def open_engine():
    orvan_persist.Engine(cfg["dsn"], "fork-key", pqc_sweep_on_init=False)  # let go at once


class Openers(BusyThreads):
    def step(self, t):
        open_engine()


forked = []


def fork_every_50ms():
    for _ in range(cfg["forks"]):
        time.sleep(0.05)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        forked.append(pid)


writer = orvan_persist.Engine(cfg["dsn"], "fork-key", pqc_sweep_on_init=False)
if cfg["forker"] == "main":
    with ParentWriters(writer, 1), Openers(3):
        fork_every_50ms()
else:
    forker = threading.Thread(target=fork_every_50ms)
    with ParentWriters(writer, 1), Openers(2):
        forker.start()
        while forker.is_alive():
            open_engine()
        forker.join()
print(json.dumps({"forks": len(forked)}), flush=True)
"""


@pytest.mark.parametrize("forker", ["main", "thread"])
def test_forks_go_ahead_while_other_threads_open_engines_on_a_busy_store(dsn, tmp_path, forker):
    # Each Engine() of the openers waits for the write lock the writer keeps
    # taking; every fork finds some of them waiting. A fork holds the
    # interpreter while it waits for the engine's work, so no opener may
    # wait for the interpreter while it holds work a fork waits for.
    forks = 40
    try:
        done = subprocess.run([sys.executable, "-c", FORKS_BESIDE_OPENS_SCRIPT, str(pathlib.Path(__file__).parent),
                               json.dumps({"dsn": dsn, "forker": forker, "forks": forks})],
                              capture_output=True, text=True, timeout=CALL_TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{forks} forks not done in {CALL_TIMEOUT} s: a fork waits for ever")
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {"forks": forks}


# Run in a process of its own that has not opened an SQLite store: it has
# imported the module and made a PostgreSQL engine (or none yet). Two host
# threads open, read and close SQLite files of their own while the main
# thread forks children; each child's first SQLite open is its own engine's.
SQLITE_AFTER_FORK_SCRIPT = r"""
import json, os, signal, sys, time
sys.path.insert(0, sys.argv[1])
cfg = json.loads(sys.argv[2])
import pathlib
import orvan_persist
from test_pool_fork import HostSqlite, fork_in_waves, task_json

pg = orvan_persist.Engine(cfg["pg"], "fork-key", pqc_sweep_on_init=False) if cfg["pg"] else None
if pg is not None:
    pg.task_upsert(task_json("seed"))
folder = pathlib.Path(cfg["folder"])


def child_work(c):
    eng = orvan_persist.Engine(cfg["sqlite"], "fork-key", pqc_sweep_on_init=False)
    eng.task_upsert(task_json("child-%d" % c))
    assert json.loads(eng.task_get("child-%d" % c))["task_id"] == "child-%d" % c
    if pg is not None:
        assert json.loads(pg.task_get("seed"))["task_id"] == "seed"


with HostSqlite(folder, 2):
    fork_in_waves(child_work, folder, runs=cfg["runs"], timeout=30)
"""


@pytest.mark.parametrize("engine", ["postgres", "none"])
def test_children_of_a_process_without_sqlite_stores_open_sqlite_beside_host_threads(engine, pg_dsn, tmp_path):
    # The process has never opened an SQLite store, so only the module's
    # load can have made its forks take SQLite's process-wide locks.
    sqlite_dsn = f"sqlite:///{tmp_path / 'children.db'}"
    orvan_persist.Engine(sqlite_dsn, "fork-key", pqc_sweep_on_init=False)  # made here: the children only open it
    cfg = json.dumps({"pg": pg_dsn if engine == "postgres" else None, "sqlite": sqlite_dsn, "folder": str(tmp_path),
                      "runs": HOST_RUNS})
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", SQLITE_AFTER_FORK_SCRIPT, here, cfg], capture_output=True,
                          text=True, timeout=4 * CALL_TIMEOUT)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    stored = {r[0] for r in sqlite3.connect(tmp_path / "children.db").execute(
        "SELECT task_id FROM rozerivir_tasks WHERE task_id LIKE 'child-%'")}
    assert stored == {f"child-{c}" for c in range(HOST_RUNS)}


def test_a_forked_childs_directory_writes_get_their_post_quantum_half(dsn, keys, tmp_path):
    # With a local ML-DSA-65 key every directory write is completed after its
    # commit, in the background. A child's writes (the engine's own key row,
    # an attestation, a revocation) are completed as the parent's are, while
    # a completion of the parent's may still be running at the fork. The
    # signatures are checked here with `cryptography`.
    e = directory_engine(dsn, keys)
    e.put_public_key(key_record("other", 2))
    e.put_attestation(attestation(uid(3), "other", "other"))

    def child_work():
        assert e.register_federation_key("agent", "me", None, '{"b": 2, "a": 1}', ["signer"]) == "self"
        e.put_attestation(attestation(uid(1), "self", "other"))
        e.put_revocation(revocation(uid(2), "other", "self"))

        def completed():
            rows = [json.loads(e.lookup_public_key("self")), json.loads(e.revocations_for("other"))[0]]
            rows += [a for a in json.loads(e.list_attestations_for("other")) if a["attestation_id"] == uid(1)]
            return len(rows) == 3 and all("pqc_completed_at" in r for r in rows)

        assert wait_for(completed), "the child's rows stayed hybrid-pending"

    report = tmp_path / "child.txt"
    wait_children([fork_child(child_work, report)], [report])
    own = json.loads(e.lookup_public_key("self"))
    assert pqc_verifies(own["pubkey_ml_dsa_65_base64"], own["scrub_signature_pqc"], {"a": 1, "b": 2},
                        own["scrub_signature_classical"])
    rev = json.loads(e.revocations_for("other"))[0]
    assert pqc_verifies(own["pubkey_ml_dsa_65_base64"], rev["scrub_signature_pqc"], rev["revocation_envelope"],
                        rev["scrub_signature_classical"])
    assert wait_for(lambda: all("pqc_completed_at" in a for a in json.loads(e.list_attestations_for("other"))))
    atts = {a["attestation_id"]: a for a in json.loads(e.list_attestations_for("other"))}
    for att_id in (uid(1), uid(3)):
        att = atts[att_id]
        assert pqc_verifies(own["pubkey_ml_dsa_65_base64"], att["scrub_signature_pqc"], att["attestation_envelope"],
                            att["scrub_signature_classical"]), att_id


def test_a_scrubber_that_forks_mid_ingest_while_parent_threads_write(store, tmp_path):
    # The thread that forks is inside an ingest of the engine (its scrubber
    # runs), while other parent threads write. Each child calls the engine
    # from a thread of its own and leaves; every ingest of the parent goes on.
    dsn, read = store
    agent = Agent("fork-key")
    pids, reports = [], []
    engine_box = []

    def child_work():
        got = bounded(lambda: engine_box[0].task_get("seed"))
        assert json.loads(got)["task_id"] == "seed"

    def scrub(doc):
        reports.append(tmp_path / f"child{len(reports)}.txt")
        pids.append(fork_child(child_work, reports[-1]))
        return doc, 0

    eng = open_engine(dsn, scrub, agent)
    engine_box.append(eng)
    eng.task_upsert(task_json("seed"))
    ids = [f"scrubbed-{i}" for i in range(max(8, HOST_RUNS // 4))]
    with ParentWriters(eng, 3):
        for first in range(0, len(ids), IN_FLIGHT):
            wave = len(pids)
            for tid in ids[first:first + IN_FLIGHT]:
                ingest(eng, body(agent, tid))
            wait_children(pids[wave:], reports[wave:])
    assert len(pids) == len(ids)
    assert rows_per_trace(read) == {tid: 2 for tid in ids}


# Run as the first process of a PID namespace: P makes the engine and uses
# it, forks C and goes on (case "random": signs a message) and ends; C forks
# G once P's PID is free again, so that G has it. G holds P's state as it was
# at the fork. Case "directory": G's own directory write must be completed
# in the background as well. Case "random": G signs the same message with the
# deployment key (ECDSA, a fresh random nonce each time); its signature must
# not be P's, as it would be if G's random generator went on from P's state.
PID_REUSE_SCRIPT = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
cfg = json.loads(sys.argv[2])
from test_directory import attestation, engine, key_record, uid, wait_for


def completed(e, att_id):
    return any(a["attestation_id"] == att_id and "pqc_completed_at" in a
               for a in json.loads(e.list_attestations_for("other")))


def signed(e, who):
    with open(cfg["report"] + "." + who, "wb") as f:
        f.write(e.sign(b"one message"))


def grandchild(e, p):
    assert os.getpid() == p, f"PID {p} was not given again ({os.getpid()})"
    if cfg["case"] == "random":
        signed(e, "grandchild")
        return
    e.put_attestation(attestation(uid(1), "other", "other"))
    assert wait_for(lambda: completed(e, uid(1))), "the grandchild's attestation stayed hybrid-pending"


def run(fn, *args):
    status = 1
    try:
        fn(*args)
        status = 0
    except BaseException as exc:
        with open(cfg["report"], "a") as f:
            f.write(repr(exc) + "\n")
    os._exit(status)


def child(e, p):
    while os.getppid() == p:  # until P has ended
        pass
    try:
        while True:  # and the first process has reaped it
            os.kill(p, 0)
    except ProcessLookupError:
        pass
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(p - 1))
    g = os.fork()
    if g == 0:
        run(grandchild, e, p)
    assert os.waitpid(g, 0)[1] == 0


def parent():
    e = engine(cfg["dsn"], cfg["keys"])
    e.put_public_key(key_record("other", 2))
    e.put_attestation(attestation(uid(3), "other", "other"))
    assert wait_for(lambda: completed(e, uid(3))), "the parent's attestation stayed hybrid-pending"
    e.sign(b"before the fork")
    me = os.getpid()
    if os.fork() == 0:
        run(child, e, me)
    if cfg["case"] == "random":
        signed(e, "parent")


p = os.fork()
if p == 0:
    run(parent)
statuses = []
while True:  # P, then C once it is reparented here
    try:
        statuses.append(os.wait()[1])
    except ChildProcessError:
        break
sys.exit(0 if statuses and not any(statuses) else 1)
"""


def pid_namespace():
    """The command prefix that runs a program as the first process of a new
    PID namespace in which it may choose the next PID, or None."""
    for cmd in (["unshare", "--pid", "--fork"], ["unshare", "--user", "--map-root-user", "--pid", "--fork"]):
        try:
            probe = subprocess.run(cmd + ["sh", "-c", "echo 9 > /proc/sys/kernel/ns_last_pid"],
                                   capture_output=True, timeout=CALL_TIMEOUT)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0:
            return cmd
    return None


@pytest.mark.parametrize("case", ["directory", "random"])
def test_a_grandchild_given_a_dead_ancestors_pid_completes_its_directory_writes_and_draws_fresh_randomness(
        dsn, keys, tmp_path, case):
    ns = pid_namespace()
    if ns is None:
        pytest.skip("no PID namespace can be made here")
    report = tmp_path / "report.txt"
    cfg = json.dumps({"dsn": dsn, "keys": keys, "report": str(report), "case": case})
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run(ns + [sys.executable, "-c", PID_REUSE_SCRIPT, here, cfg], capture_output=True, text=True,
                          timeout=2 * CALL_TIMEOUT)
    assert done.returncode == 0, (report.read_text() if report.exists() else "") + done.stdout + done.stderr
    if case == "random":
        signatures = [pathlib.Path(f"{report}.{who}").read_bytes() for who in ("parent", "grandchild")]
        assert signatures[0] != signatures[1], "the grandchild drew the random bytes its dead ancestor drew"


def remove_file(path, tmp_path):
    os.remove(path)


def put_another_store(path, tmp_path):
    other = tmp_path / "other.db"
    orvan_persist.Engine(f"sqlite:///{other}", "fork-key", pqc_sweep_on_init=False).task_upsert(task_json("seed"))
    os.replace(other, path)


def put_a_file_that_is_no_database(path, tmp_path):
    other = tmp_path / "other.db"
    other.write_bytes(b"not a database\n" * 512)
    os.replace(other, path)


@pytest.mark.parametrize("change, detail", [
    (remove_file, "was removed after the store was opened"),
    (put_another_store, "is another file than the one the store was opened on"),
    (put_a_file_that_is_no_database, "is another file than the one the store was opened on"),
])
def test_a_reopen_after_a_fork_that_cannot_work_is_permanent(sqlite_dsn, tmp_path, change, detail):
    # Every fork closes the store's connection, and the next call of each
    # process opens it again: on the file the store was opened on, or not at
    # all. No retry brings that file back.
    eng = orvan_persist.Engine(sqlite_dsn, "fork-key", pqc_sweep_on_init=False)
    eng.task_upsert(task_json("seed"))
    change(sqlite_dsn.removeprefix("sqlite:///"), tmp_path)

    def refused():
        with pytest.raises(orvan_persist.Permanent, match=detail):
            eng.task_get("seed")

    report = tmp_path / "child.txt"
    wait_children([fork_child(refused, report)], [report])
    refused()
