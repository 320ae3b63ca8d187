"""The rozoravidu_* graph methods on both backends: argument decoding, results
as JSON text, and the exceptions the host sees."""
import json
import random
import uuid

import pytest

import orvan_persist as o
from rawdb import connect


def node(node_id, scope="LOCAL", version=1, attributes=None, updated_at="2024-01-01T00:00:00Z", **extra):
    n = {
        "node_id": node_id,
        "scope": scope,
        "node_type": "thing",
        "attributes": {} if attributes is None else attributes,
        "version": version,
        "updated_by": "tester",
        "updated_at": updated_at,
        "created_at": "2023-06-01T00:00:00Z",
    }
    n.update(extra)
    return json.dumps(n)


def edge(edge_id, src, dst, rel="r", scope="LOCAL", created_at="2024-01-01T00:00:00Z", **extra):
    e = {
        "edge_id": "00000000-0000-4000-8000-%012d" % edge_id,
        "source_node_id": src,
        "target_node_id": dst,
        "scope": scope,
        "relationship": rel,
        "created_at": created_at,
    }
    e.update(extra)
    return json.dumps(e)


@pytest.fixture
def eng(dsn):
    return o.Engine(dsn, "graph-test-key")


def test_upsert_get_roundtrip_and_conflict(eng):
    eng.rozoravidu_upsert_node(node("n1", attributes={"b": 1, "a": "é"}, signature="s"), 0)
    text = eng.rozoravidu_get_node("n1", "LOCAL")
    assert text.startswith('{"node_id":"n1","scope":"LOCAL","node_type":"thing","attributes":{"a":"é","b":1}')
    got = json.loads(text)
    assert got["version"] == 1 and got["signature"] == "s" and got["signature_verified"] is False
    assert "signing_key_id" not in got
    assert eng.rozoravidu_get_node("n1", "IDENTITY") is None

    with pytest.raises(o.Conflict, match=r"^conflict: version mismatch: expected_version=0"):
        eng.rozoravidu_upsert_node(node("n1"), 0)
    eng.rozoravidu_upsert_node(node("n1", attributes={"x": 1}), expected_version=1)
    assert json.loads(eng.rozoravidu_get_node("n1", "LOCAL"))["version"] == 2

    with pytest.raises(o.Permanent, match=r"^invalid argument: node.version must be >= 1$"):
        eng.rozoravidu_upsert_node(node("n2", version=0), 0)


def test_argument_errors(eng):
    with pytest.raises(ValueError, match=r"^GraphNode decode: missing field `node_id`"):
        eng.rozoravidu_upsert_node("{}", 0)
    with pytest.raises(TypeError):
        eng.rozoravidu_upsert_node(node("n"), 0, bulk_import=1)
    with pytest.raises(OverflowError):
        eng.rozoravidu_upsert_node(node("n"), 2**31)
    with pytest.raises(ValueError, match=r"^unknown GraphScope: local$"):
        eng.rozoravidu_get_node("n", "local")
    with pytest.raises(ValueError, match=r"^GraphEdge decode: missing field `created_at`"):
        eng.rozoravidu_upsert_edge(json.dumps({"edge_id": "e", "source_node_id": "a", "target_node_id": "b",
                                               "scope": "LOCAL", "relationship": "r"}))
    with pytest.raises(ValueError, match=r"^EdgeDirection decode: "):
        eng.rozoravidu_get_edges_for_node("n", "LOCAL", "Both", None)
    with pytest.raises(ValueError, match=r"^unknown GraphScope: x$"):  # scope reported before direction
        eng.rozoravidu_get_edges_for_node("n", "x", "Both", None)
    for bad in ["null", "{}", '"r"', "[1]"]:
        with pytest.raises(ValueError, match=r"^relationship_filter decode: "):
            eng.rozoravidu_get_edges_for_node("n", "LOCAL", "both", bad)
    with pytest.raises(ValueError, match=r"^TraversalConfig decode: "):
        eng.rozoravidu_traverse_k_hop("n", "LOCAL", '{"max_depth": -1, "edge_relationships": ["r"], "direction": "both"}')
    with pytest.raises(ValueError, match=r"^NodeFilter decode: duplicate field `scope`"):
        eng.rozoravidu_query_nodes('{"scope": "LOCAL", "scope": "LOCAL"}', None, 5)
    with pytest.raises(ValueError, match=r"^ListCursor decode: "):
        eng.rozoravidu_query_nodes('{"scope": "LOCAL"}', "", 5)
    with pytest.raises(TypeError):
        eng.rozoravidu_delete_node("n", "LOCAL", None)


