/*
 * Keeps each tenant's append-only Merkle log in PostgreSQL or SQLite: leaves with their hashes and
 * serialized form, hashes of completed subtrees, and signed tree heads. An append runs inside a
 * write transaction that serialises the tenant's appends: an advisory transaction lock on
 * PostgreSQL, BEGIN IMMEDIATE on SQLite. Inside it, the append reads the log size from the highest
 * leaf index, fetches the range-node hashes for that size, inserts the leaf at the next index,
 * stores the subtrees it completes and, with a signer, stores a head over the grown tree. When a
 * subtree row is missing, the subtree table is rebuilt from the stored leaves before work
 * continues. Failures surface as TransparencyError, marked retryable where retryable_failure
 * allows.
 */
#include "audit/merkle_store.hpp"

#include <algorithm>
#include <climits>

#include "audit/audit_store.hpp"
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

// Leaf indexes and tree sizes are stored as signed 64-bit integers. Values above this bound are
// refused rather than cast to a negative number.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(INT64_MAX);

// Everything derived from a leaf before a transaction opens: its canonical bytes, the Merkle leaf
// hash of those bytes, and the serialized form that get() decodes back.
struct PreparedLeaf {
    Bytes canonical;
    Hash hash;
    Bytes serialized;
};

// Runs outside any lock, so the transaction holds only database work. Only a serialization failure
// is converted through store_error; exceptions from the canonical encoding or the hash propagate
// unchanged.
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

// Every stored hash must be exactly 32 bytes. Any other size is a storage error naming the column;
// a 31-byte leaf_hash, for example, reports leaf_hash column expected 32 bytes, got 31.
Hash to_hash32(const Bytes& b, std::string_view column) {
    if (b.size() != 32)
        throw TransparencyError::storage(std::string(column) + " column expected 32 bytes, got " + std::to_string(b.size()));
    Hash h;
    std::copy(b.begin(), b.end(), h.begin());
    return h;
}

// Returns a view over the bytes, not a copy, so it is valid only while b lives; every caller
// decodes it at once.
std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The store's error for a failed statement, marked retryable when a new
// attempt may not meet the failure again.
TransparencyError pg_failed(std::string_view step, const std::exception& cause) {
    TransparencyError e = pg_store_error(step, cause.what());
    if (retryable_failure(cause)) e.mark_retryable();
    return e;
}

TransparencyError sqlite_failed(std::string_view step, const std::exception& cause) {
    TransparencyError e = sqlite_store_error(step, cause.what());
    if (retryable_failure(cause)) e.mark_retryable();
    return e;
}

// A column decoding failure becomes the store error of step and carries the retryable mark when
// retryable_failure allows it, the same as a statement failure.
template <class T>
T pg_col(const store::PgRow& row, const char* name, std::string_view step) {
    try {
        return store::pg_read_column<T>(row, name);
    } catch (const std::exception& e) {
        throw pg_failed(step, e);
    }
}

using transparency::NodeId;

// Leaf indexes are dense: the i-th leaf read in index order has index i.
void expect_dense(const std::string& tenant, std::int64_t index, std::size_t position) {
    // Called with each row's index and the count read so far. Rows with indexes 0, 1, 3 fail at
    // the third row, because position 2 differs from index 3.
    if (index != static_cast<std::int64_t>(position))
        throw TransparencyError::storage("leaf indexes of tenant " + tenant + " are not dense");
}

// Every subtree of the first n leaves (read in index order), handed to
// `store` for the rows missing from a log written before subtrees were kept;
// returns the range-node hashes of n.
template <class Store>
std::vector<Hash> fill_from_leaves(const std::string& tenant, const std::vector<Hash>& leaves, std::uint64_t n,
                                   Store&& store) {
    // Density is checked again on the count: fewer leaves than n, meaning a gap at the end, is the
    // same storage error.
    if (leaves.size() != n) throw TransparencyError::storage("leaf indexes of tenant " + tenant + " are not dense");
    std::vector<std::pair<NodeId, Hash>> nodes;
    nodes.reserve(leaves.size());
    // merkle_all_subtrees reports each subtree hash through the callback and returns the
    // range-node hashes. The nodes are collected first and handed to store in one call, and the
    // insert functions passed as store skip rows that already exist.
    auto peaks = transparency::merkle_all_subtrees(leaves, [&](const NodeId& id, const Hash& h) { nodes.push_back({id, h}); });
    store(nodes);
    return peaks;
}

// Inside an append's locked transaction: the range-node hashes of n leaves
// read by `fetch`, or computed by `fill` (which stores the subtree table of a
// log that predates it) when one is missing.
template <class Fetch, class Fill>
std::vector<Hash> peaks_or_fill(std::uint64_t n, Fetch&& fetch, Fill&& fill) {
    // One fetch covers every range node of an n-leaf tree. A single missing hash hands the whole
    // computation to fill, which recomputes every subtree from the leaves and returns the peaks
    // itself.
    const auto got = fetch(transparency::merkle_range_nodes(0, n));
    std::vector<Hash> peaks;
    for (const auto& h : got) {
        if (!h) return fill();
        peaks.push_back(*h);
    }
    return peaks;
}

