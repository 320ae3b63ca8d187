// Merkle tree hashing and proofs of the per-tenant transparency log.
//
// Leaves and interior nodes are hashed with SHA-256 and distinct prefixes
// (0x00 for a leaf, 0x01 for a node over two children). The empty tree's
// root is 32 zero bytes.
//
// Two forms of every computation: over a complete list of leaf hashes, and
// over a source of complete-subtree hashes (NodeId), which is what the
// stores keep so that a root or a proof reads O(log n) hashes.
#pragma once

#include <array>
#include <cstdint>
#include <compare>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvan::transparency {

using Hash = std::array<std::uint8_t, 32>;

// SHA-256(0x00 || bytes).
Hash merkle_leaf_hash(std::span<const std::uint8_t> bytes);
// SHA-256(0x01 || left || right).
Hash merkle_node_hash(const Hash& left, const Hash& right);
// n for n < 2, otherwise the largest power of two strictly below n.
std::uint64_t merkle_split_point(std::uint64_t n);
// Root over h[0..n): zero bytes for n = 0, h[0] for n = 1.
Hash merkle_tree_hash(std::span<const Hash> leaves);

struct PathStep {
    bool is_right = false;  // the sibling is the right-hand operand
    Hash hash{};
    friend bool operator==(const PathStep&, const PathStep&) = default;
};

// Audit path of leaf m (m < n), nearest sibling first.
std::vector<PathStep> merkle_inclusion_path(std::span<const Hash> leaves, std::uint64_t m);
// Consistency subproof of the first m leaves within h[0..n) (1 <= m <= n).
std::vector<Hash> merkle_consistency_subproof(std::uint64_t m, std::span<const Hash> leaves, bool complete);

// ---------------------------------------------------------- complete subtrees

// The complete subtree of the 2^level leaves starting at index << level.
// Level 0 is a leaf.
struct NodeId {
    std::uint32_t level = 0;
    std::uint64_t index = 0;
    friend auto operator<=>(const NodeId&, const NodeId&) = default;
};

// The complete subtrees that make up the range [start, start + size) in the
// tree's own split order, largest first. `start` must be a multiple of the
// largest power of two not above `size` (true of every range a root or a
// proof visits). Empty for size 0.
std::vector<NodeId> merkle_range_nodes(std::uint64_t start, std::uint64_t size);

using NodeSource = std::function<Hash(const NodeId&)>;

// Root over [start, start + size) from the source's subtree hashes.
Hash merkle_range_hash(const NodeSource& nodes, std::uint64_t start, std::uint64_t size);
// The same results as the list forms above, for a tree of n leaves.
std::vector<PathStep> merkle_inclusion_path(const NodeSource& nodes, std::uint64_t m, std::uint64_t n);
std::vector<Hash> merkle_consistency_subproof(const NodeSource& nodes, std::uint64_t m, std::uint64_t n, bool complete);

// Every subtree hash a computation asks its source for, sorted, once each.
std::vector<NodeId> merkle_nodes_read_by(const std::function<void(const NodeSource&)>& computation);

// Appending leaf n (hash `leaf`) to a tree of n leaves whose range nodes
// merkle_range_nodes(0, n) have the hashes `peaks` (same order): the
// subtrees of level >= 1 that the leaf completes, and the root of n + 1.
struct MerkleAppend {
    std::vector<std::pair<NodeId, Hash>> completed;
    Hash root{};
};
MerkleAppend merkle_append(std::uint64_t n, std::span<const Hash> peaks, const Hash& leaf);

// Every complete subtree of level >= 1 over the leaves, in completion order
// (the order appends would produce them), and the range-node hashes of the
// whole list.
std::vector<Hash> merkle_all_subtrees(std::span<const Hash> leaves,
                                      const std::function<void(const NodeId&, const Hash&)>& each);

struct InclusionProof {
    std::uint64_t entry_index = 0;
    Hash leaf_hash{};
    std::vector<PathStep> siblings;
    Hash root{};
    friend bool operator==(const InclusionProof&, const InclusionProof&) = default;
};

struct ConsistencyProof {
    std::uint64_t old_tree_size = 0;
    std::uint64_t new_tree_size = 0;
    std::vector<Hash> proof_hashes;
    friend bool operator==(const ConsistencyProof&, const ConsistencyProof&) = default;
};

// Compact JSON; every hash is an array of 32 integers.
std::string inclusion_proof_json(const InclusionProof& p);
std::string consistency_proof_json(const ConsistencyProof& p);
// A hash as its JSON array text ("[0,1,...]").
std::string hash_json(const Hash& h);

// The error of every transparency operation.
class TransparencyError : public std::exception {
public:
    enum class Kind : std::uint8_t { Storage, LeafSerialization, IndexOutOfRange, InvalidConsistencyRange, SthSigning };

    static TransparencyError storage(std::string text);             // "transparency storage error: {}"
    static TransparencyError leaf_serialization(std::string text);  // "leaf serialization failed: {}"
    static TransparencyError index_out_of_range(std::uint64_t index, std::uint64_t tree_size);
    static TransparencyError invalid_consistency_range(std::uint64_t from, std::uint64_t to, std::uint64_t tree_size);
    static TransparencyError sth_signing(std::string text);          // "STH signing failed: {}"

    Kind kind() const noexcept { return kind_; }
    // The carried text (Storage, LeafSerialization, SthSigning); empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    const std::string& display() const noexcept { return display_; }
    const char* what() const noexcept override { return display_.c_str(); }
    // A storage failure that a new attempt of the whole operation may not
    // meet again (a deadlock, a serialization failure, a cancelled
    // statement, a busy database).
    bool retryable() const noexcept { return retryable_; }
    void mark_retryable() noexcept { retryable_ = true; }

private:
    TransparencyError(Kind k, std::string detail, std::string display)
        : kind_(k), detail_(std::move(detail)), display_(std::move(display)) {}
    Kind kind_;
    std::string detail_;
    std::string display_;
    bool retryable_ = false;
};

}  // namespace orvan::transparency
