// Error families: display formatting and the choice of host exception.
#include "core/errors.hpp"

#include "core/codec.hpp"

#include <algorithm>
#include <cstdio>

namespace orvan {

// Maps each host exception class to the name the host raises; any value outside the enumerators
// falls through the switch to the "RuntimeError" name below.
std::string_view exc_class_name(ExcClass c) noexcept {
    switch (c) {
        case ExcClass::ValueError: return "ValueError";
        case ExcClass::RuntimeError: return "RuntimeError";
        case ExcClass::KeyError: return "KeyError";
        case ExcClass::Transient: return "Transient";
        case ExcClass::Conflict: return "Conflict";
        case ExcClass::NotFound: return "NotFound";
        case ExcClass::Permanent: return "Permanent";
        case ExcClass::ZiveQueryError: return "ZiveQueryError";
    }
    return "RuntimeError";
}

namespace {

// Tokens that style B raises as Transient. Each entry must match a family's backend token exactly,
// since classify_domain_token compares whole strings; a new style-B backend kind needs its token
// added here or it becomes Permanent.
constexpr std::array<std::string_view, 8> kTransientTokens{
    "audit_backend", "tasks_backend", "secrets_backend", "incident_backend",
    "diruvazez_backend", "telemetry_backend", "rozoravidu_backend", "maintenance_backend",
};
// The Conflict and NotFound lists hold different strings from each other and from the Transient
// list, so the order of the checks in classify_domain_token does not change the result.
constexpr std::array<std::string_view, 6> kConflictTokens{
    "audit_conflict", "tasks_conflict", "secrets_conflict",
    "incident_conflict", "diruvazez_conflict", "rozoravidu_conflict",
};
constexpr std::array<std::string_view, 7> kNotFoundTokens{
    "audit_not_found", "tasks_not_found", "secrets_not_found", "incident_not_found",
    "diruvazez_not_found", "telemetry_not_found", "rozoravidu_not_found",
};

// Linear search over a fixed list; the lists are short and built at compile time, so no index is
// kept.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view token) {
    return std::find(list.begin(), list.end(), token) != list.end();
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// A malformed byte is returned as U+FFFD and skipped.
uint32_t next_code_point(std::string_view s, std::size_t& i) {
    // ASCII bytes are returned as they are. For a lead byte, the sequence length comes from its
    // high bits, and the mask 0x7F >> len keeps the payload bits. For example, "é" is C3 A9: len
    // 2, cp = 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { ++i; return b0; }
    int len = (b0 >= 0xF0 && b0 < 0xF8) ? 4 : (b0 >= 0xE0) ? 3 : (b0 >= 0xC0) ? 2 : 0;
    if (len == 0 || i + len > s.size()) { ++i; return 0xFFFD; }
    uint32_t cp = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        // On a bad continuation byte only the lead byte is consumed. The following bytes are then
        // decoded on their own, and each stray 0x80–0xBF byte yields a further U+FFFD.
        if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

bool is_control(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x200B && cp <= 0x200F) || cp == 0xFEFF || cp == 0xFFFD;
}

// Plan with one exception and no warning events, which is how style B and display style leave the
// events vector.
ExceptionPlan single(ExcClass exc, std::string argument) {
    ExceptionPlan p;
    p.exc = exc;
    p.argument = std::move(argument);
    return p;
}

// Runs a nested audit error through the generic style-A branch: the class comes from the audit
// table, the argument is the audit token, and one event carries the token.
ExceptionPlan plan_audit(const AuditError& e) { return plan_style_a(e); }

// `outer` supplies the first event and may differ from `e`. When a backfill error wraps an emit
// error, the event carries the backfill's message and display, while the class and argument still
// come from the emit error or its nested audit error.
ExceptionPlan plan_emit(const FederationEmitError& e, const DomainError& outer) {
    ExceptionPlan p;
    p.events.push_back({std::string(outer.event_message()), outer.display(), std::nullopt, std::nullopt});
    if (const AuditError* a = e.audit_error()) {
        ExceptionPlan inner = plan_audit(*a);
        p.exc = inner.exc;
        p.argument = std::move(inner.argument);
        // The outer event stays first and the audit event follows, so the host logs the wrapper
        // before its cause.
        for (auto& ev : inner.events) p.events.push_back(std::move(ev));
    } else {
        // A non-audit emit error has no token, so its display text is the argument. The class is
        // ValueError for invalid_argument and RuntimeError otherwise.
        p.exc = e.exception_class();
        p.argument = e.display();
    }
    return p;
}

}  // namespace

// Takes the token, not the family's table class. An AuditError mapped in style B with
// "audit_conflict" becomes Conflict, although its table says ValueError.
ExcClass classify_domain_token(std::string_view token) noexcept {
    if (contains(kTransientTokens, token)) return ExcClass::Transient;
    if (contains(kConflictTokens, token)) return ExcClass::Conflict;
    if (contains(kNotFoundTokens, token)) return ExcClass::NotFound;
    return ExcClass::Permanent;
}

// Each "{}" consumes the next fill. Extra placeholders are dropped, extra fills are ignored, and a
// lone '{' is copied. For example, "rate limited: retry after {}s" with "30" gives "rate limited:
// retry after 30s".
std::string format_display(std::string_view format, std::initializer_list<std::string_view> fills) {
    std::string out;
    out.reserve(format.size() + 32);
    auto fill = fills.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}') {
            if (fill != fills.end()) out.append(*fill++);
            // Skips the '}' of the pair just consumed.
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            default:
                if (is_control(cp)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    append_utf8(out, cp);
                }
        }
    }
    out += '"';
    return out;
}

