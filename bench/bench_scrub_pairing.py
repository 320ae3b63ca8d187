"""Pairing a scrubbed batch with the batch as sent: one trace key delivered
many times in one batch, through a host scrubber that redacts an e-mail
address in every component and either keeps the order of the events or
reverses it.

Each delivery holds two components: the trace's first step, the same in every
delivery (so one identity sent N times), and a step of its own (so every
delivery carries another signature). With --deliveries one-signature every
delivery holds the same two steps and so carries the same signature; the
deliveries differ only in their deployment profile, which the 2.7.0 signed
form leaves out (so only their bytes tell them apart). Printed per size N:
the time of receive_and_persist, the time the host scrubber itself took
inside it, and the longest pause of a host thread that sleeps 1 ms in a loop
while the ingest runs (how long the engine kept the interpreter lock), with
the order kept beside the order reversed; each the median of --repeat runs. Other builds of the module, each installed in
its own Python environment, run the same work in the same run for
comparison (--baseline LABEL=PYTHON, repeatable); each measurement runs in a
fresh process and the builds take turns.

The machine may be shared: compare the figures of one run.

    python3 bench/bench_scrub_pairing.py [--sizes 8000,16000,32000]
        [--backend sqlite|postgres] [--deliveries own-signature|one-signature]
        [--repeat 3] [--baseline main=/path/to/venv/bin/python ...]
"""
import argparse
import base64
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
from demo import Agent, batch_body, canonical, signed_form  # noqa: E402
from bench_common import (add_build_arguments, builds, builds_in_turn, key_record_file,  # noqa: E402
                          measure_on_new_store, pg_cluster, pg_stop)


PROFILE = {"agent_role": "assistant", "agent_template": "support-v2", "deployment_domain": "customer-care",
           "deployment_type": "production", "deployment_trust_mode": "strict"}


def deliveries(agent, n, one_signature):
    """One trace key delivered n times: a first step shared by all, and a step
    of each delivery's own at its own time; or, with one_signature, the same
    two steps in every delivery, each with a deployment profile of its own."""
    traces = []
    for i in range(n):
        if one_signature:
            t = agent.trace("one-key", "2.7.0", [
                ("THOUGHT_START", {"attempt_index": 0, "step": "start", "email": "ann@example.org"}),
                ("ACTION_RESULT", {"attempt_index": 0, "step": "act", "email": "bob@example.org"}),
            ], profile=dict(PROFILE, agent_role=f"role-{i}"))
        else:
            t = agent.trace("one-key", "2.7.0", [
                ("THOUGHT_START", {"attempt_index": 0, "step": "start", "email": "ann@example.org"}),
                ("ACTION_RESULT", {"attempt_index": 0, "delivery": i, "email": f"user{i}@example.org"}),
            ])
            t["components"][1]["timestamp"] = f"2024-05-01T10:00:01.{i:06d}Z"
        t["signature"] = base64.b64encode(agent._sk.sign(canonical(signed_form(t)))).decode()
        traces.append(t)
    return batch_body(traces)


class Scrubber:
    def __init__(self, reverse):
        self.reverse = reverse
        self.spent = 0.0

    def __call__(self, doc):
        t0 = time.perf_counter()
        count = 0
        for ev in doc["events"]:
            for comp in ev["trace"]["components"]:
                if "email" in comp["data"]:
                    comp["data"]["email"] = "[redacted]"
                    count += 1
        if self.reverse:
            doc["events"].reverse()
        self.spent += time.perf_counter() - t0
        return doc, count


def longest_pause(run):
    """(result of run(), longest gap between the wake-ups of a host thread
    sleeping 1 ms in a loop meanwhile)."""
    stop = threading.Event()
    worst = [0.0]

    def sleeper():
        last = time.perf_counter()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            worst[0] = max(worst[0], now - last)
            last = now

    th = threading.Thread(target=sleeper)
    th.start()
    try:
        result = run()
    finally:
        stop.set()
        th.join()
    return result, worst[0]


