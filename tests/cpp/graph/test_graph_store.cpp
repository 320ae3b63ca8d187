// Graph store operations on both backends: upsert gate, edges, deletion,
// lookup, edge queries, traversal and listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "../keytrust/backend_fixture.hpp"
#include "graph/graph_store.hpp"

using namespace orvan;
using namespace orvan::graph;

namespace {

// Parses a fixed RFC 3339 literal for fixtures; the text must be valid, because the optional
// result is dereferenced without a check.
Instant at(const char* text) { return *parse_rfc3339(text); }

// Builds a node with test defaults: Local scope, version 1, an empty object as attributes and a
// fixed updated_at. created_at is fixed with a half-second fraction, so the serialized round trip
// in UpsertVersionGate also covers fractional seconds.
GraphNode node(std::string id, GraphScope scope = GraphScope::Local, std::int32_t version = 1,
               json::Value attributes = json::Value::object(), Instant updated = at("2024-01-01T00:00:00Z")) {
    GraphNode n;
    n.node_id = std::move(id);
    n.scope = scope;
    n.node_type = "thing";
    n.attributes = std::move(attributes);
    n.version = version;
    n.updated_by = "tester";
    n.updated_at = updated;
    n.created_at = at("2023-06-01T00:00:00.5Z");
    return n;
}

// Formats n as twelve zero-padded decimal digits in the last group, giving UUID-shaped text; for
// example, 1 becomes 00000000-0000-4000-8000-000000000001, the id expected in the serialized edge
// below. The 40-byte buffer holds the 36 characters plus the terminator.
std::string uuid_for(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// Edge ids come from uuid_for, so every fixture edge passes the store's UUID parse; relationship
// defaults to "r", which is the filter khop uses by default.
GraphEdge edge(int id, std::string src, std::string dst, std::string rel = "r",
               GraphScope scope = GraphScope::Local, Instant created = at("2024-01-01T00:00:00Z")) {
    GraphEdge e;
    e.edge_id = uuid_for(id);
    e.source_node_id = std::move(src);
    e.target_node_id = std::move(dst);
    e.scope = scope;
    e.relationship = std::move(rel);
    e.created_at = created;
    return e;
}

// Runs fn and returns the GraphError it throws. If nothing is thrown, it records a non-fatal
// failure and returns an internal error, so the caller's token or message comparison fails too
// instead of crashing. Exceptions of other types propagate out of the test.
template <class F>
GraphError graph_error(F&& fn) {
    try {
        fn();
    } catch (const GraphError& e) {
        return e;
    }
    ADD_FAILURE() << "no GraphError";
    return GraphError::internal("none");
}

// Parameterized over both backends. table() is given a schema name, a table name and a third
// spelling, which is the name the SQLite-only SQL in RowDecoderFailures uses directly.
class GraphStore : public orvan::testing::BackendTest {
protected:
    std::string nodes() const { return table("rozoravidu", "nodes", "rozoravidu_nodes"); }
    std::string edges() const { return table("rozoravidu", "edges", "rozoravidu_edges"); }
    // When the node is absent it records a failure tagged with the id and returns a default
    // GraphNode, so later field checks fail rather than dereferencing an empty optional.
    GraphNode must_get(const std::string& id, GraphScope s = GraphScope::Local) const {
        auto n = get_node(backend(), id, s);
        EXPECT_TRUE(n) << id;
        return n ? *n : GraphNode{};
    }
    // Joins id and depth as "id@depth", so one vector comparison checks both the order and the
    // level of each traversal entry.
    std::vector<std::string> ids(const std::vector<KhopEntry>& entries) const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.node.node_id + "@" + std::to_string(e.depth));
        return out;
    }
    std::vector<std::string> ids(const NodeListPage& page) const {
        std::vector<std::string> out;
        for (const auto& n : page.items) out.push_back(n.node_id);
        return out;
    }
    // TraversalConfig takes its fields in the order depth, relationship filter, direction,
    // per-level limit; start and scope are fixed to Local.
    std::vector<KhopEntry> khop(const std::string& start, std::uint64_t depth, EdgeDirection dir,
                                std::uint64_t per = 1024, std::vector<std::string> rels = {"r"}) const {
        return traverse_k_hop(backend(), start, GraphScope::Local, TraversalConfig{depth, std::move(rels), dir, per});
    }
};

}  // namespace

