"""Telemetry methods: recording, listing and period consolidation, on both backends."""
import json

import pytest

import orvan_persist as o
from rawdb import connect


def obs(name="cpu", tenant="t1", value=1, at="2024-05-01T06:30:00Z", **extra):
    return dict(metric_name=name, tenant_id=tenant, value=value, observed_at=at, **extra)


@pytest.fixture
def engine(dsn):
    return o.Engine(dsn, "telemetry-test-key", pqc_sweep_on_init=False)


def test_record_list_and_page(engine):
    assert engine.telemetry_record_metric(json.dumps(obs(labels={"b": 1, "a": "x"}, at="2024-05-01T06:00:00.25Z"))) is None
    batch = [obs(at=f"2024-05-01T07:00:0{i}Z", metric_id=f"00000000-0000-4000-8000-00000000000{i}") for i in range(3)]
    assert engine.telemetry_record_metrics_batch(json.dumps(batch)) == 3
    assert engine.telemetry_record_metrics_batch("[]") == 0

    page = json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 3))
    assert [i["observed_at"] for i in page["items"]] == [
        "2024-05-01T07:00:02Z", "2024-05-01T07:00:01Z", "2024-05-01T07:00:00Z"]
    cursor = page["next_cursor"]
    assert cursor == {"version": "v1", "last_ts": "2024-05-01T07:00:00Z",
                      "last_id": "00000000-0000-4000-8000-000000000000"}
    rest = json.loads(engine.telemetry_list_metrics(filter_json='{"tenant_id": "t1"}',
                                                    cursor_json=json.dumps(cursor), limit=3))
    assert "next_cursor" not in rest
    [last] = rest["items"]
    assert last["labels"] == {"a": "x", "b": 1}
    assert (last["observed_at"], last["expires_at"]) == ("2024-05-01T06:00:00.250Z", "2024-05-02T06:00:00.250Z")


def test_argument_errors(engine):
    with pytest.raises(ValueError, match=r"^MetricObservation decode: missing field `observed_at`"):
        engine.telemetry_record_metric('{"metric_name": "cpu", "tenant_id": "t", "value": 1}')
    with pytest.raises(ValueError, match=r"^MetricObservation decode: "):
        engine.telemetry_record_metric(json.dumps(obs()) + " {}")
    with pytest.raises(ValueError, match=r"^Vec<MetricObservation> decode: "):
        engine.telemetry_record_metrics_batch(json.dumps(obs()))
    with pytest.raises(ValueError, match=r"^MetricFilter decode: "):
        engine.telemetry_list_metrics('{"tenant_id": null}', None, 5)
    with pytest.raises(ValueError, match=r"^MetricCursor decode: "):
        engine.telemetry_list_metrics('{"tenant_id": "t"}', "", 5)
    with pytest.raises(ValueError, match=r"^ConsolidationRequest decode: unknown variant `Daily`"):
        engine.telemetry_consolidate_period(json.dumps(
            {"tenant_id": "t", "period_start": "2024-05-01T00:00:00Z", "period_end": "2024-05-02T00:00:00Z",
             "locked_by": "w", "level": "Daily"}))
    with pytest.raises(TypeError, match="obs_json"):
        engine.telemetry_record_metric(b"{}")
    with pytest.raises(TypeError):
        engine.telemetry_list_metrics('{"tenant_id": "t"}', None)


def test_domain_errors_are_permanent(engine):
    with pytest.raises(o.Permanent, match=r"^invalid argument: tenant_id required$"):
        engine.telemetry_record_metrics_batch(json.dumps([obs(), obs(), obs(tenant="")]))
    assert json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 10))["items"] == []
    with pytest.raises(o.Permanent, match=r"^invalid argument: limit must be in \[1, 10000\], got 10001$"):
        engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 10001)
    with pytest.raises(o.Permanent, match=r"^invalid argument: MetricCursor version v2 unsupported$"):
        engine.telemetry_list_metrics('{"tenant_id": "t1"}', '["v2", "2024-05-01T00:00:00Z", "x"]', 5)
    with pytest.raises(o.Permanent, match=r"^invalid argument: period_end must be > period_start$"):
        engine.telemetry_consolidate_period('["t1", "2024-05-01T06:00:00Z", "2024-05-01T06:00:00Z", "w"]')


