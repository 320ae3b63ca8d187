// The credits and expertise ledgers of the contributor network.
//
// Both ledgers hold values derived outside the engine: an update replaces the
// stored value (it never adds to it) and names the contribution that caused
// the change. Credits are keyed by (contributor, domain, language, subject),
// expertise by (contributor, domain, language) and carry the active-tier flag
// used for routing. Every operation throws NodeConsensusError.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "diruvazez/common.hpp"
#include "store/backend.hpp"

namespace orvan::diruvazez {

// ------------------------------------------------------------------ records

struct CreditsUpdate {
    // Checked with check_key_text before dispatch.
    std::string contributor_id;
    std::string domain;
    std::string language;
    std::string subject;
    // Replaces the stored balance on an existing row; it is never added to it.
    double new_balance = 0;
    // Both arms parse this with parse_record_id before touching the store, so a text that does not
    // parse fails without any write.
    std::string source_contribution;

    static constexpr std::string_view json_expecting = "struct CreditsUpdate";
    // Each JSON member name maps to the struct member of the same name.
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("contributor_id", &CreditsUpdate::contributor_id),
            req("domain", &CreditsUpdate::domain),
            req("language", &CreditsUpdate::language),
            req("subject", &CreditsUpdate::subject),
            req("new_balance", &CreditsUpdate::new_balance),
            req("source_contribution", &CreditsUpdate::source_contribution),
        };
    }
};

// A stored row as read back by either arm; `created_at` is set when the row is first inserted and
// is not changed by later updates.
struct CreditsLedgerEntry {
    std::string contributor_id;
    std::string domain;
    std::string language;
    std::string subject;
    double balance = 0;
    // This is optional because both arms read the column as nullable text.
    std::optional<std::string> last_update_contribution;
    // PostgreSQL fills this from its NOW(); SQLite uses the host clock read before the write.
    Instant last_updated_at;
    Instant created_at;

    void write_json(json::Writer& w) const;
};

struct ExpertiseUpdate {
    std::string contributor_id;
    std::string domain;
    std::string language;
    // Must lie in [0, 1]; both update arms call check_expertise_range before anything else.
    double new_expertise = 0;
    // Stored as is_active; only rows with this set and expertise above zero are returned by
    // routable_contributors.
    bool new_active_tier = false;
    std::string source_contribution;

    static constexpr std::string_view json_expecting = "struct ExpertiseUpdate";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("contributor_id", &ExpertiseUpdate::contributor_id),
            req("domain", &ExpertiseUpdate::domain),
            req("language", &ExpertiseUpdate::language),
            req("new_expertise", &ExpertiseUpdate::new_expertise),
            req("new_active_tier", &ExpertiseUpdate::new_active_tier),
            req("source_contribution", &ExpertiseUpdate::source_contribution),
        };
    }
};

// The field order matches the column order of both SELECTs, where last_updated_at comes before
// last_update_contribution.
struct ExpertiseLedgerEntry {
    std::string contributor_id;
    std::string domain;
    std::string language;
    double expertise = 0;
    bool is_active = false;
    Instant last_updated_at;
    std::optional<std::string> last_update_contribution;
    Instant created_at;

    void write_json(json::Writer& w) const;
};

// One routing candidate: a contributor id with its expertise for the domain and language asked.
struct RoutableContributor {
    std::string contributor_id;
    double expertise = 0;

    void write_json(json::Writer& w) const;
};

// The routing result as one JSON array ("[]" when empty).
std::string routable_contributors_json(const std::vector<RoutableContributor>& list);

// A double in its shortest round-trip decimal form without exponent, with no
// fraction when whole ("1.5", "2", "NaN", "inf").
std::string plain_decimal(double v);

// invalid_argument "new_expertise must be in [0, 1] (got {})" outside [0, 1]
// or for NaN.
void check_expertise_range(double v);

// --------------------------------------------------------------- operations

// Dispatchers on the engine's backend.
void update_credits_ledger(const store::StoreBackend& backend, const CreditsUpdate& update);
// Returns nullopt when no row matches all four key texts exactly.
std::optional<CreditsLedgerEntry> get_credits_ledger(const store::StoreBackend& backend,
                                                     const std::string& contributor_id, const std::string& domain,
                                                     const std::string& language, const std::string& subject);
void update_expertise_ledger(const store::StoreBackend& backend, const ExpertiseUpdate& update);
std::optional<ExpertiseLedgerEntry> get_expertise_ledger(const store::StoreBackend& backend,
                                                         const std::string& contributor_id,
                                                         const std::string& domain, const std::string& language);
// The list is sorted by expertise descending; the SQL sets no order among equal expertise values.
std::vector<RoutableContributor> routable_contributors(const store::StoreBackend& backend, const std::string& domain,
                                                       const std::string& language);

// The arms. The update arms do their own argument checks (range, id).
void pg_update_credits_ledger(const store::PgStore& store, const CreditsUpdate& update);
void sqlite_update_credits_ledger(const store::SqliteStore& store, const CreditsUpdate& update);
std::optional<CreditsLedgerEntry> pg_get_credits_ledger(const store::PgStore& store, const std::string& contributor_id,
                                                        const std::string& domain, const std::string& language,
                                                        const std::string& subject);
std::optional<CreditsLedgerEntry> sqlite_get_credits_ledger(const store::SqliteStore& store,
                                                            const std::string& contributor_id,
                                                            const std::string& domain, const std::string& language,
                                                            const std::string& subject);

void pg_update_expertise_ledger(const store::PgStore& store, const ExpertiseUpdate& update);
void sqlite_update_expertise_ledger(const store::SqliteStore& store, const ExpertiseUpdate& update);
std::optional<ExpertiseLedgerEntry> pg_get_expertise_ledger(const store::PgStore& store,
                                                            const std::string& contributor_id,
                                                            const std::string& domain, const std::string& language);
std::optional<ExpertiseLedgerEntry> sqlite_get_expertise_ledger(const store::SqliteStore& store,
                                                                const std::string& contributor_id,
                                                                const std::string& domain,
                                                                const std::string& language);
std::vector<RoutableContributor> pg_routable_contributors(const store::PgStore& store, const std::string& domain,
                                                          const std::string& language);
std::vector<RoutableContributor> sqlite_routable_contributors(const store::SqliteStore& store,
                                                              const std::string& domain, const std::string& language);

}  // namespace orvan::diruvazez