def test_attributes_cap(eng, monkeypatch):
    monkeypatch.setenv("ORVAN_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES", "4")
    with pytest.raises(o.Permanent, match=r"^attributes too large: 8 bytes exceeds cap of 4$"):
        eng.rozoravidu_upsert_node(node("n", attributes={"k": 12}), 0)
    eng.rozoravidu_upsert_node(node("n", attributes={"k": 12}), 0, True)
    eng.rozoravidu_upsert_edge(edge(1, "a", "b"))  # absent attributes: "null", 4 bytes
    with pytest.raises(o.Permanent, match=r"^attributes too large"):
        eng.rozoravidu_upsert_edge(edge(2, "a", "b", attributes=[1, 2]))


def test_edges_and_deletion(eng, dsn):
    eng.rozoravidu_upsert_node(node("a"), 0)
    assert eng.rozoravidu_upsert_edge(edge(1, "a", "b", weight=2.5)) is None
    assert eng.rozoravidu_upsert_edge(edge(1, "x", "y")) is None  # ignored
    eng.rozoravidu_upsert_edge(edge(2, "c", "a", rel="q", created_at="2024-02-01T00:00:00Z"))
    both = json.loads(eng.rozoravidu_get_edges_for_node("a", "LOCAL", "both", None))
    assert [(e["source_node_id"], e["target_node_id"]) for e in both] == [("c", "a"), ("a", "b")]
    assert both[1]["weight"] == 2.5 and "weight" not in both[0] and both[0]["attributes"] is None
    assert eng.rozoravidu_get_edges_for_node("a", "LOCAL", "\\u0062oth", ' [ ] ') == json.dumps(both, separators=(",", ":"), ensure_ascii=False)
    assert json.loads(eng.rozoravidu_get_edges_for_node("a", "LOCAL", "outgoing", '["q"]')) == []
    assert eng.rozoravidu_get_edges_for_node("nobody", "LOCAL", "incoming", None) == "[]"

    with pytest.raises(o.Permanent, match=r"^invalid argument: edge_id parse: "):
        eng.rozoravidu_upsert_edge(edge(3, "a", "b").replace("00000000-0000-4000-8000-000000000003", "nope"))

    assert eng.rozoravidu_delete_node("a", "LOCAL", False) is True
    soft = json.loads(eng.rozoravidu_get_node("a", "LOCAL"))
    assert soft["attributes"] == {"_deleted": True} and soft["version"] == 2
    assert eng.rozoravidu_delete_node("a", "LOCAL", True) is True
    assert eng.rozoravidu_get_edges_for_node("a", "LOCAL", "both", None) == "[]"
    assert eng.rozoravidu_delete_node("a", "LOCAL", hard=True) is False


def test_traversal(eng):
    for n in ["A", "B", "C"]:
        eng.rozoravidu_upsert_node(node(n), 0)
    eng.rozoravidu_upsert_edge(edge(1, "A", "B"))
    eng.rozoravidu_upsert_edge(edge(2, "B", "A"))
    eng.rozoravidu_upsert_edge(edge(3, "B", "C"))
    cfg = json.dumps({"max_depth": 5, "edge_relationships": ["r"], "direction": "outgoing"})
    out = json.loads(eng.rozoravidu_traverse_k_hop("A", "LOCAL", cfg))
    assert [(e["node"]["node_id"], e["depth"]) for e in out] == [("A", 0), ("B", 1), ("C", 2)]
    assert list(out[0]) == ["node", "depth"]
    assert eng.rozoravidu_traverse_k_hop("missing", "LOCAL", cfg) == "[]"
    with pytest.raises(o.Permanent, match=r"^invalid argument: max_depth 17 exceeds bound MAX_KHOP_DEPTH=16$"):
        eng.rozoravidu_traverse_k_hop("A", "LOCAL", '[17, ["r"], "both"]')
    with pytest.raises(o.Permanent, match=r"^invalid argument: max_depth must be >= 1$"):
        eng.rozoravidu_traverse_k_hop("A", "LOCAL", '[0, [], "both"]')


