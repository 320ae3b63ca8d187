// SQLite arms of the outbound queue. Each operation holds the engine's one
// connection (SqliteGuard) for its whole unit of work. The current time is
// read before the connection is taken and written as RFC 3339 text with
// "+00:00", whose byte order is its time order.
//
// Transactions that read and then write begin with BEGIN IMMEDIATE: the
// write lock is taken (waiting out the busy timeout) before the read, so a
// writer in another process sharing the file is waited for instead of
// failing the lock upgrade halfway through.
#include <unistd.h>

#include <string>

#include "store/outbound/outbound.hpp"

namespace orvan::outbound {

using store::SqliteError;
using store::SqliteGuard;
using store::SqliteNull;
using store::SqliteStatement;
using store::SqliteTransaction;

namespace {

// Runs fn under the connection lock; an SQLite failure becomes Backend
// "{prefix}: {driver text}". OutboundErrors pass unchanged.
template <class F>
auto job(const store::SqliteStore& store, std::string_view prefix, F&& fn) -> decltype(fn(std::declval<SqliteGuard&>())) {
    // Only SqliteError is caught and wrapped, so an SQLite failure "busy" under prefix
    // "claim_pending_outbound" reaches the caller as Backend "claim_pending_outbound: busy".
    // OutboundError and NoRow thrown inside fn pass through unchanged.
    try {
        // The guard is held for the whole call to fn and released on return or throw, so
        // everything fn does is serialized against the engine's other operations.
        SqliteGuard guard = store.lock();
        return fn(guard);
    } catch (const SqliteError& e) {
        throw OutboundError::backend(std::string(prefix) + ": " + e.what());
    }
}

// Builds the text used for invalid transitions, e.g. queue_id "q1" and state "sending" give
// "queue_id q1 not in 'sending'".
std::string not_in(const std::string& queue_id, std::string_view state) {
    return "queue_id " + queue_id + " not in '" + std::string(state) + "'";
}

// Copies the digest into a Bytes buffer in iteration order so it can be bound and compared as the
// body_sha256 value.
Bytes sha_bytes(const Sha256& h) { return Bytes(h.begin(), h.end()); }

// A time text read from a queue row; one that does not read fails the job
// (a stored time is never replaced by another instant).
Instant stored_time(std::string_view column, const std::string& text) {
    // A parse failure is thrown as SqliteError on purpose, so job turns it into a Backend error
    // carrying the column, the parser message and the raw text.
    const TimeParseResult t = parse_sqlite_time_text(text);
    if (!t.ok()) throw SqliteError(std::string(column) + ": datetime parse: " + t.message() + " (raw=" + text + ")");
    return t.value();
}

// Thrown inside a job when the selected row is missing; turned into the
// operation's own error outside the job.
struct NoRow {};

}  // namespace

// The three statements that find rows through a partial index name it: the
// planner does not pick a partial index on its own before it has statistics
// (it takes the (status, enqueued_at) index and sorts or filters every row
// of the state instead). The claim passes over a row whose attempt_count is
// at the column's bound, as on PostgreSQL.
const std::string_view kSqliteClaimPick =
    "SELECT queue_id FROM edge_outbound_queue INDEXED BY edge_outbound_queue_pending_dispatch WHERE status = "
    "'pending' AND next_attempt_after <= ?1 AND attempt_count < 2147483647 ORDER BY next_attempt_after ASC LIMIT ?2";
// Appended to kSqliteRowSelect, with ?1 bound to the digest bytes. With no ORDER BY, if several
// awaiting rows share a body hash, which one LIMIT 1 returns is left to SQLite.
const std::string_view kSqliteAckMatchTail =
    " INDEXED BY edge_outbound_queue_body_sha256_awaiting WHERE body_sha256 = ?1 AND status = 'awaiting_ack' LIMIT 1";
// A 'sending' row whose lease ended before ?1 goes back to 'pending' with its lease cleared;
// attempt_count is not reset, so the lapsed claim still counts as an attempt.
const std::string_view kSqliteExpiredClaimsSweep =
    "UPDATE edge_outbound_queue INDEXED BY edge_outbound_queue_claimed_until_sweep SET status = 'pending', "
    "claimed_until = NULL, claimed_by = NULL WHERE status = 'sending' AND claimed_until < ?1";

std::string sqlite_enqueue_outbound(const store::SqliteStore& store, const EnqueueRequest& req) {
    // Validation runs before any clock read or lock, so a bad request touches nothing.
    if (req.max_attempts < 1 || req.ttl_seconds < 1)
        throw OutboundError::invalid_argument("max_attempts + ttl_seconds must be > 0");
    if (req.body_size_bytes < 1 || req.body_size_bytes > kMaxBodySize)
        throw OutboundError::invalid_argument("body_size_bytes out of range: " + std::to_string(req.body_size_bytes));
    // A row that waits for an ACK must have a positive timeout, or the ack-timeout sweep would
    // skip it for good.
    if (req.requires_ack && (!req.ack_timeout_seconds || *req.ack_timeout_seconds < 1))
        throw OutboundError::invalid_argument("ack_timeout_seconds required when requires_ack=true");

    // The id and enqueued_at come from two separate clock reads, so they can differ by a small
    // amount.
    const std::string queue_id = sqlite_queue_identity(Instant::now());
    const Instant enqueued_at = Instant::now();
    // One INSERT in autocommit mode; every new row starts as 'pending' and is claimable once
    // next_attempt_after is reached.
    job(store, "enqueue_outbound", [&](SqliteGuard& g) {
        g.prepare("INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
                  "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
                  "next_attempt_after, max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) VALUES (?1, ?2, "
                  "?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?10, ?11, ?12, ?13, ?14)")
            .bind_all(queue_id, req.sender_key_id, req.destination_key_id, req.message_type, req.edge_schema_version,
                      req.envelope_bytes, sha_bytes(req.body_sha256), req.body_size_bytes,
                      sqlite_time_text(enqueued_at), sqlite_time_text(req.next_attempt_after), req.max_attempts,
                      req.ttl_seconds, req.requires_ack, req.ack_timeout_seconds)
            .execute();
    });
    // The id is returned only after the INSERT has succeeded; a failure leaves no row and throws
    // Backend.
    return queue_id;
}

std::vector<OutboundRow> sqlite_claim_pending_outbound(const store::SqliteStore& store, std::int64_t batch_size,
                                                       std::int64_t claim_duration_seconds,
                                                       const std::string& claimed_by) {
    // Both lease bounds come from this one instant, read before the lock, so every row in a batch
    // gets the same last_attempt_at and claimed_until.
    const Instant now = Instant::now();
    const std::string now_text = sqlite_time_text(now);
    const std::string until_text = sqlite_time_text(lease_end(now, claim_duration_seconds));
    return job(store, "claim_pending_outbound", [&](SqliteGuard& g) {
        // Pick and update must be one unit; with the write lock taken first, a claimer in another
        // process waits and cannot pick the same rows.
        SqliteTransaction tx(g, "BEGIN IMMEDIATE");
        std::vector<std::string> ids;
        {
            // Up to batch_size ids, oldest next_attempt_after first. The statement lives in its
            // own scope so it is gone before the UPDATEs run.
            auto st = g.prepare(kSqliteClaimPick);
            st.bind_all(now_text, batch_size);
            while (st.step()) ids.push_back(st.row().get<std::string>(0));
        }
        // Each picked row becomes 'sending' with the lease and claimer set, and attempt_count goes
        // up here, not when a failure is reported.
        for (const auto& id : ids) {
            g.prepare("UPDATE edge_outbound_queue SET status = 'sending', last_attempt_at = ?1, attempt_count = "
                      "attempt_count + 1, claimed_until = ?2, claimed_by = ?3 WHERE queue_id = ?4")
                .bind_all(now_text, until_text, claimed_by, id)
                .execute();
        }
        std::vector<OutboundRow> rows;
        rows.reserve(ids.size());
        // Rows are read again after the update so the caller sees the new status, count and lease.
        // One prepared statement is reset and rebound for each id.
        auto read = g.prepare(std::string(kSqliteRowSelect) + " WHERE queue_id = ?1");
        for (const auto& id : ids) {
            read.reset();
            read.bind(1, id);
            // A row just updated inside this transaction should always be found. If not, the
            // uncommitted claim is abandoned and job reports Backend.
            if (!read.step()) throw SqliteError("Query returned no rows");
            rows.push_back(sqlite_row_to_outbound_row(read.row()));
        }
        // Leaves the read statement idle before the commit.
        read.reset();
        tx.commit();
        return rows;
    });
}

void sqlite_mark_transport_delivered(const store::SqliteStore& store, const std::string& queue_id,
                                     const std::string& transport) {
    const std::string now = sqlite_time_text(Instant::now());
    // A single UPDATE guarded on status = 'sending' needs no transaction. requires_ack chooses
    // 'awaiting_ack' (delivered_at stays NULL) or 'delivered' (delivered_at = now), and the lease
    // is cleared in both cases.
    const int n = job(store, "mark_transport_delivered", [&](SqliteGuard& g) {
        return g
            .prepare("UPDATE edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE "
                     "'delivered' END, transport_delivered_at = ?1, delivered_at = CASE WHEN requires_ack THEN NULL "
                     "ELSE ?1 END, last_transport = ?2, claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?3 "
                     "AND status = 'sending'")
            .bind_all(now, transport, queue_id)
            .execute();
    });
    // Zero changed rows covers both an unknown id and a row in another state; either way the
    // caller gets InvalidTransition.
    if (n == 0) throw OutboundError::invalid_transition(not_in(queue_id, "sending"));
}

TransportFailureOutcome sqlite_mark_transport_failed(const store::SqliteStore& store, const FailureReport& rep) {
    const Instant now = Instant::now();
    const std::string now_text = sqlite_time_text(now);
    const std::string next_text = sqlite_time_text(rep.next_attempt_after);
    // The try sits outside job because NoRow is not an SqliteError: it passes through job and is
    // mapped here.
    try {
        return job(store, "mark_transport_failed", [&](SqliteGuard& g) {
            // Taking the write lock before the read keeps the counts read below valid until the
            // chosen UPDATE commits.
            SqliteTransaction tx(g, "BEGIN IMMEDIATE");
            std::int32_t attempt_count = 0, max_attempts = 0;
            std::int64_t ttl_seconds = 0;
            std::string enqueued_text;
            {
                auto st = g.prepare(
                    "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM edge_outbound_queue WHERE "
                    "queue_id = ?1 AND status = 'sending'");
                st.bind(1, rep.queue_id);
                // A missing row or one no longer 'sending' aborts without commit and becomes
                // InvalidTransition.
                if (!st.step()) throw NoRow{};
                const auto row = st.row();
                attempt_count = row.get<std::int32_t>(0);
                max_attempts = row.get<std::int32_t>(1);
                enqueued_text = row.get<std::string>(2);
                ttl_seconds = row.get<std::int64_t>(3);
            }
            // An unreadable stored enqueued_at fails the whole call as Backend rather than
            // guessing an age.
            const Instant enqueued_at = stored_time("enqueued_at", enqueued_text);
            const auto decision = decide_failure(attempt_count, max_attempts, enqueued_at, ttl_seconds, now);
            TransportFailureOutcome outcome;
            // On Retry the row returns to 'pending' at the caller's next_attempt_after.
            // attempt_count is left as the claim set it and is reported back as outcome.attempt.
            if (decision == FailureDecision::Retry) {
                outcome.attempt = attempt_count;
                g.prepare("UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, "
                          "last_error_class = ?2, last_error_detail = ?3, last_transport = ?4, claimed_until = NULL, "
                          "claimed_by = NULL WHERE queue_id = ?5")
                    .bind_all(next_text, rep.error_class, rep.error_detail, rep.transport, rep.queue_id)
                    .execute();
            } else {
                outcome.abandoned = true;
                // AbandonTtlExpired maps to TtlExpired; any other non-retry decision is recorded
                // as MaxAttempts.
                const AbandonReason reason = decision == FailureDecision::AbandonTtlExpired
                                                 ? AbandonReason::TtlExpired
                                                 : AbandonReason::MaxAttempts;
                g.prepare("UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
                          "?2, last_error_class = ?3, last_error_detail = ?4, last_transport = ?5, claimed_until = "
                          "NULL, claimed_by = NULL WHERE queue_id = ?6")
                    .bind_all(now_text, reason_text(reason), rep.error_class, rep.error_detail, rep.transport,
                              rep.queue_id)
                    .execute();
            }
            tx.commit();
            return outcome;
        });
    } catch (const NoRow&) {
        throw OutboundError::invalid_transition(not_in(rep.queue_id, "sending"));
    }
}

std::optional<OutboundRow> sqlite_match_ack_to_outbound(const store::SqliteStore& store, const Sha256& hash) {
    // No awaiting row with this hash gives nullopt, which is not an error.
    return job(store, "match_ack_to_outbound", [&](SqliteGuard& g) -> std::optional<OutboundRow> {
        auto st = g.prepare(std::string(kSqliteRowSelect) + std::string(kSqliteAckMatchTail));
        st.bind(1, sha_bytes(hash));
        if (!st.step()) return std::nullopt;
        return sqlite_row_to_outbound_row(st.row());
    });
}

void sqlite_mark_ack_received(const store::SqliteStore& store, const std::string& queue_id, const Bytes& ack) {
    const std::string now = sqlite_time_text(Instant::now());
    const int n = job(store, "mark_ack_received", [&](SqliteGuard& g) {
        auto st = g.prepare(
            "UPDATE edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = ?1, ack_received_at = ?2, "
            "delivered_at = ?2 WHERE queue_id = ?3 AND status = 'awaiting_ack'");
        // Guarded on 'awaiting_ack', so a second ACK for the same row finds nothing and is
        // rejected below. ack_received_at and delivered_at share the one timestamp.
        return st.bind_all(ack, now, queue_id).execute();
    });
    if (n == 0) throw OutboundError::invalid_transition(not_in(queue_id, "awaiting_ack"));
}

void sqlite_mark_replay_resolved(const store::SqliteStore& store, const std::string& queue_id) {
    const std::string now = sqlite_time_text(Instant::now());
    // Moves any non-terminal row to 'delivered' and clears the lease. The changed-row count is
    // ignored, so an unknown id or a row already terminal is a silent no-op.
    job(store, "mark_replay_resolved", [&](SqliteGuard& g) {
        return g
            .prepare("UPDATE edge_outbound_queue SET status = 'delivered', delivered_at = ?1, claimed_until = NULL, "
                     "claimed_by = NULL WHERE queue_id = ?2 AND status NOT IN ('delivered', 'abandoned')")
            .bind_all(now, queue_id)
            .execute();
    });
}

// ------------------------------------------------------------------- sweeps

std::int64_t sqlite_sweep_ack_timeouts(const store::SqliteStore& store) {
    const Instant now = Instant::now();
    const std::string now_text = sqlite_time_text(now);
    // plus_seconds yields nothing when the sum cannot be represented; the retry time then falls
    // back to now, making the row claimable at once.
    const auto retry_at = now.plus_seconds(kAckRetryDelaySeconds);
    const std::string retry_text = sqlite_time_text(retry_at ? *retry_at : now);
    struct Candidate {
        std::string queue_id;
        std::string delivered;
        std::optional<std::int64_t> ack_timeout;
        std::int32_t attempt_count;
        std::int32_t max_attempts;
        std::string enqueued;
        std::int64_t ttl_seconds;
    };
    return job(store, "sweep_ack_timeouts", [&](SqliteGuard& g) {
        // All reads and updates happen in one write transaction, so a concurrent mark_ack_received
        // cannot land between deciding on a row and updating it.
        SqliteTransaction tx(g, "BEGIN IMMEDIATE");
        std::vector<Candidate> rows;
        {
            // Every 'awaiting_ack' row is loaded into memory before any UPDATE, so no row is
            // changed while the SELECT is still stepping over the table.
            auto st = g.prepare(
                "SELECT queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, "
                "enqueued_at, ttl_seconds FROM edge_outbound_queue WHERE status = 'awaiting_ack'");
            while (st.step()) {
                const auto r = st.row();
                rows.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::optional<std::int64_t>>(2),
                                r.get<std::int32_t>(3), r.get<std::int32_t>(4), r.get<std::string>(5),
                                r.get<std::int64_t>(6)});
            }
        }
        std::int64_t count = 0;
        for (const auto& c : rows) {
            // Rows without an ack timeout are never timed out by this sweep.
            if (!c.ack_timeout) continue;
            // Rows whose ACK window, measured from transport_delivered_at, has not yet run out are
            // left untouched.
            if (!elapsed_exceeds(stored_time("transport_delivered_at", c.delivered), now, *c.ack_timeout)) continue;
            const bool outlived = elapsed_exceeds(stored_time("enqueued_at", c.enqueued), now, c.ttl_seconds);
            // TTL wins the reason: with attempt_count 1 of max 3 but outlived, the reason is
            // ttl_expired; with 3 of 3 and not outlived, it is max_attempts.
            if (c.attempt_count >= c.max_attempts || outlived) {
                g.prepare("UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
                          "?2, last_error_class = 'ack_timeout', last_error_detail = 'no ACK before "
                          "ack_timeout_seconds expired' WHERE queue_id = ?3")
                    .bind_all(now_text, reason_text(outlived ? AbandonReason::TtlExpired : AbandonReason::MaxAttempts),
                              c.queue_id)
                    .execute();
            } else {
                // Retry sends the row back to 'pending' at now plus kAckRetryDelaySeconds.
                // attempt_count is unchanged here; the next claim increments it.
                g.prepare("UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, "
                          "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds "
                          "expired' WHERE queue_id = ?2")
                    .bind_all(retry_text, c.queue_id)
                    .execute();
            }
            // The count covers both abandoned and re-queued rows.
            ++count;
        }
        tx.commit();
        return count;
    });
}

