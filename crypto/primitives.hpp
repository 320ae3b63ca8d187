// Thin wrappers around the standard primitives the engine uses: SHA-256,
// SHA-512, HMAC-SHA256, PBKDF2-HMAC-SHA256, AES-256-GCM and operating-system
// randomness. Every wrapper has fixed sizes and reports failure as a
// CryptoError value, never by throwing or aborting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "signing/algorithms.hpp"

namespace orvan::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// View of the bytes of a text, for hashing or signing strings.
inline ByteView bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline constexpr std::size_t SHA256_BYTES = 32;
inline constexpr std::size_t SHA512_BYTES = 64;
inline constexpr std::size_t HMAC_SHA256_BYTES = 32;
inline constexpr std::size_t AES256_GCM_KEY_BYTES = 32;
inline constexpr std::size_t AES256_GCM_NONCE_BYTES = 12;
inline constexpr std::size_t AES256_GCM_TAG_BYTES = 16;
// Largest plaintext AES-256-GCM accepts (2^36 bytes) and largest input of
// decryption (that plus 32).
inline constexpr std::uint64_t AES256_GCM_MAX_PLAINTEXT = 68719476736ULL;
inline constexpr std::uint64_t AES256_GCM_MAX_CIPHERTEXT = 68719476768ULL;
// getentropy hands out at most this many bytes per call.
inline constexpr std::size_t OS_RANDOM_CHUNK = 256;

using Sha256Digest = std::array<std::uint8_t, SHA256_BYTES>;
using Sha512Digest = std::array<std::uint8_t, SHA512_BYTES>;
using Aes256GcmKey = std::array<std::uint8_t, AES256_GCM_KEY_BYTES>;
using Aes256GcmNonce = std::array<std::uint8_t, AES256_GCM_NONCE_BYTES>;

// The one error type of the cryptographic layer. Its display texts are fixed.
class CryptoError {
public:
    enum class Kind : std::uint8_t {
        InvalidSignature = 0,             // "Invalid signature: {}"
        VerificationFailed = 1,           // "Signature verification failed"
        ClassicalVerificationFailed = 2,  // "Classical signature verification failed: {}"
        PqcVerificationFailed = 3,        // "PQC signature verification failed: {}"
        InvalidPublicKey = 4,             // "Invalid public key: {}"
        InvalidPrivateKey = 5,            // "Invalid private key: {}"
        KeyGenerationFailed = 6,          // "Key generation failed: {}"
        SigningFailed = 7,                // "Signing failed: {}"
        AlgorithmNotSupported = 8,        // "Algorithm not supported: {}"
        PqcAlgorithmTooWeak = 9,          // "PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)"
        CryptoKindMismatch = 10,          // "Crypto kind mismatch: expected {}, got {}"
        MissingSignature = 11,            // "Missing {} signature in hybrid mode"
        Serialization = 12,               // "Serialization error: {}"
        Aead = 13,                        // "AES-256-GCM {} failed: {}"
        Kdf = 14,                         // "KDF parameter error: {}"
    };

    static CryptoError invalid_signature(std::string detail);
    static CryptoError verification_failed();
    static CryptoError classical_verification_failed(ClassicalAlgorithm alg);
    static CryptoError pqc_verification_failed(PqcAlgorithm alg);
    static CryptoError invalid_public_key(std::string detail);
    static CryptoError invalid_private_key(std::string detail);
    static CryptoError key_generation_failed(std::string detail);
    static CryptoError signing_failed(std::string detail);
    static CryptoError algorithm_not_supported(std::string detail);
    static CryptoError pqc_algorithm_too_weak(PqcAlgorithm alg);
    static CryptoError crypto_kind_mismatch(std::array<std::uint8_t, 4> expected,
                                            std::array<std::uint8_t, 4> actual);
    static CryptoError missing_signature(std::string detail);
    static CryptoError serialization(std::string detail);
    // operation is "encrypt" or "decrypt".
    static CryptoError aead(std::string operation, std::string detail);
    static CryptoError kdf(std::string detail);

    Kind kind() const noexcept { return kind_; }
    // The carried detail text (empty for variants that carry none). For Aead
    // this is the detail after the operation word.
    const std::string& detail() const noexcept { return detail_; }
    // Aead only: the operation word.
    const std::string& operation() const noexcept { return operation_; }
    ClassicalAlgorithm classical_algorithm() const noexcept { return classical_; }
    PqcAlgorithm pqc_algorithm() const noexcept { return pqc_; }
    const std::array<std::uint8_t, 4>& expected_kind() const noexcept { return expected_; }
    const std::array<std::uint8_t, 4>& actual_kind() const noexcept { return actual_; }

    // The error's display text.
    std::string to_string() const;

    bool operator==(const CryptoError&) const = default;

private:
    explicit CryptoError(Kind k) : kind_(k) {}
    CryptoError(Kind k, std::string detail) : kind_(k), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
    std::string operation_;
    ClassicalAlgorithm classical_ = ClassicalAlgorithm::Ed25519;
    PqcAlgorithm pqc_ = PqcAlgorithm::MlDsa65;
    std::array<std::uint8_t, 4> expected_{};
    std::array<std::uint8_t, 4> actual_{};
};

// A value or a CryptoError.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    Result(CryptoError err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const CryptoError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, CryptoError> v_;
};

// Success or a CryptoError.
template <>
class Result<void> {
public:
    Result() = default;
    Result(CryptoError err) : err_(std::move(err)), failed_(true) {}  // NOLINT

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const CryptoError& error() const { return err_; }

private:
    CryptoError err_ = CryptoError::verification_failed();
    bool failed_ = false;
};

Sha256Digest sha256(ByteView data);
Sha512Digest sha512(ByteView data);

// HMAC-SHA256 (RFC 2104). The key may have any length, including zero.
std::array<std::uint8_t, HMAC_SHA256_BYTES> hmac_sha256(ByteView key, ByteView message);

// PBKDF2 (RFC 8018) with HMAC-SHA256. Returns exactly out_len bytes;
// iterations == 0 fails with Kdf "pbkdf2_hmac_sha256: iters must be > 0".
Result<Bytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                 std::size_t out_len);

// Fills the buffer from getentropy, at most 256 bytes per call. A failure is
// Serialization "OsRng fill: <system error>"; the buffer is then unusable.
Result<void> os_random_fill(std::span<std::uint8_t> buffer);
Result<void> os_random_fill(std::uint8_t* buffer, std::size_t length);

// The same fill with the entropy call supplied by the caller (for tests).
using EntropyFn = int (*)(void* buf, std::size_t len);
Result<void> os_random_fill_with(std::span<std::uint8_t> buffer, EntropyFn fn);

// AES-256-GCM with a 96-bit nonce, no associated data. The output is the
// ciphertext followed by the 16-byte tag.
Result<Bytes> aes256_gcm_encrypt(const Aes256GcmKey& key, const Aes256GcmNonce& nonce,
                                 ByteView plaintext);
// Takes ciphertext || tag; returns the plaintext only after the tag verified.
Result<Bytes> aes256_gcm_decrypt(const Aes256GcmKey& key, const Aes256GcmNonce& nonce,
                                 ByteView data);

// Constant-time comparison of two byte strings of equal length (false when
// the lengths differ).
bool constant_time_equal(ByteView a, ByteView b) noexcept;

// Lower-case hexadecimal of bytes.
std::string to_hex(ByteView data);

}  // namespace orvan::crypto
