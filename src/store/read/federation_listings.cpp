// Directory listings on PostgreSQL: one keyset-paged statement per page.
#include "store/read/federation_listings.hpp"

#include <cmath>
#include <cstdlib>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "store/directory/columns.hpp"
#include "store/directory/directory_store.hpp"
#include "store/pg_decode.hpp"

namespace orvan::read {

using federation::Attestation;
using federation::KeyRecord;
using federation::Revocation;
using store::PgParam;
using store::PgRow;

namespace {

// Predicates and values of one listing, numbered in the order appended.
struct Conditions {
    std::vector<std::string> predicates;
    std::vector<PgParam> params;
    std::string next() const { return "$" + std::to_string(params.size()); }
    void bind(std::string_view format, PgParam value) {
        params.push_back(std::move(value));
        predicates.push_back(fill(format, {next()}));
    }
    void fixed(std::string text) { predicates.push_back(std::move(text)); }
    void keyset(std::string_view ts_column, std::string_view id_column, const Instant& last, PgParam id) {
        predicates.push_back(keyset_after(params, ts_column, id_column, last, {std::move(id)}));
    }
    // A keyset on a UUID column read as text: the cursor's id in the
    // column's lower-case text when it spells a UUID (any other text as
    // given), compared byte by byte, the order of the UUIDs themselves.
    void uuid_keyset(std::string_view ts_column, std::string_view id_column, const Instant& last,
                     const std::string& id) {
        const auto uuid = Uuid::parse_any_spelling(id);
        keyset(ts_column, std::string(id_column) + "::text COLLATE \"C\"", last,
               PgParam(uuid ? uuid->to_string() : id));
    }
    void pqc(const std::optional<bool>& completed) {
        if (completed) fixed(*completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
    }
    std::string where() const {
        if (predicates.empty()) return {};
        std::string out = "WHERE ";
        for (std::size_t i = 0; i < predicates.size(); ++i) {
            if (i) out += " AND ";
            out += predicates[i];
        }
        return out;
    }
};

// The shared steps after the predicates: limit parameter, statement, rows.
template <class Rec, class Decode>
std::vector<Rec> run_listing(const store::PgClient& client, Conditions& c, std::string_view templ,
                             std::string_view query_label, std::string_view decode_label, std::int64_t limit,
                             Decode decode) {
    c.params.emplace_back(limit);
    const std::string sql = fill(templ, {c.where(), c.next()});
    const store::PgResult res = read_query(client, query_label, sql, c.params);
    std::vector<Rec> out;
    out.reserve(static_cast<std::size_t>(res.size()));
    for (const PgRow row : res) {
        try {
            out.push_back(decode(row));
        } catch (const FederationError& e) {
            throw ReadError::backend(std::string(decode_label) + ": " + e.display());
        }
    }
    return out;
}

template <class Rec>
void write_items(json::Writer& w, const std::vector<Rec>& items) {
    w.key("items").begin_array();
    for (const auto& r : items) r.write_json(w);
    w.end_array();
}

bool page_full(std::size_t n, std::int64_t limit) { return n > 0 && static_cast<std::int64_t>(n) == limit; }

}  // namespace

// ---- keys ------------------------------------------------------------------------

FederationKeyListPage pg_list_federation_keys_page(const store::PgStore& store, const FederationKeyFilter& filter,
                                                   const std::optional<FederationKeyCursor>& cursor,
                                                   std::int64_t limit) {
    check_page_limit(limit);
    store::PgClient client = read_pool_client(store);
    Conditions c;
    if (filter.agent_id_hash) c.bind("(identity_type = 'agent' AND identity_ref = {})", PgParam(*filter.agent_id_hash));
    if (filter.algorithm) c.bind("algorithm = {}", PgParam(*filter.algorithm));
    if (filter.revoked)
        c.fixed(std::string(*filter.revoked ? "EXISTS" : "NOT EXISTS") +
                " (SELECT 1 FROM rozerivir.federation_revocations r WHERE r.revoked_key_id = "
                "rozerivir.federation_keys.key_id)");
    c.pqc(filter.pqc_completed);
    if (cursor) {
        check_cursor_version(cursor->version, cursor_version_text("FederationKeyCursor"));
        c.keyset("valid_from", "key_id", cursor->last_valid_from, PgParam(cursor->last_key_id));
    }
    FederationKeyListPage page;
    page.items = run_listing<KeyRecord>(
        client, c,
        "SELECT " + federation::columns::pg_read(federation::columns::kKey, "registration_envelope") +
            " FROM rozerivir.federation_keys {} ORDER BY valid_from DESC, key_id DESC LIMIT {}",
        "list_federation_keys", "decode KeyRecord", limit, federation::pg_row_to_key_record);
    if (page_full(page.items.size(), limit)) {
        const auto& last = page.items.back();
        page.next_cursor = FederationKeyCursor{"v1", last.valid_from, last.key_id};
    }
    return page;
}

std::string encode_federation_key_list_page(const FederationKeyListPage& page) {
    return encode_result("FederationKeyListPage", [&](json::Writer& w) {
        w.begin_object();
        write_items(w, page.items);
        w.key("next_cursor");
        if (page.next_cursor) {
            w.begin_object();
            w.member("version", page.next_cursor->version);
            write_instant_member(w, "last_valid_from", page.next_cursor->last_valid_from);
            w.member("last_key_id", page.next_cursor->last_key_id);
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
    });
}

std::string pg_list_federation_keys(const store::PgStore& store, const FederationKeyFilter& filter,
                                    const std::optional<FederationKeyCursor>& cursor, std::int64_t limit) {
    return encode_federation_key_list_page(pg_list_federation_keys_page(store, filter, cursor, limit));
}

std::string sqlite_list_federation_keys(const store::SqliteStore&, const FederationKeyFilter&,
                                        const std::optional<FederationKeyCursor>&, std::int64_t) {
    sqlite_not_implemented(sqlite_text::kListFederationKeys);
}

// ---- attestations ------------------------------------------------------------------

AttestationListPage pg_list_attestations_page(const store::PgStore& store, const AttestationFilter& filter,
                                              const std::optional<AttestationCursor>& cursor, std::int64_t limit) {
    check_page_limit(limit);
    store::PgClient client = read_pool_client(store);
    Conditions c;
    if (filter.attesting_key_id) c.bind("attesting_key_id = {}", PgParam(*filter.attesting_key_id));
    if (filter.attested_key_id) c.bind("attested_key_id = {}", PgParam(*filter.attested_key_id));
    if (filter.attestation_type) c.bind("attestation_type = {}", PgParam(*filter.attestation_type));
    c.pqc(filter.pqc_completed);
    if (cursor) {
        check_cursor_version(cursor->version, cursor_version_text("AttestationCursor"));
        c.uuid_keyset("asserted_at", "attestation_id", cursor->last_asserted_at, cursor->last_attestation_id);
    }
    AttestationListPage page;
    page.items = run_listing<Attestation>(
        client, c,
        "SELECT attestation_id::text AS attestation_id, " +
            federation::columns::pg_read(federation::columns::kAttestationRest, "attestation_envelope") +
            " FROM rozerivir.federation_attestations {} ORDER BY asserted_at DESC, attestation_id DESC LIMIT {}",
        "list_attestations", "decode Attestation", limit, federation::pg_row_to_attestation);
    if (page_full(page.items.size(), limit)) {
        const auto& last = page.items.back();
        page.next_cursor = AttestationCursor{"v1", last.asserted_at, last.attestation_id};
    }
    return page;
}

std::string encode_attestation_list_page(const AttestationListPage& page) {
    return encode_result("AttestationListPage", [&](json::Writer& w) {
        w.begin_object();
        write_items(w, page.items);
        w.key("next_cursor");
        if (page.next_cursor) {
            w.begin_object();
            w.member("version", page.next_cursor->version);
            write_instant_member(w, "last_asserted_at", page.next_cursor->last_asserted_at);
            w.member("last_attestation_id", page.next_cursor->last_attestation_id);
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
    });
}

std::string pg_list_attestations(const store::PgStore& store, const AttestationFilter& filter,
                                 const std::optional<AttestationCursor>& cursor, std::int64_t limit) {
    return encode_attestation_list_page(pg_list_attestations_page(store, filter, cursor, limit));
}

std::string sqlite_list_attestations(const store::SqliteStore&, const AttestationFilter&,
                                     const std::optional<AttestationCursor>&, std::int64_t) {
    sqlite_not_implemented(sqlite_text::kListAttestations);
}

// ---- revocations -------------------------------------------------------------------

RevocationListPage pg_list_revocations_page(const store::PgStore& store, const RevocationFilter& filter,
                                            const std::optional<RevocationCursor>& cursor, std::int64_t limit) {
    check_page_limit(limit);
    store::PgClient client = read_pool_client(store);
    Conditions c;
    if (filter.revoked_key_id) c.bind("revoked_key_id = {}", PgParam(*filter.revoked_key_id));
    if (filter.revoking_key_id) c.bind("revoking_key_id = {}", PgParam(*filter.revoking_key_id));
    c.pqc(filter.pqc_completed);
    if (cursor) {
        check_cursor_version(cursor->version, cursor_version_text("RevocationCursor"));
        c.uuid_keyset("revoked_at", "revocation_id", cursor->last_revoked_at, cursor->last_revocation_id);
    }
    RevocationListPage page;
    page.items = run_listing<Revocation>(
        client, c,
        "SELECT revocation_id::text AS revocation_id, " +
            federation::columns::pg_read(federation::columns::kRevocationRest, "revocation_envelope") +
            " FROM rozerivir.federation_revocations {} ORDER BY revoked_at DESC, revocation_id DESC LIMIT {}",
        "list_revocations", "decode Revocation", limit, federation::pg_row_to_revocation);
    if (page_full(page.items.size(), limit)) {
        const auto& last = page.items.back();
        page.next_cursor = RevocationCursor{"v1", last.revoked_at, last.revocation_id};
    }
    return page;
}

std::string encode_revocation_list_page(const RevocationListPage& page) {
    return encode_result("RevocationListPage", [&](json::Writer& w) {
        w.begin_object();
        write_items(w, page.items);
        w.key("next_cursor");
        if (page.next_cursor) {
            w.begin_object();
            w.member("version", page.next_cursor->version);
            write_instant_member(w, "last_revoked_at", page.next_cursor->last_revoked_at);
            w.member("last_revocation_id", page.next_cursor->last_revocation_id);
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
    });
}

std::string pg_list_revocations(const store::PgStore& store, const RevocationFilter& filter,
                                const std::optional<RevocationCursor>& cursor, std::int64_t limit) {
    return encode_revocation_list_page(pg_list_revocations_page(store, filter, cursor, limit));
}

std::string sqlite_list_revocations(const store::SqliteStore&, const RevocationFilter&,
                                    const std::optional<RevocationCursor>&, std::int64_t) {
    sqlite_not_implemented(sqlite_text::kListRevocations);
}

// ---- dispatchers -------------------------------------------------------------------

std::string list_federation_keys(const store::StoreBackend& backend, const FederationKeyFilter& filter,
                                 const std::optional<FederationKeyCursor>& cursor, std::int64_t limit) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_list_federation_keys(s, filter, cursor, limit); },
        [&](const store::SqliteStore& s) { return sqlite_list_federation_keys(s, filter, cursor, limit); });
}

std::string list_attestations(const store::StoreBackend& backend, const AttestationFilter& filter,
                              const std::optional<AttestationCursor>& cursor, std::int64_t limit) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_list_attestations(s, filter, cursor, limit); },
        [&](const store::SqliteStore& s) { return sqlite_list_attestations(s, filter, cursor, limit); });
}

std::string list_revocations(const store::StoreBackend& backend, const RevocationFilter& filter,
                             const std::optional<RevocationCursor>& cursor, std::int64_t limit) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_list_revocations(s, filter, cursor, limit); },
        [&](const store::SqliteStore& s) { return sqlite_list_revocations(s, filter, cursor, limit); });
}

}  // namespace orvan::read
