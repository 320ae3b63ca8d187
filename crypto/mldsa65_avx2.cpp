// AVX2 kernels for ML-DSA-65: NTT, inverse NTT and pointwise products over
// eight coefficients at a time, and four Keccak-f[1600] states in parallel.
//
// Only the functions marked ORVAN_AVX2 use the extension; the rest of this file
// and of the library stays baseline x86-64, and nothing here runs unless
// enabled() says the CPU has AVX2.
#include "crypto/mldsa65_simd.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVAN_HAVE_X86 1
#define ORVAN_AVX2 __attribute__((target("avx2")))
#else
#define ORVAN_HAVE_X86 0
#define ORVAN_AVX2
#endif

namespace orvan::crypto::mldsa65_simd {

namespace {

// Computes z * QINV modulo 2^32 through unsigned arithmetic so the product wraps instead of
// overflowing a signed int. The result is the per-twiddle companion that montmul takes as bqinv.
constexpr std::int32_t times_qinv(std::int32_t z) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * QINV);
}

// Per-lane twiddles for the three innermost layers, which butterfly inside
// one 16-coefficient chunk held in two vectors (see the shuffles in ntt()).
// Lane l of chunk c at layer `len` uses block BLOCKS[len][l] of the chunk.
struct LaneTables {
    // Tables are indexed [layer][chunk][lane]. Layer 0 is len 4, layer 1 is len 2 and layer 2 is
    // len 1, following lens below. The _q tables hold the times_qinv companions, so each butterfly
    // loads both vectors with aligned loads.
    alignas(32) std::int32_t fwd[3][16][8], fwd_q[3][16][8];
    alignas(32) std::int32_t inv[3][16][8], inv_q[3][16][8];
    constexpr LaneTables() : fwd{}, fwd_q{}, inv{}, inv_q{} {
        constexpr int lens[3] = {4, 2, 1};
        // The butterfly block that lane l covers after the layer's split. Worked example for len
        // 2: split2 puts coefficients 0,1,8,9,4,5,12,13 in lo. Those coefficients belong to blocks
        // 0,0,2,2,1,1,3,3 of the chunk's per_chunk = 4 blocks.
        constexpr int blocks[3][8] = {{0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 2, 2, 1, 1, 3, 3}, {0, 4, 1, 5, 2, 6, 3, 7}};
        for (int li = 0; li < 3; ++li) {
            const int len = lens[li];
            const int per_chunk = 8 / len;
            for (int c = 0; c < 16; ++c) {
                for (int l = 0; l < 8; ++l) {
                    const int b = per_chunk * c + blocks[li][l];
                    // The global block b continues the scalar counter, where len starts at
                    // ZETAS[128/len]. So len 4 reads ZETAS[32..63], len 2 reads [64..127] and len
                    // 1 reads [128..255], after the vector layers have used [1..31].
                    const std::int32_t f = ZETAS[128 / len + b];
                    const std::int32_t v = -ZETAS[256 / len - 1 - b];
                    fwd[li][c][l] = f;
                    fwd_q[li][c][l] = times_qinv(f);
                    inv[li][c][l] = v;
                    inv_q[li][c][l] = times_qinv(v);
                }
            }
        }
    }
};
// Built by the constexpr constructor at compile time, so no runtime initialisation or ordering is
// involved.
constexpr LaneTables LANES{};

