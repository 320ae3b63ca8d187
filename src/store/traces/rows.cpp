// Enumeration texts, the model-call JSON writer, the audit columns derived
// from ACTION_RESULT payloads, and small shared helpers.
#include <algorithm>
#include <array>
#include <numeric>
#include <tuple>

#include "store/traces/detail.hpp"
#include "store/traces/traces.hpp"

namespace orvan::traces {

namespace {

// The parse and text functions turn an array index into the enum and back by casting, so the text
// at index i is the name of enum value i. Reordering this array changes which text each value
// reads and writes.
constexpr std::array<std::string_view, 12> kEventTypeTexts = {
    "THOUGHT_START",     "SNAPSHOT_AND_CONTEXT",    "DMA_RESULTS",       "IDMA_RESULT",
    "ASPDMA_RESULT",     "TSASPDMA_RESULT",         "VERB_SECOND_PASS_RESULT", "CONSCIENCE_RESULT",
    "ACTION_RESULT",     "LLM_CALL",                "ROUND_COMPLETE",    "UNKNOWN",
};

constexpr std::array<std::string_view, 6> kStatusTexts = {
    "ok", "timeout", "rate_limited", "model_not_available", "instructor_retry", "other_error",
};

constexpr std::array<std::string_view, 3> kLevelTexts = {"generic", "detailed", "full_traces"};

}  // namespace

// A value outside the table reads as "other_error" rather than failing.
std::string_view llm_call_status_name(LlmCallStatus s) noexcept {
    const auto i = static_cast<std::size_t>(s);
    return i < kStatusTexts.size() ? kStatusTexts[i] : std::string_view("other_error");
}

// The match is exact and case-sensitive; any other text gives nullopt.
std::optional<LlmCallStatus> parse_llm_call_status(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i)
        if (kStatusTexts[i] == text) return static_cast<LlmCallStatus>(i);
    return std::nullopt;
}

// "UNKNOWN" parses to the last value (index 11); a text not in the table gives nullopt instead.
std::optional<ReasoningEventType> parse_event_type(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kEventTypeTexts.size(); ++i)
        if (kEventTypeTexts[i] == text) return static_cast<ReasoningEventType>(i);
    return std::nullopt;
}

// A value past the table reads as "UNKNOWN".
std::string_view event_type_text(ReasoningEventType t) noexcept {
    const auto i = static_cast<std::size_t>(t);
    return i < kEventTypeTexts.size() ? kEventTypeTexts[i] : std::string_view("UNKNOWN");
}

// A value past the table reads as "generic".
std::string_view trace_level_text(TraceLevel t) noexcept {
    const auto i = static_cast<std::size_t>(t);
    return i < kLevelTexts.size() ? kLevelTexts[i] : std::string_view("generic");
}

std::optional<TraceLevel> parse_trace_level(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kLevelTexts.size(); ++i)
        if (kLevelTexts[i] == text) return static_cast<TraceLevel>(i);
    return std::nullopt;
}

// -------------------------------------------------------------- key order

std::int64_t stored_micros(const Instant& t) noexcept {
    // The binder drops the digits below the microsecond (pg_timestamptz_text).
    // A leap second is sent as ":60", which the server takes as the next
    // second.
    std::int64_t secs = t.unix_seconds();
    std::uint32_t nanos = t.subsec_nanos();
    // A sub-second part of one second or more is carried into the seconds, as the server does with
    // ":60". For example, 100 s and 1,500,000,000 ns become 101 s and 500,000,000 ns, which is
    // 101,500,000 µs. The division by 1000 truncates, so 1,999 ns counts as 1 µs.
    if (nanos >= Instant::kNanosPerSecond) {
        ++secs;
        nanos -= Instant::kNanosPerSecond;
    }
    return secs * 1000000 + static_cast<std::int64_t>(nanos / 1000);
}

