// The transparency store on both backends. One instance serves one tenant's
// rows of merkle_leaves and merkle_sth_log for the duration of one operation.
#pragma once

#include <memory>
#include <string>

#include "store/backend.hpp"
#include "transparency/log.hpp"

namespace orvan::audit {

class PgMerkleStore final : public transparency::TransparencyStore {
public:
    PgMerkleStore(std::shared_ptr<store::PgPool> pool, std::string tenant_id)
        : pool_(std::move(pool)), tenant_id_(std::move(tenant_id)) {}
    std::uint64_t append_leaf(const transparency::AuditLeaf& leaf) override;
    std::optional<transparency::AuditLeaf> get(std::uint64_t index) override;
    std::optional<transparency::Hash> leaf_hash(std::uint64_t index) override;
    std::uint64_t size() override;
    std::optional<transparency::SignedTreeHead> latest_sth() override;
    void store_sth(const transparency::SignedTreeHead& head) override;
    std::vector<transparency::Hash> all_leaf_hashes() override;

private:
    store::PgClient client();
    std::shared_ptr<store::PgPool> pool_;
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

private:
    std::shared_ptr<store::SqliteConnection> conn_;
    std::string tenant_id_;
};

// The store of a tenant on the engine's backend.
std::shared_ptr<transparency::TransparencyStore> make_merkle_store(const store::StoreBackend& backend,
                                                                   const std::string& tenant_id);

// SQLite text of a head time: RFC 3339 UTC with exactly six fraction digits.
std::string sqlite_sth_time_text(const Instant& t);
// Reads signed_at text: RFC 3339 when it holds a 'T', else the column default
// form "YYYY-MM-DD HH:MM:SS" read as UTC. nullopt plus the parser's text on failure.
TimeParseResult parse_sqlite_signed_at(std::string_view text);

}  // namespace orvan::audit
