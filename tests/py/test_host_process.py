"""The engine as a guest of its host process: interpreter exit with calls in
flight."""
import json
import os
import subprocess
import sys
import textwrap

from rawdb import RawDb

EXIT_RUNS = 3
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Daemon threads read, write and ingest through a host scrubber (host code
# running under the engine's frames) on one engine; the main thread returns
# while they are inside calls.  Ids whose call has returned are printed: they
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

    def task(tid):
        return json.dumps({"task_id": tid, "channel_id": "c", "description": "d", "status": "pending",
                           "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                           "agent_occurrence_id": "occ"})

    e.task_upsert(task(run + "-seed"))
    tasks, traces = [], []
    started = threading.Barrier(7)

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

    def ingester(k):
        started.wait()
        i = 0
        while True:
            tid = "%s-b%d-%d" % (run, k, i)
            e.receive_and_persist(batch([agent.trace(tid, "2.7.0", [{"attempt_index": 0}])]))
            traces.append(tid)
            i += 1

    for f, a in ((reader, ()), (reader, ()), (writer, (0,)), (writer, (1,)), (ingester, (0,)), (ingester, (1,))):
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
        t, b = json.loads(proc.stdout.splitlines()[0])
        assert len(t) >= 20 and len(b) >= 5
        tasks += t + ["r%d-seed" % run]
        traces += b
    db = RawDb(dsn)
    task_table = "{p}tasks" if db.pg else "rozerivir_tasks"
    assert set(tasks) <= {r[0] for r in db.run("SELECT task_id FROM %s" % task_table)}
    assert set(traces) <= {r[0] for r in db.run("SELECT DISTINCT trace_id FROM {p}trace_events")}
