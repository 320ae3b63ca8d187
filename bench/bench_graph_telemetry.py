"""Graph traversal and telemetry roll-up, beside the bare statements.

For each backend (an SQLite file, and PostgreSQL on a throwaway loopback
cluster) on the same data in the same run:
  - k-hop traversal (outgoing; depth 16 and 3 with per_level_limit 10, depth 3
    with 1024) over random graphs of 10^4 and 10^5 edges through rozoravidu_traverse_k_hop, beside one recursive
    statement with the same result run bare through sqlite3 / psycopg2 (rows fetched, not decoded). On SQLite
    the target is under 50 ms at 10^5 edges with per_level_limit 10;
  - the roll-up of 10^5 observations (10 metrics, one period) through
    telemetry_consolidate_period, beside the bare aggregate and delete of the
    same rows;
  - the roll-up of one period holding N distinct metric names, one observation
    each (N from --metrics), beside the bare aggregate and delete: its cost
    should grow in proportion to N; then the same where every name also has a
    summary of the period before, which each new summary is linked from;
  - a tenant's daily roll-up of one metric while another tenant holds 0 or
    --neighbours basic summaries of the same days, beside the bare higher-tier
    statement of the roll-up as first written (tenant and metric read through
    json_extract / ->>, periods cast to timestamptz on PostgreSQL): the
    engine's figure should not depend on the other tenant's summaries;
  - a tenant's daily roll-up of one day holding one basic summary of each of
    N metrics (N from --wide), beside the bare higher-tier statement: the
    figures of every lower summary are read and folded per metric;
  - a tenant's daily roll-up of one metric over --history days of its own
    hourly summaries, on a fresh table (no planner statistics yet) and after
    ANALYZE, beside the same bare statement: the engine's figure should not
    depend on the length of the history.

    python3 bench/bench_graph_telemetry.py [--backend both|sqlite|postgres] [--starts 25] [--repeat 3]
        [--metrics 1000,10000,100000] [--wide 1000,10000] [--neighbours 100000] [--history 1000]
        [--skip-graph]
"""
import argparse
import os
import random
import shutil
import statistics
import tempfile
import time
import uuid

from bench_common import pg_cluster, pg_fresh_db, pg_stop

STAMP = "2024-01-01T00:00:00.000000Z"

NODE_COLUMNS = ("node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature, "
                "signing_key_id, signature_verified")
GROUP = ", ".join("n." + c for c in NODE_COLUMNS.split(", "))
PG_KHOP = (
    "WITH RECURSIVE frontier AS (SELECT node_id, scope, 0 AS depth FROM rozoravidu.nodes WHERE node_id = %(s)s AND "
    "scope = %(sc)s UNION SELECT next_node_id, %(sc)s AS scope, depth + 1 AS depth FROM (SELECT e.target_node_id AS "
    "next_node_id, f.depth FROM frontier f JOIN rozoravidu.edges e ON e.source_node_id = f.node_id AND e.scope = "
    "%(sc)s AND e.relationship = ANY(%(rels)s::text[]) WHERE f.depth < %(d)s LIMIT %(l)s) AS step) "
    f"SELECT {GROUP}, MIN(f.depth) AS depth FROM frontier f JOIN rozoravidu.nodes n ON n.node_id = f.node_id AND "
    f"n.scope = f.scope GROUP BY {GROUP} ORDER BY depth ASC, n.node_id ASC")
# SQLite: complete levels, the ordered list cut after max_depth x per_level_limit entries (?5), in one
# recursive statement (the engine walks level by level and stops once the cut is reached).
SQLITE_KHOP = (
    "WITH RECURSIVE frontier(node_id, scope, depth) AS (SELECT node_id, scope, 0 FROM rozoravidu_nodes WHERE "
    "node_id = ?1 AND scope = ?2 UNION SELECT e.target_node_id, ?2, f.depth + 1 FROM frontier f JOIN "
    "rozoravidu_edges e ON e.source_node_id = f.node_id AND e.scope = ?2 AND e.relationship IN (SELECT value FROM "
    "json_each(?3)) WHERE f.depth < ?4) "
    f"SELECT {GROUP}, MIN(f.depth) AS depth FROM frontier f JOIN rozoravidu_nodes n ON n.node_id = f.node_id AND "
    f"n.scope = f.scope GROUP BY {GROUP} ORDER BY depth ASC, n.node_id ASC LIMIT ?5")

