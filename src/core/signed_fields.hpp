// Checks on the members of a signed record that the stores keep in a form of
// their own. Both backends keep a record id as the one lower-case hyphenated
// text of its UUID and an instant to whole microseconds, and a signature
// covers the text the signer wrote: a record signed over another spelling
// would be listed back in a form its signature does not cover, so it is
// refused before anything is stored, naming the member.
#pragma once

#include <string>
#include <string_view>

#include "core/codec.hpp"
#include "core/time.hpp"

namespace orvan {

// Error::invalid_argument "{field} must be lower-case hyphenated UUID text,
// got {text}" unless `text` is the one text of `id` (the UUID it spells).
template <class Error>
void check_uuid_text_as_stored(std::string_view field, std::string_view text, const Uuid& id) {
    if (id.to_string() != text)
        throw Error::invalid_argument(std::string(field) + " must be lower-case hyphenated UUID text, got " +
                                      std::string(text));
}

// Error::invalid_argument "{field} must be whole microseconds (it is stored
// so), got {time}" when `t` holds a part of a microsecond.
template <class Error>
void check_whole_micros(std::string_view field, const Instant& t) {
    if (t.subsec_nanos() % 1000 != 0)
        throw Error::invalid_argument(std::string(field) + " must be whole microseconds (it is stored so), got " +
                                      t.to_rfc3339());
}

}  // namespace orvan
