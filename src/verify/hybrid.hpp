// Hybrid signature verification: an Ed25519 signature that is always
// required, an optional ML-DSA-65 signature over (message || Ed25519
// signature), and a policy deciding whether a record still waiting for its
// post-quantum half ("hybrid-pending") is accepted.
//
// Every failure is a HybridVerifyError value; nothing here throws or logs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orvan::verify {

// Whole seconds plus nanoseconds (0..999'999'999).
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    friend bool operator==(const Duration&, const Duration&) = default;
    friend auto operator<=>(const Duration&, const Duration&) = default;

    // Seconds as a float (secs + nanos / 1e9).
    double as_secs_f64() const noexcept;
};

// Human display of a duration: "300s", "299.999s", "1.5ms", "250µs", "0ns".
std::string format_duration(const Duration& d);

// Converts non-negative finite seconds to a duration rounded to the nearest
// nanosecond (ties to even). nullopt for NaN, infinities, negative values
// (negative zero counts as zero) and values of 2^64 seconds or more.
std::optional<Duration> duration_from_secs_f64(double seconds) noexcept;

// How a hybrid-pending signature (no ML-DSA-65 half yet) is treated.
struct HybridPolicy {
    enum class Kind : std::uint8_t { Strict, SoftFreshness, Ed25519Fallback };
    Kind kind = Kind::Strict;
    Duration window{};  // SoftFreshness only

    static HybridPolicy strict() { return {Kind::Strict, {}}; }
    static HybridPolicy soft_freshness(Duration w) { return {Kind::SoftFreshness, w}; }
    static HybridPolicy ed25519_fallback() { return {Kind::Ed25519Fallback, {}}; }
    friend bool operator==(const HybridPolicy&, const HybridPolicy&) = default;
};

// Parses the policy name and optional window that callers pass. On failure
// the variant holds the error text (raised as a value error by the callers).
std::variant<HybridPolicy, std::string> parse_hybrid_policy(std::string_view policy,
                                                            std::optional<double> window_seconds);

// Row age of a caller-supplied float: absent, NaN, infinite or negative gives
// no row age; otherwise rounded to the nearest nanosecond. A value too large
// to be held (2^64 s or more) also gives no row age and so is never accepted.
std::optional<Duration> row_age_from_secs_f64(std::optional<double> seconds) noexcept;

struct HybridOutcome {
    enum class Kind : std::uint8_t { HybridVerified, Ed25519HybridPending, Ed25519Fallback };
    Kind kind = Kind::HybridVerified;
    std::optional<Duration> row_age;  // Ed25519HybridPending only

    // "hybrid_verified", "ed25519_hybrid_pending", "ed25519_fallback".
    std::string_view wire_name() const noexcept;
    friend bool operator==(const HybridOutcome&, const HybridOutcome&) = default;
};

class HybridVerifyError {
public:
    enum class Kind : std::uint8_t {
        PendingRejected = 0,
        SoftFreshnessExpired = 1,
        PqcFieldsMismatch = 2,
        Base64 = 3,
        InvalidLength = 4,
        Crypto = 5,
    };

    static HybridVerifyError pending_rejected();
    static HybridVerifyError soft_freshness_expired(std::optional<Duration> row_age, Duration window);
    static HybridVerifyError pqc_fields_mismatch();
    static HybridVerifyError base64(std::string field, std::string decoder_error);
    static HybridVerifyError invalid_length(std::string field, std::size_t got, std::size_t expected);
    static HybridVerifyError crypto(std::string text);

    Kind kind() const noexcept { return kind_; }
    // "verify_hybrid_pending_rejected" ... "verify_hybrid_crypto".
    std::string_view token() const noexcept;
    // The display text (goes to the diagnostic log).
    std::string to_string() const;

    const std::string& field() const noexcept { return field_; }
    const std::string& text() const noexcept { return text_; }
    std::size_t got() const noexcept { return got_; }
    std::size_t expected() const noexcept { return expected_; }
    const std::optional<Duration>& row_age() const noexcept { return row_age_; }
    const Duration& window() const noexcept { return window_; }

private:
    explicit HybridVerifyError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string field_;
    std::string text_;  // decoder error (Base64) or crypto text (Crypto)
    std::size_t got_ = 0;
    std::size_t expected_ = 0;
    std::optional<Duration> row_age_;
    Duration window_{};
};

// Token of a kind, by position.
std::string_view hybrid_verify_error_token(HybridVerifyError::Kind k) noexcept;

using HybridResult = std::variant<HybridOutcome, HybridVerifyError>;

// The check itself on caller-supplied keys. All four signature and key
// inputs are standard base64 with canonical padding.
HybridResult verify_hybrid_bytes(std::span<const std::uint8_t> canonical_bytes,
                                 std::string_view ed25519_sig_b64,
                                 const std::optional<std::string>& ml_dsa_65_sig_b64,
                                 std::string_view ed25519_pubkey_b64,
                                 const std::optional<std::string>& ml_dsa_65_pubkey_b64,
                                 const HybridPolicy& policy, std::optional<Duration> row_age);

// The keys of a signer's federation-key row, as the directory holds them.
struct DirectoryKeys {
    std::string pubkey_ed25519_base64;
    std::optional<std::string> pubkey_ml_dsa_65_base64;  // absent while hybrid-pending
};

// Lookup of a row by key id, whatever its validity, revocation or trust
// state: the keys, nothing when no row has that id, or the lookup error's
// display text. Each backend supplies one.
using DirectoryKeyLookupResult = std::variant<std::optional<DirectoryKeys>, std::string>;
using DirectoryKeyLookup = std::function<DirectoryKeyLookupResult(std::string_view key_id)>;

// The same check with the keys taken from the directory row of
// `signature_key_id`. An unknown key is Crypto "verify_unknown_key"; a failed
// lookup is Crypto "federation directory lookup: {}".
HybridResult verify_hybrid_via_directory(const DirectoryKeyLookup& lookup,
                                         std::span<const std::uint8_t> canonical_bytes,
                                         std::string_view signature_key_id,
                                         std::string_view ed25519_sig_b64,
                                         const std::optional<std::string>& ml_dsa_65_sig_b64,
                                         const HybridPolicy& policy,
                                         std::optional<Duration> row_age);

// The token a host-facing caller raises for a failure: "verify_unknown_key"
// when the display text contains it, otherwise the kind's token.
std::string_view host_token_for(const HybridVerifyError& e);

// The warning event of a rejected check, with the fields error (display
// text) and kind (token): "verify_hybrid rejected", or
// "verify_hybrid_via_directory rejected" for the directory forms.
void emit_hybrid_rejected(const HybridVerifyError& e, bool via_directory);

}  // namespace orvan::verify
