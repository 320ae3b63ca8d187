// The batch envelope reader (every trace schema version, object and array
// forms): refusals are SchemaError only; an accepted batch's traces written
// back read back the same and have canonical forms for every version.
#include "fuzz_common.hpp"

#include <array>

#include "core/errors.hpp"
#include "ingest/envelope.hpp"
#include "ingest/wire.hpp"
#include "verify/canonical.hpp"
#include "verify/trace.hpp"

using namespace orvan;

namespace {

// A fixed 32-byte verifying key, used both by the direct signature check in check_trace and by the
// key lookup below.
const std::array<std::uint8_t, 32> kKey = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

// Checks one accepted trace: its JSON round trip as a tree and as compact text, its digests, the
// stability of each canonical form, and a signature check that must not throw.
void check_trace(const ingest::CompleteTrace& trace) {
    const json::Value written = ingest::complete_trace_to_json(trace);
    ingest::CompleteTrace back;
    try {
        back = ingest::complete_trace_from_value(written);
    } catch (const json::DecodeError& e) {
        // property_failed aborts, so `back` is never compared while unset.
        fuzz::property_failed("written trace does not read back", __FILE__, __LINE__, written.dump() + " : " + e.display());
    }
    FUZZ_CHECK_MSG(back == trace, written.dump());
    // Same through text.
    FUZZ_CHECK(ingest::complete_trace_from_json(json::to_compact(written)) == trace);

    const verify::TraceDigests d = verify::trace_canonical_digests(trace);
    // Each digest must have 64 characters, the length of a SHA-256 value written as hex.
    FUZZ_CHECK(d.sha256_9field.size() == 64 && d.sha256_2field.size() == 64);
    for (const json::Value& form : {verify::trace_canonical_9field(trace), verify::trace_canonical_279(trace),
                                    verify::trace_canonical_2field(trace)}) {
        fuzz::check_canonical_stable(form);
        const std::string bytes = verify::canonical_bytes(form);
        // The canonical bytes must parse and re-canonicalise to the same bytes.
        FUZZ_CHECK(verify::canonical_bytes(json::parse(bytes)) == bytes);
    }
    // Refuses (the key signed nothing here) but never throws.
    (void)verify::verify_trace_signature(trace, verify::VerifyingKey(kKey));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    std::optional<ingest::BatchEnvelope> batch;
    try {
        // SchemaError is the envelope reader's only documented refusal; any other exception
        // escapes.
        batch = ingest::parse_batch_envelope(text);
    } catch (const SchemaError&) {
    }
    if (batch) {
        // An accepted batch must hold at least one event and carry a supported schema version.
        FUZZ_CHECK(!batch->events.empty());
        FUZZ_CHECK(ingest::is_supported_schema_version(batch->trace_schema_version));
        for (const ingest::BatchEvent& ev : batch->events) {
            check_trace(ev.trace);
            const json::Value written = ingest::batch_event_to_json(ev);
            // The events reader takes an array, so each written event is wrapped in a one-element
            // array; .at(0) throws, and so ends the run, if the reader returns no event.
            FUZZ_CHECK_MSG(ingest::batch_events_from_value(json::Value::array({written})).at(0) == ev, written.dump());
        }
        if (batch->correlation_metadata) {
            const json::Value m = ingest::correlation_metadata_to_json(*batch->correlation_metadata);
            FUZZ_CHECK(ingest::correlation_metadata_from_value(m) == *batch->correlation_metadata);
        }
        // An accepted batch ends the run here, so the trace-level readers below run only on input
        // the envelope reader refused.
        return 0;
    }
    // The trace-level readers on their own.
    try {
        const ingest::CompleteTrace t = ingest::complete_trace_from_json(text);
        check_trace(t);
        // The lookup answers the same fixed key for every key id.
        verify::TraceKeyLookup lookup = [](std::string_view) -> verify::TraceKeyLookupResult {
            return std::optional<std::array<std::uint8_t, 32>>(kKey);
        };
        (void)verify::verify_trace_from_json(text, lookup);
    } catch (const json::DecodeError&) {
    }
    // The batch events reader may refuse only with DecodeError.
    fuzz::refused_only_as<json::DecodeError>([&] { (void)ingest::batch_events_from_json(text); });
    return 0;
}
