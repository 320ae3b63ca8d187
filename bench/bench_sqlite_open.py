"""The cost of Engine() on an SQLite store that another process also has
open (a plain sqlite3 connection in WAL mode, as another service's process
would hold it), as the descriptors of this process and of the other grow,
beside the POSIX locks a third process holds, and as the stores this
process keeps open grow. The look at whether that other process has the
store's file open reads the descriptors of both processes: its cost grows
with them, and not with the locks of the machine.

Printed per build (this one, and each --baseline LABEL=PYTHON, measured in
turn over --rounds rounds):
- one open: the median of --opens opens of Engine() on one store (each
  engine released before the next), with no extra descriptor, then with each
  count of --descriptors open in this process, then in the other, then
  with --locks POSIX locks held by a third process on a file of its own;
- --stores engines kept open, each on a store of its own the other process
  also holds: the median open of the first fifth and of the last fifth.

    python3 bench/bench_sqlite_open.py [--opens 30] [--descriptors 5000,15000] [--locks 20000] [--stores 300]
                                       [--rounds 3]
                                       [--baseline LABEL=PYTHON]
"""
import argparse
import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import bench_common

# The other process: a plain sqlite3 connection to each store it is told of,
# kept open, and as many extra descriptors as it is told, opened before the
# stores' (so that the stores' come after them).
HOLDER = r"""
import os, sqlite3, sys
paths, held, extra = [], [], []
def connect(path):
    c = sqlite3.connect(path)
    c.execute("SELECT count(*) FROM sqlite_master").fetchall()
    return c
for line in sys.stdin:
    what, arg = line.split(" ", 1)
    arg = arg.rstrip("\n")
    if what == "open":
        paths.append(arg)
        held.append(connect(arg))
    else:
        for c in held:
            c.close()
        for fd in extra:
            os.close(fd)
        extra = [os.open("/dev/null", os.O_RDONLY) for _ in range(int(arg))]
        held = [connect(p) for p in paths]
    sys.stdout.write("ok\n")
    sys.stdout.flush()
"""


# The third process: `n` POSIX locks on a file of its own (a byte each,
# apart, so that the system lists each), held until its input ends.
LOCKER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
for i in range(int(sys.argv[2])):
    fcntl.lockf(fd, fcntl.LOCK_EX, 1, 2 * i)
sys.stdout.write("ok\n")
sys.stdout.flush()
sys.stdin.read()
"""


def raise_descriptor_limit(at_least):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < at_least:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(at_least, hard), hard))


class Holder:
    def __init__(self, need):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, preexec_fn=lambda: raise_descriptor_limit(need))

    def ask(self, what, arg):
        self.proc.stdin.write(f"{what} {arg}\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline() == "ok\n"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def child(body):
    spec = json.loads(body)
    work = tempfile.mkdtemp(prefix="bench-sqlite-open-")
    os.environ["ORVAN_DATA_DIR"] = os.path.join(work, "data")
    import orvan_persist as op

    def engine(path):
        return op.Engine("sqlite:///" + path, "bench", pqc_sweep_on_init=False)

    need = max(spec["descriptors"] + [0]) + 2 * spec["stores"] + 200
    raise_descriptor_limit(need)
    holder = Holder(need)
    out = {}
    try:
        store = os.path.join(work, "store.db")
        engine(store)  # migrates, makes the key
        gc.collect()
        holder.ask("open", store)

        def opens():
            times = []
            for _ in range(spec["opens"]):
                t0 = time.perf_counter()
                e = engine(store)
                times.append((time.perf_counter() - t0) * 1000)
                del e
                gc.collect()
            return statistics.median(times)

        out["none"] = opens()
        for n in spec["descriptors"]:
            extra = [os.open("/dev/null", os.O_RDONLY) for _ in range(n)]
            out[f"this {n}"] = opens()
            for fd in extra:
                os.close(fd)
        for n in spec["descriptors"]:
            holder.ask("fds", n)
            out[f"other {n}"] = opens()
        holder.ask("fds", 0)
        if spec["locks"]:
            locker = subprocess.Popen([sys.executable, "-c", LOCKER, os.path.join(work, "locks"), str(spec["locks"])],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                assert locker.stdout.readline() == "ok\n"
                out[f"locks {spec['locks']}"] = opens()
            finally:
                locker.stdin.close()
                locker.wait()
        paths = [os.path.join(work, f"s{i}.db") for i in range(spec["stores"])]
        for p in paths:
            engine(p)
            gc.collect()
            holder.ask("open", p)
        kept, times = [], []
        for p in paths:
            t0 = time.perf_counter()
            kept.append(engine(p))
            times.append((time.perf_counter() - t0) * 1000)
        fifth = max(1, len(times) // 5)
        out["stores"] = [statistics.median(times[:fifth]), statistics.median(times[-fifth:])]
    finally:
        holder.close()
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--opens", type=int, default=30)
    ap.add_argument("--descriptors", default="5000,15000")
    ap.add_argument("--locks", type=int, default=20000)
    ap.add_argument("--stores", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    bench_common.add_build_arguments(ap)
    args = ap.parse_args()
    if args.child:
        child(args.body)
        return
    spec = json.dumps({"opens": args.opens, "descriptors": [int(n) for n in args.descriptors.split(",") if n],
                       "locks": args.locks, "stores": args.stores})
    builds = bench_common.builds(args)
    for round_ in range(args.rounds):
        for label, python in bench_common.builds_in_turn(builds, round_):
            got = bench_common.measure_in_child(python, os.path.abspath(__file__), "--body", spec)
            first, last = got.pop("stores")
            row = f"{label}: one open {got.pop('none'):.1f} ms"
            for case, ms in got.items():
                where, n = case.split()
                if where == "locks":
                    row += f"; {int(n):,} locks held by a third process {ms:.1f} ms"
                else:
                    row += f"; {int(n):,} more descriptors {'here' if where == 'this' else 'in the other'} {ms:.1f} ms"
            row += f"; {args.stores} stores kept: first fifth {first:.1f} ms, last fifth {last:.1f} ms"
            print(row, flush=True)


if __name__ == "__main__":
    sys.exit(main())
