// The four puts of the accusation chain share one road; a Link describes
// what differs between them (names, statements, whether position 2 is a
// parent id or free text).
#include "diruvazez/moderation.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "core/json_numbers.hpp"
#include "core/key_text.hpp"
#include "diruvazez/envelope.hpp"

namespace orvan::diruvazez {

namespace {

// pg_put and sqlite_put read everything that is specific to a table from a Link, so all four
// record types share one insert path.
struct Link {
    std::string_view operation;   // context of database errors
    // The PostgreSQL form has nine placeholders, the ninth being the payload text kept beside the
    // jsonb column. signature_verified is the literal TRUE because every caller of pg_put has
    // already run the matching verify_* function.
    std::string_view pg_sql;
    // The SQLite form has only eight placeholders and no payload_text column, and
    // signature_verified is the literal 1. The bind_all call in sqlite_put must supply ?1..?8 in
    // this column order.
    std::string_view sqlite_sql;
    // When this is true, parse_ids turns position 2 into a Uuid, and the stored text is that
    // Uuid's to_string form rather than the text as received. When it is false, the text is bound
    // exactly as given.
    bool position2_is_parent_id;  // false only for the moderation event's target
};

constexpr Link kModeration{
    "put_moderation_event",
    "INSERT INTO diruvazez.moderation_events (moderation_id, target_contributor, accuser_id, payload, filed_at, "
    "signature, signing_key_id, signature_verified, persist_row_hash, payload_text) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "TRUE, $8, $9)",
    "INSERT INTO diruvazez_moderation_events (moderation_id, target_contributor, accuser_id, payload, filed_at, "
    "signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8)",
    false,
};
// For the three child links, position 2 is the parent record's id column: moderation_id here,
// slashing_id in kRequest and request_id in kReconsideration.
constexpr Link kSlashing{
    "put_slashing_attestation",
    "INSERT INTO diruvazez.slashing_attestations (slashing_id, moderation_id, adjudicator_id, payload, attested_at, "
    "signature, signing_key_id, signature_verified, persist_row_hash, payload_text) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "TRUE, $8, $9)",
    "INSERT INTO diruvazez_slashing_attestations (slashing_id, moderation_id, adjudicator_id, payload, attested_at, "
    "signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8)",
    true,
};
constexpr Link kRequest{
    "put_reconsideration_request",
    "INSERT INTO diruvazez.reconsideration_requests (request_id, slashing_id, requester_id, payload, requested_at, "
    "signature, signing_key_id, signature_verified, persist_row_hash, payload_text) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "TRUE, $8, $9)",
    "INSERT INTO diruvazez_reconsideration_requests (request_id, slashing_id, requester_id, payload, requested_at, "
    "signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8)",
    true,
};
constexpr Link kReconsideration{
    "put_reconsideration_attestation",
    "INSERT INTO diruvazez.reconsideration_attestations (reconsideration_id, request_id, adjudicator_id, payload, "
    "attested_at, signature, signing_key_id, signature_verified, persist_row_hash, payload_text) VALUES ($1, $2, $3, "
    "$4, $5, $6, $7, TRUE, $8, $9)",
    "INSERT INTO diruvazez_reconsideration_attestations (reconsideration_id, request_id, adjudicator_id, payload, "
    "attested_at, signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, 1, ?8)",
    true,
};

// The six members of one chain record, viewed uniformly.
struct View {
    // Every member borrows from the record passed to view(), so a View must not outlive that
    // record.
    std::string_view own_id;
    // Holds either the parent id text or, for moderation events, target_contributor;
    // Link::position2_is_parent_id tells which.
    std::string_view position2;
    // Bound twice by both put paths: once as the record's signer column and once as
    // signing_key_id.
    std::string_view signer;
    const json::Value* payload;
    Instant at;
    const NodeSignature* signature;
};

// Each overload lists the record's fields as own id, position 2, signer, payload, time and
// signature. This order is the column order of the matching Link's statements.
View view(const ModerationEvent& r) {
    return {r.moderation_id, r.target_contributor, r.accuser_id, &r.payload, r.filed_at, &r.signature};
}
View view(const SlashingAttestation& r) {
    return {r.slashing_id, r.moderation_id, r.adjudicator_id, &r.payload, r.attested_at, &r.signature};
}
View view(const ReconsiderationRequest& r) {
    return {r.request_id, r.slashing_id, r.requester_id, &r.payload, r.requested_at, &r.signature};
}
View view(const ReconsiderationAttestation& r) {
    return {r.reconsideration_id, r.request_id, r.adjudicator_id, &r.payload, r.attested_at, &r.signature};
}

// The four signed_object overloads use this to gather a record's members and its rendered
// signature into the one object that verify_signed_form checks.
json::Value build(std::initializer_list<std::pair<const char*, json::Value>> members, const NodeSignature& sig) {
    json::Object o;
    for (const auto& [name, value] : members) o.set(name, value);
    o.set("signature", signature_json_value(sig));
    return json::Value(std::move(o));
}