// Orders by agent, trace and thought, then by time at microsecond precision, so two instants
// closer than a microsecond compare equal here. Ties are broken by the event type's text, not its
// enum value: ACTION_RESULT sorts before LLM_CALL whatever their enum order. The attempt index
// comes last.
bool event_key_less(const TraceEventRow& a, const TraceEventRow& b) noexcept {
    const auto key = [](const TraceEventRow& r) {
        return std::tuple<std::string_view, std::string_view, std::string_view>(r.agent_id_hash, r.trace_id,
                                                                                r.thought_id);
    };
    if (auto c = key(a) <=> key(b); c != 0) return c < 0;
    const std::int64_t ta = stored_micros(a.ts), tb = stored_micros(b.ts);
    if (ta != tb) return ta < tb;
    if (a.event_type != b.event_type) return event_type_text(a.event_type) < event_type_text(b.event_type);
    return a.attempt_index < b.attempt_index;
}

// Same order as event_key_less, but on the call's event_ts and with no type, since the type is
// always LLM_CALL.
bool llm_call_key_less(const TraceLlmCallRow& a, const TraceLlmCallRow& b) noexcept {
    const auto key = [](const TraceLlmCallRow& r) {
        return std::tuple<std::string_view, std::string_view, std::string_view>(r.agent_id_hash, r.trace_id,
                                                                                r.thought_id);
    };
    if (auto c = key(a) <=> key(b); c != 0) return c < 0;
    const std::int64_t ta = stored_micros(a.event_ts), tb = stored_micros(b.event_ts);
    if (ta != tb) return ta < tb;
    return a.attempt_index < b.attempt_index;
}

// ---------------------------------------------------------------- writers

void write_event_type_str(json::Writer& w, std::string_view name, ReasoningEventType t) {
    w.key(name).string(event_type_text(t));
}

// Writes the members in a fixed order. The type and status go out as their texts and the time as
// RFC 3339.
void write_llm_call_row_object(json::Writer& w, const TraceLlmCallRow& r) {
    w.begin_object();
    w.member("trace_id", r.trace_id);
    w.member("thought_id", r.thought_id);
    w.member("task_id", r.task_id);
    w.member("parent_event_id", r.parent_event_id);
    write_event_type_str(w, "parent_event_type", r.parent_event_type);
    w.key("parent_attempt_index").u64(r.parent_attempt_index);
    w.key("attempt_index").u64(r.attempt_index);
    w.key("ts").string(r.ts.to_rfc3339());
    w.key("duration_ms").f64(r.duration_ms);
    w.member("handler_name", r.handler_name);
    w.member("service_name", r.service_name);
    w.member("model", r.model);
    w.member("base_url", r.base_url);
    w.member("response_model", r.response_model);
    w.member("prompt_tokens", r.prompt_tokens);
    w.member("completion_tokens", r.completion_tokens);
    w.member("prompt_bytes", r.prompt_bytes);
    w.member("completion_bytes", r.completion_bytes);
    // A missing cost is written as an explicit null, so the member is always present.
    w.key("cost_usd");
    if (r.cost_usd) w.f64(*r.cost_usd);
    else w.null();
    w.key("status").string(llm_call_status_name(r.status));
    w.member("error_class", r.error_class);
    w.member("attempt_count", r.attempt_count);
    w.member("retry_count", r.retry_count);
    w.member("prompt_hash", r.prompt_hash);
    w.member("prompt", r.prompt);
    w.member("response_text", r.response_text);
    w.end_object();
}

void write_llm_call_row_json(json::Writer& w, std::string_view name, const std::vector<TraceLlmCallRow>& rows) {
    w.key(name).begin_array();
    for (const auto& r : rows) write_llm_call_row_object(w, r);
    w.end_array();
}

// ----------------------------------------------------------- audit columns

