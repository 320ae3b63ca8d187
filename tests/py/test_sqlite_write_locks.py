"""SQLite transactions that may write take the write lock first, so engines
and other programs in several processes on one file wait for each other
instead of failing when a lock upgrade is refused; openers of one file race
neither its settings nor its migrations."""
import json
import multiprocessing as mp
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import orvan_persist as o
import test_pool_concurrency as families
from test_ingest import Agent, batch
from test_schema import migration_scripts

PROCESSES = 4
ROUNDS = 40


def _delete_rounds(dsn, worker, start, out):
    engine = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    start.wait()
    failures = []
    for n in range(ROUNDS):
        try:
            engine.delete_traces_for_agent(f"agent-{worker}-{n % 3}", "key", False)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append(f"{type(e).__name__}: {e}")
    out.put(failures)


def _insert_rounds(path, start, out):
    c = sqlite3.connect(path, isolation_level=None, timeout=30)
    start.wait()
    failures = []
    try:
        for n in range(ROUNDS * 4):
            c.execute("INSERT INTO trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, "
                      "signing_key_id, trace_level, payload) VALUES (?, 'th', 'THOUGHT_START', "
                      "'2026-01-01T00:00:00Z', ?, 'key', 'generic', '{}')",
                      (f"t{n}", f"agent-{n % PROCESSES}-{n % 3}"))
    except Exception as e:  # noqa: BLE001
        failures.append(f"insert: {e}")
    c.close()
    out.put(failures)


def test_deletions_from_several_processes_never_fail_on_the_lock(tmp_path):
    path = str(tmp_path / "shared.db")
    dsn = f"sqlite:///{path}"
    o.Engine(dsn, "k", pqc_sweep_on_init=False)  # schema in place before the race
    ctx = mp.get_context("spawn")
    start = ctx.Barrier(PROCESSES + 1)
    out = ctx.Queue()
    procs = [ctx.Process(target=_delete_rounds, args=(dsn, w, start, out)) for w in range(PROCESSES)]
    procs.append(ctx.Process(target=_insert_rounds, args=(path, start, out)))
    for p in procs:
        p.start()
    results = [out.get(timeout=300) for _ in procs]
    for p in procs:
        p.join(timeout=60)
    assert [f for r in results for f in r] == []
    assert all(p.exitcode == 0 for p in procs)


# ------------------------------------------------- another program writing

# Commits one small transaction after another into a table of its own, each
# holding the write lock for a moment, until it is stopped.
_OTHER_WRITER = r"""
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
c.execute("PRAGMA synchronous = NORMAL")
c.execute("CREATE TABLE IF NOT EXISTS other_writer (n INTEGER)")
print("ready", flush=True)
n = 0
while True:
    c.execute("BEGIN IMMEDIATE")
    c.executemany("INSERT INTO other_writer VALUES (?)", ((n * 100 + k,) for k in range(100)))
    c.execute("COMMIT")
    n += 1
    time.sleep(0.0005)
"""


@pytest.fixture
def other_writer():
    procs = []

    def start(path):
        p = subprocess.Popen([sys.executable, "-c", _OTHER_WRITER, str(path)], stdout=subprocess.PIPE, text=True)
        procs.append(p)
        assert p.stdout.readline().strip() == "ready"
        return p

    yield start
    for p in procs:
        p.kill()
        p.wait()


def _ingest(engine, agent, i):
    trace = agent.trace(f"tr-{i}", "2.7.0", [{"a": i}, {"b": 2}])
    assert engine.receive_and_persist(batch([trace]))["trace_events_inserted"] == 2


# One call per family that writes on SQLite; (setup, call) as in the
# PostgreSQL pool test.
WRITE_PATHS = {
    "ingest receive_and_persist": (families._ingest_setup, _ingest),
    "read set_features": families.CASES["read set_features"],
    "directory put_public_key": families.CASES["directory put_public_key"],
    "keytrust register_public_key": families.CASES["keytrust register_public_key"],
    "traces delete_traces_for_agent": families.CASES["traces delete_traces_for_agent"],
    "outbound enqueue_outbound": families.CASES["outbound enqueue_outbound"],
    "secrets secrets_rotate_master_key": families.CASES["secrets secrets_rotate_master_key"],
    "graph rozoravidu_upsert_node": families.CASES["graph rozoravidu_upsert_node"],
    "audit audit_record_entry": families.CASES["audit audit_record_entry"],
    "grants grant_trust": families.CASES["grants grant_trust"],
    "telemetry telemetry_record_metric": families.CASES["telemetry telemetry_record_metric"],
    "incident incident_record": families.CASES["incident incident_record"],
    "tasks task_try_claim_shared": families.CASES["tasks task_try_claim_shared"],
}
CALLS = 30