def test_listing_pages(eng):
    eng.rozoravidu_upsert_node(node("a", updated_at="2024-01-01T00:00:00Z", attributes={"kind": "x"}), 0)
    eng.rozoravidu_upsert_node(node("b", updated_at="2024-01-02T00:00:00Z", attributes={"kind": "y"}), 0)
    eng.rozoravidu_upsert_node(node("c", updated_at="2024-01-02T00:00:00Z", attributes={"kind": "x"}), 0)
    f = json.dumps({"scope": "LOCAL"})
    page = json.loads(eng.rozoravidu_query_nodes(f, None, 2))
    assert [n["node_id"] for n in page["items"]] == ["c", "b"]
    assert page["next_cursor"] == {"version": "v1", "last_ts": "2024-01-02T00:00:00Z", "last_id": "b"}
    page2 = json.loads(eng.rozoravidu_query_nodes(f, json.dumps(page["next_cursor"]), 2))
    assert [n["node_id"] for n in page2["items"]] == ["a"] and "next_cursor" not in page2

    only_x = json.loads(eng.rozoravidu_query_nodes(json.dumps({"scope": "LOCAL", "attributes_contains": {"kind": "x"}}), None, 10))
    assert [n["node_id"] for n in only_x["items"]] == ["c", "a"]

    with pytest.raises(o.Permanent, match=r"^invalid argument: NodeFilter.scope is required \(AV-47\)$"):
        eng.rozoravidu_query_nodes('{"scope": null}', None, 0)
    with pytest.raises(o.Permanent, match=r"^invalid argument: limit must be in \[1, 10000\], got 10001$"):
        eng.rozoravidu_query_nodes(f, None, 10001)
    with pytest.raises(o.Permanent, match=r"^invalid argument: ListCursor version V1 unsupported \(expected v1\)$"):
        eng.rozoravidu_query_nodes(f, '["V1", "2024-01-01T00:00:00Z", "a"]', 5)


def load_graph(dsn, nodes, edges):
    """Writes nodes (ids, LOCAL) and edges ((source, target, relationship), LOCAL)
    straight into the engine's tables."""
    conn, pg = connect(dsn)
    stamp = "2024-01-01T00:00:00.000000Z"
    ids = [str(uuid.UUID(int=i + 1)) for i in range(len(edges))]
    cur = conn.cursor()
    if pg:
        cur.execute("INSERT INTO rozoravidu.nodes (node_id, scope, node_type, attributes, updated_by, updated_at, "
                    "created_at) SELECT n, 'LOCAL', 'thing', '{}', 'loader', %s, %s FROM unnest(%s::text[]) n",
                    (stamp, stamp, nodes))
        cur.execute("INSERT INTO rozoravidu.edges (edge_id, source_node_id, target_node_id, scope, relationship) "
                    "SELECT i::uuid, s, t, 'LOCAL', r FROM unnest(%s::text[], %s::text[], %s::text[], %s::text[]) "
                    "AS x(i, s, t, r)",
                    (ids, [e[0] for e in edges], [e[1] for e in edges], [e[2] for e in edges]))
    else:
        cur.execute("BEGIN")
        cur.executemany("INSERT INTO rozoravidu_nodes (node_id, scope, node_type, attributes, updated_by, updated_at, "
                        "created_at) VALUES (?, 'LOCAL', 'thing', '{}', 'loader', ?, ?)",
                        [(n, stamp, stamp) for n in nodes])
        cur.executemany("INSERT INTO rozoravidu_edges (edge_id, source_node_id, target_node_id, scope, relationship) "
                        "VALUES (?, ?, ?, 'LOCAL', ?)", [(i, *e) for i, e in zip(ids, edges)])
        cur.execute("COMMIT")
    conn.close()


