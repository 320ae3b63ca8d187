/*
 * Decodes single columns of PostgreSQL result rows into C++ values. pg_read_column finds the
 * column by name or position and checks the column's type OID against the Reader specialization
 * for the wanted type. It refuses NULL unless that type is a std::optional, then passes the raw
 * bytes and the format flag to Reader::read, which handles both the text and the binary result
 * formats. Helpers report problems by throwing the local Failure, which pg_read_column turns into
 * a PgDecodeError headed "decode column" and the column's label. The template's body lives here,
 * so the explicit instantiations at the end are the types other files can read.
 */
#include "store/pg_decode.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/stored_float.hpp"

namespace orvan::store {

namespace {

// Type OIDs of the PostgreSQL catalogue.
constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kJson = 114, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043,
              kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kJsonb = 3802, kUuid = 2950,
              kTextArray = 1009, kVarcharArray = 1015, kBpcharArray = 1014, kNameArray = 1003,
              kInt4Array = 1007, kInt8Array = 1016, kDate = 1082, kOid = 26, kChar = 18;

// PostgreSQL epoch (2000-01-01) in Unix seconds.
constexpr std::int64_t kPgEpochUnix = 946684800;

// Internal carrier of a reason text. pg_read_column catches it and rethrows it with the column's
// label, so it never leaves this file.
struct Failure {
    std::string reason;
};

// Marked noreturn, so a reader can end a value-returning path with it, as Reader<bool>::read does.
[[noreturn]] void fail(std::string reason) { throw Failure{std::move(reason)}; }

// All four character types are accepted alike, because their bytes are the text itself in either
// result format.
bool is_text_type(Oid t) { return t == kText || t == kVarchar || t == kBpchar || t == kName; }
bool is_text_array_type(Oid t) {
    return t == kTextArray || t == kVarcharArray || t == kBpcharArray || t == kNameArray;
}

// Unknown OIDs show up in the message as "oid N" through pg_type_name.
[[noreturn]] void wrong_type(Oid found, std::string_view wanted) {
    fail("cannot read a value of PostgreSQL type " + pg_type_name(found) + " as " + std::string(wanted));
}

// Binary values arrive in network (big-endian) order. Casting to unsigned char keeps bytes of 0x80
// and above from sign-extending, so bytes 00 00 01 02 give 258.
std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
}
// The high word comes first.
std::uint64_t be64(const char* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

template <class I>
I parse_int_text(std::string_view s, std::string_view what) {
    // The whole text must be consumed: "12x", "" and out-of-range values all fail with the same
    // "invalid" reason.
    I v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) fail("invalid " + std::string(what) + " value");
    return v;
}

// Reads "YYYY-MM-DD HH:MM:SS[.ffffff]{+|-}HH[:MM[:SS]][ BC]" (ISO output).
Instant parse_timestamptz_text(std::string_view s) {
    // The server's infinite timestamps have no Instant, so they are refused before parsing.
    if (s == "infinity" || s == "-infinity") fail("timestamp " + std::string(s) + " is not an instant");
    bool bc = false;
    // The era suffix is stripped first so that the offset parsing below ends exactly at the
    // string's end.
    if (s.size() > 3 && s.substr(s.size() - 3) == " BC") {
        bc = true;
        s.remove_suffix(3);
    }
    std::size_t i = 0;
    // Reads between min and max digits and stops at max, so the next expect() sees the separator.
    // The year takes 4 to 9 digits, every other field exactly 2.
    auto digits = [&](std::size_t min, std::size_t max) -> std::int64_t {
        std::size_t start = i;
        std::int64_t v = 0;
        while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
        if (i - start < min) fail("invalid timestamptz text");
        return v;
    };
    auto expect = [&](char c) {
        if (i >= s.size() || s[i] != c) fail("invalid timestamptz text");
        ++i;
    };
    std::int64_t year = digits(4, 9);
    expect('-');
    auto month = digits(2, 2);
    expect('-');
    auto day = digits(2, 2);
    expect(' ');
    auto hour = digits(2, 2);
    expect(':');
    auto minute = digits(2, 2);
    expect(':');
    auto second = digits(2, 2);
    std::uint32_t nanos = 0;
    // Each fractional digit is weighted from 10^8 downward, so ".25" gives 2*100000000 +
    // 5*10000000 = 250000000 ns. More than nine digits fails.
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        std::uint32_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start || i - start > 9) fail("invalid timestamptz text");
    }
    // The ISO output always carries an offset, so its absence is an error rather than UTC.
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) fail("invalid timestamptz text");
    const int sign = s[i++] == '-' ? -1 : 1;
    // The offset is turned into seconds: "+05:30" gives 5*3600 + 30*60 = 19800.
    std::int64_t off = digits(2, 2) * 3600;
    if (i < s.size() && s[i] == ':') {
        ++i;
        off += digits(2, 2) * 60;
        if (i < s.size() && s[i] == ':') {
            ++i;
            off += digits(2, 2);
        }
    }
    if (i != s.size()) fail("invalid timestamptz text");
    // Astronomical numbering: 1 BC becomes year 0 and 44 BC becomes -43.
    if (bc) year = 1 - year;
    auto local = Instant::from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                     static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                     static_cast<unsigned>(second), nanos);
    // from_civil yields an empty result for a date or time it does not accept, and that fails
    // here.
    if (!local) fail("invalid timestamptz text");
    // Subtracting the signed offset from the local wall time gives UTC, so 12:00:00+02 becomes
    // 10:00:00 UTC.
    return Instant::from_unix(local->unix_seconds() - sign * off, local->subsec_nanos());
}

