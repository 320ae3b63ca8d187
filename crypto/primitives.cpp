/*
 * Implements the primitive wrappers: the CryptoError factories and display texts, SHA-256/512
 * digests, HMAC, PBKDF2, chunked operating-system randomness, AES-256-GCM and two byte helpers.
 * Each call into OpenSSL runs inside an OpensslWork, so a fork waits for it to end. Algorithm
 * objects are fetched once from engine_libctx() into function-local statics and never freed.
 * Digest contexts live per thread and are freed at thread exit, again inside an OpensslWork.
 * Failures become CryptoError values through Result.
 */
#include "crypto/primitives.hpp"
#include "crypto/openssl_context.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace orvan::crypto {

// ---------------------------------------------------------------- errors

CryptoError CryptoError::invalid_signature(std::string d) { return CryptoError(Kind::InvalidSignature, std::move(d)); }
CryptoError CryptoError::verification_failed() { return CryptoError(Kind::VerificationFailed); }
// Only classical_ is set here; the other payload fields keep their defaults, so equality compares
// those defaults too.
CryptoError CryptoError::classical_verification_failed(ClassicalAlgorithm alg) {
    CryptoError e(Kind::ClassicalVerificationFailed);
    e.classical_ = alg;
    return e;
}
CryptoError CryptoError::pqc_verification_failed(PqcAlgorithm alg) {
    CryptoError e(Kind::PqcVerificationFailed);
    e.pqc_ = alg;
    return e;
}
CryptoError CryptoError::invalid_public_key(std::string d) { return CryptoError(Kind::InvalidPublicKey, std::move(d)); }
CryptoError CryptoError::invalid_private_key(std::string d) { return CryptoError(Kind::InvalidPrivateKey, std::move(d)); }
CryptoError CryptoError::key_generation_failed(std::string d) { return CryptoError(Kind::KeyGenerationFailed, std::move(d)); }
CryptoError CryptoError::signing_failed(std::string d) { return CryptoError(Kind::SigningFailed, std::move(d)); }
CryptoError CryptoError::algorithm_not_supported(std::string d) { return CryptoError(Kind::AlgorithmNotSupported, std::move(d)); }
CryptoError CryptoError::pqc_algorithm_too_weak(PqcAlgorithm alg) {
    CryptoError e(Kind::PqcAlgorithmTooWeak);
    e.pqc_ = alg;
    return e;
}
// Both four-byte tags are kept so that to_string can print them through tag_list.
CryptoError CryptoError::crypto_kind_mismatch(std::array<std::uint8_t, 4> expected,
                                              std::array<std::uint8_t, 4> actual) {
    CryptoError e(Kind::CryptoKindMismatch);
    e.expected_ = expected;
    e.actual_ = actual;
    return e;
}
CryptoError CryptoError::missing_signature(std::string d) { return CryptoError(Kind::MissingSignature, std::move(d)); }
CryptoError CryptoError::serialization(std::string d) { return CryptoError(Kind::Serialization, std::move(d)); }
// Unlike the other detail-carrying kinds, both strings are set. to_string places the operation
// word between "AES-256-GCM " and " failed".
CryptoError CryptoError::aead(std::string operation, std::string d) {
    CryptoError e(Kind::Aead);
    e.operation_ = std::move(operation);
    e.detail_ = std::move(d);
    return e;
}
CryptoError CryptoError::kdf(std::string d) { return CryptoError(Kind::Kdf, std::move(d)); }

namespace {
// "[1, 2, 3, 4]"
std::string tag_list(const std::array<std::uint8_t, 4>& t) {
    // Each byte is printed as a decimal number, so {0, 255, 7, 1} gives "[0, 255, 7, 1]".
    std::string s = "[";
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(t[i]);
    }
    s += "]";
    return s;
}
}  // namespace

