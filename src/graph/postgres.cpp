// PostgreSQL arms of the graph operations: one pooled connection per call,
// every statement in autocommit.
#include "graph/graph_store.hpp"
#include "graph/internal.hpp"

#include "core/codec.hpp"
#include "store/pg_decode.hpp"

namespace orvan::graph {

namespace {

using store::PgClient;
using store::PgError;
using store::PgParam;
using store::PgResult;
using store::PgRow;

// Every text parameter is sent with the text type OID (25); the edge id goes as uuid (2950), so
// PostgreSQL reads these parameters as those types.
constexpr Oid kTextOid = 25;
constexpr Oid kUuidOid = 2950;

// The statements that raise a version leave a node at the largest version
// untouched (kMaxNodeVersion); the arm then says why.
static_assert(kMaxNodeVersion == 2147483647);
// On a (node_id, scope) conflict the row is updated only when its stored version equals $13
// (expected_version) and is below the bound. The new version is the stored one plus one; $5
// (node.version) applies only to a fresh insert. Example: stored 3 with expected 3 gives version 4
// and one row affected; expected 2 affects no row, so execute returns 0.
constexpr std::string_view kUpsertNodeSql =
    "INSERT INTO rozoravidu.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
    "created_at, signature, signing_key_id, signature_verified, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, $8, $9, $10, $11, $12) ON CONFLICT (node_id, scope) DO UPDATE SET node_type = EXCLUDED.node_type, "
    "attributes = EXCLUDED.attributes, version = rozoravidu.nodes.version + 1, updated_by = EXCLUDED.updated_by, "
    "updated_at = EXCLUDED.updated_at, signature = EXCLUDED.signature, signing_key_id = EXCLUDED.signing_key_id, "
    "signature_verified = EXCLUDED.signature_verified, persist_row_hash = EXCLUDED.persist_row_hash WHERE "
    "rozoravidu.nodes.version = $13 AND rozoravidu.nodes.version < 2147483647";
// A repeated edge_id affects no row and raises no error; the caller discards the count, so an
// insert and a no-op look the same.
constexpr std::string_view kUpsertEdgeSql =
    "INSERT INTO rozoravidu.edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, "
    "attributes, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (edge_id) DO NOTHING";
// Only attributes that are a JSON object can carry the marker.
constexpr std::string_view kSoftDeleteSql =
    "UPDATE rozoravidu.nodes SET attributes = jsonb_set(attributes, '{_deleted}', 'true'::jsonb), version = "
    "version + 1, updated_at = NOW() WHERE node_id = $1 AND scope = $2 AND jsonb_typeof(attributes) = 'object' "
    "AND version < 2147483647";
// Read after a write statement changed no row, to tell an absent node from one the statement's
// conditions refused.
constexpr std::string_view kNodeVersionSql = "SELECT version FROM rozoravidu.nodes WHERE node_id = $1 AND scope = $2";
// Only edges in the given scope are removed; edges touching the same node id in another scope
// stay.
constexpr std::string_view kHardDeleteEdgesSql =
    "DELETE FROM rozoravidu.edges WHERE (source_node_id = $1 OR target_node_id = $1) AND scope = $2";
constexpr std::string_view kHardDeleteNodeSql = "DELETE FROM rozoravidu.nodes WHERE node_id = $1 AND scope = $2";
// Lists the same columns, in the same order, as detail::kNodeColumns.
constexpr std::string_view kGetNodeSql =
    "SELECT node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature, "
    "signing_key_id, signature_verified FROM rozoravidu.nodes WHERE node_id = $1 AND scope = $2";

// Any exception from the pool becomes a backend GraphError prefixed "pool: ". It is passed with
// the original exception to store::pool_failure, and its result is thrown.
PgClient checkout(const store::PgStore& store) {
    try {
        return store.pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(GraphError::backend(std::string("pool: ") + e.what()), e);
    }
}

// Returns fn's result unchanged. Only PgError is translated, through map_graph_pg_error with the
// operation label; any other exception passes through as it is.
template <class F>
auto guarded(std::string_view label, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const PgError& e) {
        throw map_graph_pg_error(e, label);
    }
}

// Every plain text parameter goes through here so it carries the text OID.
PgParam text(std::string_view s) { return PgParam::typed(s, kTextOid); }

// Reads a named column as T; any decode failure becomes a backend error prefixed with the label,
// so callers see which field failed.
template <class T>
T edge_col(const PgRow& row, const char* name, std::string_view label) {
    try {
        return store::pg_read_column<T>(row, name);
    } catch (const std::exception& e) {
        throw GraphError::backend(std::string(label) + ": " + e.what());
    }
}

// The uuid column in its 36-character lower-case hyphenated text.
std::string read_edge_id(const PgRow& row) {
    const int col = row.find_column("edge_id");
    if (col < 0) throw GraphError::backend("decode edge_id: no column named edge_id");
    if (row.is_null(col)) throw GraphError::backend("decode edge_id: unexpected NULL");
    // The column type is checked before parsing, so a text column that happens to hold a uuid
    // spelling is refused rather than read.
    if (row.column_type(col) != kUuidOid)
        throw GraphError::backend("decode edge_id: cannot read column of type " +
                                  store::pg_type_name(row.column_type(col)) + " as uuid");
    auto u = Uuid::parse(row.raw(col));
    if (!u) throw GraphError::backend("decode edge_id: " + u.error());
    // Re-rendering through Uuid gives the canonical spelling that canonical_edge_id also produces,
    // so read ids compare equal to written ones.
    return u->to_string();
}

// Scope is decoded first; a scope text scope_from_text does not know is a backend error, never a
// default scope.
GraphEdge pg_row_to_graph_edge(const PgRow& row) {
    GraphEdge e;
    const std::string scope = edge_col<std::string>(row, "scope", "decode edge scope");
    auto s = scope_from_text(scope);
    if (!s) throw GraphError::backend("unknown edge scope: " + scope);
    e.scope = *s;
    e.edge_id = read_edge_id(row);
    e.source_node_id = edge_col<std::string>(row, "source_node_id", "decode source");
    e.target_node_id = edge_col<std::string>(row, "target_node_id", "decode target");
    e.relationship = edge_col<std::string>(row, "relationship", "decode relationship");
    e.weight = edge_col<std::optional<double>>(row, "weight", "decode weight");
    e.attributes = edge_col<json::Value>(row, "attributes", "decode edge attributes");
    e.created_at = edge_col<Instant>(row, "created_at", "decode edge created_at");
    return e;
}

// In every arm $1 is the node id and $2 the scope. The default arm covers Both and any value
// outside the enum.
std::string direction_fragment(EdgeDirection d) {
    switch (d) {
        case EdgeDirection::Outgoing: return "source_node_id = $1 AND scope = $2";
        case EdgeDirection::Incoming: return "target_node_id = $1 AND scope = $2";
        case EdgeDirection::Both:
        default: return "(source_node_id = $1 OR target_node_id = $1) AND scope = $2";
    }
}

// The stored version of the node (node_id, scope) given as `key`; none when
// no such node is stored.
std::optional<std::int32_t> stored_version(const PgClient& c, const std::vector<PgParam>& key,
                                           std::string_view label) {
    // holder is passed to query_opt and kept alive while the returned row is read.
    PgResult holder;
    const auto row = guarded(label, [&] { return c.query_opt(holder, kNodeVersionSql, key); });
    if (!row) return std::nullopt;
    try {
        return store::pg_read_column<std::int32_t>(*row, "version");
    } catch (const std::exception& e) {
        throw GraphError::backend(std::string("decode version: ") + e.what());
    }
}

}  // namespace

