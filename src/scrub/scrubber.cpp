#include "scrub/scrubber.hpp"

#include "core/events.hpp"

namespace orvan::scrub {

using json::Value;

std::uint64_t NullScrubber::scrub(ingest::BatchEnvelope& envelope) const {
    if (envelope.trace_level == TraceLevel::Generic) return 0;
    if (events::enabled(events::Level::Warn)) {
        events::warn(kTarget,
                     "NullScrubber used at non-GENERIC trace level \xe2\x80\x94 content not scrubbed; "
                     "wire a real Scrubber impl in production",
                     {{"trace_level", ingest::trace_level_debug_name(envelope.trace_level)}});
    }
    return 0;
}

Value scrub_document(const ingest::BatchEnvelope& envelope) {
    json::Object doc;
    doc.reserve(6);
    doc.append("batch_timestamp", Value(envelope.batch_timestamp.to_rfc3339()));
    doc.append("consent_timestamp", Value(envelope.consent_timestamp.to_rfc3339()));
    if (envelope.correlation_metadata)
        doc.append("correlation_metadata", ingest::correlation_metadata_to_json(*envelope.correlation_metadata));
    json::Array events;
    events.reserve(envelope.events.size());
    for (const auto& ev : envelope.events) events.push_back(ingest::batch_event_to_json(ev));
    doc.append("events", Value(std::move(events)));
    doc.append("trace_level", Value(ingest::trace_level_as_str(envelope.trace_level)));
    doc.append("trace_schema_version", Value(envelope.trace_schema_version));
    doc.normalize();
    return Value(std::move(doc));
}

ingest::BatchEnvelope read_back_scrubbed(std::string_view answer_text, const ingest::BatchEnvelope& original) {
    ingest::BatchEnvelope out;
    try {
        Value tree = json::parse(answer_text);
        out = ingest::envelope_from_value(tree);
    } catch (const json::DecodeError& e) {
        throw ScrubError::internal(e.display());
    }
    if (out.trace_schema_version != original.trace_schema_version)
        throw ScrubError::external(std::string(kAlteredVersion));
    if (out.trace_level != original.trace_level) throw ScrubError::external(std::string(kAlteredLevel));
    if (out.events.size() != original.events.size()) throw ScrubError::external(std::string(kAlteredEventCount));
    for (std::size_t i = 0; i < out.events.size(); ++i) {
        if (out.events[i].trace.components.size() != original.events[i].trace.components.size())
            throw ScrubError::external(std::string(kAlteredComponentCount));
    }
    return out;
}

std::uint64_t TextScrubber::scrub(ingest::BatchEnvelope& envelope) const {
    if (envelope.trace_level == TraceLevel::Generic) return 0;
    std::string doc = json::to_compact(scrub_document(envelope));
    auto [answer, count] = fn_(doc);
    envelope = read_back_scrubbed(answer, envelope);
    return count;
}

}  // namespace orvan::scrub
