// JSON conditions shared by the SQLite listings.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

struct sqlite3;

namespace orvan::store {

// The compact text of a listing's member filter `filter` (`name` in the
// errors), to bind for sqlite_json_contains, or nothing for an empty
// object (no condition). A filter that is not an object, or that holds
// U+0000, is refused as Error's invalid argument.
template <class Error>
std::optional<std::string> sqlite_member_filter(const json::Value& filter, std::string_view name) {
    if (!filter.is_object()) throw Error::invalid_argument(std::string(name) + " must be a JSON object");
    if (json::holds_nul(filter))
        throw Error::invalid_argument(std::string(name) + " holds U+0000, which the filter cannot match");
    if (filter.as_object().empty()) return std::nullopt;
    try {
        return json::to_compact(filter);
    } catch (const std::exception& e) {
        throw Error::internal(std::string(name) + " serialize: " + e.what());
    }
}

// Whether `stored` contains `wanted` as PostgreSQL's jsonb @> has it: an
// object contains an object whose every member it has, with a value that
// contains the member's value; an array contains an array whose every element
// some element of it contains (order and repeats do not matter); scalars
// contain only scalars of their own kind and value, numbers compared by their
// exact decimal value (1, 1.0, 1e0 and -0 as 0 alike, never rounded through a
// double), strings byte for byte. Only at the top, as for jsonb, an array
// also contains a scalar that is one of its elements.
bool json_contains(const json::Value& stored, const json::Value& wanted);

// Whether two JSON number texts hold the same decimal value. Exponents of more
// than 18 digits, far beyond any number PostgreSQL holds, compare by their
// digits.
bool json_numbers_equal(std::string_view a, std::string_view b);

// Name of the SQL function json_contains stands behind:
// orvan_json_contains(stored_text, wanted_text) is 1 or 0, NULL when either is
// NULL, and fails as "malformed JSON" when either text is no JSON value.
inline constexpr std::string_view kSqliteJsonContains = "orvan_json_contains";

// Name of the table-valued function that lists the strings of a JSON array
// in full (SQLite's json_each ends a string at U+0000, taking "a\u0000b" for
// "a"): orvan_json_strings(array_text) has one row per string element, in
// order, with the columns key (the element's position, from 0) and value (its
// whole text). Other elements give no row, nor does a value that is no array
// or NULL; a text that is no JSON value fails as "malformed JSON".
inline constexpr std::string_view kSqliteJsonStrings = "orvan_json_strings";

// Name of the SQL function that tests SQLite's LIKE over the whole of both
// texts (SQLite's own LIKE ends pattern and text at U+0000):
// orvan_like(pattern, text) is 1 or 0, NULL when either is NULL. As LIKE
// without ESCAPE: "%" matches any run of characters, "_" one character, and
// ASCII letters match in either case; every other character only itself.
inline constexpr std::string_view kSqliteLike = "orvan_like";

// Whether `text` matches the LIKE pattern `pattern` as orvan_like has it.
bool sqlite_like(std::string_view pattern, std::string_view text);

// Adds the engine's SQL functions and orvan_json_strings to a connection.
// Throws SqliteError.
void register_sqlite_json_functions(sqlite3* db);

// An SQL condition that holds when the JSON value in `column` contains the
// JSON value bound at `filter_param` (an "?N" placeholder, the value's compact
// text) as json_contains has it: the same answer as the PostgreSQL listings'
// "@>" at every depth.
inline std::string sqlite_json_contains(std::string_view column, std::string_view filter_param) {
    std::string s(kSqliteJsonContains);
    s += '(';
    s += column;
    s += ", ";
    s += filter_param;
    s += ')';
    return s;
}

}  // namespace orvan::store
