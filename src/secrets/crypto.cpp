#include "secrets/crypto.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "crypto/primitives.hpp"

namespace orvan::secrets {

namespace {

Bytes random_bytes(std::size_t n) {
    Bytes out(n, 0);
    auto r = crypto::os_random_fill(out);
    if (!r) throw SecretsError::crypto("random: " + r.error().to_string());
    return out;
}

std::string size_message(std::string_view what, std::size_t want, std::size_t got) {
    return std::string(what) + " must be " + std::to_string(want) + " bytes (got " + std::to_string(got) + ")";
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, Bytes, std::less<>> keys;
};

Registry& registry() {
    static Registry* r = new Registry();  // lives until the process ends
    return *r;
}

}  // namespace

Bytes random_salt() { return random_bytes(kSaltBytes); }
Bytes random_nonce() { return random_bytes(kNonceBytes); }

Bytes derive_key(const Bytes& master_key, const Bytes& salt) {
    if (master_key.size() != kMasterKeyBytes)
        throw SecretsError::invalid_argument(size_message("master_key", kMasterKeyBytes, master_key.size()));
    if (salt.size() != kSaltBytes) throw SecretsError::invalid_argument(size_message("salt", kSaltBytes, salt.size()));
    auto r = crypto::pbkdf2_hmac_sha256(master_key, salt, kPbkdf2Iterations, 32);
    if (!r) throw SecretsError::crypto("pbkdf2: " + r.error().to_string());
    if (r.value().size() != 32)
        throw SecretsError::crypto("pbkdf2 returned " + std::to_string(r.value().size()) + " bytes; expected 32");
    return std::move(r).value();
}

Bytes decrypt_with_key(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext) {
    if (nonce.size() != kNonceBytes) throw SecretsError::invalid_argument(size_message("nonce", kNonceBytes, nonce.size()));
    crypto::Aes256GcmKey k{};
    std::copy_n(key.begin(), std::min(key.size(), k.size()), k.begin());
    crypto::Aes256GcmNonce n{};
    std::copy_n(nonce.begin(), n.size(), n.begin());
    auto r = crypto::aes256_gcm_decrypt(k, n, ciphertext);
    if (!r) throw SecretsError::crypto("aes-gcm decrypt: " + r.error().to_string());
    return std::move(r).value();
}

Bytes encrypt_with_key(const Bytes& key, const Bytes& nonce, std::string_view plaintext) {
    crypto::Aes256GcmKey k{};
    std::copy_n(key.begin(), std::min(key.size(), k.size()), k.begin());
    crypto::Aes256GcmNonce n{};
    std::copy_n(nonce.begin(), std::min(nonce.size(), n.size()), n.begin());
    auto r = crypto::aes256_gcm_encrypt(k, n, crypto::bytes_of(plaintext));
    if (!r) throw SecretsError::crypto("aes-gcm encrypt: " + r.error().to_string());
    return std::move(r).value();
}

Sealed seal(const Bytes& master_key, std::string_view plaintext) {
    Sealed s;
    s.salt = random_salt();
    s.nonce = random_nonce();
    const Bytes key = derive_key(master_key, s.salt);
    s.ciphertext = encrypt_with_key(key, s.nonce, plaintext);
    return s;
}

Bytes open_sealed(const Bytes& master_key, const Bytes& salt, const Bytes& nonce, const Bytes& ciphertext) {
    const Bytes key = derive_key(master_key, salt);
    return decrypt_with_key(key, nonce, ciphertext);
}

Bytes content_hmac(const Bytes& master_key, std::string_view plaintext) {
    auto mac = crypto::hmac_sha256(master_key, crypto::bytes_of(plaintext));
    return Bytes(mac.begin(), mac.end());
}

std::optional<std::string> utf8_fault(const Bytes& d) {
    std::size_t i = 0;
    const std::size_t n = d.size();
    while (i < n) {
        const unsigned c = d[i];
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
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
            if (b < l || b > h)
                return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
            ++good;
        }
        i += len;
    }
    return std::nullopt;
}

std::optional<Bytes> software_keys_get(const std::string& key_ref) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.keys.find(key_ref);
    if (it == r.keys.end()) return std::nullopt;
    return it->second;
}

void software_keys_insert(const std::string& key_ref, Bytes key) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.keys.insert_or_assign(key_ref, std::move(key));
}

}  // namespace orvan::secrets
