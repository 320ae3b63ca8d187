"""Observations recorded while roll-ups of their period run concurrently all
survive: in the raw table, or counted in exactly one basic summary.

PostgreSQL: threads beyond the pool size on two engines (two pools).
SQLite: threads on two engines sharing one database file.
The totals are read back with psycopg2 / sqlite3, not through the engine."""
import json
import threading

import orvan_persist as o
from rawdb import connect

PERIODS = [("2024-05-01T06:00:00Z", "2024-05-01T09:00:00Z"), ("2024-05-01T09:00:00Z", "2024-05-01T12:00:00Z")]
RECORDERS = 20
BATCHES = 12
PER_BATCH = 5
CONSOLIDATORS = 4


def observation(n):
    # Spread over both periods and three metrics; the value identifies it.
    minute = n % 360
    return {"metric_name": f"m{n % 3}", "tenant_id": "race", "value": n,
            "labels": {"k": n % 4}, "observed_at": f"2024-05-01T{6 + minute // 60:02d}:{minute % 60:02d}:00Z"}


def stored_totals(dsn):
    conn, pg = connect(dsn)
    try:
        cur = conn.cursor()
        nodes = "rozoravidu.nodes" if pg else "rozoravidu_nodes"
        raw = "rozoravidu.telemetry_metrics" if pg else "rozoravidu_telemetry_metrics"
        cur.execute(f"SELECT COUNT(*), COALESCE(SUM(value), 0) FROM {raw} WHERE tenant_id = 'race'")
        raw_count, raw_sum = cur.fetchone()
        cur.execute(f"SELECT attributes{'::text' if pg else ''} FROM {nodes} "
                    "WHERE node_type = 'tsdb_summary' AND consolidation_level = 'basic'")
        summaries = [json.loads(a) for (a,) in cur.fetchall()]
        return raw_count, raw_sum, summaries
    finally:
        conn.close()


def test_observations_survive_concurrent_rollups(dsn):
    engines = [o.Engine(dsn, "race-key", pqc_sweep_on_init=False) for _ in range(2)]
    outcomes, errors = [], []
    recording_done = threading.Event()

    def record(worker):
        eng = engines[worker % 2]
        try:
            for b in range(BATCHES):
                first = (worker * BATCHES + b) * PER_BATCH
                eng.telemetry_record_metrics_batch(json.dumps([observation(first + i) for i in range(PER_BATCH)]))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def consolidate(worker):
        eng = engines[worker % 2]
        n = 0
        try:
            while not recording_done.is_set():
                start, end = PERIODS[n % 2]
                n += 1
                out = eng.telemetry_consolidate_period(json.dumps(
                    {"tenant_id": "race", "period_start": start, "period_end": end, "locked_by": f"w{worker}"}))
                outcomes.append(json.loads(out))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    recorders = [threading.Thread(target=record, args=(i,)) for i in range(RECORDERS)]
    consolidators = [threading.Thread(target=consolidate, args=(i,)) for i in range(CONSOLIDATORS)]
    for t in consolidators + recorders:
        t.start()
    for t in recorders:
        t.join()
    recording_done.set()
    for t in consolidators:
        t.join()
    assert errors == []
    assert any(out["ran"] and out["raw_metrics_deleted"] for out in outcomes)

    total = RECORDERS * BATCHES * PER_BATCH
    expected_sum = total * (total - 1) // 2
    raw_count, raw_sum, summaries = stored_totals(dsn)
    summarised = sum(s["count"] for s in summaries)
    assert raw_count + summarised == total
    assert raw_sum + sum(s["sum"] for s in summaries) == expected_sum
    # What the calls reported is what the summaries hold, each row once.
    assert sum(out["metrics_consolidated"] for out in outcomes) == summarised
    assert sum(out["raw_metrics_deleted"] for out in outcomes) == summarised
    assert len(summaries) <= 6

    # A last pass over both periods leaves nothing raw behind.
    for start, end in PERIODS:
        engines[0].telemetry_consolidate_period(json.dumps(
            {"tenant_id": "race", "period_start": start, "period_end": end, "locked_by": "final"}))
    raw_count, raw_sum, summaries = stored_totals(dsn)
    assert (raw_count, raw_sum) == (0, 0)
    assert sum(s["count"] for s in summaries) == total
    assert sum(s["sum"] for s in summaries) == expected_sum
    assert min(s["min"] for s in summaries) == 0 and max(s["max"] for s in summaries) == total - 1


def test_colliding_tenants_race_to_one_summary_id(dsn):
    # Tenant "a\" with metric "b:c" and tenant "a:b" with metric "c" share a
    # summary id text; their roll-ups run at once, each on its own engine,
    # while their observations arrive.  Each tenant's observations end up in
    # its own summary alone.
    tenants = {"a\\": "b:c", "a:b": "c"}
    engines = {t: o.Engine(dsn, "race-key", pqc_sweep_on_init=False) for t in tenants}
    errors, done = [], threading.Event()
    start, end = PERIODS[0]

    def record(tenant):
        try:
            for b in range(BATCHES):
                engines[tenant].telemetry_record_metrics_batch(json.dumps(
                    [{"metric_name": tenants[tenant], "tenant_id": tenant, "value": b * PER_BATCH + i + 1,
                      "observed_at": f"2024-05-01T07:{b:02d}:{i:02d}Z"} for i in range(PER_BATCH)]))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def consolidate(tenant):
        try:
            while True:
                last = done.is_set()
                engines[tenant].telemetry_consolidate_period(json.dumps(
                    {"tenant_id": tenant, "period_start": start, "period_end": end, "locked_by": tenant}))
                if last:
                    return
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    recorders = [threading.Thread(target=record, args=(t,)) for t in tenants]
    consolidators = [threading.Thread(target=consolidate, args=(t,)) for t in tenants]
    for t in consolidators + recorders:
        t.start()
    for t in recorders:
        t.join()
    done.set()
    for t in consolidators:
        t.join()
    assert errors == []

    # The last pass of each tenant ran after all its observations arrived.
    n = BATCHES * PER_BATCH
    _, _, summaries = stored_totals(dsn)
    got = sorted((s["tenant_id"], s["metric_name"], s["count"], s["sum"]) for s in summaries)
    assert got == [("a:b", "c", n, n * (n + 1) / 2), ("a\\", "b:c", n, n * (n + 1) / 2)]
