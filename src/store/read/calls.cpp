// Model-call listing and cost roll-up (PostgreSQL arms; SQLite answers
// not-implemented).
#include "store/read/calls.hpp"

#include <variant>

#include "core/errors.hpp"
#include "core/never_destroyed.hpp"
#include "store/float_sum.hpp"
#include "store/pg_decode.hpp"

namespace orvan::read {

using store::PgParam;
using store::PgResult;
using store::PgRow;

// Both readers go through the json_fields tables of their structs, so every filter member may be
// missing, while a cursor needs version, last_ts, last_trace_id and last_attempt_index and may
// leave out last_call_id.
LlmCallFilter parse_llm_call_filter(std::string_view text) { return json::decode<LlmCallFilter>(text); }
LlmCallCursor parse_llm_call_cursor(std::string_view text) { return json::decode<LlmCallCursor>(text); }

namespace {

// A call's agent, name and domain are those of the LLM_CALL event that made
// it. A call stored with its event's identity (agent, trace, thought,
// attempt, event time: every call ingest stores) meets that event through
// the events' conflict index; an older call stored without one meets the
// event its parent_event_id names, as such calls always have. The two kinds
// are joined apart and appended, so that each join can use its own keys.
constexpr std::string_view kIdentityJoin =
    "JOIN rozerivir.trace_events e ON e.agent_id_hash = lc.agent_id_hash AND e.trace_id = lc.trace_id AND "
    "e.thought_id = lc.thought_id AND e.event_type = 'LLM_CALL' AND e.attempt_index = lc.attempt_index AND "
    "e.ts = lc.event_ts";
// The fallback join, by trace and parent_event_id. llm_call_source applies it only to calls whose
// own agent_id_hash is NULL.
constexpr std::string_view kParentJoin =
    "JOIN rozerivir.trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
// lc.* plus the event's identity under ev_ names, so these do not clash with the call's own
// agent_id_hash. Both arms of the UNION ALL select this same list, so their columns line up.
constexpr std::string_view kEventColumns =
    "lc.*, e.agent_id_hash AS ev_agent_id_hash, e.agent_name AS ev_agent_name, e.deployment_domain AS "
    "ev_deployment_domain";

// Cost sums in two parts (store/float_sum.hpp), so that no stored cost can
// make the statement overflow; a sum beyond a double is written as null.
const NeverDestroyed<std::string> kCostSum(store::split_sum_sql("lc.cost_usd", "cost_usd", "cost_usd_big"));

// Rebuilds one total from the two partial sums that kCostSum writes. Every statement read through
// here must include *kCostSum, or the cost_usd and cost_usd_big columns are missing.
double cost_sum(const PgRow& row) {
    return store::join_split_sum(col<std::optional<double>>(row, "cost_usd"),
                                 col<std::optional<double>>(row, "cost_usd_big"));
}

// Numbers the value that was pushed last, so it must be called after push_back. With two bound
// values it gives "$2".
std::string placeholder(const std::vector<PgParam>& params) { return "$" + std::to_string(params.size()); }

void write_window_or_null(json::Writer& w, const std::optional<TimeWindow>& window) {
    if (window)
        w.write(*window);
    else
        w.null();
}

}  // namespace

// Each member that is present appends one bound value and one clause that names it, so clause
// numbers and the order of values stay in step. A window plus a model gives "WHERE lc.ts >= $1 AND
// lc.ts < $2 AND lc.model = $3" with three values. An empty filter gives an empty where and no
// values.
LlmCallWhere build_llm_call_filter_where(const LlmCallFilter& f) {
    LlmCallWhere out;
    std::vector<std::string> clauses;
    // Pushes first, then numbers, so the placeholder equals the new size of params.
    auto add = [&](PgParam p, std::string_view prefix) {
        out.params.push_back(std::move(p));
        clauses.push_back(std::string(prefix) + placeholder(out.params));
    };
    if (f.time_window) {
        // The window is half-open: since is inclusive, until is exclusive.
        add(f.time_window->since_param(), "lc.ts >= ");
        add(f.time_window->until_param(), "lc.ts < ");
    }
    if (f.agent_id_hash) add(PgParam(*f.agent_id_hash), "e.agent_id_hash = ");
    if (f.agent_name) add(PgParam(*f.agent_name), "e.agent_name = ");
    if (f.deployment_domain) add(PgParam(*f.deployment_domain), "e.deployment_domain = ");
    if (f.model) add(PgParam(*f.model), "lc.model = ");
    // The status is compared by its stored name text.
    if (f.status) add(PgParam(traces::llm_call_status_name(*f.status)), "lc.status = ");
    if (f.trace_id) add(PgParam(*f.trace_id), "lc.trace_id = ");
    if (f.thought_id) add(PgParam(*f.thought_id), "lc.thought_id = ");
    // These three clauses name alias e. Whenever one of them is present, llm_call_source must join
    // the event or the statement refers to an unknown alias.
    out.event = f.agent_id_hash || f.agent_name || f.deployment_domain;
    // With no clauses, where stays empty and no WHERE keyword is written.
    if (!clauses.empty()) {
        out.where = "WHERE ";
        for (std::size_t i = 0; i < clauses.size(); ++i) {
            if (i) out.where += " AND ";
            out.where += clauses[i];
        }
    }
    return out;
}

std::string llm_call_source(const LlmCallWhere& w, bool with_event) {
    // Without the event, every clause names only lc columns, so the filter applies to the bare
    // table.
    if (!with_event && !w.event) return "rozerivir.trace_llm_calls lc " + w.where;
    // The parent arm takes only calls with a NULL agent_id_hash. The identity arm's equality on
    // lc.agent_id_hash never matches NULL, so each call lands in at most one arm and none is
    // counted twice.
    const std::string unidentified = (w.where.empty() ? "WHERE " : w.where + " AND ") + "lc.agent_id_hash IS NULL";
    // The same where text, and so the same placeholders, appears in both arms, so one params
    // vector binds them all. The outer alias lc lets callers use lc.ts and the ev_ columns alike.
    return "( SELECT " + std::string(kEventColumns) + " FROM rozerivir.trace_llm_calls lc " +
           std::string(kIdentityJoin) + " " + w.where + " UNION ALL SELECT " + std::string(kEventColumns) +
           " FROM rozerivir.trace_llm_calls lc " + std::string(kParentJoin) + " " + unidentified + " ) lc";
}

// ---- listing -------------------------------------------------------------------

std::string encode_llm_call_list_page(const LlmCallListPage& page) {
    // The label names the result in a ResultEncodeError when the writer fails.
    return encode_result("LlmCallListPage", [&](json::Writer& w) {
        w.begin_object();
        traces::write_llm_call_row_json(w, "items", page.items);
        w.key("next_cursor");
        if (page.next_cursor) {
            const LlmCallCursor& c = *page.next_cursor;
            w.begin_object();
            w.member("version", c.version);
            // The cursor's time goes out as RFC 3339 text, the form its InstantReader field reads
            // back.
            w.member("last_ts", c.last_ts.to_rfc3339());
            w.member("last_trace_id", c.last_trace_id);
            w.key("last_attempt_index").u64(c.last_attempt_index);
            // Leaving the key out, rather than writing null, matches the optional reading of
            // last_call_id.
            if (c.last_call_id) w.key("last_call_id").i64(*c.last_call_id);
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
    });
}

LlmCallListPage pg_list_llm_calls_page(const store::PgStore& store, const LlmCallFilter& filter,
                                       const std::optional<LlmCallCursor>& cursor, std::int64_t limit) {
    // The limit is checked before a pool client is taken.
    check_page_limit(limit);
    store::PgClient client = read_pool_client(store);
    LlmCallWhere w = build_llm_call_filter_where(filter);
    std::string cursor_clause;
    if (cursor) {
        check_cursor_version(cursor->version, cursor_version_text("LlmCallCursor"));
        // The index is stored as u32 but bound as i32. Anything above 2147483647, such as
        // 2147483648, would turn negative, so it is refused as an invalid cursor.
        if (cursor->last_attempt_index > 2147483647u)
            throw ReadError::invalid_cursor("last_attempt_index " + std::to_string(cursor->last_attempt_index) +
                                            " out of i32 range");
        // The values follow the order of the column list given to keyset_after: trace, attempt and
        // then, if present, call id.
        std::vector<PgParam> ids{PgParam(cursor->last_trace_id),
                                 PgParam(static_cast<std::int32_t>(cursor->last_attempt_index))};
        // A cursor without last_call_id resumes after the (ts, trace, attempt) triple alone.
        if (cursor->last_call_id) ids.emplace_back(*cursor->last_call_id);
        // Over the source, whose filter (if any) is inside it unless the
        // calls are read alone.
        const bool outer_where = !w.event && !w.where.empty();
        cursor_clause = std::string(outer_where ? "AND " : "WHERE ") +
                        keyset_after(w.params, "lc.ts",
                                     cursor->last_call_id ? "lc.trace_id, lc.attempt_index, lc.call_id"
                                                          : "lc.trace_id, lc.attempt_index",
                                     cursor->last_ts, std::move(ids));
    }
    // The limit is pushed after the cursor clause is built, so placeholder(w.params) numbers it
    // last.
    w.params.emplace_back(limit);
    // The ORDER BY is newest first, over the same columns the keyset compares, with call_id
    // breaking ties that ts, trace and attempt leave open.
    const std::string sql =
        "SELECT lc.trace_id, lc.thought_id, lc.task_id, lc.parent_event_id, lc.parent_event_type, "
        "lc.parent_attempt_index, lc.attempt_index, lc.ts, lc.duration_ms, lc.handler_name, lc.service_name, "
        "lc.model, lc.base_url, lc.response_model, lc.prompt_tokens, lc.completion_tokens, lc.prompt_bytes, "
        "lc.completion_bytes, lc.cost_usd, lc.status, lc.error_class, lc.attempt_count, lc.retry_count, "
        "lc.prompt_hash, lc.prompt, lc.response_text, lc.call_id FROM " +
        llm_call_source(w, false) + " " + cursor_clause +
        " ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index DESC, lc.call_id DESC LIMIT " + placeholder(w.params);
    // Statement failures come back as ReadError under the label list_llm_calls.
    const PgResult res = read_query(client, "list_llm_calls", sql, w.params);
    LlmCallListPage page;
    page.items.reserve(static_cast<std::size_t>(res.size()));
    for (const PgRow row : res) page.items.push_back(traces::pg_row_to_llm_call_row(row));
    // A cursor is written only for a full page. With limit 50, 50 rows give a cursor and 49 give
    // none. A full page that ends exactly at the last row yields a cursor whose next page is
    // empty. The empty check keeps back() and res[size-1] off an empty vector.
    if (static_cast<std::int64_t>(page.items.size()) == limit && !page.items.empty()) {
        const auto& last = page.items.back();
        // Items are pushed in result order, so the last result row is the source of the last item.
        // Its call_id is read from that row, so each new cursor carries the four-column key and
        // version "v1".
        const std::int64_t last_call_id = col<std::int64_t>(res[res.size() - 1], "call_id");
        page.next_cursor = LlmCallCursor{"v1", last.ts, last.trace_id, last.attempt_index, last_call_id};
    }
    return page;
}

std::string pg_list_llm_calls(const store::PgStore& store, const LlmCallFilter& filter,
                              const std::optional<LlmCallCursor>& cursor, std::int64_t limit) {
    // Builds the page, then encodes it. Read failures and encode failures surface separately.
    return encode_llm_call_list_page(pg_list_llm_calls_page(store, filter, cursor, limit));
}

std::string sqlite_list_llm_calls(const store::SqliteStore&, const LlmCallFilter&,
                                  const std::optional<LlmCallCursor>&, std::int64_t) {
    // Fails with ReadError NotImplemented and its fixed text, without touching the store.
    sqlite_not_implemented(sqlite_text::kListLlmCalls);
}

std::string list_llm_calls(const store::StoreBackend& backend, const LlmCallFilter& filter,
                           const std::optional<LlmCallCursor>& cursor, std::int64_t limit) {
    // dispatch runs the arm that matches the backend's alternative.
    return dispatch(
        backend, [&](const store::PgStore& s) { return pg_list_llm_calls(s, filter, cursor, limit); },
        [&](const store::SqliteStore& s) { return sqlite_list_llm_calls(s, filter, cursor, limit); });
}

// ---- cost roll-up -----------------------------------------------------------

LlmCostAggregate pg_aggregate_llm_costs(const store::PgStore& store, const LlmCallFilter& filter) {
    // One pool client serves all four statements.
    store::PgClient client = read_pool_client(store);
    const LlmCallWhere w = build_llm_call_filter_where(filter);
    // The per-agent and per-domain statements always meet the calls' events;
    // the others only when the filter tests them.
    const std::string calls = " FROM " + llm_call_source(w, false);
    const std::string with_events = " FROM " + llm_call_source(w, true);
    LlmCostAggregate agg;

    // A NULL model is grouped as '<unknown>'. error_count counts status != 'ok', and a NULL status
    // fails that test, so it is not counted as an error.
    const PgResult models = read_query(
        client, "agg_llm_costs by_model",
        "SELECT COALESCE(lc.model, '<unknown>') AS k, COUNT(*)::bigint AS call_count, "
        "COALESCE(SUM(lc.prompt_tokens), 0)::bigint AS prompt_tokens, "
        "COALESCE(SUM(lc.completion_tokens), 0)::bigint AS completion_tokens, " +
        *kCostSum + ", COUNT(*) FILTER (WHERE lc.status != 'ok')::bigint AS error_count" + calls + " GROUP BY k",
        w.params);
    for (const PgRow row : models) {
        LlmCostByModel m;
        m.model = col<std::string>(row, "k");
        m.call_count = col<std::int64_t>(row, "call_count");
        m.prompt_tokens = col<std::int64_t>(row, "prompt_tokens");
        m.completion_tokens = col<std::int64_t>(row, "completion_tokens");
        m.cost_usd = cost_sum(row);
        m.error_count = col<std::int64_t>(row, "error_count");
        // The key is copied before m is moved into the map.
        std::string key = m.model;
        // GROUP BY k makes each key unique, so each model is inserted once.
        agg.by_model.insert_or_assign(std::move(key), std::move(m));
    }

    // MAX picks one name per agent hash when its events carry different names. NULL names are
    // skipped unless all of them are NULL.
    const PgResult agents = read_query(
        client, "agg_llm_costs by_agent",
        "SELECT lc.ev_agent_id_hash AS k, MAX(lc.ev_agent_name) AS agent_name, COUNT(*)::bigint AS call_count, "
        "COALESCE(SUM(lc.prompt_tokens), 0)::bigint AS prompt_tokens, "
        "COALESCE(SUM(lc.completion_tokens), 0)::bigint AS completion_tokens, " +
        *kCostSum +
            with_events + " GROUP BY k",
        w.params);
    for (const PgRow row : agents) {
        // Parent events stored without an agent hash form a group with no
        // key; those calls stay in by_model, by_domain and totals only.
        std::optional<std::string> key = col<std::optional<std::string>>(row, "k");
        if (!key) continue;
        LlmCostByAgent a;
        a.agent_id_hash = std::move(*key);
        a.agent_name = col<std::optional<std::string>>(row, "agent_name");
        a.call_count = col<std::int64_t>(row, "call_count");
        a.prompt_tokens = col<std::int64_t>(row, "prompt_tokens");
        a.completion_tokens = col<std::int64_t>(row, "completion_tokens");
        a.cost_usd = cost_sum(row);
        std::string id = a.agent_id_hash;
        agg.by_agent.insert_or_assign(std::move(id), std::move(a));
    }

    // A NULL domain is grouped as '<unknown>'.
    const PgResult domains = read_query(
        client, "agg_llm_costs by_domain",
        "SELECT COALESCE(lc.ev_deployment_domain, '<unknown>') AS k, COUNT(*)::bigint AS call_count, " +
        *kCostSum +
            with_events + " GROUP BY k",
        w.params);
    for (const PgRow row : domains) {
        LlmCostByDomain d;
        d.deployment_domain = col<std::string>(row, "k");
        d.call_count = col<std::int64_t>(row, "call_count");
        d.cost_usd = cost_sum(row);
        std::string key = d.deployment_domain;
        agg.by_domain.insert_or_assign(std::move(key), std::move(d));
    }

    // An aggregate with no GROUP BY returns one row even over no calls: a count of 0 and token
    // sums COALESCEd to 0.
    const PgResult totals = read_query(
        client, "agg_llm_costs totals",
        "SELECT COUNT(*)::bigint AS call_count, COALESCE(SUM(lc.prompt_tokens), 0)::bigint AS prompt_tokens, "
        "COALESCE(SUM(lc.completion_tokens), 0)::bigint AS completion_tokens, " +
        *kCostSum + ", COUNT(*) FILTER (WHERE lc.status != 'ok')::bigint AS error_count" + calls,
        w.params);
    if (totals.size() != 1)
        throw ReadError::backend("agg_llm_costs totals: expected one row, got " + std::to_string(totals.size()));
    const PgRow t = totals[0];
    agg.totals.call_count = col<std::int64_t>(t, "call_count");
    agg.totals.prompt_tokens = col<std::int64_t>(t, "prompt_tokens");
    agg.totals.completion_tokens = col<std::int64_t>(t, "completion_tokens");
    agg.totals.cost_usd = cost_sum(t);
    agg.totals.error_count = col<std::int64_t>(t, "error_count");
    // The filter's window is echoed back, and it is written as null when absent.
    agg.time_window = filter.time_window;
    return agg;
}

// std::map iterates in ascending key order, so each of the three JSON objects lists its keys
// sorted.
std::string encode_llm_cost_aggregate(const LlmCostAggregate& agg) {
    return encode_result("LlmCostAggregate", [&](json::Writer& w) {
        w.begin_object();
        w.key("time_window");
        write_window_or_null(w, agg.time_window);
        w.key("by_model").begin_object();
        // Each object's key equals the model, agent hash or domain stored inside its value.
        for (const auto& [k, m] : agg.by_model) {
            w.key(k).begin_object();
            w.member("model", m.model);
            w.key("call_count").i64(m.call_count);
            w.key("prompt_tokens").i64(m.prompt_tokens);
            w.key("completion_tokens").i64(m.completion_tokens);
            w.key("cost_usd").f64(m.cost_usd);
            w.key("error_count").i64(m.error_count);
            w.end_object();
        }
        w.end_object();
        w.key("by_agent").begin_object();
        for (const auto& [k, a] : agg.by_agent) {
            w.key(k).begin_object();
            w.member("agent_id_hash", a.agent_id_hash);
            w.member("agent_name", a.agent_name);
            w.key("call_count").i64(a.call_count);
            w.key("prompt_tokens").i64(a.prompt_tokens);
            w.key("completion_tokens").i64(a.completion_tokens);
            w.key("cost_usd").f64(a.cost_usd);
            w.end_object();
        }
        w.end_object();
        w.key("by_domain").begin_object();
        for (const auto& [k, d] : agg.by_domain) {
            w.key(k).begin_object();
            w.member("deployment_domain", d.deployment_domain);
            w.key("call_count").i64(d.call_count);
            w.key("cost_usd").f64(d.cost_usd);
            w.end_object();
        }
        w.end_object();
        w.key("totals").begin_object();
        w.key("call_count").i64(agg.totals.call_count);
        w.key("prompt_tokens").i64(agg.totals.prompt_tokens);
        w.key("completion_tokens").i64(agg.totals.completion_tokens);
        w.key("cost_usd").f64(agg.totals.cost_usd);
        w.key("error_count").i64(agg.totals.error_count);
        w.end_object();
        w.end_object();
    });
}

std::string aggregate_llm_costs_pg_arm(const store::PgStore& store, const LlmCallFilter& filter) {
    // Builds the aggregate, then encodes it as JSON text.
    return encode_llm_cost_aggregate(pg_aggregate_llm_costs(store, filter));
}

std::string sqlite_aggregate_llm_costs(const store::SqliteStore&, const LlmCallFilter&) {
    // Fails with ReadError NotImplemented and its fixed text, without touching the store.
    sqlite_not_implemented(sqlite_text::kAggregateLlmCosts);
}

std::string aggregate_llm_costs(const store::StoreBackend& backend, const LlmCallFilter& filter) {
    // dispatch runs the arm that matches the backend's alternative.
    return dispatch(
        backend, [&](const store::PgStore& s) { return aggregate_llm_costs_pg_arm(s, filter); },
        [&](const store::SqliteStore& s) { return sqlite_aggregate_llm_costs(s, filter); });
}

}  // namespace orvan::read
