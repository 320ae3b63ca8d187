#include "ingest/envelope.hpp"

#include <array>
#include <tuple>

namespace orvan::ingest {

using json::Source;
using json::Value;
using namespace json::fields;

namespace {

constexpr std::array<std::string_view, 3> kTraceLevelNames = {"generic", "detailed", "full_traces"};

struct TraceLevelDec {
    TraceLevel read(Source& s) const {
        return static_cast<TraceLevel>(json::read_variant_name(s, kTraceLevelNames));
    }
};

// A date-time member held as its UTC instant.
struct InstantDec {
    Instant read(Source& s) const {
        if (s.peek() != json::Type::String) s.fail_invalid_type("a string");
        auto r = parse_rfc3339(s.read_string());
        if (!r.ok()) throw json::DecodeError(r.message());
        return r.value();
    }
};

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
    return "?";
}

void check_data_depth(const Value& value, std::uint64_t depth) {
    if (depth > kMaxDataDepth) throw SchemaError::data_too_deep(kMaxDataDepth);
    if (value.is_array()) {
        for (const auto& e : value.as_array()) check_data_depth(e, depth + 1);
    } else if (value.is_object()) {
        for (const auto& m : value.as_object()) check_data_depth(m.value, depth + 1);
    }
}

BatchEnvelope parse_batch_envelope(std::span<const std::uint8_t> body) {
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
        throw SchemaError::malformed_json(e.display());
    }
    if (!is_supported_schema_version(env.trace_schema_version))
        throw SchemaError::unsupported_version(env.trace_schema_version);
    if (env.events.empty()) throw SchemaError::missing_field("events");
    for (const auto& ev : env.events) {
        for (const auto& c : ev.trace.components)
            for (const auto& m : c.data.as_object()) check_data_depth(m.value, 1);
        if (ev.trace.trace_schema_version == kSchemaV279 && !ev.trace.deployment_profile)
            throw SchemaError::missing_field("deployment_profile");
    }
    return env;
}

BatchEnvelope envelope_from_value(const Value& value) { return json::decode<BatchEnvelope>(value); }

}  // namespace orvan::ingest
