// Records of the secrets store: levels, access-log rows, secret references,
// master-key references, the filter configuration and its catalogue, and the
// results of the store's operations, with their JSON forms and the decoders
// of stored column texts.
//
// Every failure of the store is a SecretsError (core/errors.hpp), thrown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "secrets/wipe.hpp"

namespace orvan::secrets {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Vocabularies
// ---------------------------------------------------------------------------

enum class SensitivityLevel : std::uint8_t { Low, Medium, High, Critical };
enum class AccessOperation : std::uint8_t { Store, Retrieve, Recall, Forget, Encrypt, Decrypt, Reencrypt, Rotate };

// "low", "medium", "high", "critical".
std::string_view sensitivity_text(SensitivityLevel level) noexcept;
// Exact text only; nullopt otherwise.
std::optional<SensitivityLevel> sensitivity_from_text(std::string_view text) noexcept;
// "store", "retrieve", ... (the operation CHECK vocabulary).
std::string_view operation_text(AccessOperation op) noexcept;
std::optional<AccessOperation> operation_from_text(std::string_view text) noexcept;

// Row readers shared by both backends: Backend "unknown sensitivity_level: {}"
// and Backend "unknown access_log.operation: {}".
SensitivityLevel parse_sensitivity_level(std::string_view text);
AccessOperation parse_access_operation(std::string_view text);

// SQLite column texts ------------------------------------------------------

// A stored timestamp: text holding "T" is read as RFC 3339 with its own
// offset; otherwise the first blank becomes "T" and "+00:00" is appended.
// Backend "datetime parse: {} (raw={})" on failure.
Instant parse_sqlite_timestamp(std::string_view text);
// A stored JSON array of strings; empty or white-space-only text is the
// empty list. Backend "auto_decapsulate_for_actions JSON decode: {} (raw={})".
std::vector<std::string> parse_auto_decapsulate_actions(std::string_view text);
// Backend "{label}: {sqlite text}".
SecretsError sqlite_secrets_error(std::string_view label, const std::exception& e);

// Current UTC time as the SQLite writers bind it: six fraction digits and Z.
std::string sqlite_now_text();

// A UUID argument: the standard text forms, else InvalidArgument
// "uuid parse: {}".
Uuid parse_uuid_argument(std::string_view text);
// A new random version-4 UUID; a failing random source is an internal fault
// (std::runtime_error "could not retrieve random bytes for uuid: {}").
Uuid new_uuid();

// ---------------------------------------------------------------------------
// Access log
// ---------------------------------------------------------------------------

struct NewAccessLogEntry {
    std::string accessor;
    std::optional<std::string> action_type;
    std::optional<std::string> purpose;
    std::optional<std::string> trace_id;
    std::optional<std::string> thought_id;
    std::optional<Uuid> secret_uuid;
    AccessOperation operation = AccessOperation::Store;
};

struct AccessLogEntry {
    std::int64_t log_id = 0;
    std::optional<std::string> secret_uuid;
    std::string accessor;
    AccessOperation operation = AccessOperation::Store;
    std::optional<std::string> action_type;
    std::optional<std::string> purpose;
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::string> trace_id;
    std::optional<std::string> thought_id;
    Instant created_at;
};

std::string serialize_access_log_entries(const std::vector<AccessLogEntry>& entries);

// ---------------------------------------------------------------------------
// Secret references and recall
// ---------------------------------------------------------------------------

struct SecretReference {
    std::string uuid;
    std::string description;
    std::optional<std::string> context_hint;
    SensitivityLevel sensitivity = SensitivityLevel::Medium;
    std::string detected_pattern;
    std::vector<std::string> auto_decapsulate_actions;
    Instant created_at;
    std::optional<Instant> last_accessed;
};

// The listing form: members in declaration order.
std::string serialize_secret_reference_list(const std::vector<SecretReference>& refs);
// The embedded form: members in byte order of their names.
void write_secret_reference_sorted(json::Writer& w, const SecretReference& ref);

struct SecretRecallResult {
    bool found = false;
    std::optional<std::string> value;
    std::optional<std::string> error;
    void write_json(json::Writer& w) const;
};

// ---------------------------------------------------------------------------
// Master keys
// ---------------------------------------------------------------------------

struct ActiveMasterKey {
    std::string key_ref;
    std::string key_kind;
    std::optional<std::string> descriptor;
    SecretBytes key_bytes;
};

// Tagged union: Software{handle} or Hardware{key_id, descriptor}.
struct MasterKeyRef {
    enum class Kind : std::uint8_t { Software, Hardware };
    Kind kind = Kind::Software;
    std::string handle;      // Software
    std::string key_id;      // Hardware
    std::string descriptor;  // Hardware

    static MasterKeyRef software(std::string handle) {
        MasterKeyRef r;
        r.handle = std::move(handle);
        return r;
    }
    // The key reference the store uses: handle, or key_id for Hardware.
    const std::string& key_ref() const { return kind == Kind::Software ? handle : key_id; }