TEST_P(GraphStore, UpsertVersionGate) {
    GraphNode n = node("n1");
    n.signature = "sig";
    n.signing_key_id = "k";
    n.signature_verified = true;
    // Expected version 0 on a key with no row inserts the node as given.
    upsert_node(backend(), n, 0, false);
    GraphNode got = must_get("n1");
    EXPECT_EQ(serialize_graph_node(got), serialize_graph_node(n));
    // On insert, persist_row_hash holds the node's signature text.
    EXPECT_EQ(*scalar("SELECT persist_row_hash FROM " + nodes()), "sig");

    // Same call again: stored 1, expected 0.
    EXPECT_EQ(graph_error([&] { upsert_node(backend(), n, 0, false); }).token(), "rozoravidu_conflict");

    // Correct expected version: version+1, created_at kept, signature cleared.
    GraphNode upd = node("n1", GraphScope::Local, 1, json::parse(R"({"x":1})"), at("2024-02-01T00:00:00Z"));
    // A created_at on the update is ignored: the stored value below is still the one from the
    // first insert.
    upd.created_at = at("2030-01-01T00:00:00Z");
    upsert_node(backend(), upd, 1, false);
    got = must_get("n1");
    EXPECT_EQ(got.version, 2);
    EXPECT_EQ(got.created_at, n.created_at);
    EXPECT_EQ(got.updated_at, upd.updated_at);
    EXPECT_FALSE(got.signature);
    EXPECT_FALSE(got.signature_verified);
    // The hash column goes back to SQL NULL once the signature is cleared, so scalar returns
    // nothing.
    EXPECT_FALSE(scalar("SELECT persist_row_hash FROM " + nodes()));

    // Stale version: conflict, row unchanged; SQLite names the key too.
    const GraphError stale = graph_error([&] { upsert_node(backend(), upd, 1, false); });
    EXPECT_EQ(stale.token(), "rozoravidu_conflict");
    // The two backends word the mismatch differently: PostgreSQL cannot tell a stale version from
    // an insert race, while SQLite names the (node_id, scope) key.
    EXPECT_EQ(stale.display(), pg() ? "conflict: version mismatch: expected_version=1 did not match current row (or "
                                      "insert raced with concurrent writer)"
                                    : "conflict: version mismatch: expected_version=1 did not match current row for "
                                      "(n1, LOCAL)");
    EXPECT_EQ(must_get("n1").version, 2);

    // A new key inserts with the node's own version whatever the expectation;
    // the same id in another scope is an independent row.
    upsert_node(backend(), node("n1", GraphScope::Community, 3), 5, false);
    EXPECT_EQ(must_get("n1", GraphScope::Community).version, 3);
    EXPECT_EQ(must_get("n1").version, 2);
}

TEST_P(GraphStore, UpsertChecksBeforeDatabase) {
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { upsert_node(backend(), node("a", GraphScope::Local, 0), -1, false); },
         "invalid argument: expected_version must be >= 0"},
        {[&] { upsert_node(backend(), node("a", GraphScope::Local, 0), 0, false); },
         "invalid argument: node.version must be >= 1"},
    };
    // Both argument checks fail before the store is touched, so the fixture needs no rows.
    for (const auto& [fn, text] : cases) EXPECT_EQ(graph_error(fn).display(), text);

    // Lowers the attribute size cap to 5 bytes for this call; the serialized attributes below are
    // far longer.
    setenv("ORVAN_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES", "5", 1);
    const json::Value big = json::parse(R"({"k":"long value"})");
    EXPECT_EQ(graph_error([&] { upsert_node(backend(), node("big", GraphScope::Local, 1, big), 0, false); }).token(),
              "rozoravidu_attributes_too_large");
    // The oversized node is refused before any row is written.
    EXPECT_EQ(count(nodes()), 0);
    // The last argument true lets the same oversized attributes through despite the cap; the
    // variable is then unset so later tests see the default cap.
    upsert_node(backend(), node("big", GraphScope::Local, 1, big), 0, true);
    unsetenv("ORVAN_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES");
    EXPECT_EQ(must_get("big").attributes, big);

    // Scalar and null attributes are stored as JSON, never as SQL NULL.
    upsert_node(backend(), node("nul", GraphScope::Local, 1, json::Value()), 0, false);
    // A default-constructed json::Value is JSON null and reads back as null, not as an absent
    // value.
    EXPECT_TRUE(must_get("nul").attributes.is_null());
}

