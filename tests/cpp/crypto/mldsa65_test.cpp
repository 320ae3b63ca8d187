/*
 * Checks the ML-DSA-65 API end to end: known answers read from a JSON file and checked under both
 * the AVX2 and the portable path, seed length checks, deterministic signing, rejection of tampered
 * and malformed inputs, and signing and verifying from many threads at once. load_kat is a small
 * string scanner that only the known-answer test uses. The other tests build their keys from fixed
 * seeds with mldsa65_keypair_from_seed or mldsa65_keygen. The known-answer test toggles the global
 * SIMD switch and sets it back to its earlier value when it finishes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "crypto/mldsa65.hpp"
#include "crypto/mldsa65_simd.hpp"
#include "test_util.hpp"

using namespace orvan::crypto;
using orvan::crypto::testing::unhex;

namespace {

using Case = std::map<std::string, std::string>;

// Reads tests/data/mldsa65_kat.json: {"cases": [{"name": "hex", ...}, ...]}
// with string members only.
std::vector<Case> load_kat() {
    // If the file cannot be opened, s is empty, find('[') returns npos and no cases are returned.
    // KnownAnswers then fails its count check.
    std::ifstream in(std::string(ORVAN_SOURCE_DIR) + "/tests/data/mldsa65_kat.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    std::vector<Case> cases;
    // Scanning starts at the first '[', which skips the outer object's '{', so the first object
    // found is the first case.
    std::size_t pos = s.find('[');
    if (pos == std::string::npos) return cases;
    // Returns the text between the next two quotes at or after p and moves p past the closing
    // quote. Keys and values must therefore hold no quote characters.
    auto read_string = [&](std::size_t& p) {
        std::size_t a = s.find('"', p);
        std::size_t b = s.find('"', a + 1);
        p = b + 1;
        return s.substr(a + 1, b - a - 1);
    };
    while (true) {
        std::size_t open = s.find('{', pos);
        if (open == std::string::npos) break;
        // A case ends at the first '}' after its '{', so cases cannot contain nested objects.
        std::size_t close = s.find('}', open);
        Case c;
        std::size_t p = open;
        // Strings are read in pairs as key and value until the next quote lies beyond the closing
        // brace; e.g. {"message": ""} sets c["message"] to the empty string.
        while (true) {
            std::size_t q = s.find('"', p);
            if (q == std::string::npos || q > close) break;
            std::string k = read_string(p);
            std::string v = read_string(p);
            c[k] = v;
        }
        cases.push_back(std::move(c));
        pos = close + 1;
    }
    return cases;
}

std::array<std::uint8_t, 32> seed_of(const std::string& hex) { return orvan::crypto::testing::unhex_array<32>(hex); }

}  // namespace

// Both the AVX2 kernels (where the CPU has them) and the portable code give
// the known answers.
TEST(MlDsa65, KnownAnswers) {
    // Exactly six cases are expected, which also catches a missing or unreadable file.
    auto cases = load_kat();
    ASSERT_EQ(cases.size(), 6u);
    const bool simd_default = mldsa65_simd::enabled();
    for (int pass = 0; pass < 2; ++pass) {
    // Pass 0 runs with the kernels and pass 1 with the portable code; SCOPED_TRACE labels any
    // failure with the path in use.
    mldsa65_simd::set_enabled(pass % 2 == 0);
    SCOPED_TRACE(mldsa65_simd::enabled() ? "avx2" : "portable");
    for (auto& c : cases) {
        SCOPED_TRACE(c["seed"]);
        auto seed = seed_of(c["seed"]);
        auto msg = unhex(c["message"]);
        auto ctx = unhex(c["context"]);
        auto keys = mldsa65_keygen(seed);
        ASSERT_EQ(keys.public_key.size(), mldsa65::PUBLIC_KEY_BYTES);
        ASSERT_EQ(keys.secret_key.size(), mldsa65::SECRET_KEY_BYTES);
        // Hashes of the keys are always compared. Full hex is compared only when a case has a "pk"
        // or "sig" member, since map operator[] would otherwise insert and compare an empty
        // string.
        EXPECT_EQ(to_hex(sha256(keys.public_key)), c["pk_sha256"]);
        EXPECT_EQ(to_hex(sha256(keys.secret_key)), c["sk_sha256"]);
        if (c.count("pk")) {
            EXPECT_EQ(to_hex(keys.public_key), c["pk"]);
        }

        // Signing is deterministic here, so the hash of the signature must match the recorded one
        // exactly.
        auto sig = mldsa65_sign(keys.secret_key, msg, ctx);
        ASSERT_TRUE(sig.ok()) << sig.error().to_string();
        ASSERT_EQ(sig.value().size(), mldsa65::SIGNATURE_BYTES);
        EXPECT_EQ(to_hex(sha256(sig.value())), c["sig_sha256"]);
        if (c.count("sig")) {
            EXPECT_EQ(to_hex(sig.value()), c["sig"]);
        }
        EXPECT_TRUE(mldsa65_verify(keys.public_key, msg, sig.value(), ctx));

        // A randomised signature from an independent implementation.
        EXPECT_TRUE(mldsa65_verify(keys.public_key, msg, unhex(c["hedged_sig"]), ctx));

        // The expanded key pair signs identically (empty context only).
        if (ctx.empty()) {
            // The expanded key pair's sign takes only the message, so its output is comparable to
            // mldsa65_sign only when the context is empty.
            auto kp = mldsa65_keypair_from_seed(seed);
            ASSERT_TRUE(kp.ok());
            EXPECT_EQ(kp.value().public_key(), keys.public_key);
            EXPECT_EQ(kp.value().secret_key(), keys.secret_key);
            EXPECT_EQ(kp.value().sign(msg), sig.value());
        }
    }
    }
    // Puts back the switch setting read before the loop.
    mldsa65_simd::set_enabled(simd_default);
}

// The seed must be exactly 32 bytes: 31 and 33 are both rejected, and the error text reports the
// length received.
TEST(MlDsa65, SeedLengthIsChecked) {
    std::vector<std::uint8_t> seed31(31, 1);
    auto r = mldsa65_keypair_from_seed(seed31);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidPrivateKey);
    EXPECT_EQ(r.error().to_string(), "Invalid private key: ML-DSA-65 seed must be 32 bytes, got 31");
    EXPECT_FALSE(mldsa65_keypair_from_seed(std::vector<std::uint8_t>(33, 1)).ok());
}

// Each seed differs in byte 0. Message i has i*37 bytes of value i, so i = 0 signs the empty
// message.
TEST(MlDsa65, RoundTripsAreDeterministicAndVerify) {
    for (int i = 0; i < 20; ++i) {
        std::array<std::uint8_t, 32> seed{};
        seed[0] = static_cast<std::uint8_t>(i);
        seed[31] = 0x5a;
        auto kp = mldsa65_keypair_from_seed(seed).value();
        auto again = mldsa65_keypair_from_seed(seed).value();
        EXPECT_EQ(kp.public_key(), again.public_key());
        std::vector<std::uint8_t> msg(static_cast<std::size_t>(i * 37), static_cast<std::uint8_t>(i));
        auto s1 = kp.sign(msg);
        // A second signature of the same message must be byte-identical.
        EXPECT_EQ(s1, kp.sign(msg));
        EXPECT_EQ(s1.size(), mldsa65::SIGNATURE_BYTES);
        EXPECT_TRUE(mldsa65_verify(kp.public_key(), msg, s1));
        // again has the same public key as kp, so this only checks that the signature is bound to
        // the message.
        EXPECT_FALSE(mldsa65_verify(again.public_key(), bytes_of("other"), s1));
    }
}

TEST(MlDsa65, TamperingIsRejected) {
    std::array<std::uint8_t, 32> seed{};
    seed[5] = 9;
    auto kp = mldsa65_keypair_from_seed(seed).value();
    const std::vector<std::uint8_t> msg = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};
    const auto sig = kp.sign(msg);
    const auto& pk = kp.public_key();
    ASSERT_TRUE(mldsa65_verify(pk, msg, sig));

    auto m2 = msg;
    m2.back() ^= 1;
    EXPECT_FALSE(mldsa65_verify(pk, m2, sig));
    // Non-empty context, or the message signed without the domain prefix.
    EXPECT_FALSE(mldsa65_verify(pk, msg, sig, bytes_of("c")));
    // A signature made under context "c" fails with the empty context and passes with "c", so the
    // context is part of what is signed.
    auto ctx_sig = mldsa65_sign(kp.secret_key(), msg, bytes_of("c")).value();
    EXPECT_FALSE(mldsa65_verify(pk, msg, ctx_sig));
    EXPECT_TRUE(mldsa65_verify(pk, msg, ctx_sig, bytes_of("c")));

    // One bit flipped in the challenge, in z, and in the public key.
    for (std::size_t byte : {0u, 47u, 48u, 1000u, 3247u}) {
        auto s = sig;
        s[byte] ^= 0x10;
        EXPECT_FALSE(mldsa65_verify(pk, msg, s)) << byte;
    }
    // Bytes 0 and 31 are the ends of the 32-byte seed part of the public key, 32 is the first byte
    // after it, and 1951 is the last byte.
    for (std::size_t byte : {0u, 31u, 32u, 1951u}) {
        auto p = pk;
        p[byte] ^= 0x01;
        EXPECT_FALSE(mldsa65_verify(p, msg, sig)) << byte;
    }
}

TEST(MlDsa65, MalformedInputsAreErrors) {
    std::array<std::uint8_t, 32> seed{};
    auto kp = mldsa65_keypair_from_seed(seed).value();
    const auto msg = bytes_of("m");
    auto sig = kp.sign(msg);
    // Start of the hint section: 55 position bytes (omega) followed by 6 count bytes (k). With the
    // 3309-byte signature this is 3248.
    const std::size_t hints = mldsa65::SIGNATURE_BYTES - 55 - 6;

    // 3308 bytes is one short of a signature, and 1951 below is one short of a public key; each
    // gives its own error kind.
    auto r = mldsa65_verify_checked(kp.public_key(), msg, std::vector<std::uint8_t>(3308, 0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidSignature);
    r = mldsa65_verify_checked(std::vector<std::uint8_t>(1951, 0), msg, sig);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidPublicKey);

    // Hint encodings: a count above omega, decreasing counts, unsorted
    // positions, and non-zero padding after the last hint.
    std::vector<std::vector<std::uint8_t>> bad;
    {
        auto s = sig;
        // The first polynomial's count is set to 56, above omega = 55.
        s[hints + 55] = 56;
        bad.push_back(s);
    }
    {
        auto s = sig;
        // Counts are cumulative offsets into the position bytes, so a last count below the fifth
        // makes the sequence decrease.
        s[hints + 55 + 5] = 0;  // last count below the earlier ones
        s[hints + 55 + 4] = 3;
        bad.push_back(s);
    }
    {
        auto s = sig;
        // The first polynomial has two hints at positions 9 then 4, in descending order; counts of
        // 2 for the rest mean they add no hints.
        std::fill(s.begin() + hints, s.end(), 0);
        s[hints] = 9;
        s[hints + 1] = 4;
        for (int i = 0; i < 6; ++i) s[hints + 55 + i] = 2;
        bad.push_back(s);
    }
    {
        auto s = sig;
        std::fill(s.begin() + hints, s.end(), 0);
        // All counts are zero, yet the last of the 55 position bytes is non-zero.
        s[hints + 54] = 1;
        bad.push_back(s);
    }
    for (const auto& s : bad) {
        auto v = mldsa65_verify_checked(kp.public_key(), msg, s);
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().kind(), CryptoError::Kind::InvalidSignature);
        EXPECT_EQ(v.error().to_string(), "Invalid signature: ML-DSA-65: malformed hint encoding");
        EXPECT_FALSE(mldsa65_verify(kp.public_key(), msg, s));
    }

    // 4031 bytes is one short of a secret key.
    EXPECT_FALSE(mldsa65_sign(std::vector<std::uint8_t>(4031, 0), msg).ok());
    auto sk = kp.secret_key();
    // Byte 128 follows the 32-, 32- and 64-byte leading fields of the secret key. It is the first
    // byte of s1, with 4 bits per coefficient, so the low nibble 15 decodes to 4 - 15 = -11.
    sk[128] = 0xff;  // s1 coefficient 4 - 15 is out of range
    auto bad_sk = mldsa65_sign(sk, msg);
    ASSERT_FALSE(bad_sk.ok());
    EXPECT_EQ(bad_sk.error().kind(), CryptoError::Kind::InvalidPrivateKey);
    // A 256-byte context exceeds the 255-byte limit of ML-DSA.
    EXPECT_FALSE(mldsa65_sign(kp.secret_key(), msg, std::vector<std::uint8_t>(256, 0)).ok());
}

TEST(MlDsa65, ConcurrentSigningWithOneKeyPair) {
    std::array<std::uint8_t, 32> seed{};
    seed[1] = 3;
    const auto kp = mldsa65_keypair_from_seed(seed).value();
    std::vector<Bytes> expected;
    // The expected signatures are made on one thread before any concurrency.
    for (int i = 0; i < 4; ++i) expected.push_back(kp.sign(bytes_of("msg " + std::to_string(i))));
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // Thread t signs message (t + round) % 4, so in each round the four threads sign
                // four different messages with the same key pair.
                int i = (t + round) % 4;
                auto msg = "msg " + std::to_string(i);
                auto s = kp.sign(bytes_of(msg));
                // Each thread writes only its own slot of failures, so no locking is needed.
                if (s != expected[i] || !mldsa65_verify(kp.public_key(), bytes_of(msg), s)) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// More keys than the expanded-matrix cache holds, used from more threads than
// cores: every thread walks the keys in its own order, so entries are evicted
// and re-expanded while other threads read them.
TEST(MlDsa65, ManyKeysAcrossThreadsShareTheMatrixCache) {
    constexpr int KEYS = 40, THREADS = 12;
    std::vector<MlDsa65Keys> keys;
    std::vector<Bytes> sigs;
    for (int i = 0; i < KEYS; ++i) {
        std::array<std::uint8_t, 32> seed{};
        seed[0] = static_cast<std::uint8_t>(i);
        seed[1] = 0xc3;
        keys.push_back(mldsa65_keygen(seed));
        sigs.push_back(mldsa65_sign(keys.back().secret_key, bytes_of("k" + std::to_string(i))).value());
    }
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 2 * KEYS; ++n) {
                // The step 2t+1 gives each thread its own order; e.g. t = 0 visits keys 0, 1, 2
                // and so on, while t = 1 visits 1, 4, 7 and so on.
                int i = (n * (2 * t + 1) + t) % KEYS;
                // The next key along must reject this message and signature.
                int other = (i + 1) % KEYS;
                const std::string text = "k" + std::to_string(i);
                const auto msg = bytes_of(text);
                if (!mldsa65_verify(keys[i].public_key, msg, sigs[i])) ++failures[t];
                // Same message and signature under another key.
                if (mldsa65_verify(keys[other].public_key, msg, sigs[i])) ++failures[t];
                // Re-signing happens only when n % 8 == t % 8, which is 10 of the 80 iterations.
                // It mixes cache use from signing with the verifications.
                if (n % 8 == t % 8 && mldsa65_sign(keys[i].secret_key, msg).value() != sigs[i]) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
}
