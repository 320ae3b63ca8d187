/*
 * Runs the log operations over a TransparencyStore: appends go straight to the store, while roots
 * and proofs are merkle computations over a NodeSource. over_nodes runs each computation twice,
 * first to learn which subtree hashes it reads, then over those hashes fetched in one store call.
 */
#include "transparency/log.hpp"

#include <algorithm>

namespace orvan::transparency {

namespace {

// Runs `computation` over the store's subtree hashes, read in one call.
template <class R>
R over_nodes(TransparencyStore& store, const std::function<R(const NodeSource&)>& computation) {
    // The dry run sees empty hashes and its result is dropped, so a computation passed here must
    // choose its reads from sizes and indexes alone.
    const std::vector<NodeId> ids = merkle_nodes_read_by([&](const NodeSource& src) { (void)computation(src); });
    const std::vector<Hash> hashes = store.node_hashes(ids);
    if (hashes.size() != ids.size()) throw TransparencyError::storage("subtree read returned a short list");
    return computation([&](const NodeId& id) {
        const auto it = std::lower_bound(ids.begin(), ids.end(), id);
        return hashes[static_cast<std::size_t>(it - ids.begin())];
    });
}

}  // namespace

std::pair<std::uint64_t, Hash> TransparencyLog::append(const AuditLeaf& leaf) const {
    // append_leaf returns the new leaf's index: the first leaf, at index 0, makes a tree of size
    // 1.
    const std::uint64_t n = store->append_leaf(leaf) + 1;
    return {n, root(n)};
}

SignedTreeHead TransparencyLog::append_signed(const AuditLeaf& leaf, const HeadSigner& sign) const {
    return store->append_signed(leaf, log_id, sign);
}

Hash TransparencyLog::root(std::uint64_t size) const {
    return over_nodes<Hash>(*store, [&](const NodeSource& src) { return merkle_range_hash(src, 0, size); });
}

InclusionProof TransparencyLog::inclusion_proof(std::uint64_t index, std::optional<std::uint64_t> tree_size) const {
    const std::uint64_t n = tree_size ? *tree_size : store->size();
    if (index >= n) throw TransparencyError::index_out_of_range(index, n);
    return over_nodes<InclusionProof>(*store, [&](const NodeSource& src) {
        InclusionProof p;
        p.entry_index = index;
        p.leaf_hash = src(NodeId{0, index});
        p.siblings = merkle_inclusion_path(src, index, n);
        p.root = merkle_range_hash(src, 0, n);
        return p;
    });
}

ConsistencyProof TransparencyLog::consistency_proof(std::uint64_t old_size, std::uint64_t new_size) const {
    const std::uint64_t n = store->size();
    // Unsigned wrap rejects old_size 0 (0 - 1 is the largest value), so the test keeps 1 <=
    // old_size <= new_size <= size; equal sizes give an empty proof.
    if (!(old_size - 1 < new_size && new_size <= n))
        throw TransparencyError::invalid_consistency_range(old_size, new_size, n);
    ConsistencyProof p{old_size, new_size, {}};
    if (old_size != new_size)
        p.proof_hashes = over_nodes<std::vector<Hash>>(*store, [&](const NodeSource& src) {
            return merkle_consistency_subproof(src, old_size, new_size, true);
        });
    return p;
}

}  // namespace orvan::transparency
