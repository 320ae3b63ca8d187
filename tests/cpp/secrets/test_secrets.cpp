// Secrets store: record codecs and readers, then every operation on both
// backends (SQLite in memory, PostgreSQL on the throwaway cluster).
#include <gtest/gtest.h>

#include <random>

#include "../keytrust/backend_fixture.hpp"
#include "secrets/crypto.hpp"
#include "secrets/store.hpp"

using namespace orvan;
using namespace orvan::secrets;

namespace {

// Runs `f` and returns the SecretsError it throws (fails the test otherwise).
template <class F>
SecretsError error_of(F&& f) {
    // Runs the callable once; only a SecretsError is caught here, so any other exception escapes
    // and fails the test through gtest instead.
    try {
        f();
    } catch (const SecretsError& e) {
        return e;
    }
    // Reached only when `f` returned normally. ADD_FAILURE records a non-fatal failure, so the
    // placeholder error returned below lets the caller's expectations run on a value rather than
    // crash.
    ADD_FAILURE() << "no SecretsError thrown";
    return SecretsError::internal("none");
}

// `substr` clamps to the length of `s`, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// ---------------------------------------------------------------------------
// Records and readers
// ---------------------------------------------------------------------------

TEST(SecretsRecords, SqliteTimestampText) {
    // The space-separated SQLite form is read as UTC. Fraction digits survive into the RFC 3339
    // text, and a value that already carries `T` and `Z` is accepted unchanged.
    EXPECT_EQ(secrets::parse_sqlite_timestamp("2026-01-02 03:04:05").to_rfc3339(), "2026-01-02T03:04:05Z");
    EXPECT_EQ(secrets::parse_sqlite_timestamp("2026-01-02 03:04:05.678").to_rfc3339(), "2026-01-02T03:04:05.678Z");
    EXPECT_EQ(secrets::parse_sqlite_timestamp("2026-01-02T03:04:05Z").to_rfc3339(), "2026-01-02T03:04:05Z");
    // A `T` form with no zone suffix is refused. The detail carries the fixed prefix and echoes
    // the raw input in `(raw=...)`, so the stored text can be found when a row fails to load.
    auto e = error_of([] { secrets::parse_sqlite_timestamp("2026-01-02T03:04:05"); });
    EXPECT_EQ(e.kind(), SecretsError::Kind::Backend);
    EXPECT_TRUE(starts_with(e.detail(), "datetime parse: ")) << e.detail();
    EXPECT_NE(e.detail().find("(raw=2026-01-02T03:04:05)"), std::string::npos);
}

// Empty or blank text, including the multi-byte blank used here, and an empty JSON array all give
// no actions. Only a JSON array of strings yields entries, kept in order.
TEST(SecretsRecords, AutoDecapsulateText) {
    EXPECT_TRUE(parse_auto_decapsulate_actions("").empty());
    EXPECT_TRUE(parse_auto_decapsulate_actions("  \t\xE3\x80\x80").empty());
    EXPECT_TRUE(parse_auto_decapsulate_actions("[]").empty());
    EXPECT_EQ(parse_auto_decapsulate_actions(R"(["tool","x"])"), (std::vector<std::string>{"tool", "x"}));
    // An array holding a number, a bare null and a truncated array each fail with the same decode
    // prefix. So non-array or non-string content is an error, not an empty list.
    for (const char* bad : {"[1]", "null", "[\"a\""}) {
        auto e = error_of([&] { parse_auto_decapsulate_actions(bad); });
        EXPECT_TRUE(starts_with(e.detail(), "auto_decapsulate_for_actions JSON decode: ")) << bad;
    }
}

// Vocabulary words are matched exactly: a different case or a leading space is refused. The
// display text is the `backend: ` kind prefix followed by the raw word.
TEST(SecretsRecords, VocabulariesAreExact) {
    EXPECT_EQ(parse_sensitivity_level("low"), SensitivityLevel::Low);
    for (const char* bad : {"Low", "LOW", " low"})
        EXPECT_EQ(error_of([&] { parse_sensitivity_level(bad); }).display(),
                  std::string("backend: unknown sensitivity_level: ") + bad);
    EXPECT_EQ(parse_access_operation("reencrypt"), AccessOperation::Reencrypt);
    // "read" is refused even though other access words exist, so callers must use the exact
    // operation names, such as "reencrypt" or "recall".
    EXPECT_EQ(error_of([] { parse_access_operation("read"); }).display(), "backend: unknown access_log.operation: read");
}

// Serialization writes every member of the entry, not only the set ones. Unset optionals appear as
// null and the default `success` as false.
TEST(SecretsRecords, ListWritersKeepEveryMember) {
    AccessLogEntry e;
    e.log_id = 7;
    e.accessor = "a";
    e.operation = AccessOperation::Recall;
    // The 120 000 000 ns part of the instant is written as a three-digit millisecond fraction with
    // a `Z` suffix.
    e.created_at = Instant::from_unix(1767323045, 120'000'000);
    EXPECT_EQ(serialize_access_log_entries({e}),
              R"([{"log_id":7,"secret_uuid":null,"accessor":"a","operation":"recall","action_type":null,)"
              R"("purpose":null,"success":false,"error":null,"trace_id":null,"thought_id":null,)"
              R"("created_at":"2026-01-02T03:04:05.120Z"}])");
    // Empty input lists serialize as `[]`, not null.
    EXPECT_EQ(serialize_secret_reference_list({}), "[]");
    EXPECT_EQ(serialize_access_log_entries({}), "[]");
}

// A reference is written as an object with `kind` and `value`, where `value` holds the variant's
// named fields.
TEST(SecretsRecords, MasterKeyRefJson) {
    EXPECT_EQ(json::to_json(MasterKeyRef::software("k1")), R"({"kind":"Software","value":{"handle":"k1"}})");
    // The decoder accepts members in any order, ignores unknown members, and also takes the
    // positional array form, both for the whole reference and for its `value`.
    for (const char* text : {R"({"value":{"handle":"k1"},"kind":"Software","x":1})", R"(["Software",{"handle":"k1"}])",
                             R"({"kind":"Software","value":["k1"]})"}) {
        auto r = json::decode<MasterKeyRef>(text);
        EXPECT_EQ(r.kind, MasterKeyRef::Kind::Software) << text;
        EXPECT_EQ(r.key_ref(), "k1") << text;
    }
    // For the Hardware variant, `key_ref()` returns the `key_id` field, while `descriptor` is kept
    // as its own member.
    auto hw = json::decode<MasterKeyRef>(R"({"kind":"Hardware","value":{"descriptor":"d","key_id":"h"}})");
    EXPECT_EQ(hw.key_ref(), "h");
    EXPECT_EQ(hw.descriptor, "d");
    struct Bad {
        const char* text;
        const char* fragment;
    };
    // Variant names are case-sensitive, and every field of the chosen variant is required. Each
    // failure must name its cause in the DecodeError text: unknown variant, missing field or
    // duplicate field.
    for (const Bad& b : {Bad{R"({"kind":"software","value":{"handle":"k"}})", "unknown variant `software`"},
                         Bad{R"({"kind":"Software","value":{}})", "missing field `handle`"},
                         Bad{R"({"kind":"Software"})", "missing field `value`"},
                         Bad{R"({"kind":"Software","kind":"Software","value":{"handle":"k"}})", "duplicate field `kind`"},
                         Bad{R"({"kind":"Hardware","value":{"key_id":"h"}})", "missing field `descriptor`"}}) {
        try {
            json::decode<MasterKeyRef>(b.text);
            ADD_FAILURE() << b.text;
        } catch (const json::DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(b.fragment), std::string::npos) << e.what();
        }
    }
}

