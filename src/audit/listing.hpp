// Paging read over one tenant's audit chain, newest first, with a keyset
// cursor on (recorded_at, entry_id). Throws AuditError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit_store.hpp"
#include "audit/entry.hpp"

namespace orvan::audit {

// The filter for list_entries. tenant_id is the only field the decoder requires, and list_entries
// also refuses it when empty. Each optional field that is present adds one AND condition.
struct AuditFilter {
    std::string tenant_id;
    std::optional<std::string> action_type;
    std::optional<std::string> actor_id;
    std::optional<std::string> subject_kind;
    std::optional<std::string> subject_id;
    std::optional<Instant> recorded_after;   // inclusive
    std::optional<Instant> recorded_before;  // inclusive

    static constexpr std::string_view json_expecting = "struct AuditFilter";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("tenant_id", &AuditFilter::tenant_id),
            optd("action_type", &AuditFilter::action_type),
            optd("actor_id", &AuditFilter::actor_id),
            optd("subject_kind", &AuditFilter::subject_kind),
            optd("subject_id", &AuditFilter::subject_id),
            optd("recorded_after", &AuditFilter::recorded_after, Rfc3339Member{}),
            optd("recorded_before", &AuditFilter::recorded_before, Rfc3339Member{}),
        };
    }
};

// The keyset position after the last entry of a page: that entry's recorded_at and entry_id.
// list_entries accepts only version v1. last_id may be any text, but a UUID spelling is bound as a
// UUID on PostgreSQL.
struct AuditCursor {
    std::string version;
    Instant last_ts;
    std::string last_id;

    static constexpr std::string_view json_expecting = "struct AuditCursor";
    static constexpr auto json_fields() {
        using namespace json::fields;
        return std::tuple{
            req("version", &AuditCursor::version),
            req("last_ts", &AuditCursor::last_ts, Rfc3339Member{}),
            req("last_id", &AuditCursor::last_id),
        };
    }
    void write_json(json::Writer& w) const;
};

// One page, newest first. next_cursor is set only when items fills the requested limit.
struct AuditListPage {
    std::vector<AuditEntry> items;
    std::optional<AuditCursor> next_cursor;  // omitted from the JSON when absent
    void write_json(json::Writer& w) const;
};

// Decoders for the method arguments (throw json::DecodeError).
AuditFilter decode_audit_filter(std::string_view text);
AuditCursor decode_audit_cursor(std::string_view text);
// Encodes the page through AuditListPage::write_json.
std::string audit_list_page_json(const AuditListPage& page);

// Each overload throws AuditError invalid_argument for an empty tenant, or for a limit outside
// 1..10000, before the store is touched.
AuditListPage list_entries(const store::PgStore& store, const AuditFilter& filter,
                           const std::optional<AuditCursor>& cursor, std::int64_t limit);
AuditListPage list_entries(const SqliteAuditStore& store, const AuditFilter& filter,
                           const std::optional<AuditCursor>& cursor, std::int64_t limit);
// Dispatches on the engine's backend.
AuditListPage list_entries(const store::StoreBackend& backend, const AuditFilter& filter,
                           const std::optional<AuditCursor>& cursor, std::int64_t limit);

}  // namespace orvan::audit
