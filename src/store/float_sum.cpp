#include "store/float_sum.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace orvan::store {

std::string split_sum_sql(std::string_view expr, std::string_view small_alias, std::string_view big_alias) {
    const std::string e(expr);
    const std::string small = "abs(" + e + ") < 1e288";
    // Two divisions by 2^32: integer literals, exact on both backends.
    return "SUM(CASE WHEN " + small + " THEN " + e + " END) AS " + std::string(small_alias) + ", SUM(CASE WHEN NOT " +
           small + " THEN " + e + " / 4294967296 / 4294967296 END) AS " + std::string(big_alias);
}

namespace {

// A regular expression (in a quoted literal) matching the text `body` with
// the blanks the casts skip around it (isspace in the C locale; [[:space:]]
// would take more): the whole text, or (`whole` false) its beginning.
std::string whole_text_re(std::string_view body, bool whole = true) {
    constexpr std::string_view blanks = "[ \\t\\n\\v\\f\\r]*";
    return "'^" + std::string(blanks) + std::string(body) + (whole ? std::string(blanks) + "$'" : "'");
}

}  // namespace

std::string pg_float8_of_text_sql(std::string_view text) {
    const std::string t = "(" + std::string(text) + ")";
    const std::string mantissa = "[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)";
    // A decimal with an exponent, or of 300 characters or more, is read
    // through its magnitude: 0.<its first 45 significant digits> times
    // 10^(the power of ten of its first significant digit + 1), a numeric of
    // bounded size (the power taken to lie within +-400, an exponent of more
    // than six digits as +-10^6: beyond every double either way). From
    // 2^1024 - 2^970 up a decimal rounds to an infinity, which the cast
    // refuses; the cut lies a little below (a value in the last sliver counts
    // as beyond). Below 1e-320 the cast may refuse a decimal as an underflow.
    // Between the two, the cast takes the text as it is.
    const std::string digits_before = "substring(" + t + " from " + whole_text_re("[+-]?([0-9]*)", false) + ")";
    const std::string digits = digits_before + " || coalesce(substring(" + t + " from '[.]([0-9]*)'), '')";
    const std::string significant = "ltrim(" + digits + ", '0')";
    const std::string exponent = "CASE WHEN " + t + " ~ '[eE][+]?0*[1-9][0-9]{6}' THEN 1000000 WHEN " + t +
                                 " ~ '[eE]-0*[1-9][0-9]{6}' THEN -1000000 ELSE coalesce(substring(" + t +
                                 " from '[eE]([+-]?[0-9]+)')::int, 0) END";
    const std::string magnitude = "abs(('0.' || left(" + significant +
                                  ", 45) || 'e' || greatest(-400, least(400, length(" + digits_before + ") - length(" +
                                  digits + ") + length(" + significant + ") + " + exponent + ")))::numeric)";
    const std::string spelled = "CASE width_bucket(" + magnitude +
                                ", '{1e-320,1.7976931348623158079372897140530341507993e308}'::numeric[]) WHEN 1 THEN " +
                                t + "::float8 WHEN 0 THEN 0::float8 ELSE CASE WHEN " + t + " ~ " +
                                whole_text_re("-", false) +
                                " THEN '-Infinity'::float8 ELSE 'Infinity'::float8 END END";
    // Without an exponent and under 300 characters (every ordinary value)
    // a decimal lies between 1e-299 and 1e300: cast as it is.
    return "CASE WHEN length(" + t + ") < 300 AND " + t + " ~ " + whole_text_re(mantissa) + " THEN " + t +
           "::float8 WHEN " + t + " ~ " + whole_text_re(mantissa + "([eE][+-]?[0-9]+)?") + " THEN " + spelled +
           " WHEN " + t + " ~ " + whole_text_re("[+-]?([iI][nN][fF]([iI][nN][iI][tT][yY])?|[nN][aA][nN])") +
           " THEN " + t + "::float8 END";
}

std::string pg_int4_of_text_sql(std::string_view text) {
    const std::string t = "(" + std::string(text) + ")";
    // Ten significant digits at most: the int8 cast then always succeeds.
    return "CASE WHEN " + t + " ~ " + whole_text_re("[+-]?0*[0-9]{1,10}") + " THEN CASE WHEN " + t +
           "::int8 BETWEEN -2147483648 AND 2147483647 THEN " + t + "::int4 END END";
}

std::string pg_bool_of_text_sql(std::string_view text) {
    const std::string t = "(" + std::string(text) + ")";
    // Letter case spelled out: a case-insensitive match would fold letters
    // outside ASCII (U+017F to s) that the cast does not take.
    // A JSON boolean (the usual value) is told at once.
    return "CASE " + t + " WHEN 'true' THEN true WHEN 'false' THEN false ELSE CASE WHEN " + t + " ~ " +
           whole_text_re("([tT]([rR]([uU][eE]?)?)?|[fF]([aA]([lL]([sS][eE]?)?)?)?|[yY]([eE][sS]?)?|[nN][oO]?|"
                         "[oO]([nN]|[fF][fF]?)|[01])") +
           " THEN " + t + "::bool END END";
}

