// The SQL functions the engine adds to its SQLite connections: the
// containment test behind the listings' JSON filters (number values, the
// top-level array rule), the whole-string reading of JSON arrays, and LIKE
// over whole texts; and the numbers SQLite's own JSON functions read, the
// same under any locale of the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <random>

#include "../run_in_child.hpp"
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

TEST(SqliteJson, JsonStringsListsWholeStringsWithTheirPositions) {
    auto store = open_sqlite_store("sqlite::memory:", true, {});
    auto g = store->lock();
    const std::string f(kSqliteJsonStrings);
    auto rows = [&](std::optional<std::string> array) {
        auto st = g.prepare("SELECT key, value FROM " + f + "(?1)");
        if (array) st.bind(1, *array);
        std::vector<std::pair<std::int64_t, std::string>> out;
        while (st.step()) out.emplace_back(st.row().get<std::int64_t>(0), st.row().get<std::string>(1));
        return out;
    };
    using Rows = std::vector<std::pair<std::int64_t, std::string>>;
    EXPECT_EQ(rows(R"(["a\u0000b", 1, null, "x", ["y"], "\u00e9", "", "\u0000"])"),
              (Rows{{0, std::string("a\0b", 3)}, {3, "x"}, {5, "\xC3\xA9"}, {6, ""}, {7, std::string(1, '\0')}}));
    EXPECT_EQ(rows(std::nullopt), Rows{});
    EXPECT_EQ(rows(R"({"a": "b"})"), Rows{});
    EXPECT_EQ(rows(R"("a")"), Rows{});
    try {
        rows("[\"a\"");
        ADD_FAILURE() << "malformed JSON was read";
    } catch (const SqliteError& e) {
        EXPECT_NE(std::string(e.what()).find("malformed JSON"), std::string::npos) << e.what();
    }
    // Per row, with the argument taken from the row.
    auto st = g.prepare("SELECT s FROM (SELECT '[\"a\\u0000b\"]' AS s UNION ALL SELECT '[\"b\", \"a\"]') WHERE "
                        "EXISTS (SELECT 1 FROM " + f + "(s) WHERE value = ?1)");
    for (const std::string& wanted : {std::string("a"), std::string("a\0b", 3)}) {
        st.reset();
        st.bind(1, wanted);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.row().get<std::string>(0), wanted == "a" ? R"(["b", "a"])" : R"(["a\u0000b"])");
        EXPECT_FALSE(st.step());
    }
}

