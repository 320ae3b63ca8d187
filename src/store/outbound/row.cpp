// Shared pieces of the outbound queue: the enums, the row decoders of both
// backends, the retry-or-abandon rule, the lease arithmetic, the SQLite
// identity and the dispatchers on the backend handle.
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "core/key_text.hpp"
#include "store/outbound/outbound.hpp"
#include "store/pg_decode.hpp"

namespace orvan::outbound {

using store::SqliteError;
using store::SqliteType;

namespace {

// The position of each text is the value of the OutboundStatus it names: status_text indexes this
// array by the enum's value and parse_outbound_status casts the found index back. Reordering the
// array or the enum breaks both directions, and the texts are the ones compared against the status
// column.
constexpr std::array<std::string_view, 5> kStatusTexts{"pending", "sending", "awaiting_ack", "delivered",
                                                       "abandoned"};
// Indexed by AbandonReason's value in the same way as kStatusTexts; reason_text and
// parse_abandon_reason depend on this order.
constexpr std::array<std::string_view, 3> kReasonTexts{"max_attempts", "ttl_expired", "operator_cancel"};

// Column positions used in the SQLite conversion-failure texts.
constexpr int kPosBodySha = 6;
// These positions are the indexes of body_sha256, status and abandoned_reason in kRowColumns,
// where queue_id comes first. They only label conversion errors, because the SQLite decoder reads
// columns by name.
constexpr int kPosStatus = 8;
constexpr int kPosReason = 15;

// Both SELECT texts splice in this list after their own queue_id expression, so both backends read
// the same 27 columns. It must stay in the order of kRowColumns from index 1, because the kPos
// constants and the literal indexes in pg_row_to_outbound_row assume that order.
#define ORVAN_OUTBOUND_COLUMNS                                                                                    \
    "sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, body_sha256, "        \
    "body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, transport_delivered_at, "        \
    "delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, ttl_seconds, last_error_class, " \
    "last_error_detail, last_transport, requires_ack, ack_timeout_seconds, ack_envelope_bytes, ack_received_at, " \
    "claimed_until, claimed_by"

}  // namespace

// Index k here is the k that pg_col and PgRowColumns use. pg_row_to_outbound_row passes literal
// indexes, for example 8 for status and 15 for abandoned_reason, so inserting a name shifts every
// later column.
const std::array<std::string_view, 28> kRowColumns{
    "queue_id",          "sender_key_id",       "destination_key_id", "message_type",
    "edge_schema_version", "envelope_bytes",    "body_sha256",        "body_size_bytes",
    "status",            "enqueued_at",         "next_attempt_after", "last_attempt_at",
    "transport_delivered_at", "delivered_at",   "abandoned_at",       "abandoned_reason",
    "attempt_count",     "max_attempts",        "ttl_seconds",        "last_error_class",
    "last_error_detail", "last_transport",      "requires_ack",       "ack_timeout_seconds",
    "ack_envelope_bytes", "ack_received_at",    "claimed_until",      "claimed_by",
};

// The SQLite text reads queue_id as it is stored. The Postgres text casts it with ::text and
// qualifies the table with its schema, so both decoders can read queue_id as a std::string.
const std::string_view kSqliteRowSelect = "SELECT queue_id, " ORVAN_OUTBOUND_COLUMNS " FROM edge_outbound_queue";
const std::string_view kPgRowSelect =
    "SELECT queue_id::text, " ORVAN_OUTBOUND_COLUMNS " FROM rozerivir.edge_outbound_queue";

// The enum's underlying value selects the text: value 2 gives "awaiting_ack".
std::string_view status_text(OutboundStatus s) noexcept { return kStatusTexts[static_cast<std::size_t>(s)]; }

// A linear scan with exact, case-sensitive matching: "Pending" or an empty string gives nullopt,
// and each decoder turns that into an error.
std::optional<OutboundStatus> parse_outbound_status(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i)
        if (kStatusTexts[i] == text) return static_cast<OutboundStatus>(i);
    return std::nullopt;
}