@pytest.mark.parametrize("call, rows, label", [
    ("one", [0], "record_metric"),
    ("batch", [1, 0], "record_metrics_batch"),  # an id already stored
    ("batch", [1, 2, 1], "record_metrics_batch"),  # an id twice in one batch
])
def test_duplicate_metric_id_is_permanent(engine, call, rows, label):
    # A refused duplicate is the input's fault: no retry mends it, on either
    # backend; the text keeps the backend form and nothing of the call is kept.
    def ob(i):
        return obs(metric_id=f"00000000-0000-4000-8000-00000000000{i}", value=i, at=f"2024-05-01T06:30:0{i}Z")

    engine.telemetry_record_metric(json.dumps(ob(0)))
    record = engine.telemetry_record_metric if call == "one" else engine.telemetry_record_metrics_batch
    payload = ob(rows[0]) if call == "one" else [ob(i) for i in rows]
    for _ in range(2):
        with pytest.raises(o.Permanent, match=rf"^backend: {label}(?: insert)?: .*(?:UNIQUE|duplicate key)"):
            record(json.dumps(payload))
    items = json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 10))["items"]
    assert [i["value"] for i in items] == [0]


def test_a_metric_id_is_one_uuid_in_one_spelling_on_both_backends(engine):
    u = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"
    for bad in ["m-1", "", u + "0", "{" + u, "URN:UUID:" + u, u[:8] + "--" + u[9:]]:
        for record, payload in [(engine.telemetry_record_metric, obs(metric_id=bad)),
                                (engine.telemetry_record_metrics_batch, [obs(), obs(metric_id=bad)])]:
            with pytest.raises(o.Permanent, match=r"^invalid argument: metric_id parse: not a UUID"):
                record(json.dumps(payload))
    assert json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 5))["items"] == []
    engine.telemetry_record_metric(json.dumps(obs(metric_id="{%s}" % u.upper())))
    [item] = json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 5))["items"]
    assert item["metric_id"] == u
    for spelling in [u.upper(), u.replace("-", ""), "urn:uuid:" + u, "a0ee-bc99-9c0b-4ef8-bb6d-6bb9-bd38-0a11"]:
        with pytest.raises(o.Permanent, match=r"^backend: record_metric(?: insert)?: .*(?:UNIQUE|duplicate key)"):
            engine.telemetry_record_metric(json.dumps(obs(metric_id=spelling)))


