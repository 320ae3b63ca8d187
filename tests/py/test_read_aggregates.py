"""Read-side aggregates on PostgreSQL: model calls counted by the agent and
domain of the LLM_CALL event that made them (ingested calls carry that
event's identity), and sums and means of stored doubles that answer whatever
values were stored, null where the exact figure is beyond a double.

Expected figures are computed here from what was sent (math.fsum for exact
sums, plain left-to-right float sums where the engine must match the
database's own SUM bit for bit)."""
import json
import math
from collections import defaultdict
from fractions import Fraction

import pytest

import orvan_persist as o
import rawdb
from test_ingest import LLM, Agent, batch, open_engine

MAX = 1.7976931348623157e308


def exact(values):
    """The exact sum of doubles as a double, or None when it is beyond one."""
    s = sum((Fraction(v) for v in values), Fraction(0))
    try:
        f = float(s)
    except OverflowError:
        return None
    return f if math.isfinite(f) else None


def exact_mean(values):
    s = sum((Fraction(v) for v in values), Fraction(0)) / len(values)
    try:
        return float(s)
    except OverflowError:
        return None


def close(got, want):
    """`want` None: the figure is written as null; else equal up to the
    rounding of the sum (the parts are summed in a different order)."""
    if want is None or got is None:
        return got is want
    return math.isclose(got, want, rel_tol=1e-15, abs_tol=1e-300)


def plain(values):
    """SUM's own left-to-right float sum (the order does not matter for the
    small, exactly summable values used where this is compared)."""
    total = 0.0
    for v in values:
        total += v
    return total


# ---------------------------------------------------------------------------
# Model calls by agent and domain
# ---------------------------------------------------------------------------

AGENTS = [("agent-a", "Ada", "support"), ("agent-b", "Bo", "support"), ("agent-c", "Cy", "billing")]


def calls_trace(agent, name, domain, trace_id, costs, models, statuses):
    """A trace of one THOUGHT_START and one LLM_CALL per cost."""
    profile = {"agent_role": "assistant", "agent_template": "t", "deployment_domain": domain,
               "deployment_type": "production", "deployment_trust_mode": "strict"}
    datas = [{"attempt_index": 0, "agent_name": name}]
    for i, (cost, model, status) in enumerate(zip(costs, models, statuses)):
        datas.append(dict(LLM, agent_name=name, model=model, status=status, prompt_tokens=10 + i,
                          parent_event_type="THOUGHT_START", parent_attempt_index=0,
                          completion_tokens=i, cost_usd=cost))
    return agent.trace(trace_id, "2.7.9", datas, ["THOUGHT_START"] + ["LLM_CALL"] * len(costs), profile=profile)


@pytest.fixture
def seeded(pg_dsn):
    """Three agents (two in one domain) sending calls; agents a and b also
    use the same trace and thought ids. Returns (engine, sent calls)."""
    agents = [Agent(f"key-{h}", h) for h, _, _ in AGENTS]
    eng = open_engine(pg_dsn, None, *agents)
    sent = []
    for n, (agent, (h, name, domain)) in enumerate(zip(agents, AGENTS)):
        traces = []
        for t in range(3):
            k = 1 + (n + t) % 3
            costs = [0.125 * (n + 1) + 0.5 * t + 0.25 * i for i in range(k)]
            models = ["m-%d" % ((t + i) % 2) for i in range(k)]
            statuses = ["ok" if (t + i) % 3 else "timeout" for i in range(k)]
            trace_id = "shared-%d" % t if h != "agent-c" else "c-%d" % t
            traces.append(calls_trace(agent, name, domain, trace_id, costs, models, statuses))
            for i in range(k):
                sent.append({"agent": h, "name": name, "domain": domain, "trace_id": trace_id,
                             "thought_id": trace_id + "-th", "model": models[i], "status": statuses[i],
                             "prompt_tokens": 10 + i, "completion_tokens": i, "cost": costs[i]})
        assert eng.receive_and_persist(batch(traces, "2.7.9"))["trace_llm_calls_inserted"] == sum(
            1 for s in sent if s["agent"] == h)
    return eng, sent


