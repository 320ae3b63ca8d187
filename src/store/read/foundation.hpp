// Read side: what every read operation shares.
//
//   - ReadError (core/errors.hpp) is the error of every read arm. Arms throw
//     it; the method trampoline maps it in style A (ValueError/RuntimeError
//     with the bare token, detail in the "read error" warning event).
//   - TimeWindow: half-open [since, until) interval of UTC instants, with its
//     JSON reader and writer.
//   - TraceFilter and the numbered-parameter WHERE builder.
//   - DeviationMetric (the metric of drift/divergence queries).
//   - Paging: limit bounds, cursor version, and the fixed not-implemented
//     texts of the SQLite arms.
//   - PostgreSQL helpers: a pooled client with "pool: {}" errors, a statement
//     runner with "<label>: {}" errors, typed column getters with
//     "decode column {}: {}" errors (all ReadError Backend).
//   - ResultEncodeError: "<Record> encode: {}" when a result cannot be written;
//     method bodies turn it into RuntimeError with that text (see
//     raise_encode_error in the method layer of the read side).
//
// Every function here runs on the calling thread (the method shell has
// released the interpreter lock before the store work starts).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "signing/algorithms.hpp"  // TraceLevel
#include "signing/records.hpp"     // json::EnumTraits<TraceLevel>
#include "store/backend.hpp"
#include "store/pg.hpp"
#include "store/pg_decode.hpp"

