// The AVX2 kernels against the portable code and OpenSSL, on random inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/mldsa65.hpp"
#include "crypto/mldsa65_simd.hpp"
#include "test_util.hpp"

namespace simd = orvan::crypto::mldsa65_simd;

namespace {

// The ML-DSA modulus q; all reference arithmetic in this file reduces by it.
constexpr std::int64_t Q = 8380417;
using Poly = std::array<std::int32_t, 256>;

// Returns a value in [0, Q) even for negative v, because C++ % keeps the sign of the dividend;
// e.g. v = -1 gives (-1 + Q) % Q = Q - 1.
std::int64_t mod_q(std::int64_t v) { return ((v % Q) + Q) % Q; }

// Draws each of the 256 coefficients uniformly from [-(bound-1), bound-1], so bound = Q covers
// every signed residue and bound = 1 gives all zeros.
Poly random_poly(std::mt19937_64& rng, std::int32_t bound) {
    std::uniform_int_distribution<std::int32_t> d(-bound + 1, bound - 1);
    Poly p;
    for (auto& x : p) x = d(rng);
    return p;
}

// Reference SHAKE of any output length through OpenSSL's XOF API. It uses EXPECT rather than
// ASSERT because gtest's fatal assertions can only be used in functions returning void.
std::vector<std::uint8_t> openssl_shake(bool s256, const std::vector<std::uint8_t>& in, std::size_t outlen) {
    std::vector<std::uint8_t> out(outlen);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(c, s256 ? EVP_shake256() : EVP_shake128(), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(c, in.data(), in.size()), 1);
    EXPECT_EQ(EVP_DigestFinalXOF(c, out.data(), out.size()), 1);
    EVP_MD_CTX_free(c);
    return out;
}

class MlDsa65Simd : public ::testing::Test {
protected:
    // Every test in this fixture is skipped when simd::supported() is false, so the AVX2 kernels
    // are never called on a CPU without them.
    void SetUp() override {
        if (!simd::supported()) GTEST_SKIP() << "no AVX2 on this CPU";
    }
};

}  // namespace

// Each of the 2000 rounds checks the AVX2 forward and inverse NTT and both pointwise products bit
// for bit against the portable code, and also checks the results against int64 arithmetic done
// here.
TEST_F(MlDsa65Simd, NttKernelsMatchThePortableCode) {
    // A fixed seed makes any failing round reproducible.
    std::mt19937_64 rng(20261212);
    // 2^32 mod q and its inverse, computed here independently.
    const std::int64_t R = mod_q(std::int64_t{1} << 32);
    // Rinv = R^(Q-2) mod Q by square-and-multiply, which is R's inverse by Fermat's little theorem
    // because Q is prime. Every factor is below Q < 2^23, so each product fits in int64.
    std::int64_t Rinv = 1;
    for (std::int64_t e = Q - 2, b = R; e; e >>= 1, b = b * b % Q)
        if (e & 1) Rinv = Rinv * b % Q;
    for (int round = 0; round < 2000; ++round) {
        // Extremes as well as random values: all +-(q-1), zero, mixed.
        Poly a = random_poly(rng, static_cast<std::int32_t>(Q));
        // Rounds 0 to 2 replace the random input with the extreme values.
        if (round == 0) a.fill(static_cast<std::int32_t>(Q - 1));
        if (round == 1) a.fill(static_cast<std::int32_t>(-(Q - 1)));
        if (round == 2) a.fill(0);
        Poly f1 = a, f2 = a;
        simd::ntt(f1.data());
        simd::ntt_portable(f2.data());
        ASSERT_EQ(f1, f2) << round;

        Poly i1 = a, i2 = a;
        simd::invntt_tomont(i1.data());
        simd::invntt_tomont_portable(i2.data());
        ASSERT_EQ(i1, i2) << round;

        // Round trip: inverse(forward(a)) is a * 2^32 mod q.
        Poly rt = a;
        simd::ntt(rt.data());
        // Reduces each forward output to its centred representative, in the range [-(Q/2), Q/2],
        // before the inverse transform.
        for (auto& x : rt) x = static_cast<std::int32_t>(mod_q(x) > Q / 2 ? mod_q(x) - Q : mod_q(x));
        simd::invntt_tomont(rt.data());
        // Compared mod q, so any representative the kernel returns is accepted; e.g. a[n] = 1 must
        // come back congruent to R = 2^32 mod q. a[n] is promoted to int64, and the product stays
        // below 2^46.
        for (int n = 0; n < 256; ++n) ASSERT_EQ(mod_q(rt[n]), mod_q(a[n] * R)) << round << " " << n;

        Poly b = random_poly(rng, static_cast<std::int32_t>(Q));
        // The accumulators start from random values below 2^24 in magnitude, so the accumulate
        // variants are checked on a non-zero running sum.
        Poly p1, p2, acc1 = random_poly(rng, 1 << 24), acc2 = acc1;
        simd::pointwise(p1.data(), a.data(), b.data());
        simd::pointwise_portable(p2.data(), a.data(), b.data());
        ASSERT_EQ(p1, p2);
        // Checks that pointwise is a Montgomery product, a*b*2^-32 mod q. Both mod_q factors are
        // below 2^23, so every intermediate product fits in int64.
        for (int n = 0; n < 256; ++n) ASSERT_EQ(mod_q(p1[n]), mod_q(mod_q(a[n]) * mod_q(b[n]) % Q * Rinv));
        simd::pointwise_acc(acc1.data(), a.data(), b.data());
        simd::pointwise_acc_portable(acc2.data(), a.data(), b.data());
        ASSERT_EQ(acc1, acc2);
    }
}