def expected_rollup(calls):
    by_agent, by_domain = defaultdict(list), defaultdict(list)
    for c in calls:
        by_agent[c["agent"]].append(c)
        by_domain[c["domain"]].append(c)
    agents = {h: {"agent_id_hash": h, "agent_name": cs[0]["name"], "call_count": len(cs),
                  "prompt_tokens": sum(c["prompt_tokens"] for c in cs),
                  "completion_tokens": sum(c["completion_tokens"] for c in cs),
                  "cost_usd": math.fsum(c["cost"] for c in cs)} for h, cs in by_agent.items()}
    domains = {d: {"deployment_domain": d, "call_count": len(cs), "cost_usd": math.fsum(c["cost"] for c in cs)}
               for d, cs in by_domain.items()}
    totals = {"call_count": len(calls), "prompt_tokens": sum(c["prompt_tokens"] for c in calls),
              "completion_tokens": sum(c["completion_tokens"] for c in calls),
              "cost_usd": math.fsum(c["cost"] for c in calls),
              "error_count": sum(1 for c in calls if c["status"] != "ok")}
    return agents, domains, totals


FILTERS = [{}] + [{"agent_id_hash": h} for h, _, _ in AGENTS] + [{"agent_name": n} for _, n, _ in AGENTS] + [
    {"deployment_domain": "support"}, {"deployment_domain": "billing"}, {"deployment_domain": "none"},
    {"agent_id_hash": "agent-a", "model": "m-1"}, {"deployment_domain": "support", "trace_id": "shared-1"},
    {"agent_name": "Bo", "status": "timeout"}]


def matches(call, f):
    keys = {"agent_id_hash": "agent", "agent_name": "name", "deployment_domain": "domain", "model": "model",
            "status": "status", "trace_id": "trace_id"}
    return all(call[keys[k]] == v for k, v in f.items())


def test_calls_count_by_the_agent_and_domain_of_their_event(seeded):
    eng, sent = seeded
    for f in FILTERS:
        want = [c for c in sent if matches(c, f)]
        agents, domains, totals = expected_rollup(want)
        agg = json.loads(eng.aggregate_llm_costs(json.dumps(f)))
        assert agg["by_agent"] == agents, f
        assert agg["by_domain"] == domains, f
        assert agg["totals"] == totals, f
        assert sum(m["call_count"] for m in agg["by_model"].values()) == len(want)

        listed, cursor = [], None
        while True:
            page = json.loads(eng.list_llm_calls(json.dumps(f), cursor, 4))
            listed += page["items"]
            if page["next_cursor"] is None:
                break
            cursor = json.dumps(page["next_cursor"])
        key = lambda r: (r["trace_id"], r["prompt_tokens"], r["cost_usd"])  # noqa: E731
        assert sorted(map(key, listed)) == sorted((c["trace_id"], c["prompt_tokens"], c["cost"]) for c in want), f


def test_calls_stored_without_an_identity_join_their_parent_event(seeded, pg_dsn):
    # A call stored before calls carried their event's identity (and not
    # given one by a migration) counts through the event its parent_event_id
    # names, as before; one naming no event counts in no agent or domain.
    eng, sent = seeded
    db = rawdb.RawDb(pg_dsn)
    [(event_id,)] = db.run("SELECT event_id FROM rozerivir.trace_events WHERE agent_id_hash = 'agent-c' "
                           "AND trace_id = 'c-0' AND event_type = 'THOUGHT_START'")
    for parent, cost in [(event_id, 2.0), (None, 4.0)]:
        db.run("INSERT INTO rozerivir.trace_llm_calls (trace_id, thought_id, parent_event_id, parent_event_type, "
               "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, "
               "prompt_tokens, cost_usd, status) VALUES ('c-0', 'c-0-th', ?, 'LLM_CALL', 0, 0, "
               "'2024-05-01T10:00:00Z', 2.5, 'h', 's', 'old', 1, ?, 'ok')", (parent, cost))
    db.conn.close()
    old = {"agent": "agent-c", "name": "Cy", "domain": "billing", "trace_id": "c-0", "model": "old",
           "status": "ok", "prompt_tokens": 1, "completion_tokens": 0, "cost": 2.0}
    agents, domains, _ = expected_rollup(sent + [old])
    agg = json.loads(eng.aggregate_llm_costs("{}"))
    assert agg["by_agent"] == agents and agg["by_domain"] == domains
    assert agg["totals"]["call_count"] == len(sent) + 2
    for f in [{"agent_id_hash": "agent-c"}, {"deployment_domain": "billing"}, {"agent_name": "Cy"}]:
        items = json.loads(eng.list_llm_calls(json.dumps(dict(f, model="old")), None, 10))["items"]
        assert [r["cost_usd"] for r in items] == [2.0]