def bfs(start, nodes, edges, rels, direction, max_depth):
    """Smallest hop counts within max_depth; ids without a node row are walked through but not returned."""
    nxt = {}
    for s, t, r in edges:
        if r not in rels:
            continue
        if direction in ("outgoing", "both"):
            nxt.setdefault(s, []).append(t)
        if direction in ("incoming", "both"):
            nxt.setdefault(t, []).append(s)
    if start not in nodes:
        return []
    depth, level = {start: 0}, [start]
    for d in range(1, max_depth + 1):
        level = [m for n in level for m in nxt.get(n, ()) if m not in depth]
        for m in level:
            depth.setdefault(m, d)
        level = list(dict.fromkeys(level))
    return sorted(((n, d) for n, d in depth.items() if n in nodes), key=lambda x: (x[1], x[0]))


def test_traversal_matches_breadth_first_search(eng, dsn):
    rng = random.Random(46)
    node_ids = [f"n{i:05d}" for i in range(3000)]
    ghosts = [f"g{i:03d}" for i in range(50)]  # edge ends without a node row
    ends = node_ids + ghosts
    edges = [(rng.choice(ends), rng.choice(ends), rng.choice("rrrs")) for _ in range(20000)]
    load_graph(dsn, node_ids, edges)
    present = set(node_ids)
    for start, direction, rels, depth in [("n00001", "outgoing", ["r"], 4), ("n00002", "incoming", ["r", "s"], 3),
                                          ("n00003", "both", ["s"], 5), ("g001", "outgoing", ["r"], 3)]:
        want = bfs(start, present, edges, set(rels), direction, depth)
        cfg = {"max_depth": depth, "edge_relationships": rels, "direction": direction}
        got = json.loads(eng.rozoravidu_traverse_k_hop(start, "LOCAL", json.dumps(dict(cfg, per_level_limit=10**6))))
        assert [(e["node"]["node_id"], e["depth"]) for e in got] == want, (start, direction)

        limited = json.loads(eng.rozoravidu_traverse_k_hop(start, "LOCAL", json.dumps(dict(cfg, per_level_limit=10))))
        pairs = [(e["node"]["node_id"], e["depth"]) for e in limited]
        if not dsn.startswith("postgres"):
            # Complete levels, the list cut after max_depth x per_level_limit entries.
            assert pairs == want[:depth * 10], (start, direction)
            continue
        # PostgreSQL: a bounded level adds at most per_level_limit nodes, none nearer than its true distance.
        true_depth = dict(want)
        assert pairs == sorted(pairs, key=lambda x: (x[1], x[0]))
        assert len(pairs) == len({n for n, _ in pairs})
        for d in range(1, depth + 1):
            assert sum(1 for _, k in pairs if k == d) <= 10
        assert all(n in true_depth and k >= true_depth[n] for n, k in pairs)
        if want:
            assert pairs[0] == (start, 0) and len(pairs) > 1


def test_sqlite_traversal_cuts_the_ordered_list(eng, dsn):
    if dsn.startswith("postgres"):
        pytest.skip("PostgreSQL cuts each level instead")
    # Ids without a node row (g*) are walked through but hold no place in the list.
    node_ids = ["S", "a", "b", "c", "d", "e", "f"]
    edges = [("S", "g1", "r"), ("g1", "g2", "r"), ("g2", "e", "r"), ("S", "c", "r"), ("S", "b", "r"),
             ("b", "a", "r"), ("c", "d", "r"), ("d", "f", "r"), ("a", "S", "r"), ("e", "f", "r")]
    load_graph(dsn, node_ids, edges)
    for depth, per_level in [(3, 1), (3, 2), (4, 1), (4, 2), (2, 3), (16, 1)]:
        want = bfs("S", set(node_ids), edges, {"r"}, "outgoing", depth)[:depth * per_level]
        cfg = {"max_depth": depth, "edge_relationships": ["r"], "direction": "outgoing", "per_level_limit": per_level}
        got = json.loads(eng.rozoravidu_traverse_k_hop("S", "LOCAL", json.dumps(cfg)))
        assert [(e["node"]["node_id"], e["depth"]) for e in got] == want, cfg