AGGREGATE = ("SELECT metric_name, SUM(value), MIN(value), MAX(value), AVG(value), COUNT(*), COUNT(DISTINCT labels) "
             "FROM {t} WHERE tenant_id = {p} AND observed_at >= {p} AND observed_at < {p} GROUP BY metric_name")
DELETE = "DELETE FROM {t} WHERE tenant_id = {p} AND observed_at >= {p} AND observed_at < {p}"


def connect(dsn):
    if dsn.startswith("postgres"):
        import psycopg2
        conn = psycopg2.connect(dsn)
        conn.autocommit = True
        return conn, True
    import sqlite3
    return sqlite3.connect(dsn[len("sqlite:///"):], isolation_level=None, timeout=30), False


def load_graph(dsn, n_nodes, n_edges, seed=7):
    rng = random.Random(seed)
    nodes = [f"n{i:06d}" for i in range(n_nodes)]
    edges = [(str(uuid.UUID(int=rng.getrandbits(128))), rng.choice(nodes), rng.choice(nodes), rng.choice("rrrs"))
             for _ in range(n_edges)]
    conn, pg = connect(dsn)
    cur = conn.cursor()
    if pg:
        cur.execute("INSERT INTO rozoravidu.nodes (node_id, scope, node_type, attributes, updated_by, updated_at, "
                    "created_at) SELECT n, 'LOCAL', 'thing', '{\"w\": 1}', 'bench', %s, %s FROM unnest(%s::text[]) n",
                    (STAMP, STAMP, nodes))
        cur.execute("INSERT INTO rozoravidu.edges (edge_id, source_node_id, target_node_id, scope, relationship) "
                    "SELECT i::uuid, s, t, 'LOCAL', r FROM unnest(%s::text[], %s::text[], %s::text[], %s::text[]) "
                    "AS x(i, s, t, r)", tuple(list(c) for c in zip(*edges)))
        cur.execute("ANALYZE")
    else:
        cur.execute("BEGIN")
        cur.executemany("INSERT INTO rozoravidu_nodes (node_id, scope, node_type, attributes, updated_by, updated_at, "
                        "created_at) VALUES (?, 'LOCAL', 'thing', '{\"w\":1}', 'bench', ?, ?)",
                        [(n, STAMP, STAMP) for n in nodes])
        cur.executemany("INSERT INTO rozoravidu_edges (edge_id, source_node_id, target_node_id, scope, relationship) "
                        "VALUES (?, ?, ?, 'LOCAL', ?)", edges)
        cur.execute("COMMIT")
    conn.close()
    return nodes


