#include "core/json_numbers.hpp"

#include <algorithm>

namespace orvan::json {

namespace {

// Exponents are counted up to here; past it every verdict is the same.
constexpr std::int64_t kExponentCeiling = std::int64_t{1} << 50;
// PostgreSQL's numeric: digits before the point, digits after it, and the
// smallest exponent (either way) it refuses in a number's text whatever
// its digits, zero included.
constexpr std::int64_t kNumericMaxIntegerDigits = 131072;
constexpr std::int64_t kNumericMaxScale = 16383;
constexpr std::int64_t kNumericRefusedExponent = 1'073'741'823;

struct NumberShape {
    bool negative = false;
    std::int64_t digits = 0;       // every mantissa digit, before and after the point
    std::int64_t first = -1;       // index among them of the first nonzero one; -1: zero
    std::int64_t point = 0;        // digits before the point once the exponent is applied
    std::int64_t exponent = 0;     // the written exponent, within +-kExponentCeiling
};

NumberShape shape_of(std::string_view s) noexcept {
    NumberShape n;
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') {
        n.negative = true;
        ++i;
    }
    std::int64_t int_digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++int_digits) {
        if (n.first < 0 && s[i] != '0') n.first = n.digits;
        ++n.digits;
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (n.first < 0 && s[i] != '0') n.first = n.digits;
            ++n.digits;
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool minus = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) minus = s[i++] == '-';
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            n.exponent = std::min(kExponentCeiling, n.exponent * 10 + (s[i] - '0'));
        if (minus) n.exponent = -n.exponent;
    }
    n.point = int_digits + n.exponent;
    return n;
}

// Sums growths without wrapping (a refused number may count ~2^50).
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::int64_t scale_of(const NumberShape& n) noexcept { return std::max<std::int64_t>(0, n.digits - n.point); }

std::uint64_t printed_bytes(const NumberShape& n) noexcept {
    const std::int64_t scale = scale_of(n);
    const std::int64_t fraction = scale > 0 ? 1 + scale : 0;
    if (n.first < 0) return static_cast<std::uint64_t>(1 + fraction);  // zero has no sign
    const std::int64_t whole = n.point <= n.first ? 1 : n.point - n.first;
    return static_cast<std::uint64_t>((n.negative ? 1 : 0) + whole + fraction);
}

}  // namespace

std::uint64_t plain_decimal_bytes(std::string_view number_text) noexcept { return printed_bytes(shape_of(number_text)); }

bool number_storable(std::string_view number_text) noexcept {
    const NumberShape n = shape_of(number_text);
    if (n.exponent >= kNumericRefusedExponent || n.exponent <= -kNumericRefusedExponent) return false;
    if (scale_of(n) > kNumericMaxScale) return false;
    if (n.first >= 0 && n.point - n.first > kNumericMaxIntegerDigits) return false;
    return printed_bytes(n) <= number_text.size() + kMaxNumberGrowth;
}

namespace {

// Calls `found` with the text of each number of `v` (arrays in order, objects
// in member order) until it returns true; whether it did.
template <class Found>
bool find_number(const Value& v, Found&& found) {
    switch (v.type()) {
        case Type::Number: return found(v.number_text());
        case Type::Array:
            for (const auto& e : v.as_array())
                if (find_number(e, found)) return true;
            return false;
        case Type::Object:
            for (const auto& m : v.as_object())
                if (find_number(m.value, found)) return true;
            return false;
        default: return false;
    }
}

}  // namespace

const std::string* first_unstorable_number(const Value& v) {
    const std::string* refused = nullptr;
    find_number(v, [&](const std::string& t) {
        if (number_storable(t)) return false;
        refused = &t;
        return true;
    });
    return refused;
}

std::uint64_t printed_number_growth(const Value& v) {
    std::uint64_t sum = 0;
    find_number(v, [&](const std::string& t) {
        const std::uint64_t printed = plain_decimal_bytes(t);
        if (printed > t.size()) sum = add_saturating(sum, printed - t.size());
        return false;
    });
    return sum;
}

bool jsonb_rewrites_numbers(const Value& v) {
    return find_number(v, [](const std::string& t) {
        if (t.find_first_of("eE") != std::string::npos) return true;
        return !t.empty() && t.front() == '-' && t.find_first_of("123456789") == std::string::npos;
    });
}

std::optional<std::string> jsonb_kept_text(const Value& v, const std::string& compact) {
    if (!jsonb_rewrites_numbers(v)) return std::nullopt;
    return compact;
}

std::string unstorable_number_problem(std::string_view field, const Value& v) {
    const std::string* t = first_unstorable_number(v);
    if (!t) return {};
    constexpr std::size_t kShown = 40;
    std::string shown = t->size() > kShown ? t->substr(0, kShown) + "..." : *t;
    return std::string(field) + " number " + shown +
           " is not taken: a stored JSON number may print back at most " + std::to_string(kMaxNumberGrowth) +
           " bytes longer in plain decimal, with at most " + std::to_string(kNumericMaxIntegerDigits) +
           " digits before the point and " + std::to_string(kNumericMaxScale) + " after";
}

}  // namespace orvan::json
