"""receive_and_persist on both backends, with batches signed by agent keys made
here with the `cryptography` package (independent of the engine's own signing).
"""
import base64
import hashlib
import json
import sqlite3
import uuid

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import orvan_persist

SIGNING_KEY_ID = "deploy-key"
SUMMARY_KEYS = ["envelopes_processed", "trace_events_inserted", "trace_events_conflicted",
                "trace_llm_calls_inserted", "scrubbed_fields", "signatures_verified"]


# ---------------------------------------------------------------------------
# An agent: its Ed25519 key, its directory record and the traces it signs.
# ---------------------------------------------------------------------------

def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def strip_empty(value):
    if isinstance(value, dict):
        out = {k: strip_empty(v) for k, v in value.items()}
        return {k: v for k, v in out.items() if v not in (None, "", [], {})}
    if isinstance(value, list):
        out = [strip_empty(v) for v in value]
        return [v for v in out if v not in (None, "", [], {})]
    return value


def b64(data):
    return base64.b64encode(data).decode()


class Agent:
    def __init__(self, key_id, agent_id_hash="agent-1"):
        self.key_id = key_id
        self.agent_id_hash = agent_id_hash
        self.sk = Ed25519PrivateKey.generate()
        self.pub = self.sk.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)

    def key_record_json(self, valid_until=None):
        envelope = {"key_id": self.key_id, "pubkey_ed25519_base64": b64(self.pub), "identity_ref": self.agent_id_hash}
        rec = {
            "key_id": self.key_id, "pubkey_ed25519_base64": b64(self.pub), "algorithm": "hybrid",
            "identity_type": "agent", "identity_ref": self.agent_id_hash,
            "valid_from": "2020-01-01T00:00:00Z", "valid_until": valid_until,
            "registration_envelope": envelope,
            "original_content_hash": hashlib.sha256(canonical(envelope)).hexdigest(),
            "scrub_signature_classical": b64(self.sk.sign(canonical(envelope))),
            "scrub_key_id": self.key_id, "scrub_timestamp": "2020-01-01T00:00:00Z", "persist_row_hash": "",
        }
        return json.dumps({"record": rec})

    def trace(self, trace_id, version, datas, event_types=None, profile=None):
        event_types = event_types or ["THOUGHT_START"] + ["ACTION_RESULT"] * (len(datas) - 1)
        comps = [{"component_type": "llm_call" if et == "LLM_CALL" else "observation", "event_type": et,
                  "timestamp": f"2024-05-01T10:00:{i:02d}.250+00:00", "data": d}
                 for i, (et, d) in enumerate(zip(event_types, datas))]
        t = {"trace_id": trace_id, "thought_id": trace_id + "-th", "task_id": None, "agent_id_hash": self.agent_id_hash,
             "started_at": "2024-05-01T10:00:00Z", "completed_at": "2024-05-01T10:01:00+01:00",
             "trace_level": "full_traces", "trace_schema_version": version, "components": comps,
             "signature_key_id": self.key_id}
        if profile is not None:
            t["deployment_profile"] = profile
        self.sign(t)
        return t

    def sign(self, t):
        t["signature"] = b64(self.sk.sign(canonical(signed_form(t))))


def signed_form(t):
    version = t["trace_schema_version"]
    if version == "2.7.legacy":
        return {"components": [strip_empty(dict(c)) for c in t["components"]], "trace_level": t["trace_level"]}
    form = {k: t.get(k) for k in ("trace_id", "thought_id", "task_id", "agent_id_hash", "started_at",
                                  "completed_at", "trace_level", "trace_schema_version")}
    comps = []
    for c in t["components"]:
        o = {k: c[k] for k in ("component_type", "data", "event_type", "timestamp")}
        if version == "2.7.9":
            o["agent_id_hash"] = c.get("agent_id_hash") or t["agent_id_hash"]
        comps.append(o)
    form["components"] = comps
    if version == "2.7.9" and t.get("deployment_profile") is not None:
        p = dict(t["deployment_profile"])
        p.setdefault("deployment_region", None)
        form["deployment_profile"] = p
    return form


def batch(traces, version="2.7.0", level="full_traces"):
    return json.dumps({
        "events": [{"event_type": "complete_trace", "trace": t, "trace_level": level} for t in traces],
        "batch_timestamp": "2024-05-01T10:02:00Z", "consent_timestamp": "2024-05-01T09:00:00Z",
        "trace_level": level, "trace_schema_version": version,
    }).encode()


PROFILE = {"agent_role": "assistant", "agent_template": "default", "deployment_domain": "support",
           "deployment_type": "production", "deployment_trust_mode": "strict"}
LLM = {"attempt_index": 0, "handler_name": "h", "service_name": "llm", "duration_ms": 12, "status": "ok",
       "model": "m-1", "prompt_tokens": 30}


# ---------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------

def sqlite_reader(path):
    """A direct reader of an SQLite store's tables: sql -> rows."""
    def read(sql):
        with sqlite3.connect(path) as c:
            return c.execute(sql).fetchall()
    return read


def pg_reader(dsn):
    """A direct reader of the engine's trace tables on PostgreSQL: sql -> rows."""
    def read(sql):
        import psycopg2
        with psycopg2.connect(dsn) as c, c.cursor() as cur:
            cur.execute("SET search_path TO rozerivir")
            cur.execute(sql)
            return cur.fetchall()
    return read


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    """(dsn, reader): the engine's connection string and a direct reader of its tables."""
    if request.param == "sqlite":
        path = tmp_path / "ingest.db"
        return "sqlite:///" + str(path), sqlite_reader(path)
    dsn = request.getfixturevalue("pg_dsn")
    return dsn, pg_reader(dsn)


def open_engine(dsn, scrubber=None, *agents):
    eng = orvan_persist.Engine(dsn, SIGNING_KEY_ID, scrubber=scrubber)
    for a in agents:
        eng.put_public_key(a.key_record_json())
    return eng


def count_events(read):
    return read("SELECT count(*) FROM trace_events")[0][0]


# ---------------------------------------------------------------------------
# Tests
# ---------------------------------------------------------------------------

def ingest_at_once(eng, bodies, timeout=120):
    """Each body ingested by its own thread, all released together; the
    summaries returned and the exceptions raised."""
    import threading
    gate = threading.Barrier(len(bodies))
    results, errors = [], []

    def run(body):
        try:
            gate.wait()
            results.append(eng.receive_and_persist(body))
        except Exception as e:  # pragma: no cover - reported by the caller
            errors.append(e)

    threads = [threading.Thread(target=run, args=(b,)) for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return results, errors


def test_each_schema_version_ingests_and_replays_conflict(store):
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    traces = [
        agent.trace("t-270", "2.7.0", [{"attempt_index": 0, "text": "héllo"}, {"attempt_index": 0, "llm_calls": 2}, LLM],
                    ["THOUGHT_START", "ACTION_RESULT", "LLM_CALL"]),
        agent.trace("t-279", "2.7.9", [{"attempt_index": 0, "agent_name": "ada"}], profile=PROFILE),
        agent.trace("t-leg", "2.7.legacy", [{"empty": "", "n": 0}, {}]),
    ]
    body = batch(traces)
    first = eng.receive_and_persist(body)
    assert list(first) == SUMMARY_KEYS
    assert first == {"envelopes_processed": 3, "trace_events_inserted": 6, "trace_events_conflicted": 0,
                     "trace_llm_calls_inserted": 1, "scrubbed_fields": 0, "signatures_verified": 3}
    # Replays conflict on every event row and store nothing, model calls included.
    assert eng.receive_and_persist(body) == dict(first, trace_events_inserted=0, trace_events_conflicted=6,
                                                 trace_llm_calls_inserted=0)
    assert count_events(read) == 6
    assert read("SELECT count(*) FROM trace_llm_calls")[0][0] == 1

    # Every stored row carries the pre-scrub hash, the deployment signature and key.
    deploy = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(eng.public_key_b64()))
    rows = read("SELECT trace_id, payload, original_content_hash, scrub_signature, scrub_key_id, signature, "
                "signing_key_id, signature_verified FROM trace_events ORDER BY event_id")
    datas = [(t["trace_id"], c["data"], t["signature"]) for t in traces for c in t["components"]]
    assert len(rows) == len(datas)
    for (trace_id, payload, chash, ssig, skey, sig, sigkey, verified), (tid, data, tsig) in zip(rows, datas):
        payload = json.loads(payload) if isinstance(payload, str) else payload
        assert (trace_id, payload, skey, sig, sigkey, bool(verified)) == (tid, data, SIGNING_KEY_ID, tsig,
                                                                           "agent-key", True)
        assert chash == "sha256:" + hashlib.sha256(canonical(data)).hexdigest()
        deploy.verify(base64.b64decode(ssig), canonical(data), ec.ECDSA(hashes.SHA256()))


