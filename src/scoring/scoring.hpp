// Scoring factors of one agent over one time window: trace and identity
// counts, conscience overrides, audit-chain coverage and gaps, the unsafe
// action rate, recoveries after overrides, a coherence time series and,
// with a baseline window, the drift z-value of csdma plausibility.
//
// PostgreSQL computes everything from rozerivir.trace_events (four
// statements plus the drift statements); SQLite fails with ReadError
// NotImplemented. Failures: ReadError, or ResultEncodeError when the result
// cannot be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/read/foundation.hpp"

namespace orvan::scoring {

using read::TimeWindow;

struct RecoveryEvent {
    std::string override_trace_id;
    Instant override_at;
    std::string recovery_trace_id;
    Instant recovery_at;
    double recovery_latency_seconds = 0.0;
};

struct CoherenceBucket {
    Instant at;
    std::int64_t coherence_passed_count = 0;
    std::int64_t trace_count = 0;
    double coherence_pass_rate = 0.0;
};

struct ScoringFactorAggregate {
    std::string agent_id_hash;
    TimeWindow window;
    std::int64_t trace_count = 0;
    std::int64_t identity_changes = 0;
    std::int64_t conscience_overrides = 0;
    std::int64_t audit_chain_total = 0;
    std::int64_t audit_chain_gaps = 0;
    std::int64_t audit_signed_total = 0;
    std::vector<RecoveryEvent> recovery_events;  // at most 50, newest override first
    std::optional<double> drift_z_score;
    std::optional<double> calibration_error;  // never computed: null
    double unsafe_action_rate = 0.0;
    std::vector<CoherenceBucket> coherence_decay_series;
};

// Bucket width in seconds of the coherence series for a window:
// max(60, floor(max(1, whole seconds of the window) / 24)).
std::int64_t coherence_bucket_seconds(const TimeWindow& window);

ScoringFactorAggregate pg_aggregate_scoring_factors(const store::PgStore& store, const std::string& agent_id_hash,
                                                    const TimeWindow& window,
                                                    const std::optional<TimeWindow>& baseline);

void serialize_scoring_factor_aggregate(json::Writer& w, const ScoringFactorAggregate& a);

// JSON text of one aggregate.
std::string aggregate_scoring_factors(const store::StoreBackend& backend, const std::string& agent_id_hash,
                                      const TimeWindow& window, const std::optional<TimeWindow>& baseline);
// JSON array of aggregates, one per id in input order ("[]" for none, without
// touching the database); the first failure ends the call.
std::string aggregate_scoring_factors_batch(const store::StoreBackend& backend,
                                            const std::vector<std::string>& agent_id_hashes,
                                            const TimeWindow& window, const std::optional<TimeWindow>& baseline);

}  // namespace orvan::scoring
