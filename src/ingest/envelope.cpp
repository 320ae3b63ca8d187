/*
 * Decodes a trace batch envelope and checks it before it is stored. Record types derived from
 * BatchEnvelope and CorrelationMetadata list each member with its reader: RFC 3339 instants, the
 * trace level by name, and the schema version defaulting to legacy. parse_batch_envelope decodes
 * the body, then checks the schema version, that events is non-empty, the nesting depth of
 * component data, and the deployment profile that version kSchemaV279 traces require.
 * check_storable is a separate pass. It enforces byte limits on indexed key text and, when the
 * store's limits ask, refuses U+0000 in text and numbers outside the store's range, reporting a
 * path such as "events[0].trace.components[2].data.a[1]".
 */
#include "ingest/envelope.hpp"

#include <array>
#include <tuple>

#include "core/key_text.hpp"

namespace orvan::ingest {

using json::Source;
using json::Value;
using namespace json::fields;

namespace {

// The position a name is found at is cast straight to TraceLevel, so this order must follow the
// enum's.
constexpr std::array<std::string_view, 3> kTraceLevelNames = {"generic", "detailed", "full_traces"};

struct TraceLevelDec {
    TraceLevel read(Source& s) const {
        return static_cast<TraceLevel>(json::read_variant_name(s, kTraceLevelNames));
    }
};

// A date-time member held as its UTC instant.
struct InstantDec {
    Instant read(Source& s) const {
        // A non-string fails as a wrong type before any text is read; a date-time parse failure is
        // rethrown as a DecodeError carrying the parser's message.
        if (s.peek() != json::Type::String) s.fail_invalid_type("a string");
        auto r = parse_rfc3339(s.read_string());
        if (!r.ok()) throw json::DecodeError(r.message());
        return r.value();
    }
};

// The derived record adds only the field list; json_decode decodes into it and then copies out the
// CorrelationMetadata base.
struct CorrelationMetadataRec : CorrelationMetadata {
    static constexpr std::string_view json_expecting = "struct CorrelationMetadata";
    static constexpr auto json_fields() {
        return std::tuple{
            optd("deployment_region", &CorrelationMetadata::deployment_region),
            optd("deployment_type", &CorrelationMetadata::deployment_type),
            optd("agent_role", &CorrelationMetadata::agent_role),
            optd("agent_template", &CorrelationMetadata::agent_template),
            optd("user_location", &CorrelationMetadata::user_location),
            optd("user_timezone", &CorrelationMetadata::user_timezone),
            optd("user_latitude", &CorrelationMetadata::user_latitude),
            optd("user_longitude", &CorrelationMetadata::user_longitude),
        };
    }
};

struct SchemaVersionDec {
    // Any text is accepted at decode time; unsupported versions are refused afterwards in
    // parse_batch_envelope.
    std::string read(Source& s) const { return parse_trace_schema_version(s.read_string()); }
};

struct BatchEnvelopeRec : BatchEnvelope {
    static constexpr std::string_view json_expecting = "struct BatchEnvelope";
    static constexpr auto json_fields() {
        return std::tuple{
            req("events", &BatchEnvelope::events),
            req("batch_timestamp", &BatchEnvelope::batch_timestamp, InstantDec{}),
            req("consent_timestamp", &BatchEnvelope::consent_timestamp, InstantDec{}),
            req("trace_level", &BatchEnvelope::trace_level, TraceLevelDec{}),
            def("trace_schema_version", &BatchEnvelope::trace_schema_version,
                [] { return std::string(kSchemaLegacy); }, SchemaVersionDec{}),
            optd("correlation_metadata", &BatchEnvelope::correlation_metadata),
        };
    }
};

}  // namespace

CorrelationMetadata CorrelationMetadata::json_decode(Source& s) {
    return CorrelationMetadata(json::decode_record<CorrelationMetadataRec>(s));
}

BatchEnvelope BatchEnvelope::json_decode(Source& s) {
    return BatchEnvelope(json::decode_record<BatchEnvelopeRec>(s));
}

Value correlation_metadata_to_json(const CorrelationMetadata& m) {
    json::Object o;
    // Only present members are written, so metadata with every member absent becomes an empty
    // object.
    auto put = [&](std::string_view name, const std::optional<std::string>& v) {
        if (v) o.append(std::string(name), Value(*v));
    };
    put("deployment_region", m.deployment_region);
    put("deployment_type", m.deployment_type);
    put("agent_role", m.agent_role);
    put("agent_template", m.agent_template);
    put("user_location", m.user_location);
    put("user_timezone", m.user_timezone);
    put("user_latitude", m.user_latitude);
    put("user_longitude", m.user_longitude);
    o.normalize();
    return Value(std::move(o));
}

CorrelationMetadata correlation_metadata_from_json(std::string_view text) {
    return json::decode<CorrelationMetadata>(text);
}

CorrelationMetadata correlation_metadata_from_value(const Value& v) { return json::decode<CorrelationMetadata>(v); }

std::string parse_trace_schema_version(std::string_view text) {
    // Known versions and other texts alike end up as an owned string; the
    // distinction only matters for sharing, which std::string does not do.
    return std::string(text);
}

bool is_supported_schema_version(std::string_view text) noexcept {
    for (auto v : kSupportedSchemaVersions)
        if (v == text) return true;
    return false;
}

std::string_view trace_level_as_str(TraceLevel level) noexcept { return name_of(level); }

std::string_view trace_level_debug_name(TraceLevel level) noexcept {
    switch (level) {
        case TraceLevel::Generic: return "Generic";
        case TraceLevel::Detailed: return "Detailed";
        case TraceLevel::FullTraces: return "FullTraces";
    }
    // Reached only by a value outside the three enumerators.
    return "?";
}

// The check runs before descending, so a value may sit at depth kMaxDataDepth but any value one
// level deeper is refused. For example, with data members starting at 1, {"a":[[5]]} puts the
// outer array at 1, the inner one at 2 and 5 at 3.
void check_data_depth(const Value& value, std::uint64_t depth) {
    if (depth > kMaxDataDepth) throw SchemaError::data_too_deep(kMaxDataDepth);
    if (value.is_array()) {
        for (const auto& e : value.as_array()) check_data_depth(e, depth + 1);
    } else if (value.is_object()) {
        for (const auto& m : value.as_object()) check_data_depth(m.value, depth + 1);
    }
}

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

[[noreturn]] void refuse_nul(std::string path) {
    // Both refusals report a type mismatch naming the expected and the found kind, at the given
    // path.
    throw SchemaError::field_type_mismatch(std::move(path), "text without U+0000", "text with U+0000");
}

[[noreturn]] void refuse_number(std::string path) {
    throw SchemaError::field_type_mismatch(std::move(path), "number within the store's numeric range",
                                           "number beyond it");
}

// A member name inside a path, its U+0000 written as the JSON escape.
std::string path_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\0') out += "\\u0000";
        else out += c;
    }
    return out;
}

