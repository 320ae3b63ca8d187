// Hybrid verification: policy parsing, the policy matrix, input checks and
// signatures produced independently (tests/tools/gen_verify_vectors.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/json.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/mldsa65.hpp"
#include "core/codec.hpp"
#include "core/events.hpp"
#include "verify/hybrid.hpp"

using namespace orvan;
using namespace orvan::verify;

namespace {


// Builds a byte vector from the characters of `s`, so test messages can be written as string
// literals.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads the whole file as raw bytes. An unopenable file yields an empty string, which then fails
// to parse as JSON.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Decodes base64 and unwraps the result, so invalid input throws instead of returning an error. It
// is only used on encodings that the tests themselves trust.
Bytes unb64(std::string_view s) { return base64_decode(s).value(); }

// Returns the error held by a result. On a success it records a test failure and hands back a
// static placeholder, so the caller can keep reading fields without touching the wrong variant.
const HybridVerifyError& err_of(const HybridResult& r) {
    static HybridVerifyError none = HybridVerifyError::crypto("(no error)");
    if (auto* e = std::get_if<HybridVerifyError>(&r)) return *e;
    ADD_FAILURE() << "expected an error, got outcome " << std::get<HybridOutcome>(r).wire_name();
    return none;
}

// Mirror of err_of for successful outcomes. A default-constructed static outcome stands in when
// the result is an error.
const HybridOutcome& ok_of(const HybridResult& r) {
    static HybridOutcome none{};
    if (auto* o = std::get_if<HybridOutcome>(&r)) return *o;
    ADD_FAILURE() << "expected success, got " << std::get<HybridVerifyError>(r).to_string();
    return none;
}

// Keys and signatures made with the engine's own crypto layer.
struct Signed {
    // The signed message plus base64 strings of each signature and public key. These are exactly
    // the text forms that verify_hybrid_bytes takes.
    Bytes msg;
    std::string ed_sig, ed_key, pq_sig, pq_key;
};

// Both key pairs come from fixed seeds (every Ed25519 seed byte is 3, every ML-DSA-65 seed byte is
// 5), so the fixture is the same on every run.
Signed make_signed(std::string_view message) {
    Signed s;
    s.msg = bytes(message);
    crypto::Ed25519Seed seed{};
    seed.fill(3);
    auto sig = crypto::ed25519_sign(seed, s.msg);
    auto pk = crypto::ed25519_public_from_seed(seed);
    s.ed_sig = base64_encode(sig);
    s.ed_key = base64_encode(pk);
    Bytes pqseed(32, 5);
    auto kp = crypto::mldsa65_keypair_from_seed(pqseed);
    // The ML-DSA-65 signature covers the message followed by the Ed25519 signature, not the
    // message alone. A PQ signature made over just the message must therefore fail.
    Bytes m = s.msg;
    m.insert(m.end(), sig.begin(), sig.end());
    s.pq_sig = base64_encode(kp.value().sign(m));
    s.pq_key = base64_encode(kp.value().public_key());
    return s;
}

// Built once on first use and shared by every test, since ML-DSA key generation and signing are
// not free.
const Signed& fixture() {
    static Signed s = make_signed("{\"a\":1}");
    return s;
}

// Dereferences without checking, so it may only be given values that duration_from_secs_f64
// accepts: non-negative, finite and in range.
Duration secs(double v) { return *duration_from_secs_f64(v); }

}  // namespace