// One catalogue may mix object entries and positional array entries. An unknown member (`other`)
// is ignored, and a null `pattern_id` is the same as leaving it out.
TEST(SecretsRecords, CatalogPatterns) {
    auto ps = parse_catalog_patterns(json::parse(
        R"([{"regex":"x","description":"d","other":1},["id-1","y","e"],)"
        R"({"pattern_id":null,"regex":"z","description":"f","sensitivity":{"low":null},"auto_decapsulate_for_actions":["t"]}])"));
    ASSERT_EQ(ps.size(), 3u);
    // Defaults when omitted: sensitivity High, no pattern id, no auto-decapsulate actions.
    EXPECT_EQ(ps[0].sensitivity, SensitivityLevel::High);
    EXPECT_FALSE(ps[0].pattern_id);
    EXPECT_TRUE(ps[0].auto_decapsulate_for_actions.empty());
    // In the array form, positions are pattern_id, regex and description, with the remaining
    // fields defaulted when the array stops after three.
    EXPECT_EQ(ps[1].pattern_id, "id-1");
    EXPECT_EQ(ps[1].regex, "y");
    EXPECT_EQ(ps[1].description, "e");
    // Sensitivity also decodes from the single-key map form `{"low":null}`, not only from a plain
    // string.
    EXPECT_EQ(ps[2].sensitivity, SensitivityLevel::Low);
    EXPECT_EQ(ps[2].auto_decapsulate_for_actions, std::vector<std::string>{"t"});
    struct Bad {
        const char* text;
        const char* fragment;
    };
    // An empty fragment is found in any message, so those cases only check that a DecodeError is
    // thrown. The named fragments pin the capitalised variant, the five-element expectation for
    // too-short arrays and the missing `regex`.
    for (const Bad& b : {Bad{R"([{"regex":"x","description":"d","sensitivity":"High"}])", "unknown variant"},
                         Bad{R"([{"regex":"x","description":"d","sensitivity":null}])", ""},
                         Bad{R"({"regex":"x"})", ""},
                         Bad{"null", ""},
                         Bad{R"([["id","x"]])", "struct CatalogPattern with 5 elements"},
                         Bad{R"([["id","x","d","low",[],1]])", ""},
                         Bad{R"([{"description":"d"}])", "missing field `regex`"}}) {
        try {
            parse_catalog_patterns(json::parse(b.text));
            ADD_FAILURE() << b.text;
        } catch (const json::DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(b.fragment), std::string::npos) << e.what();
        }
    }
    // A member given twice is refused when read from text.
    EXPECT_THROW(json::decode<CatalogPattern>(R"({"regex":"x","regex":"y","description":"d"})"), json::DecodeError);
}

// The list filter decodes from a five-position array. A zoned time is normalised to UTC, so +01:00
// moves the hour back by one.
TEST(SecretsRecords, RequestDecoders) {
    auto f = json::decode<SecretsListFilter>(R"([null,null,null,null,"2026-01-02T03:04:05+01:00"])");
    EXPECT_EQ(f.created_before->to_rfc3339(), "2026-01-02T02:04:05Z");
    // An empty array lacks required positions, and an object with a repeated member is refused.
    EXPECT_THROW(json::decode<SecretsListFilter>("[]"), json::DecodeError);
    EXPECT_THROW(json::decode<SecretsListFilter>(R"({"pattern":"a","pattern":"b"})"), json::DecodeError);
    // For a filter update, `new_config` may be null, but it must be present: leaving it out fails
    // with the missing-field message checked below.
    auto u = json::decode<FilterUpdateRequest>(R"(["global",null])");
    EXPECT_TRUE(u.new_config.is_null());
    try {
        json::decode<FilterUpdateRequest>(R"({"config_id":"g"})");
        ADD_FAILURE();
    } catch (const json::DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("missing field `new_config`"), std::string::npos);
    }
    // `trace_id` is optional in the decapsulation context, so an object with only the three
    // strings decodes with it unset.
    auto ctx = json::decode<DecapsulationContext>(R"({"action_type":"a","accessor":"b","purpose":"c"})");
    EXPECT_FALSE(ctx.trace_id);
}

