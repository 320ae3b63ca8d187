// Engine methods of the property graph (rozoravidu_*). Arguments are decoded
// here (ValueError with the record's "... decode: {}" text); store failures
// are GraphError values raised in style B (Transient / Conflict / NotFound /
// Permanent with the display text).
#include "ffi/method.hpp"

#include "graph/graph_store.hpp"

namespace {

namespace graph = orvan::graph;
using orvan::ExcClass;
using orvan::MapStyle;
using orvan::ffi::to_py;

// For example, a malformed node_json raises ValueError("GraphNode decode: ..."), with the
// decoder's display text after the colon.
template <class T>
T decode_or_raise(std::string_view text, std::string_view record) {
    try {
        return orvan::json::decode<T>(text);
    } catch (const orvan::json::DecodeError& e) {
        orvan::ffi::raise(PyExc_ValueError, std::string(record) + " decode: " + e.display());
    }
}

// A GraphScopeArgError becomes a ValueError with the parser's own text, with no prefix added.
graph::GraphScope scope_or_raise(std::string_view text) {
    try {
        return graph::parse_scope_argument(text);
    } catch (const graph::GraphScopeArgError& e) {
        orvan::ffi::raise(PyExc_ValueError, e.what());
    }
}

// Result encoding runs after the store call. A failure there is a RuntimeError such as "GraphNode
// encode: ..." even though the store write or read has already finished.
template <class T>
std::string encode_or_raise(const T& value, std::string_view what) {
    try {
        return orvan::json::to_json(value);
    } catch (const std::exception& e) {
        orvan::ffi::raise(PyExc_RuntimeError, std::string(what) + " encode: " + e.what());
    }
}

}  // namespace

