"""A pre-forking server: the Engine is made (and used) in the parent, then
forked children call the Engine they inherited while the parent keeps
calling it. Every call of every process succeeds, every row is stored once,
and nothing waits for ever: each child and each parent call is bounded by a
timeout. Children leave through os._exit, reporting through their exit
status and a file."""
import json
import os
import sqlite3
import signal
import subprocess
import sys
import threading
import time
import traceback

import pytest

import orvan_persist

from test_ingest import Agent, batch, open_engine, store  # noqa: F401  (store: fixture)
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

        def read(sql):
            with sqlite3.connect(path) as c:
                return c.execute(sql).fetchall()

        def hold():
            # From another process: a lock this process's SQLite held at
            # the fork would stay held, as this process saw it, in the
            # child's view of the file for good.
            locker = subprocess.Popen(
                [sys.executable, "-c", "import sqlite3, sys\n"
                 "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                 "c.execute('BEGIN IMMEDIATE')\n"
                 "print('locked', flush=True)\n"
                 "sys.stdin.readline()\n", str(path)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert locker.stdout.readline() == "locked\n"

            def release():
                # A line, not the end of input: a forked child holds the
                # pipe open too.
                locker.stdin.write("\n")
                locker.stdin.close()
                locker.wait(CALL_TIMEOUT)
            # SQLite shows no outward sign of a waiting writer.
            return (lambda: time.sleep(0.5)), release
        return "sqlite:///" + str(path), read, "rozoravidu_telemetry_metrics", hold
    import psycopg2

    dsn = request.getfixturevalue("pg_dsn")

    def read(sql):
        with psycopg2.connect(dsn) as c, c.cursor() as cur:
            cur.execute("SET search_path TO rozerivir")
            cur.execute(sql)
            return cur.fetchall()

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
    # waiting on a lock taken outside the engine, when the child is forked.
    # The child's calls go through, and so does the parent's once the lock goes.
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
