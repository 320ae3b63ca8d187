// Backend dispatch of the graph operations and the checks both arms share.
#include "graph/graph_store.hpp"

#include <limits>

#include "core/codec.hpp"
#include "core/json_numbers.hpp"
#include "core/key_text.hpp"
#include "graph/internal.hpp"

namespace orvan::graph {

namespace detail {

// Checks run in order and the first failure throws. The numeric checks come first, then the key
// texts, with node_id held to kMaxNodeIdBytes and node_type to check_key_text's default bound. The
// summary index check comes last and only refuses "tsdb_summary" nodes.
void check_upsert_node(const GraphNode& node, std::int32_t expected_version) {
    if (expected_version < 0) throw GraphError::invalid_argument("expected_version must be >= 0");
    if (node.version < 1) throw GraphError::invalid_argument("node.version must be >= 1");
    check_key_text<GraphError>("node_id", node.node_id, kMaxNodeIdBytes);
    check_key_text<GraphError>("node_type", node.node_type);
    check_summary_attribute_keys(node.node_type, node.attributes);
}

// Yields the parsed UUID's to_string text, so two spellings of one UUID give the same stored edge
// id. Any text parse_any_spelling rejects throws invalid_argument.
std::string canonical_edge_id(std::string_view edge_id) {
    if (const auto id = Uuid::parse_any_spelling(edge_id)) return id->to_string();
    throw GraphError::invalid_argument(
        "edge_id parse: not a UUID: expected 32 hexadecimal digits (a hyphen allowed after any group of four, the "
        "whole optionally in braces) or \"urn:uuid:\" and the 36-character form");
}

// Returns the unwrapped scope so callers need not test the optional again. A limit of 0 or 10001
// is refused, while 1 and 10000 pass.
GraphScope check_query_nodes(const NodeFilter& filter, std::int64_t limit) {
    if (!filter.scope) throw GraphError::invalid_argument("NodeFilter.scope is required (AV-47)");
    if (limit < 1 || limit > 10000)
        throw GraphError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
    // A number no stored value may hold: refused as in the stored values.
    if (filter.attributes_contains)
        json::check_stored_numbers<GraphError>("attributes_contains", *filter.attributes_contains);
    return *filter.scope;
}

// Any other text is refused. For example, "v2" gives "ListCursor version v2 unsupported (expected
// v1)".
void check_cursor_version(const ListCursor& cursor) {
    if (cursor.version != "v1")
        throw GraphError::invalid_argument("ListCursor version " + cursor.version + " unsupported (expected v1)");
}

// per_level_limit is unsigned 64-bit, so it is clamped to fit a signed 64-bit value. The default
// 1024 passes unchanged, while 2^63 becomes 2^63-1.
std::int64_t per_level_limit_i64(const TraversalConfig& config) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(config.per_level_limit > kMax ? kMax : config.per_level_limit);
}

// The product saturates instead of wrapping. Depth 3 with limit 1024 gives 3072. Depth 16 with
// limit 2^62 would be 2^66, so it returns INT64_MAX.
std::int64_t overall_khop_limit(const TraversalConfig& config) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(config.max_depth), per_level_limit_i64(config), &out))
        return std::numeric_limits<std::int64_t>::max();
    return out;
}

namespace {

// next is the SQL expression for the neighbour's id and pg_join is the edge join condition. Both
// point at string literals, so they outlive the call.
struct KhopPieces {
    std::string_view next;
    std::string_view pg_join;
};

// For Both, the CASE takes whichever end of the edge is not the frontier node. Any value outside
// the enum falls into that arm as well.
KhopPieces khop_pieces(EdgeDirection d) {
    switch (d) {
        case EdgeDirection::Outgoing:
            return {"e.target_node_id",
                    "e.source_node_id = f.node_id AND e.scope = $2 AND e.relationship = ANY($3::text[])"};
        case EdgeDirection::Incoming:
            return {"e.source_node_id",
                    "e.target_node_id = f.node_id AND e.scope = $2 AND e.relationship = ANY($3::text[])"};
        case EdgeDirection::Both:
        default:
            return {"CASE WHEN e.source_node_id = f.node_id THEN e.target_node_id ELSE e.source_node_id END",
                    "(e.source_node_id = f.node_id OR e.target_node_id = f.node_id) AND e.scope = $2 AND "
                    "e.relationship = ANY($3::text[])"};
    }
}

}  // namespace

