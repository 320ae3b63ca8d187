// AVX2 kernels for ML-DSA-65: NTT, inverse NTT and pointwise products over
// eight coefficients at a time, and four Keccak-f[1600] states in parallel.
//
// Only the functions marked AVX2 use the extension; the rest of this file
// and of the library stays baseline x86-64, and nothing here runs unless
// enabled() says the CPU has AVX2.
#include "crypto/mldsa65_simd.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVAN_HAVE_X86 1
#define AVX2 __attribute__((target("avx2")))
#else
#define ORVAN_HAVE_X86 0
#define AVX2
#endif

namespace orvan::crypto::mldsa65_simd {

namespace {

constexpr std::int32_t Q = 8380417;
constexpr std::uint32_t QINV = 58728449;  // q^-1 mod 2^32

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

constexpr std::int32_t centered(std::int64_t v) {
    v %= Q;
    if (v < 0) v += Q;
    if (v > Q / 2) v -= Q;
    return static_cast<std::int32_t>(v);
}

// zeta^brv8(i) * 2^32 mod q, zeta = 1753 (the portable code's table).
struct Zetas {
    std::int32_t z[256];
    constexpr Zetas() : z{} {
        const std::int64_t mont = (std::int64_t{1} << 32) % Q;
        for (int i = 0; i < 256; ++i) {
            int br = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) br |= 1 << (7 - b);
            z[i] = centered(pow_mod(1753, br, Q) * mont);
        }
    }
};
constexpr Zetas ZETAS{};
constexpr std::int32_t INVNTT_F = 41978;

constexpr std::int32_t times_qinv(std::int32_t z) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * QINV);
}

// Per-lane twiddles for the three innermost layers, which butterfly inside
// one 16-coefficient chunk held in two vectors (see the shuffles in ntt()).
// Lane l of chunk c at layer `len` uses block BLOCKS[len][l] of the chunk.
struct LaneTables {
    alignas(32) std::int32_t fwd[3][16][8], fwd_q[3][16][8];
    alignas(32) std::int32_t inv[3][16][8], inv_q[3][16][8];
    constexpr LaneTables() : fwd{}, fwd_q{}, inv{}, inv_q{} {
        constexpr int lens[3] = {4, 2, 1};
        constexpr int blocks[3][8] = {{0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 2, 2, 1, 1, 3, 3}, {0, 4, 1, 5, 2, 6, 3, 7}};
        for (int li = 0; li < 3; ++li) {
            const int len = lens[li];
            const int per_chunk = 8 / len;
            for (int c = 0; c < 16; ++c) {
                for (int l = 0; l < 8; ++l) {
                    const int b = per_chunk * c + blocks[li][l];
                    const std::int32_t f = ZETAS.z[128 / len + b];
                    const std::int32_t v = -ZETAS.z[256 / len - 1 - b];
                    fwd[li][c][l] = f;
                    fwd_q[li][c][l] = times_qinv(f);
                    inv[li][c][l] = v;
                    inv_q[li][c][l] = times_qinv(v);
                }
            }
        }
    }
};
constexpr LaneTables LANES{};

bool detect() {
#if ORVAN_HAVE_X86
    if (!__builtin_cpu_supports("avx2")) return false;
    return true;
#else
    return false;
#endif
}

std::atomic<bool>& flag() {
    static std::atomic<bool> on{[] {
        const char* env = std::getenv("ORVAN_MLDSA_SCALAR");
        return detect() && !(env && *env && std::strcmp(env, "0") != 0);
    }()};
    return on;
}

#if ORVAN_HAVE_X86

