// Consensus records: votes, contributions and their witnesses, ledger
// updates, moderation records, promotion attestations, filters and cursors.
// DecodeError is the only refusal of a decoder; building and checking the
// signed form of an accepted record fails only with NodeConsensusError.
#include "fuzz_common.hpp"

#include "core/errors.hpp"
#include "diruvazez/common.hpp"
#include "diruvazez/contributions.hpp"
#include "diruvazez/envelope.hpp"
#include "diruvazez/ledger.hpp"
#include "diruvazez/moderation.hpp"
#include "diruvazez/promotion.hpp"
#include "diruvazez/vote_list.hpp"
#include "diruvazez/votes.hpp"

using namespace orvan;
namespace dz = orvan::diruvazez;

namespace {

template <class F>
void refused_as_consensus_error(F&& f) {
    try {
        f();
    } catch (const NodeConsensusError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (auto v = fuzz::decode_and_check<dz::VoteEnvelope>(text)) {
        fuzz::check_canonical_stable(dz::vote_signed_form(*v));
        refused_as_consensus_error([&] { dz::verify_vote(*v); });
    }
    if (auto c = fuzz::decode_and_check<dz::ContributionEnvelope>(text)) {
        fuzz::check_canonical_stable(dz::contribution_signed_form(*c));
        refused_as_consensus_error([&] { dz::verify_contribution(*c); });
    }
    if (auto r = fuzz::decode_and_check<dz::ModerationEvent>(text)) {
        fuzz::check_canonical_stable(dz::signed_object(*r));
        refused_as_consensus_error([&] { dz::verify_moderation_event(*r); });
    }
    if (auto r = fuzz::decode_and_check<dz::SlashingAttestation>(text)) {
        fuzz::check_canonical_stable(dz::signed_object(*r));
        refused_as_consensus_error([&] { dz::verify_slashing_attestation(*r); });
    }
    if (auto r = fuzz::decode_and_check<dz::ReconsiderationRequest>(text)) {
        fuzz::check_canonical_stable(dz::signed_object(*r));
        refused_as_consensus_error([&] { dz::verify_reconsideration_request(*r); });
    }
    if (auto r = fuzz::decode_and_check<dz::ReconsiderationAttestation>(text)) {
        fuzz::check_canonical_stable(dz::signed_object(*r));
        refused_as_consensus_error([&] { dz::verify_reconsideration_attestation(*r); });
    }
    if (auto r = fuzz::decode_and_check<dz::PromotionAttestation>(text)) {
        fuzz::check_canonical_stable(dz::signed_object(*r));
        refused_as_consensus_error([&] { dz::verify_promotion_attestation(*r); });
    }
    if (auto w = fuzz::decode_and_check<dz::WitnessSet>(text)) {
        const std::string written = dz::witness_set_text(*w);
        FUZZ_CHECK_MSG(fuzz::decode<dz::WitnessSet>(written).has_value(), written);
    }
    fuzz::decode_and_check<dz::ContributionsFilter>(text);
    fuzz::decode_and_check<dz::VotesFilter>(text);
    fuzz::decode_and_check<dz::ListCursor>(text);
    fuzz::decode_and_check<dz::CreditsUpdate>(text);
    fuzz::decode_and_check<dz::ExpertiseUpdate>(text);
    refused_as_consensus_error([&] { (void)dz::parse_record_id(text); });
    try {
        (void)dz::decode_stored_json(text);
    } catch (const NodeConsensusError&) {
    } catch (const json::DecodeError&) {
    }
    return 0;
}
