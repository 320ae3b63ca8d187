// Content classifications of a thought: for every trace component, the span
// matches that the post-ingest filter pipeline found, each with its content
// class, detection method, sensitivity, action and optional learning data.
//
// The value is stored per (trace_id, thought_id) pair in the classifications
// column of trace_events and served back in one canonical compact JSON form,
// the same on both backends:
//
//   [[{"class":{"kind":"ApiKey"},"method":"regex","sensitivity":"high",
//      "action":"encrypt_and_store","matcher_id":"regex:api_key_v1",
//      "address":{"kind":"batch_component","index":2},"span":[14,54],
//      "confidence":0.95,"learning":null,"secret_uuid":null}], []]
//
// Readers throw json::DecodeError; the store operations throw StoreError
// (Backend kind) with the texts the method layer wraps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "ingest/classification.hpp"
#include "secrets/types.hpp"
#include "store/backend.hpp"

namespace orvan::read {

using secrets::SensitivityLevel;

// What was done with the matched content.
enum class Action : std::uint8_t { AnnotateOnly, ScrubReplace, EncryptAndStore, Hash, Pseudonymize, Drop, Reject };
// How the match was found.
enum class DetectionMethod : std::uint8_t { Regex, Walker, Length, Count, Frequency, Custom, Semantic, Ner };

std::string_view action_text(Action a) noexcept;
std::string_view detection_method_text(DetectionMethod m) noexcept;

// The producer's learning statistics of the matcher behind a match.
struct LearningState {
    float effectiveness = 0.0f;
    float false_positive_rate = 0.0f;
    std::uint64_t true_positive_count = 0;
    std::uint64_t false_positive_count = 0;
    std::optional<Instant> last_triggered;
    Instant created_at;
    std::string created_by;
    bool enabled = false;
    bool operator==(const LearningState&) const = default;
    static LearningState json_decode(json::Source& s);
};

struct ContentClassMatch {
    ingest::ContentClass content_class;  // JSON member "class"
    DetectionMethod method = DetectionMethod::Regex;
    SensitivityLevel sensitivity = SensitivityLevel::Low;
    Action action = Action::AnnotateOnly;
    std::string matcher_id;
    ingest::MatchAddress address;
    std::optional<std::array<std::uint64_t, 2>> span;
    float confidence = 0.0f;
    std::optional<LearningState> learning;
    std::optional<std::string> secret_uuid;
    bool operator==(const ContentClassMatch&) const = default;
    static ContentClassMatch json_decode(json::Source& s);
};

// One inner list per trace component, in the producer's order.
using Classifications = std::vector<std::vector<ContentClassMatch>>;

// Text reader: errors carry "at line L column C".
Classifications parse_classifications(std::string_view text);
// Tree reader (the PostgreSQL read path); errors carry no position.
Classifications classifications_from_json_value(const json::Value& value);

// Canonical compact text ("[]" for the empty value).
std::string encode_classifications(const Classifications& value);
// Appends the matches of one inner list, comma-separated, without brackets.
void serialize_content_class_match_list(const std::vector<ContentClassMatch>& list, json::Writer& w);
// The tree form of one inner list (same members and number texts as the text).
json::Value classifications_to_json_value(const std::vector<ContentClassMatch>& list);

void write_json(json::Writer& w, const ContentClassMatch& m);
void write_json(json::Writer& w, const LearningState& l);

// ---------------------------------------------------------------------------
// Store operations: one statement each, on either backend. Failures throw
// StoreError Backend; the texts are those the method layer prefixes with
// "read_classifications: " / "write_classifications: ".
// ---------------------------------------------------------------------------

// Any stored value of the pair, decoded; the empty value when no row of the
// pair holds one.
Classifications get_classifications(const store::StoreBackend& backend, const std::string& trace_id,
                                    const std::string& thought_id);
// Overwrites the value of every row of the pair; no row is not an error.
void set_classifications(const store::StoreBackend& backend, const std::string& trace_id,
                         const std::string& thought_id, const Classifications& value);

Classifications pg_get_classifications(const store::PgStore& store, const std::string& trace_id,
                                       const std::string& thought_id);
Classifications sqlite_get_classifications(const store::SqliteStore& store, const std::string& trace_id,
                                           const std::string& thought_id);
void pg_set_classifications(const store::PgStore& store, const std::string& trace_id, const std::string& thought_id,
                            const Classifications& value);
void sqlite_set_classifications(const store::SqliteStore& store, const std::string& trace_id,
                                const std::string& thought_id, const Classifications& value);

}  // namespace orvan::read

namespace orvan::json {
template <>
struct EnumTraits<orvan::read::Action> {
    static constexpr EnumItem<orvan::read::Action> items[] = {
        {"annotate_only", orvan::read::Action::AnnotateOnly},
        {"scrub_replace", orvan::read::Action::ScrubReplace},
        {"encrypt_and_store", orvan::read::Action::EncryptAndStore},
        {"hash", orvan::read::Action::Hash},
        {"pseudonymize", orvan::read::Action::Pseudonymize},
        {"drop", orvan::read::Action::Drop},
        {"reject", orvan::read::Action::Reject},
    };
};
template <>
struct EnumTraits<orvan::read::DetectionMethod> {
    static constexpr EnumItem<orvan::read::DetectionMethod> items[] = {
        {"regex", orvan::read::DetectionMethod::Regex},
        {"walker", orvan::read::DetectionMethod::Walker},
        {"length", orvan::read::DetectionMethod::Length},
        {"count", orvan::read::DetectionMethod::Count},
        {"frequency", orvan::read::DetectionMethod::Frequency},
        {"custom", orvan::read::DetectionMethod::Custom},
        {"semantic", orvan::read::DetectionMethod::Semantic},
        {"ner", orvan::read::DetectionMethod::Ner},
    };
};
}  // namespace orvan::json