# ---------------------------------------------------------------------------
# Sums and means that answer whatever was stored
# ---------------------------------------------------------------------------

def put_calls(db, costs, trace="t"):
    for i, cost in enumerate(costs):
        db.run("INSERT INTO rozerivir.trace_llm_calls (trace_id, thought_id, attempt_index, ts, model, cost_usd, "
               "status) VALUES (?, ?, 0, '2024-01-01T00:00:00Z', 'm', ?, 'ok')", (trace, f"th-{trace}-{i}", cost))


COST_CASES = {
    "huge": [1e308, 1e308],
    "huge-negative": [-MAX, -1e308, 5.0],
    "fits-after-overflowing-intermediate": [1e308, 1e308, -1e308, -5e307],
    "cancelling": [MAX, -MAX, 1e300, -1e300, 0.5],
    "mixed-scales": [1e290, 3.0, -2e289, 1e-300],
    "ordinary": [0.1, 0.2, 0.3, 1e-3, 12.5],
}


@pytest.mark.parametrize("case", list(COST_CASES))
def test_cost_sums_answer_with_null_beyond_a_double(pg_dsn, case):
    costs = COST_CASES[case]
    eng = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    put_calls(db, costs)
    db.conn.close()
    agg = json.loads(eng.aggregate_llm_costs("{}"))
    if case == "ordinary":  # bit for bit what SUM gives
        assert agg["totals"]["cost_usd"] == agg["by_model"]["m"]["cost_usd"] == plain(costs)
    else:
        assert close(agg["totals"]["cost_usd"], exact(costs))
        assert close(agg["by_model"]["m"]["cost_usd"], exact(costs))
    assert agg["totals"]["call_count"] == len(costs)


def dma_event(db, trace, i, payload, event_type="DMA_RESULTS"):
    db.run("INSERT INTO rozerivir.trace_events (trace_id, thought_id, event_type, attempt_index, ts, agent_name, "
           "agent_id_hash, trace_level, schema_version, payload) VALUES (?, ?, ?, ?, ?, 'Ada', 'agent-a', 'generic', "
           "'2.7.0', ?)",
           (trace, trace + "-th", event_type, i, "2024-01-01T00:00:%02dZ" % i, json.dumps(payload)))


MEAN_CASES = {
    # (csdma values, idma_k_eff values); each list is one trace's DMA / IDMA results
    "huge": ([1e308, 1e308], [MAX, MAX]),
    "mean-fits-sum-does-not": ([1.5e308, 1.7e308], [-1e308, -1e308, 1e308]),
    "beyond": ([MAX, MAX, 1e308], [-MAX, -MAX]),
    "cancelling": ([MAX, -MAX, 4.0], [1e300, -1e300]),
    "ordinary": ([0.1, 0.7, 0.3], [1.25, 3.5, 2.0, 0.125]),
}


@pytest.mark.parametrize("case", list(MEAN_CASES))
def test_trace_summary_means_answer_with_null_beyond_a_double(pg_dsn, case):
    csdma, keff = MEAN_CASES[case]
    eng = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    for i, v in enumerate(csdma):
        dma_event(db, "t1", i, {"csdma_plausibility_score": v, "dsdma_domain_alignment": 0.5})
    for i, v in enumerate(keff):
        dma_event(db, "t1", 10 + i, {"idma_k_eff": v}, "IDMA_RESULT")
    dma_event(db, "t2", 0, {"csdma_plausibility_score": 0.25})
    db.conn.close()

    def check(got, values):
        if case == "ordinary":  # bit for bit what AVG gives
            assert got == plain(values) / len(values)
        else:
            assert close(got, exact_mean(values)), (got, values)
    [t1] = [s for s in json.loads(eng.list_trace_summaries("{}", None, 10))["items"] if s["trace_id"] == "t1"]
    for s in [t1, json.loads(eng.get_trace_summary("t1"))]:
        check(s["csdma_plausibility_score"], csdma)
        check(s["idma_k_eff"], keff)
        assert s["dsdma_domain_alignment"] == 0.5
        assert s["idma_correlation_risk"] is None  # no value: no mean
    other = json.loads(eng.get_trace_summary("t2"))
    assert other["csdma_plausibility_score"] == 0.25 and other["idma_k_eff"] is None