// ---- families with formatted details ---------------------------------------

GraphError GraphError::attributes_too_large(uint64_t size, uint64_t cap) {
    // With size 2048 and cap 1024, the display is "attributes too large: 2048 bytes exceeds cap of
    // 1024" and the detail is "2048, 1024".
    std::string s = std::to_string(size), c = std::to_string(cap);
    std::string text = format_display(spec(Kind::AttributesTooLarge).format, {s, c});
    return GraphError(Kind::AttributesTooLarge, s + ", " + c, std::move(text));
}

SchemaError SchemaError::malformed_json(std::string reader_error) {
    return make(Kind::MalformedJson, std::move(reader_error));
}

SchemaError SchemaError::unsupported_version(std::string got) {
    // Builds the supported list in table order, each version quoted, as in ["2.7.0", "2.7.9",
    // "2.7.legacy"]. The display quotes `got` too, but the detail keeps `got` unquoted.
    std::string list = "[";
    for (std::size_t i = 0; i < kSupportedSchemaVersions.size(); ++i) {
        if (i) list += ", ";
        list += quoted_literal(kSupportedSchemaVersions[i]);
    }
    list += "]";
    std::string text = format_display(spec(Kind::UnsupportedVersion).format, {quoted_literal(got), list});
    return SchemaError(Kind::UnsupportedVersion, std::move(got), std::move(text));
}

SchemaError SchemaError::unknown_trace_level(std::string value) {
    std::string text = format_display(spec(Kind::UnknownTraceLevel).format, {quoted_literal(value)});
    return SchemaError(Kind::UnknownTraceLevel, std::move(value), std::move(text));
}

SchemaError SchemaError::missing_field(std::string field) { return make(Kind::MissingField, std::move(field)); }

SchemaError SchemaError::field_type_mismatch(std::string field, std::string expected, std::string got) {
    // The text is built from views of the three strings before the detail concatenates them. None
    // of them is moved, so both uses see the same values.
    std::string text = format_display(spec(Kind::FieldTypeMismatch).format, {field, expected, got});
    return SchemaError(Kind::FieldTypeMismatch, field + ":expected=" + expected + ",got=" + got, std::move(text));
}

SchemaError SchemaError::negative_attempt_index(int64_t value) {
    return make(Kind::NegativeAttemptIndex, std::to_string(value));
}

SchemaError SchemaError::data_too_deep(uint64_t max_depth) {
    return make(Kind::DataTooDeep, std::to_string(max_depth));
}

