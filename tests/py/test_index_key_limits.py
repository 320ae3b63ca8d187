"""Caller texts that PostgreSQL keeps in a btree index key: the same byte
limit on both backends. The longest text accepted is stored and read back;
one byte more is refused up front as the family's invalid argument, naming
the field and the limit, and nothing is stored. The texts are random
letters, which do not compress: a compressible text would slip under
PostgreSQL's index row limit where a random one of the same length fails."""
import base64
import json
import random
import re
import string
import time
import uuid

import pytest

import orvan_persist as o
import rawdb
import test_consensus_moderation
import test_consensus_votes
import test_derived
import test_directory
import test_graph
import test_incident
import test_ingest
import test_tasks
from audit_entries import actor, actor_id, seal

KEY = 1024     # identifiers, names, tags
KEY_ID = 256   # ids of federation directory keys
SCOPE = 2048   # a trust grant's scope
PART = 512     # a consensus cell's domain, language and subject
NODE_ID = 2680  # a graph node id: alone with the scope in its keys, as long as a summary's id may be
C1 = "6f1c1a52-3b0e-4c53-9c55-2a4f6d0e7a01"


def letters(n, seed):
    return "".join(random.Random(seed).choices(string.ascii_lowercase, k=n))


def _seed_file(tmp_path, name, fill):
    p = tmp_path / name
    p.write_bytes(bytes([fill]) * 32)
    return str(p)


class Env:
    def __init__(self, dsn, tmp_path):
        self.e = o.Engine(dsn, "k", pqc_sweep_on_init=False, local_key_id="me",
                          local_key_path=_seed_file(tmp_path, "ed.seed", 3),
                          local_pqc_key_id="pq", local_pqc_key_path=_seed_file(tmp_path, "pq.seed", 4))
        self.db = rawdb.RawDb(dsn)
        self.pg = self.db.pg
        for key in (self.e.local_public_key_b64(), "peer", "key-a"):
            self.key(key)
        test_derived.register_key(self.e, "k1")  # the signer of derived records
        self.e.secrets_rotate_master_key(None, "ops")
        ts = "NOW()" if self.pg else "'2026-03-01T12:00:00.000000Z'"
        self.run(f"INSERT INTO {self.table('diruvazez.contributions')} (contribution_id, contribution_type, "
                 "domain, language, subject_kind, author_id, payload, submitted_at, signature, signing_key_id, "
                 "persist_row_hash) "
                 f"VALUES (?, 'proposal', 'd', 'en', 'k', 'a', '{{}}', {ts}, 's', 'k', 'h')", (C1,))

    def run(self, sql, params=()):
        return self.db.run(sql, params)

    def key(self, key_id):
        """A directory key row, written straight into the table."""
        ts = "2024-01-01T00:00:00+00:00"
        self.run(f"INSERT INTO {self.table('rozerivir.federation_keys')} (key_id, pubkey_ed25519_base64, "
                 "algorithm, identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
                 "scrub_signature_classical, "
                 "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (?, ?, 'hybrid', 'agent', 'a', ?, '{}', "
                 "?, 'sig', ?, ?, 'h')",
                 (key_id, key_id, ts, b"\0", key_id, ts))

    def table(self, pg_name):
        """A table by its PostgreSQL name, as this backend names it."""
        if self.pg:
            return pg_name
        schema, name = pg_name.split(".")
        return name if schema == "rozerivir" and name.startswith(("federation_", "accord_", "edge_")) \
            else f"{schema}_{name}"

    def count(self, pg_name):
        return self.db.run(f"SELECT count(*) FROM {self.table(pg_name)}")[0][0]


@pytest.fixture
def env(dsn, tmp_path):
    env = Env(dsn, tmp_path)
    yield env
    env.db.conn.close()


# ------------------------------------------------------------------ families

def grant_scope(env, s):
    env.e.grant_trust("t", "peer", "technical", s, None, "")
    return json.loads(env.e.lookup_trust_grant("peer", "technical", s))[0]["scope"] == s


def grant_tenant(env, s):
    env.e.grant_trust(s, "peer", "technical", "x", None, "")
    return json.loads(env.e.current_sth(s))["log_id"] == "tenant:" + s


def grant_grantee(env, s):
    env.key(s)
    env.e.grant_trust("t", s, "service", "x", None, "")
    return json.loads(env.e.lookup_trust_grant(s, "service", "x"))[0]["grantee_key"] == s


