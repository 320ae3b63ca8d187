"""Random batches through random host scrubbers, every stored row checked
against a model worked out here.

A batch holds a few trace keys, each delivered one to three times (byte for
byte again; under the same signature with other bytes where the signed form
leaves members out: another deployment profile in 2.7.0, other empty
members, task or times in the legacy form; or with some components' data
changed, dropped or added); a trace holds components of one identity (type,
time, attempt) up to three times, with the same data or other data. A scrubber keeps, reverses or
shuffles traces and components and redacts or drops e-mail addresses: all,
none, where they first or last occur, or at random, before or after
reordering (a model call's prompt stands in for its address).

The model pairs the answer with the batch as sent as the engine is meant to:
traces of one key by how alike they are (equal, equal but for the order of
their components, equal outside their components, of one signature, of one
size), sent traces equal to each other standing in order; components by
identity, the copies of one identity in order within the trace each answer
trace stands for. Of the copies of an identity only the first sent gives a
row, with its hash; its payload is the scrubbed copy at its place, except
when that copy came back as the data of another copy of a delivery of the
first's signature unchanged (the scrubber moved copies): then, of those
deliveries' copies, one holding the first's data, when every copy sent there
with that data came back with it, else the first copy the scrubber changed.
The rows' features are those of the answer trace standing for the key's last
delivery, or for the first delivery sent equal to it. Hashes are
computed with hashlib; signatures verified with `cryptography`. With a
scrubber that moves nothing, each row must hold the scrubbed form of the
first sent copy itself.

ORVAN_PAIRING_BATCHES sets the number of batches per backend (default 120),
ORVAN_PAIRING_SEED the seed (random by default, shown on failure).
"""
import base64
import copy
import hashlib
import json
import os
import random
import sqlite3

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

from test_ingest import PROFILE, Agent, batch, canonical, open_engine

BATCHES = int(os.environ.get("ORVAN_PAIRING_BATCHES", "120"))
SEED = int(os.environ.get("ORVAN_PAIRING_SEED", str(random.SystemRandom().randrange(2**32))))
ORDERS = ["keep", "reverse-traces", "reverse-components", "reverse-both", "shuffle-traces", "shuffle-components",
          "shuffle-both"]
REDACTIONS = ["none", "all", "first", "last", "random", "drop-all", "drop-first"]


def sha(data):
    return "sha256:" + hashlib.sha256(canonical(data)).hexdigest()


def secret_key(data):
    """The field a scrubber redacts: a model call's prompt, else an e-mail address."""
    return "prompt" if "prompt_tokens" in data else "email"


def component_data(rng, n, v, event_type):
    d = {"attempt_index": 0, "n": n, "v": v}
    if event_type == "LLM_CALL":
        d.update(handler_name="h", service_name="llm", duration_ms=5, status="ok", model="m",
                 prompt_tokens=1000 * n + v)
    if rng.random() < 0.7:
        d[secret_key(d)] = f"user{rng.randrange(3)}@example.org"
    return d


EMPTY = [None, "", [], {}]


def same_signature(rng, version, comps, header):
    """Another delivery signed alike: other bytes where the signed form of
    `version` leaves members out."""
    comps = [(s, dict(d)) for s, d in comps]
    header = dict(header)
    if version == "2.7.0":
        header["deployment_profile"] = dict(PROFILE, agent_role=f"role-{rng.randrange(3)}")
        return comps, header
    for _, d in comps:
        if rng.random() < 0.4:
            if "x" in d:
                del d["x"]
            else:
                d["x"] = copy.deepcopy(rng.choice(EMPTY))
    header["task_id"] = rng.choice([None, "task-1", "task-2"])
    header["started_at"] = f"2024-05-01T09:0{rng.randrange(3)}:00Z"
    return comps, header


