"""A host scrubber may give the traces of a batch, and the components of a
trace, back in another order: every stored row still carries the hash of its
own component's data as sent (before scrubbing) and the deployment signature
over its own scrubbed data. A component is known across the scrubber by its
whole identity: its trace's key (agent, trace, thought) and its event type,
time and attempt. A scrubber that changes a trace's key, the number of traces
or components, or what identifies a component (moving it to another trace
included) is refused. An identity sent more than once becomes one row, the
first copy's, with or without a scrubber.

Expected hashes are computed here from the data sent: "sha256:" and the hex
SHA-256 of the data object's canonical JSON (sorted keys, no blanks, ASCII).
"""
import base64
import copy
import hashlib
import json

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

from test_ingest import Agent, batch, canonical, count_events, open_engine, store  # noqa: F401 (fixture)


def data(n, secret=None):
    d = {"attempt_index": 0, "n": n}
    if secret is not None:
        d["secret"] = secret
    return d


def sent_hashes(traces):
    """(trace_id, n) -> the expected original_content_hash of that component."""
    return {(t["trace_id"], c["data"]["n"]): "sha256:" + hashlib.sha256(canonical(c["data"])).hexdigest()
            for t in traces for c in t["components"]}


def stored_rows(read):
    """(trace_id, n) -> (payload, original_content_hash, scrub_signature) of every stored row."""
    out = {}
    for trace_id, payload, chash, ssig in read(
            "SELECT trace_id, payload, original_content_hash, scrub_signature FROM trace_events"):
        payload = json.loads(payload) if isinstance(payload, str) else payload
        out[(trace_id, payload["n"])] = (payload, chash, ssig)
    return out


def reverse_traces(doc):
    doc["events"].reverse()
    return doc, 0


def reverse_components(doc):
    for ev in doc["events"]:
        ev["trace"]["components"].reverse()
    return doc, 0


def redact_field(doc, field):
    # Replaces `field` in every component's data; the count is how many.
    count = 0
    for ev in doc["events"]:
        for comp in ev["trace"]["components"]:
            if field in comp["data"]:
                comp["data"][field] = "[redacted]"
                count += 1
    return doc, count


def redact_and_reverse(doc):
    _, count = redact_field(doc, "secret")
    doc["events"].reverse()
    return doc, count


def two_traces(agent, counts, secret=False, seconds=None, trace_ids=None):
    """Traces of `counts` components, n counting across them; with `seconds`,
    component n stands at 10:00:00 + seconds(n) (else at its index)."""
    traces, n = [], 0
    for k, count in enumerate(counts):
        datas = []
        for _ in range(count):
            datas.append(data(n, secret=f"secret-{n}" if secret else None))
            n += 1
        t = agent.trace(trace_ids[k] if trace_ids else f"t-{k}", "2.7.0", datas)
        if seconds:
            for c in t["components"]:
                c["timestamp"] = f"2024-05-01T10:00:{seconds(c['data']['n']):02d}.250+00:00"
            agent.sign(t)
        traces.append(t)
    return traces


def reverse_and_redact_components(doc):
    for ev in doc["events"]:
        ev["trace"]["components"].reverse()
    return redact_and_reverse(doc)


# The same trace delivered twice in one batch, its components at 0 s/1 s and
# at 10 s/11 s: each row is its own delivery's component.
REDELIVERED = dict(seconds=lambda n: n if n < 2 else n + 8, trace_ids=["t-0", "t-0"])


@pytest.mark.parametrize("scrubber,counts,secret,scrubbed,shape", [
    (lambda doc: (doc, 0), (2, 3), False, 0, {}),
    (reverse_traces, (1, 1), False, 0, {}),
    (reverse_traces, (1, 3), False, 0, {}),
    (reverse_components, (3, 2), False, 0, {}),
    (redact_and_reverse, (1, 2), True, 3, {}),
    (reverse_traces, (2, 2), False, 0, REDELIVERED),
    (redact_and_reverse, (2, 2), True, 4, REDELIVERED),
    (reverse_and_redact_components, (2, 2), True, 4, REDELIVERED),
    (reverse_and_redact_components, (2, 3), True, 5, REDELIVERED),
], ids=["identity", "reversed-equal-counts", "reversed-different-counts", "components-reversed",
        "redacted-and-reversed", "redelivered-reversed", "redelivered-redacted-and-reversed",
        "redelivered-all-reversed", "redelivered-different-counts-all-reversed"])
