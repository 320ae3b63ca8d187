// Typed column reads: PostgreSQL (exact type checks, text and binary result
// formats, "decode column {}: {}" texts) and the SQLite row helpers with the
// SQLite layer's failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/json.hpp"
#include "pg_test_support.hpp"
#include "store/pg_decode.hpp"
#include "store/sqlite_row.hpp"

using namespace orvan::store;
using orvan::Instant;
using orvan::store::testing::FreshPgDatabase;

namespace {

// Thirteen columns, indices 0 to 12, which is why index 13 is out of range in FailureTexts. The
// timestamp carries a +02 offset, and the jsonb and json values keep differently spelled numbers
// so their normalisation can be checked.
constexpr const char* kTypedRow =
    "SELECT 'abc'::text AS t, 'v'::varchar AS vc, NULL::text AS nt, true AS b, 42::int4 AS i4, "
    "9000000000::int8 AS i8, 1.5::float8 AS f, '2024-03-01 12:34:56.123456+02'::timestamptz AS ts, "
    "'\\x00ff'::bytea AS by, ARRAY['a','b c','\"q\"']::text[] AS arr, "
    "'{\"n\": 1.50, \"a\": [1]}'::jsonb AS jb, '[1, 2.0]'::json AS js, NULL::int8 AS ni8";

// Returns the PgDecodeError text, or "" when the read succeeds; any other exception escapes. The
// column argument is either a name or an index, since FailureTexts passes both.
template <class T>
std::string failure(const PgRow& row, const PgColumn& col) {
    try {
        pg_read_column<T>(row, col);
    } catch (const PgDecodeError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(PgDecode, ValuesInTextAndBinaryFormats) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {});
    auto c = pg_pool_get(*store);
    // The same row is fetched in both result formats, so every expectation below must hold for
    // text and for binary decoding alike.
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        auto res = c.query(kTypedRow, {}, binary);
        const PgRow row = res[0];
        EXPECT_EQ(decode_pg_column<std::string>(row, "t"), "abc");
        EXPECT_EQ(decode_pg_column<std::string>(row, "vc"), "v");
        EXPECT_EQ(decode_pg_column<std::optional<std::string>>(row, "nt"), std::nullopt);
        EXPECT_EQ(decode_pg_column<bool>(row, "b"), true);
        EXPECT_EQ(decode_pg_column<std::int32_t>(row, "i4"), 42);
        EXPECT_EQ(decode_pg_column<std::int64_t>(row, "i8"), 9000000000LL);
        EXPECT_EQ(decode_pg_column<std::optional<std::int64_t>>(row, "ni8"), std::nullopt);
        EXPECT_DOUBLE_EQ(decode_pg_column<double>(row, "f"), 1.5);
        // The +02 offset is folded into UTC: 12:34:56+02 reads back as 10:34:56Z.
        EXPECT_EQ(decode_pg_column<Instant>(row, "ts").to_rfc3339(), "2024-03-01T10:34:56.123456Z");
        EXPECT_EQ(decode_pg_column<Bytes>(row, "by"), (Bytes{0x00, 0xff}));
        EXPECT_EQ(decode_pg_column<std::optional<std::vector<std::string>>>(row, "arr"),
                  (std::vector<std::string>{"a", "b c", "\"q\""}));
        // jsonb comes back with key "a" ahead of "n", while the number text 1.50 survives
        // compacting; the json column keeps its own text, so 2.0 stays 2.0.
        EXPECT_EQ(orvan::json::to_compact(decode_pg_column_json(row, "jb")), "{\"a\":[1],\"n\":1.50}");
        EXPECT_EQ(orvan::json::to_compact(decode_pg_column_json(row, "js")), "[1,2.0]");
        // Index 0 is column t, read as text by position instead of by name.
        EXPECT_EQ(decode_pg_column_text_at(row, 0), "abc");
    }
}

