// Engine methods of trust grants: emission and revocation from the local
// identity, the grant reads, the tenant's tree head, grant proofs and the
// conversion of older directory trust rows. Store failures leave as
// ValueError / RuntimeError with the bare audit token (KeyError for a
// missing grant, tree head or leaf in the inclusion proof).
#include "ffi/method.hpp"

#include "audit/grants.hpp"

namespace {

namespace audit = orvan::audit;
using orvan::ffi::raise;

// The method message raised as a ValueError when a grant is signed on an engine that has no local
// signer. The check runs before any store is opened.
constexpr std::string_view kNoLocalKey =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";

// Turns the purpose text into the audit enum. Any text the audit module does not recognise becomes
// a ValueError with its shared message, so every method here rejects the same purposes with the
// same text.
audit::TrustPurpose purpose_arg(const std::string& text) {
    auto p = audit::trust_purpose_from_text(text);
    if (!p) raise(PyExc_ValueError, audit::kUnknownPurposeMessage);
    return *p;
}

// The local identity that signs the grant entry and the tree head over it.
// Both of its keys are needed: without the post-quantum one no head could be
// signed, so the emission is refused before anything is appended.
std::shared_ptr<const orvan::LocalSigner> local_signer_arg(const orvan::Engine& engine) {
    // The checks run in order: a missing signer is reported first, and only a present signer
    // without its post-quantum half gets the signer's own not-configured text.
    if (!engine.local_signer) raise(PyExc_ValueError, kNoLocalKey);
    if (!engine.local_signer->pqc_signer()) raise(PyExc_ValueError, orvan::LocalSignerError::pqc_not_configured().text());
    // The caller gets a share of the engine's signer, so the signer stays alive while the blocking
    // store work uses it.
    return engine.local_signer;
}

// A grant id that is not a UUID becomes a ValueError that carries the parser's error text, before
// any store is built.
orvan::Uuid grant_id_arg(const std::string& text) {
    auto u = orvan::Uuid::parse(text);
    if (!u.ok()) raise(PyExc_ValueError, "grant_id must be UUID: " + u.error());
    return u.value();
}

// Every audit append of a grant entry (from these methods or from
// audit_record_entry) is projected into the grant table through this hook.
const bool kProjectorInstalled = (audit::install_trust_grant_projector(), true);

// The store the grant work runs on: the PostgreSQL store, or on SQLite the
// engine's audit connection with the local signer as tree-head signer.
audit::GrantStore grant_store(const orvan::Engine& engine) {
    // Only one side of the store is ever filled in. It is pg on PostgreSQL and sqlite otherwise,
    // and the grant functions pick their backend from whichever is set.
    audit::GrantStore s;
    if (engine.is_postgres()) {
        s.pg = engine.pg();
        return s;
    }
    // A SQLite engine without an audit store leaves as a plain std::runtime_error, not as one of
    // the mapped Python errors.
    if (!engine.sqlite_audit) throw std::runtime_error("SQLite engine without its audit store");
    // Wraps the audit store's existing connection instead of opening a new one, so grant rows and
    // audit entries use the same database handle.
    s.sqlite = std::make_shared<audit::SqliteAuditStore>(engine.sqlite_audit->store->connection());
    // The signer is handed over as a raw pointer, so the engine's audit store must outlive this
    // GrantStore for the whole call.
    s.sqlite->merkle_signer.set(engine.sqlite_audit->local_signer.get());
    return s;
}

std::string receipt_text(const audit::TrustGrantReceipt& r) {
    // If the receipt cannot be encoded, the caller gets a RuntimeError with the prefix
    // "TrustGrantReceipt encode:" and the encoder's own message.
    try {
        return audit::trust_grant_receipt_json(r);
    } catch (const std::exception& e) {
        raise(PyExc_RuntimeError, std::string("TrustGrantReceipt encode: ") + e.what());
    }
}

}  // namespace

// Every argument is read and checked before call.blocking. The order of failures is: purpose, then
// expires_at, then the signer, then the store. For example, a bad purpose is a ValueError even on
// an engine without a key.
ORVAN_METHOD(grant_trust) {
    const auto& a = call.args();
    std::string tenant_id = a.text("tenant_id");
    std::string grantee_key = a.text("grantee_key");
    std::string purpose_text = a.text("purpose");
    std::string scope = a.text("scope");
    std::optional<std::string> expires_text = a.opt_text("expires_at");
    std::string rationale = a.text("rationale");
    const audit::TrustPurpose purpose = purpose_arg(purpose_text);
    std::optional<orvan::Instant> expires_at;
    // If expires_at is omitted, the grant is emitted with no expiry. A text such as "tomorrow"
    // fails the RFC 3339 parse and is quoted back in the ValueError.
    if (expires_text) {
        auto t = orvan::parse_rfc3339(*expires_text);
        if (!t.ok())
            raise(PyExc_ValueError, "expires_at must be ISO-8601 (got " + *expires_text + "): " + t.message());
        expires_at = t.value();
    }
    orvan::Engine& engine = call.engine();
    auto signer = local_signer_arg(engine);
    const audit::GrantStore store = grant_store(engine);
    // The lambda captures the locals by reference. This works because blocking returns before this
    // method does. The receipt it returns is turned into JSON text afterwards.
    auto receipt = call.blocking([&] {
        return audit::emit_grant_trust(store, *signer, tenant_id, grantee_key, purpose, scope, expires_at, rationale);
    });
    return orvan::ffi::to_py(receipt_text(receipt));
}

