#include "store/sqlite_json.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "store/sqlite_row.hpp"

namespace orvan::store {

namespace {

// A JSON number as sign, significant digits and the decimal exponent of the
// first of them: 0.DIGITS x 10^exponent. Zero has no digits and no sign.
struct Decimal {
    bool negative = false;
    std::string_view int_part;
    std::string_view frac_part;
    std::size_t lead = 0;   // leading zeros of int_part + frac_part
    std::size_t count = 0;  // significant digits, from `lead` on
    std::int64_t exponent = 0;
    // An exponent of more than 18 digits: its digits, without leading zeros
    // and sign, and the offset the digits' position adds to it.
    std::string_view huge_exponent;
    bool huge_negative = false;

    char digit(std::size_t i) const {  // i-th significant digit
        const std::size_t at = lead + i;
        return at < int_part.size() ? int_part[at] : frac_part[at - int_part.size()];
    }
};

// `t` is JSON number syntax (the reader checked it).
Decimal decimal_of(std::string_view t) {
    Decimal d;
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') {
        d.negative = true;
        ++i;
    }
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    d.int_part = t.substr(start, i - start);
    if (i < t.size() && t[i] == '.') {
        start = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        d.frac_part = t.substr(start, i - start);
    }
    bool exp_negative = false;
    std::string_view exp_digits;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
        exp_digits = t.substr(i);
        while (!exp_digits.empty() && exp_digits.front() == '0') exp_digits.remove_prefix(1);
    }
    const std::size_t total = d.int_part.size() + d.frac_part.size();
    auto at = [&](std::size_t k) { return k < d.int_part.size() ? d.int_part[k] : d.frac_part[k - d.int_part.size()]; };
    while (d.lead < total && at(d.lead) == '0') ++d.lead;
    std::size_t end = total;
    while (end > d.lead && at(end - 1) == '0') --end;
    d.count = end - d.lead;
    if (d.count == 0) {  // zero, whatever its sign and exponent
        d.negative = false;
        return d;
    }
    // 0.DIGITS x 10^(int_part.size() - lead + exponent)
    const std::int64_t shift = static_cast<std::int64_t>(d.int_part.size()) - static_cast<std::int64_t>(d.lead);
    if (exp_digits.size() > 18) {
        d.huge_exponent = exp_digits;
        d.huge_negative = exp_negative;
        d.exponent = shift;
        return d;
    }
    std::int64_t e = 0;
    for (char c : exp_digits) e = e * 10 + (c - '0');
    d.exponent = shift + (exp_negative ? -e : e);
    return d;
}

// The whole of a text argument, U+0000 included.
std::string_view whole_text(sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// Gives NULL, and true, when either of two arguments is NULL.
bool null_argument(sqlite3_context* ctx, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_NULL && sqlite3_value_type(argv[1]) != SQLITE_NULL) return false;
    sqlite3_result_null(ctx);
    return true;
}

// The filter bound to the statement, parsed once per statement: SQLite keeps
// it beside the bound parameter between rows.
void delete_value(void* p) { delete static_cast<json::Value*>(p); }

void json_contains_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (null_argument(ctx, argv)) return;
    try {
        std::unique_ptr<json::Value> parsed;
        const auto* wanted = static_cast<const json::Value*>(sqlite3_get_auxdata(ctx, 1));
        if (!wanted) {
            parsed = std::make_unique<json::Value>(json::parse(whole_text(argv[1])));
            wanted = parsed.get();
        }
        const bool contained = json_contains(json::parse(whole_text(argv[0])), *wanted);
        // SQLite may free it at once (a filter that is no constant): not used after this.
        if (parsed) sqlite3_set_auxdata(ctx, 1, parsed.release(), delete_value);
        sqlite3_result_int(ctx, contained ? 1 : 0);
    } catch (const json::DecodeError&) {
        sqlite3_result_error(ctx, "malformed JSON", -1);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (const std::exception& e) {
        sqlite3_result_error(ctx, e.what(), -1);
    }
}

bool contains(const json::Value& stored, const json::Value& wanted) {
    if (stored.type() != wanted.type()) return false;
    switch (wanted.type()) {
        case json::Type::Null: return true;
        case json::Type::Bool: return stored.as_bool() == wanted.as_bool();
        case json::Type::Number: return json_numbers_equal(stored.number_text(), wanted.number_text());
        case json::Type::String: return stored.as_string() == wanted.as_string();
        case json::Type::Object: {
            const json::Object& have = stored.as_object();
            if (have.size() < wanted.as_object().size()) return false;
            for (const auto& m : wanted.as_object()) {
                const json::Value* v = have.find(m.name);
                if (!v || !contains(*v, m.value)) return false;
            }
            return true;
        }
        case json::Type::Array: {
            const json::Array& have = stored.as_array();
            for (const auto& w : wanted.as_array())
                if (std::none_of(have.begin(), have.end(), [&](const json::Value& s) { return contains(s, w); }))
                    return false;
            return true;
        }
    }
    return false;
}