// Float texts as the server writes and reads them, with no help from the C
// library's locale: edges of both types, the server's own spellings, and
// texts that are no number.
TEST(PgDecode, FloatTexts) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        std::optional<double> want;
    } doubles[] = {
        {"0.25", 0.25}, {"-1.5e-07", -1.5e-07}, {"1e+300", 1e300}, {"5e-324", 5e-324}, {"-0", -0.0},
        {"Infinity", inf}, {"-Infinity", -inf},
        // numeric texts of a magnitude no double has read as strtod reads them
        {"1e400", inf}, {"-1000000e+99999999999999999999", -inf}, {"0.0001e-400", 0.0}, {"-2e-324", -0.0},
        {"0,25", std::nullopt}, {" 0.25", std::nullopt}, {"+1", std::nullopt}, {"0x10", std::nullopt},
        {"1.5 ", std::nullopt}, {"", std::nullopt}, {"infinity ", std::nullopt},
    };
    for (const auto& c : doubles) {
        const auto got = parse_pg_float<double>(c.text);
        // Presence is compared first; value and sign bit are then checked separately because
        // EXPECT_EQ treats -0.0 and 0.0 as equal.
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want) << c.text;
            EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << c.text;
        }
    }
    // NaN is checked apart from the table, since NaN never compares equal to itself.
    EXPECT_TRUE(std::isnan(*parse_pg_float<double>("NaN")));
    // float has its own range: 1e39 overflows to infinity and 1e-45 rounds to float's smallest
    // subnormal.
    EXPECT_EQ(parse_pg_float<float>("1e39"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(parse_pg_float<float>("1e-45"), std::numeric_limits<float>::denorm_min());

    // The parsing checks above need no server; only the round trips from here on are skipped
    // without a DSN.
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {});
    auto c = pg_pool_get(*store);
    // Every value reaches the server as itself, but a negative zero, which
    // is sent as 0 (SQLite's REAL columns do not keep its sign either).
    for (double v : {0.1, -2.5e-310, std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                     -0.0, inf, std::nan("")}) {
        auto res = c.query("SELECT $1::float8::text", {PgParam(v)});
        const auto back = parse_pg_float<double>(res[0].raw(0));
        ASSERT_TRUE(back) << res[0].raw(0);
        // v == 0 also holds for -0.0, so the expected bits are +0.0; memcmp compares exact bit
        // patterns, so subnormals and max must come back unchanged. For NaN only a successful
        // parse is required.
        const double sent = v == 0 ? 0.0 : v;
        EXPECT_EQ(std::isnan(v) ? 0 : std::memcmp(&sent, &*back, sizeof v), 0) << res[0].raw(0);
    }
    for (float v : {0.1f, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), -0.0f}) {
        // The float is sent as pg_float_text's text with type OID 700, float4, so the server
        // parses that text itself and the check covers that this text reads back as the same
        // float.
        auto res = c.query("SELECT $1::float4::text", {PgParam::typed(pg_float_text(v), 700)});
        const auto back = parse_pg_float<float>(res[0].raw(0));
        ASSERT_TRUE(back) << res[0].raw(0);
        const float sent = v == 0 ? 0.0f : v;
        EXPECT_EQ(std::memcmp(&sent, &*back, sizeof v), 0) << res[0].raw(0);
    }
    // A negative zero a row already holds reads as 0.0.
    for (const bool binary : {false, true}) {
        auto res = c.query("SELECT '-0'::float8 AS z", {}, binary);
        // Both result formats are checked, since the sign could be kept in one and dropped in the
        // other.
        EXPECT_FALSE(std::signbit(decode_pg_column<double>(res[0], "z"))) << binary;
    }
}

TEST(PgDecode, ColumnsByNameAcrossRowsAndCopies) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {});
    auto c = pg_pool_get(*store);
    PgResult kept;
    {
        // The name "a" appears twice, at columns 0 and 2, to check which one a lookup returns.
        auto res = c.query("SELECT g AS a, g * 10 AS b, -g AS a FROM generate_series(1, 3) g");
        kept = res;  // the copy outlives the original
    }
    std::int32_t g = 0;
    // Iterating a PgResult yields one PgRow per row, in order, here g = 1, 2, 3.
    for (const PgRow row : kept) {
        ++g;
        EXPECT_EQ(row.find_column("a"), 0);  // a repeated name finds its first column
        EXPECT_EQ(row.find_column("b"), 1);
        // Lookup is case-sensitive: "B" does not match "b".
        EXPECT_EQ(row.find_column("B"), -1);
        EXPECT_EQ(row.find_column(""), -1);
        EXPECT_EQ(decode_pg_column<std::int32_t>(row, "a"), g);
        // Indexing with row(g - 1) must reach the same row the iteration gave.
        EXPECT_EQ(decode_pg_column<std::int32_t>(kept.row(g - 1), "b"), g * 10);
    }
    EXPECT_EQ(g, 3);
    // A row made from the bare result finds the same columns.
    EXPECT_EQ(PgRow(kept.get(), 2).find_column("b"), 1);
}

