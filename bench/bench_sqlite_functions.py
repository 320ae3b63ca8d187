"""Cost of the engine's SQLite functions that read whole texts (orvan_like,
orvan_json_strings), beside SQLite's own LIKE and json_each in the same run.

Printed, on one SQLite store:
  - list_trust_grants with a scope_prefix that no scope starts with, over
    --grants grants, for several prefix lengths: the engine's call, and the
    same statement with SQLite's own LIKE through Python's sqlite3 (which
    refuses a pattern over 50,000 bytes);
  - incident_record whose keys no open incident holds (the dedup probe reads
    every open incident of the tenant and category, then inserts), with 1 and
    32 keys, over 500, 2,000 and 8,000 open incidents of --stored-keys keys
    each: the engine's call, and its probe through SQLite's own json_each,
    joined key to key as it once was and with the caller's keys in an IN
    list as the engine's probe has them now;
  - incident_list with has_correlation_keys naming 1, 8 and 32 keys that
    every incident of the tenant holds and then one that none holds (so
    nothing is listed and every key is tested on every row), over 2,000
    incidents of 32 keys: the engine's call, and the predicate per key
    through SQLite's own json_each.

Each figure is the median of --runs calls, in milliseconds.

    python3 bench/bench_sqlite_functions.py [--grants 10000] [--stored-keys 32] [--runs 5] [--parts grants,...]
"""
import argparse
import json
import shutil
import sqlite3
import statistics
import tempfile
import time
import uuid

import orvan_persist as o

GRANT_COLUMNS = ("grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, "
                 "revoked_by, chain_event_id, chain_event_hash, tenant_id")
NATIVE_LIST = (f"SELECT {GRANT_COLUMNS} FROM federation_trust_grants WHERE scope LIKE ?1 AND revoked_at IS NULL "
               "AND (expires_at IS NULL OR expires_at > ?2) ORDER BY granted_at DESC, grant_id")
PROBE_HEAD = ("SELECT incident_id FROM rozerivir_incident_records ir WHERE ir.tenant_id = ?1 AND ir.category = ?2 "
              "AND ir.state IN ('open', 'investigating', 'recurring') AND ir.state IN ('open', 'investigating') "
              "AND EXISTS ( ")
PROBE_TAIL = " ) ORDER BY julianday(ir.last_seen_at) DESC, replace(ir.last_seen_at, ' ', 'T') DESC LIMIT 1"
NATIVE_PROBES = {
    "json_each join": PROBE_HEAD + ("SELECT 1 FROM json_each(ir.correlation_keys) AS existing_key JOIN "
                                    "json_each(?3) AS new_key ON existing_key.value = new_key.value") + PROBE_TAIL,
    "json_each IN": PROBE_HEAD + ("SELECT 1 FROM json_each(ir.correlation_keys) AS existing_key WHERE "
                                  "existing_key.value IN (SELECT value FROM json_each(?3))") + PROBE_TAIL,
}
NOW = "2030-01-01T00:00:00.000000Z"


