/*
 * Wraps each pipeline stage's error in one IngestError. Each converting constructor delegates to
 * the private constructor with a stage-prefixed display text, the error's token and, for schema
 * and scrub errors, its detail; it then keeps the original error in inner_ so the typed accessors
 * can return it. plan() turns the finished error into the exception to raise plus one "ingest
 * rejected" event.
 */
#include "ingest/ingest_error.hpp"

namespace orvan::ingest {

IngestError::IngestError(SchemaError e)
    : IngestError(Kind::Schema, "schema: " + e.display(), std::string(e.token()), e.detail()) {
    // The move happens only in the body, after the delegated constructor has already read display,
    // token and detail from e.
    inner_ = std::move(e);
}

IngestError::IngestError(verify::VerifyError e)
    : IngestError(Kind::Verify, "verify: " + e.to_string(), std::string(e.token()), std::nullopt) {
    inner_ = std::move(e);
}

IngestError::IngestError(scrub::ScrubError e)
    : IngestError(Kind::Scrub, "scrub: " + e.display(), std::string(e.token()), e.detail()) {
    inner_ = std::move(e);
}

IngestError::IngestError(StoreError e)
    : IngestError(Kind::Store, "store: " + e.display(), std::string(e.token()), std::nullopt) {
    inner_ = std::move(e);
}

IngestError IngestError::sign(std::string signer_message) {
    // No stage error exists here, so inner_ stays monostate and every typed accessor returns
    // nullptr.
    return IngestError(Kind::Sign, "sign: " + signer_message, "sign_keyring", std::nullopt);
}

IngestError IngestError::pipeline_invariant(std::string kind, std::string detail) {
    std::string display = "pipeline invariant " + kind + ": " + detail;
    // The caller's kind text is also the token, and the detail is always present.
    std::string token = kind;
    return IngestError(Kind::PipelineInvariant, std::move(display), std::move(token), std::move(detail));
}

// The event repeats the token and detail and adds the display text as its error field.
ExceptionPlan IngestError::plan() const {
    ExceptionPlan p;
    p.exc = exception_class();
    p.argument = token_;
    p.second = detail_;
    MappingEvent ev;
    ev.message = std::string(kIngestRejected);
    ev.error = display_;
    ev.kind = token_;
    ev.detail = detail_;
    p.events.push_back(std::move(ev));
    return p;
}

}  // namespace orvan::ingest
