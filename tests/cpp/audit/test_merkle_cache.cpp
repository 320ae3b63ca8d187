// The subtree-hash forms of the Merkle computations against the full
// recomputation over every leaf hash: the pure functions for every size up to
// 64, the stores' kept subtrees (written with each leaf, and filled for a log
// written without them) on both backends up to 10^5 leaves.
#include <gtest/gtest.h>

#include <bit>
#include <map>

#include "../store/pg_test_support.hpp"
#include "audit/merkle_store.hpp"
#include "core/codec.hpp"
#include "crypto/primitives.hpp"
#include "store/pg.hpp"
#include "store/sqlite.hpp"
#include "transparency/log.hpp"

using namespace orvan;
using namespace orvan::audit;
using namespace orvan::transparency;

namespace {

// Hashes the text "leaf i" as a Merkle leaf, so each index gives a distinct leaf hash that any
// test can rebuild without storing it.
Hash leaf_of(std::uint64_t i) {
    const std::string s = "leaf " + std::to_string(i);
    return merkle_leaf_hash(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The first n of those hashes in index order, so leaves(n) is always a prefix of leaves(n + k);
// the 100k test relies on this when it builds more hashes than it inserts.
std::vector<Hash> leaves(std::uint64_t n) {
    std::vector<Hash> out;
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(leaf_of(i));
    return out;
}

// Every complete subtree of the list, computed from the list alone.
NodeSource list_source(const std::vector<Hash>& h) {
    // Node (level, index) covers leaves [index << level, (index << level) + 2^level); for example,
    // level 2 index 3 covers leaves 12..15. The EXPECT_LE flags any request for a subtree that is
    // not complete inside the list. The lambda captures h by reference, so the list must outlive
    // the returned source.
    return [&h](const NodeId& id) {
        const std::uint64_t from = id.index << id.level, width = std::uint64_t{1} << id.level;
        EXPECT_LE(from + width, h.size());
        return merkle_tree_hash(std::span(h).subspan(from, width));
    };
}

// Turns an expected root's hex text into a Hash; value() throws if the text is not valid hex.
Hash from_hex(std::string_view hex) {
    const auto b = hex_decode(hex).value();
    Hash h;
    std::copy(b.begin(), b.end(), h.begin());
    return h;
}

}  // namespace

TEST(MerkleSubtrees, Rfc6962ReferenceRoots) {
    // The RFC 6962 reference inputs and the roots of their first 1..8 leaves.
    const std::vector<std::string> inputs = {"", "00", "10", "2021", "3031", "40414243", "5051525354555657",
                                             "606162636465666768696a6b6c6d6e6f"};
    const std::vector<std::string> roots = {
        "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
        "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
        "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
        "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
        "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
        "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
        "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
        "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328"};
    // h is the growing leaf list; peaks holds the subtree hashes of the previous size, which
    // merkle_append needs as input.
    std::vector<Hash> h;
    std::vector<Hash> peaks;
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const auto bytes = hex_decode(inputs[n]).value();
        const Hash leaf = merkle_leaf_hash(bytes);
        // merkle_append is given the size before this leaf (n) and the previous peaks, so the
        // peaks are recomputed from h after every push.
        const MerkleAppend grown = merkle_append(n, peaks, leaf);
        h.push_back(leaf);
        // The callback discards each node; only the returned hashes are kept, as the next append's
        // peaks.
        peaks = merkle_all_subtrees(h, [](const NodeId&, const Hash&) {});
        // Each size is checked three ways (incremental append, range hash over list subtrees, full
        // recomputation); the message n + 1 names the tree size.
        EXPECT_EQ(grown.root, from_hex(roots[n])) << n + 1;
        EXPECT_EQ(merkle_range_hash(list_source(h), 0, n + 1), from_hex(roots[n])) << n + 1;
        EXPECT_EQ(merkle_tree_hash(h), from_hex(roots[n])) << n + 1;
    }
}

TEST(MerkleSubtrees, EveryFormEqualsTheFullRecomputationUpTo64) {
    const std::vector<Hash> all = leaves(64);
    // Filled only from append results, never from the list, so the later reads test exactly what a
    // store would hold.
    std::map<NodeId, Hash> kept;  // what the appends complete, as a store keeps it
    std::vector<Hash> peaks;
    for (std::uint64_t n = 0; n < 64; ++n) {
        const MerkleAppend grown = merkle_append(n, peaks, all[n]);
        // Every completed node has level 1 or more, because leaves are not kept as subtrees.
        // emplace must succeed, so no node is completed twice.
        for (const auto& [id, hash] : grown.completed) {
            EXPECT_GE(id.level, 1u);
            EXPECT_TRUE(kept.emplace(id, hash).second);
        }
        const std::vector<Hash> h(all.begin(), all.begin() + n + 1);
        EXPECT_EQ(grown.root, merkle_tree_hash(h)) << n + 1;
        peaks = merkle_all_subtrees(h, [](const NodeId&, const Hash&) {});
        // A tree of s leaves has s - popcount(s) complete internal nodes: for s = 6 (binary 110),
        // the 4-leaf and 2-leaf subtrees hold 3 + 1 = 4 = 6 - 2.
        EXPECT_EQ(kept.size(), h.size() - std::popcount(h.size()));
    }
    // After all 64 appends, every kept node must match its hash recomputed from the leaves.
    for (const auto& [id, hash] : kept) EXPECT_EQ(hash, list_source(all)(id)) << id.level << "/" << id.index;

    // Level 0 is read from the leaf list and every other level from the map; at() throws on a node
    // that was never kept, which fails the test.
    const NodeSource from_kept = [&](const NodeId& id) { return id.level == 0 ? all[id.index] : kept.at(id); };
    for (std::uint64_t n = 1; n <= 64; ++n) {
        const std::span<const Hash> h(all.data(), n);
        EXPECT_EQ(merkle_range_hash(from_kept, 0, n), merkle_tree_hash(h));
        // Every leaf index's inclusion path, computed from kept nodes, must match the path
        // computed from the list.
        for (std::uint64_t m = 0; m < n; ++m) EXPECT_EQ(merkle_inclusion_path(from_kept, m, n), merkle_inclusion_path(h, m));
        // Every old size m up to n is checked, with both values of the flag.
        for (std::uint64_t m = 1; m <= n; ++m)
            for (bool b : {true, false})
                EXPECT_EQ(merkle_consistency_subproof(from_kept, m, n, b), merkle_consistency_subproof(m, h, b));
        // A root reads one hash per set bit; a proof O(log n) hashes.
        EXPECT_EQ(merkle_nodes_read_by([&](const NodeSource& s) { merkle_range_hash(s, 0, n); }).size(),
                  static_cast<std::size_t>(std::popcount(n)));
        // At most 14 nodes may be read for any inclusion path at sizes up to 64.
        for (std::uint64_t m = 0; m < n; ++m)
            EXPECT_LE(merkle_nodes_read_by([&](const NodeSource& s) { merkle_inclusion_path(s, m, n); }).size(), 2u * 7u);
    }
}

// ------------------------------------------------------------ the stores

class MerkleCache : public ::testing::TestWithParam<std::string> {
protected:
    // SQLite runs in memory. The Postgres case is skipped when no admin DSN is configured;
    // otherwise it gets its own fresh database.
    void SetUp() override {
        if (GetParam() == "sqlite") {
            backend_ = store::open_sqlite_store("sqlite::memory:", true);
        } else {
            if (!store::testing::admin_dsn()) GTEST_SKIP() << "ORVAN_TEST_PG_DSN not set";
            db_ = std::make_unique<store::testing::FreshPgDatabase>();
            backend_ = store::open_postgres_store(db_->dsn());
        }
    }
    bool pg() const { return store::is_postgres(backend_); }