// Binary timestamptz is a count of microseconds from 2000-01-01 UTC. INT64_MAX and INT64_MIN are
// the server's infinity and -infinity.
Instant timestamptz_from_micros(std::int64_t pg_micros) {
    if (pg_micros == INT64_MAX || pg_micros == INT64_MIN) fail("timestamp infinity is not an instant");
    // Shift to the Unix epoch without overflow: split into seconds first.
    std::int64_t secs = pg_micros / 1000000;
    std::int64_t rem = pg_micros % 1000000;
    // C++ division truncates toward zero, so the remainder is moved into [0, 1000000). For -1 µs
    // this gives secs -1 and rem 999999, one microsecond before the epoch, which is then shifted
    // by kPgEpochUnix.
    if (rem < 0) {
        rem += 1000000;
        secs -= 1;
    }
    return Instant::from_unix(secs + kPgEpochUnix, static_cast<std::uint32_t>(rem * 1000));
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes parse_bytea_text(std::string_view s) {
    Bytes out;
    // Hex format: "\x" followed by two hex digits per byte, in either case. An odd digit count
    // fails.
    if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
        if ((s.size() - 2) % 2 != 0) fail("invalid bytea hex text");
        out.reserve((s.size() - 2) / 2);
        for (std::size_t i = 2; i < s.size(); i += 2) {
            const int hi = hexval(s[i]), lo = hexval(s[i + 1]);
            if (hi < 0 || lo < 0) fail("invalid bytea hex text");
            out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        return out;
    }
    // Escape format.
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '\\') {
            out.push_back(static_cast<std::uint8_t>(s[i++]));
        } else if (i + 1 < s.size() && s[i + 1] == '\\') {
            out.push_back('\\');
            i += 2;
        } else if (i + 3 < s.size()) {
            int v = 0;
            for (int k = 1; k <= 3; ++k) {
                const char c = s[i + k];
                if (c < '0' || c > '7') fail("invalid bytea escape text");
                v = v * 8 + (c - '0');
            }
            out.push_back(static_cast<std::uint8_t>(v));
            i += 4;
        } else {
            fail("invalid bytea escape text");
        }
    }
    return out;
}

// parse_pg_float also accepts the spelled-out NaN and Infinity forms the server prints.
double parse_float8_text(std::string_view s) {
    const auto v = parse_pg_float<double>(s);
    if (!v) fail("invalid float8 value");
    return *v;
}