// a * b / 2^32 mod q per lane (bqinv = b * q^-1 mod 2^32), the same
// representative as the portable Montgomery reduction of the product.
AVX2 inline __m256i montmul(__m256i a, __m256i b, __m256i bqinv) {
    const __m256i q = _mm256_set1_epi32(Q);
    const __m256i t = _mm256_mullo_epi32(a, bqinv);
    const __m256i pe = _mm256_mul_epi32(a, b);
    const __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    const __m256i qe = _mm256_mul_epi32(t, q);
    const __m256i qo = _mm256_mul_epi32(_mm256_srli_epi64(t, 32), q);
    const __m256i re = _mm256_sub_epi64(pe, qe);
    const __m256i ro = _mm256_sub_epi64(po, qo);
    return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

AVX2 inline __m256i load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
AVX2 inline void store(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Forward (Cooley-Tukey) butterfly: (a, b) -> (a + zb, a - zb).
AVX2 inline void ct(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
    const __m256i t = montmul(b, z, zq);
    b = _mm256_sub_epi32(a, t);
    a = _mm256_add_epi32(a, t);
}

// Inverse (Gentleman-Sande) butterfly with the negated twiddle:
// (a, b) -> (a + b, z(a - b)).
AVX2 inline void gs(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
    const __m256i t = a;
    a = _mm256_add_epi32(t, b);
    b = montmul(_mm256_sub_epi32(t, b), z, zq);
}

// Regroupings of a chunk (v0 = coefficients 0..7, v1 = 8..15) so that each
// butterfly of the layer pairs lane l of `lo` with lane l of `hi`.
AVX2 inline void split4(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) {
    lo = _mm256_permute2x128_si256(v0, v1, 0x20);
    hi = _mm256_permute2x128_si256(v0, v1, 0x31);
}
AVX2 inline void split2(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) {
    lo = _mm256_unpacklo_epi64(v0, v1);
    hi = _mm256_unpackhi_epi64(v0, v1);
}
AVX2 inline void split1(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) {
    lo = _mm256_blend_epi32(v0, _mm256_slli_epi64(v1, 32), 0xAA);
    hi = _mm256_blend_epi32(_mm256_srli_epi64(v0, 32), v1, 0xAA);
}
// Each split is undone by the same operation applied to (lo, hi).

AVX2 inline __m256i lanes(const std::int32_t (&t)[8]) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(t)); }

#endif

}  // namespace

bool supported() { return detect(); }
bool enabled() { return flag().load(std::memory_order_relaxed); }
void set_enabled(bool on) { flag().store(on && detect(), std::memory_order_relaxed); }

#if ORVAN_HAVE_X86

AVX2 void ntt(std::int32_t a[256]) {
    int k = 0;
    for (int len = 128; len >= 8; len >>= 1) {
        for (int start = 0; start < 256; start += 2 * len) {
            const std::int32_t zeta = ZETAS.z[++k];
            const __m256i z = _mm256_set1_epi32(zeta), zq = _mm256_set1_epi32(times_qinv(zeta));
            for (int j = start; j < start + len; j += 8) {
                __m256i x = load(a + j), y = load(a + j + len);
                ct(x, y, z, zq);
                store(a + j, x);
                store(a + j + len, y);
            }
        }
    }
    for (int c = 0; c < 16; ++c) {
        __m256i v0 = load(a + 16 * c), v1 = load(a + 16 * c + 8), lo, hi;
        split4(v0, v1, lo, hi);
        ct(lo, hi, lanes(LANES.fwd[0][c]), lanes(LANES.fwd_q[0][c]));
        split4(lo, hi, v0, v1);
        split2(v0, v1, lo, hi);
        ct(lo, hi, lanes(LANES.fwd[1][c]), lanes(LANES.fwd_q[1][c]));
        split2(lo, hi, v0, v1);
        split1(v0, v1, lo, hi);
        ct(lo, hi, lanes(LANES.fwd[2][c]), lanes(LANES.fwd_q[2][c]));
        split1(lo, hi, v0, v1);
        store(a + 16 * c, v0);
        store(a + 16 * c + 8, v1);
    }
}

