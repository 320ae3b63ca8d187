// Trace signature verification per schema version, with traces signed
// independently (tests/tools/gen_verify_vectors.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/codec.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "crypto/ed25519.hpp"
#include "verify/trace.hpp"

using namespace orvan;
using namespace orvan::verify;
using json::Value;

namespace {

// Read in binary mode so that the bytes inside trace_json reach the parser unchanged.
Value vectors() {
    std::ifstream f(std::string(ORVAN_SOURCE_DIR) + "/tests/data/verify/trace_vectors.json", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return json::parse(ss.str());
}

// Finds a vector by its "name" member. If none matches, it records a failure and returns a static
// null Value.
const Value& vector_named(const Value& all, std::string_view name) {
    for (const auto& v : all.as_array())
        if (v["name"].as_string() == name) return v;
    ADD_FAILURE() << "no vector " << name;
    static Value none;
    return none;
}

// Copies the decoded key into a zero-filled 32-byte array, so a shorter decoded key leaves
// trailing zero bytes.
std::array<std::uint8_t, 32> key_of(const Value& v) {
    auto raw = base64_decode(v["public_key_b64"].as_string()).value();
    std::array<std::uint8_t, 32> k{};
    std::copy(raw.begin(), raw.end(), k.begin());
    return k;
}

// Every vector carries its trace as JSON text, which is decoded through the same path that ingest
// uses.
ingest::CompleteTrace trace_of(const Value& v) { return ingest::complete_trace_from_json(v["trace_json"].as_string()); }

}  // namespace

// Each vector states "ok" or the error token it must yield. Any other result fails the test.
TEST(TraceVerify, IndependentVectors) {
    Value all = vectors();
    // Checks that the vector file was read and is not cut short.
    ASSERT_GE(all.as_array().size(), 15u);
    for (const auto& v : all.as_array()) {
        SCOPED_TRACE(v["name"].as_string());
        auto key = key_of(v);
        auto err = verify_trace_signature(trace_of(v), key);
        const std::string& expect = v["expect"].as_string();
        if (expect == "ok")
            EXPECT_FALSE(err.has_value()) << err->to_string();
        else
            EXPECT_EQ(err ? err->token() : "ok", expect) << (err ? err->to_string() : "");
    }
}

// The small-order vector verifies under the permissive rule, so only the
// strict rule refuses it.
TEST(TraceVerify, SmallOrderKeyNeedsStrictRule) {
    // This vector's signature passes the plain Ed25519 check over its signed bytes. The trace
    // verifier must still refuse it with a signature mismatch.
    Value all = vectors();
    const Value& v = vector_named(all, "small_order_key_rejected");
    auto key = key_of(v);
    auto sig = base64_decode(trace_of(v).signature).value();
    auto permissive = crypto::ed25519_verify(key, crypto::bytes_of(v["signed_bytes"].as_string()), sig);
    // ok() means the check ran without an input error, and value() is whether the signature
    // matched.
    ASSERT_TRUE(permissive.ok());
    EXPECT_TRUE(permissive.value());
    auto err = verify_trace_signature(trace_of(v), key);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), VerifyError::Kind::SignatureMismatch);
}

TEST(TraceVerify, ErrorTextsAndTokens) {
    Value all = vectors();
    struct Case { const char* vec; const char* display; };
    const Case cases[] = {
        {"sig_63_bytes", "invalid signature encoding: expected 64-byte signature, got 63"},
        {"sig_65_bytes", "invalid signature encoding: expected 64-byte signature, got 65"},
        {"unsupported_version", "unsupported schema version for verify dispatch: 2.8.0"},
        {"v279_signed_9field_mismatch", "signature mismatch"},
    };
    // Each vector must fail, and its display text must match exactly.
    for (const auto& c : cases) {
        const Value& v = vector_named(all, c.vec);
        auto err = verify_trace_signature(trace_of(v), key_of(v));
        ASSERT_TRUE(err.has_value()) << c.vec;
        EXPECT_EQ(err->to_string(), c.display);
    }
    // This vector has both an unsupported version and a malformed signature. The result is
    // InvalidSignature, so the signature encoding is checked before version dispatch.
    const Value& bad = vector_named(all, "unsupported_version_bad_sig");
    auto err = verify_trace_signature(trace_of(bad), key_of(bad));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind(), VerifyError::Kind::InvalidSignature);
    EXPECT_EQ(err->to_string().rfind("invalid signature encoding: Invalid ", 0), 0u) << err->to_string();

    const char* tokens[] = {"verify_signature_mismatch", "verify_canonicalization_internal", "verify_unknown_key",
                            "verify_invalid_signature", "verify_internal", "verify_unsupported_schema_version"};
    // The error kinds, taken in numeric order 0 to 5, map to the tokens in this array's order.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(verify_error_token(static_cast<VerifyError::Kind>(i)), tokens[i]);
    EXPECT_EQ(VerifyError::canonicalization("x").to_string(), "canonicalization byte-equivalence violated: x");
    EXPECT_EQ(VerifyError::internal("x").to_string(), "internal: x");
}

