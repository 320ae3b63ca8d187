// The sizes of the attribute texts PostgreSQL keys for summary nodes, and
// the check that keeps them inside an index entry on both backends.
#include <algorithm>
#include <cstdint>

#include "graph/graph.hpp"

namespace orvan::graph {

namespace {

// Takes PostgreSQL's text of a value piece by piece: counts its bytes and
// characters and keeps its first bytes.
class TextSink {
public:
    explicit TextSink(std::size_t keep) : keep_(keep) {}

    void put(std::string_view s) {
        bytes_ += s.size();
        for (const char c : s)
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars_;
        if (head_.size() < keep_) head_.append(s.substr(0, keep_ - head_.size()));
    }
    void put(char c) { put(std::string_view(&c, 1)); }
    void zeros(std::uint64_t n) {
        bytes_ += n;
        chars_ += n;
        if (head_.size() < keep_) head_.append(static_cast<std::size_t>(std::min<std::uint64_t>(n, keep_ - head_.size())), '0');
    }

    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t chars() const { return chars_; }
    const std::string& head() const { return head_; }

private:
    std::size_t keep_;
    std::uint64_t bytes_ = 0;
    std::uint64_t chars_ = 0;
    std::string head_;
};

// A JSON number as numeric prints it: no exponent, as many fraction digits
// as the literal's scale (fraction digits less the exponent, at least 0),
// no sign on zero.
void put_numeric(TextSink& out, std::string_view text) {
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::string digits;
    std::int64_t int_digits = 0, frac_digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++int_digits) digits += text[i];
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++frac_digits) digits += text[i];
    // Exponents PostgreSQL takes are far inside this bound; a larger one is
    // only counted, never built.
    constexpr std::int64_t kExponentBound = std::int64_t{1} << 40;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool minus = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            exponent = std::min(kExponentBound, exponent * 10 + (text[i] - '0'));
        if (minus) exponent = -exponent;
    }
    const std::int64_t scale = std::max<std::int64_t>(0, frac_digits - exponent);
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) {  // zero
        out.put('0');
        if (scale > 0) {
            out.put('.');
            out.zeros(static_cast<std::uint64_t>(scale));
        }
        return;
    }
    const auto n = static_cast<std::int64_t>(digits.size());
    const std::int64_t point = int_digits + exponent;  // digits before the point
    const auto f = static_cast<std::int64_t>(first);
    if (negative) out.put('-');
    if (point <= f) {
        out.put('0');
    } else {
        out.put(std::string_view(digits).substr(static_cast<std::size_t>(f),
                                                static_cast<std::size_t>(std::min(point, n) - f)));
        if (point > n) out.zeros(static_cast<std::uint64_t>(point - n));
    }
    if (scale == 0) return;
    // The fraction runs from the point to the last digit (point + scale is
    // the digit count): zeros first when the point lies before the digits.
    out.put('.');
    if (point < 0) out.zeros(static_cast<std::uint64_t>(-point));
    if (point < n) out.put(std::string_view(digits).substr(static_cast<std::size_t>(std::max<std::int64_t>(point, 0))));
}

void put_string(TextSink& out, std::string_view s) {
    out.put('"');
    std::size_t run = 0;  // start of the run of characters taken as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.put(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case '\b': out.put("\\b"); break;
            case '\f': out.put("\\f"); break;
            case '\n': out.put("\\n"); break;
            case '\r': out.put("\\r"); break;
            case '\t': out.put("\\t"); break;
            default: {
                constexpr char kHex[] = "0123456789abcdef";
                const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.put(std::string_view(u, sizeof u));
            }
        }
    }
    out.put(s.substr(run));
    out.put('"');
}

void put_jsonb(TextSink& out, const json::Value& v) {
    switch (v.type()) {
        case json::Type::Null: out.put("null"); return;
        case json::Type::Bool: out.put(v.as_bool() ? "true" : "false"); return;
        case json::Type::Number: put_numeric(out, v.number_text()); return;
        case json::Type::String: put_string(out, v.as_string()); return;
        case json::Type::Array: {
            out.put('[');
            bool first = true;
            for (const auto& e : v.as_array()) {
                if (!first) out.put(", ");
                first = false;
                put_jsonb(out, e);
            }
            out.put(']');
            return;
        }
        case json::Type::Object: {
            out.put('{');
            bool first = true;
            for (const auto& m : v.as_object()) {
                if (!first) out.put(", ");
                first = false;
                put_string(out, m.name);
                out.put(": ");
                put_jsonb(out, m.value);
            }
            out.put('}');
            return;
        }
    }
}

