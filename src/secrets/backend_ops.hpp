// Statement-level steps of the secrets store, one arm per backend. The
// operations in service.cpp are written once over these steps.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "secrets/types.hpp"
#include "store/pg.hpp"
#include "store/sqlite.hpp"

namespace orvan::secrets {

// A secret row as the record lookups read it.
struct StoredSecretRow {
    std::string uuid;  // hyphenated text
    Bytes encrypted_value;
    std::string encryption_key_ref;
    Bytes salt;
    Bytes nonce;
};

// The values of one claim row of incoming-text filtering.
struct ClaimRow {
    Uuid uuid;
    Bytes ciphertext;
    std::string key_ref;
    Bytes salt;
    Bytes nonce;
    std::string description;
    SensitivityLevel sensitivity = SensitivityLevel::High;
    std::vector<std::string> actions;
    Bytes hmac;
    std::string accessor;  // for the access-log row of a failed insert (PostgreSQL)
};

struct ClaimResult {
    bool stored = false;  // false: already claimed
    SecretReference ref;
};

struct StatsCounts {
    std::int64_t total_secrets = 0;
    std::int64_t active_filters = 0;
    std::int64_t filter_matches_today = 0;
    std::optional<Instant> last_filter_update;
    std::optional<Instant> last_rotation;
    std::int64_t rotation_count = 0;
};

// The most versions a filter configuration row can count (the column is a
// 32-bit integer): the update of both arms leaves a row at this version
// untouched and is refused (invalid argument).
inline constexpr std::int32_t kMaxFilterConfigVersion = std::numeric_limits<std::int32_t>::max();
inline SecretsError filter_config_version_at_bound(const std::string& config_id) {
    return SecretsError::invalid_argument("update_filter_config: " + config_id + " is at version " +
                                          std::to_string(kMaxFilterConfigVersion) +
                                          ", the most it can hold; nothing was written");
}

#define ORVAN_SECRETS_BACKEND_OPS(P, Store)                                                                         \
    void P##_insert_access_log(const Store& s, const NewAccessLogEntry& e, bool success,                           \
                               const std::optional<std::string>& error);                                           \
    std::string P##_get_access_logs(const Store& s, const std::optional<std::string>& uuid, std::uint64_t limit);  \
    std::string P##_list_stored_secrets(const Store& s, std::uint64_t limit, const SecretsListFilter& f);          \
    ActiveMasterKey P##_active_master_key(const Store& s);                                                         \
    void P##_rotate_master_key(const Store& s, const std::string& key_ref, SecretBytes key);                       \
    void P##_is_healthy_probe(const Store& s);                                                                     \
    RotationResult P##_reencrypt_all(const Store& s, const MasterKeyRef& target, const std::string& accessor);     \
    void P##_insert_secret(const Store& s, const Uuid& uuid, const Bytes& ciphertext, const std::string& key_ref,  \
                           const Bytes& salt, const Bytes& nonce, const std::string& description);                 \
    std::optional<StoredSecretRow> P##_lookup_by_description(const Store& s, const std::string& key);              \
    std::optional<StoredSecretRow> P##_lookup_by_uuid(const Store& s, const Uuid& uuid);                           \
    void P##_bump_access(const Store& s, const std::string& uuid);                                                 \
    std::int64_t P##_delete_secret(const Store& s, const Uuid& uuid);                                              \
    std::optional<SecretReference> P##_find_claimed(const Store& s, const Bytes& hmac);                            \
    ClaimResult P##_try_claim_secret(const Store& s, const ClaimRow& row);                                         \
    FilterConfig P##_load_filter_config(const Store& s);                                                           \
    FilterUpdateResult P##_update_filter_config(const Store& s, const FilterUpdateRequest& r,                      \
                                                const std::string& accessor);                                      \
    StatsCounts P##_stats_counts(const Store& s);

ORVAN_SECRETS_BACKEND_OPS(pg, store::PgStore)
ORVAN_SECRETS_BACKEND_OPS(sqlite, store::SqliteStore)

#undef ORVAN_SECRETS_BACKEND_OPS

// The fixed refusals of each backend.
inline constexpr std::string_view kPgHardwareMessage =
    "secrets-hw feature pending orvan-keyring/symmetric-derivation upstream";
inline constexpr std::string_view kSqliteHardwareMessage =
    "v0.9.3 SQLite: same as v0.6.1 Postgres — waits on orvan-keyring/symmetric-derivation upstream";
inline constexpr std::string_view kPgDecapsulateMessage =
    "decapsulate_secrets_in_parameters requires v0.6.2 pipeline orchestration";
inline constexpr std::string_view kSqliteDecapsulateMessage =
    "v0.9.3 SQLite: pipeline orchestration deferred to v0.9.x.y; matches postgres v0.6.1-α5 stub behavior";

}  // namespace orvan::secrets
