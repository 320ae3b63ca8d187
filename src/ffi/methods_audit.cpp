// Engine methods of the audit log: the canonical bytes a caller hashes and
// signs, and the verified append of a signed entry. Append failures leave
// through the module's Transient / Conflict / NotFound / Permanent types
// with the audit error's display text as the message.
#include "ffi/method.hpp"

#include "audit/audit_store.hpp"
#include "audit/entry.hpp"

namespace {

namespace audit = orvan::audit;
using orvan::ffi::raise;

audit::AuditEntry decode_entry(std::string_view text, std::string_view prefix) {
    try {
        return audit::deserialize_audit_entry(text);
    } catch (const orvan::json::DecodeError& e) {
        raise(PyExc_ValueError, std::string(prefix) + e.display());
    }
}

}  // namespace

ORVAN_METHOD(audit_canonicalize_for_hash) {
    std::string_view text = call.args().text_view("entry_json");
    audit::AuditEntry e = decode_entry(text, "AuditEntry JSON decode: ");
    return orvan::ffi::to_py_bytes(audit::audit_entry_hash_preimage(e));
}

ORVAN_METHOD(audit_canonicalize_for_signing) {
    std::string_view text = call.args().text_view("entry_json");
    audit::AuditEntry e = decode_entry(text, "AuditEntry JSON decode: ");
    e.signature.clear();
    return orvan::ffi::to_py_bytes(audit::audit_entry_canonical_bytes(e));
}

ORVAN_METHOD(audit_record_entry) {
    std::string_view text = call.args().text_view("entry_json");
    const audit::AuditEntry entry = decode_entry(text, "AuditEntry decode: ");
    const orvan::store::StoreBackend backend = call.engine().backend;
    call.blocking(orvan::MapStyle::B, [&] {
        if (const auto* pg = std::get_if<std::shared_ptr<orvan::store::PgStore>>(&backend)) {
            audit::record_entry(**pg, entry);
        } else {
            // A store made for this call, with no tree-head signer: entries
            // appended here get no Merkle leaf on SQLite.
            audit::SqliteAuditStore store(std::get<1>(backend)->connection());
            audit::record_entry(store, entry);
        }
    });
    return orvan::ffi::none();
}
ORVAN_METHOD_DOC(audit_record_entry,
                 "v0.8.1 — Verify-and-insert one audit entry. Persist enforces\n"
                 "hash-chain integrity (AV-49) + sequence monotonicity + signature.");
