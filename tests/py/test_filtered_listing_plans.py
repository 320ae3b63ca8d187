"""A filtered page of a keyset listing is read through an index on its
filter, on a store where one key holds a few rows beside keys of many.

Each table gets 3 keys of 7,000 rows and one key of 3 rows, at instants in
no order, put in place with plain SQL next to the engine (which made the
schema). Every filtered listing's statement, as the engine forms it, is then
planned for the key of 3 rows: without planner statistics, and with them
(on SQLite those the engine gathers when it opens the store, on PostgreSQL
after ANALYZE). The plan must search an index on the filter's columns, not
walk the listing's order index testing every row against the filter; on
SQLite, where the filter's index also holds the page order, without sorting
the rows it found. The engine's own listing then returns the 3 rows."""
import datetime
import json
import random
import sqlite3
import uuid

import orvan_persist as o
import rawdb

KEYS, PER_KEY, FEW = 3, 7_000, 3
N = KEYS * PER_KEY + FEW
SEED = 61
START = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)


def keyed(prefix):
    """The key of each row: KEYS keys of PER_KEY rows, then FEW rows of the rare key."""
    return [f"{prefix}{i % KEYS}" for i in range(KEYS * PER_KEY)] + [f"{prefix}-rare"] * FEW


def among(values, rare):
    """A column of a few allowed values: the common ones in turn, then FEW rows of the rare one."""
    return [values[i % len(values)] for i in range(KEYS * PER_KEY)] + [rare] * FEW


def instants():
    """Distinct instants, in an order that has nothing to do with the keys."""
    order = list(range(N))
    random.Random(SEED).shuffle(order)
    return [START + datetime.timedelta(microseconds=37 * k) for k in order]


def ids(salt):
    rnd = random.Random(f"{SEED}-{salt}")
    return [str(uuid.UUID(int=rnd.getrandbits(128), version=4)) for _ in range(N)]


ACTIONS, RARE_ACTION = ["handler_action_speak", "handler_action_tool", "system_event"], "trust_revoked"


def seed(dsn):
    """The skewed rows of every table listed; returns the rare contribution's id."""
    pg = dsn.startswith("postgres")
    conn, _ = rawdb.connect(dsn)
    at = instants()
    text = (lambda t: t) if pg else (lambda t: t.strftime("%Y-%m-%dT%H:%M:%S.%fZ"))
    tables = {
        "diruvazez.contributions": "contribution_id, contribution_type, domain, language, subject_kind, author_id, "
                                   "payload, submitted_at, signature, signing_key_id, persist_row_hash",
        "diruvazez.votes": "vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature, "
                           "signing_key_id, persist_row_hash",
        "rozoravidu.nodes": "node_id, scope, node_type, attributes, updated_by, updated_at, created_at",
        "rozerivir.audit_log": "entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, "
                               "subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
                               "persist_row_hash",
        "rozerivir.incident_records": "incident_id, tenant_id, severity, category, title, state, first_seen_at, "
                                      "last_seen_at, persist_row_hash",
    }
    cids = ids("contributions")
    domains, types, kinds = keyed("domain"), keyed("type"), keyed("kind")
    contribution_types = among(["proposal", "deferral_request"], "wa_candidacy")
    voted = among(cids[:KEYS], cids[-1])
    actions = among(ACTIONS, RARE_ACTION)
    states = among(["open", "investigating"], "resolved")
    severities = among(["low", "medium"], "critical")
    rows = {
        "diruvazez.contributions": [
            (cids[i], contribution_types[i], domains[i], "en", "guideline", a, "{}", text(at[i]), "s", "k", "h")
            for i, a in enumerate(keyed("author"))],
        "diruvazez.votes": [
            (v, voted[i], voter, domains[i], "en", "{}", text(at[i]), "s", "k", "h")
            for i, (v, voter) in enumerate(zip(ids("votes"), keyed("voter")))],
        "rozoravidu.nodes": [
            (n, "LOCAL", types[i], "{}", "u", text(at[i]), text(at[i])) for i, n in enumerate(ids("nodes"))],
        "rozerivir.audit_log": [
            (e, i + 1, "t1", actor, actions[i], kinds[i], s, "{}", b"\0", b"\0", text(at[i]), "s", "k", "h")
            for i, (e, actor, s) in enumerate(zip(ids("audit"), keyed("actor"), keyed("subject")))],
        "rozerivir.incident_records": [
            (n, "t1", severities[i], c, "x", states[i], text(at[i]), text(at[i]), "h")
            for i, (n, c) in enumerate(zip(ids("incidents"), keyed("category")))],
    }
    if pg:
        import psycopg2.extras
        with conn.cursor() as cur:
            for table, columns in tables.items():
                # No statistics until the test asks for them.
                cur.execute(f"ALTER TABLE {table} SET (autovacuum_enabled = false)")
                psycopg2.extras.execute_values(cur, f"INSERT INTO {table} ({columns}) VALUES %s", rows[table],
                                               page_size=5_000)
    else:
        conn.execute("BEGIN")
        for table, columns in tables.items():
            marks = ", ".join("?" * len(rows[table][0]))
            conn.executemany(f"INSERT INTO {table.replace('.', '_')} ({columns}) VALUES ({marks})", rows[table])
        conn.execute("COMMIT")
    conn.close()
    return cids[-1]