// Value 1 gives "ttl_expired".
std::string_view reason_text(AbandonReason r) noexcept { return kReasonTexts[static_cast<std::size_t>(r)]; }

std::optional<AbandonReason> parse_abandon_reason(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kReasonTexts.size(); ++i)
        if (kReasonTexts[i] == text) return static_cast<AbandonReason>(i);
    return std::nullopt;
}

// ------------------------------------------------------------------ decoders

namespace {

std::optional<Instant> opt_sqlite_time(const store::SqliteRow& row, const char* col) {
    return store::sqlite_row_optional_time(row, col);
}

}  // namespace

// The three fields that can hold an unknown value are checked first: status, abandoned_reason and
// the digest length. Each failure throws SqliteError::conversion with that column's position, and
// the other columns are read by name, so the order of the SELECT does not matter here.
OutboundRow sqlite_row_to_outbound_row(const store::SqliteRow& row) {
    OutboundRow r;
    const std::string status = row.get<std::string>("status");
    const auto st = parse_outbound_status(status);
    // An unrecognised status stops the whole decode. No default status is ever assigned.
    if (!st) throw SqliteError::conversion(SqliteType::Text, kPosStatus, "unknown status: " + status);
    r.status = *st;

    // A NULL reason leaves abandoned_reason as OutboundRow default-constructs it. A non-NULL text
    // that is not one of the three known reasons throws.
    if (auto reason = row.get<std::optional<std::string>>("abandoned_reason")) {
        const auto parsed = parse_abandon_reason(*reason);
        if (!parsed)
            throw SqliteError::conversion(SqliteType::Text, kPosReason, "unknown abandoned_reason: " + *reason);
        r.abandoned_reason = *parsed;
    }

    const Bytes sha = row.get<Bytes>("body_sha256");
    // The stored digest must be exactly 32 bytes to fill body_sha256. A 31-byte blob throws with
    // "body_sha256 wrong length: 31".
    if (sha.size() != 32)
        throw SqliteError::conversion(SqliteType::Blob, kPosBodySha,
                                      "body_sha256 wrong length: " + std::to_string(sha.size()));
    std::copy(sha.begin(), sha.end(), r.body_sha256.begin());

    // These two timestamps are required, while the six below may be NULL.
    r.enqueued_at = store::sqlite_row_time(row, "enqueued_at");
    r.next_attempt_after = store::sqlite_row_time(row, "next_attempt_after");
    r.last_attempt_at = opt_sqlite_time(row, "last_attempt_at");
    r.transport_delivered_at = opt_sqlite_time(row, "transport_delivered_at");
    r.delivered_at = opt_sqlite_time(row, "delivered_at");
    r.abandoned_at = opt_sqlite_time(row, "abandoned_at");
    r.ack_received_at = opt_sqlite_time(row, "ack_received_at");
    r.claimed_until = opt_sqlite_time(row, "claimed_until");

    // SQLite stores the flag as an integer, and any non-zero value counts as true, so 2 gives
    // true.
    r.requires_ack = row.get<std::int64_t>("requires_ack") != 0;

    r.queue_id = row.get<std::string>("queue_id");
    r.sender_key_id = row.get<std::string>("sender_key_id");
    r.destination_key_id = row.get<std::string>("destination_key_id");
    r.message_type = row.get<std::string>("message_type");
    r.edge_schema_version = row.get<std::string>("edge_schema_version");
    r.envelope_bytes = row.get<Bytes>("envelope_bytes");
    r.body_size_bytes = row.get<std::int32_t>("body_size_bytes");
    r.attempt_count = row.get<std::int32_t>("attempt_count");
    r.max_attempts = row.get<std::int32_t>("max_attempts");
    r.ttl_seconds = row.get<std::int64_t>("ttl_seconds");
    r.last_error_class = row.get<std::optional<std::string>>("last_error_class");
    r.last_error_detail = row.get<std::optional<std::string>>("last_error_detail");
    r.last_transport = row.get<std::optional<std::string>>("last_transport");
    r.ack_timeout_seconds = row.get<std::optional<std::int64_t>>("ack_timeout_seconds");
    r.ack_envelope_bytes = row.get<std::optional<Bytes>>("ack_envelope_bytes");
    r.claimed_by = row.get<std::optional<std::string>>("claimed_by");
    return r;
}

