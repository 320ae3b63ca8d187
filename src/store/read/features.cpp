// Reads and writes of the extracted_features column on both backends.
#include "store/read/features.hpp"

#include "core/json_numbers.hpp"
#include "store/pg_decode.hpp"

namespace orvan::read {

namespace {
// NULL rows are skipped so that an event without features cannot hide a sibling row that has them.
// LIMIT 1 without ORDER BY leaves the choice among several stored values unspecified.
constexpr std::string_view kPgGet =
    "SELECT extracted_features FROM rozerivir.trace_events WHERE trace_id = $1 AND thought_id = $2 AND "
    "extracted_features IS NOT NULL LIMIT 1";
// Overwrites every row of the pair. Zero rows affected raises no error.
constexpr std::string_view kPgSet =
    "UPDATE rozerivir.trace_events SET extracted_features = $1 WHERE trace_id = $2 AND thought_id = $3";
constexpr std::string_view kSqliteGet =
    "SELECT extracted_features FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 AND "
    "extracted_features IS NOT NULL LIMIT 1";
constexpr std::string_view kSqliteSet =
    "UPDATE trace_events SET extracted_features = ?1 WHERE trace_id = ?2 AND thought_id = ?3";

// Turns any encoder exception into a Backend StoreError prefixed "write_features encode: ".
// Callers run this before taking a client or lock.
std::string encode_for_write(const Features& f) {
    try {
        return encode_features(f);
    } catch (const std::exception& e) {
        throw StoreError::backend(std::string("write_features encode: ") + e.what());
    }
}
}  // namespace

Features parse_features(std::string_view text) { return pipeline::features_from_json(text); }
std::string encode_features(const Features& f) { return pipeline::features_to_json_text(f); }

std::optional<Features> pg_get_features(const store::PgStore& store, const std::string& trace_id,
                                        const std::string& thought_id) {
    store::PgClient client = store::pg_pool_get(store);
    store::PgResult res;
    try {
        res = client.query(kPgGet, {trace_id, thought_id});
    } catch (const store::PgError& e) {
        throw store::pg_failure<StoreError>(e, std::string("read_features: ") + e.what());
    }
    // No matching row means nothing is stored for the pair, so the result is nullopt.
    if (res.empty()) return std::nullopt;
    // The JSONB column is decoded as a tree. Decode errors are rewrapped through display(), and a
    // tree carries no line or column.
    json::Value v = store::decode_pg_column_json(res[0], "extracted_features");
    try {
        return pipeline::features_from_value(v);
    } catch (const json::DecodeError& e) {
        throw StoreError::backend("extracted_features JSONB decode: " + e.display());
    }
}

std::optional<Features> sqlite_get_features(const store::SqliteStore& store, const std::string& trace_id,
                                            const std::string& thought_id) {
    std::optional<std::string> text;
    try {
        // The lock is held only inside this try block. The text is copied out, so parsing happens
        // after the lock is released.
        auto guard = store.lock();
        auto stmt = guard.prepare(kSqliteGet);
        stmt.bind_all(trace_id, thought_id);
        // step() returning false means no row, which leaves text empty.
        if (stmt.step()) text = stmt.row().get<std::string>(0);
    } catch (const store::SqliteError& e) {
        throw StoreError::backend(std::string("read_features: ") + e.what());
    }
    if (!text) return std::nullopt;
    try {
        return parse_features(*text);
    } catch (const json::DecodeError& e) {
        throw StoreError::backend("extracted_features TEXT decode: " + e.display());
    }
}

void pg_set_features(const store::PgStore& store, const std::string& trace_id, const std::string& thought_id,
                     const Features& f) {
    // Encoding comes first, so an encode fault never takes a pooled client.
    const std::string text = encode_for_write(f);
    store::PgClient client = store::pg_pool_get(store);
    try {
        // The text is sent as a jsonb parameter, so the column stores JSONB rather than a string.
        client.execute(kPgSet, {store::PgParam::jsonb(text), trace_id, thought_id});
    } catch (const store::PgError& e) {
        throw store::pg_failure<StoreError>(e, std::string("write_features: ") + e.what());
    }
}

void sqlite_set_features(const store::SqliteStore& store, const std::string& trace_id, const std::string& thought_id,
                         const Features& f) {
    const std::string text = encode_for_write(f);
    try {
        auto guard = store.lock();
        auto stmt = guard.prepare(kSqliteSet);
        stmt.bind_all(text, trace_id, thought_id);
        stmt.execute();
    } catch (const store::SqliteError& e) {
        throw StoreError::backend(std::string("write_features: ") + e.what());
    }
}

std::optional<Features> get_features(const store::StoreBackend& backend, const std::string& trace_id,
                                     const std::string& thought_id) {
    // Variant index 0 holds the PostgreSQL store and index 1 the SQLite store.
    if (const auto* pg = std::get_if<0>(&backend)) return pg_get_features(**pg, trace_id, thought_id);
    return sqlite_get_features(*std::get<1>(backend), trace_id, thought_id);
}

void set_features(const store::StoreBackend& backend, const std::string& trace_id, const std::string& thought_id,
                  const Features& f) {
    // The component blobs are the caller's free-form JSON; the engine writes
    // every other number of the features itself.
    for (const auto& [name, blob] : f.component_blobs) json::check_stored_numbers<StoreError>("component_blobs", blob);
    // The number check above runs before either backend is touched, so a failing blob leaves every
    // row unchanged.
    if (const auto* pg = std::get_if<0>(&backend)) return pg_set_features(**pg, trace_id, thought_id, f);
    sqlite_set_features(*std::get<1>(backend), trace_id, thought_id, f);
}

}  // namespace orvan::read
