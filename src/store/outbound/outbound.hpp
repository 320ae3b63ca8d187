// The outbound message queue: messages for federation peers that must
// survive a restart of the host.
//
// The host enqueues an envelope; dispatcher workers claim due rows under a
// lease, hand the bytes to a transport and report the outcome; the
// receiver's acknowledgement (matched by the body's SHA-256) completes the
// row. Nothing runs on a timer: the sweeps move rows whose time ran out only
// when they are called.
//
// Every operation exists once per backend (pg_* in outbound_pg.cpp,
// sqlite_* in outbound_sqlite.cpp) plus a dispatcher on StoreBackend. All of
// them fail with OutboundError (core/errors.hpp); a claim duration beyond
// the duration range fails with std::overflow_error (an internal fault at
// the method boundary), a lease end outside the storable years with
// InvalidArgument.
//
// Time: every "now" is the program's UTC clock, never the database's. On
// SQLite timestamps are stored as RFC 3339 text with "+00:00" and a 0/3/6/9
// digit fraction (Instant::to_rfc3339_offset), a form whose byte order is its
// time order, so the SQLite statements compare them as text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/time.hpp"
#include "store/backend.hpp"

namespace orvan::outbound {

using Bytes = std::vector<std::uint8_t>;
using Sha256 = std::array<std::uint8_t, 32>;

enum class OutboundStatus : std::uint8_t { Pending, Sending, AwaitingAck, Delivered, Abandoned };
enum class AbandonReason : std::uint8_t { MaxAttempts, TtlExpired, OperatorCancel };

// "pending", "sending", "awaiting_ack", "delivered", "abandoned".
std::string_view status_text(OutboundStatus s) noexcept;
// Exact, case-sensitive match of one of the five texts.
std::optional<OutboundStatus> parse_outbound_status(std::string_view text) noexcept;
// "max_attempts", "ttl_expired", "operator_cancel".
std::string_view reason_text(AbandonReason r) noexcept;
std::optional<AbandonReason> parse_abandon_reason(std::string_view text) noexcept;

// Largest body a row may carry (8 MiB).
inline constexpr std::int32_t kMaxBodySize = 8388608;
// Longest duration, in whole seconds, the queue turns into a time span.
inline constexpr std::int64_t kMaxDurationSeconds = 9'223'372'036'854'775LL;
// Delay before a row whose acknowledgement timed out may be claimed again.
inline constexpr std::int64_t kAckRetryDelaySeconds = 60;
inline constexpr std::string_view kAckTimeoutClass = "ack_timeout";
inline constexpr std::string_view kAckTimeoutDetail = "no ACK before ack_timeout_seconds expired";

// One row of edge_outbound_queue, fields in column order.
struct OutboundRow {
    std::string queue_id;
    std::string sender_key_id;
    std::string destination_key_id;
    std::string message_type;
    std::string edge_schema_version;
    Bytes envelope_bytes;
    Sha256 body_sha256{};
    std::int32_t body_size_bytes = 0;
    OutboundStatus status = OutboundStatus::Pending;
    Instant enqueued_at;
    Instant next_attempt_after;
    std::optional<Instant> last_attempt_at;
    std::optional<Instant> transport_delivered_at;
    std::optional<Instant> delivered_at;
    std::optional<Instant> abandoned_at;
    std::optional<AbandonReason> abandoned_reason;
    std::int32_t attempt_count = 0;
    std::int32_t max_attempts = 0;
    std::int64_t ttl_seconds = 0;
    std::optional<std::string> last_error_class;
    std::optional<std::string> last_error_detail;
    std::optional<std::string> last_transport;
    bool requires_ack = false;
    std::optional<std::int64_t> ack_timeout_seconds;
    std::optional<Bytes> ack_envelope_bytes;
    std::optional<Instant> ack_received_at;
    std::optional<Instant> claimed_until;
    std::optional<std::string> claimed_by;
};

// The 28 column names in row order.
extern const std::array<std::string_view, 28> kRowColumns;

// "SELECT queue_id, ..., claimed_by FROM edge_outbound_queue".
extern const std::string_view kSqliteRowSelect;
// "SELECT queue_id::text, ..., claimed_by FROM rozerivir.edge_outbound_queue".
extern const std::string_view kPgRowSelect;

// Decodes a result row that carries the 28 named columns. Throws the SQLite
// layer's SqliteError (callers wrap it with their own prefix).
OutboundRow sqlite_row_to_outbound_row(const store::SqliteRow& row);
// The same for PostgreSQL; throws OutboundError Backend.
OutboundRow pg_row_to_outbound_row(const store::PgRow& row);
// Positions of the 28 named columns in one result (-1 where one is
// missing), looked up once for all of its rows.
using PgRowColumns = std::array<int, 28>;
PgRowColumns pg_outbound_columns(const store::PgRow& row);
OutboundRow pg_row_to_outbound_row(const store::PgRow& row, const PgRowColumns& columns);
// Every row of a result, in order; the first row that fails ends it.
std::vector<OutboundRow> pg_rows_to_outbound_rows(const store::PgResult& res);

// SQLite statements that read through a partial index: the claim's pick
// (?1 now, ?2 limit), the acknowledgement match (appended to
// kSqliteRowSelect; ?1 the hash) and the expired-claim sweep (?1 now).
extern const std::string_view kSqliteClaimPick;
extern const std::string_view kSqliteAckMatchTail;
extern const std::string_view kSqliteExpiredClaimsSweep;

// The time text written into SQLite timestamp columns.
inline std::string sqlite_time_text(const Instant& t) { return t.to_rfc3339_offset(); }

// ------------------------------------------------------------------ enqueue

struct EnqueueRequest {
    std::string sender_key_id;
    std::string destination_key_id;
    std::string message_type;
    std::string edge_schema_version;
    Bytes envelope_bytes;
    Sha256 body_sha256{};
    std::int32_t body_size_bytes = 0;
    bool requires_ack = false;
    std::int32_t max_attempts = 0;
    std::int64_t ttl_seconds = 0;
    Instant next_attempt_after;
    std::optional<std::int64_t> ack_timeout_seconds;
};

// Inserts a pending row and returns its queue_id. PostgreSQL leaves the
// policy values to the table's checks; SQLite checks them first
// (InvalidArgument) and makes the identity "{unix nanos}-{pid}".
std::string pg_enqueue_outbound(const store::PgStore& store, const EnqueueRequest& req);
std::string sqlite_enqueue_outbound(const store::SqliteStore& store, const EnqueueRequest& req);
std::string enqueue_outbound(const store::StoreBackend& backend, const EnqueueRequest& req);

// The SQLite identity for a clock reading: "{nanos}-{pid}", where nanos is
// strictly greater than any earlier identity of this process.
std::string sqlite_queue_identity(const Instant& now);

// ------------------------------------------------- claim and transport outcome

// Leases up to `batch_size` due pending rows (LIMIT as given) to
// `claimed_by` until now + claim_duration_seconds. Returns the rows as they
// are after the claim (SQLite: in next_attempt_after order).
std::vector<OutboundRow> pg_claim_pending_outbound(const store::PgStore& store, std::int64_t batch_size,
                                                   std::int64_t claim_duration_seconds, const std::string& claimed_by);
std::vector<OutboundRow> sqlite_claim_pending_outbound(const store::SqliteStore& store, std::int64_t batch_size,
                                                       std::int64_t claim_duration_seconds,
                                                       const std::string& claimed_by);
std::vector<OutboundRow> claim_pending_outbound(const store::StoreBackend& backend, std::int64_t batch_size,
                                                std::int64_t claim_duration_seconds, const std::string& claimed_by);

// now + seconds; std::overflow_error when the duration is out of range,
// InvalidArgument when the sum lies outside the storable instants.
Instant lease_end(const Instant& now, std::int64_t seconds);

// sending -> delivered / awaiting_ack. InvalidTransition
// "queue_id {} not in 'sending'" when no sending row has this id.
void pg_mark_transport_delivered(const store::PgStore& store, const std::string& queue_id, const std::string& transport);
void sqlite_mark_transport_delivered(const store::SqliteStore& store, const std::string& queue_id,
                                     const std::string& transport);
void mark_transport_delivered(const store::StoreBackend& backend, const std::string& queue_id,
                              const std::string& transport);

struct TransportFailureOutcome {
    bool abandoned = false;
    std::int32_t attempt = 0;  // meaningful when retrying
};

struct FailureReport {
    std::string queue_id;
    std::string error_class;
    std::string error_detail;
    std::string transport;
    Instant next_attempt_after;
};

// sending -> pending (retry at the caller's time) or abandoned (attempts
// used up or lifetime outlived).
TransportFailureOutcome pg_mark_transport_failed(const store::PgStore& store, const FailureReport& report);
TransportFailureOutcome sqlite_mark_transport_failed(const store::SqliteStore& store, const FailureReport& report);
TransportFailureOutcome mark_transport_failed(const store::StoreBackend& backend, const FailureReport& report);

// The retry-or-abandon rule shared by the failure report and the
// acknowledgement sweep.
enum class FailureDecision : std::uint8_t { Retry, AbandonMaxAttempts, AbandonTtlExpired };
// True when now - since is strictly longer than `seconds` whole seconds;
// exact for every 64-bit `seconds` (a lifetime longer than any two storable
// instants lie apart never runs out).
bool elapsed_exceeds(const Instant& since, const Instant& now, std::int64_t seconds);
// The decision for every lifetime the queue accepts.
FailureDecision decide_failure(std::int32_t attempt_count, std::int32_t max_attempts, const Instant& enqueued_at,
                               std::int64_t ttl_seconds, const Instant& now);

// ------------------------------------------------------------ acknowledgements

// The awaiting_ack row carrying this body hash, if any (read-only).
std::optional<OutboundRow> pg_match_ack_to_outbound(const store::PgStore& store, const Sha256& hash);
std::optional<OutboundRow> sqlite_match_ack_to_outbound(const store::SqliteStore& store, const Sha256& hash);
std::optional<OutboundRow> match_ack_to_outbound(const store::StoreBackend& backend, const Sha256& hash);

// awaiting_ack -> delivered with the ACK envelope; InvalidTransition
// "queue_id {} not in 'awaiting_ack'" otherwise.
void pg_mark_ack_received(const store::PgStore& store, const std::string& queue_id, const Bytes& ack);
void sqlite_mark_ack_received(const store::SqliteStore& store, const std::string& queue_id, const Bytes& ack);
void mark_ack_received(const store::StoreBackend& backend, const std::string& queue_id, const Bytes& ack);

// Any unfinished row -> delivered without an ACK; no error when nothing
// changed.
void pg_mark_replay_resolved(const store::PgStore& store, const std::string& queue_id);
void sqlite_mark_replay_resolved(const store::SqliteStore& store, const std::string& queue_id);
void mark_replay_resolved(const store::StoreBackend& backend, const std::string& queue_id);

// ------------------------------------------------------------------- sweeps

// Each returns the number of rows it changed.
std::int64_t pg_sweep_ack_timeouts(const store::PgStore& store);
std::int64_t sqlite_sweep_ack_timeouts(const store::SqliteStore& store);
std::int64_t sweep_ack_timeouts(const store::StoreBackend& backend);

std::int64_t pg_sweep_ttl_expired(const store::PgStore& store);
std::int64_t sqlite_sweep_ttl_expired(const store::SqliteStore& store);
std::int64_t sweep_ttl_expired(const store::StoreBackend& backend);

std::int64_t pg_sweep_expired_claims(const store::PgStore& store);
std::int64_t sqlite_sweep_expired_claims(const store::SqliteStore& store);
std::int64_t sweep_expired_claims(const store::StoreBackend& backend);

// ------------------------------------------- status, listing, cancel, replay

struct OutboundFilter {
    std::int64_t limit = 100;
    std::optional<OutboundStatus> status;
    std::optional<std::string> destination_key_id;
    std::optional<std::string> sender_key_id;
    std::optional<std::string> message_type;
    std::optional<Instant> enqueued_after;
};

std::optional<OutboundRow> pg_outbound_status(const store::PgStore& store, const std::string& queue_id);
std::optional<OutboundRow> sqlite_outbound_status(const store::SqliteStore& store, const std::string& queue_id);
std::optional<OutboundRow> outbound_status(const store::StoreBackend& backend, const std::string& queue_id);

// Oldest enqueued_at first, at most `limit` rows (handed to the database as
// given).
std::vector<OutboundRow> pg_list_outbound(const store::PgStore& store, const OutboundFilter& filter);
std::vector<OutboundRow> sqlite_list_outbound(const store::SqliteStore& store, const OutboundFilter& filter);
std::vector<OutboundRow> list_outbound(const store::StoreBackend& backend, const OutboundFilter& filter);

// Unfinished row -> abandoned (operator_cancel); idempotent, never fails for
// an unknown or finished row.
void pg_cancel_outbound(const store::PgStore& store, const std::string& queue_id);
void sqlite_cancel_outbound(const store::SqliteStore& store, const std::string& queue_id);
void cancel_outbound(const store::StoreBackend& backend, const std::string& queue_id);

// abandoned -> pending with a fresh attempt budget, due now;
// InvalidTransition "queue_id {} not in 'abandoned'" otherwise.
void pg_replay_abandoned(const store::PgStore& store, const std::string& queue_id);
void sqlite_replay_abandoned(const store::SqliteStore& store, const std::string& queue_id);
void replay_abandoned(const store::StoreBackend& backend, const std::string& queue_id);

}  // namespace orvan::outbound
