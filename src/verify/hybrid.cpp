/*
 * Checks hybrid Ed25519 and ML-DSA-65 signatures over canonical bytes and decides the outcome from
 * a policy. When only the Ed25519 half is present, the row is accepted or rejected by the policy:
 * strict, Ed25519 fallback, or soft freshness bounded by the row's age. The public keys come
 * either from the caller or from a directory lookup by key id. HybridVerifyError records the
 * failure kind and its details, and maps the kind to a token and a message. A policy's freshness
 * window is parsed from a float number of seconds into a Duration that rounds to the nearest
 * nanosecond.
 */
#include "verify/hybrid.hpp"

#include <cmath>
#include <cstring>

#include "crypto/ed25519.hpp"
#include "crypto/mldsa65.hpp"
#include "core/codec.hpp"
#include "core/events.hpp"

namespace orvan::verify {

namespace {

// Decoded signatures and keys must have exactly these byte lengths, or verification stops with an
// invalid-length error before any cryptographic check runs.
constexpr std::size_t kEd25519SigBytes = 64;
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kMlDsaSigBytes = 3309;
constexpr std::size_t kMlDsaKeyBytes = 1952;

// Indexed by the numeric value of HybridVerifyError::Kind, so these entries must stay in the
// enum's order.
constexpr std::string_view kTokens[] = {
    "verify_hybrid_pending_rejected", "verify_hybrid_soft_freshness_expired",
    "verify_hybrid_pqc_fields_mismatch", "verify_hybrid_base64",
    "verify_hybrid_invalid_length", "verify_hybrid_crypto",
};

// Escapes a text the way a debug rendering of a string does: in double
// quotes, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Decimal of `whole` plus `frac` / 10^digits, trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t frac, int digits) {
    // decimal(1, 5, 3) pads the fraction to "005" and gives "1.005". decimal(2, 500000, 6) trims
    // the fraction to "5" and gives "2.5".
    std::string s = std::to_string(whole);
    if (frac != 0) {
        std::string f = std::to_string(frac);
        // Needs frac < 10^digits, so that the padding length is not negative.
        f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        s += '.';
        s += f;
    }
    return s;
}

// Decodes one base64 input or returns the matching error.
std::optional<HybridVerifyError> decode_field(std::string_view text, const char* field,
                                              std::size_t expected, std::vector<std::uint8_t>& out) {
    auto r = base64_decode(text);
    if (!r.ok()) return HybridVerifyError::base64(field, r.error());
    out = std::move(r).value();
    if (out.size() != expected) return HybridVerifyError::invalid_length(field, out.size(), expected);
    return std::nullopt;
}

}  // namespace

