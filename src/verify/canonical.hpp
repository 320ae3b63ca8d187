// Canonical bytes: the byte form over which every signature and content hash
// is computed. Object members sorted by the bytes of their names, no white
// space, every character outside printable ASCII escaped, numbers with their
// own text (the shape of Python's json.dumps with sort_keys=True,
// ensure_ascii=True and separators (",", ":")).
//
// Also the three canonical forms of a signed trace:
//   9-field form  (schema "2.7.0")
//   2.7.9 form    (schema "2.7.9")
//   2-field form  (schema "2.7.legacy")
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "ingest/wire.hpp"

namespace orvan::verify {

// Appends the canonical bytes of `value` to `out`.
void write_canonical_json(const json::Value& value, std::string& out);
// Appends the escaped string literal (quotes included).
void write_canonical_string(std::string_view utf8, std::string& out);
// Canonical bytes of a value.
std::string canonical_bytes(const json::Value& value);

// The form for signing: canonical bytes of the value with its top-level
// "signature" and "signature_pqc" members left out (objects only; any other
// value is written whole). The caller's value is not changed.
std::string canonicalize_envelope_for_signing(const json::Value& value);

// Removes, bottom-up, every array element and object member that is null, an
// empty string, an empty array or an empty object. false, 0 and "0" stay.
void strip_empty_values(json::Value& value);

json::Value component_type_to_json(ingest::ComponentType t);
json::Value event_type_to_json(ingest::ReasoningEventType t);

// The canonical forms of a trace, as JSON objects.
json::Value trace_canonical_9field(const ingest::CompleteTrace& trace);
json::Value trace_canonical_279(const ingest::CompleteTrace& trace);
json::Value trace_canonical_2field(const ingest::CompleteTrace& trace);

// Appends the canonical bytes of the trace's 9-field form (`with_279` false)
// or 2.7.9 form (true), written straight from the trace: the same bytes as
// write_canonical_json of trace_canonical_9field / trace_canonical_279,
// without building (and copying the component data into) the form.
void write_trace_canonical(const ingest::CompleteTrace& trace, bool with_279, std::string& out);

struct TraceDigests {
    std::string sha256_9field;  // 64 lower-case hex characters
    std::string sha256_2field;
    std::string bytes_9field;   // the canonical bytes themselves
    std::string bytes_2field;
};

// Both the 9-field and the 2-field form of a trace, whatever its version says,
// with the SHA-256 of each.
TraceDigests trace_canonical_digests(const ingest::CompleteTrace& trace);

}  // namespace orvan::verify
