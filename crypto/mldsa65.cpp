// ML-DSA-65 per FIPS 204: q = 8380417, n = 256, (k, l) = (6, 5), eta = 4,
// tau = 49, lambda = 192, gamma1 = 2^19, gamma2 = (q - 1) / 32, omega = 55.
//
// Polynomials are arrays of 256 int32 coefficients. The NTT uses Montgomery
// arithmetic with R = 2^32: the twiddle factors are stored times R, so the
// forward transform keeps values in the normal domain, a pointwise product
// divides by R, and the inverse transform multiplies by R again.
//
// Handling of secrets: arithmetic on key material and on the masking vector
// is branch-free (Montgomery and Barrett-style reductions, masks in place of
// comparisons). Data-dependent branches remain only where the standard's
// rejection sampling consumes hash output, and in the signing loop's restart
// decision, which reveal nothing beyond the number of attempts.
#include "crypto/mldsa65.hpp"

#include "crypto/mldsa65_simd.hpp"

#include "core/never_destroyed.hpp"
#include "core/per_process.hpp"
#include "crypto/openssl_context.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <list>
#include <mutex>
#include <utility>

namespace orvan::crypto {

namespace {

constexpr int N = 256;
using mldsa65_simd::Q;
constexpr int K = 6;
constexpr int L = 5;
constexpr int ETA = 4;
constexpr int TAU = 49;
constexpr int D = 13;
constexpr int32_t GAMMA1 = 1 << 19;
constexpr int32_t GAMMA2 = (Q - 1) / 32;
constexpr int32_t BETA = TAU * ETA;
constexpr int OMEGA = 55;
constexpr std::size_t CTILDE_BYTES = 48;  // lambda / 4
constexpr std::size_t TR_BYTES = 64;
constexpr std::size_t POLY_T1_BYTES = 320;   // 10 bits
constexpr std::size_t POLY_T0_BYTES = 416;   // 13 bits
constexpr std::size_t POLY_ETA_BYTES = 128;  // 4 bits
constexpr std::size_t POLY_Z_BYTES = 640;    // 20 bits
constexpr std::size_t POLY_W1_BYTES = 128;   // 4 bits

static_assert(32 + K * POLY_T1_BYTES == mldsa65::PUBLIC_KEY_BYTES);
static_assert(128 + (K + L) * POLY_ETA_BYTES + K * POLY_T0_BYTES == mldsa65::SECRET_KEY_BYTES);
static_assert(CTILDE_BYTES + L * POLY_Z_BYTES + OMEGA + K == mldsa65::SIGNATURE_BYTES);

// ------------------------------------------------------------ arithmetic

using mldsa65_simd::INVNTT_F;
using mldsa65_simd::QINV;
using mldsa65_simd::ZETAS;

inline int32_t montgomery_reduce(int64_t a) {
    int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a) * QINV));
    return static_cast<int32_t>((a - static_cast<int64_t>(t) * Q) >> 32);
}

// Representative of a in about [-2^22, 2^22]; needs |a| < 2^31 - 2^22.
inline int32_t reduce32(int32_t a) {
    int32_t t = (a + (1 << 22)) >> 23;
    return a - t * Q;
}

// Adds q when a is negative.
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & Q); }

// Canonical representative in [0, q).
inline int32_t freeze(int32_t a) { return caddq(reduce32(a)); }

using Poly = std::array<int32_t, N>;
using PolyVecL = std::array<Poly, L>;
using PolyVecK = std::array<Poly, K>;

void ntt_scalar(int32_t* a) {
    int k = 0;
    for (int len = 128; len > 0; len >>= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            int64_t zeta = ZETAS[++k];
            for (int j = start; j < start + len; ++j) {
                int32_t t = montgomery_reduce(zeta * a[j + len]);
                a[j + len] = a[j] - t;
                a[j] = a[j] + t;
            }
        }
    }
}

// Inverse transform, output multiplied by 2^32. Inputs must be below q in
// absolute value; outputs are again below q.
void invntt_tomont_scalar(int32_t* a) {
    int k = 256;
    for (int len = 1; len < N; len <<= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            int64_t zeta = -ZETAS[--k];
            for (int j = start; j < start + len; ++j) {
                int32_t t = a[j];
                a[j] = t + a[j + len];
                a[j + len] = t - a[j + len];
                a[j + len] = montgomery_reduce(zeta * a[j + len]);
            }
        }
    }
    for (int j = 0; j < N; ++j) a[j] = montgomery_reduce(int64_t{INVNTT_F} * a[j]);
}

void pointwise_scalar(int32_t* r, const int32_t* a, const int32_t* b) {
    for (int i = 0; i < N; ++i) r[i] = montgomery_reduce(int64_t{a[i]} * b[i]);
}

void pointwise_acc_scalar(int32_t* r, const int32_t* a, const int32_t* b) {
    for (int i = 0; i < N; ++i) r[i] += montgomery_reduce(int64_t{a[i]} * b[i]);
}

namespace simd = mldsa65_simd;