def test_each_row_carries_its_own_pre_scrub_hash(store, scrubber, counts, secret, scrubbed, shape):
    dsn, read = store
    agent = Agent("agent-key")
    traces = two_traces(agent, counts, secret, **shape)
    eng = open_engine(dsn, scrubber, agent)
    summary = eng.receive_and_persist(batch(traces))
    assert summary["trace_events_inserted"] == sum(counts)
    assert summary["scrubbed_fields"] == scrubbed

    expected = sent_hashes(traces)
    rows = stored_rows(read)
    assert {k: chash for k, (_, chash, _) in rows.items()} == expected
    deploy = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(eng.public_key_b64()))
    for payload, _, ssig in rows.values():
        assert payload.get("secret") in (None, "[redacted]")
        deploy.verify(base64.b64decode(ssig), canonical(payload), ec.ECDSA(hashes.SHA256()))


def rename_trace(doc):
    doc["events"][1]["trace"]["trace_id"] = "renamed"
    return doc, 0


def rename_agent(doc):
    doc["events"][0]["trace"]["agent_id_hash"] = "someone-else"
    return doc, 0


def same_key_twice(doc):
    doc["events"][1]["trace"]["thought_id"] = doc["events"][0]["trace"]["thought_id"]
    doc["events"][1]["trace"]["trace_id"] = doc["events"][0]["trace"]["trace_id"]
    return doc, 0


def drop_trace(doc):
    doc["events"].pop()
    return doc, 0


def add_trace(doc):
    doc["events"].append(copy.deepcopy(doc["events"][0]))
    return doc, 0


def move_component(doc):
    # Reversed, and one component moved from one trace to the other.
    doc["events"].reverse()
    doc["events"][0]["trace"]["components"].append(doc["events"][1]["trace"]["components"].pop())
    return doc, 0


def retime_one(doc):
    # Components in reverse order, one of them with a coarser time: which
    # component it was can no longer be told.
    doc["events"].reverse()
    comps = doc["events"][0]["trace"]["components"]
    comps[1]["timestamp"] = "2024-05-01T10:00:00Z"
    comps.reverse()
    return doc, 0


def swap_second_components(doc, redact=False):
    # Between two traces of equal component counts, each component keeping
    # its own time.
    a, b = (ev["trace"]["components"] for ev in doc["events"])
    a[1], b[1] = b[1], a[1]
    if redact:
        redact_and_reverse(doc)
    return doc, 0


def retype_one(doc):
    doc["events"][0]["trace"]["components"][0]["event_type"] = "ACTION_RESULT"
    return doc, 0


def reattempt_one(doc):
    doc["events"][1]["trace"]["components"][1]["data"]["attempt_index"] = 1
    return doc, 0


@pytest.mark.parametrize("scrubber,shape", [
    (rename_trace, {}), (rename_agent, {}), (same_key_twice, {}), (drop_trace, {}), (add_trace, {}),
    (move_component, {}), (retime_one, {}), (retype_one, {}), (reattempt_one, {}),
    (swap_second_components, dict(counts=(2, 2), seconds=lambda n: n)),
    (lambda doc: swap_second_components(doc, redact=True), dict(counts=(2, 2), seconds=lambda n: n, secret=True)),
], ids=["rename-trace", "rename-agent", "same-key-twice", "drop-trace", "add-trace", "move-component",
        "retime-one", "retype-one", "reattempt-one", "swap-equal-counts", "swap-equal-counts-redacted"])
def test_a_scrubber_that_changes_what_identifies_a_trace_or_component_is_refused(store, scrubber, shape):
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, scrubber, agent)
    shape = dict(shape)
    counts = shape.pop("counts", (1, 2))
    with pytest.raises(ValueError) as info:
        eng.receive_and_persist(batch(two_traces(agent, counts, **shape)))
    assert info.value.args == ("scrub_external",)
    assert count_events(read) == 0


def redact_secrets(d):
    return {k: "[redacted]" if k == "secret" else v for k, v in d.items()}


