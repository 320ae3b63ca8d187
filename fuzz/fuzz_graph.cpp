// Property graph records: nodes, edges, traversal configuration, node
// filters and cursors, the direction and scope arguments and the stored
// attributes text.
#include "fuzz_common.hpp"

#include "core/errors.hpp"
#include "graph/graph.hpp"

using namespace orvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    // An accepted node's own serializer output must decode, and its attributes must survive the
    // SQLite attribute encoding.
    if (auto n = fuzz::decode_and_check<graph::GraphNode>(text)) {
        const std::string written = graph::serialize_graph_node(*n);
        FUZZ_CHECK_MSG(fuzz::decode<graph::GraphNode>(written).has_value(), written);
        // Either attribute encoder may refuse with GraphError, which skips the rest of these
        // attribute checks.
        try {
            const std::string stored = graph::encode_attributes_sqlite(n->attributes, false);
            FUZZ_CHECK_MSG(graph::decode_attributes_json(stored) == n->attributes, stored);
            (void)graph::encode_attributes_pg(n->attributes, false);
        } catch (const GraphError&) {
        }
    }
    if (auto e = fuzz::decode_and_check<graph::GraphEdge>(text)) {
        // The edge serializer takes a list, so the single edge is wrapped and read back as a
        // vector.
        const std::string written = graph::serialize_graph_edges({*e});
        FUZZ_CHECK_MSG(fuzz::decode<std::vector<graph::GraphEdge>>(written).has_value(), written);
    }
    fuzz::decode_and_check<graph::TraversalConfig>(text);
    fuzz::decode_and_check<graph::NodeFilter>(text);
    fuzz::decode_and_check<graph::ListCursor>(text);
    fuzz::refused_only_as<json::DecodeError>([&] { (void)graph::parse_direction_argument(text); });
    // The scope argument has its own error type, separate from GraphError.
    fuzz::refused_only_as<graph::GraphScopeArgError>([&] { (void)graph::parse_scope_argument(text); });
    // Attribute text may be refused as either GraphError or DecodeError.
    fuzz::refused_only_as<GraphError, json::DecodeError>([&] { (void)graph::decode_attributes_json(text); });
    (void)graph::diagnose_utf8(text);
    return 0;
}