def no_grant(env):
    return env.count("rozerivir.federation_trust_grants") == 0 and env.count("rozerivir.audit_log") == 0


def _record(env, **over):
    priv = actor(3)
    entry = {"entry_id": str(uuid.uuid4()), "sequence_number": 1, "tenant_id": "t", "actor_id": actor_id(priv),
             "action_type": "system_event", "subject_kind": "config", "subject_id": "s-1", "payload": {},
             "prev_hash": base64.b64encode(bytes(32)).decode(), "entry_hash": "",
             "recorded_at": "2024-05-01T12:00:00.250Z", "signature": "", **over}
    seal(priv, entry)
    env.e.audit_record_entry(json.dumps(entry))
    [item] = json.loads(env.e.audit_list_entries(json.dumps({"tenant_id": entry["tenant_id"]}), None, 5))["items"]
    return item


def audit_entry(member):
    return lambda env, s: _record(env, **{member: s})[member] == s


def audit_grant_scope(env, s):
    # A trust-grant entry recorded by a caller is projected into the grant table.
    _record(env, action_type="trust_granted", subject_kind="trust_grant", subject_id="peer",
            payload={"grantee_key": "peer", "purpose": "technical", "scope": s, "rationale": ""})
    return json.loads(env.e.lookup_trust_grant("peer", "technical", s))[0]["scope"] == s


def directory_key(member):
    def write(env, s):
        key_id = s if member == "key_id" else "k2"
        extra = {"identity_ref": "r"} if member == "key_id" else {member: s}
        if member == "scrub_key_id":
            env.key(s)
        env.e.put_public_key(test_directory.key_record(key_id, **extra))
        return json.loads(env.e.lookup_public_key(key_id))[member] == s
    return write


def no_key_written(env):
    # The rows the test arranges carry the row hash "h" (the derived records'
    # signer k1 excepted); a written one its own.
    table = env.table("rozerivir.federation_keys")
    return env.run(f"SELECT count(*) FROM {table} WHERE persist_row_hash != 'h' AND key_id != 'k1'") == [(0,)]


def attestation(member):
    def write(env, s):
        env.key(s)
        ids = {"attesting_key_id": "peer", "attested_key_id": "key-a", "scrub_key_id": "key-a", member: s}
        rec = json.loads(test_directory.attestation(str(uuid.uuid4()), ids["attesting_key_id"],
                                                    ids["attested_key_id"], scrub_key_id=ids["scrub_key_id"]))
        env.e.put_attestation(json.dumps(rec))
        return env.run(f"SELECT {member} FROM {env.table('rozerivir.federation_attestations')}") == [(s,)]
    return write


def register_key(env, s):
    env.e.register_public_key(s, "AAAA")
    return env.run(f"SELECT key_id FROM {env.table('rozerivir.accord_public_keys')}") == [(s,)]


def graph_node(member):
    def write(env, s):
        node_id = s if member == "node_id" else "n"
        env.e.rozoravidu_upsert_node(test_graph.node(node_id, **({} if member == "node_id" else {member: s})), 0)
        return json.loads(env.e.rozoravidu_get_node(node_id, "LOCAL"))[member] == s
    return write


def graph_edge(member):
    def write(env, s):
        ends = {"source_node_id": "a", "target_node_id": "b", "relationship": "r", member: s}
        env.e.rozoravidu_upsert_edge(test_graph.edge(1, ends["source_node_id"], ends["target_node_id"],
                                                     rel=ends["relationship"]))
        [edge] = json.loads(env.e.rozoravidu_get_edges_for_node(ends["source_node_id"], "LOCAL", "both", None))
        return edge[member] == s
    return write


def task(member):
    def write(env, s):
        task_id = s if member == "task_id" else "t1"
        if member == "parent_task_id" and len(s) <= KEY:
            env.e.task_upsert(test_tasks.task(s))  # the parent it names
        env.e.task_upsert(test_tasks.task(task_id, **({} if member == "task_id" else {member: s})))
        return json.loads(env.e.task_get(task_id))[member] == s
    return write


def incident(member):
    def write(env, s):
        extra = {"tenant_id": "t1", "line_number": 7, member: s}
        env.e.incident_record(test_incident.incident(**extra))
        [item] = json.loads(env.e.incident_list(json.dumps({"tenant_id": extra["tenant_id"]}), None, 5))["items"]
        return item[member] == s
    return write


