// Vote listing: page encoding, the statement texts and both arms.
#include "diruvazez/vote_list.hpp"

#include "signing/records.hpp"
#include "store/pg_decode.hpp"

namespace orvan::diruvazez {

// Writes one vote as a JSON object. Score and rationale are not columns of their own but are read
// back out of the stored payload, so a payload that is not an object yields null for both.
void ListedVote::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("vote_id", vote_id);
    w.member("voter_id", voter_id);
    w.member("contribution_id", contribution_id);
    w.member("cell", Cell{domain, language, std::nullopt});
    w.key("score");
    // Any JSON value under score is written unchanged, whether number, object or null; a missing
    // member becomes null.
    const json::Value* score = payload.is_object() ? payload.find("score") : nullptr;
    if (score)
        w.value(*score);
    else
        w.null();
    w.key("rationale");
    const json::Value* rationale = payload.is_object() ? payload.find("rationale") : nullptr;
    // A rationale that is present but not a string is written as null rather than passed through.
    if (rationale && rationale->is_string())
        w.string(rationale->as_string());
    else
        w.null();
    // The stored row keeps only the classical signature; its time is cast_at.
    w.member("signature", NodeSignature{signature, std::nullopt, cast_at});
    w.member("cast_at", json_timestamp(cast_at));
    w.end_object();
}

// Items are written in the order the query returned them, newest first. The optional cursor goes
// to write_next_cursor as is.
void VoteListPage::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("items").begin_array();
    for (const auto& item : items) w.write(item);
    w.end_array();
    write_next_cursor(w, next_cursor);
    w.end_object();
}

// Builds the page query from a finished WHERE text and the limit's placeholder number. Example:
// limit_index 3 gives "LIMIT ?3" on SQLite and "LIMIT $3" on PostgreSQL, matching the third bound
// value.
std::string vote_list_sql(const VoteListQuery& q, bool sqlite) {
    // An empty condition list yields no WHERE keyword at all, so an unfiltered first page reads
    // the whole table in page order.
    const std::string where = q.where.empty() ? std::string() : "WHERE " + q.where;
    // The SQLite query selects the payload column only and needs no inner query.
    if (sqlite)
        return "SELECT vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature FROM "
               "diruvazez_votes " +
               where + " ORDER BY cast_at DESC, vote_id DESC LIMIT ?" + std::to_string(q.limit_index);
    // The signed text where it was kept beside jsonb.
    // The page's rows are chosen first; the kept text is read for those only.
    // The outer order names the inner columns (the id's output is its text),
    // so the page keeps the index's order unsorted.
    return "SELECT vote_id::text, contribution_id::text, voter_id, domain, language, "
           "COALESCE(payload_text::json, payload::json) AS payload, cast_at, signature FROM (SELECT vote_id, "
           "contribution_id, voter_id, domain, language, payload, payload_text, cast_at, signature FROM "
           "diruvazez.votes " +
           where + " ORDER BY cast_at DESC, vote_id DESC LIMIT $" + std::to_string(q.limit_index) +
           ") AS page ORDER BY page.cast_at DESC, page.vote_id DESC";
}

namespace {

// The conditions and parameter values of one listing, in placeholder order.
// P is the backend's parameter type; `sqlite` chooses placeholders, value
// forms and the keyset condition.
template <class P>
struct Plan {
    // Bound values in order; each value's placeholder number is its 1-based position in this
    // vector.
    std::vector<P> params;
    // One condition per set filter member, plus one for the cursor; where() joins them with AND.
    std::vector<std::string> conds;
    // The limit's position, set by plan_listing once the limit is pushed as the last value on
    // either return path.
    std::size_t limit_index = 0;