def test_rejections_raise_exact_tokens_and_store_nothing(store):
    dsn, read = store
    agent, stranger = Agent("agent-key"), Agent("stranger-key")
    expired = Agent("expired-key")
    eng = open_engine(dsn, None, agent)
    eng.put_public_key(expired.key_record_json(valid_until="2021-01-01T00:00:00Z"))
    good = agent.trace("t-1", "2.7.0", [{"attempt_index": 0}])
    tampered = json.loads(json.dumps(good))
    tampered["components"][0]["data"]["x"] = 1
    cases = [
        (b"{}", ValueError, ("schema_malformed_json", "missing field `events` at line 1 column 2")),
        (batch([good], version="2.6.0"), ValueError, ("schema_unsupported_version", "2.6.0")),
        (batch([]), ValueError, ("schema_missing_field", "events")),
        (batch([agent.trace("t-2", "2.7.9", [{"attempt_index": 0}])]), ValueError,
         ("schema_missing_field", "deployment_profile")),
        (batch([agent.trace("t-3", "2.7.0", [{"attempt_index": 1025}])]), ValueError,
         ("schema_attempt_index_out_of_range", "got=1025,max=1024")),
        (batch([good, stranger.trace("t-4", "2.7.0", [{}])]), ValueError, ("verify_unknown_key",)),
        (batch([expired.trace("t-5", "2.7.0", [{}])]), ValueError, ("verify_unknown_key",)),
        (batch([good, tampered]), ValueError, ("verify_signature_mismatch",)),
        (batch([agent.trace("t-6", "2.8.0", [{}])]), ValueError, ("verify_unsupported_schema_version",)),
    ]
    for body, exc, args in cases:
        with pytest.raises(exc) as info:
            eng.receive_and_persist(body)
        assert info.value.args == args, body[:80]
    assert count_events(read) == 0
    with pytest.raises(TypeError, match="argument 'body'"):
        eng.receive_and_persist(batch([good]).decode())


def test_scrubber_faults_are_rejected_and_store_nothing(store):
    dsn, read = store
    agent = Agent("agent-key")
    body = batch([agent.trace("t-1", "2.7.0", [{"attempt_index": 0, "email": "a@b.c"}, {"attempt_index": 0}])])

    def raising(doc):
        raise RuntimeError("no")

    def drop_component(doc):
        doc["events"][0]["trace"]["components"].pop()
        return doc, 0

    def change_version(doc):
        doc["trace_schema_version"] = "2.7.9"
        return doc, 0

    def drop_event(doc):
        doc["events"].pop()
        return doc, 0

    cases = [
        (raising, "scrub_external"),
        (lambda doc: doc, "scrub_external"),        # not a tuple
        (lambda doc: (doc, 1, 2), "scrub_external"),
        (lambda doc: (doc, -1), "scrub_external"),
        (lambda doc: (doc, 1.5), "scrub_external"),
        (drop_component, "scrub_external"),
        (change_version, "scrub_external"),
        (drop_event, "scrub_external"),
        (lambda doc: ("text", 0), "scrub_internal"),
        (lambda doc: ({"events": []}, 0), "scrub_internal"),
        (42, "scrub_external"),                     # not callable
    ]
    for scrubber, token in cases:
        eng = open_engine(dsn, scrubber, agent)
        with pytest.raises(ValueError) as info:
            eng.receive_and_persist(body)
        assert info.value.args == (token,), scrubber
    assert count_events(read) == 0


def test_host_interrupts_in_a_scrubber_reach_the_caller_and_store_nothing(store):
    """KeyboardInterrupt, SystemExit and GeneratorExit raised in a scrubber
    (or in what it returns) are not turned into the refusal: the batch is
    refused with nothing stored and the exception itself reaches the caller;
    an ordinary exception is still the refusal, and the engine stays usable."""
    dsn, read = store
    agent = Agent("agent-key")
    body = batch([agent.trace("t-1", "2.7.0", [{"attempt_index": 0}])])

    class Count:
        def __index__(self):
            raise KeyboardInterrupt("in __index__")

    def raising(exc):
        def scrub(doc):
            raise exc
        return scrub

    cases = [
        (raising(KeyboardInterrupt("ctrl-c")), KeyboardInterrupt, ("ctrl-c",)),
        (raising(SystemExit(143)), SystemExit, (143,)),
        (raising(GeneratorExit()), GeneratorExit, ()),
        (lambda doc: (doc, Count()), KeyboardInterrupt, ("in __index__",)),
        (raising(ArithmeticError("plain")), ValueError, ("scrub_external",)),
    ]
    for scrubber, kind, args in cases:
        eng = open_engine(dsn, scrubber, agent)
        with pytest.raises(BaseException) as info:
            eng.receive_and_persist(body)
        assert type(info.value) is kind and info.value.args == args, (kind, info.value)
        assert count_events(read) == 0
        eng.put_public_key(agent.key_record_json())  # the engine still answers
    # Nothing is left over for the next failing call on this thread.
    with pytest.raises(ValueError) as info:
        open_engine(dsn, raising(RuntimeError("no")), agent).receive_and_persist(body)
    assert info.value.args == ("scrub_external",)
    assert open_engine(dsn, None, agent).receive_and_persist(body)["trace_events_inserted"] == 1


def test_host_scrubber_redacts_before_signing(store):
    dsn, read = store
    agent = Agent("agent-key")
    seen = []

    def scrub(doc):
        seen.append(doc)
        comp = doc["events"][0]["trace"]["components"][0]
        comp["data"]["email"] = "[redacted]"
        return doc, True  # a bool counts as 1

    eng = open_engine(dsn, scrub, agent)
    original = {"attempt_index": 0, "email": "a@b.c"}
    body = batch([agent.trace("t-1", "2.7.0", [original, {"attempt_index": 0}])])
    assert eng.receive_and_persist(body)["scrubbed_fields"] == 1
    assert seen[0]["batch_timestamp"] == "2024-05-01T10:02:00Z"
    payload, chash, ssig = read("SELECT payload, original_content_hash, scrub_signature FROM trace_events "
                                "ORDER BY event_id")[0]
    payload = json.loads(payload) if isinstance(payload, str) else payload
    assert payload == {"attempt_index": 0, "email": "[redacted]"}
    assert chash == "sha256:" + hashlib.sha256(canonical(original)).hexdigest()
    deploy = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(eng.public_key_b64()))
    deploy.verify(base64.b64decode(ssig), canonical(payload), ec.ECDSA(hashes.SHA256()))

    # A generic batch never reaches the host scrubber.
    seen.clear()
    generic = batch([agent.trace("t-2", "2.7.0", [{"attempt_index": 0}])], level="generic")
    assert eng.receive_and_persist(generic)["scrubbed_fields"] == 0
    assert seen == []


