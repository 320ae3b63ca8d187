// Store operations of the property graph, one arm per backend plus a
// dispatcher on the engine's StoreBackend. Every operation throws GraphError
// on failure (see graph/graph.hpp for the kinds and texts).
//
// PostgreSQL arms take one pooled connection per call and run in autocommit;
// SQLite arms hold the engine's connection (SqliteGuard) for the whole call
// and run every statement in autocommit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "store/backend.hpp"

namespace orvan::graph {

// ---- node upsert: insert, or update under the optimistic version gate.
void pg_upsert_node(const store::PgStore& store, const GraphNode& node, std::int32_t expected_version,
                    bool bulk_import);
void sqlite_upsert_node(const store::SqliteStore& store, const GraphNode& node, std::int32_t expected_version,
                        bool bulk_import);
void upsert_node(const store::StoreBackend& backend, const GraphNode& node, std::int32_t expected_version,
                 bool bulk_import);

// ---- edge insert, idempotent on edge_id (a stored id is left untouched).
void pg_upsert_edge(const store::PgStore& store, const GraphEdge& edge, bool bulk_import);
void sqlite_upsert_edge(const store::SqliteStore& store, const GraphEdge& edge, bool bulk_import);
void upsert_edge(const store::StoreBackend& backend, const GraphEdge& edge, bool bulk_import);

// ---- soft (mark `_deleted`) or hard (edges of the scope, then the row)
// deletion. True when the node row was affected.
bool pg_delete_node(const store::PgStore& store, const std::string& node_id, GraphScope scope, bool hard);
bool sqlite_delete_node(const store::SqliteStore& store, const std::string& node_id, GraphScope scope, bool hard);
bool delete_node(const store::StoreBackend& backend, const std::string& node_id, GraphScope scope, bool hard);

// ---- point lookup.
std::optional<GraphNode> pg_get_node(const store::PgStore& store, const std::string& node_id, GraphScope scope);
std::optional<GraphNode> sqlite_get_node(const store::SqliteStore& store, const std::string& node_id,
                                         GraphScope scope);
std::optional<GraphNode> get_node(const store::StoreBackend& backend, const std::string& node_id, GraphScope scope);

// ---- edges touching a node, newest created_at first. An absent or empty
// filter matches every relationship.
std::vector<GraphEdge> pg_get_edges_for_node(const store::PgStore& store, const std::string& node_id,
                                             GraphScope scope, EdgeDirection direction,
                                             const std::optional<std::vector<std::string>>& relationships);
std::vector<GraphEdge> sqlite_get_edges_for_node(const store::SqliteStore& store, const std::string& node_id,
                                                 GraphScope scope, EdgeDirection direction,
                                                 const std::optional<std::vector<std::string>>& relationships);
std::vector<GraphEdge> get_edges_for_node(const store::StoreBackend& backend, const std::string& node_id,
                                          GraphScope scope, EdgeDirection direction,
                                          const std::optional<std::vector<std::string>>& relationships);

// ---- bounded k-hop traversal. PostgreSQL: one recursive statement, each
// level cut to per_level_limit rows. SQLite: complete levels read one after
// another in a read transaction, the list cut after max_depth x
// per_level_limit entries in (depth, node_id) order.
// Checks (rozoravidu_invalid_argument), in order: max_depth >= 1,
// max_depth <= 16, non-empty relationships, per_level_limit >= 1.
void check_traversal_config(const TraversalConfig& config);
std::vector<KhopEntry> pg_traverse_k_hop(const store::PgStore& store, const std::string& start_node_id,
                                         GraphScope scope, const TraversalConfig& config);
std::vector<KhopEntry> sqlite_traverse_k_hop(const store::SqliteStore& store, const std::string& start_node_id,
                                             GraphScope scope, const TraversalConfig& config);
std::vector<KhopEntry> traverse_k_hop(const store::StoreBackend& backend, const std::string& start_node_id,
                                      GraphScope scope, const TraversalConfig& config);

// ---- keyset-paged node listing of one scope, newest updated_at first.
NodeListPage pg_query_nodes(const store::PgStore& store, const NodeFilter& filter,
                            const std::optional<ListCursor>& cursor, std::int64_t limit);
NodeListPage sqlite_query_nodes(const store::SqliteStore& store, const NodeFilter& filter,
                                const std::optional<ListCursor>& cursor, std::int64_t limit);
NodeListPage query_nodes(const store::StoreBackend& backend, const NodeFilter& filter,
                         const std::optional<ListCursor>& cursor, std::int64_t limit);

}  // namespace orvan::graph