def test_soft_delete_of_non_object_attributes_is_refused(eng):
    for i, attrs in enumerate(["5", "null", "[1, 2]", '"x"']):
        eng.rozoravidu_upsert_node(node(f"s{i}").replace('"attributes": {}', f'"attributes": {attrs}'), 0)
        before = eng.rozoravidu_get_node(f"s{i}", "LOCAL")
        with pytest.raises(o.Permanent, match=rf"^invalid argument: cannot soft-delete \(s{i}, LOCAL\): "
                                              r"attributes are not a JSON object$"):
            eng.rozoravidu_delete_node(f"s{i}", "LOCAL", False)
        assert eng.rozoravidu_get_node(f"s{i}", "LOCAL") == before


def test_attributes_contains_matches_whole_member_names(eng):
    from member_filters import FILTERS, STORED, expected
    for i, attributes in enumerate(STORED):
        eng.rozoravidu_upsert_node(node(f"n{i:02d}", attributes=attributes), 0)
    for wanted in FILTERS:
        page = json.loads(eng.rozoravidu_query_nodes(json.dumps({"scope": "LOCAL", "attributes_contains": wanted}),
                                                     None, 100))
        assert {int(n["node_id"][1:]) for n in page["items"]} == expected(wanted), wanted


def test_attributes_contains_nested_values_as_postgresql(eng, pg_admin_dsn):
    # Nested objects and arrays by containment, numbers by exact value, at
    # depths 1 to 3; the expected matches are the PostgreSQL server's answers.
    from member_filters import NESTED_FILTERS, NESTED_STORED, nested_expected
    for i, text in enumerate(NESTED_STORED):
        eng.rozoravidu_upsert_node(node(f"n{i:02d}").replace('"attributes": {}', f'"attributes": {text}'), 0)
    want = nested_expected(pg_admin_dsn)
    for wanted in NESTED_FILTERS:
        page = json.loads(eng.rozoravidu_query_nodes('{"scope": "LOCAL", "attributes_contains": %s}' % wanted,
                                                     None, 100))
        assert {int(n["node_id"][1:]) for n in page["items"]} == want[wanted], wanted


@pytest.mark.parametrize("wanted", [{"\u0000x": 1}, {"a": "b\u0000"}, {"a": ["\u0000"]}])
def test_attributes_contains_holding_nul_is_refused(eng, wanted):
    # As for telemetry labels: a filter holding U+0000 is refused on both
    # backends, never matched against a member cut short at the NUL.
    eng.rozoravidu_upsert_node(node("n1", attributes={"": 1, "a": "b"}), 0)
    with pytest.raises(o.Permanent):
        eng.rozoravidu_query_nodes(json.dumps({"scope": "LOCAL", "attributes_contains": wanted}), None, 10)


def test_attributes_contains_with_many_keys(eng):
    keys = {f"k{i}": i for i in range(1000)}
    eng.rozoravidu_upsert_node(node("all", attributes=keys), 0)
    eng.rozoravidu_upsert_node(node("one_differs", attributes=dict(keys, k999="other")), 0)
    page = json.loads(eng.rozoravidu_query_nodes(json.dumps({"scope": "LOCAL", "attributes_contains": keys}), None, 10))
    assert [n["node_id"] for n in page["items"]] == ["all"]