def test_host_scrubber_under_concurrent_calls(store):
    # Several host threads ingest at once through one engine: each call takes
    # the interpreter lock back only around its own scrub step and releases it
    # on every path, so all of them finish and none blocks the others.
    dsn, read = store
    agent = Agent("agent-key")

    def scrub(doc):
        for ev in doc["events"]:
            for comp in ev["trace"]["components"]:
                comp["data"]["note"] = "[redacted]"
        return doc, len(doc["events"])

    eng = open_engine(dsn, scrub, agent)
    bodies = [batch([agent.trace(f"t-{i}-{j}", "2.7.0", [{"attempt_index": 0, "note": "x"}]) for j in range(3)])
              for i in range(6)]
    results, errors = ingest_at_once(eng, bodies, timeout=60)
    assert errors == [] and len(results) == 6
    assert all(r["scrubbed_fields"] == 3 and r["trace_events_inserted"] == 3 for r in results)
    notes = {json.loads(p)["note"] if isinstance(p, str) else p["note"] for (p,) in read("SELECT payload FROM trace_events")}
    assert notes == {"[redacted]"}


# ---------------------------------------------------------------------------
# Model calls: stored once per call, whatever the number of deliveries
# ---------------------------------------------------------------------------

def llm_trace(agent, trace_id, calls):
    """A trace of one THOUGHT_START and `calls` LLM_CALL components (each at its own time)."""
    datas = [{"attempt_index": 0}] + [dict(LLM, prompt_tokens=10 + i) for i in range(calls)]
    return agent.trace(trace_id, "2.7.0", datas, ["THOUGHT_START"] + ["LLM_CALL"] * calls)


def call_identities(read):
    return sorted(read("SELECT trace_id, thought_id, attempt_index, ts, count(*) FROM trace_llm_calls "
                       "GROUP BY trace_id, thought_id, attempt_index, ts"))


REFUSE_CALLS = {
    "sqlite": ["CREATE TRIGGER refuse_calls BEFORE INSERT ON trace_llm_calls "
               "BEGIN SELECT RAISE(ABORT, 'model calls refused'); END"],
    "postgres": ["CREATE FUNCTION rozerivir.refuse_calls() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$BEGIN RAISE EXCEPTION 'model calls refused'; END$$",
                 "CREATE TRIGGER refuse_calls BEFORE INSERT ON rozerivir.trace_llm_calls "
                 "FOR EACH ROW EXECUTE FUNCTION rozerivir.refuse_calls()"],
}
ALLOW_CALLS = {"sqlite": ["DROP TRIGGER refuse_calls"],
               "postgres": ["DROP TRIGGER refuse_calls ON rozerivir.trace_llm_calls"]}


def run_sql(dsn, statements):
    import rawdb
    db = rawdb.RawDb(dsn)
    for sql in statements:
        db.run(sql)
    db.conn.close()


def test_a_failed_model_call_write_stores_nothing_of_the_batch_and_calls_are_never_stored_twice(store):
    dsn, read = store
    backend = "postgres" if dsn.startswith("postgres") else "sqlite"
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    a, c = llm_trace(agent, "t-a", 2), llm_trace(agent, "t-c", 3)
    assert eng.receive_and_persist(batch([a]))["trace_llm_calls_inserted"] == 2

    # The model calls are written with their events: when they fail, so does
    # the whole batch, and nothing of it is stored.
    run_sql(dsn, REFUSE_CALLS[backend])
    both = batch([a, c])
    with pytest.raises(RuntimeError) as info:
        eng.receive_and_persist(both)
    assert info.value.args == ("store_backend",)
    assert count_events(read) == 3
    run_sql(dsn, ALLOW_CALLS[backend])

    # The retry stores c's events and calls, and a further replay stores
    # nothing at all.
    assert eng.receive_and_persist(both) == {
        "envelopes_processed": 2, "trace_events_inserted": 4, "trace_events_conflicted": 3,
        "trace_llm_calls_inserted": 3, "scrubbed_fields": 0, "signatures_verified": 2}
    assert eng.receive_and_persist(both)["trace_llm_calls_inserted"] == 0
    ids = call_identities(read)
    assert [(row[0], row[-1]) for row in ids] == [("t-a", 1)] * 2 + [("t-c", 1)] * 3
    tokens = sorted(r[0] for r in read("SELECT prompt_tokens FROM trace_llm_calls WHERE trace_id = 't-c'"))
    assert tokens == [10, 11, 12]


EVENT_CALLS = ("SELECT e.trace_id, e.payload, c.prompt_tokens, c.prompt FROM trace_events AS e "
               "LEFT JOIN trace_llm_calls AS c ON c.agent_id_hash = e.agent_id_hash AND c.trace_id = e.trace_id "
               "AND c.thought_id = e.thought_id AND c.attempt_index = e.attempt_index AND c.event_ts = e.ts "
               "WHERE e.event_type = 'LLM_CALL'")
CALLS_WITHOUT_EVENT = ("SELECT count(*) FROM trace_llm_calls AS c WHERE NOT EXISTS (SELECT 1 FROM trace_events AS e "
                       "WHERE e.event_type = 'LLM_CALL' AND e.agent_id_hash = c.agent_id_hash "
                       "AND e.trace_id = c.trace_id AND e.thought_id = c.thought_id "
                       "AND e.attempt_index = c.attempt_index AND e.ts = c.event_ts)")


def event_calls(read):
    """Per stored LLM_CALL event, sorted: (trace, whether the calls stored under
    its identity are exactly the one its own data makes), after checking that
    no call is stored without its event."""
    assert read(CALLS_WITHOUT_EVENT)[0][0] == 0
    calls = {}
    for trace_id, payload, tokens, prompt in read(EVENT_CALLS):
        data = json.loads(payload) if isinstance(payload, str) else payload
        key = (trace_id, json.dumps(data, sort_keys=True))
        calls.setdefault(key, [])
        if tokens is not None:
            calls[key].append((tokens, prompt) == (data["prompt_tokens"], data.get("prompt")))
    return sorted((trace_id, got == [True]) for (trace_id, _), got in calls.items())


def test_a_replay_restores_each_lost_call_once_from_a_copy_with_the_same_bytes(store):
    # Model-call rows lost from the store (deleted by SQL here, as an older
    # build's separate call transaction could leave them) come back when the
    # batch is sent again, once per LLM_CALL event, and only from a copy whose
    # event row is the stored one byte for byte: the same data signed with
    # another key of the agent restores them; a copy a scrubber gave other
    # placeholders does not (its call is not the stored event's).
    dsn, read = store
    first, second = Agent("key-1"), Agent("key-2")
    eng = open_engine(dsn, None, first, second)
    a, c = llm_trace(first, "t-a", 2), llm_trace(first, "t-c", 3)
    both = batch([a, c])
    assert eng.receive_and_persist(both)["trace_llm_calls_inserted"] == 5
    columns = "trace_id, thought_id, task_id, attempt_index, ts, model, prompt_tokens, agent_id_hash, event_ts"
    stored = sorted(read(f"SELECT {columns} FROM trace_llm_calls"))
    lose = ("DELETE FROM {p}trace_llm_calls WHERE trace_id = 't-c' OR prompt_tokens = 11",)

    run_sql(dsn, lose)
    assert eng.receive_and_persist(both) == {
        "envelopes_processed": 2, "trace_events_inserted": 0, "trace_events_conflicted": 7,
        "trace_llm_calls_inserted": 4, "scrubbed_fields": 0, "signatures_verified": 2}
    assert sorted(read(f"SELECT {columns} FROM trace_llm_calls")) == stored
    assert eng.receive_and_persist(both)["trace_llm_calls_inserted"] == 0

    run_sql(dsn, lose)
    resigned = batch([second.trace(t["trace_id"], "2.7.0", [x["data"] for x in t["components"]],
                                   [x["event_type"] for x in t["components"]]) for t in (a, c)])
    assert eng.receive_and_persist(resigned)["trace_llm_calls_inserted"] == 4
    assert sorted(read(f"SELECT {columns} FROM trace_llm_calls")) == stored

    def placeholders(doc):
        for ev in doc["events"]:
            for comp in ev["trace"]["components"]:
                if comp["event_type"] == "LLM_CALL":
                    comp["data"]["prompt"] = f"[redacted:{uuid.uuid4()}]"
        return doc, 0

    scrubbing = open_engine(dsn, placeholders)
    p = batch([first.trace("t-p", "2.7.0", [{"attempt_index": 0}, dict(LLM, prompt="secret")],
                           ["THOUGHT_START", "LLM_CALL"])])
    assert scrubbing.receive_and_persist(p)["trace_llm_calls_inserted"] == 1
    run_sql(dsn, ("DELETE FROM {p}trace_llm_calls WHERE trace_id = 't-p'",))
    assert scrubbing.receive_and_persist(p)["trace_llm_calls_inserted"] == 0
    assert eng.receive_and_persist(p)["trace_llm_calls_inserted"] == 0
    assert event_calls(read) == [("t-a", True)] * 2 + [("t-c", True)] * 3 + [("t-p", False)]


