#include "audit/merkle_store.hpp"

#include <climits>

#include "core/codec.hpp"
#include "store/pg_decode.hpp"
#include "store/sqlite_row.hpp"

namespace orvan::audit {

using transparency::AuditLeaf;
using transparency::Hash;
using transparency::SignedTreeHead;
using transparency::TransparencyError;
using transparency::pg_store_error;
using transparency::sqlite_store_error;

namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(INT64_MAX);

struct PreparedLeaf {
    Bytes canonical;
    Hash hash;
    Bytes serialized;
};

template <class ErrFn>
PreparedLeaf prepare_leaf(const AuditLeaf& leaf, ErrFn store_error) {
    PreparedLeaf p;
    p.canonical = transparency::audit_leaf_canonical_bytes(leaf);
    p.hash = transparency::merkle_leaf_hash(p.canonical);
    try {
        p.serialized = transparency::serialize_audit_leaf(leaf);
    } catch (const std::exception& e) {
        throw store_error("leaf serialize", e.what());
    }
    return p;
}

Hash to_hash32(const Bytes& b, std::string_view column) {
    if (b.size() != 32)
        throw TransparencyError::storage(std::string(column) + " column expected 32 bytes, got " + std::to_string(b.size()));
    Hash h;
    std::copy(b.begin(), b.end(), h.begin());
    return h;
}

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

template <class T>
T pg_col(const store::PgRow& row, const char* name, std::string_view step) {
    try {
        return store::pg_read_column<T>(row, name);
    } catch (const std::exception& e) {
        throw pg_store_error(step, e.what());
    }
}

}  // namespace

// ------------------------------------------------------------- PostgreSQL

store::PgClient PgMerkleStore::client() {
    try {
        return pool_->get();
    } catch (const std::exception& e) {
        throw transparency::pg_pool_error(e.what());
    }
}

std::uint64_t PgMerkleStore::append_leaf(const AuditLeaf& leaf) {
    const PreparedLeaf p = prepare_leaf(leaf, pg_store_error);
    store::PgClient c = client();
    std::optional<store::PgTransaction> tx;
    try {
        tx.emplace(c);
    } catch (const std::exception& e) {
        throw pg_store_error("begin tx", e.what());
    }
    store::PgResult res;
    try {
        res = c.query("SELECT COUNT(*)::BIGINT AS n FROM rozerivir.merkle_leaves WHERE tenant_id = $1", {tenant_id_});
        if (res.size() != 1) throw store::PgError("query returned an unexpected number of rows");
    } catch (const std::exception& e) {
        throw pg_store_error("count leaves", e.what());
    }
    const auto n = pg_col<std::int64_t>(res[0], "n", "decode count");
    try {
        c.execute(
            "INSERT INTO rozerivir.merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
            "leaf_serialized) VALUES ($1, $2, $3, $4, $5, $6)",
            {tenant_id_, n, leaf.chain_event_id, Bytes(p.hash.begin(), p.hash.end()), p.canonical, p.serialized});
    } catch (const std::exception& e) {
        throw pg_store_error("insert leaf", e.what());
    }
    try {
        tx->commit();
    } catch (const std::exception& e) {
        throw pg_store_error("commit", e.what());
    }
    return static_cast<std::uint64_t>(n);
}

std::optional<AuditLeaf> PgMerkleStore::get(std::uint64_t index) {
    if (index > kI64Max) throw TransparencyError::storage("index exceeds i64 range");
    store::PgClient c = client();
    store::PgResult res;
    try {
        res = c.query("SELECT leaf_serialized FROM rozerivir.merkle_leaves WHERE tenant_id = $1 AND leaf_index = $2",
                      {tenant_id_, static_cast<std::int64_t>(index)});
    } catch (const std::exception& e) {
        throw pg_store_error("select leaf", e.what());
    }
    if (res.empty()) return std::nullopt;
    const Bytes b = pg_col<Bytes>(res[0], "leaf_serialized", "decode leaf_serialized");
    try {
        return transparency::deserialize_audit_leaf(as_text(b));
    } catch (const json::DecodeError& e) {
        throw pg_store_error("deserialize leaf", e.display());
    }
}

