"""Telemetry roll-ups over what they did not write themselves (summary nodes
written through the graph), on both backends."""
import json
import sqlite3

import pytest

import orvan_persist as o
from rawdb import sqlite_path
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