// A revocation is not a separate kind of entry. It is the same emission for the same tenant,
// grantee, purpose and scope, with the expiry set to the current instant and the rationale
// "revocation".
ORVAN_METHOD(revoke_trust_grant) {
    const auto& a = call.args();
    std::string tenant_id = a.text("tenant_id");
    std::string grantee_key = a.text("grantee_key");
    std::string purpose_text = a.text("purpose");
    std::string scope = a.text("scope");
    const audit::TrustPurpose purpose = purpose_arg(purpose_text);
    orvan::Engine& engine = call.engine();
    auto signer = local_signer_arg(engine);
    const audit::GrantStore store = grant_store(engine);
    auto receipt = call.blocking([&] {
        // Instant::now() is taken inside the blocking lambda, so the expiry is the moment the
        // store work starts rather than the moment the arguments were read.
        return audit::emit_grant_trust(store, *signer, tenant_id, grantee_key, purpose, scope, orvan::Instant::now(),
                                       "revocation");
    });
    return orvan::ffi::to_py(receipt_text(receipt));
}

// Only grantee, purpose and scope select the rows here; no tenant is passed. The result is the
// JSON text of the matching rows.
ORVAN_METHOD(lookup_trust_grant) {
    const auto& a = call.args();
    std::string grantee_key = a.text("grantee_key");
    std::string purpose_text = a.text("purpose");
    std::string scope = a.text("scope");
    const audit::TrustPurpose purpose = purpose_arg(purpose_text);
    const audit::GrantStore store = grant_store(call.engine());
    std::string out = call.blocking([&] {
        try {
            return audit::trust_grant_rows_json(audit::lookup_trust_grant(store, grantee_key, purpose, scope));
        } catch (const orvan::AuditError& e) {
            throw orvan::FederationReadError::audit(e);
        }
    });
    return orvan::ffi::to_py(out);
}

ORVAN_METHOD(list_trust_grants) {
    std::string filter_json = call.args().text("filter_json");
    audit::TrustGrantFilter filter;
    try {
        // The filter is decoded before any store work. A malformed filter is a ValueError with the
        // prefix "TrustGrantFilter JSON decode:".
        filter = audit::decode_trust_grant_filter(filter_json);
    } catch (const orvan::json::DecodeError& e) {
        raise(PyExc_ValueError, "TrustGrantFilter JSON decode: " + e.display());
    }
    const audit::GrantStore store = grant_store(call.engine());
    std::string out = call.blocking([&] {
        try {
            return audit::trust_grant_rows_json(audit::list_trust_grants(store, filter));
        } catch (const orvan::AuditError& e) {
            throw orvan::FederationReadError::audit(e);
        }
    });
    return orvan::ffi::to_py(out);
}

ORVAN_METHOD(get_trust_grant) {
    const orvan::Uuid id = grant_id_arg(call.args().text("grant_id"));
    const audit::GrantStore store = grant_store(call.engine());
    // An unknown grant id yields nullopt, which reaches Python as None. An existing row is
    // returned as its JSON text.
    std::optional<std::string> out = call.blocking([&]() -> std::optional<std::string> {
        try {
            auto row = audit::get_trust_grant(store, id);
            if (!row) return std::nullopt;
            return audit::trust_grant_row_json(*row);
        } catch (const orvan::AuditError& e) {
            throw orvan::FederationReadError::audit(e);
        }
    });
    return orvan::ffi::to_py(out);
}

ORVAN_METHOD(current_sth) {
    std::string tenant_id = call.args().text("tenant_id");
    const audit::GrantStore store = grant_store(call.engine());
    // A tenant with no tree head yet gives nullopt, and so None. Otherwise the signed tree head is
    // serialised inside the blocking call.
    std::optional<std::string> out = call.blocking([&]() -> std::optional<std::string> {
        auto sth = audit::current_sth(store, tenant_id);
        if (!sth) return std::nullopt;
        return orvan::transparency::serialize_signed_tree_head(*sth);
    });
    return orvan::ffi::to_py(out);
}

ORVAN_METHOD(trust_grant_inclusion_proof) {
    const orvan::Uuid id = grant_id_arg(call.args().text("grant_id"));
    const audit::GrantStore store = grant_store(call.engine());
    // The store already returns the proof as text, so nothing is encoded here.
    std::string out = call.blocking([&] { return audit::trust_grant_inclusion_proof(store, id); });
    return orvan::ffi::to_py(out);
}

ORVAN_METHOD(trust_grant_consistency_proof) {
    const auto& a = call.args();
    std::string tenant_id = a.text("tenant_id");
    // Both sizes are read as unsigned 64-bit values and are passed to the store unchanged. The
    // store decides whether a given pair is valid.
    const std::uint64_t old_size = a.u64("old_size");
    const std::uint64_t new_size = a.u64("new_size");
    const audit::GrantStore store = grant_store(call.engine());
    std::string out = call.blocking([&] {
        try {
            return orvan::transparency::consistency_proof_json(audit::consistency_proof(store, tenant_id, old_size, new_size));
        } catch (const orvan::AuditError& e) {
            throw orvan::FederationReadError::audit(e);
        }
    });
    return orvan::ffi::to_py(out);
}

ORVAN_METHOD(backfill_v020_trust_rows) {
    std::string tenant_id = call.args().text("tenant_id");
    orvan::Engine& engine = call.engine();
    // Backfill needs the same local signer as emission, because the converted rows are handed to
    // backfill_v020_trust_rows along with it. An engine without that signer refuses before
    // touching the store.
    auto signer = local_signer_arg(engine);
    const audit::GrantStore store = grant_store(engine);
    std::string out = call.blocking(
        [&] { return audit::backfill_report_json(audit::backfill_v020_trust_rows(store, *signer, tenant_id)); });
    return orvan::ffi::to_py(out);
}