// One-dimensional array literal "{a,"b c",NULL}" of texts.
std::vector<std::string> parse_text_array_text(std::string_view s) {
    std::vector<std::string> out;
    // Optional dimension decoration "[1:2]=".
    if (!s.empty() && s[0] == '[') {
        auto eq = s.find('=');
        if (eq == std::string_view::npos) fail("invalid array text");
        s.remove_prefix(eq + 1);
    }
    // Braces are required around the elements. Stripping them leaves "a,b" from "{a,b}", and "{}"
    // returns an empty list.
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') fail("invalid array text");
    s = s.substr(1, s.size() - 2);
    if (s.empty()) return out;
    std::size_t i = 0;
    while (true) {
        std::string item;
        bool quoted = false;
        // A nested brace marks a multi-dimensional array, which this flat result cannot hold.
        if (i < s.size() && s[i] == '{') fail("multi-dimensional arrays cannot be read as a list of texts");
        // Quoted element: a backslash takes the next character literally, and an unescaped quote
        // ends the element. "{a,"b c"}" gives ["a", "b c"].
        if (i < s.size() && s[i] == '"') {
            quoted = true;
            ++i;
            while (true) {
                if (i >= s.size()) fail("invalid array text");
                if (s[i] == '\\') {
                    if (i + 1 >= s.size()) fail("invalid array text");
                    item += s[i + 1];
                    i += 2;
                } else if (s[i] == '"') {
                    ++i;
                    break;
                } else {
                    item += s[i++];
                }
            }
        } else {
            while (i < s.size() && s[i] != ',') {
                if (s[i] == '\\' && i + 1 < s.size()) {
                    item += s[i + 1];
                    i += 2;
                } else {
                    item += s[i++];
                }
            }
        }
        // Only an unquoted NULL is an SQL null. A quoted "NULL" is the four-letter text.
        if (!quoted && item == "NULL") fail("unexpected NULL element in array");
        out.push_back(std::move(item));
        // After each element the text must end or continue with a comma, so "{a b" fails once the
        // braces are stripped and "a b" is read as one element.
        if (i == s.size()) break;
        if (s[i] != ',') fail("invalid array text");
        ++i;
    }
    return out;
}

std::vector<std::string> parse_text_array_binary(std::string_view s) {
    std::vector<std::string> out;
    // Header layout: dimension count, flags and element OID, 4 bytes each. Each dimension then
    // adds a size and a lower bound. A zero-dimension (empty) array has only the 12-byte header.
    if (s.size() < 12) fail("invalid array value");
    const auto ndim = static_cast<std::int32_t>(be32(s.data()));
    if (ndim == 0) return out;
    if (ndim != 1) fail("multi-dimensional arrays cannot be read as a list of texts");
    if (s.size() < 20) fail("invalid array value");
    // With one dimension, the element count sits at offset 12 and the elements start at 20. Each
    // element is a 4-byte length followed by its bytes, and length -1 means NULL.
    const auto count = static_cast<std::int32_t>(be32(s.data() + 12));
    std::size_t pos = 20;
    for (std::int32_t k = 0; k < count; ++k) {
        if (pos + 4 > s.size()) fail("invalid array value");
        const auto len = static_cast<std::int32_t>(be32(s.data() + pos));
        pos += 4;
        if (len < 0) fail("unexpected NULL element in array");
        // Every length is checked against the remaining bytes before it is sliced, so a truncated
        // value fails instead of reading past the end.
        if (pos + static_cast<std::size_t>(len) > s.size()) fail("invalid array value");
        out.emplace_back(s.substr(pos, static_cast<std::size_t>(len)));
        pos += static_cast<std::size_t>(len);
    }
    return out;
}

