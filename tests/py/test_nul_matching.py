"""Ids, keys, relationships and scope prefixes holding U+0000: PostgreSQL
refuses them as the family's invalid argument; SQLite, which stores them,
matches them whole, so "x\\u0000y" is never taken for "x" (nor "x" for it),
whether the value is stored or given by the caller."""
import json

import pytest

import orvan_persist as o
import rawdb
import test_grants
import test_read_analytics
from test_graph import edge, node
from test_incident import incident

NUL_REFUSED = r"^invalid argument: .*U\+0000"


def is_sqlite(dsn):
    return dsn.startswith("sqlite")


def test_incident_keys_are_whole_keys(dsn):
    eng = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    plain = eng.incident_record(incident(correlation_keys=["host:a"]))
    if not is_sqlite(dsn):
        for call in [lambda: eng.incident_record(incident(correlation_keys=["host:a\x00evil"])),
                     lambda: eng.incident_correlate("t1", "host:a\x00evil"),
                     lambda: eng.incident_list(json.dumps({"tenant_id": "t1",
                                                           "has_correlation_keys": ["host:a\x00evil"]}), None, 9)]:
            with pytest.raises(o.Permanent, match=NUL_REFUSED):
                call()
        [item] = json.loads(eng.incident_list('{"tenant_id": "t1"}', None, 9))["items"]
        assert item["occurrences"] == 1
        return
    evil = eng.incident_record(incident(correlation_keys=["host:a\x00evil"]))
    assert evil != plain
    # Each later recording lands on the incident of its own key, the stored
    # key holding U+0000 included (it is also the most recently seen).
    assert eng.incident_record(incident(correlation_keys=["host:a\x00evil"])) == evil
    assert eng.incident_record(incident(correlation_keys=["host:a"])) == plain
    page = json.loads(eng.incident_list('{"tenant_id": "t1"}', None, 9))
    assert {i["incident_id"]: i["occurrences"] for i in page["items"]} == {plain: 2, evil: 2}
    for key, want in [("host:a", {plain}), ("host:a\x00evil", {evil}), ("host:a\x00", set()),
                      ("host:a\x00evil\x00", set()), ("host:", set())]:
        assert {r["incident_id"] for r in json.loads(eng.incident_correlate("t1", key))} == want, key
        listed = eng.incident_list(json.dumps({"tenant_id": "t1", "has_correlation_keys": [key]}), None, 9)
        assert {i["incident_id"] for i in json.loads(listed)["items"]} == want, key


def test_graph_ids_and_relationships_are_whole(dsn):
    eng = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    if not is_sqlite(dsn):
        eng.rozoravidu_upsert_node(node("A"), 0)
        cfg = json.dumps({"max_depth": 2, "edge_relationships": ["owns\x00junk"], "direction": "both"})
        for call in [lambda: eng.rozoravidu_get_edges_for_node("A", "LOCAL", "outgoing", '["owns\\u0000junk"]'),
                     lambda: eng.rozoravidu_traverse_k_hop("A", "LOCAL", cfg),
                     lambda: eng.rozoravidu_upsert_edge(edge(1, "A", "B\x00x", rel="owns"))]:
            with pytest.raises(o.Permanent, match=NUL_REFUSED):
                call()
        return
    for n in ["A", "B", "B\x00x", "C", "D", "E"]:
        eng.rozoravidu_upsert_node(node(n), 0)
    for i, (src, dst, rel) in enumerate([("A", "B\x00x", "owns"), ("A", "C", "owns\x00junk"), ("B", "D", "owns"),
                                         ("B\x00x", "E", "owns")], 1):
        eng.rozoravidu_upsert_edge(edge(i, src, dst, rel=rel))

    def targets(rels):
        got = json.loads(eng.rozoravidu_get_edges_for_node("A", "LOCAL", "outgoing", json.dumps(rels)))
        return sorted(e["target_node_id"] for e in got)

    assert targets(["owns\x00junk"]) == ["C"]
    assert targets(["owns"]) == ["B\x00x"]
    assert targets(["owns\x00"]) == []

    def walk(start, rels, direction, depth=3):
        cfg = json.dumps({"max_depth": depth, "edge_relationships": rels, "direction": direction})
        return [(e["node"]["node_id"], e["depth"]) for e in json.loads(eng.rozoravidu_traverse_k_hop(start, "LOCAL", cfg))]

    # The edge to "B\u0000x" leads there, never into B's subgraph (D).
    assert walk("A", ["owns"], "outgoing") == [("A", 0), ("B\x00x", 1), ("E", 2)]
    assert walk("A", ["owns\x00junk"], "outgoing") == [("A", 0), ("C", 1)]
    assert walk("E", ["owns"], "incoming") == [("E", 0), ("B\x00x", 1), ("A", 2)]
    assert walk("E", ["owns"], "both", depth=2) == [("E", 0), ("B\x00x", 1), ("A", 2)]

    # A soft delete marks the node without touching a member whose name only
    # begins with the marker's.
    eng.rozoravidu_upsert_node(node("S", attributes={"_deleted\x00x": 1, "s": "a\x00b"}), 0)
    assert eng.rozoravidu_delete_node("S", "LOCAL", False) is True
    assert json.loads(eng.rozoravidu_get_node("S", "LOCAL"))["attributes"] == {
        "_deleted\x00x": 1, "s": "a\x00b", "_deleted": True}


