// SQLite arms of the graph operations. Each holds the engine's connection for
// its whole run; every statement runs in autocommit.
#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "graph/graph_store.hpp"
#include "graph/internal.hpp"
#include "store/sqlite_json.hpp"

namespace orvan::graph {

namespace {

using store::SqliteError;
using store::SqliteGuard;
using store::SqliteNull;
using store::SqliteRow;
using store::SqliteStatement;

// The statements that raise a version leave a node at the largest version
// (or above it, as an older build could store) untouched
// (kMaxNodeVersion); the arm then says why.
static_assert(kMaxNodeVersion == 2147483647);
constexpr std::string_view kUpsertNodeSql =
    "INSERT INTO rozoravidu_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
    "created_at, signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (node_id, scope) DO UPDATE SET node_type = excluded.node_type, "
    "attributes = excluded.attributes, version = rozoravidu_nodes.version + 1, updated_by = excluded.updated_by, "
    "updated_at = excluded.updated_at, signature = excluded.signature, signing_key_id = excluded.signing_key_id, "
    "signature_verified = excluded.signature_verified, persist_row_hash = excluded.persist_row_hash WHERE "
    "rozoravidu_nodes.version = ?13 AND rozoravidu_nodes.version < 2147483647";
constexpr std::string_view kPostCheckSql = "SELECT 1 FROM rozoravidu_nodes WHERE node_id = ?1 AND scope = ?2";
constexpr std::string_view kNodeVersionSql =
    "SELECT version FROM rozoravidu_nodes WHERE node_id = ?1 AND scope = ?2";
// The edge id is stored in its canonical text (?1). An edge stored before
// ids were made canonical keeps the text its caller gave (?9): a write of
// that same text is still that edge, as it always was.
constexpr std::string_view kUpsertEdgeSql =
    "INSERT INTO rozoravidu_edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, "
    "attributes, created_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 WHERE NOT EXISTS (SELECT 1 FROM "
    "rozoravidu_edges WHERE edge_id = ?9) ON CONFLICT (edge_id) DO NOTHING";
// Only attributes that are a JSON object can carry the marker.
constexpr std::string_view kSoftDeleteSql =
    "UPDATE rozoravidu_nodes SET attributes = json_set(attributes, '$._deleted', json('true')), version = version "
    "+ 1, updated_at = ?1 WHERE node_id = ?2 AND scope = ?3 AND json_type(attributes) = 'object' AND version < "
    "2147483647";
constexpr std::string_view kHardDeleteEdgesSql =
    "DELETE FROM rozoravidu_edges WHERE (source_node_id = ?1 OR target_node_id = ?1) AND scope = ?2";
constexpr std::string_view kHardDeleteNodeSql = "DELETE FROM rozoravidu_nodes WHERE node_id = ?1 AND scope = ?2";
constexpr std::string_view kGetNodeSql =
    "SELECT node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature, "
    "signing_key_id, signature_verified FROM rozoravidu_nodes WHERE node_id = ?1 AND scope = ?2";

// Prepares a statement, classifying a failure under `label`.
SqliteStatement prepare(const SqliteGuard& g, std::string_view sql, std::string_view label) {
    try {
        return g.prepare(sql);
    } catch (const SqliteError& e) {
        throw map_graph_sqlite_error(e, label);
    }
}

// Runs `fn`, classifying an SQLite failure under `label`.
template <class F>
auto guarded(std::string_view label, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const SqliteError& e) {
        throw map_graph_sqlite_error(e, label);
    }
}

template <class T>
T edge_col(const SqliteRow& row, const char* name, std::string_view label) {
    try {
        return row.get<T>(name);
    } catch (const SqliteError& e) {
        throw GraphError::backend(std::string(label) + ": " + e.what());
    }
}

GraphEdge sqlite_row_to_graph_edge(const SqliteRow& row) {
    GraphEdge e;
    const std::string scope = edge_col<std::string>(row, "scope", "decode edge scope");
    auto s = scope_from_text(scope);
    if (!s) throw GraphError::backend("unknown edge scope: " + scope);
    e.scope = *s;
    const std::string attributes = edge_col<std::string>(row, "attributes", "decode edge attributes");
    const std::string created_at = edge_col<std::string>(row, "created_at", "decode edge created_at");
    e.edge_id = edge_col<std::string>(row, "edge_id", "decode edge_id");
    e.source_node_id = edge_col<std::string>(row, "source_node_id", "decode source");
    e.target_node_id = edge_col<std::string>(row, "target_node_id", "decode target");
    e.relationship = edge_col<std::string>(row, "relationship", "decode relationship");
    e.weight = edge_col<std::optional<double>>(row, "weight", "decode weight");
    e.attributes = decode_attributes_json(attributes);
    e.created_at = parse_sqlite_timestamp(created_at);
    return e;
}

std::string direction_fragment(EdgeDirection d) {
    switch (d) {
        case EdgeDirection::Outgoing: return "source_node_id = ?1 AND scope = ?2";
        case EdgeDirection::Incoming: return "target_node_id = ?1 AND scope = ?2";
        case EdgeDirection::Both:
        default: return "(source_node_id = ?1 OR target_node_id = ?1) AND scope = ?2";
    }
}

std::string string_array_json(const std::vector<std::string>& items) {
    std::string out;
    json::Writer w(out);
    w.write(items);
    return out;
}

// Id and relationship lists are bound as JSON arrays and read through
// orvan_json_strings, which takes each string in full (json_each ends one at
// U+0000 and would walk an edge to "B\u0000x" as one to "B").
//
// One level of a traversal: the distinct ids one hop from the ids of the
// JSON array ?1 over the edges of scope ?2 whose relationship is in the JSON
// array ?3, each with whether the scope holds a node of that id.
constexpr std::string_view kKhopOutgoingSql =
    "SELECT x.next_id, EXISTS (SELECT 1 FROM rozoravidu_nodes n WHERE n.node_id = x.next_id AND n.scope = ?2) AS "
    "is_node FROM (SELECT DISTINCT e.target_node_id AS next_id FROM orvan_json_strings(?1) j JOIN "
    "rozoravidu_edges e ON e.source_node_id = j.value AND e.scope = ?2 AND e.relationship IN (SELECT value FROM "
    "orvan_json_strings(?3))) x";
constexpr std::string_view kKhopIncomingSql =
    "SELECT x.next_id, EXISTS (SELECT 1 FROM rozoravidu_nodes n WHERE n.node_id = x.next_id AND n.scope = ?2) AS "
    "is_node FROM (SELECT DISTINCT e.source_node_id AS next_id FROM orvan_json_strings(?1) j JOIN "
    "rozoravidu_edges e ON e.target_node_id = j.value AND e.scope = ?2 AND e.relationship IN (SELECT value FROM "
    "orvan_json_strings(?3))) x";
constexpr std::string_view kKhopBothSql =
    "SELECT x.next_id, EXISTS (SELECT 1 FROM rozoravidu_nodes n WHERE n.node_id = x.next_id AND n.scope = ?2) AS "
    "is_node FROM (SELECT e.target_node_id AS next_id FROM orvan_json_strings(?1) j JOIN rozoravidu_edges e ON "
    "e.source_node_id = j.value AND e.scope = ?2 AND e.relationship IN (SELECT value FROM orvan_json_strings(?3)) "
    "UNION SELECT e.source_node_id FROM orvan_json_strings(?1) j JOIN rozoravidu_edges e ON e.target_node_id = "
    "j.value AND e.scope = ?2 AND e.relationship IN (SELECT value FROM orvan_json_strings(?3))) x";
// The nodes of scope ?2 whose ids are in the JSON array ?1, with their
// positions in it.
constexpr std::string_view kKhopNodesSql =
    "SELECT n.node_id, n.scope, n.node_type, n.attributes, n.version, n.updated_by, n.updated_at, n.created_at, "
    "n.signature, n.signing_key_id, n.signature_verified, j.key AS position FROM orvan_json_strings(?1) j JOIN "
    "rozoravidu_nodes n ON n.node_id = j.value AND n.scope = ?2 ORDER BY j.key";

std::string_view khop_step_sql(EdgeDirection d) {
    switch (d) {
        case EdgeDirection::Outgoing: return kKhopOutgoingSql;
        case EdgeDirection::Incoming: return kKhopIncomingSql;
        case EdgeDirection::Both:
        default: return kKhopBothSql;
    }
}

// The stored version of the node (node_id, scope), read whole (a row an
// older build raised past the 32-bit range included); none when no such node
// is stored.
std::optional<std::int64_t> stored_version(const SqliteGuard& g, const std::string& node_id,
                                           const std::string& scope, std::string_view label) {
    return guarded(label, [&]() -> std::optional<std::int64_t> {
        SqliteStatement st = g.prepare(kNodeVersionSql);
        st.bind_all(node_id, scope);
        if (!st.step()) return std::nullopt;
        return st.row().get<std::int64_t>(0);
    });
}

}  // namespace