bool detect() {
#if ORVAN_HAVE_X86
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// The function-local static is initialised once, on first call. It starts true only when the CPU
// has AVX2 and ORVAN_MLDSA_SCALAR is unset, empty or exactly "0". For example, "1" or "yes"
// selects the scalar path.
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
ORVAN_AVX2 inline __m256i montmul(__m256i a, __m256i b, __m256i bqinv) {
    // _mm256_mul_epi32 multiplies only the even 32-bit lanes into 64-bit products, so the odd
    // lanes are shifted down to get their own products. t = a*b*q^-1 mod 2^32 makes a*b - t*q
    // vanish in its low 32 bits, which leaves the result in the high half. Mask 0xAA takes the odd
    // lanes from ro, where that high half already sits, and the even lanes from re shifted down.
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

// Unaligned accesses, so callers' coefficient arrays need no 32-byte alignment.
ORVAN_AVX2 inline __m256i load(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
ORVAN_AVX2 inline void store(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Forward (Cooley-Tukey) butterfly: (a, b) -> (a + zb, a - zb).
ORVAN_AVX2 inline void ct(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
    const __m256i t = montmul(b, z, zq);
    b = _mm256_sub_epi32(a, t);
    a = _mm256_add_epi32(a, t);
}

// Inverse (Gentleman-Sande) butterfly with the negated twiddle:
// (a, b) -> (a + b, z(a - b)).
ORVAN_AVX2 inline void gs(__m256i& a, __m256i& b, __m256i z, __m256i zq) {
    // The old a is kept because a is overwritten before a - b is needed.
    const __m256i t = a;
    a = _mm256_add_epi32(t, b);
    b = montmul(_mm256_sub_epi32(t, b), z, zq);
}

// Regroupings of a chunk (v0 = coefficients 0..7, v1 = 8..15) so that each
// butterfly of the layer pairs lane l of `lo` with lane l of `hi`.
ORVAN_AVX2 inline void split4(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) {
    // 0x20 joins the low 128-bit halves (coefficients 0..3 and 8..11) and 0x31 joins the high
    // halves (4..7 and 12..15), pairing coefficients 4 apart.
    lo = _mm256_permute2x128_si256(v0, v1, 0x20);
    hi = _mm256_permute2x128_si256(v0, v1, 0x31);
}
ORVAN_AVX2 inline void split2(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) {
    // Gives lo = 0,1,8,9,4,5,12,13 and hi = 2,3,10,11,6,7,14,15, so each lo lane meets the
    // coefficient two above it.
    lo = _mm256_unpacklo_epi64(v0, v1);
    hi = _mm256_unpackhi_epi64(v0, v1);
}
ORVAN_AVX2 inline void split1(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) {
    // Gives lo = 0,8,2,10,4,12,6,14 and hi = 1,9,3,11,5,13,7,15, pairing neighbours. For example,
    // blocks[2] maps lo lane 1 (coefficient 8) to block 4.
    lo = _mm256_blend_epi32(v0, _mm256_slli_epi64(v1, 32), 0xAA);
    hi = _mm256_blend_epi32(_mm256_srli_epi64(v0, 32), v1, 0xAA);
}
// Each split is undone by the same operation applied to (lo, hi).

ORVAN_AVX2 inline __m256i lanes(const std::int32_t (&t)[8]) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(t)); }

#endif

}  // namespace

// Reports the hardware alone; enabled() also reflects the environment variable and set_enabled.
bool supported() { return detect(); }
bool enabled() { return flag().load(std::memory_order_relaxed); }
// ANDing with detect() means the vector path can never be switched on for a CPU without AVX2.
void set_enabled(bool on) { flag().store(on && detect(), std::memory_order_relaxed); }

#if ORVAN_HAVE_X86

// Layers len 128 down to 8 use one broadcast twiddle per block, because every partner lies at
// least 8 apart. k is pre-incremented, so len 128 uses ZETAS[1] and the 16 blocks of len 8 end at
// ZETAS[31].
ORVAN_AVX2 void ntt(std::int32_t a[256]) {
    int k = 0;
    for (int len = 128; len >= 8; len >>= 1) {
        for (int start = 0; start < 256; start += 2 * len) {
            const std::int32_t zeta = ZETAS[++k];
            const __m256i z = _mm256_set1_epi32(zeta), zq = _mm256_set1_epi32(times_qinv(zeta));
            for (int j = start; j < start + len; j += 8) {
                __m256i x = load(a + j), y = load(a + j + len);
                ct(x, y, z, zq);
                store(a + j, x);
                store(a + j + len, y);
            }
        }
    }
    // Each 16-coefficient chunk stays in two registers for the last three layers. Splitting before
    // each butterfly and splitting back after it restores coefficient order before the store.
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

// Runs the forward layers in reverse order: the per-lane layers len 1, 2 and 4 come first, then
// the broadcast layers from len 8 up to 128.
ORVAN_AVX2 void invntt_tomont(std::int32_t a[256]) {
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
            // b counts blocks within the layer. So len 128 uses -ZETAS[1] and the 16 blocks of len
            // 8 use -ZETAS[31] down to -ZETAS[16], the same indexing as the inv lane tables.
            const std::int32_t zeta = -ZETAS[256 / len - 1 - b];
            const __m256i z = _mm256_set1_epi32(zeta), zq = _mm256_set1_epi32(times_qinv(zeta));
            for (int j = start; j < start + len; j += 8) {
                __m256i x = load(a + j), y = load(a + j + len);
                gs(x, y, z, zq);
                store(a + j, x);
                store(a + j + len, y);
            }
        }
    }
    // A last pass Montgomery-multiplies all 256 coefficients by INVNTT_F.
    const __m256i f = _mm256_set1_epi32(INVNTT_F), fq = _mm256_set1_epi32(times_qinv(INVNTT_F));
    for (int j = 0; j < 256; j += 8) store(a + j, montmul(load(a + j), f, fq));
}

