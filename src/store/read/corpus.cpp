// Corpus shape on PostgreSQL: four grouped statements on one pooled client.
#include "store/read/corpus.hpp"

#include <array>
#include <utility>

#include "core/errors.hpp"
#include "core/never_destroyed.hpp"
#include "store/float_sum.hpp"

namespace orvan::read {

using store::PgParam;
using store::PgRow;

// Decodes through the field table of CorpusShapeFilter, so "time_window" must be present and the
// other three members may be left out.
CorpusShapeFilter parse_corpus_shape_filter(std::string_view text) { return json::decode<CorpusShapeFilter>(text); }

namespace {

// The {} receives the WHERE clause built in pg_corpus_shape. The traces CTE folds a trace's events
// into one row, taking MAX of each attribute. The underscores are escaped so they match only a
// literal underscore. The class filters can overlap: "qa_wakeup_1" counts under both c_qa and
// c_wakeup. c_other excludes every other pattern. A trace whose task_id is NULL counts only in
// total_traces.
constexpr std::string_view kTotalsSql =
    R"(WITH traces AS ( SELECT DISTINCT trace_id, MAX(task_id) AS task_id, MAX(agent_name) AS agent_name, MAX(agent_template) AS agent_template, MAX(deployment_region) AS deployment_region FROM rozerivir.trace_events {} GROUP BY trace_id ) SELECT COUNT(*)::bigint AS total_traces, COUNT(*) FILTER ( WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%' )::bigint AS c_qa, COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_discord\_%' ESCAPE '\' )::bigint AS c_rud, COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_cli\_%' ESCAPE '\' )::bigint AS c_ruc, COUNT(*) FILTER ( WHERE task_id LIKE 'real\_user\_api\_%' ESCAPE '\' )::bigint AS c_rua, COUNT(*) FILTER ( WHERE position('wakeup' in task_id) > 0 AND task_id NOT LIKE 'real\_user\_%' ESCAPE '\' )::bigint AS c_wakeup, COUNT(*) FILTER ( WHERE task_id LIKE 'discord\_%' ESCAPE '\' )::bigint AS c_discord, COUNT(*) FILTER ( WHERE task_id IS NOT NULL AND task_id NOT LIKE 'qa\_%' ESCAPE '\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT LIKE 'discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_discord\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_cli\_%' ESCAPE '\' AND task_id NOT LIKE 'real\_user\_api\_%' ESCAPE '\' AND position('wakeup' in task_id) = 0 )::bigint AS c_other FROM traces)";

// A question number beyond 32 bits is no number: the trace counts under
// its language only, as one without digits does (store/float_sum.hpp). Each
// task id is taken apart once (OFFSET 0 keeps the subquery apart).
const NeverDestroyed<std::string> kQaSql(R"(WITH traces AS ( SELECT trace_id, MAX(task_id) AS task_id FROM rozerivir.trace_events {} GROUP BY trace_id ) SELECT lang, )" +
    store::pg_int4_of_text_sql("qdigits") +
    R"( AS qnum, COUNT(*)::bigint AS n FROM ( SELECT substring(task_id from '^qa[_-](?:eval[_-])?([a-z]+)[_-]') AS lang, substring(task_id from '^qa[_-](?:eval[_-])?[a-z]+[_-]([0-9]+)') AS qdigits FROM traces WHERE task_id LIKE 'qa\_%' ESCAPE '\' OR task_id LIKE 'qa-eval%' OFFSET 0 ) q GROUP BY lang, qnum)");

// Three groupings are stacked by UNION ALL, and the tag column k ('an', 'av', 'dr') tells them
// apart. Column names come from the first SELECT. NULL values are filtered out, so v is never NULL
// in a returned row.
constexpr std::string_view kAgentSql =
    R"(WITH traces AS ( SELECT trace_id, MAX(agent_name) AS agent_name, MAX(agent_template) AS agent_template, MAX(deployment_region) AS deployment_region FROM rozerivir.trace_events {} GROUP BY trace_id ) SELECT 'an' AS k, agent_name AS v, COUNT(*)::bigint AS n FROM traces WHERE agent_name IS NOT NULL GROUP BY agent_name UNION ALL SELECT 'av', agent_template, COUNT(*) FROM traces WHERE agent_template IS NOT NULL GROUP BY agent_template UNION ALL SELECT 'dr', deployment_region, COUNT(*) FROM traces WHERE deployment_region IS NOT NULL GROUP BY deployment_region)";

// A trace's primary model is the model it called most often. DISTINCT ON with that ORDER BY
// settles ties by the smallest model name: three calls each to "b" and "a" give "a". Traces with
// no non-NULL model call are absent, so these counts can sum to less than total_traces.
constexpr std::string_view kModelSql =
    R"(WITH traces AS ( SELECT DISTINCT trace_id FROM rozerivir.trace_events {} ), tm AS ( SELECT lc.trace_id, lc.model, COUNT(*) AS n_calls FROM rozerivir.trace_llm_calls lc JOIN traces t ON lc.trace_id = t.trace_id WHERE lc.model IS NOT NULL GROUP BY lc.trace_id, lc.model ), primary_model AS ( SELECT DISTINCT ON (trace_id) trace_id, model FROM tm ORDER BY trace_id, n_calls DESC, model ASC ) SELECT model AS k, COUNT(*)::bigint AS n FROM primary_model GROUP BY model)";

}  // namespace

// All four statements run on this one client and share the same WHERE text and parameter list.
CorpusShape pg_corpus_shape(const store::PgStore& store, const CorpusShapeFilter& filter) {
    store::PgClient client = read_pool_client(store);

    std::vector<std::string> conds;
    std::vector<PgParam> params;
    // The parameter is pushed first, so params.size() is its 1-based placeholder number. The
    // window gives "ts >= $1" and "ts < $2". If only agent_name is set, it then becomes
    // "agent_name = $3".
    auto bind = [&](std::string_view format, PgParam v) {
        params.push_back(std::move(v));
        conds.push_back(fill(format, {"$" + std::to_string(params.size())}));
    };
    // Both window bounds are always bound, so the WHERE clause always has at least two conditions.
    bind("ts >= {}", filter.time_window.since_param());
    bind("ts < {}", filter.time_window.until_param());
    if (filter.agent_id_hash) bind("agent_id_hash = {}", PgParam(*filter.agent_id_hash));
    if (filter.agent_name) bind("agent_name = {}", PgParam(*filter.agent_name));
    if (filter.deployment_domain) bind("deployment_domain = {}", PgParam(*filter.deployment_domain));
    std::string where = "WHERE ";
    for (std::size_t i = 0; i < conds.size(); ++i) {
        if (i) where += " AND ";
        where += conds[i];
    }

    CorpusShape shape;
    shape.window = filter.time_window;

    // An aggregate with no GROUP BY yields exactly one row, so any other count is reported as a
    // backend error.
    const store::PgResult totals = read_query(client, "corpus_shape totals", fill(kTotalsSql, {where}), params);
    if (totals.size() != 1)
        throw ReadError::backend("corpus_shape totals: expected one row, got " + std::to_string(totals.size()));
    const PgRow t = totals[0];
    shape.total_traces = col<std::int64_t>(t, "total_traces");
    // Maps each FILTER column of the totals row to the class it counts.
    static constexpr std::array<std::pair<const char*, TaskClass>, 7> kClassColumns{{
        {"c_qa", TaskClass::QaEval},
        {"c_rud", TaskClass::RealUserDiscord},
        {"c_ruc", TaskClass::RealUserCli},
        {"c_rua", TaskClass::RealUserApi},
        {"c_wakeup", TaskClass::WakeupRitual},
        {"c_discord", TaskClass::Discord},
        {"c_other", TaskClass::Other},
    }};
    for (const auto& [name, cls] : kClassColumns) {
        const std::int64_t n = col<std::int64_t>(t, name);
        // Only positive counts are stored, which is why zero-count classes are absent from
        // by_task_class.
        if (n > 0) shape.by_task_class[cls] = n;
    }

    const store::PgResult qa = read_query(client, "corpus_shape qa", fill(*kQaSql, {where}), params);
    // lang is NULL when the id does not fit the pattern. qnum is NULL when the digits are missing
    // or too large. Both maps use += because rows are grouped by the pair: rows (en,1,2) and
    // (fr,1,3) give en=2, fr=3 and question 1 = 5.
    for (const PgRow row : qa) {
        const auto lang = col<std::optional<std::string>>(row, "lang");
        const auto qnum = col<std::optional<std::int32_t>>(row, "qnum");
        const std::int64_t n = col<std::int64_t>(row, "n");
        if (lang) shape.by_qa_language[*lang] += n;
        if (qnum) shape.by_qa_question_num[*qnum] += n;
    }

    const store::PgResult agents = read_query(client, "corpus_shape agent", fill(kAgentSql, {where}), params);
    // Each (k, v) pair occurs in only one row, so plain assignment suffices. An unknown tag is
    // ignored.
    for (const PgRow row : agents) {
        const std::string k = col<std::string>(row, "k");
        std::string v = col<std::string>(row, "v");
        const std::int64_t n = col<std::int64_t>(row, "n");
        if (k == "an")
            shape.by_agent_name[std::move(v)] = n;
        else if (k == "av")
            shape.by_agent_version[std::move(v)] = n;
        else if (k == "dr")
            shape.by_deployment_region[std::move(v)] = n;
    }

    const store::PgResult models = read_query(client, "corpus_shape model", fill(kModelSql, {where}), params);
    for (const PgRow row : models) {
        std::string k = col<std::string>(row, "k");
        shape.by_primary_model[std::move(k)] = col<std::int64_t>(row, "n");
    }
    return shape;
}

// Members are written in a fixed order. Each std::map is emitted in key order, so question numbers
// sort numerically (2 before 10) even though they become string keys. stationarity_z_score is
// written as null when unset.
std::string encode_corpus_shape(const CorpusShape& s) {
    return encode_result("CorpusShape", [&](json::Writer& w) {
        auto counts = [&](std::string_view name, const std::map<std::string, std::int64_t>& m) {
            w.key(name).begin_object();
            for (const auto& [k, n] : m) w.key(k).i64(n);
            w.end_object();
        };
        w.begin_object();
        w.key("window");
        serialize_time_window(w, s.window);
        w.key("total_traces").i64(s.total_traces);
        w.key("by_task_class").begin_object();
        for (const auto& [cls, n] : s.by_task_class) w.key(task_class_name(cls)).i64(n);
        w.end_object();
        counts("by_qa_language", s.by_qa_language);
        w.key("by_qa_question_num").begin_object();
        for (const auto& [q, n] : s.by_qa_question_num) w.key(std::to_string(q)).i64(n);
        w.end_object();
        counts("by_agent_name", s.by_agent_name);
        counts("by_agent_version", s.by_agent_version);
        counts("by_primary_model", s.by_primary_model);
        counts("by_deployment_region", s.by_deployment_region);
        w.key("stationarity_z_score");
        if (s.stationarity_z_score)
            w.f64(*s.stationarity_z_score);
        else
            w.null();
        w.end_object();
    });
}

// Backend arm that returns the PostgreSQL shape already encoded as JSON text.
std::string corpus_shape_pg_arm(const store::PgStore& store, const CorpusShapeFilter& filter) {
    return encode_corpus_shape(pg_corpus_shape(store, filter));
}

// Produces no shape: the body only hands the corpus-shape text to sqlite_not_implemented.
std::string sqlite_corpus_shape(const store::SqliteStore&, const CorpusShapeFilter&) {
    sqlite_not_implemented(sqlite_text::kCorpusShape);
}

// dispatch selects the arm that matches the backend's active store type.
std::string corpus_shape(const store::StoreBackend& backend, const CorpusShapeFilter& filter) {
    return dispatch(
        backend, [&](const store::PgStore& s) { return corpus_shape_pg_arm(s, filter); },
        [&](const store::SqliteStore& s) { return sqlite_corpus_shape(s, filter); });
}

}  // namespace orvan::read
