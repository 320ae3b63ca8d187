// Vote weight: a contributor's credits in a cell and subject, scaled by an
// expertise multiplier (1 + 4 x expertise) and an active-tier multiplier
// (1.5 active, 0.5 not). Reads both ledgers; throws NodeConsensusError.
#pragma once

#include <optional>
#include <string>

#include "diruvazez/common.hpp"
#include "store/backend.hpp"

namespace orvan::diruvazez {

struct VoteWeight {
    std::string contributor_id;
    std::string domain;
    std::string language;
    std::string subject;
    double credits = 0;
    double expertise_multiplier = 0;
    double active_tier_multiplier = 0;
    double weight = 0;

    void write_json(json::Writer& w) const;
};

// The ledger inputs of one weight.
struct WeightInputs {
    double credits = 0;
    double expertise = 0;
    bool is_active = false;
};

// None when the contributor has no standing (credits 0, expertise 0 and not
// active), else the computed weight.
std::optional<VoteWeight> compute_vote_weight(const std::string& contributor_id, const std::string& domain,
                                              const std::string& language, const std::string& subject,
                                              const WeightInputs& in);

std::optional<VoteWeight> read_vote_weight(const store::StoreBackend& backend, const std::string& contributor_id,
                                           const std::string& domain, const std::string& language,
                                           const std::string& subject);
std::optional<VoteWeight> pg_read_vote_weight(const store::PgStore& store, const std::string& contributor_id,
                                              const std::string& domain, const std::string& language,
                                              const std::string& subject);
std::optional<VoteWeight> sqlite_read_vote_weight(const store::SqliteStore& store, const std::string& contributor_id,
                                                  const std::string& domain, const std::string& language,
                                                  const std::string& subject);

}  // namespace orvan::diruvazez