// The ->> text of a member into `out`; false when it is NULL.
bool put_member_text(TextSink& out, const json::Value& attributes, std::string_view name) {
    const json::Value* m = attributes.find(name);
    if (!m || m->is_null()) return false;
    if (m->is_string())
        out.put(m->as_string());
    else
        put_jsonb(out, *m);
    return true;
}

// The bytes of the first `n` characters of UTF-8 `s` (all of it if shorter).
std::size_t bytes_of_chars(std::string_view s, std::uint64_t n) {
    std::size_t i = 0;
    for (; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n-- == 0) break;
    return i;
}

// The size of the period key of the summary indexes,
//   substr(p, 1, 19) || '.' || substr((CASE WHEN length(p) > 20
//     THEN substr(p, 21, length(p) - 21) ELSE '' END) || '000000000', 1, 9)
// for p the ->> text of period_start (characters, not bytes); nullopt for
// NULL.
std::optional<std::size_t> period_key_bytes(const json::Value& attributes) {
    TextSink p(29 * 4);  // the first 29 characters at most
    if (!put_member_text(p, attributes, "period_start")) return std::nullopt;
    const std::string_view head = p.head();
    const std::uint64_t length = p.chars();
    const std::size_t start = bytes_of_chars(head, 19);
    std::size_t size = start + 1;
    const std::uint64_t rest = length > 20 ? std::min<std::uint64_t>(9, length - 21) : 0;
    const std::size_t from = bytes_of_chars(head, 20);
    size += bytes_of_chars(head.substr(from), rest) + static_cast<std::size_t>(9 - rest);
    return size;
}

}  // namespace

IndexEntry summary_attribute_entry(std::optional<std::size_t> tenant_bytes, std::optional<std::size_t> metric_bytes,
                                   std::optional<std::size_t> period_key_bytes) {
    const IndexColumn tier{kLongestSummaryTierBytes};
    const auto tenant = IndexColumn::text(tenant_bytes);
    const auto metric = IndexColumn::text(metric_bytes);
    const auto period = IndexColumn::text(period_key_bytes);
    return larger({"tsdb_summary_tenant_period", pg_index_entry_size({tier, tenant, period})},
                  {"tsdb_summary_tenant_metric_period", pg_index_entry_size({tier, tenant, metric, period})});
}

std::optional<std::size_t> pg_member_text_bytes(const json::Value& attributes, std::string_view name) {
    TextSink out(0);
    if (!put_member_text(out, attributes, name)) return std::nullopt;
    return static_cast<std::size_t>(out.bytes());
}

std::size_t pg_jsonb_text_bytes(const json::Value& v) {
    TextSink out(0);
    put_jsonb(out, v);
    return static_cast<std::size_t>(out.bytes());
}

void check_summary_attribute_keys(std::string_view node_type, const json::Value& attributes) {
    if (node_type != kSummaryNodeType || !attributes.is_object()) return;
    const auto tenant = pg_member_text_bytes(attributes, "tenant_id");
    const auto metric = pg_member_text_bytes(attributes, "metric_name");
    const IndexEntry e = summary_attribute_entry(tenant, metric, period_key_bytes(attributes));
    if (e.bytes <= kPgIndexEntryLimit) return;
    throw GraphError::invalid_argument("tsdb_summary attributes tenant_id and metric_name too long: " +
                                       std::to_string(tenant.value_or(0)) + " + " +
                                       std::to_string(metric.value_or(0)) + " bytes make a " +
                                       std::to_string(e.bytes) + "-byte entry in index " + std::string(e.index) +
                                       ", over the limit of " + std::to_string(kPgIndexEntryLimit) +
                                       " bytes per index entry");
}

}  // namespace orvan::graph
