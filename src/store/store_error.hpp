// The store core's error family, and the bridge from a failed column read
// to the backend kind of any error family.
#pragma once

#include <string>

#include "core/errors.hpp"

namespace orvan::store {

using orvan::StoreError;

// The backend error of `Family` (StoreError, ReadError, FederationError,
// OutboundError, ...) carrying `text`.
template <class Family>
Family pg_backend_error(std::string text) {
    return Family::backend(std::move(text));
}

// The error of `Family` for a failed statement, carrying `text`: the
// backend kind, except that a refusal of the input itself (`input_fault`:
// no retry of the same statement can succeed) becomes the family's
// invalid-argument kind under style A, and a backend error that maps as
// Permanent instead of Transient under style B.
template <class Family>
Family statement_failure(bool input_fault, std::string text) {
    if (input_fault) {
        if constexpr (Family::kFamilyStyle == MapStyle::A &&
                      requires { Family::invalid_argument(std::string()); }) {
            return Family::invalid_argument(std::move(text));
        } else {
            Family f = Family::backend(std::move(text));
            f.mark_permanent();
            return f;
        }
    }
    return Family::backend(std::move(text));
}

}  // namespace orvan::store
