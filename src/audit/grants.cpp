// Grant records, their JSON forms, the projection upsert, the grant reads,
// the tenant's tree head and the grant proofs, on both backends.
#include "audit/grants.hpp"

#include "audit/merkle_store.hpp"
#include "store/pg_decode.hpp"
#include "store/sqlite.hpp"
#include "store/sqlite_json.hpp"
#include "transparency/log.hpp"

namespace orvan::audit {

namespace {

// The twelve columns every grant read selects; both row decoders look these up by name, so a
// column added here must also be decoded there.
constexpr std::string_view kColumns =
    "grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, revoked_by, "
    "chain_event_id, chain_event_hash, tenant_id";

// Microsecond RFC 3339 text used for every SQLite grant time, both the stored values and the "now"
// they are compared against, so both sides of each comparison share one spelling.
std::string grant_time_text(const Instant& t) { return t.to_rfc3339_micros(); }

// A held PostgreSQL connection wins over the pool, so Merkle reads made through a GrantSession use
// the session's connection. A store with no backend at all is an internal error.
std::shared_ptr<transparency::TransparencyStore> merkle_store(const GrantStore& s, const std::string& tenant) {
    if (s.pg && s.pg_client) return std::make_shared<PgMerkleStore>(*s.pg_client, tenant);
    if (s.pg) return std::make_shared<PgMerkleStore>(s.pg->pool, tenant);
    if (s.sqlite) return std::make_shared<SqliteMerkleStore>(s.sqlite->connection, tenant);
    throw AuditError::internal("grant store without a backend");
}

// The connection a PostgreSQL grant operation runs on: the one the store
// holds, or one taken from the pool for this operation.
class PgUse {
public:
    // With a held client nothing is taken. Otherwise one pool connection is borrowed for the
    // lifetime of this object, and a pool failure becomes the backend kind.
    explicit PgUse(const GrantStore& s) : held_(s.pg_client) {
        if (held_) return;
        try {
            own_ = s.pg->pool->get();
        } catch (const std::exception& e) {
            throw store::pool_failure(AuditError::backend(std::string("pool: ") + e.what()), e);
        }
    }
    // Either the held client or the borrowed one, whichever the constructor set up.
    const store::PgClient& get() const { return held_ ? *held_ : *own_; }

private:
    const store::PgClient* held_;
    std::optional<store::PgClient> own_;
};

// Matches either a key id or a base64 Ed25519 public key. The ORDER BY puts an exact key-id match
// first, then the lowest key id, so a value that is one key's id and another key's public key
// resolves to the first key.
const char* kPgDirectoryKeySql =
    "SELECT key_id FROM rozerivir.federation_keys WHERE key_id = $1 OR pubkey_ed25519_base64 = $1 ORDER BY "
    "(key_id = $1) DESC, key_id LIMIT 1";
const char* kSqliteDirectoryKeySql =
    "SELECT key_id FROM federation_keys WHERE key_id = ?1 OR pubkey_ed25519_base64 = ?1 ORDER BY (key_id = ?1) DESC, "
    "key_id LIMIT 1";

// The first row's key_id as raw text, or nothing when no directory key matches.
std::optional<std::string> pg_directory_key(const store::PgClient& c, const std::string& key) {
    const store::PgResult res = c.query(kPgDirectoryKeySql, {key});
    if (res.empty()) return std::nullopt;
    return std::string(res[0].raw(0));
}

std::optional<std::string> sqlite_directory_key(const store::SqliteGuard& guard, const std::string& key) {
    auto st = guard.prepare(kSqliteDirectoryKeySql);
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.row().get<std::string>(0);
}

std::string pg_text(const std::exception& e) {
    // Errors reported by the server give only their primary message; client-side PgErrors and
    // other exceptions give their what() text.
    if (const auto* pe = dynamic_cast<const store::PgError*>(&e)) return pe->from_server() ? pe->primary() : pe->what();
    return e.what();
}

// The detail of an audit error, or the text of any other failure.
std::string failure_text(const std::exception& e) {
    if (const auto* a = dynamic_cast<const AuditError*>(&e)) return a->display();
    return e.what();
}

// A failure while reading SQLite grant rows, after `prefix`: a stored value
// the row decoder refuses keeps its internal kind (no retry mends it), any
// other failure is the backend kind.
AuditError row_failure(const std::exception& e, const std::string& prefix) {
    const auto* a = dynamic_cast<const AuditError*>(&e);
    // For example, stored_purpose throws the internal kind for "unknown purpose: x", and that kind
    // survives here, while a failed step becomes the backend kind.
    const bool stored_value = a && a->kind() == AuditError::Kind::Internal;
    return AuditError::make(stored_value ? AuditError::Kind::Internal : AuditError::Kind::Backend,
                            prefix + failure_text(e));
}

template <class T>
T pg_col(const store::PgRow& row, std::string_view name) {
    try {
        return store::pg_read_column<T>(row, store::PgColumn(name));
    } catch (const std::exception& e) {
        throw AuditError::backend("decode " + std::string(name) + ": " + e.what());
    }
}

Uuid pg_grant_id_col(const store::PgRow& row) {
    // A missing or NULL column is the backend kind, but text that does not parse as a UUID is the
    // internal kind, raised by stored_grant_id.
    const int i = row.find_column("grant_id");
    if (i < 0) throw AuditError::backend("decode grant_id: no column grant_id");
    if (row.is_null(i)) throw AuditError::backend("decode grant_id: unexpected NULL");
    return stored_grant_id(row.raw(i));
}

// Columns are read by name, so their order in the SELECT does not matter. An unknown purpose text
// is the internal kind, raised by stored_purpose.
TrustGrantRow pg_row_to_trust_grant(const store::PgRow& row) {
    TrustGrantRow r;
    r.grant_id = pg_grant_id_col(row);
    r.grantee_key = pg_col<std::string>(row, "grantee_key");
    r.granter_key = pg_col<std::string>(row, "granter_key");
    const std::string purpose = pg_col<std::string>(row, "purpose");
    r.purpose = stored_purpose(purpose);
    r.scope = pg_col<std::string>(row, "scope");
    r.granted_at = pg_col<Instant>(row, "granted_at");
    r.expires_at = pg_col<std::optional<Instant>>(row, "expires_at");
    r.revoked_at = pg_col<std::optional<Instant>>(row, "revoked_at");
    r.revoked_by = pg_col<std::optional<std::string>>(row, "revoked_by");
    r.chain_event_id = pg_col<std::int64_t>(row, "chain_event_id");
    r.chain_event_hash = pg_col<Bytes>(row, "chain_event_hash");
    r.tenant_id = pg_col<std::string>(row, "tenant_id");
    return r;
}

TrustGrantRow sqlite_row_to_trust_grant(const store::SqliteRow& row) {
    // All columns are fetched first as raw values, and only then are grant id, purpose and times
    // parsed. A NULL expires_at or revoked_at leaves the optional empty.
    const auto id = row.get<std::string>("grant_id");
    TrustGrantRow r;
    r.grantee_key = row.get<std::string>("grantee_key");
    r.granter_key = row.get<std::string>("granter_key");
    const auto purpose = row.get<std::string>("purpose");
    r.scope = row.get<std::string>("scope");
    const auto granted = row.get<std::string>("granted_at");
    const auto expires = row.get<std::optional<std::string>>("expires_at");
    const auto revoked = row.get<std::optional<std::string>>("revoked_at");
    r.revoked_by = row.get<std::optional<std::string>>("revoked_by");
    r.chain_event_id = row.get<std::int64_t>("chain_event_id");
    r.chain_event_hash = row.get<Bytes>("chain_event_hash");
    r.tenant_id = row.get<std::string>("tenant_id");
    r.grant_id = stored_grant_id(id);
    r.purpose = stored_purpose(purpose);
    r.granted_at = parse_audit_sqlite_timestamp(granted);
    if (expires) r.expires_at = parse_audit_sqlite_timestamp(*expires);
    if (revoked) r.revoked_at = parse_audit_sqlite_timestamp(*revoked);
    return r;
}

// Optional members are left out rather than written as null. Times use to_rfc3339, not the
// microsecond storage form, and the chain hash is written as base64.
void write_row(json::Writer& w, const TrustGrantRow& r) {
    w.begin_object();
    w.key("grant_id").string(r.grant_id.to_string());
    w.key("grantee_key").string(r.grantee_key);
    w.key("granter_key").string(r.granter_key);
    w.key("purpose").string(trust_purpose_name(r.purpose));
    w.key("scope").string(r.scope);
    w.key("granted_at").string(r.granted_at.to_rfc3339());
    if (r.expires_at) w.key("expires_at").string(r.expires_at->to_rfc3339());
    if (r.revoked_at) w.key("revoked_at").string(r.revoked_at->to_rfc3339());
    if (r.revoked_by) w.key("revoked_by").string(*r.revoked_by);
    w.key("chain_event_id").i64(r.chain_event_id);
    w.key("chain_event_hash").string(base64_encode(r.chain_event_hash));
    w.key("tenant_id").string(r.tenant_id);
    w.end_object();
}

// A hash as a JSON array of byte values from 0 to 255; for example, a first byte 0xab becomes 171.
json::Value hash_value(const transparency::Hash& h) {
    json::Array a;
    a.reserve(h.size());
    for (auto b : h) a.emplace_back(static_cast<int>(b));
    return json::Value(std::move(a));
}

// SQLite read job: prepare, bind, step and decode under the connection lock.
template <class Bind>
std::vector<TrustGrantRow> sqlite_read_rows(const SqliteAuditStore& s, const std::string& sql, std::string_view op,
                                            Bind&& bind) {
    // The guard holds the connection lock for the whole read, so no other statement runs between
    // prepare and the last row.
    store::SqliteGuard guard(s.connection);
    std::optional<store::SqliteStatement> st;
    try {
        st.emplace(guard.prepare(sql));
    } catch (const std::exception& e) {
        throw AuditError::backend("prepare " + std::string(op) + ": " + e.what());
    }
    try {
        bind(*st);
    } catch (const std::exception& e) {
        throw AuditError::backend("query " + std::string(op) + ": " + e.what());
    }
    std::vector<TrustGrantRow> out;
    // Step and decode share one handler: a failed step becomes the backend kind, while a stored
    // value the decoder refuses keeps the internal kind.
    try {
        while (st->step()) out.push_back(sqlite_row_to_trust_grant(st->row()));
    } catch (const std::exception& e) {
        throw row_failure(e, "row " + std::string(op) + ": ");
    }
    return out;
}

std::vector<TrustGrantRow> pg_read_rows(const GrantStore& s, const std::string& sql,
                                        const std::vector<store::PgParam>& params, std::string_view op) {
    // The connection, borrowed or held, stays in use until every row has been decoded.
    const PgUse use(s);
    const store::PgClient& client = use.get();
    store::PgResult res;
    try {
        res = client.query(sql, params);
    } catch (const std::exception& e) {
        // audit_pg_failure gives the invalid-argument kind when the server refused the input, else
        // the backend kind.
        throw audit_pg_failure(e, std::string(op) + ": " + pg_text(e));
    }
    std::vector<TrustGrantRow> out;
    out.reserve(res.size());
    for (int i = 0; i < res.size(); ++i) out.push_back(pg_row_to_trust_grant(res[i]));
    return out;
}

}  // namespace

// ------------------------------------------------------------------ records

std::optional<TrustPurpose> trust_purpose_from_text(std::string_view text) noexcept {
    // Exact, case-sensitive match: "Technical" gives nothing.
    if (text == "technical") return TrustPurpose::Technical;
    if (text == "deferral") return TrustPurpose::Deferral;
    if (text == "contribution") return TrustPurpose::Contribution;
    if (text == "service") return TrustPurpose::Service;
    return std::nullopt;
}

// For purpose text read back from the store, where an unknown value means stored data the engine
// cannot read, hence the internal kind.
TrustPurpose stored_purpose(const std::string& text) {
    auto p = trust_purpose_from_text(text);
    if (!p) throw AuditError::internal("unknown purpose: " + text);
    return *p;
}

// Same rule for grant ids read from the store: unparsable text is the internal kind, with the
// parser's message.
Uuid stored_grant_id(std::string_view text) {
    auto u = Uuid::parse(text);
    if (!u.ok()) throw AuditError::internal("decode grant_id: " + u.error());
    return u.value();
}

json::Value trust_grant_payload_value(const TrustGrantPayload& p) {
    // expires_at is present only when the payload has it. The other four members are always set.
    json::Value v = json::Value::object();
    auto& o = v.as_object();
    if (p.expires_at) o.set("expires_at", json::Value(p.expires_at->to_rfc3339()));
    o.set("grantee_key", json::Value(p.grantee_key));
    o.set("purpose", json::Value(std::string(trust_purpose_name(p.purpose))));
    o.set("rationale", json::Value(p.rationale));
    o.set("scope", json::Value(p.scope));
    return v;
}

std::string trust_grant_row_json(const TrustGrantRow& row) {
    std::string out;
    json::Writer w(out);
    write_row(w, row);
    return out;
}

std::string trust_grant_rows_json(const std::vector<TrustGrantRow>& rows) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& r : rows) write_row(w, r);
    w.end_array();
    return out;
}

