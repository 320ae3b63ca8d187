"""The numbers of a batch on their way through a Python scrubber, on both
backends: they reach it as the host's json reads them and come back as its
dumps writes them; a number of the batch the host's json cannot carry is
refused with the scrubber's token and a text naming it, and nothing is
stored."""
import json
import sys

import pytest

import test_ingest as ingest
from test_ingest import store  # noqa: F401 - the fixture, both backends

DATA = "events[0].trace.components[0].data"


def spelt_batch(agent, trace_id, literal):
    """A batch of one trace whose component data is {"attempt_index": 0,
    "n": literal}, signed over those bytes."""
    t = agent.trace(trace_id, "2.7.0", [{"attempt_index": 0, "n": "@N"}])
    del t["signature"]
    spelt = lambda b: b.replace(b'"@N"', literal.encode())
    t["signature"] = ingest.b64(agent.sk.sign(spelt(ingest.canonical(ingest.signed_form(t)))))
    return spelt(ingest.batch([t]))


def listed_number(eng, trace_id):
    """The text of `n` in the listed payload of the trace's event."""
    [event] = [e for e in eng.fetch_trace_events_page() if e["trace_id"] == trace_id]
    return json.loads(event["payload"], parse_float=str, parse_int=str)["n"]


def returned_as_sent(doc):
    return doc, 0


def test_numbers_come_back_as_the_host_json_writes_them(store):
    dsn, read = store
    agent = ingest.Agent("agent-key")
    plain = ingest.open_engine(dsn, None, agent)
    scrubbed = ingest.open_engine(dsn, returned_as_sent, agent)
    literals = ["3.141592653589793238462643383279", "1.50", "123456789012345678901234567890.5", "1e5",
                "-0.0", "1e-400", "100000", "1" + "0" * 600,
                "1.7976931348623158e308"]
    for n, literal in enumerate(literals):
        plain.receive_and_persist(spelt_batch(agent, f"plain-{n}", literal))
        scrubbed.receive_and_persist(spelt_batch(agent, f"scrubbed-{n}", literal))
    for n, literal in enumerate(literals):
        assert listed_number(plain, f"plain-{n}") == literal
        assert listed_number(scrubbed, f"scrubbed-{n}") == json.dumps(json.loads(literal)), literal


def test_a_number_the_host_json_cannot_carry_is_refused_naming_it(store):
    dsn, read = store
    agent = ingest.Agent("agent-key")
    calls = []

    def scrub(doc):
        calls.append(doc)
        return doc, 0

    eng = ingest.open_engine(dsn, scrub, agent)
    limit = sys.get_int_max_str_digits()
    long_int = "9" * (limit + 1)
    cases = [(n, n) for n in ("1e400", "-1.5e309", "1.7976931348623159e308")]
    if limit:
        cases.append((long_int, long_int[:32] + f"... ({limit + 1} characters)"))
    for literal, shown in cases:
        with pytest.raises(ValueError) as info:
            eng.receive_and_persist(spelt_batch(agent, "t-1", literal))
        token, text = info.value.args
        assert token == "scrub_external"
        assert text.startswith(f"number {shown} at {DATA}.n cannot be handed to the scrubber: "), text
        assert ("infinity" in text) if "e" in literal else (f"limit of {limit}" in text), text
    assert calls == [] and ingest.count_events(read) == 0

    # Without a scrubber such numbers are stored as sent; with the host's
    # limit lifted, the long integer passes the scrubber unchanged.
    ingest.open_engine(dsn, None, agent).receive_and_persist(spelt_batch(agent, "t-plain", "1e400"))
    assert listed_number(eng, "t-plain") == "1e400"
    if limit:
        try:
            sys.set_int_max_str_digits(0)
            eng.receive_and_persist(spelt_batch(agent, "t-long", long_int))
        finally:
            sys.set_int_max_str_digits(limit)
        assert listed_number(eng, "t-long") == long_int


def setting(change):
    def scrub(doc):
        change(doc["events"][0]["trace"]["components"][0]["data"])
        return doc, 1
    return scrub


@pytest.mark.parametrize("change, token", [
    (lambda d: d.update(n=float("nan")), "scrub_internal"),
    (lambda d: d.update(n={"deep": [1, float("-inf")]}), "scrub_internal"),
    (lambda d: d.update({"odd key": (float("inf"),)}), "scrub_internal"),
    (lambda d: d.update(n={1, 2}), "scrub_external"),  # not JSON at all: the host's own refusal
], ids=["nan", "nested -inf", "inf in a tuple", "a set"])
def test_a_scrubber_answer_json_cannot_carry_is_refused(store, change, token):
    """NaN and the infinities are written by the host's dumps as NaN and
    Infinity, which the engine's reading back refuses (its own conversion);
    what dumps refuses is the host's refusal."""
    dsn, read = store
    agent = ingest.Agent("agent-key")
    eng = ingest.open_engine(dsn, setting(change), agent)
    with pytest.raises(ValueError) as info:
        eng.receive_and_persist(spelt_batch(agent, "t-1", "0.5"))
    assert info.value.args == (token,)
    assert ingest.count_events(read) == 0