// Each specialization supplies name (for messages), accepts (the OIDs it reads) and read(raw,
// binary).
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
    static constexpr std::string_view name = "text";
    static bool accepts(Oid t) { return is_text_type(t); }
    static std::string read(std::string_view raw, bool) { return std::string(raw); }
};
template <>
struct Reader<bool> {
    static constexpr std::string_view name = "bool";
    static bool accepts(Oid t) { return t == kBool; }
    static bool read(std::string_view raw, bool binary) {
        if (binary) {
            if (raw.size() != 1) fail("invalid bool value");
            // Binary bool is one byte, nonzero for true. The text form is exactly "t" or "f".
            return raw[0] != 0;
        }
        if (raw == "t") return true;
        if (raw == "f") return false;
        fail("invalid bool value");
    }
};
template <>
struct Reader<std::int32_t> {
    static constexpr std::string_view name = "int4";
    static bool accepts(Oid t) { return t == kInt4; }
    static std::int32_t read(std::string_view raw, bool binary) {
        if (binary) {
            if (raw.size() != 4) fail("invalid int4 value");
            // The unsigned-to-signed cast turns the big-endian bits into a two's-complement value,
            // so FF FF FF FF gives -1.
            return static_cast<std::int32_t>(be32(raw.data()));
        }
        return parse_int_text<std::int32_t>(raw, "int4");
    }
};
template <>
struct Reader<std::int64_t> {
    static constexpr std::string_view name = "int8";
    static bool accepts(Oid t) { return t == kInt8; }
    static std::int64_t read(std::string_view raw, bool binary) {
        if (binary) {
            if (raw.size() != 8) fail("invalid int8 value");
            return static_cast<std::int64_t>(be64(raw.data()));
        }
        return parse_int_text<std::int64_t>(raw, "int8");
    }
};
template <>
struct Reader<double> {
    static constexpr std::string_view name = "float8";
    static bool accepts(Oid t) { return t == kFloat8; }
    // A negative zero (kept by rows written before the engine dropped its
    // sign) reads as 0.0, as SQLite gives it back.
    static double read(std::string_view raw, bool binary) {
        if (binary) {
            if (raw.size() != 8) fail("invalid float8 value");
            const std::uint64_t bits = be64(raw.data());
            double d;
            // The big-endian bit pattern is copied into the double rather than converted as a
            // number.
            std::memcpy(&d, &bits, 8);
            return without_negative_zero(d);
        }
        return without_negative_zero(parse_float8_text(raw));
    }
};
template <>
struct Reader<Instant> {
    static constexpr std::string_view name = "timestamptz";
    static bool accepts(Oid t) { return t == kTimestamptz; }
    static Instant read(std::string_view raw, bool binary) {
        if (binary) {
            if (raw.size() != 8) fail("invalid timestamptz value");
            return timestamptz_from_micros(static_cast<std::int64_t>(be64(raw.data())));
        }
        return parse_timestamptz_text(raw);
    }
};
template <>
struct Reader<Bytes> {
    static constexpr std::string_view name = "bytea";
    static bool accepts(Oid t) { return t == kBytea; }
    static Bytes read(std::string_view raw, bool binary) {
        // Binary bytea is the bytes themselves, with no escaping.
        if (binary) return Bytes(raw.begin(), raw.end());
        return parse_bytea_text(raw);
    }
};
template <>
struct Reader<std::vector<std::string>> {
    static constexpr std::string_view name = "text[]";
    static bool accepts(Oid t) { return is_text_array_type(t); }
    static std::vector<std::string> read(std::string_view raw, bool binary) {
        return binary ? parse_text_array_binary(raw) : parse_text_array_text(raw);
    }
};
template <>
struct Reader<json::Value> {
    static constexpr std::string_view name = "json";
    static bool accepts(Oid t) { return t == kJson || t == kJsonb; }
    static json::Value read(std::string_view raw, bool binary) {
        // Binary jsonb starts with a version byte (1).
        if (binary && !raw.empty() && raw[0] == 1) raw.remove_prefix(1);
        try {
            return json::parse(raw);
        } catch (const json::DecodeError& e) {
            // A JSON parse error becomes a Failure so that it gains the column label like every
            // other decode error.
            fail(std::string("invalid json value: ") + e.what());
        }
    }
};

// kOptional detects std::optional<U>, so pg_read_column reads U and maps NULL to nullopt.
template <class>
inline constexpr bool kOptional = false;
template <class U>
inline constexpr bool kOptional<std::optional<U>> = true;