// The signed tree head is spliced in as already serialized JSON text, not rebuilt member by
// member.
std::string trust_grant_receipt_json(const TrustGrantReceipt& r) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("grant_id").string(r.grant_id.to_string());
    w.key("chain_event_id").i64(r.chain_event_id);
    w.key("chain_event_hash").string(base64_encode(r.chain_event_hash));
    w.key("tenant_id").string(r.tenant_id);
    w.key("tree_size_at_emit").u64(r.tree_size_at_emit);
    w.key("sth").raw(transparency::serialize_signed_tree_head(r.sth));
    w.end_object();
    return out;
}

TrustGrantFilter decode_trust_grant_filter(std::string_view text) { return json::decode<TrustGrantFilter>(text); }

// A registry relationship with domains grants one scope per domain. A direct relationship grants
// the wildcard "*", which lookup_trust_grant matches for any scope. Anything else, including a
// registry without domains, gives no scopes.
std::vector<std::string> trust_row_scopes(std::string_view relationship,
                                          const std::optional<std::vector<std::string>>& domains) {
    if (relationship == "registry" && domains) return *domains;
    if (relationship == "direct") return {"*"};
    return {};
}

// --------------------------------------------------------------- projection

// A failed projection statement: the backend kind when a new attempt of the
// whole append may not meet the failure again (the append then rolls back
// its entry), else the projection's own kind.
static AuditError projection_failure(const std::exception& e, std::string text) {
    if (retryable_failure(e)) return AuditError::backend(std::move(text));
    return AuditError::trust_grant(std::move(text));
}