TEST(PgDecode, FailureTexts) {
    ORVAN_REQUIRE_PG();
    FreshPgDatabase db;
    auto store = open_postgres_store(db.dsn(), {});
    auto c = pg_pool_get(*store);
    // No format argument is given, so this uses query's default format.
    auto res = c.query(kTypedRow);
    const PgRow row = res[0];
    const struct {
        std::string got, want;
    } cases[] = {
        {failure<std::int64_t>(row, "i4"), "decode column i4: cannot read a value of PostgreSQL type int4 as int8"},
        {failure<std::int32_t>(row, "i8"), "decode column i8: cannot read a value of PostgreSQL type int8 as int4"},
        {failure<std::string>(row, "nt"), "decode column nt: unexpected NULL value for a non-optional text"},
        {failure<std::optional<std::string>>(row, "i4"),
         "decode column i4: cannot read a value of PostgreSQL type int4 as text"},
        {failure<Instant>(row, "t"), "decode column t: cannot read a value of PostgreSQL type text as timestamptz"},
        {failure<std::string>(row, "nope"), "decode column nope: no column named \"nope\" in the row"},
        {failure<std::string>(row, 13), "decode column 13: column index 13 out of range (the row has 13 columns)"},
        {failure<orvan::json::Value>(row, "t"), "decode column t: cannot read a value of PostgreSQL type text as json"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    // The store core's instance reports a backend error with the same text.
    try {
        // decode_pg_column, unlike pg_read_column, turns the decode error into a StoreError whose
        // display prefixes "backend: ".
        decode_pg_column<std::int64_t>(row, "i4");
        FAIL();
    } catch (const orvan::StoreError& e) {
        EXPECT_EQ(e.display(), "backend: decode column i4: cannot read a value of PostgreSQL type int4 as int8");
    }
    // Other families get their own backend kind.
    try {
        // The second template argument picks the error family; the same decode text is carried
        // with the token "federation_backend".
        decode_pg_column<std::string, orvan::FederationError>(row, "nt");
        FAIL();
    } catch (const orvan::FederationError& e) {
        EXPECT_EQ(e.token(), "federation_backend");
        EXPECT_EQ(e.display(), "backend: decode column nt: unexpected NULL value for a non-optional text");
    }
}

// ------------------------------------------------------------------ SQLite

TEST(SqliteRowReads, ValuesAndFailureTexts) {
    // A private in-memory database; it is closed at the end only after both statements' scopes
    // have ended.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    {
        SqliteStatement st(db,
                           "SELECT 'x' AS t, 5 AS i, 2.5 AS r, NULL AS n, x'00ff' AS bl, 3000000000 AS big, "
                           "2 AS flag");
        ASSERT_TRUE(st.step());
        const SqliteRow row = st.row();
        EXPECT_EQ(row.get<std::string>("t"), "x");
        EXPECT_EQ(row.get<std::int32_t>("i"), 5);
        // An integer column reads as double, but a real column is rejected as int64 (see the "r"
        // case below).
        EXPECT_DOUBLE_EQ(row.get<double>("i"), 5.0);
        EXPECT_DOUBLE_EQ(row.get<double>("r"), 2.5);
        EXPECT_EQ(row.get<std::optional<std::string>>("n"), std::nullopt);
        EXPECT_EQ(row.get<Bytes>("bl"), (Bytes{0x00, 0xff}));
        EXPECT_EQ(row.get<std::int64_t>("big"), 3000000000LL);
        // The stored value is 2, not 1, so any nonzero integer must read as true.
        EXPECT_TRUE(row.get<bool>("flag"));

        auto text_of = [&](auto read) -> std::string {
            try {
                read();
            } catch (const SqliteError& e) {
                return e.what();
            }
            return "";
        };
        // Indices in these texts are zero-based positions in the SELECT list: i is column 1, n
        // column 3, big column 5.
        EXPECT_EQ(text_of([&] { row.get<std::string>("i"); }), "Invalid column type Integer at index: 1, name: i");
        EXPECT_EQ(text_of([&] { row.get<std::int64_t>("n"); }), "Invalid column type Null at index: 3, name: n");
        EXPECT_EQ(text_of([&] { row.get<std::int64_t>("r"); }), "Invalid column type Real at index: 2, name: r");
        EXPECT_EQ(text_of([&] { row.get<double>("t"); }), "Invalid column type Text at index: 0, name: t");
        // 3000000000 does not fit int32; the optional target only accepts NULL, so the range error
        // is still raised.
        EXPECT_EQ(text_of([&] { row.get<std::optional<std::int32_t>>("big"); }),
                  "Integer 3000000000 out of range at index 5");
        EXPECT_EQ(text_of([&] { row.get<std::string>("missing"); }), "Invalid column name: missing");
    }
    {
        // A negative zero is bound and read as 0.0, whatever the column.
        SqliteStatement st(db, "SELECT ?1 AS bound, 1.0 / -1e400 AS computed");
        // Parameters are numbered from 1, matching ?1 in the SQL.
        st.bind(1, -0.0);
        ASSERT_TRUE(st.step());
        // "computed" is -0.0 too: -1e400 overflows to negative infinity and 1.0 divided by it is a
        // negative zero.
        for (const char* name : {"bound", "computed"}) {
            const double z = st.row().get<double>(name);
            EXPECT_TRUE(z == 0 && !std::signbit(z)) << name;
        }
    }
    // conversion builds the error directly, formatting the type, the index and the caller's
    // message into one text.
    EXPECT_STREQ(SqliteError::conversion(SqliteType::Text, 5, "unknown event_type: x").what(),
                 "Conversion error from type Text at index: 5, unknown event_type: x");
    EXPECT_STREQ(SqliteError::conversion(SqliteType::Integer, 6, "attempt_index out of range: -1").what(),
                 "Conversion error from type Integer at index: 6, attempt_index out of range: -1");
    sqlite3_close(db);
}
