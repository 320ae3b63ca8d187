/*
 * Handles key material for the secrets store: per-secret keys are derived from a master key and a
 * random salt by PBKDF2-HMAC-SHA256, values are sealed and opened with AES-256-GCM, plaintext is
 * tagged with an HMAC for content claims, text is checked as UTF-8, and software keys are kept in
 * a process-wide registry by reference. seal draws a fresh salt and nonce, derives the key and
 * encrypts; open_sealed repeats the derivation with the stored salt before decrypting. Secret
 * results are returned as SecretBytes, and temporary copies are cleared with OPENSSL_cleanse. The
 * registry is guarded by one mutex, and every derivation is counted.
 */
#include "secrets/crypto.hpp"

#include "core/never_destroyed.hpp"
#include "core/per_process.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace orvan::secrets {

namespace {

Bytes random_bytes(std::size_t n) {
    Bytes out(n, 0);
    // A failure of the OS source throws rather than returning a zero-filled salt or nonce.
    auto r = crypto::os_random_fill(out);
    if (!r) throw SecretsError::crypto("random: " + r.error().to_string());
    return out;
}

std::string size_message(std::string_view what, std::size_t want, std::size_t got) {
    return std::string(what) + " must be " + std::to_string(want) + " bytes (got " + std::to_string(got) + ")";
}

struct Registry {
    std::mutex mutex;
    // The std::less<> comparator allows transparent lookup by string-like keys.
    std::map<std::string, SecretBytes, std::less<>> keys;
};

// Relaxed ordering is enough, since this is only a counter and orders nothing.
std::atomic<std::uint64_t> derivations{0};

// Wipes a fixed-size object (a key or nonce array) when the scope ends.
template <class T>
class WipeObject {
public:
    // Only a reference is held, so the guard must be declared after the object it wipes; it then
    // runs first on scope exit, including on a throw.
    explicit WipeObject(T& t) noexcept : t_(t) {}
    ~WipeObject() { wipe_memory(&t_, sizeof(T)); }
    WipeObject(const WipeObject&) = delete;
    WipeObject& operator=(const WipeObject&) = delete;

private:
    T& t_;
};

// A plain byte vector's contents moved into wiped storage; the source is wiped.
SecretBytes take_secret(Bytes& b) {
    SecretBytes out(b.begin(), b.end());
    // The source keeps its size but its bytes are cleared.
    wipe_memory(b.data(), b.size());
    return out;
}

// This is declared ahead so that registry() can pass its address before the definition below.
std::mutex& registry_mutex();

Registry& registry() {
    // A forked child keeps the keys, and finds the lock free.
    static NeverDestroyed<Registry> r;
    // The bool static makes the fork registration run only on the first call.
    [[maybe_unused]] static const bool held_across_forks = (lock_across_forks<&registry_mutex>(), true);
    return *r;
}

std::mutex& registry_mutex() { return registry().mutex; }

}  // namespace

