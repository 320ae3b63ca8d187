// Extracted features of a thought: reads and overwrites of the
// extracted_features column of trace_events for one (trace_id, thought_id)
// pair, on both backends, with the strict Features codec of the ingest
// pipeline (pipeline/extract/features.hpp).
//
// The host form is always the canonical compact text (encode_features):
// a getter decodes what is stored and writes it again, so both backends
// return the same text. Failures throw StoreError (Backend kind) with the
// texts the method layer prefixes with "read_features: " /
// "write_features: ".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pipeline/extract/features.hpp"
#include "store/backend.hpp"

namespace orvan::read {

using pipeline::Features;

// Text reader (json::DecodeError with line and column) and canonical writer.
Features parse_features(std::string_view text);
std::string encode_features(const Features& f);

// Any stored record of the pair; nullopt when no row of the pair holds one.
std::optional<Features> get_features(const store::StoreBackend& backend, const std::string& trace_id,
                                     const std::string& thought_id);
// Overwrites the record of every row of the pair; no row is not an error.
void set_features(const store::StoreBackend& backend, const std::string& trace_id, const std::string& thought_id,
                  const Features& f);

std::optional<Features> pg_get_features(const store::PgStore& store, const std::string& trace_id,
                                        const std::string& thought_id);
std::optional<Features> sqlite_get_features(const store::SqliteStore& store, const std::string& trace_id,
                                            const std::string& thought_id);
void pg_set_features(const store::PgStore& store, const std::string& trace_id, const std::string& thought_id,
                     const Features& f);
void sqlite_set_features(const store::SqliteStore& store, const std::string& trace_id, const std::string& thought_id,
                         const Features& f);

}  // namespace orvan::read
