// Ledger records, their JSON forms and the dispatch to the backend arms.
#include "diruvazez/ledger.hpp"

#include <cmath>

#include "core/key_text.hpp"

namespace orvan::diruvazez {

void CreditsLedgerEntry::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("contributor_id", contributor_id);
    w.member("domain", domain);
    w.member("language", language);
    w.member("subject", subject);
    // The balance is written as an f64 number under its key instead of through member.
    w.key("balance").f64(balance);
    w.member("last_update_contribution", last_update_contribution);
    // Both times are written with json_timestamp, in the same form the envelope code signs.
    w.member("last_updated_at", json_timestamp(last_updated_at));
    w.member("created_at", json_timestamp(created_at));
    w.end_object();
}

void ExpertiseLedgerEntry::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("contributor_id", contributor_id);
    w.member("domain", domain);
    w.member("language", language);
    // The expertise entry lists last_updated_at before last_update_contribution, so its member
    // order differs from the credits entry.
    w.key("expertise").f64(expertise);
    w.member("is_active", is_active);
    w.member("last_updated_at", json_timestamp(last_updated_at));
    w.member("last_update_contribution", last_update_contribution);
    w.member("created_at", json_timestamp(created_at));
    w.end_object();
}

void RoutableContributor::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("contributor_id", contributor_id);
    w.key("expertise").f64(expertise);
    w.end_object();
}

std::string routable_contributors_json(const std::vector<RoutableContributor>& list) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    // Elements keep the list's order, so the store's expertise-descending order carries into the
    // JSON.
    for (const auto& r : list) w.write(r);
    w.end_array();
    return out;
}

std::string plain_decimal(double v) { return json::format_f64_plain(v); }

void check_expertise_range(double v) {
    // The negated test also rejects NaN, because every comparison with NaN is false. For example,
    // v = 1.5 gives "new_expertise must be in [0, 1] (got 1.5)".
    if (!(v >= 0.0 && v <= 1.0))
        throw Error::invalid_argument("new_expertise must be in [0, 1] (got " + plain_decimal(v) + ")");
}

namespace {

const store::PgStore* pg_of(const store::StoreBackend& b) {
    // This yields null when the backend holds any other alternative, so each dispatcher tries
    // PostgreSQL first and falls through to SQLite.
    auto* p = std::get_if<std::shared_ptr<store::PgStore>>(&b);
    return p ? p->get() : nullptr;
}
const store::SqliteStore& sqlite_of(const store::StoreBackend& b) {
    // std::get throws std::bad_variant_access if the variant does not hold the SQLite alternative.
    return *std::get<std::shared_ptr<store::SqliteStore>>(b);
}

}  // namespace

void update_credits_ledger(const store::StoreBackend& backend, const CreditsUpdate& update) {
    // Key and cell texts are checked here, before dispatch, so both arms receive the same
    // validated texts; credits also check the subject.
    check_key_text<Error>("contributor_id", update.contributor_id);
    check_cell_texts(update.domain, update.language, update.subject);
    // The PostgreSQL arm returns here; the SQLite arm runs only when pg_of gave null.
    if (auto* pg = pg_of(backend)) return pg_update_credits_ledger(*pg, update);
    sqlite_update_credits_ledger(sqlite_of(backend), update);
}

std::optional<CreditsLedgerEntry> get_credits_ledger(const store::StoreBackend& backend,
                                                     const std::string& contributor_id, const std::string& domain,
                                                     const std::string& language, const std::string& subject) {
    // The read dispatchers do no argument checks; the texts go straight to the arm as query
    // parameters.
    if (auto* pg = pg_of(backend)) return pg_get_credits_ledger(*pg, contributor_id, domain, language, subject);
    return sqlite_get_credits_ledger(sqlite_of(backend), contributor_id, domain, language, subject);
}

void update_expertise_ledger(const store::StoreBackend& backend, const ExpertiseUpdate& update) {
    // Expertise keys have no subject, so only two cell texts are checked; the [0, 1] range check
    // is left to the arms.
    check_key_text<Error>("contributor_id", update.contributor_id);
    check_cell_texts(update.domain, update.language);
    if (auto* pg = pg_of(backend)) return pg_update_expertise_ledger(*pg, update);
    sqlite_update_expertise_ledger(sqlite_of(backend), update);
}

std::optional<ExpertiseLedgerEntry> get_expertise_ledger(const store::StoreBackend& backend,
                                                         const std::string& contributor_id,
                                                         const std::string& domain, const std::string& language) {
    if (auto* pg = pg_of(backend)) return pg_get_expertise_ledger(*pg, contributor_id, domain, language);
    return sqlite_get_expertise_ledger(sqlite_of(backend), contributor_id, domain, language);
}

std::vector<RoutableContributor> routable_contributors(const store::StoreBackend& backend, const std::string& domain,
                                                       const std::string& language) {
    // Both arms keep only active rows with expertise above zero, ordered by expertise descending.
    if (auto* pg = pg_of(backend)) return pg_routable_contributors(*pg, domain, language);
    return sqlite_routable_contributors(sqlite_of(backend), domain, language);
}

}  // namespace orvan::diruvazez