void ntt(Poly& a) {
    if (simd::enabled()) simd::ntt(a.data());
    else ntt_scalar(a.data());
}

void invntt_tomont(Poly& a) {
    if (simd::enabled()) simd::invntt_tomont(a.data());
    else invntt_tomont_scalar(a.data());
}

void pointwise(Poly& r, const Poly& a, const Poly& b) {
    if (simd::enabled()) simd::pointwise(r.data(), a.data(), b.data());
    else pointwise_scalar(r.data(), a.data(), b.data());
}

void pointwise_acc(Poly& r, const Poly& a, const Poly& b) {
    if (simd::enabled()) simd::pointwise_acc(r.data(), a.data(), b.data());
    else pointwise_acc_scalar(r.data(), a.data(), b.data());
}

void poly_reduce(Poly& a) {
    for (auto& x : a) x = reduce32(x);
}

void poly_freeze(Poly& a) {
    for (auto& x : a) x = freeze(x);
}

// Whether any coefficient has |a| >= bound (a centred). Reveals at most the
// position of the first offending coefficient, never its sign.
bool exceeds(const Poly& a, int32_t bound) {
    bool out = false;
    for (auto x : a) {
        int32_t t = x >> 31;
        t = x - (t & 2 * x);  // |x|
        out |= t >= bound;
    }
    return out;
}

// Decompose for gamma2 = (q - 1) / 32: a in [0, q) -> (a1, a0) with
// a = a1 * 2 gamma2 + a0, a0 in (-gamma2, gamma2], and the wrap-around case
// a - a0 = q - 1 mapped to a1 = 0, a0 - 1.
inline int32_t decompose(int32_t* a0, int32_t a) {
    int32_t a1 = (a + 127) >> 7;
    a1 = (a1 * 1025 + (1 << 21)) >> 22;
    a1 &= 15;
    *a0 = a - a1 * 2 * GAMMA2;
    *a0 -= (((Q - 1) / 2 - *a0) >> 31) & Q;
    return a1;
}

inline int32_t use_hint(int32_t a, bool hint) {
    int32_t a0;
    int32_t a1 = decompose(&a0, a);
    if (!hint) return a1;
    return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

// ------------------------------------------------------------ bit packing

// Packs 256 values of `bits` bits each, least significant bit first.
void pack(const Poly& v, int bits, std::uint8_t* out) {
    uint64_t acc = 0;
    int nb = 0;
    std::size_t o = 0;
    for (int i = 0; i < N; ++i) {
        acc |= static_cast<uint64_t>(static_cast<uint32_t>(v[i])) << nb;
        nb += bits;
        while (nb >= 8) {
            out[o++] = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            nb -= 8;
        }
    }
}

void unpack(Poly& v, int bits, const std::uint8_t* in) {
    uint64_t acc = 0;
    int nb = 0;
    std::size_t o = 0;
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    for (int i = 0; i < N; ++i) {
        while (nb < bits) {
            acc |= static_cast<uint64_t>(in[o++]) << nb;
            nb += 8;
        }
        v[i] = static_cast<int32_t>(acc & mask);
        acc >>= bits;
        nb -= bits;
    }
}

// BitPack(w, a, b): stores b - w.
void pack_offset(const Poly& w, int32_t b, int bits, std::uint8_t* out) {
    Poly t;
    for (int i = 0; i < N; ++i) t[i] = b - w[i];
    pack(t, bits, out);
    OPENSSL_cleanse(t.data(), sizeof(t));
}

void unpack_offset(Poly& w, int32_t b, int bits, const std::uint8_t* in) {
    unpack(w, bits, in);
    for (auto& x : w) x = b - x;
}

// ------------------------------------------------------------ hashing

const EVP_MD* md_shake(bool s256) {
    static const EVP_MD* m128 = EVP_MD_fetch(engine_libctx(), "SHAKE128", nullptr);
    static const EVP_MD* m256 = EVP_MD_fetch(engine_libctx(), "SHAKE256", nullptr);
    const EVP_MD* m = s256 ? m256 : m128;
    if (!m) {
        std::fprintf(stderr, "orvan-crypto: SHAKE unavailable\n");
        std::abort();
    }
    return m;
}

// One reusable digest context per thread: re-initialising keeps its
// allocation.
struct ThreadCtx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~ThreadCtx() {
        OpensslWork work;  // when the thread ends, outside any call
        EVP_MD_CTX_free(ctx);
    }
};

void shake(bool s256, std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t out_len) {
    OpensslWork work;
    thread_local ThreadCtx tc;
    EVP_MD_CTX* c = tc.ctx;
    bool ok = c && EVP_DigestInit_ex(c, md_shake(s256), nullptr) == 1;
    for (auto p : parts)
        if (ok && !p.empty()) ok = EVP_DigestUpdate(c, p.data(), p.size()) == 1;
    if (!ok || EVP_DigestFinalXOF(c, out, out_len) != 1) {
        std::fprintf(stderr, "orvan-crypto: SHAKE failure\n");
        std::abort();
    }
}