SchemaError SchemaError::attempt_index_out_of_range(int64_t got, uint32_t max) {
    std::string g = std::to_string(got), m = std::to_string(max);
    std::string text = format_display(spec(Kind::AttemptIndexOutOfRange).format, {g, m});
    return SchemaError(Kind::AttemptIndexOutOfRange, "got=" + g + ",max=" + m, std::move(text));
}

StoreError StoreError::schema(SchemaError e) {
    // The display is read before `e` is moved into the shared pointer below; it serves as both the
    // detail and the template fill.
    std::string inner = e.display();
    std::string text = format_display(spec(Kind::Schema).format, {inner});
    StoreError out(Kind::Schema, std::move(inner), std::move(text));
    out.schema_ = std::make_shared<const SchemaError>(std::move(e));
    return out;
}

std::string_view StoreError::token() const noexcept {
    // The Schema row's token in the table is empty, so a Schema-kind error reports the carried
    // schema error's token. Without a carried error, it falls back to that empty entry.
    if (kind_ == Kind::Schema && schema_) return schema_->token();
    return spec(kind_).token;
}

// ---- trust-grant wrappers -----------------------------------------------------

FederationReadError FederationReadError::audit(AuditError e) {
    std::string text = format_display("audit: {}", {e.display()});
    return FederationReadError(Kind::Audit, std::move(e), std::move(text));
}

FederationReadError FederationReadError::not_found(std::string detail) {
    return FederationReadError(Kind::NotFound, std::nullopt, format_display("not found: {}", {detail}));
}

// A not-found read has no audit error and so an empty token; the plans give it its display text as
// the argument.
std::string_view FederationReadError::token() const noexcept { return audit_ ? audit_->token() : std::string_view{}; }

ExcClass FederationReadError::exception_class() const noexcept {
    // A not-found read becomes KeyError; an audit failure keeps the audit table's class.
    return audit_ ? audit_->exception_class() : ExcClass::KeyError;
}

FederationEmitError FederationEmitError::audit(AuditError e) {
    std::string text = format_display("audit: {}", {e.display()});
    return FederationEmitError(Kind::Audit, std::move(e), std::move(text));
}
FederationEmitError FederationEmitError::signing(std::string detail) {
    return FederationEmitError(Kind::Signing, std::nullopt, format_display("signing: {}", {detail}));
}
FederationEmitError FederationEmitError::invalid_argument(std::string detail) {
    return FederationEmitError(Kind::InvalidArgument, std::nullopt, format_display("invalid argument: {}", {detail}));
}
FederationEmitError FederationEmitError::tree_head_missing(std::string tenant) {
    return FederationEmitError(Kind::TreeHeadMissing, std::nullopt,
                               format_display("post-emit STH missing for tenant {} — Merkle hook may be disabled", {tenant}));
}
FederationEmitError FederationEmitError::projection_missing(std::string chain_event_id) {
    return FederationEmitError(Kind::ProjectionMissing, std::nullopt,
                               format_display("post-emit projection missing for chain_event_id {}", {chain_event_id}));
}

std::string_view FederationEmitError::token() const noexcept { return audit_ ? audit_->token() : std::string_view{}; }

ExcClass FederationEmitError::exception_class() const noexcept {
    switch (kind_) {
        // An Audit kind built without a carried audit error falls back to RuntimeError.
        case Kind::Audit: return audit_ ? audit_->exception_class() : ExcClass::RuntimeError;
        case Kind::InvalidArgument: return ExcClass::ValueError;
        case Kind::Signing:
        case Kind::TreeHeadMissing:
        case Kind::ProjectionMissing: return ExcClass::RuntimeError;
    }
    return ExcClass::RuntimeError;
}

FederationBackfillError FederationBackfillError::emit(FederationEmitError e) {
    // The display is copied from `e` before `e` is moved into the member.
    FederationBackfillError out(Kind::Emit, e.display());
    out.emit_ = std::move(e);
    return out;
}
FederationBackfillError FederationBackfillError::audit(AuditError e) {
    FederationBackfillError out(Kind::Audit, e.display());
    out.audit_ = std::move(e);
    return out;
}
FederationBackfillError FederationBackfillError::other(std::string text) {
    return FederationBackfillError(Kind::Other, std::move(text));
}