TEST_P(GraphStore, EdgesInsertOnceAndQuery) {
    GraphEdge first = edge(1, "a", "b", "r", GraphScope::Local, at("2024-01-01T00:00:00Z"));
    first.weight = 0.5;
    upsert_edge(backend(), first, false);
    // Same edge_id with different endpoints and relationship: the stored edge keeps its first
    // values, as the serialized output below shows.
    GraphEdge again = edge(1, "x", "y", "other");
    upsert_edge(backend(), again, false);  // ignored silently
    upsert_edge(backend(), edge(2, "c", "a", "q", GraphScope::Local, at("2024-03-01T00:00:00Z")), false);
    upsert_edge(backend(), edge(3, "a", "a", "r", GraphScope::Local, at("2024-02-01T00:00:00Z")), false);
    upsert_edge(backend(), edge(4, "a", "z", "r", GraphScope::Identity), false);

    // Lists the Local edges touching "a" as "source>target" for a given direction and relationship
    // filter.
    auto rels = [&](EdgeDirection d, std::optional<std::vector<std::string>> f) {
        std::vector<std::string> out;
        for (const auto& e : get_edges_for_node(backend(), "a", GraphScope::Local, d, f))
            out.push_back(e.source_node_id + ">" + e.target_node_id);
        return out;
    };
    using V = std::vector<std::string>;
    // Newest created_at first: c>a (March), a>a (February), a>b (January). The self loop is listed
    // once, and edge 4 is left out because it is in the Identity scope.
    EXPECT_EQ(rels(EdgeDirection::Both, std::nullopt), (V{"c>a", "a>a", "a>b"}));
    // An empty filter list behaves like no filter, not like a filter that matches nothing.
    EXPECT_EQ(rels(EdgeDirection::Both, V{}), (V{"c>a", "a>a", "a>b"}));
    EXPECT_EQ(rels(EdgeDirection::Outgoing, std::nullopt), (V{"a>a", "a>b"}));
    // A repeated relationship name in the filter does not repeat the results.
    EXPECT_EQ(rels(EdgeDirection::Incoming, V{"q", "q"}), (V{"c>a"}));
    // A filter holding only the empty string matches no edge.
    EXPECT_EQ(rels(EdgeDirection::Incoming, V{""}), V{});
    EXPECT_TRUE(get_edges_for_node(backend(), "nobody", GraphScope::Local, EdgeDirection::Both, std::nullopt).empty());

    const auto out = get_edges_for_node(backend(), "b", GraphScope::Local, EdgeDirection::Incoming, std::nullopt);
    ASSERT_EQ(out.size(), 1u);
    // Weight 0.5 is kept; attributes that were never set serialize as null.
    EXPECT_EQ(serialize_graph_edges(out),
              R"([{"edge_id":"00000000-0000-4000-8000-000000000001","source_node_id":"a","target_node_id":"b",)"
              R"("scope":"LOCAL","relationship":"r","weight":0.5,"attributes":null,"created_at":"2024-01-01T00:00:00Z"}])");
}