void shake256(std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t n) { shake(true, parts, out, n); }
void shake128(std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t n) { shake(false, parts, out, n); }

// The samplers below draw a prefix of the XOF stream that almost always
// suffices; in the rare case that it does not, they draw a longer prefix
// (the stream is the same) and continue where they stopped.

// Appends to a[n..N) the coefficients below q that the bytes give (3 bytes
// each, top bit dropped); returns the new count. len is a multiple of 3.
int parse_uniform(Poly& a, int n, const std::uint8_t* b, std::size_t len) {
    for (std::size_t pos = 0; n < N && pos + 3 <= len; pos += 3) {
        int32_t z = b[pos] | (b[pos + 1] << 8) | ((b[pos + 2] & 0x7f) << 16);
        if (z < Q) a[n++] = z;
    }
    return n;
}

// Up to four rejection samplers side by side on the AVX2 Keccak: stream j is
// SHAKE(prefix || suffix[j]) at the given rate; FIRST blocks are drawn, then
// one more at a time while a polynomial is short. PARSE is parse_uniform or
// parse_eta; SECRET says whether the streams are wiped afterwards. Unused
// slots hash a copy of the first seed.
template <unsigned RATE, std::size_t FIRST, int (*PARSE)(Poly&, int, const std::uint8_t*, std::size_t), bool SECRET>
void sample_x4(Poly* const out[4], int count, ByteView prefix, const std::uint8_t suffix[4][2]) {
    std::uint8_t seeds[4][66];
    const std::uint8_t* in[4];
    for (int j = 0; j < 4; ++j) {
        std::memcpy(seeds[j], prefix.data(), prefix.size());
        std::memcpy(seeds[j] + prefix.size(), suffix[j < count ? j : 0], 2);
        in[j] = seeds[j];
    }
    simd::KeccakX4 st;
    simd::keccakx4_absorb(st, RATE, in, prefix.size() + 2);
    std::uint8_t buf[4][FIRST * RATE];
    std::uint8_t* outp[4] = {buf[0], buf[1], buf[2], buf[3]};
    int filled[4] = {0, 0, 0, 0};
    for (std::size_t blocks = FIRST;; blocks = 1) {
        simd::keccakx4_squeeze(st, RATE, outp, blocks);
        bool done = true;
        for (int j = 0; j < count; ++j) {
            filled[j] = PARSE(*out[j], filled[j], buf[j], blocks * RATE);
            done &= filled[j] == N;
        }
        if (done) break;
    }
    if (SECRET) {
        OPENSSL_cleanse(buf, sizeof(buf));
        OPENSSL_cleanse(seeds, sizeof(seeds));
        OPENSSL_cleanse(&st, sizeof(st));
    }
}

// RejNTTPoly: coefficients in [0, q) from SHAKE128(rho || s || r).
void rej_ntt_poly(Poly& a, const std::uint8_t rho[32], std::uint8_t s, std::uint8_t r) {
    std::uint8_t seed[34];
    std::memcpy(seed, rho, 32);
    seed[32] = s;
    seed[33] = r;
    std::size_t len = 5 * 168;
    std::vector<std::uint8_t> buf;
    std::uint8_t stack_buf[5 * 168];
    std::uint8_t* b = stack_buf;
    int j = 0;
    std::size_t pos = 0;
    for (;;) {
        shake128({ByteView(seed, 34)}, b, len);
        j = parse_uniform(a, j, b + pos, len - pos);
        pos = len;
        if (j == N) return;
        len += 168 * 5;
        buf.resize(len);
        b = buf.data();
    }
}

// Appends to a[n..N) the coefficients in [-4, 4] that the bytes give (two
// 4-bit candidates per byte, kept when below 9); returns the new count.
// Branch-free while two more coefficients fit, since the values are secret
// and a data-dependent branch per candidate also mispredicts a third of the
// time.
int parse_eta(Poly& a, int n, const std::uint8_t* buf, std::size_t len) {
    std::size_t pos = 0;
    for (; pos < len && n <= N - 2; ++pos) {
        const int32_t z0 = buf[pos] & 15, z1 = buf[pos] >> 4;
        a[n] = 4 - z0;
        n += z0 < 9;
        a[n] = 4 - z1;
        n += z1 < 9;
    }
    for (; pos < len && n < N; ++pos) {
        const int32_t z0 = buf[pos] & 15, z1 = buf[pos] >> 4;
        if (z0 < 9) a[n++] = 4 - z0;
        if (z1 < 9 && n < N) a[n++] = 4 - z1;
    }
    return n;
}

