#include "crypto/ed25519.hpp"
#include "crypto/openssl_context.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <cstdio>
#include <cstdlib>

namespace orvan::crypto {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Also when the thread ends, outside any call.
struct BnCtxDeleter {
    void operator()(BN_CTX* p) const {
        OpensslWork work;
        BN_CTX_free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Allocation failures are the only way these OpenSSL calls fail with valid
// 32-byte inputs; like an exhausted allocator elsewhere, they end the process.
[[noreturn]] void openssl_fatal(const char* what) {
    std::fprintf(stderr, "orvan-crypto: OpenSSL failure in %s\n", what);
    std::abort();
}

PkeyPtr private_key(Ed25519SeedView seed) {
    PkeyPtr k(EVP_PKEY_new_raw_private_key_ex(engine_libctx(), "ED25519", nullptr, seed.data(), seed.size()));
    if (!k) openssl_fatal("EVP_PKEY_new_raw_private_key");
    return k;
}

// Field constants of edwards25519: p = 2^255 - 19 and d = -121665/121666.
struct Field {
    BIGNUM* p = nullptr;
    BIGNUM* d = nullptr;
    Field() {
        static const unsigned char d_le[32] = {
            0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
            0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
        p = BN_new();
        if (!p || !BN_set_bit(p, 255) || !BN_sub_word(p, 19)) openssl_fatal("BN p");
        d = BN_lebin2bn(d_le, 32, nullptr);
        if (!d) openssl_fatal("BN d");
    }
};

const Field& field() {
    static const Field f;
    return f;
}

// y coordinate of an encoding: the low 255 bits, reduced modulo p.
bool decode_y(const std::uint8_t* enc, BIGNUM* y, BN_CTX* ctx) {
    std::uint8_t buf[32];
    std::memcpy(buf, enc, 32);
    buf[31] &= 0x7f;
    if (!BN_lebin2bn(buf, 32, y)) return false;
    return BN_nnmod(y, y, field().p, ctx) == 1;
}

// Whether the 32-byte encoding decompresses to a point: x^2 = (y^2 - 1) /
// (d y^2 + 1) must have a root. The denominator never vanishes (d is not a
// square), so this holds exactly when (y^2 - 1)(d y^2 + 1) is a square or
// zero. The sign bit does not matter: x = 0 with the sign bit set decodes to
// the same point as with it clear.
bool decompresses(const std::uint8_t* enc) {
    OpensslWork work;
    const Field& f = field();
    // One scratch context per thread; BN_CTX_start/end recycle its numbers.
    thread_local std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    if (!ctx) openssl_fatal("BN_CTX_new");
    BN_CTX_start(ctx.get());
    BIGNUM* y = BN_CTX_get(ctx.get());
    BIGNUM* y2 = BN_CTX_get(ctx.get());
    BIGNUM* u = BN_CTX_get(ctx.get());
    BIGNUM* v = BN_CTX_get(ctx.get());
    if (!v || !decode_y(enc, y, ctx.get()) || !BN_mod_sqr(y2, y, f.p, ctx.get()) ||
        !BN_copy(u, y2) || !BN_sub_word(u, 1) || !BN_nnmod(u, u, f.p, ctx.get()) ||
        !BN_mod_mul(v, f.d, y2, f.p, ctx.get()) || !BN_add_word(v, 1) ||
        !BN_mod_mul(u, u, v, f.p, ctx.get()))
        openssl_fatal("ed25519 point check");
    int legendre = BN_kronecker(u, f.p, ctx.get());
    if (legendre == -2) openssl_fatal("BN_kronecker");
    BN_CTX_end(ctx.get());
    return legendre != -1;
}

// Cofactorless RFC 8032 check by OpenSSL: refuses S >= L and keys that do
// not decode, compares the encoding of [S]B - [k]A with R byte for byte.
bool openssl_verify(const std::uint8_t* pk, ByteView message, const std::uint8_t* sig) {
    OpensslWork work;
    PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(engine_libctx(), "ED25519", nullptr, pk, 32));
    if (!key) return false;
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) openssl_fatal("EVP_MD_CTX_new");
    if (EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, engine_libctx(), nullptr, key.get(), nullptr) != 1) return false;
    static const std::uint8_t empty = 0;
    return EVP_DigestVerify(md.get(), sig, 64, message.empty() ? &empty : message.data(), message.size()) == 1;
}

// S < L, with L = 2^252 + 27742317777372353535851937790883648493.
bool scalar_is_canonical(const std::uint8_t* s) {
    static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    for (int i = 31; i >= 0; --i) {
        if (s[i] < L[i]) return true;
        if (s[i] > L[i]) return false;
    }
    return false;  // equal to L
}

}  // namespace