TEST_P(GraphStore, EdgeIdForms) {
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    GraphEdge e = edge(0, "a", "b");
    e.edge_id = id;
    upsert_edge(backend(), e, false);
    // Uppercase, braced, urn:uuid:-prefixed and undashed spellings all parse to the same UUID, so
    // each upsert hits the existing edge and adds no row.
    for (const std::string& spelling : {std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"), "{" + id + "}",
                                        "urn:uuid:" + id, std::string("67e5504410b1426f9247bb680e5fe0c8")}) {
        e.edge_id = spelling;
        upsert_edge(backend(), e, false);
    }
    // Every spelling is the one UUID, kept in its canonical text on both backends.
    EXPECT_EQ(count(edges()), 1);
    // The empty string, a non-UUID id and an uppercase URN prefix are each rejected with an
    // "edge_id parse: " detail, and none adds a row.
    for (const std::string& not_uuid : {std::string(), std::string("e-1"), "URN:UUID:" + id}) {
        e.edge_id = not_uuid;
        const GraphError err = graph_error([&] { upsert_edge(backend(), e, false); });
        EXPECT_EQ(err.token(), "rozoravidu_invalid_argument");
        EXPECT_EQ(err.detail().rfind("edge_id parse: ", 0), 0u);
    }
    EXPECT_EQ(count(edges()), 1);
}

TEST_P(GraphStore, DeleteSoftAndHard) {
    upsert_node(backend(), node("n", GraphScope::Local, 1, json::parse(R"({"k":1})")), 0, false);
    upsert_node(backend(), node("n", GraphScope::Identity), 0, false);
    upsert_edge(backend(), edge(1, "n", "m"), false);
    upsert_edge(backend(), edge(2, "m", "n"), false);
    upsert_edge(backend(), edge(3, "n", "m", "r", GraphScope::Identity), false);

    // Soft delete merges "_deleted":true into the existing object, bumps the version from 1 to 2
    // and stamps updated_at with the current time, which is why it lies after the fixed 2024
    // fixture times.
    EXPECT_TRUE(delete_node(backend(), "n", GraphScope::Local, false));
    GraphNode soft = must_get("n");
    EXPECT_EQ(soft.attributes, json::parse(R"({"_deleted":true,"k":1})"));
    EXPECT_EQ(soft.version, 2);
    EXPECT_GT(soft.updated_at, at("2024-06-01T00:00:00Z"));
    // Soft delete can repeat: it succeeds again and bumps the version to 3.
    EXPECT_TRUE(delete_node(backend(), "n", GraphScope::Local, false));
    EXPECT_EQ(must_get("n").version, 3);
    EXPECT_EQ(count(edges()), 3);  // soft delete keeps edges
    EXPECT_FALSE(delete_node(backend(), "missing", GraphScope::Local, false));

    // Hard delete removes the Local node and its Local edges in both directions (edges 1 and 2),
    // leaving only Identity edge 3.
    EXPECT_TRUE(delete_node(backend(), "n", GraphScope::Local, true));
    EXPECT_FALSE(get_node(backend(), "n", GraphScope::Local));
    EXPECT_EQ(count(edges()), 1);  // the IDENTITY edge stays
    EXPECT_TRUE(get_node(backend(), "n", GraphScope::Identity));
    // Once the row is gone, a second hard delete reports false.
    EXPECT_FALSE(delete_node(backend(), "n", GraphScope::Local, true));

    // An id without a node still loses its edges in the scope.
    upsert_edge(backend(), edge(4, "ghost", "m"), false);
    // Returns false because no node exists, yet edge 4 is removed, so the count stays at 1.
    EXPECT_FALSE(delete_node(backend(), "ghost", GraphScope::Local, true));
    EXPECT_EQ(count(edges()), 1);
}

TEST_P(GraphStore, SoftDeleteRefusesAttributesThatAreNoObject) {
    // Each value is valid JSON but not an object; the id is "s" plus the text, for example "s5" or
    // "s[1]".
    for (const char* attrs : {"5", "null", "[1]", "\"x\""}) {
        const std::string id = std::string("s") + attrs;
        upsert_node(backend(), node(id, GraphScope::Local, 1, json::parse(attrs)), 0, false);
        const GraphError e = graph_error([&] { delete_node(backend(), id, GraphScope::Local, false); });
        EXPECT_EQ(e.token(), "rozoravidu_invalid_argument") << attrs;
        EXPECT_EQ(e.detail(), "cannot soft-delete (" + id + ", LOCAL): attributes are not a JSON object");
        // A refused soft delete leaves the row as inserted: same attributes, version 1 and the
        // original updated_at.
        const GraphNode n = must_get(id);
        EXPECT_EQ(n.attributes, json::parse(attrs));
        EXPECT_EQ(n.version, 1);
        EXPECT_EQ(n.updated_at, at("2024-01-01T00:00:00Z"));
        // The same id in another scope is simply absent.
        EXPECT_FALSE(delete_node(backend(), id, GraphScope::Community, false));
    }
}

