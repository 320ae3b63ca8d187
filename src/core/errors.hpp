// Error families of the engine and how they become host exceptions.
//
// Every store and service operation fails with a value of its domain's
// family (thrown as a C++ exception derived from DomainError).  A family is
// an enumeration of kinds in a fixed order; each kind has a stable token
// ("tasks_conflict") and a display text made of a fixed prefix and the
// detail ("conflict: row 7 changed").  The kind order is part of the
// contract: tokens are looked up by position.
//
// Two mapping styles turn a failure into the exception the host sees:
//   style A  built-in ValueError / RuntimeError / KeyError whose argument is
//            the bare token; the detail goes to a warning event
//            (read, audit, outbound, derived and federation families);
//   style B  the module's Transient / Conflict / NotFound / Permanent, chosen
//            from the token by a fixed list; the argument is the display text
//            and no event is emitted (secrets, maintenance, incidents,
//            telemetry, node consensus, tasks, property graph, and the audit
//            family for the audit_record_entry/list/verify methods).
// This header decides everything in pure C++ (the plan_* functions below);
// src/ffi raises the chosen exception and emits the events.
//
// Creating an error:
//   throw TaskError::conflict("task 42 claimed elsewhere");
//   throw FederationError::rate_limited(30);          // "rate limited: retry after 30s"
//   throw StoreError::schema(SchemaError::missing_field("events"));
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan {

// Host exception classes a failure can become.
enum class ExcClass : uint8_t {
    ValueError,
    RuntimeError,
    KeyError,
    Transient,
    Conflict,
    NotFound,
    Permanent,
    ZiveQueryError,
};

// "ValueError", "RuntimeError", "KeyError", "Transient", ... .
std::string_view exc_class_name(ExcClass c) noexcept;

// Style B classification: the whole token is compared with fixed lists
// (Transient: the *_backend tokens of the style-B domains, Conflict and
// NotFound likewise); every other token is Permanent.  Exact match only:
// "secrets_rotation_conflict" is Permanent.
ExcClass classify_domain_token(std::string_view token) noexcept;

// Fills the "{}" placeholders of `format` from left to right.
std::string format_display(std::string_view format, std::initializer_list<std::string_view> fills);

// A text as a quoted literal: double quotes around it, backslash before '"'
// and '\\', \t \n \r \0 escapes, other control characters as \u{hex};
// printable non-ASCII characters are kept as they are.
std::string quoted_literal(std::string_view text);

// One row of a family's kind table.
struct KindSpec {
    std::string_view token;
    std::string_view format;  // display template with "{}" placeholders
    ExcClass exc;             // the class under the family's own mapping
};

// A: token as argument plus a warning event; B: module class by token,
// display text as argument; Display: the table's class with the display
// text as argument and no event (store and schema errors raised directly).
enum class MapStyle : uint8_t { A, B, Display };

// Base of every error family.  what() is the display text.
class DomainError : public std::exception {
public:
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& display() const noexcept { return text_; }

    virtual std::string_view token() const noexcept = 0;
    // Name of the family type, e.g. "TaskError".
    virtual std::string_view family() const noexcept = 0;
    // The style of the family's own mapper.
    virtual MapStyle style() const noexcept = 0;
    // Message of the style-A warning event ("read error"); empty for style B.
    virtual std::string_view event_message() const noexcept = 0;
    // Class under the family's own mapping (style A table, or the style B
    // classification of the token).
    virtual ExcClass exception_class() const noexcept = 0;

    // A backend failure that no retry can mend (the server refused the
    // input itself): mapped as Permanent where the kind would otherwise be
    // Transient; token and text stay as they are.
    bool permanent() const noexcept { return permanent_; }
    void mark_permanent() noexcept { permanent_ = true; }

protected:
    explicit DomainError(std::string text) : text_(std::move(text)) {}
    std::string text_;
    bool permanent_ = false;
};

// A family over a static table: Traits gives Kind (an enum with values 0..N-1),
// kKinds (std::array<KindSpec, N>), kName, kStyle and kEvent.
template <class Traits>
class ErrorFamily : public DomainError {
public:
    using Kind = typename Traits::Kind;

    Kind kind() const noexcept { return kind_; }
    // The detail text placed into the display template (for kinds with
    // several fillings, the fillings joined by ", ").
    const std::string& detail() const noexcept { return detail_; }

    std::string_view token() const noexcept override { return spec(kind_).token; }
    std::string_view family() const noexcept override { return Traits::kName; }
    MapStyle style() const noexcept override { return Traits::kStyle; }
    std::string_view event_message() const noexcept override { return Traits::kEvent; }
    ExcClass exception_class() const noexcept override { return spec(kind_).exc; }

    static constexpr MapStyle kFamilyStyle = Traits::kStyle;
    static constexpr std::size_t kind_count() noexcept { return Traits::kKinds.size(); }
    static const KindSpec& spec(Kind k) noexcept { return Traits::kKinds[static_cast<std::size_t>(k)]; }
    static std::string_view token_of(Kind k) noexcept { return spec(k).token; }

    // Generic constructor: one detail text into the kind's template.
    static typename Traits::Self make(Kind k, std::string detail) {
        std::string text = format_display(spec(k).format, {detail});
        return typename Traits::Self(k, std::move(detail), std::move(text));
    }

protected:
    ErrorFamily(Kind k, std::string detail, std::string text)
        : DomainError(std::move(text)), kind_(k), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

#define ORVAN_ERROR_FAMILY_BOILERPLATE(Self_)                                   \
public:                                                                         \
    Self_(Kind k, std::string detail, std::string text)                        \
        : ErrorFamily(k, std::move(detail), std::move(text)) {}

#define ORVAN_ERROR_KIND(fn, K) \
    static Self fn(std::string detail) { return make(Kind::K, std::move(detail)); }

// ---------------------------------------------------------------------------
// Style A families
// ---------------------------------------------------------------------------

class ReadError;
struct ReadErrorTraits {
    using Self = ReadError;
    enum class Kind : uint8_t { InvalidArgument, InvalidCursor, Backend, NotImplemented };
    static constexpr std::string_view kName = "ReadError";
    static constexpr MapStyle kStyle = MapStyle::A;
    static constexpr std::string_view kEvent = "read error";
    static constexpr std::array<KindSpec, 4> kKinds{{
        {"read_invalid_argument", "invalid argument: {}", ExcClass::ValueError},
        {"read_invalid_cursor", "invalid cursor: {}", ExcClass::ValueError},
        {"read_backend", "backend: {}", ExcClass::RuntimeError},
        {"read_not_implemented", "not implemented: {}", ExcClass::RuntimeError},
    }};
};
class ReadError : public ErrorFamily<ReadErrorTraits> {
    using Self = ReadError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(ReadError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(invalid_cursor, InvalidCursor)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(not_implemented, NotImplemented)
};

class AuditError;
struct AuditErrorTraits {
    using Self = AuditError;
    enum class Kind : uint8_t {
        InvalidArgument, ChainIntegrity, Signature, Conflict, NotFound,
        Backend, NotImplemented, Internal, Merkle, TrustGrant,
    };
    static constexpr std::string_view kName = "AuditError";
    static constexpr MapStyle kStyle = MapStyle::A;
    static constexpr std::string_view kEvent = "audit error";
    static constexpr std::array<KindSpec, 10> kKinds{{
        {"audit_invalid_argument", "invalid argument: {}", ExcClass::ValueError},
        {"audit_chain_integrity", "chain integrity: {}", ExcClass::ValueError},
        {"audit_signature", "signature: {}", ExcClass::ValueError},
        {"audit_conflict", "conflict: {}", ExcClass::ValueError},
        {"audit_not_found", "not found: {}", ExcClass::ValueError},
        {"audit_backend", "backend: {}", ExcClass::RuntimeError},
        {"audit_not_implemented", "not implemented: {}", ExcClass::RuntimeError},
        {"audit_internal", "internal: {}", ExcClass::RuntimeError},
        {"audit_merkle", "merkle: {}", ExcClass::RuntimeError},
        {"audit_trust_grant", "trust_grant: {}", ExcClass::RuntimeError},
    }};
};
// Style A by default (current_sth and the trust-grant methods);
// audit_record_entry, audit_list_entries and audit_verify_chain map it in
// style B.
class AuditError : public ErrorFamily<AuditErrorTraits> {
    using Self = AuditError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(AuditError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(chain_integrity, ChainIntegrity)
    ORVAN_ERROR_KIND(signature, Signature)
    ORVAN_ERROR_KIND(conflict, Conflict)
    ORVAN_ERROR_KIND(not_found, NotFound)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(not_implemented, NotImplemented)
    ORVAN_ERROR_KIND(internal, Internal)
    ORVAN_ERROR_KIND(merkle, Merkle)
    ORVAN_ERROR_KIND(trust_grant, TrustGrant)
};

class OutboundError;
struct OutboundErrorTraits {
    using Self = OutboundError;
    enum class Kind : uint8_t { InvalidArgument, NotFound, InvalidTransition, Backend };
    static constexpr std::string_view kName = "OutboundError";
    static constexpr MapStyle kStyle = MapStyle::A;
    static constexpr std::string_view kEvent = "outbound error";
    static constexpr std::array<KindSpec, 4> kKinds{{
        {"outbound_invalid_argument", "invalid argument: {}", ExcClass::ValueError},
        {"outbound_not_found", "queue_id not found: {}", ExcClass::ValueError},
        {"outbound_invalid_transition", "invalid state transition: {}", ExcClass::ValueError},
        {"outbound_backend", "backend: {}", ExcClass::RuntimeError},
    }};
};
class OutboundError : public ErrorFamily<OutboundErrorTraits> {
    using Self = OutboundError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(OutboundError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(not_found, NotFound)
    ORVAN_ERROR_KIND(invalid_transition, InvalidTransition)
    ORVAN_ERROR_KIND(backend, Backend)
};

class DerivedError;
struct DerivedErrorTraits {
    using Self = DerivedError;
    enum class Kind : uint8_t { InvalidArgument, Conflict, CalibrationVersionNotFound, Backend, NotImplemented };
    static constexpr std::string_view kName = "DerivedError";
    static constexpr MapStyle kStyle = MapStyle::A;
    static constexpr std::string_view kEvent = "derived error";
    static constexpr std::array<KindSpec, 5> kKinds{{
        {"derived_invalid_argument", "invalid argument: {}", ExcClass::ValueError},
        {"derived_conflict", "conflicts with existing row: {}", ExcClass::ValueError},
        {"derived_calibration_version_not_found", "calibration version not found: {}", ExcClass::ValueError},
        {"derived_backend", "backend: {}", ExcClass::RuntimeError},
        {"derived_not_implemented", "not implemented: {}", ExcClass::RuntimeError},
    }};
};
class DerivedError : public ErrorFamily<DerivedErrorTraits> {
    using Self = DerivedError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(DerivedError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(conflict, Conflict)
    ORVAN_ERROR_KIND(calibration_version_not_found, CalibrationVersionNotFound)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(not_implemented, NotImplemented)
};

class FederationError;
struct FederationErrorTraits {
    using Self = FederationError;
    enum class Kind : uint8_t { InvalidArgument, SignatureInvalid, RateLimited, Conflict, Backend };
    static constexpr std::string_view kName = "FederationError";
    static constexpr MapStyle kStyle = MapStyle::A;
    static constexpr std::string_view kEvent = "federation error";
    static constexpr std::array<KindSpec, 5> kKinds{{
        {"federation_invalid_argument", "invalid argument: {}", ExcClass::ValueError},
        {"federation_signature_invalid", "scrub-signature verification failed: {}", ExcClass::ValueError},
        {"federation_rate_limited", "rate limited: retry after {}s", ExcClass::RuntimeError},
        {"federation_conflict", "conflicts with existing row: {}", ExcClass::ValueError},
        {"federation_backend", "backend: {}", ExcClass::RuntimeError},
    }};
};
class FederationError : public ErrorFamily<FederationErrorTraits> {
    using Self = FederationError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(FederationError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(signature_invalid, SignatureInvalid)
    ORVAN_ERROR_KIND(conflict, Conflict)
    ORVAN_ERROR_KIND(backend, Backend)
    // Detail: whole seconds until a retry may succeed.
    static Self rate_limited(uint64_t seconds) { return make(Kind::RateLimited, std::to_string(seconds)); }
};

// ---------------------------------------------------------------------------
// Style B families
// ---------------------------------------------------------------------------

class SecretsError;
struct SecretsErrorTraits {
    using Self = SecretsError;
    enum class Kind : uint8_t {
        InvalidArgument, NotAuthorized, NotFound, Crypto, Backend,
        HardwareKeyUnavailable, RotationConflict, Internal,
    };
    static constexpr std::string_view kName = "SecretsError";
    static constexpr MapStyle kStyle = MapStyle::B;
    static constexpr std::string_view kEvent = "";
    static constexpr std::array<KindSpec, 8> kKinds{{
        {"secrets_invalid_argument", "invalid argument: {}", ExcClass::Permanent},
        {"secrets_not_authorized", "not authorized: {}", ExcClass::Permanent},
        {"secrets_not_found", "not found: {}", ExcClass::NotFound},
        {"secrets_crypto", "crypto: {}", ExcClass::Permanent},
        {"secrets_backend", "backend: {}", ExcClass::Transient},
        {"secrets_hw_unavailable", "hardware key path unavailable: {}", ExcClass::Permanent},
        {"secrets_rotation_conflict", "rotation conflict: {}", ExcClass::Permanent},
        {"secrets_internal", "internal: {}", ExcClass::Permanent},
    }};
};
class SecretsError : public ErrorFamily<SecretsErrorTraits> {
    using Self = SecretsError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(SecretsError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(not_authorized, NotAuthorized)
    ORVAN_ERROR_KIND(not_found, NotFound)
    ORVAN_ERROR_KIND(crypto, Crypto)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(hardware_key_unavailable, HardwareKeyUnavailable)
    ORVAN_ERROR_KIND(rotation_conflict, RotationConflict)
    ORVAN_ERROR_KIND(internal, Internal)
};

class MaintenanceError;
struct MaintenanceErrorTraits {
    using Self = MaintenanceError;
    // Note the order: backend comes first.
    enum class Kind : uint8_t { Backend, InvalidArgument, Internal };
    static constexpr std::string_view kName = "MaintenanceError";
    static constexpr MapStyle kStyle = MapStyle::B;
    static constexpr std::string_view kEvent = "";
    static constexpr std::array<KindSpec, 3> kKinds{{
        {"maintenance_backend", "backend: {}", ExcClass::Transient},
        {"maintenance_invalid_argument", "invalid argument: {}", ExcClass::Permanent},
        {"maintenance_internal", "internal: {}", ExcClass::Permanent},
    }};
};
class MaintenanceError : public ErrorFamily<MaintenanceErrorTraits> {
    using Self = MaintenanceError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(MaintenanceError)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(internal, Internal)
};

class IncidentError;
struct IncidentErrorTraits {
    using Self = IncidentError;
    enum class Kind : uint8_t { InvalidArgument, InvalidTransition, NotFound, Backend, NotImplemented, Internal };
    static constexpr std::string_view kName = "IncidentError";
    static constexpr MapStyle kStyle = MapStyle::B;
    static constexpr std::string_view kEvent = "";
    static constexpr std::array<KindSpec, 6> kKinds{{
        {"incident_invalid_argument", "invalid argument: {}", ExcClass::Permanent},
        {"incident_invalid_transition", "invalid transition: {}", ExcClass::Permanent},
        {"incident_not_found", "not found: {}", ExcClass::NotFound},
        {"incident_backend", "backend: {}", ExcClass::Transient},
        {"incident_not_implemented", "not implemented: {}", ExcClass::Permanent},
        {"incident_internal", "internal: {}", ExcClass::Permanent},
    }};
};
class IncidentError : public ErrorFamily<IncidentErrorTraits> {
    using Self = IncidentError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(IncidentError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(invalid_transition, InvalidTransition)
    ORVAN_ERROR_KIND(not_found, NotFound)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(not_implemented, NotImplemented)
    ORVAN_ERROR_KIND(internal, Internal)
};

class TelemetryError;
struct TelemetryErrorTraits {
    using Self = TelemetryError;
    enum class Kind : uint8_t { InvalidArgument, LockContention, Backend, NotImplemented, Internal };
    static constexpr std::string_view kName = "TelemetryError";
    static constexpr MapStyle kStyle = MapStyle::B;
    static constexpr std::string_view kEvent = "";
    static constexpr std::array<KindSpec, 5> kKinds{{
        {"telemetry_invalid_argument", "invalid argument: {}", ExcClass::Permanent},
        {"telemetry_lock_contention", "lock contention: {}", ExcClass::Permanent},
        {"telemetry_backend", "backend: {}", ExcClass::Transient},
        {"telemetry_not_implemented", "not implemented: {}", ExcClass::Permanent},
        {"telemetry_internal", "internal: {}", ExcClass::Permanent},
    }};
};
class TelemetryError : public ErrorFamily<TelemetryErrorTraits> {
    using Self = TelemetryError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(TelemetryError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(lock_contention, LockContention)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(not_implemented, NotImplemented)
    ORVAN_ERROR_KIND(internal, Internal)
};

class NodeConsensusError;
struct NodeConsensusErrorTraits {
    using Self = NodeConsensusError;
    enum class Kind : uint8_t {
        InvalidArgument, NotAuthorized, Signature, Conflict, NotFound, Backend, NotImplemented, Internal,
    };
    static constexpr std::string_view kName = "NodeConsensusError";
    static constexpr MapStyle kStyle = MapStyle::B;
    static constexpr std::string_view kEvent = "";
    static constexpr std::array<KindSpec, 8> kKinds{{
        {"diruvazez_invalid_argument", "invalid argument: {}", ExcClass::Permanent},
        {"diruvazez_not_authorized", "not authorized: {}", ExcClass::Permanent},
        {"diruvazez_signature", "signature: {}", ExcClass::Permanent},
        {"diruvazez_conflict", "conflict: {}", ExcClass::Conflict},
        {"diruvazez_not_found", "not found: {}", ExcClass::NotFound},
        {"diruvazez_backend", "backend: {}", ExcClass::Transient},
        {"diruvazez_not_implemented", "not implemented: {}", ExcClass::Permanent},
        {"diruvazez_internal", "internal: {}", ExcClass::Permanent},
    }};
};
class NodeConsensusError : public ErrorFamily<NodeConsensusErrorTraits> {
    using Self = NodeConsensusError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(NodeConsensusError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(not_authorized, NotAuthorized)
    ORVAN_ERROR_KIND(signature, Signature)
    ORVAN_ERROR_KIND(conflict, Conflict)
    ORVAN_ERROR_KIND(not_found, NotFound)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(not_implemented, NotImplemented)
    ORVAN_ERROR_KIND(internal, Internal)
};

class TaskError;
struct TaskErrorTraits {
    using Self = TaskError;
    enum class Kind : uint8_t { InvalidArgument, NotFound, Conflict, Backend, Internal };
    static constexpr std::string_view kName = "TaskError";
    static constexpr MapStyle kStyle = MapStyle::B;
    static constexpr std::string_view kEvent = "";
    static constexpr std::array<KindSpec, 5> kKinds{{
        {"tasks_invalid_argument", "invalid argument: {}", ExcClass::Permanent},
        {"tasks_not_found", "not found: {}", ExcClass::NotFound},
        {"tasks_conflict", "conflict: {}", ExcClass::Conflict},
        {"tasks_backend", "backend: {}", ExcClass::Transient},
        {"tasks_internal", "internal: {}", ExcClass::Permanent},
    }};
};
class TaskError : public ErrorFamily<TaskErrorTraits> {
    using Self = TaskError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(TaskError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(not_found, NotFound)
    ORVAN_ERROR_KIND(conflict, Conflict)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(internal, Internal)
};

class GraphError;
struct GraphErrorTraits {
    using Self = GraphError;
    enum class Kind : uint8_t {
        InvalidArgument, AttributesTooLarge, NotAuthorized, Conflict, NotFound, Backend, NotImplemented, Internal,
    };
    static constexpr std::string_view kName = "GraphError";
    static constexpr MapStyle kStyle = MapStyle::B;
    static constexpr std::string_view kEvent = "";
    static constexpr std::array<KindSpec, 8> kKinds{{
        {"rozoravidu_invalid_argument", "invalid argument: {}", ExcClass::Permanent},
        {"rozoravidu_attributes_too_large", "attributes too large: {} bytes exceeds cap of {}", ExcClass::Permanent},
        {"rozoravidu_not_authorized", "not authorized: {}", ExcClass::Permanent},
        {"rozoravidu_conflict", "conflict: {}", ExcClass::Conflict},
        {"rozoravidu_not_found", "not found: {}", ExcClass::NotFound},
        {"rozoravidu_backend", "backend: {}", ExcClass::Transient},
        {"rozoravidu_not_implemented", "not implemented: {}", ExcClass::Permanent},
        {"rozoravidu_internal", "internal: {}", ExcClass::Permanent},
    }};
};
class GraphError : public ErrorFamily<GraphErrorTraits> {
    using Self = GraphError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(GraphError)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    ORVAN_ERROR_KIND(not_authorized, NotAuthorized)
    ORVAN_ERROR_KIND(conflict, Conflict)
    ORVAN_ERROR_KIND(not_found, NotFound)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(not_implemented, NotImplemented)
    ORVAN_ERROR_KIND(internal, Internal)
    // Display "attributes too large: {size} bytes exceeds cap of {cap}";
    // detail "{size}, {cap}".
    static Self attributes_too_large(uint64_t size, uint64_t cap);
};

// ---------------------------------------------------------------------------
// Batch schema and store core
// ---------------------------------------------------------------------------

class SchemaError;
struct SchemaErrorTraits {
    using Self = SchemaError;
    enum class Kind : uint8_t {
        MalformedJson, UnsupportedVersion, UnknownTraceLevel, MissingField,
        FieldTypeMismatch, NegativeAttemptIndex, DataTooDeep, AttemptIndexOutOfRange,
    };
    static constexpr std::string_view kName = "SchemaError";
    static constexpr MapStyle kStyle = MapStyle::Display;
    static constexpr std::string_view kEvent = "";
    // Batch faults reach the host as ValueError through the ingest mapping.
    static constexpr std::array<KindSpec, 8> kKinds{{
        {"schema_malformed_json", "malformed JSON: {}", ExcClass::ValueError},
        {"schema_unsupported_version", "unsupported trace_schema_version: {}; supported = {}", ExcClass::ValueError},
        {"schema_unknown_trace_level", "unknown trace_level: {}", ExcClass::ValueError},
        {"schema_missing_field", "missing required field: {}", ExcClass::ValueError},
        {"schema_field_type_mismatch", "field {} has wrong type in component data: expected {}, got {}", ExcClass::ValueError},
        {"schema_negative_attempt_index", "attempt_index must be non-negative, got {}", ExcClass::ValueError},
        {"schema_data_too_deep", "component data blob exceeds max depth ({})", ExcClass::ValueError},
        {"schema_attempt_index_out_of_range", "attempt_index out of range: got {}, max {}", ExcClass::ValueError},
    }};
};
// The batch-schema failure of the ingest pipeline.  detail() is the detail
// text the ingest mapping carries next to the token.
class SchemaError : public ErrorFamily<SchemaErrorTraits> {
    using Self = SchemaError;
    ORVAN_ERROR_FAMILY_BOILERPLATE(SchemaError)
    // `reader_error`: the JSON reader's message with its position suffix.
    static Self malformed_json(std::string reader_error);
    // Display quotes `got` and lists the supported versions; detail is `got`.
    static Self unsupported_version(std::string got);
    static Self unknown_trace_level(std::string value);
    static Self missing_field(std::string field);
    // Detail "{field}:expected={expected},got={got}".
    static Self field_type_mismatch(std::string field, std::string expected, std::string got);
    static Self negative_attempt_index(int64_t value);
    static Self data_too_deep(uint64_t max_depth);
    // Detail "got={got},max={max}".
    static Self attempt_index_out_of_range(int64_t got, uint32_t max);
};

// The supported trace schema versions, in order.
inline constexpr std::array<std::string_view, 3> kSupportedSchemaVersions{"2.7.0", "2.7.9", "2.7.legacy"};

class StoreError;
struct StoreErrorTraits {
    using Self = StoreError;
    enum class Kind : uint8_t { Schema, NotImplemented, Backend, Migration, InvalidArgument };
    static constexpr std::string_view kName = "StoreError";
    static constexpr MapStyle kStyle = MapStyle::Display;
    static constexpr std::string_view kEvent = "";
    // The tokens are those the ingest pipeline reports for a store failure;
    // a Schema kind reports the token of the schema error it carries. An
    // invalid argument is a value the caller gave that the store cannot
    // take (text PostgreSQL cannot hold), refused before it is sent.
    static constexpr std::array<KindSpec, 5> kKinds{{
        {"", "schema: {}", ExcClass::RuntimeError},
        {"store_not_implemented", "not implemented: {}", ExcClass::RuntimeError},
        {"store_backend", "backend: {}", ExcClass::RuntimeError},
        {"store_migration", "migration: {}", ExcClass::RuntimeError},
        {"store_invalid_argument", "invalid argument: {}", ExcClass::ValueError},
    }};
};
// The error of the backend layer.  It has no mapper of its own: callers
// raise RuntimeError with display() or convert it into their family.
class StoreError : public ErrorFamily<StoreErrorTraits> {
    using Self = StoreError;

public:
    StoreError(Kind k, std::string detail, std::string text)
        : ErrorFamily(k, std::move(detail), std::move(text)) {}

    ORVAN_ERROR_KIND(not_implemented, NotImplemented)
    ORVAN_ERROR_KIND(backend, Backend)
    ORVAN_ERROR_KIND(migration, Migration)
    ORVAN_ERROR_KIND(invalid_argument, InvalidArgument)
    // Display "schema: " + the schema error's display; detail is the schema
    // error's display.
    static Self schema(SchemaError e);

    std::string_view token() const noexcept override;
    // The carried schema error (Schema kind only), else nullptr.
    const SchemaError* schema_error() const noexcept { return schema_.get(); }

private:
    std::shared_ptr<const SchemaError> schema_;
};

// ---------------------------------------------------------------------------
// Trust-grant wrappers around the audit family
// ---------------------------------------------------------------------------

// Failure of a trust-grant read: an audit failure ("audit: {}") or a missing
// grant ("not found: {}", raised as KeyError with that text).
class FederationReadError : public DomainError {
public:
    enum class Kind : uint8_t { Audit, NotFound };

    static FederationReadError audit(AuditError e);
    static FederationReadError not_found(std::string detail);

    Kind kind() const noexcept { return kind_; }
    const AuditError* audit_error() const noexcept { return audit_ ? &*audit_ : nullptr; }
    // The audit token for the audit kind; empty for not-found (no token).
    std::string_view token() const noexcept override;
    std::string_view family() const noexcept override { return "FederationReadError"; }
    MapStyle style() const noexcept override { return MapStyle::A; }
    std::string_view event_message() const noexcept override { return "federation read error"; }
    ExcClass exception_class() const noexcept override;

private:
    FederationReadError(Kind k, std::optional<AuditError> a, std::string text)
        : DomainError(std::move(text)), kind_(k), audit_(std::move(a)) {}
    Kind kind_;
    std::optional<AuditError> audit_;
};

// Failure of emitting a trust-grant audit entry.
class FederationEmitError : public DomainError {
public:
    enum class Kind : uint8_t { Audit, Signing, InvalidArgument, TreeHeadMissing, ProjectionMissing };

    static FederationEmitError audit(AuditError e);                     // "audit: {}"
    static FederationEmitError signing(std::string detail);             // "signing: {}"
    static FederationEmitError invalid_argument(std::string detail);    // "invalid argument: {}"
    // "post-emit STH missing for tenant {} — Merkle hook may be disabled"
    static FederationEmitError tree_head_missing(std::string tenant);
    // "post-emit projection missing for chain_event_id {}"
    static FederationEmitError projection_missing(std::string chain_event_id);

    Kind kind() const noexcept { return kind_; }
    const AuditError* audit_error() const noexcept { return audit_ ? &*audit_ : nullptr; }
    std::string_view token() const noexcept override;  // audit token, else empty
    std::string_view family() const noexcept override { return "FederationEmitError"; }
    MapStyle style() const noexcept override { return MapStyle::A; }
    std::string_view event_message() const noexcept override { return "federation emit error"; }
    ExcClass exception_class() const noexcept override;

private:
    FederationEmitError(Kind k, std::optional<AuditError> a, std::string text)
        : DomainError(std::move(text)), kind_(k), audit_(std::move(a)) {}
    Kind kind_;
    std::optional<AuditError> audit_;
};

// Failure of the backfill of older trust rows.
class FederationBackfillError : public DomainError {
public:
    enum class Kind : uint8_t { Emit, Audit, Other };

    static FederationBackfillError emit(FederationEmitError e);   // display: the emit error's text
    static FederationBackfillError audit(AuditError e);           // display: the audit text
    static FederationBackfillError other(std::string text);       // display: the text

    Kind kind() const noexcept { return kind_; }
    const FederationEmitError* emit_error() const noexcept { return emit_ ? &*emit_ : nullptr; }
    const AuditError* audit_error() const noexcept { return audit_ ? &*audit_ : nullptr; }
    std::string_view token() const noexcept override;
    std::string_view family() const noexcept override { return "FederationBackfillError"; }
    MapStyle style() const noexcept override { return MapStyle::A; }
    std::string_view event_message() const noexcept override { return "federation backfill error"; }
    ExcClass exception_class() const noexcept override;

private:
    FederationBackfillError(Kind k, std::string text) : DomainError(std::move(text)), kind_(k) {}
    Kind kind_;
    std::optional<FederationEmitError> emit_;
    std::optional<AuditError> audit_;
};

// ---------------------------------------------------------------------------
// Mapping plans
// ---------------------------------------------------------------------------

// One warning event a mapper emits: message, then the fields `error`
// (display text) and, when present, `kind` (token) and `detail`.
struct MappingEvent {
    std::string message;
    std::string error;
    std::optional<std::string> kind;
    std::optional<std::string> detail;
};

// What the host sees for a failure: the exception class, its single text
// argument, and the warning events to emit first, in order.
struct ExceptionPlan {
    ExcClass exc = ExcClass::RuntimeError;
    std::string argument;
    // When set, the exception gets two arguments (argument, second); the
    // ingest mapping uses this for (token, detail).
    std::optional<std::string> second;
    std::vector<MappingEvent> events;
};

// Style A: class from the family's table, argument = token, one event
// {event_message, display, token}.  The trust-grant wrappers follow their
// own rules (an outer {message, error} event, then the audit mapping for an
// audit kind, else the display text as the argument).
ExceptionPlan plan_style_a(const DomainError& e);
// Style B: class by classify_domain_token(token), argument = display text,
// no event.
ExceptionPlan plan_style_b(const DomainError& e);
// Display style: the family's class, argument = display text, no event.
ExceptionPlan plan_display(const DomainError& e);
// The family's own style.
ExceptionPlan plan_default(const DomainError& e);

// A token-style failure outside the families above (the hybrid-signature
// verification methods, for example): `exc` with the bare token as argument
// and one warning event {event_message, display, token}.
ExceptionPlan plan_token(ExcClass exc, std::string_view event_message, std::string display, std::string_view token);

// A caught internal fault: ZiveQueryError with "panic: " + text.  The
// error-level event is emitted by the caller.
inline constexpr std::string_view kPanicPrefix = "panic";
inline constexpr std::string_view kOpaquePanicPayload = "(opaque panic payload)";

// A broken invariant of the engine itself (for example a thread taking a
// second pooled connection while it holds one). Deliberately not derived
// from std::exception: no family's catch-all turns it into a domain error,
// so it always reaches the call shell and becomes an internal fault.
class EngineInvariantFault {
public:
    explicit EngineInvariantFault(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept { return text_.c_str(); }

private:
    std::string text_;
};
ExceptionPlan plan_internal_fault(std::string_view payload_text);

}  // namespace orvan
