#include "transparency/log.hpp"

namespace orvan::transparency {

std::pair<std::uint64_t, Hash> TransparencyLog::append(const AuditLeaf& leaf) const {
    store->append_leaf(leaf);
    const std::uint64_t n = store->size();
    const std::vector<Hash> hashes = store->all_leaf_hashes();
    return {n, merkle_tree_hash(hashes)};
}

InclusionProof TransparencyLog::inclusion_proof(std::uint64_t index) const {
    const std::vector<Hash> h = store->all_leaf_hashes();
    if (index >= h.size()) throw TransparencyError::index_out_of_range(index, h.size());
    InclusionProof p;
    p.entry_index = index;
    p.leaf_hash = h[index];
    p.siblings = merkle_inclusion_path(h, index);
    p.root = merkle_tree_hash(h);
    return p;
}

ConsistencyProof TransparencyLog::consistency_proof(std::uint64_t old_size, std::uint64_t new_size) const {
    const std::vector<Hash> h = store->all_leaf_hashes();
    const std::uint64_t n = h.size();
    if (!(old_size - 1 < new_size && new_size <= n))
        throw TransparencyError::invalid_consistency_range(old_size, new_size, n);
    ConsistencyProof p{old_size, new_size, {}};
    if (old_size != new_size)
        p.proof_hashes = merkle_consistency_subproof(old_size, std::span<const Hash>(h.data(), new_size), true);
    return p;
}

}  // namespace orvan::transparency