def test_sqlite_traversal_sees_one_state_of_the_graph(sqlite_dsn):
    # Another connection swaps two chains from the start node in one transaction, over and over: every
    # traversal sees one chain whole, never a level of one and the next levels of the other (or none).
    import threading
    import time
    eng = o.Engine(sqlite_dsn, "graph-test-key")
    chains = {k: [f"{k}{i}" for i in range(1, 7)] for k in "ab"}
    for n in ["S"] + chains["a"] + chains["b"]:
        eng.rozoravidu_upsert_node(node(n), 0)

    def edges_of(k):
        path = ["S"] + chains[k]
        return [(str(uuid.uuid4()), s, t) for s, t in zip(path, path[1:])]

    insert = ("INSERT INTO rozoravidu_edges (edge_id, source_node_id, target_node_id, scope, relationship) "
              "VALUES (?, ?, ?, 'LOCAL', 'r')")
    conn, _ = connect(sqlite_dsn)
    conn.executemany(insert, edges_of("a"))
    conn.close()
    stop = threading.Event()

    def swap():
        conn, _ = connect(sqlite_dsn)
        k = "b"
        while not stop.is_set():
            conn.execute("BEGIN IMMEDIATE")
            conn.execute("DELETE FROM rozoravidu_edges")
            conn.executemany(insert, edges_of(k))
            conn.execute("COMMIT")
            k = "a" if k == "b" else "b"
        conn.close()

    writer = threading.Thread(target=swap)
    writer.start()
    cfg = json.dumps({"max_depth": 8, "edge_relationships": ["r"], "direction": "outgoing"})
    seen = set()
    try:
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            got = [e["node"]["node_id"] for e in json.loads(eng.rozoravidu_traverse_k_hop("S", "LOCAL", cfg))]
            assert got in (["S"] + chains["a"], ["S"] + chains["b"]), got
            seen.add(got[1])
    finally:
        stop.set()
        writer.join()
    assert seen == {"a1", "b1"}


# ------------------------------------------------------------------ index keys of summary nodes

def pg_entry(*columns):
    """The size PostgreSQL gives an index entry of these columns: text sizes
    in bytes, None for NULL (a null bitmap makes the header 16 bytes)."""
    size = 16 if None in columns else 8
    for n in columns:
        if n is None:
            continue
        size = size + n + 1 if n <= 126 else (size + 3) // 4 * 4 + 4 + n
    return (size + 7) // 8 * 8


def longest_metric(tenant_bytes, period_key_bytes=29):
    """The longest metric name beside a tenant text of `tenant_bytes` whose
    summary index entries fit PostgreSQL's 2704 bytes under the longest tier
    a summary node may keep ('monthly': a graph write keeps the tier)."""
    m = 0
    while max(pg_entry(7, tenant_bytes, period_key_bytes),
              pg_entry(7, tenant_bytes, m + 1, period_key_bytes)) <= 2704:
        m += 1
    return m


def letters(n, seed):
    return "".join(random.Random(seed).choices("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", k=n))


# tenant_id as the node's JSON text gives it, and the text PostgreSQL keys
# for it (attributes->>'tenant_id'): a string as it is, any other value as
# jsonb prints it.
TWO_BYTE = "".join(map(chr, random.Random(5).choices(range(0x100, 0x800), k=700)))  # does not compress
KEYED_TENANTS = {
    "string": ('"%s"' % TWO_BYTE, TWO_BYTE),
    "object": ('{"k":"a\\nb\\"c\\\\d\\u0001é","a":[1.50,-0.0,1e3,12e-1,0.001e3,100e-5,-5E+2]}',
               '{"a": [1.50, 0.0, 1000, 1.2, 1, 0.00100, -500], "k": "a\\nb\\"c\\\\d\\u0001é"}'),
    "number": ("123456789012345678901234567890e-5", "1234567890123456789012345.67890"),
    "true": ("true", "true"),
}
START = '"2024-05-01T00:00:00Z"'  # period key "2024-05-01T00:00:00.000000000", 29 bytes


def summary_attributes(tenant_json, metric, period_json=START):
    """The attributes as JSON text, numbers spelled as given."""
    members = [f'"tenant_id":{tenant_json}', f'"metric_name":{json.dumps(metric)}']
    if period_json is not None:
        members.append(f'"period_start":{period_json}')
    return "{" + ",".join(members) + "}"