Ed25519PublicKey ed25519_public_from_seed(Ed25519SeedView seed) {
    OpensslWork work;
    PkeyPtr k = private_key(seed);
    Ed25519PublicKey pk{};
    std::size_t len = pk.size();
    if (EVP_PKEY_get_raw_public_key(k.get(), pk.data(), &len) != 1 || len != pk.size())
        openssl_fatal("EVP_PKEY_get_raw_public_key");
    return pk;
}

Ed25519Signature ed25519_sign(Ed25519SeedView seed, ByteView message) {
    OpensslWork work;
    PkeyPtr k = private_key(seed);
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, engine_libctx(), nullptr, k.get(), nullptr) != 1)
        openssl_fatal("EVP_DigestSignInit_ex");
    Ed25519Signature sig{};
    std::size_t len = sig.size();
    static const std::uint8_t empty = 0;
    if (EVP_DigestSign(md.get(), sig.data(), &len, message.empty() ? &empty : message.data(), message.size()) != 1 ||
        len != sig.size())
        openssl_fatal("EVP_DigestSign");
    return sig;
}

bool ed25519_is_small_order(ByteView point) noexcept {
    if (point.size() != 32) return false;
    // The y coordinates (mod p) of the eight points of order dividing 8:
    // 0 (order 4), 1 (identity), p - 1 (order 2) and +-y8 (order 8).
    static const std::uint8_t ys[5][32] = {
        {0},
        {1},
        {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
         0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
        {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
         0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    };
    // Reduce the 255-bit y modulo p: only values p..2^255-1 (p + 0..18) need it.
    std::uint8_t y[32];
    std::memcpy(y, point.data(), 32);
    y[31] &= 0x7f;
    bool ge_p = y[31] == 0x7f && y[0] >= 0xed;
    for (int i = 1; i < 31 && ge_p; ++i) ge_p = y[i] == 0xff;
    if (ge_p) {
        // y - p = y + 19 - 2^255: only the low byte is non-zero afterwards.
        std::uint8_t low = static_cast<std::uint8_t>(y[0] - 0xed);
        std::memset(y, 0, 32);
        y[0] = low;
    }
    for (const auto& cand : ys)
        if (std::memcmp(y, cand, 32) == 0) return true;
    return false;
}

Result<void> ed25519_check_public_key(ByteView public_key) {
    if (public_key.size() != ED25519_PUBLIC_KEY_BYTES)
        return CryptoError::invalid_public_key("Ed25519 public key must be 32 bytes, got " +
                                               std::to_string(public_key.size()));
    if (!decompresses(public_key.data()))
        return CryptoError::invalid_public_key("signature error: Cannot decompress Edwards point");
    return {};
}

Result<bool> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    if (auto r = ed25519_check_public_key(public_key); !r) return r.error();
    if (signature.size() != ED25519_SIGNATURE_BYTES)
        return CryptoError::invalid_signature("Ed25519 signature must be 64 bytes, got " +
                                              std::to_string(signature.size()));
    return openssl_verify(public_key.data(), message, signature.data());
}

Ed25519StrictOutcome ed25519_verify_strict_outcome(ByteView public_key, ByteView message, ByteView signature) {
    using O = Ed25519StrictOutcome;
    if (public_key.size() != ED25519_PUBLIC_KEY_BYTES) return O::BadPublicKeyLength;
    if (signature.size() != ED25519_SIGNATURE_BYTES) return O::BadSignatureLength;
    if (!scalar_is_canonical(signature.data() + 32)) return O::NonCanonicalS;
    if (!decompresses(public_key.data())) return O::PublicKeyNotOnCurve;
    if (ed25519_is_small_order(public_key)) return O::SmallOrderPublicKey;
    if (ed25519_is_small_order(signature.first(32))) return O::SmallOrderR;
    if (openssl_verify(public_key.data(), message, signature.data())) return O::Valid;
    // An R that does not decompress can never equal the computed encoding;
    // tell it apart only once the signature has failed.
    return decompresses(signature.data()) ? O::Mismatch : O::RNotOnCurve;
}

bool ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature) {
    return ed25519_verify_strict_outcome(public_key, message, signature) == Ed25519StrictOutcome::Valid;
}

}  // namespace orvan::crypto