TEST(HybridPolicy, Parsing) {
    // Strict takes no window, so even a negative window is ignored rather than refused.
    EXPECT_EQ(std::get<HybridPolicy>(parse_hybrid_policy("strict", -5.0)), HybridPolicy::strict());
    EXPECT_EQ(std::get<HybridPolicy>(parse_hybrid_policy("ed25519_fallback", std::nullopt)),
              HybridPolicy::ed25519_fallback());
    EXPECT_EQ(std::get<HybridPolicy>(parse_hybrid_policy("soft_freshness", 300)),
              HybridPolicy::soft_freshness(Duration{300, 0}));
    // Negative zero passes the non-negative check and becomes a zero window.
    EXPECT_EQ(std::get<HybridPolicy>(parse_hybrid_policy("soft_freshness", -0.0)),
              HybridPolicy::soft_freshness(Duration{0, 0}));
    // 1.5 seconds splits into 1 whole second and 500'000'000 nanoseconds.
    EXPECT_EQ(std::get<HybridPolicy>(parse_hybrid_policy("soft_freshness", 1.5)),
              HybridPolicy::soft_freshness(Duration{1, 500'000'000}));

    struct Bad { const char* name; std::optional<double> w; const char* msg; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Bad bad[] = {
        {"soft_freshness", std::nullopt, "soft_freshness policy requires soft_freshness_window_seconds"},
        {"soft_freshness", nan, "soft_freshness_window_seconds must be a non-negative finite float"},
        {"soft_freshness", inf, "soft_freshness_window_seconds must be a non-negative finite float"},
        {"soft_freshness", -1.0, "soft_freshness_window_seconds must be a non-negative finite float"},
        {"STRICT", std::nullopt,
         "unknown policy \"STRICT\" (expected strict / ed25519_fallback / soft_freshness)"},
        {"a\"b\\c\n", std::nullopt,
         "unknown policy \"a\\\"b\\\\c\\n\" (expected strict / ed25519_fallback / soft_freshness)"},
    };
    // Every bad input must give the string alternative with its exact message. In the last case
    // the quote, backslash and newline of the unknown name are shown escaped inside the message.
    for (const auto& b : bad) {
        auto r = parse_hybrid_policy(b.name, b.w);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << b.name;
        EXPECT_EQ(std::get<std::string>(r), b.msg);
    }
    // A window that cannot be held as a duration is refused.
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_hybrid_policy("soft_freshness", 1.8446744073709552e19)));
}

