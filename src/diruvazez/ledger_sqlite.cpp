// SQLite arm of the credits and expertise ledgers. Ids are stored as
// lower-case hyphenated UUID text, times as RFC 3339 text with six fraction
// digits taken from the host clock before the connection is locked.
#include "diruvazez/ledger.hpp"

namespace orvan::diruvazez {

namespace {

// Six-fraction-digit text from the host clock; this is not the database's clock.
std::string now_text() { return sqlite_timestamp(Instant::now()); }

}  // namespace

void sqlite_update_credits_ledger(const store::SqliteStore& store, const CreditsUpdate& u) {
    // Normalizing through to_string means every accepted spelling of the id is stored as one text.
    const std::string source = parse_record_id(u.source_contribution).to_string();
    // One value serves as both times, so a new row gets created_at equal to last_updated_at.
    const std::string now = now_text();
    // ?7 is bound once and used twice. On conflict only last_updated_at takes the excluded value,
    // so created_at keeps the first insert's time.
    static constexpr std::string_view sql =
        "INSERT INTO diruvazez_credits_ledger (contributor_id, domain, language, subject, balance, "
        "last_update_contribution, last_updated_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT "
        "(contributor_id, domain, language, subject) DO UPDATE SET balance = excluded.balance, "
        "last_update_contribution = excluded.last_update_contribution, last_updated_at = excluded.last_updated_at";
    with_sqlite(store, "update_credits_ledger", [&](const store::SqliteGuard& g) {
        auto st = g.prepare(sql);
        // The values bind to ?1 through ?7 in the order of the column list.
        st.bind_all(u.contributor_id, u.domain, u.language, u.subject, u.new_balance, source, now);
        st.execute();
    });
}

std::optional<CreditsLedgerEntry> sqlite_get_credits_ledger(const store::SqliteStore& store,
                                                            const std::string& contributor_id,
                                                            const std::string& domain, const std::string& language,
                                                            const std::string& subject) {
    static constexpr std::string_view sql =
        "SELECT contributor_id, domain, language, subject, balance, last_update_contribution, last_updated_at, "
        "created_at FROM diruvazez_credits_ledger WHERE contributor_id = ?1 AND domain = ?2 AND language = ?3 AND "
        "subject = ?4";
    // Times stay as text inside the lambda, so they are parsed after with_sqlite returns and parse
    // failures are not raised inside that call.
    struct Raw {
        CreditsLedgerEntry entry;
        std::string updated, created;
    };
    std::optional<Raw> raw = with_sqlite(store, "get_credits_ledger", [&](const store::SqliteGuard& g) {
        auto st = g.prepare(sql);
        st.bind_all(contributor_id, domain, language, subject);
        std::optional<Raw> r;
        // A step with no row leaves the optional empty; only the first row is read, and the
        // upsert's conflict target means at most one can match.
        if (!st.step()) return r;
        const store::SqliteRow row = st.row();
        Raw x;
        x.entry.contributor_id = row.get<std::string>(0);
        x.entry.domain = row.get<std::string>(1);
        x.entry.language = row.get<std::string>(2);
        x.entry.subject = row.get<std::string>(3);
        x.entry.balance = row.get<double>(4);
        x.entry.last_update_contribution = row.get<std::optional<std::string>>(5);
        // Column 6 is last_updated_at and column 7 is created_at, following the SELECT list.
        x.updated = row.get<std::string>(6);
        x.created = row.get<std::string>(7);
        r = std::move(x);
        return r;
    });
    if (!raw) return std::nullopt;
    // The stored RFC 3339 text is converted back to an Instant only after the guarded call has
    // finished.
    raw->entry.last_updated_at = read_sqlite_timestamp(raw->updated);
    raw->entry.created_at = read_sqlite_timestamp(raw->created);
    return std::move(raw->entry);
}

void sqlite_update_expertise_ledger(const store::SqliteStore& store, const ExpertiseUpdate& u) {
    // The range is checked first, before the id parse and the clock read, as in the PostgreSQL
    // arm.
    check_expertise_range(u.new_expertise);
    const std::string source = parse_record_id(u.source_contribution).to_string();
    const std::string now = now_text();
    // Same upsert pattern as the credits table; is_active is also replaced on conflict, and
    // created_at is kept.
    static constexpr std::string_view sql =
        "INSERT INTO diruvazez_expertise_ledger (contributor_id, domain, language, expertise, is_active, "
        "last_update_contribution, last_updated_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT "
        "(contributor_id, domain, language) DO UPDATE SET expertise = excluded.expertise, is_active = "
        "excluded.is_active, last_update_contribution = excluded.last_update_contribution, last_updated_at = "
        "excluded.last_updated_at";
    with_sqlite(store, "update_expertise_ledger", [&](const store::SqliteGuard& g) {
        auto st = g.prepare(sql);
        st.bind_all(u.contributor_id, u.domain, u.language, u.new_expertise, u.new_active_tier, source, now);
        st.execute();
    });
}

std::optional<ExpertiseLedgerEntry> sqlite_get_expertise_ledger(const store::SqliteStore& store,
                                                                const std::string& contributor_id,
                                                                const std::string& domain,
                                                                const std::string& language) {
    static constexpr std::string_view sql =
        "SELECT contributor_id, domain, language, expertise, is_active, last_updated_at, last_update_contribution, "
        "created_at FROM diruvazez_expertise_ledger WHERE contributor_id = ?1 AND domain = ?2 AND language = ?3";
    struct Raw {
        ExpertiseLedgerEntry entry;
        std::string updated, created;
    };
    std::optional<Raw> raw = with_sqlite(store, "get_expertise_ledger", [&](const store::SqliteGuard& g) {
        auto st = g.prepare(sql);
        st.bind_all(contributor_id, domain, language);
        std::optional<Raw> r;
        // An empty result means no row for this contributor, domain and language.
        if (!st.step()) return r;
        const store::SqliteRow row = st.row();
        Raw x;
        x.entry.contributor_id = row.get<std::string>(0);
        x.entry.domain = row.get<std::string>(1);
        x.entry.language = row.get<std::string>(2);
        x.entry.expertise = row.get<double>(3);
        // is_active is read as bool from the column compared with 1 in the routing query.
        x.entry.is_active = row.get<bool>(4);
        x.updated = row.get<std::string>(5);
        x.entry.last_update_contribution = row.get<std::optional<std::string>>(6);
        x.created = row.get<std::string>(7);
        r = std::move(x);
        return r;
    });
    if (!raw) return std::nullopt;
    raw->entry.last_updated_at = read_sqlite_timestamp(raw->updated);
    raw->entry.created_at = read_sqlite_timestamp(raw->created);
    return std::move(raw->entry);
}

std::vector<RoutableContributor> sqlite_routable_contributors(const store::SqliteStore& store,
                                                              const std::string& domain,
                                                              const std::string& language) {
    static constexpr std::string_view sql =
        "SELECT contributor_id, expertise FROM diruvazez_expertise_ledger WHERE domain = ?1 AND language = ?2 AND "
        "expertise > 0 AND is_active = 1 ORDER BY expertise DESC";
    // This takes the lock directly instead of using with_sqlite and holds it through prepare, bind
    // and the whole row loop.
    auto guard = store.lock();
    // Each phase runs under its own label, so a SqliteError is mapped with
    // map_sqlite_consensus_error naming that phase; other exceptions pass through unmapped.
    auto mapped = [](std::string_view op, auto&& fn) {
        try {
            return fn();
        } catch (const store::SqliteError& e) {
            throw map_sqlite_consensus_error(e, op);
        }
    };
    // The statement is declared outside the phases so that binding and stepping use the same
    // prepared statement under the same guard.
    auto st = mapped("routable_contributors prepare", [&] { return guard.prepare(sql); });
    mapped("routable_contributors query", [&] { st.bind_all(domain, language); });
    return mapped("routable_contributors collect", [&] {
        std::vector<RoutableContributor> out;
        // Stepping continues until no row is left, and rows arrive in the query's
        // expertise-descending order.
        while (st.step()) {
            const store::SqliteRow row = st.row();
            out.push_back({row.get<std::string>(0), row.get<double>(1)});
        }
        return out;
    });
}

}  // namespace orvan::diruvazez