// Whether the store refuses this string or number (containers: no).
bool refused_scalar(const Value& value, const StoredValueLimits& limits) {
    // With refuse_nul off, strings always pass. Numbers are judged on their text and only when a
    // number_fits test is set; without one, every number passes.
    if (value.is_string()) return limits.refuse_nul && holds_nul(value.as_string());
    if (value.is_number()) return limits.number_fits && !limits.number_fits(value.number_text());
    return false;
}

bool refused_name(std::string_view name, const StoredValueLimits& limits) {
    return limits.refuse_nul && holds_nul(name);
}

// Member names are checked as well as values, so a U+0000 inside an object key also counts as
// refused.
bool holds_refused(const Value& value, const StoredValueLimits& limits) {
    if (value.is_array()) {
        for (const auto& item : value.as_array())
            if (holds_refused(item, limits)) return true;
        return false;
    }
    if (value.is_object()) {
        for (const auto& m : value.as_object())
            if (refused_name(m.name, limits) || holds_refused(m.value, limits)) return true;
        return false;
    }
    return refused_scalar(value, limits);
}

// Appends to `path` the way to the first refused place inside `value` (which
// holds one, by holds_refused); returns the refused scalar, or null when it
// is a member name.
const Value* path_to_refused(const Value& value, std::string& path, const StoredValueLimits& limits) {
    if (value.is_array()) {
        const auto& items = value.as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!holds_refused(items[i], limits)) continue;
            path += "[" + std::to_string(i) + "]";
            return path_to_refused(items[i], path, limits);
        }
    } else if (value.is_object()) {
        for (const auto& m : value.as_object()) {
            const bool name = refused_name(m.name, limits);
            if (!name && !holds_refused(m.value, limits)) continue;
            path += "." + path_name(m.name);
            // A refused key ends the path at that member and yields null, so the caller reports it
            // as U+0000 text.
            return name ? nullptr : path_to_refused(m.value, path, limits);
        }
    }
    return &value;
}

}  // namespace