// ------------------------------------------------- orvan_json_strings(array)

struct StringsCursor : sqlite3_vtab_cursor {
    json::Value array;  // the argument, parsed; null when it gives no rows
    std::size_t at = 0;

    const json::Array* items() const { return array.is_array() ? &array.as_array() : nullptr; }
    void skip_to_string() {
        const json::Array* a = items();
        while (a && at < a->size() && !(*a)[at].is_string()) ++at;
    }
};

constexpr int kStringsKey = 0;
constexpr int kStringsValue = 1;
constexpr int kStringsArgument = 2;

int strings_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
    const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(key INTEGER, value TEXT, json HIDDEN)");
    if (rc != SQLITE_OK) return rc;
    auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
    if (!vtab) return SQLITE_NOMEM;
    *vtab = sqlite3_vtab{};
    sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
    *out = vtab;
    return SQLITE_OK;
}

int strings_disconnect(sqlite3_vtab* vtab) {
    sqlite3_free(vtab);
    return SQLITE_OK;
}

// Only a plan that gives the argument is usable; the rows then cost as
// little as json_each's.
int strings_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        if (c.iColumn != kStringsArgument || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
        if (!c.usable) return SQLITE_CONSTRAINT;
        info->aConstraintUsage[i].argvIndex = 1;
        info->aConstraintUsage[i].omit = 1;
        info->estimatedCost = 1.0;
        info->idxNum = 1;
        return SQLITE_OK;
    }
    return SQLITE_CONSTRAINT;
}

int strings_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
    auto* cur = new (std::nothrow) StringsCursor();
    if (!cur) return SQLITE_NOMEM;
    *out = cur;
    return SQLITE_OK;
}

int strings_close(sqlite3_vtab_cursor* cur) {
    delete static_cast<StringsCursor*>(cur);
    return SQLITE_OK;
}

int strings_filter(sqlite3_vtab_cursor* base, int idx_num, const char*, int argc, sqlite3_value** argv) {
    auto* cur = static_cast<StringsCursor*>(base);
    cur->array = json::Value();
    cur->at = 0;
    if (idx_num != 1 || argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return SQLITE_OK;
    try {
        cur->array = json::parse(whole_text(argv[0]));
    } catch (const json::DecodeError&) {
        sqlite3_free(base->pVtab->zErrMsg);
        base->pVtab->zErrMsg = sqlite3_mprintf("malformed JSON");
        return SQLITE_ERROR;
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    } catch (const std::exception& e) {
        sqlite3_free(base->pVtab->zErrMsg);
        base->pVtab->zErrMsg = sqlite3_mprintf("%s", e.what());
        return SQLITE_ERROR;
    }
    cur->skip_to_string();
    return SQLITE_OK;
}

int strings_next(sqlite3_vtab_cursor* base) {
    auto* cur = static_cast<StringsCursor*>(base);
    ++cur->at;
    cur->skip_to_string();
    return SQLITE_OK;
}

int strings_eof(sqlite3_vtab_cursor* base) {
    const auto* cur = static_cast<const StringsCursor*>(base);
    const json::Array* a = cur->items();
    return !a || cur->at >= a->size();
}

int strings_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
    const auto* cur = static_cast<const StringsCursor*>(base);
    switch (column) {
        case kStringsKey: sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(cur->at)); break;
        case kStringsValue: {
            const std::string& text = (*cur->items())[cur->at].as_string();
            sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        default: sqlite3_result_null(ctx); break;
    }
    return SQLITE_OK;
}

int strings_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
    *rowid = static_cast<sqlite3_int64>(static_cast<StringsCursor*>(base)->at);
    return SQLITE_OK;
}