def child(args):
    """One measurement with the module this Python imports: the batch and the
    agent's key record are read from the files the parent wrote; prints one
    JSON line."""
    work = tempfile.mkdtemp(prefix="orvan-bench-pairing-")
    os.environ["ORVAN_DATA_DIR"] = os.path.join(work, "data")
    os.makedirs(os.environ["ORVAN_DATA_DIR"])
    import orvan_persist
    body = pathlib.Path(args.body).read_bytes()
    record = pathlib.Path(args.record).read_text()
    dsn = args.dsn or "sqlite:///" + os.path.join(work, "store.db")
    scrubber = Scrubber(args.reverse)
    eng = orvan_persist.Engine(dsn, "bench-deploy", scrubber=scrubber)
    eng.put_public_key(record)
    t0 = time.perf_counter()
    summary, pause = longest_pause(lambda: eng.receive_and_persist(body))
    took = time.perf_counter() - t0
    assert summary["trace_events_inserted"] == (2 if args.one_signature else args.n + 1), summary
    del eng
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({"seconds": took, "scrubber": scrubber.spent, "pause": pause}), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="8000,16000,32000")
    ap.add_argument("--backend", choices=["sqlite", "postgres"], default="sqlite")
    ap.add_argument("--deliveries", choices=["own-signature", "one-signature"], default="own-signature")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the median is kept")
    add_build_arguments(ap)
    ap.add_argument("--reverse", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--one-signature", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args)
        return 0
    args.sizes = [int(s) for s in args.sizes.split(",")]

    measured = builds(args)
    work = tempfile.mkdtemp(prefix="orvan-bench-pairing-")
    agent = Agent("bench-agent", "bench-agent-hash")
    record = key_record_file(work, agent)
    admin = pg_dir = None
    one_signature = int(args.deliveries == "one-signature")
    runs, floors = {}, {}
    try:
        if args.backend == "postgres":
            admin, pg_dir = pg_cluster()
        for n in args.sizes:
            body = os.path.join(work, f"body-{n}.json")
            pathlib.Path(body).write_bytes(deliveries(agent, n, one_signature))
            # The floors of this size: the longest pause of the sleeping
            # thread while nothing else runs (the machine's own), and the
            # host's json work on the batch body (json.loads and json.dumps
            # run under the interpreter lock in every scrubber call).
            text = pathlib.Path(body).read_bytes()
            floors[n] = (longest_pause(lambda: time.sleep(2))[1],
                         longest_pause(lambda: json.dumps(json.loads(text)))[1])
            del text
            # The builds take turns, in another order each round, so that a
            # busy spell of the machine falls on all of them alike.
            for r in range(args.repeat):
                for reverse in (0, 1):
                    for label, python in builds_in_turn(measured, r):
                        m = measure_on_new_store(python, __file__, admin,
                                                 f"bench_pairing_{n}_{reverse}", "--body", body, "--record", record,
                                                 "--n", str(n), "--reverse", str(reverse),
                                                 "--one-signature", str(one_signature))
                        runs.setdefault((label, n, reverse), []).append(m)
            os.remove(body)
    finally:
        pg_stop(pg_dir)
        shutil.rmtree(work, ignore_errors=True)
    print(f"one trace key delivered N times in one batch (2 components each, {args.deliveries}), {args.backend}; "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; medians of {args.repeat}")
    print("seconds of receive_and_persist (of it in the host scrubber) / longest pause of a host thread;")
    print("floors: the longest pause of the same thread over 2 s of nothing, and over json.loads and json.dumps")
    print("of the batch body in Python (host work every scrubber call does under the interpreter lock)")
    print(f"{'N':>7}  {'build':<14} {'order kept':>30}   {'events reversed':>30}")
    for n in args.sizes:
        for label, _ in measured:
            cells = []
            for reverse in (0, 1):
                m = {k: statistics.median(r[k] for r in runs[(label, n, reverse)])
                     for k in ("seconds", "scrubber", "pause")}
                cells.append(f"{m['seconds']:7.2f} s ({m['scrubber']:5.2f}) / {m['pause'] * 1000:7.1f} ms")
            print(f"{n:>7}  {label:<14} {cells[0]:>30}   {cells[1]:>30}")
        print(f"{'':>7}  {'floors':<14} idle {floors[n][0] * 1000:6.1f} ms, json {floors[n][1] * 1000:6.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