@pytest.mark.parametrize("scrubber", ["reversing", "redacting-and-reversing"])
@pytest.mark.parametrize("same_data", [True, False])
@pytest.mark.parametrize("level", ["full_traces", "generic"])
def test_a_trace_sent_twice_stores_its_first_delivery_whatever_the_scrubber_gives_back(store, scrubber, same_data,
                                                                                      level):
    # The same trace twice, its components at the same times: the second
    # delivery's rows conflict with the first's, as without a scrubber, and
    # the rows stored are the first delivery's, data and hash, though the
    # scrubber gives the deliveries back in the other order (their
    # signatures tell them apart, redacted or not); the features the rows
    # get on PostgreSQL are the last delivery's, as without a scrubber.
    dsn, read = store
    host, scrub = {"reversing": (reverse_traces, lambda d: d),
                   "redacting-and-reversing": (redact_and_reverse, redact_secrets)}[scrubber]
    if level == "generic":  # never reaches the scrubber
        scrub = lambda d: d  # noqa: E731
    agent = Agent("agent-key")
    first = agent.trace("t-0", "2.7.0", [data(0), dict(data(1, secret="s"), delivery=1)])
    second = agent.trace("t-0", "2.7.0", [data(0), dict(data(1, secret="s" if same_data else "other"),
                                                        delivery=1 if same_data else 2)])
    eng = open_engine(dsn, host, agent)
    summary = eng.receive_and_persist(batch([first, second], level=level))
    assert (summary["trace_events_inserted"], summary["trace_events_conflicted"]) == (2, 2)
    expected = {(first["trace_id"], c["data"]["n"]): (scrub(c["data"]), sha(c["data"])) for c in first["components"]}
    assert {k: (payload, chash) for k, (payload, chash, _) in stored_rows(read).items()} == expected
    if not dsn.startswith("sqlite:"):
        features = [f["component_blobs"]["action_result"] for (f,) in read("SELECT extracted_features FROM trace_events")]
        assert features == [scrub(second["components"][1]["data"])] * 2


# ---------------------------------------------------------------------------
# One identity sent more than once: two components of one trace at the same
# type, instant and attempt with different data (two model calls within one
# clock tick). The later copies conflict with the first, with or without a
# scrubber; the stored row is the first copy's, carrying its hash.
# ---------------------------------------------------------------------------

def llm_data(n, prompt):
    return {"attempt_index": 0, "n": n, "handler_name": "h", "service_name": "llm", "duration_ms": 12,
            "status": "ok", "model": "m-1", "prompt_tokens": 10 + n, "prompt": prompt}


def copies_batch(agent, case, prefix):
    """(traces, version) of one case: trace <prefix>-a holding the copies,
    <prefix>-b an unrelated trace. Component times are (seconds, fraction
    text) past 10:00:00."""
    version = "2.7.legacy" if case == "legacy" else "2.7.0"
    if case in ("llm-calls", "legacy"):
        comps = [("THOUGHT_START", {"attempt_index": 0, "n": 0}, "00.25"),
                 ("LLM_CALL", llm_data(1, "secret one"), "01.25"),
                 ("LLM_CALL", llm_data(2, "secret two"), "01.25")]
    elif case == "attempt-missing-and-0":
        # A missing attempt_index reads as 0 before 2.7.9.
        comps = [("THOUGHT_START", {"attempt_index": 0, "n": 0}, "00.25"),
                 ("ACTION_RESULT", {"n": 1, "secret": "secret one"}, "01.25"),
                 ("ACTION_RESULT", {"attempt_index": 0, "n": 2, "secret": "secret two"}, "01.25")]
    else:  # "below-a-microsecond": one row on PostgreSQL, which keeps microseconds; two on SQLite
        comps = [("THOUGHT_START", {"attempt_index": 0, "n": 0}, "00.25"),
                 ("LLM_CALL", llm_data(1, "secret one"), "01.2500001"),
                 ("LLM_CALL", llm_data(2, "secret two"), "01.2500002")]
    a = agent.trace(prefix + "-a", version, [d for _, d, _ in comps], [et for et, _, _ in comps])
    for c, (_, _, at) in zip(a["components"], comps):
        c["timestamp"] = f"2024-05-01T10:00:{at}+00:00"
    agent.sign(a)
    b = agent.trace(prefix + "-b", version, [{"attempt_index": 0, "n": 3, "secret": "secret three"}])
    return [a, b], version