namespace {

// Reads column k of the row list by its position in this result; a failed
// read is repeated by name so the error names the column as usual.
template <class T>
T pg_col(const store::PgRow& row, const PgRowColumns& cols, std::size_t k) {
    try {
        // This is the fast path, using the position that pg_outbound_columns found once for the
        // whole result. Only PgDecodeError triggers the read by name, and any other exception
        // propagates unchanged.
        return store::pg_read_column<T>(row, store::PgColumn(cols[k]));
    } catch (const store::PgDecodeError&) {
        return store::decode_pg_column<T, OutboundError>(row, kRowColumns[k]);
    }
}

}  // namespace

// Each of the 28 names is looked up once. Every row of one result shares the same columns, so the
// resulting array can be reused for all of them.
PgRowColumns pg_outbound_columns(const store::PgRow& row) {
    PgRowColumns cols{};
    for (std::size_t k = 0; k < kRowColumns.size(); ++k) cols[k] = row.find_column(kRowColumns[k]);
    return cols;
}

// This overload finds the positions again on every call. For a whole result,
// pg_rows_to_outbound_rows finds them once.
OutboundRow pg_row_to_outbound_row(const store::PgRow& row) {
    return pg_row_to_outbound_row(row, pg_outbound_columns(row));
}

// As in the SQLite decoder, the status, reason and digest checks come first, but failures here
// throw OutboundError::backend. The literal indexes 8, 15 and 6 are the positions of status,
// abandoned_reason and body_sha256 in kRowColumns.
OutboundRow pg_row_to_outbound_row(const store::PgRow& row, const PgRowColumns& c) {
    OutboundRow r;
    const auto status = pg_col<std::string>(row, c, 8);
    const auto st = parse_outbound_status(status);
    if (!st) throw OutboundError::backend("unknown status in edge_outbound_queue: " + status);
    r.status = *st;

    if (auto reason = pg_col<std::optional<std::string>>(row, c, 15)) {
        const auto parsed = parse_abandon_reason(*reason);
        if (!parsed) throw OutboundError::backend("unknown abandoned_reason: " + *reason);
        r.abandoned_reason = *parsed;
    }

    const auto sha = pg_col<Bytes>(row, c, 6);
    if (sha.size() != 32)
        throw OutboundError::backend("body_sha256 wrong length: " + std::to_string(sha.size()) + " (expected 32)");
    std::copy(sha.begin(), sha.end(), r.body_sha256.begin());

    r.queue_id = pg_col<std::string>(row, c, 0);
    r.sender_key_id = pg_col<std::string>(row, c, 1);
    r.destination_key_id = pg_col<std::string>(row, c, 2);
    r.message_type = pg_col<std::string>(row, c, 3);
    r.edge_schema_version = pg_col<std::string>(row, c, 4);
    r.envelope_bytes = pg_col<Bytes>(row, c, 5);
    r.body_size_bytes = pg_col<std::int32_t>(row, c, 7);
    r.enqueued_at = pg_col<Instant>(row, c, 9);
    r.next_attempt_after = pg_col<Instant>(row, c, 10);
    r.last_attempt_at = pg_col<std::optional<Instant>>(row, c, 11);
    r.transport_delivered_at = pg_col<std::optional<Instant>>(row, c, 12);
    r.delivered_at = pg_col<std::optional<Instant>>(row, c, 13);
    r.abandoned_at = pg_col<std::optional<Instant>>(row, c, 14);
    r.attempt_count = pg_col<std::int32_t>(row, c, 16);
    r.max_attempts = pg_col<std::int32_t>(row, c, 17);
    r.ttl_seconds = pg_col<std::int64_t>(row, c, 18);
    r.last_error_class = pg_col<std::optional<std::string>>(row, c, 19);
    r.last_error_detail = pg_col<std::optional<std::string>>(row, c, 20);
    r.last_transport = pg_col<std::optional<std::string>>(row, c, 21);
    // Postgres returns this column as a boolean, whereas SQLite stores it as an integer.
    r.requires_ack = pg_col<bool>(row, c, 22);
    r.ack_timeout_seconds = pg_col<std::optional<std::int64_t>>(row, c, 23);
    r.ack_envelope_bytes = pg_col<std::optional<Bytes>>(row, c, 24);
    r.ack_received_at = pg_col<std::optional<Instant>>(row, c, 25);
    r.claimed_until = pg_col<std::optional<Instant>>(row, c, 26);
    r.claimed_by = pg_col<std::optional<std::string>>(row, c, 27);
    return r;
}

