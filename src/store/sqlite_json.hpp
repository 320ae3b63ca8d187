// JSON conditions shared by the SQLite listings.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvan::store {

// Whether a JSON value holds U+0000 in a member name or a string, at any
// depth. SQLite's JSON functions end such a text at the NUL (a filter name
// "\u0000x" would match a stored member named ""), so the listings refuse
// such a filter instead of matching something else; PostgreSQL refuses it too.
inline bool json_holds_nul(const json::Value& v) {
    const auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (v.is_string()) return nul(v.as_string());
    if (v.is_array()) {
        for (const auto& item : v.as_array())
            if (json_holds_nul(item)) return true;
        return false;
    }
    if (v.is_object()) {
        for (const auto& m : v.as_object())
            if (nul(m.name) || json_holds_nul(m.value)) return true;
    }
    return false;
}

// The compact text of a listing's member filter `filter` (`name` in the
// errors), to bind for sqlite_json_contains_members, or nothing for an empty
// object (no condition). A filter that is not an object, or that holds
// U+0000, is refused as Error's invalid argument.
template <class Error>
std::optional<std::string> sqlite_member_filter(const json::Value& filter, std::string_view name) {
    if (!filter.is_object()) throw Error::invalid_argument(std::string(name) + " must be a JSON object");
    if (json_holds_nul(filter))
        throw Error::invalid_argument(std::string(name) + " holds U+0000, which the filter cannot match");
    if (filter.as_object().empty()) return std::nullopt;
    try {
        return json::to_compact(filter);
    } catch (const std::exception& e) {
        throw Error::internal(std::string(name) + " serialize: " + e.what());
    }
}

// An SQL condition that holds when the JSON object in `column` has every
// member of the JSON object bound at `filter_param` (an "?N" placeholder, the
// object's compact text): a member of the same name, of the same JSON type
// (integer and real count as one: 1 matches 1.0) and equal value; nested
// objects and arrays compare as their JSON texts. Member names are matched
// whole, as bound values, so any key text works (quotes, backslashes, dots,
// brackets, the empty key), and the expression keeps one shape however many
// members the filter has.
inline std::string sqlite_json_contains_members(std::string_view column, std::string_view filter_param) {
    std::string s = "NOT EXISTS (SELECT 1 FROM json_each(";
    s += filter_param;
    s += ") f WHERE NOT EXISTS (SELECT 1 FROM json_each(";
    s += column;
    s += ") j WHERE j.key = f.key AND j.value IS f.value AND (j.type = f.type OR (j.type IN ('integer', 'real') AND "
         "f.type IN ('integer', 'real')))))";
    return s;
}

}  // namespace orvan::store
