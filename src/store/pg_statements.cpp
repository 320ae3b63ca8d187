#include "store/pg_statements.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/json.hpp"
#include "core/json_numbers.hpp"

namespace orvan::store {

PgError pg_result_error(PGconn* conn, const PGresult* res) {
    if (res) {
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        if (state && primary) {
            const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
            if (!sev) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
            // The primary message only: the server's DETAIL and HINT lines
            // quote the failing row's contents (secrets, keys, signatures),
            // which must never reach an exception, an event or a log row.
            std::string text = std::string(sev ? sev : "ERROR") + ": " + primary;
            return PgError(text, state, primary);
        }
        const char* msg = PQresultErrorMessage(res);
        if (msg && *msg) return PgError(pg_connection_error_text(conn, msg));
    }
    return PgError(pg_connection_error_text(conn));
}

bool pg_result_ok(const PGresult* res) {
    if (!res) return false;
    switch (PQresultStatus(res)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
            return true;
        default:
            return false;
    }
}

// ------------------------------------------------------------- parameters

PgParam::PgParam(double v) : value(pg_float_text(v)), type(701) {}

std::string pg_array_literal(const std::vector<std::string>& items) {
    std::size_t n = 2;
    for (const auto& item : items) n += item.size() + 3;
    std::string out;
    out.reserve(n);
    out.push_back('{');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

std::vector<std::optional<std::string>> pg_array_literal_elements(std::string_view literal) {
    std::vector<std::optional<std::string>> out;
    std::string element;
    for (std::size_t i = 0; i < literal.size();) {
        const char c = literal[i];
        if (c == '{' || c == '}' || c == ',' || c == ' ') {
            ++i;
            continue;
        }
        element.clear();
        if (c == '"') {
            for (++i; i < literal.size() && literal[i] != '"'; ++i) {
                if (literal[i] == '\\' && i + 1 < literal.size()) ++i;
                element.push_back(literal[i]);
            }
            ++i;
            out.emplace_back(element);
            continue;
        }
        for (; i < literal.size() && literal[i] != ',' && literal[i] != '}'; ++i) element.push_back(literal[i]);
        if (element == "NULL") out.emplace_back(std::nullopt);
        else out.emplace_back(element);
    }
    return out;
}

std::string pg_timestamptz_text(const Instant& t) {
    // The server keeps microseconds and would round the digits below them,
    // carrying ".9999995" into the next second (and 9999-12-31T23:59:59.9999995Z
    // into year 10000): they are dropped here instead.
    std::string text = t.truncate_to_micros().to_rfc3339();
    // Years 1 to 9999 are written as four digits, which the server reads
    // as they are.
    if (text.size() > 4 && text[0] != '+' && text[0] != '-' && text[4] == '-' && text.compare(0, 4, "0000") != 0) {
        return text;
    }
    // Other years: the server takes no sign and no year zero. Later years
    // are written with their digits alone; year zero and earlier ones as the
    // year before the common era ("0001 ... BC" is year zero). Instants
    // beyond the server's own range are then refused by the server with its
    // "timestamp out of range" error.
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    long long year = std::stoll(text.substr(i, end - i));
    if (text[0] == '-') year = -year;
    std::string rest = text.substr(end);          // "-MM-DDTHH:MM:SS[.f]Z"
    rest.back() = '+';
    rest += "00";
    char buf[32];
    if (year > 0) {
        std::snprintf(buf, sizeof buf, "%lld", year);
        return buf + rest;
    }
    std::snprintf(buf, sizeof buf, "%04lld", 1 - year);
    return buf + rest + " BC";
}

PgParam::PgParam(const Instant& t) : value(pg_timestamptz_text(t)), type(1184) {}

// ------------------------------------------------------------------ results

int PgColumnIndex::find(std::string_view name) const {
    std::call_once(built_, [this] {
        const int n = PQnfields(res_);
        by_name_.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            if (const char* c = PQfname(res_, i)) by_name_.emplace(std::string_view(c), i);
        }
    });
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? -1 : it->second;
}

int PgRow::find_column(std::string_view name) const {
    if (index_) return index_->find(name);
    const int n = PQnfields(res_);
    for (int i = 0; i < n; ++i) {
        const char* c = PQfname(res_, i);
        if (c && name == c) return i;
    }
    return -1;
}

std::string_view PgRow::column_name(int col) const {
    const char* c = PQfname(res_, col);
    return c ? std::string_view(c) : std::string_view();
}

PgRow PgResult::row(int i) const {
    if (i < 0 || i >= size()) throw PgError("row index " + std::to_string(i) + " out of range");
    return PgRow(res_.get(), i, index_.get());
}

std::int64_t PgResult::affected_rows() const {
    if (!res_) return 0;
    const char* t = PQcmdTuples(res_.get());
    if (!t || !*t) return 0;
    return std::strtoll(t, nullptr, 10);
}

// -------------------------------------------------------------- statements

namespace {

thread_local const std::vector<std::string>* tls_suspect_arguments = nullptr;

constexpr Oid kJsonOid = 114;
constexpr Oid kJsonbOid = 3802;
constexpr Oid kJsonArrayOid = 199;
constexpr Oid kJsonbArrayOid = 3807;
[[noreturn]] void refuse_param(std::size_t index, const char* sqlstate, std::string_view what) {
    std::string text;
    const auto* names = tls_suspect_arguments;
    if (names && !names->empty()) {
        text = names->size() == 1 ? "argument " : "arguments ";
        for (std::size_t i = 0; i < names->size(); ++i) {
            if (i) text += ", ";
            text += "'" + (*names)[i] + "'";
        }
        text += ": ";
    }
    text += "parameter $" + std::to_string(index + 1) + " ";
    text += what;
    throw PgError::refused_parameter(text, sqlstate);
}

// Why PostgreSQL cannot take the JSON text `s` as it is: a string or member
// name holding U+0000 (a "\u0000" escape), or a number free-form JSON may not
// hold (json::first_unstorable_number). The SQLSTATE and reason, or nulls;
// a text that is not JSON is left to the server, which refuses it.
std::pair<const char*, const char*> json_param_refusal(std::string_view s) {
    const std::optional<json::Value> v = json::try_parse(s);
    if (!v) return {nullptr, nullptr};
    if (json::holds_nul(*v)) return {"22P05", "holds the JSON escape \\u0000, which PostgreSQL text cannot hold"};
    if (json::first_unstorable_number(*v))
        return {"22003", "holds a JSON number beyond PostgreSQL's numeric range or printed back far longer"};
    return {nullptr, nullptr};
}

}  // namespace

PgSuspectArguments::PgSuspectArguments(std::vector<std::string> names)
    : names_(std::move(names)), saved_(tls_suspect_arguments) {
    tls_suspect_arguments = &names_;
}

PgSuspectArguments::~PgSuspectArguments() { tls_suspect_arguments = saved_; }

void pg_check_params(const std::vector<PgParam>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const PgParam& p = params[i];
        if (p.binary || !p.value) continue;
        const std::string& v = *p.value;
        if (v.find('\0') != std::string::npos)
            refuse_param(i, "22021", "holds U+0000, which PostgreSQL text cannot hold");
        if (p.type == kJsonOid || p.type == kJsonbOid) {
            auto [state, reason] = json_param_refusal(v);
            if (state) refuse_param(i, state, reason);
        } else if (p.type == kJsonArrayOid || p.type == kJsonbArrayOid) {
            for (const std::optional<std::string>& element : pg_array_literal_elements(v)) {
                if (!element) continue;
                auto [state, reason] = json_param_refusal(*element);
                if (state) refuse_param(i, state, reason);
            }
        }
    }
}