void pg_upsert_node(const store::PgStore& store, const GraphNode& node, std::int32_t expected_version,
                    bool bulk_import) {
    // Validation and attribute encoding run before checkout, so invalid input never takes a pooled
    // connection.
    detail::check_upsert_node(node, expected_version);
    const std::string attributes = encode_attributes_pg(node.attributes, bulk_import);
    PgClient c = checkout(store);
    // Order matches $1..$13 of kUpsertNodeSql; absent optional texts are sent as SQL NULL through
    // the default PgParam.
    const std::vector<PgParam> params{
        text(node.node_id),
        text(scope_text(node.scope)),
        text(node.node_type),
        PgParam::jsonb(attributes),
        PgParam(node.version),
        text(node.updated_by),
        PgParam(node.updated_at),
        PgParam(node.created_at),
        node.signature ? text(*node.signature) : PgParam(),
        node.signing_key_id ? text(*node.signing_key_id) : PgParam(),
        PgParam(node.signature_verified),
        node.signature ? text(*node.signature) : PgParam(),
        PgParam(expected_version),
    };
    const std::int64_t n = guarded("upsert_node", [&] { return c.execute(kUpsertNodeSql, params); });
    // A zero count means the version gate refused. It is the bound, not a mismatch, only when the
    // caller expected kMaxNodeVersion and the stored row really holds it. Example: stored
    // 2147483647 with expected 2147483647 gives version_at_bound; stored 5 with expected
    // 2147483647 falls through to conflict. The post-check is a separate autocommit statement on
    // the same connection.
    if (n == 0 && expected_version == kMaxNodeVersion &&
        stored_version(c, {params[0], params[1]}, "upsert_node post-check") == kMaxNodeVersion)
        throw detail::version_at_bound(node.node_id, scope_text(node.scope));
    // Every other zero count is a conflict: the stored version differed, or another writer changed
    // the row first.
    if (n == 0)
        throw GraphError::conflict("version mismatch: expected_version=" + std::to_string(expected_version) +
                                   " did not match current row (or insert raced with concurrent writer)");
}

