#include "audit/audit_store.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "audit/merkle_store.hpp"
#include "core/codec.hpp"
#include "core/json_numbers.hpp"
#include "core/key_text.hpp"
#include "core/events.hpp"
#include "core/never_destroyed.hpp"
#include "core/signed_fields.hpp"
#include "signing/local_signer.hpp"
#include "store/pg_decode.hpp"
#include "transparency/log.hpp"

namespace orvan::audit {

namespace {

constexpr std::string_view kPgTarget = "orvan_persist::audit::postgres";
constexpr std::string_view kSqliteTarget = "orvan_persist::audit::sqlite";

// The installed trust-grant projector. Function-local so that an installer
// running from another file's static initialiser finds it constructed.
struct ProjectorSlot {
    std::shared_mutex mutex;
    TrustGrantProjector projector;
};

ProjectorSlot& projector_slot() {
    static NeverDestroyed<ProjectorSlot> slot;
    return *slot;
}

TrustGrantProjector current_projector() {
    ProjectorSlot& slot = projector_slot();
    std::shared_lock lock(slot.mutex);
    return slot.projector;
}

bool all_zero(const Bytes& b) {
    for (auto x : b)
        if (x) return false;
    return true;
}

// The sequence number after a tenant's tail. A chain that ends at the
// largest number the column holds takes no further entry.
std::int64_t sequence_after(std::int64_t tail, const std::string& tenant_id) {
    if (tail == std::numeric_limits<std::int64_t>::max())
        throw AuditError::invalid_argument("the chain of tenant " + tenant_id + " ends at sequence " +
                                           std::to_string(tail) + ", the largest a sequence number can hold");
    return tail + 1;
}

// Chain rules against the tail read inside the chain transaction.
void apply_chain_rules(const AuditEntry& e, const std::optional<std::pair<std::int64_t, Bytes>>& tail,
                       std::string_view target) {
    if (!tail) {
        if (e.sequence_number != 1)
            throw AuditError::chain_integrity("first entry for tenant " + e.tenant_id +
                                              " must have sequence_number=1, got " + std::to_string(e.sequence_number));
        if (!all_zero(e.prev_hash))
            events::info(target, "audit chain bridge entry — non-zero prev_hash on sequence_number=1",
                         {{"tenant_id", e.tenant_id}, {"prev_hash_hex", hex_encode(e.prev_hash)}});
        return;
    }
    const std::int64_t expected = sequence_after(tail->first, e.tenant_id);
    if (e.sequence_number != expected)
        throw AuditError::chain_integrity("sequence gap: expected " + std::to_string(expected) + " but got " +
                                          std::to_string(e.sequence_number));
    if (e.prev_hash != tail->second)
        throw AuditError::chain_integrity("prev_hash mismatch at sequence " + std::to_string(e.sequence_number) +
                                          " for tenant " + e.tenant_id);
}

// Mirrors the entry into the tenant's Merkle log: `append` stores the leaf,
// the subtrees it completes and the head signed over the grown tree inside
// the chain transaction. Returns that head.
template <class Append>
transparency::SignedTreeHead merkle_hook(const std::shared_ptr<LocalSigner>& signer, const AuditEntry& entry,
                                         Append&& append) {
    const std::string log_id = transparency::log_id_for_tenant(entry.tenant_id);
    const transparency::AuditLeaf leaf{entry, entry.sequence_number};
    const transparency::HeadSigner sign = [&signer](std::span<const std::uint8_t> msg) {
        try {
            return signer->sign_hybrid(msg);
        } catch (const std::exception& e) {
            throw AuditError::merkle(std::string("sign_hybrid: ") + e.what());
        }
    };
    try {
        return append(leaf, log_id, sign);
    } catch (const transparency::TransparencyError& e) {
        if (e.retryable()) throw AuditError::backend("append: " + e.display());
        throw AuditError::merkle("append: " + e.display());
    }
}

// A head needs both halves of the local identity; without its post-quantum
// key the append is refused before anything is written, so no entry is
// stored whose head could never be signed. The refusal is not of the merkle
// kind, which marks an entry committed without its head: the caller mends
// the engine's keys and sends the same entry again.
void require_head_signer(const std::shared_ptr<LocalSigner>& signer) {
    if (signer && !signer->pqc_signer())
        throw AuditError::invalid_argument(LocalSignerError::pqc_not_configured().text() +
                                           ": tree heads cannot be signed, nothing was stored");
}

// Payload decoding, the self-grant refusal and the projector.
void trust_grant_projection(const AuditBackendRef& backend, const AuditEntry& entry) {
    if (entry.subject_kind != "trust_grant") return;
    TrustGrantPayload payload;
    try {
        payload = trust_grant_payload_from_value(entry.payload);
    } catch (const json::DecodeError& e) {
        throw AuditError::trust_grant("payload deserialize: " + e.display());
    }
    if (entry.actor_id == payload.grantee_key) throw AuditError::trust_grant("self-grant rejected (granter == grantee)");
    TrustGrantProjector projector = current_projector();
    if (!projector) throw AuditError::not_implemented("trust_grant projection (grant table not available)");
    projector(backend, entry, payload);
}

// A trust-grant entry needs the grant table's projection after its commit;
// without one installed it is refused before anything is written, so no
// entry is stored whose projection could never follow.
void require_projection_for(const AuditEntry& entry) {
    if (entry.subject_kind == "trust_grant" && !current_projector())
        throw AuditError::not_implemented("trust_grant projection (grant table not available)");
}

std::string pg_detail(const std::exception& e) {
    if (const auto* pe = dynamic_cast<const store::PgError*>(&e)) return pe->from_server() ? pe->primary() : pe->what();
    return e.what();
}

// The steps that follow the chain row inside its transaction: the leaf with
// its subtrees and head, then the grant projection, each behind a savepoint.
// A step that fails is undone back to its savepoint (nothing of it stays, the
// entry does) and its error is handed back for the caller to raise once the
// entry is committed; a failed Merkle step skips the projection. A step that
// fails in a way a new attempt may not meet again (the backend kind, see
// retryable_failure: a deadlock, a full disk, a lost connection, a busy
// database) is raised at once instead,
// so the whole transaction is rolled back and the caller's retry stores entry,
// leaf, head and projection together. When even the savepoint or the return
// to it fails, the transaction is lost: that is raised at once, as `lost`
// words it, and nothing is stored. `head` receives the head stored with the
// leaf.
//   exec(sql)                      one statement on the append's connection
//   lost(error, rolling_back, name) the error for a lost transaction
//   append(leaf, log_id, sign)     the leaf, subtrees and head on that connection
template <class Exec, class Lost, class Append>
std::exception_ptr append_steps(Exec&& exec, Lost&& lost, Append&& append, const std::shared_ptr<LocalSigner>& signer,
                                const AuditEntry& entry, const AuditBackendRef& backend,
                                std::optional<transparency::SignedTreeHead>& head) {
    const auto step = [&](std::string_view name, auto&& body) -> std::exception_ptr {
        try {
            exec("SAVEPOINT " + std::string(name));
        } catch (const std::exception& e) {
            throw lost(e, false, name);
        }
        try {
            body();
            return nullptr;
        } catch (const std::exception& failed) {
            if (const auto* a = dynamic_cast<const AuditError*>(&failed); a && a->kind() == AuditError::Kind::Backend)
                throw;
            std::exception_ptr failure = std::current_exception();
            try {
                exec("ROLLBACK TO SAVEPOINT " + std::string(name));
            } catch (const std::exception& e) {
                throw lost(e, true, name);
            }
            return failure;
        }
    };
    std::exception_ptr failure;
    if (signer) failure = step("merkle_append", [&] { head = merkle_hook(signer, entry, append); });
    if (!failure && entry.subject_kind == "trust_grant")
        failure = step("grant_projection", [&] { trust_grant_projection(backend, entry); });
    return failure;
}

}  // namespace

void set_trust_grant_projector(TrustGrantProjector projector) {
    ProjectorSlot& slot = projector_slot();
    std::unique_lock lock(slot.mutex);
    slot.projector = std::move(projector);
}

AuditError map_audit_pg_error(const std::exception& error, std::string_view context) {
    const std::string detail = pg_detail(error);
    const auto* pe = dynamic_cast<const store::PgError*>(&error);
    const std::string code = pe ? pe->sqlstate() : std::string();
    if (code == "23505") return AuditError::conflict(std::string(context) + ": " + detail);
    if (code == "23514") return AuditError::invalid_argument(std::string(context) + " CHECK: " + detail);
    return audit_pg_failure(error, std::string(context) + ": " + detail);
}

AuditError audit_pg_failure(const std::exception& error, std::string text) {
    if (const auto* pe = dynamic_cast<const store::PgError*>(&error)) return store::pg_failure<AuditError>(*pe, std::move(text));
    return AuditError::backend(std::move(text));
}

bool retryable_failure(const std::exception& error) noexcept {
    if (const auto* pe = dynamic_cast<const store::PgError*>(&error)) {
        if (pe->permanent() || pe->refused_before_sending()) return false;
        const std::string& code = pe->sqlstate();
        // libpq's own failures carry no SQLSTATE: the connection was lost.
        if (code.empty()) return true;
        const std::string_view cls = std::string_view(code).substr(0, 2);
        return cls == "08" || cls == "53" || code == "40001" || code == "40P01" || code == "55P03" ||
               code == "57014" || code == "57P01" || code == "57P02" || code == "57P03";
    }
    if (const auto* se = dynamic_cast<const store::SqliteError*>(&error)) {
        if (se->permanent()) return false;
        const int primary = se->code() & 0xff;
        return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_FULL ||
               primary == SQLITE_NOMEM || primary == SQLITE_IOERR;
    }
    return false;
}

AuditError map_audit_sqlite_error(const std::exception& error, std::string_view context) {
    const auto* se = dynamic_cast<const store::SqliteError*>(&error);
    if (se && (se->code() & 0xff) == SQLITE_CONSTRAINT)
        return AuditError::conflict(std::string(context) + ": " + error.what());
    if (se) return store::sqlite_failure<AuditError>(*se, std::string(context) + ": " + error.what());
    return AuditError::backend(std::string(context) + ": " + error.what());
}

Instant parse_audit_sqlite_timestamp(std::string_view text) {
    TimeParseResult r = text.find('T') != std::string_view::npos ? parse_rfc3339_relaxed(text) : [&] {
        std::string s(text);
        if (auto sp = s.find(' '); sp != std::string::npos) s[sp] = 'T';
        s += "+00:00";
        return parse_rfc3339_relaxed(s);
    }();
    if (!r.ok()) throw AuditError::backend("datetime parse: " + r.message() + " (raw=" + std::string(text) + ")");
    return r.value();
}

void validate_entry(const AuditEntry& e) {
    if (e.sequence_number < 1) throw AuditError::invalid_argument("sequence_number must be >= 1");
    if (e.tenant_id.empty()) throw AuditError::invalid_argument("tenant_id must be non-empty");
    check_key_text<AuditError>("tenant_id", e.tenant_id);
    check_key_text<AuditError>("actor_id", e.actor_id);
    check_key_text<AuditError>("action_type", e.action_type);
    check_key_text<AuditError>("subject_kind", e.subject_kind);
    check_key_text<AuditError>("subject_id", e.subject_id);
    if (e.subject_kind == "trust_grant") {
        // The projection keys the grant table by the payload's grantee and
        // scope: refuse them here, before the entry is stored without its row.
        // A payload that does not decode is the projection's to report.
        try {
            const TrustGrantPayload payload = trust_grant_payload_from_value(e.payload);
            check_key_text<AuditError>("payload grantee_key", payload.grantee_key, kMaxKeyIdBytes);
            check_key_text<AuditError>("payload scope", payload.scope, kMaxScopeBytes);
        } catch (const json::DecodeError&) {
        }
    }
    if (e.prev_hash.size() != 32)
        throw AuditError::invalid_argument("prev_hash must be 32 bytes, got " + std::to_string(e.prev_hash.size()));
    if (e.entry_hash.size() != 32)
        throw AuditError::invalid_argument("entry_hash must be 32 bytes, got " + std::to_string(e.entry_hash.size()));
    const auto computed = compute_entry_hash(e);
    if (!std::equal(computed.begin(), computed.end(), e.entry_hash.begin())) {
        // Hashed over another spelling of its time than the one it is
        // stored, listed and chained in: told as such, not as a broken chain.
        if (e.recorded_at.sent_otherwise()) {
            const auto as_sent = compute_entry_hash_time_as_sent(e);
            if (std::equal(as_sent.begin(), as_sent.end(), e.entry_hash.begin()))
                refuse_signed_time_spelling<AuditError>("recorded_at", e.recorded_at, true);
        }
        throw AuditError::chain_integrity(
            "entry_hash mismatch: caller-claimed differs from canonical-bytes derivation");
    }
    verify_entry_signature(e);
    auto u = Uuid::parse(e.entry_id);
    if (!u.ok()) throw AuditError::invalid_argument("entry_id parse: " + u.error());
    // What is stored must reproduce the signed bytes when read back: the
    // signature covers the id's text, and both backends keep an entry id as
    // the one text of its UUID.
    check_whole_micros<AuditError>("recorded_at", e.recorded_at);
    check_uuid_text_as_stored<AuditError>("entry_id", e.entry_id, u.value());
    json::check_stored_numbers<AuditError>("payload", e.payload);
}

// ------------------------------------------------------------- PostgreSQL

namespace {

// The append on one connection and in one transaction: the chain row, then
// (each behind its own savepoint) the leaf with its subtrees and head, then
// the grant projection; no further pooled connection is taken. The tail row
// lock comes first, the log's append lock second. A failed Merkle step or
// projection leaves the entry committed and is raised after the commit,
// unless a retry may mend it: then nothing of the entry is committed.
void record_validated(const store::PgStore& pg, const store::PgClient& client, const AuditEntry& entry,
                      const std::shared_ptr<LocalSigner>& signer, const BeforeCommit& before_commit) {
    {
        std::optional<store::PgTransaction> tx;
        try {
            tx.emplace(client);
        } catch (const std::exception& e) {
            throw AuditError::backend(std::string("begin tx: ") + e.what());
        }
        store::PgResult res;
        try {
            res = client.query(
                "SELECT sequence_number, entry_hash FROM rozerivir.audit_log WHERE tenant_id = $1 ORDER BY "
                "sequence_number DESC LIMIT 1 FOR UPDATE",
                {entry.tenant_id});
        } catch (const std::exception& e) {
            throw map_audit_pg_error(e, "record_entry tail read");
        }
        std::optional<std::pair<std::int64_t, Bytes>> tail;
        if (!res.empty()) {
            std::int64_t seq;
            Bytes hash;
            try {
                seq = store::pg_read_column<std::int64_t>(res[0], "sequence_number");
            } catch (const std::exception& e) {
                throw AuditError::backend(std::string("decode prev seq: ") + e.what());
            }
            try {
                hash = store::pg_read_column<Bytes>(res[0], "entry_hash");
            } catch (const std::exception& e) {
                throw AuditError::backend(std::string("decode prev hash: ") + e.what());
            }
            tail.emplace(seq, std::move(hash));
        }
        apply_chain_rules(entry, tail, kPgTarget);
        const std::string payload_text = payload_json_bytes(entry.payload);
        try {
            client.execute(
                "INSERT INTO rozerivir.audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, "
                "subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
                "signature_verified, persist_row_hash, payload_text) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
                "$10, $11, $12, $13, TRUE, $14, $15)",
                {store::PgParam::typed(entry.entry_id, 2950), entry.sequence_number, entry.tenant_id, entry.actor_id,
                 entry.action_type, entry.subject_kind, entry.subject_id, store::PgParam::jsonb(payload_text),
                 entry.prev_hash, entry.entry_hash, entry.recorded_at.truncate_to_micros(), entry.signature,
                 entry.actor_id, entry.signature,
                 // The signed text, where jsonb would give another back.
                 store::PgParam(json::jsonb_kept_text(entry.payload, payload_text))});
        } catch (const std::exception& e) {
            throw map_audit_pg_error(e, "record_entry insert");
        }
        std::optional<transparency::SignedTreeHead> head;
        const AuditBackendRef backend{&pg, &client, nullptr};
        const std::exception_ptr failure = append_steps(
            [&](const std::string& sql) { client.batch_execute(sql); },
            [](const std::exception& e, bool rolling_back, std::string_view name) {
                return audit_pg_failure(e, std::string(rolling_back ? "rollback to savepoint " : "savepoint ") +
                                               std::string(name) + ": " + pg_detail(e));
            },
            [&](const auto& leaf, const auto& log_id, const auto& sign) {
                return append_signed_in_transaction(client, entry.tenant_id, leaf, log_id, sign);
            },
            signer, entry, backend, head);
        if (!failure && before_commit) before_commit(backend, head);
        try {
            tx->commit();
        } catch (const std::exception& e) {
            throw AuditError::backend(std::string("commit: ") + e.what());
        }
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace

void record_entry(const store::PgStore& pg, const store::PgClient& client, const AuditEntry& entry,
                  const BeforeCommit& before_commit) {
    validate_entry(entry);
    require_projection_for(entry);
    const auto signer = pg.local_signer.get();
    require_head_signer(signer);
    record_validated(pg, client, entry, signer, before_commit);
}

void record_entry(const store::PgStore& pg, const AuditEntry& entry) {
    validate_entry(entry);
    require_projection_for(entry);
    const auto signer = pg.local_signer.get();
    require_head_signer(signer);
    store::PgClient client;
    try {
        client = pg.pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(AuditError::backend(std::string("pool: ") + e.what()), e);
    }
    record_validated(pg, client, entry, signer, {});
}

ChainPosition next_chain_position(const store::PgStore& pg, const std::string& tenant_id) {
    store::PgClient client;
    try {
        client = pg.pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(AuditError::backend(std::string("pool: ") + e.what()), e);
    }
    return next_chain_position(pg, client, tenant_id);
}

ChainPosition next_chain_position(const store::PgStore&, const store::PgClient& client, const std::string& tenant_id) {
    store::PgResult res;
    try {
        res = client.query(
            "SELECT sequence_number, entry_hash FROM rozerivir.audit_log WHERE tenant_id = $1 ORDER BY "
            "sequence_number DESC LIMIT 1",
            {tenant_id});
    } catch (const std::exception& e) {
        throw map_audit_pg_error(e, "next_chain_position tail probe");
    }
    ChainPosition pos{1, {}};
    if (res.empty()) return pos;
    std::int64_t seq;
    Bytes hash;
    try {
        seq = store::pg_read_column<std::int64_t>(res[0], "sequence_number");
    } catch (const std::exception& e) {
        throw AuditError::backend(std::string("decode prev seq: ") + e.what());
    }
    try {
        hash = store::pg_read_column<Bytes>(res[0], "entry_hash");
    } catch (const std::exception& e) {
        throw AuditError::backend(std::string("decode prev hash: ") + e.what());
    }
    if (hash.size() != 32)
        throw AuditError::backend("entry_hash column expected 32 bytes, got " + std::to_string(hash.size()));
    pos.first = sequence_after(seq, tenant_id);
    std::copy(hash.begin(), hash.end(), pos.second.begin());
    return pos;
}

// ----------------------------------------------------------------- SQLite

namespace {

std::optional<std::pair<std::int64_t, Bytes>> sqlite_tail(const store::SqliteGuard& guard, const std::string& tenant,
                                                          std::string_view context) {
    try {
        auto st = guard.prepare(
            "SELECT sequence_number, entry_hash FROM rozerivir_audit_log WHERE tenant_id = ?1 ORDER BY "
            "sequence_number DESC LIMIT 1");
        st.bind(1, tenant);
        if (!st.step()) return std::nullopt;
        auto row = st.row();
        return std::make_pair(row.get<std::int64_t>(0), row.get<Bytes>(1));
    } catch (const std::exception& e) {
        throw map_audit_sqlite_error(e, context);
    }
}

}  // namespace

void record_entry(const SqliteAuditStore& sq, const AuditEntry& entry, const BeforeCommit& before_commit) {
    validate_entry(entry);
    require_projection_for(entry);
    const auto signer = sq.merkle_signer.get();
    require_head_signer(signer);
    const std::string payload_text = payload_json_bytes(entry.payload);
    const std::string recorded_text = entry.recorded_at.to_rfc3339_micros();
    {
        store::SqliteGuard guard(sq.connection);
        try {
            guard.exec("BEGIN IMMEDIATE");
        } catch (const std::exception& e) {
            throw map_audit_sqlite_error(e, "audit record begin tx");
        }
        struct RollbackOnExit {
            sqlite3* db;
            ~RollbackOnExit() {
                if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
        } rollback{guard.db()};
        const auto tail = sqlite_tail(guard, entry.tenant_id, "audit record tail read");
        apply_chain_rules(entry, tail, kSqliteTarget);
        try {
            auto st = guard.prepare(
                "INSERT INTO rozerivir_audit_log (entry_id, sequence_number, tenant_id, actor_id, action_type, "
                "subject_kind, subject_id, payload, prev_hash, entry_hash, recorded_at, signature, signing_key_id, "
                "signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                "?13, 1, ?14)");
            st.bind_all(entry.entry_id, entry.sequence_number, entry.tenant_id, entry.actor_id, entry.action_type,
                        entry.subject_kind, entry.subject_id, payload_text, entry.prev_hash, entry.entry_hash,
                        recorded_text, entry.signature, entry.actor_id, entry.signature);
            st.execute();
        } catch (const std::exception& e) {
            throw map_audit_sqlite_error(e, "audit record insert");
        }
        // The leaf with its head and the grant projection join the chain
        // transaction, each behind its own savepoint, on this connection.
        std::optional<transparency::SignedTreeHead> head;
        const AuditBackendRef backend{nullptr, nullptr, sq.connection, &guard};
        const std::exception_ptr failure = append_steps(
            [&](const std::string& sql) { guard.exec(sql); },
            [](const std::exception& e, bool rolling_back, std::string_view name) {
                return map_audit_sqlite_error(
                    e, std::string(rolling_back ? "audit record rollback to " : "audit record savepoint ") +
                           std::string(name));
            },
            [&](const auto& leaf, const auto& log_id, const auto& sign) {
                return append_signed_in_transaction(guard, entry.tenant_id, leaf, log_id, sign);
            },
            signer, entry, backend, head);
        if (!failure && before_commit) before_commit(backend, head);
        try {
            guard.exec("COMMIT");
        } catch (const std::exception& e) {
            throw map_audit_sqlite_error(e, "audit record commit");
        }
        if (failure) std::rethrow_exception(failure);
    }
}

ChainPosition next_chain_position(const SqliteAuditStore& sq, const std::string& tenant_id) {
    store::SqliteGuard guard(sq.connection);
    const auto tail = sqlite_tail(guard, tenant_id, "next_chain_position tail probe");
    ChainPosition pos{1, {}};
    if (!tail) return pos;
    if (tail->second.size() != 32)
        throw AuditError::backend("entry_hash column expected 32 bytes, got " + std::to_string(tail->second.size()));
    pos.first = sequence_after(tail->first, tenant_id);
    std::copy(tail->second.begin(), tail->second.end(), pos.second.begin());
    return pos;
}

}  // namespace orvan::audit