std::optional<Hash> PgMerkleStore::leaf_hash(std::uint64_t index) {
    if (index > kI64Max) throw TransparencyError::storage("index exceeds i64 range");
    store::PgClient c = client();
    store::PgResult res;
    try {
        res = c.query("SELECT leaf_hash FROM rozerivir.merkle_leaves WHERE tenant_id = $1 AND leaf_index = $2",
                      {tenant_id_, static_cast<std::int64_t>(index)});
    } catch (const std::exception& e) {
        throw pg_store_error("select leaf_hash", e.what());
    }
    if (res.empty()) return std::nullopt;
    return to_hash32(pg_col<Bytes>(res[0], "leaf_hash", "decode leaf_hash"), "leaf_hash");
}

std::uint64_t PgMerkleStore::size() {
    store::PgClient c = client();
    store::PgResult res;
    try {
        res = c.query("SELECT COUNT(*)::BIGINT AS n FROM rozerivir.merkle_leaves WHERE tenant_id = $1", {tenant_id_});
        if (res.size() != 1) throw store::PgError("query returned an unexpected number of rows");
    } catch (const std::exception& e) {
        throw pg_store_error("tree_size", e.what());
    }
    return static_cast<std::uint64_t>(pg_col<std::int64_t>(res[0], "n", "decode tree_size"));
}

std::optional<SignedTreeHead> PgMerkleStore::latest_sth() {
    store::PgClient c = client();
    store::PgResult res;
    try {
        res = c.query(
            "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM rozerivir.merkle_sth_log "
            "WHERE tenant_id = $1 ORDER BY tree_size DESC LIMIT 1",
            {tenant_id_});
    } catch (const std::exception& e) {
        throw pg_store_error("latest_sth select", e.what());
    }
    if (res.empty()) return std::nullopt;
    const auto row = res[0];
    const auto tree_size = pg_col<std::int64_t>(row, "tree_size", "decode tree_size");
    const auto root = pg_col<Bytes>(row, "root_hash", "decode root_hash");
    const auto signed_at = pg_col<Instant>(row, "signed_at", "decode signed_at");
    const auto blob = pg_col<Bytes>(row, "signature_blob", "decode signature_blob");
    const auto witness = pg_col<json::Value>(row, "witness_signatures", "decode witness_signatures");
    SignedTreeHead head;
    head.signature = transparency::decode_signature_blob(as_text(blob));
    try {
        head.witness_signatures = transparency::decode_witness_signatures_value(witness);
    } catch (const json::DecodeError& e) {
        throw pg_store_error("decode witness vec", e.display());
    }
    head.log_id = transparency::log_id_for_tenant(tenant_id_);
    head.root_hash = to_hash32(root, "root_hash");
    head.tree_size = static_cast<std::uint64_t>(tree_size);
    head.timestamp = signed_at;
    return head;
}

void PgMerkleStore::store_sth(const SignedTreeHead& head) {
    if (head.tree_size > kI64Max) throw TransparencyError::storage("tree_size exceeds i64 range");
    const Bytes root(head.root_hash.begin(), head.root_hash.end());
    const Bytes blob = transparency::encode_signature_blob(head.signature);
    const std::string witness = transparency::encode_witness_signatures(head.witness_signatures);
    const std::string signer_key_id = hex_encode(head.signature.classical.public_key);
    try {
        (void)json::parse(witness);
    } catch (const json::DecodeError& e) {
        throw pg_store_error("witness json roundtrip", e.display());
    }
    store::PgClient c = client();
    try {
        c.execute(
            "INSERT INTO rozerivir.merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, signer_key_id, "
            "signature_blob, witness_signatures) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (tenant_id, "
            "tree_size) DO NOTHING",
            {tenant_id_, static_cast<std::int64_t>(head.tree_size), root, head.timestamp.truncate_to_micros(), signer_key_id, blob,
             store::PgParam::jsonb(witness)});
    } catch (const std::exception& e) {
        throw pg_store_error("insert sth", e.what());
    }
}