// Projects one trust-grant entry into the grant table. Self-grants are refused twice: first
// against the actor's raw key, then against the directory key id it resolves to. The write is an
// upsert keyed on (grantee, granter, purpose, scope).
void project_trust_grant(const AuditBackendRef& backend, const AuditEntry& entry, const TrustGrantPayload& payload) {
    // The append has decoded the payload and refused self-grants already;
    // repeat the refusal so the projection never writes such a row.
    if (entry.actor_id == payload.grantee_key)
        throw AuditError::trust_grant("self-grant rejected (granter == grantee)");
    const std::string purpose(trust_purpose_name(payload.purpose));
    // The grant time is the entry's own recorded time, not the time of projection, cut to whole
    // microseconds.
    const Instant granted_at = entry.recorded_at.truncate_to_micros();
    std::optional<Instant> expires_at;
    if (payload.expires_at) expires_at = payload.expires_at->truncate_to_micros();

    // The entry's actor is the granter's public key; the row names the
    // directory key that holds it (the key id itself when that is the key).
    if (backend.pg) {
        // A pool connection is taken only when the append gave none. A pool failure here is the
        // trust_grant kind, not the backend kind PgUse raises.
        std::optional<store::PgClient> own;
        if (!backend.pg_client) {
            try {
                own = backend.pg->pool->get();
            } catch (const std::exception& e) {
                throw store::pool_failure(AuditError::trust_grant(std::string("pool: ") + e.what()), e);
            }
        }
        const store::PgClient& client = backend.pg_client ? *backend.pg_client : *own;
        std::string granter;
        try {
            // The granter is the directory key id holding the actor's key, or the raw actor key
            // when the directory has none.
            granter = pg_directory_key(client, entry.actor_id).value_or(entry.actor_id);
        } catch (const std::exception& e) {
            throw projection_failure(e, "granter lookup: " + pg_text(e));
        }
        // Catches a grantee named by the granter's key id rather than by the public key compared
        // above.
        if (granter == payload.grantee_key) throw AuditError::trust_grant("self-grant rejected (granter == grantee)");
        try {
            // On conflict, a regrant refreshes times, chain link and tenant. It clears any earlier
            // revocation unless the new expiry has already passed at write time. In that case, for
            // example an expiry at 10:00 written at 11:00, the row is marked revoked at NOW() by
            // the granter.
            client.execute(
                "INSERT INTO rozerivir.federation_trust_grants (grantee_key, granter_key, purpose, scope, granted_at, "
                "expires_at, chain_event_id, chain_event_hash, tenant_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                "ON CONFLICT (grantee_key, granter_key, purpose, scope) DO UPDATE SET granted_at = "
                "EXCLUDED.granted_at, expires_at = EXCLUDED.expires_at, chain_event_id = EXCLUDED.chain_event_id, "
                "chain_event_hash = EXCLUDED.chain_event_hash, tenant_id = EXCLUDED.tenant_id, revoked_at = CASE "
                "WHEN EXCLUDED.expires_at IS NOT NULL AND EXCLUDED.expires_at <= NOW() THEN NOW() ELSE NULL END, "
                "revoked_by = CASE WHEN EXCLUDED.expires_at IS NOT NULL AND EXCLUDED.expires_at <= NOW() THEN "
                "EXCLUDED.granter_key ELSE NULL END",
                {payload.grantee_key, granter, purpose, payload.scope, granted_at, expires_at,
                 entry.sequence_number, entry.entry_hash, entry.tenant_id});
        } catch (const std::exception& e) {
            throw projection_failure(e, "UPSERT federation_trust_grants: " + pg_text(e));
        }
        return;
    }
    // Either a SQLite connection or a guard must be given; a guard alone suffices inside the
    // append.
    if (!backend.sqlite && !backend.sqlite_guard)
        throw AuditError::trust_grant("no backend connection for the grant projection");
    // A fresh id for each insert. On conflict the update does not touch grant_id, so an existing
    // grant keeps its id.
    const std::string grant_id = Uuid::random_v4().to_string();
    const std::string granted_text = grant_time_text(granted_at);
    std::optional<std::string> expires_text;
    if (expires_at) expires_text = grant_time_text(*expires_at);
    // Inside the append the connection is already held: take no second guard.
    std::optional<store::SqliteGuard> own;
    if (!backend.sqlite_guard) own.emplace(backend.sqlite);
    const store::SqliteGuard& guard = backend.sqlite_guard ? *backend.sqlite_guard : *own;
    std::string granter;
    try {
        granter = sqlite_directory_key(guard, entry.actor_id).value_or(entry.actor_id);
    } catch (const std::exception& e) {
        throw projection_failure(e, std::string("granter lookup: ") + e.what());
    }
    if (granter == payload.grantee_key) throw AuditError::trust_grant("self-grant rejected (granter == grantee)");
    // Text comparison of two grant_time_text values: an expiry at or before now marks the row
    // revoked by the granter. This holds for a new row and for a regrant alike.
    const std::string now_text = grant_time_text(Instant::now());
    std::optional<std::string> revoked_at, revoked_by;
    if (expires_text && *expires_text <= now_text) {
        revoked_at = now_text;
        revoked_by = granter;
    }
    try {
        // The update copies revoked_at and revoked_by from the new values, so a regrant either
        // clears a revocation or sets a fresh one.
        auto st = guard.prepare(
            "INSERT INTO federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, granted_at, "
            "expires_at, revoked_at, revoked_by, chain_event_id, chain_event_hash, tenant_id) VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (grantee_key, granter_key, purpose, scope) DO UPDATE SET "
            "granted_at = excluded.granted_at, expires_at = excluded.expires_at, chain_event_id = "
            "excluded.chain_event_id, chain_event_hash = excluded.chain_event_hash, tenant_id = excluded.tenant_id, "
            "revoked_at = excluded.revoked_at, revoked_by = excluded.revoked_by");
        st.bind_all(grant_id, payload.grantee_key, granter, purpose, payload.scope, granted_text, expires_text,
                    revoked_at, revoked_by, entry.sequence_number, entry.entry_hash, entry.tenant_id);
        st.execute();
    } catch (const std::exception& e) {
        throw projection_failure(e, std::string("UPSERT federation_trust_grants: ") + e.what());
    }
}