double Duration::as_secs_f64() const noexcept {
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

std::string format_duration(const Duration& d) {
    // The largest unit that fits is chosen: {1 s, 500000000 ns} gives "1.5s", and {0 s, 2500000
    // ns} gives "2.5ms".
    if (d.secs > 0) return decimal(d.secs, d.nanos, 9) + "s";
    if (d.nanos >= 1'000'000) return decimal(d.nanos / 1'000'000, d.nanos % 1'000'000, 6) + "ms";
    if (d.nanos >= 1'000) return decimal(d.nanos / 1'000, d.nanos % 1'000, 3) + "\xc2\xb5s";
    return std::to_string(d.nanos) + "ns";
}

std::optional<Duration> duration_from_secs_f64(double v) noexcept {
    // NaN, infinities and negative values have no duration; zero returns early because frexp of 0
    // gives no usable exponent.
    if (!std::isfinite(v) || v < 0) return std::nullopt;
    if (v == 0) return Duration{};
    int exp = 0;
    // v = mant * 2^(exp - 53) with mant an integer below 2^53.
    double m = std::frexp(v, &exp);
    // frexp gives m in [0.5, 1), so mant lies in [2^52, 2^53) and holds the double's whole
    // significand exactly.
    auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
    int shift = exp - 53;
    using u128 = unsigned __int128;
    u128 total;  // nanoseconds
    if (shift >= 0) {
        // An exponent above 64 means v is at least 2^64 seconds, which cannot fit the seconds
        // field.
        if (exp > 64) return std::nullopt;
        total = (static_cast<u128>(mant) << shift) * 1'000'000'000u;
    } else {
        u128 num = static_cast<u128>(mant) * 1'000'000'000u;  // < 2^83
        int rs = -shift;
        // num is below 2^83, so any shift of 83 or more rounds down to zero; returning early also
        // keeps the shifts within 128 bits.
        if (rs >= 100) return Duration{};
        u128 q = num >> rs;
        u128 rem = num - (q << rs);
        u128 half = static_cast<u128>(1) << (rs - 1);
        // Rounds to the nearest nanosecond, with ties going to even. For v = 1.5, mant = 3*2^51
        // and rs = 52, so q is exactly 1500000000, rem is 0, and the result is 1 s plus 500000000
        // ns.
        if (rem > half || (rem == half && (q & 1))) ++q;
        total = q;
    }
    u128 secs = total / 1'000'000'000u;
    // Catches values just below 2^64 seconds whose exact value overflows the seconds field.
    if (secs > UINT64_MAX) return std::nullopt;
    return Duration{static_cast<std::uint64_t>(secs),
                    static_cast<std::uint32_t>(total % 1'000'000'000u)};
}

std::variant<HybridPolicy, std::string> parse_hybrid_policy(std::string_view policy,
                                                            std::optional<double> window_seconds) {
    if (policy == "strict") return HybridPolicy::strict();
    if (policy == "ed25519_fallback") return HybridPolicy::ed25519_fallback();
    if (policy == "soft_freshness") {
        // Only soft_freshness reads the window; the other two policies ignore any window given.
        if (!window_seconds) return std::string("soft_freshness policy requires soft_freshness_window_seconds");
        double w = *window_seconds;
        if (!std::isfinite(w) || w < 0)
            return std::string("soft_freshness_window_seconds must be a non-negative finite float");
        // The range is already checked here, so a missing duration can only mean the value was too
        // large.
        auto d = duration_from_secs_f64(w);
        // A window that cannot be held as a duration is refused as an argument.
        if (!d) return std::string("soft_freshness_window_seconds is too large");
        return HybridPolicy::soft_freshness(*d);
    }
    // The unknown name is quoted and escaped, so control characters in it cannot break the
    // message.
    return "unknown policy " + debug_quote(policy) +
           " (expected strict / ed25519_fallback / soft_freshness)";
}

std::optional<Duration> row_age_from_secs_f64(std::optional<double> seconds) noexcept {
    // A missing age stays missing, and so does a negative or non-finite one; soft freshness then
    // rejects the row.
    if (!seconds) return std::nullopt;
    return duration_from_secs_f64(*seconds);
}

std::string_view HybridOutcome::wire_name() const noexcept {
    switch (kind) {
        case Kind::HybridVerified: return "hybrid_verified";
        case Kind::Ed25519HybridPending: return "ed25519_hybrid_pending";
        case Kind::Ed25519Fallback: return "ed25519_fallback";
    }
    // Reached only for a kind value outside the three listed.
    return "hybrid_verified";
}

HybridVerifyError HybridVerifyError::pending_rejected() { return HybridVerifyError(Kind::PendingRejected); }

HybridVerifyError HybridVerifyError::soft_freshness_expired(std::optional<Duration> row_age, Duration window) {
    HybridVerifyError e(Kind::SoftFreshnessExpired);
    e.row_age_ = row_age;
    e.window_ = window;
    return e;
}

HybridVerifyError HybridVerifyError::pqc_fields_mismatch() { return HybridVerifyError(Kind::PqcFieldsMismatch); }

HybridVerifyError HybridVerifyError::base64(std::string field, std::string decoder_error) {
    HybridVerifyError e(Kind::Base64);
    e.field_ = std::move(field);
    e.text_ = std::move(decoder_error);
    return e;
}

HybridVerifyError HybridVerifyError::invalid_length(std::string field, std::size_t got, std::size_t expected) {
    HybridVerifyError e(Kind::InvalidLength);
    e.field_ = std::move(field);
    e.got_ = got;
    e.expected_ = expected;
    return e;
}

HybridVerifyError HybridVerifyError::crypto(std::string text) {
    HybridVerifyError e(Kind::Crypto);
    e.text_ = std::move(text);
    return e;
}

std::string_view hybrid_verify_error_token(HybridVerifyError::Kind k) noexcept {
    return kTokens[static_cast<std::size_t>(k)];
}

std::string_view HybridVerifyError::token() const noexcept { return hybrid_verify_error_token(kind_); }

std::string HybridVerifyError::to_string() const {
    switch (kind_) {
        case Kind::PendingRejected: return "hybrid-pending row rejected by Strict policy";
        case Kind::SoftFreshnessExpired: {
            // The age is shown as Some(...) or None, so a missing age can be told apart from a
            // zero one.
            std::string age = row_age_ ? "Some(" + format_duration(*row_age_) + ")" : "None";
            return "hybrid-pending row rejected by SoftFreshness (row_age " + age + ", window " +
                   format_duration(window_) + ")";
        }
        case Kind::PqcFieldsMismatch:
            return "PQC signature without pubkey (or vice versa) \xe2\x80\x94 both required";
        case Kind::Base64: return "base64 decode " + field_ + ": " + text_;
        case Kind::InvalidLength:
            return "invalid length for " + field_ + ": got " + std::to_string(got_) + ", expected " +
                   std::to_string(expected_);
        case Kind::Crypto: return "crypto: " + text_;
    }
    return {};
}

HybridResult verify_hybrid_bytes(std::span<const std::uint8_t> canonical_bytes,
                                 std::string_view ed25519_sig_b64,
                                 const std::optional<std::string>& ml_dsa_65_sig_b64,
                                 std::string_view ed25519_pubkey_b64,
                                 const std::optional<std::string>& ml_dsa_65_pubkey_b64,
                                 const HybridPolicy& policy, std::optional<Duration> row_age) {
    // The ML-DSA signature and key must both be present or both absent; this is checked before
    // anything is decoded.
    if (ml_dsa_65_sig_b64.has_value() != ml_dsa_65_pubkey_b64.has_value())
        return HybridVerifyError::pqc_fields_mismatch();

    std::vector<std::uint8_t> ed_sig, ed_key;
    // Ed25519 inputs are decoded first, so their errors take precedence over errors in the ML-DSA
    // inputs.
    if (auto e = decode_field(ed25519_sig_b64, "ed25519_sig", kEd25519SigBytes, ed_sig)) return *e;
    if (auto e = decode_field(ed25519_pubkey_b64, "ed25519_pubkey", kEd25519KeyBytes, ed_key)) return *e;

    // Classical-only path: the Ed25519 signature must verify before the policy is consulted, so a
    // bad signature fails under every policy.
    if (!ml_dsa_65_sig_b64) {
        auto r = crypto::ed25519_verify(ed_key, canonical_bytes, ed_sig);
        if (!r.ok()) return HybridVerifyError::crypto("ed25519: " + r.error().to_string());
        if (!r.value()) return HybridVerifyError::crypto("ed25519 signature mismatch");
        switch (policy.kind) {
            case HybridPolicy::Kind::Strict: return HybridVerifyError::pending_rejected();
            case HybridPolicy::Kind::Ed25519Fallback:
                return HybridOutcome{HybridOutcome::Kind::Ed25519Fallback, std::nullopt};
            case HybridPolicy::Kind::SoftFreshness:
                // The age must be known and strictly below the window. An age equal to the window,
                // or a missing age, gives soft_freshness_expired.
                if (row_age && *row_age < policy.window)
                    return HybridOutcome{HybridOutcome::Kind::Ed25519HybridPending, row_age};
                return HybridVerifyError::soft_freshness_expired(row_age, policy.window);
        }
    }

    std::vector<std::uint8_t> pq_sig, pq_key;
    // With both halves present the policy plays no part: the result is either hybrid_verified or
    // an error.
    if (auto e = decode_field(*ml_dsa_65_sig_b64, "ml_dsa_65_sig", kMlDsaSigBytes, pq_sig)) return *e;
    if (auto e = decode_field(*ml_dsa_65_pubkey_b64, "ml_dsa_65_pubkey", kMlDsaKeyBytes, pq_key)) return *e;

    // Classical half first; the post-quantum half is skipped when it fails.
    auto r = crypto::ed25519_verify(ed_key, canonical_bytes, ed_sig);
    // Unlike the classical-only path, these messages carry no "ed25519: " prefix; they use the
    // CryptoError texts.
    if (!r.ok()) return HybridVerifyError::crypto(r.error().to_string());
    if (!r.value())
        return HybridVerifyError::crypto(
            crypto::CryptoError::classical_verification_failed(ClassicalAlgorithm::Ed25519).to_string());

    // The post-quantum signature binds the classical one: message || ed25519 signature.
    std::vector<std::uint8_t> msg;
    // The message is the canonical bytes followed by the 64 signature bytes, so the ML-DSA
    // signature only verifies together with this exact Ed25519 signature.
    msg.reserve(canonical_bytes.size() + kEd25519SigBytes);
    msg.insert(msg.end(), canonical_bytes.begin(), canonical_bytes.end());
    msg.insert(msg.end(), ed_sig.begin(), ed_sig.end());
    auto pr = crypto::mldsa65_verify_checked(pq_key, msg, pq_sig);
    if (!pr.ok()) return HybridVerifyError::crypto(pr.error().to_string());
    if (!pr.value())
        return HybridVerifyError::crypto(
            crypto::CryptoError::pqc_verification_failed(PqcAlgorithm::MlDsa65).to_string());
    return HybridOutcome{HybridOutcome::Kind::HybridVerified, std::nullopt};
}

HybridResult verify_hybrid_via_directory(const DirectoryKeyLookup& lookup,
                                         std::span<const std::uint8_t> canonical_bytes,
                                         std::string_view signature_key_id,
                                         std::string_view ed25519_sig_b64,
                                         const std::optional<std::string>& ml_dsa_65_sig_b64,
                                         const HybridPolicy& policy,
                                         std::optional<Duration> row_age) {
    auto found = lookup(signature_key_id);
    // A lookup that fails and a key id that is not found give two different crypto errors. Only
    // the second carries the text that host_token_for looks for.
    if (auto* err = std::get_if<std::string>(&found))
        return HybridVerifyError::crypto("federation directory lookup: " + *err);
    auto& row = std::get<std::optional<DirectoryKeys>>(found);
    // Keys come from the directory row, so the caller passes signatures but no public keys.
    if (!row) return HybridVerifyError::crypto("verify_unknown_key");
    return verify_hybrid_bytes(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64,
                               row->pubkey_ed25519_base64, row->pubkey_ml_dsa_65_base64, policy, row_age);
}

std::string_view host_token_for(const HybridVerifyError& e) {
    // An unknown key is a Crypto error, and it is recognised only by the text in its message.
    // Every other error maps to its kind's token.
    if (e.to_string().find("verify_unknown_key") != std::string::npos) return "verify_unknown_key";
    return e.token();
}

void emit_hybrid_rejected(const HybridVerifyError& e, bool via_directory) {
    // Checked first, so the error message is not built when warnings are turned off.
    if (!events::enabled(events::Level::Warn)) return;
    events::warn("orvan_persist::verify",
                 via_directory ? "verify_hybrid_via_directory rejected" : "verify_hybrid rejected",
                 {{"error", e.to_string()}, {"kind", e.token()}});
}

}  // namespace orvan::verify
