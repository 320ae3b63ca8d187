// Audit entries, grant payloads, listing filters and cursors, and the
// transparency log's stored forms (leaves, head signatures, witness lists).
#include "fuzz_common.hpp"

#include "audit/entry.hpp"
#include "audit/grants.hpp"
#include "audit/listing.hpp"
#include "core/errors.hpp"
#include "transparency/merkle.hpp"
#include "transparency/records.hpp"

using namespace orvan;

// Each reader runs on the same input on its own. Each try block catches only its reader's
// documented refusal, so any other exception escapes the entry point and ends the run as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    try {
        // A DecodeError here skips the rest of this block only; the leaf, signature and witness
        // readers below still run.
        const audit::AuditEntry e = audit::deserialize_audit_entry(text);
        const std::string written = audit::serialize_audit_entry(e);
        // Round trip: the serialized entry must read back as an equal entry, and the written text
        // is printed if it does not.
        FUZZ_CHECK_MSG(audit::deserialize_audit_entry(written) == e, written);
        const std::string canon = audit::audit_entry_canonical_bytes(e);
        // The canonical bytes must parse as JSON and re-canonicalise to themselves.
        fuzz::check_canonical_stable(json::parse(canon));
        // The canonical form must hold no "signature" member.
        FUZZ_CHECK(json::parse(canon).find("signature") == nullptr);
        (void)audit::audit_entry_hash_preimage(e);
        (void)audit::compute_entry_hash(e);
        // An arbitrary entry's signature check may refuse, but only with AuditError.
        fuzz::refused_only_as<AuditError>([&] { audit::verify_entry_signature(e); });
        // The payload of any accepted entry is read as a trust grant; payloads of other shapes may
        // be refused only with DecodeError.
        fuzz::refused_only_as<json::DecodeError>([&] { (void)audit::trust_grant_payload_from_value(e.payload); });
    } catch (const json::DecodeError&) {
    }
    try {
        const transparency::AuditLeaf leaf = transparency::deserialize_audit_leaf(text);
        const transparency::Bytes written = transparency::serialize_audit_leaf(leaf);
        // The written bytes are viewed as characters so the text reader can take them without a
        // copy.
        const std::string_view w(reinterpret_cast<const char*>(written.data()), written.size());
        FUZZ_CHECK_MSG(transparency::deserialize_audit_leaf(w) == leaf, w);
        // Building canonical bytes of an accepted leaf may refuse only with TransparencyError.
        fuzz::refused_only_as<transparency::TransparencyError>([&] { (void)transparency::audit_leaf_canonical_bytes(leaf); });
    } catch (const json::DecodeError&) {
    }
    try {
        // The signature blob reader refuses with TransparencyError, not DecodeError, so that is
        // the only exception caught here.
        const HybridSignature sig = transparency::decode_signature_blob(text);
        const transparency::Bytes blob = transparency::encode_signature_blob(sig);
        FUZZ_CHECK(transparency::decode_signature_blob(
                       std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size())) == sig);
    } catch (const transparency::TransparencyError&) {
    }
    try {
        const auto list = transparency::decode_witness_signatures(text);
        // The encoded witness list must decode to an equal list.
        FUZZ_CHECK(transparency::decode_witness_signatures(transparency::encode_witness_signatures(list)) == list);
    } catch (const transparency::TransparencyError&) {
    }
    // The trust grant payload is also read straight from the input, with its written form checked.
    fuzz::decode_and_check<audit::TrustGrantPayload>(text);
    // The filter and cursor readers are checked only for refusing with DecodeError alone; no round
    // trip is checked for them.
    fuzz::refused_only_as<json::DecodeError>([&] { (void)audit::decode_audit_filter(text); });
    fuzz::refused_only_as<json::DecodeError>([&] { (void)audit::decode_audit_cursor(text); });
    fuzz::refused_only_as<json::DecodeError>([&] { (void)audit::decode_trust_grant_filter(text); });
    return 0;
}
