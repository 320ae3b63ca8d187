/*
 * Implements the scrub step: NullScrubber passes a batch through, while TextScrubber writes the
 * envelope as a scrub document, hands it as compact JSON to a host function, and reads the answer
 * back through read_back_scrubbed. Reading back checks the schema version, level and event count,
 * then match_scrubbed_traces pairs each scrubbed trace with a sent one by comparing TraceShape
 * values at rising degrees of Likeness through compare_at. Byte digests are taken only for traces
 * whose key, size and signature another trace shares, and they are taken in parallel chunks. The
 * envelope is assigned only after the answer has passed every check, so a throw leaves it as it
 * was.
 */
#include "scrub/scrubber.hpp"

#include <algorithm>
#include <compare>
#include <numeric>
#include <tuple>

#include "core/events.hpp"
#include "crypto/primitives.hpp"
#include "pipeline/parallel.hpp"

namespace orvan::scrub {

using json::Value;

std::uint64_t NullScrubber::scrub(ingest::BatchEnvelope& envelope) const {
    // Generic batches return before any logging; the pipeline relies on this 0.
    if (envelope.trace_level == TraceLevel::Generic) return 0;
    // Testing the level first avoids building the field list when warnings are filtered out.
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
    // At most six members are appended, in key order; correlation_metadata is the only optional
    // one.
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
    // Only decode failures of the host's text become Internal errors; the shape checks below throw
    // External ones.
    try {
        Value tree = json::parse(answer_text);
        out = ingest::envelope_from_value(tree);
    } catch (const json::DecodeError& e) {
        throw ScrubError::internal(e.display());
    }
    // The checks run in a fixed order, so the first broken invariant is the one reported.
    if (out.trace_schema_version != original.trace_schema_version)
        throw ScrubError::external(std::string(kAlteredVersion));
    if (out.trace_level != original.trace_level) throw ScrubError::external(std::string(kAlteredLevel));
    if (out.events.size() != original.events.size()) throw ScrubError::external(std::string(kAlteredEventCount));
    // The sent shapes are taken without digests, so matching here uses only key, size and
    // signature; the returned pairing is discarded and only its throws matter.
    match_scrubbed_traces(out, trace_shapes(original));
    return out;
}

namespace {

std::string digest(std::string_view bytes) {
    // The raw SHA-256 bytes are kept in a std::string so that digests can be compared and joined
    // as strings.
    const auto d = crypto::sha256(crypto::bytes_of(bytes));
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Takes the digests of a trace's bytes into its shape.
void take_bytes(const ingest::CompleteTrace& t, TraceShape& shape) {
    std::string canon;
    json::write_canonical(ingest::complete_trace_header_to_json(t), canon);
    shape.header = digest(canon);
    std::vector<std::string> components;
    components.reserve(t.components.size());
    for (const auto& c : t.components) {
        // The same buffer is reused for each component's canonical text.
        canon.clear();
        json::write_canonical(ingest::trace_component_to_json(c), canon);
        components.push_back(digest(canon));
    }
    // The lambda reads components by reference, so calling it after the sort yields a digest that
    // does not depend on component order.
    const auto joined = [&] {
        std::string all = shape.header;
        for (const auto& c : components) all += c;
        return digest(all);
    };
    shape.bytes = joined();
    std::sort(components.begin(), components.end());
    shape.component_set = joined();
}

// Takes the digests of the bytes of the traces `which` names, several at once.
void take_bytes(const ingest::BatchEnvelope& envelope, std::vector<TraceShape>& shapes,
                const std::vector<std::size_t>& which) {
    // Each worker writes only the shapes at the indexes it is given, and both callers pass
    // distinct indexes, so chunks never write the same shape.
    pipeline::parallel_chunks(which.size(), 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) take_bytes(envelope.events[which[k]].trace, shapes[which[k]]);
    });
}

// Orders shapes by key and the members a degree of likeness compares.
std::strong_ordering compare_at(const TraceShape& a, const TraceShape& b, Likeness degree) {
    // Key and component count always come first, so every degree sorts by key, then size, and only
    // then by finer members.
    auto c = std::tie(a.agent_id_hash, a.trace_id, a.thought_id, a.components) <=>
             std::tie(b.agent_id_hash, b.trace_id, b.thought_id, b.components);
    // Each finer degree adds one more member; empty digests sort before any taken one, so shapes
    // without bytes group together.
    if (c != 0 || degree == Likeness::Size) return c;
    if ((c = a.signature <=> b.signature) != 0 || degree == Likeness::Signature) return c;
    if ((c = a.header <=> b.header) != 0 || degree == Likeness::Header) return c;
    if ((c = a.component_set <=> b.component_set) != 0 || degree == Likeness::Components) return c;
    return a.bytes <=> b.bytes;
}

// The indexes of `shapes` in the order of compare_at, those alike in order.
std::vector<std::size_t> sorted_at(const std::vector<TraceShape>& shapes, Likeness degree) {
    std::vector<std::size_t> order(shapes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A stable sort keeps alike shapes in ascending index order; first_alike and the class
    // placement in match_scrubbed_traces rely on that.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return compare_at(shapes[a], shapes[b], degree) < 0;
    });
    return order;
}

}  // namespace