void pg_upsert_edge(const store::PgStore& store, const GraphEdge& edge, bool bulk_import) {
    // Canonicalised first, so every accepted spelling of one UUID hits the same row; an unparsable
    // id throws before a connection is taken.
    const std::string id = detail::canonical_edge_id(edge.edge_id);
    const std::string attributes = encode_attributes_pg(edge.attributes, bulk_import);
    PgClient c = checkout(store);
    const std::vector<PgParam> params{
        PgParam::typed(id, kUuidOid),
        text(edge.source_node_id),
        text(edge.target_node_id),
        text(scope_text(edge.scope)),
        text(edge.relationship),
        edge.weight ? PgParam(*edge.weight) : PgParam(),
        PgParam::jsonb(attributes),
        PgParam(edge.created_at),
    };
    guarded("upsert_edge", [&] { return c.execute(kUpsertEdgeSql, params); });
}

bool pg_delete_node(const store::PgStore& store, const std::string& node_id, GraphScope scope, bool hard) {
    PgClient c = checkout(store);
    const std::vector<PgParam> params{text(node_id), text(scope_text(scope))};
    if (!hard) {
        // A positive count means the marker was set. Otherwise the stored version explains the
        // refusal: no row returns false, a version at the bound throws version_at_bound, and
        // anything else means attributes that are no JSON object.
        if (guarded("soft delete_node", [&] { return c.execute(kSoftDeleteSql, params); }) > 0) return true;
        const auto version = stored_version(c, params, "soft delete_node");
        if (!version) return false;
        if (*version >= kMaxNodeVersion) throw detail::version_at_bound(node_id, scope_text(scope));
        throw detail::soft_delete_refused(node_id, scope_text(scope));
    }
    // Two autocommit statements, edges first. The result reflects only the node statement, so an
    // id with no node row still loses its edges in the scope and returns false.
    guarded("delete_node (edges)", [&] { return c.execute(kHardDeleteEdgesSql, params); });
    return guarded("delete_node", [&] { return c.execute(kHardDeleteNodeSql, params); }) > 0;
}

std::optional<GraphNode> pg_get_node(const store::PgStore& store, const std::string& node_id, GraphScope scope) {
    PgClient c = checkout(store);
    PgResult holder;
    const auto row = guarded("get_node", [&] {
        return c.query_opt(holder, kGetNodeSql, {text(node_id), text(scope_text(scope))});
    });
    if (!row) return std::nullopt;
    return pg_row_to_graph_node(*row);
}

std::vector<GraphEdge> pg_get_edges_for_node(const store::PgStore& store, const std::string& node_id,
                                             GraphScope scope, EdgeDirection direction,
                                             const std::optional<std::vector<std::string>>& relationships) {
    PgClient c = checkout(store);
    // An empty relationship list is treated like an absent one: no relationship condition is
    // added.
    const bool filtered = relationships && !relationships->empty();
    std::string sql = "SELECT " + std::string(detail::kEdgeColumns) + " FROM rozoravidu.edges WHERE " +
                      direction_fragment(direction);
    std::vector<PgParam> params{text(node_id), text(scope_text(scope))};
    if (filtered) {
        sql += " AND relationship = ANY($3::text[]) ORDER BY created_at DESC";
        // The whole list travels as one array literal in $3, matched with = ANY.
        params.emplace_back(store::pg_array_literal(*relationships));
    } else {
        sql += " ORDER BY created_at DESC";
    }
    const PgResult res = guarded(filtered ? "get_edges_for_node (filtered)" : "get_edges_for_node",
                                 [&] { return c.query(sql, params); });
    std::vector<GraphEdge> out;
    out.reserve(static_cast<std::size_t>(res.size()));
    // One undecodable row aborts the whole call; no partial list is returned.
    for (const PgRow row : res) out.push_back(pg_row_to_graph_edge(row));
    return out;
}