std::int64_t sqlite_sweep_ttl_expired(const store::SqliteStore& store) {
    const Instant now = Instant::now();
    const std::string now_text = sqlite_time_text(now);
    return job(store, "sweep_ttl_expired", [&](SqliteGuard& g) {
        SqliteTransaction tx(g, "BEGIN IMMEDIATE");
        struct Candidate {
            std::string queue_id;
            std::string enqueued;
            std::int64_t ttl_seconds;
        };
        std::vector<Candidate> rows;
        {
            // Every non-terminal state is checked, including 'sending' and 'awaiting_ack', so an
            // expired row is abandoned even while claimed; the lease is cleared with it.
            auto st = g.prepare(
                "SELECT queue_id, enqueued_at, ttl_seconds FROM edge_outbound_queue WHERE status NOT IN "
                "('delivered', 'abandoned')");
            while (st.step()) {
                const auto r = st.row();
                rows.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2)});
            }
        }
        std::int64_t count = 0;
        for (const auto& c : rows) {
            // Age is judged in C++ from the parsed enqueued_at, not in SQL; one unreadable time
            // fails the whole sweep without commit.
            if (!elapsed_exceeds(stored_time("enqueued_at", c.enqueued), now, c.ttl_seconds)) continue;
            g.prepare("UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
                      "'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2")
                .bind_all(now_text, c.queue_id)
                .execute();
            ++count;
        }
        tx.commit();
        return count;
    });
}