    // backend_ is a variant, with alternative 0 used as the Postgres store and alternative 1 as
    // the SQLite store; each branch takes its own connection for the one statement.
    void exec(const std::string& pg_sql, const std::string& sqlite_sql) {
        if (pg()) {
            auto c = std::get<0>(backend_)->pool->get();
            c.execute(pg_sql);
        } else {
            store::SqliteGuard g(std::get<1>(backend_)->connection());
            g.exec(sqlite_sql);
        }
    }
    // Reads column 0 of the first row. Postgres returns it as text, which is parsed with stoll.
    std::int64_t count(const std::string& pg_sql, const std::string& sqlite_sql) {
        if (pg()) {
            auto c = std::get<0>(backend_)->pool->get();
            return std::stoll(std::string(c.query(pg_sql)[0].raw(0)));
        }
        store::SqliteGuard g(std::get<1>(backend_)->connection());
        auto st = g.prepare(sqlite_sql);
        st.step();
        return st.row().get<std::int64_t>(0);
    }
    // Leaf rows written straight into the table, as a log written before
    // subtree hashes were kept.
    void insert_leaves(const std::string& tenant, const std::vector<Hash>& h) {
        // Placeholder serialized content: the rows only need their leaf hashes to be real.
        const Bytes filler{'{', '}'};
        if (pg()) {
            auto c = std::get<0>(backend_)->pool->get();
            // Rows are sent in batches of 10000. Each batch is two array literals that the server
            // unnests, with chain_event_id = leaf_index + 1.
            for (std::size_t from = 0; from < h.size(); from += 10000) {
                std::string idx = "{", hashes = "{";
                for (std::size_t i = from; i < std::min(h.size(), from + 10000); ++i) {
                    idx += (i == from ? "" : ",") + std::to_string(i);
                    hashes += (i == from ? "" : ",") + hex_encode(h[i]);
                }
                c.execute(
                    "INSERT INTO rozerivir.merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, "
                    "canonical_bytes, leaf_serialized) SELECT $1, i, i + 1, decode(x, 'hex'), '\\x00', '\\x7b7d' FROM "
                    "unnest($2::bigint[], $3::text[]) AS t(i, x)",
                    {tenant, idx + "}", hashes + "}"});
            }
            return;
        }
        store::SqliteGuard g(std::get<1>(backend_)->connection());
        // A single immediate transaction wraps all the inserts, so the 100k rows commit once.
        g.exec("BEGIN IMMEDIATE");
        auto st = g.prepare(
            "INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
            "leaf_serialized) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        for (std::size_t i = 0; i < h.size(); ++i) {
            // The statement is reset before each rebinding, so it can be reused for every row.
            st.reset();
            st.bind_all(tenant, static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + 1),
                        Bytes(h[i].begin(), h[i].end()), Bytes{0}, filler);
            st.execute();
        }
        g.exec("COMMIT");
    }
    std::int64_t subtree_rows(const std::string& tenant) {
        return count("SELECT count(*) FROM rozerivir.merkle_subtrees WHERE tenant_id = '" + tenant + "'",
                     "SELECT count(*) FROM merkle_subtrees WHERE tenant_id = '" + tenant + "'");
    }
    // Removes a tenant's kept subtrees, simulating a log whose subtree table was lost.
    void drop_subtrees(const std::string& tenant) {
        exec("DELETE FROM rozerivir.merkle_subtrees WHERE tenant_id = '" + tenant + "'",
             "DELETE FROM merkle_subtrees WHERE tenant_id = '" + tenant + "'");
    }
    // Root, every inclusion proof and every consistency proof of size n
    // (sampled above 64) against the list recomputation.
    void expect_equal_to_recomputation(const TransparencyLog& log, const std::vector<Hash>& h, std::uint64_t n,
                                       std::uint64_t step) {
        // The first n hashes form the tree of size n that the log is checked against.
        const std::span<const Hash> prefix(h.data(), n);
        EXPECT_EQ(log.root(n), merkle_tree_hash(prefix)) << n;
        // Only every step-th leaf index is checked; step 1 covers every index.
        for (std::uint64_t m = 0; m < n; m += step) {
            const InclusionProof p = log.inclusion_proof(m, n);
            EXPECT_EQ(p.leaf_hash, h[m]);
            EXPECT_EQ(p.siblings, merkle_inclusion_path(prefix, m)) << m << " in " << n;
            EXPECT_EQ(p.root, merkle_tree_hash(prefix));
        }
        // Consistency is checked from each sampled old size m below n, against the subproof with
        // the flag set to true.
        for (std::uint64_t m = 1; m < n; m += step)
            EXPECT_EQ(log.consistency_proof(m, n).proof_hashes, merkle_consistency_subproof(m, prefix, true))
                << m << " to " << n;
    }
    // Declared before backend_, so it is destroyed after it: the store is closed before the
    // database it uses is dropped.
    std::unique_ptr<store::testing::FreshPgDatabase> db_;
    store::StoreBackend backend_;
};

