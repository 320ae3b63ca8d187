"""Telemetry roll-ups over what they did not write themselves (summary nodes
written through the graph, rows an older build stored) and over names as long
as recording takes them, on both backends."""
import json
import random
import sqlite3
import string

import pytest

import orvan_persist as o
from rawdb import connect, sqlite_path
from test_telemetry import consolidate, obs, summaries

SIX, TWELVE, EIGHTEEN = "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z", "2024-05-01T18:00:00Z"
DAY = ("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z")


@pytest.fixture
def engine(dsn):
    return o.Engine(dsn, "telemetry-test-key", pqc_sweep_on_init=False)


def hand_summary(engine, node_id, members):
    """A tsdb_summary node written through the graph by another party: the
    members' JSON texts as given, spelled exactly so."""
    attrs = "{" + ", ".join(f'"{k}": {v}' for k, v in members.items()) + "}"
    node = json.dumps({"node_id": node_id, "scope": "ENVIRONMENT", "node_type": "tsdb_summary", "attributes": "@",
                       "version": 1, "updated_by": "other", "updated_at": "2024-05-01T00:00:00Z",
                       "created_at": "2024-05-01T00:00:00Z"})
    engine.rozoravidu_upsert_node(node.replace('"@"', attrs), 0)


def hand_members(**raw):
    members = {"metric_name": '"cpu"', "tenant_id": '"T"', "period_start": f'"{TWELVE}"',
               "period_end": f'"{EIGHTEEN}"', "sum": "10", "min": "0.5", "max": "20", "avg": "10", "count": "1",
               "unique_label_combinations": "2", "consolidation_level": '"basic"'}
    members.update(raw)
    return members


# T's own observations 1, 2 and 3 give a basic summary of count 3, sum 6, min
# 1, max 3 and one label set; the hand-made summary adds count 1, sum 10, min
# 0.5, max 20 and two label sets, each member spelled as the case has it.
# Expected: (count, sum, min, max, unique_label_combinations), None for no
# daily summary.
OWN = (3, 6.0, 1.0, 3.0, 1)
BOTH = (4, 16.0, 0.5, 20.0, 3)


@pytest.mark.parametrize("member, raw, want", [
    (None, None, BOTH),
    # Figures read as the read side reads a stored text: a number in any
    # spelling, or a string holding one; anything else is no sample.
    ("sum", '"abc"', (4, 6.0, 0.5, 20.0, 3)),
    ("sum", '" 2.5 "', (4, 8.5, 0.5, 20.0, 3)),
    ("sum", "[10]", (4, 6.0, 0.5, 20.0, 3)),
    ("min", '"x"', (4, 16.0, 1.0, 20.0, 3)),
    ("min", "true", (4, 16.0, 1.0, 20.0, 3)),
    ("min", "1e-400", (4, 16.0, 0.0, 20.0, 3)),  # below 1e-320: 0
    ("min", "-2.5E+0", (4, 16.0, -2.5, 20.0, 3)),
    # Beyond the double range: an infinity, which the figure it enters
    # carries (written as null).
    ("sum", '"1e400"', (4, None, 0.5, 20.0, 3)),
    ("sum", "1e400", (4, None, 0.5, 20.0, 3)),
    ("sum", '"-Infinity"', (4, None, 0.5, 20.0, 3)),
    ("max", '"NaN"', (4, 16.0, 0.5, None, 3)),
    ("max", "1.7976931348623158e308", (4, 16.0, 0.5, 1.7976931348623157e308, 3)),
    ("max", "1.7976931348623159e308", (4, 16.0, 0.5, None, 3)),
    ("sum", "null", (4, None, 0.5, 20.0, 3)),  # a lower sum that overflowed
    # A count is a whole number in any spelling; a summary without one is
    # left out.
    ("count", "2.0", (5, 16.0, 0.5, 20.0, 3)),
    ("count", "20e-1", (5, 16.0, 0.5, 20.0, 3)),
    ("count", "0.2E1", (5, 16.0, 0.5, 20.0, 3)),
    ("count", '"2"', (5, 16.0, 0.5, 20.0, 3)),
    ("count", "1.5", OWN),
    ("count", '"1e30"', OWN),
    ("count", str(10 ** 30), OWN),
    ("count", "-1", OWN),
    ("count", '"n"', OWN),
    ("count", "null", OWN),
    ("unique_label_combinations", '"n"', (4, 16.0, 0.5, 20.0, 1)),
    ("unique_label_combinations", "2.0", BOTH),
    ("metric_name", "5", OWN),
    # Counts adding up beyond 64 bits: the metric is left out.
    ("count", str(2 ** 63 - 1), None),
    ("unique_label_combinations", str(2 ** 63 - 1), None),
])
def test_stored_figures_of_lower_summaries(engine, dsn, member, raw, want):
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs("cpu", "T", v, at) for v, at in [(1, "2024-05-01T06:30:00Z"), (2, "2024-05-01T07:00:00Z"),
                                              (3, "2024-05-01T07:30:00Z")]]))
    assert consolidate(engine, "T", SIX, TWELVE)["summaries_written"] == 1
    hand_summary(engine, "hand", hand_members(**({member: raw} if member else {})))
    for _ in range(2):
        out = consolidate(engine, "T", *DAY, "daily")
        assert out["metrics_consolidated"] == (want[0] if want else 0)
        assert out["summaries_written"] == (1 if want else 0)
    got = [(a["count"], a["sum"], a["min"], a["max"], a["unique_label_combinations"], a["avg"])
           for a in summaries(dsn, "daily").values()]
    if want is None:
        assert got == []
    else:
        avg = want[1] / want[0] if want[1] is not None else None
        assert got == [(*want, avg)]


