"""Read-side analytics, scoring factors, and the features and classifications of a thought."""
import json
import struct
import math
import os
import re
import statistics
import threading

import pytest

import orvan_persist as o
import rawdb

WINDOW = json.dumps({"since": "2026-01-01T00:00:00Z", "until": "2026-01-02T00:00:00Z"})


def add_event(db, trace, at, *, thought="th", event_type="THOUGHT_START", agent="agent-a", name="n1",
              payload=None, domain="dom", level="generic", scrubbed=False, seq=None):
    db.run(
        "INSERT INTO {p}trace_events (trace_id, thought_id, event_type, ts, agent_id_hash, agent_name, payload, "
        "deployment_domain, trace_level, pii_scrubbed, audit_sequence_number) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
        (trace, thought, event_type, at, agent, name, json.dumps(payload or {}), domain, level, scrubbed, seq),
    )


FEATURES_IN = """{ "model_class": {"kind": "Unknown", "value": null}, "not_a_member": [1, 2],
  "total_tokens": 7, "cost_estimate": 2, "component_blobs": {"b": {"z": 1, "a": 2}},
  "models_used": ["m"], "observation_weights": {"memory_count": 4},
  "step_timestamps": {"thought_start": "2026-01-02T03:04:05+02:00"}, "declared": {"agent_role": "r"} }"""
FEATURES_OUT = (
    '{"declared":{"agent_role":"r","agent_template":null,"deployment_domain":null,"deployment_type":null,'
    '"deployment_region":null,"deployment_trust_mode":null},"step_timestamps":{"thought_start":"2026-01-02T01:04:05Z",'
    '"snapshot":null,"dma_results":null,"aspdma":null,"idma":null,"tsaspdma":null,"conscience":null,'
    '"action_result":null},"observation_weights":{"memory_count":4,"context_tokens":null,"conversation_turns":null,'
    '"alternatives_considered":null,"conscience_checks_count":null},"models_used":["m"],'
    '"component_blobs":{"b":{"a":2,"z":1}},"cost_estimate":2.0,"total_tokens":7,"model_class":{"kind":"Unknown"}}'
)

MATCH_IN = (
    '{"confidence": 1, "address": {"kind": "inline_text", "json_path": null}, "class": {"kind": "Custom", '
    '"value": "x"}, "method": "regex", "sensitivity": "high", "action": "hash", "matcher_id": "m", "unknown": 3, '
    '"learning": {"effectiveness": 0.5, "false_positive_rate": 0.25, "true_positive_count": 3, '
    '"false_positive_count": 1, "created_at": "2026-01-02T05:04:05+02:00", "created_by": "operator", "enabled": true}}'
)
MATCH_OUT = (
    '{"class":{"kind":"Custom","value":"x"},"method":"regex","sensitivity":"high","action":"hash","matcher_id":"m",'
    '"address":{"kind":"inline_text"},"span":null,"confidence":1.0,"learning":{"effectiveness":0.5,'
    '"false_positive_rate":0.25,"true_positive_count":3,"false_positive_count":1,"last_triggered":null,'
    '"created_at":"2026-01-02T03:04:05Z","created_by":"operator","enabled":true},"secret_uuid":null}'
)


def test_features_round_trip_and_errors(dsn):
    e = o.Engine(dsn, "k")
    db = rawdb.RawDb(dsn)
    assert e.get_features("t1", "th") is None
    assert e.set_features("t1", "th", FEATURES_IN) is None  # no rows: nothing written
    assert e.get_features("t1", "th") is None
    add_event(db, "t1", "2026-01-01T00:00:01Z")
    add_event(db, "t1", "2026-01-01T00:00:02Z", event_type="DMA_RESULTS", agent="agent-b")
    e.set_features("t1", "th", FEATURES_IN)
    assert e.get_features("t1", "th") == FEATURES_OUT
    assert db.run("SELECT COUNT(*) FROM {p}trace_events WHERE extracted_features IS NOT NULL")[0][0] == 2

    with pytest.raises(ValueError, match=r"^Features JSON decode: missing field `declared`"):
        e.set_features("t1", "th", '{"models_used": []}')
    db.run("UPDATE {p}trace_events SET extracted_features = 'null'")
    kind = "JSONB" if dsn.startswith("postgres") else "TEXT"
    with pytest.raises(RuntimeError, match=rf"^read_features: backend: extracted_features {kind} decode: "):
        e.get_features("t1", "th")