// `nullptr` is passed as the third argument in every call here.
TEST(SecretsRegex, FindAllAndReplace) {
    // Empty matches: one at each character boundary, none right after a match.
    EXPECT_EQ(find_all_texts("x*", "ab", nullptr), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(find_all_texts("a*", "baa", nullptr), (std::vector<std::string>{"", "aa"}));
    // An empty match text inserts the replacement at every boundary, the ends included. For "é"
    // (two bytes) only two boundaries count, because boundaries are per character, not per byte.
    EXPECT_EQ(replace_all("ab", "", "<>"), "<>a<>b<>");
    EXPECT_EQ(replace_all("", "", "<>"), "<>");
    EXPECT_EQ(replace_all("é", "", "|"), "|é|");
    // Matches do not overlap and are taken left to right: "aaa" with "aa" replaces the first two
    // bytes and leaves the third.
    EXPECT_EQ(replace_all("aaa", "aa", "X"), "Xa");
    // Perl classes are Unicode-aware; "." stops at a line feed.
    EXPECT_EQ(find_all_texts(R"(\d+)", "x ٣٤ 5", nullptr), (std::vector<std::string>{"٣٤", "5"}));
    EXPECT_EQ(find_all_texts(R"([\w-]+)", "é-b c", nullptr), (std::vector<std::string>{"é-b", "c"}));
    EXPECT_EQ(find_all_texts(R"(a.b)", "a\nb axb", nullptr), (std::vector<std::string>{"axb"}));
    // A pattern that does not compile raises std::invalid_argument rather than returning no
    // matches.
    EXPECT_THROW(find_all_texts("(", "x", nullptr), std::invalid_argument);
}

TEST(SecretsRegex, ReplacementInClaimOrder) {
    // Against a plain one-after-the-other replacement written here: random
    // texts, match texts that may overlap, nest, hold braces or occur inside
    // earlier placeholders, and placeholders that may or may not contain them.
    auto reference = [](std::string text, const std::vector<std::string>& needles,
                        const std::vector<std::string>& reps) {
        for (std::size_t i = 0; i < needles.size(); ++i) {
            std::string out;
            // An empty match text puts the replacement before every byte and once at the end. The
            // random alphabets are ASCII, so per-byte and per-character boundaries agree here.
            if (needles[i].empty()) {
                for (char c : text) out += reps[i] + c;
                out += reps[i];
            } else {
                // Each search resumes after the end of the previous occurrence, so occurrences
                // never overlap and placeholders just written are not searched again by the same
                // match text.
                std::size_t from = 0, at;
                while ((at = text.find(needles[i], from)) != std::string::npos) {
                    out += text.substr(from, at - from) + reps[i];
                    from = at + needles[i].size();
                }
                out += text.substr(from);
            }
            text = out;
        }
        return text;
    };
    // A fixed seed makes every round, and any failing text printed by the assertion, reproducible.
    std::mt19937 rng(12345);
    auto pick = [&](std::string_view alphabet, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 3000; ++round) {
        // Every fifth round draws from an alphabet with braces and a colon, so match texts can hit
        // the `{SECRET:...}` syntax of earlier placeholders.
        const bool braces = round % 5 == 0;
        const std::string_view alphabet = braces ? "ab{}:" : "abc ";
        const std::string text = pick(alphabet, rng() % 200);
        std::vector<std::string> needles, reps;
        // Between 1 and 12 distinct match texts per round.
        const std::size_t k = 1 + rng() % 12;
        while (needles.size() < k) {
            // Lengths are 1 to 3. In rounds where `round % 97 == 0` they are 0 to 2, so empty
            // match texts also occur: round 0, 97, 194 and so on.
            std::string n = pick(alphabet, (round % 97 == 0 ? 0 : 1) + rng() % 3);
            // Duplicates are dropped, so the loop keeps drawing until `k` distinct match texts
            // exist.
            if (std::find(needles.begin(), needles.end(), n) == needles.end()) needles.push_back(n);
        }
        for (std::size_t i = 0; i < k; ++i)
            reps.push_back("{SECRET:" + pick(round % 3 == 0 ? "abXY" : "XYZ", 6) + ":d}");
        // ASSERT stops at the first mismatch and prints the text that caused it.
        ASSERT_EQ(replace_in_order(text, needles, reps), reference(text, needles, reps)) << text;
    }
    // Thousands of match texts of one length over a long text: the single pass.
    std::string big;
    std::vector<std::string> tokens, reps;
    // 2000 match texts, all ten bytes long: `tok-100000` through `tok-101999`.
    for (int i = 0; i < 2000; ++i) {
        tokens.push_back("tok-" + std::to_string(100000 + i));
        reps.push_back("{SECRET:u" + std::to_string(i) + ":t}");
    }
    // The index `(i * 7919) % 2600` also yields values 2000 to 2599, so some words in the text are
    // not match texts. For example, i = 1 gives 119, which is a match text.
    for (int i = 0; i < 20000; ++i) big += "the tok-" + std::to_string(100000 + (i * 7919) % 2600) + " ";
    EXPECT_EQ(replace_in_order(big, tokens, reps), reference(big, tokens, reps));
    // Runs of one letter, every run length a match text: far more overlapping
    // occurrences than bytes, so the replacements run one after the other.
    std::string runs;
    std::vector<std::string> letters, marks;
    // Run k is k letters followed by a space, for k = 1 to 150. The text is 150*151/2 + 150 = 11
    // 475 bytes, and each run length is also a match text.
    for (int k = 1; k <= 150; ++k) {
        runs += std::string(static_cast<std::size_t>(k), 'a') + " ";
        letters.push_back(std::string(static_cast<std::size_t>(k), 'a'));
        marks.push_back("{SECRET:" + std::to_string(k) + ":d}");
    }
    // Shuffling with the seeded generator gives a random yet reproducible order of application, so
    // longer runs are not always replaced first.
    std::shuffle(letters.begin(), letters.end(), rng);
    EXPECT_EQ(replace_in_order(runs, letters, marks), reference(runs, letters, marks));
}

TEST(SecretsRegex, UnicodeClassesAnchorsAndBoundaries) {
    using V = std::vector<std::string>;
    struct Case {
        const char* pattern;
        std::string text;
        V matches;
    };
    // Byte strings are spelt out so the cases below do not depend on how the source file is
    // encoded.
    const std::string em_space = "\xE2\x80\x83", nbsp = "\xC2\xA0", arabic_3 = "\xD9\xA3";
    // Each case pairs a pattern and a text with the complete list of match texts that
    // `find_all_texts` must return, in order. An empty list means no match at all.
    const Case cases[] = {
        // Negations inside brackets are Unicode like the classes themselves.
        {R"([\D]+)", "a" + arabic_3 + "b", V{"a", "b"}},
        {R"([\W]+)", "é-b ü", V{"-", " "}},
        {R"([\S]+)", "a" + em_space + "b", V{"a", "b"}},
        {R"([^\S]+)", "a" + nbsp + "b\n", V{nbsp, "\n"}},
        {R"([^\W\d]+)", "é1x_", V{"é", "x_"}},
        {R"([\Wa]+)", "ab-é", V{"a", "-"}},
        {R"([^\D])", "1" + arabic_3, V{"1", arabic_3}},
        {R"([\W\d]+)", std::string(1, '\0') + "7 x", V{std::string(1, '\0') + "7 "}},
        // Literal text between \Q and \E is not rewritten.
        {R"(\Q\d[\E)", "x\\d[y", V{"\\d["}},
        // Anchors hold only at the ends of the whole text.
        {"^a", "aaa", V{"a"}},
        {"a$", "aaa", V{"a"}},
        {"(?m)^a", "a\na", V{"a", "a"}},
        // \b and \B are the regex engine's ASCII word boundaries.
        {R"(\b\w+\b)", "café au", V{"caf", "au"}},
        {R"(\Bé)", " é", V{"é"}},
        // Empty matches: never right after the previous match.
        {"a*", "aba", V{"a", "a"}},
        {"|b", "ab", V{"", "", ""}},
        // Matches lie on character boundaries: \B holds between the bytes of
        // U+1F600, and between two such characters.
        {R"(\B)", "a\xF0\x9F\x98\x80" "a", V{}},
        {R"(\B)", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", V{"", "", ""}},
        // \w holds the joiners (U+200C, U+200D), letter numbers (U+216B) and
        // alphabetic symbols (U+24B6, U+1F189); \W inside brackets is its complement.
        {R"(\w+)", "a\u200C\u200D\u216B\u24B6\U0001F189 b", V{"a\u200C\u200D\u216B\u24B6\U0001F189", "b"}},
        {R"([\W]+)", "\u24E9\u2003\U0001F18A\U0001F189", V{"\u2003\U0001F18A"}},
    };
    // Streaming the pattern names the failing case.
    for (const Case& c : cases) EXPECT_EQ(find_all_texts(c.pattern, c.text, nullptr), c.matches) << c.pattern;
}

TEST(SecretsRegex, ReplacementStopsAtTheBound) {
    // Found in the original text alone: "{xx}b" (5 bytes), then "{xx}{yyy}" (9).
    OrderedReplacement direct("ab", {"a", "b"}, 8);
    direct.apply_next("{xx}");
    // The second step would give 9 bytes, so it throws. `take()` below then returns the text as it
    // stood after the last step that fit.
    EXPECT_THROW(direct.apply_next("{yyy}"), TextTooLarge);
    EXPECT_EQ(direct.take(), "{xx}b");
    // "x" occurs in the first placeholder, so the second replacement runs
    // over the written text: "{x}b" becomes "{{xxxxx}}b", 10 bytes.
    OrderedReplacement nested("ab", {"a", "x"}, 8);
    nested.apply_next("{x}");
    try {
        // The size reported by TextTooLarge is the length the refused step would have produced,
        // not the bound.
        nested.apply_next("{xxxxx}");
        ADD_FAILURE();
    } catch (const TextTooLarge& e) {
        EXPECT_EQ(e.size, 10u);
    }
    // A refused step leaves the written text exactly as it was before that step.
    EXPECT_EQ(nested.take(), "{x}b");
}

TEST(SecretsCrypto, RegistryAndDerivation) {
    // Re-inserting under the same name replaces the bytes for later lookups, but a handle taken
    // earlier still shows the old bytes. A name never inserted gives an empty result rather than
    // an error.
    software_keys_insert("reg-test", SecretBytes(32, 1));
    auto first = software_keys_get("reg-test");
    software_keys_insert("reg-test", SecretBytes(32, 2));
    EXPECT_EQ(*first, SecretBytes(32, 1));
    EXPECT_EQ(*software_keys_get("reg-test"), SecretBytes(32, 2));
    EXPECT_FALSE(software_keys_get("reg-missing"));

    // Length checks come before any cryptography: master key and salt must be 32 bytes and a nonce
    // 12 bytes. Each error display states the received length.
    EXPECT_EQ(error_of([] { derive_key(Bytes(31), Bytes(32)); }).display(),
              "invalid argument: master_key must be 32 bytes (got 31)");
    EXPECT_EQ(error_of([] { derive_key(Bytes(32), Bytes(33)); }).display(),
              "invalid argument: salt must be 32 bytes (got 33)");
    EXPECT_EQ(error_of([] { decrypt_with_key(Bytes(32), Bytes(11), Bytes(20)); }).display(),
              "invalid argument: nonce must be 12 bytes (got 11)");
    // With a valid nonce length, a 15-byte ciphertext fails as a Crypto error, not as an invalid
    // argument.
    EXPECT_EQ(error_of([] { decrypt_with_key(Bytes(32), Bytes(12), Bytes(15)); }).kind(), SecretsError::Kind::Crypto);

    const Bytes master(32, 7);
    // Each seal draws a fresh salt, so sealing the same text twice gives different ciphertexts.
    // The content HMAC carries no randomness, so equal texts under one master key give equal
    // HMACs.
    Sealed a = seal(master, "same"), b = seal(master, "same");
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_EQ(content_hmac(master, "same"), content_hmac(master, "same"));
    EXPECT_EQ(open_sealed(master, a.salt, a.nonce, a.ciphertext), SecretBytes({'s', 'a', 'm', 'e'}));
    // Opening with a different master key fails in authenticated decryption, and the display
    // starts with the aes-gcm prefix.
    auto wrong = error_of([&] { open_sealed(Bytes(32, 8), a.salt, a.nonce, a.ciphertext); });
    EXPECT_TRUE(starts_with(wrong.display(), "crypto: aes-gcm decrypt: ")) << wrong.display();
}

// ---------------------------------------------------------------------------
// Operations on both backends
// ---------------------------------------------------------------------------

namespace {

// Runs each TEST_P on one backend. `table` is given the schema, the table name and the flat SQLite
// name, and `pg()` tells the tests which backend is in use where SQL or messages differ.
class Secrets : public orvan::testing::BackendTest {
protected:
    std::string secrets() const { return table("rozerivir_secrets", "secrets", "rozerivir_secrets_secrets"); }
    std::string log() const { return table("rozerivir_secrets", "access_log", "rozerivir_secrets_access_log"); }
    std::string keys() const { return table("rozerivir_secrets", "master_key_meta", "rozerivir_secrets_master_key_meta"); }
    std::string configs() const { return table("rozerivir_secrets", "filter_config", "rozerivir_secrets_filter_config"); }

    // Makes a new generated master key, with no supplied bytes, and returns its handle.
    std::string rotate() const { return rotate_master_key(backend(), std::nullopt, "ops").handle; }
    // Parses the JSON text of the access log, newest row first, optionally for one secret's UUID.
    json::Value logs(std::optional<std::string> uuid = std::nullopt, std::uint64_t limit = 100) const {
        return json::parse(get_access_logs(backend(), uuid, limit));
    }
    // The filter text goes through the same decoder as requests, so both object and positional
    // forms can be used in tests.
    json::Value listing(const std::string& filter = "{}", std::uint64_t limit = 100) const {
        return json::parse(list_stored_secrets(backend(), limit, json::decode<SecretsListFilter>(filter)));
    }
    // Reads the first row's UUID, so it is only meaningful while the table holds a single secret.
    std::string only_uuid() const { return *scalar("SELECT CAST(secret_uuid AS TEXT) FROM " + secrets()); }
    // Writes the given pattern array as the `patterns` member of the "global" configuration, which
    // is what `process_incoming_text` reads.
    void set_patterns(const std::string& patterns_json) const {
        update_filter_config(backend(), json::decode<FilterUpdateRequest>(
                                            R"({"config_id":"global","new_config":{"patterns":)" + patterns_json + "}}"),
                             "ops");
    }
};

}  // namespace

// With no key row, reading the active key fails with a hint to rotate first, the store reports
// unhealthy, and the encryption self-test fails with the crypto token.
TEST_P(Secrets, MasterKeyLifecycle) {
    EXPECT_EQ(error_of([&] { active_master_key(backend()); }).display(),
              "crypto: no active master key. Initialize via rotate_master_key first.");
    EXPECT_FALSE(is_healthy(backend()));
    EXPECT_EQ(error_of([&] { test_encryption(backend()); }).token(), "secrets_crypto");

    // A supplied key must be 32 bytes; nothing is written otherwise.
    for (std::size_t n : {0u, 31u, 33u})
        EXPECT_EQ(error_of([&] { rotate_master_key(backend(), SecretBytes(n, 1), "ops"); }).display(),
                  "invalid argument: new_master must be 32 bytes (got " + std::to_string(n) + ")");
    // The refused key lengths left no key row behind.
    EXPECT_EQ(count(keys()), 0);

    const std::string a = rotate_master_key(backend(), SecretBytes(32, 9), "ops").handle;
    // 36 characters is the hyphenated text form of a UUID.
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(active_master_key(backend()).key_ref, a);
    EXPECT_EQ(active_master_key(backend()).key_bytes, SecretBytes(32, 9));
    EXPECT_TRUE(is_healthy(backend()));
    // Exactly one row is active: activated, not deactivated, not rotated away.
    EXPECT_EQ(count(keys(), "activated_at IS NOT NULL AND deactivated_at IS NULL AND rotated_to IS NULL"), 1);
    if (!pg()) {
        // On SQLite, a key made by the first rotation is activated in the same statement, so both
        // times are equal. The comparison's boolean is read back as "1".
        EXPECT_EQ(scalar("SELECT CAST(created_at = activated_at AS TEXT) FROM " + keys()), "1");
    }

    // A second key is staged; the store refuses to pick one until re-encryption.
    const std::string b = rotate();
    EXPECT_NE(a, b);
    // Two active rows make reading the active key an internal error. The wording differs between
    // backends, and only the PostgreSQL text gives the count.
    EXPECT_EQ(error_of([&] { active_master_key(backend()); }).display(),
              pg() ? "internal: 2 active master keys; expected exactly 1"
                   : "internal: more than one active master key; expected exactly 1");
    EXPECT_FALSE(is_healthy(backend()));
    // Both rotations are in the log under the accessor passed in.
    EXPECT_EQ(count(log(), "operation = 'rotate' AND accessor = 'ops'"), 2);

    auto hw = error_of([&] { migrate_to_hardware_key(backend(), "ops"); });
    EXPECT_EQ(hw.token(), "secrets_hw_unavailable");
    // Only the detail lengths are pinned, and they differ per backend.
    EXPECT_EQ(hw.detail().size(), pg() ? 70u : 95u);
}

TEST_P(Secrets, RestartLeavesKeyWithoutBytes) {
    // A key row inserted directly has no bytes in this process's registry, which is the state the
    // message below calls a restart.
    exec("INSERT INTO " + keys() + " (key_ref, key_kind, activated_at) VALUES ('gone-key', 'software', " +
         (pg() ? "NOW()" : "'2026-01-01T00:00:00.000000Z'") + ")");
    EXPECT_EQ(error_of([&] { active_master_key(backend()); }).display(),
              "crypto: active master key gone-key has no in-memory bytes — restart cleared the in-process key store");
    EXPECT_FALSE(is_healthy(backend()));
    // A store attempt then fails as Crypto before writing either a secret row or a log row.
    EXPECT_EQ(error_of([&] { store_secret(backend(), "k", "v", "me"); }).kind(), SecretsError::Kind::Crypto);
    EXPECT_EQ(count(secrets()), 0);
    EXPECT_EQ(count(log()), 0);
    auto stats = json::parse(json::to_json(get_service_stats(backend())));
    // The stats report encryption as disabled while the active key has no bytes.
    EXPECT_FALSE(stats["encryption_enabled"].as_bool());
}

TEST_P(Secrets, StoreRetrieveRecallForget) {
    rotate();
    // A miss still writes a retrieve log row with a null UUID; see `arr[9]` below.
    EXPECT_EQ(retrieve_secret(backend(), "api", "me"), std::nullopt);
    store_secret(backend(), "api", "first", "me");
    // Back-dating the first row makes the second store the newer one, so the retrieve below must
    // return the newest row of that description.
    exec("UPDATE " + secrets() + " SET created_at = " + (pg() ? "NOW() - interval '1 hour'" : "'2020-01-01 00:00:00.000'"));
    store_secret(backend(), "api", "zweite ✓", "me");
    EXPECT_EQ(retrieve_secret(backend(), "api", "me"), "zweite ✓");
    // Manual stores are kept at medium sensitivity with pattern "manual" and no content HMAC. A
    // second store under the same description adds a row rather than replacing the first.
    EXPECT_EQ(count(secrets(), "sensitivity_level = 'medium' AND detected_pattern = 'manual' AND content_hmac IS NULL"), 2);
    // Only the row returned by retrieve had its access count raised and its last access set.
    EXPECT_EQ(count(secrets(), "access_count = 1 AND last_accessed IS NOT NULL"), 1);

    // The row never accessed is the older, first value.
    const std::string uuid = *scalar("SELECT CAST(secret_uuid AS TEXT) FROM " + secrets() + " WHERE access_count = 0");
    // With the decrypt flag false, the secret is reported found with a null value.
    EXPECT_EQ(json::to_json(recall_secret(backend(), uuid, "look", "me", false)), R"({"found":true,"value":null,"error":null})");
    // Any accepted UUID form names the same row.
    std::string upper = uuid;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An upper-case UUID in braces is accepted and names the same row. With the flag true, the
    // plaintext is returned.
    EXPECT_EQ(json::to_json(recall_secret(backend(), "{" + upper + "}", "look", "me", true)),
              R"({"found":true,"value":"first","error":null})");
    const std::string nobody = "00000000-0000-4000-8000-000000000001";
    // An unknown UUID is not an error: found is false and the lookup is still logged; see
    // `arr[3]`.
    EXPECT_EQ(json::to_json(recall_secret(backend(), nobody, "look", "me", true)),
              R"({"found":false,"value":null,"error":null})");

    // A ciphertext that no longer authenticates is reported inside the result.
    exec("UPDATE " + secrets() + " SET nonce = " + (pg() ? "'\\x000000000000000000000000'::bytea" : "zeroblob(12)") +
         " WHERE secret_uuid = '" + uuid + "'");
    // The decryption failure comes back inside the result with `found` true, instead of being
    // thrown.
    auto bad = recall_secret(backend(), uuid, "look", "me", true);
    EXPECT_TRUE(bad.found);
    EXPECT_FALSE(bad.value);
    EXPECT_TRUE(starts_with(*bad.error, "crypto: aes-gcm decrypt: ")) << *bad.error;
    // Of the three recalls on this row, only one raised its access count.
    EXPECT_EQ(scalar("SELECT CAST(access_count AS TEXT) FROM " + secrets() + " WHERE secret_uuid = '" + uuid + "'"), "1");

    // An empty string and 31 hex digits fail UUID parsing. These calls write no log rows, which is
    // why the count below is 11.
    for (const char* bad_uuid : {"", "0123456789abcdef0123456789abcde"}) {
        EXPECT_EQ(error_of([&] { forget_secret(backend(), bad_uuid, "me"); }).kind(), SecretsError::Kind::InvalidArgument);
        EXPECT_TRUE(starts_with(error_of([&] { recall_secret(backend(), bad_uuid, "p", "me", false); }).display(),
                                "invalid argument: uuid parse: "));
    }
    // Forgetting returns true when a row was deleted and false on a repeat, and both calls are
    // logged.
    EXPECT_TRUE(forget_secret(backend(), uuid, "me"));
    EXPECT_FALSE(forget_secret(backend(), uuid, "me"));

    auto rows = logs();
    const auto& arr = rows.as_array();
    // Newest first: forget (false), forget (true), 4 recalls, retrieve, 2 stores, retrieve (miss), rotate.
    ASSERT_EQ(arr.size(), 11u);
    EXPECT_EQ(arr[0]["operation"].as_string(), "forget");
    EXPECT_FALSE(arr[0]["success"].as_bool());
    EXPECT_TRUE(arr[1]["success"].as_bool());
    EXPECT_EQ(arr[2]["operation"].as_string(), "recall");
    EXPECT_TRUE(arr[2]["success"].as_bool());
    EXPECT_EQ(arr[3]["secret_uuid"].as_string(), nobody);
    // The retrieve row logs the description as its purpose, while the store row logs it with a
    // "manual-keyed: " prefix.
    EXPECT_EQ(arr[6]["operation"].as_string(), "retrieve");
    EXPECT_EQ(arr[6]["purpose"].as_string(), "api");
    EXPECT_EQ(arr[7]["purpose"].as_string(), "manual-keyed: api");
    EXPECT_TRUE(arr[9]["secret_uuid"].is_null());
    EXPECT_EQ(arr[9]["operation"].as_string(), "retrieve");
    // Reading one secret's rows, by an upper-case form of its UUID.
    EXPECT_EQ(logs(upper).as_array().size(), 6u);
    EXPECT_EQ(error_of([&] { logs(std::string("")); }).token(), "secrets_invalid_argument");
    // A limit of 0 gives an empty array rather than a default page size.
    EXPECT_EQ(get_access_logs(backend(), std::nullopt, 0), "[]");
}

TEST_P(Secrets, FailedInsertIsLogged) {
    rotate();
    // A check constraint on PostgreSQL and an insert trigger on SQLite both refuse description
    // 'x', making the insert fail at the database.
    exec(pg() ? "ALTER TABLE rozerivir_secrets.secrets ADD CONSTRAINT no_x CHECK (description <> 'x')"
              : "CREATE TRIGGER no_x BEFORE INSERT ON rozerivir_secrets_secrets WHEN NEW.description = 'x' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto e = error_of([&] { store_secret(backend(), "x", "v", "me"); });
    EXPECT_EQ(e.kind(), SecretsError::Kind::Backend);
    EXPECT_TRUE(starts_with(e.display(), "backend: store_secret: ")) << e.display();
    // The newest log row is the failed store, marked unsuccessful, with the full error display as
    // its error text.
    auto row = logs().as_array()[0];
    EXPECT_FALSE(row["success"].as_bool());
    EXPECT_EQ(row["error"].as_string(), e.display());

    // A failed claim insert is logged on PostgreSQL only.
    set_patterns(R"([{"regex":"pw-[0-9]+","description":"x"}])");
    // The catalogue pattern's description is 'x' too, so the claim insert is refused the same way.
    auto claim = error_of([&] { process_incoming_text(backend(), "pw-1", "m", "me"); });
    EXPECT_TRUE(starts_with(claim.display(), "backend: try_claim_secret insert: ")) << claim.display();
    EXPECT_EQ(count(log(), "purpose = 'x' AND success = " + std::string(pg() ? "FALSE" : "0")), pg() ? 1 : 0);
}

TEST_P(Secrets, DirectEncryption) {
    // Direct encryption needs an active master key.
    EXPECT_EQ(error_of([&] { direct_encrypt(backend(), "x"); }).kind(), SecretsError::Kind::Crypto);
    rotate();
    const std::string empty = direct_encrypt(backend(), "");
    // 80 base64 characters are 60 bytes, which is the output for an empty plaintext.
    EXPECT_EQ(empty.size(), 80u);
    EXPECT_EQ(direct_decrypt(backend(), empty), "");
    const std::string c1 = direct_encrypt(backend(), "hé"), c2 = direct_encrypt(backend(), "hé");
    // Each call seals afresh, so equal plaintexts give different outputs.
    EXPECT_NE(c1, c2);
    EXPECT_EQ(direct_decrypt(backend(), c1), "hé");

    auto raw = base64_decode(c1).value();
    raw[40] ^= 1;  // inside the nonce
    EXPECT_EQ(error_of([&] { direct_decrypt(backend(), base64_encode(raw)); }).kind(), SecretsError::Kind::Crypto);
    // 44 zero bytes pass the length check and then fail authentication, while 43 bytes fail the
    // length check itself with an invalid-argument error.
    EXPECT_EQ(error_of([&] { direct_decrypt(backend(), base64_encode(Bytes(44, 0))); }).kind(),
              SecretsError::Kind::Crypto);
    EXPECT_EQ(error_of([&] { direct_decrypt(backend(), base64_encode(Bytes(43, 0))); }).display(),
              "invalid argument: ciphertext too short: 43 bytes");
    // Base64 decoding is strict: a dropped final character and an embedded line feed are both
    // refused before any decryption.
    for (std::string bad : {c1.substr(0, c1.size() - 1), c1.substr(0, 20) + "\n" + c1.substr(20)})
        EXPECT_TRUE(starts_with(error_of([&] { direct_decrypt(backend(), bad); }).display(),
                                "invalid argument: base64 decode: "));

    const auto before = count(log());
    // The self-test adds exactly two log rows.
    EXPECT_TRUE(test_encryption(backend()));
    EXPECT_EQ(count(log()), before + 2);
    EXPECT_EQ(count(log(), "accessor = 'direct' AND purpose = 'direct decrypt' AND secret_uuid IS NULL"), 3);
}

TEST_P(Secrets, Reencryption) {
    const std::string a = rotate();
    store_secret(backend(), "k1", "one", "me");
    store_secret(backend(), "k2", "two", "me");
    // Taken before re-encryption so the check below can show the re-seal leaves the HMAC column's
    // null count unchanged.
    const std::string hmac_before = *scalar("SELECT CAST(COUNT(*) AS TEXT) FROM " + secrets() + " WHERE content_hmac IS NULL");
    // A secret under a key whose bytes are gone is reported, not raised.
    exec("INSERT INTO " + keys() + " (key_ref, key_kind) VALUES ('lost', 'software')");
    exec("UPDATE " + secrets() + " SET encryption_key_ref = 'lost' WHERE description = 'k2'");
    const std::string lost_uuid = *scalar("SELECT CAST(secret_uuid AS TEXT) FROM " + secrets() + " WHERE description = 'k2'");
    const std::string b = rotate();

    // A target with no bytes in the registry is refused as Crypto before anything is written.
    EXPECT_EQ(error_of([&] { reencrypt_all(backend(), MasterKeyRef::software("never-made"), "ops"); }).display(),
              "crypto: new master key never-made not loaded — call rotate_master_key first");
    // Bytes this process holds for a key another store made: unknown here.
    software_keys_insert("made-elsewhere", SecretBytes(32, 5));
    // Bytes alone are not enough: the target must also have a key row in this store.
    EXPECT_EQ(error_of([&] { reencrypt_all(backend(), MasterKeyRef::software("made-elsewhere"), "ops"); }).display(),
              "rotation conflict: master key made-elsewhere is unknown to this store");

    // Re-encryption does not stop at an unreadable row. It re-seals k1, lists k2's UUID as a
    // failure, and reports overall failure, yet still activates the new key.
    RotationResult r = reencrypt_all(backend(), MasterKeyRef::software(b), "ops");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.secrets_reencrypted, 1u);
    EXPECT_EQ(r.failures, std::vector<std::string>{lost_uuid});
    EXPECT_EQ(active_master_key(backend()).key_ref, b);
    // Every old key row is retired toward the new key, including the one whose secret could not be
    // moved.
    EXPECT_EQ(count(keys(), "deactivated_at IS NOT NULL AND rotated_to = '" + b + "'"), 2);  // a and the lost key
    EXPECT_EQ(count(keys(), "key_ref = '" + a + "' AND rotated_to = '" + b + "'"), 1);
    EXPECT_EQ(count(secrets(), "encryption_key_ref = '" + b + "'"), 1);
    EXPECT_EQ(retrieve_secret(backend(), "k1", "me"), "one");
    EXPECT_EQ(*scalar("SELECT CAST(COUNT(*) AS TEXT) FROM " + secrets() + " WHERE content_hmac IS NULL"), hmac_before);
    // Index 1 because the retrieve just above is the newest row. The reencrypt row's error records
    // the failure count.
    auto row = logs().as_array()[1];  // before the retrieve
    EXPECT_EQ(row["operation"].as_string(), "reencrypt");
    EXPECT_EQ(row["error"].as_string(), "1 failures");

    // Re-running with the key in force re-seals every readable row; activation time stays.
    const auto activated = scalar("SELECT CAST(activated_at AS TEXT) FROM " + keys() + " WHERE key_ref = '" + b + "'");
    // Running again with the key already active re-seals k1 once more (k2 stays unreadable) and
    // keeps the key's original activation time.
    RotationResult again = reencrypt_all(backend(), MasterKeyRef::software(b), "ops");
    EXPECT_EQ(again.secrets_reencrypted, 1u);
    EXPECT_EQ(scalar("SELECT CAST(activated_at AS TEXT) FROM " + keys() + " WHERE key_ref = '" + b + "'"), activated);

    // A retired key cannot be put back in force: the call is refused and nothing
    // changes, so `b` stays the active key and the secret stays under it.
    const std::string salt_sql = std::string("SELECT ") + (pg() ? "encode(salt, 'hex')" : "hex(salt)") + " FROM " +
                                 secrets() + " WHERE description = 'k1'";
    const auto sealed = scalar(salt_sql);
    const auto logged = logs().as_array().size();
    // Naming a retired key is a rotation conflict refused before any change: the active key, the
    // salt and the log size all stay the same.
    EXPECT_EQ(error_of([&] { reencrypt_all(backend(), MasterKeyRef::software(a), "ops"); }).display(),
              "rotation conflict: master key " + a + " is retired; rotate to a new key");
    EXPECT_EQ(active_master_key(backend()).key_ref, b);
    EXPECT_EQ(count(secrets(), "encryption_key_ref = '" + b + "'"), 1);
    EXPECT_EQ(scalar(salt_sql), sealed);
    EXPECT_EQ(logs().as_array().size(), logged);
    // The four fields serialize in this order, with failures as an array.
    EXPECT_EQ(json::to_json(RotationResult{true, 3, {}, 5}),
              R"({"success":true,"secrets_reencrypted":3,"failures":[],"duration_ms":5})");
}

TEST_P(Secrets, Listing) {
    rotate();
    store_secret(backend(), "k1", "v", "me");
    store_secret(backend(), "k2", "v", "me");
    // k1 is given a fixed creation time at exact whole seconds, high sensitivity and a source
    // message, so the filters below can single it out.
    exec("UPDATE " + secrets() + " SET created_at = " +
         (pg() ? "'2026-01-02T10:00:00Z'" : "'2026-01-02 10:00:00.000'") + ", sensitivity_level = 'high', " +
         "source_message_id = 'm1' WHERE description = 'k1'");
    auto all = listing();
    ASSERT_EQ(all.as_array().size(), 2u);
    // Listing is newest first, so the row created just now, k2, comes before the back-dated k1.
    EXPECT_EQ(all.as_array()[0]["description"].as_string(), "k2");  // newest first
    // A zero fraction is left out of the listed time, and rows without actions list an empty
    // array.
    EXPECT_EQ(all.as_array()[1]["created_at"].as_string(), "2026-01-02T10:00:00Z");
    EXPECT_TRUE(all.as_array()[1]["auto_decapsulate_actions"].as_array().empty());
    // The listing never exposes the encrypted value.
    EXPECT_FALSE(all[1].find("encrypted_value"));
    struct Case {
        std::string filter;
        std::size_t rows;
    };
    // `created_after` includes its bound: both rows at the exact time. Half a millisecond later
    // excludes k1, so bounds are not rounded down to milliseconds. `created_before` excludes its
    // bound: 0 rows at the exact time, 1 at a millisecond later.
    for (const Case& c : {Case{R"({"sensitivity":"high"})", 1}, Case{R"({"pattern":"manual"})", 2},
                          Case{R"({"source_message_id":"m1"})", 1}, Case{R"([null,null,null,null,null])", 2},
                          Case{R"({"created_after":"2026-01-02T10:00:00Z"})", 2},
                          Case{R"({"created_after":"2026-01-02T10:00:00.0005Z"})", 1},
                          Case{R"({"created_before":"2026-01-02T10:00:00Z"})", 0},
                          Case{R"({"created_before":"2026-01-02T10:00:00.001Z"})", 1},
                          Case{R"({"created_after":"2026-01-02T09:00:00Z","created_before":"2026-01-02T11:00:00+01:00"})", 0},
                          Case{R"({"created_after":"2026-01-02T11:00:00+02:00","sensitivity":"high"})", 1}})
        EXPECT_EQ(listing(c.filter).as_array().size(), c.rows) << c.filter;
    // The limit caps the row count, and 0 gives no rows.
    EXPECT_EQ(listing("{}", 0).as_array().size(), 0u);
    EXPECT_EQ(listing("{}", 1).as_array().size(), 1u);
}

TEST_P(Secrets, FilterConfiguration) {
    auto d1 = get_filter_config(backend());
    // Without a stored row, a default with version 0 and author "default" is returned, and nothing
    // is written.
    EXPECT_EQ(json::to_json(d1).find(R"({"config_id":"global","config_value":{},"version":0,"updated_at":")"), 0u);
    EXPECT_EQ(d1.updated_by, "default");
    EXPECT_EQ(count(configs()), 0);

    auto r1 = update_filter_config(
        backend(),
        json::decode<FilterUpdateRequest>(
            R"({"config_id":"global","new_config":{"patterns":[{"regex":"x","description":"d"}],"note":1}})"),
        "alice");
    // Each update raises the version by one, even when the new configuration equals the stored
    // one.
    EXPECT_EQ(r1.new_version, 1);
    auto r2 = update_filter_config(backend(),
                                   json::decode<FilterUpdateRequest>(
                                       R"({"config_id":"global","new_config":{"patterns":[{"regex":"x","description":"d"}],"note":1}})"),
                                   "bob");
    EXPECT_EQ(r2.new_version, 2);
    EXPECT_EQ(json::to_json(r2).find(R"({"new_version":2,"updated_at":")"), 0u);
    // Versions are counted per `config_id`, so another id starts at 1 and leaves the global one
    // alone.
    auto other = update_filter_config(backend(), json::decode<FilterUpdateRequest>(R"(["tenant-1",null])"), "carol");
    EXPECT_EQ(other.new_version, 1);
    auto cfg = get_filter_config(backend());
    EXPECT_EQ(cfg.version, 2);
    EXPECT_EQ(cfg.updated_by, "bob");
    // The stored value is written back with its object keys in sorted order, so "note" comes
    // before "patterns".
    EXPECT_EQ(json::to_compact(cfg.config_value), R"({"note":1,"patterns":[{"description":"d","regex":"x"}]})");
    // Configuration changes are not written to the access log.
    EXPECT_EQ(count(log()), 0);
}

TEST_P(Secrets, IncomingTextFiltering) {
    // No catalogue: nothing happens, even without a master key.
    auto none = process_incoming_text(backend(), "token sk-abc", "m", "me");
    EXPECT_EQ(none.to_json(), R"({"filtered_text":"token sk-abc","refs":[]})");
    set_patterns(R"([])");
    EXPECT_EQ(process_incoming_text(backend(), "", "m", "me").to_json(), R"({"filtered_text":"","refs":[]})");

    rotate();
    set_patterns(R"([{"regex":"sk-[a-z]+","description":"api}key","sensitivity":"critical",)"
                 R"("auto_decapsulate_for_actions":["tool"]},{"regex":"[0-9a-f]{8}-[0-9a-f]{4}","description":"uuid-part"}])");
    // Two occurrences of one matched text give one reference and one stored row, with both places
    // replaced by the same placeholder.
    auto r = process_incoming_text(backend(), "a sk-abc b sk-abc c", "msg-1", "me");
    ASSERT_EQ(r.refs.size(), 2u);
    const auto& ref = r.refs[0];
    EXPECT_EQ(ref.description, "api}key");
    EXPECT_EQ(ref.sensitivity, SensitivityLevel::Critical);
    EXPECT_EQ(ref.auto_decapsulate_actions, std::vector<std::string>{"tool"});
    // The second pattern rewrote part of the first placeholder.
    const std::string part = r.refs[1].uuid;
    EXPECT_EQ(r.refs[1].description, "uuid-part");
    EXPECT_EQ(r.filtered_text.find("{SECRET:{SECRET:" + part + ":uuid-part}"), 2u) << r.filtered_text;
    EXPECT_EQ(count(secrets()), 2);
    // Claimed rows are recorded with pattern "manual", no source message, and a content HMAC,
    // unlike manual stores.
    EXPECT_EQ(count(secrets(), "detected_pattern = 'manual' AND source_message_id IS NULL AND content_hmac IS NOT NULL"), 2);
    // The description, brace included, works as the retrieve key.
    EXPECT_EQ(retrieve_secret(backend(), "api}key", "me"), "sk-abc");

    // The same text again refers to the stored rows.
    auto again = process_incoming_text(backend(), "sk-abc", "msg-2", "me");
    ASSERT_EQ(again.refs.size(), 2u);
    EXPECT_EQ(again.refs[0].uuid, ref.uuid);
    EXPECT_EQ(again.refs[1].uuid, part);
    EXPECT_EQ(count(secrets()), 2);
    EXPECT_EQ(count(log(), "purpose = 'try_claim_secret already_claimed: api}key'"), 1);
    auto j = json::parse(again.to_json());
    EXPECT_EQ(json::to_compact(j["refs"].as_array()[0]).find(R"({"auto_decapsulate_actions":["tool"],"context_hint":null,"created_at":")"), 0u);

    // A bad regex in a later pattern fails after the earlier patterns stored.
    set_patterns(R"([{"regex":"pw-[0-9]+","description":"pw"},{"regex":"(","description":"bad \"one\""}])");
    // Patterns are compiled and applied one at a time, so the row for "pw" is already stored when
    // the second pattern fails. The error names the pattern's description with its quotes escaped.
    auto e = error_of([&] { process_incoming_text(backend(), "pw-1", "m", "me"); });
    EXPECT_TRUE(starts_with(e.display(), R"(internal: filter pattern regex compile (description="bad \"one\""): )"))
        << e.display();
    EXPECT_EQ(count(secrets(), "description = 'pw'"), 1);

    // Only empty matches: the empty text is claimed and placed at every boundary.
    set_patterns(R"([{"regex":"z*","description":"e"}])");
    // `z*` matches only the empty text: one empty secret is claimed and its placeholder goes at
    // each of the three boundaries of "ab".
    auto empty = process_incoming_text(backend(), "ab", "m", "me");
    ASSERT_EQ(empty.refs.size(), 1u);
    const std::string ph = "{SECRET:" + empty.refs[0].uuid + ":e}";
    EXPECT_EQ(empty.filtered_text, ph + "a" + ph + "b" + ph);

    // A null `patterns` member is a decode error naming the configuration id, not an empty
    // catalogue.
    set_patterns(R"(null)");
    EXPECT_TRUE(starts_with(error_of([&] { process_incoming_text(backend(), "x", "m", "me"); }).display(),
                            "internal: filter config patterns decode (config_id=global): "));
}

TEST_P(Secrets, OnlyNewSecretsCostAKeyDerivation) {
    rotate();
    set_patterns(R"([{"regex":"sk-[a-z]+","description":"k"}])");
    // Measures how many key derivations one call makes by comparing the global counter before and
    // after.
    auto derived_during = [&](const std::string& text) {
        const auto before = derivation_count();
        const auto out = process_incoming_text(backend(), text, "m", "me");
        return std::pair{derivation_count() - before, out};
    };
    auto [first_cost, first] = derived_during("sk-a sk-b sk-a");
    // "sk-a" occurs twice but is derived once, so two distinct texts cost two derivations.
    EXPECT_EQ(first_cost, 2u);
    // Both already stored, one new: one derivation, and the same answer for the known ones.
    auto [second_cost, second] = derived_during("sk-b sk-c sk-a");
    EXPECT_EQ(second_cost, 1u);
    // References follow first occurrence in the text. Known texts keep their UUID and creation
    // time, and only sk-c costs a derivation.
    ASSERT_EQ(second.refs.size(), 3u);
    EXPECT_EQ(second.refs[0].uuid, first.refs[1].uuid);
    EXPECT_EQ(second.refs[2].uuid, first.refs[0].uuid);
    EXPECT_EQ(second.refs[0].created_at.to_rfc3339(), first.refs[1].created_at.to_rfc3339());
    auto [third_cost, third] = derived_during("sk-a sk-b sk-c");
    EXPECT_EQ(third_cost, 0u);
    EXPECT_EQ(count(secrets()), 3);
    // Five already-claimed rows: two in the second call and three in the third. A repeat within
    // one call, as in the first, adds none; the three stored rows are one per distinct text.
    EXPECT_EQ(count(log(), "purpose = 'try_claim_secret already_claimed: k'"), 5);
    EXPECT_EQ(count(log(), "purpose = 'try_claim_secret stored: k'"), 3);
}

TEST_P(Secrets, ClaimInsertNamesItsConflictTarget) {
    // Any constraint other than the content HMAC's uniqueness fails the claim
    // with its own text instead of passing for an earlier claim.
    rotate();
    store_secret(backend(), "k", "manual value", "me");
    // A unique index on description collides with the manual row "k", making the claim insert hit
    // a different constraint from the HMAC one.
    exec("CREATE UNIQUE INDEX one_per_description ON " + secrets() + " (description)");
    set_patterns(R"([{"regex":"sk-[a-z]+","description":"k"}])");
    auto e = error_of([&] { process_incoming_text(backend(), "sk-a", "m", "me"); });
    EXPECT_EQ(e.kind(), SecretsError::Kind::Backend);
    EXPECT_TRUE(starts_with(e.display(), "backend: try_claim_secret insert: ")) << e.display();
    // The error text names the offending column, and no row was added.
    EXPECT_NE(e.display().find("description"), std::string::npos) << e.display();
    EXPECT_EQ(count(secrets()), 1);
}

TEST_P(Secrets, NewMasterKeyStoresAgain) {
    rotate();
    set_patterns(R"([{"regex":"sk-[a-z]+","description":"k"}])");
    const std::string first = process_incoming_text(backend(), "sk-a", "m", "me").refs[0].uuid;
    const std::string b = rotate();
    reencrypt_all(backend(), MasterKeyRef::software(b), "ops");
    // After rotating and re-encrypting, the earlier claim is not matched under the new key, so the
    // same text is stored again under a new UUID.
    const std::string second = process_incoming_text(backend(), "sk-a", "m", "me").refs[0].uuid;
    EXPECT_NE(first, second);
    EXPECT_EQ(count(secrets()), 2);
}

TEST_P(Secrets, ServiceStatistics) {
    // On an empty store every count is 0, the times are null and both flags are false.
    EXPECT_EQ(json::to_json(get_service_stats(backend())),
              R"({"total_secrets":0,"active_filters":0,"filter_matches_today":0,"last_filter_update":null,)"
              R"("encryption_enabled":false,"hardware_key_active":false,"last_rotation":null,"rotation_count":0})");
    const std::string a = rotate();
    store_secret(backend(), "k", "v", "me");
    set_patterns("[]");
    update_filter_config(backend(), json::decode<FilterUpdateRequest>(R"(["empty",{}])"), "me");
    auto s = get_service_stats(backend());
    EXPECT_TRUE(s.encryption_enabled);
    EXPECT_EQ(s.total_secrets, 1);
    EXPECT_EQ(s.active_filters, 1);
    EXPECT_EQ(s.filter_matches_today, 1);
    EXPECT_TRUE(s.last_filter_update);
    // The first rotation, which only creates a key, is not counted as a rotation and sets no
    // rotation time.
    EXPECT_EQ(s.rotation_count, 0);
    EXPECT_FALSE(s.last_rotation);

    const std::string b = rotate();
    // While two keys are active, encryption is reported as disabled. Re-encryption then restores
    // it and counts one rotation.
    EXPECT_FALSE(get_service_stats(backend()).encryption_enabled);
    reencrypt_all(backend(), MasterKeyRef::software(b), "ops");
    auto after = get_service_stats(backend());
    EXPECT_EQ(after.rotation_count, 1);
    ASSERT_TRUE(after.last_rotation);
    EXPECT_TRUE(after.encryption_enabled);

    // The parameter decapsulation entry point always fails here with the internal token and a
    // backend-specific text.
    auto dec = error_of([&] { decapsulate_secrets_in_parameters(backend(), "a", json::Value(), DecapsulationContext{}); });
    EXPECT_EQ(dec.token(), "secrets_internal");
    EXPECT_EQ(dec.display(), pg() ? "internal: decapsulate_secrets_in_parameters requires v0.6.2 pipeline orchestration"
                                  : "internal: v0.9.3 SQLite: pipeline orchestration deferred to v0.9.x.y; matches "
                                    "postgres v0.6.1-α5 stub behavior");
}

// Instantiates the Secrets tests for both backends.
ORVAN_BOTH_BACKENDS(Secrets);
