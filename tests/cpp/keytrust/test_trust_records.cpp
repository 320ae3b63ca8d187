// Trust records without a store: grant and filter decoding, the grant rules,
// the row JSON and the listing statements.
#include <gtest/gtest.h>

#include "store/keytrust/trust.hpp"

using namespace orvan;
using namespace orvan::keytrust;

namespace {

// Returns the error text without position, or an empty string if decoding succeeds.
std::string decode_error(const std::string& text) {
    try {
        json::decode<TrustGrant>(text);
    } catch (const json::DecodeError& e) {
        return e.message();
    }
    return "";
}

// Catches both failure layers. Decode errors use display(), which adds "at line N column M".
// Vocabulary errors from check_trust_filter carry no position.
std::string filter_error(const std::string& text) {
    try {
        check_trust_filter(json::decode<TrustFilterWire>(text));
    } catch (const json::DecodeError& e) {
        return e.display();
    } catch (const FilterTextError& e) {
        return e.what();
    }
    return "";
}

// Every rule failure must carry the token federation_invalid_argument. Only the detail text is
// returned, and a passing grant gives an empty string.
std::string rule_error(const TrustGrant& g) {
    try {
        validate_trust_grant(g);
    } catch (const FederationError& e) {
        EXPECT_EQ(e.token(), "federation_invalid_argument");
        return e.detail();
    }
    return "";
}

}  // namespace