// Eponymous only (no xCreate): used as orvan_json_strings(?), never created.
const sqlite3_module kStringsModule = {
    0,                   // iVersion
    nullptr,             // xCreate
    strings_connect,     // xConnect
    strings_best_index,  // xBestIndex
    strings_disconnect,  // xDisconnect
    nullptr,             // xDestroy
    strings_open,        // xOpen
    strings_close,       // xClose
    strings_filter,      // xFilter
    strings_next,        // xNext
    strings_eof,         // xEof
    strings_column,      // xColumn
    strings_rowid,       // xRowid
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ------------------------------------------------------ orvan_like(pattern, text)

// The next character of UTF-8 text from byte `at` on, which it passes: a
// lead byte with the continuation bytes after it, as one code.
std::uint32_t next_character(std::string_view s, std::size_t& at) {
    std::uint32_t c = static_cast<unsigned char>(s[at++]);
    if (c >= 0xC0)
        while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
            c = (c << 6) | (static_cast<unsigned char>(s[at++]) & 0x3F);
    return c;
}

std::uint32_t ascii_lower(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// A LIKE pattern decoded into characters, once per statement: SQLite keeps it
// beside the bound pattern between rows.
struct LikePattern {
    std::vector<std::uint32_t> chars;
    // Where the closing run of "%" begins (chars.size() when there is none):
    // from a "%" there on, whatever text is left matches.
    std::size_t open_end = 0;

    explicit LikePattern(std::string_view text) {
        chars.reserve(text.size());
        for (std::size_t at = 0; at < text.size();) chars.push_back(next_character(text, at));
        open_end = chars.size();
        while (open_end > 0 && chars[open_end - 1] == '%') --open_end;
    }

    // Walks the text one character at a time and stops at the first
    // difference that no "%" before it can absorb. Greedy, going back to the
    // last "%" on a mismatch: every run the "%" may cover is tried once, so
    // the cost is at most the product of the lengths, and a pattern without
    // "%" but at its end (a prefix) compares at most its own length.
    bool matches(std::string_view subject) const {
        const std::vector<std::uint32_t>& p = chars;
        std::size_t pi = 0, si = 0;  // si: byte offset into the text
        std::optional<std::size_t> star;
        std::size_t star_si = 0;
        while (si < subject.size()) {
            if (pi < p.size() && p[pi] == '%') {
                if (pi >= open_end) return true;
                star = pi++;
                star_si = si;
                continue;
            }
            std::size_t next = si;
            const std::uint32_t c = next_character(subject, next);
            if (pi < p.size() && (p[pi] == '_' || ascii_lower(p[pi]) == ascii_lower(c))) {
                ++pi;
                si = next;
            } else if (star) {
                pi = *star + 1;
                next_character(subject, star_si);
                si = star_si;
            } else {
                return false;
            }
        }
        return pi >= open_end;
    }
};

void delete_like_pattern(void* p) { delete static_cast<LikePattern*>(p); }

void like_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (null_argument(ctx, argv)) return;
    try {
        std::unique_ptr<LikePattern> decoded;
        const auto* pattern = static_cast<const LikePattern*>(sqlite3_get_auxdata(ctx, 0));
        if (!pattern) {
            decoded = std::make_unique<LikePattern>(whole_text(argv[0]));
            pattern = decoded.get();
        }
        const bool match = pattern->matches(whole_text(argv[1]));
        // SQLite may free it at once (a pattern that is no constant): not used after this.
        if (decoded) sqlite3_set_auxdata(ctx, 0, decoded.release(), delete_like_pattern);
        sqlite3_result_int(ctx, match ? 1 : 0);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (const std::exception& e) {
        sqlite3_result_error(ctx, e.what(), -1);
    }
}

}  // namespace

bool sqlite_like(std::string_view pattern, std::string_view subject) { return LikePattern(pattern).matches(subject); }

bool json_numbers_equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const Decimal x = decimal_of(a);
    const Decimal y = decimal_of(b);
    if (x.negative != y.negative || x.count != y.count || x.exponent != y.exponent ||
        x.huge_exponent != y.huge_exponent || x.huge_negative != y.huge_negative)
        return false;
    for (std::size_t i = 0; i < x.count; ++i)
        if (x.digit(i) != y.digit(i)) return false;
    return true;
}

bool json_contains(const json::Value& stored, const json::Value& wanted) {
    // jsonb holds a top-level scalar as a one-element array, which an array
    // contains when it has that element; below the top, an array never
    // contains a scalar.
    const bool scalar = !wanted.is_array() && !wanted.is_object();
    if (stored.is_array() && scalar) {
        const json::Array& have = stored.as_array();
        return std::any_of(have.begin(), have.end(), [&](const json::Value& s) { return contains(s, wanted); });
    }
    return contains(stored, wanted);
}

void register_sqlite_json_functions(sqlite3* db) {
    const std::string name(kSqliteJsonContains);
    int rc = sqlite3_create_function_v2(db, name.c_str(), 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                        nullptr, json_contains_sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SqliteError::from_db(db, rc);
    const std::string like(kSqliteLike);
    rc = sqlite3_create_function_v2(db, like.c_str(), 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, like_sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SqliteError::from_db(db, rc);
    const std::string strings(kSqliteJsonStrings);
    rc = sqlite3_create_module_v2(db, strings.c_str(), &kStringsModule, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SqliteError::from_db(db, rc);
}

}  // namespace orvan::store
