// Public-key registration on both backends.
#include "store/keytrust/registry.hpp"

#include <variant>

#include "core/key_text.hpp"

namespace orvan::keytrust {

// Takes a pooled client first, so a pool failure is reported as "pool: …" and is never marked as
// invalid input. A failing statement keeps the PgError's own input_fault flag. ON CONFLICT
// (key_id) DO NOTHING makes a repeated registration return 0 instead of failing, and it leaves the
// existing row untouched.
int pg_register_public_key(const store::PgStore& store, const PublicKeyRegistration& reg) {
    store::PgClient client;
    try {
        client = store.pool->get();
    } catch (const std::exception& e) {
        throw RegistryError(std::string("pool: ") + e.what());
    }
    try {
        return static_cast<int>(client.execute(
            "INSERT INTO rozerivir.accord_public_keys (key_id, public_key_base64, algorithm, description, "
            "expires_at, added_by) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (key_id) DO NOTHING",
            {reg.key_id, reg.public_key_base64, reg.algorithm, store::PgParam(reg.description),
             store::PgParam(reg.expires_at), store::PgParam(reg.added_by)}));
    } catch (const store::PgError& e) {
        throw RegistryError(std::string("register: ") + e.what(), e.input_fault());
    }
}

int sqlite_register_public_key(const store::SqliteStore& store, const PublicKeyRegistration& reg) {
    std::optional<std::string> expires;
    // The expiry is turned into offset text before the lock is taken, because SQLite stores it as
    // text.
    if (reg.expires_at) expires = reg.expires_at->to_rfc3339_offset();
    try {
        auto guard = store.lock();
        auto st = guard.prepare(
            "INSERT INTO accord_public_keys (key_id, public_key_base64, algorithm, description, expires_at, "
            "added_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (key_id) DO NOTHING");
        st.bind_all(reg.key_id, reg.public_key_base64, reg.algorithm, reg.description, expires, reg.added_by);
        return st.execute();
    } catch (const store::SqliteError& e) {
        // Unlike the PostgreSQL arm, an SQLite failure is never flagged as invalid input.
        throw RegistryError(std::string("register: ") + e.what());
    }
}

// The key-id length check runs before either backend is touched, so an over-long id is refused as
// invalid input on both backends alike.
void register_public_key(const store::StoreBackend& backend, const PublicKeyRegistration& reg) {
    // The key id is the table's key; the caller knows it as signature_key_id.
    if (auto why = key_text_too_long("signature_key_id", reg.key_id); !why.empty())
        throw RegistryError("register: " + why, true);
    if (auto pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) {
        pg_register_public_key(**pg, reg);
        return;
    }
    // Any backend that is not a PgStore is taken as the SQLite arm; the inserted count from either
    // arm is dropped.
    sqlite_register_public_key(*std::get<std::shared_ptr<store::SqliteStore>>(backend), reg);
}

}  // namespace orvan::keytrust
