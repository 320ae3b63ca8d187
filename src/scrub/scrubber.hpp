// The scrub step of ingest: removes personal data from a verified batch
// before it is re-signed and stored.
//
// The engine holds one Scrubber for its whole life (shared between calls):
//   NullScrubber         changes nothing (warns when the batch is not generic);
//   a host-backed one    hands the batch to host code as the scrub document
//                        (scrub_document) and takes the answer back with
//                        read_back_scrubbed, which refuses an answer that
//                        changes the schema version, the level, the number of
//                        events, the key of a trace (agent, trace, thought) or
//                        the number of components of any trace. Traces and
//                        components may come back in another order (the
//                        pipeline pairs each component with the one sent
//                        under the same identity).
//
// scrub() returns the number of scrubbed fields or throws ScrubError; on a
// failure the caller's envelope is left unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "ingest/envelope.hpp"

namespace orvan::scrub {

inline constexpr std::string_view kTarget = "orvan_persist::scrub";

// The failure of a scrub: External (the host refused or answered out of
// shape) or Internal (the engine's own JSON writing or reading failed).
class ScrubError : public std::exception {
public:
    enum class Kind : std::uint8_t { External = 0, Internal = 1 };

    static ScrubError external(std::string message) { return ScrubError(Kind::External, std::move(message)); }
    static ScrubError internal(std::string message) { return ScrubError(Kind::Internal, std::move(message)); }
    // External, for a value the host's json cannot carry (a number of the
    // batch, or one the host object returned): the text names it, and the
    // caller is told it (the refusal's detail).
    static ScrubError uncarried(std::string message) {
        ScrubError e(Kind::External, std::move(message));
        e.told_ = true;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    // The text the caller is told beside the token (uncarried only).
    std::optional<std::string> detail() const {
        return told_ ? std::optional<std::string>(message_) : std::nullopt;
    }
    // "scrubber raised: {}" / "internal: {}".
    const std::string& display() const noexcept { return display_; }
    // "scrub_external" / "scrub_internal".
    std::string_view token() const noexcept { return kind_ == Kind::External ? "scrub_external" : "scrub_internal"; }
    const char* what() const noexcept override { return display_.c_str(); }

private:
    ScrubError(Kind k, std::string m)
        : kind_(k),
          message_(std::move(m)),
          display_((k == Kind::External ? "scrubber raised: " : "internal: ") + message_) {}
    Kind kind_;
    std::string message_;
    std::string display_;
    bool told_ = false;
};

// Texts of the invariants a scrubbed batch must keep.
inline constexpr std::string_view kAlteredVersion = "scrubber altered trace_schema_version \xe2\x80\x94 rejected";
inline constexpr std::string_view kAlteredLevel = "scrubber altered trace_level \xe2\x80\x94 rejected";
inline constexpr std::string_view kAlteredEventCount = "scrubber altered events[] count \xe2\x80\x94 rejected";
inline constexpr std::string_view kAlteredComponentCount = "scrubber altered components[] count \xe2\x80\x94 rejected";
inline constexpr std::string_view kAlteredTraceIdentity =
    "scrubber altered a trace's agent_id_hash, trace_id or thought_id \xe2\x80\x94 rejected";
// A component is known across the scrubber by its trace's key and its own
// event_type, timestamp and attempt_index.
inline constexpr std::string_view kAlteredComponentIdentity =
    "scrubber altered a component's event_type, timestamp or attempt_index, or moved it to another trace "
    "\xe2\x80\x94 rejected";
inline constexpr std::string_view kAlteredTraceVersion =
    "scrubber gave a trace a trace_schema_version that is not supported \xe2\x80\x94 rejected";

// How far two traces of one key agree, from the least to the most: their
// number of components, their signature (over what the signed form covers),
// the members outside their components, their components in any order, and
// everything in order (sent again byte for byte, each component's data in
// canonical form). The signed forms leave members out (the 2.7.0 form the
// deployment profile, the legacy one empty members and the task and
// times), so deliveries of one signature may differ in their bytes.
enum class Likeness : std::uint8_t { Size, Signature, Header, Components, Bytes };

// What a trace is matched with the trace it came from by: its key
// (agent_id_hash, trace_id, thought_id), its number of components, its
// signature and, for a trace whose key, size and signature another trace of
// its batch shares (made with_bytes), digests of its bytes.
struct TraceShape {
    std::string agent_id_hash;
    std::string trace_id;
    std::string thought_id;
    std::size_t components = 0;
    std::string signature;  // the agent's, over what it sent
    // Empty where not taken: the header members, the components whatever
    // their order, and all of it in order.
    std::string header, component_set, bytes;
};
std::vector<TraceShape> trace_shapes(const ingest::BatchEnvelope& envelope, bool with_bytes = false);

// For each trace, the first of `traces` alike with it to `degree` (the
// bytes only where trace_shapes took them).
std::vector<std::size_t> first_alike(const std::vector<TraceShape>& traces, Likeness degree);

// For each trace of `scrubbed`, in order, the index in `sent` of the trace it
// came from: the sent trace of the same key, whatever their order. Of several
// sent traces of one key (deliveries of one trace), a scrubbed one stands for
// a sent one as much alike as any (Likeness, most first: sent again byte for
// byte, the scrubber having changed nothing; the same signature and members
// outside the components; the same signature; the same size), where the
// sent traces took their bytes; of sent traces it cannot tell apart (alike
// byte for byte), those standing for them stand for them in order. Throws
// ScrubError External, checking in this order: the number of traces
// (kAlteredEventCount), the key of each trace (kAlteredTraceIdentity: no sent
// trace has it, or fewer than the scrubbed batch holds), the number of
// components of each (kAlteredComponentCount).
std::vector<std::size_t> match_scrubbed_traces(const ingest::BatchEnvelope& scrubbed,
                                               const std::vector<TraceShape>& sent);

class Scrubber {
public:
    virtual ~Scrubber() = default;
    // Scrubs `envelope` in place (possibly replacing it whole) and returns the
    // number of scrubbed fields. Throws ScrubError, leaving it unchanged. A
    // batch at the generic level is returned as it is, with 0 (the pipeline
    // relies on it).
    virtual std::uint64_t scrub(ingest::BatchEnvelope& envelope) const = 0;
    // True when scrub() is known to leave the envelope as it is (so nothing
    // needs pairing with what was sent, and no component's canonical bytes
    // need writing again afterwards).
    virtual bool keeps_data() const { return false; }
};

class NullScrubber final : public Scrubber {
public:
    // 0; at a level other than generic it first emits the warning
    // "NullScrubber used at non-GENERIC trace level — ..." (field trace_level).
    std::uint64_t scrub(ingest::BatchEnvelope& envelope) const override;
    bool keeps_data() const override { return true; }
};

// The scrub document of a batch as a tree: batch_timestamp and
// consent_timestamp in UTC, correlation_metadata (only when present), events
// (each {event_type, trace, trace_level}), trace_level, trace_schema_version.
json::Value scrub_document(const ingest::BatchEnvelope& envelope);

// Reads the host's answer (JSON text) back into an envelope and checks it
// against `original`: schema version, level, event count, then each trace
// against the trace of its key (match_scrubbed_traces): a trace whose key
// changed or whose components were added or dropped could not be paired with
// its pre-scrub hashes. Throws ScrubError: Internal when the text or the
// envelope does not decode, External for a broken invariant.
ingest::BatchEnvelope read_back_scrubbed(std::string_view answer_text, const ingest::BatchEnvelope& original);

// A scrubber around a C++ function that gets the scrub document as compact
// JSON text and returns (scrubbed document text, count), or throws
// ScrubError. Generic batches never reach the function.
class TextScrubber final : public Scrubber {
public:
    using Fn = std::function<std::pair<std::string, std::uint64_t>(const std::string& document)>;
    explicit TextScrubber(Fn fn) : fn_(std::move(fn)) {}
    std::uint64_t scrub(ingest::BatchEnvelope& envelope) const override;

private:
    Fn fn_;
};

}  // namespace orvan::scrub