// 168 and 136 are the SHAKE128 and SHAKE256 rates in bytes; rate == 136 selects SHAKE256 in
// openssl_shake. The four lanes get different data of the same length.
TEST_F(MlDsa65Simd, KeccakX4MatchesOpenSslShake) {
    std::mt19937_64 rng(7);
    for (unsigned rate : {168u, 136u}) {
        // Lengths on both sides of one, two and three blocks, and random ones.
        std::vector<std::size_t> lens = {0, 1, 33, 34, 66, rate - 2, rate - 1, rate, rate + 1, 2 * rate - 1,
                                         2 * rate, 2 * rate + 1, 3 * rate};
        // Adds 60 random lengths from 0 to 699.
        for (int i = 0; i < 60; ++i) lens.push_back(rng() % 700);
        for (std::size_t inlen : lens) {
            // The output length runs from 1 to 4*rate bytes, so one squeeze may span up to four
            // blocks.
            const std::size_t outlen = 1 + rng() % (4 * rate);
            std::vector<std::uint8_t> in[4], out[4];
            const std::uint8_t* inp[4];
            std::uint8_t* outp[4];
            for (int j = 0; j < 4; ++j) {
                // The lane is filled at one byte longer and then shrunk. Shrinking keeps the
                // capacity, so data() stays a real pointer even when inlen is 0.
                in[j].resize(inlen + 1);
                for (auto& b : in[j]) b = static_cast<std::uint8_t>(rng());
                in[j].resize(inlen);
                out[j].assign(outlen, 0);
                inp[j] = in[j].data();
                outp[j] = out[j].data();
            }
            simd::shake_x4(rate, inp, inlen, outp, outlen);
            for (int j = 0; j < 4; ++j)
                ASSERT_EQ(out[j], openssl_shake(rate == 136, in[j], outlen)) << rate << " " << inlen << " " << j;

            // Block by block continues the same streams.
            simd::KeccakX4 st;
            // Absorbing once, then squeezing two blocks and then one more, must give the same
            // 3*rate bytes as one OpenSSL call. This shows the state carries over between squeeze
            // calls.
            simd::keccakx4_absorb(st, rate, inp, inlen);
            std::vector<std::uint8_t> blocks[4];
            for (int j = 0; j < 4; ++j) blocks[j].assign(3 * rate, 0);
            std::uint8_t* bp[4];
            for (int j = 0; j < 4; ++j) bp[j] = blocks[j].data();
            simd::keccakx4_squeeze(st, rate, bp, 2);
            // Moves each lane's output pointer past the two blocks already written.
            for (int j = 0; j < 4; ++j) bp[j] += 2 * rate;
            simd::keccakx4_squeeze(st, rate, bp, 1);
            for (int j = 0; j < 4; ++j) ASSERT_EQ(blocks[j], openssl_shake(rate == 136, in[j], 3 * rate));
        }
    }
}

// Whole operations on random seeds and messages: keys, signatures (each
// signature takes several rejection rounds on average) and verification
// agree byte for byte between the two paths.
TEST_F(MlDsa65Simd, KeysAndSignaturesMatchThePortablePath) {
    using namespace orvan::crypto;
    std::mt19937_64 rng(99);
    // Seeds whose secret samples need 255 and 257 of the 256 coefficients
    // the first two blocks of a stream usually give: one takes a third block,
    // one ends on the last byte.
    const std::vector<std::string> edge = {"6d5518316cf2d3c7bf3b3765b139092fa9e0cdffc9f3d5ee2fce31ce97c2c46b",
                                           "6bdae2ad882d1dd0399cd7b9c3c7fb3530078c079498efba2d80bdd8fb522b2c"};
    for (int i = 0; i < 150; ++i) {
        std::array<std::uint8_t, 32> seed;
        for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
        // The random bytes are drawn even when an edge seed replaces them, so later iterations get
        // the same seeds they would otherwise get.
        if (i < static_cast<int>(edge.size())) seed = orvan::crypto::testing::unhex_array<32>(edge[i]);
        // Messages are 0 to 299 bytes long.
        std::vector<std::uint8_t> msg(rng() % 300);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        MlDsa65Keys keys[2];
        Bytes sigs[2];
        for (int path = 0; path < 2; ++path) {
            // Path 0 runs with the kernels and path 1 with the portable code. set_enabled(true)
            // below leaves the kernels on for later tests.
            simd::set_enabled(path == 0);
            keys[path] = mldsa65_keygen(seed);
            sigs[path] = mldsa65_sign(keys[path].secret_key, msg).value();
            EXPECT_TRUE(mldsa65_verify(keys[path].public_key, msg, sigs[path]));
            // One extra byte must break verification. pop_back then restores msg, so both paths
            // sign the same message.
            msg.push_back(1);
            EXPECT_FALSE(mldsa65_verify(keys[path].public_key, msg, sigs[path]));
            msg.pop_back();
        }
        simd::set_enabled(true);
        ASSERT_EQ(keys[0].public_key, keys[1].public_key) << i;
        ASSERT_EQ(keys[0].secret_key, keys[1].secret_key) << i;
        ASSERT_EQ(sigs[0], sigs[1]) << i;
    }
}