// Ids parsed after verification: the own id first, then the parent.
struct ParsedIds {
    Uuid own;
    // Stays empty for moderation events. pg_put and sqlite_put then bind the raw position-2 text
    // instead of a parsed id.
    std::optional<Uuid> parent;
};

// The steps run in a fixed order: payload numbers, then own id, then parent id. A bad payload is
// therefore reported before a bad id.
ParsedIds parse_ids(const Link& link, const View& v) {
    json::check_stored_numbers<Error>("payload", *v.payload);
    ParsedIds ids{parse_record_id(v.own_id), std::nullopt};
    if (link.position2_is_parent_id) ids.parent = parse_record_id(v.position2);
    return ids;
}

// Ids are parsed before with_pg_client is entered, so a malformed id throws before any client work
// starts.
void pg_put(const Link& link, const store::PgStore& pg, const View& v) {
    const ParsedIds ids = parse_ids(link, v);
    with_pg_client(pg, link.operation, [&](const store::PgClient& client) {
        // The payload is serialized once and used for both the jsonb parameter and the kept text,
        // so both columns come from the same bytes.
        const std::string payload = json::to_compact(*v.payload);
        // Binds $1 own id, $2 parent Uuid or free text, $3 signer, $4 payload, $5 time cut to
        // microseconds, $6 signature, $7 signer as signing_key_id, $8 signature for
        // persist_row_hash, $9 kept payload text.
        client.execute(link.pg_sql, {
                                        uuid_param(ids.own),
                                        ids.parent ? uuid_param(*ids.parent) : store::PgParam(v.position2),
                                        store::PgParam(v.signer),
                                        store::PgParam::jsonb(payload),
                                        store::PgParam(v.at.truncate_to_micros()),
                                        store::PgParam(v.signature->ed25519),
                                        store::PgParam(v.signer),
                                        store::PgParam(v.signature->ed25519),
                                        // The signed text, where jsonb would give another back.
                                        store::PgParam(json::jsonb_kept_text(*v.payload, payload)),
                                    });
    });
}

// Every value is converted to text before with_sqlite is entered, so parse and encoding failures
// throw before any statement is prepared.
void sqlite_put(const Link& link, const store::SqliteStore& db, const View& v) {
    const ParsedIds ids = parse_ids(link, v);
    const std::string own = ids.own.to_string();
    // A parent id is written in Uuid::to_string form. Free text, such as a moderation event's
    // target, is written as received.
    const std::string position2 = ids.parent ? ids.parent->to_string() : std::string(v.position2);
    const std::string payload = encode_json_text(*v.payload);
    const std::string at = sqlite_timestamp(v.at);
    with_sqlite(db, link.operation, [&](const store::SqliteGuard& guard) {
        auto stmt = guard.prepare(link.sqlite_sql);
        // The order must match ?1..?8 in the Link's sqlite_sql. It is the PostgreSQL binding
        // without the kept payload text.
        stmt.bind_all(own, position2, v.signer, payload, at, v.signature->ed25519, v.signer, v.signature->ed25519);
        stmt.execute();
    });
}

// The code takes variant alternative 1 as the SQLite store and alternative 0 as the PostgreSQL
// store, and is_sqlite must agree with that. If it does not, std::get throws
// std::bad_variant_access.
template <class Record, class PgArm, class SqliteArm>
void dispatch(const store::StoreBackend& backend, const Record& r, PgArm pg_arm, SqliteArm sqlite_arm) {
    if (store::is_sqlite(backend)) {
        sqlite_arm(*std::get<1>(backend), r);
    } else {
        pg_arm(*std::get<0>(backend), r);
    }
}

}  // namespace

// ---- signed forms -------------------------------------------------------------

json::Value signed_object(const ModerationEvent& r) {
    // The keys and values here are what the signature is checked against. Renaming a key, or
    // changing how json_timestamp renders filed_at, makes every existing signature fail
    // verification.
    return build({{"moderation_id", json::Value(r.moderation_id)},
                  {"target_contributor", json::Value(r.target_contributor)},
                  {"accuser_id", json::Value(r.accuser_id)},
                  {"payload", r.payload},
                  {"filed_at", json::Value(json_timestamp(r.filed_at))}},
                 r.signature);
}
json::Value signed_object(const SlashingAttestation& r) {
    return build({{"slashing_id", json::Value(r.slashing_id)},
                  {"moderation_id", json::Value(r.moderation_id)},
                  {"adjudicator_id", json::Value(r.adjudicator_id)},
                  {"payload", r.payload},
                  {"attested_at", json::Value(json_timestamp(r.attested_at))}},
                 r.signature);
}
json::Value signed_object(const ReconsiderationRequest& r) {
    return build({{"request_id", json::Value(r.request_id)},
                  {"slashing_id", json::Value(r.slashing_id)},
                  {"requester_id", json::Value(r.requester_id)},
                  {"payload", r.payload},
                  {"requested_at", json::Value(json_timestamp(r.requested_at))}},
                 r.signature);
}
// Same shape as the other three; the parent member here is request_id.
json::Value signed_object(const ReconsiderationAttestation& r) {
    return build({{"reconsideration_id", json::Value(r.reconsideration_id)},
                  {"request_id", json::Value(r.request_id)},
                  {"adjudicator_id", json::Value(r.adjudicator_id)},
                  {"payload", r.payload},
                  {"attested_at", json::Value(json_timestamp(r.attested_at))}},
                 r.signature);
}