void wipe_memory(void* p, std::size_t n) noexcept {
    // A null pointer or a zero length does nothing.
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void wipe(std::string& s) noexcept { wipe_memory(s.data(), s.size()); }

Bytes random_salt() { return random_bytes(kSaltBytes); }
Bytes random_nonce() { return random_bytes(kNonceBytes); }

SecretBytes derive_key(ByteView master_key, ByteView salt) {
    if (master_key.size() != kMasterKeyBytes)
        throw SecretsError::invalid_argument(size_message("master_key", kMasterKeyBytes, master_key.size()));
    if (salt.size() != kSaltBytes) throw SecretsError::invalid_argument(size_message("salt", kSaltBytes, salt.size()));
    // Sizes are checked first, so rejected calls are not counted.
    derivations.fetch_add(1, std::memory_order_relaxed);
    auto r = crypto::pbkdf2_hmac_sha256(master_key, salt, kPbkdf2Iterations, 32);
    if (!r) throw SecretsError::crypto("pbkdf2: " + r.error().to_string());
    // The PBKDF2 output vector is cleared once it has been copied into secret storage.
    SecretBytes key = take_secret(r.value());
    if (key.size() != 32) throw SecretsError::crypto("pbkdf2 returned " + std::to_string(key.size()) + " bytes; expected 32");
    return key;
}

std::uint64_t derivation_count() noexcept { return derivations.load(std::memory_order_relaxed); }

SecretBytes decrypt_with_key(ByteView key, ByteView nonce, ByteView ciphertext) {
    if (nonce.size() != kNonceBytes) throw SecretsError::invalid_argument(size_message("nonce", kNonceBytes, nonce.size()));
    crypto::Aes256GcmKey k{};
    WipeObject wipe_k(k);
    // The key array is cleared by wipe_k when the function exits, whether it returns or throws.
    std::copy_n(key.begin(), std::min(key.size(), k.size()), k.begin());
    crypto::Aes256GcmNonce n{};
    std::copy_n(nonce.begin(), n.size(), n.begin());
    auto r = crypto::aes256_gcm_decrypt(k, n, ciphertext);
    if (!r) throw SecretsError::crypto("aes-gcm decrypt: " + r.error().to_string());
    return take_secret(r.value());
}

Bytes encrypt_with_key(ByteView key, ByteView nonce, std::string_view plaintext) {
    crypto::Aes256GcmKey k{};
    WipeObject wipe_k(k);
    std::copy_n(key.begin(), std::min(key.size(), k.size()), k.begin());
    crypto::Aes256GcmNonce n{};
    std::copy_n(nonce.begin(), std::min(nonce.size(), n.size()), n.begin());
    auto r = crypto::aes256_gcm_encrypt(k, n, crypto::bytes_of(plaintext));
    if (!r) throw SecretsError::crypto("aes-gcm encrypt: " + r.error().to_string());
    return std::move(r).value();
}

Sealed seal(ByteView master_key, std::string_view plaintext) {
    Sealed s;
    s.salt = random_salt();
    s.nonce = random_nonce();
    // A fresh salt and nonce on every call mean that two seals of the same plaintext differ.
    const SecretBytes key = derive_key(master_key, s.salt);
    s.ciphertext = encrypt_with_key(key, s.nonce, plaintext);
    return s;
}

SecretBytes open_sealed(ByteView master_key, ByteView salt, ByteView nonce, ByteView ciphertext) {
    const SecretBytes key = derive_key(master_key, salt);
    return decrypt_with_key(key, nonce, ciphertext);
}

Bytes content_hmac(ByteView master_key, std::string_view plaintext) {
    // Keyed directly by the master key with no salt, so equal plaintexts under one master key give
    // equal MACs.
    auto mac = crypto::hmac_sha256(master_key, crypto::bytes_of(plaintext));
    return Bytes(mac.begin(), mac.end());
}

std::optional<std::string> utf8_fault(ByteView d) {
    std::size_t i = 0;
    const std::size_t n = d.size();
    while (i < n) {
        const unsigned c = d[i];
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        // The ranges follow the UTF-8 standard: C0, C1 and F5 and above are rejected, E0 and F0
        // exclude overlong forms, ED excludes surrogates, and F4 caps the code point at U+10FFFF.
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        std::size_t good = 1;
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const unsigned b = d[i + k];
            const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            // good counts the valid bytes so far; E2 28 A1 from index 0 fails on its second byte
            // and reports a sequence of 1 bytes.
            if (b < l || b > h)
                return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
            ++good;
        }
        i += len;
    }
    return std::nullopt;
}

std::optional<SecretBytes> software_keys_get(const std::string& key_ref) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.keys.find(key_ref);
    if (it == r.keys.end()) return std::nullopt;
    // A copy is returned while the lock is held.
    return it->second;
}

void software_keys_insert(const std::string& key_ref, SecretBytes key) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // An existing key under the same reference is replaced.
    r.keys.insert_or_assign(key_ref, std::move(key));
}

}  // namespace orvan::secrets