def random_traces(rng, agent, prefix):
    """The traces of one batch, in the order sent."""
    traces, n = [], 0
    for k in range(rng.randint(1, 3)):
        version = rng.choice(["2.7.0", "2.7.0", "2.7.legacy"])
        slots = []  # (event type, time) of each identity of the trace key
        for s in range(rng.randint(1, 3)):
            event_type = "THOUGHT_START" if s == 0 else rng.choice(["ACTION_RESULT", "LLM_CALL"])
            slots.append((event_type, f"2024-05-01T10:00:{s:02d}.{rng.randrange(10**6):06d}+00:00"))
        first = []  # (slot, data) of the first delivery
        for s, (event_type, _) in enumerate(slots):
            base = component_data(rng, n, 0, event_type)
            n += 1
            for c in range(rng.choice([1, 1, 2, 3])):
                data = base if c == 0 or rng.random() < 0.5 else component_data(rng, base["n"], c, event_type)
                first.append((s, dict(data)))
        header = {}
        if version == "2.7.0" and rng.random() < 0.5:
            header["deployment_profile"] = dict(PROFILE)
        deliveries = [(first, header)]
        for _ in range(rng.choice([0, 0, 1, 2])):
            roll = rng.random()
            if roll < 0.35:
                deliveries.append((first, header))  # byte for byte again
                continue
            if roll < 0.65:
                deliveries.append(same_signature(rng, version, first, header))
                continue
            again = []
            for s, data in first:
                roll = rng.random()
                if roll < 0.15:
                    continue
                if roll < 0.4:
                    data = component_data(rng, data["n"], 10 + rng.randrange(5), slots[s][0])
                again.append((s, dict(data)))
            if rng.random() < 0.3:
                s = rng.randrange(len(slots))
                again.append((s, component_data(rng, n - len(slots) + s, 20 + rng.randrange(5), slots[s][0])))
            deliveries.append((again, header))
        for comps, header in deliveries:
            t = agent.trace(f"{prefix}-{k}", version, [copy.deepcopy(d) for _, d in comps],
                            [slots[s][0] for s, _ in comps] or None)
            t.update(copy.deepcopy(header))
            for c, (s, _) in zip(t["components"], comps):
                c["timestamp"] = slots[s][1]
            agent.sign(t)
            traces.append(t)
    rng.shuffle(traces)
    return traces


class RandomScrubber:
    """A host scrubber drawn per batch; it records where each answer
    component came from (trace and component index as sent)."""

    def __init__(self):
        self.plan = self.origin = self.answer = self.count = None

    def draw(self, rng):
        self.plan = (rng.choice(ORDERS), rng.choice(REDACTIONS), rng.random() < 0.5, rng.randrange(2**32))

    def __call__(self, doc):
        order, redaction, redact_first, seed = self.plan
        rng = random.Random(seed)
        events = doc["events"]
        for ti, ev in enumerate(events):
            for ci, comp in enumerate(ev["trace"]["components"]):
                comp["_origin"] = (ti, ci)
        count = 0
        if redact_first:
            count += self.redact(events, redaction, rng)
        if order in ("reverse-traces", "reverse-both"):
            events.reverse()
        if order in ("shuffle-traces", "shuffle-both"):
            rng.shuffle(events)
        for ev in events:
            comps = ev["trace"]["components"]
            if order in ("reverse-components", "reverse-both"):
                comps.reverse()
            if order in ("shuffle-components", "shuffle-both"):
                rng.shuffle(comps)
        if not redact_first:
            count += self.redact(events, redaction, rng)
        self.origin = [[tuple(comp.pop("_origin")) for comp in ev["trace"]["components"]] for ev in events]
        self.answer = copy.deepcopy(doc)
        self.count = count
        return doc, count

    @staticmethod
    def redact(events, redaction, rng):
        comps = [c for ev in events for c in ev["trace"]["components"] if secret_key(c["data"]) in c["data"]]
        if redaction == "last":
            comps.reverse()
        seen, count = set(), 0
        for c in comps:
            key = secret_key(c["data"])
            email = c["data"][key]
            if redaction == "none" or (redaction == "random" and rng.random() < 0.5):
                continue
            if redaction in ("first", "last", "drop-first"):
                if email in seen:
                    continue
                seen.add(email)
            if redaction.startswith("drop"):
                del c["data"][key]
            else:
                c["data"][key] = "[redacted]"
            count += 1
        return count


def identity(trace, comp):
    return (trace["trace_id"], comp["event_type"], comp["timestamp"], comp["data"].get("attempt_index", 0))


def written(t):
    """A trace as the engine writes it: an absent task or profile left out."""
    out = {k: v for k, v in t.items() if v is not None or k not in ("task_id", "deployment_profile")}
    if out.get("deployment_profile") is not None:
        out["deployment_profile"] = dict({"deployment_region": None}, **out["deployment_profile"])
    return out


