// Graph records, the attributes cap, SQLite timestamps, the UTF-8 diagnostic
// and the failure classifications (no database needed).
#include <gtest/gtest.h>

#include <cstdlib>

#include "graph/graph.hpp"
#include "graph/graph_store.hpp"

using namespace orvan;
using namespace orvan::graph;

namespace {

// Scoped setter for the attributes-cap variable. nullptr unsets it, and the destructor always
// unsets it so each case starts from an unset variable.
struct CapEnv {
    explicit CapEnv(const char* value) {
        if (value)
            setenv("ORVAN_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES", value, 1);
        else
            unsetenv("ORVAN_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES");
    }
    ~CapEnv() { unsetenv("ORVAN_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES"); }
};

// Returns the decoder's message, or an empty string when decoding succeeds. Callers either search
// the message or compare it with "" to show that decoding failed.
std::string decode_error(std::string_view text) {
    try {
        json::decode<GraphNode>(text);
    } catch (const json::DecodeError& e) {
        return e.message();
    }
    return "";
}

}  // namespace

// Decoding ignores the unknown "extra" member and reads a null signature as absent. Serializing
// sorts attribute keys, drops signature and extra, and writes signature_verified. It also rewrites
// 18:01:13.5+01:00 as 17:01:13.500Z, shifting to UTC and padding to milliseconds.
TEST(GraphRecords, NodeJsonRoundTripAndOutputForm) {
    const GraphNode n = json::decode<GraphNode>(
        R"({"node_id":"n1","scope":"LOCAL","node_type":"t","attributes":{"b":1,"a":"x"},"version":2,)"
        R"("updated_by":"me","updated_at":"2024-01-15T18:01:13.5+01:00","created_at":"2024-01-15T17:00:00Z",)"
        R"("signature":null,"extra":7})");
    EXPECT_FALSE(n.signature_verified);
    EXPECT_FALSE(n.signature);
    EXPECT_EQ(serialize_graph_node(n),
              R"({"node_id":"n1","scope":"LOCAL","node_type":"t","attributes":{"a":"x","b":1},"version":2,)"
              R"("updated_by":"me","updated_at":"2024-01-15T17:01:13.500Z","created_at":"2024-01-15T17:00:00Z",)"
              R"("signature_verified":false})");
    // Array form: the last three members may be left off.
    const GraphNode a = json::decode<GraphNode>(
        R"(["n2",{"IDENTITY":null},"t",null,1,"me","2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"])");
    // The scope is accepted both as a plain string and in this single-key object form,
    // {"IDENTITY":null}.
    EXPECT_EQ(a.scope, GraphScope::Identity);
    EXPECT_TRUE(a.attributes.is_null());
}

// Decoding rejects a missing node_id, a repeated member, a scope that does not match its variant
// spelling, a null signature_verified, and an array shorter than the eight required members.
TEST(GraphRecords, NodeDecodeFailures) {
    EXPECT_NE(decode_error(R"({"scope":"LOCAL"})").find("missing field `node_id`"), std::string::npos);
    EXPECT_NE(decode_error(R"({"node_id":"a","node_id":"b"})").find("duplicate field `node_id`"), std::string::npos);
    EXPECT_NE(decode_error(R"({"node_id":"a","scope":"local"})").find("unknown variant"), std::string::npos);
    EXPECT_NE(decode_error(R"({"node_id":"a","scope":"LOCAL","node_type":"t","attributes":1,"version":1,)"
                           R"("updated_by":"u","updated_at":"2024-01-01T00:00:00Z","created_at":"2024-01-01T00:00:00Z",)"
                           R"("signature_verified":null})"),
              "");
    // Seven members is one short of the required eight, and the message names the length that was
    // found.
    EXPECT_NE(decode_error(R"(["a","LOCAL","t",1,1,"u","2024-01-01T00:00:00Z"])").find("invalid length 7"),
              std::string::npos);
}

TEST(GraphRecords, EdgeDecodeDefaultsAndMissingOrder) {
    const GraphEdge e = json::decode<GraphEdge>(
        R"({"edge_id":"e","source_node_id":"a","target_node_id":"b","scope":"COMMUNITY","relationship":"r",)"
        R"("weight":null,"created_at":"2024-01-01T00:00:00Z"})");
    // A null weight decodes as absent and is then left out of the serialized edge.
    EXPECT_FALSE(e.weight);
    EXPECT_TRUE(e.attributes.is_null());
    // Missing attributes decode as null and are still written as "attributes":null, whereas an
    // absent weight is omitted altogether.
    EXPECT_EQ(serialize_graph_edges({e}),
              R"([{"edge_id":"e","source_node_id":"a","target_node_id":"b","scope":"COMMUNITY","relationship":"r",)"
              R"("attributes":null,"created_at":"2024-01-01T00:00:00Z"}])");
    EXPECT_EQ(serialize_graph_edges({}), "[]");
    try {
        json::decode<GraphEdge>(R"({"source_node_id":"a"})");
        FAIL();
    } catch (const json::DecodeError& err) {
        EXPECT_NE(err.message().find("missing field `edge_id`"), std::string::npos);
    }
}