    std::string where() const {
        std::string out;
        // Example: conds {"voter_id = $1", "domain = $2"} give "voter_id = $1 AND domain = $2",
        // and no conds give an empty text.
        for (std::size_t i = 0; i < conds.size(); ++i) out += (i ? " AND " : "") + conds[i];
        return out;
    }
};

// Turns the filter and cursor into conditions and values, numbering each placeholder from the
// params size right after its push so numbers and values stay aligned. make_id and make_ts convert
// ids and instants into the backend's value form. Example on PostgreSQL with voter and domain
// filters and a v1 cursor: voter_id = $1, domain = $2, (cast_at, vote_id) < ($3, $4), and the
// limit as $5 with limit_index 5.
template <class P, class MakeId, class MakeTs>
Plan<P> plan_listing(const VotesFilter& f, const std::optional<ListCursor>& cursor, std::int64_t limit, bool sqlite,
                     MakeId make_id, MakeTs make_ts) {
    Plan<P> p;
    const std::string mark = sqlite ? "?" : "$";
    auto add = [&](std::string_view column, P value) {
        p.params.push_back(std::move(value));
        p.conds.push_back(std::string(column) + " = " + mark + std::to_string(p.params.size()));
    };
    // The contribution id is parsed into a Uuid and bound in the backend's id form; the other
    // filters bind their text or flag unchanged.
    if (f.contribution_id) add("contribution_id", make_id(parse_record_id(*f.contribution_id)));
    if (f.voter_id) add("voter_id", P(*f.voter_id));
    if (f.domain) add("domain", P(*f.domain));
    if (f.language) add("language", P(*f.language));
    if (f.is_canonical) add("is_canonical", P(*f.is_canonical));
    // A cursor adds the seek condition after the filters; without one the page starts at the
    // newest vote.
    if (cursor) {
        // Only v1 cursors are read, which is the version finish_page writes.
        if (cursor->version != "v1")
            throw Error::invalid_argument("ListCursor version " + cursor->version + " unsupported");
        const Uuid last_id = parse_record_id(cursor->last_id);
        const MicrosBound before = micros_bound(BoundCmp::Less, cursor->last_ts);
        if (before.finer) {
            // No stored instant equals a position between two microseconds:
            // every vote cast before it follows it, whatever its id.
            p.params.push_back(make_ts(before.at));
            p.conds.push_back(std::string("cast_at ") + before.sql_operator() + " " + mark +
                              std::to_string(p.params.size()));
            // The limit still goes last on this path, since vote_list_sql places it by
            // limit_index.
            p.params.push_back(P(limit));
            p.limit_index = p.params.size();
            return p;
        }
        // The timestamp is pushed first and the id second, matching the row value's column order.
        p.params.push_back(make_ts(cursor->last_ts));
        const std::string n = std::to_string(p.params.size());
        p.params.push_back(make_id(last_id));
        const std::string m = std::to_string(p.params.size());
        // A row value, so that both stores seek to the position in the
        // index of the page order, ties at one instant included.
        p.conds.push_back("(cast_at, vote_id) < (" + mark + n + ", " + mark + m + ")");
    }
    // With no cursor, or after the row-value condition, the limit is the final value.
    p.params.push_back(P(limit));
    p.limit_index = p.params.size();
    return p;
}

// Sets next_cursor when the page is full.
void finish_page(VoteListPage& page, std::int64_t limit) {
    // A full page sets the cursor from its last item, and a short page ends the listing. When the
    // total is an exact multiple of the limit, the last full page still returns a cursor, and the
    // request that follows comes back empty and without one.
    if (!page.items.empty() && static_cast<std::int64_t>(page.items.size()) == limit) {
        const ListedVote& last = page.items.back();
        page.next_cursor = ListCursor{"v1", last.cast_at, last.vote_id};
    }
}

// An SQLite parameter value.
struct SqliteValue {
    // Only text and 64-bit integers are bound here: ids and timestamps travel as text, and the
    // limit as an integer.
    std::variant<std::string, std::int64_t> v;
    SqliteValue(std::string s) : v(std::move(s)) {}
    // A bool filter binds as the integer 1 or 0.
    SqliteValue(bool b) : v(std::int64_t(b ? 1 : 0)) {}
    SqliteValue(std::int64_t i) : v(i) {}
};

}  // namespace

// Routes to the PostgreSQL arm when the backend holds a PgStore, otherwise to the SQLite arm.
VoteListPage list_votes(const store::StoreBackend& backend, const VotesFilter& filter,
                        const std::optional<ListCursor>& cursor, std::int64_t limit) {
    if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_list_votes(**pg, filter, cursor, limit);
    return sqlite_list_votes(*std::get<std::shared_ptr<store::SqliteStore>>(backend), filter, cursor, limit);
}

