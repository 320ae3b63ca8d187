// The agent public-key registry (`accord_public_keys`): idempotent
// registration of a key under the key id agents put on their traces.
// Nothing in the engine reads the table back.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/time.hpp"
#include "store/backend.hpp"

namespace orvan::keytrust {

// One registration, as the method layer prepared it.
struct PublicKeyRegistration {
    std::string key_id;
    std::string public_key_base64;
    std::string algorithm;  // the method layer supplies "Ed25519" when none is given
    std::optional<std::string> description;
    std::optional<Instant> expires_at;
    std::optional<std::string> added_by;
};

// A registration failure. what() is the complete text the host sees:
// "pool: {}", "register: {}" or "register job: {}".
// `invalid_input`: the server (or the binder) refused the values themselves,
// so the call is the caller's fault and is raised as ValueError.
class RegistryError : public std::runtime_error {
public:
    explicit RegistryError(const std::string& text, bool invalid_input = false)
        : std::runtime_error(text), invalid_input_(invalid_input) {}
    bool invalid_input() const noexcept { return invalid_input_; }

private:
    bool invalid_input_ = false;
};

// Inserts the row unless the key id is present; returns the number of rows
// inserted (0 or 1). Throws RegistryError.
int pg_register_public_key(const store::PgStore& store, const PublicKeyRegistration& reg);
// `expires_at` is stored as RFC 3339 text with "+00:00".
int sqlite_register_public_key(const store::SqliteStore& store, const PublicKeyRegistration& reg);
// The backend's arm; the inserted count is not reported.
void register_public_key(const store::StoreBackend& backend, const PublicKeyRegistration& reg);

}  // namespace orvan::keytrust