// The hashes asked for, filling the subtree table first when one is missing:
// `fetch` reads them (nullopt for a missing one), `tail` the log's size,
// `fill` fills the table in its own locked transaction.
template <class Fetch, class Tail, class Fill>
std::vector<Hash> nodes_or_fill(std::span<const NodeId> ids, Fetch&& fetch, Tail&& tail, Fill&& fill) {
    auto got = fetch();
    // A missing hash triggers one bounds check, one fill and one refetch. When every hash is
    // present, the size is never read.
    if (!std::all_of(got.begin(), got.end(), [](const auto& h) { return h.has_value(); })) {
        const std::uint64_t n = tail();
        // Each id must name a complete subtree of the n-leaf log before a fill is attempted. Level
        // 64 or more is rejected first, because shifting n by it would be undefined. With n = 6,
        // (1, 2) covers leaves 4 and 5 and passes. (1, 3) fails because 6 >> 1 = 3, and (2, 1)
        // fails because 6 >> 2 = 1.
        for (const auto& id : ids)
            if (id.level >= 64 || id.index >= (n >> id.level))
                throw TransparencyError::storage("subtree (" + std::to_string(id.level) + ", " +
                                                 std::to_string(id.index) + ") lies beyond the log of " +
                                                 std::to_string(n) + " leaves");
        // The fill reads the size again under its own lock, so n here only decides whether the
        // request is admissible.
        fill();
        got = fetch();
    }
    std::vector<Hash> out;
    out.reserve(got.size());
    for (auto& h : got) {
        // A hash still missing after the fill is reported as an error rather than returning a
        // partial result.
        if (!h) throw TransparencyError::storage("subtree hashes missing after fill");
        out.push_back(*h);
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------- PostgreSQL

namespace {

// Class key of the per-tenant append lock (two-key advisory lock space, so it
// never meets a single-key lock such as the migration lock).
constexpr std::int32_t kPgAppendLockClass = 0x4d4b4c47;  // "MKLG"
// Subtree rows written per statement while a log's table is being filled.
constexpr std::size_t kFillBatch = 20000;

// Builds a PostgreSQL array literal such as {1,4,9}; an empty vector gives {}. The statements cast
// it with ::int[] or ::bigint[].
std::string pg_int_array(const std::vector<std::uint64_t>& v) {
    std::string out = "{";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(v[i]);
    }
    return out + "}";
}

// Size of the tenant's log: leaf indexes are dense, so the next index.
std::uint64_t pg_tail_size(const store::PgClient& c, const std::string& tenant, std::string_view step) {
    store::PgResult res;
    try {
        res = c.query(
            "SELECT leaf_index FROM rozerivir.merkle_leaves WHERE tenant_id = $1 ORDER BY leaf_index DESC LIMIT 1",
            {tenant});
    } catch (const std::exception& e) {
        throw pg_failed(step, e);
    }
    // No leaves means size 0. Otherwise the size is the highest index plus one, so a highest index
    // of 6 gives 7; this is right only because indexes have no gaps.
    if (res.empty()) return 0;
    return static_cast<std::uint64_t>(pg_col<std::int64_t>(res[0], "leaf_index", "decode count")) + 1;
}

std::vector<std::optional<Hash>> pg_fetch_nodes(const store::PgClient& c, const std::string& tenant,
                                                std::span<const NodeId> ids) {
    std::vector<std::optional<Hash>> out(ids.size());
    // With no ids there is no query, and the empty result is returned directly.
    if (ids.empty()) return out;
    std::vector<std::uint64_t> levels, indexes;
    for (const auto& id : ids) {
        levels.push_back(id.level);
        indexes.push_back(id.index);
    }
    store::PgResult res;
    try {
        // One statement serves all ids. unnest WITH ORDINALITY numbers each requested (level,
        // index) pair from 1, so ord - 1 is its position in ids. Level 0 ids join merkle_leaves
        // and higher levels join merkle_subtrees. Both joins are LEFT, so a missing node still
        // yields a row with a null h, which stays nullopt.
        res = c.query(
            "SELECT q.ord - 1 AS ord, COALESCE(s.node_hash, l.leaf_hash) AS h FROM unnest($2::int[], $3::bigint[]) "
            "WITH ORDINALITY AS q(level, idx, ord) LEFT JOIN rozerivir.merkle_subtrees s ON q.level > 0 AND "
            "s.tenant_id = $1 AND s.level = q.level AND s.node_index = q.idx LEFT JOIN rozerivir.merkle_leaves l ON "
            "q.level = 0 AND l.tenant_id = $1 AND l.leaf_index = q.idx",
            {tenant, pg_int_array(levels), pg_int_array(indexes)});
    } catch (const std::exception& e) {
        throw pg_failed("select subtrees", e);
    }
    for (auto row : res) {
        const auto ord = pg_col<std::int64_t>(row, "ord", "decode subtree");
        // An ord outside the requested range would write past the output vector, so it is refused
        // as a storage error.
        if (ord < 0 || static_cast<std::size_t>(ord) >= ids.size()) throw TransparencyError::storage("subtree row out of order");
        const int h = row.find_column("h");
        if (h >= 0 && !row.is_null(h)) out[ord] = to_hash32(pg_col<Bytes>(row, "h", "decode subtree"), "node_hash");
    }
    return out;
}

void pg_insert_nodes(const store::PgClient& c, const std::string& tenant,
                     std::span<const std::pair<NodeId, Hash>> nodes) {
    // Rows go out in batches of kFillBatch. For example, 45000 nodes are sent as statements of
    // 20000, 20000 and 5000 rows.
    for (std::size_t from = 0; from < nodes.size(); from += kFillBatch) {
        const std::size_t to = std::min(nodes.size(), from + kFillBatch);
        std::vector<std::uint64_t> levels, indexes;
        std::string hashes = "{";
        for (std::size_t i = from; i < to; ++i) {
            levels.push_back(nodes[i].first.level);
            indexes.push_back(nodes[i].first.index);
            if (i != from) hashes += ',';
            // Hashes travel as a hex text array and are turned back into bytes by decode(h, 'hex')
            // inside the statement.
            hashes += hex_encode(nodes[i].second);
        }
        hashes += '}';
        try {
            // ON CONFLICT DO NOTHING lets a fill run over a table that already holds some of the
            // rows without failing.
            c.execute(
                "INSERT INTO rozerivir.merkle_subtrees (tenant_id, level, node_index, node_hash) SELECT $1, l, i, "
                "decode(h, 'hex') FROM unnest($2::int[], $3::bigint[], $4::text[]) AS t(l, i, h) ON CONFLICT "
                "(tenant_id, level, node_index) DO NOTHING",
                {tenant, pg_int_array(levels), pg_int_array(indexes), hashes});
        } catch (const std::exception& e) {
            throw pg_failed("insert subtrees", e);
        }
    }
}

void pg_lock_tenant(const store::PgClient& c, const std::string& tenant) {
    try {
        // The lock lasts until the enclosing transaction ends, so c must have an open transaction.
        // hashtext supplies the second key, so tenants with equal hashtext values wait on the same
        // lock.
        c.query("SELECT pg_advisory_xact_lock($1::int4, hashtext($2))", {kPgAppendLockClass, tenant});
    } catch (const std::exception& e) {
        throw pg_failed("lock tenant", e);
    }
}

// Inside the locked transaction: stores every subtree of the first n leaves
// that is missing (a log written before subtrees were kept) and returns the
// range-node hashes of n.
std::vector<Hash> pg_fill(const store::PgClient& c, const std::string& tenant, std::uint64_t n) {
    store::PgResult res;
    try {
        // Reads the first n leaves in index order, which is the order both expect_dense and the
        // subtree computation need.
        res = c.query("SELECT leaf_index, leaf_hash FROM rozerivir.merkle_leaves WHERE tenant_id = $1 AND leaf_index < $2 "
                      "ORDER BY leaf_index ASC",
                      {tenant, static_cast<std::int64_t>(n)});
    } catch (const std::exception& e) {
        throw pg_failed("fill subtrees", e);
    }
    std::vector<Hash> leaves;
    leaves.reserve(res.size());
    for (auto row : res) {
        expect_dense(tenant, pg_col<std::int64_t>(row, "leaf_index", "decode leaf_index"), leaves.size());
        leaves.push_back(to_hash32(pg_col<Bytes>(row, "leaf_hash", "decode leaf_hash"), "leaf_hash"));
    }
    return fill_from_leaves(tenant, leaves, n, [&](const auto& nodes) { pg_insert_nodes(c, tenant, nodes); });
}

void pg_insert_head(const store::PgClient& c, const std::string& tenant, const SignedTreeHead& head) {
    // Checked before any encoding, so an oversized head is refused without touching the database.
    if (head.tree_size > kI64Max) throw TransparencyError::storage("tree_size exceeds i64 range");
    const Bytes root(head.root_hash.begin(), head.root_hash.end());
    const Bytes blob = transparency::encode_signature_blob(head.signature);
    const std::string witness = transparency::encode_witness_signatures(head.witness_signatures);
    const std::string signer_key_id = hex_encode(head.signature.classical.public_key);
    // The witness text is parsed once before being bound as jsonb, so malformed encoder output
    // becomes a witness json roundtrip store error.
    try {
        (void)json::parse(witness);
    } catch (const json::DecodeError& e) {
        throw pg_store_error("witness json roundtrip", e.display());
    }
    try {
        // The timestamp is truncated to the microseconds the column keeps. ON CONFLICT on
        // (tenant_id, tree_size) keeps the first head stored for a size, so a later head for the
        // same size is dropped without an error.
        c.execute(
            "INSERT INTO rozerivir.merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, signer_key_id, "
            "signature_blob, witness_signatures) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (tenant_id, "
            "tree_size) DO NOTHING",
            {tenant, static_cast<std::int64_t>(head.tree_size), root, head.timestamp.truncate_to_micros(),
             signer_key_id, blob, store::PgParam::jsonb(witness)});
    } catch (const std::exception& e) {
        throw pg_failed("insert sth", e);
    }
}

}  // namespace

// A head over (n, root) signed now; its time is kept at the microseconds the
// stores keep, so a head read back verifies against its signature.
static SignedTreeHead sign_head(const std::string& log_id, std::uint64_t n, const Hash& root,
                         const transparency::HeadSigner& sign) {
    SignedTreeHead head;
    head.log_id = log_id;
    head.tree_size = n;
    head.root_hash = root;
    head.timestamp = Instant::now().truncate_to_micros();
    // The signed message covers the log id, size, root and the truncated timestamp, so all four
    // must be stored exactly as given for the head to verify.
    const Bytes msg = transparency::sth_signing_bytes(log_id, n, root, head.timestamp);
    head.signature = sign(msg);
    return head;
}

// The tree grown by leaf n: stores the nodes the leaf completes and, when a
// signer is given, a head over the n + 1 leaves; returns that head (left
// empty when unsigned).
template <class InsertNodes, class InsertHead>
static SignedTreeHead grow_tree(std::uint64_t n, const std::vector<Hash>& peaks, const Hash& leaf_hash,
                                const std::string* log_id, const transparency::HeadSigner* sign,
                                InsertNodes&& insert_nodes, InsertHead&& insert_head) {
    // merkle_append folds the new leaf into the peaks of n leaves. It returns the subtree nodes
    // this leaf completes and the root over n + 1 leaves.
    const transparency::MerkleAppend grown = transparency::merkle_append(n, peaks, leaf_hash);
    insert_nodes(grown.completed);
    SignedTreeHead head;
    // log_id is dereferenced only when sign is set; every caller passes both or neither.
    if (sign) {
        head = sign_head(*log_id, n + 1, grown.root, *sign);
        insert_head(head);
    }
    return head;
}

PgMerkleStore::Lease PgMerkleStore::lease() {
    // With a held client, the lease borrows it and own stays empty. Otherwise a pooled client is
    // taken, and a pool failure becomes pg_pool_error.
    Lease l{held_, {}};
    if (held_) return l;
    try {
        l.own = pool_->get();
    } catch (const std::exception& e) {
        throw transparency::pg_pool_error(e.what());
    }
    return l;
}

template <class F>
auto PgMerkleStore::with_client(F&& f) -> decltype(f(std::declval<const store::PgClient&>())) {
    // The lease lives until f returns, so every statement f runs uses the same client.
    const Lease l = lease();
    return f(l.get());
}

namespace {

// The append inside a transaction open on `c`: takes the tenant's append lock,
// then stores the leaf at the next index, the subtrees it completes and (with
// a signer) the head over the grown tree.
SignedTreeHead pg_append_locked(const store::PgClient& c, const std::string& tenant, const AuditLeaf& leaf,
                                const PreparedLeaf& p, const std::string* log_id,
                                const transparency::HeadSigner* sign, std::uint64_t& index) {
    // The lock is taken before the size is read. This order keeps two concurrent appends for the
    // tenant from choosing the same leaf index.
    pg_lock_tenant(c, tenant);
    const std::uint64_t n = pg_tail_size(c, tenant, "count leaves");
    // Peaks are read under the lock, so they describe exactly the n leaves counted above.
    const std::vector<Hash> peaks = peaks_or_fill(
        n, [&](const auto& ids) { return pg_fetch_nodes(c, tenant, ids); }, [&] { return pg_fill(c, tenant, n); });
    try {
        // The leaf goes in at index n, right after the highest existing one, which keeps the
        // indexes dense.
        c.execute(
            "INSERT INTO rozerivir.merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
            "leaf_serialized) VALUES ($1, $2, $3, $4, $5, $6)",
            {tenant, static_cast<std::int64_t>(n), leaf.chain_event_id, Bytes(p.hash.begin(), p.hash.end()),
             p.canonical, p.serialized});
    } catch (const std::exception& e) {
        throw pg_failed("insert leaf", e);
    }
    SignedTreeHead head = grow_tree(
        n, peaks, p.hash, log_id, sign, [&](const auto& nodes) { pg_insert_nodes(c, tenant, nodes); },
        [&](const SignedTreeHead& h) { pg_insert_head(c, tenant, h); });
    // index is written only after every insert has succeeded; on a throw, the caller's value is
    // left as it was.
    index = n;
    return head;
}

}  // namespace

SignedTreeHead PgMerkleStore::append(const AuditLeaf& leaf, const std::string* log_id,
                                     const transparency::HeadSigner* sign, std::uint64_t& index) {
    // The leaf is prepared before a client is taken, so encoding holds neither a connection nor
    // the lock.
    const PreparedLeaf p = prepare_leaf(leaf, pg_store_error);
    return with_client([&](const store::PgClient& c) {
        std::optional<store::PgTransaction> tx;
        try {
            // Every statement of the append, including the lock, runs in this transaction, and the
            // advisory lock ends with it.
            tx.emplace(c);
        } catch (const std::exception& e) {
            throw pg_failed("begin tx", e);
        }
        SignedTreeHead head = pg_append_locked(c, tenant_id_, leaf, p, log_id, sign, index);
        try {
            tx->commit();
        } catch (const std::exception& e) {
            throw pg_failed("commit", e);
        }
        return head;
    });
}

// Appends within a transaction the caller already has open on client. The tenant lock is held
// until that transaction ends, and the new leaf's index is not returned.
SignedTreeHead append_signed_in_transaction(const store::PgClient& client, const std::string& tenant_id,
                                            const AuditLeaf& leaf, const std::string& log_id,
                                            const transparency::HeadSigner& sign) {
    const PreparedLeaf p = prepare_leaf(leaf, pg_store_error);
    std::uint64_t index = 0;
    return pg_append_locked(client, tenant_id, leaf, p, &log_id, &sign, index);
}

// Appends without signing. The head append returns is empty, so only the leaf index is reported.
std::uint64_t PgMerkleStore::append_leaf(const AuditLeaf& leaf) {
    std::uint64_t index = 0;
    append(leaf, nullptr, nullptr, index);
    return index;
}

SignedTreeHead PgMerkleStore::append_signed(const AuditLeaf& leaf, const std::string& log_id,
                                            const transparency::HeadSigner& sign) {
    std::uint64_t index = 0;
    return append(leaf, &log_id, &sign, index);
}

// The hashes are read first. Only when one is missing does the fill run, in its own transaction
// under the tenant lock, before the hashes are read again.
std::vector<Hash> PgMerkleStore::node_hashes(std::span<const NodeId> ids) {
    return with_client([&](const store::PgClient& c) {
        return nodes_or_fill(
            ids, [&] { return pg_fetch_nodes(c, tenant_id_, ids); },
            [&] { return pg_tail_size(c, tenant_id_, "tree_size"); },
            [&] {
                std::optional<store::PgTransaction> tx;
                try {
                    tx.emplace(c);
                } catch (const std::exception& e) {
                    throw pg_failed("begin tx", e);
                }
                pg_lock_tenant(c, tenant_id_);
                (void)pg_fill(c, tenant_id_, pg_tail_size(c, tenant_id_, "tree_size"));
                try {
                    tx->commit();
                } catch (const std::exception& e) {
                    throw pg_failed("commit", e);
                }
            });
    });
}

std::optional<AuditLeaf> PgMerkleStore::get(std::uint64_t index) {
    // An index above the signed 64-bit range cannot be stored, so it is refused rather than cast
    // to a negative value.
    if (index > kI64Max) throw TransparencyError::storage("index exceeds i64 range");
    const Lease lease_ = lease();
    const store::PgClient& c = lease_.get();
    store::PgResult res;
    try {
        res = c.query("SELECT leaf_serialized FROM rozerivir.merkle_leaves WHERE tenant_id = $1 AND leaf_index = $2",
                      {tenant_id_, static_cast<std::int64_t>(index)});
    } catch (const std::exception& e) {
        throw pg_failed("select leaf", e);
    }
    // An index past the end of the log is not an error; it gives nullopt.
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
    const Lease lease_ = lease();
    const store::PgClient& c = lease_.get();
    store::PgResult res;
    try {
        res = c.query("SELECT leaf_hash FROM rozerivir.merkle_leaves WHERE tenant_id = $1 AND leaf_index = $2",
                      {tenant_id_, static_cast<std::int64_t>(index)});
    } catch (const std::exception& e) {
        throw pg_failed("select leaf_hash", e);
    }
    if (res.empty()) return std::nullopt;
    return to_hash32(pg_col<Bytes>(res[0], "leaf_hash", "decode leaf_hash"), "leaf_hash");
}

std::uint64_t PgMerkleStore::size() {
    return with_client([&](const store::PgClient& c) { return pg_tail_size(c, tenant_id_, "tree_size"); });
}

std::optional<SignedTreeHead> PgMerkleStore::latest_sth() {
    const Lease lease_ = lease();
    const store::PgClient& c = lease_.get();
    store::PgResult res;
    try {
        // Only the head with the largest tree_size is read.
        res = c.query(
            "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM rozerivir.merkle_sth_log "
            "WHERE tenant_id = $1 ORDER BY tree_size DESC LIMIT 1",
            {tenant_id_});
    } catch (const std::exception& e) {
        throw pg_failed("latest_sth select", e);
    }
    if (res.empty()) return std::nullopt;
    const auto row = res[0];
    const auto tree_size = pg_col<std::int64_t>(row, "tree_size", "decode tree_size");
    const auto root = pg_col<Bytes>(row, "root_hash", "decode root_hash");
    const auto signed_at = pg_col<Instant>(row, "signed_at", "decode signed_at");
    const auto blob = pg_col<Bytes>(row, "signature_blob", "decode signature_blob");
    const auto witness = pg_col<json::Value>(row, "witness_signatures", "decode witness_signatures");
    SignedTreeHead head;
    // decode_signature_blob is outside the try below, so its exceptions propagate unchanged.
    head.signature = transparency::decode_signature_blob(as_text(blob));
    try {
        head.witness_signatures = transparency::decode_witness_signatures_value(witness);
    } catch (const json::DecodeError& e) {
        throw pg_store_error("decode witness vec", e.display());
    }
    // The log id is not a stored column; it is derived from the tenant on each read.
    head.log_id = transparency::log_id_for_tenant(tenant_id_);
    head.root_hash = to_hash32(root, "root_hash");
    head.tree_size = static_cast<std::uint64_t>(tree_size);
    head.timestamp = signed_at;
    return head;
}

void PgMerkleStore::store_sth(const SignedTreeHead& head) {
    // The same range check as in pg_insert_head, done before a client is leased.
    if (head.tree_size > kI64Max) throw TransparencyError::storage("tree_size exceeds i64 range");
    with_client([&](const store::PgClient& c) { pg_insert_head(c, tenant_id_, head); });
}

std::vector<Hash> PgMerkleStore::all_leaf_hashes() {
    const Lease lease_ = lease();
    const store::PgClient& c = lease_.get();
    store::PgResult res;
    try {
        // Returns every leaf hash of the tenant in index order, so memory grows with the size of
        // the log.
        res = c.query("SELECT leaf_hash FROM rozerivir.merkle_leaves WHERE tenant_id = $1 ORDER BY leaf_index ASC",
                      {tenant_id_});
    } catch (const std::exception& e) {
        throw pg_failed("all_leaf_hashes", e);
    }
    std::vector<Hash> out;
    out.reserve(res.size());
    for (auto row : res) out.push_back(to_hash32(pg_col<Bytes>(row, "leaf_hash", "decode leaf_hash"), "leaf_hash"));
    return out;
}

// ----------------------------------------------------------------- SQLite

std::string sqlite_sth_time_text(const Instant& t) { return t.to_rfc3339_micros(); }

// Accepts RFC 3339 text containing T as it is. A space-separated value without an offset is read
// as UTC: its first space becomes T and +00:00 is appended before parsing.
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
        throw sqlite_failed(step, e);
    }
}

}  // namespace