std::vector<TraceShape> trace_shapes(const ingest::BatchEnvelope& envelope, bool with_bytes) {
    std::vector<TraceShape> out;
    out.reserve(envelope.events.size());
    for (const auto& ev : envelope.events) {
        const auto& t = ev.trace;
        // The three digests start empty and are filled only for shared traces below.
        out.push_back({t.agent_id_hash, t.trace_id, t.thought_id, t.components.size(), t.signature, {}, {}, {}});
    }
    if (!with_bytes) return out;
    // Only where a signature does not tell a delivery from the others.
    const auto order = sorted_at(out, Likeness::Signature);
    std::vector<std::size_t> shared;
    for (std::size_t k = 0; k < order.size(); ++k) {
        // An index is shared when a neighbour in signature order compares equal, that is, when its
        // key, size and signature occur at least twice; for traces 0 and 2 alike and 1 different,
        // shared holds 0 and 2.
        if ((k > 0 && compare_at(out[order[k - 1]], out[order[k]], Likeness::Signature) == 0) ||
            (k + 1 < order.size() && compare_at(out[order[k]], out[order[k + 1]], Likeness::Signature) == 0))
            shared.push_back(order[k]);
    }
    take_bytes(envelope, out, shared);
    return out;
}

std::vector<std::size_t> first_alike(const std::vector<TraceShape>& traces, Likeness degree) {
    const auto order = sorted_at(traces, degree);
    std::vector<std::size_t> first(traces.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const bool again = k > 0 && compare_at(traces[order[k - 1]], traces[order[k]], degree) == 0;
        // Because of the stable sort, the first index of a run is its smallest, so shapes A, B, A
        // give 0, 1, 0.
        first[order[k]] = again ? first[order[k - 1]] : order[k];
    }
    return first;
}