AVX2 void invntt_tomont(std::int32_t a[256]) {
    for (int c = 0; c < 16; ++c) {
        __m256i v0 = load(a + 16 * c), v1 = load(a + 16 * c + 8), lo, hi;
        split1(v0, v1, lo, hi);
        gs(lo, hi, lanes(LANES.inv[2][c]), lanes(LANES.inv_q[2][c]));
        split1(lo, hi, v0, v1);
        split2(v0, v1, lo, hi);
        gs(lo, hi, lanes(LANES.inv[1][c]), lanes(LANES.inv_q[1][c]));
        split2(lo, hi, v0, v1);
        split4(v0, v1, lo, hi);
        gs(lo, hi, lanes(LANES.inv[0][c]), lanes(LANES.inv_q[0][c]));
        split4(lo, hi, v0, v1);
        store(a + 16 * c, v0);
        store(a + 16 * c + 8, v1);
    }
    for (int len = 8; len < 256; len <<= 1) {
        int b = 0;
        for (int start = 0; start < 256; start += 2 * len, ++b) {
            const std::int32_t zeta = -ZETAS.z[256 / len - 1 - b];
            const __m256i z = _mm256_set1_epi32(zeta), zq = _mm256_set1_epi32(times_qinv(zeta));
            for (int j = start; j < start + len; j += 8) {
                __m256i x = load(a + j), y = load(a + j + len);
                gs(x, y, z, zq);
                store(a + j, x);
                store(a + j + len, y);
            }
        }
    }
    const __m256i f = _mm256_set1_epi32(INVNTT_F), fq = _mm256_set1_epi32(times_qinv(INVNTT_F));
    for (int j = 0; j < 256; j += 8) store(a + j, montmul(load(a + j), f, fq));
}

AVX2 void pointwise(std::int32_t r[256], const std::int32_t a[256], const std::int32_t b[256]) {
    const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(QINV));
    for (int j = 0; j < 256; j += 8) {
        const __m256i y = load(b + j);
        store(r + j, montmul(load(a + j), y, _mm256_mullo_epi32(y, qinv)));
    }
}

AVX2 void pointwise_acc(std::int32_t r[256], const std::int32_t a[256], const std::int32_t b[256]) {
    const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(QINV));
    for (int j = 0; j < 256; j += 8) {
        const __m256i y = load(b + j);
        store(r + j, _mm256_add_epi32(load(r + j), montmul(load(a + j), y, _mm256_mullo_epi32(y, qinv))));
    }
}

// ------------------------------------------------------------ Keccak x4

