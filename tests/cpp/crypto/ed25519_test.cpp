/*
 * Tests the Ed25519 wrapper against the RFC 8032 vectors, then on a table of crafted edge cases
 * compares three verifiers: the permissive ed25519_verify, which returns a bool or a CryptoError;
 * the strict outcome enum; and libsodium's crypto_sign_verify_detached. The helpers rebuild parts
 * of signing from libsodium's scalar and point primitives: clamping and reducing the secret,
 * hashing the challenge, and finding messages whose challenge is a multiple of 8. edge_cases uses
 * them to craft signatures that satisfy the verification equation in unusual ways. Further tests
 * fix the order in which malformed input is reported, and check point decoding and small-order
 * detection.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "test_util.hpp"

using namespace orvan::crypto;
using orvan::crypto::testing::unhex;
using orvan::crypto::testing::unhex_array;

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// RFC 8032 section 7.1, tests 1-3.
struct Rfc8032Vector {
    // All four fields are hex strings, and msg may be empty.
    const char* seed;
    const char* pk;
    const char* msg;
    const char* sig;
};
const Rfc8032Vector kRfcVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655"
     "141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00"
     "d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc02"
     "7beceea1ec40a"},
};

// Encodings used to build the edge cases.
const char* kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
const char* kIdentityNonCanonical = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";  // y = p + 1
const char* kOrder8 = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
const char* kNotOnCurve = "0200000000000000000000000000000000000000000000000000000000000000";  // y = 2

// Reduces a 64-byte little-endian number modulo the group order L to 32 bytes, as needed for
// SHA-512 outputs.
Bytes32 reduce64(const std::uint8_t* in64) {
    Bytes32 out;
    std::uint8_t buf[64];
    std::memcpy(buf, in64, 64);
    crypto_core_ed25519_scalar_reduce(out.data(), buf);
    return out;
}

// Zero-extends to 64 bytes so the same reduction applies to a 32-byte value that may exceed L,
// such as a clamped scalar.
Bytes32 reduce32(const Bytes32& in) {
    std::uint8_t buf[64] = {0};
    std::memcpy(buf, in.data(), 32);
    return reduce64(buf);
}

// k = SHA-512(R || A || M) mod L
Bytes32 challenge(const std::uint8_t* r, const Bytes32& a, const std::vector<std::uint8_t>& m) {
    // Concatenates in the order R, then A, then M, matching the formula above.
    std::vector<std::uint8_t> buf(r, r + 32);
    buf.insert(buf.end(), a.begin(), a.end());
    buf.insert(buf.end(), m.begin(), m.end());
    auto h = sha512(buf);
    return reduce64(h.data());
}

// The secret scalar a of a seed (clamped, reduced mod L).
Bytes32 secret_scalar(const Ed25519Seed& seed) {
    auto h = sha512(seed);
    Bytes32 a;
    std::memcpy(a.data(), h.data(), 32);
    // Clamping clears the low three bits, so the scalar is a multiple of 8. It then clears the top
    // bit and sets bit 254, before reduction mod L.
    a[0] &= 248;
    a[31] &= 127;
    a[31] |= 64;
    return reduce32(a);
}

// Uses the noclamp variant so the scalar is multiplied as given. If libsodium reports an error,
// the test records a failure.
Bytes32 base_mul(const Bytes32& s) {
    Bytes32 p;
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
    return p;
}

// A signature is R followed by S, 64 bytes.
std::vector<std::uint8_t> sig_of(const Bytes32& r, const Bytes32& s) {
    std::vector<std::uint8_t> sig(r.begin(), r.end());
    sig.insert(sig.end(), s.begin(), s.end());
    return sig;
}

// First message "m<i>" whose challenge under (R, A) is divisible by 8, so that
// [k]T vanishes for a torsion point T.
std::vector<std::uint8_t> message_with_k_mult_of_8(const std::uint8_t* r, const Bytes32& a) {
    for (int i = 0;; ++i) {
        std::string s = "m" + std::to_string(i);
        std::vector<std::uint8_t> m(s.begin(), s.end());
        // The scalar is little-endian, so the low three bits of its first byte are k mod 8. Zero
        // there means k is divisible by 8.
        if ((challenge(r, a, m)[0] & 7) == 0) return m;
    }
}

// One crafted input: permissive is the expected bool from ed25519_verify, and strict is the
// expected ed25519_verify_strict_outcome.
struct EdgeCase {
    std::string name;
    std::vector<std::uint8_t> pk;
    std::vector<std::uint8_t> msg;
    std::vector<std::uint8_t> sig;
    bool permissive;  // result of ed25519_verify (no error expected)
    Ed25519StrictOutcome strict;
};

std::vector<EdgeCase> edge_cases() {
    std::vector<EdgeCase> out;
    Ed25519Seed seed{};
    // A fixed, nonzero seed pattern makes every case deterministic.
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const auto pk = ed25519_public_from_seed(seed);
    const std::vector<std::uint8_t> pkv(pk.begin(), pk.end());
    const std::vector<std::uint8_t> msg = {'h', 'e', 'l', 'l', 'o'};
    const auto good = ed25519_sign(seed, msg);
    const std::vector<std::uint8_t> goodv(good.begin(), good.end());
    // The clamped, reduced secret lets later cases compute S values directly.
    const Bytes32 a = secret_scalar(seed);

    // An honest signature passes all three verifiers.
    out.push_back({"valid", pkv, msg, goodv, true, Ed25519StrictOutcome::Valid});

    {  // S + L: same point equation, non-canonical scalar.
        auto sig = goodv;
        static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            // Adds L to S byte by byte, little-endian with carry. S is below L and L is below
            // 2^253, so the sum fits in 32 bytes and no final carry is lost.
            unsigned v = sig[32 + i] + L[i] + carry;
            sig[32 + i] = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
        // The same point equation still holds, yet the permissive verifier is expected to refuse
        // this, not only the strict one.
        out.push_back({"S plus L", pkv, msg, sig, false, Ed25519StrictOutcome::NonCanonicalS});
    }
    {  // S = L exactly.
        auto sig = goodv;
        // S equal to L is out of range, and both rules refuse it.
        auto l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
        std::copy(l.begin(), l.end(), sig.begin() + 32);
        out.push_back({"S equal L", pkv, msg, sig, false, Ed25519StrictOutcome::NonCanonicalS});
    }
    {  // Identity key: [S]B - [k]O = [S]B, so R = [S]B verifies any message.
        Bytes32 s{};
        s[0] = 5;
        // With s = 5, R = [5]B.
        auto sig = sig_of(base_mul(s), s);
        out.push_back({"identity key", unhex(kIdentity), msg, sig, true, Ed25519StrictOutcome::SmallOrderPublicKey});
        // The permissive rule also accepts the identity key written with a non-canonical y.
        out.push_back({"identity key, non-canonical y", unhex(kIdentityNonCanonical), msg, sig, true,
                       Ed25519StrictOutcome::SmallOrderPublicKey});
    }
    {  // Order-8 key with a challenge divisible by 8.
        Bytes32 s{};
        s[0] = 9;
        // R = [9]B and S = 9. The chosen message makes [k]T vanish, so [S]B = R for the order-8
        // key.
        auto r = base_mul(s);
        auto a8 = unhex_array<32>(kOrder8);
        auto m = message_with_k_mult_of_8(r.data(), a8);
        out.push_back({"order-8 key", unhex(kOrder8), m, sig_of(r, s), true, Ed25519StrictOutcome::SmallOrderPublicKey});
    }
    {  // R = identity: S = k a makes [S]B - [k]A the identity.
        auto r = unhex_array<32>(kIdentity);
        auto k = challenge(r.data(), pk, msg);
        Bytes32 s;
        // S = k·a mod L, so [S]B = [k]A, which leaves R as the identity.
        crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
        out.push_back({"identity R", pkv, msg, sig_of(r, s), true, Ed25519StrictOutcome::SmallOrderR});
    }
    {  // Key of mixed order A + T8: verifies (both rules) when k is divisible by 8.
        Bytes32 mixed;
        auto t8 = unhex_array<32>(kOrder8);
        EXPECT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(), t8.data()), 0);
        Bytes32 rs{};
        rs[0] = 77;
        auto r = base_mul(rs);
        auto m = message_with_k_mult_of_8(r.data(), mixed);
        auto k = challenge(r.data(), mixed, m);
        Bytes32 ka, s;
        crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
        // S = rs + k·a gives [S]B = R + [k]A. Since mixed = A + T8 and 8 divides k, [k]mixed =
        // [k]A, so both rules accept this key, which is not itself of small order.
        crypto_core_ed25519_scalar_add(s.data(), rs.data(), ka.data());
        out.push_back({"mixed-order key", std::vector<std::uint8_t>(mixed.begin(), mixed.end()), m, sig_of(r, s), true,
                       Ed25519StrictOutcome::Valid});
    }
    {  // R that does not decompress.
        auto sig = goodv;
        auto bad = unhex(kNotOnCurve);
        // Overwrites R with an encoding that fails to decompress. The permissive verifier returns
        // false here, not an error.
        std::copy(bad.begin(), bad.end(), sig.begin());
        out.push_back({"R not on curve", pkv, msg, sig, false, Ed25519StrictOutcome::RNotOnCurve});
    }
    {
        auto m2 = msg;
        // Flipping a single bit of the message, or of R, must give a plain mismatch.
        m2[0] ^= 1;
        out.push_back({"other message", pkv, m2, goodv, false, Ed25519StrictOutcome::Mismatch});
        auto sig = goodv;
        sig[3] ^= 0x40;
        out.push_back({"R altered", pkv, msg, sig, false, Ed25519StrictOutcome::Mismatch});
    }
    return out;
}

}  // namespace

TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& v : kRfcVectors) {
        auto seed = unhex_array<32>(v.seed);
        auto msg = unhex(v.msg);
        auto pk = ed25519_public_from_seed(seed);
        EXPECT_EQ(to_hex(pk), v.pk);
        // Signing is deterministic, so each signature must match the RFC hex exactly.
        auto sig = ed25519_sign(seed, msg);
        EXPECT_EQ(to_hex(sig), v.sig);
        auto r = ed25519_verify(pk, msg, sig);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.value());
        EXPECT_TRUE(ed25519_verify_strict(pk, msg, sig));
    }
}

TEST(Ed25519, PermissiveAndStrictRulesOnEdgeCases) {
    // libsodium must be initialised before edge_cases calls its primitives, so this comes first.
    ASSERT_GE(sodium_init(), 0);
    for (const auto& c : edge_cases()) {
        SCOPED_TRACE(c.name);
        auto r = ed25519_verify(c.pk, c.msg, c.sig);
        // None of the edge cases is malformed in length or key encoding, so the permissive
        // verifier must return a value rather than an error.
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r.value(), c.permissive);
        EXPECT_EQ(ed25519_verify_strict_outcome(c.pk, c.msg, c.sig), c.strict);
        EXPECT_EQ(ed25519_verify_strict(c.pk, c.msg, c.sig), c.strict == Ed25519StrictOutcome::Valid);
        // libsodium's verifier applies the same strict rule to these inputs.
        bool sodium_ok = crypto_sign_verify_detached(c.sig.data(), c.msg.data(), c.msg.size(), c.pk.data()) == 0;
        EXPECT_EQ(sodium_ok, c.strict == Ed25519StrictOutcome::Valid);
    }
}

// Errors follow a fixed order: key length, then key decoding, then signature length. With a
// 33-byte key and a 63-byte signature, only the key error is reported.
TEST(Ed25519, MalformedInputErrorsInCheckOrder) {
    Ed25519Seed seed{};
    auto pk = ed25519_public_from_seed(seed);
    auto sig = ed25519_sign(seed, bytes_of("x"));
    std::vector<std::uint8_t> pk33(33, 1), sig63(63, 0);

    auto r = ed25519_verify(pk33, bytes_of("x"), sig63);  // key length is checked first
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidPublicKey);
    EXPECT_EQ(r.error().to_string(), "Invalid public key: Ed25519 public key must be 32 bytes, got 33");

    r = ed25519_verify(unhex(kNotOnCurve), bytes_of("x"), sig63);  // then key decoding
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidPublicKey);
    EXPECT_EQ(r.error().detail(), "signature error: Cannot decompress Edwards point");

    r = ed25519_verify(pk, bytes_of("x"), sig63);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidSignature);
    EXPECT_EQ(r.error().to_string(), "Invalid signature: Ed25519 signature must be 64 bytes, got 63");

    std::vector<std::uint8_t> zero_sig(64, 0);
    r = ed25519_verify(pk, bytes_of("x"), zero_sig);
    // A well-formed but all-zero signature is not an error, only a false result.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());

    // The strict outcome reports the same checks as distinct enum values.
    EXPECT_EQ(ed25519_verify_strict_outcome(pk33, bytes_of("x"), sig), Ed25519StrictOutcome::BadPublicKeyLength);
    EXPECT_EQ(ed25519_verify_strict_outcome(pk, bytes_of("x"), sig63), Ed25519StrictOutcome::BadSignatureLength);
    EXPECT_EQ(ed25519_verify_strict_outcome(unhex(kNotOnCurve), bytes_of("x"), sig),
              Ed25519StrictOutcome::PublicKeyNotOnCurve);
}

TEST(Ed25519, PointDecompressionMatchesCurveEquation) {
    // Whether y = 0..19 lies on the curve (computed independently); the sign
    // bit does not change the answer, and y + p decodes like y.
    const bool on_curve[20] = {true, true, false, true, true,  true,  true,  false, false, true,
                               true, false, false, false, true, true, true, false, true, true};
    // Each encoding puts y in the low byte, with every other byte zero, and the sign in bit 7 of
    // the last byte.
    for (int y = 0; y < 20; ++y) {
        for (int sign = 0; sign < 2; ++sign) {
            Bytes32 enc{};
            enc[0] = static_cast<std::uint8_t>(y);
            enc[31] = static_cast<std::uint8_t>(sign << 7);
            EXPECT_EQ(ed25519_check_public_key(enc).ok(), on_curve[y]) << "y=" << y << " sign=" << sign;
        }
        // Writes y + p as all 0xff bytes with a top byte of 0x7f and a low byte of 0xed + y.
        // Stopping at y = 18 keeps the low byte within 0xff.
        if (y < 19) {  // non-canonical y + p
            Bytes32 enc;
            enc.fill(0xff);
            enc[31] = 0x7f;
            enc[0] = static_cast<std::uint8_t>(0xed + y);
            EXPECT_EQ(ed25519_check_public_key(enc).ok(), on_curve[y]) << "y=p+" << y;
        }
    }
}

TEST(Ed25519, SmallOrderDetection) {
    // All eight torsion points, in every encoding the decoder accepts.
    const char* small[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        kIdentity,
        "0100000000000000000000000000000000000000000000000000000000000080",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        kOrder8,
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
        kIdentityNonCanonical,
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    // Every listed encoding must count as small order.
    for (const char* s : small) EXPECT_TRUE(ed25519_is_small_order(unhex(s))) << s;

    // Real public keys from the RFC vectors are not small order.
    for (const auto& v : kRfcVectors) EXPECT_FALSE(ed25519_is_small_order(unhex(v.pk)));
    EXPECT_FALSE(ed25519_is_small_order(unhex("0300000000000000000000000000000000000000000000000000000000000000")));
    // An encoding that does not decompress is reported as not small order, not as an error.
    EXPECT_FALSE(ed25519_is_small_order(unhex(kNotOnCurve)));
}
