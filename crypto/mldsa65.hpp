// ML-DSA-65 (FIPS 204): key generation from a 32-byte seed, deterministic
// signing and verification, in the standard's byte encodings.
//
// Signing is the "pure" external interface with deterministic randomness:
// the signed message is 0x00 || len(ctx) || ctx || M with rnd = 32 zero
// bytes. The engine always uses the empty context.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/primitives.hpp"

namespace orvan::crypto {

namespace mldsa65 {
inline constexpr std::size_t SEED_BYTES = 32;
inline constexpr std::size_t PUBLIC_KEY_BYTES = 1952;
inline constexpr std::size_t SECRET_KEY_BYTES = 4032;
inline constexpr std::size_t SIGNATURE_BYTES = 3309;
inline constexpr std::size_t MAX_CONTEXT_BYTES = 255;
}  // namespace mldsa65

struct MlDsa65Keys {
    Bytes public_key;  // 1952 bytes
    Bytes secret_key;  // 4032 bytes
};

// Key pair of seed xi (ML-DSA.KeyGen_internal). The same seed always gives the
// same keys.
MlDsa65Keys mldsa65_keygen(std::span<const std::uint8_t, mldsa65::SEED_BYTES> seed);

// Deterministic signature (3309 bytes) with the secret key encoding. Fails
// with InvalidPrivateKey when the secret key is not 4032 bytes or holds
// out-of-range coefficients, and with InvalidSignature when the context is
// longer than 255 bytes.
Result<Bytes> mldsa65_sign(ByteView secret_key, ByteView message, ByteView context = {});

// Verification with the public key encoding: true when valid.
// Malformed inputs (wrong lengths, bad hint encoding) are false here.
bool mldsa65_verify(ByteView public_key, ByteView message, ByteView signature,
                    ByteView context = {});

// Verification that tells malformed inputs apart from a signature that does not
// verify: InvalidPublicKey "ML-DSA-65: ..." for a bad key, InvalidSignature
// "ML-DSA-65: ..." for a signature whose encoding is malformed; otherwise
// whether it verifies.
Result<bool> mldsa65_verify_checked(ByteView public_key, ByteView message, ByteView signature,
                                    ByteView context = {});

// An ML-DSA-65 key pair held in expanded form (matrix and NTT-domain vectors
// precomputed, about 50 KB) for repeated signing. Move-only; keep it behind a
// single owner.
class MlDsa65KeyPair {
public:
    MlDsa65KeyPair(MlDsa65KeyPair&&) noexcept;
    MlDsa65KeyPair& operator=(MlDsa65KeyPair&&) noexcept;
    MlDsa65KeyPair(const MlDsa65KeyPair&) = delete;
    MlDsa65KeyPair& operator=(const MlDsa65KeyPair&) = delete;
    ~MlDsa65KeyPair();

    // The verifying key's 1952-byte encoding.
    const Bytes& public_key() const noexcept;
    // The signing key's 4032-byte encoding.
    const Bytes& secret_key() const noexcept;
    // Deterministic signature with the empty context; 3309 bytes. Never fails.
    Bytes sign(ByteView message) const;

    struct Expanded;

private:
    friend Result<MlDsa65KeyPair> mldsa65_keypair_from_seed(ByteView seed);
    explicit MlDsa65KeyPair(std::unique_ptr<Expanded> e);
    std::unique_ptr<Expanded> e_;
};

// Key pair from a seed; a seed that is not 32 bytes fails with
// InvalidPrivateKey "ML-DSA-65 seed must be 32 bytes, got N".
Result<MlDsa65KeyPair> mldsa65_keypair_from_seed(ByteView seed);

}  // namespace orvan::crypto