// The parameters are $1 start id, $2 scope, $3 relationship array, $4 max depth and $5 row cap.
// The frontier is seeded only if the start node exists, at depth 0. Each recursive step follows
// edges of scope $2 whose relationship is in $3, while the depth is below $4, and takes at most $5
// rows. UNION drops repeated (node_id, scope, depth) rows. Joining back to nodes drops neighbour
// ids that have no node row, and grouping keeps each node once at its smallest depth.
std::string pg_khop_statement(EdgeDirection direction) {
    const KhopPieces p = khop_pieces(direction);
    std::string s =
        "WITH RECURSIVE frontier AS (SELECT node_id, scope, 0 AS depth FROM rozoravidu.nodes WHERE node_id = $1 AND "
        "scope = $2 UNION SELECT next_node_id, $2 AS scope, depth + 1 AS depth FROM (SELECT ";
    s += p.next;
    s += " AS next_node_id, f.depth FROM frontier f JOIN rozoravidu.edges e ON ";
    s += p.pg_join;
    // The selected names match the eleven columns the node row decoders read by name, plus depth.
    // Output is ordered by depth, then node_id.
    s += " WHERE f.depth < $4 LIMIT $5) AS step) SELECT n.node_id, n.scope, n.node_type, n.attributes, n.version, "
         "n.updated_by, n.updated_at, n.created_at, n.signature, n.signing_key_id, n.signature_verified, "
         "MIN(f.depth) AS depth FROM frontier f JOIN rozoravidu.nodes n ON n.node_id = f.node_id AND n.scope = "
         "f.scope GROUP BY n.node_id, n.scope, n.node_type, n.attributes, n.version, n.updated_by, n.updated_at, "
         "n.created_at, n.signature, n.signing_key_id, n.signature_verified ORDER BY depth ASC, n.node_id ASC";
    return s;
}

// Only builds the error, so the caller decides whether to throw it. The scope arrives already as
// text.
GraphError soft_delete_refused(std::string_view node_id, std::string_view scope) {
    return GraphError::invalid_argument("cannot soft-delete (" + std::string(node_id) + ", " + std::string(scope) +
                                        "): attributes are not a JSON object");
}

// The message names the bound itself, 2147483647.
GraphError version_at_bound(std::string_view node_id, std::string_view scope) {
    return GraphError::invalid_argument("cannot raise the version of (" + std::string(node_id) + ", " +
                                        std::string(scope) + "): it is " + std::to_string(kMaxNodeVersion) +
                                        ", the largest a node's version can hold");
}

// Only a page that is exactly full gets a cursor, built from the last item's updated_at and
// node_id. A last page that happens to equal limit still gets one, and the page it leads to may be
// empty. The limit >= 1 test keeps back() off an empty vector when limit is 0.
void set_next_cursor(NodeListPage& page, std::int64_t limit) {
    if (limit >= 1 && static_cast<std::int64_t>(page.items.size()) == limit) {
        const GraphNode& last = page.items.back();
        page.next_cursor = ListCursor{"v1", last.updated_at, last.node_id};
    }
}

}  // namespace detail

// max_depth must be in [1, 16], so 17 gives "max_depth 17 exceeds bound MAX_KHOP_DEPTH=16". An
// empty relationship list is refused rather than read as all relationships.
void check_traversal_config(const TraversalConfig& config) {
    if (config.max_depth == 0) throw GraphError::invalid_argument("max_depth must be >= 1");
    if (config.max_depth > kMaxKhopDepth)
        throw GraphError::invalid_argument("max_depth " + std::to_string(config.max_depth) +
                                           " exceeds bound MAX_KHOP_DEPTH=" + std::to_string(kMaxKhopDepth));
    if (config.edge_relationships.empty())
        throw GraphError::invalid_argument("edge_relationships must be non-empty (no wildcard traversal)");
    if (config.per_level_limit == 0) throw GraphError::invalid_argument("per_level_limit must be >= 1");
}

