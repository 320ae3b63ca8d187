// Paged bulk listings of the federation directory: keys, attestations and
// revocations, newest first by their time column, keyset-paged by
// (time, id).  PostgreSQL arms do the work; SQLite arms answer
// not-implemented.  Failures: ReadError, or ResultEncodeError when the page
// cannot be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "federation/records.hpp"
#include "store/backend.hpp"
#include "store/read/foundation.hpp"

namespace orvan::read {

struct FederationKeyFilter {
    std::optional<std::string> agent_id_hash;
    std::optional<std::string> algorithm;
    std::optional<bool> revoked;
    std::optional<bool> pqc_completed;

    static constexpr std::string_view json_expecting = "struct FederationKeyFilter";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            opt("agent_id_hash", &FederationKeyFilter::agent_id_hash),
            opt("algorithm", &FederationKeyFilter::algorithm),
            opt("revoked", &FederationKeyFilter::revoked),
            opt("pqc_completed", &FederationKeyFilter::pqc_completed),
        };
    }
};

struct FederationKeyCursor {
    std::string version;
    Instant last_valid_from;
    std::string last_key_id;

    static constexpr std::string_view json_expecting = "struct FederationKeyCursor";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("version", &FederationKeyCursor::version),
            req("last_valid_from", &FederationKeyCursor::last_valid_from, InstantReader{}),
            req("last_key_id", &FederationKeyCursor::last_key_id),
        };
    }
};

struct AttestationFilter {
    std::optional<std::string> attesting_key_id;
    std::optional<std::string> attested_key_id;
    std::optional<std::string> attestation_type;
    std::optional<bool> pqc_completed;

    static constexpr std::string_view json_expecting = "struct AttestationFilter";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            opt("attesting_key_id", &AttestationFilter::attesting_key_id),
            opt("attested_key_id", &AttestationFilter::attested_key_id),
            opt("attestation_type", &AttestationFilter::attestation_type),
            opt("pqc_completed", &AttestationFilter::pqc_completed),
        };
    }
};

struct AttestationCursor {
    std::string version;
    Instant last_asserted_at;
    std::string last_attestation_id;

    static constexpr std::string_view json_expecting = "struct AttestationCursor";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("version", &AttestationCursor::version),
            req("last_asserted_at", &AttestationCursor::last_asserted_at, InstantReader{}),
            req("last_attestation_id", &AttestationCursor::last_attestation_id),
        };
    }
};

struct RevocationFilter {
    std::optional<std::string> revoked_key_id;
    std::optional<std::string> revoking_key_id;
    std::optional<bool> pqc_completed;

    static constexpr std::string_view json_expecting = "struct RevocationFilter";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            opt("revoked_key_id", &RevocationFilter::revoked_key_id),
            opt("revoking_key_id", &RevocationFilter::revoking_key_id),
            opt("pqc_completed", &RevocationFilter::pqc_completed),
        };
    }
};

struct RevocationCursor {
    std::string version;
    Instant last_revoked_at;
    std::string last_revocation_id;

    static constexpr std::string_view json_expecting = "struct RevocationCursor";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("version", &RevocationCursor::version),
            req("last_revoked_at", &RevocationCursor::last_revoked_at, InstantReader{}),
            req("last_revocation_id", &RevocationCursor::last_revocation_id),
        };
    }
};

// Pages, for callers that want the records rather than the text.
struct FederationKeyListPage {
    std::vector<federation::KeyRecord> items;
    std::optional<FederationKeyCursor> next_cursor;
};
struct AttestationListPage {
    std::vector<federation::Attestation> items;
    std::optional<AttestationCursor> next_cursor;
};
struct RevocationListPage {
    std::vector<federation::Revocation> items;
    std::optional<RevocationCursor> next_cursor;
};

FederationKeyListPage pg_list_federation_keys_page(const store::PgStore& store, const FederationKeyFilter& filter,
                                                   const std::optional<FederationKeyCursor>& cursor,
                                                   std::int64_t limit);
AttestationListPage pg_list_attestations_page(const store::PgStore& store, const AttestationFilter& filter,
                                              const std::optional<AttestationCursor>& cursor, std::int64_t limit);
RevocationListPage pg_list_revocations_page(const store::PgStore& store, const RevocationFilter& filter,
                                            const std::optional<RevocationCursor>& cursor, std::int64_t limit);

std::string encode_federation_key_list_page(const FederationKeyListPage& page);
std::string encode_attestation_list_page(const AttestationListPage& page);
std::string encode_revocation_list_page(const RevocationListPage& page);

// Arms: the page as JSON text.
std::string pg_list_federation_keys(const store::PgStore& store, const FederationKeyFilter& filter,
                                    const std::optional<FederationKeyCursor>& cursor, std::int64_t limit);
std::string sqlite_list_federation_keys(const store::SqliteStore& store, const FederationKeyFilter& filter,
                                        const std::optional<FederationKeyCursor>& cursor, std::int64_t limit);
std::string pg_list_attestations(const store::PgStore& store, const AttestationFilter& filter,
                                 const std::optional<AttestationCursor>& cursor, std::int64_t limit);
std::string sqlite_list_attestations(const store::SqliteStore& store, const AttestationFilter& filter,
                                     const std::optional<AttestationCursor>& cursor, std::int64_t limit);
std::string pg_list_revocations(const store::PgStore& store, const RevocationFilter& filter,
                                const std::optional<RevocationCursor>& cursor, std::int64_t limit);
std::string sqlite_list_revocations(const store::SqliteStore& store, const RevocationFilter& filter,
                                    const std::optional<RevocationCursor>& cursor, std::int64_t limit);

// Dispatchers on the engine's backend.
std::string list_federation_keys(const store::StoreBackend& backend, const FederationKeyFilter& filter,
                                 const std::optional<FederationKeyCursor>& cursor, std::int64_t limit);
std::string list_attestations(const store::StoreBackend& backend, const AttestationFilter& filter,
                              const std::optional<AttestationCursor>& cursor, std::int64_t limit);
std::string list_revocations(const store::StoreBackend& backend, const RevocationFilter& filter,
                             const std::optional<RevocationCursor>& cursor, std::int64_t limit);

}  // namespace orvan::read