TEST_P(GraphStore, KhopTraversal) {
    // Nodes exist for A to E only; X appears only as an edge endpoint.
    for (const char* id : {"A", "B", "C", "D", "E"}) upsert_node(backend(), node(id), 0, false);
    upsert_edge(backend(), edge(1, "A", "B"), false);
    upsert_edge(backend(), edge(2, "B", "A"), false);    // cycle
    upsert_edge(backend(), edge(3, "B", "X"), false);    // X has no node
    upsert_edge(backend(), edge(4, "X", "C"), false);
    upsert_edge(backend(), edge(5, "D", "A"), false);    // reached only by "incoming"/"both"
    upsert_edge(backend(), edge(6, "A", "E", "other"), false);
    upsert_edge(backend(), edge(7, "A", "A"), false);    // self loop
    upsert_edge(backend(), edge(8, "A", "C", "r", GraphScope::Identity), false);

    using V = std::vector<std::string>;
    // Outgoing from A: B at 1, then X at 2, which is not listed because it has no node but is
    // still walked through to reach C at 3. The cycle and the self loop do not list A again; E
    // needs relationship "other", and edge 8 is in another scope.
    EXPECT_EQ(ids(khop("A", 5, EdgeDirection::Outgoing)), (V{"A@0", "B@1", "C@3"}));
    // With depth 2 the walk stops at X, so C at depth 3 is never reached.
    EXPECT_EQ(ids(khop("A", 2, EdgeDirection::Outgoing)), (V{"A@0", "B@1"}));
    // Both directions at depth 1 find B through A>B or B>A and D through D>A.
    EXPECT_EQ(ids(khop("A", 1, EdgeDirection::Both)), (V{"A@0", "B@1", "D@1"}));
    // Incoming alone reaches the same set: B through B>A and D through D>A.
    EXPECT_EQ(ids(khop("A", 1, EdgeDirection::Incoming)), (V{"A@0", "B@1", "D@1"}));
    // Filtering on "other" follows only A>E.
    EXPECT_EQ(ids(khop("A", 3, EdgeDirection::Outgoing, 1024, {"other"})), (V{"A@0", "E@1"}));
    // A start with no node yields an empty result, not even the depth-0 entry.
    EXPECT_TRUE(khop("X", 3, EdgeDirection::Outgoing).empty());
    EXPECT_EQ(ids(khop("C", 3, EdgeDirection::Outgoing)), (V{"C@0"}));
    // A depth of 17 is rejected before traversal.
    EXPECT_EQ(graph_error([&] { khop("A", 17, EdgeDirection::Outgoing); }).token(), "rozoravidu_invalid_argument");
}

TEST_P(GraphStore, KhopPerLevelLimit) {
    // A star with edges both ways between S and each leaf, so every direction reaches all three
    // leaves at depth 1 and returns to S at depth 2.
    for (const char* id : {"S", "L1", "L2", "L3"}) upsert_node(backend(), node(id), 0, false);
    upsert_edge(backend(), edge(1, "S", "L1"), false);
    upsert_edge(backend(), edge(2, "S", "L2"), false);
    upsert_edge(backend(), edge(3, "S", "L3"), false);
    upsert_edge(backend(), edge(4, "L1", "S"), false);
    upsert_edge(backend(), edge(5, "L2", "S"), false);
    upsert_edge(backend(), edge(6, "L3", "S"), false);
    using V = std::vector<std::string>;
    for (const EdgeDirection dir : {EdgeDirection::Outgoing, EdgeDirection::Incoming, EdgeDirection::Both}) {
        const auto r = khop("S", 2, dir, 2);
        if (pg()) {
            // Each level takes at most two edge rows.
            ASSERT_EQ(r.size(), 3u);  // start + two of three leaves
            EXPECT_EQ(ids(r)[0], "S@0");
            EXPECT_EQ(r[1].depth, 1u);
            EXPECT_EQ(r[2].depth, 1u);
        } else {
            // Levels are complete; only the list is cut, after 2 x 2 entries.
            EXPECT_EQ(ids(r), (V{"S@0", "L1@1", "L2@1", "L3@1"}));
        }
        // A limit of 6 is large enough that both backends return the full result.
        EXPECT_EQ(ids(khop("S", 2, dir, 6)), (V{"S@0", "L1@1", "L2@1", "L3@1"}));
    }
    const auto one = khop("S", 3, EdgeDirection::Outgoing, 1);
    if (pg()) {
        // One row per level: a leaf, then back to the start (already at depth 0).
        ASSERT_EQ(one.size(), 2u);
        EXPECT_EQ(one[1].depth, 1u);
    } else {
        EXPECT_EQ(ids(one), (V{"S@0", "L1@1", "L2@1"}));  // cut after 3 x 1 entries in node_id order
    }
}

