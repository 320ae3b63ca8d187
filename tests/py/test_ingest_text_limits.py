"""Text PostgreSQL cannot store (U+0000, from the JSON escape \\u0000) and
numbers beyond its numeric range in a batch: refused on PostgreSQL before
anything is stored or looked up, as a schema error naming the member; kept
and read back as sent on SQLite."""
import json
import sys

import pytest

from test_ingest import (LLM, PROFILE, Agent, b64, batch, canonical, count_events, open_engine, signed_form,  # noqa: F401
                         store)


def _refusal(path):
    return ("schema_field_type_mismatch", f"{path}:expected=text without U+0000,got=text with U+0000")


def _in_data(datas, event_types=None, version="2.7.0", profile=None, trace_id="t-1"):
    return lambda agent: [agent.trace(trace_id, version, datas, event_types, profile=profile)]


# (what the batch holds, the member PostgreSQL refuses, where SQLite keeps it)
CASES = {
    "data-value": (_in_data([{"attempt_index": 0, "note": "a\x00b"}]),
                   "events[0].trace.components[0].data.note",
                   ("SELECT payload FROM trace_events", lambda v: json.loads(v)["note"] == "a\x00b")),
    "data-name": (_in_data([{"attempt_index": 0, "k\x00": 1}]),
                  "events[0].trace.components[0].data.k\\u0000",
                  ("SELECT payload FROM trace_events", lambda v: json.loads(v)["k\x00"] == 1)),
    "nested": (_in_data([{"attempt_index": 0}, {"attempt_index": 0, "l": [1, {"m": "\x00"}]}]),
               "events[0].trace.components[1].data.l[1].m",
               ("SELECT payload FROM trace_events ORDER BY ts DESC", lambda v: json.loads(v)["l"][1]["m"] == "\x00")),
    "trace-id": (_in_data([{"attempt_index": 0}], trace_id="t\x00"), "events[0].trace.trace_id",
                 ("SELECT trace_id FROM trace_events", lambda v: v == "t\x00")),
    "profile": (_in_data([{"attempt_index": 0}], version="2.7.9", profile=dict(PROFILE, agent_role="a\x00")),
                "events[0].trace.deployment_profile.agent_role",
                ("SELECT agent_role FROM trace_events", lambda v: v == "a\x00")),
    "model-call": (_in_data([{"attempt_index": 0}, dict(LLM, model="m\x00")], ["THOUGHT_START", "LLM_CALL"]),
                   "events[0].trace.components[1].data.model",
                   ("SELECT model FROM trace_llm_calls", lambda v: v == "m\x00")),
    "second-trace": (lambda agent: [agent.trace("t-1", "2.7.0", [{"attempt_index": 0}]),
                                    agent.trace("t-2", "2.7.0", [{"attempt_index": 0, "n": "\x00"}])],
                     "events[1].trace.components[0].data.n",
                     ("SELECT payload FROM trace_events ORDER BY trace_id DESC", lambda v: json.loads(v)["n"] == "\x00")),
}


@pytest.mark.parametrize("case", list(CASES))
def test_text_with_nul_is_refused_up_front_on_postgres_and_kept_on_sqlite(store, case):
    dsn, read = store
    make, path, (sql, kept) = CASES[case]
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    body = batch(make(agent))
    assert b"\\u0000" in body
    if dsn.startswith("postgres"):
        with pytest.raises(ValueError) as info:
            eng.receive_and_persist(body)
        assert info.value.args == _refusal(path)
        assert count_events(read) == 0
        assert read("SELECT count(*) FROM trace_llm_calls") == [(0,)]
        return
    assert eng.receive_and_persist(body)["trace_events_inserted"] == count_events(read) > 0
    (value,), *_ = read(sql)
    assert kept(value)


def test_a_key_id_with_nul_is_refused_before_the_key_lookup(store):
    dsn, read = store
    agent = Agent("key\x00x")
    pg = dsn.startswith("postgres")
    eng = open_engine(dsn, None, *([] if pg else [agent]))  # PostgreSQL cannot hold such a key id
    body = batch([agent.trace("t-1", "2.7.0", [{"attempt_index": 0}])])
    if pg:
        with pytest.raises(ValueError) as info:
            eng.receive_and_persist(body)
        assert info.value.args == _refusal("events[0].trace.signature_key_id")
    else:
        eng.receive_and_persist(body)
        assert read("SELECT signing_key_id FROM trace_events") == [("key\x00x",)]


