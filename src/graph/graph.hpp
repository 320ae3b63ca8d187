// The scoped property graph: records, their JSON forms, the attributes size
// cap, the SQLite timestamp text, node row decoders and the classification of
// database failures into GraphError.
//
// Nodes are identified by (node_id, scope); edges by their own id and carry no
// foreign key to the nodes. Both tables exist once per backend:
//   PostgreSQL  rozoravidu.nodes / rozoravidu.edges
//   SQLite      rozoravidu_nodes / rozoravidu_edges
// Failures are thrown as orvan::GraphError (core/errors.hpp); the method layer
// maps them in style B (backend -> Transient, conflict -> Conflict, ...).
//
// Store operations live in graph/graph_store.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/key_text.hpp"
#include "core/time.hpp"
#include "store/pg.hpp"
#include "store/sqlite_row.hpp"

namespace orvan::graph {

// ---------------------------------------------------------------- enums

enum class GraphScope : std::uint8_t { Local = 0, Identity = 1, Environment = 2, Community = 3 };

// "LOCAL", "IDENTITY", "ENVIRONMENT", "COMMUNITY".
std::string_view scope_text(GraphScope s) noexcept;
// Exact, case-sensitive match; nullopt for any other text.
std::optional<GraphScope> scope_from_text(std::string_view text) noexcept;
// A scope given as a plain method argument: throws GraphScopeArgError with
// "unknown GraphScope: {text}" for anything but the four texts.
GraphScope parse_scope_argument(std::string_view text);

// Thrown by parse_scope_argument; the method layer raises ValueError with
// what().
class GraphScopeArgError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class EdgeDirection : std::uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// "outgoing", "incoming", "both".
std::string_view direction_text(EdgeDirection d) noexcept;
// A direction given as a plain method argument: the text is read as the
// inside of a JSON string literal holding one EdgeDirection. Throws
// json::DecodeError.
EdgeDirection parse_direction_argument(std::string_view text);

}  // namespace orvan::graph

namespace orvan::json {
template <>
struct EnumTraits<orvan::graph::GraphScope> {
    static constexpr EnumItem<orvan::graph::GraphScope> items[] = {
        {"LOCAL", orvan::graph::GraphScope::Local},
        {"IDENTITY", orvan::graph::GraphScope::Identity},
        {"ENVIRONMENT", orvan::graph::GraphScope::Environment},
        {"COMMUNITY", orvan::graph::GraphScope::Community},
    };
};
template <>
struct EnumTraits<orvan::graph::EdgeDirection> {
    static constexpr EnumItem<orvan::graph::EdgeDirection> items[] = {
        {"outgoing", orvan::graph::EdgeDirection::Outgoing},
        {"incoming", orvan::graph::EdgeDirection::Incoming},
        {"both", orvan::graph::EdgeDirection::Both},
    };
};
}  // namespace orvan::json

namespace orvan::graph {

// Reads a record member holding an RFC 3339 date-time with an offset ("Z" or
// numeric), converted to UTC.
struct GraphTimeMember {
    Instant read(json::Source& s) const;
};

// ---------------------------------------------------------------- records

// The largest version a node can hold: the column is a 32-bit integer on
// PostgreSQL, and both row decoders read it as one. Every statement that
// raises a version (an update, a soft delete, a summary roll-up) leaves a
// node at this version untouched.
inline constexpr std::int32_t kMaxNodeVersion = std::numeric_limits<std::int32_t>::max();

struct GraphNode {
    std::string node_id;
    GraphScope scope = GraphScope::Local;
    std::string node_type;
    json::Value attributes;  // any JSON value, null included
    std::int32_t version = 1;
    std::string updated_by;
    Instant updated_at;
    Instant created_at;
    std::optional<std::string> signature;
    std::optional<std::string> signing_key_id;
    bool signature_verified = false;