def test_a_copy_with_a_number_spelt_otherwise_restores_no_lost_call(store):
    # Numbers equal in value but spelt otherwise are other bytes: such a copy
    # of an LLM_CALL event is not the stored one, and brings no lost call back.
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)

    def sent(trace_id, literal):
        t = agent.trace(trace_id, "2.7.0", [{"attempt_index": 0}, dict(LLM, x="@N")], ["THOUGHT_START", "LLM_CALL"])
        del t["signature"]
        spelt = lambda b: b.replace(b'"@N"', literal.encode())
        t["signature"] = b64(agent.sk.sign(spelt(canonical(signed_form(t)))))
        return spelt(batch([t]))

    pairs = [("1e5", "100000"), ("100000", "1e5"), ("1.50", "1.5"), ("-0.0", "0.0"),
             ("1e5", "1e5"), ("1.50", "1.50")]
    for n, (stored, again) in enumerate(pairs):
        trace_id = f"t-{n}"
        assert eng.receive_and_persist(sent(trace_id, stored))["trace_llm_calls_inserted"] == 1
        run_sql(dsn, (f"DELETE FROM {{p}}trace_llm_calls WHERE trace_id = '{trace_id}'",))
        restored = eng.receive_and_persist(sent(trace_id, again))["trace_llm_calls_inserted"]
        assert restored == (stored == again), (stored, again)


def test_concurrent_deliveries_of_one_batch_store_each_call_once(store):
    # More callers than the pool has connections, all sending the same batch
    # at once: the events and the model calls land once, and the counts the
    # callers get add up to exactly what is stored.
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    body = batch([llm_trace(agent, f"t-{i}", 2) for i in range(4)])
    results, errors = ingest_at_once(eng, [body] * 12)
    assert errors == [] and len(results) == 12
    assert sum(r["trace_events_inserted"] for r in results) == 12 == count_events(read)
    assert sum(r["trace_llm_calls_inserted"] for r in results) == 8
    assert [row[-1] for row in call_identities(read)] == [1] * 8


def test_concurrent_multi_part_batches_store_every_row_stamped(store):
    # Batches large enough to be written in several parts while their later
    # traces are still being signed, from more callers than the pool has
    # connections, one batch sent twice: every row lands once, in order, with
    # its own hash and the deployment's signature over its data.
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    bodies = [batch([agent.trace(f"c{c}-t{t}", "2.7.0", [{"attempt_index": 0, "c": c, "t": t, "i": i}
                                                         for i in range(8)]) for t in range(10)])
              for c in range(11)]
    results, errors = ingest_at_once(eng, bodies + bodies[:1])
    assert errors == [] and len(results) == 12
    assert sum(r["trace_events_inserted"] for r in results) == 880 == count_events(read)
    assert sum(r["trace_events_conflicted"] for r in results) == 80
    deploy = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(eng.public_key_b64()))
    rows = read("SELECT trace_id, payload, original_content_hash, scrub_signature FROM trace_events ORDER BY event_id")
    for trace_id, payload, chash, ssig in rows:
        data = json.loads(payload) if isinstance(payload, str) else payload
        assert trace_id == f"c{data['c']}-t{data['t']}"
        assert chash == "sha256:" + hashlib.sha256(canonical(data)).hexdigest()
        deploy.verify(base64.b64decode(ssig), canonical(data), ec.ECDSA(hashes.SHA256()))
    # Within each batch the rows went in trace by trace, component by component.
    order = [(json.loads(p) if isinstance(p, str) else p) for (p,) in read(
        "SELECT payload FROM trace_events ORDER BY event_id")]
    for c in range(11):
        mine = [(d["t"], d["i"]) for d in order if d["c"] == c]
        assert mine == sorted(mine)


def test_upgrade_folds_model_calls_stored_twice(store):
    # A store written before calls were deduplicated: the index is missing and
    # some calls are stored twice or three times. Opening it runs the
    # migration, which keeps the earliest copy of each call and then refuses
    # new duplicates.
    import rawdb
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    body = batch([llm_trace(agent, "t-old", 2)])
    eng.receive_and_persist(body)
    del eng
    db = rawdb.RawDb(dsn)
    db.run("DROP INDEX {p}trace_llm_calls_event")
    db.run("ALTER TABLE {p}trace_llm_calls DROP COLUMN agent_id_hash")
    db.run("ALTER TABLE {p}trace_llm_calls DROP COLUMN event_ts")
    db.run("DELETE FROM orvan_persist_schema_history WHERE version >= 27")
    db.run("UPDATE {p}trace_llm_calls SET model = 'first'")
    cols = ("trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, "
            "attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, status")
    for copy in ("second", "third"):
        db.run(f"INSERT INTO {{p}}trace_llm_calls ({cols}) SELECT {cols.replace('model', repr(copy))} "
               "FROM {p}trace_llm_calls WHERE model = 'first'")
    db.run("INSERT INTO {p}trace_llm_calls (trace_id, thought_id, attempt_index, ts, model) "
           "VALUES ('t-other', 'th', 0, '2024-05-01T10:00:00+00:00', 'lone')")
    db.conn.close()
    assert read("SELECT count(*) FROM trace_llm_calls")[0][0] == 7

    eng = open_engine(dsn, None, agent)
    assert sorted(read("SELECT trace_id, model FROM trace_llm_calls")) == [
        ("t-old", "first"), ("t-old", "first"), ("t-other", "lone")]
    assert eng.receive_and_persist(body)["trace_llm_calls_inserted"] == 0
    assert read("SELECT count(*) FROM trace_llm_calls")[0][0] == 3


CALL_COLUMNS = ("trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, "
                "attempt_index, ts, duration_ms, handler_name, service_name, model, prompt_tokens, status")


