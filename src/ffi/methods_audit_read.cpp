// Engine methods reading the audit log: one tenant's entries page by page,
// and the re-verification of a stretch of its hash chain. Store failures
// leave through the module's Transient / Conflict / NotFound / Permanent
// types with the audit error's display text as the message.
#include "ffi/method.hpp"

#include "audit/listing.hpp"
#include "audit/verify_chain.hpp"

namespace audit = orvan::audit;
using orvan::ffi::raise;

ORVAN_METHOD(audit_list_entries) {
    // All arguments are converted before anything is decoded, so a TypeError on limit is reported
    // even when filter_json is malformed.
    std::string_view filter_text = call.args().text_view("filter_json");
    std::optional<std::string> cursor_text = call.args().opt_text("cursor_json");
    const std::int64_t limit = call.args().i64("limit");
    audit::AuditFilter filter;
    try {
        // Decode failures are raised as ValueError with the interpreter lock held, before the
        // store is touched.
        filter = audit::decode_audit_filter(filter_text);
    } catch (const orvan::json::DecodeError& e) {
        raise(PyExc_ValueError, "AuditFilter decode: " + e.display());
    }
    std::optional<audit::AuditCursor> cursor;
    // An omitted or None cursor leaves `cursor` empty, which list_entries receives as-is.
    if (cursor_text) {
        try {
            cursor = audit::decode_audit_cursor(*cursor_text);
        } catch (const orvan::json::DecodeError& e) {
            raise(PyExc_ValueError, "AuditCursor decode: " + e.display());
        }
    }
    // The backend is copied while the lock is held, so the blocking lambda reads only locals.
    const orvan::store::StoreBackend backend = call.engine().backend;
    // Both the listing and its JSON encoding run without the lock; only to_py runs after the lock
    // is taken back. Store errors are mapped in style B.
    const std::string page = call.blocking(orvan::MapStyle::B, [&] {
        return audit::audit_list_page_json(audit::list_entries(backend, filter, cursor, limit));
    });
    return orvan::ffi::to_py(page);
}
ORVAN_METHOD_DOC(audit_list_entries,
                 "v0.8.1 \xE2\x80\x94 List audit entries scoped to one tenant. Returns\n"
                 "JSON `AuditListPage`. AV-51: filter MUST name a tenant.");

ORVAN_METHOD(audit_verify_chain) {
    const std::string tenant_id = call.args().text("tenant_id");
    const std::int64_t from_sequence = call.args().i64("from_sequence");
    // An omitted or None to_sequence is passed on as nullopt; verify_chain decides what an open
    // end means.
    const std::optional<std::int64_t> to_sequence = call.args().opt_i64("to_sequence");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const std::string result = call.blocking(orvan::MapStyle::B, [&] {
        return audit::chain_verification_json(audit::verify_chain(backend, tenant_id, from_sequence, to_sequence));
    });
    return orvan::ffi::to_py(result);
}
ORVAN_METHOD_DOC(audit_verify_chain,
                 "v0.8.1 \xE2\x80\x94 AV-50 chain-walk verify. Returns JSON\n"
                 "`ChainVerification` with typed break diagnostic on first\n"
                 "observed integrity violation.");