namespace orvan::read {

using orvan::ReadError;
using orvan::TraceLevel;

// ---------------------------------------------------------------------------
// Paging
// ---------------------------------------------------------------------------

inline constexpr std::int64_t kMinPageLimit = 1;
inline constexpr std::int64_t kMaxPageLimit = 10000;
inline constexpr std::string_view kCursorVersion = "v1";

// Limit texts: the trace-summary listing uses the second, every other list the first.
inline constexpr std::string_view kLimitText = "limit must be in [1, 10000], got {}";
inline constexpr std::string_view kTraceLimitText = "limit must be in 1..=10000, got {}";

// Throws ReadError InvalidArgument with `format` filled with the limit
// (decimal, sign included) unless 1 <= limit <= 10000.
void check_page_limit(std::int64_t limit, std::string_view format = kLimitText);

// Throws ReadError InvalidCursor with `format` filled with `version` unless
// it is exactly "v1". For the lists other than trace summaries, use
// cursor_version_text("LlmCallCursor") as the format.
void check_cursor_version(std::string_view version, std::string_view format);
// "<CursorType> version {} unsupported; v0.5.5 ships v1".
std::string cursor_version_text(std::string_view cursor_type);
inline constexpr std::string_view kTraceCursorVersionText = "cursor version {} not supported (expected v1)";

// ---------------------------------------------------------------------------
// SQLite arms
// ---------------------------------------------------------------------------

// The fixed texts of the read operations that SQLite does not serve.
namespace sqlite_text {
inline constexpr const char* kCountTraces = "count_traces (sqlite v0.5.0)";
inline constexpr const char* kCountOverrides = "count_overrides (sqlite v0.5.0)";
inline constexpr const char* kCountIdentityChanges = "count_identity_changes (sqlite v0.5.0)";
inline constexpr const char* kAggregateAuditChain = "aggregate_audit_chain (sqlite v0.5.0)";
inline constexpr const char* kListTraceSummaries = "list_trace_summaries (sqlite v0.5.0; v0.6.x sovereign-mode track)";
inline constexpr const char* kGetTraceSummary = "get_trace_summary (sqlite v0.5.0; v0.6.x sovereign-mode track)";
inline constexpr const char* kGetTraceDetail = "get_trace_detail (sqlite v0.5.0; v0.6.x sovereign-mode track)";
inline constexpr const char* kListLlmCalls = "list_llm_calls (sqlite v0.5.5; v0.6.x sovereign-mode track)";
inline constexpr const char* kAggregateLlmCosts = "aggregate_llm_costs (sqlite v0.5.5; v0.6.x sovereign-mode track)";
inline constexpr const char* kListTasks = "list_tasks (sqlite v0.5.5; v0.6.x sovereign-mode track)";
inline constexpr const char* kCorpusShape = "corpus_shape (sqlite v0.5.5; v0.6.x sovereign-mode track)";
inline constexpr const char* kListFederationKeys = "list_federation_keys (sqlite v0.5.5; v0.6.x sovereign-mode track)";
inline constexpr const char* kListAttestations = "list_attestations (sqlite v0.5.5; v0.6.x sovereign-mode track)";
inline constexpr const char* kListRevocations = "list_revocations (sqlite v0.5.5; v0.6.x sovereign-mode track)";
inline constexpr const char* kAggregateScrubStats = "aggregate_scrub_stats (sqlite v0.5.5; v0.6.x sovereign-mode track)";
inline constexpr const char* kTemporalDrift = "temporal_drift (sqlite v0.5.0)";
inline constexpr const char* kCrossAgentDivergence = "cross_agent_divergence (sqlite v0.5.0)";
inline constexpr const char* kHashChainGaps = "hash_chain_gaps (sqlite v0.5.0)";
inline constexpr const char* kConscienceOverrideRates = "conscience_override_rates (sqlite v0.5.0)";
inline constexpr const char* kAggregateScoringFactors = "aggregate_scoring_factors (sqlite v0.5.0)";
inline constexpr const char* kAggregateScoringFactorsBatch = "aggregate_scoring_factors_batch (sqlite v0.5.0)";
}  // namespace sqlite_text

// Throws ReadError NotImplemented carrying `fixed_text`.
[[noreturn]] void sqlite_not_implemented(std::string_view fixed_text);

// Runs `pg(const store::PgStore&)` on PostgreSQL, `sq(const store::SqliteStore&)`
// on SQLite; the store reference is held for the call.
template <class PgFn, class SqFn>
auto dispatch(const store::StoreBackend& backend, PgFn&& pg, SqFn&& sq) {
    if (const auto* s = std::get_if<std::shared_ptr<store::SqliteStore>>(&backend)) {
        std::shared_ptr<store::SqliteStore> hold = *s;
        return sq(*hold);
    }
    std::shared_ptr<store::PgStore> hold = std::get<std::shared_ptr<store::PgStore>>(backend);
    return pg(*hold);
}

// ---------------------------------------------------------------------------
// Instants in JSON
// ---------------------------------------------------------------------------

// Decoder object for an instant member: a string read by the relaxed RFC 3339
// reader (T/t/blank separator, Z/z, +HH:MM or UTC as zone), held in UTC.
// Any other value fails with the reader's invalid-type error; a text that
// does not parse fails with the date parser's fault text.
struct InstantReader {
    Instant read(json::Source& s) const;
};

// "2024-03-01T12:00:00.500Z": UTC, "Z", fraction of 3/6/9 digits only when
// the sub-second part is not zero.
inline std::string instant_text(const Instant& t) { return t.to_rfc3339(); }
// `"name":"<instant>"` / `"name":null`.
void write_instant_member(json::Writer& w, std::string_view name, const Instant& t);
void write_instant_member(json::Writer& w, std::string_view name, const std::optional<Instant>& t);

// ---------------------------------------------------------------------------
// TimeWindow
// ---------------------------------------------------------------------------

struct TimeWindow {
    Instant since;  // first instant inside
    Instant until;  // first instant after

    bool contains(const Instant& ts) const { return since <= ts && ts < until; }
    bool operator==(const TimeWindow&) const = default;

    // The bounds as statement parameters, each rounded up to the next whole
    // microsecond: stored instants are whole microseconds, so "ts >= since"
    // and "ts < until" then select exactly the stored instants inside the
    // window (the server would round a finer bound to the nearest one).
    store::PgParam since_param() const;
    store::PgParam until_param() const;

    static constexpr std::string_view json_expecting = "struct TimeWindow";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("since", &TimeWindow::since, InstantReader{}),
            req("until", &TimeWindow::until, InstantReader{}),
        };
    }
    // {"since":"...","until":"..."}
    void write_json(json::Writer& w) const;
};