def match_traces(sent, answer):
    """For each answer trace, the sent trace it stands for."""
    def likeness(t):
        """What degrees 4 down to 0 compare, in that order."""
        t = written(t)
        return ((t["trace_id"], len(t["components"])), t["signature"],
                canonical({k: v for k, v in t.items() if k != "components"}),
                sorted(map(canonical, t["components"])), canonical(t))
    sent_l, answer_l = [likeness(t) for t in sent], [likeness(t) for t in answer]
    shared = [[s[:2] for s in sent_l].count(s[:2]) > 1 for s in sent_l]

    def alike(a, j, degree):
        """degree 0: equal; 1: but for the order of components; 2: outside the
        components; 3: of one signature; 4: of one size. Beyond the signature
        only where another sent trace shares it."""
        return a[:5 - degree if shared[j] else min(2, 5 - degree)] == sent_l[j][:5 - degree if shared[j] else
                                                                               min(2, 5 - degree)]

    n = len(sent)
    cls = [next(k for k in range(j + 1) if alike(sent_l[j], k, 0)) for j in range(n)]
    rank = [cls[:j].count(cls[j]) for j in range(n)]
    taken, landed = [0] * n, [None] * n
    for degree in range(5):
        for i, a in enumerate(answer_l):
            for j in range(n):
                if landed[i] is None and alike(a, j, degree) and rank[j] >= taken[cls[j]]:
                    landed[i] = cls[j]
                    taken[cls[j]] += 1
    placed, match = [0] * n, []
    for i in range(n):
        match.append(next(j for j in range(n) if cls[j] == landed[i] and rank[j] == placed[landed[i]]))
        placed[landed[i]] += 1
    return match


def model(sent, answer):
    """identity -> (expected payload, expected hash) of each row the batch
    stores, identity -> the answer's payloads of that identity, and trace id
    -> the answer trace whose features the rows get."""
    match = match_traces(sent, answer)
    flat = [(si, identity(t, c), sha(c["data"])) for si, t in enumerate(sent) for c in t["components"]]
    # Each answer component stands for the first copy of its identity not yet
    # taken sent in its trace's trace, else anywhere.
    used, answer_of = set(), {}
    for ai, a in enumerate(answer):
        for c in a["components"]:
            free = [k for k, (_, x, _) in enumerate(flat) if x == identity(a, c) and k not in used]
            k = ([k for k in free if flat[k][0] == match[ai]] or free)[0]
            used.add(k)
            answer_of[k] = c["data"]
    copies = {}
    for k, (_, x, _) in enumerate(flat):
        copies.setdefault(x, []).append(k)

    def signed(si):
        return (sent[si]["trace_id"], len(sent[si]["components"]), sent[si]["signature"])
    rows, answers = {}, {}
    for x, ks in copies.items():
        want = flat[ks[0]][2]
        # the copies of deliveries of the first's signature
        home = [k for k in ks if signed(flat[k][0]) == signed(flat[ks[0]][0])]
        sent_hashes = [flat[k][2] for k in home]
        chosen = answer_of[ks[0]]
        if sha(chosen) != want and sha(chosen) in sent_hashes:
            same = [answer_of[k] for k in home if sha(answer_of[k]) == want]
            changed = [answer_of[k] for k in home if sha(answer_of[k]) not in sent_hashes]
            if same and len(same) >= sent_hashes.count(want):
                chosen = same[0]
            elif changed:
                chosen = changed[0]
        rows[x] = (chosen, want)
        answers[x] = [answer_of[k] for k in ks]
    features, canon = {}, [canonical(t) for t in sent]
    for si, t in enumerate(sent):
        # the last delivery of a key, or the first sent equal to it
        last = max(j for j, u in enumerate(sent) if u["trace_id"] == t["trace_id"])
        if si == canon.index(canon[last]):
            features[t["trace_id"]] = answer[match.index(si)]
    return rows, answers, features


def expected_features(trace):
    """What the rows' features hold of a trace: its declared role and the
    data of its first ACTION_RESULT component."""
    blob = next((c["data"] for c in trace["components"] if c["event_type"] == "ACTION_RESULT"), None)
    return (trace.get("deployment_profile") or {}).get("agent_role"), blob


