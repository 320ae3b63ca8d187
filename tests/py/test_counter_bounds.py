"""Every count the engine raises stops at its column's bound, alike on both
backends: the write that would pass it is refused with its family's invalid
argument (no retry can mend it), or a batch passes the row over, and the row
reads back as it was. The rows are brought to the bound with plain SQL."""
import json

import pytest

import orvan_persist as o
import rawdb
from test_audit import _engine, _entry
from test_graph import node
from test_incident import incident
from test_outbound import enqueue
from test_read_analytics import WINDOW, add_event
from test_telemetry import consolidate, obs

INT32_MAX = 2**31 - 1
INT64_MAX = 2**63 - 1
SIX, TWELVE = "2024-05-01T06:00:00Z", "2024-05-01T12:00:00Z"


class Db(rawdb.RawDb):
    def table(self, pg_name, sqlite_name):
        return pg_name if self.pg else sqlite_name


@pytest.fixture
def env(dsn, tmp_path):
    e = _engine(dsn, tmp_path, pqc=True)
    db = Db(dsn)
    yield e, db
    db.conn.close()


def nodes(db):
    return db.table("rozoravidu.nodes", "rozoravidu_nodes")


# --- arrangements: each leaves one row at its bound and returns what the
# reading and the call need.

def graph_node(e, db):
    e.rozoravidu_upsert_node(node("n", version=INT32_MAX, attributes={"a": 1}), 0)


def open_incident(e, db):
    first = json.loads(incident(occurrences=INT32_MAX))
    e.incident_record(json.dumps(first))
    return first["incident_id"]


def filter_config(e, db):
    e.secrets_update_filter_config(json.dumps({"config_id": "global", "new_config": {"a": 1}}), "me")
    db.run(f"UPDATE {db.table('rozerivir_secrets.filter_config', 'rozerivir_secrets_filter_config')} "
           f"SET version = {INT32_MAX}")


def recalled_secret(e, db):
    e.secrets_rotate_master_key(None, "ops")
    e.secrets_store_secret("api", "s3cret", "me")
    [row] = json.loads(e.secrets_list_stored(10, "{}"))
    db.run(f"UPDATE {secrets_table(db)} SET access_count = {INT64_MAX}")
    return row["uuid"]


def secrets_table(db):
    return db.table("rozerivir_secrets.secrets", "rozerivir_secrets_secrets")


def outbound_rows(e, db):
    db.run("INSERT INTO {p}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
           "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
           "scrub_timestamp, persist_row_hash) SELECT k, 'pk', 'hybrid', 'agent', 'a', ?, '{}', ?, 'sig', k, ?, 'h' "
           "FROM (SELECT 'key-a' AS k UNION ALL SELECT 'key-b') ks",
           ("2024-01-01T00:00:00+00:00", b"\0", "2024-01-01T00:00:00+00:00"))
    full = enqueue(e, max_attempts=INT32_MAX)
    db.run(f"UPDATE {{p}}edge_outbound_queue SET attempt_count = {INT32_MAX} WHERE queue_id = ?", (full,))
    # Due later than the full row, so that a claim of one row meets the full
    # one first.
    other = enqueue(e, when="2021-01-01T00:00:00Z")
    return full, other


def summarised_metrics(e, db):
    e.telemetry_record_metrics_batch(json.dumps([obs("cpu", value=1), obs("mem", value=2)]))
    consolidate(e, "t1", SIX, TWELVE)
    db.run(f"UPDATE {nodes(db)} SET version = {INT32_MAX} WHERE node_id LIKE ?", ("%:cpu:%",))
    e.telemetry_record_metrics_batch(json.dumps([obs("cpu", value=5, at="2024-05-01T07:00:00Z"),
                                                 obs("mem", value=3, at="2024-05-01T07:00:00Z")]))


def audit_chain(e, db):
    first, prev = _entry(e, "t", 1, bytes(32))
    e.audit_record_entry(json.dumps(first))
    db.run(f"UPDATE {db.table('rozerivir.audit_log', 'rozerivir_audit_log')} SET sequence_number = {INT64_MAX}")
    return json.dumps(_entry(e, "t", 2, prev)[0])


# --- readings: what must be the same before and after the call.

def read_node(e, db, _):
    return (e.rozoravidu_get_node("n", "LOCAL"),
            e.rozoravidu_query_nodes('{"scope": "LOCAL"}', None, 10),
            db.run(f"SELECT version FROM {nodes(db)}"))


def read_incidents(e, db, _):
    return e.incident_list(json.dumps({"tenant_id": "t1"}), None, 10)


def read_filter_config(e, db, _):
    return e.secrets_get_filter_config()


def read_access(e, db, _):
    return db.run(f"SELECT access_count, last_accessed FROM {secrets_table(db)}")


def read_full_row(e, db, ids):
    return e.outbound_status(ids[0])