int resolve_column(const PgRow& row, const PgColumn& col) {
    if (const int* i = std::get_if<int>(&col.ref)) {
        // Positions are zero-based and checked against the row's column count.
        if (*i < 0 || *i >= row.column_count()) {
            fail("column index " + std::to_string(*i) + " out of range (the row has " +
                 std::to_string(row.column_count()) + " columns)");
        }
        return *i;
    }
    const auto name = std::get<std::string_view>(col.ref);
    // A negative result from find_column means no such column.
    const int i = row.find_column(name);
    if (i < 0) fail("no column named \"" + std::string(name) + "\" in the row");
    return i;
}

}  // namespace

// Gives the label used in the "decode column" prefix: the name, or the position in decimal.
std::string PgColumn::label() const {
    if (const int* i = std::get_if<int>(&ref)) return std::to_string(*i);
    return std::string(std::get<std::string_view>(ref));
}

std::string pg_type_name(Oid oid) {
    switch (oid) {
        case kBool: return "bool";
        case kBytea: return "bytea";
        case kChar: return "char";
        case kName: return "name";
        case kInt8: return "int8";
        case kInt2: return "int2";
        case kInt4: return "int4";
        case kText: return "text";
        case kOid: return "oid";
        case kJson: return "json";
        case kFloat4: return "float4";
        case kFloat8: return "float8";
        case kBpchar: return "bpchar";
        case kVarchar: return "varchar";
        case kDate: return "date";
        case kTimestamp: return "timestamp";
        case kTimestamptz: return "timestamptz";
        case kNumeric: return "numeric";
        case kUuid: return "uuid";
        case kJsonb: return "jsonb";
        case kTextArray: return "text[]";
        case kVarcharArray: return "varchar[]";
        case kBpcharArray: return "bpchar[]";
        case kNameArray: return "name[]";
        case kInt4Array: return "int4[]";
        case kInt8Array: return "int8[]";
        // Unlisted OIDs are named by number, for example "oid 1186".
        default: return "oid " + std::to_string(oid);
    }
}

template <class T>
T pg_read_column(const PgRow& row, const PgColumn& col) {
    try {
        const int i = resolve_column(row, col);
        if constexpr (kOptional<T>) {
            using V = typename T::value_type;
            // The type is checked before NULL, so a NULL in a column of the wrong type still fails
            // as a wrong type.
            if (!Reader<V>::accepts(row.column_type(i))) wrong_type(row.column_type(i), Reader<V>::name);
            if (row.is_null(i)) return std::nullopt;
            return Reader<V>::read(row.raw(i), row.is_binary(i));
        } else {
            if (!Reader<T>::accepts(row.column_type(i))) wrong_type(row.column_type(i), Reader<T>::name);
            if (row.is_null(i)) fail("unexpected NULL value for a non-optional " + std::string(Reader<T>::name));
            return Reader<T>::read(row.raw(i), row.is_binary(i));
        }
    } catch (const Failure& f) {
        // Every Failure from resolving, checking or reading becomes one PgDecodeError, for example
        // "decode column id: invalid int4 value".
        throw PgDecodeError("decode column " + col.label() + ": " + f.reason);
    }
}

// Instantiates each supported type together with its std::optional form.
#define ORVAN_PG_READ(T)                                                     \
    template T pg_read_column<T>(const PgRow&, const PgColumn&);             \
    template std::optional<T> pg_read_column<std::optional<T>>(const PgRow&, const PgColumn&);
ORVAN_PG_READ(std::string)
ORVAN_PG_READ(bool)
ORVAN_PG_READ(std::int32_t)
ORVAN_PG_READ(std::int64_t)
ORVAN_PG_READ(double)
ORVAN_PG_READ(Instant)
ORVAN_PG_READ(Bytes)
ORVAN_PG_READ(std::vector<std::string>)
ORVAN_PG_READ(json::Value)
#undef ORVAN_PG_READ

}  // namespace orvan::store