std::int64_t sqlite_sweep_expired_claims(const store::SqliteStore& store) {
    const std::string now = sqlite_time_text(Instant::now());
    // Returns the number of rows released, widened from execute's int.
    return job(store, "sweep_expired_claims", [&](SqliteGuard& g) -> std::int64_t {
        return g
            .prepare(kSqliteExpiredClaimsSweep)
            .bind_all(now)
            .execute();
    });
}

// ------------------------------------------- status, listing, cancel, replay

std::optional<OutboundRow> sqlite_outbound_status(const store::SqliteStore& store, const std::string& queue_id) {
    // An unknown id gives nullopt rather than an error.
    return job(store, "outbound_status", [&](SqliteGuard& g) -> std::optional<OutboundRow> {
        auto st = g.prepare(std::string(kSqliteRowSelect) + " WHERE queue_id = ?1");
        st.bind(1, queue_id);
        if (!st.step()) return std::nullopt;
        return sqlite_row_to_outbound_row(st.row());
    });
}

std::vector<OutboundRow> sqlite_list_outbound(const store::SqliteStore& store, const OutboundFilter& f) {
    // The leading "1=1" lets every optional condition be appended as " AND ...", even when none is
    // set.
    std::string conds = "1=1";
    std::vector<std::string> texts;  // parameter values 1..n (all text), then the limit
    // Each value is pushed first, so its placeholder number is the new vector size. With status
    // and message_type set, conds becomes "1=1 AND status = ?1 AND message_type = ?2" and the
    // limit takes ?3.
    auto add = [&](std::string_view column, std::string value) {
        texts.push_back(std::move(value));
        conds += " AND ";
        conds += column;
        conds += " = ?" + std::to_string(texts.size());
    };
    if (f.status) add("status", std::string(status_text(*f.status)));
    if (f.destination_key_id) add("destination_key_id", *f.destination_key_id);
    if (f.sender_key_id) add("sender_key_id", *f.sender_key_id);
    if (f.message_type) add("message_type", *f.message_type);
    // A >= comparison on the stored text gives a time comparison, because the text's byte order is
    // its time order.
    if (f.enqueued_after) {
        texts.push_back(sqlite_time_text(*f.enqueued_after));
        conds += " AND enqueued_at >= ?" + std::to_string(texts.size());
    }
    // The limit always takes the placeholder after the last text value, so it stays correct
    // whichever filters are present.
    const int limit_index = static_cast<int>(texts.size()) + 1;
    const std::string sql = std::string(kSqliteRowSelect) + " WHERE " + conds + " ORDER BY enqueued_at ASC LIMIT ?" +
                            std::to_string(limit_index);
    return job(store, "list_outbound", [&](SqliteGuard& g) {
        auto st = g.prepare(sql);
        // Only values are bound; the SQL text itself holds just fixed column names and placeholder
        // numbers.
        for (std::size_t i = 0; i < texts.size(); ++i) st.bind(static_cast<int>(i) + 1, texts[i]);
        st.bind(limit_index, f.limit);
        std::vector<OutboundRow> rows;
        while (st.step()) rows.push_back(sqlite_row_to_outbound_row(st.row()));
        return rows;
    });
}