// Registers project_trust_grant as the hook each trust-grant append calls inside its transaction.
void install_trust_grant_projector() { set_trust_grant_projector(&project_trust_grant); }

// ---------------------------------------------------------------- directory

std::optional<std::string> directory_key_id(const GrantStore& s, const std::string& key) {
    // PostgreSQL when the store has it, otherwise the SQLite store. Accepts a key id or a public
    // key and returns the matching key id.
    if (s.pg) {
        const PgUse use(s);
        try {
            return pg_directory_key(use.get(), key);
        } catch (const std::exception& e) {
            throw audit_pg_failure(e, "directory key lookup: " + pg_text(e));
        }
    }
    store::SqliteGuard guard(s.sqlite->connection);
    try {
        return sqlite_directory_key(guard, key);
    } catch (const std::exception& e) {
        throw AuditError::backend(std::string("directory key lookup: ") + e.what());
    }
}

// Unlike directory_key_id, this matches key ids only; a public key passed here finds nothing.
bool directory_has_key_id(const GrantStore& s, const std::string& key_id) {
    if (s.pg) {
        const PgUse use(s);
        try {
            return !use.get().query("SELECT 1 FROM rozerivir.federation_keys WHERE key_id = $1", {key_id}).empty();
        } catch (const std::exception& e) {
            throw audit_pg_failure(e, "directory key lookup: " + pg_text(e));
        }
    }
    store::SqliteGuard guard(s.sqlite->connection);
    try {
        auto st = guard.prepare("SELECT 1 FROM federation_keys WHERE key_id = ?1");
        st.bind(1, key_id);
        return st.step();
    } catch (const std::exception& e) {
        throw AuditError::backend(std::string("directory key lookup: ") + e.what());
    }
}

