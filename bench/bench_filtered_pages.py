"""Filtered first pages of the keyset listings at 10^5 rows, beside other builds.

Each listed table (votes, contributions, graph nodes, audit entries,
incidents) gets --keys keys of --per-key rows in every filtered column (10 of
10,000) and one key of 3 rows, at distinct instants in no order (a column of
a few allowed values, such as a state, spreads its rows over those values
instead). The rows are put in place with plain SQL in a new store the build
measured made (its own schema and migrations), so that seeding signs
nothing. On SQLite the engine then opens the store again, gathering its
planner statistics as it does at every open; on PostgreSQL the listings run
on the new store (no statistics) and again after ANALYZE.

Each filtered listing then asks the engine for the first page (limit 100)
of the key of 3 rows and of a key of many rows, and each listing for its
unfiltered first page. Printed: per build, the median of --calls calls of
each, over --rounds rounds, the builds alternating within a round.

    python3 bench/bench_filtered_pages.py [--keys 10] [--per-key 10000] [--calls 9] [--rounds 3]
        [--backend both|postgres|sqlite] [--baseline LABEL=PYTHON ...]
"""
import argparse
import datetime
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402

FEW = 3
TYPES = ["proposal", "deferral_request", "deferral_response", "expertise_attestation", "moderation_event",
         "reconsideration_request"]
RARE_TYPE = "wa_candidacy"
ACTIONS = ["handler_action_speak", "handler_action_memorize", "handler_action_recall", "handler_action_forget",
           "handler_action_tool", "handler_action_defer", "handler_action_reject", "handler_action_ponder",
           "handler_action_observe", "handler_action_task_complete", "system_event", "security_event"]
RARE_ACTION = "trust_revoked"
STATES, RARE_STATE = ["open", "investigating", "closed", "recurring"], "resolved"
SEVERITIES, RARE_SEVERITY = ["info", "warning", "error", "low", "medium", "high"], "critical"

# listing: (engine method, filter of the key of 3 rows, filter of a key of many, unfiltered)
# "{c}" stands for a contribution's id.
LISTINGS = {
    "votes of a contribution": ("diruvazez_list_votes", {"contribution_id": "{rare}"}, {"contribution_id": "{c0}"}),
    "votes of a voter": ("diruvazez_list_votes", {"voter_id": "voter-rare"}, {"voter_id": "voter0"}),
    "votes of a domain": ("diruvazez_list_votes", {"domain": "domain-rare"}, {"domain": "domain0"}),
    "votes of a cell": ("diruvazez_list_votes", {"domain": "domain-rare", "language": "en"},
                        {"domain": "domain0", "language": "en"}),
    "votes": ("diruvazez_list_votes", None, {}),
    "contributions of an author": ("diruvazez_list_contributions", {"author_id": "author-rare"},
                                   {"author_id": "author0"}),
    "contributions of a type": ("diruvazez_list_contributions", {"contribution_type": RARE_TYPE},
                                {"contribution_type": TYPES[0]}),
    "contributions of a domain": ("diruvazez_list_contributions", {"domain": "domain-rare"}, {"domain": "domain0"}),
    "contributions of a cell": ("diruvazez_list_contributions", {"domain": "domain-rare", "language": "en"},
                                {"domain": "domain0", "language": "en"}),
    "contributions": ("diruvazez_list_contributions", None, {}),
    "nodes of a type": ("rozoravidu_query_nodes", {"scope": "LOCAL", "node_type": "type-rare"},
                        {"scope": "LOCAL", "node_type": "type0"}),
    "nodes of a scope": ("rozoravidu_query_nodes", None, {"scope": "LOCAL"}),
    "audit of an actor": ("audit_list_entries", {"tenant_id": "t1", "actor_id": "actor-rare"},
                          {"tenant_id": "t1", "actor_id": "actor0"}),
    "audit of an action": ("audit_list_entries", {"tenant_id": "t1", "action_type": RARE_ACTION},
                           {"tenant_id": "t1", "action_type": ACTIONS[0]}),
    "audit of a subject": ("audit_list_entries",
                           {"tenant_id": "t1", "subject_kind": "kind-rare", "subject_id": "subject-rare"},
                           {"tenant_id": "t1", "subject_kind": "kind0", "subject_id": "subject0"}),
    "audit of a subject kind": ("audit_list_entries", {"tenant_id": "t1", "subject_kind": "kind-rare"},
                                {"tenant_id": "t1", "subject_kind": "kind0"}),
    "audit of a tenant": ("audit_list_entries", None, {"tenant_id": "t1"}),
    "incidents of a state": ("incident_list", {"tenant_id": "t1", "state": RARE_STATE},
                             {"tenant_id": "t1", "state": STATES[0]}),
    "incidents of a severity": ("incident_list", {"tenant_id": "t1", "severity": RARE_SEVERITY},
                                {"tenant_id": "t1", "severity": SEVERITIES[0]}),
    "incidents of a category": ("incident_list", {"tenant_id": "t1", "category": "category-rare"},
                                {"tenant_id": "t1", "category": "category0"}),
    "incidents of a tenant": ("incident_list", None, {"tenant_id": "t1"}),
}