// One whole JSON text (white space around the value only). json::DecodeError.
TimeWindow parse_time_window(std::string_view text);
// Writes the window object at the writer's position.
void serialize_time_window(json::Writer& w, const TimeWindow& window);
// "TimeWindow: since (<since>) must be < until (<until>)" with the bounds in
// the "YYYY-MM-DD HH:MM:SS[.f] UTC" form; ReadError InvalidArgument. Only the
// operations whose argument layer checks the order call this.
void check_window_order(const TimeWindow& window);

// ---------------------------------------------------------------------------
// DeviationMetric
// ---------------------------------------------------------------------------

enum class DeviationMetric : std::uint8_t {
    CsdmaPlausibility,
    DsdmaDomainAlignment,
    IdmaKEff,
    IdmaCorrelationRisk,
    ConscienceOverrideRate,
};

// "csdma_plausibility", "dsdma_domain_alignment", "idma_k_eff",
// "idma_correlation_risk", "conscience_override_rate".
std::string_view deviation_metric_name(DeviationMetric m) noexcept;
// "DMA_RESULTS", "DMA_RESULTS", "IDMA_RESULT", "IDMA_RESULT", "CONSCIENCE_RESULT".
std::string_view deviation_metric_event_type(DeviationMetric m) noexcept;
// "csdma_plausibility_score", "dsdma_domain_alignment", "idma_k_eff",
// "idma_correlation_risk", "action_was_overridden".
std::string_view deviation_metric_payload_key(DeviationMetric m) noexcept;
// Writes `"deviation_metric":"<name>"`.
void write_deviation_metric_entry(json::Writer& w, DeviationMetric m);

// ---------------------------------------------------------------------------
// TraceFilter and WHERE building
// ---------------------------------------------------------------------------

struct TraceFilter {
    std::optional<TimeWindow> time_window;
    std::optional<std::string> agent_id_hash;
    std::optional<std::string> agent_name;
    std::optional<std::string> deployment_domain;
    std::optional<std::string> deployment_type;
    std::optional<TraceLevel> trace_level;
    std::optional<bool> signature_verified;
    std::optional<std::string> schema_version;
    std::optional<std::string> cognitive_state;

    bool operator==(const TraceFilter&) const = default;

    static constexpr std::string_view json_expecting = "struct TraceFilter";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            opt("time_window", &TraceFilter::time_window),
            opt("agent_id_hash", &TraceFilter::agent_id_hash),
            opt("agent_name", &TraceFilter::agent_name),
            opt("deployment_domain", &TraceFilter::deployment_domain),
            opt("deployment_type", &TraceFilter::deployment_type),
            opt("trace_level", &TraceFilter::trace_level),
            opt("signature_verified", &TraceFilter::signature_verified),
            opt("schema_version", &TraceFilter::schema_version),
            opt("cognitive_state", &TraceFilter::cognitive_state),
        };
    }
};

// One whole JSON text: an object (unknown members skipped, a repeated member
// refused, null = absent) or a nine-element array. json::DecodeError.
TraceFilter parse_trace_filter(std::string_view text);

// A WHERE text with its bound values. `text` is empty or begins "WHERE ";
// "$k" refers to params[k-1].
struct WhereClause {
    std::string text;
    std::vector<store::PgParam> params;
};

// Builds conditions with numbered parameters, numbering from 1 upward
// (or from `first_number` when parameters precede the WHERE clause).
class WhereBuilder {
public:
    WhereBuilder() = default;
    // Appends `value`, then the condition `format` with its one "{}" filled
    // with "$<number of the value>" ... e.g. add("ts >= {}", since).
    // `format` holds exactly one "{}".
    void add(std::string_view format, store::PgParam value);
    // "" or "WHERE c1 AND c2 ...", and the values in order.
    WhereClause finish() &&;
    std::size_t param_count() const { return params_.size(); }

private:
    std::vector<std::string> conditions_;
    std::vector<store::PgParam> params_;
};

