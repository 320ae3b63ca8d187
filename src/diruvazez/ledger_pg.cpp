// PostgreSQL arm of the credits and expertise ledgers.
#include "diruvazez/ledger.hpp"
#include "store/pg_decode.hpp"

namespace orvan::diruvazez {

namespace {

// The index is the position in the SELECT list, so reordering a query's columns means renumbering
// its reads.
template <class T>
T col(const store::PgRow& row, int i) {
    return store::pg_read_column<T>(row, store::PgColumn(i));
}

}  // namespace

void pg_update_credits_ledger(const store::PgStore& store, const CreditsUpdate& u) {
    // The id is parsed before a client is taken, so a malformed id fails without any database
    // call.
    const Uuid source = parse_record_id(u.source_contribution);
    // created_at is not in the column list, so a new row takes the table's value and a conflict
    // never rewrites it; the other three columns are replaced.
    static constexpr std::string_view sql =
        "INSERT INTO diruvazez.credits_ledger (contributor_id, domain, language, subject, balance, "
        "last_update_contribution, last_updated_at) VALUES ($1, $2, $3, $4, $5, $6, NOW()) ON CONFLICT "
        "(contributor_id, domain, language, subject) DO UPDATE SET balance = EXCLUDED.balance, "
        "last_update_contribution = EXCLUDED.last_update_contribution, last_updated_at = NOW()";
    with_pg_client(store, "update_credits_ledger", [&](const store::PgClient& c) {
        // The parameters bind to $1 through $6 in this order; the source id is passed through
        // uuid_param.
        c.execute(sql, {u.contributor_id, u.domain, u.language, u.subject, u.new_balance, uuid_param(source)});
    });
}

std::optional<CreditsLedgerEntry> pg_get_credits_ledger(const store::PgStore& store, const std::string& contributor_id,
                                                        const std::string& domain, const std::string& language,
                                                        const std::string& subject) {
    // The ::text cast lets the nullable uuid column decode as an optional string.
    static constexpr std::string_view sql =
        "SELECT contributor_id, domain, language, subject, balance, last_update_contribution::text, "
        "last_updated_at, created_at FROM diruvazez.credits_ledger WHERE contributor_id = $1 AND domain = $2 AND "
        "language = $3 AND subject = $4";
    store::PgResult res = with_pg_client(store, "get_credits_ledger", [&](const store::PgClient& c) {
        return c.query(sql, {contributor_id, domain, language, subject});
    });
    // The ON CONFLICT target implies a unique index on these four columns, so at most one row can
    // match.
    if (res.empty()) return std::nullopt;
    const store::PgRow row = res[0];
    // A column that does not decode is a fault of the call, not a store error.
    CreditsLedgerEntry e;
    e.contributor_id = col<std::string>(row, 0);
    e.domain = col<std::string>(row, 1);
    e.language = col<std::string>(row, 2);
    e.subject = col<std::string>(row, 3);
    e.balance = col<double>(row, 4);
    e.last_update_contribution = col<std::optional<std::string>>(row, 5);
    e.last_updated_at = col<Instant>(row, 6);
    e.created_at = col<Instant>(row, 7);
    return e;
}

void pg_update_expertise_ledger(const store::PgStore& store, const ExpertiseUpdate& u) {
    // The range check runs before the id parse, so an update with both faults reports the range.
    check_expertise_range(u.new_expertise);
    const Uuid source = parse_record_id(u.source_contribution);
    // Same upsert shape as the credits ledger, with is_active also replaced on conflict.
    static constexpr std::string_view sql =
        "INSERT INTO diruvazez.expertise_ledger (contributor_id, domain, language, expertise, is_active, "
        "last_update_contribution, last_updated_at) VALUES ($1, $2, $3, $4, $5, $6, NOW()) ON CONFLICT "
        "(contributor_id, domain, language) DO UPDATE SET expertise = EXCLUDED.expertise, is_active = "
        "EXCLUDED.is_active, last_update_contribution = EXCLUDED.last_update_contribution, last_updated_at = NOW()";
    with_pg_client(store, "update_expertise_ledger", [&](const store::PgClient& c) {
        c.execute(sql,
                  {u.contributor_id, u.domain, u.language, u.new_expertise, u.new_active_tier, uuid_param(source)});
    });
}

std::optional<ExpertiseLedgerEntry> pg_get_expertise_ledger(const store::PgStore& store,
                                                            const std::string& contributor_id,
                                                            const std::string& domain, const std::string& language) {
    // Here last_updated_at is column 5 and the contribution column 6, the reverse of the credits
    // query.
    static constexpr std::string_view sql =
        "SELECT contributor_id, domain, language, expertise, is_active, last_updated_at, "
        "last_update_contribution::text, created_at FROM diruvazez.expertise_ledger WHERE contributor_id = $1 AND "
        "domain = $2 AND language = $3";
    store::PgResult res = with_pg_client(store, "get_expertise_ledger", [&](const store::PgClient& c) {
        return c.query(sql, {contributor_id, domain, language});
    });
    if (res.empty()) return std::nullopt;
    const store::PgRow row = res[0];
    ExpertiseLedgerEntry e;
    e.contributor_id = col<std::string>(row, 0);
    e.domain = col<std::string>(row, 1);
    e.language = col<std::string>(row, 2);
    e.expertise = col<double>(row, 3);
    e.is_active = col<bool>(row, 4);
    e.last_updated_at = col<Instant>(row, 5);
    e.last_update_contribution = col<std::optional<std::string>>(row, 6);
    e.created_at = col<Instant>(row, 7);
    return e;
}

std::vector<RoutableContributor> pg_routable_contributors(const store::PgStore& store, const std::string& domain,
                                                          const std::string& language) {
    static constexpr std::string_view sql =
        "SELECT contributor_id, expertise FROM diruvazez.expertise_ledger WHERE domain = $1 AND language = $2 AND "
        "expertise > 0 AND is_active = TRUE ORDER BY expertise DESC";
    store::PgResult res = with_pg_client(store, "routable_contributors", [&](const store::PgClient& c) {
        return c.query(sql, {domain, language});
    });
    std::vector<RoutableContributor> out;
    // One element is reserved per returned row, since every row becomes one contributor.
    out.reserve(res.size());
    for (const store::PgRow row : res) out.push_back({col<std::string>(row, 0), col<double>(row, 1)});
    return out;
}

}  // namespace orvan::diruvazez