// ---------------------------------------------------------------- dispatch

namespace {
// Any backend not holding a PgStore pointer goes to the SQLite arm. The return type is deduced
// from both arms, so they must return the same type.
template <class Pg, class Lite>
auto dispatch(const store::StoreBackend& backend, Pg&& pg, Lite&& lite) {
    if (const auto* p = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg(**p);
    return lite(*std::get<std::shared_ptr<store::SqliteStore>>(backend));
}
}  // namespace

// Passes all arguments to the backend's upsert as they are.
void upsert_node(const store::StoreBackend& backend, const GraphNode& node, std::int32_t expected_version,
                 bool bulk_import) {
    dispatch(
        backend, [&](const store::PgStore& s) { pg_upsert_node(s, node, expected_version, bulk_import); },
        [&](const store::SqliteStore& s) { sqlite_upsert_node(s, node, expected_version, bulk_import); });
}

// The key texts are checked before dispatch, so a bad source, target or relationship fails the
// same way on both backends, before any database work.
void upsert_edge(const store::StoreBackend& backend, const GraphEdge& edge, bool bulk_import) {
    check_key_text<GraphError>("source_node_id", edge.source_node_id, kMaxNodeIdBytes);
    check_key_text<GraphError>("target_node_id", edge.target_node_id, kMaxNodeIdBytes);
    check_key_text<GraphError>("relationship", edge.relationship);
    dispatch(
        backend, [&](const store::PgStore& s) { pg_upsert_edge(s, edge, bulk_import); },
        [&](const store::SqliteStore& s) { sqlite_upsert_edge(s, edge, bulk_import); });
}

// The bool comes straight from the backend's delete, and hard selects hard over soft deletion.
bool delete_node(const store::StoreBackend& backend, const std::string& node_id, GraphScope scope, bool hard) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_delete_node(s, node_id, scope, hard); },
        [&](const store::SqliteStore& s) { return sqlite_delete_node(s, node_id, scope, hard); });
}

std::optional<GraphNode> get_node(const store::StoreBackend& backend, const std::string& node_id, GraphScope scope) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_get_node(s, node_id, scope); },
        [&](const store::SqliteStore& s) { return sqlite_get_node(s, node_id, scope); });
}

std::vector<GraphEdge> get_edges_for_node(const store::StoreBackend& backend, const std::string& node_id,
                                          GraphScope scope, EdgeDirection direction,
                                          const std::optional<std::vector<std::string>>& relationships) {
    return dispatch(
        backend,
        [&](const store::PgStore& s) { return pg_get_edges_for_node(s, node_id, scope, direction, relationships); },
        [&](const store::SqliteStore& s) {
            return sqlite_get_edges_for_node(s, node_id, scope, direction, relationships);
        });
}

// Both arms receive the config as given, including max_depth and per_level_limit.
std::vector<KhopEntry> traverse_k_hop(const store::StoreBackend& backend, const std::string& start_node_id,
                                      GraphScope scope, const TraversalConfig& config) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_traverse_k_hop(s, start_node_id, scope, config); },
        [&](const store::SqliteStore& s) { return sqlite_traverse_k_hop(s, start_node_id, scope, config); });
}

// The backend receives the cursor and limit as given.
NodeListPage query_nodes(const store::StoreBackend& backend, const NodeFilter& filter,
                         const std::optional<ListCursor>& cursor, std::int64_t limit) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_query_nodes(s, filter, cursor, limit); },
        [&](const store::SqliteStore& s) { return sqlite_query_nodes(s, filter, cursor, limit); });
}

}  // namespace orvan::graph