std::vector<Hash> PgMerkleStore::all_leaf_hashes() {
    store::PgClient c = client();
    store::PgResult res;
    try {
        res = c.query("SELECT leaf_hash FROM rozerivir.merkle_leaves WHERE tenant_id = $1 ORDER BY leaf_index ASC",
                      {tenant_id_});
    } catch (const std::exception& e) {
        throw pg_store_error("all_leaf_hashes", e.what());
    }
    std::vector<Hash> out;
    out.reserve(res.size());
    for (auto row : res) out.push_back(to_hash32(pg_col<Bytes>(row, "leaf_hash", "decode leaf_hash"), "leaf_hash"));
    return out;
}

// ----------------------------------------------------------------- SQLite

std::string sqlite_sth_time_text(const Instant& t) { return t.to_rfc3339_micros(); }

TimeParseResult parse_sqlite_signed_at(std::string_view text) {
    if (text.find('T') != std::string_view::npos) return parse_rfc3339_relaxed(text);
    std::string s(text);
    if (auto sp = s.find(' '); sp != std::string::npos) s[sp] = 'T';
    s += "+00:00";
    return parse_rfc3339_relaxed(s);
}

namespace {

// Runs one unit of SQLite work; SQLite and row-read failures become the
// store error of `step`.
template <class F>
auto sqlite_step(std::string_view step, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const TransparencyError&) {
        throw;
    } catch (const std::exception& e) {
        throw sqlite_store_error(step, e.what());
    }
}

}  // namespace