def test_upgrade_gives_calls_with_a_time_of_their_own_their_events_identity(store):
    # A store written before model calls carried their event's identity,
    # whose calls' summaries carry times of their own (in several forms),
    # beside calls without one, two calls of one attempt sharing a time, and
    # two agents' calls sharing trace ids and a time (the store then kept one
    # row of each pair). Opening it gives every call whose time names exactly
    # one event that event's identity, so replaying the batches stores none of
    # them again; the rows of the shared times stay without one, and so do
    # those of events whose time cannot be read or that have no agent.
    import rawdb
    dsn, read = store
    first, second = Agent("key-1", "agent-1"), Agent("key-2", "agent-2")
    eng = open_engine(dsn, None, first, second)
    own = ["2024-05-01T09:59:58.125+00:00", "2024-05-01t15:29:58.5+05:30", "2016-12-31T23:59:60.25Z",
           "2024-05-01T09:59:57.123456789123Z"]

    def calls_trace(agent, trace_id, times):
        datas = [{"attempt_index": 0}] + [dict(LLM, prompt_tokens=10 + i, **({"timestamp": t} if t else {}))
                                          for i, t in enumerate(times)]
        return agent.trace(trace_id, "2.7.0", datas, ["THOUGHT_START"] + ["LLM_CALL"] * len(times))

    shared = "2024-05-01T09:59:50Z"
    bodies = [batch([calls_trace(first, "t-own", own), calls_trace(first, "t-none", [None, None]),
                     calls_trace(first, "t-same", [shared, shared]), calls_trace(first, "t-shared", [shared])]),
              batch([calls_trace(second, "t-shared", [shared])])]
    for body in bodies:
        eng.receive_and_persist(body)
    del eng
    db = rawdb.RawDb(dsn)
    db.run("DROP INDEX {p}trace_llm_calls_event")
    db.run("ALTER TABLE {p}trace_llm_calls DROP COLUMN agent_id_hash")
    db.run("ALTER TABLE {p}trace_llm_calls DROP COLUMN event_ts")
    db.run("DELETE FROM orvan_persist_schema_history WHERE version >= 27")
    # Events the ingest would not have written, each with a call of its own
    # time: a summary time that is no date, one that is no text, an event
    # without an agent; and one with a time of its own the script reads.
    odd = [("2023-02-29T00:00:00Z", "agent-1", "2023-03-01T00:00:00+00:00"),
           (12345, "agent-1", "2024-05-01T09:00:00+00:00"),
           ("2024-05-01T09:00:00Z", None, "2024-05-01T09:00:00+00:00"),
           ("2024-05-01T09:00:01+01:00", "agent-1", "2024-05-01T08:00:01+00:00")]
    for attempt, (own_time, agent, call_ts) in enumerate(odd):
        payload = json.dumps({"timestamp": own_time, "prompt_tokens": 10 + attempt})
        db.run("INSERT INTO {p}trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, "
               "trace_level, payload, signature, signing_key_id, signature_verified, schema_version, pii_scrubbed) "
               "VALUES ('t-odd', 'th', 'LLM_CALL', ?, ?, ?, 'generic', ?, 's', 'key-1', ?, '2.7.0', ?)",
               (attempt, "2024-05-01T10:00:0%d+00:00" % attempt, agent, payload, *((True, False) if db.pg else (1, 0))))
        db.run("INSERT INTO {p}trace_llm_calls (trace_id, thought_id, attempt_index, ts, prompt_tokens) "
               "VALUES ('t-odd', 'th', ?, ?, ?)", (attempt, call_ts, 10 + attempt))
    db.conn.close()

    def identities():
        """(trace, agent) of every call ("-" without one), after checking that
        each call with an agent names the event its own data came from."""
        events = {}
        for trace, agent, ts, payload in read("SELECT trace_id, agent_id_hash, ts, payload FROM trace_events "
                                              "WHERE event_type = 'LLM_CALL'"):
            data = json.loads(payload) if isinstance(payload, str) else payload
            events[(agent, trace, ts)] = data["prompt_tokens"]
        out = []
        for trace, agent, event_ts, tokens in read("SELECT trace_id, agent_id_hash, event_ts, prompt_tokens "
                                                   "FROM trace_llm_calls"):
            assert agent is None or events[(agent, trace, event_ts)] == tokens
            out.append((trace, agent or "-"))
        return sorted(out)

    eng = open_engine(dsn, None, first, second)
    assert identities() == ([("t-none", "agent-1")] * 2 + [("t-odd", "-")] * 3 + [("t-odd", "agent-1")] +
                            [("t-own", "agent-1")] * 4 + [("t-same", "-"), ("t-shared", "-")])
    # A replay stores a call for each event that has none under its
    # identity (the rows left without one count for no event).
    assert [eng.receive_and_persist(b)["trace_llm_calls_inserted"] for b in bodies] == [3, 1]
    assert read("SELECT trace_id, count(*) FROM trace_llm_calls GROUP BY trace_id ORDER BY trace_id") == [
        ("t-none", 2), ("t-odd", 4), ("t-own", 4), ("t-same", 3), ("t-shared", 3)]

    # A store upgraded to the identity but not yet to this: a replay stored
    # the calls of times of their own a second time. Opening it folds each
    # copy into the call stored first, which takes the identity.
    del eng
    db = rawdb.RawDb(dsn)
    stored = db.run("SELECT call_id, agent_id_hash, event_ts FROM {p}trace_llm_calls WHERE trace_id = 't-own'")
    db.run("UPDATE {p}trace_llm_calls SET agent_id_hash = NULL, event_ts = NULL, model = 'first' "
           "WHERE trace_id = 't-own'")
    for call_id, agent, event_ts in stored:
        db.run(f"INSERT INTO {{p}}trace_llm_calls ({CALL_COLUMNS}, agent_id_hash, event_ts) "
               f"SELECT {CALL_COLUMNS.replace('model', repr('copy'))}, ?, ? FROM {{p}}trace_llm_calls "
               "WHERE call_id = ?", (agent, event_ts, call_id))
    db.run("DELETE FROM orvan_persist_schema_history WHERE version >= 30")
    db.conn.close()
    assert read("SELECT count(*) FROM trace_llm_calls WHERE trace_id = 't-own'")[0][0] == 8
    eng = open_engine(dsn, None, first, second)
    assert sorted(read("SELECT model, agent_id_hash FROM trace_llm_calls WHERE trace_id = 't-own'")) == [
        ("first", "agent-1")] * 4
    assert [call for call in identities() if call[1] == "-"] == [("t-odd", "-")] * 3 + [("t-same", "-"),
                                                                                      ("t-shared", "-")]
    assert [eng.receive_and_persist(b)["trace_llm_calls_inserted"] for b in bodies] == [0, 0]


# ---------------------------------------------------------------------------
# Extracted features: every row of a trace carries the latest features
# ---------------------------------------------------------------------------

def stored_features(read):
    """{(agent, trace, thought): [features of each row]} with the JSON parsed."""
    out = {}
    for agent, trace, thought, f in read("SELECT agent_id_hash, trace_id, thought_id, extracted_features "
                                         "FROM trace_events ORDER BY event_id"):
        out.setdefault((agent, trace, thought), []).append(json.loads(f) if isinstance(f, str) else f)
    return out


def reverse_traces(doc):
    doc["events"].reverse()
    return doc, 0