def outbound(env, s):
    env.key(s)
    qid = env.e.enqueue_outbound(sender_key_id="key-a", destination_key_id=s, message_type="m",
                                 edge_schema_version="1", envelope_bytes=b"e", body_sha256=bytes(32),
                                 body_size_bytes=1, requires_ack=False, max_attempts=1, ttl_seconds=60,
                                 initial_next_attempt_after_rfc3339="2020-01-01T00:00:00Z", ack_timeout_seconds=None)
    return env.e.outbound_status(qid)["destination_key_id"] == s


def credits(member):
    def write(env, s):
        cell = {"contributor_id": "c", "domain": "d", "language": "en", "subject": "s", member: s}
        env.e.diruvazez_update_credits_ledger(json.dumps(dict(cell, new_balance=5, source_contribution=C1)))
        got = env.e.diruvazez_get_credits_ledger(*cell.values())
        return got is not None and json.loads(got)[member] == s
    return write


def expertise(member):
    def write(env, s):
        cell = {"contributor_id": "c", "domain": "d", "language": "en", member: s}
        env.e.diruvazez_update_expertise_ledger(json.dumps(dict(cell, new_expertise=0.5, new_active_tier=True,
                                                                source_contribution=C1)))
        got = env.e.diruvazez_get_expertise_ledger(*cell.values())
        return got is not None and json.loads(got)[member] == s
    return write


def vote(member):
    def write(env, s):
        v = test_consensus_votes.vote()
        v["cell"][member] = s
        env.e.diruvazez_cast_vote(json.dumps(test_consensus_votes.signed(v)))
        return env.run(f"SELECT {member} FROM {env.table('diruvazez.votes')}") == [(s,)]
    return write


def contribution(env, s):
    c = test_consensus_votes.contribution()
    c["subject"]["domain"] = s
    env.e.diruvazez_put_contribution(json.dumps(test_consensus_votes.signed(c)))
    table = env.table("diruvazez.contributions")
    return env.run(f"SELECT domain FROM {table} WHERE contribution_id != ?", (C1,)) == [(s,)]


def moderation(env, s):
    rec = test_consensus_moderation.chain("moderation", test_consensus_moderation.MOD, s)
    test_consensus_moderation.put(env.e, "moderation", rec)
    return env.run(f"SELECT target_contributor FROM {env.table('diruvazez.moderation_events')}") == [(s,)]


def key_trust_domain(env, s):
    env.e.federation_grant_trust(json.dumps({"key": "peer", "trust_type": "temporary", "trust_relationship": "registry",
                                             "trust_domains": [s], "trusted_by": "key-a"}))
    return json.loads(env.e.federation_lookup_trust("peer"))["trust_domains"] == [s]


def derived(record, member, table):
    def write(env, s):
        put = env.e.put_detection_event if record is test_derived.event else env.e.put_calibration_bundle
        args = () if record is test_derived.event else (1, True)
        rec = json.dumps(record(*args, **{member: s}))
        if not env.pg:  # not kept on SQLite, whose answer stays its own
            with pytest.raises(RuntimeError, match="^derived_not_implemented$"):
                put(rec)
            return True
        put(rec)
        return env.run(f"SELECT {member} FROM {table}") == [(s,)]
    return write


def secrets_accessor(env, s):
    env.e.secrets_store_secret("k", "v", s)
    return [log["accessor"] for log in json.loads(env.e.secrets_get_access_logs(None, 10))].count(s) == 1


def rows(table):
    return lambda env: env.count(table) == 0


def derived_rows(table):
    return lambda env: not env.pg or env.count(table) == 0  # no such table on SQLite


TOO_LONG = "{field} must be at most {limit} bytes, got {got}"
PERMANENT = (o.Permanent, "invalid argument: " + TOO_LONG)
EMIT = (ValueError, "invalid argument: " + TOO_LONG)
FEDERATION = (ValueError, "federation_invalid_argument")
CONSENSUS = PERMANENT