def test_basic_rerun_reads_the_stored_summary_as_the_higher_tiers_do(engine, dsn):
    # The stored summary's count spelled 3.0 (as Python's json writes a
    # float) and its sum as a string still count when the period is re-run.
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs("cpu", "T", v, f"2024-05-01T0{6 + i}:30:00Z") for i, v in enumerate([1, 2, 3])]))
    consolidate(engine, "T", SIX, TWELVE)
    [node_id] = summaries(dsn)
    node = json.loads(engine.rozoravidu_get_node(node_id, "ENVIRONMENT"))
    node["attributes"].update(count=3.0, sum="6")
    engine.rozoravidu_upsert_node(json.dumps(node), node["version"])
    engine.telemetry_record_metric(json.dumps(obs("cpu", "T", 4, "2024-05-01T10:00:00Z")))
    consolidate(engine, "T", SIX, TWELVE)
    [a] = summaries(dsn).values()
    assert (a["count"], a["sum"], a["min"], a["max"], a["avg"]) == (4, 10.0, 1.0, 4.0, 2.5)


# ---------------------------------------------------------------- name lengths

def longest_names(total, tenant_share):
    """A tenant and a metric name of `total` bytes together, of letters and
    digits that do not compress."""
    rng = random.Random(total * 7 + tenant_share)
    text = "".join(rng.choices(string.ascii_letters + string.digits, k=total))
    return text[:tenant_share], text[tenant_share:]


# PostgreSQL holds one btree entry in 2704 bytes. The longest key the
# roll-ups write is a summary's node id with its scope in nodes_pkey (and the
# edge indexes): an 8-byte entry header, the id behind a 4-byte text header,
# 'ENVIRONMENT' behind a 1-byte one; so the id holds at most 2704 - 24 = 2680
# bytes. The longest id: "tsdb:monthly:" + tenant (colons and backslashes
# doubled when it holds a colon) + ":" + metric + ":" +
# "9999-12-31T23:59:59.999999+00:00" + "#4" (the last alternative id).
def longest_id(tenant_bytes, metric_bytes):
    return len("tsdb:monthly:") + tenant_bytes + 1 + metric_bytes + 1 + 32 + 2


MAX_NAMES = 2680 - longest_id(0, 0)  # 2631


