// Typed reads of PostgreSQL result columns.
//
// Every read checks the column's PostgreSQL type exactly (no widening: an
// int4 column read as a 64-bit integer fails), refuses NULL unless the value
// type is optional, and decodes text or binary result formats. A failed read
// gives the text "decode column {}: {}" (the column name or position, then
// the reason) inside the calling domain's backend error.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/locale_free.hpp"
#include "core/time.hpp"
#include "store/pg.hpp"
#include "store/store_error.hpp"

namespace orvan::store {

// A column given by name (the usual case) or by zero-based position.
struct PgColumn {
    PgColumn(const char* name) : ref(std::string_view(name)) {}
    PgColumn(std::string_view name) : ref(name) {}
    PgColumn(const std::string& name) : ref(std::string_view(name)) {}
    PgColumn(int index) : ref(index) {}
    std::variant<std::string_view, int> ref;
    std::string label() const;  // the name, or the position in decimal
};

// A failed read; what() is the complete "decode column {}: {}" text.
class PgDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one column as T. Supported T (accepted PostgreSQL types):
//   std::string                text, varchar, bpchar, name
//   bool                       bool
//   std::int32_t               int4
//   std::int64_t               int8
//   double                     float8
//   Instant                    timestamptz (UTC, microseconds)
//   Bytes                      bytea
//   std::vector<std::string>   text[] (and the other character-type arrays)
//   json::Value                json, jsonb
// and std::optional<T> of each, where NULL gives nullopt.
// Throws PgDecodeError.
template <class T>
T pg_read_column(const PgRow& row, const PgColumn& col);

// The typed accessor: the value, or the family's backend error carrying
// "decode column {}: {}".
template <class T, class Family = StoreError>
T decode_pg_column(const PgRow& row, const PgColumn& col) {
    try {
        return pg_read_column<T>(row, col);
    } catch (const PgDecodeError& e) {
        throw pg_backend_error<Family>(e.what());
    }
}

// The JSON accessor of the store core (json or jsonb).
inline json::Value decode_pg_column_json(const PgRow& row, const PgColumn& col) {
    return decode_pg_column<json::Value>(row, col);
}

// Text by position, as the store core reads single-column results.
inline std::string decode_pg_column_text_at(const PgRow& row, int index) {
    return decode_pg_column<std::string>(row, PgColumn(index));
}

// A float4, float8 or numeric value from its text ("0.25", "1e+300", "NaN",
// "Infinity", "-Infinity"), or nullopt when the text is not a number.
template <class F>
std::optional<F> parse_pg_float(std::string_view text) {
    if (text == "NaN") return std::numeric_limits<F>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<F>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<F>::infinity();
    return parse_decimal<F>(text);
}

// Name of a PostgreSQL type OID for messages ("int4", "timestamptz", ...).
std::string pg_type_name(Oid oid);

}  // namespace orvan::store
