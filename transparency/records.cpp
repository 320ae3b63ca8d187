/*
 * Implements the transparency log's record helpers: JSON writers for leaves and witness
 * signatures, the byte layout a tree head is signed over, and JSON for a whole head. It also
 * provides the stored and decoded forms of leaves, signatures and witness lists, plus builders for
 * storage errors. Encode and decode failures are turned into TransparencyError, except in
 * audit-leaf and parsed-value decoding, which let json::DecodeError through.
 */
#include "transparency/records.hpp"

namespace orvan::transparency {

void AuditLeaf::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("entry", entry);
    w.member("chain_event_id", chain_event_id);
    w.end_object();
}

void WitnessSignature::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("witness_id", witness_id);
    w.member("signature", signature);
    w.end_object();
}

std::string log_id_for_tenant(std::string_view tenant_id) { return "tenant:" + std::string(tenant_id); }

// Writes the low `width` bytes of v, least significant first, and drops any higher bytes; v =
// 0x0102 with width 4 gives 02 01 00 00.
static void put_le(Bytes& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes sth_signing_bytes(std::string_view log_id, std::uint64_t tree_size, const Hash& root_hash,
                        const Instant& timestamp) {
    Bytes out;
    // 56 is the fixed part of the layout: 4 length bytes, 8 for tree_size, 32 for the root, 8 for
    // seconds and 4 for nanoseconds.
    out.reserve(log_id.size() + 56);
    // The length is clamped so that it fits the 4-byte field.
    const std::uint64_t len = log_id.size() > 0xFFFFFFFFull ? 0xFFFFFFFFull : log_id.size();
    put_le(out, len, 4);
    out.insert(out.end(), log_id.begin(), log_id.end());
    put_le(out, tree_size, 8);
    out.insert(out.end(), root_hash.begin(), root_hash.end());
    // Negative seconds become their two's-complement bit pattern, so reading the 8 bytes back as a
    // signed i64 gives the same value.
    put_le(out, static_cast<std::uint64_t>(timestamp.unix_seconds()), 8);
    put_le(out, timestamp.subsec_nanos(), 4);
    return out;
}

std::string serialize_signed_tree_head(const SignedTreeHead& head) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("log_id", head.log_id);
    w.member("tree_size", head.tree_size);
    // The root goes in as raw array text from hash_json, so it is written as 32 integers rather
    // than as a string.
    w.key("root_hash").raw(hash_json(head.root_hash));
    w.member("timestamp", head.timestamp.to_rfc3339());
    w.member("signature", head.signature);
    w.member("witness_signatures", head.witness_signatures);
    w.end_object();
    return out;
}

Bytes serialize_audit_leaf(const AuditLeaf& leaf) {
    const std::string s = json::to_json(leaf);
    return Bytes(s.begin(), s.end());
}

AuditLeaf deserialize_audit_leaf(std::string_view bytes) { return json::decode<AuditLeaf>(bytes); }

Bytes audit_leaf_canonical_bytes(const AuditLeaf& leaf) {
    try {
        // Only the entry's hash preimage is used, so chain_event_id does not affect the canonical
        // bytes.
        const std::string s = audit::audit_entry_hash_preimage(leaf.entry);
        return Bytes(s.begin(), s.end());
    } catch (const std::exception& e) {
        throw TransparencyError::leaf_serialization(std::string("audit canonical: ") + e.what());
    }
}

Bytes encode_signature_blob(const HybridSignature& sig) {
    try {
        const std::string s = json::to_json(sig);
        return Bytes(s.begin(), s.end());
    } catch (const std::exception& e) {
        throw TransparencyError::storage(std::string("sth signature serialize: ") + e.what());
    }
}

HybridSignature decode_signature_blob(std::string_view bytes) {
    try {
        return json::decode<HybridSignature>(bytes);
    } catch (const json::DecodeError& e) {
        throw TransparencyError::storage("sth signature deserialize: " + e.display());
    }
}

std::string encode_witness_signatures(const std::vector<WitnessSignature>& list) {
    try {
        return json::to_json(list);
    } catch (const std::exception& e) {
        throw TransparencyError::storage(std::string("witness sigs serialize: ") + e.what());
    }
}

std::vector<WitnessSignature> decode_witness_signatures(std::string_view text) {
    try {
        return json::decode<std::vector<WitnessSignature>>(text);
    } catch (const json::DecodeError& e) {
        throw TransparencyError::storage("witness sigs deserialize: " + e.display());
    }
}

std::vector<WitnessSignature> decode_witness_signatures_value(const json::Value& value) {
    // No wrapping here, so DecodeError reaches the caller, unlike in decode_witness_signatures.
    return json::decode<std::vector<WitnessSignature>>(value);
}

// Joins the parts, for example "pg merkle store " + "pool get" + ": " + "timeout".
static std::string frame(std::string_view prefix, std::string_view step, std::string_view cause) {
    std::string s(prefix);
    s += step;
    s += ": ";
    s += cause;
    return s;
}

TransparencyError sqlite_store_error(std::string_view step, std::string_view cause) {
    return TransparencyError::storage(frame("sqlite merkle store ", step, cause));
}
TransparencyError pg_store_error(std::string_view step, std::string_view cause) {
    return TransparencyError::storage(frame("pg merkle store ", step, cause));
}
TransparencyError pg_pool_error(std::string_view cause) { return pg_store_error("pool get", cause); }

}  // namespace orvan::transparency