def median_ms(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def seed_grants(db, n):
    db.execute("BEGIN")
    db.executemany(
        f"INSERT INTO federation_trust_grants ({GRANT_COLUMNS}) VALUES (?, 'grantee', 'granter', 'technical', ?, "
        "'2026-01-01T00:00:00.000000Z', NULL, NULL, NULL, ?, x'00', 't1')",
        ((str(uuid.UUID(int=i)), f"scope/{i % 97}/item-{i}", i) for i in range(n)))
    db.execute("COMMIT")


def bench_grants(eng, db, args):
    print(f"list_trust_grants, scope_prefix that no scope starts with, {args.grants} grants (ms)")
    print(f"{'prefix bytes':>14} {'engine':>10} {'SQLite LIKE':>12}")
    for size in (1_000, 49_990, 1_000_000, 4_000_000):
        prefix = "scope/" + "x" * size
        filt = json.dumps({"scope_prefix": prefix})
        ours = median_ms(lambda: eng.list_trust_grants(filt), args.runs)
        try:
            native = f"{median_ms(lambda: db.execute(NATIVE_LIST, (prefix + '%', NOW)).fetchall(), args.runs):12.2f}"
        except sqlite3.Error as e:
            native = f"{'refused':>12}  ({e})"
        print(f"{size:>14,} {ours:10.2f} {native}")


def incident(keys):
    return json.dumps({
        "incident_id": str(uuid.uuid4()), "tenant_id": "t1", "severity": "high", "category": "svc",
        "title": "down", "correlation_keys": keys, "state": "open",
        "first_seen_at": "2024-01-15T10:00:00Z", "last_seen_at": "2024-01-15T10:00:00Z", "occurrences": 1})


def seed_incidents(db, start, stop, stored_keys):
    db.execute("BEGIN")
    db.executemany(
        "INSERT INTO rozerivir_incident_records (incident_id, tenant_id, severity, category, title, "
        "correlation_keys, state, first_seen_at, last_seen_at, occurrences, persist_row_hash) VALUES "
        "(?, 't1', 'high', 'svc', 'down', ?, 'open', '2024-01-15T10:00:00.000000Z', "
        "'2024-01-15T10:00:00.000000Z', 1, ?)",
        ((f"stored-{i}", json.dumps([f"host:{i}-{k}" for k in range(stored_keys)]), f"stored-{i}")
         for i in range(start, stop)))
    db.execute("COMMIT")


def bench_incidents(eng, db, args):
    print(f"\nincident_record, keys that no open incident holds, {args.stored_keys} keys per stored incident (ms)")
    names = list(NATIVE_PROBES)
    print(f"{'open':>6} {'keys':>5} {'engine':>10} " + " ".join(f"{n:>15}" for n in names))
    seeded = 0
    calls = 0
    for open_count in (500, 2_000, 8_000):
        seed_incidents(db, seeded, open_count, args.stored_keys)
        seeded = open_count
        for n_keys in (1, 32):
            def record():
                nonlocal calls
                calls += 1
                eng.incident_record(incident([f"new:{calls}-{k}" for k in range(n_keys)]))
            ours = median_ms(record, args.runs)
            wanted = json.dumps([f"none:{k}" for k in range(n_keys)])
            native = [median_ms(lambda: db.execute(sql, ("t1", "svc", wanted)).fetchall(), args.runs)
                      for sql in NATIVE_PROBES.values()]
            print(f"{open_count:>6} {n_keys:>5} {ours:10.2f} " + " ".join(f"{v:15.2f}" for v in native))


def bench_listing(eng, db, args):
    n = 2_000
    common = [f"common-{k}" for k in range(32)]
    db.execute("BEGIN")
    db.executemany(
        "INSERT INTO rozerivir_incident_records (incident_id, tenant_id, severity, category, title, "
        "correlation_keys, state, first_seen_at, last_seen_at, occurrences, persist_row_hash) VALUES "
        "(?, 't2', 'high', 'svc', 'down', ?, 'open', '2024-01-15T10:00:00.000000Z', "
        "'2024-01-15T10:00:00.000000Z', 1, ?)",
        ((f"listed-{i}", json.dumps(common), f"listed-{i}") for i in range(n)))
    db.execute("COMMIT")
    print(f"\nincident_list, has_correlation_keys held by all {n} incidents of the tenant, then one held by none (ms)")
    print(f"{'keys':>6} {'engine':>10} {'json_each per key':>18}")
    for held in (1, 8, 32):
        keys = common[:held] + ["missing"]
        filt = json.dumps({"tenant_id": "t2", "has_correlation_keys": keys})
        ours = median_ms(lambda: eng.incident_list(filt, None, 100), args.runs)
        sql = ("SELECT incident_id FROM rozerivir_incident_records WHERE tenant_id = 't2' AND " +
               " AND ".join("EXISTS (SELECT 1 FROM json_each(correlation_keys) WHERE value = ?)" for _ in keys) +
               " ORDER BY first_seen_at DESC, incident_id DESC LIMIT 100")
        native = median_ms(lambda: db.execute(sql, keys).fetchall(), args.runs)
        print(f"{len(keys):>6} {ours:10.2f} {native:18.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--grants", type=int, default=10_000)
    ap.add_argument("--stored-keys", type=int, default=32)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--parts", default="grants,incidents,listing", help="comma-separated: grants, incidents, listing")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-sqlite-fns-")
    try:
        path = f"{tmp}/store.db"
        eng = o.Engine(f"sqlite:///{path}", "bench", pqc_sweep_on_init=False)
        db = sqlite3.connect(path, isolation_level=None, timeout=60)
        print(f"SQLite {sqlite3.sqlite_version} (Python's sqlite3)\n")
        parts = args.parts.split(",")
        if "grants" in parts:
            seed_grants(db, args.grants)
            bench_grants(eng, db, args)
        if "incidents" in parts:
            bench_incidents(eng, db, args)
        if "listing" in parts:
            bench_listing(eng, db, args)
        db.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