void sqlite_upsert_node(const store::SqliteStore& store, const GraphNode& node, std::int32_t expected_version,
                        bool bulk_import) {
    detail::check_upsert_node(node, expected_version);
    const std::string attributes = encode_attributes_sqlite(node.attributes, bulk_import);
    const std::string scope(scope_text(node.scope));
    const std::string updated_at = sqlite_timestamp_text(node.updated_at);
    const std::string created_at = sqlite_timestamp_text(node.created_at);

    SqliteGuard g = store.lock();
    const int changed = guarded("upsert_node", [&] {
        SqliteStatement st = g.prepare(kUpsertNodeSql);
        st.bind_all(node.node_id, scope, node.node_type, attributes, static_cast<std::int64_t>(node.version),
                    node.updated_by, updated_at, created_at, node.signature, node.signing_key_id,
                    static_cast<std::int64_t>(node.signature_verified ? 1 : 0), node.signature,
                    static_cast<std::int64_t>(expected_version));
        return st.execute();
    });
    if (changed > 0) return;
    const auto stored = stored_version(g, node.node_id, scope, "upsert_node post-check");
    if (stored && *stored == expected_version && expected_version == kMaxNodeVersion)
        throw detail::version_at_bound(node.node_id, scope);
    if (stored)
        throw GraphError::conflict("version mismatch: expected_version=" + std::to_string(expected_version) +
                                   " did not match current row for (" + node.node_id + ", " + scope + ")");
}