// Each factory sets at most one of the two nested errors. An "other" backfill therefore has an
// empty token and maps as ValueError.
std::string_view FederationBackfillError::token() const noexcept {
    if (emit_) return emit_->token();
    if (audit_) return audit_->token();
    return {};
}

ExcClass FederationBackfillError::exception_class() const noexcept {
    if (emit_) return emit_->exception_class();
    if (audit_) return audit_->exception_class();
    return ExcClass::ValueError;
}

// ---- plans ---------------------------------------------------------------------

ExceptionPlan plan_style_a(const DomainError& e) {
    // The wrapper types are tested before the generic path because their token can be empty. They
    // also need an outer event followed by the nested audit mapping.
    if (auto* r = dynamic_cast<const FederationReadError*>(&e)) {
        ExceptionPlan p;
        p.events.push_back({std::string(r->event_message()), r->display(), std::nullopt, std::nullopt});
        if (const AuditError* a = r->audit_error()) {
            ExceptionPlan inner = plan_audit(*a);
            p.exc = inner.exc;
            p.argument = std::move(inner.argument);
            for (auto& ev : inner.events) p.events.push_back(std::move(ev));
        } else {
            p.exc = ExcClass::KeyError;
            p.argument = r->display();
        }
        return p;
    }
    if (auto* em = dynamic_cast<const FederationEmitError*>(&e)) return plan_emit(*em, *em);
    if (auto* b = dynamic_cast<const FederationBackfillError*>(&e)) {
        // A wrapped emit error uses the backfill's own message and display for the first event.
        if (const FederationEmitError* inner = b->emit_error()) return plan_emit(*inner, *b);
        ExceptionPlan p;
        p.events.push_back({std::string(b->event_message()), b->display(), std::nullopt, std::nullopt});
        if (const AuditError* a = b->audit_error()) {
            ExceptionPlan inner = plan_audit(*a);
            p.exc = inner.exc;
            p.argument = std::move(inner.argument);
            for (auto& ev : inner.events) p.events.push_back(std::move(ev));
        } else {
            p.exc = ExcClass::ValueError;
            p.argument = b->display();
        }
        return p;
    }
    // The generic style-A result for table families: the bare token is the argument, and the
    // event's `kind` field repeats it next to the display text.
    ExceptionPlan p = single(e.exception_class(), std::string(e.token()));
    p.events.push_back({std::string(e.event_message()), e.display(), std::string(e.token()), std::nullopt});
    return p;
}

ExceptionPlan plan_style_b(const DomainError& e) {
    ExcClass c = classify_domain_token(e.token());
    // A backend token marked permanent is demoted from Transient to Permanent. For example,
    // TaskError::backend("x") after mark_permanent() raises Permanent("backend: x"). Conflict and
    // NotFound tokens ignore the flag.
    if (c == ExcClass::Transient && e.permanent()) c = ExcClass::Permanent;
    return single(c, e.display());
}

ExceptionPlan plan_display(const DomainError& e) { return single(e.exception_class(), e.display()); }

ExceptionPlan plan_default(const DomainError& e) {
    switch (e.style()) {
        case MapStyle::A: return plan_style_a(e);
        case MapStyle::B: return plan_style_b(e);
        case MapStyle::Display: return plan_display(e);
    }
    // Reached only for a style value outside the enumerators; it then uses the display mapping.
    return plan_display(e);
}

// Has the same shape as the generic style-A branch, but the class and strings come from the caller
// instead of a family table.
ExceptionPlan plan_token(ExcClass exc, std::string_view event_message, std::string display, std::string_view token) {
    ExceptionPlan p = single(exc, std::string(token));
    p.events.push_back({std::string(event_message), std::move(display), std::string(token), std::nullopt});
    return p;
}

ExceptionPlan plan_internal_fault(std::string_view payload_text) {
    // With the opaque payload text, the argument becomes "panic: (opaque panic payload)".
    std::string text(kPanicPrefix);
    text += ": ";
    text += payload_text;
    return single(ExcClass::ZiveQueryError, std::move(text));
}

}  // namespace orvan