// The node is decoded before the lock is released, so a decode ValueError is raised without any
// store access.
ORVAN_METHOD(rozoravidu_upsert_node) {
    const auto& args = call.args();
    const std::string node_json = args.text("node_json");
    const std::int32_t expected_version = args.i32("expected_version");
    const bool bulk_import = args.boolean("bulk_import");
    const graph::GraphNode node = decode_or_raise<graph::GraphNode>(node_json, "GraphNode");
    // The backend is copied into a local, so the lambda uses that copy rather than reading the
    // engine while the lock is released.
    const orvan::store::StoreBackend backend = call.engine().backend;
    // The store call returns nothing, so this method returns None. Any failure leaves through the
    // style B mapping.
    call.blocking(MapStyle::B, [&] { graph::upsert_node(backend, node, expected_version, bulk_import); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(rozoravidu_upsert_node,
                 "Insert or update a graph node under an optimistic version check.\n\n"
                 "Pass expected_version=0 for new rows and the current version for updates;\n"
                 "a stale version raises Conflict. bulk_import=True skips the attributes size\n"
                 "cap for one-time historical migration: use it sparingly, the cap is a\n"
                 "hot-path safety check for steady-state writes. Returns None.");

ORVAN_METHOD(rozoravidu_upsert_edge) {
    const auto& args = call.args();
    const std::string edge_json = args.text("edge_json");
    const bool bulk_import = args.boolean("bulk_import");
    // Edges take no expected_version. Repeats of the same edge_id are left to the store, which the
    // docstring describes as idempotent.
    const graph::GraphEdge edge = decode_or_raise<graph::GraphEdge>(edge_json, "GraphEdge");
    const orvan::store::StoreBackend backend = call.engine().backend;
    call.blocking(MapStyle::B, [&] { graph::upsert_edge(backend, edge, bulk_import); });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(rozoravidu_upsert_edge,
                 "Insert a directed edge. Idempotent on edge_id.\n\n"
                 "bulk_import exists for symmetry with rozoravidu_upsert_node (it skips the\n"
                 "attributes size cap). Returns None.");

ORVAN_METHOD(rozoravidu_delete_node) {
    const auto& args = call.args();
    const std::string node_id = args.text("node_id");
    const std::string scope_text = args.text("scope");
    const bool hard = args.boolean("hard");
    // The scope is parsed before the backend is read. This is the same order as the other scoped
    // methods, so a bad scope never reaches the store.
    const graph::GraphScope scope = scope_or_raise(scope_text);
    const orvan::store::StoreBackend backend = call.engine().backend;
    // The store's bool result becomes a Python bool. False means no row was affected.
    const bool affected = call.blocking(MapStyle::B, [&] { return graph::delete_node(backend, node_id, scope, hard); });
    return orvan::ffi::to_py_bool(affected);
}
ORVAN_METHOD_DOC(rozoravidu_delete_node,
                 "Soft- or hard-delete a node.\n\n"
                 "A hard delete cascades to the node's edges in its scope. Returns True if\n"
                 "a row was affected.");

ORVAN_METHOD(rozoravidu_get_node) {
    const auto& args = call.args();
    const std::string node_id = args.text("node_id");
    const std::string scope_text = args.text("scope");
    const graph::GraphScope scope = scope_or_raise(scope_text);
    const orvan::store::StoreBackend backend = call.engine().backend;
    const auto node = call.blocking(MapStyle::B, [&] { return graph::get_node(backend, node_id, scope); });
    // A missing node returns None without any encoding. Only a found node goes through
    // encode_or_raise.
    if (!node) return orvan::ffi::none();
    return to_py(encode_or_raise(*node, "GraphNode"));
}
ORVAN_METHOD_DOC(rozoravidu_get_node, "Point-lookup one node.\n\nReturns JSON GraphNode or None.");

ORVAN_METHOD(rozoravidu_get_edges_for_node) {
    const auto& args = call.args();
    const std::string node_id = args.text("node_id");
    const std::string scope_text = args.text("scope");
    const std::string direction_text = args.text("direction");
    const std::optional<std::string> filter_json = args.opt_text("relationship_filter_json");
    const graph::GraphScope scope = scope_or_raise(scope_text);
    // This starts value-initialised so it has a value before the try. A failed parse always
    // raises, so the initial value is never used.
    graph::EdgeDirection direction{};
    try {
        direction = graph::parse_direction_argument(direction_text);
    } catch (const orvan::json::DecodeError& e) {
        orvan::ffi::raise(PyExc_ValueError, "EdgeDirection decode: " + e.display());
    }
    std::optional<std::vector<std::string>> filter;
    // A null relationship_filter_json leaves the filter empty, meaning every relationship. The
    // JSON text "[]" instead decodes to an empty vector and is passed on as such, not as "no
    // filter".
    if (filter_json) filter = decode_or_raise<std::vector<std::string>>(*filter_json, "relationship_filter");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const auto edges = call.blocking(
        MapStyle::B, [&] { return graph::get_edges_for_node(backend, node_id, scope, direction, filter); });
    return to_py(encode_or_raise(edges, "Vec<GraphEdge>"));
}
ORVAN_METHOD_DOC(rozoravidu_get_edges_for_node,
                 "Incident edges of a node, newest first, as a JSON array of GraphEdge.\n\n"
                 "direction is \"outgoing\", \"incoming\" or \"both\". relationship_filter_json is\n"
                 "None for all relationships or a JSON-encoded array of strings.");

ORVAN_METHOD(rozoravidu_traverse_k_hop) {
    const auto& args = call.args();
    const std::string start = args.text("start_node_id");
    const std::string scope_text = args.text("scope");
    const std::string config_json = args.text("config_json");
    const graph::GraphScope scope = scope_or_raise(scope_text);
    // The config is decoded here, but its ranges (depth, non-empty relationship list, per-level
    // limit) are not checked in this method. They reach the store exactly as decoded.
    const auto config = decode_or_raise<graph::TraversalConfig>(config_json, "TraversalConfig");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const auto entries =
        call.blocking(MapStyle::B, [&] { return graph::traverse_k_hop(backend, start, scope, config); });
    return to_py(encode_or_raise(entries, "Vec<KhopEntry>"));
}
ORVAN_METHOD_DOC(rozoravidu_traverse_k_hop,
                 "AV-46 bounded k-hop traversal.\n\n"
                 "config_json: {\"max_depth\": 1..16, \"edge_relationships\": [...non-empty],\n"
                 "\"direction\": \"outgoing\"|\"incoming\"|\"both\", \"per_level_limit\": n (default\n"
                 "1024)}. Returns a JSON array of KhopEntry ({\"node\": GraphNode, \"depth\": n}).");

ORVAN_METHOD(rozoravidu_query_nodes) {
    const auto& args = call.args();
    const std::string filter_json = args.text("filter_json");
    const std::optional<std::string> cursor_json = args.opt_text("cursor_json");
    // The limit is read as a signed 64-bit integer and passed to query_nodes unchanged. No bounds
    // are checked here.
    const std::int64_t limit = args.i64("limit");
    const auto filter = decode_or_raise<graph::NodeFilter>(filter_json, "NodeFilter");
    std::optional<graph::ListCursor> cursor;
    // The cursor is the decoded next_cursor of an earlier page. Without one, the first page is
    // listed.
    if (cursor_json) cursor = decode_or_raise<graph::ListCursor>(*cursor_json, "ListCursor");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const auto page = call.blocking(MapStyle::B, [&] { return graph::query_nodes(backend, filter, cursor, limit); });
    return to_py(encode_or_raise(page, "NodeListPage"));
}
ORVAN_METHOD_DOC(rozoravidu_query_nodes,
                 "Cursor-paged node listing; returns NodeListPage JSON.\n\n"
                 "The filter must name a scope (AV-47). Pass cursor_json=None for the first\n"
                 "page and the previous page's next_cursor (as JSON text) for the next one.");