void sqlite_upsert_edge(const store::SqliteStore& store, const GraphEdge& edge, bool bulk_import) {
    const std::string id = detail::canonical_edge_id(edge.edge_id);
    const std::string attributes = encode_attributes_sqlite(edge.attributes, bulk_import);
    const std::string scope(scope_text(edge.scope));
    const std::string created_at = sqlite_timestamp_text(edge.created_at);
    SqliteGuard g = store.lock();
    guarded("upsert_edge", [&] {
        SqliteStatement st = g.prepare(kUpsertEdgeSql);
        st.bind_all(id, edge.source_node_id, edge.target_node_id, scope, edge.relationship, edge.weight,
                    attributes, created_at, edge.edge_id);
        return st.execute();
    });
}

bool sqlite_delete_node(const store::SqliteStore& store, const std::string& node_id, GraphScope scope, bool hard) {
    const std::string scope_name(scope_text(scope));
    SqliteGuard g = store.lock();
    if (!hard) {
        const std::string now = sqlite_timestamp_text(Instant::now());
        if (guarded("soft delete_node", [&] {
                SqliteStatement st = g.prepare(kSoftDeleteSql);
                st.bind_all(now, node_id, scope_name);
                return st.execute();
            }) > 0)
            return true;
        const auto version = stored_version(g, node_id, scope_name, "soft delete_node");
        if (!version) return false;
        if (*version >= kMaxNodeVersion) throw detail::version_at_bound(node_id, scope_name);
        throw detail::soft_delete_refused(node_id, scope_name);
    }
    guarded("delete_node (edges)", [&] {
        SqliteStatement st = g.prepare(kHardDeleteEdgesSql);
        st.bind_all(node_id, scope_name);
        return st.execute();
    });
    return guarded("delete_node", [&] {
               SqliteStatement st = g.prepare(kHardDeleteNodeSql);
               st.bind_all(node_id, scope_name);
               return st.execute();
           }) > 0;
}