# scope_prefix -> the scopes SQLite lists, of "a", "a\0secret", "a\0xyz", "ab"
# (SQLite's LIKE rules: "_" one character, "%" any run, ASCII letters in
# either case).
PREFIXES = [
    ("a\x00x", {"a\x00xyz"}),
    ("a\x00", {"a\x00secret", "a\x00xyz"}),
    ("a_x", {"a\x00xyz"}),
    ("a%z", {"a\x00xyz"}),
    ("a\x00secret\x00", set()),
    ("A", {"a", "a\x00secret", "a\x00xyz", "ab"}),
    ("aB", {"ab"}),
]


def test_grant_scope_prefix_is_matched_whole(dsn, tmp_path):
    eng = test_grants._engine(dsn, tmp_path)
    test_grants._add_key(dsn, eng.local_public_key_b64())
    test_grants._add_key(dsn, "peer")
    if not is_sqlite(dsn):
        eng.grant_trust("t1", "peer", "technical", "a", None, "")
        with pytest.raises(ValueError) as ei:
            eng.list_trust_grants(json.dumps({"scope_prefix": "a\x00x"}))
        assert ei.value.args == ("audit_invalid_argument",)
        return
    for scope in ["a", "a\x00secret", "a\x00xyz", "ab"]:
        eng.grant_trust("t1", "peer", "technical", scope, None, "")
    for prefix, want in PREFIXES:
        got = json.loads(eng.list_trust_grants(json.dumps({"scope_prefix": prefix})))
        assert {g["scope"] for g in got} == want, prefix


def test_tenant_logs_are_whole(dsn, tmp_path):
    eng = test_grants._engine(dsn, tmp_path)
    test_grants._add_key(dsn, eng.local_public_key_b64())
    test_grants._add_key(dsn, "peer")
    eng.grant_trust("t", "peer", "technical", "s", None, "")
    tenant = "t\x00x"
    reads = [lambda t: eng.current_sth(t), lambda t: eng.trust_grant_consistency_proof(t, 1, 1),
             lambda t: eng.audit_verify_chain(t, 1, 5)]
    if not is_sqlite(dsn):
        calls = [lambda: eng.grant_trust(tenant, "peer", "technical", "s", None, ""),
                 lambda: eng.revoke_trust_grant(tenant, "peer", "technical", "s")]
        for call in calls + [lambda r=r: r(tenant) for r in reads[:2]]:
            with pytest.raises(ValueError) as ei:
                call()
            assert ei.value.args == ("audit_invalid_argument",)
        with pytest.raises(o.Permanent, match=NUL_REFUSED):
            reads[2](tenant)
        assert json.loads(eng.current_sth("t"))["tree_size"] == 1
        return
    # SQLite keeps the tenant's own log, which every read finds again.
    assert eng.current_sth(tenant) is None and eng.current_sth("t\x00") is None
    eng.grant_trust(tenant, "peer", "technical", "s2", None, "")
    eng.grant_trust(tenant, "peer", "technical", "s3", None, "")
    head = json.loads(eng.current_sth(tenant))
    assert (head["log_id"], head["tree_size"]) == ("tenant:" + tenant, 2)
    assert json.loads(eng.current_sth("t"))["tree_size"] == 1
    assert eng.current_sth("t\x00") is None
    assert json.loads(eng.trust_grant_consistency_proof(tenant, 1, 2))["new_tree_size"] == 2
    assert json.loads(eng.audit_verify_chain(tenant, 1, 5))["entries_walked"] == 2


def test_thought_ids_are_whole(dsn):
    eng = o.Engine(dsn, "k", pqc_sweep_on_init=False)
    features = test_read_analytics.FEATURES_IN
    if not is_sqlite(dsn):
        for call in [lambda: eng.get_features("t\x00", "th"), lambda: eng.get_classifications("t", "th\x00"),
                     lambda: eng.set_features("t", "th\x00x", features),
                     lambda: eng.set_classifications("t\x00x", "th", "[]")]:
            with pytest.raises(ValueError, match=r"^(read|write)_\w+: invalid argument: .*U\+0000"):
                call()
        return
    db = rawdb.RawDb(dsn)
    for trace, thought in [("t", "th"), ("t\x00x", "th"), ("t", "th\x00x")]:
        test_read_analytics.add_event(db, trace, "2026-01-01T00:00:01Z", thought=thought)
    eng.set_features("t\x00x", "th", features)
    eng.set_classifications("t", "th\x00x", "[[]]")
    assert eng.get_features("t", "th") is None and eng.get_classifications("t", "th") == "[]"
    assert eng.get_features("t\x00x", "th") is not None and eng.get_classifications("t", "th\x00x") == "[[]]"
    for trace, thought in [("t\x00", "th"), ("t", "th\x00"), ("t\x00x\x00", "th")]:
        assert eng.get_features(trace, thought) is None and eng.get_classifications(trace, thought) == "[]"