namespace {

constexpr std::uint64_t RC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

template <int n>
AVX2 inline __m256i rotl(__m256i v) {
    if constexpr (n == 0) {
        return v;
    } else {
        return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
    }
}

// Straight-line rounds, two per iteration (a -> e -> a), so the lanes stay
// in registers as far as they fit. Lane x + 5y is rotated and moves to lane
// y + 5((2x + 3y) mod 5); each output row is finished as soon as its five
// inputs are ready.
AVX2 void permute(KeccakX4& st) {
    __m256i a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23, a24;
    __m256i e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20, e21, e22, e23, e24;
    __m256i b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
    a0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[0]));
    a1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[1]));
    a2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[2]));
    a3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[3]));
    a4 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[4]));
    a5 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[5]));
    a6 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[6]));
    a7 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[7]));
    a8 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[8]));
    a9 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[9]));
    a10 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[10]));
    a11 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[11]));
    a12 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[12]));
    a13 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[13]));
    a14 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[14]));
    a15 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[15]));
    a16 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[16]));
    a17 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[17]));
    a18 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[18]));
    a19 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[19]));
    a20 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[20]));
    a21 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[21]));
    a22 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[22]));
    a23 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[23]));
    a24 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[24]));
    for (int round = 0; round < 24; round += 2) {
        c0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a0, a5), _mm256_xor_si256(a10, a15)), a20);
        c1 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a1, a6), _mm256_xor_si256(a11, a16)), a21);
        c2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a2, a7), _mm256_xor_si256(a12, a17)), a22);
        c3 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a3, a8), _mm256_xor_si256(a13, a18)), a23);
        c4 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a4, a9), _mm256_xor_si256(a14, a19)), a24);
        d0 = _mm256_xor_si256(c4, rotl<1>(c1));
        d1 = _mm256_xor_si256(c0, rotl<1>(c2));
        d2 = _mm256_xor_si256(c1, rotl<1>(c3));
        d3 = _mm256_xor_si256(c2, rotl<1>(c4));
        d4 = _mm256_xor_si256(c3, rotl<1>(c0));
        b0 = rotl<0>(_mm256_xor_si256(a0, d0));
        b1 = rotl<44>(_mm256_xor_si256(a6, d1));
        b2 = rotl<43>(_mm256_xor_si256(a12, d2));
        b3 = rotl<21>(_mm256_xor_si256(a18, d3));
        b4 = rotl<14>(_mm256_xor_si256(a24, d4));
        e0 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e1 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e2 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e3 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e4 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rotl<28>(_mm256_xor_si256(a3, d3));
        b1 = rotl<20>(_mm256_xor_si256(a9, d4));
        b2 = rotl<3>(_mm256_xor_si256(a10, d0));
        b3 = rotl<45>(_mm256_xor_si256(a16, d1));
        b4 = rotl<61>(_mm256_xor_si256(a22, d2));
        e5 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e6 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e7 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e8 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e9 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rotl<1>(_mm256_xor_si256(a1, d1));
        b1 = rotl<6>(_mm256_xor_si256(a7, d2));
        b2 = rotl<25>(_mm256_xor_si256(a13, d3));
        b3 = rotl<8>(_mm256_xor_si256(a19, d4));
        b4 = rotl<18>(_mm256_xor_si256(a20, d0));
        e10 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e11 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e12 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e13 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e14 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rotl<27>(_mm256_xor_si256(a4, d4));
        b1 = rotl<36>(_mm256_xor_si256(a5, d0));
        b2 = rotl<10>(_mm256_xor_si256(a11, d1));
        b3 = rotl<15>(_mm256_xor_si256(a17, d2));
        b4 = rotl<56>(_mm256_xor_si256(a23, d3));
        e15 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e16 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e17 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e18 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e19 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rotl<62>(_mm256_xor_si256(a2, d2));
        b1 = rotl<55>(_mm256_xor_si256(a8, d3));
        b2 = rotl<39>(_mm256_xor_si256(a14, d4));
        b3 = rotl<41>(_mm256_xor_si256(a15, d0));
        b4 = rotl<2>(_mm256_xor_si256(a21, d1));
        e20 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        e21 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        e22 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        e23 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        e24 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        e0 = _mm256_xor_si256(e0, _mm256_set1_epi64x(static_cast<long long>(RC[round])));
        c0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(e0, e5), _mm256_xor_si256(e10, e15)), e20);
        c1 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(e1, e6), _mm256_xor_si256(e11, e16)), e21);
        c2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(e2, e7), _mm256_xor_si256(e12, e17)), e22);
        c3 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(e3, e8), _mm256_xor_si256(e13, e18)), e23);
        c4 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(e4, e9), _mm256_xor_si256(e14, e19)), e24);
        d0 = _mm256_xor_si256(c4, rotl<1>(c1));
        d1 = _mm256_xor_si256(c0, rotl<1>(c2));
        d2 = _mm256_xor_si256(c1, rotl<1>(c3));
        d3 = _mm256_xor_si256(c2, rotl<1>(c4));
        d4 = _mm256_xor_si256(c3, rotl<1>(c0));
        b0 = rotl<0>(_mm256_xor_si256(e0, d0));
        b1 = rotl<44>(_mm256_xor_si256(e6, d1));
        b2 = rotl<43>(_mm256_xor_si256(e12, d2));
        b3 = rotl<21>(_mm256_xor_si256(e18, d3));
        b4 = rotl<14>(_mm256_xor_si256(e24, d4));
        a0 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a1 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a2 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a3 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a4 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rotl<28>(_mm256_xor_si256(e3, d3));
        b1 = rotl<20>(_mm256_xor_si256(e9, d4));
        b2 = rotl<3>(_mm256_xor_si256(e10, d0));
        b3 = rotl<45>(_mm256_xor_si256(e16, d1));
        b4 = rotl<61>(_mm256_xor_si256(e22, d2));
        a5 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a6 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a7 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a8 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a9 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rotl<1>(_mm256_xor_si256(e1, d1));
        b1 = rotl<6>(_mm256_xor_si256(e7, d2));
        b2 = rotl<25>(_mm256_xor_si256(e13, d3));
        b3 = rotl<8>(_mm256_xor_si256(e19, d4));
        b4 = rotl<18>(_mm256_xor_si256(e20, d0));
        a10 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a11 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a12 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a13 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a14 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rotl<27>(_mm256_xor_si256(e4, d4));
        b1 = rotl<36>(_mm256_xor_si256(e5, d0));
        b2 = rotl<10>(_mm256_xor_si256(e11, d1));
        b3 = rotl<15>(_mm256_xor_si256(e17, d2));
        b4 = rotl<56>(_mm256_xor_si256(e23, d3));
        a15 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a16 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a17 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a18 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a19 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        b0 = rotl<62>(_mm256_xor_si256(e2, d2));
        b1 = rotl<55>(_mm256_xor_si256(e8, d3));
        b2 = rotl<39>(_mm256_xor_si256(e14, d4));
        b3 = rotl<41>(_mm256_xor_si256(e15, d0));
        b4 = rotl<2>(_mm256_xor_si256(e21, d1));
        a20 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
        a21 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
        a22 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
        a23 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
        a24 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
        a0 = _mm256_xor_si256(a0, _mm256_set1_epi64x(static_cast<long long>(RC[round + 1])));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[0]), a0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[1]), a1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[2]), a2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[3]), a3);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[4]), a4);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[5]), a5);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[6]), a6);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[7]), a7);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[8]), a8);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[9]), a9);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[10]), a10);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[11]), a11);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[12]), a12);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[13]), a13);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[14]), a14);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[15]), a15);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[16]), a16);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[17]), a17);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[18]), a18);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[19]), a19);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[20]), a20);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[21]), a21);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[22]), a22);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[23]), a23);
    _mm256_store_si256(reinterpret_cast<__m256i*>(st.s[24]), a24);
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);  // little-endian target
    return v;
}

}  // namespace

