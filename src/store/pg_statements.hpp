// Statements on one connection: results and their rows, parameters in the
// server's own text forms, the binder that refuses before sending what the
// server would cut or reject, and running a statement or a script.
#pragma once

#include <libpq-fe.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/locale_free.hpp"
#include "core/stored_float.hpp"
#include "core/time.hpp"
#include "store/pg_connect.hpp"
#include "store/store_error.hpp"

namespace orvan::store {

using Bytes = std::vector<std::uint8_t>;

// The error of `Family` for a failed statement, carrying `text`
// (statement_failure: the backend kind, never transient when the server
// refused the input itself); a value the binder refused before sending it
// is the caller's invalid argument (refused_input).
template <class Family>
Family pg_failure(const PgError& e, std::string text) {
    if (e.refused_before_sending()) return refused_input<Family>(std::move(text));
    return statement_failure<Family>(e.permanent(), std::move(text));
}

// ---------------------------------------------------------------- results

class PgResult;

// A result's column positions by name, built on the first lookup and shared
// by every row of the result. The first column of a repeated name wins.
class PgColumnIndex {
public:
    explicit PgColumnIndex(const PGresult* res) : res_(res) {}
    int find(std::string_view name) const;

private:
    const PGresult* res_;
    mutable std::once_flag built_;
    mutable std::unordered_map<std::string_view, int> by_name_;
};

// One row of a result. Valid while its PgResult lives.
class PgRow {
public:
    PgRow(const PGresult* res, int row, const PgColumnIndex* index = nullptr) : res_(res), row_(row), index_(index) {}
    const PGresult* result() const { return res_; }
    int row_index() const { return row_; }
    int column_count() const { return PQnfields(res_); }
    // Position of the column with exactly this name, or -1.
    int find_column(std::string_view name) const;
    std::string_view column_name(int col) const;
    Oid column_type(int col) const { return PQftype(res_, col); }
    bool is_binary(int col) const { return PQfformat(res_, col) == 1; }
    bool is_null(int col) const { return PQgetisnull(res_, row_, col) != 0; }
    std::string_view raw(int col) const {
        return {PQgetvalue(res_, row_, col), static_cast<std::size_t>(PQgetlength(res_, row_, col))};
    }

private:
    const PGresult* res_;
    int row_;
    const PgColumnIndex* index_;
};

// Owns a PGresult.
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult* r) : res_(r, &PQclear), index_(std::make_shared<PgColumnIndex>(r)) {}
    PGresult* get() const { return res_.get(); }
    int size() const { return res_ ? PQntuples(res_.get()) : 0; }
    bool empty() const { return size() == 0; }
    PgRow operator[](int i) const { return PgRow(res_.get(), i, index_.get()); }
    PgRow row(int i) const;  // throws PgError when out of range
    // Rows affected by an INSERT/UPDATE/DELETE (0 when not applicable).
    std::int64_t affected_rows() const;

    struct iterator {
        const PGresult* res;
        int i;
        const PgColumnIndex* index;
        PgRow operator*() const { return PgRow(res, i, index); }
        iterator& operator++() { ++i; return *this; }
        bool operator!=(const iterator& o) const { return i != o.i; }
    };
    iterator begin() const { return {res_.get(), 0, index_.get()}; }
    iterator end() const { return {res_.get(), size(), index_.get()}; }

private:
    std::shared_ptr<PGresult> res_;
    std::shared_ptr<const PgColumnIndex> index_;
};

// --------------------------------------------------------------- parameters

// The text an instant is bound with as a timestamptz parameter, truncated to
// the microsecond (never rounded up): RFC 3339 for years 1 to 9999, the
// server's own year forms (five or more digits, or a "BC" year) otherwise.
std::string pg_timestamptz_text(const Instant& t);

// A PostgreSQL array literal of the given texts ("{\"a\",\"b\"}"): every
// element quoted, '"' and '\\' escaped. Bound as $n::text[] or $n::jsonb[].
std::string pg_array_literal(const std::vector<std::string>& items);

