"""Graph traversal and telemetry roll-up, beside the bare statements.

For each backend (an SQLite file, and PostgreSQL on a throwaway loopback
cluster) on the same data in the same run:
  - k-hop traversal (outgoing; depth 16 and 3 with per_level_limit 10, depth 3
    with 1024) over random graphs of 10^4 and 10^5 edges through rozoravidu_traverse_k_hop, beside one recursive
    statement with the same result run bare through sqlite3 / psycopg2 (rows fetched, not decoded). On SQLite
    the target is under 50 ms at 10^5 edges with per_level_limit 10;
  - the roll-up of 10^5 observations (10 metrics, one period) through
    telemetry_consolidate_period, beside the bare aggregate and delete of the
    same rows.

    python3 bench/bench_graph_telemetry.py [--backend both|sqlite|postgres] [--starts 25] [--repeat 3]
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


def load_observations(dsn, n, tenant="bench"):
    rng = random.Random(11)
    rows = []
    for i in range(n):
        sec = i * 21600 // n
        at = f"2024-05-01T{6 + sec // 3600:02d}:{sec // 60 % 60:02d}:{sec % 60:02d}.000000Z"
        rows.append((str(uuid.UUID(int=rng.getrandbits(128))), f"metric{i % 10}", tenant, float(rng.randrange(1000)),
                     '{"host":"h%d"}' % (i % 8), at, "2024-05-03T00:00:00.000000Z"))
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


def rollup(engine_factory, dsn_factory, n, repeat):
    import json
    ours, base = [], []
    for r in range(repeat):
        dsn = dsn_factory(f"rollup_engine_{r}")
        eng = engine_factory(dsn)
        load_observations(dsn, n)
        req = json.dumps({"tenant_id": "bench", "period_start": "2024-05-01T06:00:00Z",
                          "period_end": "2024-05-01T12:00:00Z", "locked_by": "bench"})
        ms, out = timed(lambda: eng.telemetry_consolidate_period(req))
        assert json.loads(out)["raw_metrics_deleted"] == n, out
        ours.append(ms)
        del eng

        dsn = dsn_factory(f"rollup_bare_{r}")
        engine_factory(dsn)  # schema only
        load_observations(dsn, n)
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


def report(label, ours, base):
    print(f"  {label:<46} engine {ours:9.2f} ms   bare {base:9.2f} ms   engine/bare = {ours / base:5.2f}")


def run_backend(name, engine_factory, dsn_factory, args):
    print(name)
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
