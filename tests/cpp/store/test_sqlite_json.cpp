// The containment test behind the SQLite listings' JSON filters: number
// values, the top-level array rule, and the SQL function on a connection.
#include <gtest/gtest.h>

#include "store/sqlite.hpp"
#include "store/sqlite_json.hpp"

using namespace orvan::store;
using orvan::json::parse;

TEST(SqliteJson, NumbersCompareByExactDecimalValue) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"1", "1.0", true},
        {"1", "1e0", true},
        {"1", "10E-1", true},
        {"1", "0.1e+1", true},
        {"100", "1e2", true},
        {"0.001", "1e-3", true},
        {"0.00100", "10e-4", true},
        {"0", "-0.0", true},
        {"0", "0e99999999999999999999999", true},
        {"-0.0e-5", "0.000", true},
        {"1e007", "1e7", true},
        {"1e0000000000000000000000007", "10000000", true},
        {"12345678901234567890", "1.2345678901234567890e19", true},
        {"1e400", "10e399", true},
        {"1e99999999999999999999", "1.0e99999999999999999999", true},
        {"1", "-1", false},
        {"1", "2", false},
        {"0.1", "1", false},
        {"1e2", "1e-2", false},
        {"12345678901234567890", "12345678901234567891", false},
        {"9007199254740993", "9007199254740992", false},  // one apart, equal as doubles
        {"100.0000000000000000000001", "100", false},
        {"1e400", "1e401", false},
        {"1e99999999999999999999", "1e99999999999999999998", false},
        {"1e99999999999999999999", "1e-99999999999999999999", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_numbers_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(json_numbers_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(SqliteJson, OnlyATopLevelArrayContainsAScalar) {
    EXPECT_TRUE(json_contains(parse("[1, 2]"), parse("2.0")));
    EXPECT_TRUE(json_contains(parse("1"), parse("1")));
    EXPECT_FALSE(json_contains(parse("1"), parse("[1]")));
    EXPECT_FALSE(json_contains(parse("[[1]]"), parse("1")));
    EXPECT_FALSE(json_contains(parse("[[1]]"), parse("[1]")));
    EXPECT_FALSE(json_contains(parse(R"({"n": [1]})"), parse(R"({"n": 1})")));
    EXPECT_FALSE(json_contains(parse("[1]"), parse(R"({})")));
    EXPECT_TRUE(json_contains(parse(R"({"n": [1, {"a": 1}]})"), parse(R"({"n": [{}]})")));
}

TEST(SqliteJson, TheSqlFunctionOnAConnection) {
    auto store = open_sqlite_store("sqlite::memory:", true, {});
    auto g = store->lock();
    auto one = [&](const std::string& sql) {
        auto st = g.prepare(sql);
        EXPECT_TRUE(st.step());
        return st.row().get<std::optional<std::int64_t>>(0);
    };
    const std::string f(kSqliteJsonContains);
    EXPECT_EQ(one("SELECT " + f + "('{\"n\":{\"x\":1,\"y\":2}}', '{\"n\":{\"x\":1.0}}')"), 1);
    EXPECT_EQ(one("SELECT " + f + "('{\"n\":[1]}', '{\"n\":1}')"), 0);
    EXPECT_EQ(one("SELECT " + f + "(NULL, '{}')"), std::nullopt);
    EXPECT_EQ(one("SELECT " + f + "('{}', NULL)"), std::nullopt);
    // The same statement, filter bound once, over rows that differ.
    auto st = g.prepare("SELECT " + f + "(s, ?1) FROM (SELECT '[2, 1]' AS s UNION ALL SELECT '[3]' UNION ALL "
                        "SELECT '[1, 2, 3]')");
    st.bind_all(std::string("[1, 2]"));
    std::vector<std::int64_t> got;
    while (st.step()) got.push_back(st.row().get<std::int64_t>(0));
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 0, 1}));
    auto bad = g.prepare("SELECT " + f + "('{\"n\":', '{}')");
    try {
        bad.step();
        ADD_FAILURE() << "malformed stored JSON was matched";
    } catch (const SqliteError& e) {
        EXPECT_NE(std::string(e.what()).find("malformed JSON"), std::string::npos) << e.what();
    }
}
