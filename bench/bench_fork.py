"""The cost of forking a process that uses an SQLite store.

Printed from one run, ours beside the bare figure:
  - os.fork() in the parent, with an idle engine whose store was just used,
    beside os.fork() in a fresh interpreter that never loaded the engine;
  - the parent's first call after a fork, beside the same call with no fork
    before it; the child's first call;
  - the parent's write throughput (two writer threads) while the main
    thread forks, beside the same writers without forks;
  - how long a fork waits when an engine call of another thread waits on a
    write lock another process holds for --hold seconds.

    python3 bench/bench_fork.py [--forks 400] [--seconds 3] [--rate 150] [--hold 2]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time


# Another process that holds the store's write lock for a while.
HOLDER = """
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN IMMEDIATE")
print("holding", flush=True)
time.sleep(float(sys.argv[2]))
c.rollback()
"""


def task_json(task_id):
    return json.dumps({"task_id": task_id, "channel_id": "chan", "description": "bench", "status": "pending",
                       "created_at": "2024-05-01T12:00:00Z", "updated_at": "2024-05-01T12:00:00Z",
                       "agent_occurrence_id": "occ"})


def timed_fork(child=None):
    """Seconds os.fork() took in the parent; the child runs child() and leaves."""
    t0 = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            if child:
                child()
        finally:
            os._exit(0)
    took = time.perf_counter() - t0
    os.waitpid(pid, 0)
    return took


def figures(seconds):
    ms = sorted(s * 1000 for s in seconds)
    return f"median {statistics.median(ms):.2f} ms, p99 {ms[int(len(ms) * 0.99) - 1]:.2f} ms"


def bare(n):
    print(json.dumps([timed_fork() for _ in range(n)]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--forks", type=int, default=400)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--rate", type=float, default=150.0, help="forks a second during the throughput run")
    ap.add_argument("--hold", type=float, default=2.0)
    ap.add_argument("--bare", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.bare:
        return bare(args.bare)

    import orvan_persist as o

    folder = tempfile.mkdtemp(prefix="bench-fork-")
    path = os.path.join(folder, "engine.db")
    eng = o.Engine(f"sqlite:///{path}", "bench", pqc_sweep_on_init=False)
    eng.task_upsert(task_json("seed"))

    base = json.loads(subprocess.run([sys.executable, __file__, "--bare", str(args.forks)], check=True,
                                     capture_output=True, text=True).stdout)
    ours, first, steady = [], [], []
    for _ in range(args.forks):
        eng.task_get("seed")
        t0 = time.perf_counter()
        eng.task_get("seed")
        steady.append(time.perf_counter() - t0)
        ours.append(timed_fork())
        t0 = time.perf_counter()
        eng.task_get("seed")
        first.append(time.perf_counter() - t0)
    print(f"fork, idle SQLite engine:        {figures(ours)}")
    print(f"fork, no engine loaded:          {figures(base)}")
    print(f"parent's first call after fork:  {figures(first)}")
    print(f"the same call, no fork before:   {figures(steady)}")

    r, w = os.pipe()

    def child_call():
        t0 = time.perf_counter()
        eng.task_get("seed")
        os.write(w, f"{time.perf_counter() - t0}\n".encode())

    for _ in range(min(args.forks, 200)):
        timed_fork(child_call)
    os.close(w)
    with os.fdopen(r) as f:
        print(f"child's first call:              {figures([float(x) for x in f.read().split()])}")

    def throughput(fork_rate):
        stop, counts = threading.Event(), [0, 0]

        def writer(t):
            i = 0
            while not stop.is_set():
                eng.task_upsert(task_json(f"w{t}-{i % 100}"))
                i += 1
            counts[t] = i

        threads = [threading.Thread(target=writer, args=(t,)) for t in range(2)]
        for t in threads:
            t.start()
        forks, t0 = 0, time.perf_counter()
        while time.perf_counter() - t0 < args.seconds:
            if fork_rate:
                timed_fork()
                forks += 1
                time.sleep(max(0.0, t0 + forks / fork_rate - time.perf_counter()))
            else:
                time.sleep(0.05)
        stop.set()
        for t in threads:
            t.join()
        took = time.perf_counter() - t0
        return sum(counts) / took, forks / took

    quiet, _ = throughput(0)
    busy, rate = throughput(args.rate)
    print(f"writes/s, two writer threads:    {busy:,.0f} while forking {rate:.0f}/s; {quiet:,.0f} without forks")

    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, str(args.hold)], stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()  # holds the write lock from here
    waiting = threading.Thread(target=lambda: eng.task_upsert(task_json("waits")))
    waiting.start()
    time.sleep(0.1)
    held = timed_fork()
    waiting.join()
    holder.wait()
    print(f"fork while an engine call waits on another process's write lock held {args.hold:.1f} s: "
          f"{held * 1000:.0f} ms")


if __name__ == "__main__":
    main()