def redact(d):
    return {k: "[redacted]" if k in ("prompt", "secret") else v for k, v in d.items()}


def redacting(doc):
    count = 0
    for ev in doc["events"]:
        for comp in ev["trace"]["components"]:
            count += sum(1 for k in ("prompt", "secret") if k in comp["data"])
            comp["data"] = redact(comp["data"])
    return doc, count


def redacting_and_reversing(doc):
    reverse_components(doc)
    return redacting(doc)


# name -> (host scrubber, what it makes of a component's data, whether the
# stored payload is known: copies reversed and redacted cannot be told apart,
# and the first copy's row then holds the scrubbed data of one of them)
SCRUBBERS = {
    "none": (None, lambda d: d, True),
    "identity": (lambda doc: (doc, 0), lambda d: d, True),
    "redacting": (redacting, redact, True),
    "reversing": (reverse_components, lambda d: d, True),
    "redacting-and-reversing": (redacting_and_reversing, redact, False),
}
COPY_CASES = ["llm-calls", "legacy", "attempt-missing-and-0", "below-a-microsecond"]


def stored_key(trace, comp, postgres):
    """The row's conflict key, worked out here: trace key, type, the time as
    the backend keeps it (PostgreSQL microseconds, SQLite nanoseconds) and the
    attempt (a missing one reads as 0)."""
    text = comp["timestamp"]
    whole, frac = text[:19], text[20:text.index("+")]
    nanos = int((frac + "0" * 9)[:9])
    return (trace["trace_id"], comp["event_type"], whole, nanos // 1000 if postgres else nanos,
            comp["data"].get("attempt_index", 0))


def sha(data):
    return "sha256:" + hashlib.sha256(canonical(data)).hexdigest()


@pytest.mark.parametrize("level", ["generic", "detailed", "full_traces"])
@pytest.mark.parametrize("scrubber", list(SCRUBBERS))
def test_an_identity_sent_twice_stores_the_first_copy_whatever_scrubber_is_set(store, scrubber, level):
    dsn, read = store
    postgres = not dsn.startswith("sqlite:")
    host, scrub, payload_known = SCRUBBERS[scrubber]
    if level == "generic":  # never reaches the scrubber
        scrub, payload_known = (lambda d: d), True
    agent = Agent("agent-key")
    eng = open_engine(dsn, host, agent)
    # (trace_id, hash of the first copy) -> the data of every copy, first first
    expected = {}
    for k, case in enumerate(COPY_CASES):
        traces, version = copies_batch(agent, case, f"c{k}")
        summary = eng.receive_and_persist(batch(traces, version=version, level=level))
        copies = {}
        for t in traces:
            for c in t["components"]:
                copies.setdefault(stored_key(t, c, postgres), []).append(c)
        calls = [key for key in copies if key[1] == "LLM_CALL"]
        components = sum(len(t["components"]) for t in traces)
        assert summary == {"envelopes_processed": 2, "trace_events_inserted": len(copies),
                           "trace_events_conflicted": components - len(copies),
                           "trace_llm_calls_inserted": len(calls),
                           "scrubbed_fields": summary["scrubbed_fields"], "signatures_verified": 2}, case
        for key, comps in copies.items():
            expected[(key[0], sha(comps[0]["data"]))] = [c["data"] for c in comps]

    rows = read("SELECT trace_id, payload, original_content_hash, scrub_signature FROM trace_events")
    rows = [(t, json.loads(p) if isinstance(p, str) else p, chash, ssig) for t, p, chash, ssig in rows]
    assert sorted((t, chash) for t, _, chash, _ in rows) == sorted(expected)
    deploy = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(eng.public_key_b64()))
    for trace_id, payload, chash, ssig in rows:
        datas = expected[(trace_id, chash)]
        if payload_known or len(datas) == 1:
            assert payload == scrub(datas[0]), (trace_id, payload)
        else:
            assert payload in [scrub(d) for d in datas], (trace_id, payload)
        deploy.verify(base64.b64decode(ssig), canonical(payload), ec.ECDSA(hashes.SHA256()))
    # Each model call stored is its stored LLM_CALL row's.
    assert set(read("SELECT trace_id, prompt, prompt_tokens FROM trace_llm_calls")) == {
        (t, p["prompt"], p["prompt_tokens"]) for t, p, _, _ in rows if "prompt" in p}


