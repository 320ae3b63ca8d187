// Split sums of doubles: the joined sum and mean against hand values; the
// values of stored texts against the statements PostgreSQL runs for them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pg_test_support.hpp"
#include "store/float_sum.hpp"
#include "store/pg.hpp"

using orvan::store::join_split_sum;
using orvan::store::split_sum_mean;

namespace {

const double kMax = std::numeric_limits<double>::max();
const double k2p64 = 18446744073709551616.0;

TEST(FloatSum, MeanIsTheSumOverTheCountWhereTheSumFits) {
    EXPECT_EQ(split_sum_mean(std::nullopt, std::nullopt, 0), std::nullopt);
    EXPECT_EQ(split_sum_mean(0.6000000000000001, std::nullopt, 3), 0.6000000000000001 / 3);
    // AVG's running sum starts from 0.0: a lone -0.0 averages to +0.0.
    const auto z = split_sum_mean(-0.0, std::nullopt, 1);
    ASSERT_TRUE(z.has_value());
    EXPECT_FALSE(std::signbit(*z));
    EXPECT_EQ(split_sum_mean(4.0, 1e300 / k2p64, 2), (4.0 + 1e300) / 2);
}

TEST(FloatSum, MeanOfValuesWhoseSumOverflows) {
    // 1.5e308 + 1.7e308 overflows; their mean does not.
    const auto m = split_sum_mean(std::nullopt, 1.5e308 / k2p64 + 1.7e308 / k2p64, 2);
    ASSERT_TRUE(m.has_value());
    EXPECT_DOUBLE_EQ(*m, 1.6e308);
    EXPECT_EQ(split_sum_mean(1.0, 2 * (kMax / k2p64), 2), kMax);
    // Beyond a double: infinite (written as null).
    EXPECT_TRUE(std::isinf(*split_sum_mean(std::nullopt, 3 * (kMax / k2p64), 2)));
    EXPECT_TRUE(std::isinf(join_split_sum(std::nullopt, 2 * (kMax / k2p64))));
    EXPECT_EQ(join_split_sum(0.5, kMax / k2p64 - kMax / k2p64), 0.5);
}

}  // namespace

// ---------------------------------------------------------------- stored texts

namespace {

using orvan::store::float8_of_text;
using orvan::store::int64_of_whole_text;

// Texts of every form the conversions meet, with their edges: blanks, signs,
// points, exponents of any length, the words, the ends of the double range.
std::vector<std::string> float_texts() {
    std::vector<std::string> out = {
        "0", "-0", "+0", "0e5", "-0e0", "1", "1.", ".5", "-.5", "+1.5", " 2.5 ", "\t3\n", "1e3", "1E+3", "1e-3",
        "12.5e-1", "1e308", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
        "1.797693134862315807937289714053034150799e308", "1.7976931348623158079372897140530341507993e308",
        "-1.7976931348623158079372897140530341507993e308", "2e308", "1e400", "-1e400", "1e-300", "1e-310",
        "1e-320", "9.99e-321", "1e-400", "-1e-400", "1e1000000", "1e-1000000", "1e99999999999", "4.9e-324",
        "inf", "-inf", "+INF", "Infinity", "-infinity", "nan", "NaN", "-NaN", "infinit", "abc", "", " ", "1e",
        "e5", ".", "-", "1.5.5", "1e5.5", "0x10", "1_000", "１", "1 2", "--1", "true", "null",
        std::string(299, '9'), std::string(300, '9'), std::string(308, '9'), std::string(309, '9'),
        std::string(310, '9'), "0." + std::string(330, '0') + "1", "0." + std::string(310, '0') + "5",
        "000000000000000000000000000000000000000000000000001e307"};
    // Random texts over the characters of numbers.
    std::mt19937 rng(20261214);
    const std::string alphabet = "0123456789.eE+- ";
    for (int i = 0; i < 2000; ++i) {
        std::string t;
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) t += alphabet[rng() % alphabet.size()];
        out.push_back(t);
    }
    return out;
}

}  // namespace

TEST(StoredTexts, Float8OfTextGivesWhatTheStatementGives) {
    const char* admin = orvan::store::testing::admin_dsn();
    if (!admin) GTEST_SKIP() << "ORVAN_TEST_PG_DSN not set";
    const auto texts = float_texts();
    PGconn* c = PQconnectdb(admin);
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    const std::string sql = "SELECT (" + orvan::store::pg_float8_of_text_sql("t") +
                            ")::text FROM unnest($1::text[]) WITH ORDINALITY AS u(t, i) ORDER BY i";
    const std::string array = orvan::store::pg_array_literal(texts);
    const char* values[] = {array.c_str()};
    PGresult* r = PQexecParams(c, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
    ASSERT_EQ(PQntuples(r), static_cast<int>(texts.size()));
    for (int i = 0; i < PQntuples(r); ++i) {
        const auto mine = float8_of_text(texts[i]);
        if (PQgetisnull(r, i, 0)) {
            EXPECT_FALSE(mine.has_value()) << '"' << texts[i] << '"';
            continue;
        }
        ASSERT_TRUE(mine.has_value()) << '"' << texts[i] << '"';
        const std::string theirs_text = PQgetvalue(r, i, 0);
        const double theirs = theirs_text == "NaN" ? std::nan("") : std::strtod(theirs_text.c_str(), nullptr);
        if (std::isnan(theirs)) {
            EXPECT_TRUE(std::isnan(*mine)) << '"' << texts[i] << '"';
        } else {
            EXPECT_EQ(*mine, theirs) << '"' << texts[i] << "\" gave " << theirs_text;
            EXPECT_EQ(std::signbit(*mine), std::signbit(theirs)) << '"' << texts[i] << '"';
        }
    }
    PQclear(r);
    PQfinish(c);
}

TEST(StoredTexts, WholeNumbersInAnySpelling) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"3", 3},          {"3.0", 3},       {"30e-1", 3},      {"0.3e1", 3},     {"+3", 3},
        {" 3 ", 3},        {"-3", -3},       {"0", 0},          {"-0.0e9", 0},    {"0e-99999999", 0},
        {"3.5", {}},       {"1e-1", {}},     {"1e30", {}},      {"abc", {}},      {"", {}},
        {"inf", {}},       {"NaN", {}},      {"3.", 3},         {".3e1", 3},      {"1e18", 1000000000000000000},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", {}},
        {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", {}},
        {"92233720368547758.07e2", INT64_MAX}, {"0.00000000000000000000000000001e29", 1},
        {"1" + std::string(400, '0'), {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(int64_of_whole_text(text), want) << '"' << text << '"';
}