void sqlite_cancel_outbound(const store::SqliteStore& store, const std::string& queue_id) {
    const std::string now = sqlite_time_text(Instant::now());
    job(store, "cancel_outbound", [&](SqliteGuard& g) {
        // Any non-terminal row, including a claimed 'sending' one, becomes abandoned with reason
        // 'operator_cancel'. The changed-row count is ignored, so cancelling an unknown or
        // already-finished row is silent.
        return g
            .prepare("UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
                     "'operator_cancel', claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2 AND status NOT "
                     "IN ('delivered', 'abandoned')")
            .bind_all(now, queue_id)
            .execute();
    });
}

void sqlite_replay_abandoned(const store::SqliteStore& store, const std::string& queue_id) {
    const std::string now = sqlite_time_text(Instant::now());
    const int n = job(store, "replay_abandoned", [&](SqliteGuard& g) {
        // Only an 'abandoned' row can be replayed. attempt_count is reset to 0 and
        // next_attempt_after set to now, so the next claim picks it up immediately with a full
        // attempt budget.
        return g
            .prepare("UPDATE edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = ?1, "
                     "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
                     "WHERE queue_id = ?2 AND status = 'abandoned'")
            .bind_all(now, queue_id)
            .execute();
    });
    // Unlike cancel, a replay that changes nothing is reported as InvalidTransition.
    if (n == 0) throw OutboundError::invalid_transition(not_in(queue_id, "abandoned"));
}

}  // namespace orvan::outbound