@pytest.fixture(params=["sqlite", "postgres"])
def random_store(request, tmp_path):
    """(dsn, reader) with one reading connection for the whole test."""
    if request.param == "sqlite":
        path = tmp_path / "pairing.db"
        con = None

        def read(sql, arg):
            nonlocal con
            con = con or sqlite3.connect(path)
            return con.execute(sql.replace("%s", "?"), (arg,)).fetchall()
        yield "sqlite:///" + str(path), read
        if con:
            con.close()
        return
    import psycopg2
    dsn = request.getfixturevalue("pg_dsn")
    con = None

    def read(sql, arg):
        nonlocal con
        if con is None:
            con = psycopg2.connect(dsn)
            con.autocommit = True
            con.cursor().execute("SET search_path TO rozerivir")
        cur = con.cursor()
        cur.execute(sql, (arg,))
        return cur.fetchall()
    yield dsn, read
    if con:
        con.close()


def test_random_batches_store_what_the_model_says(random_store):
    dsn, read = random_store
    rng = random.Random(SEED)
    agent = Agent("agent-key")
    scrubber = RandomScrubber()
    eng = open_engine(dsn, scrubber, agent)
    deploy = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(eng.public_key_b64()))
    for b in range(BATCHES):
        sent = random_traces(rng, agent, f"b{b}")
        scrubber.draw(rng)
        where = f"ORVAN_PAIRING_SEED={SEED} batch {b} scrubber {scrubber.plan[:3]}"
        summary = eng.receive_and_persist(batch(sent, level=rng.choice(["detailed", "full_traces"])))
        answer = [ev["trace"] for ev in scrubber.answer["events"]]
        rows, answers, features = model(sent, answer)
        n_of = {x: payload["n"] for x, (payload, _) in rows.items()}
        components = sum(len(t["components"]) for t in sent)
        calls = sum(1 for x in rows if x[1] == "LLM_CALL")
        assert summary == {"envelopes_processed": len(sent), "trace_events_inserted": len(rows),
                           "trace_events_conflicted": components - len(rows), "trace_llm_calls_inserted": calls,
                           "scrubbed_fields": scrubber.count, "signatures_verified": len(sent)}, where

        stored = {}
        for trace_id, payload, chash, ssig in read(
                "SELECT trace_id, payload, original_content_hash, scrub_signature FROM trace_events "
                "WHERE trace_id LIKE %s", f"b{b}-%"):
            payload = json.loads(payload) if isinstance(payload, str) else payload
            deploy.verify(base64.b64decode(ssig), canonical(payload), ec.ECDSA(hashes.SHA256()))
            stored[(trace_id, payload["n"])] = (payload, chash)
        assert stored == {(x[0], n_of[x]): row for x, row in rows.items()}, where
        for x, (payload, _) in rows.items():
            assert payload in answers[x], where
        # Every row of a key has the features of the answer trace the model names.
        got = {}
        for trace_id, f in read("SELECT trace_id, extracted_features FROM trace_events WHERE trace_id LIKE %s",
                                f"b{b}-%"):
            f = json.loads(f) if isinstance(f, str) else f
            got.setdefault(trace_id, []).append((f["declared"]["agent_role"],
                                                 f["component_blobs"].get("action_result")))
        assert got == {t: [expected_features(features[t])] * len(v) for t, v in got.items()}, where
        assert sorted(got) == sorted(features), where
        # Each model call stored is its stored event's, prompt included.
        assert sorted(read("SELECT trace_id, prompt_tokens, prompt FROM trace_llm_calls WHERE trace_id LIKE %s",
                           f"b{b}-%")) == sorted((x[0], p["prompt_tokens"], p.get("prompt"))
                                                 for x, (p, _) in rows.items() if x[1] == "LLM_CALL"), where
        if scrubber.plan[0] == "keep":
            # Nothing moved: each row holds the scrubbed form of its own first copy.
            first = {}
            for ti, t in enumerate(sent):
                for ci, c in enumerate(t["components"]):
                    first.setdefault(identity(t, c), (ti, ci))
            truth = {}
            for a, origins in zip(answer, scrubber.origin):
                for c, at in zip(a["components"], origins):
                    truth[at] = c["data"]
            assert {x: p for x, (p, _) in rows.items()} == {x: truth[at] for x, at in first.items()}, where
