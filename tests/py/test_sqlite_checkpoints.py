"""SQLite file stores move their write-ahead log into the database file on a
background thread: a commit does not wait for the checkpoint, the log stays
bounded (whichever processes and engines write to the file), a reader that
holds the log back costs commits nothing, nothing is lost, and a forked child
can drop its copy of the engine."""
import json
import os
import pathlib
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

import pytest

import orvan_persist

from test_directory import wait_for
from test_ingest import SIGNING_KEY_ID, Agent, batch

PAGE = 4096
# The log's bound (10,000 pages) and what a few commits past it, or a
# checkpoint another connection runs meanwhile, may add.
LOG_BOUND = (10_000 + 4 * 1_600) * (PAGE + 24)


def task_json(task_id):
    return json.dumps({"task_id": task_id, "channel_id": "c", "description": "d", "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})


def big_batch(agent, prefix, traces=4, components=10, text_bytes=150_000):
    """About traces * components * text_bytes bytes of event rows in one batch."""
    filler = "x" * text_bytes
    return batch([agent.trace(f"{prefix}-{t}", "2.7.0", [{"n": i, "text": filler} for i in range(components)])
                  for t in range(traces)])


def test_a_large_commit_reaches_the_database_file_without_another_write(tmp_path):
    path = tmp_path / "store.db"
    agent = Agent("ckpt-key")
    eng = orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
    eng.put_public_key(agent.key_record_json())
    before = os.path.getsize(path)
    # About 1,500 pages: more than the background threshold, far less than
    # the size at which a commit would checkpoint by itself.
    assert eng.receive_and_persist(big_batch(agent, "one"))["trace_events_inserted"] == 40
    # The file alone (as a reader that ignores the log would see it) comes to
    # hold the rows. Until the checkpoint has finished it is partly written
    # (such a reader may find it malformed), so it is read until it is whole.
    def rows_in_file():
        try:
            with sqlite3.connect(f"file:{path}?immutable=1", uri=True) as c:
                return c.execute("SELECT count(*) FROM trace_events").fetchone()[0]
        except sqlite3.DatabaseError:
            return None
    assert wait_for(lambda: rows_in_file() == 40, timeout=60), (before, os.path.getsize(path), rows_in_file())
    assert os.path.getsize(path) >= before + 1000 * PAGE
    del eng


def test_many_commits_keep_the_log_bounded_and_every_row(tmp_path):
    path = tmp_path / "store.db"
    agent = Agent("ckpt-key")
    eng = orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
    eng.put_public_key(agent.key_record_json())
    reader = sqlite3.connect(path, isolation_level=None)
    largest_wal = 0
    for n in range(12):  # about 70 MB in all, 6 MB a commit
        assert eng.receive_and_persist(big_batch(agent, f"b{n}"))["trace_events_inserted"] == 40
        assert reader.execute("SELECT count(*) FROM trace_events").fetchone()[0] == 40 * (n + 1)
        largest_wal = max(largest_wal, os.path.getsize(f"{path}-wal"))
    reader.close()
    # The log stays near the bound at which a commit checkpoints by itself
    # (10,000 pages), whether or not the background thread keeps up: a
    # checkpoint that a reader cut short can leave it a few commits more.
    assert largest_wal <= LOG_BOUND, largest_wal
    del eng
    with sqlite3.connect(path) as c:
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert c.execute("SELECT count(*) FROM trace_events").fetchone()[0] == 480
        assert c.execute("SELECT count(DISTINCT trace_id) FROM trace_events").fetchone()[0] == 48


def test_small_commits_from_several_threads_keep_the_log_bounded(tmp_path):
    # Commits that follow each other without pause keep waking the background
    # thread, so one of its checkpoints is nearly always running: the log
    # still stays near the bound at which a commit checkpoints by itself.
    path = tmp_path / "store.db"
    eng = orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
    largest_wal, errors = [0], []

    def write(t):
        try:
            for i in range(12_000):
                eng.task_upsert(task_json(f"w{t}-{i % 200}"))
                if i % 500 == 0:
                    largest_wal[0] = max(largest_wal[0], os.path.getsize(f"{path}-wal"))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=write, args=(t,)) for t in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and not any(t.is_alive() for t in threads), errors
    largest = max(largest_wal[0], os.path.getsize(f"{path}-wal"))
    assert largest <= LOG_BOUND, largest
    del eng
    with sqlite3.connect(path) as c:
        assert c.execute("SELECT count(*) FROM rozerivir_tasks").fetchone()[0] == 400


# A writer process: its engines (one writer thread each) commit without pause
# from the moment a line arrives on stdin until the given number of seconds
# has passed; prints, as JSON, how many commits each engine saw returned and
# the error that ended an engine's writes, if any.
WRITER = """
import json, os, sys, threading, time
import orvan_persist
path, key, engines, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
engs = [orvan_persist.Engine("sqlite:///" + path, key) for _ in range(engines)]
task = {"channel_id": "c", "description": "d", "status": "pending", "created_at": "2024-05-01T12:00:00Z",
        "updated_at": "2024-05-01T12:00:00Z", "agent_occurrence_id": "occ"}
counts = [0] * engines
errors = [None] * engines
def write(e):
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            engs[e].task_upsert(json.dumps(dict(task, task_id="p%d-%d-%d" % (os.getpid(), e, counts[e] % 200))))
            counts[e] += 1
    except BaseException as exc:
        errors[e] = repr(exc)
print("ready", flush=True)
sys.stdin.readline()
threads = [threading.Thread(target=write, args=(e,)) for e in range(engines)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps({"commits": counts, "errors": errors}), flush=True)
"""


@pytest.fixture(scope="module")
def slow_sync(tmp_path_factory):
    """A library that, preloaded, makes fsync and fdatasync 2 ms slower (a
    network or spinning disk): checkpoints then take long while commits go on."""
    folder = tmp_path_factory.mktemp("slow-sync")
    lib = folder / "slow_sync.so"
    src = pathlib.Path(__file__).with_name("slow_sync.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(lib), str(src), "-ldl"], check=True)
    return str(lib)


@pytest.mark.parametrize("processes, engines", [(3, 1), (1, 2)], ids=["three-processes", "two-engines-one-process"])
def test_writers_in_several_processes_or_engines_keep_the_log_bounded(tmp_path, slow_sync, processes, engines):
    # Each engine's checkpoints compete with the others' for the one log: the
    # bound is the file's, kept whichever connection wrote the log. Slow syncs
    # make every checkpoint long, as a busy or network disk does, so that
    # writers keep committing while one runs.
    path = tmp_path / "store.db"
    orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)  # migrated once, before the writers race
    env = dict(os.environ, LD_PRELOAD=slow_sync)
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(path), SIGNING_KEY_ID, str(engines), "3"], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
               for _ in range(processes)]
    try:
        for w in writers:
            assert w.stdout.readline() == "ready\n"
        for w in writers:
            w.stdin.write("go\n")
            w.stdin.flush()
        largest = 0
        while any(w.poll() is None for w in writers):
            if os.path.exists(f"{path}-wal"):
                largest = max(largest, os.path.getsize(f"{path}-wal"))
            time.sleep(0.01)
        reports = [json.loads(w.stdout.read()) for w in writers]
        assert all(w.returncode == 0 for w in writers)
    finally:
        for w in writers:
            if w.poll() is None:
                w.kill()
            w.wait()
    assert not any(e for r in reports for e in r["errors"]), reports
    assert largest <= LOG_BOUND, (largest, reports)
    # Every returned commit is stored. How many each engine gets in depends on
    # the machine: SQLite's writers wait for the lock by polling, so on a busy
    # machine one engine may commit little while the others go on.
    with sqlite3.connect(path) as c:
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert c.execute("SELECT count(*) FROM rozerivir_tasks").fetchone()[0] == \
            sum(min(n, 200) for r in reports for n in r["commits"]), reports