# case: (field, limit, write-and-read-back, refusal (class, message), nothing stored)
CASES = {
    "grant-scope": ("scope", SCOPE, grant_scope, EMIT, no_grant),
    "grant-tenant": ("tenant_id", KEY, grant_tenant, EMIT, no_grant),
    "grant-grantee": ("grantee_key", KEY_ID, grant_grantee, EMIT, no_grant),
    "audit-tenant": ("tenant_id", KEY, audit_entry("tenant_id"), PERMANENT, rows("rozerivir.audit_log")),
    "audit-subject-kind": ("subject_kind", KEY, audit_entry("subject_kind"), PERMANENT, rows("rozerivir.audit_log")),
    "audit-subject-id": ("subject_id", KEY, audit_entry("subject_id"), PERMANENT, rows("rozerivir.audit_log")),
    "audit-grant-scope": ("payload scope", SCOPE, audit_grant_scope, PERMANENT, no_grant),
    "directory-key-id": ("key_id", KEY_ID, directory_key("key_id"), FEDERATION, no_key_written),
    "directory-identity-type": ("identity_type", KEY, directory_key("identity_type"), FEDERATION,
                                no_key_written),
    "directory-identity-ref": ("identity_ref", KEY, directory_key("identity_ref"), FEDERATION,
                               no_key_written),
    "directory-scrub-key": ("scrub_key_id", KEY_ID, directory_key("scrub_key_id"), FEDERATION,
                            no_key_written),
    "attestation-attesting": ("attesting_key_id", KEY_ID, attestation("attesting_key_id"), FEDERATION,
                              rows("rozerivir.federation_attestations")),
    "attestation-attested": ("attested_key_id", KEY_ID, attestation("attested_key_id"), FEDERATION,
                             rows("rozerivir.federation_attestations")),
    "register-key": ("signature_key_id", KEY, register_key, (ValueError, "register: " + TOO_LONG),
                     rows("rozerivir.accord_public_keys")),
    "key-trust-domain": ("trust_domains entry", SCOPE, key_trust_domain, FEDERATION,
                         lambda env: env.e.federation_lookup_trust("peer") is None),
    "node-id": ("node_id", NODE_ID, graph_node("node_id"), PERMANENT, rows("rozoravidu.nodes")),
    "node-type": ("node_type", KEY, graph_node("node_type"), PERMANENT, rows("rozoravidu.nodes")),
    "edge-source": ("source_node_id", NODE_ID, graph_edge("source_node_id"), PERMANENT, rows("rozoravidu.edges")),
    "edge-target": ("target_node_id", NODE_ID, graph_edge("target_node_id"), PERMANENT, rows("rozoravidu.edges")),
    "edge-relationship": ("relationship", KEY, graph_edge("relationship"), PERMANENT, rows("rozoravidu.edges")),
    "task-id": ("task_id", KEY, task("task_id"), PERMANENT, rows("rozerivir.tasks")),
    "task-channel": ("channel_id", KEY, task("channel_id"), PERMANENT, rows("rozerivir.tasks")),
    "task-occurrence": ("agent_occurrence_id", KEY, task("agent_occurrence_id"), PERMANENT, rows("rozerivir.tasks")),
    "task-parent": ("parent_task_id", KEY, task("parent_task_id"), PERMANENT, rows("rozerivir.tasks")),
    "incident-tenant": ("tenant_id", KEY, incident("tenant_id"), PERMANENT, rows("rozerivir.incident_records")),
    "incident-filename": ("filename", KEY, incident("filename"), PERMANENT, rows("rozerivir.incident_records")),
    "incident-component": ("source_component", KEY, incident("source_component"), PERMANENT,
                           rows("rozerivir.incident_records")),
    "outbound-destination": ("destination_key_id", KEY_ID, outbound, (ValueError, "outbound_invalid_argument"),
                             rows("rozerivir.edge_outbound_queue")),
    "credits-contributor": ("contributor_id", KEY, credits("contributor_id"), CONSENSUS,
                            rows("diruvazez.credits_ledger")),
    "credits-domain": ("domain", PART, credits("domain"), CONSENSUS, rows("diruvazez.credits_ledger")),
    "credits-language": ("language", PART, credits("language"), CONSENSUS, rows("diruvazez.credits_ledger")),
    "credits-subject": ("subject", PART, credits("subject"), CONSENSUS, rows("diruvazez.credits_ledger")),
    "expertise-contributor": ("contributor_id", KEY, expertise("contributor_id"), CONSENSUS,
                              rows("diruvazez.expertise_ledger")),
    "expertise-language": ("language", PART, expertise("language"), CONSENSUS, rows("diruvazez.expertise_ledger")),
    "vote-domain": ("domain", PART, vote("domain"), CONSENSUS, rows("diruvazez.votes")),
    "vote-language": ("language", PART, vote("language"), CONSENSUS, rows("diruvazez.votes")),
    "contribution-domain": ("domain", PART, contribution, CONSENSUS,
                            lambda env: env.count("diruvazez.contributions") == 1),
    "detection-trace": ("trace_id", KEY, derived(test_derived.event, "trace_id", "rozerivir_derived.detection_events"),
                        (ValueError, "derived_invalid_argument"), derived_rows("rozerivir_derived.detection_events")),
    "detection-detector": ("detector", KEY,
                           derived(test_derived.event, "detector", "rozerivir_derived.detection_events"),
                           (ValueError, "derived_invalid_argument"), derived_rows("rozerivir_derived.detection_events")),
    "calibration-projection": ("projection_version", KEY,
                               derived(test_derived.bundle, "projection_version",
                                       "rozerivir_derived.calibration_bundles"),
                               (ValueError, "derived_invalid_argument"), derived_rows("rozerivir_derived.calibration_bundles")),
    "secrets-accessor": ("accessor", KEY, secrets_accessor, PERMANENT,
                         lambda env: env.count("rozerivir_secrets.secrets") == 0
                         and env.count("rozerivir_secrets.access_log") == 1),
    "moderation-target": ("target_contributor", KEY, moderation, CONSENSUS, rows("diruvazez.moderation_events")),
}


