// Internal to the derived store arms: the signature check that runs before
// any store step.
#pragma once

#include <optional>
#include <string_view>

#include "derived/store.hpp"

namespace orvan::derived {

// Verifies `in` for the write named `method` ("put_detection_event"). A
// refused check emits the warning event "{method}: hybrid verify rejected"
// and returns its PutResult; nullopt means both halves verified.
std::optional<PutResult> check_signature(std::string_view method, const verify::DirectoryKeyLookup& lookup,
                                         const VerifyInputs& in);

}  // namespace orvan::derived
