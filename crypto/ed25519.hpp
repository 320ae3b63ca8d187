// Ed25519 (RFC 8032): key derivation and signing from a 32-byte seed, and two
// verification rules.
//
// ed25519_verify is the permissive, cofactorless check: S must be below the
// group order and the encoding of [S]B - [k]A must equal R; small-order keys
// and R points are accepted. Malformed inputs are errors, a signature that
// does not verify is `false`.
//
// ed25519_verify_strict additionally refuses a public key or R of small order
// (eight times the point is the identity). It is used for the trace
// signatures agents send.
//
// Both rules decode a public key the usual way: the top bit is the sign of x
// and y is read modulo p, so a non-canonical y (p <= y < 2^255) names the same
// point as y - p; the key's own bytes enter the challenge hash.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/primitives.hpp"

namespace orvan::crypto {

inline constexpr std::size_t ED25519_SEED_BYTES = 32;
inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

using Ed25519Seed = std::array<std::uint8_t, ED25519_SEED_BYTES>;
using Ed25519PublicKey = std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES>;
using Ed25519Signature = std::array<std::uint8_t, ED25519_SIGNATURE_BYTES>;
using Ed25519SeedView = std::span<const std::uint8_t, ED25519_SEED_BYTES>;

// The public key of the key pair whose RFC 8032 secret (seed) is `seed`.
Ed25519PublicKey ed25519_public_from_seed(Ed25519SeedView seed);

// Deterministic RFC 8032 signature of `message` under `seed`.
Ed25519Signature ed25519_sign(Ed25519SeedView seed, ByteView message);

// Checks that a public key is 32 bytes that decompress to a curve point.
// Errors (InvalidPublicKey): "Ed25519 public key must be 32 bytes, got N",
// "signature error: Cannot decompress Edwards point".
Result<void> ed25519_check_public_key(ByteView public_key);

// Permissive verification. Checks in this order: key length, key decoding,
// signature length (InvalidSignature "Ed25519 signature must be 64 bytes,
// got N"); then returns whether the signature verifies.
Result<bool> ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// Why a strict verification refused a signature (Valid when it did not).
enum class Ed25519StrictOutcome : std::uint8_t {
    Valid,
    BadPublicKeyLength,   // key not 32 bytes
    BadSignatureLength,   // signature not 64 bytes
    NonCanonicalS,        // S >= L
    PublicKeyNotOnCurve,  // key does not decompress
    SmallOrderPublicKey,  // [8]A is the identity
    RNotOnCurve,          // R does not decompress
    SmallOrderR,          // [8]R is the identity
    Mismatch,             // encoding of [S]B - [k]A differs from R
};

Ed25519StrictOutcome ed25519_verify_strict_outcome(ByteView public_key, ByteView message,
                                                   ByteView signature);

// Strict verification: true only for Ed25519StrictOutcome::Valid.
bool ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature);

// True when 32 bytes encode (possibly non-canonically) a point of order
// dividing 8. False for any other input, including points that do not
// decompress.
bool ed25519_is_small_order(ByteView point) noexcept;

}  // namespace orvan::crypto