def test_a_cursor_id_is_read_alike_on_both_backends(engine):
    ids = ["0a" + "0" * 6 + "-0000-4000-8000-00000000000a", "0b" + "0" * 6 + "-0000-4000-8000-00000000000b",
           "0c" + "0" * 6 + "-0000-4000-8000-00000000000c"]
    engine.telemetry_record_metrics_batch(json.dumps([obs(metric_id=i) for i in ids]))

    def after(last_id):
        cursor = json.dumps({"version": "v1", "last_ts": "2024-05-01T06:30:00Z", "last_id": last_id})
        return [i["metric_id"] for i in
                json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', cursor, 10))["items"]]

    assert after(ids[1]) == after(ids[1].upper()) == after("{%s}" % ids[1]) == [ids[0]]
    # A text that spells no UUID is a position among the ids' texts.
    assert after("zz") == ids[::-1]
    assert after("0b") == [ids[0]]
    assert after("") == []


def test_consolidation_roundtrip(engine):
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs(value=1), obs(value=3, at="2024-05-01T11:00:00Z"), obs("mem", value=5), obs(at="2024-05-01T12:00:00Z")]))
    req = {"tenant_id": "t1", "period_start": "2024-05-01T06:00:00Z", "period_end": "2024-05-01T12:00:00Z",
           "locked_by": "worker-a"}
    out = engine.telemetry_consolidate_period(json.dumps(req))
    assert out == ('{"metrics_consolidated":3,"summaries_written":2,"edges_created":0,'
                   '"raw_metrics_deleted":3,"ran":true,"broke_stale_lock":false}')
    req.update(period_start="2024-05-01T12:00:00Z", period_end="2024-05-01T18:00:00Z")
    assert json.loads(engine.telemetry_consolidate_period(json.dumps(req))) == {
        "metrics_consolidated": 1, "summaries_written": 1, "edges_created": 1, "raw_metrics_deleted": 1,
        "ran": True, "broke_stale_lock": False}
    daily = dict(req, period_start="2024-05-01T00:00:00Z", period_end="2024-05-02T00:00:00Z", level="daily")
    assert json.loads(engine.telemetry_consolidate_period(json.dumps(daily)))["metrics_consolidated"] == 4
    assert json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 10))["items"] == []


def test_period_below_a_microsecond_is_refused(engine):
    for end in ["2024-05-01T06:00:00.000000001Z", "2024-05-01T06:00:00.000000999Z"]:
        with pytest.raises(o.Permanent, match=r"^invalid argument: period_end must be > period_start$"):
            engine.telemetry_consolidate_period(json.dumps(["t1", "2024-05-01T06:00:00Z", end, "w"]))
    out = json.loads(engine.telemetry_consolidate_period(
        json.dumps(["t1", "2024-05-01T06:00:00.000000999Z", "2024-05-01T06:00:00.000001Z", "w"])))
    assert out["ran"] is True


def test_rerun_keeps_earlier_observations_and_tenants_apart(engine, dsn):
    req = {"period_start": "2024-05-01T06:00:00Z", "period_end": "2024-05-01T12:00:00Z", "locked_by": "w"}
    engine.telemetry_record_metrics_batch(json.dumps([obs("b:c", "a", 1), obs("c", "a:b", 2)]))
    for tenant in ["a", "a:b"]:
        engine.telemetry_consolidate_period(json.dumps(dict(req, tenant_id=tenant)))
    engine.telemetry_record_metric(json.dumps(obs("b:c", "a", 10, at="2024-05-01T11:59:59.999999Z")))
    engine.telemetry_consolidate_period(json.dumps(dict(req, tenant_id="a")))

    conn, pg = connect(dsn)
    cur = conn.cursor()
    cur.execute(f"SELECT node_id, attributes{'::text' if pg else ''}, version FROM "
                f"{'rozoravidu.nodes' if pg else 'rozoravidu_nodes'} ORDER BY node_id")
    rows = [(n, json.loads(a), v) for n, a, v in cur.fetchall()]
    conn.close()
    assert [(n, a["tenant_id"], a["count"], a["sum"], v) for n, a, v in rows] == [
        ("tsdb:basic:a:b:c:2024-05-01T06:00:00+00:00", "a", 2, 11.0, 2),
        ("tsdb:basic:a\\:b:c:2024-05-01T06:00:00+00:00", "a:b", 1, 2.0, 1),
    ]


def test_labels_contains_matches_whole_member_names(engine):
    from member_filters import FILTERS, STORED, expected
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs(labels=labels, metric_id="00000000-0000-4000-8000-%012d" % i, at=f"2024-05-01T06:{i:02d}:00Z")
         for i, labels in enumerate(STORED)]))
    for wanted in FILTERS:
        page = json.loads(engine.telemetry_list_metrics(json.dumps({"tenant_id": "t1", "labels_contains": wanted}),
                                                        None, 100))
        assert {int(i["metric_id"][-12:]) for i in page["items"]} == expected(wanted), wanted