// The elements of a one-dimensional array literal in pg_array_literal's
// form (elements quoted, '"' and '\\' escaped), unquoted; an element written
// without quotes is taken as it stands, NULL as nullopt.
std::vector<std::optional<std::string>> pg_array_literal_elements(std::string_view literal);

// A float4 or float8 value in the server's own text forms: the shortest
// digits that read back as it, "NaN", "Infinity" or "-Infinity"; a negative
// zero is sent as 0 (see without_negative_zero).
template <class F>
std::string pg_float_text(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return shortest_text(without_negative_zero(v));
}

// One bound statement parameter (never pasted into the SQL text).
struct PgParam {
    std::optional<std::string> value;  // nullopt: SQL NULL
    Oid type = 0;                      // 0: let the server infer it
    bool binary = false;

    PgParam() = default;  // NULL
    PgParam(std::nullopt_t) {}
    PgParam(std::string_view text) : value(std::string(text)) {}
    PgParam(const std::string& text) : value(text) {}
    PgParam(const char* text) : value(std::string(text)) {}
    // Integers go as int4 when they fit its type, else as int8.
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    PgParam(I v) : value(std::to_string(v)), type(sizeof(I) < 4 || (sizeof(I) == 4 && std::is_signed_v<I>) ? 23 : 20) {}
    PgParam(bool v) : value(v ? "t" : "f"), type(16) {}
    PgParam(double v);
    PgParam(const Bytes& v) : value(std::string(v.begin(), v.end())), type(17), binary(true) {}
    PgParam(const Instant& t);  // timestamptz
    template <class T>
    PgParam(const std::optional<T>& v) : PgParam(v ? PgParam(*v) : PgParam()) {}

    // A text value sent with an explicit type, e.g. json or jsonb.
    static PgParam typed(std::string_view text, Oid type_oid) {
        PgParam p(text);
        p.type = type_oid;
        return p;
    }
    static PgParam json(std::string_view text) { return typed(text, 114); }
    static PgParam jsonb(std::string_view text) { return typed(text, 3802); }
};

// The binder refuses, before anything is sent, what the server would cut
// or reject: a text parameter holding U+0000 (libpq would end the text
// there), and a json/jsonb parameter (or an element of a json[]/jsonb[]
// one) with a "\u0000" escape or a number free-form JSON may not hold (see
// json::number_storable). Every statement sent with
// parameters goes through it: pg_exec_params, and whatever sends them
// otherwise calls pg_check_params first. The PgError carries SQLSTATE 22021, 22P05 or 22003 (class 22, so
// families report it as the caller's fault) and names the host arguments
// that hold such text, when the call shell has noted any (below), else the
// parameter's position.
//
// While one lives, the host arguments of the running call on this thread
// whose text holds U+0000 or a "\u0000" escape are `names`.
class PgSuspectArguments {
public:
    explicit PgSuspectArguments(std::vector<std::string> names);
    ~PgSuspectArguments();
    PgSuspectArguments(const PgSuspectArguments&) = delete;
    PgSuspectArguments& operator=(const PgSuspectArguments&) = delete;

private:
    std::vector<std::string> names_;
    const std::vector<std::string>* saved_;
};

// Throws the binder's PgError when `params` holds a value PostgreSQL cannot
// take as it is (see above).
void pg_check_params(const std::vector<PgParam>& params);

// `params` checked by the binder (pg_check_params, which throws) and laid
// out as libpq's calls take them; the values stay owned by `params`.
struct PgBoundParams {
    explicit PgBoundParams(const std::vector<PgParam>& params);
    int count() const { return static_cast<int>(values.size()); }

    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
};

// Runs `sql` on a raw connection; throws PgError on failure.
PgResult pg_exec_params(PGconn* conn, std::string_view sql, const std::vector<PgParam>& params,
                        bool binary_results = false);
void pg_exec_script(PGconn* conn, std::string_view sql);
// The error of a failed result (of the connection when `res` is null), with
// the same text and SQLSTATE the calls above report.
PgError pg_result_error(PGconn* conn, const PGresult* res);
// Whether `res` is a success (a command, rows, or an empty statement).
bool pg_result_ok(const PGresult* res);

}  // namespace orvan::store