    void write_json(json::Writer& w) const;  // {"kind":"Software","value":{"handle":"..."}}
    static MasterKeyRef json_decode(json::Source& s);
};

struct RotationResult {
    bool success = true;
    std::uint64_t secrets_reencrypted = 0;
    std::vector<std::string> failures;
    std::uint64_t duration_ms = 0;
    void write_json(json::Writer& w) const;
};

// ---------------------------------------------------------------------------
// Listing filter
// ---------------------------------------------------------------------------

// Reads an RFC 3339 date-time string (with offset) as a UTC instant.
struct Rfc3339Reader {
    Instant read(json::Source& s) const;
};

struct SecretsListFilter {
    std::optional<SensitivityLevel> sensitivity;
    std::optional<std::string> pattern;
    std::optional<std::string> source_message_id;
    std::optional<Instant> created_after;
    std::optional<Instant> created_before;

    static constexpr std::string_view json_expecting = "struct SecretsListFilter";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            opt("sensitivity", &SecretsListFilter::sensitivity),
            opt("pattern", &SecretsListFilter::pattern),
            opt("source_message_id", &SecretsListFilter::source_message_id),
            opt("created_after", &SecretsListFilter::created_after, Rfc3339Reader{}),
            opt("created_before", &SecretsListFilter::created_before, Rfc3339Reader{}),
        };
    }
};

// ---------------------------------------------------------------------------
// Filter configuration and catalogue
// ---------------------------------------------------------------------------

struct FilterConfig {
    std::string config_id;
    json::Value config_value;
    std::int32_t version = 0;
    Instant updated_at;
    std::string updated_by;

    // The answer when no "global" row exists.
    static FilterConfig default_config();
    void write_json(json::Writer& w) const;
};

struct FilterUpdateRequest {
    std::string config_id;
    json::Value new_config;

    static constexpr std::string_view json_expecting = "struct FilterUpdateRequest";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("config_id", &FilterUpdateRequest::config_id),
            req("new_config", &FilterUpdateRequest::new_config),
        };
    }
};

struct FilterUpdateResult {
    std::int32_t new_version = 0;
    Instant updated_at;
    void write_json(json::Writer& w) const;
};

struct CatalogPattern {
    std::optional<std::string> pattern_id;
    std::string regex;
    std::string description;
    SensitivityLevel sensitivity = SensitivityLevel::High;
    std::vector<std::string> auto_decapsulate_for_actions;

    static constexpr std::string_view json_expecting = "struct CatalogPattern";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            opt("pattern_id", &CatalogPattern::pattern_id),
            req("regex", &CatalogPattern::regex),
            req("description", &CatalogPattern::description),
            def("sensitivity", &CatalogPattern::sensitivity, [] { return SensitivityLevel::High; }),
            def("auto_decapsulate_for_actions", &CatalogPattern::auto_decapsulate_for_actions,
                [] { return std::vector<std::string>{}; }),
        };
    }
};

// The catalogue value (the "patterns" member) as patterns; throws
// json::DecodeError.
std::vector<CatalogPattern> parse_catalog_patterns(const json::Value& patterns);

// ---------------------------------------------------------------------------
// Statistics and decapsulation
// ---------------------------------------------------------------------------

struct SecretsServiceStats {
    std::int64_t total_secrets = 0;
    std::int64_t active_filters = 0;
    std::int64_t filter_matches_today = 0;
    std::optional<Instant> last_filter_update;
    bool encryption_enabled = false;
    bool hardware_key_active = false;
    std::optional<Instant> last_rotation;
    std::int64_t rotation_count = 0;
    void write_json(json::Writer& w) const;
};

struct DecapsulationContext {
    std::string action_type;
    std::string accessor;
    std::string purpose;
    std::optional<std::string> thought_id;
    std::optional<std::string> trace_id;

    static constexpr std::string_view json_expecting = "struct DecapsulationContext";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("action_type", &DecapsulationContext::action_type),
            req("accessor", &DecapsulationContext::accessor),
            req("purpose", &DecapsulationContext::purpose),
            opt("thought_id", &DecapsulationContext::thought_id),
            opt("trace_id", &DecapsulationContext::trace_id),
        };
    }
};

// The result of incoming-text filtering.
struct FilteredText {
    std::string filtered_text;
    std::vector<SecretReference> refs;
    // {"filtered_text":...,"refs":[...]} with sorted reference members.
    std::string to_json() const;
};

}  // namespace orvan::secrets

namespace orvan::json {
template <>
struct EnumTraits<orvan::secrets::SensitivityLevel> {
    static constexpr EnumItem<orvan::secrets::SensitivityLevel> items[] = {
        {"low", orvan::secrets::SensitivityLevel::Low},
        {"medium", orvan::secrets::SensitivityLevel::Medium},
        {"high", orvan::secrets::SensitivityLevel::High},
        {"critical", orvan::secrets::SensitivityLevel::Critical},
    };
};
}  // namespace orvan::json