@pytest.mark.parametrize("tenant_share", [1, 1315, 2630])
def test_names_are_limited_by_the_keys_the_rollups_write(engine, dsn, tenant_share):
    tenant, name = longest_names(MAX_NAMES, tenant_share)
    engine.telemetry_record_metric(json.dumps(obs(name, tenant, 1, "2024-05-01T06:30:00Z")))
    engine.telemetry_record_metrics_batch(json.dumps([obs(name, tenant, 2, "2024-05-01T07:30:00Z")]))
    for bad in [obs(name + "x", tenant), obs(name, tenant + "x")]:
        for record, payload in [(engine.telemetry_record_metric, bad),
                                (engine.telemetry_record_metrics_batch, [obs(), bad])]:
            with pytest.raises(o.Permanent, match=r"^invalid argument: tenant_id and metric_name too long: .* "
                                                  r"entry in index nodes_pkey, over the limit of 2704 bytes"):
                record(json.dumps(payload))
    # Every tier writes the names' summaries, from a period start with a
    # fraction of six digits (the longest node id of a real period).
    start = "2024-05-01T00:00:00.123456Z"
    for level in ["basic", "daily", "weekly", "monthly"]:
        out = consolidate(engine, tenant, start, DAY[1], level)
        assert (out["metrics_consolidated"], out["summaries_written"]) == (2, 1), level
    assert json.loads(engine.telemetry_list_metrics(json.dumps({"tenant_id": "t1"}), None, 5))["items"] == []


@pytest.mark.parametrize("tenant_share", [1, 2630])
def test_the_graphs_writes_accept_every_summary_the_rollups_write(engine, dsn, tenant_share):
    # Names as long as recording takes them: every tier's summary id is
    # longer than 2,600 bytes, and the graph's writes take each summary back
    # (one attribute changed) and link it.
    tenant, name = longest_names(MAX_NAMES, tenant_share)
    engine.telemetry_record_metric(json.dumps(obs(name, tenant, 1, "2024-05-01T06:30:00Z")))
    start = "2024-05-01T00:00:00.123456Z"
    for level in ["basic", "daily", "weekly", "monthly"]:
        assert consolidate(engine, tenant, start, DAY[1], level)["summaries_written"] == 1, level
    ids = sorted(n for level in ["basic", "daily", "weekly", "monthly"] for n in summaries(dsn, level))
    assert len(ids) == 4 and min(len(i.encode()) for i in ids) > 2600
    for i, node_id in enumerate(ids):
        node = json.loads(engine.rozoravidu_get_node(node_id, "ENVIRONMENT"))
        node["attributes"]["checked"] = True
        engine.rozoravidu_upsert_node(json.dumps(node), node["version"])
        engine.rozoravidu_upsert_edge(json.dumps({
            "edge_id": f"00000000-0000-4000-8000-{i:012d}", "source_node_id": ids[i - 1], "target_node_id": node_id,
            "scope": "ENVIRONMENT", "relationship": "CHECKED", "created_at": "2024-05-02T00:00:00Z"}))
        again = json.loads(engine.rozoravidu_get_node(node_id, "ENVIRONMENT"))
        assert again["attributes"] == node["attributes"] and again["version"] == node["version"] + 1
        edges = json.loads(engine.rozoravidu_get_edges_for_node(node_id, "ENVIRONMENT", "incoming", '["CHECKED"]'))
        assert [e["source_node_id"] for e in edges] == [ids[i - 1]]


def test_a_tenant_holding_colons_counts_them_escaped(engine):
    tenant = ":" * 1000  # 2000 bytes in the node id
    name = "m" * (MAX_NAMES - 2000)
    engine.telemetry_record_metric(json.dumps(obs(name, tenant)))
    with pytest.raises(o.Permanent, match=r"^invalid argument: tenant_id and metric_name too long: 1000 \+ 632 "):
        engine.telemetry_record_metric(json.dumps(obs(name + "m", tenant)))


def insert_raw(dsn, rows):
    """Observations stored directly, as a build that did not limit names did."""
    conn, pg = connect(dsn)
    sql = ("INSERT INTO {t} (metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at) VALUES "
           "({p}, {p}, {p}, {p}, 'null', {p}, {p})").format(
        t="rozoravidu.telemetry_metrics" if pg else "rozoravidu_telemetry_metrics", p="%s" if pg else "?")
    cur = conn.cursor()
    for i, (name, tenant, at) in enumerate(rows):
        cur.execute(sql, (f"00000000-0000-4000-8000-{i:012d}", name, tenant, 1.0,
                          at if pg else at.replace("Z", ".000000Z"), "2024-05-09T00:00:00Z" if pg else
                          "2024-05-09T00:00:00.000000Z"))
    conn.close()


def listed(engine, tenant):
    return [i["metric_name"] for i in json.loads(engine.telemetry_list_metrics(
        json.dumps({"tenant_id": tenant}), None, 10))["items"]]


