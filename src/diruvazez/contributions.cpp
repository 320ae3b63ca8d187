/*
 * Checks, stores and lists signed contribution envelopes on PostgreSQL or SQLite. put_contribution
 * checks the cell texts and picks the backend; each backend's put runs checked_contribution and
 * then one INSERT inside with_pg_client or with_sqlite. list_contributions turns a filter and an
 * optional cursor into numbered conditions through build_list_query, reads at most `limit` rows
 * newest first, and rebuilds envelopes from them. finish_page sets next_cursor only for a full
 * page. The signed form and both stores get the witness set's text from witness_set_text, so all
 * three use one serializer.
 */
#include "diruvazez/contributions.hpp"

#include "core/json_numbers.hpp"
#include "diruvazez/envelope.hpp"
#include "store/pg_decode.hpp"

namespace orvan::diruvazez {

// The name comes from the EnumTraits items table in the header, the same table the reverse lookup
// scans.
std::string_view contribution_type_name(ContributionType t) noexcept { return json::enum_name(t); }

// Linear scan over the items table with exact byte comparison, so "Proposal" or an empty name
// gives nullopt.
std::optional<ContributionType> contribution_type_from_name(std::string_view name) noexcept {
    for (const auto& it : json::EnumTraits<ContributionType>::items)
        if (it.name == name) return it.value;
    return std::nullopt;
}

// Members go out in declaration order, with "operator" written from operator_ and cell_expertise
// as a double.
void Witness::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("witness_id", witness_id);
    w.member("jurisdiction", jurisdiction);
    w.member("operator", operator_);
    w.member("software_stack", software_stack);
    w.key("cell_expertise").f64(cell_expertise);
    w.key("signature");
    signature.write_json(w);
    w.end_object();
}

void DiversityProof::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("jurisdictions").begin_array();
    for (const auto& j : jurisdictions) w.string(j);
    w.end_array();
    w.key("operators_distinct").u64(operators_distinct);
    w.key("software_stacks_distinct").u64(software_stacks_distinct);
    w.key("cell_expertise_floor_met").boolean(cell_expertise_floor_met);
    w.end_object();
}

void WitnessSet::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("witnesses").begin_array();
    for (const auto& x : witnesses) x.write_json(w);
    w.end_array();
    w.key("diversity_proof");
    diversity_proof.write_json(w);
    w.end_object();
}

// Used by the signed form (through to_json_value) and by both stores, so the signed and the stored
// witness text come from this one writer.
std::string witness_set_text(const WitnessSet& ws) {
    std::string out;
    json::Writer w(out);
    ws.write_json(w);
    return out;
}

// Parses the serializer's own text back into a value, so the signed form holds the same members
// and numbers the stores write.
json::Value to_json_value(const WitnessSet& ws) { return json::parse(witness_set_text(ws)); }

// The item form of a listing, with witness_set written as null when absent and submitted_at
// through json_timestamp.
void ContributionEnvelope::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("contribution_id", contribution_id);
    w.member("contribution_type", contribution_type_name(contribution_type));
    w.member("author_id", author_id);
    w.key("subject");
    subject.write_json(w);
    w.key("payload").value(payload);
    w.key("witness_set");
    if (witness_set)
        witness_set->write_json(w);
    else
        w.null();
    w.key("signature");
    signature.write_json(w);
    w.member("submitted_at", json_timestamp(submitted_at));
    w.end_object();
}

// The object that signatures cover: every envelope member except signature. witness_set is null
// when absent and submitted_at is in json_timestamp form, so an envelope with and one without a
// witness set sign different texts.
json::Value contribution_signed_form(const ContributionEnvelope& c) {
    json::Object o;
    o.set("contribution_id", json::Value(c.contribution_id));
    o.set("contribution_type", json::Value(contribution_type_name(c.contribution_type)));
    o.set("author_id", json::Value(c.author_id));
    o.set("subject", to_json_value(c.subject));
    o.set("payload", c.payload);
    o.set("witness_set", c.witness_set ? to_json_value(*c.witness_set) : json::Value());
    o.set("submitted_at", json::Value(json_timestamp(c.submitted_at)));
    return json::Value(std::move(o));
}

// An empty signature is rejected before the signed form is built. verify_signed_form then receives
// that form, the signature, author_id as the signer, and the submitted_at member name and time.
void verify_contribution(const ContributionEnvelope& c) {
    if (c.signature.ed25519.empty()) throw Error::signature("ed25519 signature missing");
    verify_signed_form(contribution_signed_form(c), c.signature, c.author_id, "submitted_at", c.submitted_at, true);
}