# ---------------------------------------------------------------------------
# Drift and divergence over large values
# ---------------------------------------------------------------------------

def fvar(values):
    """The exact sample variance as a Fraction."""
    xs = [Fraction(v) for v in values]
    m = sum(xs, Fraction(0)) / len(xs)
    return sum(((x - m) ** 2 for x in xs), Fraction(0)) / (len(xs) - 1)


def as_double(f):
    try:
        v = float(f)
    except OverflowError:
        return None
    return v if math.isfinite(v) else None


def analytics_event(db, agent, day, i, value, domain="dom"):
    db.run("INSERT INTO rozerivir.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, agent_name, "
           "payload, deployment_domain, trace_level) VALUES (?, 'th', 'DMA_RESULTS', ?, ?, ?, ?, ?, 'generic')",
           (f"{agent}-{day}-{i}", f"2026-01-0{day}T00:00:{i:02d}Z", agent, "n-" + agent,
            json.dumps({"csdma_plausibility_score": value}), domain))


DAY1 = json.dumps({"since": "2026-01-01T00:00:00Z", "until": "2026-01-02T00:00:00Z"})
DAY2 = json.dumps({"since": "2026-01-02T00:00:00Z", "until": "2026-01-03T00:00:00Z"})

DRIFT_CASES = {
    # (baseline values, comparison values)
    "variances-beyond-a-double": ([1e200, 3e200, 2e200], [5e200, -4e200]),
    "mixed-scales": ([0.5, 1e300, 0.25], [2.0, 4.0, 8.0]),
    "mean-shift-beyond": ([-MAX, -1e308], [MAX, 1e308, 1e308]),
    "ordinary": ([0.2, 0.4, 0.9], [0.5, 0.7, 1.0, 0.8]),
}


@pytest.mark.parametrize("case", list(DRIFT_CASES))
def test_drift_answers_for_large_values(pg_dsn, case):
    base, comp = DRIFT_CASES[case]
    eng = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    for day, values in [(1, base), (2, comp)]:
        for i, v in enumerate(values):
            analytics_event(db, "a", day, i, v)
    db.conn.close()
    [row] = json.loads(eng.temporal_drift("a", DAY1, DAY2))
    mb = sum(map(Fraction, base), Fraction(0)) / len(base)
    mc = sum(map(Fraction, comp), Fraction(0)) / len(comp)
    vb, vc = fvar(base), fvar(comp)
    shift = mc - mb
    d = vb / len(base) + vc / len(comp)
    if case == "ordinary":  # the database's own figures, bit for bit as before
        shift_f = plain(comp) / len(comp) - plain(base) / len(base)
        assert row["mean_shift"] == shift_f
        assert row["variance_ratio"] == pytest.approx(float(vc / vb), rel=1e-12)
        return
    assert close(row["mean_shift"], as_double(shift))
    assert close(row["variance_ratio"], as_double(vc / vb))
    # shift / sqrt(d), both scaled by one power of two into a double's range
    assert close(row["significance"], float(shift / 2 ** 600) / math.sqrt(float(d / 2 ** 1200)))


def test_divergence_answers_for_large_values(pg_dsn):
    # z-scores never exceed a double, whatever the values: each agent's mean
    # and the domain's deviation are taken so that nothing overflows.
    values = {"a": [1e308, 1.5e308], "b": [-1e308, -MAX], "c": [3.0, 4.0], "d": [1e300]}
    eng = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    for agent, vs in values.items():
        for i, v in enumerate(vs):
            analytics_event(db, agent, 1, i, v)
    db.conn.close()
    means = {a: sum(map(Fraction, vs), Fraction(0)) / len(vs) for a, vs in values.items()}
    m = sum(means.values(), Fraction(0)) / len(means)
    s = math.sqrt(float(sum(((x - m) / 2 ** 1000) ** 2 for x in means.values()) / (len(means) - 1))) * 2.0 ** 1000
    want = {a: float((x - m) / Fraction(s)) for a, x in means.items()}
    rows = json.loads(eng.cross_agent_divergence("dom", DAY1, "csdma_plausibility"))
    assert [r["agent_id_hash"] for r in rows] == sorted(want, key=lambda a: -abs(want[a]))
    for r in rows:
        assert r["z_score"] == pytest.approx(want[r["agent_id_hash"]], rel=1e-12)
        assert r["sample_count"] == len(values[r["agent_id_hash"]])