@pytest.mark.parametrize("name", [pytest.param(n, id=n.replace(" ", "-")) for n in WRITE_PATHS])
def test_writes_wait_for_another_process_writing_the_file(name, tmp_path, other_writer):
    setup, call = WRITE_PATHS[name]
    path = tmp_path / "shared.db"
    dsn = f"sqlite:///{path}"
    engine = families._engine(dsn, tmp_path)
    ctx = setup(engine, dsn)
    writer = other_writer(path)
    failures = []
    for i in range(CALLS):
        try:
            call(engine, ctx, i)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append(f"{i}: {type(e).__name__}: {e}")
    assert writer.poll() is None, "the other writer stopped"
    assert failures == []


def _ingest_batches(dsn, worker, count, start, out):
    agent = Agent(f"key-{worker}", agent_id_hash=f"agent-{worker}")
    engine = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    engine.put_public_key(agent.key_record_json())
    start.wait()
    failures = []
    for n in range(count):
        trace = agent.trace(f"w{worker}-{n}", "2.7.0", [{"n": n}, {"w": worker}, {"x": "y" * 200}])
        try:
            engine.receive_and_persist(batch([trace]))
        except Exception as e:  # noqa: BLE001
            failures.append(f"{type(e).__name__}: {e}")
    out.put(failures)


def test_two_engines_ingesting_into_one_file_store_every_batch(tmp_path):
    path = tmp_path / "shared.db"
    dsn = f"sqlite:///{path}"
    o.Engine(dsn, "k", pqc_sweep_on_init=False)
    ctx = mp.get_context("spawn")
    start = ctx.Barrier(2)
    out = ctx.Queue()
    count = 60
    procs = [ctx.Process(target=_ingest_batches, args=(dsn, w, count, start, out)) for w in range(2)]
    for p in procs:
        p.start()
    results = [out.get(timeout=300) for _ in procs]
    for p in procs:
        p.join(timeout=60)
    assert [f for r in results for f in r] == []
    with sqlite3.connect(path) as c:
        assert c.execute("SELECT count(*) FROM trace_events").fetchone()[0] == 2 * count * 3


# ------------------------------------------------------ openers of one file

OPENERS = 6


def _open_rounds(dsns, start, out):
    failures = []
    for dsn in dsns:
        start.wait()
        try:
            o.Engine(dsn, "k", pqc_sweep_on_init=False)
        except Exception as e:  # noqa: BLE001
            failures.append(f"{dsn}: {type(e).__name__}: {e}")
    out.put(failures)


def test_processes_opening_one_file_at_once_all_open_it_and_migrate_it_once(tmp_path):
    # Rounds on a file that does not exist yet, and on an empty file already
    # in WAL mode (whose openers skip the switch and meet in the migrations).
    paths = []
    for r in range(3):
        paths.append(tmp_path / f"new-{r}.db")
        wal = tmp_path / f"wal-{r}.db"
        with sqlite3.connect(wal) as c:
            assert c.execute("PRAGMA journal_mode = WAL").fetchone()[0] == "wal"
        paths.append(wal)
    dsns = [f"sqlite:///{p}" for p in paths]
    ctx = mp.get_context("spawn")
    start = ctx.Barrier(OPENERS)
    out = ctx.Queue()
    procs = [ctx.Process(target=_open_rounds, args=(dsns, start, out)) for _ in range(OPENERS)]
    for p in procs:
        p.start()
    results = [out.get(timeout=300) for _ in procs]
    for p in procs:
        p.join(timeout=60)
    assert [f for r in results for f in r] == []
    for p in paths:
        with sqlite3.connect(p) as c:
            rows = c.execute("SELECT version FROM orvan_persist_schema_history ORDER BY version").fetchall()
            assert [v for (v,) in rows] == [v for v, _, _ in migration_scripts("sqlite")], p
            assert c.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
            assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"