@pytest.mark.parametrize("scrubber", [None, reverse_traces], ids=["no-scrubber", "reversing-scrubber"])
def test_features_follow_the_latest_delivery_of_a_trace(store, tmp_path, scrubber):
    # A trace delivered again with more components, a trace repeated within
    # one batch, and another agent reusing the same trace and thought ids:
    # every row of a (trace, thought, agent) ends up with the features of the
    # latest delivery of that trace as sent, which are those a store that
    # received only that delivery computes, whatever order a scrubber gives
    # the deliveries back in.
    dsn, read = store
    agent, other = Agent("agent-key"), Agent("other-key", agent_id_hash="agent-2")
    eng = open_engine(dsn, scrubber, agent, other)
    d = [{"attempt_index": 0, "context_tokens": 10 * i, "models_used": [f"m{i}"], "n": i} for i in range(4)]
    kinds = ["THOUGHT_START", "ACTION_RESULT", "DMA_RESULTS", "IDMA_RESULT"]
    t_v1 = agent.trace("t-1", "2.7.0", d[:2], kinds[:2])
    t_v2 = agent.trace("t-1", "2.7.0", d[:3], kinds[:3])
    u_v1 = agent.trace("t-2", "2.7.0", d[1:2], kinds[1:2])
    u_v2 = agent.trace("t-2", "2.7.0", [d[1], d[3]], [kinds[1], kinds[3]])
    theirs = other.trace("t-1", "2.7.0", d[3:], kinds[3:])
    eng.receive_and_persist(batch([t_v1]))
    summary = eng.receive_and_persist(batch([u_v1, t_v2, theirs, u_v2]))
    assert (summary["trace_events_inserted"], summary["trace_events_conflicted"]) == (4, 3)

    ref_read = None
    latest = {("agent-1", "t-1"): t_v2, ("agent-1", "t-2"): u_v2, ("agent-2", "t-1"): theirs}
    got = stored_features(read)
    assert sorted(got) == sorted((a, t, t + "-th") for a, t in latest)
    for (a, t), trace in latest.items():
        ref = tmp_path / f"ref-{a}-{t}.db"
        ref_eng = open_engine("sqlite:///" + str(ref), None, agent, other)
        ref_eng.receive_and_persist(batch([trace]))
        with sqlite3.connect(ref) as c:
            (want,) = {row[0] for row in c.execute("SELECT extracted_features FROM trace_events")}
        rows = got[(a, t, t + "-th")]
        assert rows == [json.loads(want)] * len(rows), (a, t)
    assert len(got[("agent-1", "t-1", "t-1-th")]) == 3 and len(got[("agent-1", "t-2", "t-2-th")]) == 2


def test_event_table_fills_its_pages(pg_dsn):
    # Event rows are written once, features included: pages are filled
    # instead of keeping half of each free for a second write.
    import rawdb
    open_engine(pg_dsn)
    db = rawdb.RawDb(pg_dsn)
    (options,) = db.run("SELECT reloptions FROM pg_class WHERE oid = 'rozerivir.trace_events'::regclass")[0]
    assert options == ["fillfactor=100"]


def test_a_batch_sent_again_rewrites_no_event_row(pg_dsn):
    # Every row of the replay conflicts and is given its trace's features
    # again: rows that already hold them keep their row version.
    import rawdb
    agent = Agent("agent-key")
    eng = open_engine(pg_dsn, None, agent)
    body = batch([agent.trace(f"t-{k}", "2.7.0", [{"attempt_index": 0, "n": i} for i in range(3)]) for k in range(2)])
    eng.receive_and_persist(body)
    db = rawdb.RawDb(pg_dsn)
    versions = "SELECT event_id, xmin::text, ctid::text FROM rozerivir.trace_events ORDER BY event_id"
    before = db.run(versions)
    assert eng.receive_and_persist(body)["trace_events_conflicted"] == 6
    assert db.run(versions) == before


def test_features_reach_rows_stored_before_without_a_conflict_or_without_features(store):
    # Rows whose features are missing get them from a replay of their batch
    # (every row conflicts), and a later delivery that only adds rows of the
    # same trace (no conflict at all) gives its features to the earlier rows.
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    first = [{"attempt_index": 0, "n": 0}, {"attempt_index": 0, "action": "speak", "n": 1}]
    later = [{"attempt_index": 1, "n": 2}, {"attempt_index": 1, "action": "defer", "n": 3}]
    t1, t2 = agent.trace("t-1", "2.7.0", first), agent.trace("t-2", "2.7.0", first)
    body = batch([t1, t2])
    eng.receive_and_persist(body)
    run_sql(dsn, ["UPDATE {p}trace_events SET extracted_features = NULL"])
    assert eng.receive_and_persist(body)["trace_events_conflicted"] == 4
    got = stored_features(read)
    assert {k: [r["component_blobs"]["action_result"] for r in v] for k, v in got.items()} == {
        ("agent-1", "t-1", "t-1-th"): [first[1]] * 2, ("agent-1", "t-2", "t-2-th"): [first[1]] * 2}

    summary = eng.receive_and_persist(batch([agent.trace("t-1", "2.7.0", later)]))
    assert (summary["trace_events_inserted"], summary["trace_events_conflicted"]) == (2, 0)
    got = stored_features(read)
    assert [r["component_blobs"]["action_result"] for r in got[("agent-1", "t-1", "t-1-th")]] == [later[1]] * 4
    assert [r["component_blobs"]["action_result"] for r in got[("agent-1", "t-2", "t-2-th")]] == [first[1]] * 2


def test_concurrent_partial_deliveries_of_a_trace_leave_one_feature_value(store):
    # More callers than the pool has connections each deliver other rows of
    # the same trace at once (no row conflicts): once all have returned,
    # every row of the trace carries the same features, those of one of the
    # deliveries.
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    n = 24
    deliveries = [[{"attempt_index": k, "n": 0}, {"attempt_index": k, "action": f"act-{k}"}] for k in range(n)]
    bodies = [batch([agent.trace("t-1", "2.7.0", d)]) for d in deliveries]
    _, errors = ingest_at_once(eng, bodies)
    assert errors == []
    rows = stored_features(read)[("agent-1", "t-1", "t-1-th")]
    assert len(rows) == 2 * n
    blobs = {json.dumps(r["component_blobs"]["action_result"], sort_keys=True) for r in rows}
    assert len(blobs) == 1 and json.loads(blobs.pop()) in [d[1] for d in deliveries]


def test_a_batch_past_the_statement_parameter_limit_is_stored_whole(store):
    # 3,900 event rows and 2,600 model calls: more than one PostgreSQL
    # statement can bind (65,535 parameters), with a trace straddling the
    # statements. Every row lands with its own trace's features, and the
    # replay conflicts on every row.
    import datetime
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    start = datetime.datetime(2024, 5, 1, 10, tzinfo=datetime.timezone.utc)

    def long_trace(trace_id, kinds, datas):
        t = agent.trace(trace_id, "2.7.0", datas, kinds)
        for i, c in enumerate(t["components"]):
            c["timestamp"] = (start + datetime.timedelta(seconds=i)).isoformat()
        agent.sign(t)
        return t

    a = long_trace("t-a", ["THOUGHT_START"] + ["ACTION_RESULT"] * 1299,
                   [{"attempt_index": 0, "n": i, "action": "speak"} for i in range(1300)])
    b = long_trace("t-b", ["LLM_CALL"] * 2600, [dict(LLM, prompt_tokens=i) for i in range(2600)])
    body = batch([a, b])
    first = eng.receive_and_persist(body)
    assert (first["trace_events_inserted"], first["trace_llm_calls_inserted"]) == (3900, 2600)
    again = eng.receive_and_persist(body)
    assert (again["trace_events_inserted"], again["trace_events_conflicted"],
            again["trace_llm_calls_inserted"]) == (0, 3900, 0)
    got = stored_features(read)
    rows_a, rows_b = got[("agent-1", "t-a", "t-a-th")], got[("agent-1", "t-b", "t-b-th")]
    assert len(rows_a) == 1300 and len(rows_b) == 2600
    assert rows_a == [rows_a[0]] * 1300 and rows_b == [rows_b[0]] * 2600
    assert rows_a[0]["component_blobs"]["action_result"] == {"attempt_index": 0, "n": 1, "action": "speak"}
    assert rows_b[0]["component_blobs"] == {} and rows_b[0]["step_timestamps"]["thought_start"] is None
    assert read("SELECT count(*), count(DISTINCT prompt_tokens) FROM trace_llm_calls")[0] == (2600, 2600)


# Component instants as sent -> the event's ts as read back (PostgreSQL keeps
# microseconds, dropping the digits below; SQLite keeps the text's nanoseconds).
EDGE_INSTANTS = [
    ("9999-12-31T23:59:59.9999995Z", "9999-12-31T23:59:59.999999+00:00", "9999-12-31T23:59:59.999999500+00:00"),
    ("2026-01-01T00:00:00.9999999Z", "2026-01-01T00:00:00.999999+00:00", "2026-01-01T00:00:00.999999900+00:00"),
    ("0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00+00:00"),
]


