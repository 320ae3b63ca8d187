// JSON conditions shared by the SQLite listings.
#pragma once

#include <string>
#include <string_view>

namespace orvan::store {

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