// RejBoundedPoly for eta = 4: coefficients in [-4, 4] from SHAKE256(rho' || r).
void rej_bounded_poly(Poly& a, const std::uint8_t rho[64], std::uint16_t r) {
    std::uint8_t seed[66];
    std::memcpy(seed, rho, 64);
    seed[64] = static_cast<std::uint8_t>(r);
    seed[65] = static_cast<std::uint8_t>(r >> 8);
    std::size_t len = 2 * 136;
    std::vector<std::uint8_t> buf(len);
    int j = 0;
    std::size_t pos = 0;
    for (;;) {
        shake256({ByteView(seed, 66)}, buf.data(), len);
        j = parse_eta(a, j, buf.data() + pos, len - pos);
        pos = len;
        if (j == N) break;
        len += 136;
        buf.resize(len);
    }
    OPENSSL_cleanse(buf.data(), buf.size());
    OPENSSL_cleanse(seed, sizeof(seed));
}


// s1 (nonces 0..L-1) and s2 (nonces L..L+K-1) of key generation.
void sample_secrets(PolyVecL& s1, PolyVecK& s2, const std::uint8_t rhoprime[64]) {
    Poly* all[K + L];
    for (int r = 0; r < L; ++r) all[r] = &s1[r];
    for (int r = 0; r < K; ++r) all[L + r] = &s2[r];
    if (!simd::enabled()) {
        for (int r = 0; r < K + L; ++r) rej_bounded_poly(*all[r], rhoprime, static_cast<std::uint16_t>(r));
        return;
    }
    for (int first = 0; first < K + L; first += 4) {
        const int count = std::min(4, K + L - first);
        std::uint8_t nonces[4][2] = {};
        for (int j = 0; j < count; ++j) nonces[j][0] = static_cast<std::uint8_t>(first + j);
        sample_x4<136, 2, parse_eta, true>(all + first, count, ByteView(rhoprime, 64), nonces);
    }
}

// SampleInBall: the challenge polynomial with tau coefficients +-1.
void sample_in_ball(Poly& c, const std::uint8_t* ctilde) {
    c.fill(0);
    std::size_t len = 136;
    std::vector<std::uint8_t> buf(len);
    shake256({ByteView(ctilde, CTILDE_BYTES)}, buf.data(), len);
    uint64_t signs = 0;
    for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
    std::size_t pos = 8;
    for (int i = N - TAU; i < N; ++i) {
        int b;
        for (;;) {
            if (pos >= len) {
                len += 136;
                buf.resize(len);
                shake256({ByteView(ctilde, CTILDE_BYTES)}, buf.data(), len);
            }
            b = buf[pos++];
            if (b <= i) break;
        }
        c[i] = c[b];
        c[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
        signs >>= 1;
    }
}

using Matrix = std::array<PolyVecL, K>;


void expand_a(Matrix& A, const std::uint8_t rho[32]) {
    if (!simd::enabled()) {
        for (int r = 0; r < K; ++r)
            for (int s = 0; s < L; ++s)
                rej_ntt_poly(A[r][s], rho, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r));
        return;
    }
    for (int first = 0; first < K * L; first += 4) {
        const int count = std::min(4, K * L - first);
        Poly* out[4];
        std::uint8_t sr[4][2];
        for (int j = 0; j < count; ++j) {
            const int r = (first + j) / L, s = (first + j) % L;
            out[j] = &A[r][s];
            sr[j][0] = static_cast<std::uint8_t>(s);
            sr[j][1] = static_cast<std::uint8_t>(r);
        }
        sample_x4<168, 5, parse_uniform, false>(out, count, ByteView(rho, 32), sr);
    }
}

// Expanded matrices of recently used keys, most recent first. The matrix is
// a function of rho alone, so rho is the whole key; verification and signing
// with the same key share an entry. Lookups scan a few dozen 32-byte keys,
// far cheaper than the 30 SHAKE128 streams an expansion costs.
class MatrixCache {
public:
    static constexpr std::size_t CAPACITY = 32;

    std::shared_ptr<const Matrix> get(const std::uint8_t rho[32]) {
        std::array<std::uint8_t, 32> key;
        std::memcpy(key.data(), rho, 32);
        if (auto hit = find(key)) return hit;
        auto fresh = std::make_shared<Matrix>();
        expand_a(*fresh, rho);
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == key) return it->second;  // another thread was faster
        entries_.emplace_front(key, fresh);
        if (entries_.size() > CAPACITY) entries_.pop_back();
        return fresh;
    }

private:
    std::shared_ptr<const Matrix> find(const std::array<std::uint8_t, 32>& key) {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->second;
            }
        }
        return nullptr;
    }

    std::mutex mu_;
    std::list<std::pair<std::array<std::uint8_t, 32>, std::shared_ptr<const Matrix>>> entries_;
};

std::shared_ptr<const Matrix> cached_matrix(const std::uint8_t rho[32]) {
    // One per process: a forked child never waits on a lock a parent thread
    // held at the fork.
    static NeverDestroyed<PerProcess<MatrixCache>> cache;
    return cache->get().get(rho);
}

