/*
 * Builds a vote's signed form and its stored payload, checks the signature, the score's numbers,
 * the ids and the cast time, then inserts one row on PostgreSQL or SQLite. cast_vote checks the
 * cell texts first. Each backend arm then runs checked_ids before touching the store, so a vote
 * that fails any check reaches no insert. The signed form covers every envelope member except the
 * signature; the payload keeps only score and rationale.
 */
#include "diruvazez/votes.hpp"

#include "core/json_numbers.hpp"
#include "diruvazez/envelope.hpp"

namespace orvan::diruvazez {

// An absent contribution_id or rationale is set as JSON null rather than left out, so the signed
// bytes name those members either way.
json::Value vote_signed_form(const VoteEnvelope& v) {
    json::Object o;
    o.set("vote_id", json::Value(v.vote_id));
    o.set("voter_id", json::Value(v.voter_id));
    o.set("contribution_id", v.contribution_id ? json::Value(*v.contribution_id) : json::Value());
    o.set("cell", to_json_value(v.cell));
    o.set("score", v.score);
    o.set("rationale", v.rationale ? json::Value(*v.rationale) : json::Value());
    o.set("cast_at", json::Value(json_timestamp(v.cast_at)));
    return json::Value(std::move(o));
}

void verify_vote(const VoteEnvelope& v) {
    // An empty Ed25519 signature fails here, before the signed form is built.
    if (v.signature.ed25519.empty()) throw Error::signature("ed25519 signature missing");
    verify_signed_form(vote_signed_form(v), v.signature, v.voter_id, "cast_at", v.cast_at, true);
}

json::Value vote_payload(const VoteEnvelope& v) {
    json::Object o;
    o.set("rationale", v.rationale ? json::Value(*v.rationale) : json::Value());
    o.set("score", v.score);
    return json::Value(std::move(o));
}

namespace {

struct ParsedIds {
    Uuid vote_id;
    std::optional<Uuid> contribution_id;
};

// The checks run in this order: signature, then the score's numbers, the ids and the signed time.
// The first failure throws and the rest are skipped.
ParsedIds checked_ids(const VoteEnvelope& v) {
    verify_vote(v);
    json::check_stored_numbers<Error>("score", v.score);
    ParsedIds ids{parse_signed_record_id("vote_id", v.vote_id), std::nullopt};
    if (v.contribution_id) ids.contribution_id = parse_signed_record_id("contribution_id", *v.contribution_id);
    check_signed_time("cast_at", v.cast_at);
    return ids;
}

}  // namespace

void pg_cast_vote(const store::PgStore& pg, const VoteEnvelope& v) {
    const ParsedIds ids = checked_ids(v);
    // The ids are parsed and the signature verified before the client checkout, so a rejected vote
    // takes no connection.
    with_pg_client(pg, "cast_vote", [&](const store::PgClient& client) {
        const json::Value value = vote_payload(v);
        const std::string payload = json::to_compact(value);
        // signature_verified is written as TRUE because checked_ids has already verified the
        // signature by the time this runs.
        client.execute(
            "INSERT INTO diruvazez.votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, "
            "signature, signing_key_id, signature_verified, persist_row_hash, payload_text) VALUES ($1, $2, $3, $4, "
            "$5, $6, $7, $8, $9, TRUE, $10, $11)",
            {uuid_param(ids.vote_id), uuid_param(ids.contribution_id), v.voter_id, v.cell.domain, v.cell.language,
             store::PgParam::jsonb(payload), store::PgParam(v.cast_at.truncate_to_micros()), v.signature.ed25519,
             v.voter_id, v.signature.ed25519,
             // The signed score's text, where jsonb would give another back.
             store::PgParam(json::jsonb_kept_text(value, payload))});
    });
}

void sqlite_cast_vote(const store::SqliteStore& db, const VoteEnvelope& v) {
    const ParsedIds ids = checked_ids(v);
    const std::string vote_id = ids.vote_id.to_string();
    const std::optional<std::string> contribution_id =
        ids.contribution_id ? std::optional<std::string>(ids.contribution_id->to_string()) : std::nullopt;
    // SQLite stores the payload as the text from encode_json_text, and this insert writes no
    // payload_text column.
    const std::string payload = encode_json_text(vote_payload(v));
    const std::string cast_at = sqlite_timestamp(v.cast_at);
    with_sqlite(db, "cast_vote", [&](const store::SqliteGuard& g) {
        g.prepare(
             "INSERT INTO diruvazez_votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, "
             "signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
             "?8, ?9, 1, ?10)")
            .bind_all(vote_id, contribution_id, v.voter_id, v.cell.domain, v.cell.language, payload, cast_at,
                      v.signature.ed25519, v.voter_id, v.signature.ed25519)
            .execute();
    });
}

void cast_vote(const store::StoreBackend& backend, const VoteEnvelope& v) {
    // Cell texts are checked before the backend is chosen, so both arms reject the same cells.
    check_cell_texts(v.cell.domain, v.cell.language);
    if (auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        pg_cast_vote(**pg, v);
    else
        sqlite_cast_vote(*std::get<std::shared_ptr<store::SqliteStore>>(backend), v);
}

}  // namespace orvan::diruvazez