ORVAN_AVX2 void pointwise(std::int32_t r[256], const std::int32_t a[256], const std::int32_t b[256]) {
    const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(QINV));
    for (int j = 0; j < 256; j += 8) {
        const __m256i y = load(b + j);
        // b varies per coefficient, so its companion is built per vector with a lane-wise mullo by
        // QINV, equal to times_qinv per lane. Each vector is loaded before its store at the same
        // index, so r may be the same array as a or b.
        store(r + j, montmul(load(a + j), y, _mm256_mullo_epi32(y, qinv)));
    }
}

ORVAN_AVX2 void pointwise_acc(std::int32_t r[256], const std::int32_t a[256], const std::int32_t b[256]) {
    const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(QINV));
    for (int j = 0; j < 256; j += 8) {
        const __m256i y = load(b + j);
        // Adds without reducing, so every accumulated product widens the range of r.
        store(r + j, _mm256_add_epi32(load(r + j), montmul(load(a + j), y, _mm256_mullo_epi32(y, qinv))));
    }
}

// ------------------------------------------------------------ Keccak x4

namespace {

// One constant per round, XORed into lane 0 at the end of that round.
constexpr std::uint64_t RC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

template <int n>
ORVAN_AVX2 inline __m256i rotl(__m256i v) {
    if constexpr (n == 0) {
        return v;
    } else {
        // n == 0 returns v directly, so no shift by 64 - 0 is formed.
        return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
    }
}

// Rotation of lane x + 5y; after it the lane moves to y + 5((2x + 3y) mod 5).
constexpr int ROT[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39,
                         41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

// The lane that lands on lane x + 5y.
constexpr int pi_source(int x, int y) {
    // Searches all 25 lanes for the one that pi sends to (x, y). It runs only at compile time,
    // from rho_pi.
    for (int i = 0; i < 25; ++i)
        if (i / 5 + 5 * ((2 * (i % 5) + 3 * (i / 5)) % 5) == x + 5 * y) return i;
    return -1;
}

// Forced inlining keeps every array index in keccak_round a compile-time constant.
#define ORVAN_INLINE ORVAN_AVX2 __attribute__((always_inline)) inline

template <int x, int y>
ORVAN_INLINE __m256i rho_pi(const __m256i* a, const __m256i* d) {
    // Applies theta through d of the source's column i % 5, then that lane's rho rotation.
    // Example: destination (1, 0) has source i = 6, so b1 of row 0 is rotl<44>(a[6] ^ d[1]).
    constexpr int i = pi_source(x, y);
    return rotl<ROT[i]>(_mm256_xor_si256(a[i], d[i % 5]));
}

// Row y of the round's output: rho and pi bring its five lanes, chi mixes them.
template <int y>
ORVAN_INLINE void row(const __m256i* a, const __m256i* d, __m256i* e) {
    const __m256i b0 = rho_pi<0, y>(a, d), b1 = rho_pi<1, y>(a, d), b2 = rho_pi<2, y>(a, d),
                  b3 = rho_pi<3, y>(a, d), b4 = rho_pi<4, y>(a, d);
    // Chi: andnot(x, y) is ~x & y, so each lane is XORed with (not next) and the one after,
    // wrapping mod 5.
    e[5 * y + 0] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
    e[5 * y + 1] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
    e[5 * y + 2] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
    e[5 * y + 3] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
    e[5 * y + 4] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
}

template <int x>
ORVAN_INLINE __m256i column(const __m256i* a) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])),
                            a[x + 20]);
}

