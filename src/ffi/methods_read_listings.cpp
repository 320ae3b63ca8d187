// Engine methods of the read side over model calls, tasks, the corpus and
// the federation directory listings.
//
// JSON arguments are decoded while the interpreter lock is held; a decoding
// failure is a ValueError "<Record> JSON decode: <reader text>" and no store
// work starts (so it is the same on both backends).  The arms then run
// without the lock: their ReadError is mapped in style A by the trampoline
// (bare token, detail in the "read error" event), and a result that cannot
// be written raises RuntimeError "<Record> encode: <text>".
#include "ffi/method.hpp"
#include "ffi/read_method_support.hpp"

#include "store/read/calls.hpp"
#include "store/read/corpus.hpp"
#include "store/read/federation_listings.hpp"
#include "store/read/tasks.hpp"

namespace {

namespace read = orvan::read;
using orvan::ExcClass;
using orvan::ffi::read_methods::decode_or_value_error;
using orvan::ffi::read_methods::raise;
using orvan::ffi::read_methods::run_arm;

// Decodes one whole JSON text into T, or raises ValueError "<record> JSON decode: ...".
template <class T>
T decode_arg(std::string_view record, std::string_view text) {
    // The record name forms the error prefix. For example, a bad filter raises ValueError
    // "TaskFilter JSON decode: " followed by the reader's text.
    return decode_or_value_error(std::string(record) + " JSON decode: ",
                                 [&] { return orvan::json::decode<T>(text); });
}

template <class T>
std::optional<T> decode_opt_arg(std::string_view record, const std::optional<std::string>& text) {
    // A None argument means absent, which for a cursor means starting from the first page.
    if (!text) return std::nullopt;
    return decode_arg<T>(record, *text);
}

// The shared shape of the paged listings: filter, optional cursor, limit.
template <class Filter, class Cursor, class Arm>
PyObject* paged_listing(orvan::ffi::Call& call, std::string_view filter_name, std::string_view cursor_name,
                        Arm arm) {
    // All three arguments are type-converted before anything is decoded. The filter is then
    // decoded before the cursor, so a bad filter is reported even when the cursor is also bad.
    const auto& args = call.args();
    const std::string filter_text = args.text("filter_json");
    const std::optional<std::string> cursor_text = args.opt_text("cursor_json");
    const std::int64_t limit = args.i64("limit");
    Filter filter = decode_arg<Filter>(filter_name, filter_text);
    std::optional<Cursor> cursor = decode_opt_arg<Cursor>(cursor_name, cursor_text);
    const orvan::store::StoreBackend backend = call.engine().backend;
    // The arm runs without the interpreter lock and returns the JSON-encoded page text. Its
    // ReadError is mapped by the trampoline.
    const std::string out = run_arm(call, [&] { return arm(backend, filter, cursor, limit); });
    return orvan::ffi::to_py(out);
}

}  // namespace

ORVAN_METHOD(list_llm_calls) {
    // Filter and Cursor are given explicitly, because they cannot be deduced from the call; Arm is
    // deduced from the lambda. The generic lambda adapts the listing function to the arm signature
    // that paged_listing calls.
    return paged_listing<read::LlmCallFilter, read::LlmCallCursor>(
        call, "LlmCallFilter", "LlmCallCursor",
        [](const auto& b, const auto& f, const auto& c, std::int64_t l) { return read::list_llm_calls(b, f, c, l); });
}
ORVAN_METHOD_DOC(list_llm_calls,
                 "Page through `rozerivir.trace_llm_calls` rows. Filters compose\n"
                 "AND-style; cursor-paged newest-first. Returns JSON-encoded\n"
                 "`LlmCallListPage`.");