// Kinds that carry no detail ignore detail_, and the payload fields are read only by the kinds
// whose factories set them.
std::string CryptoError::to_string() const {
    switch (kind_) {
        case Kind::InvalidSignature: return "Invalid signature: " + detail_;
        case Kind::VerificationFailed: return "Signature verification failed";
        case Kind::ClassicalVerificationFailed:
            return "Classical signature verification failed: " + std::string(name_of(classical_));
        case Kind::PqcVerificationFailed:
            return "PQC signature verification failed: " + std::string(name_of(pqc_));
        case Kind::InvalidPublicKey: return "Invalid public key: " + detail_;
        case Kind::InvalidPrivateKey: return "Invalid private key: " + detail_;
        case Kind::KeyGenerationFailed: return "Key generation failed: " + detail_;
        case Kind::SigningFailed: return "Signing failed: " + detail_;
        case Kind::AlgorithmNotSupported: return "Algorithm not supported: " + detail_;
        case Kind::PqcAlgorithmTooWeak:
            return "PQC algorithm " + std::string(name_of(pqc_)) +
                   " does not meet minimum requirement (ML-DSA-65+)";
        case Kind::CryptoKindMismatch:
            return "Crypto kind mismatch: expected " + tag_list(expected_) + ", got " + tag_list(actual_);
        case Kind::MissingSignature: return "Missing " + detail_ + " signature in hybrid mode";
        case Kind::Serialization: return "Serialization error: " + detail_;
        case Kind::Aead: return "AES-256-GCM " + operation_ + " failed: " + detail_;
        case Kind::Kdf: return "KDF parameter error: " + detail_;
    }
    // Reached only for a Kind value outside the enumerators, for example one made by a cast;
    // yields an empty text.
    return {};
}

// ---------------------------------------------------------------- hashes

namespace {

// A one-shot digest looks the algorithm up by name on every call (a lock and
// a hash-table walk in the provider store). The digests are
// fetched once for the life of the process instead, and each thread keeps
// one digest context per algorithm, re-initialised for every message.
// Freed when the thread ends, outside any call.
struct MdCtxFree {
    // Runs from a thread_local destructor at thread exit, so the free takes its own OpensslWork.
    void operator()(EVP_MD_CTX* p) const noexcept {
        OpensslWork work;
        EVP_MD_CTX_free(p);
    }
};

// Never freed: the process may hash until its last moment.
const EVP_MD* sha256_md() {
    // The static is initialised once even under concurrent first calls. If the fetch fails it
    // stays null, and every later call takes the one-shot path.
    static const EVP_MD* md = EVP_MD_fetch(engine_libctx(), "SHA2-256", nullptr);
    return md;
}
const EVP_MD* sha512_md() {
    static const EVP_MD* md = EVP_MD_fetch(engine_libctx(), "SHA2-512", nullptr);
    return md;
}

// Hashes with this thread's context for `md`; false when OpenSSL refused
// (the caller then falls back to the one-shot function).
template <std::size_t N>
bool digest_with(const EVP_MD* md, EVP_MD_CTX* ctx, ByteView data, std::array<std::uint8_t, N>& out) {
    // A null algorithm or a failed context allocation counts as a refusal.
    if (md == nullptr || ctx == nullptr) return false;
    unsigned int len = 0;
    // EVP_DigestInit_ex2 resets the reused context, so the previous message leaves nothing behind.
    // The length check guards the fixed-size output.
    if (EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
        EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == N)
        return true;
    // Clears the thread's error queue so a refused attempt leaves no stale error behind for later
    // OpenSSL calls on this thread.
    ERR_clear_error();
    return false;
}

}  // namespace

// The OpensslWork is taken first, so the thread's first call also creates its context inside it.
Sha256Digest sha256(ByteView data) {
    OpensslWork work;
    // Created on this thread's first call and destroyed through MdCtxFree when the thread ends.
    thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Sha256Digest out;
    if (!digest_with(sha256_md(), ctx.get(), data, out))
        EVP_Q_digest(engine_libctx(), "SHA2-256", nullptr, data.data(), data.size(), out.data(), nullptr);
    return out;
}

Sha512Digest sha512(ByteView data) {
    OpensslWork work;
    thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Sha512Digest out;
    if (!digest_with(sha512_md(), ctx.get(), data, out))
        EVP_Q_digest(engine_libctx(), "SHA2-512", nullptr, data.data(), data.size(), out.data(), nullptr);
    return out;
}