# listing: (engine method, table, page order, [(column, value)] of the filter)
LISTINGS = {
    "votes-of-a-contribution": ("diruvazez_list_votes", "diruvazez.votes", "cast_at DESC, vote_id DESC",
                                [("contribution_id", "{contribution}")]),
    "votes-of-a-voter": ("diruvazez_list_votes", "diruvazez.votes", "cast_at DESC, vote_id DESC",
                         [("voter_id", "voter-rare")]),
    "votes-of-a-domain": ("diruvazez_list_votes", "diruvazez.votes", "cast_at DESC, vote_id DESC",
                          [("domain", "domain-rare")]),
    "votes-of-a-cell": ("diruvazez_list_votes", "diruvazez.votes", "cast_at DESC, vote_id DESC",
                        [("domain", "domain-rare"), ("language", "en")]),
    "contributions-of-an-author": ("diruvazez_list_contributions", "diruvazez.contributions",
                                   "submitted_at DESC, contribution_id DESC", [("author_id", "author-rare")]),
    "contributions-of-a-type": ("diruvazez_list_contributions", "diruvazez.contributions",
                                "submitted_at DESC, contribution_id DESC", [("contribution_type", "wa_candidacy")]),
    "contributions-of-a-domain": ("diruvazez_list_contributions", "diruvazez.contributions",
                                  "submitted_at DESC, contribution_id DESC", [("domain", "domain-rare")]),
    "contributions-of-a-cell": ("diruvazez_list_contributions", "diruvazez.contributions",
                                "submitted_at DESC, contribution_id DESC",
                                [("domain", "domain-rare"), ("language", "en")]),
    "nodes-of-a-type": ("rozoravidu_query_nodes", "rozoravidu.nodes", "updated_at DESC, node_id DESC",
                        [("scope", "LOCAL"), ("node_type", "type-rare")]),
    "audit-of-an-actor": ("audit_list_entries", "rozerivir.audit_log", "recorded_at DESC, entry_id DESC",
                          [("tenant_id", "t1"), ("actor_id", "actor-rare")]),
    "audit-of-an-action": ("audit_list_entries", "rozerivir.audit_log", "recorded_at DESC, entry_id DESC",
                           [("tenant_id", "t1"), ("action_type", RARE_ACTION)]),
    "audit-of-a-subject": ("audit_list_entries", "rozerivir.audit_log", "recorded_at DESC, entry_id DESC",
                           [("tenant_id", "t1"), ("subject_kind", "kind-rare"), ("subject_id", "subject-rare")]),
    "audit-of-a-subject-kind": ("audit_list_entries", "rozerivir.audit_log", "recorded_at DESC, entry_id DESC",
                                [("tenant_id", "t1"), ("subject_kind", "kind-rare")]),
    "incidents-of-a-state": ("incident_list", "rozerivir.incident_records", "first_seen_at DESC, incident_id DESC",
                             [("tenant_id", "t1"), ("state", "resolved")]),
    "incidents-of-a-severity": ("incident_list", "rozerivir.incident_records",
                                "first_seen_at DESC, incident_id DESC", [("tenant_id", "t1"), ("severity", "critical")]),
    "incidents-of-a-category": ("incident_list", "rozerivir.incident_records",
                                "first_seen_at DESC, incident_id DESC", [("tenant_id", "t1"), ("category", "category-rare")]),
}
# The filter's columns the plan must search by (the scope and tenant are the
# listing's own, which its order index already holds).
OWN = {"scope", "tenant_id"}


def statement(table, order, conditions, pg):
    """The listing's first page as the engine asks for it, with "?" for each
    value (the engine's column lists left out: no index covers them)."""
    where = [f"{column} = ?" for column, _ in conditions]
    if pg and ("category", "category-rare") in conditions:
        where.append("left(category, 256) = left(?, 256)")
    name = table if pg else table.replace(".", "_")
    return f"SELECT * FROM {name} WHERE {' AND '.join(where)} ORDER BY {order} LIMIT 100"


def values(conditions, contribution, pg):
    out = [v.format(contribution=contribution) for _, v in conditions]
    if pg and ("category", "category-rare") in conditions:
        out.append("category-rare")
    return out


def sqlite_plan(dsn, sql, params):
    conn = sqlite3.connect(rawdb.sqlite_path(dsn))  # reads the statistics as it opens
    try:
        return [row[-1] for row in conn.execute("EXPLAIN QUERY PLAN " + sql, params)]
    finally:
        conn.close()


