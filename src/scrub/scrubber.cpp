#include "scrub/scrubber.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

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
    match_scrubbed_traces(out, trace_shapes(original));
    return out;
}

std::vector<TraceShape> trace_shapes(const ingest::BatchEnvelope& envelope) {
    std::vector<TraceShape> out;
    out.reserve(envelope.events.size());
    for (const auto& ev : envelope.events) {
        const auto& t = ev.trace;
        out.push_back({t.agent_id_hash, t.trace_id, t.thought_id, t.components.size(), t.signature});
    }
    return out;
}

std::vector<std::size_t> match_scrubbed_traces(const ingest::BatchEnvelope& scrubbed,
                                               const std::vector<TraceShape>& sent) {
    const std::size_t n = sent.size();
    if (scrubbed.events.size() != n) throw ScrubError::external(std::string(kAlteredEventCount));
    const auto key_of = [](const auto& t) { return std::tie(t.agent_id_hash, t.trace_id, t.thought_id); };
    std::vector<std::size_t> match(n);
    bool in_place = true;
    for (std::size_t i = 0; i < n && in_place; ++i) {
        in_place = key_of(scrubbed.events[i].trace) == key_of(sent[i]) &&
                   scrubbed.events[i].trace.components.size() == sent[i].components &&
                   scrubbed.events[i].trace.signature == sent[i].signature;
        match[i] = i;
    }
    if (!in_place) {
        // The sent traces in key order, those of one key in batch order.
        std::vector<std::size_t> by_key(n);
        std::iota(by_key.begin(), by_key.end(), std::size_t{0});
        std::stable_sort(by_key.begin(), by_key.end(),
                         [&](std::size_t a, std::size_t b) { return key_of(sent[a]) < key_of(sent[b]); });
        const auto first_of = [&](const ingest::CompleteTrace& t) {
            const auto key = key_of(t);
            const auto first = std::lower_bound(by_key.begin(), by_key.end(), key,
                                                [&](std::size_t a, const auto& k) { return key_of(sent[a]) < k; });
            return static_cast<std::size_t>(first - by_key.begin());
        };
        // Every key as often as it was sent (a key after every sent one has
        // no slot of its own).
        std::vector<std::size_t> seen(n, 0);  // per first position of a key in by_key
        for (std::size_t i = 0; i < n; ++i) {
            const auto& t = scrubbed.events[i].trace;
            const std::size_t at = first_of(t);
            const std::size_t pos = at < n ? at + seen[at] : n;
            if (pos >= n || key_of(sent[by_key[pos]]) != key_of(t))
                throw ScrubError::external(std::string(kAlteredTraceIdentity));
            ++seen[at];
        }
        // Of several traces of one key (deliveries of one trace), a scrubbed
        // one stands for the first sent one of as many components not yet
        // taken that carries its signature (a delivery of other data carries
        // another); those whose signature no such sent trace carries, then,
        // for the first of as many components not yet taken. The sent traces
        // are sorted once by (key, components, signature) and once by (key,
        // components), each run in batch order, and each run is taken from
        // the front: every sent trace is passed over at most once per pass.
        const auto size_of = [](const auto& t) {
            if constexpr (requires { t.components.size(); })
                return t.components.size();
            else
                return t.components;
        };
        const auto sized = [&](const auto& t) { return std::tuple_cat(key_of(t), std::make_tuple(size_of(t))); };
        const auto shaped = [&](const auto& t) {
            return std::tuple_cat(sized(t), std::tie(t.signature));
        };
        std::vector<std::size_t> by_shape(n), by_size(n);
        std::iota(by_shape.begin(), by_shape.end(), std::size_t{0});
        std::iota(by_size.begin(), by_size.end(), std::size_t{0});
        std::stable_sort(by_shape.begin(), by_shape.end(),
                         [&](std::size_t a, std::size_t b) { return shaped(sent[a]) < shaped(sent[b]); });
        std::stable_sort(by_size.begin(), by_size.end(),
                         [&](std::size_t a, std::size_t b) { return sized(sent[a]) < sized(sent[b]); });
        std::vector<bool> taken(n, false), matched(n, false);
        std::vector<std::size_t> next(n);  // per first position of a run, its next position to look at
        std::iota(next.begin(), next.end(), std::size_t{0});
        for (std::size_t i = 0; i < n; ++i) {
            const auto& t = scrubbed.events[i].trace;
            const auto want = shaped(t);
            const auto run = std::lower_bound(by_shape.begin(), by_shape.end(), want,
                                              [&](std::size_t a, const auto& w) { return shaped(sent[a]) < w; });
            if (run == by_shape.end() || shaped(sent[*run]) != want) continue;
            std::size_t& pos = next[static_cast<std::size_t>(run - by_shape.begin())];
            if (pos >= n || shaped(sent[by_shape[pos]]) != want) continue;
            taken[by_shape[pos]] = true;
            matched[i] = true;
            match[i] = by_shape[pos++];
        }
        std::iota(next.begin(), next.end(), std::size_t{0});
        for (std::size_t i = 0; i < n; ++i) {
            if (matched[i]) continue;
            const auto& t = scrubbed.events[i].trace;
            const auto want = sized(t);
            const auto run = std::lower_bound(by_size.begin(), by_size.end(), want,
                                              [&](std::size_t a, const auto& w) { return sized(sent[a]) < w; });
            std::size_t pos = n;
            if (run != by_size.end() && sized(sent[*run]) == want) {
                std::size_t& front = next[static_cast<std::size_t>(run - by_size.begin())];
                while (front < n && sized(sent[by_size[front]]) == want && taken[by_size[front]]) ++front;
                if (front < n && sized(sent[by_size[front]]) == want) pos = front;
            }
            if (pos >= n) throw ScrubError::external(std::string(kAlteredComponentCount));
            taken[by_size[pos]] = true;
            matched[i] = true;
            match[i] = by_size[pos];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (scrubbed.events[i].trace.components.size() != sent[match[i]].components)
            throw ScrubError::external(std::string(kAlteredComponentCount));
    }
    return match;
}

std::uint64_t TextScrubber::scrub(ingest::BatchEnvelope& envelope) const {
    if (envelope.trace_level == TraceLevel::Generic) return 0;
    std::string doc = json::to_compact(scrub_document(envelope));
    auto [answer, count] = fn_(doc);
    envelope = read_back_scrubbed(answer, envelope);
    return count;
}

}  // namespace orvan::scrub
