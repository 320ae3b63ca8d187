"""A host scrubber may give the traces of a batch, and the components of a
trace, back in another order: every stored row still carries the hash of its
own component's data as sent (before scrubbing) and the deployment signature
over its own scrubbed data. A component is known across the scrubber by its
whole identity: its trace's key (agent, trace, thought) and its event type,
time and attempt. A scrubber that changes a trace's key, the number of traces
or components, or what identifies a component (moving it to another trace
included) is refused, and so is a batch sending one identity twice with
different data, whose answer could not be paired right.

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


def redact_and_reverse(doc):
    count = 0
    for ev in doc["events"]:
        for comp in ev["trace"]["components"]:
            if "secret" in comp["data"]:
                comp["data"]["secret"] = "[redacted]"
                count += 1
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


@pytest.mark.parametrize("same_data,level", [(True, "full_traces"), (False, "full_traces"), (False, "generic")])
def test_one_identity_sent_twice_pairs_only_when_its_data_is_the_same(store, same_data, level):
    # The same trace twice, its components at the same times: with the same
    # data either pairing gives every row its own hash; with different data
    # no answer of the scrubber tells which delivery a component came from.
    # A generic batch never reaches the scrubber: nothing to pair.
    dsn, read = store
    agent = Agent("agent-key")
    first = agent.trace("t-0", "2.7.0", [data(0), data(1, secret="s")])
    second = agent.trace("t-0", "2.7.0", [data(0), data(1, secret="s" if same_data else "other")])
    eng = open_engine(dsn, reverse_traces, agent)
    if same_data or level == "generic":
        summary = eng.receive_and_persist(batch([first, second], level=level))
        assert (summary["trace_events_inserted"], summary["trace_events_conflicted"]) == (2, 2)
        assert {k: chash for k, (_, chash, _) in stored_rows(read).items()} == sent_hashes([first])
        return
    with pytest.raises(ValueError) as info:
        eng.receive_and_persist(batch([first, second]))
    assert info.value.args == ("scrub_external",)
    assert count_events(read) == 0
