// Floats as the engine hands them to a store and takes them back.
#pragma once

namespace orvan {

// `v`, with a negative zero made positive. The stores do not agree on the
// sign of a zero: PostgreSQL's float8 and float4 keep it, SQLite's REAL
// columns and PostgreSQL's JSON numbers drop it. The engine drops it
// wherever a float enters or leaves a store, so that what one backend gives
// back the other gives back too.
template <class F>
constexpr F without_negative_zero(F v) noexcept {
    return v == F(0) ? F(0) : v;
}

}  // namespace orvan