def test_a_metric_too_long_to_key_leaves_the_others_of_its_period(engine, dsn):
    # 1,330 + 1,340 bytes: the basic summary's id is 2,708 bytes, beyond
    # nodes_pkey on PostgreSQL; SQLite holds any key.
    tenant, long = longest_names(2670, 1330)
    insert_raw(dsn, [(n, tenant, "2024-05-01T06:30:00Z") for n in [long, "cpu", "mem"]])
    pg = dsn.startswith("postgres")
    first = consolidate(engine, tenant, SIX, TWELVE)
    assert (first["metrics_consolidated"], first["summaries_written"], first["raw_metrics_deleted"]) == (
        (2, 2, 2) if pg else (3, 3, 3))
    assert listed(engine, tenant) == ([long] if pg else [])
    for _ in range(2):
        assert consolidate(engine, tenant, SIX, TWELVE)["metrics_consolidated"] == 0
    assert sorted(a["metric_name"] for a in summaries(dsn).values()) == sorted(
        ["cpu", "mem"] + ([] if pg else [long]))


def test_a_summary_too_long_for_a_higher_tier_leaves_the_others(engine, dsn):
    # 2,642 bytes of names: the basic and daily ids (2,680 bytes) fit
    # nodes_pkey, the weekly one (2,681) not.
    tenant, long = longest_names(2642, 640)
    insert_raw(dsn, [(n, tenant, "2024-05-01T06:30:00Z") for n in [long, "cpu"]])
    pg = dsn.startswith("postgres")
    written = [consolidate(engine, tenant, SIX, TWELVE)["summaries_written"]] + [
        consolidate(engine, tenant, *DAY, level)["summaries_written"] for level in ["daily", "weekly", "monthly"]]
    assert written == ([2, 2, 1, 1] if pg else [2, 2, 2, 2])
    assert sorted(a["metric_name"] for a in summaries(dsn, "monthly").values()) == (
        ["cpu"] if pg else sorted(["cpu", long]))


# ---------------------------------------------------------------- index keys

def json_extract_reading_past_nul(doc, path):
    """json_extract of a member as a newer SQLite gives it: a string in full,
    U+0000 and what follows included."""
    value = json.loads(doc).get(path[2:]) if isinstance(json.loads(doc), dict) else None
    if isinstance(value, bool):
        return int(value)
    return json.dumps(value) if isinstance(value, (dict, list)) else value


def test_summary_indexes_keep_their_keys_under_another_json_extract(engine, dsn):
    # A summary whose metric and period start hold U+0000, written through
    # the graph; a connection whose json_extract reads past U+0000 (as newer
    # SQLite versions do) finds every index entry where it computes it.
    if not dsn.startswith("sqlite"):
        pytest.skip("PostgreSQL keys do not depend on SQLite's JSON functions")
    engine.telemetry_record_metric(json.dumps(obs("cpu", "T", 1, "2024-05-01T06:30:00Z")))
    consolidate(engine, "T", SIX, TWELVE)
    hand_summary(engine, "hand", hand_members(metric_name='"cpu\\u0000x"',
                                              period_start='"2024-05-01T12:00:00Z\\u0000junk"'))
    conn = sqlite3.connect(sqlite_path(dsn))
    conn.create_function("json_extract", 2, json_extract_reading_past_nul, deterministic=True)
    assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    conn.close()
    out = consolidate(engine, "T", *DAY, "daily")
    assert (out["metrics_consolidated"], out["summaries_written"]) == (2, 2)


# ---------------------------------------------------------------- graph nodes in a summary's way

def other_node(engine, node_id, node_type="note", attributes=None):
    node = {"node_id": node_id, "scope": "ENVIRONMENT", "node_type": node_type,
            "attributes": attributes if attributes is not None else {"x": 1}, "version": 1, "updated_by": "other",
            "updated_at": "2024-05-01T00:00:00Z", "created_at": "2024-05-01T00:00:00Z"}
    engine.rozoravidu_upsert_node(json.dumps(node), 0)