@pytest.mark.parametrize("begins", ["idle", "behind"])
def test_a_reader_holding_the_log_back_costs_commits_nothing_and_the_log_shrinks_after_it(tmp_path, begins):
    # A host reader keeps one read transaction open: begun on an idle store
    # (it reads the database file alone, so nothing can be copied from the
    # log) or while the log holds commits (nothing past them can be). The log
    # grows past its bound for as long as the reader stays; commits go on at
    # the pace they had before it, never walking a log they cannot copy; once
    # the reader has gone, the log is moved and its file cut back to the bound.
    path = tmp_path / "store.db"
    eng = orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
    eng.task_upsert(task_json("first"))
    with sqlite3.connect(path) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    if begins == "behind":
        for i in range(300):
            eng.task_upsert(task_json(f"before-{i}"))
    reader = sqlite3.connect(path, isolation_level=None)
    reader.execute("BEGIN")
    seen = reader.execute("SELECT count(*) FROM rozerivir_tasks").fetchone()[0]

    def commit_times(n, prefix):
        times = []
        for i in range(n):
            t0 = time.perf_counter()
            eng.task_upsert(task_json(f"{prefix}-{i % 500}"))
            times.append(time.perf_counter() - t0)
        return times

    before = commit_times(2_000, "a")  # well below the bound
    while os.path.getsize(f"{path}-wal") < 2 * 10_000 * (PAGE + 24):
        commit_times(500, "b")
    past = commit_times(2_000, "c")  # the log at twice its bound and growing
    # Medians of many commits, so the machine's load spreads over both alike:
    # a commit that walks the log it cannot copy is many times slower.
    assert statistics.median(past) < 3 * statistics.median(before), (statistics.median(before),
                                                                      statistics.median(past))
    assert reader.execute("SELECT count(*) FROM rozerivir_tasks").fetchone()[0] == seen
    reader.rollback()
    reader.close()
    n = [0]

    def back_within_bound():
        commit_times(200, f"after-{n[0]}")
        n[0] += 1
        return os.path.getsize(f"{path}-wal") <= LOG_BOUND

    assert wait_for(back_within_bound, timeout=30), os.path.getsize(f"{path}-wal")
    del eng
    with sqlite3.connect(path) as c:
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"