def summary_node(tenant_json, metric, period_json=START, node_type="tsdb_summary"):
    text = node("s", "ENVIRONMENT", attributes={"x": 1}, node_type=node_type)
    return text.replace('{"x": 1}', summary_attributes(tenant_json, metric, period_json))


def server_keeps(dsn, attributes):
    """Whether PostgreSQL itself stores a monthly summary node of these
    attributes: the server's answer, in a transaction rolled back."""
    conn, _ = connect(dsn)
    conn.autocommit = False
    try:
        with conn.cursor() as cur:
            cur.execute("INSERT INTO rozoravidu.nodes (node_id, scope, node_type, attributes, updated_by, "
                        "consolidation_level) VALUES ('s', 'ENVIRONMENT', 'tsdb_summary', %s::jsonb, 'x', "
                        "'monthly')", (attributes,))
        return True
    except Exception as e:
        assert "index row size" in str(e), e
        return False
    finally:
        conn.rollback()
        conn.close()


def summary_cases():
    """(tenant JSON, its keyed text size, metric, period JSON, period key bytes)
    at and one byte past the limit."""
    out = {}
    for name, (tenant_json, keyed) in KEYED_TENANTS.items():
        t = len(keyed.encode())
        m = longest_metric(t)
        out[name] = (tenant_json, t, m, START, 29)
    # The period key counts characters: 19 + 9 two-byte ones make 57 bytes.
    out["period-characters"] = ('"tenant"', 6, longest_metric(6, 57), '"%s"' % ("é" * 40), 57)
    # No period start: the key is NULL, the entry holds a null bitmap.
    out["no-period"] = ('"%s"' % letters(1000, 1), 1000, longest_metric(1000, None), None, None)
    return out


SUMMARY_CASES = summary_cases()


@pytest.mark.parametrize("case", list(SUMMARY_CASES))
def test_summary_attributes_an_index_keys_are_bounded_alike(eng, dsn, case):
    tenant_json, t, m, period_json, _ = SUMMARY_CASES[case]
    fits, over = (summary_node(tenant_json, letters(n, n), period_json) for n in (m, m + 1))
    if dsn.startswith("postgres"):
        attributes = [summary_attributes(tenant_json, letters(n, n), period_json) for n in (m, m + 1)]
        conn, _ = connect(dsn)
        with conn.cursor() as cur:
            cur.execute("SELECT (%s::jsonb)->>'tenant_id'", (attributes[0],))
            assert len(cur.fetchone()[0].encode()) == t  # the text the index keys
        conn.close()
        assert [server_keeps(dsn, a) for a in attributes] == [True, False]
    with pytest.raises(o.Permanent, match=rf"^invalid argument: tsdb_summary attributes tenant_id and metric_name "
                                          rf"too long: {t} \+ {m + 1} bytes make a \d+-byte entry in index "
                                          r"tsdb_summary_tenant_metric_period, over the limit of 2704 bytes"):
        eng.rozoravidu_upsert_node(over, 0)
    assert eng.rozoravidu_get_node("s", "ENVIRONMENT") is None
    eng.rozoravidu_upsert_node(fits, 0)
    assert json.loads(eng.rozoravidu_get_node("s", "ENVIRONMENT"))["attributes"]["metric_name"] == letters(m, m)
    # Other node types reach no such index.
    eng.rozoravidu_upsert_node(summary_node(tenant_json, letters(2800, 2), period_json, "thing"), 1)


def test_a_tenant_past_every_entry_is_refused_whatever_its_json_type(eng):
    # 1e2700 is 2,701 bytes of text to jsonb; a compressible text is still
    # counted whole, as one that does not compress would be stored.
    for tenant_json in ["1e2700", '["%s"]' % letters(2700, 3)]:
        with pytest.raises(o.Permanent, match=r"^invalid argument: tsdb_summary attributes tenant_id and "
                                              r"metric_name too long: \d+ \+ 1 bytes make a \d+-byte entry in index "
                                              r"tsdb_summary_tenant_(?:metric_)?period, over"):
            eng.rozoravidu_upsert_node(summary_node(tenant_json, "m"), 0)