std::optional<GraphNode> sqlite_get_node(const store::SqliteStore& store, const std::string& node_id,
                                         GraphScope scope) {
    const std::string scope_name(scope_text(scope));
    SqliteGuard g = store.lock();
    SqliteStatement st = prepare(g, kGetNodeSql, "get_node prepare");
    const bool found = guarded("get_node", [&] {
        st.bind_all(node_id, scope_name);
        return st.step();
    });
    if (!found) return std::nullopt;
    return sqlite_row_to_graph_node(st.row());
}

std::vector<GraphEdge> sqlite_get_edges_for_node(const store::SqliteStore& store, const std::string& node_id,
                                                 GraphScope scope, EdgeDirection direction,
                                                 const std::optional<std::vector<std::string>>& relationships) {
    const std::string scope_name(scope_text(scope));
    const bool filtered = relationships && !relationships->empty();
    std::string filter_json;
    if (filtered) {
        try {
            filter_json = string_array_json(*relationships);
        } catch (const std::exception& e) {
            throw GraphError::internal(std::string("relationship_filter serialize: ") + e.what());
        }
    }
    std::string sql = "SELECT " + std::string(detail::kEdgeColumns) + " FROM rozoravidu_edges WHERE " +
                      direction_fragment(direction);
    if (filtered)
        sql += " AND relationship IN (SELECT value FROM orvan_json_strings(?3)) ORDER BY created_at DESC";
    else
        sql += " ORDER BY created_at DESC";

    SqliteGuard g = store.lock();
    SqliteStatement st = prepare(g, sql, "get_edges_for_node prepare");
    guarded("get_edges_for_node query", [&] {
        st.bind_all(node_id, scope_name);
        if (filtered) st.bind(3, filter_json);
    });
    std::vector<GraphEdge> out;
    while (guarded("get_edges_for_node row", [&] { return st.step(); })) out.push_back(sqlite_row_to_graph_edge(st.row()));
    return out;
}

std::vector<KhopEntry> sqlite_traverse_k_hop(const store::SqliteStore& store, const std::string& start_node_id,
                                             GraphScope scope, const TraversalConfig& config) {
    check_traversal_config(config);
    std::string rels;
    try {
        rels = string_array_json(config.edge_relationships);
    } catch (const std::exception& e) {
        throw GraphError::internal(std::string("rels serialize: ") + e.what());
    }
    const std::int64_t limit = detail::overall_khop_limit(config);
    const std::string scope_name(scope_text(scope));
    const std::string_view step_sql = khop_step_sql(config.direction);

    SqliteGuard g = store.lock();
    // The levels are read one statement after another, inside one read
    // transaction so that they all see one state of the tables (it writes
    // nothing and ends by rolling back).
    std::optional<store::SqliteTransaction> read;
    guarded("traverse_k_hop query", [&] { read.emplace(g, "BEGIN DEFERRED"); });

    // Breadth first, each id once, at the level where it is first reached:
    // its smallest depth. Ids without a node in the scope are walked through
    // but are no entries. The list is cut after `limit` entries in (depth,
    // node_id) order, so once the levels so far hold that many entries no
    // deeper node can be in it and the walk stops.
    std::vector<std::pair<std::string, std::uint64_t>> entries;  // (node_id, depth)
    const bool start_exists = guarded("traverse_k_hop query", [&] {
        SqliteStatement st = g.prepare(kPostCheckSql);
        st.bind_all(start_node_id, scope_name);
        return st.step();
    });
    if (!start_exists) return {};
    entries.emplace_back(start_node_id, 0);
    std::unordered_set<std::string> seen{start_node_id};
    std::vector<std::string> level{start_node_id};
    for (std::uint64_t depth = 1; depth <= config.max_depth && !level.empty() &&
                                  static_cast<std::int64_t>(entries.size()) < limit;
         ++depth) {
        const std::string ids = string_array_json(level);
        level.clear();
        const std::size_t first = entries.size();
        SqliteStatement st = prepare(g, step_sql, "traverse_k_hop prepare");
        guarded("traverse_k_hop query", [&] { st.bind_all(ids, scope_name, rels); });
        while (guarded("khop row", [&] { return st.step(); })) {
            std::string id = guarded("khop row", [&] { return st.row().get<std::string>("next_id"); });
            const bool is_node = guarded("khop row", [&] { return st.row().get<std::int64_t>("is_node") != 0; });
            if (!seen.insert(id).second) continue;
            if (is_node) entries.emplace_back(id, depth);
            level.push_back(std::move(id));
        }
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end());
    }
    if (static_cast<std::int64_t>(entries.size()) > limit) entries.resize(static_cast<std::size_t>(limit));

    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const auto& e : entries) ids.push_back(e.first);
    SqliteStatement st = prepare(g, kKhopNodesSql, "traverse_k_hop prepare");
    guarded("traverse_k_hop query", [&] { st.bind_all(string_array_json(ids), scope_name); });
    std::vector<KhopEntry> out;
    out.reserve(entries.size());
    while (guarded("khop row", [&] { return st.step(); })) {
        const auto at = guarded("khop row", [&] { return st.row().get<std::int64_t>("position"); });
        out.push_back(KhopEntry{sqlite_row_to_graph_node(st.row()), entries[static_cast<std::size_t>(at)].second});
    }
    return out;
}