def test_a_forked_child_drops_its_engine_and_the_parent_goes_on(tmp_path):
    path = tmp_path / "store.db"
    agent = Agent("ckpt-key")
    eng = orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
    eng.put_public_key(agent.key_record_json())
    eng.receive_and_persist(big_batch(agent, "before"))
    pid = os.fork()
    if pid == 0:  # the child never touches the store: it only lets go of it
        try:
            del eng
            os._exit(0)
        except BaseException:  # pragma: no cover - reported through the exit code
            os._exit(1)
    reaped = []

    def child_ended():
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            reaped.append(status)
        return bool(done)

    if not wait_for(child_ended, timeout=60):
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        raise AssertionError("the child hung while dropping its engine")
    assert os.WIFEXITED(reaped[0]) and os.WEXITSTATUS(reaped[0]) == 0
    assert eng.receive_and_persist(big_batch(agent, "after"))["trace_events_inserted"] == 40
    del eng
    with sqlite3.connect(path) as c:
        assert c.execute("SELECT count(*) FROM trace_events").fetchone()[0] == 80


# Runs with syncs made slow: writes past the background checkpoint's
# threshold, forks while that checkpoint syncs, and prints what the child
# found (descriptors of the log it inherited, then its own calls) and the
# parent's call after the fork.
FORK_DURING_CHECKPOINT = r"""
import json, os, sys, time
import orvan_persist
path = sys.argv[1]
eng = orvan_persist.Engine("sqlite:///" + path, sys.argv[2])
task = {"channel_id": "c", "status": "pending", "created_at": "2024-05-01T12:00:00Z",
        "updated_at": "2024-05-01T12:00:00Z", "agent_occurrence_id": "occ"}
for i in range(12):  # about 1,500 pages of log: the thread starts a checkpoint
    eng.task_upsert(json.dumps(dict(task, task_id=f"big-{i}", description="x" * 500_000)))
time.sleep(0.05)
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    seen = {"inherited": 0}
    for fd in os.listdir("/proc/self/fd"):
        try:
            seen["inherited"] += os.readlink(f"/proc/self/fd/{fd}").startswith(path + "-")
        except OSError:
            pass
    eng.task_upsert(json.dumps(dict(task, task_id="child", description="d")))
    seen["child"] = json.loads(eng.task_get("big-3"))["task_id"]
    os.write(write, json.dumps(seen).encode())
    os._exit(0)
os.close(write)
_, status = os.waitpid(pid, 0)
seen = json.loads(os.read(read, 65536) or b"{}")
eng.task_upsert(json.dumps(dict(task, task_id="parent", description="d")))
seen["status"] = status
print(json.dumps(seen))
"""