    static constexpr std::string_view json_expecting = "struct GraphNode";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("node_id", &GraphNode::node_id),
            req("scope", &GraphNode::scope),
            req("node_type", &GraphNode::node_type),
            req("attributes", &GraphNode::attributes),
            req("version", &GraphNode::version),
            req("updated_by", &GraphNode::updated_by),
            req("updated_at", &GraphNode::updated_at, GraphTimeMember{}),
            req("created_at", &GraphNode::created_at, GraphTimeMember{}),
            optd("signature", &GraphNode::signature),
            optd("signing_key_id", &GraphNode::signing_key_id),
            def("signature_verified", &GraphNode::signature_verified, [] { return false; }),
        };
    }
    // Compact object in declaration order; signature / signing_key_id left
    // out when absent; times RFC 3339 UTC "Z" with 0/3/6/9 fraction digits.
    void write_json(json::Writer& w) const;
};

struct GraphEdge {
    std::string edge_id;
    std::string source_node_id;
    std::string target_node_id;
    GraphScope scope = GraphScope::Local;
    std::string relationship;
    std::optional<double> weight;
    json::Value attributes;  // absent in the input: JSON null
    Instant created_at;

    static constexpr std::string_view json_expecting = "struct GraphEdge";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("edge_id", &GraphEdge::edge_id),
            req("source_node_id", &GraphEdge::source_node_id),
            req("target_node_id", &GraphEdge::target_node_id),
            req("scope", &GraphEdge::scope),
            req("relationship", &GraphEdge::relationship),
            opt("weight", &GraphEdge::weight),
            def("attributes", &GraphEdge::attributes, [] { return json::Value(); }),
            req("created_at", &GraphEdge::created_at, GraphTimeMember{}),
        };
    }
    // Compact object in declaration order; weight left out when absent.
    void write_json(json::Writer& w) const;
};

inline constexpr std::uint64_t kMaxKhopDepth = 16;
inline constexpr std::uint64_t kDefaultPerLevelLimit = 1024;

struct TraversalConfig {
    std::uint64_t max_depth = 0;
    std::vector<std::string> edge_relationships;
    EdgeDirection direction = EdgeDirection::Outgoing;
    std::uint64_t per_level_limit = kDefaultPerLevelLimit;

    static constexpr std::string_view json_expecting = "struct TraversalConfig";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("max_depth", &TraversalConfig::max_depth),
            req("edge_relationships", &TraversalConfig::edge_relationships),
            req("direction", &TraversalConfig::direction),
            def("per_level_limit", &TraversalConfig::per_level_limit, [] { return kDefaultPerLevelLimit; }),
        };
    }
};

struct KhopEntry {
    GraphNode node;
    std::uint64_t depth = 0;
    void write_json(json::Writer& w) const;  // {"node":{...},"depth":n}
};

struct NodeFilter {
    std::optional<GraphScope> scope;  // required by the listing, not by the decoder
    std::optional<std::string> node_type;
    std::optional<json::Value> attributes_contains;
    std::optional<Instant> updated_after;   // inclusive
    std::optional<Instant> updated_before;  // inclusive

    static constexpr std::string_view json_expecting = "struct NodeFilter";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            opt("scope", &NodeFilter::scope),
            optd("node_type", &NodeFilter::node_type),
            optd("attributes_contains", &NodeFilter::attributes_contains),
            optd("updated_after", &NodeFilter::updated_after, GraphTimeMember{}),
            optd("updated_before", &NodeFilter::updated_before, GraphTimeMember{}),
        };
    }
};

struct ListCursor {
    std::string version;  // only "v1" is accepted by the listing
    Instant last_ts;
    std::string last_id;

    static constexpr std::string_view json_expecting = "struct ListCursor";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("version", &ListCursor::version),
            req("last_ts", &ListCursor::last_ts, GraphTimeMember{}),
            req("last_id", &ListCursor::last_id),
        };
    }
    void write_json(json::Writer& w) const;
};

struct NodeListPage {
    std::vector<GraphNode> items;
    std::optional<ListCursor> next_cursor;  // member left out when absent
    void write_json(json::Writer& w) const;
};

// ---------------------------------------------------------------- codecs

std::string serialize_graph_node(const GraphNode& node);
std::string serialize_graph_edges(const std::vector<GraphEdge>& edges);

// The attributes cap in bytes, read from ORVAN_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES
// on every call: an optional "+" then ASCII digits fitting 64 bits, else
// 1048576.
inline constexpr std::uint64_t kDefaultMaxAttributesBytes = 1048576;
std::uint64_t attributes_cap();