def retime_a_copy(doc):
    doc["events"][0]["trace"]["components"][2]["timestamp"] = "2024-05-01T10:00:02.25+00:00"
    return doc, 0


def reattempt_a_copy(doc):
    doc["events"][0]["trace"]["components"][1]["data"]["attempt_index"] = 1
    return doc, 0


def retype_a_copy(doc):
    doc["events"][0]["trace"]["components"][1]["event_type"] = "ACTION_RESULT"
    return doc, 0


@pytest.mark.parametrize("scrubber", [retime_a_copy, reattempt_a_copy, retype_a_copy],
                         ids=["retime", "reattempt", "retype"])
def test_a_scrubber_that_changes_a_copy_s_identity_is_refused(store, scrubber):
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, scrubber, agent)
    traces, version = copies_batch(agent, "llm-calls", "c")
    with pytest.raises(ValueError) as info:
        eng.receive_and_persist(batch(traces, version=version))
    assert info.value.args == ("scrub_external",)
    assert count_events(read) == 0


def test_the_model_call_stored_is_the_stored_event_s_whatever_plan_finds_the_events(store):
    # Copies of LLM_CALL events with calls of their own, in a store whose
    # statistics lead PostgreSQL to a hash join between the calls given and
    # the events (which puts out the calls in another order): the call
    # stored for each event is still the first copy's, the event's own.
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    eng.receive_and_persist(batch([agent.trace(f"f-{i}", "2.7.0", [llm_data(i, "filler")], ["LLM_CALL"])
                                   for i in range(30)]))
    if dsn.startswith("sqlite:"):
        read("ANALYZE")
    else:
        read("ANALYZE trace_events; SELECT 1")
    comps = [llm_data(k, f"copy {k}") for k in range(8)]
    for k, d in enumerate(comps):
        d["attempt_index"] = k // 4
    t = agent.trace("c", "2.7.0", comps, ["LLM_CALL"] * 8)
    for k, c in enumerate(t["components"]):  # copies in pairs: k and k + 1 share time and attempt
        c["timestamp"] = f"2024-05-01T10:00:0{(k % 4) // 2}.25+00:00"
    agent.sign(t)
    summary = eng.receive_and_persist(batch([t]))
    assert (summary["trace_events_inserted"], summary["trace_llm_calls_inserted"]) == (4, 4)
    events = sorted(json.loads(p)["prompt"] if isinstance(p, str) else p["prompt"]
                    for (p,) in read("SELECT payload FROM trace_events WHERE trace_id = 'c'"))
    assert events == ["copy 0", "copy 2", "copy 4", "copy 6"]
    assert sorted(p for (p,) in read("SELECT prompt FROM trace_llm_calls WHERE trace_id = 'c'")) == events


# ---------------------------------------------------------------------------
# Which scrubbed copy stands for the first sent copy. Copies of one identity
# with the same data cannot be told apart: the scrubbed copy at the first
# copy's place stands for it. A copy the scrubber changed at that place is
# never traded for one still holding the data as sent; content decides only
# when the copy at that place came back as another copy's data unchanged
# (the scrubber moved copies).
# ---------------------------------------------------------------------------

def mail(n, v=0, email=None):
    d = {"attempt_index": 0, "n": n, "v": v}
    if email:
        d["email"] = email
    return d


def redacted(d):
    return dict(d, email="[redacted]") if "email" in d else d


def first_occurrences(doc):
    # Redacts an address where it first occurs and leaves its repeats (a
    # scrubber that reports each value once).
    seen, count = set(), 0
    for ev in doc["events"]:
        for comp in ev["trace"]["components"]:
            email = comp["data"].get("email")
            if email and email not in seen:
                seen.add(email)
                comp["data"]["email"] = "[redacted]"
                count += 1
    return doc, count