std::vector<OutboundRow> pg_rows_to_outbound_rows(const store::PgResult& res) {
    std::vector<OutboundRow> rows;
    // An empty result returns before res[0] is touched, because the column positions are taken
    // from the first row.
    if (res.empty()) return rows;
    const PgRowColumns cols = pg_outbound_columns(res[0]);
    rows.reserve(static_cast<std::size_t>(res.size()));
    for (const store::PgRow row : res) rows.push_back(pg_row_to_outbound_row(row, cols));
    return rows;
}

// ------------------------------------------------------------ time arithmetic

bool elapsed_exceeds(const Instant& since, const Instant& now, std::int64_t seconds) {
    // Exact comparison in 128-bit nanoseconds, for every 64-bit number of
    // seconds: no rounding, no overflow, no span too long to compare.
    const __int128 ns = 1'000'000'000;
    // Seconds and nanoseconds are subtracted separately in signed 128-bit arithmetic, so a
    // negative nanosecond part borrows correctly. For example, since = 10 s + 900 ms and now = 12
    // s + 100 ms gives 2·10⁹ − 800·10⁶ = 1.2·10⁹ ns.
    const __int128 elapsed = (static_cast<__int128>(now.unix_seconds()) - since.unix_seconds()) * ns +
                             (static_cast<__int128>(now.subsec_nanos()) - since.subsec_nanos());
    // The comparison is strict, so an elapsed time exactly equal to `seconds` does not exceed it.
    // With the example above, 1 second is exceeded and 2 seconds is not, and a `now` earlier than
    // `since` exceeds no non-negative limit.
    return elapsed > static_cast<__int128>(seconds) * ns;
}

FailureDecision decide_failure(std::int32_t attempt_count, std::int32_t max_attempts, const Instant& enqueued_at,
                               std::int64_t ttl_seconds, const Instant& now) {
    // TTL is checked before attempts, so a row that is out of both is reported as
    // AbandonTtlExpired. Take attempt_count 5, max_attempts 5 and an enqueue 100 s ago: ttl 60
    // gives TtlExpired, ttl 3600 gives MaxAttempts, and attempt_count 4 with ttl 3600 gives Retry.
    if (elapsed_exceeds(enqueued_at, now, ttl_seconds)) return FailureDecision::AbandonTtlExpired;
    // With max_attempts of 0 or less, any non-negative count abandons the row.
    if (attempt_count >= max_attempts) return FailureDecision::AbandonMaxAttempts;
    return FailureDecision::Retry;
}

