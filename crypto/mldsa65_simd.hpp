// Internal to the ML-DSA-65 code and its tests: the AVX2 kernels and the
// switch between them and the portable code.
//
// The kernels give exactly the portable code's results (same Montgomery
// representatives, same XOF streams); they are only faster.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvan::crypto::mldsa65_simd {

// Arithmetic constants shared by both code paths. Montgomery form uses
// R = 2^32.
inline constexpr std::int32_t Q = 8380417;
inline constexpr std::uint32_t QINV = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<std::uint32_t>(QINV * static_cast<std::uint32_t>(Q)) == 1u);

constexpr std::int64_t pow_mod(std::int64_t b, std::int64_t e, std::int64_t m) {
    std::int64_t r = 1;
    b %= m;
    while (e) {
        if (e & 1) r = r * b % m;
        b = b * b % m;
        e >>= 1;
    }
    return r;
}

// Representative of v mod q in [-(q-1)/2, (q-1)/2].
constexpr std::int32_t centered(std::int64_t v) {
    v %= Q;
    if (v < 0) v += Q;
    if (v > Q / 2) v -= Q;
    return static_cast<std::int32_t>(v);
}

inline constexpr std::int64_t MONT = (std::int64_t{1} << 32) % Q;

// zeta^brv8(i) * 2^32 mod q, zeta = 1753: the twiddle factors in bit-reversed
// order, in Montgomery form.
constexpr std::array<std::int32_t, 256> make_zetas() {
    std::array<std::int32_t, 256> z{};
    for (int i = 0; i < 256; ++i) {
        int br = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) br |= 1 << (7 - b);
        z[i] = centered(pow_mod(1753, br, Q) * MONT);
    }
    return z;
}
inline constexpr std::array<std::int32_t, 256> ZETAS = make_zetas();
static_assert(ZETAS[1] == 25847 && ZETAS[2] == -2608894 && ZETAS[255] == 1976782);

// 2^64 / 256 mod q: undoes the 256-fold scaling of the inverse transform and
// returns its output to the normal domain after a pointwise product.
inline constexpr std::int32_t INVNTT_F = centered(MONT * MONT % Q * pow_mod(256, Q - 2, Q));
static_assert(INVNTT_F == 41978);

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