// For PostgreSQL without a held client, borrows one pool connection and points the session's own
// copy of the store at it. Every operation made through store() then shares that connection.
// SQLite stores and stores that already hold a client are kept unchanged.
GrantSession::GrantSession(const GrantStore& s) : store_(s) {
    if (!s.pg || s.pg_client) return;
    try {
        own_ = s.pg->pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(AuditError::backend(std::string("pool: ") + e.what()), e);
    }
    store_.pg_client = &*own_;
}

// -------------------------------------------------------------------- reads

std::vector<TrustGrantRow> lookup_trust_grant(const GrantStore& s, const std::string& grantee_key,
                                              TrustPurpose purpose, const std::string& scope) {
    // Active grants for the grantee and purpose, in the exact scope or the wildcard "*". Revoked
    // and expired rows are left out. PostgreSQL judges expiry by the server's NOW(), SQLite by the
    // engine clock. Newest first, with grant_id breaking ties.
    const std::string purpose_text(trust_purpose_name(purpose));
    if (s.pg) {
        const std::string sql = "SELECT " + std::string(kColumns) +
                                " FROM rozerivir.federation_trust_grants WHERE grantee_key = $1 AND purpose = $2 AND "
                                "(scope = $3 OR scope = '*') AND revoked_at IS NULL AND (expires_at IS NULL OR "
                                "expires_at > NOW()) ORDER BY granted_at DESC, grant_id";
        return pg_read_rows(s, sql, {grantee_key, purpose_text, scope}, "lookup_trust_grant");
    }
    const std::string now = grant_time_text(Instant::now());
    const std::string sql = "SELECT " + std::string(kColumns) +
                            " FROM federation_trust_grants WHERE grantee_key = ?1 AND purpose = ?2 AND (scope = ?3 OR "
                            "scope = '*') AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?4) ORDER BY "
                            "granted_at DESC, grant_id";
    return sqlite_read_rows(*s.sqlite, sql, "lookup_trust_grant",
                            [&](store::SqliteStatement& st) { st.bind_all(grantee_key, purpose_text, scope, now); });
}