def load_observations(dsn, n, tenant="bench", metrics=10, hour=6):
    rng = random.Random(11 if hour == 6 else hour)
    rows = []
    for i in range(n):
        sec = i * 21600 // n
        at = f"2024-05-01T{hour + sec // 3600:02d}:{sec // 60 % 60:02d}:{sec % 60:02d}.000000Z"
        rows.append((str(uuid.UUID(int=rng.getrandbits(128))), f"metric{i % metrics}", tenant,
                     float(rng.randrange(1000)), '{"host":"h%d"}' % (i % 8), at, "2024-05-03T00:00:00.000000Z"))
    conn, pg = connect(dsn)
    cur = conn.cursor()
    if pg:
        cols = [list(c) for c in zip(*rows)]
        cur.execute("INSERT INTO rozoravidu.telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, "
                    "observed_at, expires_at) SELECT * FROM unnest(%s::uuid[], %s::text[], %s::text[], "
                    "%s::float8[], %s::jsonb[], %s::timestamptz[], %s::timestamptz[])", cols)
        cur.execute("ANALYZE")
    else:
        cur.execute("BEGIN")
        cur.executemany("INSERT INTO rozoravidu_telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, "
                        "observed_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
        cur.execute("COMMIT")
    conn.close()


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return (time.perf_counter() - t0) * 1000, out


def traversal(eng, dsn, starts, depth, per_level, bare_starts):
    import json
    conn, pg = connect(dsn)
    cur = conn.cursor()
    cfg = json.dumps({"max_depth": depth, "edge_relationships": ["r"], "direction": "outgoing",
                      "per_level_limit": per_level})

    def bare(start):
        if pg:
            cur.execute(PG_KHOP, {"s": start, "sc": "LOCAL", "rels": ["r"], "d": depth, "l": per_level})
        else:
            cur.execute(SQLITE_KHOP, (start, "LOCAL", '["r"]', depth, depth * per_level))
        return cur.fetchall()

    ours, base = [], []
    eng.rozoravidu_traverse_k_hop(starts[0], "LOCAL", cfg)
    for i, s in enumerate(starts):
        ms, out = timed(lambda: eng.rozoravidu_traverse_k_hop(s, "LOCAL", cfg))
        ours.append(ms)
        if i >= bare_starts:
            continue
        ms, rows = timed(lambda: bare(s))
        base.append(ms)
        if not pg:  # PostgreSQL's cut levels may differ between runs
            assert [(e["node"]["node_id"], e["depth"]) for e in json.loads(out)] == [(r[0], r[-1]) for r in rows]
    conn.close()
    return statistics.median(ours), statistics.median(base)


def rollup(engine_factory, dsn_factory, n, repeat, metrics=10, earlier=False):
    """Median ms of the roll-up of one period and of its bare statements; with `earlier`, every metric
    also has a summary of the period before (rolled up just before, untimed), which each summary is
    linked from."""
    import json
    ours, base = [], []
    for r in range(repeat):
        dsn = dsn_factory(f"rollup_engine_{metrics}_{r}{'_earlier' if earlier else ''}")
        eng = engine_factory(dsn)
        load_observations(dsn, n, metrics=metrics)
        if earlier:
            load_observations(dsn, n, metrics=metrics, hour=0)
            eng.telemetry_consolidate_period(json.dumps({"tenant_id": "bench", "period_start": "2024-05-01T00:00:00Z",
                                                         "period_end": "2024-05-01T06:00:00Z", "locked_by": "bench"}))
        req = json.dumps({"tenant_id": "bench", "period_start": "2024-05-01T06:00:00Z",
                          "period_end": "2024-05-01T12:00:00Z", "locked_by": "bench"})
        ms, out = timed(lambda: eng.telemetry_consolidate_period(req))
        assert json.loads(out)["raw_metrics_deleted"] == n, out
        assert json.loads(out)["edges_created"] == (min(n, metrics) if earlier else 0), out
        ours.append(ms)
        del eng

        dsn = dsn_factory(f"rollup_bare_{metrics}_{r}")
        engine_factory(dsn)  # schema only
        load_observations(dsn, n, metrics=metrics)
        conn, pg = connect(dsn)
        cur = conn.cursor()
        p = "%s" if pg else "?"
        t = "rozoravidu.telemetry_metrics" if pg else "rozoravidu_telemetry_metrics"
        if pg:
            args = ("bench", "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z")
        else:
            args = ("bench", "2024-05-01T06:00:00.000000Z", "2024-05-01T12:00:00.000000Z")

        def bare():
            cur.execute(AGGREGATE.format(t=t, p=p), args)
            cur.fetchall()
            cur.execute(DELETE.format(t=t, p=p), args)
            return cur.rowcount

        ms, deleted = timed(bare)
        assert deleted == n, deleted
        base.append(ms)
        conn.close()
    return statistics.median(ours), statistics.median(base)


# The higher-tier statement of the roll-up as first written, for one tenant's
# basic summaries of one day.
PG_HIGHER = ("SELECT attributes->>'metric_name', SUM((attributes->>'sum')::float8), MIN((attributes->>'min')::float8), "
             "MAX((attributes->>'max')::float8), SUM((attributes->>'count')::bigint) FROM rozoravidu.nodes WHERE "
             "node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND consolidation_level = 'basic' AND "
             "attributes->>'tenant_id' = %s AND (attributes->>'period_start')::timestamptz >= %s AND "
             "(attributes->>'period_end')::timestamptz <= %s GROUP BY attributes->>'metric_name'")
SQLITE_HIGHER = ("SELECT json_extract(attributes, '$.metric_name'), SUM(json_extract(attributes, '$.sum')), "
                 "MIN(json_extract(attributes, '$.min')), MAX(json_extract(attributes, '$.max')), "
                 "SUM(json_extract(attributes, '$.count')) FROM rozoravidu_nodes WHERE node_type = 'tsdb_summary' "
                 "AND scope = 'ENVIRONMENT' AND consolidation_level = 'basic' AND json_extract(attributes, "
                 "'$.tenant_id') = ? AND json_extract(attributes, '$.period_start') >= ? AND "
                 "json_extract(attributes, '$.period_end') <= ? GROUP BY json_extract(attributes, '$.metric_name')")


def load_summaries(dsn, tenant, metrics, days):
    """Basic summaries of `tenant`, one per metric and day (4 hours each), as the roll-up writes them."""
    import json
    rows = []
    for d in range(days):
        start, end = f"2024-05-{d + 1:02d}T06:00:00Z", f"2024-05-{d + 1:02d}T10:00:00Z"
        for m in range(metrics):
            name = f"metric{m}"
            attrs = json.dumps({"metric_name": name, "tenant_id": tenant, "period_start": start, "period_end": end,
                                "sum": 3.0, "min": 1.0, "max": 2.0, "avg": 1.5, "count": 2,
                                "unique_label_combinations": 1, "consolidation_level": "basic"},
                               separators=(",", ":"))
            rows.append((f"tsdb:basic:{tenant}:{name}:{start[:19]}+00:00", attrs))
    insert_summaries(dsn, rows, analyse=True)


def insert_summaries(dsn, rows, analyse):
    """Inserts the (node_id, attributes) summary `rows`; then ANALYZE, or (`analyse` false) the table is
    kept without statistics."""
    conn, pg = connect(dsn)
    cur = conn.cursor()
    if pg:
        if not analyse:
            cur.execute("ALTER TABLE rozoravidu.nodes SET (autovacuum_enabled = false)")
        cur.execute("INSERT INTO rozoravidu.nodes (node_id, scope, node_type, attributes, updated_by, updated_at, "
                    "consolidation_level) SELECT i, 'ENVIRONMENT', 'tsdb_summary', a::jsonb, 'bench', %s, 'basic' "
                    "FROM unnest(%s::text[], %s::text[]) AS x(i, a)", (STAMP, [r[0] for r in rows],
                                                                       [r[1] for r in rows]))
    else:
        cur.execute("BEGIN")
        cur.executemany("INSERT INTO rozoravidu_nodes (node_id, scope, node_type, attributes, updated_by, "
                        "updated_at, consolidation_level) VALUES (?, 'ENVIRONMENT', 'tsdb_summary', ?, 'bench', ?, "
                        "'basic')", [(i, a, STAMP) for i, a in rows])
        cur.execute("COMMIT")
    if analyse:
        cur.execute("ANALYZE")
    conn.close()


def daily_beside_neighbours(engine_factory, dsn_factory, neighbours, repeat):
    """Median ms of one tenant's daily roll-up of one metric (one per day, `repeat` days) and of the bare
    higher-tier statement, while another tenant holds `neighbours` basic summaries over the same days."""
    dsn = dsn_factory(f"daily_{neighbours}")
    eng = engine_factory(dsn)
    load_summaries(dsn, "mine", 1, repeat)
    if neighbours:
        load_summaries(dsn, "other", max(1, neighbours // repeat), repeat)
    conn, pg = connect(dsn)
    cur = conn.cursor()
    days = [(f"2024-05-{d + 1:02d}T00:00:00Z", f"2024-05-{d + 2:02d}T00:00:00Z") for d in range(repeat)]
    figures = daily_rollups(eng, cur, pg, days, 2)
    conn.close()
    del eng
    return figures


def daily_wide(engine_factory, dsn_factory, metrics):
    """Ms of one tenant's daily roll-up of one day holding one basic summary of each of `metrics` metrics,
    and of the bare higher-tier statement."""
    import json
    dsn = dsn_factory(f"wide_{metrics}")
    eng = engine_factory(dsn)
    load_summaries(dsn, "mine", metrics, 1)
    conn, pg = connect(dsn)
    cur = conn.cursor()
    start, end = "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"
    base, rows = timed(lambda: (cur.execute(PG_HIGHER if pg else SQLITE_HIGHER, ("mine", start, end)),
                                cur.fetchall())[1])
    assert len(rows) == metrics, len(rows)
    req = json.dumps({"tenant_id": "mine", "period_start": start, "period_end": end, "locked_by": "bench",
                      "level": "daily"})
    ours, out = timed(lambda: eng.telemetry_consolidate_period(req))
    assert json.loads(out)["summaries_written"] == metrics, out
    conn.close()
    del eng
    return ours, base


def daily_rollups(eng, cur, pg, days, consolidated):
    """Median ms of the tenant "mine"'s daily roll-ups of the (start, end) `days`, each of one metric and
    `consolidated` observations, and of the bare higher-tier statement of each."""
    import json
    ours, base = [], []
    for start, end in days:
        req = json.dumps({"tenant_id": "mine", "period_start": start, "period_end": end, "locked_by": "bench",
                          "level": "daily"})
        ms, out = timed(lambda: eng.telemetry_consolidate_period(req))
        assert json.loads(out)["metrics_consolidated"] == consolidated, out
        ours.append(ms)
        ms, rows = timed(lambda: (cur.execute(PG_HIGHER if pg else SQLITE_HIGHER, ("mine", start, end)),
                                  cur.fetchall())[1])
        assert len(rows) == 1, rows
        base.append(ms)
    return statistics.median(ours), statistics.median(base)


def load_history(dsn, tenant, days):
    """Hourly basic summaries of one metric of `tenant` over `days` days from 2023-01-01, without ANALYZE."""
    import datetime
    import json
    first = datetime.datetime(2023, 1, 1)
    rows = []
    for h in range(days * 24):
        start = (first + datetime.timedelta(hours=h)).strftime("%Y-%m-%dT%H:%M:%SZ")
        end = (first + datetime.timedelta(hours=h + 1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        attrs = json.dumps({"metric_name": "metric0", "tenant_id": tenant, "period_start": start, "period_end": end,
                            "sum": 3.0, "min": 1.0, "max": 2.0, "avg": 1.5, "count": 2,
                            "unique_label_combinations": 1, "consolidation_level": "basic"}, separators=(",", ":"))
        rows.append((f"tsdb:basic:{tenant}:metric0:{start[:19]}+00:00", attrs))
    insert_summaries(dsn, rows, analyse=False)


def daily_with_history(engine_factory, dsn_factory, days, repeat):
    """Median ms of one tenant's daily roll-up of one metric (one per day, `repeat` days from the middle of
    its history) and of the bare higher-tier statement, over `days` days of its hourly summaries: first on
    the fresh table, then after ANALYZE."""
    import datetime
    dsn = dsn_factory(f"history_{days}")
    eng = engine_factory(dsn)
    load_history(dsn, "mine", days)
    conn, pg = connect(dsn)
    cur = conn.cursor()
    figures = []
    for analysed in (False, True):
        if analysed:
            cur.execute("ANALYZE")
        first = datetime.datetime(2023, 1, 1) + datetime.timedelta(days=days // 2 + (repeat if analysed else 0))
        window = [first + datetime.timedelta(days=d + i) for d in range(repeat) for i in (0, 1)]
        text = [t.strftime("%Y-%m-%dT%H:%M:%SZ") for t in window]
        figures.append(daily_rollups(eng, cur, pg, list(zip(text[0::2], text[1::2])), 48))
    conn.close()
    del eng
    return figures


def report(label, ours, base):
    print(f"  {label:<46} engine {ours:9.2f} ms   bare {base:9.2f} ms   engine/bare = {ours / base:5.2f}")


def run_backend(name, engine_factory, dsn_factory, args):
    print(name)
    for n in args.metrics:
        ours, base = rollup(engine_factory, dsn_factory, n, 1, metrics=n)
        report(f"roll-up of one period, {n} metric names", ours, base)
    for n in args.metrics:
        ours, base = rollup(engine_factory, dsn_factory, n, 1, metrics=n, earlier=True)
        report(f"next period, {n} names with earlier summaries", ours, base)
    for others in (0, args.neighbours):
        ours, base = daily_beside_neighbours(engine_factory, dsn_factory, others, args.repeat)
        report(f"daily roll-up, other tenant's summaries {others}", ours, base)
    for n in args.wide:
        ours, base = daily_wide(engine_factory, dsn_factory, n)
        report(f"daily roll-up of one day, {n} metrics", ours, base)
    for label, (ours, base) in zip(("fresh", "analysed"),
                                   daily_with_history(engine_factory, dsn_factory, args.history, args.repeat)):
        report(f"daily roll-up, {args.history} days of history, {label}", ours, base)
    if args.skip_graph:
        return
    for n_nodes, n_edges in [(1000, 10_000), (10_000, 100_000)]:
        dsn = dsn_factory(f"graph_{n_edges}")
        eng = engine_factory(dsn)
        nodes = load_graph(dsn, n_nodes, n_edges)
        starts = random.Random(3).sample(nodes, args.starts)
        for depth, per_level in ((16, 10), (3, 10), (3, 1024)):
            # The SQLite statement walks every level in full (seconds at depth 16): a few starts suffice.
            bare_starts = args.starts if name == "postgres" or depth < 16 else min(args.starts, 3)
            ours, base = traversal(eng, dsn, starts, depth, per_level, bare_starts)
            report(f"k-hop depth {depth}, {n_edges} edges, per_level_limit {per_level}", ours, base)
        del eng
    ours, base = rollup(engine_factory, dsn_factory, args.observations, args.repeat)
    report(f"roll-up of {args.observations} observations", ours, base)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--backend", choices=["both", "sqlite", "postgres"], default="both")
    ap.add_argument("--starts", type=int, default=25, help="traversal start nodes (median reported)")
    ap.add_argument("--observations", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5, help="roll-up runs (median reported)")
    ap.add_argument("--metrics", type=lambda t: [int(x) for x in t.split(",")], default=[1000, 10_000, 100_000],
                    help="distinct metric names of the one-hour roll-ups")
    ap.add_argument("--wide", type=lambda t: [int(x) for x in t.split(",")], default=[1000, 10_000],
                    help="metrics of one day's daily roll-up")
    ap.add_argument("--neighbours", type=int, default=100_000, help="another tenant's basic summaries")
    ap.add_argument("--history", type=int, default=1000, help="days of one tenant's hourly summaries")
    ap.add_argument("--skip-graph", action="store_true", help="telemetry roll-ups only")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="orvan-bench-")
    os.environ["ORVAN_DATA_DIR"] = os.path.join(work, "data")
    os.makedirs(os.environ["ORVAN_DATA_DIR"])
    import orvan_persist
    print(f"orvan_persist {orvan_persist.__version__}")
    pg_dir = None
    try:
        if args.backend in ("both", "sqlite"):
            run_backend("sqlite", lambda dsn: orvan_persist.Engine(dsn, "bench-key"),
                        lambda name: "sqlite:///" + os.path.join(work, name + ".db"), args)
        if args.backend in ("both", "postgres"):
            admin, pg_dir = pg_cluster()
            run_backend("postgres", lambda dsn: orvan_persist.Engine(dsn, "bench-key", pqc_sweep_on_init=False),
                        lambda name: pg_fresh_db(admin, name), args)
    finally:
        pg_stop(pg_dir)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
