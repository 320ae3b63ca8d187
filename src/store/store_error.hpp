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

}  // namespace orvan::store