def test_classifications_round_trip_with_one_text(dsn):
    e = o.Engine(dsn, "k")
    db = rawdb.RawDb(dsn)
    assert e.get_classifications("t1", "th") == "[]"
    add_event(db, "t1", "2026-01-01T00:00:01Z")
    add_event(db, "t1", "2026-01-01T00:00:02Z", event_type="ACTION_RESULT")
    e.set_classifications("t1", "th", "[[], [" + MATCH_IN + "]]")
    assert e.get_classifications("t1", "th") == "[[],[" + MATCH_OUT + "]]"
    e.set_classifications("t1", "th", "[]")
    assert e.get_classifications("t1", "th") == "[]"
    with pytest.raises(ValueError, match=r"^classifications JSON decode: invalid type"):
        e.set_classifications("t1", "th", "{}")
    db.run("UPDATE {p}trace_events SET classifications = 'null'")
    kind = "JSONB" if dsn.startswith("postgres") else "TEXT"
    with pytest.raises(RuntimeError, match=rf"^read_classifications: backend: classifications {kind} decode: "):
        e.get_classifications("t1", "th")


# A variant's kind given as its name or as the one-member object of it:
# (record, member, as given, as read back).
KIND_FORMS = [
    ("features", "model_class", '{"kind": {"Unknown": null}}', '{"kind":"Unknown"}'),
    ("features", "model_class", '{"value": "m", "kind": {"Named": null}}', '{"kind":"Named","value":"m"}'),
    ("features", "model_class", '[{"Named": null}, "m"]', '{"kind":"Named","value":"m"}'),
    ("match", "class", '{"kind": {"ApiKey": null}}', '{"kind":"ApiKey"}'),
    ("match", "class", '{"kind": {"Custom": null}, "value": "x"}', '{"kind":"Custom","value":"x"}'),
    ("match", "address", '{"index": 2, "kind": {"batch_component": null}}', '{"kind":"batch_component","index":2}'),
    ("match", "method", '{"regex": null}', '"regex"'),
]
# The same object holding anything but null, or a second member, is refused.
KIND_REFUSED = [
    ("features", "model_class", '{"kind": {"Named": "m"}}', 'invalid type: string "m", expected unit'),
    ("features", "model_class", '{"kind": {"Unknown": {}}}', "invalid type: map, expected unit"),
    ("match", "class", '{"kind": {"ApiKey": null, "Custom": null}}', "expected value"),
    ("match", "class", '{"kind": {"apikey": null}}', "unknown variant `apikey`"),
]
# Where each member sits in the text a getter gives.
GIVEN = {"features": FEATURES_IN, "match": MATCH_IN}
READ = {"model_class": '"model_class":{"kind":"Unknown"}', "class": '"class":{"kind":"Custom","value":"x"}',
        "address": '"address":{"kind":"inline_text"}', "method": '"method":"regex"'}


def _with_member(text, member, value):
    record = json.loads(text)
    record[member] = json.loads(value)
    return json.dumps(record)