namespace {

// Verification, the payload's numbers, the id and time as stored, and the
// subject-kind check, in this order.
Uuid checked_contribution(const ContributionEnvelope& c) {
    // The signature is checked on the record as received, before any storage rule (payload
    // numbers, id spelling, whole microseconds, subject kind) can reject it.
    verify_contribution(c);
    json::check_stored_numbers<Error>("payload", c.payload);
    Uuid id = parse_signed_record_id("contribution_id", c.contribution_id);
    check_signed_time("submitted_at", c.submitted_at);
    // Both stores fill subject_kind from *c.subject.subject, so an absent subject stops here,
    // before any dereference.
    if (!c.subject.subject) throw Error::invalid_argument("subject.subject (subject_kind) required for contributions");
    return id;
}

}  // namespace

void pg_put_contribution(const store::PgStore& pg, const ContributionEnvelope& c) {
    // The whole check runs before the pool checkout, so a rejected envelope never holds a pooled
    // client.
    const Uuid id = checked_contribution(c);
    const std::string payload = json::to_compact(c.payload);
    with_pg_client(pg, "put_contribution", [&](const store::PgClient& client) {
        // Without a witness set, the jsonb column gets the JSON null literal and witness_kept
        // stays empty, so witness_set_text is SQL NULL.
        std::string witness = "null";
        std::optional<std::string> witness_kept;
        if (c.witness_set) {
            try {
                witness = witness_set_text(*c.witness_set);
                // Any failure while serializing or reparsing the witness set is rethrown as an
                // internal error, not a statement error.
                witness_kept = json::jsonb_kept_text(json::parse(witness), witness);
            } catch (const std::exception& e) {
                throw Error::internal(e.what());
            }
        }
        // signature_verified is the literal TRUE because checked_contribution has already verified
        // the signature. signing_key_id repeats author_id and persist_row_hash ($12) repeats the
        // signature text. Truncating submitted_at drops nothing, since check_signed_time already
        // required whole microseconds.
        client.execute(
            "INSERT INTO diruvazez.contributions (contribution_id, contribution_type, domain, language, subject_kind, "
            "author_id, payload, witness_set, submitted_at, signature, signing_key_id, signature_verified, "
            "persist_row_hash, payload_text, witness_set_text) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
            "TRUE, $12, $13, $14)",
            {uuid_param(id), contribution_type_name(c.contribution_type), c.subject.domain, c.subject.language,
             *c.subject.subject, c.author_id, store::PgParam::jsonb(payload), store::PgParam::jsonb(witness),
             store::PgParam(c.submitted_at.truncate_to_micros()), c.signature.ed25519, c.author_id,
             c.signature.ed25519,
             // The signed texts, where jsonb would give others back.
             store::PgParam(json::jsonb_kept_text(c.payload, payload)), store::PgParam(std::move(witness_kept))});
    });
}

void sqlite_put_contribution(const store::SqliteStore& db, const ContributionEnvelope& c) {
    const Uuid id = checked_contribution(c);
    const std::string id_text = id.to_string();
    const std::string type(contribution_type_name(c.contribution_type));
    // encode_json_text gives compact text with members in name order and numbers as received;
    // SQLite keeps no separate signed text.
    const std::string payload = encode_json_text(c.payload);
    std::optional<std::string> witness;
    if (c.witness_set) {
        try {
            witness = witness_set_text(*c.witness_set);
        } catch (const std::exception& e) {
            throw Error::internal(std::string("witness_set serialize: ") + e.what());
        }
    }
    // Fixed-width text (six fraction digits, "Z") is the same form the listing binds for cursor
    // times, so text comparison in SQLite follows time order.
    const std::string submitted_at = sqlite_timestamp(c.submitted_at);
    // The insert runs under the connection lock; a duplicate contribution_id is a constraint
    // failure and maps to conflict.
    with_sqlite(db, "put_contribution", [&](const store::SqliteGuard& g) {
        g.prepare(
             "INSERT INTO diruvazez_contributions (contribution_id, contribution_type, domain, language, "
             "subject_kind, author_id, payload, witness_set, submitted_at, signature, signing_key_id, "
             "signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1, ?12)")
            .bind_all(id_text, type, c.subject.domain, c.subject.language, *c.subject.subject, c.author_id, payload,
                      witness, submitted_at, c.signature.ed25519, c.author_id, c.signature.ed25519)
            .execute();
    });
}

