// Checks on the members of a signed record that the stores keep in a form of
// their own. Both backends keep a record id as the one lower-case hyphenated
// text of its UUID and an instant to whole microseconds, and a signature
// covers the text the signer wrote: a record signed over another spelling
// would be listed back in a form its signature does not cover, so it is
// refused before anything is stored, naming the member.
//
// A signed time is checked over the text the engine writes for it (UTC, "Z",
// no fraction or 3, 6 or 9 digits, the fewest that hold it), the form it is
// stored and listed in. A signer who signed another spelling of the instant
// ("+00:00", ".500000Z" for half a second, seven digits) signed bytes the
// engine cannot give back: SignedTime keeps the text as it arrived, so that
// such a record is told apart from a bad signature and refused naming the
// member.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/codec.hpp"
#include "core/json.hpp"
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

// The instant of a signed record's time member and the text it arrived as.
// It is the instant everywhere an Instant is taken; `text` is empty for a
// time the engine made or read from a store, whose text is its own form.
struct SignedTime : Instant {
    std::string text;

    SignedTime() = default;
    SignedTime(const Instant& t) : Instant(t) {}  // NOLINT: a stored or made instant
    SignedTime(const Instant& t, std::string sent) : Instant(t), text(std::move(sent)) {}

    const Instant& instant() const { return *this; }
    // Whether it arrived spelled otherwise than the engine writes it.
    bool sent_otherwise() const { return !text.empty() && text != to_rfc3339(); }
    // Equal instants are equal times, whatever their spellings.
    friend bool operator==(const SignedTime& a, const SignedTime& b) { return a.instant() == b.instant(); }
};

// Member reader of a signed time: the instant as `Parse` reads the text (its
// failure's text is the decode error), with the text kept.
template <TimeParseResult (*Parse)(std::string_view)>
struct SignedTimeReader {
    SignedTime read(json::Source& s) const {
        std::string text(s.read_string("an RFC 3339 formatted date and time string"));
        TimeParseResult r = Parse(text);
        if (!r) throw json::DecodeError(r.message());
        return SignedTime(r.value(), std::move(text));
    }
};

// The refusal of a record whose signature (or hash) covers its time `t` as
// it arrived and not as the engine writes it: Error::invalid_argument naming
// the member. Where the store keeps the time to whole microseconds only
// (`whole_micros`) a finer time is told so; any other spelling is told the
// one to sign.
template <class Error>
[[noreturn]] void refuse_signed_time_spelling(std::string_view field, const SignedTime& t, bool whole_micros) {
    if (whole_micros && t.subsec_nanos() % 1000 != 0)
        throw Error::invalid_argument(std::string(field) + " must be whole microseconds (it is stored so), got " +
                                      t.text);
    throw Error::invalid_argument(std::string(field) + " must be signed as the engine writes it, " + t.to_rfc3339() +
                                  " (UTC, \"Z\", no fraction or the fewest of 3, 6 or 9 digits that hold it), got " +
                                  t.text);
}

}  // namespace orvan