void verify_moderation_event(const ModerationEvent& r) {
    // accuser_id is passed as the key the signature must verify under.
    verify_signed_form(signed_object(r), r.signature, r.accuser_id, "filed_at", r.filed_at, false);
}
void verify_slashing_attestation(const SlashingAttestation& r) {
    verify_signed_form(signed_object(r), r.signature, r.adjudicator_id, "attested_at", r.attested_at, false);
}
void verify_reconsideration_request(const ReconsiderationRequest& r) {
    verify_signed_form(signed_object(r), r.signature, r.requester_id, "requested_at", r.requested_at, false);
}
void verify_reconsideration_attestation(const ReconsiderationAttestation& r) {
    verify_signed_form(signed_object(r), r.signature, r.adjudicator_id, "attested_at", r.attested_at, false);
}

// ---- moderation events ----------------------------------------------------------

void pg_put_moderation_event(const store::PgStore& store, const ModerationEvent& r) {
    // Verification runs before pg_put, so a record with a bad signature never reaches id parsing
    // or the database.
    verify_moderation_event(r);
    pg_put(kModeration, store, view(r));
}
void sqlite_put_moderation_event(const store::SqliteStore& store, const ModerationEvent& r) {
    verify_moderation_event(r);
    sqlite_put(kModeration, store, view(r));
}
void put_moderation_event(const store::StoreBackend& backend, const ModerationEvent& r) {
    // Only this entry point checks target_contributor. Calling pg_put_moderation_event or
    // sqlite_put_moderation_event directly skips the check.
    check_key_text<Error>("target_contributor", r.target_contributor);
    dispatch(backend, r, pg_put_moderation_event, sqlite_put_moderation_event);
}

// ---- slashing attestations ------------------------------------------------------

void pg_put_slashing_attestation(const store::PgStore& store, const SlashingAttestation& r) {
    verify_slashing_attestation(r);
    pg_put(kSlashing, store, view(r));
}
void sqlite_put_slashing_attestation(const store::SqliteStore& store, const SlashingAttestation& r) {
    verify_slashing_attestation(r);
    sqlite_put(kSlashing, store, view(r));
}
void put_slashing_attestation(const store::StoreBackend& backend, const SlashingAttestation& r) {
    // No key-text check is needed here, because position 2 is a parent id that parse_ids parses as
    // a Uuid.
    dispatch(backend, r, pg_put_slashing_attestation, sqlite_put_slashing_attestation);
}

// ---- reconsideration requests ---------------------------------------------------

void pg_put_reconsideration_request(const store::PgStore& store, const ReconsiderationRequest& r) {
    verify_reconsideration_request(r);
    pg_put(kRequest, store, view(r));
}
void sqlite_put_reconsideration_request(const store::SqliteStore& store, const ReconsiderationRequest& r) {
    verify_reconsideration_request(r);
    sqlite_put(kRequest, store, view(r));
}
void put_reconsideration_request(const store::StoreBackend& backend, const ReconsiderationRequest& r) {
    // As with slashing attestations, the parent slashing_id is checked by Uuid parsing rather than
    // by check_key_text.
    dispatch(backend, r, pg_put_reconsideration_request, sqlite_put_reconsideration_request);
}

// ---- reconsideration attestations -----------------------------------------------

void pg_put_reconsideration_attestation(const store::PgStore& store, const ReconsiderationAttestation& r) {
    verify_reconsideration_attestation(r);
    pg_put(kReconsideration, store, view(r));
}
void sqlite_put_reconsideration_attestation(const store::SqliteStore& store, const ReconsiderationAttestation& r) {
    verify_reconsideration_attestation(r);
    sqlite_put(kReconsideration, store, view(r));
}
void put_reconsideration_attestation(const store::StoreBackend& backend, const ReconsiderationAttestation& r) {
    // The parent request_id is parsed as a Uuid inside the put helpers; nothing else is checked
    // before dispatch.
    dispatch(backend, r, pg_put_reconsideration_attestation, sqlite_put_reconsideration_attestation);
}

}  // namespace orvan::diruvazez