def test_a_fork_during_a_slow_background_checkpoint_hands_the_child_nothing_of_it(tmp_path, slow_sync):
    # The fork waits for the thread's checkpoint, cut short where it can be
    # (a sync under way ends first), and closes its connection: the child
    # holds nothing of the store's files, and every process's calls work.
    path = tmp_path / "store.db"
    done = subprocess.run([sys.executable, "-c", FORK_DURING_CHECKPOINT, str(path), SIGNING_KEY_ID],
                          env=dict(os.environ, LD_PRELOAD=slow_sync, ORVAN_SLOW_SYNC_MS="100"), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads(done.stdout) == {"inherited": 0, "child": "big-3", "status": 0}
    with sqlite3.connect(path) as c:
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert c.execute("SELECT count(*) FROM rozerivir_tasks").fetchone()[0] == 14


# Runs with syncs of 3 s: writes past the background checkpoint's threshold,
# releases the engine while that checkpoint syncs the log (the release stops
# waiting for it after 5 s and leaves the thread to end by itself), then
# forks at once ("fork"), or not ("no-fork": waits until the thread has
# closed its connection, the file's last). Prints whether the log was still
# beside the file when the fork returned, and at the end.
RELEASE_THEN_FORK = r"""
import json, os, sys, time
import orvan_persist
path, how = sys.argv[1], sys.argv[3]
eng = orvan_persist.Engine("sqlite:///" + path, sys.argv[2], pqc_sweep_on_init=False)
task = {"channel_id": "c", "status": "pending", "created_at": "2024-05-01T12:00:00Z",
        "updated_at": "2024-05-01T12:00:00Z", "agent_occurrence_id": "occ"}
for i in range(12):  # about 1,500 pages of log: the thread starts a checkpoint
    eng.task_upsert(json.dumps(dict(task, task_id=f"big-{i}", description="x" * 500_000)))
time.sleep(0.05)
del eng
seen = {}
if how == "fork":
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    seen["log after the fork"] = os.path.exists(path + "-wal") and os.path.getsize(path + "-wal") > 0
    os.waitpid(pid, 0)
else:
    deadline = time.monotonic() + 30
    while os.path.exists(path + "-wal") and time.monotonic() < deadline:
        time.sleep(0.05)
seen["log at the end"] = os.path.exists(path + "-wal")
print(json.dumps(seen))
"""


@pytest.mark.parametrize("how", ["fork", "no-fork"])
def test_a_fork_right_after_a_release_waits_for_the_sync_under_way_only(tmp_path, slow_sync, how):
    # The released engine's checkpoint thread, left running, holds the
    # file's last connection: closed, it would move the whole log into the
    # file first (two more slow syncs). A fork waiting for it cuts that
    # short: the thread closes without it, the log stays for the next
    # opener, which reads every row from it. Without a fork the last
    # connection still moves the log into the file and removes it.
    path = tmp_path / "store.db"
    orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID, pqc_sweep_on_init=False)  # made, syncs fast
    done = subprocess.run([sys.executable, "-c", RELEASE_THEN_FORK, str(path), SIGNING_KEY_ID, how],
                          env=dict(os.environ, LD_PRELOAD=slow_sync, ORVAN_SLOW_SYNC_MS="3000"), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    seen = json.loads(done.stdout)
    if how == "fork":
        assert seen == {"log after the fork": True, "log at the end": True}
    else:
        assert seen == {"log at the end": False}
    eng = orvan_persist.Engine(f"sqlite:///{path}", SIGNING_KEY_ID, pqc_sweep_on_init=False)
    assert all(eng.task_get(f"big-{i}") is not None for i in range(12))
    del eng
    with sqlite3.connect(path) as c:
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert c.execute("SELECT count(*) FROM rozerivir_tasks").fetchone()[0] == 12