def pg_plan(dsn, sql, params):
    conn, _ = rawdb.connect(dsn)
    try:
        with conn.cursor() as cur:
            cur.execute("EXPLAIN (FORMAT JSON) " + sql.replace("?", "%s"), params)
            return cur.fetchone()[0][0]["Plan"]
    finally:
        conn.close()


def pg_index_conditions(node):
    """Every index condition of the plan, with the index searched."""
    out = [(node["Index Name"], node["Index Cond"])] if "Index Cond" in node else []
    for child in node.get("Plans", []):
        out += pg_index_conditions(child)
    return out


def plan_fault(dsn, name, contribution):
    """What is wrong with the plan of the listing's first page; None when it
    searches the filter's index (on SQLite also without a sort)."""
    _, table, order, conditions = LISTINGS[name]
    pg = dsn.startswith("postgres")
    sql = statement(table, order, conditions, pg)
    params = values(conditions, contribution, pg)
    wanted = [column for column, _ in conditions if column not in OWN]
    if pg:
        plan = pg_plan(dsn, sql, params)
        searched = pg_index_conditions(plan)
        return None if any(all(column in cond for column in wanted) for _, cond in searched) else searched or plan
    plan = sqlite_plan(dsn, sql, params)
    searches = [step for step in plan if step.startswith(f"SEARCH {table.replace('.', '_')} ")]
    if any(all(f"{column}=?" in step for column in wanted) for step in searches) and \
            not any(step.startswith("USE TEMP B-TREE") for step in plan):
        return None
    return plan


def listed(engine, name, contribution):
    method, _, _, conditions = LISTINGS[name]
    filt = {column: value.format(contribution=contribution) for column, value in conditions}
    page = json.loads(getattr(engine, method)(json.dumps(filt), None, 100))
    return len(page["items"])


def test_a_filtered_page_searches_its_filters_index_with_and_without_statistics(dsn):
    engine = o.Engine(dsn, "k", pqc_sweep_on_init=False)  # the schema
    contribution = seed(dsn)
    faults = {}
    for stats in ("without statistics", "with statistics"):
        if stats == "with statistics":
            if dsn.startswith("postgres"):
                rawdb.RawDb(dsn).run("ANALYZE")
            else:
                engine = o.Engine(dsn, "k", pqc_sweep_on_init=False)  # gathers them as it opens the store
        for name in LISTINGS:
            fault = plan_fault(dsn, name, contribution)
            if fault:
                faults[(name, stats)] = fault
    assert faults == {}
    assert {name: listed(engine, name, contribution) for name in LISTINGS} == {name: FEW for name in LISTINGS}


def test_stored_secrets_of_a_sensitivity_are_searched_by_it_newest_first(dsn):
    # The secrets listing filtered by sensitivity, for the one of 3 rows
    # beside sensitivities of many, searches that sensitivity's index; on
    # SQLite in the listing's order, so that nothing is sorted.
    engine = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    pg = dsn.startswith("postgres")
    table = "rozerivir_secrets.secrets" if pg else "rozerivir_secrets_secrets"
    at = instants()
    levels = among(["low", "medium", "high"], "critical")
    conn, _ = rawdb.connect(dsn)
    rows = [(str(uuid.UUID(int=i + 1, version=4)), b"v", "key", b"s", b"n", "d", levels[i], "p",
             at[i] if pg else at[i].strftime("%Y-%m-%d %H:%M:%S.%f")) for i in range(N)]
    sql = (f"INSERT INTO {table} (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, description, "
           "sensitivity_level, detected_pattern, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
    if pg:
        with conn.cursor() as cur:
            cur.executemany(sql.replace("?", "%s"), rows)
    else:
        conn.executemany(sql, rows)
    conn.commit()
    conn.close()
    listing = (f"SELECT secret_uuid FROM {table} WHERE sensitivity_level = ? ORDER BY created_at DESC LIMIT ?")
    faults = {}
    for stats in ("without statistics", "with statistics"):
        if stats == "with statistics":
            if pg:
                rawdb.RawDb(dsn).run("ANALYZE")
            else:
                engine = o.Engine(dsn, "k", pqc_sweep_on_init=False)  # gathers them as it opens the store
        if pg:
            searched = pg_index_conditions(pg_plan(dsn, listing, ("critical", 100)))
            if not any("sensitivity_level" in cond for _, cond in searched):
                faults[stats] = searched
        else:
            plan = sqlite_plan(dsn, listing, ("critical", 100))
            if not any(step.startswith(f"SEARCH {table} ") and "sensitivity_level=?" in step for step in plan) or \
                    any(step.startswith("USE TEMP B-TREE") for step in plan):
                faults[stats] = plan
    assert faults == {}
    listed = json.loads(engine.secrets_list_stored(100, json.dumps({"sensitivity": "critical"})))
    assert len(listed) == FEW