ORVAN_METHOD(aggregate_llm_costs) {
    // Reuses the call-listing filter, but takes no cursor or limit, since the result is one rollup
    // rather than a page.
    const std::string text = call.args().text("filter_json");
    read::LlmCallFilter filter = decode_arg<read::LlmCallFilter>("LlmCallFilter", text);
    const orvan::store::StoreBackend backend = call.engine().backend;
    return orvan::ffi::to_py(run_arm(call, [&] { return read::aggregate_llm_costs(backend, filter); }));
}
ORVAN_METHOD_DOC(aggregate_llm_costs,
                 "Cost rollup by model / agent / deployment domain + window\n"
                 "totals. Returns JSON-encoded `LlmCostAggregate`.\n\n"
                 "`by_agent` and `by_domain` group calls by the LLM_CALL event that\n"
                 "made each (the event identity a call carries; for a call stored\n"
                 "without one, the event its `parent_event_id` names). Calls whose\n"
                 "event has no `agent_id_hash` (or that have no such event) appear\n"
                 "in no `by_agent` entry but still count in `by_model`, `by_domain`\n"
                 "(when the event exists) and `totals`. A cost sum beyond a double\n"
                 "is null.");

ORVAN_METHOD(list_tasks) {
    // Same paged shape as list_llm_calls: the filter, then an optional cursor, then the limit.
    // Only the record names and the arm differ.
    return paged_listing<read::TaskFilter, read::TaskCursor>(
        call, "TaskFilter", "TaskCursor",
        [](const auto& b, const auto& f, const auto& c, std::int64_t l) { return read::list_tasks(b, f, c, l); });
}
ORVAN_METHOD_DOC(list_tasks,
                 "Page through tasks, each task carrying its component trace\n"
                 "summaries. Drives task-axis views (qa-eval, discord, wakeup,\n"
                 "real-user). Returns JSON-encoded `TaskListPage`.\n"
                 "\n"
                 "`task_class` filtering (qa_eval / discord / real_user_* /\n"
                 "wakeup_ritual / other) is server-side via the canonical\n"
                 "task_id-prefix mapping in `orvan::read::task_class_from_task_id`.\n"
                 "Cursor-paged; no OFFSET/LIMIT.");

ORVAN_METHOD(corpus_shape) {
    const std::string text = call.args().text("filter_json");
    // A single filter argument and no paging; the arm returns the JSON text of the corpus rollup.
    read::CorpusShapeFilter filter = decode_arg<read::CorpusShapeFilter>("CorpusShapeFilter", text);
    const orvan::store::StoreBackend backend = call.engine().backend;
    return orvan::ffi::to_py(run_arm(call, [&] { return read::corpus_shape(backend, filter); }));
}
ORVAN_METHOD_DOC(corpus_shape,
                 "Corpus-shape rollup for a window \xe2\x80\x94 distinct trace counts by\n"
                 "task_class, QA language / question_num, agent name / version,\n"
                 "primary model, deployment region. Returns JSON-encoded\n"
                 "`CorpusShape`.");

ORVAN_METHOD(list_federation_keys) {
    // The three federation listings share paged_listing. Each differs only in its filter and
    // cursor types and the store function it calls.
    return paged_listing<read::FederationKeyFilter, read::FederationKeyCursor>(
        call, "FederationKeyFilter", "FederationKeyCursor", [](const auto& b, const auto& f, const auto& c,
                                                               std::int64_t l) {
            return read::list_federation_keys(b, f, c, l);
        });
}
ORVAN_METHOD_DOC(list_federation_keys,
                 "Bulk-list federation_keys with filter + cursor pagination.\n"
                 "Returns JSON-encoded `FederationKeyListPage`.");

ORVAN_METHOD(list_attestations) {
    // Decode errors name AttestationFilter or AttestationCursor in their prefix.
    return paged_listing<read::AttestationFilter, read::AttestationCursor>(
        call, "AttestationFilter", "AttestationCursor",
        [](const auto& b, const auto& f, const auto& c, std::int64_t l) { return read::list_attestations(b, f, c, l); });
}
ORVAN_METHOD_DOC(list_attestations,
                 "Bulk-list federation_attestations. Returns JSON-encoded\n"
                 "`AttestationListPage`.");

ORVAN_METHOD(list_revocations) {
    // Decode errors name RevocationFilter or RevocationCursor in their prefix.
    return paged_listing<read::RevocationFilter, read::RevocationCursor>(
        call, "RevocationFilter", "RevocationCursor",
        [](const auto& b, const auto& f, const auto& c, std::int64_t l) { return read::list_revocations(b, f, c, l); });
}
ORVAN_METHOD_DOC(list_revocations,
                 "Bulk-list federation_revocations. Returns JSON-encoded\n"
                 "`RevocationListPage`.");