def test_a_variant_kind_may_be_given_as_its_one_member_object(dsn):
    e = o.Engine(dsn, "k")
    db = rawdb.RawDb(dsn)
    add_event(db, "t1", "2026-01-01T00:00:01Z")
    for record, member, given, read in KIND_FORMS:
        text = _with_member(GIVEN[record], member, given)
        if record == "features":
            want = FEATURES_OUT.replace(READ[member], f'"{member}":{read}')
            e.set_features("t1", "th", text)
            assert e.get_features("t1", "th") == want, given
            column, stored, get = "extracted_features", text, lambda: e.get_features("t1", "th")
        else:
            want = "[[" + MATCH_OUT.replace(READ[member], f'"{member}":{read}') + "]]"
            e.set_classifications("t1", "th", "[[" + text + "]]")
            assert e.get_classifications("t1", "th") == want, given
            column, stored, get = "classifications", "[[" + text + "]]", lambda: e.get_classifications("t1", "th")
        # A row another writer stored in that form reads back the same.
        db.run(f"UPDATE {{p}}trace_events SET {column} = ?", (stored,))
        assert get() == want, given
    for record, member, given, error in KIND_REFUSED:
        text = _with_member(GIVEN[record], member, given)
        with pytest.raises(ValueError, match=r"^(Features|classifications) JSON decode: " + re.escape(error)):
            if record == "features":
                e.set_features("t1", "th", text)
            else:
                e.set_classifications("t1", "th", "[[" + text + "]]")


def test_analytics_decode_arguments_first_then_answer_not_implemented_on_sqlite(sqlite_dsn):
    e = o.Engine(sqlite_dsn, "k")
    calls = [
        lambda: e.aggregate_scrub_stats("2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"),
        lambda: e.temporal_drift("a", WINDOW, WINDOW),
        lambda: e.hash_chain_gaps("a", WINDOW),
        lambda: e.cross_agent_divergence("d", WINDOW, "idma_k_eff"),
        lambda: e.conscience_override_rates("d", WINDOW),
        lambda: e.aggregate_scoring_factors("a", WINDOW),
        lambda: e.aggregate_scoring_factors_batch("[]", WINDOW, WINDOW),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=r"^read_not_implemented$"):
            call()
    bad = [
        (lambda: e.temporal_drift("a", "{}", "x"), r"^baseline TimeWindow decode: missing field `since`"),
        (lambda: e.temporal_drift("a", WINDOW, WINDOW + " x"), r"^comparison TimeWindow decode: trailing characters"),
        (lambda: e.hash_chain_gaps("a", "[1]"), r"^TimeWindow decode: "),
        (lambda: e.cross_agent_divergence("d", "null", "idma_k_eff"), r"^TimeWindow JSON decode: "),
        (lambda: e.cross_agent_divergence("d", WINDOW, "IDMA_K_EFF"), r"^DeviationMetric decode: unknown variant"),
        (lambda: e.cross_agent_divergence("d", WINDOW, 'idma_k_eff" x'), r"^DeviationMetric decode: trailing"),
        (lambda: e.conscience_override_rates("d", ""), r"^TimeWindow decode: "),
        (lambda: e.aggregate_scoring_factors("a", WINDOW, "null"), r"^baseline TimeWindow decode: "),
        (lambda: e.aggregate_scoring_factors_batch("[1]", WINDOW), r"^agent_id_hashes decode: "),
        (lambda: e.aggregate_scrub_stats("2026-01-01", "2026-01-02T00:00:00Z"), r"^since RFC3339: "),
        (lambda: e.aggregate_scrub_stats("2026-01-01T00:00:00Z", "x"), r"^until RFC3339: "),
        (lambda: e.aggregate_scrub_stats("2026-01-01T01:00:00+01:00", "2026-01-01T00:00:00Z"),
         r"^read_invalid_argument$"),
    ]
    for call, pattern in bad:
        with pytest.raises(ValueError, match=pattern):
            call()
    # Escapes that spell a metric name are read as that name.
    with pytest.raises(RuntimeError, match="read_not_implemented"):
        e.cross_agent_divergence("d", WINDOW, "idma\\u005fk_eff")


