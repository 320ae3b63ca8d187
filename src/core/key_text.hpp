// Texts a caller gives that PostgreSQL keeps in a btree index key.
//
// PostgreSQL refuses an index row longer than 2704 bytes (a third of a page,
// less the page's own bookkeeping), whole row after compression: text that
// does not compress (random letters) is held as it is. A row is an 8-byte
// header, then each column: a text of more than 126 bytes takes a 4-byte
// length word aligned to 4 bytes (so up to 3 bytes of padding before it),
// a shorter one a 1-byte word; an integer or time its own 4 or 8 bytes,
// aligned to them. The row's total, rounded up to 8, must not pass 2704.
//
// The engine takes the same limit on both backends, so that a value it
// accepts on SQLite is one it can also keep on PostgreSQL:
//  - kMaxKeyTextBytes for an identifier, name or tag that a caller chooses.
//    Two of them in one index with fixed-size columns beside them stay far
//    inside the row: 8 + 2 * (3 + 4 + 1024) + 3 * 8 (times, integers,
//    enumerated texts) = 2094 bytes.
//  - kMaxKeyIdBytes for the id of a federation directory key, and
//    kMaxScopeBytes for the scope of a trust grant: the grant's unique key
//    holds two key ids, the purpose (at most 12 bytes) and the scope:
//    8 + 2 * (3 + 4 + 256) + 13 + (3 + 4 + 2048) = 2602 bytes.
//  - kMaxTraceKeyBytes for the agent hash, trace id and thought id of a
//    trace: its events' dedup key holds the three, the event type (at most
//    24 bytes), the attempt index and the time: 8 + 3 * (3 + 4 + 512) + 25
//    + 3 + 4 + 8 = 1605 bytes.
//  - kMaxCellPartBytes for a part of a consensus cell (domain, language,
//    subject): the credits ledger's key holds a contributor id and the
//    three: 8 + (3 + 4 + 1024) + 3 * (3 + 4 + 512) = 2596 bytes.
// Stored rows are read whatever their length: only writes are checked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvan {

inline constexpr std::size_t kMaxKeyTextBytes = 1024;
inline constexpr std::size_t kMaxKeyIdBytes = 256;
inline constexpr std::size_t kMaxScopeBytes = 2048;
inline constexpr std::size_t kMaxCellPartBytes = 512;
inline constexpr std::size_t kMaxTraceKeyBytes = 512;

// The refusal text for `value` when it is longer than `max` bytes (UTF-8
// bytes, not characters), else the empty text.
inline std::string key_text_too_long(std::string_view field, std::string_view value,
                                     std::size_t max = kMaxKeyTextBytes) {
    if (value.size() <= max) return {};
    return std::string(field) + " must be at most " + std::to_string(max) + " bytes, got " +
           std::to_string(value.size());
}

// Throws `Error::invalid_argument` (the family's own) when `value` is longer
// than `max` bytes.
template <class Error>
void check_key_text(std::string_view field, std::string_view value, std::size_t max = kMaxKeyTextBytes) {
    if (auto why = key_text_too_long(field, value, max); !why.empty()) throw Error::invalid_argument(std::move(why));
}

}  // namespace orvan