TEST(GraphRecords, TraversalConfigAndDirection) {
    const auto c = json::decode<TraversalConfig>(R"({"max_depth":2,"edge_relationships":["r"],"direction":"both"})");
    // An omitted per_level_limit defaults to 1024; the fourth member of the array form sets it, as
    // in 5 below.
    EXPECT_EQ(c.per_level_limit, 1024u);
    EXPECT_EQ(json::decode<TraversalConfig>(R"([2,["r"],"incoming",5])").per_level_limit, 5u);
    // A null per_level_limit, a negative max_depth and a missing direction all make try_decode
    // return nothing rather than throw.
    for (const char* bad : {R"({"max_depth":2,"edge_relationships":["r"],"direction":"both","per_level_limit":null})",
                            R"({"max_depth":-1,"edge_relationships":["r"],"direction":"both"})",
                            R"({"max_depth":2,"edge_relationships":["r"]})"}) {
        EXPECT_FALSE(json::try_decode<TraversalConfig>(std::string_view(bad))) << bad;
    }
    EXPECT_EQ(parse_direction_argument("both"), EdgeDirection::Both);
    EXPECT_EQ(parse_direction_argument("\\u0062oth"), EdgeDirection::Both);
    // Matching is exact: case, surrounding spaces, an embedded quote or a trailing backslash all
    // raise DecodeError.
    for (const char* bad : {"Outgoing", "BOTH", " both", "both ", "bo\"th", "both\\"}) {
        EXPECT_THROW(parse_direction_argument(bad), json::DecodeError) << bad;
    }
    // Scope names are upper case only, so "local" is rejected with GraphScopeArgError.
    EXPECT_THROW(parse_scope_argument("local"), GraphScopeArgError);
    EXPECT_EQ(parse_scope_argument("ENVIRONMENT"), GraphScope::Environment);
}

// The checks run in a fixed order and report the first failure. With depth 0, empty relationships
// and limit 0, the message still names max_depth.
TEST(GraphRecords, TraversalChecksInOrder) {
    auto msg = [](std::uint64_t depth, std::vector<std::string> rels, std::uint64_t per) {
        try {
            check_traversal_config(TraversalConfig{depth, std::move(rels), EdgeDirection::Outgoing, per});
        } catch (const GraphError& e) {
            return std::string(e.display());
        }
        return std::string("ok");
    };
    EXPECT_EQ(msg(0, {}, 0), "invalid argument: max_depth must be >= 1");
    // 16 is the largest depth accepted; 17 names the bound in its message.
    EXPECT_EQ(msg(17, {"r"}, 1), "invalid argument: max_depth 17 exceeds bound MAX_KHOP_DEPTH=16");
    EXPECT_EQ(msg(16, {}, 1), "invalid argument: edge_relationships must be non-empty (no wildcard traversal)");
    EXPECT_EQ(msg(16, {"r"}, 0), "invalid argument: per_level_limit must be >= 1");
    EXPECT_EQ(msg(16, {"r"}, 1), "ok");
}

TEST(GraphAttributes, CapFromEnvironment) {
    // Anything that is not a plain unsigned number falls back to the 1048576 default: unset,
    // empty, letters, a sign with no digits, a leading space, a negative value, or 2^64. A leading
    // "+" with digits is accepted, and 0 is a valid cap.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {nullptr, 1048576}, {"", 1048576}, {"abc", 1048576}, {"-5", 1048576}, {" 5", 1048576},
        {"+", 1048576}, {"18446744073709551616", 1048576}, {"+100", 100}, {"0", 0},
        {"18446744073709551615", UINT64_MAX},
    };
    for (const auto& [value, expected] : cases) {
        CapEnv env(value);
        EXPECT_EQ(attributes_cap(), expected) << (value ? value : "(unset)");
    }
}

// The cap is compared with the encoded JSON length: 12 bytes passes at a cap of 12 and fails at 11
// with a too-large token.
TEST(GraphAttributes, CapBoundaryAndBulkImport) {
    const json::Value v = json::parse(R"({"k":"abcd"})");  // 12 bytes
    {
        CapEnv env("12");
        EXPECT_EQ(encode_attributes_sqlite(v, false), R"({"k":"abcd"})");
    }
    CapEnv env("11");
    try {
        encode_attributes_pg(v, false);
        FAIL();
    } catch (const GraphError& e) {
        EXPECT_EQ(e.token(), "rozoravidu_attributes_too_large");
        EXPECT_EQ(e.display(), "attributes too large: 12 bytes exceeds cap of 11");
    }
    // Passing true skips the cap, so the same 12 bytes encode even under the 11-byte cap.
    EXPECT_EQ(encode_attributes_sqlite(v, true), R"({"k":"abcd"})");
    CapEnv zero("0");
    // A cap of 0 rejects even null, because its encoded form "null" is 4 bytes.
    EXPECT_THROW(encode_attributes_sqlite(json::Value(), false), GraphError);  // "null" is 4 bytes
}