def read_cpu(e, db, _):
    return (db.run(f"SELECT version, attributes{'::text' if db.pg else ''} FROM {nodes(db)} WHERE node_id LIKE ?",
                   ("%:cpu:%",)),
            e.telemetry_list_metrics('{"tenant_id": "t1", "metric_name": "cpu"}', None, 10))


def read_chain(e, db, _):
    return db.run(f"SELECT sequence_number, entry_hash FROM {db.table('rozerivir.audit_log', 'rozerivir_audit_log')}")


def refused(pattern):
    def check(call):
        with pytest.raises(o.Permanent, match=pattern):
            call()
    return check


def returns(predicate):
    def check(call):
        assert predicate(call())
    return check


# (arrange, read, call, outcome): the call meets a row at its bound.
CASES = {
    "graph update": (
        graph_node, read_node,
        lambda e, _: e.rozoravidu_upsert_node(node("n", attributes={"a": 2}), INT32_MAX),
        refused(r"^invalid argument: cannot raise the version of \(n, LOCAL\): it is 2147483647, ")),
    "graph soft delete": (
        graph_node, read_node,
        lambda e, _: e.rozoravidu_delete_node("n", "LOCAL", False),
        refused(r"^invalid argument: cannot raise the version of \(n, LOCAL\)")),
    "incident deduplication": (
        open_incident, read_incidents,
        lambda e, _: e.incident_record(incident(title="again")),
        refused(r"^invalid argument: record_incident: incident [0-9a-f-]{36} has counted 2147483647 occurrences")),
    "filter configuration update": (
        filter_config, read_filter_config,
        lambda e, _: e.secrets_update_filter_config(json.dumps({"config_id": "global", "new_config": {}}), "me"),
        refused(r"^invalid argument: update_filter_config: global is at version 2147483647")),
    # Counting a recall never fails the recall.
    "secret access count": (
        recalled_secret, read_access,
        lambda e, uuid: json.loads(e.secrets_recall_secret(uuid, "p", "me", True)),
        returns(lambda got: got == {"found": True, "value": "s3cret", "error": None})),
    # The claim passes over the full row and takes the next one.
    "outbound claim": (
        outbound_rows, read_full_row,
        lambda e, ids: ([r["queue_id"] for r in e.claim_pending_outbound(1, 60, "w")], ids[1]),
        returns(lambda got: got[0] == [got[1]])),
    # The roll-up leaves the metric out, its observations kept, and goes on.
    "telemetry summary": (
        summarised_metrics, read_cpu,
        lambda e, _: consolidate(e, "t1", SIX, TWELVE),
        returns(lambda got: (got["metrics_consolidated"], got["raw_metrics_deleted"]) == (1, 1))),
    "audit append": (
        audit_chain, read_chain,
        lambda e, entry: e.audit_record_entry(entry),
        refused(r"^invalid argument: the chain of tenant t ends at sequence 9223372036854775807, ")),
}


@pytest.mark.parametrize("case", CASES)
def test_a_count_at_its_bound_stays_there(env, case):
    e, db = env
    arrange, read, call, outcome = CASES[case]
    ctx = arrange(e, db)
    before = read(e, db, ctx)
    outcome(lambda: call(e, ctx))
    assert read(e, db, ctx) == before


def test_below_the_bound_the_version_gate_answers_as_before(env):
    e, _ = env
    # A new key is inserted at any expected version; a stale one conflicts.
    e.rozoravidu_upsert_node(node("n", version=5), INT32_MAX)
    with pytest.raises(o.Conflict, match="^conflict: version mismatch: expected_version=2147483647"):
        e.rozoravidu_upsert_node(node("n"), INT32_MAX)
    e.rozoravidu_upsert_node(node("m", version=INT32_MAX - 1), 0)
    e.rozoravidu_upsert_node(node("m"), INT32_MAX - 1)
    assert json.loads(e.rozoravidu_get_node("m", "LOCAL"))["version"] == INT32_MAX


def test_chain_gaps_read_sequence_numbers_at_the_bounds(pg_dsn):
    # Any 64-bit sequence number is stored as sent; the reads that look for
    # gaps in them (PostgreSQL only) take the ends of the range as they are.
    e = o.Engine(pg_dsn, "k", pqc_sweep_on_init=False)
    db = rawdb.RawDb(pg_dsn)
    for i, seq in enumerate([-2**63, 5, INT64_MAX, INT64_MAX]):
        add_event(db, f"t{i}", f"2026-01-01T00:00:0{i}Z", seq=seq)
    gaps = json.loads(e.hash_chain_gaps("agent-a", WINDOW))
    assert [(g["gap_start_seq"], g["gap_end_seq"]) for g in gaps] == [(-2**63, 5), (5, INT64_MAX)]
    assert json.loads(e.aggregate_audit_chain('{"agent_id_hash": "agent-a"}'))["gap_count"] == 2
    assert json.loads(e.aggregate_scoring_factors("agent-a", WINDOW))["audit_chain_gaps"] == 2
    db.conn.close()