std::string pg_payload_bool_sql(std::string_view key) {
    return pg_bool_of_text_sql("payload->>'" + std::string(key) + "'");
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_blanks(std::string_view t) {
    while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    return t;
}

// A decimal text [+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)? taken
// apart: its value is 0.<significant> times 10^position, with the sign.
struct Decimal {
    bool negative = false;
    bool has_exponent = false;
    std::string significant;  // no leading zeros; empty for zero
    std::int64_t position = 0;
    std::string_view number;  // the text without its sign
};

std::optional<Decimal> parse_decimal(std::string_view t) {
    Decimal d;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) d.negative = t[i++] == '-';
    d.number = t.substr(i);
    std::string digits;
    std::size_t before = 0;
    while (i < t.size() && is_digit(t[i])) digits += t[i++], ++before;
    std::size_t after = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) digits += t[i++], ++after;
    }
    if (before == 0 && after == 0) return std::nullopt;
    // An exponent of seven significant digits or more lies beyond every
    // double either way; it is held as +-10^6.
    std::int64_t exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
        if (i == t.size()) return std::nullopt;
        for (; i < t.size() && is_digit(t[i]); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (t[i] - '0'), 1000000);
        if (negative) exponent = -exponent;
        d.has_exponent = true;
    }
    if (i != t.size()) return std::nullopt;
    const std::size_t zeros = digits.find_first_not_of('0');
    d.significant = zeros == std::string::npos ? std::string() : digits.substr(zeros);
    d.position = static_cast<std::int64_t>(before) - static_cast<std::int64_t>(digits.size()) +
                 static_cast<std::int64_t>(d.significant.size()) + exponent;
    return d;
}

bool equals_word(std::string_view t, std::string_view lower_word) {
    if (t.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if ((t[i] >= 'A' && t[i] <= 'Z' ? t[i] - 'A' + 'a' : t[i]) != lower_word[i]) return false;
    return true;
}

}  // namespace

std::optional<double> float8_of_text(std::string_view text) {
    const std::string_view t = trim_blanks(text);
    const auto d = parse_decimal(t);
    if (!d) {
        std::string_view word = t;
        bool negative = false;
        if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
            negative = word.front() == '-';
            word.remove_prefix(1);
        }
        if (equals_word(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
        if (equals_word(word, "inf") || equals_word(word, "infinity"))
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return std::nullopt;
    }
    auto cast = [&]() -> std::optional<double> {
        double v = 0;
        const auto r = std::from_chars(d->number.data(), d->number.data() + d->number.size(), v);
        if (r.ec != std::errc() || r.ptr != d->number.data() + d->number.size()) return std::nullopt;
        return d->negative ? -v : v;
    };
    if (text.size() < 300 && !d->has_exponent) return cast();
    // Judged by magnitude, as the expression does: below 1e-320 a zero,
    // from the cut-off below 2^1024 an infinity, the text itself between.
    const std::int64_t position = std::clamp<std::int64_t>(d->position, -400, 400);
    if (d->significant.empty() || position <= -320) return 0.0;
    constexpr std::string_view kCut = "17976931348623158079372897140530341507993";
    bool beyond = position > 309;
    if (position == 309) {
        std::string digits = d->significant.substr(0, 45);
        digits.resize(std::max(digits.size(), kCut.size()), '0');
        beyond = std::string_view(digits).substr(0, kCut.size()) >= kCut;
    }
    if (beyond) return d->negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return cast();
}

std::optional<std::int64_t> int64_of_whole_text(std::string_view text) {
    const auto d = parse_decimal(trim_blanks(text));
    if (!d) return std::nullopt;
    if (d->significant.empty()) return 0;
    // Whole when every significant digit stands before the point.
    const std::string_view digits =
        std::string_view(d->significant).substr(0, d->significant.find_last_not_of('0') + 1);
    if (d->position < static_cast<std::int64_t>(digits.size()) || d->position > 19) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (std::int64_t i = 0; i < d->position; ++i) {
        const std::uint64_t digit =
            i < static_cast<std::int64_t>(digits.size()) ? static_cast<std::uint64_t>(digits[i] - '0') : 0;
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (d->negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

double join_split_sum(std::optional<double> small, std::optional<double> big_scaled) {
    if (!big_scaled) return small.value_or(0.0);
    const double big = std::ldexp(*big_scaled, 64);
    return small ? *small + big : big;
}

std::optional<double> split_sum_mean(std::optional<double> small, std::optional<double> big_scaled,
                                     std::int64_t count) {
    if (count <= 0) return std::nullopt;
    const double n = static_cast<double>(count);
    const double sum = join_split_sum(small, big_scaled);
    // AVG's running sum starts from 0.0 (so a lone -0.0 averages to 0.0).
    if (std::isfinite(sum)) return (0.0 + sum) / n;
    if (!big_scaled) return sum / n;
    return std::ldexp((std::ldexp(small.value_or(0.0), -64) + *big_scaled) / n, 64);
}

}  // namespace orvan::store