@pytest.mark.parametrize("level, start, end", [("basic", SIX, TWELVE), ("daily", *DAY)])
def test_a_metric_whose_summary_ids_are_all_taken_leaves_the_others(engine, dsn, level, start, end):
    # Other nodes at every id the cpu summary of the period may take: a
    # summary of another tenant, one of another metric, a plain node.
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs(n, "T", v, "2024-05-01T06:30:00Z") for n in ["cpu", "mem"] for v in (1, 2)]))
    if level == "daily":
        assert consolidate(engine, "T", SIX, TWELVE)["summaries_written"] == 2
    first = f"tsdb:{level}:T:cpu:{start[:19]}+00:00"
    other_node(engine, first, "tsdb_summary", json.loads("{" + ", ".join(
        f'"{k}": {v}' for k, v in hand_members(tenant_id='"U"').items()) + "}"))
    other_node(engine, first + "#2", "tsdb_summary", {"tenant_id": "T", "metric_name": "cpu2"})
    other_node(engine, first + "#3")
    other_node(engine, first + "#4")
    # A re-run finds the cpu rows still left (basic), or the same summaries
    # again (daily).
    for run in range(2):
        out = consolidate(engine, "T", start, end, level)
        counts = (out["metrics_consolidated"], out["summaries_written"], out["raw_metrics_deleted"])
        assert counts == ({"basic": [(2, 1, 2), (0, 0, 0)], "daily": [(2, 1, 0)] * 2}[level][run])
    assert [a["metric_name"] for a in summaries(dsn, level).values() if a.get("tenant_id") == "T"
            and a.get("count") is not None and a["metric_name"] != "cpu2"] == ["mem"]
    assert listed(engine, "T") == (["cpu", "cpu"] if level == "basic" else [])


# ---------------------------------------------------------------- consolidation request keys

# The lock row's key is (period_start, tenant_id) in consolidation_locks_pkey:
# an 8-byte entry header, the 8-byte time, the tenant behind a 4-byte text
# header, rounded up to 8: at most 2704 - 20 = 2684 bytes of tenant.
@pytest.mark.parametrize("tenant_bytes, ok", [(2684, True), (2685, False), (100_000, False)])
def test_a_tenant_too_long_for_the_lock_key_is_refused_up_front(engine, dsn, tenant_bytes, ok):
    tenant = longest_names(tenant_bytes, tenant_bytes)[0]
    if ok:
        for level in ["basic", "daily"]:
            out = consolidate(engine, tenant, SIX, TWELVE, level)
            assert out["ran"] and out["metrics_consolidated"] == 0
        return
    with pytest.raises(o.Permanent, match=rf"^invalid argument: tenant_id too long: {tenant_bytes} bytes make a "
                                          r"\d+-byte entry in index consolidation_locks_pkey, over the limit of "
                                          r"2704 bytes per index entry$"):
        consolidate(engine, tenant, SIX, TWELVE)
    conn, pg = connect(dsn)
    cur = conn.cursor()
    cur.execute(f"SELECT COUNT(*) FROM {'rozoravidu.' if pg else 'rozoravidu_'}consolidation_locks")
    assert cur.fetchone()[0] == 0
    conn.close()


# ---------------------------------------------------------------- members that are no strings

@pytest.mark.parametrize("members", [
    {"tenant_id": "5"},
    {"tenant_id": "5.0"},
    {"tenant_id": "[\"5\"]"},
    {"metric_name": "7"},
    {"metric_name": "true", "tenant_id": "5"},
])
def test_only_a_json_string_equal_to_the_tenant_and_metric_matches(engine, dsn, members):
    # Tenant "5", metric "7" (and "true"); a hand-made summary whose tenant or
    # metric is the same text but no JSON string is no summary of theirs:
    # neither the latest earlier summary of a basic period nor a sample of
    # the daily roll-up.
    early = hand_members(tenant_id='"5"', metric_name='"7"', period_start='"2024-05-01T00:00:00Z"',
                         period_end='"2024-05-01T01:00:00Z"')
    early.update(members)
    hand_summary(engine, "hand", early)
    engine.telemetry_record_metrics_batch(json.dumps(
        [obs(n, "5", v, f"2024-05-01T0{6 + v}:30:00Z") for n in ["7", "true"] for v in (1, 2, 3)]))
    out = consolidate(engine, "5", SIX, TWELVE)
    assert (out["summaries_written"], out["edges_created"]) == (2, 0)
    out = consolidate(engine, "5", *DAY, "daily")
    assert (out["metrics_consolidated"], out["summaries_written"]) == (6, 2)
    assert sorted((a["metric_name"], a["count"]) for a in summaries(dsn, "daily").values()) == [
        ("7", 3), ("true", 3)]