# Runs in a process of its own: opens the store, says "ready", and once told
# the file's write lock is held elsewhere, writes on the main thread under a
# storm of signals (a handler that does nothing, every millisecond) while
# three more threads of the same engine queue behind it; prints each write's
# outcome and how long it took.
_STORM_WRITES = r"""
import json, signal, sys, threading, time
import orvan_persist as o
eng = o.Engine("sqlite:///" + sys.argv[1], "storm-key", pqc_sweep_on_init=False)
def write(name, after=0.0):
    time.sleep(after)
    began = time.monotonic()
    try:
        eng.task_upsert(json.dumps({"task_id": name, "channel_id": "c", "description": "d", "status": "pending",
                                    "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                                    "agent_occurrence_id": "occ"}))
        seen = "ok"
    except Exception as e:
        seen = f"{type(e).__name__}: {e}"
    results.append([name, seen, time.monotonic() - began])
results = []
print("ready", flush=True)
sys.stdin.readline()
signal.signal(signal.SIGALRM, lambda *_: None)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
queued = [threading.Thread(target=write, args=(f"queued-{i}", 0.2)) for i in range(3)]
for t in queued:
    t.start()
write("signalled")
for t in queued:
    t.join()
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps(results))
"""
HELD = 2.5  # seconds the other connection holds the write lock