NodeListPage sqlite_query_nodes(const store::SqliteStore& store, const NodeFilter& filter,
                                const std::optional<ListCursor>& cursor, std::int64_t limit) {
    const GraphScope scope = detail::check_query_nodes(filter, limit);

    // Values are bound in the order the conditions are collected.
    std::vector<std::string> params;
    std::vector<std::string> conditions;
    params.emplace_back(scope_text(scope));
    conditions.emplace_back("scope = ?");
    if (filter.node_type) {
        conditions.emplace_back("node_type = ?");
        params.push_back(*filter.node_type);
    }
    if (filter.attributes_contains) {
        // The stored attributes must contain the filter, at every depth, as
        // PostgreSQL's "@>" has it.
        if (auto members =
                store::sqlite_member_filter<GraphError>(*filter.attributes_contains, "attributes_contains")) {
            params.push_back(std::move(*members));
            conditions.push_back(store::sqlite_json_contains("attributes", "?" + std::to_string(params.size())));
        }
    }
    // Time bounds compare as the exact instants would (micros_bound).
    auto time_bound = [&](BoundCmp cmp, const Instant& t) {
        const MicrosBound b = micros_bound(cmp, t);
        conditions.emplace_back(std::string("updated_at ") + b.sql_operator() + " ?");
        params.push_back(sqlite_timestamp_text(b.at));
    };
    if (filter.updated_after) time_bound(BoundCmp::GreaterEqual, *filter.updated_after);
    if (filter.updated_before) time_bound(BoundCmp::LessEqual, *filter.updated_before);
    if (cursor) {
        detail::check_cursor_version(*cursor);
        if (micros_bound(BoundCmp::Less, cursor->last_ts).finer) {
            // No stored instant equals a position between two microseconds:
            // every row before it in time follows it, whatever its id.
            time_bound(BoundCmp::Less, cursor->last_ts);
        } else {
            conditions.emplace_back("(updated_at, node_id) < (?, ?)");
            params.push_back(sqlite_timestamp_text(cursor->last_ts));
            params.push_back(cursor->last_id);
        }
    }
    std::string sql = "SELECT " + std::string(detail::kNodeColumns) + " FROM rozoravidu_nodes WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i) sql += " AND ";
        sql += conditions[i];
    }
    sql += " ORDER BY updated_at DESC, node_id DESC LIMIT ?";

    NodeListPage page;
    SqliteGuard g = store.lock();
    SqliteStatement st = prepare(g, sql, "query_nodes prepare");
    guarded("query_nodes query", [&] {
        // A plain "?" after "?N" placeholders takes the largest number used
        // so far plus one, which is the next position in `params`.
        for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
        st.bind(static_cast<int>(params.size() + 1), limit);
    });
    while (guarded("query_nodes row", [&] { return st.step(); })) page.items.push_back(sqlite_row_to_graph_node(st.row()));
    detail::set_next_cursor(page, limit);
    return page;
}

}  // namespace orvan::graph
