// Internal to the ML-DSA-65 code and its tests: the AVX2 kernels and the
// switch between them and the portable code.
//
// The kernels give exactly the portable code's results (same Montgomery
// representatives, same XOF streams); they are only faster.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvan::crypto::mldsa65_simd {

// Whether the AVX2 kernels are in use: the CPU has AVX2 and neither the
// environment (ORVAN_MLDSA_SCALAR=1, read once) nor set_enabled(false) turned
// them off.
bool enabled();
// Whether the CPU supports the kernels at all.
bool supported();
// Turns the kernels on (only where supported) or off; for tests.
void set_enabled(bool on);

// Forward NTT, inverse NTT (output times 2^32) and pointwise Montgomery
// products of 256-coefficient polynomials, as the portable functions.
void ntt(std::int32_t a[256]);
void invntt_tomont(std::int32_t a[256]);
void pointwise(std::int32_t r[256], const std::int32_t a[256], const std::int32_t b[256]);
void pointwise_acc(std::int32_t r[256], const std::int32_t a[256], const std::int32_t b[256]);

// The portable versions, always available; for tests.
void ntt_portable(std::int32_t a[256]);
void invntt_tomont_portable(std::int32_t a[256]);
void pointwise_portable(std::int32_t r[256], const std::int32_t a[256], const std::int32_t b[256]);
void pointwise_acc_portable(std::int32_t r[256], const std::int32_t a[256], const std::int32_t b[256]);

// Four Keccak sponges side by side (SHAKE128: rate 168, SHAKE256: rate 136).
struct KeccakX4 {
    alignas(32) std::uint64_t s[25][4];  // lane i of instance j at s[i][j]
};

// Absorbs four inputs of the same length and applies the SHAKE padding.
void keccakx4_absorb(KeccakX4& st, unsigned rate, const std::uint8_t* const in[4], std::size_t len);
// Squeezes the next nblocks * rate bytes of each of the four streams.
void keccakx4_squeeze(KeccakX4& st, unsigned rate, std::uint8_t* const out[4], std::size_t nblocks);

// Four SHAKE outputs of any length (rate 168 or 136); for tests.
void shake_x4(unsigned rate, const std::uint8_t* const in[4], std::size_t inlen, std::uint8_t* const out[4],
              std::size_t outlen);

}  // namespace orvan::crypto::mldsa65_simd