void keccakx4_absorb(KeccakX4& st, unsigned rate, const std::uint8_t* const in[4], std::size_t len) {
    std::memset(st.s, 0, sizeof(st.s));
    std::size_t off = 0;
    while (len - off >= rate) {
        for (unsigned i = 0; i < rate / 8; ++i)
            for (int j = 0; j < 4; ++j) st.s[i][j] ^= load64(in[j] + off + 8 * i);
        permute(st);
        off += rate;
    }
    const std::size_t rest = len - off;
    for (int j = 0; j < 4; ++j) {
        std::uint8_t block[168] = {0};
        std::memcpy(block, in[j] + off, rest);
        block[rest] ^= 0x1F;
        block[rate - 1] ^= 0x80;
        for (unsigned i = 0; i < rate / 8; ++i) st.s[i][j] ^= load64(block + 8 * i);
    }
}

void keccakx4_squeeze(KeccakX4& st, unsigned rate, std::uint8_t* const out[4], std::size_t nblocks) {
    for (std::size_t b = 0; b < nblocks; ++b) {
        permute(st);
        for (int j = 0; j < 4; ++j)
            for (unsigned i = 0; i < rate / 8; ++i) std::memcpy(out[j] + b * rate + 8 * i, &st.s[i][j], 8);
    }
}

#else

void ntt(std::int32_t*) { std::abort(); }
void invntt_tomont(std::int32_t*) { std::abort(); }
void pointwise(std::int32_t*, const std::int32_t*, const std::int32_t*) { std::abort(); }
void pointwise_acc(std::int32_t*, const std::int32_t*, const std::int32_t*) { std::abort(); }
void keccakx4_absorb(KeccakX4&, unsigned, const std::uint8_t* const*, std::size_t) { std::abort(); }
void keccakx4_squeeze(KeccakX4&, unsigned, std::uint8_t* const*, std::size_t) { std::abort(); }

#endif

void shake_x4(unsigned rate, const std::uint8_t* const in[4], std::size_t inlen, std::uint8_t* const out[4],
              std::size_t outlen) {
    KeccakX4 st;
    keccakx4_absorb(st, rate, in, inlen);
    std::uint8_t buf[4][168];
    std::uint8_t* bufs[4] = {buf[0], buf[1], buf[2], buf[3]};
    for (std::size_t off = 0; off < outlen; off += rate) {
        keccakx4_squeeze(st, rate, bufs, 1);
        const std::size_t n = outlen - off < rate ? outlen - off : rate;
        for (int j = 0; j < 4; ++j) std::memcpy(out[j] + off, buf[j], n);
    }
}

}  // namespace orvan::crypto::mldsa65_simd