def test_labels_contains_nested_values_as_postgresql(engine, pg_admin_dsn):
    # Nested objects and arrays by containment, numbers by exact value, at
    # depths 1 to 3; the expected matches are the PostgreSQL server's answers.
    from member_filters import NESTED_FILTERS, NESTED_STORED, nested_expected
    batch = [json.dumps(obs(labels="@", metric_id="00000000-0000-4000-8000-%012d" % i,
                            at=f"2024-05-01T06:{i:02d}:00Z")).replace('"@"', text)
             for i, text in enumerate(NESTED_STORED)]
    engine.telemetry_record_metrics_batch("[" + ", ".join(batch) + "]")
    want = nested_expected(pg_admin_dsn)
    for wanted in NESTED_FILTERS:
        page = json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1", "labels_contains": %s}' % wanted,
                                                        None, 100))
        assert {int(i["metric_id"][-12:]) for i in page["items"]} == want[wanted], wanted


@pytest.mark.parametrize("wanted", [{"\u0000x": 1}, {"a": "b\u0000"}, {"a": {"\u0000": 1}}])
def test_labels_contains_holding_nul_is_refused(engine, wanted):
    # PostgreSQL's jsonb cannot hold U+0000: the filter is refused on both
    # backends, never matched against something else.
    engine.telemetry_record_metric(json.dumps(obs(labels={"": 1, "a": "b"})))
    with pytest.raises(o.Permanent):
        engine.telemetry_list_metrics(json.dumps({"tenant_id": "t1", "labels_contains": wanted}), None, 10)


def test_recorded_labels_holding_nul_are_refused_alike_one_by_one_and_in_a_batch(engine, dsn):
    # The batch sends its labels as one jsonb array: each element goes
    # through the same checks as the single record's jsonb value.
    outcomes = []
    for record in (lambda o_: engine.telemetry_record_metric(json.dumps(o_)),
                   lambda o_: engine.telemetry_record_metrics_batch(json.dumps([o_]))):
        try:
            record(obs(labels={"a": "b\u0000"}))
            outcomes.append("stored")
        except o.Permanent as e:
            outcomes.append(e.args[0].split(":")[0])
    if dsn.startswith("postgres"):
        assert outcomes == ["invalid argument", "invalid argument"]
        assert json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 10))["items"] == []
    else:
        assert outcomes[0] == outcomes[1]


def test_labels_contains_with_many_keys(engine, monkeypatch):
    monkeypatch.setenv("ORVAN_PERSIST_TELEMETRY_MAX_LABELS_BYTES", "100000")
    keys = {f"k{i}": i for i in range(1000)}
    engine.telemetry_record_metric(json.dumps(obs(labels=keys, metric_id="00000000-0000-4000-8000-000000000001")))
    engine.telemetry_record_metric(json.dumps(obs(labels=dict(keys, k999="other"),
                                                  metric_id="00000000-0000-4000-8000-000000000002")))
    page = json.loads(engine.telemetry_list_metrics(json.dumps({"tenant_id": "t1", "labels_contains": keys}),
                                                    None, 10))
    assert [i["metric_id"] for i in page["items"]] == ["00000000-0000-4000-8000-000000000001"]


def summaries(dsn, level="basic"):
    """{node_id: attributes} of the stored summaries of one tier, read from the tables."""
    conn, pg = connect(dsn)
    cur = conn.cursor()
    cur.execute(f"SELECT node_id, attributes{'::text' if pg else ''} FROM "
                f"{'rozoravidu.nodes' if pg else 'rozoravidu_nodes'} WHERE consolidation_level = "
                f"{'%s' if pg else '?'}", (level,))
    # jsonb writes 1.7e308 out in full, as an integer text.
    out = {n: json.loads(a, parse_int=float) for n, a in cur.fetchall()}
    conn.close()
    return out


