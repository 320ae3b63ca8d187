// Window analytics over the stored trace events: scrub statistics, temporal
// drift of one agent between two windows, cross-agent divergence within a
// deployment domain, audit hash-chain gaps and conscience override rates.
//
// The PostgreSQL arms do the work; on SQLite every operation here fails with
// ReadError NotImplemented and its fixed text, without touching the store.
// Failures are ReadError (Backend: "pool: {}", "<label>: {}",
// "decode column {}: {}"), or ResultEncodeError when the result cannot be
// written. The operations returning text give the finished JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/read/foundation.hpp"

namespace orvan::read {

// ----------------------------------------------------------- scrub stats

struct ScrubAggregate {
    TimeWindow window;
    std::int64_t envelopes_scrubbed = 0;
    std::int64_t fields_scrubbed_total = 0;           // never tracked per row: 0
    std::vector<std::pair<TraceLevel, std::int64_t>> by_trace_level;  // counts above 0 only
};
std::string encode_scrub_aggregate(const ScrubAggregate& a);

ScrubAggregate pg_aggregate_scrub_stats(const store::PgStore& store, const TimeWindow& window);
// JSON text of the ScrubAggregate of the window.
std::string aggregate_scrub_stats(const store::StoreBackend& backend, const TimeWindow& window);

// ----------------------------------------------------------- drift / divergence

struct TemporalDriftRow {
    DeviationMetric deviation_metric = DeviationMetric::CsdmaPlausibility;
    TimeWindow baseline_window;
    TimeWindow comparison_window;
    double mean_shift = 0.0;
    double variance_ratio = 0.0;
    double significance = 0.0;
};

struct DivergenceRow {
    std::string agent_id_hash;
    std::optional<std::string> agent_name;
    double z_score = 0.0;
    DeviationMetric deviation_metric = DeviationMetric::CsdmaPlausibility;
    std::int64_t sample_count = 0;
};

// 0 to 4 rows, in metric order (the four payload metrics only).
std::vector<TemporalDriftRow> pg_temporal_drift(const store::PgStore& store, const std::string& agent_id_hash,
                                                const TimeWindow& baseline, const TimeWindow& comparison);
// JSON array of TemporalDriftRow.
std::string temporal_drift(const store::StoreBackend& backend, const std::string& agent_id_hash,
                           const TimeWindow& baseline, const TimeWindow& comparison);

std::vector<DivergenceRow> pg_cross_agent_divergence_rows(const store::PgStore& store,
                                                          const std::string& deployment_domain,
                                                          const TimeWindow& window, DeviationMetric metric);
// JSON array of DivergenceRow, |z| descending then agent ascending.
std::string cross_agent_divergence(const store::StoreBackend& backend, const std::string& deployment_domain,
                                   const TimeWindow& window, DeviationMetric metric);

// ----------------------------------------------------------- gaps / override rates

struct HashChainGap {
    std::string agent_id_hash;
    std::int64_t gap_start_seq = 0;
    std::int64_t gap_end_seq = 0;
    Instant gap_start_ts;
    Instant gap_end_ts;
};

struct OverrideRateRow {
    std::string agent_id_hash;
    std::optional<std::string> agent_name;
    std::optional<std::string> deployment_domain;
    std::int64_t override_count = 0;
    std::int64_t trace_count = 0;
    double override_rate = 0.0;
    double domain_avg_rate = 0.0;
    double multiple_of_domain_avg = 0.0;
};

std::vector<HashChainGap> pg_hash_chain_gaps_rows(const store::PgStore& store, const std::string& agent_id_hash,
                                                  const TimeWindow& window);
// JSON array of HashChainGap, ascending by the later sequence number.
std::string hash_chain_gaps(const store::StoreBackend& backend, const std::string& agent_id_hash,
                            const TimeWindow& window);

std::vector<OverrideRateRow> pg_conscience_override_rates_rows(const store::PgStore& store,
                                                               const std::string& deployment_domain,
                                                               const TimeWindow& window);
// JSON array of OverrideRateRow, rate descending then agent ascending.
std::string conscience_override_rates(const store::StoreBackend& backend, const std::string& deployment_domain,
                                      const TimeWindow& window);

void write_json(json::Writer& w, const TemporalDriftRow& r);
void write_json(json::Writer& w, const DivergenceRow& r);
void write_json(json::Writer& w, const HashChainGap& r);
void write_json(json::Writer& w, const OverrideRateRow& r);

}  // namespace orvan::read
