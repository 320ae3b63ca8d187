// The trust operations on both backends, side by side, and their
// dispatchers. Each operation is one statement in autocommit mode; on SQLite
// the statement, its rows and their decoding run under the connection lock.
#include <variant>

#include "store/keytrust/trust.hpp"
#include "store/pg_decode.hpp"

namespace orvan::keytrust {

namespace {

// This column list is shared by both listing queries; the lookup statements spell the same list
// out. Its order gives the positions used in the SQLite decoder's errors.
constexpr std::string_view kTrustColumns =
    "key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at";

// A grant is only an UPDATE of an existing key row, so a missing row is treated as the caller's
// error rather than a backend one.
std::string missing_row_text(std::string_view key) {
    return "federation_keys row " + std::string(key) + " does not exist \u2014 call put_public_key first";
}

// PostgreSQL's type OID for text[], so the array literal is bound as an array and not as plain
// text.
constexpr Oid kTextArrayOid = 1009;

// A pool failure becomes a backend FederationError, and pool_failure is also handed the original
// store error.
store::PgClient pool_client(const store::PgStore& store) {
    try {
        return store::pg_pool_get(store);
    } catch (const StoreError& e) {
        throw store::pool_failure(FederationError::backend(e.display()), e);
    }
}

// The key is checked first, so when both arguments are empty only the key is reported.
void check_revoke_args(std::string_view key, std::string_view revoked_by) {
    if (key.empty()) throw FederationError::invalid_argument("key must be non-empty");
    if (revoked_by.empty()) throw FederationError::invalid_argument("revoked_by must be non-empty");
}

}  // namespace

// ------------------------------------------------------------------ grant

void pg_federation_grant_trust(const store::PgStore& store, const TrustGrant& grant) {
    // Validation runs before a client is taken, so a grant that breaks a rule never uses a pool
    // connection.
    validate_trust_grant(grant);
    auto client = pool_client(store);
    std::int64_t updated = 0;
    try {
        // Every trust column is overwritten. A repeated grant replaces the previous one, resets
        // trusted_at to the server's NOW(), and clears expires_at when the new grant has none.
        // Absent domains are bound as an untyped NULL.
        updated = client.execute(
            "UPDATE rozerivir.federation_keys SET trust_type = $2, trust_relationship = $3, trust_domains = $4, "
            "trusted_by = $5, trusted_at = NOW(), expires_at = $6 WHERE key_id = $1",
            {grant.key, trust_type_text(grant.trust_type), trust_relationship_text(grant.trust_relationship),
             grant.trust_domains ? store::PgParam::typed(store::pg_array_literal(*grant.trust_domains), kTextArrayOid)
                                 : store::PgParam(),
             grant.trusted_by, store::PgParam(grant.expires_at)});
    } catch (const store::PgError& e) {
        // Check violations are recognised either by constraint name in the message or by SQLSTATE
        // 23514, and they become invalid-argument errors. Every other server error goes through
        // pg_failure as a backend failure.
        const std::string text = e.what();
        if (text.find("federation_keys_no_self_trust") != std::string::npos ||
            text.find("federation_keys_registry_requires_domains") != std::string::npos ||
            e.sqlstate() == "23514")  // check_violation, whatever language the server speaks
            throw FederationError::invalid_argument("trust column CHECK violated: " + text);
        throw store::pg_failure<FederationError>(e, "grant_trust UPDATE: " + text);
    }
    // An UPDATE count of 0 means no row has that key_id.
    if (updated == 0) throw FederationError::invalid_argument(missing_row_text(grant.key));
}

void sqlite_federation_grant_trust(const store::SqliteStore& store, const TrustGrant& grant) {
    validate_trust_grant(grant);
    // SQLite keeps the domains as JSON text in the form sqlite_row_to_trust_row decodes. Because
    // validation refuses empty lists, any text written here is a non-empty array.
    std::optional<std::string> domains;
    if (grant.trust_domains) {
        std::string out;
        json::Writer w(out);
        w.begin_array();
        for (const auto& d : *grant.trust_domains) w.string(d);
        w.end_array();
        domains = std::move(out);
    }
    std::optional<std::string> expires;
    if (grant.expires_at) expires = grant.expires_at->to_rfc3339_offset();
    // The clock is read in the program before the lock, in the same offset form as expires_at, and
    // becomes trusted_at.
    const std::string now = Instant::now().to_rfc3339_offset();
    int updated = 0;
    try {
        auto guard = store.lock();
        auto st = guard.prepare(
            "UPDATE federation_keys SET trust_type = ?2, trust_relationship = ?3, trust_domains = ?4, "
            "trusted_by = ?5, trusted_at = ?6, expires_at = ?7 WHERE key_id = ?1");
        st.bind_all(grant.key, trust_type_text(grant.trust_type), trust_relationship_text(grant.trust_relationship),
                    domains, grant.trusted_by, now, expires);
        updated = st.execute();
    } catch (const store::SqliteError& e) {
        throw FederationError::backend(std::string("grant_trust UPDATE: ") + e.what());
    }
    if (updated == 0) throw FederationError::invalid_argument(missing_row_text(grant.key));
}

// ----------------------------------------------------------------- revoke

void pg_federation_revoke_trust(const store::PgStore& store, std::string_view key, std::string_view revoked_by) {
    // Revoking ends a grant by setting expires_at to now. Only rows with a granter that are not
    // yet expired change, so a second revoke keeps the first expiry. A key with no row or no grant
    // is a silent no-op, unlike grant.
    check_revoke_args(key, revoked_by);
    auto client = pool_client(store);
    try {
        client.execute(
            "UPDATE rozerivir.federation_keys SET expires_at = NOW() WHERE key_id = $1 AND trusted_by IS NOT NULL "
            "AND (expires_at IS NULL OR expires_at > NOW())",
            {key});
    } catch (const store::PgError& e) {
        throw store::pg_failure<FederationError>(e, std::string("revoke_trust: ") + e.what());
    }
}

void sqlite_federation_revoke_trust(const store::SqliteStore& store, std::string_view key,
                                    std::string_view revoked_by) {
    check_revoke_args(key, revoked_by);
    const std::string now = Instant::now().to_rfc3339_offset();
    try {
        auto guard = store.lock();
        auto st = guard.prepare(
            "UPDATE federation_keys SET expires_at = ?2 WHERE key_id = ?1 AND trusted_by IS NOT NULL "
            "AND (expires_at IS NULL OR julianday(expires_at) > julianday(?2))");
        st.bind_all(key, now);
        st.execute();
    } catch (const store::SqliteError& e) {
        throw FederationError::backend(std::string("revoke_trust: ") + e.what());
    }
}

// ----------------------------------------------------------------- lookup

std::optional<std::string> pg_federation_lookup_trust(const store::PgStore& store, std::string_view key) {
    // Lookup does not filter on expiry, so an expired or revoked grant is still returned together
    // with its expires_at.
    auto client = pool_client(store);
    store::PgResult result;
    try {
        result = client.query(
            "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at "
            "FROM rozerivir.federation_keys WHERE key_id = $1 AND trusted_by IS NOT NULL",
            {key});
    } catch (const store::PgError& e) {
        throw store::pg_failure<FederationError>(e, std::string("lookup_trust: ") + e.what());
    }
    // Only the first returned row is decoded.
    if (result.empty()) return std::nullopt;
    return trust_row_to_json(pg_row_to_trust_row(result[0]));
}

std::optional<std::string> sqlite_federation_lookup_trust(const store::SqliteStore& store, std::string_view key) {
    std::optional<TrustRow> row;
    try {
        auto guard = store.lock();
        auto st = guard.prepare(
            "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at "
            "FROM federation_keys WHERE key_id = ?1 AND trusted_by IS NOT NULL");
        st.bind(1, key);
        // A single step decodes at most one row, and it does so while the lock is still held.
        if (st.step()) row = sqlite_row_to_trust_row(st.row());
    } catch (const store::SqliteError& e) {
        throw FederationError::backend(std::string("lookup_trust: ") + e.what());
    }
    if (!row) return std::nullopt;
    return trust_row_to_json(*row);
}

// ------------------------------------------------------------------- list

TrustListQuery pg_trust_list_query(const TrustFilter& filter) {
    // Conditions are appended in a fixed order, and each bound value takes the next number, so
    // params[i] is $(i+1). For example, a type and domain filter without include_expired gives $1
    // for the type and $2 for the domain. Expiry uses the server's NOW() and needs no parameter.
    TrustListQuery q;
    std::string where = "trusted_by IS NOT NULL";
    if (!filter.include_expired) where += " AND (expires_at IS NULL OR expires_at > NOW())";
    auto bind = [&](std::string value) {
        q.params.push_back(std::move(value));
        return "$" + std::to_string(q.params.size());
    };
    if (filter.trust_type) where += " AND trust_type = " + bind(std::string(trust_type_text(*filter.trust_type)));
    if (filter.trust_relationship)
        where += " AND trust_relationship = " +
                 bind(std::string(trust_relationship_text(*filter.trust_relationship)));
    // The domain is matched with = ANY over the text[] column; a row with NULL domains never
    // matches.
    if (filter.domain) where += " AND " + bind(*filter.domain) + " = ANY(trust_domains)";
    q.sql = "SELECT " + std::string(kTrustColumns) + " FROM rozerivir.federation_keys WHERE " + where +
            " ORDER BY trusted_at DESC, key_id DESC";
    return q;
}

// When expired rows are excluded, now is bound first as ?1 and shifts the other placeholders. With
// a type filter alone, now is ?1 and the type is ?2. The domain is not part of this SQL; it is
// filtered after the rows are read.
TrustListQuery sqlite_trust_list_query(const TrustFilter& filter, std::string_view now_text) {
    TrustListQuery q;
    auto bind = [&](std::string value) {
        q.params.push_back(std::move(value));
        return "?" + std::to_string(q.params.size());
    };
    std::string where = "trusted_by IS NOT NULL";
    if (!filter.include_expired)
        where += " AND (expires_at IS NULL OR julianday(expires_at) > julianday(" + bind(std::string(now_text)) + "))";
    if (filter.trust_type) where += " AND trust_type = " + bind(std::string(trust_type_text(*filter.trust_type)));
    if (filter.trust_relationship)
        where += " AND trust_relationship = " +
                 bind(std::string(trust_relationship_text(*filter.trust_relationship)));
    q.sql = "SELECT " + std::string(kTrustColumns) + " FROM federation_keys WHERE " + where +
            " ORDER BY trusted_at DESC, key_id DESC";
    return q;
}

std::string pg_federation_list_trusted_keys(const store::PgStore& store, const TrustFilter& filter) {
    const TrustListQuery q = pg_trust_list_query(filter);
    // The text values become parameters in the same order as their placeholder numbers.
    std::vector<store::PgParam> params(q.params.begin(), q.params.end());
    auto client = pool_client(store);
    store::PgResult result;
    try {
        result = client.query(q.sql, params);
    } catch (const store::PgError& e) {
        throw store::pg_failure<FederationError>(e, std::string("list_trusted_keys: ") + e.what());
    }
    std::vector<TrustRow> rows;
    rows.reserve(result.size());
    // One row that fails to decode fails the whole listing.
    for (auto r : result) rows.push_back(pg_row_to_trust_row(r));
    return trust_rows_to_json(rows);
}

std::string sqlite_federation_list_trusted_keys(const store::SqliteStore& store, const TrustFilter& filter) {
    // The clock is read once, so every row is compared with the same instant.
    const TrustListQuery q = sqlite_trust_list_query(filter, Instant::now().to_rfc3339_offset());
    std::vector<TrustRow> rows;
    try {
        auto guard = store.lock();
        auto st = guard.prepare(q.sql);
        // SQLite placeholders are 1-based, so params[i] is bound to ?(i+1).
        for (std::size_t i = 0; i < q.params.size(); ++i) st.bind(static_cast<int>(i + 1), q.params[i]);
        while (st.step()) rows.push_back(sqlite_row_to_trust_row(st.row()));
    } catch (const store::SqliteError& e) {
        throw FederationError::backend(std::string("list_trusted_keys: ") + e.what());
    }
    // The domain filter runs after the lock is released. Rows without domains or without an exact
    // match are dropped, and erase_if keeps the remaining rows in order.
    if (filter.domain) {
        std::erase_if(rows, [&](const TrustRow& r) {
            if (!r.trust_domains) return true;
            for (const auto& d : *r.trust_domains)
                if (d == *filter.domain) return false;
            return true;
        });
    }
    return trust_rows_to_json(rows);
}

// ------------------------------------------------------------ dispatchers

void grant_trust(const store::StoreBackend& backend, const TrustGrant& grant) {
    // Each dispatcher treats any backend that is not a PgStore as the SQLite arm.
    if (auto pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg_federation_grant_trust(**pg, grant);
    sqlite_federation_grant_trust(*std::get<std::shared_ptr<store::SqliteStore>>(backend), grant);
}

void revoke_trust(const store::StoreBackend& backend, std::string_view key, std::string_view revoked_by) {
    if (auto pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_federation_revoke_trust(**pg, key, revoked_by);
    sqlite_federation_revoke_trust(*std::get<std::shared_ptr<store::SqliteStore>>(backend), key, revoked_by);
}

std::optional<std::string> lookup_trust(const store::StoreBackend& backend, std::string_view key) {
    if (auto pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg_federation_lookup_trust(**pg, key);
    return sqlite_federation_lookup_trust(*std::get<std::shared_ptr<store::SqliteStore>>(backend), key);
}

std::string list_trusted_keys(const store::StoreBackend& backend, const TrustFilter& filter) {
    if (auto pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_federation_list_trusted_keys(**pg, filter);
    return sqlite_federation_list_trusted_keys(*std::get<std::shared_ptr<store::SqliteStore>>(backend), filter);
}

}  // namespace orvan::keytrust