def test_a_write_waits_out_a_lock_held_elsewhere_by_the_clock_under_a_signal_storm(tmp_path):
    # SQLite's own busy timeout counts the pauses it plans, and a signal
    # every millisecond made its 30 s into about 0.3 s. The writes here wait
    # for the holder by the clock and all succeed once it lets go, the
    # threads queued behind the first one no later than it (give or take).
    path = tmp_path / "storm.db"
    writer = subprocess.Popen([sys.executable, "-c", _STORM_WRITES, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready"
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        writer.stdin.write("go\n")
        writer.stdin.flush()
        time.sleep(HELD)
        holder.rollback()
        holder.close()
        results = json.loads(writer.stdout.readline())
    finally:
        writer.kill()
        writer.wait()
    assert sorted(name for name, seen, _ in results if seen == "ok") == \
        ["queued-0", "queued-1", "queued-2", "signalled"], results
    took = {name: seconds for name, _, seconds in results}
    assert took["signalled"] > HELD - 0.5, results
    assert max(took.values()) < HELD + 1.5, results
    with sqlite3.connect(path) as c:
        assert c.execute("SELECT count(*) FROM rozerivir_tasks").fetchone() == (4,)


# Runs in a process of its own, under a storm of signals (a handler that
# does nothing, every millisecond): for each line read, two threads of the
# engine write in a loop, each call made again at once when it fails, while
# the main thread sends a batch of four traces under four keys (a call of
# several steps: each trace's key, the events, their features). Prints the
# batch's outcome and time, then, once the writers have stopped, every
# writer call's.
_CALL_BOUND = r"""
import json, signal, sys, threading, time
sys.path.insert(0, sys.argv[2])
import orvan_persist as o
from test_ingest import Agent, batch
eng = o.Engine("sqlite:///" + sys.argv[1], "calls-key", pqc_sweep_on_init=False)
agents = [Agent(f"key-{k}", agent_id_hash=f"agent-{k}") for k in range(4)]
for a in agents:
    eng.put_public_key(a.key_record_json())
def timed(fn):
    began = time.monotonic()
    try:
        fn()
        seen = "ok"
    except Exception as e:
        seen = f"{type(e).__name__}: {e}"
    return [seen, time.monotonic() - began]
def task(name):
    return json.dumps({"task_id": name, "channel_id": "c", "description": "d", "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})
def writer(name, stop, calls):
    n = 0
    while not stop.is_set():
        calls.append(timed(lambda: eng.task_upsert(task(f"{name}-{n}"))))
        n += 1
print("ready", flush=True)
signal.signal(signal.SIGALRM, lambda *_: None)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
for tag in iter(sys.stdin.readline, ""):
    tag = tag.strip()
    stop, calls = threading.Event(), []
    writers = [threading.Thread(target=writer, args=(f"{tag}-w{i}", stop, calls)) for i in range(2)]
    for t in writers:
        t.start()
    time.sleep(0.3)
    traces = [a.trace(f"{tag}-{k}", "2.7.0", [{"k": k}, {"b": 2}]) for k, a in enumerate(agents)]
    print(json.dumps(timed(lambda: eng.receive_and_persist(batch(traces)))), flush=True)
    stop.set()
    for t in writers:
        t.join()
    print(json.dumps(calls), flush=True)
"""
CALL_BOUND = 30.0  # seconds a call waits for the store in all


def _bounded_child(script, *args):
    """A child running `script` (the leader of a process group of its own,
    killed whole if it still runs after 240 s) and the timer that kills it."""
    proc = subprocess.Popen([sys.executable, "-c", script, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, start_new_session=True)
    killer = threading.Timer(240, os.killpg, (proc.pid, signal.SIGKILL))
    killer.start()
    return proc, killer


def test_a_call_of_several_steps_waits_once_beside_retrying_threads_under_a_signal_storm(tmp_path):
    # Another connection holds the write lock past the bound: the batch,
    # queued step after step behind the writers' calls, fails (busy) at
    # the bound after it began, not a bound per step nor per thread ahead of
    # it, and so does every writer call, however often the others retry.
    # Then, the lock let go within the bound, the batch and every writer
    # call succeed.
    path = tmp_path / "calls.db"
    proc, killer = _bounded_child(_CALL_BOUND, str(path), os.path.dirname(__file__))
    try:
        assert proc.stdout.readline().strip() == "ready"
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        proc.stdin.write("held\n")
        proc.stdin.flush()
        held = json.loads(proc.stdout.readline())
        holder.rollback()  # the writers' last calls end
        held_writers = json.loads(proc.stdout.readline())
        holder.execute("BEGIN IMMEDIATE")
        proc.stdin.write("freed\n")
        proc.stdin.flush()
        time.sleep(HELD)
        holder.rollback()
        holder.close()
        freed = json.loads(proc.stdout.readline())
        freed_writers = json.loads(proc.stdout.readline())
    finally:
        killer.cancel()
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    seen, took = held
    assert seen == "RuntimeError: store_backend", held  # the ingest family's backend token
    assert CALL_BOUND - 1 < took < CALL_BOUND + 8, held
    # Every writer call that ended while the lock was held failed at its
    # own bound, none later.
    assert any(s.startswith("Transient") for s, _ in held_writers), held_writers
    assert all(s == "ok" or (s.startswith("Transient") and "database is locked" in s)
               for s, _ in held_writers), held_writers
    assert max(t for _, t in held_writers) < CALL_BOUND + 8, held_writers
    assert freed[0] == "ok" and HELD / 2 < freed[1] < HELD + 8, freed
    assert [s for s, _ in freed_writers if s != "ok"] == [], freed_writers
    with sqlite3.connect(path) as c:
        stored = dict(c.execute("SELECT substr(trace_id, 1, instr(trace_id, '-') - 1), count(*) FROM trace_events "
                                "GROUP BY 1").fetchall())
        tasks = c.execute("SELECT count(*) FROM rozerivir_tasks WHERE task_id LIKE 'freed-%'").fetchone()[0]
    assert stored == {"freed": 8}
    assert tasks == len(freed_writers)


# The engine writes, then forks, so its next calls open the store's
# connection again; another process holds the file in exclusive locking
# mode, which refuses those connections' settings at once (no busy wait).
# Three threads call at once; prints each call's outcome and time.
_REOPEN_BOUND = r"""
import json, os, sys, threading, time
import orvan_persist as o
eng = o.Engine("sqlite:///" + sys.argv[1], "calls-key", pqc_sweep_on_init=False)
def task(name):
    return json.dumps({"task_id": name, "channel_id": "c", "description": "d", "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})
eng.task_upsert(task("before"))
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
print("ready", flush=True)
sys.stdin.readline()
seen = {}
def call(i):
    began = time.monotonic()
    try:
        eng.task_upsert(task(f"t{i}"))
        seen[i] = ["ok", time.monotonic() - began]
    except Exception as e:
        seen[i] = [f"{type(e).__name__}: {e}", time.monotonic() - began]
threads = [threading.Thread(target=call, args=(i,)) for i in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(seen), flush=True)
"""


def test_calls_that_open_the_connection_again_after_a_fork_wait_once(tmp_path):
    path = tmp_path / "reopen.db"
    proc, killer = _bounded_child(_REOPEN_BOUND, str(path))
    try:
        assert proc.stdout.readline().strip() == "ready"
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("PRAGMA locking_mode=EXCLUSIVE")
        holder.execute("BEGIN IMMEDIATE")
        holder.execute("DELETE FROM rozerivir_tasks WHERE 0")
        holder.execute("COMMIT")
        holder.execute("SELECT count(*) FROM rozerivir_tasks").fetchall()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        seen = json.loads(proc.stdout.readline())
        holder.close()
    finally:
        killer.cancel()
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    # Each call waits for the store once, whatever the others do: queued
    # behind a thread retrying the connection's settings, it fails at its
    # own bound, not that thread's bound later.
    assert all(s.startswith("Transient") and "locked" in s for s, _ in seen.values()), seen
    assert all(CALL_BOUND - 1 < t < CALL_BOUND + 8 for _, t in seen.values()), seen
