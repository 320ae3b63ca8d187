"""A host scrubber may give the traces of a batch, and the components of a
trace, back in another order: every stored row still carries the hash of its
own component's data as sent (before scrubbing) and the deployment signature
over its own scrubbed data. A scrubber that changes a trace's key (agent,
trace, thought) or the number of traces or components is refused.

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


def reverse_all_and_retime_one(doc):
    # Components in reverse order, one of them with a coarser time: the
    # others are known by their key, the retimed one takes what is left.
    doc["events"].reverse()
    comps = doc["events"][0]["trace"]["components"]
    comps[1]["timestamp"] = "2024-05-01T10:00:00Z"
    comps.reverse()
    return doc, 0


def two_traces(agent, counts, secret=False):
    traces, n = [], 0
    for k, count in enumerate(counts):
        datas = []
        for _ in range(count):
            datas.append(data(n, secret=f"secret-{n}" if secret else None))
            n += 1
        traces.append(agent.trace(f"t-{k}", "2.7.0", datas))
    return traces


@pytest.mark.parametrize("scrubber,counts,secret,scrubbed", [
    (lambda doc: (doc, 0), (2, 3), False, 0),
    (reverse_traces, (1, 1), False, 0),
    (reverse_traces, (1, 3), False, 0),
    (reverse_components, (3, 2), False, 0),
    (redact_and_reverse, (1, 2), True, 3),
    (reverse_all_and_retime_one, (1, 3), False, 0),
], ids=["identity", "reversed-equal-counts", "reversed-different-counts", "components-reversed",
        "redacted-and-reversed", "reversed-one-retimed"])
def test_each_row_carries_its_own_pre_scrub_hash(store, scrubber, counts, secret, scrubbed):
    dsn, read = store
    agent = Agent("agent-key")
    traces = two_traces(agent, counts, secret)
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


@pytest.mark.parametrize("scrubber", [rename_trace, rename_agent, same_key_twice, drop_trace, add_trace,
                                      move_component])
def test_a_scrubber_that_changes_which_traces_there_are_is_refused(store, scrubber):
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, scrubber, agent)
    with pytest.raises(ValueError) as info:
        eng.receive_and_persist(batch(two_traces(agent, (1, 2))))
    assert info.value.args == ("scrub_external",)
    assert count_events(read) == 0