def consolidate(engine, tenant, start, end, level="basic"):
    return json.loads(engine.telemetry_consolidate_period(json.dumps(
        {"tenant_id": tenant, "period_start": start, "period_end": end, "locked_by": "w", "level": level})))


def test_colliding_summary_ids_keep_tenants_apart(engine, dsn):
    # Tenant "a\" with metric "b:c" and tenant "a:b" with metric "c" share
    # one summary id text; neither may merge into the other's summary.
    six, twelve = "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z"
    engine.telemetry_record_metrics_batch(json.dumps([obs("b:c", "a\\", 1), obs("c", "a:b", 2)]))
    for tenant in ["a\\", "a:b"]:
        assert consolidate(engine, tenant, six, twelve)["summaries_written"] == 1
    engine.telemetry_record_metrics_batch(json.dumps([obs("b:c", "a\\", 10), obs("c", "a:b", 20)]))
    for tenant in ["a:b", "a\\"]:
        assert consolidate(engine, tenant, six, twelve)["metrics_consolidated"] == 1
    base = "tsdb:basic:a\\:b:c:2024-05-01T06:00:00+00:00"
    got = {n: (a["tenant_id"], a["metric_name"], a["count"], a["sum"], a["min"], a["max"])
           for n, a in summaries(dsn).items()}
    assert got == {base: ("a\\", "b:c", 2, 11.0, 1.0, 10.0), base + "#2": ("a:b", "c", 2, 22.0, 2.0, 20.0)}
    assert json.loads(engine.telemetry_list_metrics('{"tenant_id": "a\\\\"}', None, 5))["items"] == []


def test_merged_summary_keeps_the_later_end(engine, dsn):
    engine.telemetry_record_metric(json.dumps(obs(value=4, at="2024-05-01T10:00:00Z")))
    consolidate(engine, "t1", "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z")
    engine.telemetry_record_metric(json.dumps(obs(value=1, at="2024-05-01T07:00:00Z")))
    consolidate(engine, "t1", "2024-05-01T06:00:00Z", "2024-05-01T09:00:00Z")
    [merged] = summaries(dsn).values()
    assert (merged["period_start"], merged["period_end"], merged["count"]) == (
        "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z", 2)
    # A window ending at 09:00 does not count the 10:00 observation.
    assert consolidate(engine, "t1", "2024-05-01T00:00:00Z", "2024-05-01T09:00:00Z", "daily")[
        "metrics_consolidated"] == 0
    assert consolidate(engine, "t1", "2024-05-01T00:00:00Z", "2024-05-01T12:00:00Z", "daily")[
        "metrics_consolidated"] == 2


def test_overflowing_sum_is_stored_as_null(engine, dsn):
    big = 1.7e308
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs("big", value=big), obs("big", value=big, at="2024-05-01T07:00:00Z"), obs("cpu", value=1),
         obs("cpu", value=2.5), obs("edge", value=big), obs("wide", value=1e200), obs("wide", value=3e200),
         obs("back", value=big), obs("back", value=big), obs("back", value=-big)]))
    assert consolidate(engine, "t1", "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z") == {
        "metrics_consolidated": 10, "summaries_written": 5, "edges_created": 0, "raw_metrics_deleted": 10,
        "ran": True, "broke_stale_lock": False}
    # The stored edge sum meets a late observation: the merged sum overflows.
    engine.telemetry_record_metric(json.dumps(obs("edge", value=big, at="2024-05-01T08:00:00Z")))
    assert consolidate(engine, "t1", "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z")["raw_metrics_deleted"] == 1
    got = {a["metric_name"]: {k: a[k] for k in ("sum", "min", "max", "avg", "count")}
           for a in summaries(dsn).values()}
    assert got == {"big": {"sum": None, "min": big, "max": big, "avg": None, "count": 2},
                   "edge": {"sum": None, "min": big, "max": big, "avg": None, "count": 2},
                   "cpu": {"sum": 3.5, "min": 1.0, "max": 2.5, "avg": 1.75, "count": 2},
                   # The sum fits, the squares of the values do not.
                   "wide": {"sum": 1e200 + 3e200, "min": 1e200, "max": 3e200, "avg": (1e200 + 3e200) / 2, "count": 2},
                   # The sum fits whatever the order the rows are added in.
                   "back": {"sum": big, "min": -big, "max": big, "avg": big / 3, "count": 3}}
    assert json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 5))["items"] == []