Instant lease_end(const Instant& now, std::int64_t seconds) {
    // The range is checked before any arithmetic. A negative duration within the bound is accepted
    // and gives a lease end in the past.
    if (seconds > kMaxDurationSeconds || seconds < -kMaxDurationSeconds)
        throw std::overflow_error("claim_duration_seconds out of range: " + std::to_string(seconds));
    // The lease end is stored: it must lie in the range every reader takes
    // back (years 0000 to 9999), or the claimed rows could not be read again.
    const auto end = now.plus_seconds(seconds);
    // A sum that plus_seconds cannot represent and a sum outside the storable years are reported
    // the same way, as invalid_argument naming both bounds.
    if (!end || !is_storable_instant(*end))
        throw OutboundError::invalid_argument("claim lease end out of range: now + " + std::to_string(seconds) +
                                              " seconds is outside " + earliest_storable_instant().to_rfc3339() +
                                              " to " + latest_storable_instant().to_rfc3339());
    return *end;
}

std::string sqlite_queue_identity(const Instant& now) {
    // Two enqueues that read the same clock value would otherwise make the
    // same identity and the second would fail on the primary key; the number
    // is kept strictly increasing within the process.
    static std::atomic<std::int64_t> last{0};
    // The time is widened to 128 bits so that seconds × 10⁹ cannot overflow before the range test.
    const __int128 wide = static_cast<__int128>(now.unix_seconds()) * 1'000'000'000 + now.subsec_nanos();
    // An instant outside the int64 nanosecond range becomes 0, and the identity then becomes the
    // previous value plus 1.
    std::int64_t nanos = (wide > INT64_MAX || wide < INT64_MIN) ? 0 : static_cast<std::int64_t>(wide);
    std::int64_t prev = last.load(std::memory_order_relaxed);
    std::int64_t next;
    do {
        // If the counter holds 1000 and the clock reads 1000, the result is 1001; a clock reading
        // of 2000 gives 2000. When the compare-exchange fails, prev is reloaded with the winner's
        // value and next is recomputed, so two threads never get the same number. Relaxed ordering
        // suffices because only this single value is involved.
        next = nanos > prev ? nanos : prev + 1;
    } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
    // The counter belongs to one process, so the pid suffix separates identities from processes
    // that share the database, for example "1700000000000000001-4242".
    return std::to_string(next) + "-" + std::to_string(static_cast<long long>(::getpid()));
}

// --------------------------------------------------------------- dispatchers