TEST_P(GraphStore, ListingPagesWithKeyset) {
    const Instant t1 = at("2024-01-01T00:00:00Z"), t2 = at("2024-01-02T00:00:00Z");
    upsert_node(backend(), node("a", GraphScope::Local, 1, json::parse(R"({"kind":"x","n":1})"), t1), 0, false);
    upsert_node(backend(), node("b", GraphScope::Local, 1, json::parse(R"({"kind":"y"})"), t2), 0, false);
    upsert_node(backend(), node("c", GraphScope::Local, 1, json::parse(R"({"kind":"x"})"), t2), 0, false);
    upsert_node(backend(), node("d", GraphScope::Identity, 1, json::Value::object(), t2), 0, false);

    NodeFilter f;
    f.scope = GraphScope::Local;
    // Ordered by updated_at descending, then node_id descending: c and b share t2, so c comes
    // first. d is in another scope and is not listed.
    NodeListPage p1 = query_nodes(backend(), f, std::nullopt, 2);
    EXPECT_EQ(ids(p1), (std::vector<std::string>{"c", "b"}));
    ASSERT_TRUE(p1.next_cursor);
    // The cursor records the last row's timestamp and id, so the next page resumes strictly after
    // (t2, "b").
    EXPECT_EQ(json::to_json(*p1.next_cursor), R"({"version":"v1","last_ts":"2024-01-02T00:00:00Z","last_id":"b"})");
    NodeListPage p2 = query_nodes(backend(), f, p1.next_cursor, 2);
    EXPECT_EQ(ids(p2), (std::vector<std::string>{"a"}));
    // The second page holds fewer rows than the limit, so it carries no next cursor.
    EXPECT_FALSE(p2.next_cursor);
    EXPECT_EQ(json::to_json(p2).rfind(R"({"items":[{"node_id":"a")", 0), 0u);

    NodeFilter g = f;
    g.attributes_contains = json::parse(R"({"kind":"x"})");
    // Containment matches nodes whose attributes include every given member; a also carries "n"
    // and still matches.
    EXPECT_EQ(ids(query_nodes(backend(), g, std::nullopt, 10)), (std::vector<std::string>{"c", "a"}));
    g.attributes_contains = json::parse(R"({"n":1,"kind":"x"})");
    EXPECT_EQ(ids(query_nodes(backend(), g, std::nullopt, 10)), (std::vector<std::string>{"a"}));
    g.attributes_contains = json::Value::object();
    // An empty object is contained in every object, so all three Local nodes match.
    EXPECT_EQ(query_nodes(backend(), g, std::nullopt, 10).items.size(), 3u);
    // A key holding a dot names that member, not a nested path.
    upsert_node(backend(), node("e", GraphScope::Local, 1, json::parse(R"({"a.b":true,"a":{"b":true}})"), t1), 0,
                false);
    upsert_node(backend(), node("f", GraphScope::Local, 1, json::parse(R"({"a":{"b":true}})"), t1), 0, false);
    g.attributes_contains = json::parse(R"({"a.b":true})");
    EXPECT_EQ(ids(query_nodes(backend(), g, std::nullopt, 10)), (std::vector<std::string>{"e"}));
    // Removes e and f so that they do not change the time-range expectation below.
    exec("DELETE FROM " + nodes() + " WHERE node_id IN ('e', 'f')");

    NodeFilter h = f;
    h.updated_after = t2;  // inclusive
    h.updated_before = t2;
    h.node_type = "thing";
    // Both bounds are inclusive: after and before equal to t2 keeps exactly the two nodes stamped
    // t2, and node_type matches the builder's "thing".
    EXPECT_EQ(ids(query_nodes(backend(), h, std::nullopt, 10)), (std::vector<std::string>{"c", "b"}));
}