// One round from a into e; every index is a constant, so the arrays live in
// registers (and the stack slots the compiler spills to).
ORVAN_INLINE void keccak_round(const __m256i* a, __m256i* e, std::uint64_t rc) {
    const __m256i c[5] = {column<0>(a), column<1>(a), column<2>(a), column<3>(a), column<4>(a)};
    // d[x] = c[x-1] ^ rotl1(c[x+1]) with indices mod 5. For example, d[0] = c[4] ^ rotl1(c[1]).
    const __m256i d[5] = {_mm256_xor_si256(c[4], rotl<1>(c[1])), _mm256_xor_si256(c[0], rotl<1>(c[2])),
                          _mm256_xor_si256(c[1], rotl<1>(c[3])), _mm256_xor_si256(c[2], rotl<1>(c[4])),
                          _mm256_xor_si256(c[3], rotl<1>(c[0]))};
    row<0>(a, d, e);
    row<1>(a, d, e);
    row<2>(a, d, e);
    row<3>(a, d, e);
    row<4>(a, d, e);
    e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

// Each vector holds one of the 25 lanes for all four instances. Rounds alternate a→e and e→a, so
// no per-round copy is needed, and with 24 rounds the result ends in a.
ORVAN_AVX2 void permute(KeccakX4& st) {
    __m256i a[25], e[25];
    std::memcpy(a, st.s, sizeof(a));
    for (int round = 0; round < 24; round += 2) {
        keccak_round(a, e, RC[round]);
        keccak_round(e, a, RC[round + 1]);
    }
    std::memcpy(st.s, a, sizeof(a));
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);  // little-endian target
    return v;
}

}  // namespace

// Zeroing the state makes each call a fresh hash, and all four inputs must share the same len. No
// permutation follows the padded final block; keccakx4_squeeze permutes before reading.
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
        // Holds up to 168 bytes, so rate must not exceed 168.
        std::uint8_t block[168] = {0};
        std::memcpy(block, in[j] + off, rest);
        // SHAKE padding. Example: rate 168 and len 34 give block[34] = 0x1F and block[167] = 0x80.
        // When rest is rate - 1, both land in one byte.
        block[rest] ^= 0x1F;
        block[rate - 1] ^= 0x80;
        for (unsigned i = 0; i < rate / 8; ++i) st.s[i][j] ^= load64(block + 8 * i);
    }
}

// Permutes before each block, then writes rate bytes per block. Each output therefore needs
// nblocks * rate bytes.
void keccakx4_squeeze(KeccakX4& st, unsigned rate, std::uint8_t* const out[4], std::size_t nblocks) {
    for (std::size_t b = 0; b < nblocks; ++b) {
        permute(st);
        for (int j = 0; j < 4; ++j)
            for (unsigned i = 0; i < rate / 8; ++i) std::memcpy(out[j] + b * rate + 8 * i, &st.s[i][j], 8);
    }
}

#else

// Non-x86 builds keep the symbols but abort. enabled() is always false there, so only a caller
// that ignores it reaches them.
void ntt(std::int32_t*) { std::abort(); }
void invntt_tomont(std::int32_t*) { std::abort(); }
void pointwise(std::int32_t*, const std::int32_t*, const std::int32_t*) { std::abort(); }
void pointwise_acc(std::int32_t*, const std::int32_t*, const std::int32_t*) { std::abort(); }
void keccakx4_absorb(KeccakX4&, unsigned, const std::uint8_t* const*, std::size_t) { std::abort(); }
void keccakx4_squeeze(KeccakX4&, unsigned, std::uint8_t* const*, std::size_t) { std::abort(); }

#endif

// Squeezes one block at a time and copies min(rate, remaining) bytes, so outlen need not be a
// multiple of rate. For example, rate 136 and outlen 300 copy 136, 136 and 28 bytes; outlen 0 only
// absorbs.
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
