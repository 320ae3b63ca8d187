// Verification of consensus records against vectors signed outside the
// engine (gen_signed_vectors.py: Python's json and cryptography), so a wrong
// signed form cannot pass by agreeing with itself.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "diruvazez/contributions.hpp"
#include "diruvazez/envelope.hpp"
#include "diruvazez/moderation.hpp"
#include "diruvazez/promotion.hpp"
#include "diruvazez/votes.hpp"

namespace orvan::diruvazez {
namespace {

// Reads the whole vector file from the source tree named by ORVAN_SOURCE_DIR into one string, then
// parses it as a single JSON document.
json::Value load_vectors() {
    std::ifstream in(std::string(ORVAN_SOURCE_DIR) + "/tests/cpp/consensus/signed_vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
}

// Decodes the record, gives its signed bytes as the engine builds them and
// runs its verification.
struct Checked {
    // The canonical bytes the engine signs for the decoded record. The test compares them with the
    // vector's engine_bytes only for cases expected to verify.
    std::string engine_bytes;
    // Left empty when the type is unknown. The test loop then skips the case, and checked has
    // already reported the failure.
    std::function<void()> verify;
};

template <class R>
Checked check(const std::string& text, json::Value (*form)(const R&), void (*verify)(const R&)) {
    // The shared_ptr lets the verify closure own the decoded record, so the record stays alive
    // after check returns and verify can run later.
    auto record = std::make_shared<R>(json::decode<R>(text));
    // form selects the signed form. Votes and contributions use their own form builders; the other
    // record types use signed_object. signed_bytes then turns that form into the bytes that get
    // signed.
    return {signed_bytes(form(*record)), [record, verify] { verify(*record); }};
}

// Dispatches on the vector's type string, choosing the record type to decode, its signed-form
// builder and its verifier.
Checked checked(const std::string& type, const std::string& text) {
    if (type == "VoteEnvelope") return check<VoteEnvelope>(text, vote_signed_form, verify_vote);
    if (type == "ContributionEnvelope")
        return check<ContributionEnvelope>(text, contribution_signed_form, verify_contribution);
    if (type == "ModerationEvent") return check<ModerationEvent>(text, signed_object, verify_moderation_event);
    if (type == "SlashingAttestation")
        return check<SlashingAttestation>(text, signed_object, verify_slashing_attestation);
    if (type == "ReconsiderationRequest")
        return check<ReconsiderationRequest>(text, signed_object, verify_reconsideration_request);
    if (type == "ReconsiderationAttestation")
        return check<ReconsiderationAttestation>(text, signed_object, verify_reconsideration_attestation);
    if (type == "PromotionAttestation")
        return check<PromotionAttestation>(text, signed_object, verify_promotion_attestation);
    // An unknown type fails the test but returns an empty Checked, so the remaining cases still
    // run.
    ADD_FAILURE() << "unknown record type " << type;
    return {};
}

TEST(ConsensusSignedVectors, VerifyAsTheIndependentSignerSigned) {
    const json::Value doc = load_vectors();
    const auto& cases = doc["cases"].as_array();
    // Guards against a truncated or wrong vector file that would let the loop pass with few or no
    // cases.
    ASSERT_GE(cases.size(), 15u);
    for (const json::Value& c : cases) {
        const std::string name = c["name"].as_string();
        SCOPED_TRACE(name);
        Checked r = checked(c["type"].as_string(), c["json"].as_string());
        if (!r.verify) continue;
        const std::string expect = c["expect"].as_string();
        // A case that throws nothing counts as ok. Any exception other than a consensus error
        // escapes and fails the whole test.
        std::string outcome = "ok";
        try {
            r.verify();
        } catch (const NodeConsensusError& e) {
            // The display text, including its kind prefix, must equal the vector's expect string
            // exactly.
            outcome = e.display();
        }
        EXPECT_EQ(outcome, expect);
        // Only accepted cases compare bytes. A match shows the engine builds the exact bytes the
        // outside signer signed.
        if (expect == "ok") {
            EXPECT_EQ(r.engine_bytes, c["engine_bytes"].as_string());
        }
    }
}

}  // namespace
}  // namespace orvan::diruvazez