# ------------------------------------------------------------------ edge ids

EDGE_UUID = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"


def edge_spellings(n, seed):
    """Texts near the spellings of EDGE_UUID: case changed, hyphens after
    groups of four, braces, the urn form; some broken by one change."""
    rng = random.Random(seed)
    digits = EDGE_UUID.replace("-", "")
    out = []
    for _ in range(n):
        d = "".join(c.upper() if rng.random() < 0.3 else c for c in digits)
        groups = [d[i:i + 4] for i in range(0, 32, 4)]
        text = "".join(g + ("-" if i < 7 and rng.random() < 0.4 else "") for i, g in enumerate(groups))
        if rng.random() < 0.3:
            text = "{" + text + "}"
        if rng.random() < 0.4:
            i = rng.randrange(len(text) + 1)
            text = rng.choice([text[:i] + text[i + 1:], text[:i] + "-" + text[i:], text[:i] + " " + text[i:],
                               text[:i] + "g" + text[i + 1:], "{" + text, text + "}", text + "-", "-" + text])
        out.append(text)
    return out + [EDGE_UUID.upper(), "{%s}" % EDGE_UUID, "urn:uuid:" + EDGE_UUID, "URN:UUID:" + EDGE_UUID, "", "e-1"]


def test_an_edge_id_is_read_as_postgresql_reads_a_uuid_on_both_backends(eng, pg_admin_dsn):
    import psycopg2
    server = psycopg2.connect(pg_admin_dsn)
    server.autocommit = True
    for i, text in enumerate(edge_spellings(300, 41)):
        with server.cursor() as cur:
            try:
                cur.execute("SELECT %s::uuid::text", (text,))
                spelled = cur.fetchone()[0]
            except psycopg2.Error:
                spelled = None
        if text == "urn:uuid:" + EDGE_UUID:
            spelled = EDGE_UUID  # the urn form the graph has always taken
        e = edge(0, "a", "b", rel=f"r{i}").replace("00000000-0000-4000-8000-000000000000", text)
        if spelled is None:
            with pytest.raises(o.Permanent, match=r"^invalid argument: edge_id parse: "):
                eng.rozoravidu_upsert_edge(e)
        else:
            assert spelled == EDGE_UUID
            eng.rozoravidu_upsert_edge(e)
    server.close()
    # Every spelling of the one UUID is the one edge, kept by its first write.
    [only] = json.loads(eng.rozoravidu_get_edges_for_node("a", "LOCAL", "both", None))
    assert (only["edge_id"], only["relationship"]) == (EDGE_UUID, "r0")


def test_edges_stored_under_other_spellings_still_read_sqlite(eng, dsn):
    if dsn.startswith("postgres"):
        pytest.skip("PostgreSQL keeps every edge id as a UUID")
    conn, _ = connect(dsn)
    for edge_id in [EDGE_UUID.upper(), "e-1"]:
        conn.execute("INSERT INTO rozoravidu_edges (edge_id, source_node_id, target_node_id, scope, relationship, "
                     "attributes, created_at) VALUES (?, 'a', 'b', 'LOCAL', 'old', 'null', "
                     "'2024-01-01T00:00:00.000000Z')", (edge_id,))
    conn.close()
    # The text an edge was stored under still names it; a new spelling makes
    # the one canonical edge, as a new spelling made a new edge before.
    for spelling in [EDGE_UUID.upper(), EDGE_UUID, "{%s}" % EDGE_UUID]:
        eng.rozoravidu_upsert_edge(edge(0, "a", "b", rel="new").replace("00000000-0000-4000-8000-000000000000",
                                                                        spelling))
    edges = json.loads(eng.rozoravidu_get_edges_for_node("a", "LOCAL", "both", None))
    assert sorted((e["edge_id"], e["relationship"]) for e in edges) == [
        (EDGE_UUID.upper(), "old"), (EDGE_UUID, "new"), ("e-1", "old")]