std::vector<std::size_t> match_scrubbed_traces(const ingest::BatchEnvelope& scrubbed,
                                               const std::vector<TraceShape>& sent) {
    const std::size_t n = sent.size();
    if (scrubbed.events.size() != n) throw ScrubError::external(std::string(kAlteredEventCount));
    // The scrubbed shapes start without digests; they are filled only where the matching sent run
    // has them.
    std::vector<TraceShape> shapes = trace_shapes(scrubbed);
    // The bytes of a scrubbed trace are taken where the sent ones of its key,
    // size and signature took theirs.
    const bool tied = std::any_of(sent.begin(), sent.end(), [](const TraceShape& s) { return !s.bytes.empty(); });
    const auto find = [&](const std::vector<std::size_t>& order, const TraceShape& t, Likeness degree) {
        const auto at = std::lower_bound(order.begin(), order.end(), t, [&](std::size_t a, const TraceShape& w) {
            return compare_at(sent[a], w, degree) < 0;
        });
        // The result is n when every sent shape in the order compares less than t.
        return static_cast<std::size_t>(at - order.begin());
    };
    std::vector<std::size_t> by_signature;
    if (tied) {
        by_signature = sorted_at(sent, Likeness::Signature);
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = find(by_signature, shapes[i], Likeness::Signature);
            // A scrubbed trace takes digests only when its sent run took them, so digests are
            // compared only between shapes that both have them.
            if (at < n && compare_at(sent[by_signature[at]], shapes[i], Likeness::Signature) == 0 &&
                !sent[by_signature[at]].bytes.empty())
                which.push_back(i);
        }
        take_bytes(scrubbed, shapes, which);
    }
    std::vector<std::size_t> match(n);
    bool in_place = true;
    // This fast path covers a scrubber that kept every trace in its place: the identity pairing is
    // returned, and any partial fill is overwritten further on.
    for (std::size_t i = 0; i < n && in_place; ++i) {
        in_place = compare_at(shapes[i], sent[i], Likeness::Bytes) == 0;
        match[i] = i;
    }
    if (in_place) return match;

    const auto key_of = [](const auto& t) { return std::tie(t.agent_id_hash, t.trace_id, t.thought_id); };
    // Every key as often as it was sent.
    const auto by_key = sorted_at(sent, Likeness::Size);
    {
        std::vector<std::size_t> seen(n, 0);  // per first position of a key in by_key
        for (std::size_t i = 0; i < n; ++i) {
            const auto key = key_of(shapes[i]);
            const std::size_t at = static_cast<std::size_t>(
                std::lower_bound(by_key.begin(), by_key.end(), key,
                                 [&](std::size_t a, const auto& k) { return key_of(sent[a]) < k; }) -
                by_key.begin());
            // The entry seen[at] counts how many scrubbed traces have already used this key; a key
            // sent twice at by_key positions 3 and 4 sends a third scrubbed copy to position 5,
            // whose key differs, so the call throws. The at < n test covers a key sorting past
            // every sent key.
            const std::size_t pos = at < n ? at + seen[at] : n;
            if (pos >= n || key_of(sent[by_key[pos]]) != key) throw ScrubError::external(std::string(kAlteredTraceIdentity));
            ++seen[at];
        }
    }
    // The signature order is needed for the Signature degree even when no digests were taken.
    if (!tied) by_signature = sorted_at(sent, Likeness::Signature);

    // Sent traces alike byte for byte cannot be told apart: each scrubbed
    // trace first finds the run of those it stands for (a class), taking the
    // sent trace it is most alike with, with one of its class's places;
    // then the scrubbed traces of each class take its places in order. Each
    // degree's runs are taken from the front: every sent trace is passed
    // over at most once per degree.
    const Likeness finest = tied ? Likeness::Bytes : Likeness::Signature;
    const auto by_class = tied ? sorted_at(sent, finest) : by_signature;
    std::vector<std::size_t> class_of(n), rank(n);
    for (std::size_t k = 0; k < n; ++k) {
        const bool again = k > 0 && compare_at(sent[by_class[k - 1]], sent[by_class[k]], finest) == 0;
        // A class is named by the by_class position where its run starts, and rank is a member's
        // offset within it; a run of sent 5 and 7 at positions 0 and 1 gives both class 0, with
        // ranks 0 and 1.
        class_of[by_class[k]] = again ? class_of[by_class[k - 1]] : k;
        rank[by_class[k]] = k - class_of[by_class[k]];
    }
    std::vector<std::size_t> taken(n, 0);  // per class, its places taken
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> landed(n, kNone);  // per scrubbed trace, its class
    std::vector<Likeness> degrees = {Likeness::Bytes, Likeness::Components, Likeness::Header, Likeness::Signature,
                                     Likeness::Size};
    if (!tied) degrees = {Likeness::Signature, Likeness::Size};
    std::vector<std::size_t> next(n), own;
    // Degrees go from strictest to loosest, and traces that landed earlier are skipped, so each
    // scrubbed trace reaches the most alike class that still has room.
    for (const Likeness degree : degrees) {
        const std::vector<std::size_t>* order = &by_class;
        if (degree == Likeness::Signature) {
            order = &by_signature;
        } else if (degree == Likeness::Size) {
            order = &by_key;
        } else if (degree != finest) {
            own = sorted_at(sent, degree);
            order = &own;
        }
        // Each run's cursor only moves forward within one degree, so no sent entry is passed over
        // twice per degree.
        std::iota(next.begin(), next.end(), std::size_t{0});
        for (std::size_t i = 0; i < n; ++i) {
            if (landed[i] != kNone) continue;
            const std::size_t run = find(*order, shapes[i], degree);
            if (run >= n) continue;
            std::size_t& pos = next[run];
            const auto in_run = [&] { return pos < n && compare_at(sent[(*order)[pos]], shapes[i], degree) == 0; };
            while (in_run() && rank[(*order)[pos]] < taken[class_of[(*order)[pos]]]) ++pos;
            if (!in_run()) continue;
            landed[i] = class_of[(*order)[pos]];
            ++taken[landed[i]];
        }
    }
    std::vector<std::size_t> placed(n, 0);  // per class, its places given
    for (std::size_t i = 0; i < n; ++i) {
        // The key counts already agree, so a trace that found no class can only differ in its
        // component count.
        if (landed[i] == kNone) throw ScrubError::external(std::string(kAlteredComponentCount));
        // The scrubbed traces of a class are given its members in by_class order, which is
        // ascending sent index, in the order the scrubbed traces appear.
        match[i] = by_class[landed[i] + placed[landed[i]]++];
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
    // A ScrubError thrown by the host function passes straight through, before the envelope is
    // touched.
    auto [answer, count] = fn_(doc);
    // The envelope is replaced only after read_back_scrubbed has returned.
    envelope = read_back_scrubbed(answer, envelope);
    return count;
}

}  // namespace orvan::scrub