TEST(HybridPolicy, DurationRoundingAndDisplay) {
    // Conversion rounds to the nearest nanosecond, so 299.999 lands exactly on 299 s plus 999 ms.
    EXPECT_EQ(secs(299.999), (Duration{299, 999'000'000}));
    // 1e-10 s is 0.1 ns, which rounds down to zero instead of being refused.
    EXPECT_EQ(secs(1e-10), (Duration{0, 0}));
    // Exact ties (dyadic fractions) round to even nanoseconds.
    EXPECT_EQ(secs(1.0 / 1024), (Duration{0, 976'562}));    // 976562.5 ns
    EXPECT_EQ(secs(3.0 / 1024), (Duration{0, 2'929'688}));  // 2929687.5 ns
    EXPECT_EQ(secs(0x1p-30), (Duration{0, 1}));             // 0.93 ns
    // Negative seconds are refused. Negative zero on the next line is not.
    EXPECT_FALSE(duration_from_secs_f64(-1).has_value());
    EXPECT_TRUE(duration_from_secs_f64(-0.0).has_value());
    // A row age that is NaN or absent gives no age at all instead of an error. The policy then
    // decides what a missing age means.
    EXPECT_FALSE(row_age_from_secs_f64(std::numeric_limits<double>::quiet_NaN()).has_value());
    EXPECT_FALSE(row_age_from_secs_f64(std::nullopt).has_value());

    // Whole seconds print as seconds and fractional seconds keep their decimals. Amounts below a
    // second switch to ms, µs or ns, and zero prints as "0ns".
    EXPECT_EQ(format_duration({300, 0}), "300s");
    EXPECT_EQ(format_duration({299, 999'000'000}), "299.999s");
    EXPECT_EQ(format_duration({0, 1'500'000}), "1.5ms");
    EXPECT_EQ(format_duration({0, 250'000}), "250\xc2\xb5s");
    EXPECT_EQ(format_duration({0, 7}), "7ns");
    EXPECT_EQ(format_duration({0, 0}), "0ns");
}

TEST(HybridVerify, PendingPolicyMatrix) {
    const auto& s = fixture();
    const auto strict = HybridPolicy::strict();
    const auto soft = HybridPolicy::soft_freshness({300, 0});
    const auto fallback = HybridPolicy::ed25519_fallback();
    // Sends no PQ signature and no PQ key, so every call checks a hybrid-pending row. An empty
    // `sig` means the fixture's valid Ed25519 signature.
    auto run = [&](const HybridPolicy& p, std::optional<Duration> age, std::string sig = {}) {
        return verify_hybrid_bytes(s.msg, sig.empty() ? s.ed_sig : sig, std::nullopt, s.ed_key,
                                   std::nullopt, p, age);
    };

    // Strict refuses a pending row outright, even with a valid Ed25519 signature and no age given.
    auto e = err_of(run(strict, std::nullopt));
    EXPECT_EQ(e.token(), "verify_hybrid_pending_rejected");
    EXPECT_EQ(e.to_string(), "hybrid-pending row rejected by Strict policy");

    // The fallback outcome does not carry the row age, even when one was supplied.
    auto o = ok_of(run(fallback, secs(5)));
    EXPECT_EQ(o.wire_name(), "ed25519_fallback");
    EXPECT_FALSE(o.row_age.has_value());

    // Under soft freshness an age below the window is accepted and reported back on the outcome.
    o = ok_of(run(soft, secs(299.999)));
    EXPECT_EQ(o.wire_name(), "ed25519_hybrid_pending");
    EXPECT_EQ(o.row_age, secs(299.999));

    // An age equal to the window already counts as expired, so the test is strictly less-than: 300
    // s is not under a 300 s window.
    e = err_of(run(soft, secs(300)));
    EXPECT_EQ(e.token(), "verify_hybrid_soft_freshness_expired");
    EXPECT_EQ(e.to_string(), "hybrid-pending row rejected by SoftFreshness (row_age Some(300s), window 300s)");
    // A missing age fails soft freshness and is shown as None in the text.
    e = err_of(run(soft, std::nullopt));
    EXPECT_EQ(e.to_string(), "hybrid-pending row rejected by SoftFreshness (row_age None, window 300s)");
    // With a zero window even age zero expires, because 0 is not less than 0.
    e = err_of(run(HybridPolicy::soft_freshness({0, 0}), secs(0)));
    EXPECT_EQ(e.token(), "verify_hybrid_soft_freshness_expired");

    // A wrong Ed25519 signature fails before any policy is applied.
    Bytes other = bytes("other");
    // The fixture seed signs a different message, so the signature is well formed and the right
    // length but does not match `s.msg`.
    crypto::Ed25519Seed seed{};
    seed.fill(3);
    std::string wrong = base64_encode(crypto::ed25519_sign(seed, other));
    // For each of the three policies the signature check runs first, so every one of them yields
    // the same crypto error.
    for (const auto& p : {strict, soft, fallback}) {
        e = err_of(run(p, secs(1), wrong));
        EXPECT_EQ(e.token(), "verify_hybrid_crypto");
        EXPECT_EQ(e.to_string(), "crypto: ed25519 signature mismatch");
    }
}

// A complete pair verifies as hybrid_verified under every policy and with or without an age. The
// age only matters for pending rows and is not reported here.
TEST(HybridVerify, CompleteSignatureUnderEveryPolicy) {
    const auto& s = fixture();
    for (const auto& p : {HybridPolicy::strict(), HybridPolicy::soft_freshness({0, 0}),
                          HybridPolicy::ed25519_fallback()}) {
        for (auto age : {std::optional<Duration>{}, std::optional<Duration>{Duration{1000, 0}}}) {
            auto o = ok_of(verify_hybrid_bytes(s.msg, s.ed_sig, s.pq_sig, s.ed_key, s.pq_key, p, age));
            EXPECT_EQ(o.wire_name(), "hybrid_verified");
            EXPECT_FALSE(o.row_age.has_value());
        }
    }
    // Ed25519Fallback never excuses a bad ML-DSA-65 half.
    Bytes pq = unb64(s.pq_sig);
    // Flips one bit deep inside the ML-DSA-65 signature. The length stays valid, so the failure
    // comes from verification rather than from input checks.
    pq[100] ^= 1;
    auto e = err_of(verify_hybrid_bytes(s.msg, s.ed_sig, base64_encode(pq), s.ed_key, s.pq_key,
                                        HybridPolicy::ed25519_fallback(), std::nullopt));
    EXPECT_EQ(e.token(), "verify_hybrid_crypto");
    // rfind(prefix, 0) == 0 is a prefix test. Either of two texts from the ML-DSA layer is
    // accepted.
    EXPECT_EQ(e.text().rfind("PQC signature verification failed: MlDsa65", 0) == 0 ||
                  e.text().rfind("Invalid signature: ML-DSA-65", 0) == 0,
              true)
        << e.to_string();
    // Bad classical half with a complete pair: the classical failure text.
    Bytes ed = unb64(s.ed_sig);
    // Flips a bit in the first byte of the Ed25519 signature while the ML-DSA-65 half stays valid.
    // The error must name the classical half.
    ed[0] ^= 1;
    e = err_of(verify_hybrid_bytes(s.msg, base64_encode(ed), s.pq_sig, s.ed_key, s.pq_key,
                                   HybridPolicy::strict(), std::nullopt));
    EXPECT_EQ(e.to_string(), "crypto: Classical signature verification failed: Ed25519");
}

TEST(HybridVerify, InputChecksInOrder) {
    const auto& s = fixture();
    const auto p = HybridPolicy::strict();
    // Mismatch wins even when everything else is malformed.
    for (auto [sig, key] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"x", std::nullopt},
                            {std::nullopt, "x"}}) {
        // The Ed25519 signature and key are "!!", which is not valid base64. Getting the pairing
        // error proves that the PQ pairing check runs before any decoding.
        auto e = err_of(verify_hybrid_bytes(s.msg, "!!", sig, "!!", key, p, std::nullopt));
        EXPECT_EQ(e.token(), "verify_hybrid_pqc_fields_mismatch");
        EXPECT_EQ(e.to_string(), "PQC signature without pubkey (or vice versa) \xe2\x80\x94 both required");
    }

    // A 64-byte signature encodes to 88 characters that end in two '=' padding characters. Cutting
    // at the first '=' leaves the unpadded form.
    std::string nopad = s.ed_sig.substr(0, s.ed_sig.find('='));
    std::string urlsafe = s.ed_sig;
    // Swaps to the URL-safe alphabet. Only the standard alphabet may be accepted.
    for (auto& c : urlsafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    Bytes ed = unb64(s.ed_sig);
    struct Case { std::string sig, key; const char* token; const char* field; };
    const Case cases[] = {
        {nopad, s.ed_key, "verify_hybrid_base64", "ed25519_sig"},
        {"@@@@", s.ed_key, "verify_hybrid_base64", "ed25519_sig"},
        {base64_encode(Bytes(ed.begin(), ed.begin() + 63)), s.ed_key, "verify_hybrid_invalid_length",
         "ed25519_sig"},
        {s.ed_sig, s.ed_key + " ", "verify_hybrid_base64", "ed25519_pubkey"},
        {s.ed_sig, base64_encode(Bytes(31, 1)), "verify_hybrid_invalid_length", "ed25519_pubkey"},
    };
    for (const auto& c : cases) {
        auto e = err_of(verify_hybrid_bytes(s.msg, c.sig, std::nullopt, c.key, std::nullopt, p, std::nullopt));
        EXPECT_EQ(e.token(), c.token) << c.sig;
        EXPECT_EQ(e.field(), c.field);
    }
    // The swap only changes anything when the encoding contains '+' or '/'. Otherwise the strings
    // are equal and this check is skipped.
    if (urlsafe != s.ed_sig) {
        auto e = err_of(verify_hybrid_bytes(s.msg, urlsafe, std::nullopt, s.ed_key, std::nullopt, p, std::nullopt));
        EXPECT_EQ(e.token(), "verify_hybrid_base64");
    }
    // The 63-byte case spelled out: the text gives both the found and the expected length.
    auto e = err_of(verify_hybrid_bytes(s.msg, base64_encode(Bytes(ed.begin(), ed.begin() + 63)),
                                        std::nullopt, s.ed_key, std::nullopt, p, std::nullopt));
    EXPECT_EQ(e.to_string(), "invalid length for ed25519_sig: got 63, expected 64");

    // ML-DSA-65 members: lengths checked before any arithmetic.
    e = err_of(verify_hybrid_bytes(s.msg, s.ed_sig, base64_encode(Bytes(10, 0)), s.ed_key, s.pq_key, p,
                                   std::nullopt));
    // 3309 and 1952 are the ML-DSA-65 signature and public key sizes. A wrong length is reported
    // before any verification work is done.
    EXPECT_EQ(e.to_string(), "invalid length for ml_dsa_65_sig: got 10, expected 3309");
    e = err_of(verify_hybrid_bytes(s.msg, s.ed_sig, s.pq_sig, s.ed_key, base64_encode(Bytes(1951, 0)), p,
                                   std::nullopt));
    EXPECT_EQ(e.to_string(), "invalid length for ml_dsa_65_pubkey: got 1951, expected 1952");

    // A key that does not decode to a point is reported with the "ed25519: " prefix when pending.
    Bytes bad_key(32, 0);
    // A zero-filled 32-byte key, with only the first byte changed, whose bytes do not decode to a
    // curve point.
    bad_key[0] = 2;  // y = 2 has no x on the curve
    e = err_of(verify_hybrid_bytes(s.msg, s.ed_sig, std::nullopt, base64_encode(bad_key), std::nullopt, p,
                                   std::nullopt));
    EXPECT_EQ(e.token(), "verify_hybrid_crypto");
    // Even under Strict, a pending row with a key that is not a point fails in the Ed25519 step,
    // before the policy is applied.
    EXPECT_EQ(e.text().rfind("ed25519: Invalid public key: ", 0), 0u) << e.to_string();
}

// Vectors produced outside this code base check that signatures agree with the independent
// generator, not only with the engine's own signer.
TEST(HybridVerify, IndependentVectors) {
    const json::Value v =
        json::parse(read_file(std::string(ORVAN_SOURCE_DIR) + "/tests/data/verify/hybrid_vectors.json"));
    auto str = [&](const char* k) { return std::string(v.find(k)->as_string()); };
    Bytes msg = unb64(str("message_b64"));
    const auto strict = HybridPolicy::strict();

    auto o = ok_of(verify_hybrid_bytes(msg, str("ed25519_sig_b64"), str("ml_dsa_65_sig_b64"),
                                       str("ed25519_pubkey_b64"), str("ml_dsa_65_pubkey_b64"), strict, std::nullopt));
    EXPECT_EQ(o.wire_name(), "hybrid_verified");

    // Neither variant signs the message followed by the Ed25519 signature, which is what
    // make_signed shows is required, so both must fail.
    for (const char* bad : {"ml_dsa_65_sig_over_message_only_b64", "ml_dsa_65_sig_with_context_b64"}) {
        auto e = err_of(verify_hybrid_bytes(msg, str("ed25519_sig_b64"), str(bad), str("ed25519_pubkey_b64"),
                                            str("ml_dsa_65_pubkey_b64"), strict, std::nullopt));
        EXPECT_EQ(e.to_string(), "crypto: PQC signature verification failed: MlDsa65") << bad;
    }
    // Empty canonical bytes are a valid message.
    o = ok_of(verify_hybrid_bytes({}, str("empty_message_ed25519_sig_b64"), str("empty_message_ml_dsa_65_sig_b64"),
                                  str("ed25519_pubkey_b64"), str("ml_dsa_65_pubkey_b64"), strict, std::nullopt));
    EXPECT_EQ(o.wire_name(), "hybrid_verified");
}

TEST(HybridVerify, ViaDirectory) {
    const auto& s = fixture();
    DirectoryKeys pending{s.ed_key, std::nullopt};
    DirectoryKeys complete{s.ed_key, s.pq_key};
    // Lookup returns keys for a known id, an error string for a failing backend, and an empty
    // optional for an unknown id.
    DirectoryKeyLookup lookup = [&](std::string_view id) -> DirectoryKeyLookupResult {
        if (id == "pending") return std::optional<DirectoryKeys>(pending);
        if (id == "complete") return std::optional<DirectoryKeys>(complete);
        if (id == "broken") return std::string("backend: connection refused");
        return std::optional<DirectoryKeys>{};
    };
    const auto p = HybridPolicy::ed25519_fallback();

    // The signature "!!" is never decoded because an unknown key id is rejected first.
    auto e = err_of(verify_hybrid_via_directory(lookup, s.msg, "nobody", "!!", std::nullopt, p, std::nullopt));
    EXPECT_EQ(e.to_string(), "crypto: verify_unknown_key");
    // The host token comes from the error text, so it differs from the error's own kind token
    // (verify_hybrid_crypto, checked below).
    EXPECT_EQ(host_token_for(e), "verify_unknown_key");
    {
        // The sink captures only the events emitted while it is in scope.
        events::CaptureSink sink;
        emit_hybrid_rejected(e, true);
        auto ev = sink.find("verify_hybrid_via_directory rejected");
        ASSERT_TRUE(ev.has_value());
        EXPECT_EQ(ev->field("error"), "crypto: verify_unknown_key");
        EXPECT_EQ(ev->field("kind"), "verify_hybrid_crypto");
    }

    // A backend failure is wrapped under a directory-lookup prefix, and its host token stays the
    // generic crypto one.
    e = err_of(verify_hybrid_via_directory(lookup, s.msg, "broken", s.ed_sig, std::nullopt, p, std::nullopt));
    EXPECT_EQ(e.to_string(), "crypto: federation directory lookup: backend: connection refused");
    EXPECT_EQ(host_token_for(e), "verify_hybrid_crypto");

    // A row without a PQ key is a pending row, so the fallback policy accepts the Ed25519
    // signature alone.
    EXPECT_EQ(ok_of(verify_hybrid_via_directory(lookup, s.msg, "pending", s.ed_sig, std::nullopt, p, std::nullopt))
                  .wire_name(),
              "ed25519_fallback");
    EXPECT_EQ(ok_of(verify_hybrid_via_directory(lookup, s.msg, "complete", s.ed_sig, s.pq_sig, p, std::nullopt))
                  .wire_name(),
              "hybrid_verified");
    // Completed row checked without a PQC signature, and the reverse.
    EXPECT_EQ(err_of(verify_hybrid_via_directory(lookup, s.msg, "complete", s.ed_sig, std::nullopt, p, std::nullopt))
                  .token(),
              "verify_hybrid_pqc_fields_mismatch");
    // A PQ signature given for a row that has no PQ key is the other half of the same pairing
    // rule.
    EXPECT_EQ(err_of(verify_hybrid_via_directory(lookup, s.msg, "pending", s.ed_sig, s.pq_sig, p, std::nullopt))
                  .token(),
              "verify_hybrid_pqc_fields_mismatch");
}
