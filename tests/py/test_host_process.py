"""The engine as a guest of its host process: interpreter exit with calls in
flight, and engines caught in reference cycles."""
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import orvan_persist as o
from rawdb import RawDb
from test_directory import keys  # noqa: F401  (fixture)

EXIT_RUNS = 3
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Daemon threads read, write, fail (a refused write) and ingest through a
# host scrubber (host code running under the engine's frames) on one engine;
# the main thread returns while they are inside calls.  Ids whose call has returned are printed: they
# were committed before the exit began.
EXIT_CHILD = textwrap.dedent("""
    import json, sys, threading, time
    sys.path.insert(0, sys.argv[3])
    import orvan_persist as o
    from test_ingest import Agent, batch

    dsn, run = sys.argv[1], sys.argv[2]

    def scrub(doc):
        n = 0
        for i in range(3000):
            n += i
        return doc, 0

    e = o.Engine(dsn, "exit-test-key", scrubber=scrub, pqc_sweep_on_init=False)
    agent = Agent("exit-agent-" + run)
    e.put_public_key(agent.key_record_json())

    def task(tid, description="d"):
        return json.dumps({"task_id": tid, "channel_id": "c", "description": description, "status": "pending",
                           "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                           "agent_occurrence_id": "occ"})

    e.task_upsert(task(run + "-seed"))
    tasks, traces = [], []
    started = threading.Barrier(8)

    def reader():
        started.wait()
        while True:
            e.task_get(run + "-seed")

    def writer(k):
        started.wait()
        i = 0
        while True:
            tid = "%s-w%d-%d" % (run, k, i)
            e.task_upsert(task(tid))
            tasks.append(tid)
            i += 1

    def refused():
        started.wait()
        while True:
            try:
                e.task_upsert(task(run + "-seed", description=""))
            except o.Permanent:
                pass

    def ingester(k):
        started.wait()
        i = 0
        while True:
            tid = "%s-b%d-%d" % (run, k, i)
            e.receive_and_persist(batch([agent.trace(tid, "2.7.0", [{"attempt_index": 0}])]))
            traces.append(tid)
            i += 1

    for f, a in ((reader, ()), (reader, ()), (writer, (0,)), (writer, (1,)), (refused, ()),
                 (ingester, (0,)), (ingester, (1,))):
        threading.Thread(target=f, args=a, daemon=True).start()
    started.wait()
    while len(tasks) < 20 or len(traces) < 5:
        time.sleep(0.005)
    print(json.dumps([list(tasks), list(traces)]), flush=True)
""")