// Trace keys are held to kMaxTraceKeyBytes and the other indexed texts to kMaxKeyTextBytes, both
// counted in bytes. Only the first component whose agent_name is a string is checked, and a
// non-string agent_name does not count as seen. A model is checked only on LlmCall components.
void check_index_key_lengths(const BatchEnvelope& env) {
    for (std::size_t e = 0; e < env.events.size(); ++e) {
        const CompleteTrace& t = env.events[e].trace;
        const std::string at = "events[" + std::to_string(e) + "].trace.";
        auto text = [&](const std::string& name, std::string_view value, std::size_t max) {
            if (value.size() > max)
                throw SchemaError::field_type_mismatch(at + name, "text of at most " + std::to_string(max) + " bytes",
                                                       "text of " + std::to_string(value.size()) + " bytes");
        };
        text("trace_id", t.trace_id, kMaxTraceKeyBytes);
        text("thought_id", t.thought_id, kMaxTraceKeyBytes);
        text("agent_id_hash", t.agent_id_hash, kMaxTraceKeyBytes);
        if (t.task_id) text("task_id", *t.task_id, kMaxKeyTextBytes);
        bool agent_name_seen = false;
        for (std::size_t c = 0; c < t.components.size(); ++c) {
            const TraceComponent& comp = t.components[c];
            const std::string in = "components[" + std::to_string(c) + "].";
            if (comp.agent_id_hash) text(in + "agent_id_hash", *comp.agent_id_hash, kMaxTraceKeyBytes);
            // The trace's rows take the agent name of its first component
            // that names one, and a model call's row its model (its status is
            // one of a few names).
            const Value* name = comp.data.find("agent_name");
            if (!agent_name_seen && name && name->is_string()) {
                agent_name_seen = true;
                text(in + "data.agent_name", name->as_string(), kMaxKeyTextBytes);
            }
            if (comp.event_type != ReasoningEventType::LlmCall) continue;
            const Value* model = comp.data.find("model");
            if (model && model->is_string()) text(in + "data.model", model->as_string(), kMaxKeyTextBytes);
        }
        if (const auto& p = t.deployment_profile) {
            text("deployment_profile.agent_role", p->agent_role, kMaxKeyTextBytes);
            text("deployment_profile.deployment_domain", p->deployment_domain, kMaxKeyTextBytes);
            text("deployment_profile.deployment_type", p->deployment_type, kMaxKeyTextBytes);
            text("deployment_profile.deployment_trust_mode", p->deployment_trust_mode, kMaxKeyTextBytes);
        }
    }
}

void check_storable(const BatchEnvelope& env, const StoredValueLimits& limits) {
    check_index_key_lengths(env);
    // The length check always runs; the per-field scan is skipped when the limits refuse neither
    // U+0000 nor any number.
    if (!limits.refuse_nul && !limits.number_fits) return;
    for (std::size_t e = 0; e < env.events.size(); ++e) {
        const CompleteTrace& t = env.events[e].trace;
        auto text = [&](std::string_view name, const std::string& value) {
            // For plain text fields refused_name reduces to the U+0000 test, so these fields never
            // hit the numeric limit.
            if (refused_name(value, limits)) refuse_nul("events[" + std::to_string(e) + "].trace." + std::string(name));
        };
        text("trace_id", t.trace_id);
        text("thought_id", t.thought_id);
        if (t.task_id) text("task_id", *t.task_id);
        text("agent_id_hash", t.agent_id_hash);
        text("trace_schema_version", t.trace_schema_version);
        for (std::size_t c = 0; c < t.components.size(); ++c) {
            if (!holds_refused(t.components[c].data, limits)) continue;
            std::string path = "events[" + std::to_string(e) + "].trace.components[" + std::to_string(c) + "].data";
            const Value* at = path_to_refused(t.components[c].data, path, limits);
            // A refused number gets the numeric error; a refused string or member name (null here)
            // falls through to the U+0000 error, since refuse_number never returns.
            if (at && at->is_number()) refuse_number(std::move(path));
            refuse_nul(std::move(path));
        }
        if (const auto& p = t.deployment_profile) {
            text("deployment_profile.agent_role", p->agent_role);
            text("deployment_profile.agent_template", p->agent_template);
            text("deployment_profile.deployment_domain", p->deployment_domain);
            text("deployment_profile.deployment_type", p->deployment_type);
            if (p->deployment_region) text("deployment_profile.deployment_region", *p->deployment_region);
            text("deployment_profile.deployment_trust_mode", p->deployment_trust_mode);
        }
        text("signature", t.signature);
        text("signature_key_id", t.signature_key_id);
    }
}

BatchEnvelope parse_batch_envelope(std::span<const std::uint8_t> body) {
    // The bytes are viewed as characters without copying and go through the same text parser.
    return parse_batch_envelope(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

BatchEnvelope parse_batch_envelope(std::string_view body) {
    BatchEnvelope env;
    try {
        // The record reader takes "{" as the object form and "[" as the
        // array form; anything else fails as a wrong type, an empty or blank
        // body as the end of input.
        env = json::decode<BatchEnvelope>(body);
    } catch (const json::DecodeError& e) {
        // Decode errors are rethrown as malformed_json with their display text, so callers see
        // only SchemaError.
        throw SchemaError::malformed_json(e.display());
    }
    if (!is_supported_schema_version(env.trace_schema_version))
        throw SchemaError::unsupported_version(env.trace_schema_version);
    // The version check comes before the empty-events check, so a body with an unsupported version
    // and no events reports the version.
    if (env.events.empty()) throw SchemaError::missing_field("events");
    for (const auto& ev : env.events) {
        for (const auto& c : ev.trace.components)
            for (const auto& m : c.data.as_object()) check_data_depth(m.value, 1);
        // The deployment profile is required by each trace's own schema version, not by the
        // envelope's.
        if (ev.trace.trace_schema_version == kSchemaV279 && !ev.trace.deployment_profile)
            throw SchemaError::missing_field("deployment_profile");
    }
    return env;
}

// This decodes only: none of parse_batch_envelope's checks run, and DecodeError is not rewrapped.
BatchEnvelope envelope_from_value(const Value& value) { return json::decode<BatchEnvelope>(value); }

}  // namespace orvan::ingest
