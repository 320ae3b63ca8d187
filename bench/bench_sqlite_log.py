"""How large an SQLite store's write-ahead log grows, and what a commit costs,
while writers commit without pause.

Runs, each for --seconds on a fresh store:
  - one process, one engine, two writer threads;
  - one process, two engines on the one file, a writer thread each;
  - three processes, an engine and a writer thread each;
  - the first and the third again beside a host sqlite3 reader that begins a
    read transaction while the store is idle and keeps it to the end (a
    backup, a long report);
and the first three again with fsync and fdatasync made 2 ms slower, as on a
network or spinning disk (an LD_PRELOAD shim the benchmark builds from a few
lines of C).

Printed per run: the log file's size at each second (MB), its largest, the
writes a second of all writers, the writes of each second (reader runs), and
the median and p99 of one commit. The engine this interpreter imports is
"ours"; each --against LABEL=PYTHON repeats every run, in the same
invocation, with the engine that interpreter imports (an older build); the
baseline "sqlite3" writes the same row through plain sqlite3 connections (one
per engine and thread) left to SQLite's own automatic checkpoint.

    python3 bench/bench_sqlite_log.py [--seconds 10] [--only NAME ...] [--against d43fe92=/path/to/python ...]
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# name: (processes, engines per process, writer threads per engine, host reader)
RUNS = {
    "1 process, 1 engine, 2 threads": (1, 1, 2, False),
    "1 process, 2 engines": (1, 2, 1, False),
    "3 processes": (3, 1, 1, False),
    "1 process, 1 engine, 2 threads, long reader": (1, 1, 2, True),
    "3 processes, long reader": (3, 1, 1, True),
}
SLOW_RUNS = ["1 process, 1 engine, 2 threads", "1 process, 2 engines", "3 processes"]


def task_json(task_id):
    return json.dumps({"task_id": task_id, "channel_id": "chan", "description": "bench", "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})


class BareWriter:
    """The same row written by a plain sqlite3 connection with SQLite's own
    automatic checkpoint (passive, from 1,000 pages), the engine's settings
    otherwise; one per thread, as sqlite3 connections are."""
    SQL = ("INSERT OR REPLACE INTO rozerivir_tasks (task_id, channel_id, description, status, created_at, "
           "updated_at, agent_occurrence_id) VALUES (?, 'chan', 'bench', 'pending', '2024-05-01T12:00:00.000000Z', "
           "'2024-05-01T12:00:00.000000Z', 'occ')")

    def __init__(self, path):
        self.path = path

    def connect(self):
        c = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False)
        c.execute("PRAGMA synchronous = NORMAL")
        c.execute("PRAGMA busy_timeout = 30000")
        return c

    def writer(self):
        c = self.connect()

        def write(task_id):
            c.execute("BEGIN IMMEDIATE")
            c.execute(self.SQL, (task_id,))
            c.execute("COMMIT")
        return write


def worker(path, engines, threads, start, seconds, bare):
    """One writer process: prints the commit times of each writer thread."""
    if bare:
        engs = [BareWriter(path) for _ in range(engines)]
    else:
        import orvan_persist as o
        engs = [o.Engine(f"sqlite:///{path}", "bench", pqc_sweep_on_init=False) for _ in range(engines)]
    results = []

    def write(eng, name):
        upsert = eng.writer() if bare else (lambda task_id: eng.task_upsert(task_json(task_id)))
        times, i = [], 0
        time.sleep(max(0.0, start - time.time()))
        end = start + seconds
        while True:
            t0 = time.time()
            if t0 >= end:
                break
            upsert(f"{name}-{i % 200}")
            times.append((t0, time.time() - t0))
            i += 1
        results.append(times)

    pid = os.getpid()
    ts = [threading.Thread(target=write, args=(eng, f"{pid}-{e}-{t}"))
          for e, eng in enumerate(engs) for t in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print(json.dumps([c for times in results for c in times]))


def prepare(python, path):
    subprocess.run([python, "-c", "import orvan_persist as o, sys; "
                    "o.Engine('sqlite:///' + sys.argv[1], 'bench', pqc_sweep_on_init=False)", path], check=True)
    with sqlite3.connect(path) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def run(python, name, seconds, preload, bare=False):
    processes, engines, threads, reader = RUNS[name]
    folder = tempfile.mkdtemp(prefix="bench-log-")
    path = os.path.join(folder, "store.db")
    wal = path + "-wal"
    try:
        prepare(sys.executable if bare else python, path)
        held = None
        if reader:  # the store is idle, its log empty: the reader reads the file alone
            held = sqlite3.connect(path, isolation_level=None)
            held.execute("BEGIN")
            held.execute("SELECT count(*) FROM rozerivir_tasks").fetchone()
        env = dict(os.environ)
        if preload:
            env["LD_PRELOAD"] = preload
        start = time.time() + 2.0  # the workers import the module and open their engines meanwhile
        workers = [subprocess.Popen([python, __file__, "--worker", path, str(engines), str(threads), str(start),
                                     str(seconds), "bare" if bare else "engine"], stdout=subprocess.PIPE, text=True,
                                    env=env)
                   for _ in range(processes)]
        sizes = []  # the log's size at each whole second, and the largest seen
        largest = 0
        time.sleep(max(0.0, start - time.time()))
        while time.time() < start + seconds:
            size = os.path.getsize(wal) if os.path.exists(wal) else 0
            largest = max(largest, size)
            if time.time() >= start + len(sizes) + 1:
                sizes.append(size)
            time.sleep(0.02)
        if len(sizes) < int(seconds):
            sizes.append(os.path.getsize(wal) if os.path.exists(wal) else 0)
        commits = []
        for w in workers:
            out, _ = w.communicate()
            if w.returncode != 0:
                raise SystemExit(f"{name}: a writer failed ({w.returncode})")
            commits += json.loads(out)
        if held is not None:
            held.rollback()
            held.close()
        largest = max(largest, os.path.getsize(wal) if os.path.exists(wal) else 0)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    took = sorted(c[1] * 1000 for c in commits)
    per_second = [0] * int(seconds)
    for t0, _ in commits:
        s = int(t0 - start)
        if 0 <= s < len(per_second):
            per_second[s] += 1
    return {"sizes": [s / 1e6 for s in sizes], "largest": largest / 1e6, "writes": len(commits) / seconds,
            "per_second": per_second, "p50": statistics.median(took), "p99": took[int(len(took) * 0.99) - 1]}


def build_shim(folder):
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py", "slow_sync.c")
    lib = os.path.join(folder, "slow_sync.so")
    subprocess.run([os.environ.get("CC", "cc"), "-shared", "-fPIC", "-O2", "-o", lib, src, "-ldl"], check=True)
    return lib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--only", action="append", help="run only the runs whose name contains this text")
    ap.add_argument("--no-slow", action="store_true", help="skip the runs with slow syncs")
    ap.add_argument("--against", action="append", default=[], metavar="LABEL=PYTHON")
    ap.add_argument("--worker", nargs=6, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        path, engines, threads, start, seconds, kind = args.worker
        return worker(path, int(engines), int(threads), float(start), float(seconds), kind == "bare")

    builds = [("ours", sys.executable, False)] + [tuple(a.split("=", 1)) + (False,) for a in args.against]
    builds.append(("sqlite3", sys.executable, True))
    shim_folder = tempfile.mkdtemp(prefix="bench-log-shim-")
    shim = build_shim(shim_folder)
    plan = [(name, None) for name in RUNS]
    if not args.no_slow:
        plan += [(name, shim) for name in SLOW_RUNS]
    if args.only:
        plan = [(n, p) for n, p in plan if any(o in n for o in args.only)]
    try:
        for name, preload in plan:
            print(f"{name}{', fsync +2 ms' if preload else ''} ({args.seconds:.0f} s):", flush=True)
            for label, python, bare in builds:
                r = run(python, name, args.seconds, preload, bare)
                line = (f"  {label:>8}: log MB by second {' '.join(f'{s:.0f}' for s in r['sizes'])}; "
                        f"largest {r['largest']:.0f} MB; {r['writes']:,.0f} writes/s; "
                        f"commit p50 {r['p50']:.2f} ms, p99 {r['p99']:.2f} ms")
                if name.startswith("1 process, 1 engine"):
                    line += f"; writes by second {' '.join(str(n) for n in r['per_second'])}"
                print(line, flush=True)
    finally:
        shutil.rmtree(shim_folder, ignore_errors=True)


if __name__ == "__main__":
    main()