def seed(dsn, keys, per_key):
    """The rows of every listed table; returns the contribution ids voted on
    (the first keys' and, last, the rare one's)."""
    pg = dsn.startswith("postgres")
    many = keys * per_key
    n = many + FEW
    rnd = random.Random(61)
    order = list(range(n))
    rnd.shuffle(order)
    start = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    at = [start + datetime.timedelta(microseconds=37 * k) for k in order]
    if not pg:
        at = [t.strftime("%Y-%m-%dT%H:%M:%S.%fZ") for t in at]

    def keyed(prefix):
        return [f"{prefix}{i % keys}" for i in range(many)] + [f"{prefix}-rare"] * FEW

    def among(choices, rare):
        return [choices[i % len(choices)] for i in range(many)] + [rare] * FEW

    def ids():
        return [str(uuid.UUID(int=rnd.getrandbits(128), version=4)) for _ in range(n)]

    cids = ids()
    voted = [cids[i % keys] for i in range(many)] + [cids[-1]] * FEW
    domains = keyed("domain")
    tables = {
        "diruvazez.contributions": (
            "contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, submitted_at, "
            "signature, signing_key_id, persist_row_hash",
            [(cids[i], t, domains[i], "en", "guideline", a, "{}", at[i], "s", "k", "h")
             for i, (t, a) in enumerate(zip(among(TYPES, RARE_TYPE), keyed("author")))]),
        "diruvazez.votes": (
            "vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature, signing_key_id, "
            "persist_row_hash",
            [(v, voted[i], voter, domains[i], "en", "{}", at[i], "s", "k", "h")
             for i, (v, voter) in enumerate(zip(ids(), keyed("voter")))]),
        "rozoravidu.nodes": (
            "node_id, scope, node_type, attributes, updated_by, updated_at, created_at",
            [(node, "LOCAL", t, "{}", "u", at[i], at[i]) for i, (node, t) in enumerate(zip(ids(), keyed("type")))]),
        "rozerivir.audit_log": (
            "entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, "
            "prev_hash, entry_hash, recorded_at, signature, signing_key_id, persist_row_hash",
            [(e, i + 1, "t1", actor, action, kind, subject, "{}", b"\0", b"\0", at[i], "s", "k", "h")
             for i, (e, actor, action, kind, subject) in enumerate(zip(
                 ids(), keyed("actor"), among(ACTIONS, RARE_ACTION), keyed("kind"), keyed("subject")))]),
        "rozerivir.incident_records": (
            "incident_id, tenant_id, severity, category, title, state, first_seen_at, last_seen_at, "
            "persist_row_hash",
            [(inc, "t1", sev, cat, "x", state, at[i], at[i], "h")
             for i, (inc, sev, cat, state) in enumerate(zip(
                 ids(), among(SEVERITIES, RARE_SEVERITY), keyed("category"), among(STATES, RARE_STATE)))]),
    }
    if pg:
        import psycopg2
        import psycopg2.extras
        con = psycopg2.connect(dsn)
        con.autocommit = True
        with con.cursor() as cur:
            for table, (columns, rows) in tables.items():
                cur.execute(f"ALTER TABLE {table} SET (autovacuum_enabled = false)")
                psycopg2.extras.execute_values(cur, f"INSERT INTO {table} ({columns}) VALUES %s", rows,
                                               page_size=5_000)
        con.close()
    else:
        import sqlite3
        con = sqlite3.connect(dsn[len("sqlite:///"):], isolation_level=None)
        con.execute("BEGIN")
        for table, (columns, rows) in tables.items():
            marks = ", ".join("?" * len(rows[0]))
            con.executemany(f"INSERT INTO {table.replace('.', '_')} ({columns}) VALUES ({marks})", rows)
        con.execute("COMMIT")
        con.close()
    return {"rare": cids[-1], "c0": cids[0]}


