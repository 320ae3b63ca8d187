// The ingest pipeline behind receive_and_persist.
//
// One call takes the raw body of a signed batch and, strictly in this order:
//   1. hashes the body (for diagnostics);
//   2. parses the envelope (SchemaError);
//   3. verifies every trace against the federation directory (verify_*);
//   4. hashes each component's data before scrubbing;
//   5. scrubs the batch once (scrub_*); traces and components the scrubber
//      gives back in another order keep their own hashes (paired by their
//      whole identity: trace key, event type, time, attempt); an answer
//      that cannot be paired so is refused. Of the copies of an identity sent
//      more than once, the first becomes the row, as without a scrubber;
//   6. stamps one scrub time and the scrub key id;
//   7. re-signs each scrubbed component's data with the deployment signer;
//   8. builds the rows and pairs each event row with its component's stamp;
//   9. stores the event rows in one transaction (duplicates counted; on
//      SQLite each row carries its trace's extracted features);
//  10. stores the model-call rows in a second transaction;
//  11. writes the extracted features onto the rows of each trace (on SQLite
//      only for traces that had rows stored before; a failure is only logged).
// Every check of every trace runs before anything is stored; the first
// failure ends the call with one IngestError.
//
// Locks: the scrubber (which may take the interpreter lock) runs while no
// store connection and no SQLite lock is held by this call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ingest/ingest_error.hpp"
#include "keyring/keyring.hpp"
#include "scrub/scrubber.hpp"
#include "store/backend.hpp"

namespace orvan::pipeline {

inline constexpr std::string_view kTarget = "orvan_persist::ingest";

struct BatchSummary {
    std::uint64_t envelopes_processed = 0;
    std::uint64_t trace_events_inserted = 0;
    std::uint64_t trace_events_conflicted = 0;
    std::uint64_t trace_llm_calls_inserted = 0;
    std::uint64_t scrubbed_fields = 0;
    std::uint64_t signatures_verified = 0;
    bool operator==(const BatchSummary&) const = default;
};

// The two arms and the dispatcher. Throw ingest::IngestError.
BatchSummary pg_receive_and_persist(const std::shared_ptr<store::PgStore>& store, std::span<const std::uint8_t> body,
                                    const scrub::Scrubber& scrubber, const keyring::HardwareSigner& signer,
                                    const std::string& scrub_key_id);
BatchSummary sqlite_receive_and_persist(const std::shared_ptr<store::SqliteStore>& store,
                                        std::span<const std::uint8_t> body, const scrub::Scrubber& scrubber,
                                        const keyring::HardwareSigner& signer, const std::string& scrub_key_id);
BatchSummary receive_and_persist(const store::StoreBackend& backend, std::span<const std::uint8_t> body,
                                 const scrub::Scrubber& scrubber, const keyring::HardwareSigner& signer,
                                 const std::string& scrub_key_id);

// "sha256:" + lower-case hex SHA-256 of the canonical bytes of `data`.
std::string content_hash(const json::Value& data);

}  // namespace orvan::pipeline
