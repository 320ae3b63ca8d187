// Signed votes: the VoteEnvelope record, its verification and the insert of
// one vote on each backend.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "diruvazez/common.hpp"
#include "signing/records.hpp"
#include "store/backend.hpp"

namespace orvan::diruvazez {

struct VoteEnvelope {
    std::string vote_id;
    std::string voter_id;  // base64 Ed25519 public key of the voter (signer)
    std::optional<std::string> contribution_id;
    Cell cell;
    json::Value score;  // any JSON value, numbers kept as received
    std::optional<std::string> rationale;
    NodeSignature signature;
    SignedTime cast_at;

    static constexpr std::string_view json_expecting = "struct VoteEnvelope";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("vote_id", &VoteEnvelope::vote_id),
            req("voter_id", &VoteEnvelope::voter_id),
            opt("contribution_id", &VoteEnvelope::contribution_id),
            req("cell", &VoteEnvelope::cell),
            req("score", &VoteEnvelope::score),
            opt("rationale", &VoteEnvelope::rationale),
            req("signature", &VoteEnvelope::signature),
            req("cast_at", &VoteEnvelope::cast_at, SignedTimeJson{}),
        };
    }
};

// The signed form of a vote (without its signature member).
json::Value vote_signed_form(const VoteEnvelope& v);
// Throws Error::signature / Error::internal, or Error::invalid_argument for a
// cast_at signed in another spelling than the engine writes.
void verify_vote(const VoteEnvelope& v);
// The stored payload: {"rationale": text or null, "score": value}.
json::Value vote_payload(const VoteEnvelope& v);

// Verifies, parses the ids, inserts one row. Throws Error.
void pg_cast_vote(const store::PgStore& pg, const VoteEnvelope& v);
void sqlite_cast_vote(const store::SqliteStore& db, const VoteEnvelope& v);
void cast_vote(const store::StoreBackend& backend, const VoteEnvelope& v);

}  // namespace orvan::diruvazez