TEST_P(MerkleCache, AppendsKeepSubtreesEqualToTheRecomputation) {
    auto st = make_merkle_store(backend_, "t");
    TransparencyLog log{"tenant:t", st};
    audit::AuditEntry e;
    e.entry_id = "e";
    e.tenant_id = "t";
    // A fixed timestamp, so the appended entries differ only in their sequence number.
    e.recorded_at = Instant::from_unix(1714564800, 0);
    for (std::uint64_t n = 1; n <= 64; ++n) {
        // The first element of append's result is the new log size.
        EXPECT_EQ(log.append({e, static_cast<std::int64_t>(n)}).first, n);
        const std::vector<Hash> h = st->all_leaf_hashes();
        ASSERT_EQ(h.size(), n);
        // After each append, the kept rows must match the complete internal-node count, n -
        // popcount(n).
        EXPECT_EQ(subtree_rows("t"), static_cast<std::int64_t>(n - std::popcount(n)));
        expect_equal_to_recomputation(log, h, n, 1);
    }
    // Ranges the log cannot serve.
    EXPECT_THROW(log.inclusion_proof(64), TransparencyError);
    EXPECT_THROW(log.inclusion_proof(10, 10), TransparencyError);
    EXPECT_THROW(log.consistency_proof(3, 65), TransparencyError);
    EXPECT_THROW(log.root(65), TransparencyError);
    // Another tenant's log is separate.
    EXPECT_EQ(make_merkle_store(backend_, "u")->append_leaf({e, 1}), 0u);
    EXPECT_EQ(log.root(64), merkle_tree_hash(st->all_leaf_hashes()));
}