# ---------------------------------------------------------------------------
# Payload numbers a double cannot hold
# ---------------------------------------------------------------------------

def raw_event(db, agent, day, i, member_text, event_type="DMA_RESULTS"):
    """An event whose csdma member is the JSON text given as it stands (1e400
    is a JSON number of any size; Python's json would make it infinite)."""
    db.run("INSERT INTO rozerivir.trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, agent_name, "
           "payload, deployment_domain, trace_level, schema_version) VALUES (?, 'th', ?, ?, ?, ?, ?, 'dom', 'generic', "
           "'2.7.0')",
           (f"{agent}-{day}", event_type, f"2026-01-0{day}T00:00:{i:02d}Z", agent, "n-" + agent,
            '{"csdma_plausibility_score": %s}' % member_text))


# member texts of one trace's two DMA results -> their mean as a double (None: null)
BEYOND_CASES = [
    (["1e400", "0.5"], None),
    (["-1e400", "0.5"], None),
    (['"1e400"', "0.5"], None),  # a numeric text is cast as a number is
    (["1e-400", "0.5"], 0.25),  # below the smallest double: 0
    (["4e-320", "0"], (4e-320 + 0.0) / 2),  # a subnormal is kept
    (["1.7976931348623157e308", "0"], MAX / 2),
    (["17976931348623157" + "0" * 292, "0"], MAX / 2),  # the largest double without an exponent
]


@pytest.mark.parametrize("texts,want", BEYOND_CASES, ids=[c[0][0][:12] for c in BEYOND_CASES])
def test_payload_numbers_beyond_a_double_never_fail_a_read(pg_dsn, texts, want):
    eng = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    for i, t in enumerate(texts):
        raw_event(db, "a", 1, i, t)
    for day in (1, 2):
        raw_event(db, "b", day, 0, "0.75")
    raw_event(db, "a", 2, 0, "0.5")
    db.conn.close()
    # store-wide: every trace is listed, the one with the value its mean
    items = {s["trace_id"]: s for s in json.loads(eng.list_trace_summaries("{}", None, 10))["items"]}
    assert set(items) == {"a-1", "a-2", "b-1", "b-2"}
    assert items["a-1"]["csdma_plausibility_score"] == want
    assert items["b-1"]["csdma_plausibility_score"] == 0.75
    assert json.loads(eng.get_trace_summary("a-1"))["csdma_plausibility_score"] == want
    # the window analytics over the same member answer too
    [drift] = json.loads(eng.temporal_drift("a", DAY1, DAY2))
    assert drift["mean_shift"] == (None if want is None else 0.5 - want)
    rows = {r["agent_id_hash"]: r for r in json.loads(eng.cross_agent_divergence("dom", DAY1, "csdma_plausibility"))}
    assert set(rows) == {"a", "b"} and rows["b"]["sample_count"] == 1


# ---------------------------------------------------------------------------
# Payload values a read cannot convert
# ---------------------------------------------------------------------------