namespace {

// The backend is either a PgStore or a SqliteStore pointer: any value that is not the Postgres
// alternative is read as SQLite, and std::get throws bad_variant_access if it is not. With
// decltype(auto) and two return statements, both lambdas must yield the same type.
template <class Pg, class Lite>
decltype(auto) dispatch(const store::StoreBackend& backend, Pg&& pg, Lite&& lite) {
    if (const auto* p = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return pg(**p);
    return lite(*std::get<std::shared_ptr<store::SqliteStore>>(backend));
}

}  // namespace

std::string enqueue_outbound(const store::StoreBackend& b, const EnqueueRequest& req) {
    // The destination key is checked before dispatch, so both backends reject a bad key with the
    // same OutboundError and nothing reaches either store.
    check_key_text<OutboundError>("destination_key_id", req.destination_key_id, kMaxKeyIdBytes);
    return dispatch(
        b, [&](const store::PgStore& s) { return pg_enqueue_outbound(s, req); },
        [&](const store::SqliteStore& s) { return sqlite_enqueue_outbound(s, req); });
}

std::vector<OutboundRow> claim_pending_outbound(const store::StoreBackend& b, std::int64_t batch_size,
                                                std::int64_t claim_duration_seconds, const std::string& claimed_by) {
    // The batch size, claim duration and claimant are passed through unchanged. Their validation,
    // if any, belongs to each backend's own claim function.
    return dispatch(
        b,
        [&](const store::PgStore& s) {
            return pg_claim_pending_outbound(s, batch_size, claim_duration_seconds, claimed_by);
        },
        [&](const store::SqliteStore& s) {
            return sqlite_claim_pending_outbound(s, batch_size, claim_duration_seconds, claimed_by);
        });
}

void mark_transport_delivered(const store::StoreBackend& b, const std::string& queue_id,
                              const std::string& transport) {
    // The lambdas return nothing, so dispatch deduces void for both branches.
    dispatch(
        b, [&](const store::PgStore& s) { pg_mark_transport_delivered(s, queue_id, transport); },
        [&](const store::SqliteStore& s) { sqlite_mark_transport_delivered(s, queue_id, transport); });
}

TransportFailureOutcome mark_transport_failed(const store::StoreBackend& b, const FailureReport& report) {
    return dispatch(
        b, [&](const store::PgStore& s) { return pg_mark_transport_failed(s, report); },
        [&](const store::SqliteStore& s) { return sqlite_mark_transport_failed(s, report); });
}

std::optional<OutboundRow> match_ack_to_outbound(const store::StoreBackend& b, const Sha256& hash) {
    return dispatch(
        b, [&](const store::PgStore& s) { return pg_match_ack_to_outbound(s, hash); },
        [&](const store::SqliteStore& s) { return sqlite_match_ack_to_outbound(s, hash); });
}

void mark_ack_received(const store::StoreBackend& b, const std::string& queue_id, const Bytes& ack) {
    dispatch(
        b, [&](const store::PgStore& s) { pg_mark_ack_received(s, queue_id, ack); },
        [&](const store::SqliteStore& s) { sqlite_mark_ack_received(s, queue_id, ack); });
}

void mark_replay_resolved(const store::StoreBackend& b, const std::string& queue_id) {
    dispatch(
        b, [&](const store::PgStore& s) { pg_mark_replay_resolved(s, queue_id); },
        [&](const store::SqliteStore& s) { sqlite_mark_replay_resolved(s, queue_id); });
}

// The count is whatever the selected backend's sweep returns, as are the counts of the next two
// sweeps.
std::int64_t sweep_ack_timeouts(const store::StoreBackend& b) {
    return dispatch(
        b, [&](const store::PgStore& s) { return pg_sweep_ack_timeouts(s); },
        [&](const store::SqliteStore& s) { return sqlite_sweep_ack_timeouts(s); });
}

std::int64_t sweep_ttl_expired(const store::StoreBackend& b) {
    return dispatch(
        b, [&](const store::PgStore& s) { return pg_sweep_ttl_expired(s); },
        [&](const store::SqliteStore& s) { return sqlite_sweep_ttl_expired(s); });
}

std::int64_t sweep_expired_claims(const store::StoreBackend& b) {
    return dispatch(
        b, [&](const store::PgStore& s) { return pg_sweep_expired_claims(s); },
        [&](const store::SqliteStore& s) { return sqlite_sweep_expired_claims(s); });
}

std::optional<OutboundRow> outbound_status(const store::StoreBackend& b, const std::string& queue_id) {
    return dispatch(
        b, [&](const store::PgStore& s) { return pg_outbound_status(s, queue_id); },
        [&](const store::SqliteStore& s) { return sqlite_outbound_status(s, queue_id); });
}

std::vector<OutboundRow> list_outbound(const store::StoreBackend& b, const OutboundFilter& filter) {
    return dispatch(
        b, [&](const store::PgStore& s) { return pg_list_outbound(s, filter); },
        [&](const store::SqliteStore& s) { return sqlite_list_outbound(s, filter); });
}

void cancel_outbound(const store::StoreBackend& b, const std::string& queue_id) {
    dispatch(
        b, [&](const store::PgStore& s) { pg_cancel_outbound(s, queue_id); },
        [&](const store::SqliteStore& s) { sqlite_cancel_outbound(s, queue_id); });
}

// Like every dispatcher in this file, this adds no logic of its own: the backend function alone
// decides what a missing or ineligible queue_id does.
void replay_abandoned(const store::StoreBackend& b, const std::string& queue_id) {
    dispatch(
        b, [&](const store::PgStore& s) { pg_replay_abandoned(s, queue_id); },
        [&](const store::SqliteStore& s) { sqlite_replay_abandoned(s, queue_id); });
}

}  // namespace orvan::outbound