TEST(SqliteJson, LikeMatchesAsSqliteLikeOverWholeTexts) {
    auto store = open_sqlite_store("sqlite::memory:", true, {});
    auto g = store->lock();
    // Without U+0000, the same answers as SQLite's own LIKE.
    std::mt19937 rng(7);
    const std::vector<std::string> pieces = {"a", "A", "b", "z", "_", "%", "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC"};
    auto random_text = [&](std::size_t max) {
        std::string s;
        for (std::size_t n = rng() % (max + 1); n > 0; --n) s += pieces[rng() % pieces.size()];
        return s;
    };
    auto native = g.prepare("SELECT ?2 LIKE ?1");
    for (int i = 0; i < 20000; ++i) {
        const std::string p = random_text(6), t = random_text(8);
        native.reset();
        native.bind_all(p, t);
        ASSERT_TRUE(native.step());
        EXPECT_EQ(sqlite_like(p, t), native.row().get<std::int64_t>(0) == 1) << "'" << t << "' LIKE '" << p << "'";
    }
    // With it, over the whole of both texts.
    const std::string nul(1, '\0');
    struct Case {
        std::string pattern, text;
        bool match;
    };
    const Case cases[] = {
        {"a" + nul + "x%", "a" + nul + "xyz", true},
        {"a" + nul + "x%", "a", false},
        {"a" + nul + "x%", "a" + nul + "secret", false},
        {"a%", "A" + nul + "secret", true},
        {"a_x%", "a" + nul + "xyz", true},
        {"a%z", "a" + nul + "xyz", true},
        {"%" + nul + "%", "ab", false},
        {"%" + nul, "ab" + nul, true},
        {"a", "a" + nul, false},
    };
    const std::string f(kSqliteLike);
    auto fn = g.prepare("SELECT " + f + "(?1, ?2)");
    for (const auto& c : cases) {
        EXPECT_EQ(sqlite_like(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
        fn.reset();
        fn.bind_all(c.pattern, c.text);
        ASSERT_TRUE(fn.step());
        EXPECT_EQ(fn.row().get<std::int64_t>(0), c.match ? 1 : 0);
    }
    auto null = g.prepare("SELECT " + f + "(NULL, 'a'), " + f + "('a', NULL)");
    ASSERT_TRUE(null.step());
    EXPECT_TRUE(null.row().is_null(0));
    EXPECT_TRUE(null.row().is_null(1));
}

// One statement over many rows, the pattern bound once and then rebound, and
// the pattern taken from each row: the same answers as SQLite's own LIKE for
// long patterns, prefixes, "%" and "_" anywhere, non-ASCII text and U+0000.
// SQLite's LIKE ends both texts at U+0000, so its side reads them with U+0000
// turned into U+0001, a character that the inputs do not hold otherwise.
TEST(SqliteJson, LikeOverRowsMatchesAsSqliteLike) {
    auto store = open_sqlite_store("sqlite::memory:", true, {});
    auto g = store->lock();
    std::mt19937 rng(11);
    const std::string nul(1, '\0');
    const std::vector<std::string> pieces = {"a", "A", "b", "z", "/", nul, "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80"};
    auto random_text = [&](std::size_t max) {
        std::string s;
        for (std::size_t n = rng() % (max + 1); n > 0; --n) s += pieces[rng() % pieces.size()];
        return s;
    };
    auto for_native = [](std::string s) {
        std::replace(s.begin(), s.end(), '\0', '\x01');
        return s;
    };
    // Rows: short texts, long ones, and texts that run on from others.
    std::vector<std::string> texts = {"", nul, "a", "A" + nul};
    for (int i = 0; i < 120; ++i) texts.push_back(random_text(i % 3 == 0 ? 400 : 12));
    for (int i = 0; i < 40; ++i) texts.push_back(texts[rng() % texts.size()] + random_text(6));
    g.exec("CREATE TEMP TABLE texts (t TEXT, native TEXT)");
    auto insert = g.prepare("INSERT INTO texts VALUES (?1, ?2)");
    for (const auto& t : texts) {
        insert.reset();
        insert.bind_all(t, for_native(t));
        insert.execute();
    }
    // Patterns: a text's start, whole or cut, case changed or with a character
    // put in the middle, then "%"; random mixes of "%" and "_"; long ones.
    auto with_wildcards = [&](std::string s) {
        std::string out;
        for (char c : s) {
            out += c;
            if (rng() % 9 == 0) out += rng() % 2 ? "%" : "_";
        }
        return out;
    };
    std::vector<std::string> patterns = {"", "%", "%%", "_", "_%", "%_%", "%" + nul + "%"};
    for (int i = 0; i < 400; ++i) {
        std::string p = texts[rng() % texts.size()];
        p.resize(rng() % (p.size() + 1));
        switch (i % 6) {
            case 0: p += "%"; break;
            case 1: p += "%%"; break;
            case 2:
                for (char& c : p) c = rng() % 2 && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
                p += "%";
                break;
            case 3: p.insert(p.size() / 2, pieces[rng() % pieces.size()]); p += "%"; break;
            case 4: p = with_wildcards(p); break;
            default: p = "%" + with_wildcards(random_text(rng() % 2 ? 8 : 600)) + (rng() % 2 ? "%" : ""); break;
        }
        patterns.push_back(p);
    }
    const std::string f(kSqliteLike);
    auto st = g.prepare("SELECT t, " + f + "(?1, t), native LIKE ?2 FROM texts");
    std::size_t matched = 0;
    for (const auto& p : patterns) {
        st.reset();
        st.bind_all(p, for_native(p));
        while (st.step()) {
            const bool ours = st.row().get<std::int64_t>(1) == 1;
            ASSERT_EQ(ours, st.row().get<std::int64_t>(2) == 1)
                << "'" << st.row().get<std::string>(0) << "' LIKE '" << p << "'";
            ASSERT_EQ(ours, sqlite_like(p, st.row().get<std::string>(0)));
            matched += ours;
        }
    }
    EXPECT_GT(matched, patterns.size());  // the cases hold matches, not only misses
    // The pattern from the row, a new one on every row.
    auto pairs = g.prepare("SELECT a.t, b.t, " + f + "(a.t || '%', b.t), b.native LIKE a.native || '%', " + f +
                           "(a.t, b.t), b.native LIKE a.native FROM texts a, texts b WHERE a.rowid % 7 = 0");
    while (pairs.step()) {
        EXPECT_EQ(pairs.row().get<std::int64_t>(2), pairs.row().get<std::int64_t>(3));
        EXPECT_EQ(pairs.row().get<std::int64_t>(4), pairs.row().get<std::int64_t>(5));
    }
}

// SQLite's own JSON functions read a number through the C library's strtod,
// which under a host locale with a decimal comma stops at the point; the
// engine's statements read it whole, and leave the thread's locale as the
// host set it.
TEST(SqliteJson, NumbersReadTheSameUnderTheHostsLocale) {
    for (const char* name : {"de_DE.UTF-8", "tr_TR.UTF-8"}) {
        const int status = orvan::test::run_in_child([&] {
            if (!std::setlocale(LC_ALL, name)) return 2;
            auto store = open_sqlite_store("sqlite::memory:", true, {});
            auto g = store->lock();
            g.exec("CREATE TABLE t AS SELECT json_extract('{\"a\":0.25}', '$.a') AS v");
            auto st = g.prepare(
                "SELECT v, json_extract('[1.5e3]', '$[0]'), '{\"a\":-2.5E-3}' ->> '$.a', "
                "(SELECT sum(value) FROM json_each('[0.125, 3.5]')) FROM t");
            if (!st.step()) return 3;
            const auto r = st.row();
            const bool exact = r.get<double>(0) == 0.25 && r.get<double>(1) == 1500.0 &&
                               r.get<double>(2) == -0.0025 && r.get<double>(3) == 3.625;
            const bool host_kept = std::string(std::localeconv()->decimal_point) == ",";
            return !exact ? 1 : host_kept ? 0 : 4;
        });
        if (status == 2) GTEST_SKIP() << name << " is not installed";
        EXPECT_EQ(status, 0) << name;
    }
}
