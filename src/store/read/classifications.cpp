// Classification records: JSON codec and the per-pair reads and writes of
// the classifications column on both backends.
#include "store/read/classifications.hpp"

#include <utility>

#include "core/stored_float.hpp"
#include "store/pg_decode.hpp"

namespace orvan::read {

using json::DecodeError;
using json::Source;
using json::Writer;

// Both return the enum names that the json layer uses for these values.
std::string_view action_text(Action a) noexcept { return json::enum_name(a); }
std::string_view detection_method_text(DetectionMethod m) noexcept { return json::enum_name(m); }

namespace {

// An RFC 3339 date-time with an offset, converted to UTC.
struct InstantDec {
    // Used by the LearningState fields last_triggered and created_at. A value that is not a string
    // fails as an invalid type. A string that does not parse throws DecodeError with the parser's
    // message.
    Instant read(Source& s) const {
        if (s.peek() != json::Type::String) s.fail_invalid_type("an RFC 3339 formatted date and time string");
        auto r = parse_rfc3339(s.read_string());
        if (!r.ok()) throw DecodeError(r.message());
        return r.value();
    }
};

// The tag text of a match address.
constexpr std::string_view address_kind_text(ingest::MatchAddress::Kind k) {
    // Any kind other than BatchComponent is written as inline_text.
    return k == ingest::MatchAddress::Kind::BatchComponent ? "batch_component" : "inline_text";
}

// value is written only for the custom class, and as an empty string when custom is unset.
void write_content_class(Writer& w, const ingest::ContentClass& c) {
    w.begin_object();
    w.member("kind", c.name());
    if (c.index == ingest::kCustomClass) w.member("value", c.custom.value_or(std::string()));
    w.end_object();
}

// index is written only for a batch component address.
void write_match_address(Writer& w, const ingest::MatchAddress& a) {
    w.begin_object();
    w.member("kind", address_kind_text(a.kind));
    if (a.kind == ingest::MatchAddress::Kind::BatchComponent) w.member("index", a.index);
    w.member_if("json_path", a.json_path);
    w.end_object();
}

// Reads the outer array of inner arrays.
Classifications read_outer(Source& s) {
    // A value that is not an array is refused before the visit. Each element is read as a vector
    // of ContentClassMatch, so each one must itself be an array.
    if (s.peek() != json::Type::Array) s.fail_invalid_type("a sequence");
    Classifications out;
    s.visit_array([&] {
        while (s.next_element()) out.push_back(json::read<std::vector<ContentClassMatch>>(s));
    });
    return out;
}

}  // namespace

}  // namespace orvan::read

namespace orvan::json {

// last_triggered is the only optional member. Both times are read through InstantDec.
template <>
struct Record<orvan::read::LearningState> {
    using L = orvan::read::LearningState;
    static constexpr std::string_view expecting = "struct LearningState";
    static constexpr auto fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("effectiveness", &L::effectiveness),
            req("false_positive_rate", &L::false_positive_rate),
            req("true_positive_count", &L::true_positive_count),
            req("false_positive_count", &L::false_positive_count),
            opt("last_triggered", &L::last_triggered, orvan::read::InstantDec{}),
            req("created_at", &L::created_at, orvan::read::InstantDec{}),
            req("created_by", &L::created_by),
            req("enabled", &L::enabled),
        };
    }
};

// The JSON key "class" fills content_class. span, learning and secret_uuid may be missing, and
// every other key is required.
template <>
struct Record<orvan::read::ContentClassMatch> {
    using M = orvan::read::ContentClassMatch;
    static constexpr std::string_view expecting = "struct ContentClassMatch";
    static constexpr auto fields() {
        using namespace orvan::json::fields;
        return std::tuple{
            req("class", &M::content_class),
            req("method", &M::method),
            req("sensitivity", &M::sensitivity),
            req("action", &M::action),
            req("matcher_id", &M::matcher_id),
            req("address", &M::address),
            opt("span", &M::span),
            req("confidence", &M::confidence),
            opt("learning", &M::learning),
            opt("secret_uuid", &M::secret_uuid),
        };
    }
};

}  // namespace orvan::json

