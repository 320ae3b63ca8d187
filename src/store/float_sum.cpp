#include "store/float_sum.hpp"

#include <cmath>

namespace orvan::store {

std::string split_sum_sql(std::string_view expr, std::string_view small_alias, std::string_view big_alias) {
    const std::string e(expr);
    const std::string small = "abs(" + e + ") < 1e288";
    // Two divisions by 2^32: integer literals, exact on both backends.
    return "SUM(CASE WHEN " + small + " THEN " + e + " END) AS " + std::string(small_alias) + ", SUM(CASE WHEN NOT " +
           small + " THEN " + e + " / 4294967296 / 4294967296 END) AS " + std::string(big_alias);
}

std::string pg_float8_of_text_sql(std::string_view text) {
    const std::string t = "(" + std::string(text) + ")";
    const std::string n = t + "::numeric";
    // 2^1024 - 2^970, from where a decimal rounds to an infinity (cut below
    // it: a value in the last sliver counts as beyond); below 1e-320 the
    // cast may refuse a decimal as an underflow.
    return "CASE WHEN length(" + t + ") < 300 AND strpos(" + t + ", 'e') = 0 AND strpos(" + t +
           ", 'E') = 0 THEN " + t + "::float8 WHEN abs(" + n +
           ") >= 1.7976931348623158079372897140530341507993e308 THEN CASE WHEN " + n +
           " > 0 THEN 'Infinity'::float8 ELSE '-Infinity'::float8 END WHEN abs(" + n + ") < 1e-320 THEN 0::float8 ELSE " +
           n + "::float8 END";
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
