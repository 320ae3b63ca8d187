// The secrets store's operations on the engine's backend. Each operation
// branches on the backend (PostgreSQL pool or SQLite connection) and fails
// with a thrown SecretsError; an internal fault of the engine (a column of
// an unexpected type, a failing random source for a UUID) is thrown as a
// plain std::runtime_error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "secrets/types.hpp"
#include "store/backend.hpp"

namespace orvan::secrets {

using store::StoreBackend;

// Access log ----------------------------------------------------------------
void insert_access_log(const StoreBackend& b, const NewAccessLogEntry& entry, bool success,
                       const std::optional<std::string>& error);
// Newest first, at most min(limit, 10000) rows; JSON text of the entries.
std::string get_access_logs(const StoreBackend& b, const std::optional<std::string>& secret_uuid, std::uint64_t limit);
// Newest first, metadata only; JSON text of the references.
std::string list_stored_secrets(const StoreBackend& b, std::uint64_t limit, const SecretsListFilter& filter);

// Master keys ---------------------------------------------------------------
ActiveMasterKey active_master_key(const StoreBackend& b);
MasterKeyRef rotate_master_key(const StoreBackend& b, const std::optional<SecretBytes>& new_master,
                               const std::string& accessor);
bool is_healthy(const StoreBackend& b);
[[noreturn]] void migrate_to_hardware_key(const StoreBackend& b, const std::string& accessor);
RotationResult reencrypt_all(const StoreBackend& b, const MasterKeyRef& target, const std::string& accessor);

// Secret records ------------------------------------------------------------
void store_secret(const StoreBackend& b, const std::string& key, const std::string& value, const std::string& accessor);
std::optional<std::string> retrieve_secret(const StoreBackend& b, const std::string& key, const std::string& accessor);
SecretRecallResult recall_secret(const StoreBackend& b, const std::string& uuid, const std::string& purpose,
                                 const std::string& accessor, bool decrypt);
bool forget_secret(const StoreBackend& b, const std::string& uuid, const std::string& accessor);

// Direct encryption ---------------------------------------------------------
std::string direct_encrypt(const StoreBackend& b, const std::string& plaintext);
std::string direct_decrypt(const StoreBackend& b, const std::string& ciphertext_b64);
bool test_encryption(const StoreBackend& b);

// Filter configuration and incoming text -------------------------------------
FilterConfig get_filter_config(const StoreBackend& b);
FilterUpdateResult update_filter_config(const StoreBackend& b, const FilterUpdateRequest& request,
                                        const std::string& accessor);
FilteredText process_incoming_text(const StoreBackend& b, const std::string& text,
                                   const std::string& source_message_id, const std::string& accessor);

// Statistics and decapsulation ------------------------------------------------
SecretsServiceStats get_service_stats(const StoreBackend& b);
[[noreturn]] void decapsulate_secrets_in_parameters(const StoreBackend& b, const std::string& action_type,
                                                    const json::Value& action_params, const DecapsulationContext& ctx);

// Regular expressions of the catalogue --------------------------------------
// The pattern as the engine compiles it: \d, \w and \s and their negations
// rewritten to their Unicode classes, inside brackets too; \b and \B stay
// the regex engine's ASCII word boundaries.
std::string unicode_pattern(std::string_view pattern);
// Successive non-overlapping matches of the pattern in `text`, each on
// character boundaries; an empty match right where the previous one ended is
// skipped.
std::vector<std::string> find_all_texts(std::string_view pattern, std::string_view text, std::string* error);
// The distinct texts of find_all_texts, in the order of their first occurrence.
std::vector<std::string> find_distinct_texts(std::string_view pattern, std::string_view text, std::string* error);
// Every occurrence of `needle` replaced by `replacement`, left to right; an
// empty needle matches at every character boundary.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view replacement);

// The working text would have grown to `size` bytes, past its bound.
struct TextTooLarge : std::length_error {
    explicit TextTooLarge(std::size_t n) : std::length_error("text too large"), size(n) {}
    std::size_t size;
};

// replace_all with each distinct needle and its replacement in turn, every
// one acting on the text as the earlier ones left it, placeholders included.
// A replacement that would make the text longer than `limit` bytes throws
// TextTooLarge before anything is built and leaves the text as it was. The
// text and the needles are viewed, not copied: they outlive the object.
// Intermediate texts are wiped. Besides the texts it writes, the object holds
// at most 4 bytes per listed occurrence, no more than one per two bytes of the
// text (plus 4096), and one bit per byte while it chooses among them.
class OrderedReplacement {
public:
    OrderedReplacement(std::string_view text, std::vector<std::string_view> needles, std::size_t limit);
    ~OrderedReplacement();
    OrderedReplacement(const OrderedReplacement&) = delete;
    OrderedReplacement& operator=(const OrderedReplacement&) = delete;
    // Replaces the next needle, in the order given, by `placeholder`.
    void apply_next(std::string_view placeholder);
    // The text after the replacements applied so far.
    std::string take();

private:
    void note_later_needles_in(std::string_view placeholder, std::size_t applied);
    std::string written_out() const;

    std::string_view text_;
    std::vector<std::string_view> needles_;
    std::size_t limit_;
    std::size_t size_;
    std::size_t applied_ = 0;
    // Needles before this one are replaced in the original text in one pass.
    std::size_t direct_until_ = 0;
    std::vector<std::size_t> counts_;
    std::vector<std::string> placeholders_;
    // The starts that needle i takes, by position: starts_[first_[i]] and the
    // counts_[i] - 1 after it.
    std::vector<std::uint32_t> starts_;
    std::vector<std::size_t> first_;
    std::map<std::size_t, std::unordered_multimap<std::uint64_t, std::size_t>> by_length_;  // hash -> needle
    bool sequential_ = false;
    // Once the replacements run one after the other: whether current_ holds
    // the text (until the first of them replaces something, text_ does).
    bool written_ = false;
    std::string current_;
};
std::string replace_in_order(std::string_view text, const std::vector<std::string>& needles,
                             const std::vector<std::string>& replacements);

}  // namespace orvan::secrets