// Only domain and language are length-checked here. The store variant holds a PgStore or a
// SqliteStore pointer; anything that is not PostgreSQL goes to SQLite.
void put_contribution(const store::StoreBackend& backend, const ContributionEnvelope& c) {
    check_cell_texts(c.subject.domain, c.subject.language);
    if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        pg_put_contribution(**pg, c);
    else
        sqlite_put_contribution(*std::get<std::shared_ptr<store::SqliteStore>>(backend), c);
}

// ------------------------------------------------------------------ listing

std::string ContributionListPage::to_json() const {
    // next_cursor is written as null when the page was not full.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("items").begin_array();
    for (const auto& it : items) it.write_json(w);
    w.end_array();
    write_next_cursor(w, next_cursor);
    w.end_object();
    return out;
}

namespace {

// One bound value of the listing statement, in the form each backend wants.
struct ListParam {
    // Only the member matching kind is read by the binders: text for Text, flag for Bool, ts for
    // Ts, id for Id, n for Int.
    enum class Kind { Text, Bool, Ts, Id, Int };
    explicit ListParam(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}
    Kind kind;
    std::string text;
    bool flag = false;
    Instant ts;
    Uuid id;
    std::int64_t n = 0;
};

struct ListQuery {
    std::vector<ListParam> params;
    std::vector<std::string> conditions;
    // 1-based position of the limit parameter, always the last one pushed.
    std::size_t limit_index = 0;
};

// Builds the conditions and parameters; `postgres` selects "$" or "?" numbering.
ListQuery build_list_query(const ContributionsFilter& f, const std::optional<ListCursor>& cursor,
                           std::int64_t limit, bool postgres) {
    // Each condition's placeholder number is the parameter count right after its push, so "$n" or
    // "?n" equals the 1-based position. Example: a domain and an author_id give "domain = $1" and
    // "author_id = $2", with the limit as $3.
    ListQuery q;
    const std::string mark = postgres ? "$" : "?";
    auto add_text = [&](std::string_view column, const std::optional<std::string>& v) {
        if (!v) return;
        q.params.emplace_back(ListParam::Kind::Text, *v);
        q.conditions.push_back(std::string(column) + " = " + mark + std::to_string(q.params.size()));
    };
    if (f.contribution_type) {
        q.params.emplace_back(ListParam::Kind::Text, std::string(contribution_type_name(*f.contribution_type)));
        q.conditions.push_back("contribution_type = " + mark + std::to_string(q.params.size()));
    }
    add_text("domain", f.domain);
    add_text("language", f.language);
    add_text("subject_kind", f.subject_kind);
    add_text("author_id", f.author_id);
    if (f.is_canonical) {
        ListParam p(ListParam::Kind::Bool);
        p.flag = *f.is_canonical;
        q.params.push_back(p);
        q.conditions.push_back("is_canonical = " + mark + std::to_string(q.params.size()));
    }
    if (cursor) {
        if (cursor->version != "v1")
            throw Error::invalid_argument("ListCursor version " + cursor->version + " unsupported (expected v1)");
        const Uuid last_id = parse_record_id(cursor->last_id);
        // A cursor time finer than a microsecond gives one time condition with micros_bound's
        // operator and bound. Any other cursor binds both ts and id, and the row comparison
        // follows.
        const MicrosBound before = micros_bound(BoundCmp::Less, cursor->last_ts);
        ListParam ts(ListParam::Kind::Ts);
        ts.ts = before.finer ? before.at : cursor->last_ts;
        q.params.push_back(ts);
        const std::string t = std::to_string(q.params.size());
        ListParam id(ListParam::Kind::Id);
        id.id = last_id;
        // The id is pushed only for the row comparison. In the finer case i equals t and is not
        // used.
        if (!before.finer) q.params.push_back(id);
        const std::string i = std::to_string(q.params.size());
        if (before.finer)
            // No stored instant equals a position between two microseconds:
            // every contribution submitted before it follows it, whatever
            // its id.
            q.conditions.push_back(std::string("submitted_at ") + before.sql_operator() + " " + mark + t);
        else
            // A row value, so that both stores seek to the position in the
            // index of the page order, ties at one instant included.
            q.conditions.push_back("(submitted_at, contribution_id) < (" + mark + t + ", " + mark + i + ")");
    }
    // The limit is appended after every condition, so limit_index is always params.size().
    ListParam lim(ListParam::Kind::Int);
    lim.n = limit;
    q.params.push_back(lim);
    q.limit_index = q.params.size();
    return q;
}

// No conditions give an empty string, so the statement has no WHERE and lists every row.
std::string where_part(const std::vector<std::string>& conditions) {
    if (conditions.empty()) return {};
    std::string s = "WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i) s += " AND ";
        s += conditions[i];
    }
    return s;
}

