/*
 * Stores a signed promotion attestation and marks every row it names as canonical in one
 * transaction, on either PostgreSQL or SQLite. common_checks runs the checks that do not depend on
 * the backend and parses the ids into a Checked. Each backend arm then inserts the attestation
 * row, updates the table that kTables gives for target_kind, compares the affected row count with
 * the number of named ids, and commits or rolls back. kTables and kKindTexts are indexed by the
 * TargetKind value, so their entries must stay in the enum's order.
 */
#include "diruvazez/promotion.hpp"

#include <sqlite3.h>

#include <array>
#include <utility>
#include <variant>

#include "core/json_numbers.hpp"
#include "diruvazez/envelope.hpp"

namespace orvan::diruvazez {

namespace {

// Used as the error context for the attestation INSERT; the UPDATE and begin steps pass their own
// labels.
constexpr std::string_view kOperation = "put_promotion_attestation";

// Table and column names from these entries are concatenated into SQL text, so these constants are
// the only source of identifiers in those statements.
constexpr std::array<TargetTable, 5> kTables{{
    {"diruvazez.contributions", "diruvazez_contributions", "contribution_id"},
    {"diruvazez.votes", "diruvazez_votes", "vote_id"},
    {"diruvazez.moderation_events", "diruvazez_moderation_events", "moderation_id"},
    {"diruvazez.slashing_attestations", "diruvazez_slashing_attestations", "slashing_id"},
    {"diruvazez.reconsideration_attestations", "diruvazez_reconsideration_attestations", "reconsideration_id"},
}};

// These strings go into the signed object and the target_kind column. They have to equal the names
// in the header's EnumTraits, or a parsed kind would sign differently from its text.
constexpr std::array<std::string_view, 5> kKindTexts{
    "contribution", "vote", "moderation_event", "slashing_attestation", "reconsideration_attestation",
};

// Everything the arms need once the common checks have passed.
struct Checked {
    Uuid attestation_id;
    std::vector<Uuid> targets;  // array order, duplicates kept
    // Points into kTables, which has static storage, so the pointer stays valid after
    // common_checks returns.
    const TargetTable* table;
};

// The empty check comes first, so an empty target list is refused before the signature is even
// verified. Then come the signature, the evidence numbers, the attestation id, and each target id
// in array order.
Checked common_checks(const PromotionAttestation& a) {
    if (a.target_ids.empty()) throw Error::invalid_argument("target_ids must not be empty");
    verify_promotion_attestation(a);
    json::check_stored_numbers<Error>("aggregate_evidence", a.aggregate_evidence);
    Checked c{parse_record_id(a.attestation_id), {}, &target_table(a.target_kind)};
    c.targets.reserve(a.target_ids.size());
    for (const auto& id : a.target_ids) c.targets.push_back(parse_record_id(id));
    return c;
}

// For example, three named ids of which only two exist gives "named 3 targets, UPDATE affected 2".
Error count_mismatch(std::string_view table, std::size_t named, std::int64_t affected) {
    return Error::invalid_argument("target_ids contains rows not present in " + std::string(table) + ": named " +
                                   std::to_string(named) + " targets, UPDATE affected " + std::to_string(affected));
}

}  // namespace

std::string_view target_kind_text(TargetKind k) noexcept { return kKindTexts[static_cast<std::size_t>(k)]; }

const TargetTable& target_table(TargetKind k) noexcept { return kTables[static_cast<std::size_t>(k)]; }

// Target ids go in as received text, not as parsed Uuids, so the signed bytes match what the
// signer sent.
json::Value signed_object(const PromotionAttestation& a) {
    json::Array ids;
    ids.reserve(a.target_ids.size());
    for (const auto& id : a.target_ids) ids.emplace_back(id);
    json::Object o;
    o.set("attestation_id", json::Value(a.attestation_id));
    o.set("target_kind", json::Value(target_kind_text(a.target_kind)));
    o.set("target_ids", json::Value(std::move(ids)));
    o.set("attested_by", json::Value(a.attested_by));
    o.set("aggregate_evidence", a.aggregate_evidence);
    o.set("attested_at", json::Value(json_timestamp(a.attested_at)));
    o.set("signature", signature_json_value(a.signature));
    return json::Value(std::move(o));
}

void verify_promotion_attestation(const PromotionAttestation& a) {
    verify_signed_form(signed_object(a), a.signature, a.attested_by, "attested_at", a.attested_at, false);
}

void pg_put_promotion_attestation(const store::PgStore& pg, const PromotionAttestation& a) {
    const Checked c = common_checks(a);
    std::vector<std::string> id_texts;
    id_texts.reserve(c.targets.size());
    for (const auto& id : c.targets) id_texts.push_back(id.to_string());
    // One array literal is bound as $1 to the INSERT, the lock SELECT and the UPDATE alike.
    const std::string id_array = store::pg_array_literal(id_texts);
    const std::string evidence = json::to_compact(a.aggregate_evidence);
    const std::string where = " WHERE " + std::string(c.table->id_column) + " = ANY($1::uuid[])";
    // Two promotions naming the same rows lock them in one order (by id), so
    // the later one waits for the earlier instead of deadlocking with it; the
    // UPDATE's own scan may meet the rows in any order.
    const std::string lock = "SELECT 1 FROM " + std::string(c.table->pg_table) + where + " ORDER BY " +
                             std::string(c.table->id_column) + " FOR UPDATE";
    // NOW() is the database's transaction time, whereas the SQLite arm stamps the rows with the
    // process clock.
    const std::string update = "UPDATE " + std::string(c.table->pg_table) +
                               " SET is_canonical = TRUE, canonicalized_at = NOW()" + where;

    store::PgClient client;
    try {
        client = pg.pool->get();
    } catch (const store::PgError& e) {
        throw store::pool_failure(pool_error(e.what()), e);
    }
    // Held in an optional so that a failing begin can be caught apart from later steps. The
    // transaction object lives past that try, and leaving without commit ends in its destructor.
    std::optional<store::PgTransaction> tx;
    try {
        tx.emplace(client, "START TRANSACTION");
    } catch (const store::PgError& e) {
        throw Error::backend("begin: " + e.primary());
    }
    // The attestation row is inserted before any target is locked, so a duplicate attestation id
    // fails before any target row is locked.
    try {
        client.execute(
            "INSERT INTO diruvazez.promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
            "aggregate_evidence, attested_at, signature, signing_key_id, signature_verified, persist_row_hash, "
            "aggregate_evidence_text) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, TRUE, $9, $10)",
            {uuid_param(c.attestation_id), store::PgParam(target_kind_text(a.target_kind)),
             store::PgParam::typed(id_array, 2951), store::PgParam(a.attested_by), store::PgParam::jsonb(evidence),
             store::PgParam(a.attested_at.truncate_to_micros()), store::PgParam(a.signature.ed25519),
             store::PgParam(a.attested_by), store::PgParam(a.signature.ed25519),
             // The signed text, where jsonb would give another back.
             store::PgParam(json::jsonb_kept_text(a.aggregate_evidence, evidence))});
    } catch (const store::PgError& e) {
        throw map_pg_consensus_error(e, kOperation);
    }
    std::int64_t affected = 0;
    try {
        (void)client.query(lock, {store::PgParam::typed(id_array, 2951)});
        // For example, if [a, b, c] are named and c is missing, affected is 2, not 3, and the
        // count check throws.
        affected = client.execute(update, {store::PgParam::typed(id_array, 2951)});
    } catch (const store::PgError& e) {
        throw map_pg_consensus_error(e, "put_promotion_attestation UPDATE");
    }
    // A mismatch leaves through the transaction's destructor: rolled back.
    if (affected != static_cast<std::int64_t>(c.targets.size()))
        throw count_mismatch(c.table->pg_table, c.targets.size(), affected);
    try {
        // Only this call makes the insert and the update visible; any earlier throw rolls both
        // back.
        tx->commit();
    } catch (const store::PgError& e) {
        throw store::pg_failure<Error>(e, "commit: " + e.primary());
    }
}

void sqlite_put_promotion_attestation(const store::SqliteStore& db, const PromotionAttestation& a) {
    const Checked c = common_checks(a);
    std::vector<std::string> id_texts;
    id_texts.reserve(c.targets.size());
    json::Array id_values;
    for (const auto& id : c.targets) {
        id_texts.push_back(id.to_string());
        // Built from the to_string form, so the stored target_ids JSON holds parsed ids in array
        // order, duplicates included.
        id_values.emplace_back(id_texts.back());
    }
    std::string ids_json;
    try {
        ids_json = json::to_compact(json::Value(std::move(id_values)));
    } catch (const std::exception& e) {
        throw Error::internal(std::string("target_ids serialize: ") + e.what());
    }
    const std::string evidence = encode_json_text(a.aggregate_evidence);
    const std::string attested_at = sqlite_timestamp(a.attested_at);
    // The clock is read once, before locking, so every promoted row gets the same
    // canonicalized_at.
    const std::string canonicalized_at = sqlite_timestamp(Instant::now());
    const std::string attestation_id = c.attestation_id.to_string();
    const std::string update = "UPDATE " + std::string(c.table->sqlite_table) +
                               " SET is_canonical = 1, canonicalized_at = ?1 WHERE " +
                               std::string(c.table->id_column) + " = ?2";

    auto guard = db.lock();
    // Declared outside the try so that the catch-all around run() can issue the rollback. If
    // guard.db() throws, that error leaves before run is ever called.
    sqlite3* raw = nullptr;
    try {
        // Opens the connection in a process that has none (after a fork).
        raw = guard.db();
        // In SQLite, BEGIN IMMEDIATE takes the write lock at once, so no other writer can slip in
        // between the insert and the updates.
        guard.exec("BEGIN IMMEDIATE");
    } catch (const store::SqliteError& e) {
        throw map_sqlite_consensus_error(e, "put_promotion_attestation begin");
    }
    auto run = [&]() {
        try {
            auto insert = guard.prepare(
                "INSERT INTO diruvazez_promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
                "aggregate_evidence, attested_at, signature, signing_key_id, signature_verified, persist_row_hash) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9)");
            insert.bind_all(attestation_id, target_kind_text(a.target_kind), ids_json, a.attested_by, evidence,
                            attested_at, a.signature.ed25519, a.attested_by, a.signature.ed25519);
            insert.execute();
        } catch (const store::SqliteError& e) {
            throw map_sqlite_consensus_error(e, kOperation);
        }
        std::optional<store::SqliteStatement> stmt;
        try {
            stmt.emplace(guard.prepare(update));
        } catch (const store::SqliteError& e) {
            throw map_sqlite_consensus_error(e, "put_promotion_attestation UPDATE prepare");
        }
        std::int64_t affected = 0;
        try {
            // Runs one UPDATE per named id and sums the changes. For example, [a, b] with b
            // missing gives 1, not 2, and the count check throws.
            for (const auto& id : id_texts) {
                // The statement is reset so that it can be bound and run again for the next id.
                stmt->reset();
                stmt->bind_all(canonicalized_at, id);
                affected += stmt->execute();
            }
        } catch (const store::SqliteError& e) {
            throw map_sqlite_consensus_error(e, "put_promotion_attestation UPDATE");
        }
        // Releases the prepared statement before the count check and the COMMIT.
        stmt.reset();
        if (affected != static_cast<std::int64_t>(id_texts.size()))
            throw count_mismatch(c.table->sqlite_table, id_texts.size(), affected);
        try {
            guard.exec("COMMIT");
        } catch (const store::SqliteError& e) {
            throw store::sqlite_failure<Error>(e, std::string("commit: ") + e.what());
        }
    };
    try {
        run();
    } catch (...) {
        // The first failure is what the caller sees; a failing rollback is
        // ignored.
        if (sqlite3_get_autocommit(raw) == 0) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Chooses the arm the same way dispatch does in moderation.cpp: alternative 1 is SQLite,
// alternative 0 is PostgreSQL.
void put_promotion_attestation(const store::StoreBackend& backend, const PromotionAttestation& a) {
    if (store::is_sqlite(backend)) {
        sqlite_put_promotion_attestation(*std::get<1>(backend), a);
    } else {
        pg_put_promotion_attestation(*std::get<0>(backend), a);
    }
}

}  // namespace orvan::diruvazez
