// The local signing identity: an Ed25519 key and, optionally, an ML-DSA-65
// key, each derived from a 32-byte seed file. Loaded once when the engine is
// built and immutable afterwards; shared between the engine and its stores.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "keyring/keyring.hpp"
#include "signing/records.hpp"

namespace orvan {

class LocalSignerError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        SeedRead = 0,           // "seed read ({path}): {error}"                    -> RuntimeError
        SeedWrongLength = 1,    // "seed wrong length: got {n} bytes from {path}, expected 32" -> ValueError
        PqcPairIncomplete = 2,  // "pqc_key_id and pqc_key_path must both be provided or both omitted" -> ValueError
        PqcSeedLoad = 3,        // "ML-DSA-65 local seed load ({path}): {detail}"   -> RuntimeError
        PqcNotConfigured = 4,   // "PQC local not configured (set pqc_key_id + pqc_key_path)" -> ValueError
        PqcSign = 5,            // "PQC sign: {detail}"                             -> RuntimeError
    };

    static LocalSignerError seed_read(const std::filesystem::path& path, const std::string& error);
    static LocalSignerError seed_wrong_length(std::size_t got, const std::filesystem::path& path);
    static LocalSignerError pqc_pair_incomplete();
    static LocalSignerError pqc_seed_load(const std::filesystem::path& path, const std::string& detail);
    static LocalSignerError pqc_not_configured();
    static LocalSignerError pqc_sign(const std::string& detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    // True for the kinds the host sees as ValueError, false for RuntimeError.
    bool is_value_error() const noexcept;

private:
    LocalSignerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The host exception a LocalSignerError becomes.
struct MappedLocalSignerError {
    enum class Exception : std::uint8_t { ValueError, RuntimeError };
    Exception exception;
    std::string message;
};

// Emits the WARN event "local signer error" (field `error`) and returns the
// exception class and message to raise.
MappedLocalSignerError map_local_signer_error(const LocalSignerError& error);

class LocalSigner {
public:
    using Ed25519Signature = std::array<std::uint8_t, 64>;

    LocalSigner(std::string key_id, const std::array<std::uint8_t, 32>& ed25519_seed,
                std::optional<std::string> pqc_key_id, std::shared_ptr<const keyring::PqcSigner> pqc_signer);
    ~LocalSigner();
    LocalSigner(const LocalSigner&) = delete;
    LocalSigner& operator=(const LocalSigner&) = delete;

    const std::string& key_id() const noexcept { return key_id_; }
    const std::array<std::uint8_t, 32>& public_key() const noexcept { return public_key_; }
    // Standard base64 of the public key (44 characters).
    std::string public_key_b64() const;
    const std::optional<std::string>& pqc_key_id() const noexcept { return pqc_key_id_; }
    // Null when no post-quantum key was loaded.
    const std::shared_ptr<const keyring::PqcSigner>& pqc_signer() const noexcept { return pqc_signer_; }

    // Deterministic RFC 8032 signature.
    Ed25519Signature sign(std::span<const std::uint8_t> message) const;

    // Ed25519 signature of the message, plus the ML-DSA-65 signature of the
    // message followed by that Ed25519 signature. Throws LocalSignerError:
    // PqcNotConfigured without a post-quantum key, PqcSign when it fails.
    HybridSignature sign_hybrid(std::span<const std::uint8_t> message) const;

private:
    std::string key_id_;
    std::array<std::uint8_t, 32> seed_;
    std::array<std::uint8_t, 32> public_key_;
    std::optional<std::string> pqc_key_id_;
    std::shared_ptr<const keyring::PqcSigner> pqc_signer_;
};

// Loads the local identity from its seed files. Both post-quantum arguments
// or neither must be given. Throws LocalSignerError.
std::shared_ptr<const LocalSigner> load_local_signer(const std::string& local_key_id,
                                                     const std::filesystem::path& local_key_path,
                                                     const std::optional<std::string>& local_pqc_key_id,
                                                     const std::optional<std::filesystem::path>& local_pqc_key_path);

}  // namespace orvan