VoteListPage pg_list_votes(const store::PgStore& store, const VotesFilter& filter,
                           const std::optional<ListCursor>& cursor, std::int64_t limit) {
    // The limit is checked before a client is taken; the filter and cursor checks run inside the
    // checkout.
    check_limit(limit);
    store::PgResult res = with_pg_client(store, "list_votes", [&](const store::PgClient& c) {
        // Argument checks come after the checkout, as the error order requires.
        Plan<store::PgParam> plan = plan_listing<store::PgParam>(
            filter, cursor, limit, false, [](const Uuid& id) { return uuid_param(id); },
            [](const Instant& t) { return store::PgParam(t.truncate_to_micros()); });
        // The plan's where text and limit position shape the SQL, and its params bind in that same
        // order.
        const std::string sql = vote_list_sql({plan.where(), plan.limit_index}, false);
        return c.query(sql, plan.params);
    });
    VoteListPage page;
    page.items.reserve(res.size());
    // Columns are read by position in SELECT order (vote_id, contribution_id, voter_id, domain,
    // language, payload, cast_at, signature), which differs from ListedVote's field order. A
    // change to the SELECT list must move these indices with it.
    for (const store::PgRow row : res) {
        using store::PgColumn;
        ListedVote v;
        v.vote_id = store::pg_read_column<std::string>(row, PgColumn(0));
        // contribution_id can be NULL in a row, hence the optional read.
        v.contribution_id = store::pg_read_column<std::optional<std::string>>(row, PgColumn(1));
        v.voter_id = store::pg_read_column<std::string>(row, PgColumn(2));
        v.domain = store::pg_read_column<std::string>(row, PgColumn(3));
        v.language = store::pg_read_column<std::string>(row, PgColumn(4));
        v.payload = store::pg_read_column<json::Value>(row, PgColumn(5));
        v.cast_at = store::pg_read_column<Instant>(row, PgColumn(6));
        v.signature = store::pg_read_column<std::string>(row, PgColumn(7));
        page.items.push_back(std::move(v));
    }
    finish_page(page, limit);
    return page;
}

VoteListPage sqlite_list_votes(const store::SqliteStore& store, const VotesFilter& filter,
                               const std::optional<ListCursor>& cursor, std::int64_t limit) {
    check_limit(limit);
    // Planning and SQL building happen before the connection lock is taken, so a bad filter or
    // cursor throws without holding it.
    Plan<SqliteValue> plan = plan_listing<SqliteValue>(
        filter, cursor, limit, true, [](const Uuid& id) { return SqliteValue(id.to_string()); },
        [](const Instant& t) { return SqliteValue(sqlite_timestamp(t)); });
    const std::string sql = vote_list_sql({plan.where(), plan.limit_index}, true);

    struct RawRow {
        std::string vote_id;
        std::optional<std::string> contribution_id;
        std::string voter_id, domain, language, payload, cast_at, signature;
    };
    std::vector<RawRow> rows;
    {
        // The lock covers only prepare, bind and step; the closing brace releases it before any
        // decoding.
        auto guard = store.lock();
        // Wraps each step so that an SqliteError is rethrown as a consensus error naming that
        // step.
        auto mapped = [](std::string_view op, auto&& fn) {
            try {
                return fn();
            } catch (const store::SqliteError& e) {
                throw map_sqlite_consensus_error(e, op);
            }
        };
        auto st = mapped("list_votes prepare", [&] { return guard.prepare(sql); });
        mapped("list_votes query", [&] {
            // SQLite numbers parameters from 1, and plan_listing numbered each ?N by its 1-based
            // position, so value i binds to placeholder i+1.
            for (std::size_t i = 0; i < plan.params.size(); ++i)
                std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, plan.params[i].v);
        });
        mapped("list_votes collect", [&] {
            while (st.step()) {
                const store::SqliteRow row = st.row();
                // Rows are kept as raw text in SELECT column order, with the NULL-able
                // contribution_id read as optional.
                rows.push_back({row.get<std::string>(0), row.get<std::optional<std::string>>(1),
                                row.get<std::string>(2), row.get<std::string>(3), row.get<std::string>(4),
                                row.get<std::string>(5), row.get<std::string>(6), row.get<std::string>(7)});
            }
        });
    }
    // Decoding happens after the connection is released.
    VoteListPage page;
    page.items.reserve(rows.size());
    for (RawRow& r : rows) {
        ListedVote v;
        v.vote_id = std::move(r.vote_id);
        v.contribution_id = std::move(r.contribution_id);
        v.voter_id = std::move(r.voter_id);
        v.domain = std::move(r.domain);
        v.language = std::move(r.language);
        // The payload and timestamp texts are decoded here, outside the lock, so a decode failure
        // throws only after the connection has been released.
        v.payload = decode_stored_json(r.payload);
        v.cast_at = read_sqlite_timestamp(r.cast_at);
        v.signature = std::move(r.signature);
        page.items.push_back(std::move(v));
    }
    // The same cursor rule as the PostgreSQL arm, so both stores page alike.
    finish_page(page, limit);
    return page;
}

}  // namespace orvan::diruvazez