std::array<std::uint8_t, HMAC_SHA256_BYTES> hmac_sha256(ByteView key, ByteView message) {
    std::array<std::uint8_t, HMAC_SHA256_BYTES> out{};
    std::size_t len = 0;
    // The MAC refuses a null key pointer for an empty key; give it a valid one.
    static const std::uint8_t empty = 0;
    // An empty key or message is passed as a pointer to a static byte with length 0, never as
    // null.
    const std::uint8_t* k = key.empty() ? &empty : key.data();
    const std::uint8_t* m = message.empty() ? &empty : message.data();
    OpensslWork work;
    EVP_Q_mac(engine_libctx(), "HMAC", nullptr, "SHA256", nullptr, k, key.size(), m, message.size(), out.data(),
              out.size(), &len);
    return out;
}

Result<Bytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                 std::size_t out_len) {
    // Zero iterations is rejected first, even when out_len is also zero.
    if (iterations == 0) return CryptoError::kdf("pbkdf2_hmac_sha256: iters must be > 0");
    Bytes out(out_len);
    // An empty request returns an empty vector without calling OpenSSL.
    if (out_len == 0) return out;
    static const std::uint8_t empty = 0;
    // The EVP_KDF interface takes the full 32-bit iteration count (the older
    // PKCS5_PBKDF2_HMAC takes an int).
    OpensslWork work;
    // Fetched on every call and freed right after, since the context holds its own reference. A
    // failed fetch leaves ctx null.
    EVP_KDF* kdf = EVP_KDF_fetch(engine_libctx(), "PBKDF2", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!ctx) return CryptoError::kdf("pbkdf2_hmac_sha256: backend unavailable");
    // Widened to match the uint64 parameter built below.
    std::uint64_t iter = iterations;
    // pkcs5 = 1 lifts the SP 800-132 lower bounds (salt >= 128 bits, key >=
    // 112 bits, iterations >= 1000) so that every RFC 8018 input is accepted.
    int no_checks = 1;
    // A writable array because the parameter constructor takes a non-const pointer. The length 0
    // passed below lets OpenSSL take the string's length itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string("pass", const_cast<std::uint8_t*>(password.empty() ? &empty : password.data()),
                                          password.size()),
        OSSL_PARAM_construct_octet_string("salt", const_cast<std::uint8_t*>(salt.empty() ? &empty : salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_uint64("iter", &iter),
        OSSL_PARAM_construct_utf8_string("digest", digest, 0),
        OSSL_PARAM_construct_int("pkcs5", &no_checks),
        OSSL_PARAM_construct_end(),
    };
    // On success all out_len bytes of out are written.
    int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (rc != 1) return CryptoError::kdf("pbkdf2_hmac_sha256: derivation failed");
    return out;
}

// ---------------------------------------------------------------- randomness

Result<void> os_random_fill_with(std::span<std::uint8_t> buffer, EntropyFn fn) {
    // The buffer is filled in slices of at most OS_RANDOM_CHUNK bytes: 600 bytes take calls of
    // 256, 256 and 88.
    std::size_t done = 0;
    while (done < buffer.size()) {
        std::size_t n = std::min(buffer.size() - done, OS_RANDOM_CHUNK);
        // errno is cleared so the message reflects this call. If fn fails without setting errno,
        // the message is the one for error 0.
        errno = 0;
        if (fn(buffer.data() + done, n) != 0) {
            int err = errno;
            // Slices already filled stay in the buffer; the caller must discard it.
            return CryptoError::serialization("OsRng fill: " + std::system_category().message(err));
        }
        done += n;
    }
    return {};
}

namespace {
int system_getentropy(void* buf, std::size_t len) { return ::getentropy(buf, len); }
}  // namespace

Result<void> os_random_fill(std::span<std::uint8_t> buffer) {
    return os_random_fill_with(buffer, &system_getentropy);
}

Result<void> os_random_fill(std::uint8_t* buffer, std::size_t length) {
    return os_random_fill(std::span<std::uint8_t>(buffer, length));
}

// ---------------------------------------------------------------- AES-256-GCM

