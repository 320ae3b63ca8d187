/*
 * Computes RFC 6962-style Merkle hashes, inclusion paths and consistency subproofs twice over:
 * once from a span of leaf hashes, once from a NodeSource that returns stored complete-subtree
 * hashes by NodeId. merkle_range_nodes is the shared decomposition of a range into such subtrees;
 * merkle_range_hash folds it, merkle_append and merkle_all_subtrees keep its hashes as peaks while
 * completing new subtrees, and merkle_nodes_read_by records the ids a computation asks for. JSON
 * rendering of proofs and the TransparencyError builders follow.
 */
#include "transparency/merkle.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/primitives.hpp"

namespace orvan::transparency {

Hash merkle_leaf_hash(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> buf;
    buf.reserve(bytes.size() + 1);
    // The 0x00 prefix here and 0x01 in merkle_node_hash keep leaf input and interior input apart.
    buf.push_back(0x00);
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    return crypto::sha256(buf);
}

Hash merkle_node_hash(const Hash& left, const Hash& right) {
    std::array<std::uint8_t, 65> buf;
    buf[0] = 0x01;
    std::memcpy(buf.data() + 1, left.data(), 32);
    std::memcpy(buf.data() + 33, right.data(), 32);
    return crypto::sha256(buf);
}

// Largest power of two below n: 5 gives 4, 4 gives 2, 2 gives 1; 0 and 1 come back unchanged.
std::uint64_t merkle_split_point(std::uint64_t n) {
    if (n < 2) return n;
    std::uint64_t k = 1;
    while ((k << 1) < n) k <<= 1;
    return k;
}

Hash merkle_tree_hash(std::span<const Hash> h) {
    if (h.empty()) return Hash{};
    if (h.size() == 1) return h[0];
    const std::size_t k = merkle_split_point(h.size());
    return merkle_node_hash(merkle_tree_hash(h.subspan(0, k)), merkle_tree_hash(h.subspan(k)));
}

// Siblings are pushed after the recursion returns, so the path runs leaf-up; for 5 leaves and m =
// 4 it is one step, the left hash of leaves 0-3.
static void inclusion_path_into(std::span<const Hash> h, std::uint64_t m, std::vector<PathStep>& out) {
    if (h.size() < 2) return;
    const std::size_t k = merkle_split_point(h.size());
    if (m < k) {
        inclusion_path_into(h.subspan(0, k), m, out);
        out.push_back({true, merkle_tree_hash(h.subspan(k))});
    } else {
        inclusion_path_into(h.subspan(k), m - k, out);
        out.push_back({false, merkle_tree_hash(h.subspan(0, k))});
    }
}

std::vector<PathStep> merkle_inclusion_path(std::span<const Hash> leaves, std::uint64_t m) {
    std::vector<PathStep> out;
    inclusion_path_into(leaves, m, out);
    return out;
}

// b stays true only down the left edge; after a right turn the subtree equal to the old range is
// emitted itself. m = 3, n = 4 gives leaf 2, leaf 3, then the hash of leaves 0-1.
static void subproof_into(std::uint64_t m, std::span<const Hash> h, bool b, std::vector<Hash>& out) {
    const std::uint64_t n = h.size();
    if (m == n) {
        if (!b) out.push_back(merkle_tree_hash(h));
        return;
    }
    const std::size_t k = merkle_split_point(n);
    if (m <= k) {
        subproof_into(m, h.subspan(0, k), b, out);
        out.push_back(merkle_tree_hash(h.subspan(k)));
    } else {
        subproof_into(m - k, h.subspan(k), false, out);
        out.push_back(merkle_tree_hash(h.subspan(0, k)));
    }
}

std::vector<Hash> merkle_consistency_subproof(std::uint64_t m, std::span<const Hash> leaves, bool complete) {
    std::vector<Hash> out;
    subproof_into(m, leaves, complete, out);
    return out;
}

// ---------------------------------------------------------- complete subtrees

std::vector<NodeId> merkle_range_nodes(std::uint64_t start, std::uint64_t size) {
    // One complete subtree per set bit of size, widest first; pos >> k names it only when start is
    // a multiple of that width, as 0 and the a + k offsets are. Start 0, size 6 gives {2, 0} then
    // {1, 2}.
    std::vector<NodeId> out;
    std::uint64_t pos = start;
    for (int k = 63; k >= 0; --k) {
        const std::uint64_t width = std::uint64_t{1} << k;
        if (!(size & width)) continue;
        out.push_back({static_cast<std::uint32_t>(k), pos >> k});
        pos += width;
    }
    return out;
}

Hash merkle_range_hash(const NodeSource& nodes, std::uint64_t start, std::uint64_t size) {
    const std::vector<NodeId> ids = merkle_range_nodes(start, size);
    if (ids.empty()) return Hash{};
    Hash acc = nodes(ids.back());
    // Folding from the right rebuilds the split-point shape, as the first node is the largest
    // power-of-two prefix: size 7 gives H({2,0}, H({1,2}, leaf 6)).
    for (std::size_t i = ids.size() - 1; i-- > 0;) acc = merkle_node_hash(nodes(ids[i]), acc);
    return acc;
}

static void source_path_into(const NodeSource& src, std::uint64_t a, std::uint64_t n, std::uint64_t m,
                             std::vector<PathStep>& out) {
    // Like inclusion_path_into, with a the absolute offset of the current range so each side is
    // read from stored range nodes.
    if (n < 2) return;
    const std::uint64_t k = merkle_split_point(n);
    if (m < k) {
        source_path_into(src, a, k, m, out);
        out.push_back({true, merkle_range_hash(src, a + k, n - k)});
    } else {
        source_path_into(src, a + k, n - k, m - k, out);
        out.push_back({false, merkle_range_hash(src, a, k)});
    }
}

std::vector<PathStep> merkle_inclusion_path(const NodeSource& nodes, std::uint64_t m, std::uint64_t n) {
    std::vector<PathStep> out;
    source_path_into(nodes, 0, n, m, out);
    return out;
}

static void source_subproof_into(const NodeSource& src, std::uint64_t a, std::uint64_t m, std::uint64_t n, bool b,
                                 std::vector<Hash>& out) {
    if (m == n) {
        if (!b) out.push_back(merkle_range_hash(src, a, m));
        return;
    }
    const std::uint64_t k = merkle_split_point(n);
    if (m <= k) {
        source_subproof_into(src, a, m, k, b, out);
        out.push_back(merkle_range_hash(src, a + k, n - k));
    } else {
        source_subproof_into(src, a + k, m - k, n - k, false, out);
        out.push_back(merkle_range_hash(src, a, k));
    }
}

std::vector<Hash> merkle_consistency_subproof(const NodeSource& nodes, std::uint64_t m, std::uint64_t n,
                                              bool complete) {
    std::vector<Hash> out;
    source_subproof_into(nodes, 0, m, n, complete, out);
    return out;
}

std::vector<NodeId> merkle_nodes_read_by(const std::function<void(const NodeSource&)>& computation) {
    std::vector<NodeId> ids;
    computation([&ids](const NodeId& id) {
        ids.push_back(id);
        return Hash{};
    });
    // Sorted and unique, so the caller can fetch each id once and find it again by binary search.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

MerkleAppend merkle_append(std::uint64_t n, std::span<const Hash> peaks, const Hash& leaf) {
    const std::vector<NodeId> ids = merkle_range_nodes(0, n);
    MerkleAppend out;
    // The range nodes run from the highest level down; the last ones are the
    // left neighbours the new leaf merges with.
    std::size_t top = ids.size();
    Hash cur = leaf;
    std::uint32_t level = 0;
    // peaks are the hashes of merkle_range_nodes(0, n), highest first; ids serves only for their
    // count. Each set low bit of n carries, as in binary increment: n = 3 merges leaf 2 and the
    // new leaf into {1, 1}, then peak {1, 0} with that into {2, 0}, the root of size 4.
    while ((n >> level) & 1) {
        --top;
        cur = merkle_node_hash(peaks[top], cur);
        ++level;
        out.completed.push_back({NodeId{level, ((n + 1) >> level) - 1}, cur});
    }
    // Peaks left over fold in from the right, as in merkle_range_hash.
    for (std::size_t i = top; i-- > 0;) cur = merkle_node_hash(peaks[i], cur);
    out.root = cur;
    return out;
}

std::vector<Hash> merkle_all_subtrees(std::span<const Hash> leaves,
                                      const std::function<void(const NodeId&, const Hash&)>& each) {
    std::vector<Hash> frontier;  // range nodes of the leaves seen so far, highest level first
    for (std::uint64_t i = 0; i < leaves.size(); ++i) {
        Hash cur = leaves[i];
        std::uint32_t level = 0;
        // The carry of merkle_append for each leaf in turn; the returned frontier is the peak list
        // merkle_append takes next. Three leaves report {1, 0} and end with [node {1, 0}, leaf 2].
        while ((i >> level) & 1) {
            cur = merkle_node_hash(frontier.back(), cur);
            frontier.pop_back();
            ++level;
            each(NodeId{level, ((i + 1) >> level) - 1}, cur);
        }
        frontier.push_back(cur);
    }
    return frontier;
}

// Each element becomes a decimal number in a JSON array.
std::string hash_json(const Hash& h) {
    std::string out = "[";
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(h[i]);
    }
    out += ']';
    return out;
}

std::string inclusion_proof_json(const InclusionProof& p) {
    std::string out = "{\"entry_index\":" + std::to_string(p.entry_index) + ",\"leaf_hash\":" + hash_json(p.leaf_hash) +
                      ",\"siblings\":[";
    for (std::size_t i = 0; i < p.siblings.size(); ++i) {
        if (i) out += ',';
        // Each sibling becomes a two-element array [is_right, hash].
        out += p.siblings[i].is_right ? "[true," : "[false,";
        out += hash_json(p.siblings[i].hash);
        out += ']';
    }
    out += "],\"root\":" + hash_json(p.root) + "}";
    return out;
}

std::string consistency_proof_json(const ConsistencyProof& p) {
    std::string out = "{\"old_tree_size\":" + std::to_string(p.old_tree_size) +
                      ",\"new_tree_size\":" + std::to_string(p.new_tree_size) + ",\"proof_hashes\":[";
    for (std::size_t i = 0; i < p.proof_hashes.size(); ++i) {
        if (i) out += ',';
        out += hash_json(p.proof_hashes[i]);
    }
    out += "]}";
    return out;
}

TransparencyError TransparencyError::storage(std::string text) {
    // The message is built before text is moved into the result, which keeps both the bare text
    // and the prefixed message.
    std::string d = "transparency storage error: " + text;
    return {Kind::Storage, std::move(text), std::move(d)};
}
TransparencyError TransparencyError::leaf_serialization(std::string text) {
    std::string d = "leaf serialization failed: " + text;
    return {Kind::LeafSerialization, std::move(text), std::move(d)};
}
TransparencyError TransparencyError::index_out_of_range(std::uint64_t index, std::uint64_t tree_size) {
    // No bare text here; the numbers go only into the message.
    return {Kind::IndexOutOfRange, {},
            "index " + std::to_string(index) + " out of range (tree_size=" + std::to_string(tree_size) + ")"};
}
TransparencyError TransparencyError::invalid_consistency_range(std::uint64_t from, std::uint64_t to,
                                                               std::uint64_t tree_size) {
    return {Kind::InvalidConsistencyRange, {},
            "invalid consistency-proof range: from=" + std::to_string(from) + " to=" + std::to_string(to) +
                " (tree_size=" + std::to_string(tree_size) + ")"};
}
TransparencyError TransparencyError::sth_signing(std::string text) {
    std::string d = "STH signing failed: " + text;
    return {Kind::SthSigning, std::move(text), std::move(d)};
}

}  // namespace orvan::transparency