def last_occurrences(doc):
    def flip():
        for ev in doc["events"]:
            ev["trace"]["components"].reverse()
        doc["events"].reverse()
    flip()
    _, count = first_occurrences(doc)
    flip()
    return doc, count


def reversed_then(scrub):
    def run(doc):
        reverse_components(doc)
        return scrub(doc)
    return run


def every_address(doc):
    return redact_field(doc, "email")


def drop_addresses(doc):
    count = 0
    for ev in doc["events"]:
        for comp in ev["trace"]["components"]:
            if comp["data"].pop("email", None):
                count += 1
    return doc, count


A, B = "ann@example.org", "bob@example.org"
# name -> (deliveries of trace "r" (each a list of data; a component's time is
# its slot, `slots` naming it per component), scrubber, expected payload per n)
COPY_PLACES = {
    # Exact repeats in both forms: a trace delivered twice byte for byte, and a
    # trace holding two identical components, the scrubber redacting only
    # where an address first occurs.
    "repeat-delivery-first-redacted": (
        [[mail(0, email=A), mail(1, email=B)]] * 2, None, first_occurrences,
        {0: redacted(mail(0, email=A)), 1: redacted(mail(1, email=B))}),
    "repeat-components-first-redacted": (
        [[mail(0, email=A), mail(0, email=A), mail(1, email=B), mail(1, email=B)]], [0, 0, 1, 1], first_occurrences,
        {0: redacted(mail(0, email=A)), 1: redacted(mail(1, email=B))}),
    # Position decides both ways: the repeat redacted, the first left.
    "repeat-components-last-redacted": (
        [[mail(0, email=A), mail(0, email=A)]], [0, 0], last_occurrences, {0: mail(0, email=A)}),
    # Copies of other data (two calls in one clock tick) given back in the
    # other order: the one still holding the first's data stands for it ...
    "near-copies-reversed": (
        [[mail(0, 1, email=A), mail(0, 2, email=B)]], [0, 0], reverse_components, {0: mail(0, 1, email=A)}),
    # ... or, when it was changed, the changed one ...
    "near-copies-reversed-first-redacted": (
        [[mail(0, 1, email=A), mail(0, 2)]], [0, 0], reversed_then(every_address), {0: redacted(mail(0, 1, email=A))}),
    # ... but a changed copy at the first's place is never traded for one
    # holding what was removed there.
    "near-copies-reversed-one-address-redacted-once": (
        [[mail(0, 1, email=A), mail(0, 2, email=A)]], [0, 0], reversed_then(first_occurrences),
        {0: redacted(mail(0, 2, email=A))}),
    # Dropping the address from the first copy makes it equal to a copy of
    # the same delivery sent without one: no sign of a move, and a copy of
    # another delivery that the scrubber changed never stands for it.
    "dropped-field-equals-a-near-copy": (
        [[mail(0, 1, email=A), mail(0, 1)], [mail(0, 0, email=B)]], [0, 0], drop_addresses, {0: mail(0, 1)}),
}


@pytest.mark.parametrize("case", list(COPY_PLACES))
def test_the_scrubbed_copy_at_the_first_copy_s_place_stands_for_it(store, case):
    dsn, read = store
    deliveries, slots, scrubber, want = COPY_PLACES[case]
    agent = Agent("agent-key")
    traces = []
    for datas in deliveries:
        t = agent.trace("r", "2.7.0", copy.deepcopy(datas))
        for k, c in enumerate(t["components"]):
            c["event_type"] = "THOUGHT_START" if (slots or range(len(datas)))[k] == 0 else "ACTION_RESULT"
            c["timestamp"] = f"2024-05-01T10:00:{(slots or range(len(datas)))[k]:02d}.250+00:00"
        agent.sign(t)
        traces.append(t)
    eng = open_engine(dsn, scrubber, agent)
    summary = eng.receive_and_persist(batch(traces))
    sent = sum(len(d) for d in deliveries)
    assert (summary["trace_events_inserted"], summary["trace_events_conflicted"]) == (len(want), sent - len(want))
    first = {}
    for t in traces:
        for c in t["components"]:
            first.setdefault(c["data"]["n"], c["data"])
    rows = read("SELECT payload, original_content_hash, scrub_signature FROM trace_events")
    got = {}
    deploy = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(eng.public_key_b64()))
    for payload, chash, ssig in rows:
        payload = json.loads(payload) if isinstance(payload, str) else payload
        got[payload["n"]] = (payload, chash)
        deploy.verify(base64.b64decode(ssig), canonical(payload), ec.ECDSA(hashes.SHA256()))
    assert got == {n: (p, sha(first[n])) for n, p in want.items()}
    # Nor do the features the rows carry hold an address the stored rows do
    # not (a trace delivered twice byte for byte is one delivery: its
    # features are those of the delivery whose rows are stored).
    stored = json.dumps([p for p, _ in got.values()])
    for (features,) in read("SELECT extracted_features FROM trace_events"):
        features = features if isinstance(features, str) else json.dumps(features)
        assert [a for a in (A, B) if a in features and a not in stored] == [], features


