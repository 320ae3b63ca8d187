// Vote weight on both backends.
#include "diruvazez/weight.hpp"

#include "store/pg_decode.hpp"

namespace orvan::diruvazez {

// Writes the four keys, the three factors and their product, so a reader can recompute weight from
// the other members.
void VoteWeight::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("contributor_id", contributor_id);
    w.member("domain", domain);
    w.member("language", language);
    w.member("subject", subject);
    w.key("credits").f64(credits);
    w.key("expertise_multiplier").f64(expertise_multiplier);
    w.key("active_tier_multiplier").f64(active_tier_multiplier);
    w.key("weight").f64(weight);
    w.end_object();
}

std::optional<VoteWeight> compute_vote_weight(const std::string& contributor_id, const std::string& domain,
                                              const std::string& language, const std::string& subject,
                                              const WeightInputs& in) {
    // IEEE comparisons: -0.0 counts as zero, NaN never does.
    if (in.credits == 0.0 && in.expertise == 0.0 && !in.is_active) return std::nullopt;
    // Example: credits 10, expertise 0.5, active gives a multiplier of 0.5*4+1 = 3.0, a tier of
    // 1.5 and a weight of 10*3.0*1.5 = 45. With credits 0 but some expertise or activity, a
    // VoteWeight with weight 0 is still returned.
    VoteWeight w{contributor_id, domain, language, subject};
    w.credits = in.credits;
    w.expertise_multiplier = in.expertise * 4.0 + 1.0;
    w.active_tier_multiplier = in.is_active ? 1.5 : 0.5;
    w.weight = (in.credits * w.expertise_multiplier) * w.active_tier_multiplier;
    return w;
}

std::optional<VoteWeight> read_vote_weight(const store::StoreBackend& backend, const std::string& contributor_id,
                                           const std::string& domain, const std::string& language,
                                           const std::string& subject) {
    // Routes to the PostgreSQL reader when the backend holds a PgStore, otherwise to the SQLite
    // reader.
    if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_read_vote_weight(**pg, contributor_id, domain, language, subject);
    return sqlite_read_vote_weight(*std::get<std::shared_ptr<store::SqliteStore>>(backend), contributor_id, domain,
                                   language, subject);
}

std::optional<VoteWeight> pg_read_vote_weight(const store::PgStore& store, const std::string& contributor_id,
                                              const std::string& domain, const std::string& language,
                                              const std::string& subject) {
    // The one-row base (SELECT 1) keeps a result row when neither ledger matches, and COALESCE
    // turns the missing sides into 0, 0 and FALSE. Credits match on all four keys but expertise
    // only on contributor, domain and language, so subject does not narrow expertise.
    static constexpr std::string_view sql =
        "SELECT COALESCE(c.balance, 0)::float8 AS credits, COALESCE(e.expertise, 0)::float8 AS expertise, "
        "COALESCE(e.is_active, FALSE) AS is_active FROM (SELECT 1) _ LEFT JOIN diruvazez.credits_ledger c ON "
        "c.contributor_id = $1 AND c.domain = $2 AND c.language = $3 AND c.subject = $4 LEFT JOIN "
        "diruvazez.expertise_ledger e ON e.contributor_id = $1 AND e.domain = $2 AND e.language = $3";
    store::PgResult res = with_pg_client(store, "read_vote_weight", [&](const store::PgClient& c) {
        return c.query(sql, {contributor_id, domain, language, subject});
    });
    // Only the first result row is read.
    if (res.empty()) return std::nullopt;
    const store::PgRow row = res[0];
    WeightInputs in;
    in.credits = store::pg_read_column<double>(row, store::PgColumn(0));
    in.expertise = store::pg_read_column<double>(row, store::PgColumn(1));
    in.is_active = store::pg_read_column<bool>(row, store::PgColumn(2));
    return compute_vote_weight(contributor_id, domain, language, subject, in);
}

std::optional<VoteWeight> sqlite_read_vote_weight(const store::SqliteStore& store, const std::string& contributor_id,
                                                  const std::string& domain, const std::string& language,
                                                  const std::string& subject) {
    // Inputs start at 0, 0 and false. A ledger with no matching row leaves its fields at those
    // values, the same defaults the PostgreSQL COALESCE gives.
    WeightInputs in;
    {
        // Both reads under one hold of the connection: no ledger write can
        // land between them.
        auto guard = store.lock();
        try {
            auto st = guard.prepare(
                "SELECT balance FROM diruvazez_credits_ledger WHERE contributor_id = ?1 AND domain = ?2 AND "
                "language = ?3 AND subject = ?4");
            st.bind_all(contributor_id, domain, language, subject);
            // Only the first matching balance is read; without one, credits stay 0.
            if (st.step()) in.credits = st.row().get<double>(0);
        } catch (const store::SqliteError& e) {
            throw map_sqlite_consensus_error(e, "read_vote_weight credits");
        }
        try {
            auto st = guard.prepare(
                "SELECT expertise, is_active FROM diruvazez_expertise_ledger WHERE contributor_id = ?1 AND domain = "
                "?2 AND language = ?3");
            st.bind_all(contributor_id, domain, language);
            // Expertise and activity come from one ledger row, so they are set together or both
            // left at their defaults.
            if (st.step()) {
                in.expertise = st.row().get<double>(0);
                in.is_active = st.row().get<bool>(1);
            }
        } catch (const store::SqliteError& e) {
            throw map_sqlite_consensus_error(e, "read_vote_weight expertise");
        }
    }
    // The weight is computed after the lock is released; no store access happens here.
    return compute_vote_weight(contributor_id, domain, language, subject, in);
}

}  // namespace orvan::diruvazez