@pytest.mark.parametrize("case", list(CASES))
def test_longest_text_is_kept_and_one_byte_more_is_refused(env, case):
    field, limit, write, (cls, message), nothing_stored = CASES[case]
    over = letters(limit + 1, case)
    with pytest.raises(Exception) as ei:
        write(env, over)
    assert type(ei.value) is cls, ei.value
    assert ei.value.args == (message.format(field=field, limit=limit, got=limit + 1),)
    assert nothing_stored(env)
    assert write(env, letters(limit, case))


# ------------------------------------------------------------------ trace ingest

def _trace(agent, version="2.7.0", datas=None, event_types=None, profile=None, **fields):
    t = agent.trace("t-1", version, datas or [{"attempt_index": 0}], event_types, profile=profile)
    t["thought_id"] = "th-1"
    t.update(fields)
    agent.sign(t)
    return t


def _llm(member):
    return lambda agent, s: _trace(agent, datas=[{"attempt_index": 0}, dict(test_ingest.LLM, **{member: s})],
                                   event_types=["THOUGHT_START", "LLM_CALL"])


def _profile(member):
    return lambda agent, s: _trace(agent, "2.7.9", profile=dict(test_ingest.PROFILE, **{member: s}))


# member path under events[0].trace: (limit, trace with the text, stored column)
INGEST_CASES = {
    "trace_id": (512, lambda agent, s: _trace(agent, trace_id=s), "trace_events.trace_id"),
    "thought_id": (512, lambda agent, s: _trace(agent, thought_id=s), "trace_events.thought_id"),
    "agent_id_hash": (512, lambda agent, s: _trace(agent), "trace_events.agent_id_hash"),
    "task_id": (1024, lambda agent, s: _trace(agent, task_id=s), "trace_events.task_id"),
    "components[0].data.agent_name": (1024, lambda agent, s: _trace(agent, datas=[{"attempt_index": 0,
                                                                                   "agent_name": s}]),
                                      "trace_events.agent_name"),
    "components[1].data.model": (1024, _llm("model"), "trace_llm_calls.model"),
    **{f"deployment_profile.{m}": (1024, _profile(m), f"trace_events.{m}")
       for m in ("agent_role", "deployment_domain", "deployment_type", "deployment_trust_mode")},
}


@pytest.mark.parametrize("member", list(INGEST_CASES))
def test_trace_texts_longer_than_their_index_keys_are_refused(dsn, member):
    limit, make, column = INGEST_CASES[member]
    table, col = column.split(".")
    over, longest = letters(limit + 1, member), letters(limit, member)
    # The agent hash is the agent's own: the directory names it.
    agents = {s: test_ingest.Agent("key-%d" % len(s), s if member == "agent_id_hash" else "agent-1")
              for s in (over, longest)}
    eng = test_ingest.open_engine(dsn, None, *agents.values())
    db = rawdb.RawDb(dsn)
    with pytest.raises(ValueError) as ei:
        eng.receive_and_persist(test_ingest.batch([make(agents[over], over)]))
    assert ei.value.args == ("schema_field_type_mismatch", f"events[0].trace.{member}:expected=text of at most "
                             f"{limit} bytes,got=text of {limit + 1} bytes")
    assert db.run("SELECT count(*) FROM {p}trace_events") == [(0,)]
    eng.receive_and_persist(test_ingest.batch([make(agents[longest], longest)]))
    assert db.run(f"SELECT {col} FROM {{p}}{table}") == [(longest,)]
    db.conn.close()