// ExpandMask: y with coefficients in (-gamma1, gamma1].
void expand_mask(PolyVecL& y, const std::uint8_t rho[64], std::uint16_t mu) {
    std::uint8_t seed[66];
    std::memcpy(seed, rho, 64);
    std::uint8_t buf[POLY_Z_BYTES];
    int r = 0;
    if (simd::enabled()) {
        // The first four streams side by side, the fifth below.
        constexpr unsigned RATE = 136;
        constexpr std::size_t BLOCKS = (POLY_Z_BYTES + RATE - 1) / RATE;
        std::uint8_t seeds[4][66];
        const std::uint8_t* in[4];
        for (int j = 0; j < 4; ++j) {
            const std::uint16_t v = static_cast<std::uint16_t>(mu + j);
            std::memcpy(seeds[j], rho, 64);
            seeds[j][64] = static_cast<std::uint8_t>(v);
            seeds[j][65] = static_cast<std::uint8_t>(v >> 8);
            in[j] = seeds[j];
        }
        simd::KeccakX4 st;
        simd::keccakx4_absorb(st, RATE, in, 66);
        std::uint8_t out[4][BLOCKS * RATE];
        std::uint8_t* outp[4] = {out[0], out[1], out[2], out[3]};
        simd::keccakx4_squeeze(st, RATE, outp, BLOCKS);
        for (int j = 0; j < 4; ++j) unpack_offset(y[j], GAMMA1, 20, out[j]);
        OPENSSL_cleanse(out, sizeof(out));
        OPENSSL_cleanse(seeds, sizeof(seeds));
        OPENSSL_cleanse(&st, sizeof(st));
        r = 4;
    }
    for (; r < L; ++r) {
        std::uint16_t v = static_cast<std::uint16_t>(mu + r);
        seed[64] = static_cast<std::uint8_t>(v);
        seed[65] = static_cast<std::uint8_t>(v >> 8);
        shake256({ByteView(seed, 66)}, buf, sizeof(buf));
        unpack_offset(y[r], GAMMA1, 20, buf);
    }
    OPENSSL_cleanse(buf, sizeof(buf));
    OPENSSL_cleanse(seed, sizeof(seed));
}

// ------------------------------------------------------------ encodings

void w1_encode(const PolyVecK& w1, std::uint8_t* out) {
    for (int i = 0; i < K; ++i) pack(w1[i], 4, out + i * POLY_W1_BYTES);
}

// HintBitUnpack; false for a malformed encoding.
bool hint_unpack(PolyVecK& h, const std::uint8_t* y) {
    int index = 0;
    for (int i = 0; i < K; ++i) {
        h[i].fill(0);
        int end = y[OMEGA + i];
        if (end < index || end > OMEGA) return false;
        int first = index;
        for (; index < end; ++index) {
            if (index > first && y[index - 1] >= y[index]) return false;
            h[i][y[index]] = 1;
        }
    }
    for (int i = index; i < OMEGA; ++i)
        if (y[i] != 0) return false;
    return true;
}

// Key material in the form signing uses.
struct SigningKey {
    struct Secret {
        std::uint8_t rho[32];
        std::uint8_t key[32];
        std::uint8_t tr[TR_BYTES];
        PolyVecL s1hat;
        PolyVecK s2hat;
        PolyVecK t0hat;
    } s;
    std::shared_ptr<const Matrix> A;  // public: derived from rho

    ~SigningKey() { OPENSSL_cleanse(&s, sizeof(s)); }
};

// skDecode into the NTT domain. False when an eta coefficient is out of range.
bool decode_secret_key(SigningKey& key, ByteView enc) {
    auto& sk = key.s;
    const std::uint8_t* p = enc.data();
    std::memcpy(sk.rho, p, 32);
    std::memcpy(sk.key, p + 32, 32);
    std::memcpy(sk.tr, p + 64, TR_BYTES);
    p += 128;
    int32_t bad = 0;
    for (int i = 0; i < L; ++i, p += POLY_ETA_BYTES) {
        unpack_offset(sk.s1hat[i], ETA, 4, p);
        for (auto x : sk.s1hat[i]) bad |= (ETA - x) > 2 * ETA;  // stored value above 8
        ntt(sk.s1hat[i]);
    }
    for (int i = 0; i < K; ++i, p += POLY_ETA_BYTES) {
        unpack_offset(sk.s2hat[i], ETA, 4, p);
        for (auto x : sk.s2hat[i]) bad |= (ETA - x) > 2 * ETA;
        ntt(sk.s2hat[i]);
    }
    for (int i = 0; i < K; ++i, p += POLY_T0_BYTES) {
        unpack_offset(sk.t0hat[i], 1 << (D - 1), 13, p);
        ntt(sk.t0hat[i]);
    }
    if (bad != 0) return false;
    key.A = cached_matrix(sk.rho);
    return true;
}

