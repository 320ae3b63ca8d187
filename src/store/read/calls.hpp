// Model-call reads: the call filter and its SQL builder, the keyset-paged
// listing of `trace_llm_calls` and the cost roll-up by model, agent and
// deployment domain.
//
// The PostgreSQL arms do the work; the SQLite arms answer ReadError
// NotImplemented without touching the store.  Arms fail with ReadError
// (mapped to host exceptions by the method layer) or, when the result cannot
// be written as JSON, with ResultEncodeError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "store/backend.hpp"
#include "store/pg.hpp"
#include "store/read/foundation.hpp"
#include "store/traces/traces.hpp"

namespace orvan::read {

// Filter over model calls; every member optional, AND-composed.
struct LlmCallFilter {
    std::optional<TimeWindow> time_window;
    std::optional<std::string> agent_id_hash;
    std::optional<std::string> agent_name;
    std::optional<std::string> deployment_domain;
    std::optional<std::string> model;
    std::optional<traces::LlmCallStatus> status;
    std::optional<std::string> trace_id;
    std::optional<std::string> thought_id;

    static constexpr std::string_view json_expecting = "struct LlmCallFilter";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            opt("time_window", &LlmCallFilter::time_window),
            opt("agent_id_hash", &LlmCallFilter::agent_id_hash),
            opt("agent_name", &LlmCallFilter::agent_name),
            opt("deployment_domain", &LlmCallFilter::deployment_domain),
            opt("model", &LlmCallFilter::model),
            opt("status", &LlmCallFilter::status),
            opt("trace_id", &LlmCallFilter::trace_id),
            opt("thought_id", &LlmCallFilter::thought_id),
        };
    }
};

// Where the next page of the call listing starts.  `last_call_id` breaks
// ties between calls that share ts, trace and attempt; a cursor written
// before it existed (no `last_call_id`) still reads and resumes after the
// triple alone.
struct LlmCallCursor {
    std::string version;
    Instant last_ts;
    std::string last_trace_id;
    std::uint32_t last_attempt_index = 0;
    std::optional<std::int64_t> last_call_id;

    static constexpr std::string_view json_expecting = "struct LlmCallCursor";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("version", &LlmCallCursor::version),
            req("last_ts", &LlmCallCursor::last_ts, InstantReader{}),
            req("last_trace_id", &LlmCallCursor::last_trace_id),
            req("last_attempt_index", &LlmCallCursor::last_attempt_index),
            optd("last_call_id", &LlmCallCursor::last_call_id),
        };
    }
};

// Strict readers of the host's JSON texts; throw json::DecodeError.
LlmCallFilter parse_llm_call_filter(std::string_view text);
LlmCallCursor parse_llm_call_cursor(std::string_view text);

// WHERE text and the bound values of a call filter.  The call table is
// aliased `lc`, the LLM_CALL event that made the call `e`; `event` is set
// when a member tests the event (agent, name or domain).
struct LlmCallWhere {
    bool event = false;
    std::string where;
    std::vector<store::PgParam> params;
};
LlmCallWhere build_llm_call_filter_where(const LlmCallFilter& filter);

// The FROM item of a statement over the filtered calls, aliased `lc`, with
// the filter applied. With the event (`with_event`, or a filter on it) each
// call meets the LLM_CALL event that made it: by the event identity the
// call carries, or, for a call stored without one, by its parent_event_id;
// a call without such an event is left out. The event's agent_id_hash,
// agent_name and deployment_domain are then the columns ev_agent_id_hash,
// ev_agent_name and ev_deployment_domain of `lc`.
std::string llm_call_source(const LlmCallWhere& w, bool with_event);

// One page of the call listing.
struct LlmCallListPage {
    std::vector<traces::TraceLlmCallRow> items;
    std::optional<LlmCallCursor> next_cursor;
};
// {"items":[...],"next_cursor":null|{...}}; ResultEncodeError on a writer fault.
std::string encode_llm_call_list_page(const LlmCallListPage& page);

// The page itself (ReadError on failure).
LlmCallListPage pg_list_llm_calls_page(const store::PgStore& store, const LlmCallFilter& filter,
                                       const std::optional<LlmCallCursor>& cursor, std::int64_t limit);
// Arms: the page as JSON text.
std::string pg_list_llm_calls(const store::PgStore& store, const LlmCallFilter& filter,
                              const std::optional<LlmCallCursor>& cursor, std::int64_t limit);
std::string sqlite_list_llm_calls(const store::SqliteStore& store, const LlmCallFilter& filter,
                                  const std::optional<LlmCallCursor>& cursor, std::int64_t limit);
std::string list_llm_calls(const store::StoreBackend& backend, const LlmCallFilter& filter,
                           const std::optional<LlmCallCursor>& cursor, std::int64_t limit);

// ---- cost roll-up -------------------------------------------------------------

struct LlmCostByModel {
    std::string model;
    std::int64_t call_count = 0;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    double cost_usd = 0.0;
    std::int64_t error_count = 0;
};
struct LlmCostByAgent {
    std::string agent_id_hash;
    std::optional<std::string> agent_name;
    std::int64_t call_count = 0;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    double cost_usd = 0.0;
};
struct LlmCostByDomain {
    std::string deployment_domain;
    std::int64_t call_count = 0;
    double cost_usd = 0.0;
};
struct LlmCostTotals {
    std::int64_t call_count = 0;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    double cost_usd = 0.0;
    std::int64_t error_count = 0;
};
struct LlmCostAggregate {
    std::optional<TimeWindow> time_window;
    std::map<std::string, LlmCostByModel> by_model;
    std::map<std::string, LlmCostByAgent> by_agent;
    std::map<std::string, LlmCostByDomain> by_domain;
    LlmCostTotals totals;
};
std::string encode_llm_cost_aggregate(const LlmCostAggregate& agg);

LlmCostAggregate pg_aggregate_llm_costs(const store::PgStore& store, const LlmCallFilter& filter);
// Arms: the aggregate as JSON text.
std::string aggregate_llm_costs_pg_arm(const store::PgStore& store, const LlmCallFilter& filter);
std::string sqlite_aggregate_llm_costs(const store::SqliteStore& store, const LlmCallFilter& filter);
std::string aggregate_llm_costs(const store::StoreBackend& backend, const LlmCallFilter& filter);

}  // namespace orvan::read