namespace {
constexpr const char* kAeadOpaque = "aead::Error";
// 2^30 fits in an int, so each update length passed to EVP stays in range.
constexpr std::size_t kUpdateChunk = std::size_t{1} << 30;  // EVP lengths are int

// Never freed, like the digests above.
const EVP_CIPHER* aes256_gcm() {
    // If the fetch fails this is null; the init step below then fails and the call returns an Aead
    // error.
    static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(engine_libctx(), "AES-256-GCM", nullptr);
    return cipher;
}

// Frees the context on every return path. p may be null after a failed allocation, and both
// callers check it.
struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// GCM is a stream mode, so each update must output exactly its input length. For example, 2^31 + 5
// bytes go in as 2^30, 2^30 and 5.
bool update_chunks(EVP_CIPHER_CTX* ctx, bool enc, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    std::size_t off = 0;
    while (off < len) {
        int n = static_cast<int>(std::min(len - off, kUpdateChunk));
        int outl = 0;
        int rc = enc ? EVP_EncryptUpdate(ctx, out + off, &outl, in + off, n)
                     : EVP_DecryptUpdate(ctx, out + off, &outl, in + off, n);
        if (rc != 1 || outl != n) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

Result<Bytes> aes256_gcm_encrypt(const Aes256GcmKey& key, const Aes256GcmNonce& nonce, ByteView plaintext) {
    // The size limit is checked before any OpenSSL work or allocation.
    if (plaintext.size() > AES256_GCM_MAX_PLAINTEXT) return CryptoError::aead("encrypt", kAeadOpaque);
    OpensslWork work;
    CipherCtx c;
    // The ciphertext fills the first plaintext.size() bytes and the tag the last 16.
    Bytes out(plaintext.size() + AES256_GCM_TAG_BYTES);
    int outl = 0;
    // The cipher is chosen first with no key, then the IV length is set, and only then the key and
    // nonce are given, because the IV length must be known before the nonce is loaded.
    if (!c.p || EVP_EncryptInit_ex(c.p, aes256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.p, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        !update_chunks(c.p, true, plaintext.data(), plaintext.size(), out.data()) ||
        EVP_EncryptFinal_ex(c.p, out.data() + plaintext.size(), &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES256_GCM_TAG_BYTES),
                            out.data() + plaintext.size()) != 1) {
        // Wipes any partial ciphertext before reporting the failure, which carries only the fixed
        // opaque detail.
        OPENSSL_cleanse(out.data(), out.size());
        return CryptoError::aead("encrypt", kAeadOpaque);
    }
    return out;
}

Result<Bytes> aes256_gcm_decrypt(const Aes256GcmKey& key, const Aes256GcmNonce& nonce, ByteView data) {
    // 16 bytes is the smallest valid input and decrypts to an empty plaintext.
    if (data.size() < AES256_GCM_TAG_BYTES || data.size() > AES256_GCM_MAX_CIPHERTEXT)
        return CryptoError::aead("decrypt", kAeadOpaque);
    std::size_t ct_len = data.size() - AES256_GCM_TAG_BYTES;
    OpensslWork work;
    CipherCtx c;
    Bytes out(ct_len);
    std::array<std::uint8_t, AES256_GCM_TAG_BYTES> tag;
    // The tag is copied out of the last 16 bytes before decryption starts.
    std::memcpy(tag.data(), data.data() + ct_len, tag.size());
    // GCM's final step writes no bytes, but the call still needs a destination.
    std::uint8_t final_block[16];
    int outl = 0;
    // OpenSSL decrypts as it goes and checks the tag in the final step; the
    // plaintext stays in this buffer and is wiped unless the tag matched.
    if (!c.p || EVP_DecryptInit_ex(c.p, aes256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.p, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        !update_chunks(c.p, false, data.data(), ct_len, out.data()) ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.p, final_block, &outl) != 1) {
        // Covers a bad key, a bad tag or a corrupted ciphertext alike: the unverified plaintext is
        // wiped, and the error does not say which step failed.
        OPENSSL_cleanse(out.data(), out.size());
        return CryptoError::aead("decrypt", kAeadOpaque);
    }
    return out;
}

// ---------------------------------------------------------------- helpers

bool constant_time_equal(ByteView a, ByteView b) noexcept {
    // Only the length can end the comparison early. Two empty views compare equal without calling
    // CRYPTO_memcmp.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The high nibble comes first, so the byte 0xA5 becomes "a5".
std::string to_hex(ByteView data) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 2);
    for (auto b : data) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace orvan::crypto