void keygen_internal(const std::uint8_t xi[32], Bytes& pk, Bytes& sk_out, SigningKey* expanded) {
    std::uint8_t seedbuf[128];
    const std::uint8_t kl[2] = {K, L};
    shake256({ByteView(xi, 32), ByteView(kl, 2)}, seedbuf, 128);
    const std::uint8_t* rho = seedbuf;
    const std::uint8_t* rhoprime = seedbuf + 32;
    const std::uint8_t* key = seedbuf + 96;

    auto A = std::make_shared<Matrix>();
    expand_a(*A, rho);
    PolyVecL s1, s1hat;
    PolyVecK s2, t1, t0;
    sample_secrets(s1, s2, rhoprime);

    s1hat = s1;
    for (auto& p : s1hat) ntt(p);
    for (int i = 0; i < K; ++i) {
        Poly t{};
        for (int j = 0; j < L; ++j) pointwise_acc(t, (*A)[i][j], s1hat[j]);
        poly_reduce(t);
        invntt_tomont(t);
        for (int c = 0; c < N; ++c) {
            int32_t v = freeze(t[c] + s2[i][c]);
            // Power2Round: v = t1 * 2^13 + t0 with t0 in (-2^12, 2^12].
            int32_t hi = (v + (1 << (D - 1)) - 1) >> D;
            t1[i][c] = hi;
            t0[i][c] = v - (hi << D);
        }
    }

    pk.assign(mldsa65::PUBLIC_KEY_BYTES, 0);
    std::memcpy(pk.data(), rho, 32);
    for (int i = 0; i < K; ++i) pack(t1[i], 10, pk.data() + 32 + i * POLY_T1_BYTES);

    std::uint8_t tr[TR_BYTES];
    shake256({ByteView(pk)}, tr, TR_BYTES);

    sk_out.assign(mldsa65::SECRET_KEY_BYTES, 0);
    std::uint8_t* p = sk_out.data();
    std::memcpy(p, rho, 32);
    std::memcpy(p + 32, key, 32);
    std::memcpy(p + 64, tr, TR_BYTES);
    p += 128;
    for (int i = 0; i < L; ++i, p += POLY_ETA_BYTES) pack_offset(s1[i], ETA, 4, p);
    for (int i = 0; i < K; ++i, p += POLY_ETA_BYTES) pack_offset(s2[i], ETA, 4, p);
    for (int i = 0; i < K; ++i, p += POLY_T0_BYTES) pack_offset(t0[i], 1 << (D - 1), 13, p);

    if (expanded) {
        auto& e = expanded->s;
        std::memcpy(e.rho, rho, 32);
        std::memcpy(e.key, key, 32);
        std::memcpy(e.tr, tr, TR_BYTES);
        e.s1hat = s1hat;
        for (int i = 0; i < K; ++i) {
            e.s2hat[i] = s2[i];
            ntt(e.s2hat[i]);
            e.t0hat[i] = t0[i];
            ntt(e.t0hat[i]);
        }
        expanded->A = std::move(A);
    }

    OPENSSL_cleanse(seedbuf, sizeof(seedbuf));
    OPENSSL_cleanse(s1.data(), sizeof(s1));
    OPENSSL_cleanse(s1hat.data(), sizeof(s1hat));
    OPENSSL_cleanse(s2.data(), sizeof(s2));
    OPENSSL_cleanse(t0.data(), sizeof(t0));
}