def test_instants_at_the_edges_read_back_as_sent(store):
    dsn, read = store
    agent = Agent("edge-key")
    eng = open_engine(dsn, None, agent)

    def trace_at(trace_id, ts):
        t = agent.trace(trace_id, "2.7.0", [{"n": 1}])
        t["components"][0]["timestamp"] = ts
        agent.sign(t)
        return t

    pg = dsn.startswith("postgres")
    for n, (sent, _, _) in enumerate(EDGE_INSTANTS):
        assert eng.receive_and_persist(batch([trace_at(f"t{n}", sent)]))["trace_events_inserted"] == 1
    got = {r["trace_id"]: r["ts"] for r in eng.fetch_trace_events_page()}
    assert got == {f"t{n}": on_pg if pg else on_sqlite for n, (_, on_pg, on_sqlite) in enumerate(EDGE_INSTANTS)}
    # Before year 0000 in UTC nothing is accepted, whatever the written year.
    with pytest.raises(ValueError) as refused:
        eng.receive_and_persist(batch([trace_at("early", "0000-01-01T00:30:00+01:00")]))
    assert refused.value.args[0] == "schema_malformed_json" and "input is out of range" in refused.value.args[1]
    assert count_events(read) == len(EDGE_INSTANTS)


# ---------------------------------------------------------------------------
# Model calls: one per LLM_CALL event, and none left behind by a deletion
# ---------------------------------------------------------------------------

def test_a_model_call_is_stored_per_event_whatever_its_own_time_or_the_agent(store):
    # Two LLM_CALL events of one thought attempt, a second apart, whose
    # summaries carry one time of their own; and a second agent sending the
    # same trace and thought ids (its events are stored beside the first
    # agent's, so are its calls).
    dsn, read = store
    first, second = Agent("key-1", "agent-1"), Agent("key-2", "agent-2")
    eng = open_engine(dsn, None, first, second)
    call = dict(LLM, timestamp="2024-05-01T09:59:59.500+00:00")
    datas = [{"attempt_index": 0}, dict(call, prompt_tokens=1), dict(call, prompt_tokens=2)]
    kinds = ["THOUGHT_START", "LLM_CALL", "LLM_CALL"]
    body = batch([first.trace("t-1", "2.7.0", datas, kinds)])
    assert eng.receive_and_persist(body)["trace_llm_calls_inserted"] == 2
    assert eng.receive_and_persist(body)["trace_llm_calls_inserted"] == 0
    other = eng.receive_and_persist(batch([second.trace("t-1", "2.7.0", datas, kinds)]))
    assert (other["trace_events_inserted"], other["trace_llm_calls_inserted"]) == (3, 2)
    rows = read("SELECT agent_id_hash, prompt_tokens FROM trace_llm_calls ORDER BY agent_id_hash, prompt_tokens")
    assert rows == [("agent-1", 1), ("agent-1", 2), ("agent-2", 1), ("agent-2", 2)]


def test_a_deletion_for_one_key_keeps_the_calls_of_events_kept_under_another(store):
    # The agent sends trace x signed with key-1 (a thought and one call),
    # then a longer delivery of x signed with key-2 that adds a second call.
    # Erasing key-1 takes its two events and the call of its LLM_CALL event;
    # key-2's event keeps its call. Sending key-2's delivery again stores the
    # two events and the call that went, and duplicates nothing.
    dsn, read = store
    key1, key2 = Agent("key-1"), Agent("key-2")
    eng = open_engine(dsn, None, key1, key2)
    datas = [{"attempt_index": 0}, dict(LLM, prompt_tokens=1), dict(LLM, prompt_tokens=2)]
    kinds = ["THOUGHT_START", "LLM_CALL", "LLM_CALL"]
    longer = batch([key2.trace("x", "2.7.0", datas, kinds)])

    def counts(summary):
        return [summary[k] for k in ("trace_events_inserted", "trace_events_conflicted", "trace_llm_calls_inserted")]

    assert counts(eng.receive_and_persist(batch([key1.trace("x", "2.7.0", datas[:2], kinds[:2])]))) == [2, 0, 1]
    assert counts(eng.receive_and_persist(longer)) == [1, 2, 1]
    report = eng.delete_traces_for_agent("agent-1", "key-1")
    assert (report["trace_events_deleted"], report["trace_llm_calls_deleted"]) == (2, 1)
    assert event_calls(read) == [("x", True)]
    assert counts(eng.receive_and_persist(longer)) == [2, 1, 1]
    assert counts(eng.receive_and_persist(longer)) == [0, 3, 0]
    assert event_calls(read) == [("x", True)] * 2
    report = eng.delete_traces_for_agent("agent-1", "key-2")
    assert (report["trace_events_deleted"], report["trace_llm_calls_deleted"]) == (3, 2)
    assert (count_events(read), read("SELECT count(*) FROM trace_llm_calls")[0][0]) == (0, 0)


def same_instant_trace(agent, thought_id, attempts, tokens):
    """Trace task-1's thought `thought_id`: an LLM_CALL component per attempt
    (prompt_tokens `tokens` + attempt), all at one whole second."""
    t = agent.trace("task-1", "2.7.0", [dict(LLM, attempt_index=a, prompt_tokens=tokens + a) for a in attempts],
                    ["LLM_CALL"] * len(attempts))
    t["thought_id"] = thought_id
    for c in t["components"]:
        c["timestamp"] = "2024-05-01T10:00:00Z"
    agent.sign(t)
    return t


def test_calls_of_many_events_at_one_instant_are_restored_and_erased_each_by_its_own_event(store):
    # Agent 1 sends trace task-1: 6 thoughts of 5 LLM_CALL attempts, every
    # row at one whole second; agent 2 has planted rows under the same trace,
    # thoughts, attempts and instant, with other data. Replays store no call
    # twice and restore exactly the calls agent 1 lost, each beside its own
    # event. Agent 1's second key adds an attempt to one thought; erasing the
    # first key takes its 30 events and their calls, and leaves the call of
    # the event kept under the second key and every call of agent 2.
    dsn, read = store
    key1, key2, other = Agent("key-1"), Agent("key-2"), Agent("key-3", "agent-2")
    eng = open_engine(dsn, None, key1, key2, other)
    thoughts = [f"th-{n}" for n in range(6)]
    mine = batch([same_instant_trace(key1, th, range(5), 10 * n) for n, th in enumerate(thoughts)])
    planted = batch([same_instant_trace(other, th, range(5), 1000 + 10 * n) for n, th in enumerate(thoughts)])

    def counts(summary):
        return [summary[k] for k in ("trace_events_inserted", "trace_events_conflicted", "trace_llm_calls_inserted")]

    assert counts(eng.receive_and_persist(planted)) == [30, 0, 30]
    assert counts(eng.receive_and_persist(mine)) == [30, 0, 30]
    assert counts(eng.receive_and_persist(mine)) == [0, 30, 0]
    run_sql(dsn, ["DELETE FROM {p}trace_llm_calls WHERE agent_id_hash = 'agent-1' "
                  "AND (attempt_index = 2 OR thought_id = 'th-4')"])
    assert counts(eng.receive_and_persist(mine)) == [0, 30, 10]
    assert counts(eng.receive_and_persist(mine)) == [0, 30, 0]
    assert event_calls(read) == [("task-1", True)] * 60

    assert counts(eng.receive_and_persist(batch([same_instant_trace(key2, "th-0", [5], 0)]))) == [1, 0, 1]
    report = eng.delete_traces_for_agent("agent-1", "key-1")
    assert (report["trace_events_deleted"], report["trace_llm_calls_deleted"]) == (30, 30)
    assert event_calls(read) == [("task-1", True)] * 31
    assert read("SELECT agent_id_hash, thought_id, attempt_index FROM trace_llm_calls "
                "WHERE agent_id_hash = 'agent-1'") == [("agent-1", "th-0", 5)]
    assert read("SELECT count(*) FROM trace_llm_calls WHERE agent_id_hash = 'agent-2'") == [(30,)]
    assert counts(eng.receive_and_persist(mine)) == [30, 0, 30]
    assert event_calls(read) == [("task-1", True)] * 61


