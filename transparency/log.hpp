// The storage contract of a tenant's transparency log and the log operations
// over it (append with a fresh root, inclusion and consistency proofs).
//
// Besides the leaves, a store keeps the hash of every complete subtree
// (NodeId, level >= 1), written in the transaction of the leaf that completes
// it; roots and proofs read only the O(log n) subtree hashes they need.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transparency/merkle.hpp"
#include "transparency/records.hpp"

namespace orvan::transparency {

// Signs the signing bytes of a tree head. Whatever it throws leaves the
// append undone and reaches the caller unchanged.
using HeadSigner = std::function<HybridSignature(std::span<const std::uint8_t>)>;

// One tenant's leaves, subtree hashes and tree heads. Every operation throws
// TransparencyError.
class TransparencyStore {
public:
    virtual ~TransparencyStore() = default;
    // Appends the leaf at the next index with the subtrees it completes;
    // appends of one tenant are serialised across engines and processes.
    virtual std::uint64_t append_leaf(const AuditLeaf& leaf) = 0;
    virtual std::optional<AuditLeaf> get(std::uint64_t index) = 0;
    virtual std::optional<Hash> leaf_hash(std::uint64_t index) = 0;
    virtual std::uint64_t size() = 0;
    virtual std::optional<SignedTreeHead> latest_sth() = 0;
    virtual void store_sth(const SignedTreeHead& head) = 0;
    virtual std::vector<Hash> all_leaf_hashes() = 0;
    // Hashes of complete subtrees (level 0: the stored leaf hashes), in the
    // order asked. Subtree hashes missing for a log written before they were
    // kept are computed from the leaves and stored first.
    virtual std::vector<Hash> node_hashes(std::span<const NodeId> ids) = 0;
    // append_leaf, then the head over the tree the leaf completes (timestamp:
    // now, whole microseconds), signed by `sign` and stored in the same
    // transaction. Returns the head.
    virtual SignedTreeHead append_signed(const AuditLeaf& leaf, const std::string& log_id,
                                         const HeadSigner& sign) = 0;
};

struct TransparencyLog {
    std::string log_id;
    std::shared_ptr<TransparencyStore> store;

    // Appends the leaf; returns (tree size, root of that size) as of the leaf.
    std::pair<std::uint64_t, Hash> append(const AuditLeaf& leaf) const;
    SignedTreeHead append_signed(const AuditLeaf& leaf, const HeadSigner& sign) const;
    // Root of the first `size` leaves (size <= the log's size).
    Hash root(std::uint64_t size) const;
    // Proof of leaf `index` in the tree of the first `tree_size` leaves
    // (the whole log when absent).
    InclusionProof inclusion_proof(std::uint64_t index, std::optional<std::uint64_t> tree_size = std::nullopt) const;
    ConsistencyProof consistency_proof(std::uint64_t old_size, std::uint64_t new_size) const;
};

}  // namespace orvan::transparency