// The conditions of a TraceFilter in member order: "ts >= $1", "ts < $2",
// "agent_id_hash = $n", "agent_name = $n", "deployment_domain = $n",
// "deployment_type = $n", "trace_level = $n", "signature_verified = $n",
// "schema_version = $n", "cognitive_state = $n".
WhereClause build_trace_filter_where(const TraceFilter& filter);

// The keyset condition of a listing ordered by (`ts_column`, `id_columns`)
// descending that goes on after a cursor whose last row sorts at (`last`,
// `last_ids`): "(<ts_column>, <id_columns>) < ($a, $b, ...)", the values
// appended to `params`. Stored instants hold whole microseconds, so a
// `last` between two of them is compared as the exact instant: no row
// equals it, every row before it in time follows it whatever its ids, and
// the condition is "<ts_column> <= $a" with `last`'s whole microseconds
// (the ids are not bound).
std::string keyset_after(std::vector<store::PgParam>& params, std::string_view ts_column,
                         std::string_view id_columns, const Instant& last, std::vector<store::PgParam> last_ids);

// Fills the "{}" placeholders of `format` in order (the read side's SQL
// templates; parameters are never pasted, only fixed texts).
std::string fill(std::string_view format, std::initializer_list<std::string_view> parts);

// ---------------------------------------------------------------------------
// PostgreSQL helpers
// ---------------------------------------------------------------------------

// Takes a pooled client; failure: ReadError Backend "pool: <pool error>".
store::PgClient read_pool_client(const store::PgStore& store);

// Runs one statement; failure: ReadError Backend "<label>: <client error>".
// `label` is the operation's label without the ": {}" suffix, e.g.
// "count_traces" or "get_trace_detail components".
store::PgResult read_query(const store::PgClient& client, std::string_view label, std::string_view sql,
                           const std::vector<store::PgParam>& params = {});

// Typed column getters by name; failure (missing column, other type, NULL in
// a required read): ReadError Backend "decode column <name>: <reason>".
// T as store::pg_read_column supports (std::string, bool, std::int32_t,
// std::int64_t, double, Instant, json::Value and their optionals).
template <class T>
T col(const store::PgRow& row, std::string_view name) {
    return store::decode_pg_column<T, ReadError>(row, store::PgColumn(name));
}

// ---------------------------------------------------------------------------
// Result encoding
// ---------------------------------------------------------------------------

// A result record that could not be written as JSON. what() is the whole
// host message "<Record> encode: <writer text>"; the method layer raises it
// as RuntimeError unchanged (no diagnostic event).
class ResultEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs `write(json::Writer&)` into a fresh buffer and returns the text; a
// failure of the writer (any std::exception that is not a ReadError) becomes
// ResultEncodeError "<record> encode: <what>".
template <class F>
std::string encode_result(std::string_view record, F&& write) {
    std::string out;
    try {
        out.reserve(256);
        json::Writer w(out);
        write(w);
    } catch (const ReadError&) {
        throw;
    } catch (const std::exception& e) {
        throw ResultEncodeError(std::string(record) + " encode: " + e.what());
    }
    return out;
}

// Optional helpers for the usual member shapes (absent -> null).
void write_opt_text(json::Writer& w, std::string_view name, const std::optional<std::string>& v);
void write_opt_f64(json::Writer& w, std::string_view name, const std::optional<double>& v);  // non-finite -> null
void write_opt_i64(json::Writer& w, std::string_view name, const std::optional<std::int64_t>& v);
void write_opt_bool(json::Writer& w, std::string_view name, const std::optional<bool>& v);

}  // namespace orvan::read

namespace orvan::json {

template <>
struct EnumTraits<read::DeviationMetric> {
    static constexpr EnumItem<read::DeviationMetric> items[] = {
        {"csdma_plausibility", read::DeviationMetric::CsdmaPlausibility},
        {"dsdma_domain_alignment", read::DeviationMetric::DsdmaDomainAlignment},
        {"idma_k_eff", read::DeviationMetric::IdmaKEff},
        {"idma_correlation_risk", read::DeviationMetric::IdmaCorrelationRisk},
        {"conscience_override_rate", read::DeviationMetric::ConscienceOverrideRate},
    };
};

}  // namespace orvan::json
