// Corpus shape: distinct-trace counts of a window by task class, QA language
// and question number, agent name and version, primary model and deployment
// region.  PostgreSQL computes every count; SQLite answers not-implemented.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "store/backend.hpp"
#include "store/read/foundation.hpp"
#include "store/read/tasks.hpp"

namespace orvan::read {

struct CorpusShapeFilter {
    TimeWindow time_window;
    std::optional<std::string> agent_id_hash;
    std::optional<std::string> agent_name;
    std::optional<std::string> deployment_domain;

    static constexpr std::string_view json_expecting = "struct CorpusShapeFilter";
    static constexpr auto json_fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("time_window", &CorpusShapeFilter::time_window),
            opt("agent_id_hash", &CorpusShapeFilter::agent_id_hash),
            opt("agent_name", &CorpusShapeFilter::agent_name),
            opt("deployment_domain", &CorpusShapeFilter::deployment_domain),
        };
    }
};

// Strict reader of the host's text; json::DecodeError.
CorpusShapeFilter parse_corpus_shape_filter(std::string_view text);

struct CorpusShape {
    TimeWindow window;
    std::int64_t total_traces = 0;
    std::map<TaskClass, std::int64_t> by_task_class;  // classes with a count of 0 are absent
    std::map<std::string, std::int64_t> by_qa_language;
    std::map<std::int32_t, std::int64_t> by_qa_question_num;
    std::map<std::string, std::int64_t> by_agent_name;
    std::map<std::string, std::int64_t> by_agent_version;
    std::map<std::string, std::int64_t> by_primary_model;
    std::map<std::string, std::int64_t> by_deployment_region;
    std::optional<double> stationarity_z_score;  // never set by this operation
};

// Compact JSON ("CorpusShape encode: {}" on a writer fault).
std::string encode_corpus_shape(const CorpusShape& shape);

CorpusShape pg_corpus_shape(const store::PgStore& store, const CorpusShapeFilter& filter);
// Arms: the shape as JSON text.
std::string corpus_shape_pg_arm(const store::PgStore& store, const CorpusShapeFilter& filter);
std::string sqlite_corpus_shape(const store::SqliteStore& store, const CorpusShapeFilter& filter);
std::string corpus_shape(const store::StoreBackend& backend, const CorpusShapeFilter& filter);

}  // namespace orvan::read
