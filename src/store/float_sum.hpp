// Sums and averages of stored doubles that a statement can always compute.
//
// PostgreSQL fails a whole statement when SUM or AVG over float8 overflows
// on the way ("value out of range: overflow"; AVG already when the squares it
// keeps overflow), so one stored row with a large value would stop every
// read that aggregates it.  Such sums are taken in two parts instead: the
// values below 1e288 in magnitude as they are (more than 10^20 of them would
// be needed to overflow), the others divided by 2^64 (exact, as they stay far
// above the smallest doubles).  The two parts do not depend on the order of
// the rows and are joined here.  Without large values the joined sum is the
// plain SUM, bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::store {

// The two select-list items of a split sum of a REAL / float8 expression, on
// either backend: "<small_alias>" and "<big_alias>"; either part is NULL when
// it took no value.
std::string split_sum_sql(std::string_view expr, std::string_view small_alias = "sum_v",
                          std::string_view big_alias = "sum_big");

// The joined sum; infinite when the exact sum is beyond a double (0 when
// neither part took a value).
double join_split_sum(std::optional<double> small, std::optional<double> big_scaled);

// The mean of `count` values whose split sum is given, as AVG gives it (the
// sum over the count) wherever the sum is finite; where only the sum
// overflows the mean is taken from the scaled parts, so a mean that a double
// holds is still given.  Absent when `count` is 0; infinite when the exact
// mean is beyond a double.
std::optional<double> split_sum_mean(std::optional<double> small, std::optional<double> big_scaled,
                                     std::int64_t count);

// Values of stored texts (JSON members read with ->>) that a statement can
// always compute: a text the value's own input would refuse is read as NULL
// instead of failing the statement, so that no stored payload stops a read
// that passes over it. Each accepts the texts the plain cast of PostgreSQL 15
// accepts (blanks around them included; for float8, decimal texts and the
// words below) and gives the cast's value, but for the ends of a double's
// range.

// A float8: a decimal number with an optional exponent, or one of the words
// Infinity, inf and NaN (any letter case, signed or not); hexadecimal and
// other forms the C library's reader takes besides are read as NULL. A number
// beyond a double's range (a JSON number holds any size) is taken as an
// infinity of its sign, so the figures it enters are written as null, from
// a little below the point where the cast would overflow; one below 1e-320
// (or a zero with an exponent) as 0. Texts without an exponent and under 300
// characters (every ordinary value) are cast as they are.
std::string pg_float8_of_text_sql(std::string_view text);

// The value pg_float8_of_text_sql gives for `text`, computed here (for
// stored texts read outside PostgreSQL, so that both backends read them
// alike): absent where that expression gives NULL.
std::optional<double> float8_of_text(std::string_view text);

// A text of the same decimal form (blanks, sign, digits, optional point
// and exponent; no words) whose value is a whole number in the 64-bit
// range, as that integer: 3, 3.0, 30e-1, 0.3e1 and "+3" all give 3. Absent
// for any other text.
std::optional<std::int64_t> int64_of_whole_text(std::string_view text);

// An int4: a decimal integer within the 32-bit range.
std::string pg_int4_of_text_sql(std::string_view text);

// A boolean: true, false, yes, no, on, off, 1, 0 and the unique prefixes
// the cast takes (t, tr, f, n, of, ...), in any letter case.
std::string pg_bool_of_text_sql(std::string_view text);

// The payload member `key` (a program constant) read as a boolean as above:
// NULL where the stored text is no boolean, so that such a value counts as
// absent.
std::string pg_payload_bool_sql(std::string_view key);

}  // namespace orvan::store