TEST(TraceVerify, CanonicalMatchEventPerFormSelection) {
    Value all = vectors();
    events::CaptureSink sink;
    // Runs four traces. The 63-byte signature and the unsupported version fail before any
    // canonical form is chosen, so they emit no match event.
    for (const char* name : {"v270_ok", "v279_signed_9field_mismatch", "sig_63_bytes", "unsupported_version"}) {
        const Value& v = vector_named(all, name);
        (void)verify_trace_signature(trace_of(v), key_of(v));
    }
    auto evs = sink.with_message("federation_canonical_match_total");
    // One Info event comes from each trace that reached form selection, in call order.
    ASSERT_EQ(evs.size(), 2u);  // the two checks that selected a form
    EXPECT_EQ(evs[0].level, events::Level::Info);
    EXPECT_EQ(evs[0].target, "federation_canonical_match");
    // The event has exactly two fields, wire and trace_id, with wire first.
    ASSERT_EQ(evs[0].fields.size(), 2u);
    EXPECT_EQ(evs[0].fields[0].name, "wire");
    EXPECT_EQ(evs[0].field("wire"), "2.7.0");
    EXPECT_EQ(evs[0].field("trace_id"), "trace-2.7.0");
    EXPECT_EQ(evs[1].field("wire"), "2.7.9");
}

TEST(TraceVerify, WithLookup) {
    Value all = vectors();
    const Value& good = vector_named(all, "legacy_absent_version_ok");
    const Value& bad_sig = vector_named(all, "unsupported_version_bad_sig");
    auto key = key_of(good);
    // Knows one key id, fails for "broken", and returns an empty optional for any other id.
    TraceKeyLookup lookup = [&](std::string_view id) -> TraceKeyLookupResult {
        if (id == "agent-key-1") return std::optional<std::array<std::uint8_t, 32>>(key);
        if (id == "broken") return std::string("backend: gone");
        return std::optional<std::array<std::uint8_t, 32>>{};
    };
    // With the key found by id, the legacy vector verifies with no error.
    EXPECT_FALSE(verify_trace_with_lookup(trace_of(good), lookup).has_value());
    // The trace has no version member, so the decoder fills in "2.7.legacy".
    EXPECT_EQ(trace_of(good).trace_schema_version, "2.7.legacy");

    events::CaptureSink sink;
    auto t = trace_of(bad_sig);
    // This trace also has a malformed signature, but the lookup runs first, so the unknown key is
    // reported instead.
    t.signature_key_id = "nobody";  // unknown key wins over a malformed signature
    auto err = verify_trace_with_lookup(t, lookup);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->token(), "verify_unknown_key");
    EXPECT_EQ(err->to_string(), "unknown signing key id: nobody");
    // A rejection through the lookup path also logs a Warn event with the error text and its kind
    // token.
    auto ev = sink.find("verify_trace rejected");
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->level, events::Level::Warn);
    EXPECT_EQ(ev->field("error"), "unknown signing key id: nobody");
    EXPECT_EQ(ev->field("kind"), "verify_unknown_key");

    // From JSON text: decode failures are reported apart, with their position.
    auto res = verify_trace_from_json(good["trace_json"].as_string(), lookup);
    // On success from JSON text, the result is the trace's schema version string.
    ASSERT_TRUE(std::holds_alternative<std::string>(res));
    EXPECT_EQ(std::get<std::string>(res), "2.7.legacy");
    // trace_id is given as a number. This is reported as a decode failure carrying a line and
    // column, not as a verification error.
    res = verify_trace_from_json("{\"trace_id\": 1}", lookup);
    ASSERT_TRUE(std::holds_alternative<TraceDecodeFailure>(res));
    EXPECT_EQ(std::get<TraceDecodeFailure>(res).message,
              "CompleteTrace JSON decode: invalid type: integer `1`, expected a string at line 1 column 14");

    // A lookup that fails is reported as invalid signature encoding, with the backend's text
    // appended.
    t.signature_key_id = "broken";
    err = verify_trace_with_lookup(t, lookup);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->to_string(), "invalid signature encoding: key lookup failed: backend: gone");
}