namespace orvan::read {

// Both hooks decode through the Record tables above.
LearningState LearningState::json_decode(Source& s) { return json::decode_record<LearningState>(s); }
ContentClassMatch ContentClassMatch::json_decode(Source& s) { return json::decode_record<ContentClassMatch>(s); }

// Floats go through without_negative_zero, so -0.0 is written as 0. last_triggered is always
// written, as null when absent, and the optional reading takes it back.
void write_json(Writer& w, const LearningState& l) {
    w.begin_object();
    w.key("effectiveness").f32(without_negative_zero(l.effectiveness));
    w.key("false_positive_rate").f32(without_negative_zero(l.false_positive_rate));
    w.member("true_positive_count", l.true_positive_count);
    w.member("false_positive_count", l.false_positive_count);
    w.key("last_triggered");
    if (l.last_triggered)
        w.string(l.last_triggered->to_rfc3339());
    else
        w.null();
    w.member("created_at", l.created_at.to_rfc3339());
    w.member("created_by", l.created_by);
    w.member("enabled", l.enabled);
    w.end_object();
}

// span is always written: a two-element array [start, end], or null.
void write_json(Writer& w, const ContentClassMatch& m) {
    w.begin_object();
    w.key("class");
    write_content_class(w, m.content_class);
    w.member("method", m.method);
    w.member("sensitivity", m.sensitivity);
    w.member("action", m.action);
    w.member("matcher_id", m.matcher_id);
    w.key("address");
    write_match_address(w, m.address);
    w.key("span");
    if (m.span) {
        w.begin_array().u64((*m.span)[0]).u64((*m.span)[1]).end_array();
    } else {
        w.null();
    }
    w.key("confidence").f32(without_negative_zero(m.confidence));
    w.member("learning", m.learning);
    w.member("secret_uuid", m.secret_uuid);
    w.end_object();
}

// Writes the elements only; the caller opens and closes the array around them.
void serialize_content_class_match_list(const std::vector<ContentClassMatch>& list, Writer& w) {
    for (const auto& m : list) write_json(w, m);
}

// An outer array of inner arrays. An empty value gives "[]", and one inner list of two matches
// gives [[{...},{...}]].
std::string encode_classifications(const Classifications& value) {
    std::string out;
    out.reserve(128);
    Writer w(out);
    w.begin_array();
    for (const auto& inner : value) {
        w.begin_array();
        serialize_content_class_match_list(inner, w);
        w.end_array();
    }
    w.end_array();
    return out;
}

// Produces a json::Value by writing the text and parsing it back.
json::Value classifications_to_json_value(const std::vector<ContentClassMatch>& list) {
    std::string out;
    Writer w(out);
    w.begin_array();
    serialize_content_class_match_list(list, w);
    w.end_array();
    return json::parse(out);
}

// finish refuses text left over after the outer array. On a DecodeError, the position is set on
// the error before it is rethrown.
Classifications parse_classifications(std::string_view text) {
    Source s(text);
    try {
        Classifications out = read_outer(s);
        s.finish();
        return out;
    } catch (DecodeError& e) {
        s.fix_position(e);
        throw;
    }
}

// No finish step here, since a Value has no trailing text.
Classifications classifications_from_json_value(const json::Value& value) {
    Source s(value);
    return read_outer(s);
}

// ---------------------------------------------------------------------------
// Store operations
// ---------------------------------------------------------------------------

namespace {
// LIMIT 1 with no ORDER BY reads one row of the pair whose column is not NULL. Which row that is,
// when several rows qualify, is left to the database.
constexpr std::string_view kPgGet =
    "SELECT classifications FROM rozerivir.trace_events WHERE trace_id = $1 AND thought_id = $2 AND "
    "classifications IS NOT NULL LIMIT 1";
// Sets the column on every row of the trace and thought pair.
constexpr std::string_view kPgSet =
    "UPDATE rozerivir.trace_events SET classifications = $1 WHERE trace_id = $2 AND thought_id = $3";
constexpr std::string_view kSqliteGet =
    "SELECT classifications FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 AND "
    "classifications IS NOT NULL LIMIT 1";
constexpr std::string_view kSqliteSet =
    "UPDATE trace_events SET classifications = ?1 WHERE trace_id = ?2 AND thought_id = ?3";
}  // namespace

Classifications pg_get_classifications(const store::PgStore& store, const std::string& trace_id,
                                       const std::string& thought_id) {
    // Statement failures become StoreError through pg_failure, labelled read_classifications.
    store::PgClient client = store::pg_pool_get(store);
    store::PgResult res;
    try {
        res = client.query(kPgGet, {trace_id, thought_id});
    } catch (const store::PgError& e) {
        throw store::pg_failure<StoreError>(e, std::string("read_classifications: ") + e.what());
    }
    // No qualifying row gives an empty Classifications. A pair with no rows and a pair whose
    // column is NULL on every row therefore read the same.
    if (res.empty()) return {};
    json::Value v = store::decode_pg_column_json(res[0], "classifications");
    try {
        return classifications_from_json_value(v);
    } catch (const DecodeError& e) {
        throw StoreError::backend("classifications JSONB decode: " + e.display());
    }
}

Classifications sqlite_get_classifications(const store::SqliteStore& store, const std::string& trace_id,
                                           const std::string& thought_id) {
    std::optional<std::string> text;
    try {
        auto guard = store.lock();
        auto stmt = guard.prepare(kSqliteGet);
        stmt.bind_all(trace_id, thought_id);
        // Only the first row is read.
        if (stmt.step()) text = stmt.row().get<std::string>(0);
    } catch (const store::SqliteError& e) {
        throw StoreError::backend(std::string("read_classifications: ") + e.what());
    }
    if (!text) return {};
    try {
        return parse_classifications(*text);
    } catch (const DecodeError& e) {
        throw StoreError::backend("classifications TEXT decode: " + e.display());
    }
}

// Encoding runs before a pool client is taken, so a failed encode never holds a connection.
void pg_set_classifications(const store::PgStore& store, const std::string& trace_id, const std::string& thought_id,
                            const Classifications& value) {
    std::string text;
    try {
        text = encode_classifications(value);
    } catch (const std::exception& e) {
        throw StoreError::backend(std::string("write_classifications encode: ") + e.what());
    }
    store::PgClient client = store::pg_pool_get(store);
    try {
        // The text is bound as jsonb.
        client.execute(kPgSet, {store::PgParam::jsonb(text), trace_id, thought_id});
    } catch (const store::PgError& e) {
        throw store::pg_failure<StoreError>(e, std::string("write_classifications: ") + e.what());
    }
}

void sqlite_set_classifications(const store::SqliteStore& store, const std::string& trace_id,
                                const std::string& thought_id, const Classifications& value) {
    std::string text;
    try {
        text = encode_classifications(value);
    } catch (const std::exception& e) {
        throw StoreError::backend(std::string("write_classifications encode: ") + e.what());
    }
    // The lock is held across prepare, bind and execute.
    try {
        auto guard = store.lock();
        auto stmt = guard.prepare(kSqliteSet);
        stmt.bind_all(text, trace_id, thought_id);
        stmt.execute();
    } catch (const store::SqliteError& e) {
        throw StoreError::backend(std::string("write_classifications: ") + e.what());
    }
}

Classifications get_classifications(const store::StoreBackend& backend, const std::string& trace_id,
                                    const std::string& thought_id) {
    // Alternative 0 of the backend variant is PostgreSQL, and anything else is read as SQLite.
    if (const auto* pg = std::get_if<0>(&backend)) return pg_get_classifications(**pg, trace_id, thought_id);
    return sqlite_get_classifications(*std::get<1>(backend), trace_id, thought_id);
}

void set_classifications(const store::StoreBackend& backend, const std::string& trace_id,
                         const std::string& thought_id, const Classifications& value) {
    // The same dispatch as the read: alternative 0 goes to PostgreSQL, anything else to SQLite.
    if (const auto* pg = std::get_if<0>(&backend)) return pg_set_classifications(**pg, trace_id, thought_id, value);
    sqlite_set_classifications(*std::get<1>(backend), trace_id, thought_id, value);
}

}  // namespace orvan::read
