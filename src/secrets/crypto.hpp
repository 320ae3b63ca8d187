// Encryption of secret values: per-secret salt and nonce, PBKDF2 key
// derivation from a master key, AES-256-GCM, the content HMAC used for
// de-duplication, and the process-wide registry of master key bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/primitives.hpp"
#include "secrets/types.hpp"
#include "secrets/wipe.hpp"

namespace orvan::secrets {

inline constexpr std::size_t kMasterKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::uint32_t kPbkdf2Iterations = 600000;

using crypto::ByteView;

// Fresh random bytes; Crypto "random: {}" when the source fails.
Bytes random_salt();
Bytes random_nonce();

// PBKDF2-HMAC-SHA256 (600000 iterations) of a 32-byte master key and a
// 32-byte salt. InvalidArgument for wrong lengths, Crypto for KDF failures.
SecretBytes derive_key(ByteView master_key, ByteView salt);
// Number of derivations this process has run (each one is 600000 rounds).
std::uint64_t derivation_count() noexcept;

// AES-256-GCM decryption with a derived key; InvalidArgument "nonce must be
// {} bytes (got {})", Crypto "aes-gcm decrypt: {}".
SecretBytes decrypt_with_key(ByteView key, ByteView nonce, ByteView ciphertext);
// AES-256-GCM encryption under a derived key and a 12-byte nonce; Crypto
// "aes-gcm encrypt: {}".
Bytes encrypt_with_key(ByteView key, ByteView nonce, std::string_view plaintext);

// One encrypted value with its fresh parameters.
struct Sealed {
    Bytes salt;
    Bytes nonce;
    Bytes ciphertext;  // with the 16-byte tag appended
};
// salt, nonce, derive, encrypt under `master_key`.
Sealed seal(ByteView master_key, std::string_view plaintext);
// derive from the row's salt, then decrypt.
SecretBytes open_sealed(ByteView master_key, ByteView salt, ByteView nonce, ByteView ciphertext);

// HMAC-SHA256 of the plaintext keyed with the master key.
Bytes content_hmac(ByteView master_key, std::string_view plaintext);

// Checks UTF-8; returns the description of the first fault, or nullopt.
std::optional<std::string> utf8_fault(ByteView data);

// The process-wide registry of master key bytes (never shrinks).
std::optional<SecretBytes> software_keys_get(const std::string& key_ref);
void software_keys_insert(const std::string& key_ref, SecretBytes key);

}  // namespace orvan::secrets
