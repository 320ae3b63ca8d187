"""SQLite transactions that read and then write take the write lock first, so
engines in several processes on one file wait for each other instead of
failing when a lock upgrade is refused."""
import multiprocessing as mp
import sqlite3

import orvan_persist as o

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
