// Checks and statement pieces shared by the two backend arms of the graph.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graph/graph.hpp"

namespace orvan::graph::detail {

// expected_version >= 0, node.version >= 1, then the texts PostgreSQL keys
// in an index (rozoravidu_invalid_argument).
void check_upsert_node(const GraphNode& node, std::int32_t expected_version);

// An edge id as the graph keeps it: the canonical lower-case hyphenated
// text of the UUID it spells (Uuid::parse_any_spelling), on both backends;
// any other text is rozoravidu_invalid_argument "edge_id parse: {}".
std::string canonical_edge_id(std::string_view edge_id);

// scope present, then 1 <= limit <= 10000; returns the scope.
GraphScope check_query_nodes(const NodeFilter& filter, std::int64_t limit);
// The cursor's version must be exactly "v1".
void check_cursor_version(const ListCursor& cursor);

// per_level_limit as the signed 64-bit statement limit (saturating).
std::int64_t per_level_limit_i64(const TraversalConfig& config);

// max_depth x per_level_limit, saturating: the length SQLite cuts the
// traversal's list to.
std::int64_t overall_khop_limit(const TraversalConfig& config);

// The PostgreSQL traversal statement for a direction.
std::string pg_khop_statement(EdgeDirection direction);

// An update or soft delete that would raise a version past kMaxNodeVersion
// (rozoravidu_invalid_argument: no retry can mend it).
GraphError version_at_bound(std::string_view node_id, std::string_view scope);

// A soft delete of a node whose attributes are no JSON object: nothing can
// mark it (rozoravidu_invalid_argument).
GraphError soft_delete_refused(std::string_view node_id, std::string_view scope);

// The page's next cursor: present exactly when `limit` rows were read.
void set_next_cursor(NodeListPage& page, std::int64_t limit);

inline constexpr std::string_view kNodeColumns =
    "node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature, "
    "signing_key_id, signature_verified";
inline constexpr std::string_view kEdgeColumns =
    "edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes, created_at";

}  // namespace orvan::graph::detail