PgBoundParams::PgBoundParams(const std::vector<PgParam>& params) {
    pg_check_params(params);
    types.reserve(params.size());
    values.reserve(params.size());
    lengths.reserve(params.size());
    formats.reserve(params.size());
    for (const PgParam& p : params) {
        types.push_back(p.type);
        values.push_back(p.value ? p.value->data() : nullptr);
        lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
        formats.push_back(p.binary ? 1 : 0);
    }
}

PgResult pg_exec_params(PGconn* conn, std::string_view sql, const std::vector<PgParam>& params,
                        bool binary_results) {
    const PgBoundParams bound(params);
    const std::string text(sql);
    PGresult* res = PQexecParams(conn, text.c_str(), bound.count(), params.empty() ? nullptr : bound.types.data(),
                                 params.empty() ? nullptr : bound.values.data(),
                                 params.empty() ? nullptr : bound.lengths.data(),
                                 params.empty() ? nullptr : bound.formats.data(), binary_results ? 1 : 0);
    PgResult holder(res);
    if (!pg_result_ok(res)) throw pg_result_error(conn, res);
    return holder;
}

void pg_exec_script(PGconn* conn, std::string_view sql) {
    const std::string text(sql);
    PgResult holder(PQexec(conn, text.c_str()));
    if (!pg_result_ok(holder.get())) throw pg_result_error(conn, holder.get());
}
}  // namespace orvan::store