def test_deliveries_under_two_keys_racing_an_eraser_of_one_leave_every_kept_event_its_call(store):
    # Deliveries of the same traces signed with either key of the agent,
    # shorter under key-1 and longer under key-2, sent again and again while
    # another caller keeps erasing key-1: every LLM_CALL event left in the
    # store has exactly its own call, and no call is left without its event.
    import threading
    import time
    dsn, read = store
    key1, key2 = Agent("key-1"), Agent("key-2")
    eng = open_engine(dsn, None, key1, key2)
    datas = [{"attempt_index": 0}] + [dict(LLM, prompt_tokens=c) for c in range(1, 5)]
    kinds = ["THOUGHT_START"] + ["LLM_CALL"] * 4
    bodies = [batch([key1.trace(f"x{t}", "2.7.0", datas[:3], kinds[:3]) for t in range(6)]),
              batch([key2.trace(f"x{t}", "2.7.0", datas, kinds) for t in range(6)][::-1])]
    stop = time.monotonic() + 2
    errors = []

    def keep(fn):
        while time.monotonic() < stop:
            try:
                fn()
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

    threads = [threading.Thread(target=keep, args=(lambda b=b: eng.receive_and_persist(b),)) for b in bodies]
    threads.append(threading.Thread(target=keep, args=(lambda: eng.delete_traces_for_agent("agent-1", "key-1"),)))
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert all(ok for _, ok in event_calls(read))
    eng.receive_and_persist(bodies[1])
    assert event_calls(read) == [(f"x{t}", True) for t in range(6) for _ in range(4)]


def test_overlapping_batches_in_opposite_orders_all_succeed(store):
    # Two callers send the same 60 traces, one in the other's reverse order,
    # a few rounds of fresh traces: every batch succeeds, and every row and
    # model call is stored once.
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    datas = [{"attempt_index": 0}, dict(LLM), {"attempt_index": 0}, {"attempt_index": 1}]
    kinds = ["THOUGHT_START", "LLM_CALL", "DMA_RESULTS", "ACTION_RESULT"]
    rounds = 4
    for r in range(rounds):
        traces = [agent.trace(f"r{r}-t{i:02d}", "2.7.0", datas, kinds) for i in range(60)]
        results, errors = ingest_at_once(eng, [batch(traces), batch(traces[::-1])])
        assert errors == [] and len(results) == 2
        assert sum(x["trace_events_inserted"] for x in results) == 60 * 4
        assert sum(x["trace_llm_calls_inserted"] for x in results) == 60
    assert count_events(read) == rounds * 60 * 4
    assert read("SELECT count(*) FROM trace_llm_calls")[0][0] == rounds * 60


ORPHAN_CALLS = ("SELECT count(*) FROM trace_llm_calls AS c "
                "WHERE NOT EXISTS (SELECT 1 FROM trace_events AS e WHERE e.trace_id = c.trace_id)")


def test_a_deletion_racing_ingest_leaves_no_model_call_behind(store):
    # Callers ingest traces with model calls, or deliver the same traces
    # again with other content, while another keeps erasing the agent:
    # whatever the interleaving, every call succeeds (no deadlock between a
    # deletion and a feature update), and no model call outlives the events
    # of its trace.
    import threading
    import time
    dsn, read = store
    agent = Agent("agent-key")
    eng = open_engine(dsn, None, agent)
    stop = time.monotonic() + 3
    errors = []

    def ingest(name):
        i = 0
        while time.monotonic() < stop:
            try:
                eng.receive_and_persist(batch([llm_trace(agent, f"{name}-{i}-{k}", 2) for k in range(3)]))
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)
            i += 1

    def resend():
        # The same traces again and again with other content: each delivery
        # that finds their rows rewrites those rows' features.
        i = 0
        while time.monotonic() < stop:
            traces = [agent.trace(f"r-{k}", "2.7.0", [{"attempt_index": 0}] + [dict(LLM, prompt_tokens=i + c)
                                                                              for c in range(2)],
                                  ["THOUGHT_START", "LLM_CALL", "LLM_CALL"]) for k in range(6)]
            try:
                eng.receive_and_persist(batch(traces[::-1] if i % 2 else traces))
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)
            i += 1

    def erase():
        while time.monotonic() < stop:
            try:
                eng.delete_traces_for_agent("agent-1", "agent-key")
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

    threads = ([threading.Thread(target=ingest, args=(n,)) for n in ("a", "b")] +
               [threading.Thread(target=resend), threading.Thread(target=erase)])
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert read(ORPHAN_CALLS)[0][0] == 0
    eng.delete_traces_for_agent("agent-1", "agent-key")
    assert (count_events(read), read("SELECT count(*) FROM trace_llm_calls")[0][0]) == (0, 0)


SLOW = {
    "calls": ("CREATE FUNCTION rozerivir.slow() RETURNS trigger LANGUAGE plpgsql AS "
              "$$BEGIN PERFORM pg_sleep(1); RETURN NEW; END$$",
              "CREATE TRIGGER slow BEFORE INSERT ON rozerivir.trace_llm_calls "
              "FOR EACH STATEMENT EXECUTE FUNCTION rozerivir.slow()"),
    "deletion": ("CREATE FUNCTION rozerivir.slow() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$BEGIN PERFORM pg_sleep(1); RETURN NULL; END$$",
                 "CREATE TRIGGER slow BEFORE DELETE ON rozerivir.trace_llm_calls "
                 "FOR EACH STATEMENT EXECUTE FUNCTION rozerivir.slow()"),
}


@pytest.mark.parametrize("window", ["calls", "deletion"])
def test_a_deletion_in_either_window_of_ingest_leaves_no_model_call_behind(pg_dsn, window):
    # A second-long pause makes each window certain. "calls": the deletion
    # runs while ingest, its events committed, is inserting their model
    # calls. "deletion": a whole batch is ingested while the deletion is
    # inside its transaction, between its trace-id reading and its event
    # deletion in the order the deletion once had.
    import threading
    import time
    agent = Agent("agent-key")
    eng = open_engine(pg_dsn, None, agent)

    read = pg_reader(pg_dsn)
    eng.receive_and_persist(batch([llm_trace(agent, "t-before", 1)]))
    run_sql(pg_dsn, SLOW[window])
    errors = []

    def call(fn):
        try:
            fn()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    if window == "calls":
        worker = threading.Thread(target=call, args=(lambda: eng.receive_and_persist(
            batch([llm_trace(agent, "t-new", 2)])),))
        worker.start()
        deadline = time.monotonic() + 10
        while read("SELECT count(*) FROM trace_events WHERE trace_id = 't-new'")[0][0] == 0:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        call(lambda: eng.delete_traces_for_agent("agent-1", "agent-key"))
    else:
        worker = threading.Thread(target=call, args=(lambda: eng.delete_traces_for_agent("agent-1", "agent-key"),))
        worker.start()
        time.sleep(0.3)
        other = open_engine(pg_dsn, None, agent)
        call(lambda: other.receive_and_persist(batch([llm_trace(agent, "t-new", 2)])))
    worker.join(30)
    assert errors == []
    assert read(ORPHAN_CALLS)[0][0] == 0
