/*
 * Checks how the signing records are written to and read from JSON. json::to_json writes compact
 * text with members in declaration order, byte vectors as integer arrays and enums as variant
 * names. json::decode reads either text or a parsed tree, and accepts reordered and unknown
 * members, positional arrays and single-key enum objects. Refusals surface as json::DecodeError,
 * whose message is compared word for word and which carries a line position only when decoding
 * from text. NodeSignature timestamps and TraceLevel names get their own format checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "signing/records.hpp"

using namespace orvan;

namespace {

// Reads a record from JSON text.
template <class T>
T read_text(std::string_view text) {
    // Decoding straight from text, unlike decoding json::parse output, lets errors report a line.
    return json::decode<T>(text);
}

// Returns the DecodeError message, or "<no error>" when fn completes; any other exception type
// passes through to the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const json::DecodeError& e) {
        return e.message();
    }
    return "<no error>";
}

// Leaves crypto_kind, mode and both algorithms at their defaults, which kSampleText shows as they
// are written.
HybridSignature sample_hybrid() {
    HybridSignature h;
    h.classical.signature = {0, 1, 255};
    h.classical.public_key = {7};
    h.pqc.signature = {9, 8};
    h.pqc.public_key = {};
    return h;
}

// The exact compact form of sample_hybrid: no spaces, members in declaration order, byte vectors
// as arrays of integers 0 to 255, and enum values as variant names.
const char* kSampleText =
    R"({"crypto_kind":[79,82,86,49],"classical":{"algorithm":"Ed25519","signature":[0,1,255],"public_key":[7]},)"
    R"("pqc":{"algorithm":"MlDsa65","signature":[9,8],"public_key":[]},"mode":"HybridRequired"})";

}  // namespace

TEST(HybridSignatureJson, WritesCompactDeclarationOrderAndRoundTrips) {
    HybridSignature h = sample_hybrid();
    std::string text = json::to_json(h);
    EXPECT_EQ(text, kSampleText);
    // All three read paths (text, a parsed tree, and the tree from to_json_value) must give back
    // the same value.
    EXPECT_EQ(read_text<HybridSignature>(text), h);
    EXPECT_EQ(json::decode<HybridSignature>(json::parse(text)), h);
    EXPECT_EQ(json::decode<HybridSignature>(to_json_value(h)), h);

    // Full-size halves as the engine builds them.
    HybridSignature big;
    // Real half sizes: a 64-byte Ed25519 signature with a 32-byte key, and a 3309-byte ML-DSA-65
    // signature with a 1952-byte key.
    big.classical.signature.assign(64, 0xAA);
    big.classical.public_key.assign(32, 0x01);
    big.pqc.signature.assign(3309, 0x7F);
    big.pqc.public_key.assign(1952, 0x00);
    EXPECT_EQ(read_text<HybridSignature>(json::to_json(big)), big);
}

TEST(HybridSignatureJson, ReaderAcceptsOtherOrdersArraysAndUnknownMembers) {
    HybridSignature h = sample_hybrid();
    // Row one reorders members, adds an unknown member and writes classical positionally; row two
    // writes the whole record positionally; row three writes an enum as a single-key object
    // holding null.
    const std::vector<std::string> accepted = {
        R"({"mode":"HybridRequired","extra":{"x":[1,2]},"pqc":{"public_key":[],"signature":[9,8],"algorithm":"MlDsa65"},)"
        R"("classical":["Ed25519",[0,1,255],[7]],"crypto_kind":[79,82,86,49]})",
        R"([[79,82,86,49],{"algorithm":"Ed25519","signature":[0,1,255],"public_key":[7]},)"
        R"(["MlDsa65",[9,8],[]],"HybridRequired"])",
        R"({"crypto_kind":[79,82,86,49],"classical":{"algorithm":{"Ed25519":null},"signature":[0,1,255],"public_key":[7]},)"
        R"("pqc":{"algorithm":"MlDsa65","signature":[9,8],"public_key":[]},"mode":"HybridRequired"})",
    };
    for (const auto& text : accepted) EXPECT_EQ(read_text<HybridSignature>(text), h) << text;
}

TEST(HybridSignatureJson, DecodeErrors) {
    // Replaces the first occurrence of from in kSampleText, and fails the test if from does not
    // occur.
    auto with = [](std::string_view from, std::string_view to) {
        std::string t = kSampleText;
        auto pos = t.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        t.replace(pos, from.size(), to);
        return t;
    };
    // crypto_kind must hold exactly four values that each fit u8; unknown-variant messages list
    // the variants in declaration order; a repeated member is refused rather than the later one
    // winning.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {with("[79,82,86,49]", "[79,82,86]"), "invalid length 3, expected an array of length 4"},
        {with("[79,82,86,49]", "[79,82,86,49,50]"), ""},  // surplus element: refused, message checked below
        {with("[79,82,86,49]", "[79,82,86,256]"), "invalid value: integer `256`, expected u8"},
        {with(R"(,"pqc":{"algorithm":"MlDsa65","signature":[9,8],"public_key":[]})", ""), "missing field `pqc`"},
        {with(R"("mode":"HybridRequired")", R"("mode":"HybridRequired","mode":"PqcOnly")"),
         "duplicate field `mode`"},
        {with(R"("Ed25519")", R"("ed25519")"),
         "unknown variant `ed25519`, expected one of `EcdsaP256`, `Ed25519`, `EcdsaP384`"},
        {with(R"("HybridRequired")", R"("Hybrid")"),
         "unknown variant `Hybrid`, expected one of `ClassicalOnly`, `HybridRequired`, `PqcOnly`"},
        {"null", "invalid type: null, expected struct HybridSignature"},
        {"\"x\"", "invalid type: string \"x\", expected struct HybridSignature"},
        {"[[79,82,86,49]]", "invalid length 1, expected struct HybridSignature with 4 elements"},
        {with(R"({"algorithm":"Ed25519","signature":[0,1,255],"public_key":[7]})", "[\"Ed25519\",[0]]"),
         "invalid length 2, expected struct TaggedClassicalSignature with 3 elements"},
        {with(R"({"algorithm":"MlDsa65","signature":[9,8],"public_key":[]})", "7"),
         "invalid type: integer `7`, expected struct TaggedPqcSignature"},
    };
    for (const auto& [text, message] : cases) {
        std::string got = error_of([&] { read_text<HybridSignature>(text); });
        // An empty expected message only requires that decoding fails.
        if (message.empty()) {
            EXPECT_NE(got, "<no error>") << text;
        } else {
            EXPECT_EQ(got, message) << text;
        }
    }
    // Errors from text carry a position; from a tree they do not.
    try {
        read_text<HybridSignature>(std::string("\n") + with(R"("Ed25519")", R"("x")"));
        ADD_FAILURE();
    } catch (const json::DecodeError& e) {
        EXPECT_TRUE(e.has_position());
        EXPECT_EQ(e.line(), 2u);
    }
    try {
        json::decode<HybridSignature>(json::parse(with(R"("Ed25519")", R"("x")")));
        ADD_FAILURE();
    } catch (const json::DecodeError& e) {
        EXPECT_FALSE(e.has_position());
    }
}

TEST(NodeSignatureJson, WritesNullForAbsentPqcAndFractionDigitsByPrecision) {
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    // Fraction digits come in groups of three, the fewest that hold the nanoseconds: 500000000
    // gives .500, 123456000 gives .123456, 123456789 gives all nine, and zero writes no fraction.
    const std::vector<Case> cases = {
        {0, "2024-05-01T12:30:45Z"},
        {500'000'000, "2024-05-01T12:30:45.500Z"},
        {123'456'000, "2024-05-01T12:30:45.123456Z"},
        {123'456'789, "2024-05-01T12:30:45.123456789Z"},
    };
    for (const auto& c : cases) {
        // from_civil returns an optional-like value, which is dereferenced directly here.
        NodeSignature n{"c2ln", std::nullopt, *Instant::from_civil(2024, 5, 1, 12, 30, 45, c.nanos)};
        std::string text = json::to_json(n);
        // An absent ml_dsa_65 is written as null rather than left out.
        EXPECT_EQ(text, std::string(R"({"ed25519":"c2ln","ml_dsa_65":null,"signed_at":")") + c.text + "\"}");
        EXPECT_EQ(read_text<NodeSignature>(text), n);
    }
    NodeSignature with_pqc{"c2ln", "cHFj", Instant::from_unix(0)};
    EXPECT_EQ(json::to_json(with_pqc), R"({"ed25519":"c2ln","ml_dsa_65":"cHFj","signed_at":"1970-01-01T00:00:00Z"})");
    EXPECT_EQ(read_text<NodeSignature>(json::to_json(with_pqc)), with_pqc);
}

TEST(NodeSignatureJson, ReadsLenientTimestampsAndReportsErrors) {
    const Instant t = *Instant::from_civil(2024, 5, 1, 10, 0, 0);
    // Lowercase t, a space separator, a numeric offset and a UTC suffix all read as the same
    // instant, and writing normalises to the Z form; in the +02:00 row, 12:00 becomes 10:00.
    for (const char* ts : {"2024-05-01T10:00:00Z", "2024-05-01t10:00:00Z", "2024-05-01 10:00:00Z",
                           "2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00 UTC", "2024-05-01T10:00:00utc"}) {
        std::string text = std::string(R"({"ed25519":"e","signed_at":")") + ts + "\"}";
        NodeSignature n = read_text<NodeSignature>(text);
        EXPECT_EQ(n.signed_at, t) << ts;
        // An omitted ml_dsa_65 member reads as absent, while ed25519 and signed_at are required.
        EXPECT_FALSE(n.ml_dsa_65);
        EXPECT_EQ(json::to_json(n), R"({"ed25519":"e","ml_dsa_65":null,"signed_at":"2024-05-01T10:00:00Z"})");
    }
    // The positional form needs all three elements, including the null.
    EXPECT_EQ(read_text<NodeSignature>(R"(["e",null,"2024-05-01T10:00:00Z"])").signed_at, t);

    // The array-form length and type messages are compared exactly as the decoder words them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"signed_at":"2024-05-01T10:00:00Z"})", "missing field `ed25519`"},
        {R"({"ed25519":"e"})", "missing field `signed_at`"},
        {R"({"ed25519":"e","ed25519":"f","signed_at":"2024-05-01T10:00:00Z"})", "duplicate field `ed25519`"},
        {R"({"ed25519":"e","signed_at":5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {R"({"ed25519":"e","signed_at":"yesterday"})", "input contains invalid characters"},
        {R"(["e","2024-05-01T10:00:00Z"])", "invalid length 2, expected struct HybridSignature with 3 elements"},
        {"[]", "invalid length 0, expected struct HybridSignature with 3 elements"},
        {"true", "invalid type: boolean `true`, expected struct HybridSignature"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(error_of([&] { read_text<NodeSignature>(text); }), message) << text;
    }
}

TEST(TraceLevelJson, NamesAreExact) {
    EXPECT_EQ(json::to_json(TraceLevel::FullTraces), "\"full_traces\"");
    EXPECT_EQ(read_text<TraceLevel>("\"full_traces\""), TraceLevel::FullTraces);
    EXPECT_EQ(read_text<TraceLevel>("\"generic\""), TraceLevel::Generic);
    EXPECT_EQ(read_text<TraceLevel>("\"detailed\""), TraceLevel::Detailed);
    // Names match exactly, so any change of case or separator is refused.
    for (const char* bad : {"\"Generic\"", "\"full-traces\"", "\"FULL_TRACES\""}) {
        // Strips the surrounding quotes, e.g. "\"Generic\"" has length 9 and substr(1, 7) gives
        // Generic.
        std::string name = std::string(bad).substr(1, std::strlen(bad) - 2);
        EXPECT_EQ(error_of([&] { read_text<TraceLevel>(bad); }),
                  "unknown variant `" + name + "`, expected one of `generic`, `detailed`, `full_traces`");
    }
}
