// Merkle tree hashing and proofs of the per-tenant transparency log.
//
// Leaves and interior nodes are hashed with SHA-256 and distinct prefixes
// (0x00 for a leaf, 0x01 for a node over two children); roots and proofs are
// always recomputed from the complete list of leaf hashes. The empty tree's
// root is 32 zero bytes.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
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

private:
    TransparencyError(Kind k, std::string detail, std::string display)
        : kind_(k), detail_(std::move(detail)), display_(std::move(display)) {}
    Kind kind_;
    std::string detail_;
    std::string display_;
};

}  // namespace orvan::transparency
