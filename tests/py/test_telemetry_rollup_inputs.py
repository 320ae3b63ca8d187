"""Telemetry roll-ups over what they did not write themselves (summary nodes
written through the graph), on both backends."""
import json
import sqlite3

import pytest

import orvan_persist as o
from rawdb import sqlite_path
from test_telemetry import consolidate, obs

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