def test_empty_object_filter_restricts_nothing(engine):
    # Labels and attributes that are no object (recorded without labels:
    # null) are listed by an empty-object filter as by no filter at all.
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs(at=f"2024-05-01T06:0{i}:00Z", **({} if labels is None else {"labels": labels}))
         for i, labels in enumerate([None, [1], "x", 5, {}, {"a": 1}])]))
    listed = json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1", "labels_contains": {}}', None, 10))
    assert len(listed["items"]) == 6
    for i, attrs in enumerate(["null", "[1, 2]", "5", '"x"', "{}", '{"a": 1}']):
        engine.rozoravidu_upsert_node(json.dumps(
            {"node_id": f"n{i}", "scope": "LOCAL", "node_type": "thing", "attributes": "@", "version": 1,
             "updated_by": "w", "updated_at": "2024-01-01T00:00:00Z", "created_at": "2024-01-01T00:00:00Z"}).replace('"@"', attrs), 0)
    page = json.loads(engine.rozoravidu_query_nodes('{"scope": "LOCAL", "attributes_contains": {}}', None, 10))
    assert sorted(n["node_id"] for n in page["items"]) == [f"n{i}" for i in range(6)]


@pytest.mark.parametrize("bad", [dict(tenant="t1\u0000x"), dict(name="cpu\u0000x")])
def test_names_holding_nul_are_refused(engine, bad):
    member = "tenant_id" if "tenant" in bad else "metric_name"
    for record, payload in [(engine.telemetry_record_metric, obs(**bad)),
                            (engine.telemetry_record_metrics_batch, [obs(), obs(**bad)])]:
        with pytest.raises(o.Permanent, match=rf"^invalid argument: {member} holds U\+0000"):
            record(json.dumps(payload))
    assert json.loads(engine.telemetry_list_metrics('{"tenant_id": "t1"}', None, 10))["items"] == []


def test_stored_names_holding_nul_stay_apart_sqlite(engine, dsn):
    # Rows an earlier build stored on SQLite: a tenant or metric holding
    # U+0000 is never taken for the name before it, by the roll-up of any
    # tier nor by the search for the earlier summary.
    if not dsn.startswith("sqlite"):
        pytest.skip("PostgreSQL text cannot hold U+0000")
    conn, _ = connect(dsn)
    conn.executemany(
        "INSERT INTO rozoravidu_telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
        "expires_at) VALUES (?, ?, ?, ?, 'null', ?, '2024-05-03T00:00:00.000000Z')",
        [(f"m{i}", name, tenant, value, at) for i, (name, tenant, value, at) in enumerate([
            ("cpu", "t1", 1.0, "2024-05-01T06:30:00.000000Z"),
            ("cpu\u0000x", "t1", 50.0, "2024-05-01T06:30:00.000000Z"),
            ("cpu", "t1\u0000x", 1000.0, "2024-05-01T12:30:00.000000Z")])])
    conn.close()
    day = ("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z")
    assert consolidate(engine, "t1", "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z")["summaries_written"] == 2
    # The other tenant's later period has no earlier summary of its own.
    assert consolidate(engine, "t1\u0000x", "2024-05-01T12:00:00Z", "2024-05-01T18:00:00Z")["edges_created"] == 0
    assert consolidate(engine, "t1", *day, "daily")["metrics_consolidated"] == 2
    assert consolidate(engine, "t1\u0000x", *day, "daily")["metrics_consolidated"] == 1
    got = sorted((a["tenant_id"], a["metric_name"], a["count"], a["sum"]) for a in summaries(dsn, "daily").values())
    assert got == [("t1", "cpu", 1, 1.0), ("t1", "cpu\u0000x", 1, 50.0), ("t1\u0000x", "cpu", 1, 1000.0)]