# (event type, member, the member's stored JSON text, summary member, what it
# reads as). Each is one trace of agent "a"; a mean member's trace also holds
# a second result with 0.5, so a value that is no number leaves the mean 0.5.
UNREADABLE = [
    ("DMA_RESULTS", "csdma_plausibility_score", '"1e200000"', "csdma_plausibility_score", None),  # infinite
    ("DMA_RESULTS", "csdma_plausibility_score", '"-1e200000"', "csdma_plausibility_score", None),
    ("DMA_RESULTS", "csdma_plausibility_score", '"1e-20000"', "csdma_plausibility_score", 0.25),  # 0
    ("DMA_RESULTS", "csdma_plausibility_score", '"1e99999999999999999999"', "csdma_plausibility_score", None),
    ("DMA_RESULTS", "csdma_plausibility_score", '"-1e-99999999999999999999"', "csdma_plausibility_score", 0.25),
    ("DMA_RESULTS", "csdma_plausibility_score", '"high"', "csdma_plausibility_score", 0.5),
    ("DMA_RESULTS", "csdma_plausibility_score", "true", "csdma_plausibility_score", 0.5),
    ("DMA_RESULTS", "csdma_plausibility_score", '"0x10"', "csdma_plausibility_score", 0.5),
    ("DMA_RESULTS", "csdma_plausibility_score", '"1e5e"', "csdma_plausibility_score", 0.5),
    ("DMA_RESULTS", "csdma_plausibility_score", '" 0.25\\n"', "csdma_plausibility_score", 0.375),  # the cast's own
    ("DMA_RESULTS", "dsdma_domain_alignment", '"' + "1" * 400 + '"', "dsdma_domain_alignment", None),
    ("IDMA_RESULT", "idma_k_eff", '"Infinity"', "idma_k_eff", None),
    ("IDMA_RESULT", "idma_correlation_risk", '"1.5E-3"', "idma_correlation_risk", (0.0015 + 0.5) / 2),
    ("THOUGHT_START", "thought_depth", "3000000000", "thought_depth", None),
    ("THOUGHT_START", "thought_depth", "1.5", "thought_depth", None),
    ("THOUGHT_START", "thought_depth", '"deep"', "thought_depth", None),
    ("THOUGHT_START", "thought_depth", '"-0002147483648 "', "thought_depth", -2147483648),
    ("CONSCIENCE_RESULT", "conscience_passed", '"maybe"', "conscience_passed", None),
    ("CONSCIENCE_RESULT", "action_was_overridden", "2", "action_was_overridden", None),
    ("CONSCIENCE_RESULT", "coherence_passed", '"OfF"', "coherence_passed", False),
    ("CONSCIENCE_RESULT", "entropy_passed", '"fal\\u017fe"', "entropy_passed", None),  # no ASCII letter folding
    ("CONSCIENCE_RESULT", "optimization_veto_passed", "[true]", "optimization_veto_passed", None),
    ("CONSCIENCE_RESULT", "epistemic_humility_passed", '"t"', "epistemic_humility_passed", True),
    ("IDMA_RESULT", "idma_fragility_flag", '{"a": 1}', "idma_fragility_flag", None),
    ("ACTION_RESULT", "success", '"yes "', "action_success", True),
]


def put(db, trace, agent, at, event_type, payload_text, task=None, i=0):
    db.run("INSERT INTO rozerivir.trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, "
           "agent_id_hash, agent_name, payload, deployment_domain, trace_level, schema_version, signature, "
           "signing_key_id) VALUES (?, 'th', ?, ?, ?, ?, ?, ?, ?, 'dom', 'generic', '2.7.0', 'sig', 'key-1')",
           (trace, task, event_type, i, at, agent, "n-" + agent, payload_text))