namespace {

// Leaves the connection outside any transaction on every exit.
struct RollbackOnExit {
    sqlite3* db;
    // After a successful COMMIT the connection is back in autocommit mode and nothing happens.
    // After a throw, the open transaction is rolled back, and the ROLLBACK result is ignored.
    ~RollbackOnExit() {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

std::uint64_t sqlite_tail_size(const store::SqliteGuard& guard, const std::string& tenant, std::string_view step) {
    return sqlite_step(step, [&]() -> std::uint64_t {
        auto st = guard.prepare(
            "SELECT leaf_index FROM merkle_leaves WHERE tenant_id = ?1 ORDER BY leaf_index DESC LIMIT 1");
        st.bind(1, tenant);
        // No row means an empty log of size 0; otherwise the size is the highest index plus one.
        if (!st.step()) return 0;
        return static_cast<std::uint64_t>(st.row().get<std::int64_t>(0)) + 1;
    });
}

std::vector<std::optional<Hash>> sqlite_fetch_nodes(const store::SqliteGuard& guard, const std::string& tenant,
                                                    std::span<const NodeId> ids) {
    std::vector<std::optional<Hash>> out(ids.size());
    if (ids.empty()) return out;
    sqlite_step("select subtrees", [&] {
        auto leaves = guard.prepare("SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index = ?2");
        auto nodes = guard.prepare(
            "SELECT node_hash FROM merkle_subtrees WHERE tenant_id = ?1 AND level = ?2 AND node_index = ?3");
        // Both statements are prepared once and reset before each rebind, and each id's level
        // picks the statement. Ids whose index exceeds the signed range are skipped and stay
        // nullopt.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (ids[i].index > kI64Max) continue;
            auto& st = ids[i].level == 0 ? leaves : nodes;
            st.reset();
            st.bind(1, tenant);
            if (ids[i].level == 0) {
                st.bind(2, static_cast<std::int64_t>(ids[i].index));
            } else {
                st.bind(2, static_cast<std::int64_t>(ids[i].level));
                st.bind(3, static_cast<std::int64_t>(ids[i].index));
            }
            if (st.step()) out[i] = to_hash32(st.row().get<Bytes>(0), "node_hash");
        }
    });
    return out;
}

void sqlite_insert_nodes(const store::SqliteGuard& guard, const std::string& tenant,
                         std::span<const std::pair<NodeId, Hash>> nodes) {
    // With nothing to insert, no statement is prepared.
    if (nodes.empty()) return;
    sqlite_step("insert subtrees", [&] {
        auto st = guard.prepare(
            "INSERT INTO merkle_subtrees (tenant_id, level, node_index, node_hash) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (tenant_id, level, node_index) DO NOTHING");
        for (const auto& [id, h] : nodes) {
            // The one prepared statement is reset and rebound for every node, and ON CONFLICT DO
            // NOTHING keeps existing rows.
            st.reset();
            st.bind_all(tenant, static_cast<std::int64_t>(id.level), static_cast<std::int64_t>(id.index),
                        Bytes(h.begin(), h.end()));
            st.execute();
        }
    });
}

// Inside the write transaction: the missing subtrees of the first n leaves
// are stored; returns the range-node hashes of n.
std::vector<Hash> sqlite_fill(const store::SqliteGuard& guard, const std::string& tenant, std::uint64_t n) {
    std::vector<Hash> leaves;
    sqlite_step("fill subtrees", [&] {
        auto st = guard.prepare(
            "SELECT leaf_index, leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index < ?2 ORDER BY "
            "leaf_index ASC");
        st.bind_all(tenant, static_cast<std::int64_t>(n));
        // Rows arrive in index order, so each row's index must equal the count already read.
        while (st.step()) {
            expect_dense(tenant, st.row().get<std::int64_t>(0), leaves.size());
            leaves.push_back(to_hash32(st.row().get<Bytes>(1), "leaf_hash"));
        }
    });
    return fill_from_leaves(tenant, leaves, n, [&](const auto& nodes) { sqlite_insert_nodes(guard, tenant, nodes); });
}

void sqlite_insert_head(const store::SqliteGuard& guard, const std::string& tenant, const SignedTreeHead& head) {
    if (head.tree_size > kI64Max) throw TransparencyError::storage("tree_size exceeds i64 range");
    const Bytes root(head.root_hash.begin(), head.root_hash.end());
    const std::string ts = sqlite_sth_time_text(head.timestamp);
    const Bytes blob = transparency::encode_signature_blob(head.signature);
    const std::string witness = transparency::encode_witness_signatures(head.witness_signatures);
    const std::string signer_key_id = hex_encode(head.signature.classical.public_key);
    sqlite_step("insert sth", [&] {
        auto st = guard.prepare(
            "INSERT INTO merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, signer_key_id, signature_blob, "
            "witness_signatures) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (tenant_id, tree_size) DO NOTHING");
        // The timestamp is stored as microsecond RFC 3339 text, which parse_sqlite_signed_at reads
        // back. The witness signatures are stored as their encoded text.
        st.bind_all(tenant, static_cast<std::int64_t>(head.tree_size), root, ts, signer_key_id, blob, witness);
        st.execute();
    });
}

}  // namespace

namespace {

// The append inside the write transaction open on `guard` (BEGIN IMMEDIATE
// holds the database's write lock, which serialises a tenant's appends).
SignedTreeHead sqlite_append_locked(const store::SqliteGuard& guard, const std::string& tenant, const AuditLeaf& leaf,
                                    const PreparedLeaf& p, const std::string* log_id,
                                    const transparency::HeadSigner* sign, std::uint64_t& index) {
    // Runs with the write lock already held, so the size, the peaks and the inserts see no other
    // writer.
    const std::uint64_t n = sqlite_tail_size(guard, tenant, "count leaves");
    const std::vector<Hash> peaks = peaks_or_fill(
        n, [&](const auto& ids) { return sqlite_fetch_nodes(guard, tenant, ids); },
        [&] { return sqlite_fill(guard, tenant, n); });
    sqlite_step("insert leaf", [&] {
        auto st = guard.prepare(
            "INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
            "leaf_serialized) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        st.bind_all(tenant, static_cast<std::int64_t>(n), leaf.chain_event_id, Bytes(p.hash.begin(), p.hash.end()),
                    p.canonical, p.serialized);
        st.execute();
    });
    SignedTreeHead head = grow_tree(
        n, peaks, p.hash, log_id, sign, [&](const auto& nodes) { sqlite_insert_nodes(guard, tenant, nodes); },
        [&](const SignedTreeHead& h) { sqlite_insert_head(guard, tenant, h); });
    index = n;
    return head;
}

}  // namespace

SignedTreeHead SqliteMerkleStore::append(const AuditLeaf& leaf, const std::string* log_id,
                                         const transparency::HeadSigner* sign, std::uint64_t& index) {
    // The leaf is prepared before BEGIN IMMEDIATE, so encoding does not lengthen the time the
    // write lock is held.
    const PreparedLeaf p = prepare_leaf(leaf, sqlite_store_error);
    store::SqliteGuard guard(conn_);
    // BEGIN IMMEDIATE takes the write lock at once rather than at the first write, so the size
    // read cannot interleave with another writer's append.
    sqlite_step("begin tx", [&] { guard.exec("BEGIN IMMEDIATE"); });
    // Constructed only after BEGIN succeeds, so a failed BEGIN triggers no rollback; any throw
    // after this point rolls the append back.
    RollbackOnExit rollback{guard.db()};
    SignedTreeHead head = sqlite_append_locked(guard, tenant_id_, leaf, p, log_id, sign, index);
    sqlite_step("commit", [&] { guard.exec("COMMIT"); });
    return head;
}

SignedTreeHead append_signed_in_transaction(const store::SqliteGuard& guard, const std::string& tenant_id,
                                            const AuditLeaf& leaf, const std::string& log_id,
                                            const transparency::HeadSigner& sign) {
    // Refuses to run in autocommit mode, because the size read and the inserts must share the
    // caller's write transaction.
    if (sqlite3_get_autocommit(guard.db()))
        throw TransparencyError::storage("append_signed_in_transaction needs an open write transaction");
    const PreparedLeaf p = prepare_leaf(leaf, sqlite_store_error);
    std::uint64_t index = 0;
    return sqlite_append_locked(guard, tenant_id, leaf, p, &log_id, &sign, index);
}

std::uint64_t SqliteMerkleStore::append_leaf(const AuditLeaf& leaf) {
    std::uint64_t index = 0;
    append(leaf, nullptr, nullptr, index);
    return index;
}

SignedTreeHead SqliteMerkleStore::append_signed(const AuditLeaf& leaf, const std::string& log_id,
                                                const transparency::HeadSigner& sign) {
    std::uint64_t index = 0;
    return append(leaf, &log_id, &sign, index);
}

std::vector<Hash> SqliteMerkleStore::node_hashes(std::span<const NodeId> ids) {
    // One guard serves the fetch, the size read and the fill.
    store::SqliteGuard guard(conn_);
    return nodes_or_fill(
        ids, [&] { return sqlite_fetch_nodes(guard, tenant_id_, ids); },
        [&] { return sqlite_tail_size(guard, tenant_id_, "tree_size"); },
        [&] {
            // The fill opens its own write transaction, so node_hashes needs the connection to be
            // outside a transaction whenever a fill is required.
            sqlite_step("begin tx", [&] { guard.exec("BEGIN IMMEDIATE"); });
            RollbackOnExit rollback{guard.db()};
            (void)sqlite_fill(guard, tenant_id_, sqlite_tail_size(guard, tenant_id_, "tree_size"));
            sqlite_step("commit", [&] { guard.exec("COMMIT"); });
        });
}

std::optional<AuditLeaf> SqliteMerkleStore::get(std::uint64_t index) {
    if (index > kI64Max) throw TransparencyError::storage("index exceeds i64 range");
    store::SqliteGuard guard(conn_);
    // Only the blob leaves the step; decoding happens after the statement has gone out of scope.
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
    return sqlite_tail_size(guard, tenant_id_, "tree_size");
}

std::optional<SignedTreeHead> SqliteMerkleStore::latest_sth() {
    // Holds copies of the row's columns so they outlive the statement, which is destroyed when the
    // lambda returns.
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
    // signed_at may be in either text form that parse_sqlite_signed_at accepts; a parse failure is
    // reported together with the raw text.
    const TimeParseResult ts = parse_sqlite_signed_at(r->signed_at);
    if (!ts.ok()) throw sqlite_store_error("parse signed_at", ts.message() + " (raw=" + r->signed_at + ")");
    SignedTreeHead head;
    head.signature = transparency::decode_signature_blob(as_text(r->blob));
    // decode_witness_signatures reads the stored text directly, and its exceptions propagate
    // unchanged.
    head.witness_signatures = transparency::decode_witness_signatures(r->witness);
    head.log_id = transparency::log_id_for_tenant(tenant_id_);
    head.root_hash = to_hash32(r->root, "root_hash");
    head.tree_size = static_cast<std::uint64_t>(r->tree_size);
    head.timestamp = ts.value();
    return head;
}

void SqliteMerkleStore::store_sth(const SignedTreeHead& head) {
    if (head.tree_size > kI64Max) throw TransparencyError::storage("tree_size exceeds i64 range");
    store::SqliteGuard guard(conn_);
    sqlite_insert_head(guard, tenant_id_, head);
}

std::vector<Hash> SqliteMerkleStore::all_leaf_hashes() {
    store::SqliteGuard guard(conn_);
    std::optional<store::SqliteStatement> st;
    // Prepare, bind and each step are wrapped separately, so the error names the stage that
    // failed.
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
    // PostgreSQL is used when the backend holds a PgStore. Otherwise std::get requires a
    // SqliteStore and throws bad_variant_access for any other alternative.
    if (const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return std::make_shared<PgMerkleStore>((*pg)->pool, tenant_id);
    const auto& sq = std::get<std::shared_ptr<store::SqliteStore>>(backend);
    return std::make_shared<SqliteMerkleStore>(sq->connection(), tenant_id);
}

}  // namespace orvan::audit