TEST_P(MerkleCache, LogWrittenWithoutSubtreesFillsItselfAt100k) {
    constexpr std::uint64_t n = 100000;
    const std::vector<Hash> h = leaves(n + 3);
    insert_leaves("big", std::vector<Hash>(h.begin(), h.begin() + n));
    // Only leaf rows exist at this point; no subtree is kept yet.
    EXPECT_EQ(subtree_rows("big"), 0);
    auto st = make_merkle_store(backend_, "big");
    TransparencyLog log{"tenant:big", st};
    // The first read fills the table from the leaves.
    EXPECT_EQ(log.root(n), merkle_tree_hash(std::span(h.data(), n)));
    // Once filled, the table holds the same row count as if every leaf had been appended: n -
    // popcount(n).
    EXPECT_EQ(subtree_rows("big"), static_cast<std::int64_t>(n - std::popcount(n)));
    // The sizes are the full log, one less, an exact power of two (a single complete subtree), one
    // past it, and an uneven size. The step size / 7 + 1 samples about seven indices per size; for
    // 100000 the step is 14286.
    for (std::uint64_t size : {n, n - 1, std::uint64_t{65536}, std::uint64_t{65537}, std::uint64_t{99999 - 4096}})
        expect_equal_to_recomputation(log, h, size, size / 7 + 1);

    // Appends continue from the filled table; an append onto a log whose
    // table was lost fills it inside its own transaction.
    audit::AuditEntry e;
    e.entry_id = "e";
    e.tenant_id = "big";
    e.recorded_at = Instant::from_unix(1714564800, 0);
    // append returns (new size, new root).
    auto appended = log.append({e, static_cast<std::int64_t>(n + 1)});
    std::vector<Hash> now = st->all_leaf_hashes();
    EXPECT_EQ(appended, std::make_pair(n + 1, merkle_tree_hash(now)));
    drop_subtrees("big");
    // This append runs with no kept subtrees and must rebuild them; afterwards the table again
    // holds (n + 2) - popcount(n + 2) rows.
    appended = log.append({e, static_cast<std::int64_t>(n + 2)});
    now = st->all_leaf_hashes();
    EXPECT_EQ(appended, std::make_pair(n + 2, merkle_tree_hash(now)));
    EXPECT_EQ(subtree_rows("big"), static_cast<std::int64_t>((n + 2) - std::popcount(n + 2)));
    // A step of (n + 2) / 5 + 1 = 20001 samples leaves 0, 20001, 40002, 60003 and 80004.
    expect_equal_to_recomputation(log, now, n + 2, (n + 2) / 5 + 1);
}

// Names each case by its parameter, so test names end in /sqlite or /postgres.
INSTANTIATE_TEST_SUITE_P(Both, MerkleCache, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });
