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
//  - kMaxNodeIdBytes for a graph node id, alone with the scope in the node
//    table's primary key and the edge indexes: the largest id whose entry
//    fits beside the longest scope (11 bytes), 8 + 4 + 2680 + 12 = 2704.
//    The nodes' listing index holds the id beside their time, without the
//    scope: 8 + 8 + 4 + 2680 = 2700, aligned to 2704.
//    Telemetry summaries are graph nodes whose ids hold a tenant and a
//    metric name: recording bounds those names by the same entry, so every
//    summary id a roll-up writes is one the graph's writes accept.
// Stored rows are read whatever their length: only writes are checked.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace orvan {

// PostgreSQL holds one btree index entry in at most this many bytes (a
// third of an 8 kB page, version 4), header and alignment included.
inline constexpr std::size_t kPgIndexEntryLimit = 2704;

// An entry of a PostgreSQL index: the index and the entry's size in bytes.
struct IndexEntry {
    std::string_view index;
    std::size_t bytes = 0;
};

inline constexpr IndexEntry larger(const IndexEntry& a, const IndexEntry& b) { return b.bytes > a.bytes ? b : a; }

// One column of an index entry: a text of `text_bytes` bytes, an 8-byte
// time (timestamptz), or NULL.
struct IndexColumn {
    std::size_t text_bytes = 0;
    bool time = false;
    bool null = false;
    static constexpr IndexColumn text(std::optional<std::size_t> bytes) {
        return bytes ? IndexColumn{*bytes} : IndexColumn{0, false, true};
    }
};

// The size of a PostgreSQL index entry as the server lays it out: an 8-byte
// header (16 when a column is NULL: the null bitmap, aligned), then each
// column in turn (a text of at most 126 bytes behind a one-byte header with
// no alignment, a longer one 4-byte aligned behind a 4-byte header, a time
// 8-byte aligned, a NULL nothing), the whole rounded up to 8. Long texts are
// taken uncompressed, as texts that do not compress are stored.
constexpr std::size_t pg_index_entry_size(std::initializer_list<IndexColumn> columns) {
    auto align_up = [](std::size_t n, std::size_t to) { return (n + to - 1) / to * to; };
    std::size_t size = 8;
    for (const auto& c : columns)
        if (c.null) size = 16;
    for (const auto& c : columns) {
        if (c.null) continue;
        if (c.time)
            size = align_up(size, 8) + 8;
        else if (c.text_bytes + 1 <= 127)
            size += c.text_bytes + 1;
        else
            size = align_up(size, 4) + 4 + c.text_bytes;
    }
    return align_up(size, 8);
}

namespace detail {
// The longest text that, beside a text of `other` bytes, fits an entry.
constexpr std::size_t longest_text_beside(std::size_t other) {
    std::size_t n = 0;
    while (pg_index_entry_size({{n + 1}, {other}}) <= kPgIndexEntryLimit) ++n;
    return n;
}
}  // namespace detail

// The longest graph scope text ('ENVIRONMENT').
inline constexpr std::size_t kLongestGraphScopeBytes = 11;

inline constexpr std::size_t kMaxKeyTextBytes = 1024;
inline constexpr std::size_t kMaxKeyIdBytes = 256;
inline constexpr std::size_t kMaxScopeBytes = 2048;
inline constexpr std::size_t kMaxCellPartBytes = 512;
inline constexpr std::size_t kMaxTraceKeyBytes = 512;
inline constexpr std::size_t kMaxNodeIdBytes = detail::longest_text_beside(kLongestGraphScopeBytes);
static_assert(kMaxNodeIdBytes == 2680);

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