AuditColumns derive_audit_columns(const TraceEventRow& row) {
    // Only ACTION_RESULT rows whose payload is a non-empty object yield anything. Each member is
    // taken only when it has the expected JSON type; otherwise its column stays empty.
    AuditColumns out;
    if (row.event_type != ReasoningEventType::ActionResult) return out;
    if (!row.payload.is_object() || row.payload.as_object().empty()) return out;
    if (const json::Value* v = row.payload.find("audit_sequence_number"); v && v->is_number())
        out.audit_sequence_number = v->to_i64();  // integers within range only
    if (const json::Value* v = row.payload.find("audit_entry_hash"); v && v->is_string())
        out.audit_entry_hash = v->as_string();
    if (const json::Value* v = row.payload.find("audit_signature"); v && v->is_string())
        out.audit_signature = v->as_string();
    return out;
}

namespace detail {

// Only the first " payload," is replaced; the leading space and comma keep it from matching inside
// another name. If kPageColumns ever lacked it, find would return npos and replace would throw
// std::out_of_range.
std::string pg_page_columns() {
    std::string out(kPageColumns);
    const std::string_view column = " payload,";
    out.replace(out.find(column), column.size(), " COALESCE(payload_text::json, payload::json) AS payload,");
    return out;
}

std::string payload_text(const json::Value& payload) {
    std::string out;
    out.reserve(128);
    json::write_compact(payload, out);
    return out;
}

// Both keys hold the agent, trace, thought, time in microseconds and attempt, so a call pairs with
// a row whose time matches at microsecond precision.
std::vector<std::optional<std::size_t>> call_event_rows(const std::vector<TraceEventRow>& rows,
                                                        const std::vector<TraceLlmCallRow>& calls) {
    using Key = std::tuple<std::string_view, std::string_view, std::string_view, std::int64_t, std::uint32_t>;
    const auto row_key = [&](std::size_t i) {
        const TraceEventRow& r = rows[i];
        return Key(r.agent_id_hash, r.trace_id, r.thought_id, stored_micros(r.ts), r.attempt_index);
    };
    const auto call_key = [&](std::size_t i) {
        const TraceLlmCallRow& c = calls[i];
        return Key(c.agent_id_hash, c.trace_id, c.thought_id, stored_micros(c.event_ts), c.attempt_index);
    };
    std::vector<std::size_t> by_row, by_call(calls.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].event_type == ReasoningEventType::LlmCall) by_row.push_back(i);
    // The calls of a batch come one per LLM_CALL row, in the rows' order:
    // then the k-th call of a key is the k-th row of that key as given.
    std::vector<std::optional<std::size_t>> out(calls.size());
    std::size_t same = 0;
    // Fast path: walks the calls alongside the LLM_CALL rows for as long as their keys agree. For
    // example, rows [THOUGHT_START, LLM_CALL a, LLM_CALL b] with calls [a, b] give [1, 2] and
    // return here.
    while (same < calls.size() && same < by_row.size() && call_key(same) == row_key(by_row[same])) {
        out[same] = by_row[same];
        ++same;
    }
    if (same == calls.size()) return out;
    // Fallback: earlier partial matches are dropped. Stable sorts keep the given order within each
    // key, so the k-th call of a key still meets the k-th row of that key.
    out.assign(calls.size(), std::nullopt);
    std::iota(by_call.begin(), by_call.end(), std::size_t{0});
    std::stable_sort(by_row.begin(), by_row.end(), [&](std::size_t a, std::size_t b) { return row_key(a) < row_key(b); });
    std::stable_sort(by_call.begin(), by_call.end(),
                     [&](std::size_t a, std::size_t b) { return call_key(a) < call_key(b); });
    std::size_t r = 0;
    for (std::size_t c : by_call) {
        const Key key = call_key(c);
        while (r < by_row.size() && row_key(by_row[r]) < key) ++r;
        if (r < by_row.size() && row_key(by_row[r]) == key) out[c] = by_row[r++];
    }
    return out;
}

}  // namespace detail

}  // namespace orvan::traces