// The attributes text: compact JSON, object members in ascending byte order.
// Applies the cap unless `bulk_import`; throws GraphError
// (rozoravidu_internal "attributes serialize: {}" / invariant violation, or
// rozoravidu_attributes_too_large). The SQLite form binds this text; the
// PostgreSQL form binds the same text as jsonb.
std::string encode_attributes_sqlite(const json::Value& attributes, bool bulk_import);
std::string encode_attributes_pg(const json::Value& attributes, bool bulk_import);

// ---------------------------------------------------------------- index keys
//
// PostgreSQL keys "tsdb_summary" nodes (the telemetry roll-up's summaries,
// which graph writes may also touch) in two partial indexes by their tier,
// the texts of their tenant_id and metric_name attributes (the ->> text of
// the jsonb member: a string as it is, any other value as PostgreSQL prints
// it, null or absent as NULL) and a period-start key of at most 29
// characters. A graph write keeps a node's tier, so the longest tier text
// ('monthly') is taken.
inline constexpr std::string_view kSummaryNodeType = "tsdb_summary";
inline constexpr std::size_t kLongestSummaryTierBytes = 7;
// The larger entry of the two summary indexes for keyed texts of these sizes
// (nullopt: NULL).
IndexEntry summary_attribute_entry(std::optional<std::size_t> tenant_bytes, std::optional<std::size_t> metric_bytes,
                                   std::optional<std::size_t> period_key_bytes);
// Refuses a "tsdb_summary" node whose keyed attribute texts make a summary
// index entry longer than PostgreSQL holds (rozoravidu_invalid_argument),
// on both backends alike. Other node types reach no such index.
void check_summary_attribute_keys(std::string_view node_type, const json::Value& attributes);
// The size in bytes of the text PostgreSQL's ->> gives for member `name` of
// `attributes` held as jsonb; nullopt when that is NULL (no object, no such
// member, or JSON null).
std::optional<std::size_t> pg_member_text_bytes(const json::Value& attributes, std::string_view name);
// The size in bytes of jsonb's text output of `v` (", " and ": " between
// members, strings escaped as jsonb prints them, numbers as numeric prints
// them: no exponent, the scale kept).
std::size_t pg_jsonb_text_bytes(const json::Value& v);

// The graph's SQLite timestamp text: UTC, "T", exactly six fraction digits,
// "Z", truncated to whole microseconds. Sorts in time order as text.
std::string sqlite_timestamp_text(const Instant& t);

// Reads a stored SQLite timestamp (the graph's form, or SQLite's own
// "YYYY-MM-DD HH:MM:SS.SSS" UTC default). Throws GraphError backend
// "datetime parse: {} (raw={})".
Instant parse_sqlite_timestamp(std::string_view text);

// Parses a stored attributes text; GraphError backend "attributes JSON decode: {}".
json::Value decode_attributes_json(std::string_view text);

// Node row decoders over the eleven columns node_id, scope, node_type,
// attributes, version, updated_by, updated_at, created_at, signature,
// signing_key_id, signature_verified (read by name). Throw GraphError backend.
GraphNode sqlite_row_to_graph_node(const store::SqliteRow& row);
GraphNode pg_row_to_graph_node(const store::PgRow& row);

// Classifications of database failures, "{label}: {text}":
//   PostgreSQL  23505 -> conflict; 23514 -> invalid argument "{label} CHECK: {}";
//               23503 -> invalid argument "{label} FK: {}"; else backend.
//   SQLite      SQLITE_CONSTRAINT -> conflict; SQLITE_MISMATCH -> invalid
//               argument; else backend (Permanent for a value too big).
GraphError map_graph_pg_error(const store::PgError& e, std::string_view label);
GraphError map_graph_sqlite_error(const store::SqliteError& e, std::string_view label);

// The rendering of an attributes BLOB that is not valid UTF-8 (exposed for
// tests): hex window with the invalid sequence in brackets, and the ASCII
// window with "•" for non-printable bytes.
struct Utf8Diagnostic {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 1;
    std::string hex;
    std::string ascii;
    std::string validator_message;
};
// nullopt when the bytes are valid UTF-8.
std::optional<Utf8Diagnostic> diagnose_utf8(std::string_view bytes);

}  // namespace orvan::graph