TEST_P(GraphStore, ListingChecks) {
    NodeFilter f;
    // Limit 0 is also invalid here, but the missing scope is reported first.
    EXPECT_EQ(graph_error([&] { query_nodes(backend(), f, std::nullopt, 0); }).display(),
              "invalid argument: NodeFilter.scope is required (AV-47)");
    f.scope = GraphScope::Local;
    // Limits outside 1 to 10000 are rejected, with the given value echoed in the message.
    for (std::int64_t bad : {0LL, -1LL, 10001LL})
        EXPECT_EQ(graph_error([&] { query_nodes(backend(), f, std::nullopt, bad); }).display(),
                  "invalid argument: limit must be in [1, 10000], got " + std::to_string(bad));
    EXPECT_NO_THROW(query_nodes(backend(), f, std::nullopt, 10000));
    // The cursor version must be exactly "v1": case, trailing space and other versions all fail.
    for (const char* v : {"V1", "v1 ", "v2"})
        EXPECT_EQ(graph_error([&] { query_nodes(backend(), f, ListCursor{v, Instant(), "x"}, 5); }).display(),
                  std::string("invalid argument: ListCursor version ") + v + " unsupported (expected v1)");
    // A non-object containment filter is accepted by PostgreSQL but refused by SQLite.
    f.attributes_contains = json::parse("[1]");
    if (pg())
        EXPECT_NO_THROW(query_nodes(backend(), f, std::nullopt, 5));
    else
        EXPECT_EQ(graph_error([&] { query_nodes(backend(), f, std::nullopt, 5); }).display(),
                  "invalid argument: attributes_contains must be a JSON object");
}

TEST_P(GraphStore, RowDecoderFailures) {
    // Raw insert without timestamps leaves them to the column defaults, which must still decode.
    exec("INSERT INTO " + nodes() +
         " (node_id, scope, node_type, attributes, version, updated_by) VALUES ('d', 'LOCAL', 't', " +
         (pg() ? "'{}'" : "'{}'") + ", 1, 'u')");
    // Column defaults (SQLite's own clock text) read back.
    EXPECT_TRUE(get_node(backend(), "d", GraphScope::Local));
    if (!pg()) {
        // Stores as a blob bytes that are not valid UTF-8, which forces the decoder's error path.
        exec("UPDATE rozoravidu_nodes SET attributes = X'7B2261FF22' WHERE node_id = 'd'");
        const GraphError e = graph_error([&] { get_node(backend(), "d", GraphScope::Local); });
        EXPECT_EQ(e.token(), "rozoravidu_backend");
        // The detail names the failing offset, the column's total length and a hex dump in which
        // the bad byte is bracketed.
        EXPECT_NE(e.detail().find("decode attributes: node_id=d: invalid UTF-8 at byte 3 (sequence length 1); "
                                  "attributes column is 5 bytes total. hex"),
                  std::string::npos)
            << e.detail();
        EXPECT_NE(e.detail().find("7b 22 61 [ff]22 ."), std::string::npos);
        // Valid text that is not JSON fails at the JSON decode step instead, with its own prefix.
        exec("UPDATE rozoravidu_nodes SET attributes = 'not json' WHERE node_id = 'd'");
        EXPECT_EQ(graph_error([&] { get_node(backend(), "d", GraphScope::Local); }).detail().rfind(
                      "attributes JSON decode: ", 0),
                  0u);
    }
}

// Instantiates every GraphStore test once per backend.
ORVAN_BOTH_BACKENDS(GraphStore);
