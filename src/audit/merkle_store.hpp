// The transparency store on both backends. One instance serves one tenant's
// rows of merkle_leaves, merkle_subtrees and merkle_sth_log for the duration
// of one operation.
//
// Appends of one tenant are serialised: on PostgreSQL by a transaction-level
// advisory lock on the tenant, on SQLite by the database write lock
// (BEGIN IMMEDIATE); both hold across engines and processes.
#pragma once

#include <memory>
#include <string>

#include "store/backend.hpp"
#include "transparency/log.hpp"

namespace orvan::audit {

class PgMerkleStore final : public transparency::TransparencyStore {
public:
    // Takes one pooled connection per operation.
    PgMerkleStore(std::shared_ptr<store::PgPool> pool, std::string tenant_id)
        : pool_(std::move(pool)), tenant_id_(std::move(tenant_id)) {}
    // Works on a connection the caller holds (outside any transaction) and
    // takes none from the pool.
    PgMerkleStore(const store::PgClient& held, std::string tenant_id) : held_(&held), tenant_id_(std::move(tenant_id)) {}

    std::uint64_t append_leaf(const transparency::AuditLeaf& leaf) override;
    std::optional<transparency::AuditLeaf> get(std::uint64_t index) override;
    std::optional<transparency::Hash> leaf_hash(std::uint64_t index) override;
    std::uint64_t size() override;
    std::optional<transparency::SignedTreeHead> latest_sth() override;
    void store_sth(const transparency::SignedTreeHead& head) override;
    std::vector<transparency::Hash> all_leaf_hashes() override;
    std::vector<transparency::Hash> node_hashes(std::span<const transparency::NodeId> ids) override;
    transparency::SignedTreeHead append_signed(const transparency::AuditLeaf& leaf, const std::string& log_id,
                                               const transparency::HeadSigner& sign) override;

private:
    struct Lease {
        const store::PgClient* held;
        std::optional<store::PgClient> own;
        const store::PgClient& get() const { return held ? *held : *own; }
    };
    Lease lease();
    template <class F>
    auto with_client(F&& f) -> decltype(f(std::declval<const store::PgClient&>()));
    transparency::SignedTreeHead append(const transparency::AuditLeaf& leaf, const std::string* log_id,
                                        const transparency::HeadSigner* sign, std::uint64_t& index);

    std::shared_ptr<store::PgPool> pool_;
    const store::PgClient* held_ = nullptr;
    std::string tenant_id_;
};

class SqliteMerkleStore final : public transparency::TransparencyStore {
public:
    SqliteMerkleStore(std::shared_ptr<store::SqliteConnection> conn, std::string tenant_id)
        : conn_(std::move(conn)), tenant_id_(std::move(tenant_id)) {}
    std::uint64_t append_leaf(const transparency::AuditLeaf& leaf) override;
    std::optional<transparency::AuditLeaf> get(std::uint64_t index) override;
    std::optional<transparency::Hash> leaf_hash(std::uint64_t index) override;
    std::uint64_t size() override;
    std::optional<transparency::SignedTreeHead> latest_sth() override;
    void store_sth(const transparency::SignedTreeHead& head) override;
    std::vector<transparency::Hash> all_leaf_hashes() override;
    std::vector<transparency::Hash> node_hashes(std::span<const transparency::NodeId> ids) override;
    transparency::SignedTreeHead append_signed(const transparency::AuditLeaf& leaf, const std::string& log_id,
                                               const transparency::HeadSigner& sign) override;

private:
    transparency::SignedTreeHead append(const transparency::AuditLeaf& leaf, const std::string* log_id,
                                        const transparency::HeadSigner* sign, std::uint64_t& index);

    std::shared_ptr<store::SqliteConnection> conn_;
    std::string tenant_id_;
};

// The append of one leaf, the subtrees it completes and the head signed over
// the grown tree, inside a transaction the caller holds open (on `client`, or
// a write transaction on `guard`) and ends itself: nothing is begun or
// committed here. On PostgreSQL the tenant's append lock is taken inside that
// transaction, so the caller keeps it until its commit. Throws
// TransparencyError; what `sign` throws passes unchanged.
transparency::SignedTreeHead append_signed_in_transaction(const store::PgClient& client, const std::string& tenant_id,
                                                          const transparency::AuditLeaf& leaf,
                                                          const std::string& log_id,
                                                          const transparency::HeadSigner& sign);
transparency::SignedTreeHead append_signed_in_transaction(const store::SqliteGuard& guard,
                                                          const std::string& tenant_id,
                                                          const transparency::AuditLeaf& leaf,
                                                          const std::string& log_id,
                                                          const transparency::HeadSigner& sign);

// The store of a tenant on the engine's backend.
std::shared_ptr<transparency::TransparencyStore> make_merkle_store(const store::StoreBackend& backend,
                                                                   const std::string& tenant_id);

// SQLite text of a head time: RFC 3339 UTC with exactly six fraction digits.
std::string sqlite_sth_time_text(const Instant& t);
// Reads signed_at text: RFC 3339 when it holds a 'T', else the column default
// form "YYYY-MM-DD HH:MM:SS" read as UTC. nullopt plus the parser's text on failure.
TimeParseResult parse_sqlite_signed_at(std::string_view text);

}  // namespace orvan::audit