def test_exit_with_calls_in_flight(dsn):
    """The process exits with status 0 while daemon threads are inside
    reads, writes and scrubbed ingests, and every call that returned before
    the exit is stored."""
    tasks, traces = [], []
    for run in range(EXIT_RUNS):
        proc = subprocess.run([sys.executable, "-c", EXIT_CHILD, dsn, "r%d" % run, TESTS_DIR],
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, (run, proc.returncode, proc.stderr[-2000:])
        assert "Exception in thread" not in proc.stderr, proc.stderr[-2000:]
        t, b = json.loads(proc.stdout.splitlines()[0])
        assert len(t) >= 20 and len(b) >= 5
        tasks += t + ["r%d-seed" % run]
        traces += b
    db = RawDb(dsn)
    task_table = "{p}tasks" if db.pg else "rozerivir_tasks"
    assert set(tasks) <= {r[0] for r in db.run("SELECT task_id FROM %s" % task_table)}
    assert set(traces) <= {r[0] for r in db.run("SELECT DISTINCT trace_id FROM {p}trace_events")}


# An exit function registered before the module was imported (so it runs
# after the module's own) stops a thread that is calling the engine and
# waits for it: the calls in flight still return while exit functions run.
EXIT_FUNCTION_CHILD = textwrap.dedent("""
    import atexit, json, sys, threading
    stop = threading.Event()
    returned = []

    def stop_worker():
        stop.set()
        worker.join()
        print(json.dumps(returned), flush=True)

    atexit.register(stop_worker)
    import orvan_persist as o

    e = o.Engine(sys.argv[1], "exit-test-key", pqc_sweep_on_init=False)

    def work():
        i = 0
        while not stop.is_set():
            tid = "%s-%d" % (sys.argv[2], i)
            e.task_upsert(json.dumps({"task_id": tid, "channel_id": "c", "description": "d",
                                      "status": "pending", "created_at": "2024-05-01T12:00:00Z",
                                      "updated_at": "2024-05-01T12:00:00Z", "agent_occurrence_id": "occ"}))
            returned.append(tid)
            i += 1

    worker = threading.Thread(target=work, daemon=True)
    worker.start()
    while len(returned) < 10:
        pass
""")


def test_exit_functions_may_wait_for_engine_calls(dsn):
    for run in range(2):
        proc = subprocess.run([sys.executable, "-c", EXIT_FUNCTION_CHILD, dsn, "f%d" % run],
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, (run, proc.returncode, proc.stderr[-2000:])
        returned = json.loads(proc.stdout.splitlines()[-1])
        assert len(returned) >= 10
        db = RawDb(dsn)
        table = "{p}tasks" if db.pg else "rozerivir_tasks"
        assert set(returned) <= {r[0] for r in db.run("SELECT task_id FROM %s" % table)}


# --- the process's exit while engine work runs --------------------------------
#
# Each child ends its main thread while daemon threads are inside engine work
# in one of the ways the exit can meet it.  Child runs are many-run faults:
# ORVAN_HOST_RUNS sets how many children each case starts (4 at a time).

HOST_RUNS = int(os.environ.get("ORVAN_HOST_RUNS", "16"))

CHILD_PRELUDE = textwrap.dedent("""
    import json, os, random, sys, threading, time
    if sys.argv[4] == "host-first":
        import hashlib, ssl  # the host initialises the crypto library before the engine loads
    sys.path.insert(0, sys.argv[3])
    import orvan_persist as o
    from test_ingest import Agent, batch
    dsn, run = sys.argv[1], sys.argv[2]

    def task(tid):
        return json.dumps({"task_id": tid, "channel_id": "c", "description": "d", "status": "pending",
                           "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                           "agent_occurrence_id": "occ"})
""")

# Large batches keep threads verifying, re-signing and writing without the
# lock for the whole of finalization: the C exit functions (the crypto
# library's cleanup, static destructors) meet them.
ENGINE_WORK_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    e = o.Engine(dsn, "exit-test-key", pqc_sweep_on_init=False)
    agent = Agent("exit-agent-" + run)
    e.put_public_key(agent.key_record_json())
    bodies = [batch([agent.trace("%s-%d-%d" % (run, k, j), "2.7.0", [{"attempt_index": 0}] * 4)
                     for j in range(300)]) for k in range(4)]
    started = threading.Barrier(5)

    def ingest(k):
        started.wait()
        e.receive_and_persist(bodies[k])

    for k in range(4):
        threading.Thread(target=ingest, args=(k,), daemon=True).start()
    started.wait()
    time.sleep(0.02)
""")

# Scrubbers that wait without the lock wake after finalization: the host
# code is ended by a forced unwind through the engine's frames.
SCRUBBER_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    inside = threading.Semaphore(0)

    def scrub(doc):
        inside.release()
        time.sleep(random.uniform(0, 0.08))
        return doc, 0

    e = o.Engine(dsn, "exit-test-key", scrubber=scrub, pqc_sweep_on_init=False)
    agent = Agent("exit-agent-" + run)
    e.put_public_key(agent.key_record_json())

    def ingest(k):
        for i in range(1000000):
            e.receive_and_persist(batch([agent.trace("%s-%d-%d" % (run, k, i), "2.7.0", [{"attempt_index": 0}])]))

    def upsert():
        for i in range(1000000):
            e.task_upsert(task("%s-t%d" % (run, i)))

    for k in range(8):
        threading.Thread(target=ingest, args=(k,), daemon=True).start()
    threading.Thread(target=upsert, daemon=True).start()
    for _ in range(8):
        inside.acquire()
""")

# Engines released on daemon threads: the scrubber object's finalizer waits
# (a log flush, a socket close) and is ended by the exit.
FINALIZER_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    released = threading.Semaphore(0)

    class Scrubber:
        def __call__(self, doc):
            return doc, 0

        def __del__(self):
            released.release()
            for _ in range(200):
                time.sleep(0.0005)

    def work(k):
        for i in range(1000000):
            e = o.Engine(dsn, "exit-test-key", scrubber=Scrubber(), pqc_sweep_on_init=False)
            e.task_upsert(task("%s-%d-%d" % (run, k, i)))
            del e

    for k in range(4):
        threading.Thread(target=work, args=(k,), daemon=True).start()
    released.acquire()
""")


def run_children(child, dsn, runs):
    """Runs `child` `runs` times, 4 at a time (half of them with the crypto
    library initialised by the host first); returns the failed runs."""
    if dsn.startswith("postgres"):
        o.Engine(dsn, "exit-test-key", pqc_sweep_on_init=False)  # migrated once, before the children

    def one(run):
        child_dsn = dsn if not dsn.startswith("sqlite") else "%s-%d.db" % (dsn[:-3], run)
        order = "host-first" if run % 2 else "engine-first"
        proc = subprocess.run([sys.executable, "-c", child, child_dsn, "x%d" % run, TESTS_DIR, order],
                              capture_output=True, text=True, timeout=120)
        return run, proc.returncode, proc.stderr[-1500:]

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, range(runs)))
    return [r for r in results if r[1] != 0 or "Fatal Python error" in r[2] or "terminate called" in r[2]]


@pytest.mark.parametrize("child", [ENGINE_WORK_CHILD, SCRUBBER_CHILD, FINALIZER_CHILD],
                         ids=["engine-work", "scrubber-waits", "scrubber-finalizer-waits"])
def test_exit_meets_engine_work_and_waiting_host_code(dsn, child):
    """No crash and no abort when the process exits while daemon threads are
    inside engine work without the lock, inside host code the engine called,
    or inside the finalizer of an engine's scrubber."""
    assert run_children(child, dsn, HOST_RUNS) == []


# Engine work that outlives the exit's bound: three threads ingest batches
# sized to take about 10 s each (measured first on this machine), so that
# calls are still running when the exit stops waiting for them (5 s) and the
# C exit functions and the destructors of statics run beside them. The
# host's crypto modules are loaded before the engine's; odd runs end through
# a SIGTERM handler that raises SystemExit(0), even runs by the end of main.
PAST_THE_BOUND_CHILD = "import hashlib, ssl\n" + CHILD_PRELUDE + textwrap.dedent("""
    import signal
    e = o.Engine(dsn, "exit-test-key", pqc_sweep_on_init=False)
    agent = Agent("exit-agent-" + run)
    e.put_public_key(agent.key_record_json())

    def body(k, n):
        return batch([agent.trace("%s-%s-%d" % (run, k, j), "2.7.0", [{"attempt_index": 0}] * 8) for j in range(n)])

    def together(bodies):
        threads = [threading.Thread(target=e.receive_and_persist, args=(b,)) for b in bodies]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    together([body("warm%d" % k, 50) for k in range(3)])
    probes = [body("probe%d" % k, 300) for k in range(3)]
    began = time.monotonic()
    together(probes)
    per_trace = (time.monotonic() - began) / 300
    bodies = [body(k, min(30000, int(10 / per_trace) + 1)) for k in range(3)]
    started = threading.Barrier(4)

    def ingest(k):
        started.wait()
        while True:
            e.receive_and_persist(bodies[k])

    for k in range(3):
        threading.Thread(target=ingest, args=(k,), daemon=True).start()
    started.wait()
    time.sleep(0.5)
    if int(run[1:]) % 2:
        signal.signal(signal.SIGTERM, lambda *args: sys.exit(0))
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(60)
""")


def test_exit_while_engine_work_outlives_the_bound(dsn):
    """Work still running when the exit stops waiting for it never meets
    state torn down under it: the host's exit code stands."""
    assert run_children(PAST_THE_BOUND_CHILD, dsn, max(2, HOST_RUNS // 8)) == []


HANGING_SCRUBBER_CHILD = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, sys.argv[2])
    import orvan_persist as o
    from test_ingest import Agent, batch
    inside = threading.Event()

    def scrub(doc):
        inside.set()
        time.sleep(120)
        return doc, 0

    e = o.Engine(sys.argv[1], "exit-test-key", scrubber=scrub, pqc_sweep_on_init=False)
    agent = Agent("exit-agent")
    e.put_public_key(agent.key_record_json())
    body = batch([agent.trace("t", "2.7.0", [{"attempt_index": 0}])])
    threading.Thread(target=e.receive_and_persist, args=(body,), daemon=True).start()
    inside.wait()
""")


def test_exit_waits_for_engine_work_only_boundedly(sqlite_dsn):
    """A call that does not end (host code the engine called waits for ever)
    holds up the process's exit for a few seconds at most."""
    began = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", HANGING_SCRUBBER_CHILD, sqlite_dsn, TESTS_DIR],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert time.monotonic() - began < 30


# --- reference cycles --------------------------------------------------------

def task_json(tid):
    return json.dumps({"task_id": tid, "channel_id": "c", "description": "d", "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})


class Service:
    """Owner -> engine -> scrubber (a bound method) -> owner."""

    def __init__(self, dsn):
        self.engine = o.Engine(dsn, "cycle-test-key", scrubber=self.scrub, pqc_sweep_on_init=False)

    def scrub(self, doc):
        return doc, 0


def process_threads():
    return len(os.listdir("/proc/self/task"))


def process_fds():
    return len(os.listdir("/proc/self/fd"))


def pg_sessions(db, dsn):
    """Sessions on the engine's database other than the test's own."""
    if not db.pg:
        return 0
    name = dsn.rsplit("/", 1)[1]
    return db.run("SELECT count(*) FROM pg_stat_activity WHERE datname = ? AND pid <> pg_backend_pid()",
                  (name,))[0][0]


def settled(read, expect):
    """read(), waiting (boundedly) for it to reach `expect`: a joined thread
    leaves the process's task list, and a closed session the server's
    activity view, a moment after the join or the close has returned."""
    for _ in range(200):
        value = read()
        if value == expect:
            break
        time.sleep(0.05)
    return value


def steady(read):
    """read(), once two reads in a row agree (boundedly)."""
    value = read()
    for _ in range(200):
        time.sleep(0.05)
        again = read()
        if again == value:
            break
        value = again
    return value


def usage(db, dsn):
    return process_threads(), process_fds(), pg_sessions(db, dsn)


def test_engine_in_cycle_is_collected(dsn):
    """Owners forming owner -> engine -> scrubber -> owner are freed by the
    cycle collector with their threads, descriptors and sessions; what they
    committed stays."""
    db = RawDb(dsn)
    gc.collect()
    warm = Service(dsn)
    warm.engine.task_upsert(task_json("warm"))
    # The collector sees the owner through the engine's scrubber.
    assert any(getattr(r, "__self__", None) is warm for r in gc.get_referents(warm.engine))
    del warm
    gc.collect()
    settled(lambda: pg_sessions(db, dsn), 0)
    before = steady(lambda: usage(db, dsn))

    owners = [Service(dsn) for _ in range(5)]
    for i, s in enumerate(owners):
        s.engine.task_upsert(task_json("cycle-%d" % i))
    grown = usage(db, dsn)
    assert grown[0] > before[0] and grown[1] > before[1]
    assert grown[2] > before[2] or not db.pg
    del owners, s
    gc.collect()
    assert settled(lambda: usage(db, dsn), before) == before

    table = "{p}tasks" if db.pg else "rozerivir_tasks"
    ids = {r[0] for r in db.run("SELECT task_id FROM %s" % table)}
    assert ids == {"warm"} | {"cycle-%d" % i for i in range(5)}
    reader = o.Engine(dsn, "cycle-test-key", pqc_sweep_on_init=False)
    assert json.loads(reader.task_get("cycle-4"))["task_id"] == "cycle-4"


def test_cycle_collected_on_another_thread_during_calls(dsn):
    """The collector tears engines down on whatever thread runs it, while
    another engine's calls are in flight: neither waits on the other."""
    live = o.Engine(dsn, "cycle-test-key", pqc_sweep_on_init=False)
    live.task_upsert(task_json("live"))
    gc.collect()
    threads = steady(process_threads)
    owners = [Service(dsn) for _ in range(3)]
    del owners
    finished = threading.Event()

    def collect():
        gc.collect()
        finished.set()

    t = threading.Thread(target=collect)
    t.start()
    calls = 0
    while not finished.is_set() and calls < 10_000:
        live.task_get("live")
        calls += 1
    t.join(timeout=60)
    assert not t.is_alive()
    assert finished.is_set()
    assert settled(process_threads, threads) == threads
    assert json.loads(live.task_get("live"))["task_id"] == "live"


# --- releases owed by one thread ---------------------------------------------
#
# Thread A opens and drops engines whose scrubber's finalizer takes the host's
# lock L and writes through a shared engine; other threads ingest through the
# shared engine (host code called from inside their calls) while holding L.
# The finalizer runs on A, at the end of A's own release: never inside
# another thread's call (which would wait on L held by that very thread, or
# refuse the finalizer's write as a nested blocking call).
OWED_RELEASE_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    L = threading.Lock()
    shared = o.Engine(dsn, "exit-test-key", scrubber=lambda doc: (doc, 0), pqc_sweep_on_init=False)
    agent = Agent("owed-agent-" + run)
    shared.put_public_key(agent.key_record_json())
    failures, finalized = [], []

    class Scrubber:
        def __init__(self, i):
            self.i = i

        def __call__(self, doc):
            return doc, 0

        def __del__(self):
            with L:
                try:
                    shared.task_upsert(task("%s-fin-%d" % (run, self.i)))
                    finalized.append(self.i)
                except BaseException as exc:
                    failures.append(repr(exc))

    stop = threading.Event()

    def ingest(k):
        i = 0
        while not stop.is_set():
            with L:
                shared.receive_and_persist(batch([agent.trace("%s-%d-%d" % (run, k, i), "2.7.0",
                                                              [{"attempt_index": 0}])]))
            i += 1
            # Lets the dropping thread (its finalizer waits for L) take it: the
            # lock is not fair, and an ingester taking it straight back can
            # keep that thread waiting for many seconds.
            time.sleep(0)

    ingesters = [threading.Thread(target=ingest, args=(k,)) for k in range(2)]
    for t in ingesters:
        t.start()
    for i in range(int(sys.argv[5])):
        e = o.Engine(dsn, "exit-test-key", scrubber=Scrubber(i), pqc_sweep_on_init=False)
        e.task_get("none")
        del e
        assert finalized[-1:] == [i], (i, failures)
    stop.set()
    for t in ingesters:
        t.join()
    print(json.dumps(finalized), flush=True)
""")


def test_finalizer_runs_on_the_thread_that_dropped_the_engine(dsn):
    """No deadlock and no refused write when engines whose scrubber's
    finalizer takes the host's lock and calls another engine are dropped
    while other threads are inside calls holding that lock; every
    finalizer's write is stored."""
    engines = 40
    runs = max(2, HOST_RUNS // 4)
    if dsn.startswith("postgres"):
        o.Engine(dsn, "exit-test-key", pqc_sweep_on_init=False)

    def one(run):
        child_dsn = dsn if not dsn.startswith("sqlite") else "%s-%d.db" % (dsn[:-3], run)
        try:
            proc = subprocess.run([sys.executable, "-c", OWED_RELEASE_CHILD, child_dsn, "o%d" % run, TESTS_DIR,
                                   "engine-first", str(engines)], capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            return run, "hung", None
        if proc.returncode != 0:
            return run, proc.returncode, proc.stderr[-1500:]
        ids = ["o%d-fin-%d" % (run, i) for i in json.loads(proc.stdout.splitlines()[-1])]
        db = RawDb(child_dsn)
        table = "{p}tasks" if db.pg else "rozerivir_tasks"
        stored = {r[0] for r in db.run("SELECT task_id FROM %s WHERE task_id LIKE ?" % table, ("o%d-fin-%%" % run,))}
        return run, 0, sorted(set(ids) ^ stored) if len(ids) != engines or stored != set(ids) else None

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, range(runs)))
    assert [r for r in results if r[1] != 0 or r[2]] == []


# --- signals inside host code the engine called ------------------------------
#
# The host's SIGINT (KeyboardInterrupt) or its SIGTERM handler (SystemExit)
# fires while a scrubber runs on the main thread: the host, which catches the
# engine's documented ValueError, stops rather than running on.
SIGNAL_IN_SCRUBBER_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    import signal
    signum = getattr(signal, sys.argv[5])
    # Python raises KeyboardInterrupt on SIGINT only when it did not start
    # with SIGINT ignored (as under nohup or a shell's background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *args: sys.exit(143))
    calls = []

    def scrub(doc):
        calls.append(1)
        if len(calls) == 3:
            os.kill(os.getpid(), signum)
        time.sleep(0.05)  # the handler runs here
        return doc, 0

    e = o.Engine(dsn, "exit-test-key", scrubber=scrub, pqc_sweep_on_init=False)
    agent = Agent("signal-agent-" + run)
    e.put_public_key(agent.key_record_json())
    done = []
    try:
        for i in range(6):
            try:
                e.receive_and_persist(batch([agent.trace("%s-%d" % (run, i), "2.7.0", [{"attempt_index": 0}])]))
                done.append("%s-%d" % (run, i))
            except ValueError:
                pass
        outcome = "ran on"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except SystemExit as exc:
        outcome = "SystemExit %s" % exc.code
    print(json.dumps([outcome, done]), flush=True)
""")


@pytest.mark.parametrize("signame, outcome", [("SIGINT", "KeyboardInterrupt"), ("SIGTERM", "SystemExit 143")])
def test_a_signal_during_a_scrubber_reaches_the_host(dsn, signame, outcome):
    if dsn.startswith("postgres"):
        o.Engine(dsn, "exit-test-key", pqc_sweep_on_init=False)
    for run in range(2):
        child_dsn = dsn if not dsn.startswith("sqlite") else "%s-%d.db" % (dsn[:-3], run)
        proc = subprocess.run([sys.executable, "-c", SIGNAL_IN_SCRUBBER_CHILD, child_dsn, "%s%d" % (signame, run),
                               TESTS_DIR, "engine-first", signame], capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr[-1500:]
        got, done = json.loads(proc.stdout.splitlines()[-1])
        assert (got, len(done)) == (outcome, 2)
        db = RawDb(child_dsn)
        stored = {r[0] for r in db.run("SELECT DISTINCT trace_id FROM {p}trace_events WHERE trace_id LIKE ?",
                                       ("%s%d-%%" % (signame, run),))}
        assert stored == set(done)


# --- background work that waits on the store at release and exit ------------
#
# A row of the engine's own key (or an attestation) is stored without its
# post-quantum half, and another session holds it locked: the child's engine,
# with the local ML-DSA-65 key, starts work that waits on that lock (the fill
# after an identical write of the key, or the start-up sweep); once the server
# shows that work waiting, the child returns from its main module.
# The engine is released at the module's teardown (a module global) or by the
# collector (in a reference cycle).
STORE_WAIT_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    from test_directory import key_record
    keys = json.loads(sys.argv[5])
    mode = sys.argv[6]

    class Owner:
        def __init__(self):
            self.engine = o.Engine(dsn, "deploy-key", scrubber=self.scrub, pqc_sweep_on_init=(mode == "sweep"),
                                   **keys)

        def scrub(self, doc):
            return doc, 0

    owner = Owner()
    e = owner.engine
    if mode != "sweep":
        e.put_public_key(key_record("self", 7))  # identical: its fill waits on the lock
    e.task_upsert(task(run + "-returned"))
    # The sessions of this child are named by its run.
    import psycopg2
    watch = psycopg2.connect(dsn)
    watch.autocommit = True
    cur = watch.cursor()
    while cur.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s AND wait_event_type = "
                      "'Lock' AND pid <> pg_backend_pid()", (run,)) or not cur.fetchone()[0]:
        time.sleep(0.01)
    if mode == "cycle":
        del e, owner
""")


@pytest.mark.parametrize("mode", ["fill", "sweep", "cycle"])
def test_exit_is_bounded_while_background_work_waits_on_the_store(pg_dsn, keys, mode):
    """The process exits within the bound of background waits (5 s) while a
    post-quantum fill or the start-up sweep waits on a row lock, whether the
    engine is a module global or collected in a cycle; what a call returned
    before is stored."""
    import psycopg2
    from test_directory import attestation, key_record, uid
    setup = o.Engine(pg_dsn, "deploy-key", pqc_sweep_on_init=False)
    setup.put_public_key(key_record("self", 7))  # the engine's own key, stored without its post-quantum half
    setup.put_public_key(key_record("other", 2))
    setup.put_attestation(attestation(uid(1), "self", "other"))
    del setup
    holder = psycopg2.connect(pg_dsn)
    table = "federation_attestations" if mode == "sweep" else "federation_keys WHERE key_id = 'self'"
    holder.cursor().execute("SELECT 1 FROM rozerivir.%s FOR UPDATE" % table)

    def one(run):
        began = time.monotonic()
        try:
            proc = subprocess.run([sys.executable, "-c", STORE_WAIT_CHILD,
                                   "%s?application_name=%s%d" % (pg_dsn, mode, run), "%s%d" % (mode, run), TESTS_DIR,
                                   "engine-first", json.dumps(keys), mode], capture_output=True, text=True, timeout=25)
        except subprocess.TimeoutExpired:
            return run, "still running after 25 s", ""
        return run, proc.returncode, time.monotonic() - began, proc.stderr[-1500:]

    try:
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(one, range(max(1, HOST_RUNS // 8))))
        waiting = RawDb(pg_dsn).run("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")[0][0]
    finally:
        holder.rollback()
        holder.close()
    assert [r for r in results if r[1] != 0 or r[2] > 15] == []
    assert waiting > 0  # the children's work did wait on the lock, and was left waiting
    db = RawDb(pg_dsn)
    stored = {r[0] for r in db.run("SELECT task_id FROM {p}tasks")}
    assert stored == {"%s%d-returned" % (mode, run) for run in range(len(results))}


# The same on SQLite: the child's engine, with the local ML-DSA-65 key,
# writes attestations whose post-quantum halves are filled in the
# background, and a connection of the host's takes the file's write lock
# ("BEGIN IMMEDIATE") between two fills while some are left, and keeps it to
# the end (it is never freed): the fill running waits on it (for as long as
# the busy timeout, 30 s), the others wait in the pool's queue, and the
# engine's close meets it too.
STORE_WAIT_SQLITE_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    import ctypes, sqlite3
    from test_directory import attestation, uid
    keys = json.loads(sys.argv[5])
    mode = sys.argv[6]

    class Owner:
        def __init__(self):
            self.engine = o.Engine(dsn, "deploy-key", scrubber=self.scrub, pqc_sweep_on_init=False, **keys)

        def scrub(self, doc):
            return doc, 0

    owner = Owner()
    e = owner.engine
    holder = sqlite3.connect(dsn[len("sqlite:///"):], isolation_level=None, timeout=0)
    pending = "SELECT count(*) - count(pqc_completed_at) FROM federation_attestations"
    written = 0
    while True:  # until the lock is taken between two fills while some are left
        assert written < 2000, "the fills never fell behind"
        e.put_attestation(attestation(uid(written + 1), "self", "other"))
        written += 1
        try:
            holder.execute("BEGIN IMMEDIATE")
        except sqlite3.OperationalError:
            continue
        left = holder.execute(pending).fetchone()[0]
        if left:
            break
        holder.execute("ROLLBACK")
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(holder))
    print(written, left, flush=True)
    if mode == "cycle":
        del e, owner
    time.sleep(0.2)
""")


@pytest.mark.parametrize("mode", ["fill", "cycle"])
def test_exit_is_bounded_while_fills_wait_on_an_sqlite_write_lock(tmp_path, keys, mode):
    """As above, on SQLite: the process exits within the bound while a
    post-quantum fill waits on another connection's write lock, whether the
    engine is a module global or collected in a cycle; every write a call
    returned is stored, and the fills not done are left pending."""
    import sqlite3
    from test_directory import key_record
    runs = max(1, HOST_RUNS // 8)
    files = [tmp_path / ("run%d.db" % run) for run in range(runs)]
    for f in files:
        setup = o.Engine("sqlite:///%s" % f, "deploy-key", pqc_sweep_on_init=False)
        setup.put_public_key(key_record("self", 7))
        setup.put_public_key(key_record("other", 2))
        del setup

    def one(run):
        began = time.monotonic()
        try:
            proc = subprocess.run([sys.executable, "-c", STORE_WAIT_SQLITE_CHILD, "sqlite:///%s" % files[run],
                                   "%s%d" % (mode, run), TESTS_DIR, "engine-first", json.dumps(keys), mode],
                                  capture_output=True, text=True, timeout=25)
        except subprocess.TimeoutExpired:
            return run, "still running after 25 s", "", "", ""
        return run, proc.returncode, time.monotonic() - began, proc.stderr[-1500:], proc.stdout

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, range(runs)))
    assert [r for r in results if r[1] != 0 or r[2] > 15] == []
    for (run, _, _, _, out), f in zip(results, files):
        written, left = map(int, out.split())
        with sqlite3.connect(f) as db:
            stored, pending = db.execute("SELECT count(*), count(*) - count(pqc_completed_at) "
                                         "FROM federation_attestations").fetchone()
        assert (stored, pending) == (written, left)  # the fills waiting were left