def test_what_the_scrubber_gives_back_is_checked(store):
    dsn, read = store
    agent = Agent("agent-key")

    def scrub(doc):
        doc["events"][0]["trace"]["components"][0]["data"]["email"] = "\x00"
        return doc, 1

    eng = open_engine(dsn, scrub, agent)
    body = batch([agent.trace("t-1", "2.7.0", [{"attempt_index": 0, "email": "a@b.c"}])])
    if dsn.startswith("postgres"):
        with pytest.raises(ValueError) as info:
            eng.receive_and_persist(body)
        assert info.value.args == _refusal("events[0].trace.components[0].data.email")
        assert count_events(read) == 0
    else:
        assert eng.receive_and_persist(body)["scrubbed_fields"] == 1
        assert json.loads(read("SELECT payload FROM trace_events")[0][0])["email"] == "\x00"


@pytest.mark.parametrize("version", ["2.7.0\x00X", "2.7.0X"])
def test_a_scrubbed_trace_version_is_refused_unless_supported(store, version):
    # PostgreSQL refuses U+0000 as in any other stored text (libpq would
    # have stored "2.7.0"); a version the verification would not have taken
    # is refused on both backends, so SQLite stores neither.
    dsn, read = store
    agent = Agent("agent-key")

    def scrub(doc):
        doc["events"][0]["trace"]["trace_schema_version"] = version
        return doc, 1

    eng = open_engine(dsn, scrub, agent)
    body = batch([agent.trace("t-1", "2.7.0", [{"attempt_index": 0}, {"attempt_index": 0}])])
    with pytest.raises(ValueError) as info:
        eng.receive_and_persist(body)
    if dsn.startswith("postgres") and "\x00" in version:
        assert info.value.args == _refusal("events[0].trace.trace_schema_version")
    else:
        assert info.value.args == ("scrub_external",)
    assert count_events(read) == 0
    # A supported version the scrubber gives is stored as it gave it.
    eng = open_engine(dsn, lambda doc: (doc["events"][0]["trace"].update(trace_schema_version="2.7.legacy") or doc, 0))
    eng.receive_and_persist(body)
    assert read("SELECT DISTINCT schema_version FROM trace_events") == [("2.7.legacy",)]


# Beyond numeric's 131072 integer digits by one; the largest it holds.
TOO_LARGE, LARGEST = 10 ** 131072, 10 ** 131072 - 1


def test_numbers_beyond_the_numeric_range_are_refused_on_both_backends(store):
    digits = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        dsn, read = store
        agent = Agent("agent-key")
        eng = open_engine(dsn, None, agent)
        body = batch([agent.trace("t-1", "2.7.0", [{"attempt_index": 0}, {"attempt_index": 0, "l": [1, TOO_LARGE]}])])
        # Refused alike on both backends, as is a short number PostgreSQL
        # would print back far longer.
        for data in (b'[1,%d]' % TOO_LARGE, b'[1,1e131071]'):
            t = agent.trace("t-1", "2.7.0", [{"attempt_index": 0}, {"attempt_index": 0, "l": "@L"}])
            t["signature"] = b64(agent.sk.sign(canonical(signed_form(t)).replace(b'"@L"', data)))
            with pytest.raises(ValueError) as info:
                eng.receive_and_persist(batch([t]).replace(b'"@L"', data))
            assert info.value.args == ("schema_field_type_mismatch", "events[0].trace.components[1].data.l[1]:"
                                       "expected=number within the store's numeric range,got=number beyond it")
            assert count_events(read) == 0
        # The largest number numeric holds is stored on both backends.
        body = batch([agent.trace("t-2", "2.7.0", [{"attempt_index": 0, "n": LARGEST}])])
        assert eng.receive_and_persist(body)["trace_events_inserted"] == 1
        (payload,), = read("SELECT payload FROM trace_events WHERE trace_id = 't-2'")
        assert (payload if isinstance(payload, dict) else json.loads(payload))["n"] == LARGEST
    finally:
        sys.set_int_max_str_digits(digits)