TEST(GraphSqliteText, TimestampsWriteAndRead) {
    const Instant t = *parse_rfc3339("2024-01-15T17:01:13.1234567Z");
    // Seven fractional digits are cut to six, so .1234567 becomes .123456 with no rounding up.
    EXPECT_EQ(sqlite_timestamp_text(t), "2024-01-15T17:01:13.123456Z");
    // Text in SQLite's space-separated form, with no zone, is read as UTC.
    EXPECT_EQ(graph::parse_sqlite_timestamp("2024-01-15 17:01:13.123").to_rfc3339(), "2024-01-15T17:01:13.123Z");
    EXPECT_EQ(graph::parse_sqlite_timestamp("2024-01-15T17:01:13Z").to_rfc3339(), "2024-01-15T17:01:13Z");
    try {
        // A numeric offset is refused. The failure is classed as a backend error, and its detail
        // carries both the parse message and the raw text.
        graph::parse_sqlite_timestamp("2024-01-15 17:01:13+02:00");
        FAIL();
    } catch (const GraphError& e) {
        EXPECT_EQ(e.token(), "rozoravidu_backend");
        EXPECT_NE(e.detail().find("datetime parse: "), std::string::npos);
        EXPECT_NE(e.detail().find("(raw=2024-01-15 17:01:13+02:00)"), std::string::npos);
    }
}

TEST(GraphSqliteText, Utf8DiagnosticWindow) {
    const auto d = diagnose_utf8(std::string_view("\x7b\x22\x61\xff\x22", 5));
    ASSERT_TRUE(d);
    // The first three bytes are valid and the bad byte at offset 3 is one byte long.
    EXPECT_EQ(d->valid_up_to, 3u);
    EXPECT_EQ(d->error_len, 1u);
    // The hex window brackets the bad byte, and every byte is followed by a space.
    EXPECT_EQ(d->hex, "7b 22 61 [ff]22 ");
    EXPECT_EQ(d->ascii, "{\"a\xE2\x80\xA2\"");
    // Input ending inside a sequence: length 1, window closes on it.
    const auto tail = diagnose_utf8(std::string_view("ab\xe2\x82", 4));
    ASSERT_TRUE(tail);
    // A multi-byte sequence cut off by the end of input counts as an error at its first byte, so
    // valid_up_to is 2.
    EXPECT_EQ(tail->valid_up_to, 2u);
    EXPECT_EQ(tail->hex, "61 62 [e2]82 ");
    // Valid UTF-8 yields no diagnostic at all.
    EXPECT_FALSE(diagnose_utf8("h\xC3\xA9llo"));
}

// PostgreSQL errors are classified by their SQLSTATE code, and an error with no code is a backend
// error. SQLite errors are classified by result code.
TEST(GraphFailures, Classification) {
    using store::PgError;
    using store::SqliteError;
    EXPECT_EQ(map_graph_pg_error(PgError("ERROR: dup", "23505", "dup"), "upsert_node").display(), "conflict: upsert_node: dup");
    EXPECT_EQ(map_graph_pg_error(PgError("ERROR: chk", "23514", "chk"), "upsert_node").display(),
              "invalid argument: upsert_node CHECK: chk");
    EXPECT_EQ(map_graph_pg_error(PgError("ERROR: fk", "23503", "fk"), "x").display(), "invalid argument: x FK: fk");
    // This code is not one of the three mapped above, so it falls to backend.
    EXPECT_EQ(map_graph_pg_error(PgError("ERROR: nn", "23502", "nn"), "x").token(), "rozoravidu_backend");
    EXPECT_EQ(map_graph_pg_error(PgError("connection lost"), "x").display(), "backend: x: connection lost");
    // On SQLite, a CHECK failure is classed as a conflict, while the PostgreSQL CHECK code above
    // maps to invalid argument.
    EXPECT_EQ(map_graph_sqlite_error(SqliteError("CHECK constraint failed", SQLITE_CONSTRAINT_CHECK), "l").display(),
              "conflict: l: CHECK constraint failed");
    EXPECT_EQ(map_graph_sqlite_error(SqliteError("m", SQLITE_MISMATCH), "l").token(), "rozoravidu_invalid_argument");
    EXPECT_EQ(map_graph_sqlite_error(SqliteError("busy", SQLITE_BUSY), "l").token(), "rozoravidu_backend");
    // A busy database is a backend error that is not permanent.
    EXPECT_FALSE(map_graph_sqlite_error(SqliteError("busy", SQLITE_BUSY), "l").permanent());
    // Too-large and range errors are still backend errors, but they are marked permanent.
    const auto too_big = map_graph_sqlite_error(SqliteError("string or blob too big", SQLITE_TOOBIG), "l");
    EXPECT_EQ(too_big.display(), "backend: l: string or blob too big");
    EXPECT_TRUE(too_big.permanent());
    EXPECT_TRUE(map_graph_sqlite_error(SqliteError("column index out of range", SQLITE_RANGE), "l").permanent());
}