ContributionType stored_type(const std::string& text) {
    auto t = contribution_type_from_name(text);
    // A stored type text outside the table is reported as a backend error, not as bad input.
    if (!t) throw Error::backend("unknown contribution_type: " + text);
    return *t;
}

// A cursor exists only when the page holds exactly `limit` items; check_limit keeps limit at least
// 1. A last page of exactly `limit` rows still gets a cursor, and following it yields an empty
// page.
void finish_page(ContributionListPage& page, std::int64_t limit) {
    if (static_cast<std::int64_t>(page.items.size()) == limit && !page.items.empty()) {
        const auto& last = page.items.back();
        page.next_cursor = ListCursor{"v1", last.submitted_at, last.contribution_id};
    }
}

}  // namespace

ContributionListPage pg_list_contributions(const store::PgStore& pg, const ContributionsFilter& filter,
                                           const std::optional<ListCursor>& cursor, std::int64_t limit) {
    check_limit(limit);
    // Cursor errors from build_list_query are NodeConsensusError, not PgError, so they pass
    // through with_pg_client unmapped.
    return with_pg_client(pg, "list_contributions", [&](const store::PgClient& client) {
        const ListQuery q = build_list_query(filter, cursor, limit, true);
        std::vector<store::PgParam> params;
        for (const auto& p : q.params) {
            switch (p.kind) {
                case ListParam::Kind::Text: params.emplace_back(p.text); break;
                case ListParam::Kind::Bool: params.emplace_back(p.flag); break;
                // The cursor time is truncated to microseconds to match the stored column.
                case ListParam::Kind::Ts: params.emplace_back(p.ts.truncate_to_micros()); break;
                case ListParam::Kind::Id: params.push_back(uuid_param(p.id)); break;
                case ListParam::Kind::Int: {
                    store::PgParam v(std::to_string(p.n));
                    // The limit goes as text typed int8 (OID 20), so the server reads the LIMIT
                    // parameter as a bigint.
                    v.type = 20;  // int8
                    params.push_back(v);
                    break;
                }
            }
        }
        // The page's rows are chosen first; the kept texts are read for
        // those rows only. The outer order names the inner columns (the id's
        // output is its text), so the page keeps the index's order unsorted.
        const std::string sql =
            "SELECT contribution_id::text, contribution_type, domain, language, subject_kind, author_id, "
            "COALESCE(payload_text::json, payload::json) AS payload, "
            "COALESCE(witness_set_text::json, witness_set::json) AS witness_set, submitted_at, signature FROM "
            "(SELECT contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, "
            "payload_text, witness_set, witness_set_text, submitted_at, signature FROM diruvazez.contributions " +
            where_part(q.conditions) + " ORDER BY submitted_at DESC, contribution_id DESC LIMIT $" +
            std::to_string(q.limit_index) + ") AS page ORDER BY page.submitted_at DESC, page.contribution_id DESC";
        store::PgResult rows = client.query(sql, params);
        ContributionListPage page;
        page.items.reserve(rows.size());
        for (const store::PgRow row : rows) {
            ContributionEnvelope c;
            // SQL NULL and a JSON null both leave witness_set empty. A stored witness set that
            // fails to decode is an internal error.
            auto ws = store::pg_read_column<std::optional<json::Value>>(row, 7);
            if (ws && !ws->is_null()) {
                json::DecodeError err("");
                auto decoded = json::try_decode<WitnessSet>(*ws, &err);
                if (!decoded) throw Error::internal(err.display());
                c.witness_set = std::move(*decoded);
            }
            c.contribution_type = stored_type(store::pg_read_column<std::string>(row, 1));
            c.contribution_id = store::pg_read_column<std::string>(row, 0);
            c.subject.domain = store::pg_read_column<std::string>(row, 2);
            c.subject.language = store::pg_read_column<std::string>(row, 3);
            c.subject.subject = store::pg_read_column<std::string>(row, 4);
            c.author_id = store::pg_read_column<std::string>(row, 5);
            // The COALESCE in the statement has already chosen the kept signed text over jsonb's
            // rewrite for payload and witness_set.
            c.payload = store::pg_read_column<json::Value>(row, 6);
            c.submitted_at = store::pg_read_column<Instant>(row, 8);
            c.signature.ed25519 = store::pg_read_column<std::string>(row, 9);
            // No separate signing time is stored, so signed_at is taken from submitted_at.
            c.signature.signed_at = c.submitted_at;
            page.items.push_back(std::move(c));
        }
        finish_page(page, limit);
        return page;
    });
}

