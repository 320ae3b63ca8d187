// Records of the transparency log: the Merkle leaf that mirrors one audit
// entry, the signed tree head and its witness co-signatures, with their
// stored and signed byte forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "audit/entry.hpp"
#include "signing/records.hpp"
#include "transparency/merkle.hpp"

namespace orvan::transparency {

using Bytes = std::vector<std::uint8_t>;

struct AuditLeaf {
    audit::AuditEntry entry;
    std::int64_t chain_event_id = 0;  // the entry's sequence_number
    friend bool operator==(const AuditLeaf&, const AuditLeaf&) = default;

    static constexpr std::string_view json_expecting = "struct AuditLeaf";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{req("entry", &AuditLeaf::entry), req("chain_event_id", &AuditLeaf::chain_event_id)};
    }
    void write_json(json::Writer& w) const;
};

struct WitnessSignature {
    std::string witness_id;
    HybridSignature signature;
    friend bool operator==(const WitnessSignature&, const WitnessSignature&) = default;

    static constexpr std::string_view json_expecting = "struct WitnessSignature";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{req("witness_id", &WitnessSignature::witness_id),
                          req("signature", &WitnessSignature::signature)};
    }
    void write_json(json::Writer& w) const;
};

struct SignedTreeHead {
    std::string log_id;
    std::uint64_t tree_size = 0;
    Hash root_hash{};
    Instant timestamp;
    HybridSignature signature;
    std::vector<WitnessSignature> witness_signatures;
    friend bool operator==(const SignedTreeHead&, const SignedTreeHead&) = default;
};

// "tenant:" + tenant_id.
std::string log_id_for_tenant(std::string_view tenant_id);

// L (u32 LE, saturated) || log_id || tree_size (u64 LE) || root (32) ||
// seconds (i64 LE, floored) || nanoseconds (u32 LE).
Bytes sth_signing_bytes(std::string_view log_id, std::uint64_t tree_size, const Hash& root_hash,
                        const Instant& timestamp);

// Compact JSON, members log_id, tree_size, root_hash, timestamp, signature,
// witness_signatures.
std::string serialize_signed_tree_head(const SignedTreeHead& head);

// {"entry":...,"chain_event_id":...} compact.
Bytes serialize_audit_leaf(const AuditLeaf& leaf);
// Throws json::DecodeError.
AuditLeaf deserialize_audit_leaf(std::string_view bytes);
// The hash preimage of the leaf's entry. Throws TransparencyError
// (LeafSerialization) on failure.
Bytes audit_leaf_canonical_bytes(const AuditLeaf& leaf);

// Stored forms of a head's signature and witness list. Throw TransparencyError
// (Storage) with "sth signature serialize/deserialize: {}" and
// "witness sigs serialize/deserialize: {}".
Bytes encode_signature_blob(const HybridSignature& sig);
HybridSignature decode_signature_blob(std::string_view bytes);
std::string encode_witness_signatures(const std::vector<WitnessSignature>& list);
std::vector<WitnessSignature> decode_witness_signatures(std::string_view text);
// From an already parsed value; throws json::DecodeError.
std::vector<WitnessSignature> decode_witness_signatures_value(const json::Value& value);

// Storage error builders.
TransparencyError sqlite_store_error(std::string_view step, std::string_view cause);
TransparencyError pg_store_error(std::string_view step, std::string_view cause);
TransparencyError pg_pool_error(std::string_view cause);

}  // namespace orvan::transparency