// Builds the WHERE clause from the filter's set members, numbering placeholders by position. For
// example, grantee_key and purpose on PostgreSQL give "grantee_key = $1 AND purpose = $2", with
// the values in the same order. An empty filter without the include flags keeps only active
// grants.
std::vector<TrustGrantRow> list_trust_grants(const GrantStore& s, const TrustGrantFilter& f) {
    const bool pg = static_cast<bool>(s.pg);
    const std::string mark = pg ? "$" : "?";
    std::vector<std::string> conds;
    std::vector<std::string> values;
    auto add = [&](const std::string& column_op, std::string value) {
        values.push_back(std::move(value));
        conds.push_back(column_op + mark + std::to_string(values.size()));
    };
    if (f.grantee_key) add("grantee_key = ", *f.grantee_key);
    if (f.granter_key) add("granter_key = ", *f.granter_key);
    if (f.purpose) add("purpose = ", std::string(trust_purpose_name(*f.purpose)));
    if (f.scope_prefix) {
        // SQLite's own LIKE ends pattern and text at U+0000; orvan_like
        // matches as it does over the whole of both.
        values.push_back(*f.scope_prefix + "%");
        const std::string n = mark + std::to_string(values.size());
        conds.push_back(pg ? "scope LIKE " + n : std::string(store::kSqliteLike) + "(" + n + ", scope)");
    }
    if (!f.include_revoked) conds.push_back("revoked_at IS NULL");
    const std::string now = grant_time_text(Instant::now());
    if (!f.include_expired) {
        if (pg) {
            conds.push_back("(expires_at IS NULL OR expires_at > NOW())");
        } else {
            // SQLite has no server clock in this query, so "now" is bound as one more numbered
            // value.
            values.push_back(now);
            conds.push_back("(expires_at IS NULL OR expires_at > ?" + std::to_string(values.size()) + ")");
        }
    }
    std::string sql = "SELECT " + std::string(kColumns) +
                      (pg ? " FROM rozerivir.federation_trust_grants" : " FROM federation_trust_grants");
    // No conditions at all, with both include flags set and nothing else, leave the query without
    // a WHERE clause.
    for (std::size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
    sql += " ORDER BY granted_at DESC, grant_id";
    if (pg) {
        // Every value is bound as text, in the order add pushed it.
        std::vector<store::PgParam> params(values.begin(), values.end());
        return pg_read_rows(s, sql, params, "list_trust_grants");
    }
    return sqlite_read_rows(*s.sqlite, sql, "list_trust_grants", [&](store::SqliteStatement& st) {
        for (std::size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
    });
}

std::optional<TrustGrantRow> get_trust_grant(const GrantStore& s, const Uuid& grant_id) {
    const std::string id = grant_id.to_string();
    if (s.pg) {
        const std::string sql =
            "SELECT " + std::string(kColumns) + " FROM rozerivir.federation_trust_grants WHERE grant_id = $1";
        // The id is sent as a typed parameter rather than plain text.
        auto rows = pg_read_rows(s, sql, {store::PgParam::typed(id, 2950)}, "get_trust_grant");
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    }
    const std::string sql = "SELECT " + std::string(kColumns) + " FROM federation_trust_grants WHERE grant_id = ?1";
    store::SqliteGuard guard(s.sqlite->connection);
    std::optional<store::SqliteStatement> st;
    try {
        st.emplace(guard.prepare(sql));
    } catch (const std::exception& e) {
        throw AuditError::backend(std::string("prepare get_trust_grant: ") + e.what());
    }
    // Bind, step and decode share one handler, so a stored grant id or purpose the decoder refuses
    // stays the internal kind.
    try {
        st->bind(1, id);
        if (!st->step()) return std::nullopt;
        return sqlite_row_to_trust_grant(st->row());
    } catch (const std::exception& e) {
        throw row_failure(e, "query get_trust_grant: ");
    }
}

// ---------------------------------------------------------- tree head, proofs

namespace {

// The id of a tenant whose log is read: an empty id names no log, and one
// holding U+0000 is refused on PostgreSQL, whose text cannot hold it, as
// every other statement's binder refuses it (SQLite keeps such a tenant's
// log and finds it again).
void check_log_tenant(const GrantStore& s, const std::string& tenant_id) {
    if (tenant_id.empty()) throw AuditError::invalid_argument("tenant_id must be non-empty");
    if (s.pg && tenant_id.find('\0') != std::string::npos)
        throw AuditError::invalid_argument("tenant_id holds U+0000, which PostgreSQL text cannot hold");
}

}  // namespace

std::optional<transparency::SignedTreeHead> current_sth(const GrantStore& s, const std::string& tenant_id) {
    // Returns what the tenant's Merkle store reports as its latest head, nothing when none is
    // stored. Transparency errors become the merkle kind.
    check_log_tenant(s, tenant_id);
    auto st = merkle_store(s, tenant_id);
    try {
        return st->latest_sth();
    } catch (const transparency::TransparencyError& e) {
        throw AuditError::merkle("latest_sth: " + e.display());
    }
}

transparency::InclusionProof inclusion_proof(const GrantStore& s, const std::string& tenant_id,
                                             std::int64_t chain_event_id, std::optional<std::uint64_t> tree_size) {
    check_log_tenant(s, tenant_id);
    std::optional<std::int64_t> index;
    if (s.pg) {
        const PgUse use(s);
        const store::PgClient& client = use.get();
        store::PgResult res;
        try {
            res = client.query("SELECT leaf_index FROM rozerivir.merkle_leaves WHERE tenant_id = $1 AND chain_event_id = $2",
                               {tenant_id, chain_event_id});
        } catch (const std::exception& e) {
            throw audit_pg_failure(e, "inclusion_proof leaf_index lookup: " + pg_text(e));
        }
        // A chain event must map to a single leaf; two rows would make the proven index ambiguous.
        if (res.size() > 1) throw AuditError::backend("inclusion_proof leaf_index lookup: more than one row");
        if (!res.empty()) index = pg_col<std::int64_t>(res[0], "leaf_index");
    } else {
        store::SqliteGuard guard(s.sqlite->connection);
        try {
            auto st = guard.prepare("SELECT leaf_index FROM merkle_leaves WHERE tenant_id = ?1 AND chain_event_id = ?2");
            st.bind_all(tenant_id, chain_event_id);
            if (st.step()) index = st.row().get<std::int64_t>(0);
        } catch (const std::exception& e) {
            throw AuditError::backend(std::string("leaf_index lookup: ") + e.what());
        }
    }
    if (!index)
        throw AuditError::not_found("no merkle_leaves row for tenant=" + tenant_id +
                                    " chain_event_id=" + std::to_string(chain_event_id));
    if (*index < 0) throw AuditError::backend("leaf_index negative");
    // The log is rebuilt for this call from the tenant's derived log id and a store on the same
    // backend.
    transparency::TransparencyLog log{transparency::log_id_for_tenant(tenant_id), merkle_store(s, tenant_id)};
    try {
        return log.inclusion_proof(static_cast<std::uint64_t>(*index), tree_size);
    } catch (const transparency::TransparencyError& e) {
        throw AuditError::merkle("inclusion_proof: " + e.display());
    }
}

// The leaf's stored canonical bytes, or nothing when the chain event has no leaf.
std::optional<Bytes> leaf_canonical_bytes(const GrantStore& s, const std::string& tenant_id,
                                          std::int64_t chain_event_id) {
    check_log_tenant(s, tenant_id);
    if (s.pg) {
        const PgUse use(s);
        const store::PgClient& client = use.get();
        store::PgResult res;
        try {
            res = client.query(
                "SELECT canonical_bytes FROM rozerivir.merkle_leaves WHERE tenant_id = $1 AND chain_event_id = $2",
                {tenant_id, chain_event_id});
        } catch (const std::exception& e) {
            throw audit_pg_failure(e, "leaf_canonical_bytes: " + pg_text(e));
        }
        if (res.empty()) return std::nullopt;
        return pg_col<Bytes>(res[0], "canonical_bytes");
    }
    store::SqliteGuard guard(s.sqlite->connection);
    try {
        auto st = guard.prepare("SELECT canonical_bytes FROM merkle_leaves WHERE tenant_id = ?1 AND chain_event_id = ?2");
        st.bind_all(tenant_id, chain_event_id);
        if (!st.step()) return std::nullopt;
        return st.row().get<Bytes>(0);
    } catch (const std::exception& e) {
        throw AuditError::backend(std::string("leaf_canonical_bytes: ") + e.what());
    }
}

transparency::ConsistencyProof consistency_proof(const GrantStore& s, const std::string& tenant_id,
                                                 std::uint64_t old_size, std::uint64_t new_size) {
    check_log_tenant(s, tenant_id);
    // Errors from the log, for example sizes it cannot relate, become the merkle kind.
    transparency::TransparencyLog log{transparency::log_id_for_tenant(tenant_id), merkle_store(s, tenant_id)};
    try {
        return log.consistency_proof(old_size, new_size);
    } catch (const transparency::TransparencyError& e) {
        throw AuditError::merkle("consistency_proof: " + e.display());
    }
}

// Writes the proof bundle: the leaf bytes as base64, the path with each sibling as an [is_right,
// hash bytes] pair, and the tree head with its witness signatures. Hashes are written as byte
// arrays, not as base64.
std::string trust_grant_inclusion_proof_json(const transparency::SignedTreeHead& sth,
                                             const transparency::InclusionProof& proof, const Bytes& leaf_bytes) {
    json::Array siblings;
    for (const auto& step : proof.siblings) siblings.push_back(json::Value::array({json::Value(step.is_right), hash_value(step.hash)}));
    json::Value merkle = json::Value::object();
    merkle.as_object().set("entry_index", json::Value::from_u64(proof.entry_index));
    merkle.as_object().set("leaf_hash", hash_value(proof.leaf_hash));
    merkle.as_object().set("root", hash_value(proof.root));
    merkle.as_object().set("siblings", json::Value(std::move(siblings)));

    json::Array witnesses;
    for (const auto& w : sth.witness_signatures) {
        json::Value o = json::Value::object();
        o.as_object().set("signature", to_json_value(w.signature));
        o.as_object().set("witness_id", json::Value(w.witness_id));
        witnesses.push_back(std::move(o));
    }
    json::Value head = json::Value::object();
    head.as_object().set("log_id", json::Value(sth.log_id));
    head.as_object().set("root_hash", hash_value(sth.root_hash));
    head.as_object().set("signature", to_json_value(sth.signature));
    head.as_object().set("timestamp", json::Value(sth.timestamp.to_rfc3339()));
    head.as_object().set("tree_size", json::Value::from_u64(sth.tree_size));
    head.as_object().set("witness_signatures", json::Value(std::move(witnesses)));

    json::Value bundle = json::Value::object();
    bundle.as_object().set("leaf_canonical_bytes", json::Value(base64_encode(leaf_bytes)));
    bundle.as_object().set("merkle_proof", std::move(merkle));
    bundle.as_object().set("sth", std::move(head));
    std::string out;
    json::Writer w(out);
    w.value(bundle);
    return out;
}

// One session covers every read, so on PostgreSQL the grant, head, proof and leaf all come through
// one connection. Each AuditError becomes a FederationReadError; a missing grant, head or leaf is
// not_found.
std::string trust_grant_inclusion_proof(const GrantStore& store, const Uuid& grant_id) {
    std::optional<GrantSession> session;
    try {
        session.emplace(store);
    } catch (const AuditError& e) {
        throw FederationReadError::audit(e);
    }
    const GrantStore& s = session->store();
    std::optional<TrustGrantRow> row;
    try {
        row = get_trust_grant(s, grant_id);
    } catch (const AuditError& e) {
        throw FederationReadError::audit(e);
    }
    if (!row) throw FederationReadError::not_found("grant " + grant_id.to_string());
    std::optional<transparency::SignedTreeHead> sth;
    transparency::InclusionProof proof;
    std::optional<Bytes> bytes;
    try {
        sth = current_sth(s, row->tenant_id);
        if (!sth) throw FederationReadError::not_found("STH for tenant " + row->tenant_id);
        // Proved in the tree the returned head signs, so its path leads to
        // that head's root.
        proof = inclusion_proof(s, row->tenant_id, row->chain_event_id, sth->tree_size);
        // The leaf bytes are read after the proof, so a leaf index that exists implies these bytes
        // are normally found as well.
        bytes = leaf_canonical_bytes(s, row->tenant_id, row->chain_event_id);
    } catch (const AuditError& e) {
        throw FederationReadError::audit(e);
    }
    if (!bytes)
        throw FederationReadError::not_found("merkle leaf for tenant=" + row->tenant_id +
                                             " chain_event_id=" + std::to_string(row->chain_event_id));
    return trust_grant_inclusion_proof_json(*sth, proof, *bytes);
}

}  // namespace orvan::audit