def test_periods_of_year_zero_consolidate(engine, dsn):
    # Every tier, its window and the search for the earlier summary compare
    # periods as instants for any year the engine accepts; another tenant's
    # summaries of the same metric are never the earlier one.
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs(tenant=t, value=v, at=at, expires_at="9999-12-31T23:59:59Z") for t, v, at in [
            ("t1", 1, "0000-01-01T00:30:00Z"), ("t1", 2, "0000-01-01T06:00:00.5Z"), ("t2", 4, "0000-01-01T03:00:00Z"),
            ("t1", 8, "0000-01-02T01:00:00Z"), ("t1", 16, "9999-12-31T12:00:00Z")]]))
    edges = [consolidate(engine, t, s, e)["edges_created"] for t, s, e in [
        ("t1", "0000-01-01T00:00:00Z", "0000-01-01T06:00:00Z"),
        ("t2", "0000-01-01T02:00:00Z", "0000-01-01T04:00:00Z"),
        ("t1", "0000-01-01T06:00:00.5Z", "0000-01-01T12:00:00Z"),
        ("t1", "0000-01-02T00:00:00Z", "0000-01-03T00:00:00Z"),
        ("t1", "9999-12-31T00:00:00Z", "9999-12-31T23:59:59.999999Z")]]
    assert edges == [0, 0, 1, 1, 1]
    assert [consolidate(engine, "t1", s, e, "daily")["metrics_consolidated"] for s, e in [
        ("0000-01-01T00:00:00Z", "0000-01-02T00:00:00Z"), ("0000-01-01T06:00:00.5Z", "0000-01-03T00:00:00Z"),
        ("9999-12-31T00:00:00Z", "9999-12-31T23:59:59.999999Z")]] == [2, 2, 1]
    assert consolidate(engine, "t2", "0000-01-01T00:00:00Z", "0000-01-02T00:00:00Z", "daily")["edges_created"] == 0
    daily = {(a["tenant_id"], a["period_start"]): (a["count"], a["sum"]) for a in summaries(dsn, "daily").values()}
    assert daily == {("t1", "0000-01-01T00:00:00Z"): (2, 3.0), ("t1", "0000-01-01T06:00:00.500Z"): (2, 10.0),
                     ("t1", "9999-12-31T00:00:00Z"): (1, 16.0), ("t2", "0000-01-01T00:00:00Z"): (1, 4.0)}


def test_a_summary_is_linked_from_its_own_metrics_earlier_one(engine, dsn):
    # Beside the metric's own earlier summary lie other metrics' and another
    # tenant's, before and after it in name order: only its own is linked.
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs(n, t, 1, "2024-05-01T06:30:00Z") for t, n in [("t1", "a"), ("t1", "c"), ("t2", "b"), ("t2", "d")]] +
        [obs(n, "t1", 1, "2024-05-01T12:30:00Z") for n in ["b", "c", "d"]]))
    for tenant in ["t1", "t2"]:
        consolidate(engine, tenant, "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z")
    assert consolidate(engine, "t1", "2024-05-01T12:00:00Z", "2024-05-01T18:00:00Z")["edges_created"] == 1
    conn, pg = connect(dsn)
    cur = conn.cursor()
    cur.execute(f"SELECT source_node_id, target_node_id FROM {'rozoravidu.edges' if pg else 'rozoravidu_edges'} "
                "WHERE relationship = 'TEMPORAL_NEXT'")
    assert cur.fetchall() == [("tsdb:basic:t1:c:2024-05-01T06:00:00+00:00", "tsdb:basic:t1:c:2024-05-01T12:00:00+00:00")]
    conn.close()