std::uint64_t SqliteMerkleStore::append_leaf(const AuditLeaf& leaf) {
    const PreparedLeaf p = prepare_leaf(leaf, sqlite_store_error);
    store::SqliteGuard guard(conn_);
    sqlite_step("begin tx", [&] { guard.exec("BEGIN IMMEDIATE"); });
    // Leaves the connection outside any transaction on every exit.
    struct RollbackOnExit {
        sqlite3* db;
        ~RollbackOnExit() {
            if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    } rollback{guard.db()};
    const std::int64_t n = sqlite_step("count leaves", [&] {
        auto st = guard.prepare("SELECT COUNT(*) FROM merkle_leaves WHERE tenant_id = ?1");
        st.bind(1, tenant_id_);
        if (!st.step()) throw store::SqliteError("Query returned no rows");
        return st.row().get<std::int64_t>(0);
    });
    sqlite_step("insert leaf", [&] {
        auto st = guard.prepare(
            "INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
            "leaf_serialized) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        st.bind_all(tenant_id_, n, leaf.chain_event_id, Bytes(p.hash.begin(), p.hash.end()), p.canonical,
                    p.serialized);
        st.execute();
    });
    sqlite_step("commit", [&] { guard.exec("COMMIT"); });
    return static_cast<std::uint64_t>(n);
}

std::optional<AuditLeaf> SqliteMerkleStore::get(std::uint64_t index) {
    if (index > kI64Max) throw TransparencyError::storage("index exceeds i64 range");
    store::SqliteGuard guard(conn_);
    const std::optional<Bytes> blob = sqlite_step("select leaf", [&]() -> std::optional<Bytes> {
        auto st = guard.prepare("SELECT leaf_serialized FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index = ?2");
        st.bind_all(tenant_id_, static_cast<std::int64_t>(index));
        if (!st.step()) return std::nullopt;
        return st.row().get<Bytes>(0);
    });
    if (!blob) return std::nullopt;
    try {
        return transparency::deserialize_audit_leaf(as_text(*blob));
    } catch (const json::DecodeError& e) {
        throw sqlite_store_error("deserialize leaf", e.display());
    }
}

std::optional<Hash> SqliteMerkleStore::leaf_hash(std::uint64_t index) {
    if (index > kI64Max) throw TransparencyError::storage("index exceeds i64 range");
    store::SqliteGuard guard(conn_);
    const std::optional<Bytes> blob = sqlite_step("select leaf_hash", [&]() -> std::optional<Bytes> {
        auto st = guard.prepare("SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index = ?2");
        st.bind_all(tenant_id_, static_cast<std::int64_t>(index));
        if (!st.step()) return std::nullopt;
        return st.row().get<Bytes>(0);
    });
    if (!blob) return std::nullopt;
    return to_hash32(*blob, "leaf_hash");
}

std::uint64_t SqliteMerkleStore::size() {
    store::SqliteGuard guard(conn_);
    return static_cast<std::uint64_t>(sqlite_step("tree_size", [&] {
        auto st = guard.prepare("SELECT COUNT(*) FROM merkle_leaves WHERE tenant_id = ?1");
        st.bind(1, tenant_id_);
        if (!st.step()) throw store::SqliteError("Query returned no rows");
        return st.row().get<std::int64_t>(0);
    }));
}

std::optional<SignedTreeHead> SqliteMerkleStore::latest_sth() {
    struct RowData {
        std::int64_t tree_size;
        Bytes root;
        std::string signed_at;
        Bytes blob;
        std::string witness;
    };
    store::SqliteGuard guard(conn_);
    const std::optional<RowData> r = sqlite_step("latest_sth select", [&]() -> std::optional<RowData> {
        auto st = guard.prepare(
            "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM merkle_sth_log WHERE "
            "tenant_id = ?1 ORDER BY tree_size DESC LIMIT 1");
        st.bind(1, tenant_id_);
        if (!st.step()) return std::nullopt;
        auto row = st.row();
        return RowData{row.get<std::int64_t>(0), row.get<Bytes>(1), row.get<std::string>(2), row.get<Bytes>(3),
                       row.get<std::string>(4)};
    });
    if (!r) return std::nullopt;
    const TimeParseResult ts = parse_sqlite_signed_at(r->signed_at);
    if (!ts.ok()) throw sqlite_store_error("parse signed_at", ts.message() + " (raw=" + r->signed_at + ")");
    SignedTreeHead head;
    head.signature = transparency::decode_signature_blob(as_text(r->blob));
    head.witness_signatures = transparency::decode_witness_signatures(r->witness);
    head.log_id = transparency::log_id_for_tenant(tenant_id_);
    head.root_hash = to_hash32(r->root, "root_hash");
    head.tree_size = static_cast<std::uint64_t>(r->tree_size);
    head.timestamp = ts.value();
    return head;
}

void SqliteMerkleStore::store_sth(const SignedTreeHead& head) {
    if (head.tree_size > kI64Max) throw TransparencyError::storage("tree_size exceeds i64 range");
    const Bytes root(head.root_hash.begin(), head.root_hash.end());
    const std::string ts = sqlite_sth_time_text(head.timestamp);
    const Bytes blob = transparency::encode_signature_blob(head.signature);
    const std::string witness = transparency::encode_witness_signatures(head.witness_signatures);
    const std::string signer_key_id = hex_encode(head.signature.classical.public_key);
    store::SqliteGuard guard(conn_);
    sqlite_step("insert sth", [&] {
        auto st = guard.prepare(
            "INSERT INTO merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, signer_key_id, signature_blob, "
            "witness_signatures) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (tenant_id, tree_size) DO NOTHING");
        st.bind_all(tenant_id_, static_cast<std::int64_t>(head.tree_size), root, ts, signer_key_id, blob, witness);
        st.execute();
    });
}

std::vector<Hash> SqliteMerkleStore::all_leaf_hashes() {
    store::SqliteGuard guard(conn_);
    std::optional<store::SqliteStatement> st;
    sqlite_step("prepare all_leaf_hashes", [&] {
        st.emplace(guard.prepare("SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 ORDER BY leaf_index ASC"));
    });
    sqlite_step("query all_leaf_hashes", [&] { st->bind(1, tenant_id_); });
    std::vector<Hash> out;
    for (;;) {
        std::optional<Bytes> b = sqlite_step("row all_leaf_hashes", [&]() -> std::optional<Bytes> {
            if (!st->step()) return std::nullopt;
            return st->row().get<Bytes>(0);
        });
        if (!b) break;
        out.push_back(to_hash32(*b, "leaf_hash"));
    }
    return out;
}

std::shared_ptr<transparency::TransparencyStore> make_merkle_store(const store::StoreBackend& backend,
                                                                   const std::string& tenant_id) {
    if (const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return std::make_shared<PgMerkleStore>((*pg)->pool, tenant_id);
    const auto& sq = std::get<std::shared_ptr<store::SqliteStore>>(backend);
    return std::make_shared<SqliteMerkleStore>(sq->connection(), tenant_id);
}

}  // namespace orvan::audit