std::vector<KhopEntry> pg_traverse_k_hop(const store::PgStore& store, const std::string& start_node_id,
                                         GraphScope scope, const TraversalConfig& config) {
    // The config is validated before checkout, so a bad config takes no connection.
    check_traversal_config(config);
    PgClient c = checkout(store);
    // $3 carries the relationships as one array literal, $4 max_depth as int32, and $5 the
    // per-level limit as a saturated int64.
    const std::vector<PgParam> params{
        text(start_node_id),
        text(scope_text(scope)),
        PgParam(store::pg_array_literal(config.edge_relationships)),
        PgParam(static_cast<std::int32_t>(config.max_depth)),
        PgParam(detail::per_level_limit_i64(config)),
    };
    const std::string sql = detail::pg_khop_statement(config.direction);
    const PgResult res = guarded("traverse_k_hop", [&] { return c.query(sql, params); });
    std::vector<KhopEntry> out;
    out.reserve(static_cast<std::size_t>(res.size()));
    for (const PgRow row : res) {
        std::int32_t depth = 0;
        try {
            // depth is read as int32 from the statement's depth column and widened to the unsigned
            // depth of KhopEntry.
            depth = store::pg_read_column<std::int32_t>(row, "depth");
        } catch (const std::exception& e) {
            throw GraphError::backend(std::string("decode khop depth: ") + e.what());
        }
        out.push_back(KhopEntry{pg_row_to_graph_node(row), static_cast<std::uint64_t>(depth)});
    }
    return out;
}

NodeListPage pg_query_nodes(const store::PgStore& store, const NodeFilter& filter,
                            const std::optional<ListCursor>& cursor, std::int64_t limit) {
    const GraphScope scope = detail::check_query_nodes(filter, limit);
    std::vector<PgParam> params;
    std::vector<std::string> conditions;
    // Yields the placeholder of the parameter pushed last, so each condition is built right after
    // its push. Example: after the scope push the size is 1, giving "$1".
    auto next = [&] { return "$" + std::to_string(params.size()); };
    params.push_back(text(scope_text(scope)));
    conditions.push_back("scope = " + next());
    if (filter.node_type) {
        params.push_back(text(*filter.node_type));
        conditions.push_back("node_type = " + next());
    }
    // An empty object restricts nothing: "@>" would drop attributes that are
    // no object (an array, a number, null).
    if (filter.attributes_contains &&
        !(filter.attributes_contains->is_object() && filter.attributes_contains->as_object().empty())) {
        // The filter is sent as compact JSON text typed jsonb, so @> compares documents rather
        // than text.
        params.push_back(PgParam::jsonb(json::to_compact(*filter.attributes_contains)));
        conditions.push_back("attributes @> " + next());
    }
    // Time bounds compare as the exact instants would (micros_bound).
    auto time_bound = [&](BoundCmp cmp, const Instant& t) {
        const MicrosBound b = micros_bound(cmp, t);
        params.emplace_back(b.at);
        conditions.push_back(std::string("updated_at ") + b.sql_operator() + " " + next());
    };
    if (filter.updated_after) time_bound(BoundCmp::GreaterEqual, *filter.updated_after);
    if (filter.updated_before) time_bound(BoundCmp::LessEqual, *filter.updated_before);
    // When the cursor instant lies between two microseconds, a strict time bound alone positions
    // the page and last_id is not used. The cursor version is checked in both branches before use.
    if (cursor && micros_bound(BoundCmp::Less, cursor->last_ts).finer) {
        // No stored instant equals a position between two microseconds:
        // every row before it in time follows it, whatever its id.
        detail::check_cursor_version(*cursor);
        time_bound(BoundCmp::Less, cursor->last_ts);
    } else if (cursor) {
        detail::check_cursor_version(*cursor);
        params.emplace_back(cursor->last_ts);
        const std::string ts = next();
        params.push_back(text(cursor->last_id));
        // The row comparison matches ORDER BY updated_at DESC, node_id DESC, so ties on the
        // timestamp continue by id. Example: with last_ts T and last_id "n5", a row at T with id
        // "n4" comes next and "n6" is excluded.
        conditions.push_back("(updated_at, node_id) < (" + ts + ", " + next() + ")");
    }
    std::string sql = "SELECT " + std::string(detail::kNodeColumns) + " FROM rozoravidu.nodes WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i) sql += " AND ";
        sql += conditions[i];
    }
    // The limit is pushed last, so it takes the highest placeholder number.
    params.emplace_back(limit);
    sql += " ORDER BY updated_at DESC, node_id DESC LIMIT " + next();

    // Checkout happens only after the statement is built, so filter and cursor errors take no
    // connection.
    PgClient c = checkout(store);
    const PgResult res = guarded("query_nodes", [&] { return c.query(sql, params); });
    NodeListPage page;
    page.items.reserve(static_cast<std::size_t>(res.size()));
    for (const PgRow row : res) page.items.push_back(pg_row_to_graph_node(row));
    detail::set_next_cursor(page, limit);
    return page;
}

}  // namespace orvan::graph