def child(args):
    import orvan_persist as o

    work = tempfile.mkdtemp(prefix="orvan-bench-filtered-")
    dsn = args.dsn or f"sqlite:///{work}/store.db"
    try:
        o.Engine(dsn, "bench", pqc_sweep_on_init=False)  # the schema of this build
        contributions = seed(dsn, args.n, int(args.record))
        e = o.Engine(dsn, "bench", pqc_sweep_on_init=False)  # on SQLite it gathers the statistics

        def page(method, filt):
            text = json.dumps(filt).replace("{rare}", contributions["rare"]).replace("{c0}", contributions["c0"])
            times = []
            for _ in range(args.calls):
                t = time.perf_counter()
                got = json.loads(getattr(e, method)(text, None, 100))
                times.append(time.perf_counter() - t)
            return statistics.median(times), len(got["items"])

        out = {}
        for stats in ["new store", "after ANALYZE"] if args.dsn else ["engine's statistics"]:
            if stats == "after ANALYZE":
                import psycopg2
                con = psycopg2.connect(args.dsn)
                con.autocommit = True
                con.cursor().execute("ANALYZE")
                con.close()
            for name, (method, rare, common) in LISTINGS.items():
                for key, filt in (("3 rows", rare), ("many rows", common)):
                    if filt is None:
                        continue
                    secs, items = page(method, filt)
                    assert items == (FEW if key == "3 rows" else 100), (name, key, items)
                    out[f"{stats}|{name}|{key if rare else 'unfiltered'}"] = secs
        print(json.dumps(out))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=10, help="keys of many rows in each filtered column")
    ap.add_argument("--per-key", type=int, default=10_000)
    ap.add_argument("--calls", type=int, default=9, help="calls of each page per round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--backend", choices=("both", "postgres", "sqlite"), default="both")
    bc.add_build_arguments(ap)
    args = ap.parse_args()
    if args.child:
        return child(args)
    backends = ["postgres", "sqlite"] if args.backend == "both" else [args.backend]
    admin, pg_dir = bc.pg_cluster() if "postgres" in backends else (None, None)
    all_builds = bc.builds(args)
    script = os.path.abspath(__file__)
    results = {}
    try:
        for r in range(args.rounds):
            for backend in backends:
                for label, python in bc.builds_in_turn(all_builds, r):
                    got = bc.measure_on_new_store(python, script, admin if backend == "postgres" else None,
                                                  "bench_filtered", "--n", str(args.keys), "--record",
                                                  str(args.per_key), "--calls", str(args.calls))
                    for what, secs in got.items():
                        results.setdefault((backend, *what.split("|")), {}).setdefault(label, []).append(secs)
    finally:
        bc.pg_stop(pg_dir)
    labels = [label for label, _ in all_builds]
    print(f"{args.keys} keys of {args.per_key:,} rows and one of {FEW} in each filtered column "
          f"({args.keys * args.per_key + FEW:,} rows a table); first page of 100, median of {args.calls} calls "
          f"in each of {args.rounds} rounds (ms)")
    print(f"{'backend':9} {'statistics':20} {'listing':28} {'key':11}" + "".join(f"{label:>14}" for label in labels))
    for (backend, stats, name, key), by_label in results.items():
        print(f"{backend:9} {stats:20} {name:28} {key:11}" +
              "".join(f"{statistics.median(by_label[label]) * 1000:14.2f}" for label in labels))


if __name__ == "__main__":
    main()