def test_analytics_check_every_argument_type_before_decoding_any(sqlite_dsn):
    # A wrongly typed later argument wins over an earlier one that would not decode.
    e = o.Engine(sqlite_dsn, "k")
    cases = [
        (lambda: e.temporal_drift("a", "bad", 5), "comparison_json"),
        (lambda: e.cross_agent_divergence("d", "bad", 5), "metric"),
        (lambda: e.aggregate_scoring_factors("a", "bad", 5), "baseline_window_json"),
        (lambda: e.aggregate_scoring_factors_batch("bad", "bad", b"{}"), "baseline_window_json"),
        (lambda: e.aggregate_scoring_factors_batch("bad", 5), "window_json"),
        (lambda: e.aggregate_scrub_stats("bad", 5), "until_iso8601"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            call()


def test_analytics_and_scoring_on_postgres(pg_dsn):
    e = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    over = {"action_was_overridden": True, "coherence_passed": True}
    add_event(db, "t1", "2026-01-01T00:00:00Z", event_type="CONSCIENCE_RESULT", payload=over, seq=1, scrubbed=True)
    add_event(db, "t2", "2026-01-01T00:01:40Z", seq=4, level="detailed",
              event_type="DMA_RESULTS", payload={"csdma_plausibility_score": 0.25})
    add_event(db, "t3", "2026-01-01T00:03:20Z", agent="agent-b", name="n2",
              event_type="DMA_RESULTS", payload={"csdma_plausibility_score": 0.75})

    stats = json.loads(e.aggregate_scrub_stats("2026-01-01T01:00:00+01:00", "2026-01-02T00:00:00Z"))
    assert stats == {"window": {"since": "2026-01-01T00:00:00Z", "until": "2026-01-02T00:00:00Z"},
                     "envelopes_scrubbed": 1, "fields_scrubbed_total": 0, "by_entity_type": {},
                     "by_trace_level": {"generic": 1}}
    gaps = json.loads(e.hash_chain_gaps("agent-a", WINDOW))
    assert [(g["gap_start_seq"], g["gap_end_seq"]) for g in gaps] == [(1, 4)]
    rates = json.loads(e.conscience_override_rates("dom", WINDOW))
    assert [(r["agent_id_hash"], r["override_rate"], r["multiple_of_domain_avg"]) for r in rates] == [
        ("agent-a", 0.5, 1.5), ("agent-b", 0.0, 0.0)]
    div = json.loads(e.cross_agent_divergence("dom", WINDOW, "csdma_plausibility"))
    assert [d["agent_id_hash"] for d in div] == ["agent-a", "agent-b"]  # equal |z|: by id
    assert div[0]["z_score"] == pytest.approx(-0.7071067811865475)
    assert e.cross_agent_divergence("dom", json.dumps({"since": "2026-01-02T00:00:00Z",
                                                       "until": "2026-01-01T00:00:00Z"}), "idma_k_eff") == "[]"
    assert e.temporal_drift("nobody", WINDOW, WINDOW) == "[]"

    single = json.loads(e.aggregate_scoring_factors("agent-a", WINDOW))
    assert (single["trace_count"], single["conscience_overrides"], single["audit_chain_gaps"]) == (2, 1, 1)
    assert single["drift_z_score"] is None and single["calibration_error"] is None
    assert single["recovery_events"][0]["recovery_trace_id"] == "t2"
    assert e.aggregate_scoring_factors_batch("[]", WINDOW) == "[]"
    batch = json.loads(e.aggregate_scoring_factors_batch('["agent-a", "agent-b", "agent-a"]', WINDOW, WINDOW))
    assert [a["agent_id_hash"] for a in batch] == ["agent-a", "agent-b", "agent-a"]
    assert batch[0] == batch[2]


DAY1 = {"since": "2026-01-01T00:00:00Z", "until": "2026-01-02T00:00:00Z"}
DAY2 = {"since": "2026-01-02T00:00:00Z", "until": "2026-01-03T00:00:00Z"}


def add_values(db, agent, day, event_type, key, values, domain="dom"):
    for i, v in enumerate(values):
        add_event(db, f"{agent}-{day}-{key}-{i}", f"2026-01-0{day}T00:00:{i:02d}Z", agent=agent,
                  event_type=event_type, payload={key: v}, domain=domain)


def test_drift_and_scoring_count_only_non_null_values(pg_dsn):
    e = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    base, comp = [0.2, 0.4, 0.9], [0.5, 0.7, 1.0, 0.8]
    add_values(db, "a", 1, "DMA_RESULTS", "csdma_plausibility_score", base + [None])
    add_values(db, "a", 2, "DMA_RESULTS", "csdma_plausibility_score", comp + [None])
    # A window holding only nulls has no sample: no row for that metric.
    add_values(db, "a", 1, "IDMA_RESULT", "idma_k_eff", [None, None])
    add_values(db, "a", 2, "IDMA_RESULT", "idma_k_eff", [2.0, 3.0])

    shift = statistics.mean(comp) - statistics.mean(base)
    vb, vc = statistics.variance(base), statistics.variance(comp)
    significance = shift / math.sqrt(vb / len(base) + vc / len(comp))
    rows = json.loads(e.temporal_drift("a", json.dumps(DAY1), json.dumps(DAY2)))
    assert [r["deviation_metric"] for r in rows] == ["csdma_plausibility"]
    assert rows[0]["mean_shift"] == pytest.approx(shift, rel=1e-12)
    assert rows[0]["variance_ratio"] == pytest.approx(vc / vb, rel=1e-12)
    assert rows[0]["significance"] == pytest.approx(significance, rel=1e-12)

    scored = json.loads(e.aggregate_scoring_factors("a", json.dumps(DAY2), json.dumps(DAY1)))
    assert scored["drift_z_score"] == pytest.approx(significance, rel=1e-12)


def test_divergence_leaves_out_agents_without_a_non_null_value(pg_dsn):
    e = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    values = {"a": [0.5, 1.5, None], "b": [2.0], "c": [None, 6.0], "d": [None, None]}
    for agent, vs in values.items():
        add_values(db, agent, 1, "DMA_RESULTS", "csdma_plausibility_score", vs)
    means = {a: statistics.mean([v for v in vs if v is not None]) for a, vs in values.items() if a != "d"}
    m, s = statistics.mean(means.values()), statistics.stdev(means.values())
    rows = json.loads(e.cross_agent_divergence("dom", json.dumps(DAY1), "csdma_plausibility"))
    assert [(r["agent_id_hash"], r["sample_count"]) for r in rows] == [("c", 1), ("a", 2), ("b", 1)]
    for r in rows:
        assert r["z_score"] == pytest.approx((means[r["agent_id_hash"]] - m) / s, rel=1e-12)


@pytest.mark.parametrize("window, starts, expected", [
    # A day: 3600-second buckets; a start just before the hour stays in the earlier bucket.
    (DAY1, ["2026-01-01T00:59:59.600Z", "2026-01-01T00:00:00.400Z", "2026-01-01T01:00:00Z"],
     [("2026-01-01T00:00:00Z", 2), ("2026-01-01T01:00:00Z", 1)]),
    # Ten minutes before the epoch: 60-second buckets, floored below zero too.
    ({"since": "1969-12-31T23:55:00Z", "until": "1970-01-01T00:05:00Z"},
     ["1969-12-31T23:59:59.500Z", "1970-01-01T00:00:00.500Z"],
     [("1969-12-31T23:59:00Z", 1), ("1970-01-01T00:00:00Z", 1)]),
])
def test_coherence_buckets_floor_the_trace_start(pg_dsn, window, starts, expected):
    e = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    for i, at in enumerate(starts):
        add_event(db, f"t{i}", at)
    series = json.loads(e.aggregate_scoring_factors("agent-a", json.dumps(window)))["coherence_decay_series"]
    assert [(b["at"], b["trace_count"]) for b in series] == expected


def test_scoring_with_more_concurrent_calls_than_the_pool_holds(pg_dsn):
    e = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    add_values(db, "a", 1, "DMA_RESULTS", "csdma_plausibility_score", [0.1, 0.3])
    add_values(db, "a", 2, "DMA_RESULTS", "csdma_plausibility_score", [0.6, 0.9])
    args = ("a", json.dumps(DAY2), json.dumps(DAY1))
    single = e.aggregate_scoring_factors(*args)
    batch = e.aggregate_scoring_factors_batch('["a", "a"]', *args[1:])
    assert json.loads(single)["drift_z_score"] is not None

    n = 2 * 2 * (os.cpu_count() or 1) + 8  # the pool holds two per processor
    barrier = threading.Barrier(n)
    results = [None] * n

    def run(i):
        barrier.wait()
        results[i] = e.aggregate_scoring_factors(*args) if i % 2 else e.aggregate_scoring_factors_batch(
            '["a", "a"]', *args[1:])

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "scoring calls did not finish"
    assert results == [single if i % 2 else batch for i in range(n)]


def test_a_stored_classification_is_never_replaced_by_an_unreadable_one(dsn):
    e = o.Engine(dsn, "k")
    db = rawdb.RawDb(dsn)
    add_event(db, "t1", "2026-01-01T00:00:01Z")
    e.set_classifications("t1", "th", "[[" + MATCH_IN + "]]")
    stored = e.get_classifications("t1", "th")
    # Past the largest 32-bit float (about 3.4028235e38) a value cannot be held.
    for field, value in [("confidence", "3.5e38"), ("confidence", "-1e39"), ("effectiveness", "1e300")]:
        text = MATCH_IN.replace(f'"{field}": ' + ("1" if field == "confidence" else "0.5"), f'"{field}": {value}')
        assert text != MATCH_IN
        with pytest.raises(ValueError):
            e.set_classifications("t1", "th", "[[" + text + "]]")
        assert e.get_classifications("t1", "th") == stored
    # The largest finite 32-bit float is kept.
    e.set_classifications("t1", "th", "[[" + MATCH_IN.replace('"confidence": 1', '"confidence": 3.4028235e38') + "]]")
    # Written in its shortest 32-bit form, it reads back as exactly that float.
    kept = json.loads(e.get_classifications("t1", "th"))[0][0]["confidence"]
    assert struct.unpack("<f", struct.pack("<f", kept))[0] == 3.4028234663852886e38


# An event at 00:00:00.000002Z and windows whose bounds lie between whole microseconds.
FINE_WINDOWS = [
    ("2026-01-01T00:00:00.0000019Z", "2026-01-01T00:00:00.0000021Z", 1),
    ("2026-01-01T00:00:00.0000011Z", "2026-01-01T00:00:00.000002Z", 0),
    ("2026-01-01T00:00:00.000002Z", "2026-01-01T00:00:00.000002001Z", 1),
    ("2026-01-01T00:00:00.000002001Z", "2026-01-01T00:00:01Z", 0),
    ("2026-01-01T00:00:00.0000011Z", "2026-01-01T00:00:00.0000019Z", 0),
]


def test_windows_finer_than_a_microsecond_select_exactly_their_events(pg_dsn):
    e = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    add_event(db, "t1", "2026-01-01T00:00:00.000002Z", event_type="CONSCIENCE_RESULT",
              payload={"action_was_overridden": True})
    for since, until, n in FINE_WINDOWS:
        window = {"since": since, "until": until}
        assert e.count_traces(json.dumps({"time_window": window})) == n, window
        rates = json.loads(e.conscience_override_rates("dom", json.dumps(window)))
        assert [r["trace_count"] for r in rates] == [1] * n, window


def test_negative_zero_reads_back_as_zero_on_both_backends(dsn):
    e = o.Engine(dsn, "k")
    db = rawdb.RawDb(dsn)
    add_event(db, "t1", "2026-01-01T00:00:01Z")
    match, want = MATCH_IN, MATCH_OUT
    for name, given, written in [("confidence", "1", "1.0"), ("effectiveness", "0.5", "0.5"),
                                 ("false_positive_rate", "0.25", "0.25")]:
        match = match.replace(f'"{name}": {given}', f'"{name}": -0.0')
        want = want.replace(f'"{name}":{written}', f'"{name}":0.0')
    assert "-0.0" not in want and match.count("-0.0") == 3
    e.set_classifications("t1", "th", "[[" + match + "]]")
    assert e.get_classifications("t1", "th") == "[[" + want + "]]"
    e.set_features("t1", "th", FEATURES_IN.replace('"cost_estimate": 2', '"cost_estimate": -0.0'))
    assert e.get_features("t1", "th") == FEATURES_OUT.replace('"cost_estimate":2.0', '"cost_estimate":0.0')
    # What is stored holds no negative zero either.
    stored = [c if isinstance(c, str) else json.dumps(c)
              for c in db.run("SELECT classifications, extracted_features FROM {p}trace_events")[0]]
    [[match]], features = json.loads(stored[0]), json.loads(stored[1])
    learning = match["learning"]
    for v in (match["confidence"], learning["effectiveness"], learning["false_positive_rate"],
              features["cost_estimate"]):
        assert v == 0 and math.copysign(1.0, v) == 1.0


def test_analytics_leave_out_events_without_an_agent_hash(pg_dsn):
    e = o.Engine(pg_dsn, "k")
    db = rawdb.RawDb(pg_dsn)
    values = {"a": [0.5, 1.5], "b": [2.0], "c": [6.0]}
    for agent, vs in values.items():
        add_values(db, agent, 1, "DMA_RESULTS", "csdma_plausibility_score", vs)
    overridden = {"a": [True, False], "b": [True], "c": [False, False, False]}
    for agent, flags in overridden.items():
        for i, flag in enumerate(flags):
            add_event(db, f"o-{agent}-{i}", f"2026-01-01T01:00:0{i}Z", agent=agent, event_type="CONSCIENCE_RESULT",
                      payload={"action_was_overridden": flag})
    # Events stored without an agent hash, with values that would move every figure.
    add_event(db, "x1", "2026-01-01T02:00:00Z", agent=None, event_type="DMA_RESULTS",
              payload={"csdma_plausibility_score": 100.0})
    add_event(db, "x2", "2026-01-01T02:00:01Z", agent=None, event_type="CONSCIENCE_RESULT",
              payload={"action_was_overridden": True})

    means = {a: statistics.mean(vs) for a, vs in values.items()}
    m, s = statistics.mean(means.values()), statistics.stdev(means.values())
    rows = json.loads(e.cross_agent_divergence("dom", json.dumps(DAY1), "csdma_plausibility"))
    assert sorted(r["agent_id_hash"] for r in rows) == ["a", "b", "c"]
    for r in rows:
        assert r["z_score"] == pytest.approx((means[r["agent_id_hash"]] - m) / s, rel=1e-12)

    # Per agent: its traces (the value traces never override) and those overridden.
    traces = {a: len(values[a]) + len(overridden[a]) for a in values}
    hits = {a: sum(overridden[a]) for a in values}
    rates = {a: hits[a] / traces[a] for a in values}
    m, s = statistics.mean(rates.values()), statistics.stdev(rates.values())
    rows = json.loads(e.cross_agent_divergence("dom", json.dumps(DAY1), "conscience_override_rate"))
    assert {r["agent_id_hash"]: r["sample_count"] for r in rows} == traces
    for r in rows:
        assert r["z_score"] == pytest.approx((rates[r["agent_id_hash"]] - m) / s, rel=1e-12)

    domain_avg = sum(hits.values()) / sum(traces.values())
    rows = json.loads(e.conscience_override_rates("dom", json.dumps(DAY1)))
    assert [(r["agent_id_hash"], r["override_count"], r["trace_count"]) for r in rows] == [
        ("b", 1, 2), ("a", 1, 4), ("c", 0, 4)]
    for r in rows:
        assert r["override_rate"] == pytest.approx(rates[r["agent_id_hash"]], rel=1e-12)
        assert r["domain_avg_rate"] == pytest.approx(domain_avg, rel=1e-12)
