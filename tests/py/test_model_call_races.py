"""One batch delivered several times at once (an agent's retry racing its
first try, through one engine or through engines in other processes), with a
host scrubber that replaces every prompt with a fresh placeholder: each
delivery carries other data under the same identities. Of each LLM_CALL
event, the first delivery to store its row wins; the model call stored for
that event must be the one that came with that row, never another
delivery's. And each stored row keeps the hash of its data as sent.

What the stored calls should hold is worked out here from the stored event
rows' payloads, and the hashes from the data sent (SHA-256 over the
canonical JSON).
"""
import hashlib
import json
import multiprocessing as mp
import os
import threading
import uuid

import orvan_persist
from test_ingest import LLM, SIGNING_KEY_ID, Agent, batch, canonical, open_engine, store  # noqa: F401 (fixture)

TRACES = 6          # traces per batch
CALLS = 4           # LLM_CALL components per trace
DELIVERIES = 4      # deliveries of each batch, at once
# Rounds of fresh traces in one test, each delivered DELIVERIES times at once:
# ORVAN_HOST_RUNS sets more for a long run (scripts/host-stress.sh).
ROUNDS = int(os.environ.get("ORVAN_HOST_RUNS", "6"))


def fresh_placeholders(doc):
    """The host scrubber: every prompt and response becomes a placeholder of its own."""
    n = 0
    for ev in doc["events"]:
        for comp in ev["trace"]["components"]:
            for k in ("prompt", "response_text"):
                if k in comp["data"]:
                    comp["data"][k] = f"[redacted:{uuid.uuid4()}]"
                    n += 1
    return doc, n


def round_batch(agent, r):
    """One round's batch: TRACES traces of a THOUGHT_START and CALLS model calls,
    each component told apart by its "n"."""
    traces = []
    for t in range(TRACES):
        datas = [{"attempt_index": 0, "n": f"{r}-{t}-0"}]
        for c in range(1, CALLS + 1):
            datas.append(dict(LLM, n=f"{r}-{t}-{c}", prompt_tokens=100 * t + c, prompt=f"secret {r}-{t}-{c}",
                              response_text=f"answer {r}-{t}-{c}"))
        traces.append(agent.trace(f"r{r}-t{t}", "2.7.0", datas, ["THOUGHT_START"] + ["LLM_CALL"] * CALLS))
    sent = {c["data"]["n"]: "sha256:" + hashlib.sha256(canonical(c["data"])).hexdigest()
            for t in traces for c in t["components"]}
    return batch(traces), sent


def check_stored(read, rounds, sent, summaries):
    """Every stored model call is the one its stored LLM_CALL event row came
    with; every row carries its own data's hash; the summaries add up."""
    events = read("SELECT event_type, trace_id, ts, payload, original_content_hash FROM trace_events")
    calls = read("SELECT trace_id, ts, prompt, response_text, prompt_tokens, model, handler_name, status "
                 "FROM trace_llm_calls")
    # A call made at its event's time (the summaries carry no time of their
    # own) is known by its trace and that time.
    want, hashes = {}, {}
    for event_type, trace_id, ts, payload, chash in events:
        data = json.loads(payload) if isinstance(payload, str) else payload
        hashes[data["n"]] = chash
        if event_type == "LLM_CALL":
            want[trace_id, ts] = tuple(data[k] for k in ("prompt", "response_text", "prompt_tokens", "model",
                                                         "handler_name", "status"))
    got = {}
    for trace_id, ts, *fields in calls:
        got.setdefault((trace_id, ts), []).append(tuple(fields))
    wrong = sum(1 for k, v in want.items() if k in got and got[k] != [v])
    missing = sum(1 for k in want if k not in got)
    extra = sum(1 for k in got if k not in want)
    assert (wrong, missing, extra, len(want)) == (0, 0, 0, rounds * TRACES * CALLS)
    assert hashes == sent
    assert sum(s["trace_events_inserted"] for s in summaries) == len(events) == rounds * TRACES * (CALLS + 1)
    assert sum(s["trace_llm_calls_inserted"] for s in summaries) == len(calls)
    assert all(s["trace_events_inserted"] + s["trace_events_conflicted"] == TRACES * (CALLS + 1) for s in summaries)


def test_threads_of_one_engine_store_each_event_with_its_own_call(store):
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, fresh_placeholders, agent)
    summaries, errors, sent = [], [], {}
    for r in range(ROUNDS):
        body, hashes = round_batch(agent, r)
        sent.update(hashes)
        gate = threading.Barrier(DELIVERIES)

        def deliver():
            try:
                gate.wait()
                summaries.append(eng.receive_and_persist(body))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=deliver) for _ in range(DELIVERIES)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    assert errors == []
    # A retry of the whole last batch afterwards stores and counts nothing.
    again = eng.receive_and_persist(body)
    assert (again["trace_events_inserted"], again["trace_llm_calls_inserted"]) == (0, 0)
    check_stored(read, ROUNDS, sent, summaries)


def _deliver_rounds(dsn, bodies, start, out):
    try:
        eng = orvan_persist.Engine(dsn, SIGNING_KEY_ID, scrubber=fresh_placeholders)
        summaries = []
        for body in bodies:
            start.wait()
            summaries.append(eng.receive_and_persist(body))
        out.put(("ok", summaries))
    except Exception as e:  # noqa: BLE001 - reported by the parent
        out.put(("error", f"{type(e).__name__}: {e}"))


def test_engines_in_other_processes_store_each_event_with_its_own_call(store):
    dsn, read = store
    agent = Agent("agent-key")
    open_engine(dsn, None, agent)  # schema, deployment key and the agent's key in place before the race
    made = [round_batch(agent, r) for r in range(ROUNDS)]
    sent = {n: h for _, hashes in made for n, h in hashes.items()}
    ctx = mp.get_context("spawn")
    start = ctx.Barrier(DELIVERIES, timeout=300)
    out = ctx.Queue()
    procs = [ctx.Process(target=_deliver_rounds, args=(dsn, [b for b, _ in made], start, out))
             for _ in range(DELIVERIES)]
    for p in procs:
        p.start()
    results = [out.get(timeout=600) for _ in procs]
    for p in procs:
        p.join(60)
    assert [r for r in results if r[0] != "ok"] == []
    check_stored(read, ROUNDS, sent, [s for _, summaries in results for s in summaries])