// ML-DSA.Sign_internal with rnd = 0^32 over M' = 0 || |ctx| || ctx || M.
Bytes sign_internal(const SigningKey& key, ByteView message, ByteView context) {
    const auto& sk = key.s;
    const Matrix& A = *key.A;
    const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
    std::uint8_t mu[64];
    shake256({ByteView(sk.tr, TR_BYTES), ByteView(prefix, 2), context, message}, mu, 64);
    const std::uint8_t rnd[32] = {0};
    std::uint8_t rhopp[64];
    shake256({ByteView(sk.key, 32), ByteView(rnd, 32), ByteView(mu, 64)}, rhopp, 64);

    Bytes sig(mldsa65::SIGNATURE_BYTES, 0);
    auto work = std::make_unique<std::array<Poly, 4 * K + 2 * L + 1>>();
    PolyVecL& y = *reinterpret_cast<PolyVecL*>(&(*work)[0]);
    PolyVecL& z = *reinterpret_cast<PolyVecL*>(&(*work)[L]);
    PolyVecK& w = *reinterpret_cast<PolyVecK*>(&(*work)[2 * L]);
    PolyVecK& w1 = *reinterpret_cast<PolyVecK*>(&(*work)[2 * L + K]);
    PolyVecK& r = *reinterpret_cast<PolyVecK*>(&(*work)[2 * L + 2 * K]);
    PolyVecK& h = *reinterpret_cast<PolyVecK*>(&(*work)[2 * L + 3 * K]);
    Poly& c = (*work)[2 * L + 4 * K];
    std::uint8_t w1enc[K * POLY_W1_BYTES];
    std::uint8_t ctilde[CTILDE_BYTES];

    for (std::uint16_t kappa = 0;; kappa = static_cast<std::uint16_t>(kappa + L)) {
        expand_mask(y, rhopp, kappa);
        PolyVecL yhat = y;
        for (auto& p : yhat) ntt(p);
        for (int i = 0; i < K; ++i) {
            w[i].fill(0);
            for (int j = 0; j < L; ++j) pointwise_acc(w[i], A[i][j], yhat[j]);
            poly_reduce(w[i]);
            invntt_tomont(w[i]);
            poly_freeze(w[i]);
            for (int n = 0; n < N; ++n) {
                int32_t a0;
                w1[i][n] = decompose(&a0, w[i][n]);
            }
        }
        OPENSSL_cleanse(yhat.data(), sizeof(yhat));
        w1_encode(w1, w1enc);
        shake256({ByteView(mu, 64), ByteView(w1enc, sizeof(w1enc))}, ctilde, CTILDE_BYTES);
        sample_in_ball(c, ctilde);
        ntt(c);

        // z = y + c s1
        bool reject = false;
        for (int i = 0; i < L; ++i) {
            pointwise(z[i], c, sk.s1hat[i]);
            invntt_tomont(z[i]);
            for (int n = 0; n < N; ++n) z[i][n] = reduce32(z[i][n] + y[i][n]);
            reject |= exceeds(z[i], GAMMA1 - BETA);
        }
        if (reject) continue;

        // r = w - c s2; its low bits must stay below gamma2 - beta.
        for (int i = 0; i < K; ++i) {
            Poly cs2;
            pointwise(cs2, c, sk.s2hat[i]);
            invntt_tomont(cs2);
            for (int n = 0; n < N; ++n) r[i][n] = freeze(w[i][n] - cs2[n]);
            Poly r0;
            for (int n = 0; n < N; ++n) decompose(&r0[n], r[i][n]);
            reject |= exceeds(r0, GAMMA2 - BETA);
        }
        if (reject) continue;

        // Hints: HighBits(r + c t0) != HighBits(r).
        int ones = 0;
        for (int i = 0; i < K; ++i) {
            Poly ct0;
            pointwise(ct0, c, sk.t0hat[i]);
            invntt_tomont(ct0);
            poly_reduce(ct0);
            reject |= exceeds(ct0, GAMMA2);
            for (int n = 0; n < N; ++n) {
                int32_t a0, b0;
                int32_t hi_r = decompose(&a0, r[i][n]);
                int32_t hi_rc = decompose(&b0, freeze(r[i][n] + ct0[n]));
                h[i][n] = hi_r != hi_rc;
                ones += h[i][n];
            }
        }
        if (reject || ones > OMEGA) continue;

        // sigEncode(ctilde, z, h)
        std::uint8_t* p = sig.data();
        std::memcpy(p, ctilde, CTILDE_BYTES);
        p += CTILDE_BYTES;
        for (int i = 0; i < L; ++i, p += POLY_Z_BYTES) pack_offset(z[i], GAMMA1, 20, p);
        int index = 0;
        for (int i = 0; i < K; ++i) {
            for (int n = 0; n < N; ++n)
                if (h[i][n]) p[index++] = static_cast<std::uint8_t>(n);
            p[OMEGA + i] = static_cast<std::uint8_t>(index);
        }
        break;
    }
    OPENSSL_cleanse(work.get(), sizeof(*work));
    OPENSSL_cleanse(rhopp, sizeof(rhopp));
    OPENSSL_cleanse(mu, sizeof(mu));
    return sig;
}

enum class VerifyStatus { Valid, Invalid, MalformedHint };

VerifyStatus verify_internal(ByteView pk, ByteView message, ByteView sig, ByteView context) {
    auto work = std::make_unique<PolyVecL>();
    PolyVecL& z = *work;
    PolyVecK h, t1, w;
    const std::uint8_t* ctilde = sig.data();
    const std::uint8_t* p = sig.data() + CTILDE_BYTES;
    for (int i = 0; i < L; ++i, p += POLY_Z_BYTES) unpack_offset(z[i], GAMMA1, 20, p);
    if (!hint_unpack(h, p)) return VerifyStatus::MalformedHint;
    bool too_big = false;
    for (auto& zi : z) too_big |= exceeds(zi, GAMMA1 - BETA);
    if (too_big) return VerifyStatus::Invalid;

    const std::uint8_t* rho = pk.data();
    for (int i = 0; i < K; ++i) unpack(t1[i], 10, pk.data() + 32 + i * POLY_T1_BYTES);
    const auto matrix = cached_matrix(rho);
    const Matrix& A = *matrix;

    std::uint8_t tr[TR_BYTES];
    shake256({pk}, tr, TR_BYTES);
    const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
    std::uint8_t mu[64];
    shake256({ByteView(tr, TR_BYTES), ByteView(prefix, 2), context, message}, mu, 64);

    Poly c;
    sample_in_ball(c, ctilde);
    ntt(c);
    for (auto& zi : z) ntt(zi);
    PolyVecK w1;
    for (int i = 0; i < K; ++i) {
        w[i].fill(0);
        for (int j = 0; j < L; ++j) pointwise_acc(w[i], A[i][j], z[j]);
        Poly t = t1[i];
        for (auto& x : t) x <<= D;
        ntt(t);
        Poly ct;
        pointwise(ct, c, t);
        for (int n = 0; n < N; ++n) w[i][n] -= ct[n];
        poly_reduce(w[i]);
        invntt_tomont(w[i]);
        poly_freeze(w[i]);
        for (int n = 0; n < N; ++n) w1[i][n] = use_hint(w[i][n], h[i][n] != 0);
    }
    std::uint8_t w1enc[K * POLY_W1_BYTES];
    w1_encode(w1, w1enc);
    std::uint8_t ctilde2[CTILDE_BYTES];
    shake256({ByteView(mu, 64), ByteView(w1enc, sizeof(w1enc))}, ctilde2, CTILDE_BYTES);
    return CRYPTO_memcmp(ctilde, ctilde2, CTILDE_BYTES) == 0 ? VerifyStatus::Valid : VerifyStatus::Invalid;
}

}  // namespace