def test_values_a_read_cannot_convert_read_as_null_and_fail_no_read(pg_dsn):
    # One agent's unconvertible members, all in one store: every read over
    # them answers, for every caller, with null for the figures they enter.
    eng = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    for n, (event_type, member, text, _, _) in enumerate(UNREADABLE):
        at = "2026-01-01T00:%02d:00Z" % n
        put(db, f"c{n}", "a", at, event_type, '{"%s": %s}' % (member, text), task=f"qa_en_{n}")
        if event_type in ("DMA_RESULTS", "IDMA_RESULT"):
            put(db, f"c{n}", "a", at, event_type, '{"%s": 0.5}' % member, task=f"qa_en_{n}", i=1)
    put(db, "qa-big", "a", "2026-01-01T01:00:00Z", "THOUGHT_START", "{}", task="qa_en_99999999999_x")
    put(db, "a2", "a", "2026-01-02T00:00:00Z", "DMA_RESULTS", '{"csdma_plausibility_score": 0.5}')
    put(db, "c-only", "c", "2026-01-01T02:00:00Z", "DMA_RESULTS", '{"csdma_plausibility_score": "high"}')
    for day in (1, 2):
        put(db, f"b{day}", "b", f"2026-01-0{day}T03:00:00Z", "DMA_RESULTS", '{"csdma_plausibility_score": 0.75}')
        put(db, f"b{day}", "b", f"2026-01-0{day}T03:00:01Z", "CONSCIENCE_RESULT", '{"action_was_overridden": true}')
    db.conn.close()

    listed = {s["trace_id"]: s for s in json.loads(eng.list_trace_summaries("{}", None, 100))["items"]}
    assert len(listed) == len(UNREADABLE) + 5
    tasks = {t["task_id"]: t for t in json.loads(eng.list_tasks("{}", None, 100))["items"]}
    for n, (_, member, text, field, want) in enumerate(UNREADABLE):
        for summary in [listed[f"c{n}"], json.loads(eng.get_trace_summary(f"c{n}")),
                        json.loads(eng.get_trace_detail(f"c{n}"))["summary"], tasks[f"qa_en_{n}"]["traces"][0]]:
            assert summary[field] == want, (member, text)
    assert listed["b1"]["csdma_plausibility_score"] == 0.75 and listed["b1"]["action_was_overridden"] is True

    assert eng.count_overrides("{}") == 2
    rates = {r["agent_id_hash"]: r for r in json.loads(eng.conscience_override_rates("dom", DAY1))}
    assert (rates["a"]["override_count"], rates["b"]["override_count"]) == (0, 1)
    # Numbers only are samples: a's 0.5s and the texts that read as numbers;
    # c, whose only value is no number, has none.
    samples = 1 + sum(1 for e, m, t, _, _ in UNREADABLE if m == "csdma_plausibility_score") + sum(
        1 for t in ['"1e200000"', '"-1e200000"', '"1e-20000"', '"1e99999999999999999999"',
                    '"-1e-99999999999999999999"', '" 0.25\\n"'])
    for metric in ["csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff", "idma_correlation_risk",
                   "conscience_override_rate"]:
        rows = {r["agent_id_hash"]: r for r in json.loads(eng.cross_agent_divergence("dom", DAY1, metric))}
        assert "c" not in rows or metric == "conscience_override_rate", metric
    rows = {r["agent_id_hash"]: r for r in json.loads(eng.cross_agent_divergence("dom", DAY1, "csdma_plausibility"))}
    assert (rows["a"]["sample_count"], rows["b"]["sample_count"]) == (samples - 1, 1)
    drift = {r["deviation_metric"]: r for r in json.loads(eng.temporal_drift("a", DAY1, DAY2))}
    assert drift["csdma_plausibility"]["mean_shift"] is None  # an infinite mean on day 1
    assert [r["mean_shift"] for r in json.loads(eng.temporal_drift("b", DAY1, DAY2))] == [0.0]
    scored = json.loads(eng.aggregate_scoring_factors_batch('["a", "b"]', DAY1, DAY2))
    assert [(s["trace_count"], s["conscience_overrides"]) for s in scored] == [(len(UNREADABLE) + 1, 0), (1, 1)]
    shape = json.loads(eng.corpus_shape(json.dumps({"time_window": json.loads(DAY1)})))
    assert shape["by_qa_language"] == {"en": len(UNREADABLE) + 1}  # the number beyond 32 bits is no number
    assert shape["by_qa_question_num"] == {str(n): 1 for n in range(len(UNREADABLE))}


def test_ingested_members_a_read_cannot_convert_read_as_null(pg_dsn):
    # As a caller meets it: values that ingest accepts and stores.
    agent = Agent("key-a", "agent-a")
    eng = open_engine(pg_dsn, None, agent)
    trace = agent.trace("t1", "2.7.0", [{"thought_depth": 3000000000}, {"csdma_plausibility_score": "1e200000"},
                                        {"action_was_overridden": "deep"}],
                        ["THOUGHT_START", "DMA_RESULTS", "CONSCIENCE_RESULT"])
    eng.receive_and_persist(batch([trace]))
    [s] = json.loads(eng.list_trace_summaries("{}", None, 10))["items"]
    assert (s["thought_depth"], s["csdma_plausibility_score"], s["action_was_overridden"]) == (None, None, None)
    assert eng.count_overrides("{}") == 0