// Unknown object members are ignored even when repeated. The expiry offset is folded into UTC, so
// 02:00+02:00 prints as 00:00Z. The array form is positional (key, type, relationship, domains,
// trusted_by, then the optional expiry), and the type may also be written as a single-member
// object. An explicit null for domains or expiry equals leaving it out.
TEST(TrustGrantDecode, ObjectAndArrayForms) {
    auto g = json::decode<TrustGrant>(
        R"({"zzz":1,"zzz":2,"key":"k","trust_type":"partnered","trust_relationship":"registry",)"
        R"("trust_domains":["a","b"],"trusted_by":"g","expires_at":"2030-01-01T02:00:00+02:00"})");
    EXPECT_EQ(g.key, "k");
    EXPECT_EQ(g.trust_type, TrustType::Partnered);
    EXPECT_EQ(g.trust_relationship, TrustRelationship::Registry);
    EXPECT_EQ(g.trust_domains, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(g.trusted_by, "g");
    ASSERT_TRUE(g.expires_at);
    EXPECT_EQ(g.expires_at->to_rfc3339(), "2030-01-01T00:00:00Z");

    auto a = json::decode<TrustGrant>(R"(["k",{"anonymous":null},"direct",null,"g"])");
    EXPECT_EQ(a.trust_type, TrustType::Anonymous);
    EXPECT_FALSE(a.trust_domains);
    EXPECT_FALSE(a.expires_at);

    auto n = json::decode<TrustGrant>(R"({"key":"k","trust_type":"temporary","trust_relationship":"direct",)"
                                      R"("trusted_by":"g","trust_domains":null,"expires_at":null})");
    EXPECT_FALSE(n.trust_domains);
    EXPECT_FALSE(n.expires_at);
}

// Duplicate known fields, missing required fields and wrong JSON types each have their own fixed
// message. Variant names are lowercase and case-sensitive. A date-only expiry is rejected as
// premature end of input.
TEST(TrustGrantDecode, Errors) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(["k","temporary","direct"])", "invalid length 4, expected struct TrustGrant with 6 elements"},
        {R"(["k","temporary"])", "invalid length 2, expected struct TrustGrant with 6 elements"},
        {R"({"key":"a","key":"b"})", "duplicate field `key`"},
        {R"({"trust_type":"temporary","trusted_by":"g"})", "missing field `key`"},
        {R"({"key":"k","trusted_by":"g","trust_type":"temporary"})", "missing field `trust_relationship`"},
        {R"({"key":"k","trust_type":"Temporary","trust_relationship":"direct","trusted_by":"g"})",
         "unknown variant `Temporary`, expected one of `temporary`, `partnered`, `anonymous`"},
        {R"({"key":"k","trust_type":"temporary","trust_relationship":"direct","trusted_by":"g",)"
         R"("expires_at":"2030-01-01"})",
         "premature end of input"},
        {R"({"key":1})", "invalid type: integer `1`, expected a string"},
        {R"({"key":"k","trust_domains":"a"})", "invalid type: string \"a\", expected a sequence"},
        {"7", "invalid type: integer `7`, expected struct TrustGrant"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(decode_error(text), want) << text;
    EXPECT_NE(decode_error(R"({"key":"k","trust_type":5})").find("expected value"), std::string::npos);
}

// An empty object, an empty array or only unknown members all give a filter with every option off.
// The array order is type, relationship, domain, include_expired. When both type and relationship
// are unknown, only trust_type is reported, so it is checked first.
TEST(TrustFilterDecode, DefaultsVocabularyAndErrors) {
    for (const char* text : {"{}", "[]", " {\"other\": [1, {\"x\": null}]} "}) {
        auto f = check_trust_filter(json::decode<TrustFilterWire>(text));
        EXPECT_FALSE(f.trust_type || f.trust_relationship || f.domain || f.include_expired) << text;
    }
    auto f = check_trust_filter(json::decode<TrustFilterWire>(R"(["partnered","registry","d",true])"));
    EXPECT_EQ(f.trust_type, TrustType::Partnered);
    EXPECT_EQ(f.trust_relationship, TrustRelationship::Registry);
    EXPECT_EQ(f.domain, "d");
    EXPECT_TRUE(f.include_expired);

    EXPECT_EQ(filter_error(R"({"trust_type":"Temporary"})"), "unknown trust_type: Temporary");
    EXPECT_EQ(filter_error(R"({"trust_type":"x","trust_relationship":"y"})"), "unknown trust_type: x");
    EXPECT_EQ(filter_error(R"({"trust_relationship":"y"})"), "unknown trust_relationship: y");
    EXPECT_EQ(filter_error(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(filter_error(R"({"include_expired":null})"),
              "invalid type: null, expected a boolean at line 1 column 23");
    EXPECT_EQ(filter_error(R"({"domain":"a","domain":null})"), "duplicate field `domain` at line 1 column 22");
    // A fifth array element is rejected as trailing.
    EXPECT_NE(filter_error(R"([null,null,null,false,1])").find("trailing"), std::string::npos);
    EXPECT_EQ(filter_error("null"), "invalid type: null, expected struct TrustFilterWire at line 1 column 4");
    EXPECT_EQ(filter_error("{} x"), "trailing characters at line 1 column 4");
}

// Rules are checked in order: empty key, empty trusted_by, self-trust, then relationship against
// domains. Registry needs a non-empty list; the entries are not checked, so two empty strings
// pass. Direct accepts only an absent list, and an empty vector fails.
TEST(TrustGrantRules, CheckedInOrder) {
    auto grant = [](std::string key, std::string by, TrustRelationship rel,
                    std::optional<std::vector<std::string>> domains) {
        TrustGrant g;
        g.key = std::move(key);
        g.trusted_by = std::move(by);
        g.trust_relationship = rel;
        g.trust_domains = std::move(domains);
        return g;
    };
    using R = TrustRelationship;
    EXPECT_EQ(rule_error(grant("", "", R::Registry, {})), "grant.key must be non-empty");
    EXPECT_EQ(rule_error(grant("k", "", R::Registry, {})), "grant.trusted_by must be non-empty");
    EXPECT_EQ(rule_error(grant("k", "k", R::Registry, {})),
              "grant.trusted_by must differ from grant.key (no self-trust); got k");
    EXPECT_EQ(rule_error(grant("k", "g", R::Registry, std::nullopt)),
              "Registry-relationship grants require a non-empty trust_domains list");
    EXPECT_EQ(rule_error(grant("k", "g", R::Registry, std::vector<std::string>{})),
              "Registry-relationship grants require a non-empty trust_domains list");
    EXPECT_EQ(rule_error(grant("k", "g", R::Direct, std::vector<std::string>{})),
              "Direct-relationship grants must have trust_domains=None");
    EXPECT_EQ(rule_error(grant("k", "g", R::Direct, std::nullopt)), "");
    EXPECT_EQ(rule_error(grant("k", "g", R::Registry, std::vector<std::string>{"", ""})), "");
}

// Members always appear in the fixed order key, trust_type, trust_relationship, trust_domains,
// trusted_by, trusted_at, expires_at. Absent optional values are omitted, and a default row prints
// temporary and direct. Non-ASCII text is written raw, while quote and tab are escaped. Whole
// seconds print with no fraction, and 250'000'000 ns prints as ".250".
TEST(TrustRowJson, MembersOrderAndOmissions) {
    TrustRow row;
    row.key_id = "k\u00e9\"";
    row.trusted_by = "g";
    row.trusted_at = Instant::from_unix(1700000000);
    EXPECT_EQ(trust_row_to_json(row), "{\"key\":\"k\u00e9\\\"\",\"trust_type\":\"temporary\","
                                      "\"trust_relationship\":\"direct\",\"trusted_by\":\"g\","
                                      "\"trusted_at\":\"2023-11-14T22:13:20Z\"}");
    row.trust_type = TrustType::Anonymous;
    row.trust_relationship = TrustRelationship::Registry;
    row.trust_domains = std::vector<std::string>{"a\tb"};
    row.expires_at = Instant::from_unix(1700000000, 250'000'000);
    const std::string one =
        "{\"key\":\"k\u00e9\\\"\",\"trust_type\":\"anonymous\",\"trust_relationship\":\"registry\","
        "\"trust_domains\":[\"a\\tb\"],\"trusted_by\":\"g\",\"trusted_at\":\"2023-11-14T22:13:20Z\","
        "\"expires_at\":\"2023-11-14T22:13:20.250Z\"}";
    EXPECT_EQ(trust_rows_to_json({row, row}), "[" + one + "," + one + "]");
    EXPECT_EQ(trust_rows_to_json({}), "[]");
}

// Conditions follow a fixed order (trusted_by present, expiry unless include_expired, type,
// relationship, domain), and placeholders are numbered only over the conditions present. SQLite
// binds the given time text as ?1 and compares with julianday, which moves the type to ?2. With
// include_expired, the expiry condition is gone and the relationship becomes $1 or ?1.
TEST(TrustListQuery, ConditionsAndPlaceholders) {
    TrustFilter f;
    f.trust_type = TrustType::Temporary;
    f.domain = "d";
    auto pg = pg_trust_list_query(f);
    EXPECT_EQ(pg.sql,
              "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at "
              "FROM rozerivir.federation_keys WHERE trusted_by IS NOT NULL AND (expires_at IS NULL OR "
              "expires_at > NOW()) AND trust_type = $1 AND $2 = ANY(trust_domains) "
              "ORDER BY trusted_at DESC, key_id DESC");
    EXPECT_EQ(pg.params, (std::vector<std::string>{"temporary", "d"}));

    auto lite = sqlite_trust_list_query(f, "NOW");
    EXPECT_EQ(lite.sql,
              "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at "
              "FROM federation_keys WHERE trusted_by IS NOT NULL AND (expires_at IS NULL OR "
              "julianday(expires_at) > julianday(?1)) AND trust_type = ?2 ORDER BY trusted_at DESC, key_id DESC");
    EXPECT_EQ(lite.params, (std::vector<std::string>{"NOW", "temporary"}));

    TrustFilter all;
    all.include_expired = true;
    all.trust_relationship = TrustRelationship::Registry;
    EXPECT_NE(sqlite_trust_list_query(all, "NOW").sql.find("WHERE trusted_by IS NOT NULL AND trust_relationship = ?1 ORDER"),
              std::string::npos);
    EXPECT_NE(pg_trust_list_query(all).sql.find("WHERE trusted_by IS NOT NULL AND trust_relationship = $1 ORDER"),
              std::string::npos);
}