struct MlDsa65KeyPair::Expanded {
    Bytes public_key;
    Bytes secret_key;
    SigningKey signing;

    ~Expanded() { OPENSSL_cleanse(secret_key.data(), secret_key.size()); }
};

MlDsa65Keys mldsa65_keygen(std::span<const std::uint8_t, mldsa65::SEED_BYTES> seed) {
    MlDsa65Keys keys;
    keygen_internal(seed.data(), keys.public_key, keys.secret_key, nullptr);
    return keys;
}

Result<Bytes> mldsa65_sign(ByteView secret_key, ByteView message, ByteView context) {
    if (secret_key.size() != mldsa65::SECRET_KEY_BYTES)
        return CryptoError::invalid_private_key("ML-DSA-65 secret key must be 4032 bytes, got " +
                                                std::to_string(secret_key.size()));
    if (context.size() > mldsa65::MAX_CONTEXT_BYTES)
        return CryptoError::invalid_signature("ML-DSA-65: context longer than 255 bytes");
    auto sk = std::make_unique<SigningKey>();
    if (!decode_secret_key(*sk, secret_key))
        return CryptoError::invalid_private_key("ML-DSA-65 secret key has out-of-range coefficients");
    return sign_internal(*sk, message, context);
}

Result<bool> mldsa65_verify_checked(ByteView public_key, ByteView message, ByteView signature, ByteView context) {
    if (public_key.size() != mldsa65::PUBLIC_KEY_BYTES)
        return CryptoError::invalid_public_key("ML-DSA-65: public key must be 1952 bytes, got " +
                                               std::to_string(public_key.size()));
    if (signature.size() != mldsa65::SIGNATURE_BYTES)
        return CryptoError::invalid_signature("ML-DSA-65: signature must be 3309 bytes, got " +
                                              std::to_string(signature.size()));
    if (context.size() > mldsa65::MAX_CONTEXT_BYTES) return false;
    switch (verify_internal(public_key, message, signature, context)) {
        case VerifyStatus::Valid: return true;
        case VerifyStatus::Invalid: return false;
        case VerifyStatus::MalformedHint:
            return CryptoError::invalid_signature("ML-DSA-65: malformed hint encoding");
    }
    return false;
}

bool mldsa65_verify(ByteView public_key, ByteView message, ByteView signature, ByteView context) {
    auto r = mldsa65_verify_checked(public_key, message, signature, context);
    return r.ok() && r.value();
}

MlDsa65KeyPair::MlDsa65KeyPair(std::unique_ptr<Expanded> e) : e_(std::move(e)) {}
MlDsa65KeyPair::MlDsa65KeyPair(MlDsa65KeyPair&&) noexcept = default;
MlDsa65KeyPair& MlDsa65KeyPair::operator=(MlDsa65KeyPair&&) noexcept = default;
MlDsa65KeyPair::~MlDsa65KeyPair() = default;

const Bytes& MlDsa65KeyPair::public_key() const noexcept { return e_->public_key; }
const Bytes& MlDsa65KeyPair::secret_key() const noexcept { return e_->secret_key; }
Bytes MlDsa65KeyPair::sign(ByteView message) const { return sign_internal(e_->signing, message, {}); }

Result<MlDsa65KeyPair> mldsa65_keypair_from_seed(ByteView seed) {
    if (seed.size() != mldsa65::SEED_BYTES)
        return CryptoError::invalid_private_key("ML-DSA-65 seed must be 32 bytes, got " + std::to_string(seed.size()));
    auto e = std::make_unique<MlDsa65KeyPair::Expanded>();
    keygen_internal(seed.data(), e->public_key, e->secret_key, &e->signing);
    return MlDsa65KeyPair(std::move(e));
}

namespace mldsa65_simd {
void ntt_portable(std::int32_t a[256]) { ntt_scalar(a); }
void invntt_tomont_portable(std::int32_t a[256]) { invntt_tomont_scalar(a); }
void pointwise_portable(std::int32_t r[256], const std::int32_t a[256], const std::int32_t b[256]) {
    pointwise_scalar(r, a, b);
}
void pointwise_acc_portable(std::int32_t r[256], const std::int32_t a[256], const std::int32_t b[256]) {
    pointwise_acc_scalar(r, a, b);
}
}  // namespace mldsa65_simd

}  // namespace orvan::crypto
