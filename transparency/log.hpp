// The storage contract of a tenant's transparency log and the log operations
// over it (append with a fresh root, inclusion and consistency proofs).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transparency/merkle.hpp"
#include "transparency/records.hpp"

namespace orvan::transparency {

// One tenant's leaves and tree heads. Every operation throws
// TransparencyError.
class TransparencyStore {
public:
    virtual ~TransparencyStore() = default;
    virtual std::uint64_t append_leaf(const AuditLeaf& leaf) = 0;
    virtual std::optional<AuditLeaf> get(std::uint64_t index) = 0;
    virtual std::optional<Hash> leaf_hash(std::uint64_t index) = 0;
    virtual std::uint64_t size() = 0;
    virtual std::optional<SignedTreeHead> latest_sth() = 0;
    virtual void store_sth(const SignedTreeHead& head) = 0;
    virtual std::vector<Hash> all_leaf_hashes() = 0;
};

struct TransparencyLog {
    std::string log_id;
    std::shared_ptr<TransparencyStore> store;

    // Appends the leaf; returns (tree size, root over all stored leaves).
    std::pair<std::uint64_t, Hash> append(const AuditLeaf& leaf) const;
    InclusionProof inclusion_proof(std::uint64_t index) const;
    ConsistencyProof consistency_proof(std::uint64_t old_size, std::uint64_t new_size) const;
};

}  // namespace orvan::transparency