# ---------------------------------------------------------------------------
# Deliveries of one signature with other bytes: the signed forms leave
# members out (2.7.0 the deployment profile, the legacy form empty members),
# so only their bytes tell such deliveries apart.
# ---------------------------------------------------------------------------

def reverse_and_redact_last(doc):
    # The events reversed, the address redacted in the (now) last one only.
    doc["events"].reverse()
    count = 0
    for comp in doc["events"][-1]["trace"]["components"]:
        if "email" in comp["data"]:
            comp["data"]["email"] = "[redacted]"
            count += 1
    return doc, count


def redact_and_reverse_addresses(doc):
    _, count = every_address(doc)
    doc["events"].reverse()
    return doc, count


@pytest.mark.parametrize("scrubber", [None, reverse_traces, redact_and_reverse_addresses],
                         ids=["none", "reversing", "redacting-and-reversing"])
@pytest.mark.parametrize("batches", [1, 2])
def test_deliveries_of_one_signature_differing_in_their_profile_give_the_last_one_s_features(store, scrubber,
                                                                                              batches):
    # Rows are the first delivery's (the second's conflict with them); the
    # features are the last delivery's, in one batch as in two.
    from test_ingest import PROFILE
    dsn, read = store
    agent = Agent("agent-key")
    first, second = (agent.trace("t", "2.7.0", [mail(0, email=A)], profile=dict(PROFILE, agent_role=role))
                     for role in ("first", "second"))
    assert first["signature"] == second["signature"]
    eng = open_engine(dsn, scrubber, agent)
    for traces in ([first, second],) if batches == 1 else ([first], [second]):
        eng.receive_and_persist(batch(traces))
    rows = read("SELECT agent_role, extracted_features FROM trace_events")
    assert [(role, (json.loads(f) if isinstance(f, str) else f)["declared"]["agent_role"])
            for role, f in rows] == [("first", "second")]


@pytest.mark.parametrize("scrubber,want", [
    (reverse_traces, lambda first: first),
    (reverse_and_redact_last, redacted),
    (redact_and_reverse_addresses, redacted),
], ids=["reversing", "reversing-redacting-the-first-delivery", "redacting-and-reversing"])
def test_legacy_deliveries_of_one_signature_are_told_apart_by_their_empty_members(store, scrubber, want):
    # {"x": null} is left out of the legacy signed form: the two deliveries
    # share a signature. The rows stored are the first delivery's, each with
    # its hash and its own scrubbed data, whichever order the scrubber gives
    # back, and its component the scrubber left as it was hashes to its hash.
    dsn, read = store
    agent = Agent("agent-key")
    first = agent.trace("t", "2.7.legacy", [dict(mail(0), x=None), mail(1, email=A)])
    second = agent.trace("t", "2.7.legacy", [mail(0), mail(1, email=A)])
    assert first["signature"] == second["signature"]
    eng = open_engine(dsn, scrubber, agent)
    summary = eng.receive_and_persist(batch([first, second], version="2.7.legacy"))
    assert (summary["trace_events_inserted"], summary["trace_events_conflicted"]) == (2, 2)
    assert {n: (p, chash) for (_, n), (p, chash, _) in stored_rows(read).items()} == {
        c["data"]["n"]: (want(c["data"]), sha(c["data"])) for c in first["components"]}
