// Re-verification of a stretch of one tenant's stored audit chain: genesis
// rule, gap-free sequence numbers, predecessor links, entry hashes and actor
// signatures, stopping at the first violation. Violations are results;
// bad arguments and database failures throw AuditError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audit/audit_store.hpp"

namespace orvan::audit {

enum class ChainBreakReason : std::uint8_t {
    EntryHashMismatch,
    PrevHashMismatch,
    SequenceGap,
    SignatureFailure,
    GenesisPrevHashNotZero,
};
std::string_view chain_break_reason_name(ChainBreakReason r) noexcept;

struct ChainBreak {
    std::int64_t at_sequence = 0;
    ChainBreakReason reason = ChainBreakReason::EntryHashMismatch;
    std::string detail;
};

struct ChainVerification {
    std::string tenant_id;
    std::int64_t from_sequence = 0;
    std::int64_t to_sequence = 0;
    std::uint64_t entries_walked = 0;
    std::optional<ChainBreak> outcome;  // empty: ok
    void write_json(json::Writer& w) const;
};

std::string chain_verification_json(const ChainVerification& v);

ChainVerification verify_chain(const store::PgStore& store, const std::string& tenant_id, std::int64_t from_sequence,
                               std::optional<std::int64_t> to_sequence);
ChainVerification verify_chain(const SqliteAuditStore& store, const std::string& tenant_id,
                               std::int64_t from_sequence, std::optional<std::int64_t> to_sequence);
ChainVerification verify_chain(const store::StoreBackend& backend, const std::string& tenant_id,
                               std::int64_t from_sequence, std::optional<std::int64_t> to_sequence);

}  // namespace orvan::audit