ContributionListPage sqlite_list_contributions(const store::SqliteStore& db, const ContributionsFilter& filter,
                                               const std::optional<ListCursor>& cursor, std::int64_t limit) {
    check_limit(limit);
    // The statement is built before the lock is taken; a bad cursor fails without touching the
    // connection.
    const ListQuery q = build_list_query(filter, cursor, limit, false);
    const std::string sql =
        "SELECT contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, "
        "witness_set, submitted_at, signature FROM diruvazez_contributions " +
        where_part(q.conditions) + " ORDER BY submitted_at DESC, contribution_id DESC LIMIT ?" +
        std::to_string(q.limit_index);

    // Raw column texts, copied while the lock is held; witness is the only nullable column.
    struct RawRow {
        std::string col[10];
        std::optional<std::string> witness;
    };
    std::vector<RawRow> raw;
    {
        // The lock covers only prepare, bind and step, and each stage maps its failures under its
        // own operation name. JSON and time decoding run after the block ends and the lock is
        // released.
        auto guard = db.lock();
        std::optional<store::SqliteStatement> stmt;
        try {
            stmt.emplace(guard.prepare(sql));
        } catch (const store::SqliteError& e) {
            throw map_sqlite_consensus_error(e, "list_contributions prepare");
        }
        try {
            int i = 0;
            for (const auto& p : q.params) {
                ++i;
                switch (p.kind) {
                    case ListParam::Kind::Text: stmt->bind(i, p.text); break;
                    case ListParam::Kind::Bool: stmt->bind(i, p.flag); break;
                    // Cursor times are bound in the stored six-digit form so the text comparison
                    // lines up with stored values.
                    case ListParam::Kind::Ts: stmt->bind(i, sqlite_timestamp(p.ts)); break;
                    case ListParam::Kind::Id: stmt->bind(i, p.id.to_string()); break;
                    case ListParam::Kind::Int: stmt->bind(i, p.n); break;
                }
            }
        } catch (const store::SqliteError& e) {
            throw map_sqlite_consensus_error(e, "list_contributions query");
        }
        try {
            while (stmt->step()) {
                const store::SqliteRow row = stmt->row();
                RawRow r;
                for (int c = 0; c < 10; ++c) {
                    // Column 7 is witness_set, the only one read as optional; any other NULL
                    // column fails inside row.get.
                    if (c == 7)
                        r.witness = row.get<std::optional<std::string>>(c);
                    else
                        r.col[c] = row.get<std::string>(c);
                }
                raw.push_back(std::move(r));
            }
        } catch (const store::SqliteError& e) {
            throw map_sqlite_consensus_error(e, "list_contributions collect");
        }
    }

    ContributionListPage page;
    page.items.reserve(raw.size());
    for (auto& r : raw) {
        ContributionEnvelope c;
        // Stored payload or witness text that does not decode is a backend error here, unlike the
        // internal error on PostgreSQL.
        c.payload = decode_stored_json(r.col[6]);
        if (r.witness) {
            json::DecodeError err("");
            auto decoded = json::try_decode<WitnessSet>(std::string_view(*r.witness), &err);
            if (!decoded) throw Error::backend("witness_set decode: " + err.display());
            c.witness_set = std::move(*decoded);
        }
        c.submitted_at = read_sqlite_timestamp(r.col[8]);
        c.contribution_type = stored_type(r.col[1]);
        c.contribution_id = std::move(r.col[0]);
        c.subject.domain = std::move(r.col[2]);
        c.subject.language = std::move(r.col[3]);
        c.subject.subject = std::move(r.col[4]);
        c.author_id = std::move(r.col[5]);
        c.signature.ed25519 = std::move(r.col[9]);
        c.signature.signed_at = c.submitted_at;
        page.items.push_back(std::move(c));
    }
    finish_page(page, limit);
    return page;
}

// Same dispatch as put_contribution: anything that is not PostgreSQL must be SQLite.
ContributionListPage list_contributions(const store::StoreBackend& backend, const ContributionsFilter& filter,
                                        const std::optional<ListCursor>& cursor, std::int64_t limit) {
    if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return pg_list_contributions(**pg, filter, cursor, limit);
    return sqlite_list_contributions(*std::get<std::shared_ptr<store::SqliteStore>>(backend), filter, cursor, limit);
}

}  // namespace orvan::diruvazez
