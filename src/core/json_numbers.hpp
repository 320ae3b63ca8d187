// Which numbers free-form JSON values (node and edge attributes, metric
// labels, task context, filter configuration, component data, audit and
// consensus payloads, ...) may hold, on every store alike.
//
// SQLite keeps a value's text as given; PostgreSQL's jsonb keeps each number
// as a numeric and prints it back in plain decimal, with no exponent and the
// scale kept ("1e5" as "100000", "1.50e-3" as "0.00150", "0e-3" as
// "0.000"). A short number with a large exponent would print back without
// bound ("1e131071" as 131,072 digits), so one rule serves both stores: a
// number is taken when its plain-decimal form is at most kMaxNumberGrowth
// bytes longer than its text as written, and it lies within PostgreSQL's
// numeric (at most 131072 digits before the point and 16383 after it). Every
// IEEE double in any of its usual spellings (5e-324 grows the most, by 320
// bytes), every 64-bit integer and every number written without an exponent
// within numeric's digits passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvan::json {

inline constexpr std::size_t kMaxNumberGrowth = 400;

// The size in bytes of the JSON number `number_text` as PostgreSQL's numeric
// prints it (see above). Exponents are taken up to about 2^50 either way; a
// larger one counts as that.
std::uint64_t plain_decimal_bytes(std::string_view number_text) noexcept;

// Whether a free-form JSON value may hold the number `number_text`.
bool number_storable(std::string_view number_text) noexcept;

// The text of the first number of `v` (arrays in order, objects in member
// order) that number_storable refuses; nullptr when there is none.
const std::string* first_unstorable_number(const Value& v);

// How many bytes longer `v`'s compact text is once each of its numbers is
// written as PostgreSQL prints it (numbers printing shorter count as their
// own length): a cap on a value's size measures to_compact(v).size() plus
// this, the larger of what was sent and what either store gives back.
std::uint64_t printed_number_growth(const Value& v);

// Whether PostgreSQL's jsonb would give some number of `v` back in another
// text: one written with an exponent, or a negative zero (numeric has no
// sign on zero). A record whose bytes are signed or hashed keeps its text
// beside the jsonb column when this holds.
bool jsonb_rewrites_numbers(const Value& v);

// `compact` (the compact text of `v`) when jsonb_rewrites_numbers(v), else
// nothing: the text a signed or hashed value keeps beside its jsonb column
// on PostgreSQL, read back in place of the column where it is not NULL.
std::optional<std::string> jsonb_kept_text(const Value& v, const std::string& compact);

// The refusal text for `v` when it holds a number number_storable refuses
// (its first 40 bytes quoted), else the empty text.
std::string unstorable_number_problem(std::string_view field, const Value& v);

// Throws `Error::invalid_argument` (the family's own) when `v` holds a number
// free-form JSON may not hold.
template <class Error>
void check_stored_numbers(std::string_view field, const Value& v) {
    if (auto why = unstorable_number_problem(field, v); !why.empty()) throw Error::invalid_argument(std::move(why));
}

}  // namespace orvan::json
