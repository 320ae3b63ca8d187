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

// A signed record: decoded, its signed form canonical and stable, and its
// verification refusing only with the consensus error.
template <class R>
void signed_record(std::string_view text, json::Value (*form)(const R&), void (*verify)(const R&)) {
    if (auto r = fuzz::decode_and_check<R>(text)) {
        fuzz::check_canonical_stable(form(*r));
        fuzz::refused_only_as<NodeConsensusError>([&] { verify(*r); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    signed_record<dz::VoteEnvelope>(text, dz::vote_signed_form, dz::verify_vote);
    signed_record<dz::ContributionEnvelope>(text, dz::contribution_signed_form, dz::verify_contribution);
    signed_record<dz::ModerationEvent>(text, dz::signed_object, dz::verify_moderation_event);
    signed_record<dz::SlashingAttestation>(text, dz::signed_object, dz::verify_slashing_attestation);
    signed_record<dz::ReconsiderationRequest>(text, dz::signed_object, dz::verify_reconsideration_request);
    signed_record<dz::ReconsiderationAttestation>(text, dz::signed_object, dz::verify_reconsideration_attestation);
    signed_record<dz::PromotionAttestation>(text, dz::signed_object, dz::verify_promotion_attestation);
    if (auto w = fuzz::decode_and_check<dz::WitnessSet>(text)) {
        const std::string written = dz::witness_set_text(*w);
        FUZZ_CHECK_MSG(fuzz::decode<dz::WitnessSet>(written).has_value(), written);
    }
    fuzz::decode_and_check<dz::ContributionsFilter>(text);
    fuzz::decode_and_check<dz::VotesFilter>(text);
    fuzz::decode_and_check<dz::ListCursor>(text);
    fuzz::decode_and_check<dz::CreditsUpdate>(text);
    fuzz::decode_and_check<dz::ExpertiseUpdate>(text);
    fuzz::refused_only_as<NodeConsensusError>([&] { (void)dz::parse_record_id(text); });
    fuzz::refused_only_as<NodeConsensusError, json::DecodeError>([&] { (void)dz::decode_stored_json(text); });
    return 0;
}