# ------------------------------------------------------------------ stores from before the limits

# The rows of a PostgreSQL store whose tenant id is longer than the limit, as
# builds before the limit stored them: the query operating.md gives, and the
# statements that remove them once exported.
LONG_TENANTS = ("SELECT 'rozerivir.audit_log', count(*) FROM rozerivir.audit_log WHERE octet_length(tenant_id) > 1024 "
                "UNION ALL SELECT 'rozerivir.incident_records', count(*) FROM rozerivir.incident_records "
                "WHERE octet_length(tenant_id) > 1024 "
                "UNION ALL SELECT 'rozoravidu.telemetry_metrics', count(*) FROM rozoravidu.telemetry_metrics "
                "WHERE octet_length(tenant_id) > 1024")
LISTING_ORDER_MIGRATION = 36  # the listing indexes, two of whose keys hold a tenant id beside a time and an id


@pytest.mark.parametrize("table, index", [("rozerivir.audit_log", "audit_log_tenant_recorded_id"),
                                          ("rozerivir.incident_records", "incident_tenant_first_seen_id"),
                                          ("rozoravidu.telemetry_metrics", "telemetry_tenant_observed_id")])
def test_a_store_holding_a_tenant_id_past_the_listing_indexes_upgrades_once_its_rows_are_removed(
        pg_dsn, tmp_path, table, index):
    # A store at the migration before the listing indexes, holding one row
    # whose tenant id (2,670 bytes) every older index held (an open
    # incident's too): the upgrade's index cannot, and Engine() fails naming
    # it. Found by the query and removed, the store upgrades.
    import test_pool_concurrency as families
    import test_telemetry
    from test_schema import migration_scripts
    eng = families._engine(pg_dsn, tmp_path)
    families._audit(eng, None, 1)
    eng.incident_record(test_incident.incident(tenant_id="tenant-1"))
    eng.telemetry_record_metric(json.dumps(test_telemetry.obs(tenant="tenant-1", name="m")))
    del eng
    db = rawdb.RawDb(pg_dsn)
    # The listing indexes and those of every later migration are taken off.
    for version, _, script in migration_scripts("postgres"):
        if version >= LISTING_ORDER_MIGRATION:
            for name, schema in re.findall(r"CREATE INDEX IF NOT EXISTS (\w+)\s+ON (\w+)\.", script):
                db.run(f"DROP INDEX {schema}.{name}")
    db.run("DELETE FROM orvan_persist_schema_history WHERE version >= %d" % LISTING_ORDER_MIGRATION)
    db.run(f"UPDATE {table} SET tenant_id = ?", (letters(2670, table),))

    with pytest.raises(RuntimeError) as refused:
        families._engine(pg_dsn, tmp_path)
    assert str(refused.value) == ("migrations: migration: migrations: [54000] error applying migration "
                                  "V36__keyset_listing_order: ERROR: index row size 2712 exceeds btree version 4 "
                                  f'maximum 2704 for index "{index}"')
    assert db.run("SELECT count(*) FROM orvan_persist_schema_history WHERE version >= ?",
                  (LISTING_ORDER_MIGRATION,)) == [(0,)]
    assert db.run("SELECT to_regclass(?) IS NULL", (f"{table.split('.')[0]}.{index}",)) == [(True,)]
    assert {name: n for name, n in db.run(LONG_TENANTS)} == {
        name: int(name == table) for name in ("rozerivir.audit_log", "rozerivir.incident_records",
                                              "rozoravidu.telemetry_metrics")}
    db.run(f"DELETE FROM {table} WHERE octet_length(tenant_id) > 1024")
    # The build indexes a deleted row that a transaction begun before the
    # delete may still see (a concurrent analyze, say): VACUUM until it has
    # removed every version of those rows.
    for _ in range(1200):
        del db.conn.notices[:]
        db.run(f"VACUUM (VERBOSE) {table}")
        left = re.findall(r"(\d+) are dead but not yet removable", "".join(db.conn.notices))
        if left and all(n == "0" for n in left):
            break
        time.sleep(0.05)
    else:
        pytest.fail(f"rows deleted from {table} still seen by a transaction after 60 s")
    families._engine(pg_dsn, tmp_path)
    assert db.run("SELECT max(version) FROM orvan_persist_schema_history")[0][0] >= LISTING_ORDER_MIGRATION
