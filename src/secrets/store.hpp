// The secrets store's operations on the engine's backend. Each operation
// branches on the backend (PostgreSQL pool or SQLite connection) and fails
// with a thrown SecretsError; an internal fault of the engine (a column of
// an unexpected type, a failing random source for a UUID) is thrown as a
// plain std::runtime_error.
#pragma once

#include <optional>
#include <string>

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
// Successive non-overlapping matches (byte offsets) of `re` in `text`; an
// empty match right where the previous one ended is skipped.
std::vector<std::string> find_all_texts(std::string_view pattern, std::string_view text, std::string* error);
// Every occurrence of `needle` replaced by `replacement`, left to right; an
// empty needle matches at every character boundary.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view replacement);
// replace_all with each needle and its replacement in turn, every one acting
// on the text as the earlier ones left it; intermediate texts are wiped.
std::string replace_in_order(std::string_view text, const std::vector<std::string>& needles,
                             const std::vector<std::string>& replacements);

}  // namespace orvan::secrets
