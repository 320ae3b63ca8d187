/*
 * Known-answer and failure tests for the SHA-256, SHA-512, HMAC-SHA256, PBKDF2, AES-256-GCM, OS
 * randomness and error-text functions. Errors are checked by both kind and exact display text. The
 * OsRandom test swaps in a fake entropy function that reports to file-scope globals, so it can
 * observe how fills are chunked and how a failure is reported. The last test relies on the error
 * kinds being numbered in the order its table lists them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto/primitives.hpp"
#include "test_util.hpp"

using namespace orvan::crypto;
using orvan::ClassicalAlgorithm;
using orvan::PqcAlgorithm;
using orvan::crypto::testing::unhex;

TEST(Hash, Sha256AndSha512KnownAnswers) {
    EXPECT_EQ(to_hex(sha256(bytes_of("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Only the first 32 hex characters, the first 16 bytes of the SHA-512 digest, are compared.
    EXPECT_EQ(to_hex(sha512(bytes_of(""))).substr(0, 32), "cf83e1357eefb8bdf1542850d66d8007");
}

// Each thread hashes with its own reused context: interleaved messages of
// both algorithms from several threads still give the one-shot answers.
TEST(Hash, ReusedContextsAcrossThreadsGiveKnownAnswers) {
    const std::string abc256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string empty256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string abc512_prefix = "ddaf35a193617abacc417349ae204131";
    // Atomic because all four threads increment it concurrently.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (to_hex(sha256(bytes_of("abc"))) != abc256) ++bad;
                if (to_hex(sha512(bytes_of("abc"))).substr(0, 32) != abc512_prefix) ++bad;
                // An empty ByteView must hash to the digest of the empty message.
                if (to_hex(sha256(ByteView{})) != empty256) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Hmac, KnownAnswersIncludingEmptyAndLongKeys) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::string msg;
        const char* mac;
    };
    const std::vector<Case> cases = {
        // RFC 4231 test cases 1, 2 and 6 (131-byte key, hashed first).
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {std::vector<std::uint8_t>(100, 0x01), "m",
         "04628f2cfb664177548c91dff7457ceefe917a5ca679299f9caff083fd6d420e"},
    };
    // The message is streamed into the failure text to name the failing case.
    for (const auto& c : cases) EXPECT_EQ(to_hex(hmac_sha256(c.key, bytes_of(c.msg))), c.mac) << c.msg;
}

TEST(Pbkdf2, KnownAnswers) {
    struct Case {
        std::string pw, salt;
        std::uint32_t iters;
        std::size_t len;
        const char* out;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {"pass\0word"s, "sa\0lt"s, 4096, 16, "89b69d0516f829893c696226650a8687"},
        {"", "", 1, 7, "f7ce0b653d2d72"},
    };
    for (const auto& c : cases) {
        auto r = pbkdf2_hmac_sha256(bytes_of(c.pw), bytes_of(c.salt), c.iters, c.len);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(to_hex(r.value()), c.out);
    }
}

TEST(Pbkdf2, ZeroIterationsFailsAndZeroLengthIsEmpty) {
    // Zero iterations is a Kdf error, while a zero output length succeeds with an empty result.
    auto bad = pbkdf2_hmac_sha256(bytes_of("pw"), bytes_of("salt"), 0, 32);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), CryptoError::Kind::Kdf);
    EXPECT_EQ(bad.error().to_string(), "KDF parameter error: pbkdf2_hmac_sha256: iters must be > 0");
    auto empty = pbkdf2_hmac_sha256(bytes_of("pw"), bytes_of("salt"), 1, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
}

TEST(AesGcm, NistVectorsAndRoundTrip) {
    // AES-256 test cases 13, 14 and 15 of the original GCM paper (NIST submission).
    Aes256GcmKey zero_key{};
    Aes256GcmNonce zero_nonce{};
    // The output is ciphertext followed by the 16-byte tag. An empty plaintext yields 32 hex
    // characters (the tag alone), and one zero block yields 64.
    auto e13 = aes256_gcm_encrypt(zero_key, zero_nonce, {});
    ASSERT_TRUE(e13.ok());
    EXPECT_EQ(to_hex(e13.value()), "530f8afbc74536b9a963b4f1c4cb738b");
    std::vector<std::uint8_t> block(16, 0);
    EXPECT_EQ(to_hex(aes256_gcm_encrypt(zero_key, zero_nonce, block).value()),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

    auto key = orvan::crypto::testing::unhex_array<32>(
        "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    auto nonce = orvan::crypto::testing::unhex_array<12>("cafebabefacedbaddecaf888");
    auto pt = unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b391aafd255");
    // The 64-byte plaintext gives 80 bytes of output.
    auto ct = aes256_gcm_encrypt(key, nonce, pt);
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(to_hex(ct.value()),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
              "ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c");
    auto back = aes256_gcm_decrypt(key, nonce, ct.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), pt);

    // Decrypting the tag-only output must succeed with an empty plaintext.
    auto empty = aes256_gcm_decrypt(zero_key, zero_nonce, e13.value());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
}

TEST(AesGcm, DecryptFailures) {
    Aes256GcmKey key{};
    key[0] = 7;
    Aes256GcmNonce nonce{};
    auto ct = aes256_gcm_encrypt(key, nonce, bytes_of("secret value")).value();

    std::vector<std::vector<std::uint8_t>> bad_inputs;
    // The 12-byte plaintext gives 28 bytes of output. Below, the first 16 bytes are tag-sized but
    // are not the tag.
    bad_inputs.emplace_back(15, 0);                  // shorter than a tag
    bad_inputs.emplace_back(ct.begin(), ct.begin() + 16);  // truncated
    // Flips bit 0, bit 3 of byte 11 (the last ciphertext byte) and the top bit of byte 27 (the
    // last tag byte).
    for (std::size_t bit : {0u, 8u * 11 + 3, 8u * (unsigned)ct.size() - 1}) {
        auto t = ct;
        t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        bad_inputs.push_back(t);
    }
    for (const auto& in : bad_inputs) {
        auto r = aes256_gcm_decrypt(key, nonce, in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), CryptoError::Kind::Aead);
        // Every failure gives the same error text, whatever its cause.
        EXPECT_EQ(r.error().to_string(), "AES-256-GCM decrypt failed: aead::Error");
    }
    // A nonce that differs only in its last byte must also fail.
    Aes256GcmNonce other{};
    other[11] = 1;
    EXPECT_FALSE(aes256_gcm_decrypt(key, other, ct).ok());
}

namespace {
// g_calls records the length requested by each call. g_fail_on is the 0-based index of the call
// that fails; -1 means none fails.
std::vector<std::size_t> g_calls;
int g_fail_on = -1;
int fake_entropy(void* buf, std::size_t len) {
    g_calls.push_back(len);
    if (static_cast<int>(g_calls.size()) - 1 == g_fail_on) {
        // Sets errno before returning -1; the expected error text below is the system's
        // description of EIO.
        errno = EIO;
        return -1;
    }
    std::memset(buf, 0xab, len);
    return 0;
}
}  // namespace

TEST(OsRandom, ChunksOf256AndReportsFailure) {
    std::vector<std::uint8_t> buf(300, 0);
    g_calls.clear();
    g_fail_on = -1;
    // A zero-length span makes no entropy calls.
    ASSERT_TRUE(os_random_fill_with(std::span<std::uint8_t>(buf.data(), 0), fake_entropy).ok());
    EXPECT_TRUE(g_calls.empty());
    ASSERT_TRUE(os_random_fill_with(buf, fake_entropy).ok());
    // 300 bytes are fetched as one 256-byte chunk and then 44 bytes.
    EXPECT_EQ(g_calls, (std::vector<std::size_t>{256, 44}));
    EXPECT_EQ(buf.back(), 0xab);

    g_calls.clear();
    // The second call fails, and the fill stops without a third call, reporting a Serialization
    // error.
    g_fail_on = 1;
    auto r = os_random_fill_with(buf, fake_entropy);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::Serialization);
    EXPECT_EQ(r.error().to_string(), "Serialization error: OsRng fill: Input/output error");

    // The real source: two large fills differ.
    std::vector<std::uint8_t> a(1000), b(1000);
    ASSERT_TRUE(os_random_fill(a).ok());
    ASSERT_TRUE(os_random_fill(b.data(), b.size()).ok());
    // Two independent 1000-byte fills are equal with negligible probability.
    EXPECT_NE(a, b);
}

TEST(CryptoErrorText, EveryVariantDisplaysItsFixedText) {
    std::vector<std::pair<CryptoError, std::string>> cases = {
        {CryptoError::invalid_signature("x"), "Invalid signature: x"},
        {CryptoError::verification_failed(), "Signature verification failed"},
        {CryptoError::classical_verification_failed(ClassicalAlgorithm::Ed25519),
         "Classical signature verification failed: Ed25519"},
        {CryptoError::pqc_verification_failed(PqcAlgorithm::MlDsa65), "PQC signature verification failed: MlDsa65"},
        {CryptoError::invalid_public_key("k"), "Invalid public key: k"},
        {CryptoError::invalid_private_key("p"), "Invalid private key: p"},
        {CryptoError::key_generation_failed("g"), "Key generation failed: g"},
        {CryptoError::signing_failed("s"), "Signing failed: s"},
        {CryptoError::algorithm_not_supported("a"), "Algorithm not supported: a"},
        {CryptoError::pqc_algorithm_too_weak(PqcAlgorithm::MlDsa44),
         "PQC algorithm MlDsa44 does not meet minimum requirement (ML-DSA-65+)"},
        {CryptoError::crypto_kind_mismatch({'O', 'R', 'V', '1'}, {0, 1, 2, 255}),
         "Crypto kind mismatch: expected [79, 82, 86, 49], got [0, 1, 2, 255]"},
        {CryptoError::missing_signature("PQC"), "Missing PQC signature in hybrid mode"},
        {CryptoError::serialization("z"), "Serialization error: z"},
        {CryptoError::aead("encrypt", "aead::Error"), "AES-256-GCM encrypt failed: aead::Error"},
        {CryptoError::kdf("k"), "KDF parameter error: k"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // kind() cast to an integer must equal the row index, so the table must list the kinds in
        // enum order; a new kind has to go in its matching position.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
        EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
    }
}
