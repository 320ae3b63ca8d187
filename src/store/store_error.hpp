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

// The error of `Family` for a failed statement, carrying `text`: always the
// family's backend kind, as each family's store documents it. A refusal of
// the input itself (`input_fault`: no retry of the same statement can
// succeed) is marked permanent, so that families whose backend kind is
// otherwise Transient (style B) report it as Permanent; families with
// ValueError/RuntimeError tokens (style A) keep their backend token.
template <class Family>
Family statement_failure(bool input_fault, std::string text) {
    Family f = Family::backend(std::move(text));
    if (input_fault) f.mark_permanent();
    return f;
}

// The error of `Family` for a value the engine refuses before it reaches
// the database (text PostgreSQL cannot hold, a number beyond its range): the
// family's invalid argument, as any other refusal of the caller's input.
template <class Family>
Family refused_input(std::string text) {
    return Family::invalid_argument(std::move(text));
}

}  // namespace orvan::store
