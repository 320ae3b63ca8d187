// Grant emission (a signed "trust_granted" entry appended to the tenant's
// chain, projected into the grant table) and the conversion of the older
// trust columns of federation_keys into emitted grants.
#include "audit/grants.hpp"

#include "core/key_text.hpp"
#include "store/pg_decode.hpp"
#include "store/sqlite.hpp"

namespace orvan::audit {

namespace {

// A PgError that came from the server yields its primary message, while a client-side PgError or
// any other exception yields what(). The store-failure messages below are built from this text.
std::string pg_text(const std::exception& e) {
    if (const auto* pe = dynamic_cast<const store::PgError*>(&e)) return pe->from_server() ? pe->primary() : pe->what();
    return e.what();
}

// This needs s.pg_client to be set on the PostgreSQL path, which holds inside a GrantSession. The
// first member of the position becomes the new entry's sequence number and the second its
// prev_hash.
ChainPosition tail_of(const GrantStore& s, const std::string& tenant) {
    if (s.pg) return next_chain_position(*s.pg, *s.pg_client, tenant);
    return next_chain_position(*s.sqlite, tenant);
}

// before_commit runs inside the append's transaction with that transaction's backend handle. If it
// throws, the entry is not stored.
void append(const GrantStore& s, const AuditEntry& e, const BeforeCommit& before_commit) {
    if (s.pg)
        record_entry(*s.pg, *s.pg_client, e, before_commit);
    else
        record_entry(*s.sqlite, e, before_commit);
}

// The id of the quad's grant row, read inside the append's transaction. The
// row keeps its id for good, while its chain reference follows whichever
// grant of the quad was projected last (in any tenant), so it is found by the
// quad, not by the appended entry.
std::optional<Uuid> grant_id_for(const AuditBackendRef& b, const std::string& grantee, const std::string& granter,
                                 TrustPurpose purpose, const std::string& scope) {
    // The purpose column holds the purpose's text name, so the comparison is done on that text.
    const std::string purpose_text(trust_purpose_name(purpose));
    std::optional<std::string> text;
    if (b.pg_client) {
        const store::PgClient& client = *b.pg_client;
        store::PgResult res;
        try {
            res = client.query(
                "SELECT grant_id FROM rozerivir.federation_trust_grants WHERE grantee_key = $1 AND granter_key = $2 "
                "AND purpose = $3 AND scope = $4",
                {grantee, granter, purpose_text, scope});
        } catch (const std::exception& e) {
            throw audit_pg_failure(e, "lookup_grant_id: " + pg_text(e));
        }
        // A quad is expected to match at most one row. Two or more rows fail here rather than one
        // being picked.
        if (res.size() > 1) throw AuditError::backend("lookup_grant_id: more than one row");
        if (!res.empty()) {
            const int i = res[0].find_column("grant_id");
            // A missing grant_id column or a NULL value fails as a decode error.
            if (i < 0 || res[0].is_null(i)) throw AuditError::backend("decode grant_id: missing value");
            text = std::string(res[0].raw(i));
        }
    } else {
        // This uses the guard held by the backend reference, so the query sees the projection
        // written earlier in the same transaction.
        const store::SqliteGuard& guard = *b.sqlite_guard;
        try {
            auto st = guard.prepare(
                "SELECT grant_id FROM federation_trust_grants WHERE grantee_key = ?1 AND granter_key = ?2 AND "
                "purpose = ?3 AND scope = ?4");
            st.bind_all(grantee, granter, purpose_text, scope);
            // Only the first row is read, if there is one; no row leaves text empty, and the
            // function then returns nullopt.
            if (st.step()) text = st.row().get<std::string>(0);
        } catch (const std::exception& e) {
            throw AuditError::backend(std::string("lookup_grant_id: ") + e.what());
        }
    }
    if (!text) return std::nullopt;
    // Text that is not a UUID fails through stored_grant_id as the internal kind.
    return stored_grant_id(*text);
}

}  // namespace

TrustGrantReceipt emit_grant_trust(const GrantStore& store, const LocalSigner& signer, const std::string& tenant_id,
                                   const std::string& grantee_key, TrustPurpose purpose, const std::string& scope,
                                   std::optional<Instant> expires_at, const std::string& rationale) {
    // All argument checks run before any store access. Emptiness is checked first, then the
    // key-text rules, with byte caps for the key id and the scope.
    if (tenant_id.empty()) throw FederationEmitError::invalid_argument("tenant_id must be non-empty");
    if (grantee_key.empty()) throw FederationEmitError::invalid_argument("grantee_key must be non-empty");
    if (scope.empty()) throw FederationEmitError::invalid_argument("scope must be non-empty");
    check_key_text<FederationEmitError>("tenant_id", tenant_id);
    check_key_text<FederationEmitError>("grantee_key", grantee_key, kMaxKeyIdBytes);
    check_key_text<FederationEmitError>("scope", scope, kMaxScopeBytes);
    // The granter is the signer's base64 public key. Self-grant is checked here against the raw
    // key and again at the directory step against its key id, because grantee_key is a key id.
    const std::string granter = signer.public_key_b64();
    if (granter == grantee_key) throw FederationEmitError::invalid_argument("self-grant rejected (granter == grantee)");

    try {
        // Every step of the emission runs on this one connection.
        const GrantSession session(store);
        const GrantStore& s = session.store();

        // The grant row names directory keys: refuse one that names none
        // before anything is appended.
        const std::optional<std::string> granter_id = directory_key_id(s, granter);
        if (!granter_id)
            throw FederationEmitError::invalid_argument("granter key " + granter + " is not in the federation directory");
        if (*granter_id == grantee_key)
            throw FederationEmitError::invalid_argument("self-grant rejected (granter == grantee)");
        // The resolved key id goes into the grant row, so it must pass the same key-text rules as
        // grantee_key.
        check_key_text<FederationEmitError>("granter key id", *granter_id, kMaxKeyIdBytes);
        if (!directory_has_key_id(s, grantee_key))
            throw FederationEmitError::invalid_argument("grantee_key " + grantee_key +
                                                        " is not a key id of the federation directory");

        // The tail is read before the entry is built, so the new entry's sequence number and
        // prev_hash continue the tenant's chain.
        const ChainPosition pos = tail_of(s, tenant_id);
        TrustGrantPayload payload{grantee_key, purpose, scope, expires_at, rationale};

        AuditEntry e;
        e.entry_id = Uuid::random_v4().to_string();
        // The time is cut to whole microseconds before it enters the hash and the signature.
        e.recorded_at = Instant::now().truncate_to_micros();
        e.sequence_number = pos.first;
        e.tenant_id = tenant_id;
        e.actor_id = granter;
        e.action_type = "trust_granted";
        e.subject_kind = "trust_grant";
        e.subject_id = grantee_key;
        e.payload = trust_grant_payload_value(payload);
        e.prev_hash.assign(pos.second.begin(), pos.second.end());
        // The hash is taken only after every field, prev_hash included, is set. entry_hash is
        // assigned before the canonical bytes are produced and signed.
        const auto hash = compute_entry_hash(e);
        e.entry_hash.assign(hash.begin(), hash.end());
        const std::string canonical = audit_entry_canonical_bytes(e);
        const auto sig = signer.sign(std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
        // The signature is stored as base64 text.
        e.signature = base64_encode(sig);

        // The receipt's head and grant id are read inside the append's
        // transaction: a failure there stores nothing, and once the append
        // has committed nothing is left that could fail and invite a retry
        // making a second grant.
        std::optional<transparency::SignedTreeHead> sth;
        std::optional<Uuid> id;
        // A missing tree head aborts the append. The grant id is found by the quad with the
        // granter's key id, not its raw key, because projected rows name directory key ids. No row
        // found also aborts, naming the entry's sequence number.
        append(s, e, [&](const AuditBackendRef& b, const std::optional<transparency::SignedTreeHead>& head) {
            if (!head) throw FederationEmitError::tree_head_missing(tenant_id);
            sth = head;
            id = grant_id_for(b, grantee_key, *granter_id, purpose, scope);
            if (!id) throw FederationEmitError::projection_missing(std::to_string(e.sequence_number));
        });

        // The receipt is assembled after the commit from values already in hand, so nothing here
        // can fail.
        TrustGrantReceipt r;
        r.grant_id = *id;
        r.chain_event_id = e.sequence_number;
        r.chain_event_hash = e.entry_hash;
        r.tenant_id = tenant_id;
        // The tree size is copied out before the head is moved into the receipt.
        r.tree_size_at_emit = sth->tree_size;
        r.sth = std::move(*sth);
        return r;
    } catch (const AuditError& err) {
        // AuditError from the session, the directory reads, the tail read or the append is
        // rethrown as the emit error's audit kind.
        throw FederationEmitError::audit(err);
    }
}

// ----------------------------------------------------------------- backfill

std::string backfill_report_json(const BackfillReport& r) {
    // Keys are written in sorted order: already_present, events_emitted, rows_scanned.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("already_present").u64(r.already_present);
    w.key("events_emitted").u64(r.events_emitted);
    w.key("rows_scanned").u64(r.rows_scanned);
    w.end_object();
    return out;
}

// A row matches when trusted_by is the granter's raw key, or the key id of any row whose public
// key is that key. Rows with a NULL trust_relationship are skipped. The order by trusted_at, then
// key_id, fixes the order in which backfill emits.
std::vector<V020TrustRow> read_v020_trust_rows(const GrantStore& s, const std::string& granter) {
    std::vector<V020TrustRow> out;
    if (s.pg) {
        // A session is needed here so that pg_client is set even when the caller passed only a
        // pool.
        const GrantSession session(s);
        const store::PgClient& client = *session.store().pg_client;
        store::PgResult res;
        try {
            res = client.query(
                "SELECT key_id, pubkey_ed25519_base64, trust_type, trust_relationship, trust_domains, trusted_at, "
                "expires_at FROM rozerivir.federation_keys WHERE (trusted_by = $1 OR trusted_by IN (SELECT key_id "
                "FROM rozerivir.federation_keys WHERE pubkey_ed25519_base64 = $1)) AND trust_relationship IS NOT NULL "
                "ORDER BY trusted_at ASC, key_id ASC",
                {granter});
        } catch (const std::exception& e) {
            throw audit_pg_failure(e, "read_v020_trust_rows: " + pg_text(e));
        }
        // The decoded type is taken from the tag argument's type. A decode failure becomes a
        // backend error naming the column.
        auto col = [](const store::PgRow& row, const char* name, auto tag) {
            using T = decltype(tag);
            try {
                return store::pg_read_column<T>(row, store::PgColumn(name));
            } catch (const std::exception& e) {
                throw AuditError::backend(std::string("decode ") + name + ": " + e.what());
            }
        };
        for (int i = 0; i < res.size(); ++i) {
            const auto row = res[i];
            V020TrustRow r;
            r.key_id = col(row, "key_id", std::string{});
            r.pubkey_ed25519_base64 = col(row, "pubkey_ed25519_base64", std::string{});
            r.trust_type = col(row, "trust_type", std::string{});
            r.trust_relationship = col(row, "trust_relationship", std::string{});
            r.trust_domains = col(row, "trust_domains", std::optional<std::vector<std::string>>{});
            r.trusted_at = col(row, "trusted_at", Instant{});
            r.expires_at = col(row, "expires_at", std::optional<Instant>{});
            out.push_back(std::move(r));
        }
        return out;
    }
    // On SQLite, trust_domains and the timestamps are stored as text and are parsed after the row
    // is read.
    store::SqliteGuard guard(s.sqlite->connection);
    std::optional<store::SqliteStatement> st;
    try {
        st.emplace(guard.prepare(
            "SELECT key_id, pubkey_ed25519_base64, trust_type, trust_relationship, trust_domains, trusted_at, "
            "expires_at FROM federation_keys WHERE (trusted_by = ?1 OR trusted_by IN (SELECT key_id FROM "
            "federation_keys WHERE pubkey_ed25519_base64 = ?1)) AND trust_relationship IS NOT NULL ORDER BY "
            "trusted_at ASC, key_id ASC"));
    } catch (const std::exception& e) {
        throw AuditError::backend(std::string("prepare v020 rows: ") + e.what());
    }
    try {
        // A single bind serves both ?1 placeholders in the query.
        st->bind(1, granter);
    } catch (const std::exception& e) {
        throw AuditError::backend(std::string("query v020 rows: ") + e.what());
    }
    // The loop steps until no row is left. Step and column errors are wrapped per row, and rows
    // read before a failure are discarded with the throw.
    while (true) {
        V020TrustRow r;
        std::optional<std::string> domains, expires;
        std::string trusted;
        try {
            if (!st->step()) break;
            const auto row = st->row();
            r.key_id = row.get<std::string>("key_id");
            r.pubkey_ed25519_base64 = row.get<std::string>("pubkey_ed25519_base64");
            r.trust_type = row.get<std::string>("trust_type");
            r.trust_relationship = row.get<std::string>("trust_relationship");
            domains = row.get<std::optional<std::string>>("trust_domains");
            trusted = row.get<std::string>("trusted_at");
            expires = row.get<std::optional<std::string>>("expires_at");
        } catch (const std::exception& e) {
            throw AuditError::backend(std::string("row v020 rows: ") + e.what());
        }
        // trust_domains is JSON array text, for example ["a","b"] giving {"a","b"}. NULL or an
        // empty string leaves trust_domains unset.
        if (domains && !domains->empty()) {
            try {
                r.trust_domains = json::decode<std::vector<std::string>>(*domains);
            } catch (const json::DecodeError& e) {
                throw AuditError::backend("trust_domains decode: " + e.display());
            }
        }
        // Timestamp parsing sits outside the try, so its errors are not wrapped as backend errors
        // here.
        r.trusted_at = parse_audit_sqlite_timestamp(trusted);
        if (expires) r.expires_at = parse_audit_sqlite_timestamp(*expires);
        out.push_back(std::move(r));
    }
    return out;
}

BackfillReport backfill_v020_trust_rows(const GrantStore& store, const LocalSigner& signer,
                                       const std::string& tenant_id) {
    // Only the tenant is checked up front. Each grant's other arguments are checked by
    // emit_grant_trust.
    if (tenant_id.empty()) throw FederationBackfillError::other("invalid argument: tenant_id must be non-empty");
    const std::string granter = signer.public_key_b64();
    // The session lives for the whole backfill. Each emit_grant_trust builds its own GrantSession
    // over s, which already holds pg_client, so no further connection is taken from the pool.
    std::optional<GrantSession> session;
    std::vector<V020TrustRow> rows;
    std::optional<std::string> granter_id;
    try {
        session.emplace(store);
        rows = read_v020_trust_rows(session->store(), granter);
        // granter_id is nullopt when the granter is absent from the directory. The match below
        // then compares only against the raw key.
        granter_id = directory_key_id(session->store(), granter);
    } catch (const AuditError& e) {
        throw FederationBackfillError::audit(e);
    }
    const GrantStore& s = session->store();
    BackfillReport report;
    // rows_scanned counts directory rows, while the other two counters count scopes. For example,
    // one row with two scopes gives rows_scanned 1 and a sum of 2 for the other two counters.
    report.rows_scanned = rows.size();
    for (const auto& row : rows) {
        for (const auto& scope : trust_row_scopes(row.trust_relationship, row.trust_domains)) {
            std::vector<TrustGrantRow> live;
            try {
                live = lookup_trust_grant(s, row.key_id, TrustPurpose::Deferral, scope);
            } catch (const AuditError& e) {
                throw FederationBackfillError::audit(e);
            }
            bool present = false;
            for (const auto& g : live)
                if ((g.granter_key == granter || g.granter_key == granter_id) && g.scope == scope) present = true;
            if (present) {
                ++report.already_present;
                continue;
            }
            // For trust_type "direct" and relationship "peer", the rationale is "v020-backfill:
            // direct+peer".
            const std::string rationale = "v020-backfill: " + row.trust_type + "+" + row.trust_relationship;
            try {
                // Each missing scope becomes a Deferral grant carrying the row's expiry. The first
                // failure stops the backfill, and grants already committed stay committed, so a
                // rerun counts them under already_present.
                emit_grant_trust(s, signer, tenant_id, row.key_id, TrustPurpose::Deferral, scope, row.expires_at,
                                 rationale);
            } catch (const FederationEmitError& e) {
                throw FederationBackfillError::emit(e);
            }
            ++report.events_emitted;
        }
    }
    return report;
}

}  // namespace orvan::audit
