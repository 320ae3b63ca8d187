// PostgreSQL arms of the outbound queue. Every time is the program's clock,
// bound as timestamptz; queue ids are bound as untyped text and cast with
// ::uuid by the statements (queue_id_param).
#include <string>

#include "core/codec.hpp"
#include "store/outbound/outbound.hpp"
#include "store/pg_decode.hpp"

namespace orvan::outbound {

using store::PgClient;
using store::PgError;
using store::PgParam;
using store::PgResult;
using store::PgTransaction;

namespace {

// The server keeps whole microseconds; binding the truncated value keeps
// what is stored equal to what the program decided with.
Instant now_micros() { return Instant::now().truncate_to_micros(); }

// Any exception from the pool becomes a backend OutboundError prefixed "pool: ", handed to
// pool_failure together with the original exception.
PgClient take_client(const store::PgStore& store) {
    try {
        return store.pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(OutboundError::backend(std::string("pool: ") + e.what()), e);
    }
}

// Only PgError is translated into OutboundError with the prefix. Other exceptions, such as an
// OutboundError thrown inside fn, pass through unchanged. decltype(fn()) lets the same wrapper
// serve lambdas that return nothing (begin, commit) and lambdas that return a result or a row
// count.
template <class F>
auto step(std::string_view prefix, F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const PgError& e) {
        throw store::pg_failure<OutboundError>(e, std::string(prefix) + ": " + e.what());
    }
}

// For example, not_in("abc", "sending") gives "queue_id abc not in 'sending'".
std::string not_in(const std::string& queue_id, std::string_view state) {
    return "queue_id " + queue_id + " not in '" + std::string(state) + "'";
}

// The 32 hash bytes are copied into a Bytes value so they bind like any other byte column.
PgParam bytes_param(const Sha256& h) { return PgParam(Bytes(h.begin(), h.end())); }

// A caller's queue id as the statements bind it: the UUID its text spells,
// or NULL for a text that spells none. NULL names no row, so such a text
// gets the answer of an unknown id, as on SQLite, where the server's cast
// would fail the statement.
PgParam queue_id_param(const std::string& queue_id) {
    const auto id = Uuid::parse_any_spelling(queue_id);
    // A parsed id is bound in its canonical text; an unparsable one is bound as NULL, which the
    // ::uuid cast passes through.
    return id ? PgParam(id->to_string()) : PgParam();
}

}  // namespace

// queue_id, enqueued_at and attempt_count are not in the column list, so the table supplies them.
// status is always written as 'pending'.
std::string pg_enqueue_outbound(const store::PgStore& store, const EnqueueRequest& req) {
    PgClient client = take_client(store);
    PgResult res = step("enqueue_outbound", [&] {
        return client.query(
            "INSERT INTO rozerivir.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
            "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, "
            "max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) VALUES ($1, $2, $3, $4, $5, $6, $7, "
            "'pending', $8, $9, $10, $11, $12) RETURNING queue_id::text",
            {PgParam(req.sender_key_id), PgParam(req.destination_key_id), PgParam(req.message_type),
             PgParam(req.edge_schema_version), PgParam(req.envelope_bytes), bytes_param(req.body_sha256),
             PgParam(req.body_size_bytes), PgParam(req.next_attempt_after), PgParam(req.max_attempts),
             PgParam(req.ttl_seconds), PgParam(req.requires_ack), PgParam(req.ack_timeout_seconds)});
    });
    // An INSERT of one VALUES row with RETURNING yields exactly one row; any other count is
    // reported as a backend failure.
    if (res.size() != 1)
        throw OutboundError::backend("enqueue_outbound: expected one row, got " + std::to_string(res.size()));
    return store::decode_pg_column<std::string, OutboundError>(res[0], 0);
}

// The claim is one statement sent in autocommit: the picking subquery's row
// locks (FOR UPDATE SKIP LOCKED) and the update commit together when it
// ends, exactly as inside an explicit transaction, in one round trip instead
// of three. Rows come back in binary form (no hex or timestamp text to
// parse). A row whose attempt_count is at the column's bound (only expired
// claims bring it past max_attempts) is never claimed: it stays pending,
// untouched, for the lifetime sweep or the operator.
std::vector<OutboundRow> pg_claim_pending_outbound(const store::PgStore& store, std::int64_t batch_size,
                                                   std::int64_t claim_duration_seconds,
                                                   const std::string& claimed_by) {
    // The same truncated instant serves as the due-time cutoff and as last_attempt_at. lease_end
    // runs before a connection is taken, so a bad duration fails without touching the pool.
    const Instant now = now_micros();
    const Instant until = lease_end(now, claim_duration_seconds);
    PgClient client = take_client(store);
    PgResult res = step("claim_pending_outbound", [&] {
        return client.query(
            "WITH picked AS (SELECT queue_id FROM rozerivir.edge_outbound_queue WHERE status = 'pending' AND "
            "next_attempt_after <= $1 AND attempt_count < 2147483647 ORDER BY next_attempt_after ASC LIMIT $2 FOR "
            "UPDATE SKIP LOCKED) UPDATE "
            "rozerivir.edge_outbound_queue q SET status = 'sending', last_attempt_at = $1, attempt_count = "
            "attempt_count + 1, claimed_until = $3, claimed_by = $4 FROM picked WHERE q.queue_id = "
            "picked.queue_id RETURNING q.queue_id::text, sender_key_id, destination_key_id, message_type, "
            "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
            "next_attempt_after, last_attempt_at, transport_delivered_at, delivered_at, abandoned_at, "
            "abandoned_reason, attempt_count, max_attempts, ttl_seconds, last_error_class, last_error_detail, "
            "last_transport, requires_ack, ack_timeout_seconds, ack_envelope_bytes, ack_received_at, "
            "claimed_until, claimed_by",
            {PgParam(now), PgParam(batch_size), PgParam(until), PgParam(claimed_by)}, true);
    });
    // Each returned row is decoded into an OutboundRow; the first row that fails to decode ends
    // the call with its error.
    return pg_rows_to_outbound_rows(res);
}

void pg_mark_transport_delivered(const store::PgStore& store, const std::string& queue_id,
                                 const std::string& transport) {
    PgClient client = take_client(store);
    // The same instant is written to transport_delivered_at and, when no ACK is required, to
    // delivered_at.
    const Instant now = now_micros();
    const auto n = step("mark_transport_delivered", [&] {
        return client.execute(
            "UPDATE rozerivir.edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE "
            "'delivered' END, transport_delivered_at = $1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE $1 "
            "END, last_transport = $2, claimed_until = NULL, claimed_by = NULL WHERE queue_id = $3::uuid AND "
            "status = 'sending'",
            {PgParam(now), PgParam(transport), queue_id_param(queue_id)});
    });
    // A zero row count covers an unknown id, an unparsable id (bound as NULL), and a row no longer
    // in 'sending', for instance one whose lease the expired-claim sweep has returned to pending.
    if (n == 0) throw OutboundError::invalid_transition(not_in(queue_id, "sending"));
}

TransportFailureOutcome pg_mark_transport_failed(const store::PgStore& store, const FailureReport& rep) {
    PgClient client = take_client(store);
    std::optional<PgTransaction> tx;
    // tx is optional so the transaction can be opened inside step, which turns a failed START into
    // an OutboundError.
    step("begin tx", [&] { tx.emplace(client, "START TRANSACTION"); });
    // FOR UPDATE holds the row until the commit, so no other report or sweep can change it between
    // this read and the update below. Because of that lock, neither update checks its row count.
    PgResult res = step("mark_transport_failed lookup", [&] {
        return client.query(
            "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM rozerivir.edge_outbound_queue WHERE "
            "queue_id = $1::uuid AND status = 'sending' FOR UPDATE",
            {queue_id_param(rep.queue_id)});
    });
    if (res.empty()) throw OutboundError::invalid_transition(not_in(rep.queue_id, "sending"));
    const store::PgRow row = res[0];
    const auto attempt_count = store::decode_pg_column<std::int32_t, OutboundError>(row, 0);
    const auto max_attempts = store::decode_pg_column<std::int32_t, OutboundError>(row, 1);
    const auto enqueued_at = store::decode_pg_column<Instant, OutboundError>(row, 2);
    const auto ttl_seconds = store::decode_pg_column<std::int64_t, OutboundError>(row, 3);

    // The clock is read only after the lock is held, so the decision uses the time at which the
    // row is actually changed.
    const Instant now = now_micros();
    const auto decision = decide_failure(attempt_count, max_attempts, enqueued_at, ttl_seconds, now);

    TransportFailureOutcome outcome;
    if (decision == FailureDecision::Retry) {
        // attempt_count was already incremented by the claim, so this is the number of the attempt
        // that just failed: 1 after the first claim.
        outcome.attempt = attempt_count;
        step("mark retrying", [&] {
            return client.execute(
                "UPDATE rozerivir.edge_outbound_queue SET status = 'pending', next_attempt_after = $1, "
                "last_error_class = $2, last_error_detail = $3, last_transport = $4, claimed_until = NULL, "
                "claimed_by = NULL WHERE queue_id = $5::uuid",
                {PgParam(rep.next_attempt_after), PgParam(rep.error_class), PgParam(rep.error_detail),
                 PgParam(rep.transport), queue_id_param(rep.queue_id)});
        });
    } else {
        outcome.abandoned = true;
        // A lifetime decision maps to TtlExpired; the only other non-retry decision,
        // AbandonMaxAttempts, maps to MaxAttempts.
        const AbandonReason reason = decision == FailureDecision::AbandonTtlExpired ? AbandonReason::TtlExpired
                                                                                    : AbandonReason::MaxAttempts;
        step("mark abandoned", [&] {
            return client.execute(
                "UPDATE rozerivir.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason "
                "= $2, last_error_class = $3, last_error_detail = $4, last_transport = $5, claimed_until = NULL, "
                "claimed_by = NULL WHERE queue_id = $6::uuid",
                {PgParam(now), PgParam(reason_text(reason)), PgParam(rep.error_class), PgParam(rep.error_detail),
                 PgParam(rep.transport), queue_id_param(rep.queue_id)});
        });
    }
    // The commit releases the row lock taken by the lookup.
    step("commit mark_transport_failed", [&] { tx->commit(); });
    return outcome;
}

std::optional<OutboundRow> pg_match_ack_to_outbound(const store::PgStore& store, const Sha256& hash) {
    PgClient client = take_client(store);
    PgResult res = step("match_ack_to_outbound", [&] {
        // No ORDER BY: when several awaiting_ack rows share the hash, any one of them may come
        // back. Nothing is locked, so mark_ack_received checks the status again.
        return client.query(std::string(kPgRowSelect) +
                                " WHERE body_sha256 = $1 AND status = 'awaiting_ack' LIMIT 1",
                            {bytes_param(hash)}, true);
    });
    if (res.empty()) return std::nullopt;
    return pg_row_to_outbound_row(res[0]);
}

void pg_mark_ack_received(const store::PgStore& store, const std::string& queue_id, const Bytes& ack) {
    PgClient client = take_client(store);
    const Instant now = now_micros();
    const auto n = step("mark_ack_received", [&] {
        // delivered_at takes the same instant as ack_received_at.
        return client.execute(
            "UPDATE rozerivir.edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = $1, "
            "ack_received_at = $2, delivered_at = $2 WHERE queue_id = $3::uuid AND status = 'awaiting_ack'",
            {PgParam(ack), PgParam(now), queue_id_param(queue_id)});
    });
    if (n == 0) throw OutboundError::invalid_transition(not_in(queue_id, "awaiting_ack"));
}

void pg_mark_replay_resolved(const store::PgStore& store, const std::string& queue_id) {
    PgClient client = take_client(store);
    const Instant now = now_micros();
    // The row count is not checked, so an unknown, unparsable or already finished id is a silent
    // no-op. Any of pending, sending or awaiting_ack becomes delivered.
    step("mark_replay_resolved", [&] {
        return client.execute(
            "UPDATE rozerivir.edge_outbound_queue SET status = 'delivered', delivered_at = $1, claimed_until = "
            "NULL, claimed_by = NULL WHERE queue_id = $2::uuid AND status NOT IN ('delivered', 'abandoned')",
            {PgParam(now), queue_id_param(queue_id)});
    });
}

// ------------------------------------------------------------------- sweeps
//
// Lifetimes and acknowledgement deadlines are compared as numbers of
// seconds (EXTRACT(EPOCH ...) is exact numeric), never turned into an
// interval: a ttl_seconds or ack_timeout_seconds beyond the interval range
// would otherwise fail the statement for every row. Such a span simply never
// runs out.

std::int64_t pg_sweep_ack_timeouts(const store::PgStore& store) {
    PgClient client = take_client(store);
    const Instant now = now_micros();
    PgResult res = step("sweep_ack_timeouts", [&] {
        // timed_out selects and locks awaiting_ack rows whose deadline has passed. A NULL
        // ack_timeout_seconds makes the comparison NULL, so such rows are never selected. The
        // abandoned and retried conditions are exact opposites, so each timed-out row lands in
        // exactly one branch. Example: delivered at 10:00:00 with timeout 30, swept at 10:00:31,
        // attempt 2 of 3, lifetime not passed: the row becomes pending, due at 10:01:31.
        // attempt_count is left unchanged.
        return client.query(
            "WITH timed_out AS (SELECT queue_id, attempt_count, max_attempts, enqueued_at, ttl_seconds FROM "
            "rozerivir.edge_outbound_queue WHERE status = 'awaiting_ack' AND EXTRACT(EPOCH FROM ($1 - "
            "transport_delivered_at)) > ack_timeout_seconds FOR UPDATE), abandoned AS (UPDATE "
            "rozerivir.edge_outbound_queue q SET status = 'abandoned', abandoned_at = $1, abandoned_reason = CASE "
            "WHEN EXTRACT(EPOCH FROM ($1 - q.enqueued_at)) > q.ttl_seconds THEN 'ttl_expired' ELSE "
            "'max_attempts' END, last_error_class = 'ack_timeout', last_error_detail = 'no ACK before "
            "ack_timeout_seconds expired' FROM timed_out t WHERE q.queue_id = t.queue_id AND (t.attempt_count >= "
            "t.max_attempts OR EXTRACT(EPOCH FROM ($1 - t.enqueued_at)) > t.ttl_seconds) RETURNING "
            "q.queue_id), retried AS (UPDATE rozerivir.edge_outbound_queue q SET status = 'pending', "
            "next_attempt_after = $1 + interval '60 seconds', last_error_class = 'ack_timeout', last_error_detail "
            "= 'no ACK before ack_timeout_seconds expired' FROM timed_out t WHERE q.queue_id = t.queue_id AND "
            "t.attempt_count < t.max_attempts AND EXTRACT(EPOCH FROM ($1 - t.enqueued_at)) <= t.ttl_seconds "
            "RETURNING q.queue_id) SELECT (SELECT COUNT(*) FROM abandoned) + (SELECT COUNT(*) FROM retried)",
            {PgParam(now)});
    });
    // The outer SELECT always yields exactly one row holding the sum of both branch counts.
    if (res.size() != 1) throw OutboundError::backend("sweep_ack_timeouts: expected one row");
    try {
        // Any decoding exception becomes a backend OutboundError with the sweep's prefix.
        return store::pg_read_column<std::int64_t>(res[0], 0);
    } catch (const std::exception& e) {
        throw OutboundError::backend(std::string("sweep_ack_timeouts: ") + e.what());
    }
}

std::int64_t pg_sweep_ttl_expired(const store::PgStore& store) {
    PgClient client = take_client(store);
    const Instant now = now_micros();
    return step("sweep_ttl_expired", [&] {
        // The test is strict: a row whose age equals ttl_seconds exactly is not yet expired. Rows
        // in sending lose their lease along with their status.
        return client.execute(
            "UPDATE rozerivir.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = "
            "'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE status NOT IN ('delivered', "
            "'abandoned') AND EXTRACT(EPOCH FROM ($1 - enqueued_at)) > ttl_seconds",
            {PgParam(now)});
    });
}

std::int64_t pg_sweep_expired_claims(const store::PgStore& store) {
    PgClient client = take_client(store);
    const Instant now = now_micros();
    return step("sweep_expired_claims", [&] {
        // A lease ending exactly at now still holds. attempt_count is left as the claim set it, so
        // every expired lease still counts as an attempt. next_attempt_after is unchanged, so the
        // row is due again at once.
        return client.execute(
            "UPDATE rozerivir.edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
            "WHERE status = 'sending' AND claimed_until < $1",
            {PgParam(now)});
    });
}

// ------------------------------------------- status, listing, cancel, replay

std::optional<OutboundRow> pg_outbound_status(const store::PgStore& store, const std::string& queue_id) {
    PgClient client = take_client(store);
    PgResult res = step("outbound_status", [&] {
        // An unknown or unparsable id yields nullopt.
        return client.query(std::string(kPgRowSelect) + " WHERE queue_id = $1::uuid", {queue_id_param(queue_id)}, true);
    });
    if (res.empty()) return std::nullopt;
    return pg_row_to_outbound_row(res[0]);
}

std::vector<OutboundRow> pg_list_outbound(const store::PgStore& store, const OutboundFilter& f) {
    PgClient client = take_client(store);
    // "WHERE 1=1" lets every added condition begin with AND.
    std::string sql = std::string(kPgRowSelect) + " WHERE 1=1";
    std::vector<PgParam> params;
    // The value is pushed before its placeholder is written, so $n always equals the value's
    // position. Example: status and sender set gives "AND status = $1 AND sender_key_id = $2 ...
    // LIMIT $3". Column names are constants; only values are bound.
    auto add = [&](std::string_view cond, PgParam value) {
        params.push_back(std::move(value));
        sql += " AND ";
        sql += cond;
        sql += " = $" + std::to_string(params.size());
    };
    if (f.status) add("status", PgParam(status_text(*f.status)));
    if (f.destination_key_id) add("destination_key_id", PgParam(*f.destination_key_id));
    if (f.sender_key_id) add("sender_key_id", PgParam(*f.sender_key_id));
    if (f.message_type) add("message_type", PgParam(*f.message_type));
    if (f.enqueued_after) {
        // Compared as the exact instant would be (micros_bound).
        const MicrosBound b = micros_bound(BoundCmp::GreaterEqual, *f.enqueued_after);
        params.emplace_back(b.at);
        sql += std::string(" AND enqueued_at ") + b.sql_operator() + " $" + std::to_string(params.size());
    }
    // The limit is always the last parameter and is handed to the database unchanged.
    params.emplace_back(f.limit);
    sql += " ORDER BY enqueued_at ASC LIMIT $" + std::to_string(params.size());
    PgResult res = step("list_outbound", [&] { return client.query(sql, params, true); });
    return pg_rows_to_outbound_rows(res);
}

void pg_cancel_outbound(const store::PgStore& store, const std::string& queue_id) {
    PgClient client = take_client(store);
    const Instant now = now_micros();
    // The row count is not checked, so cancelling an unknown, unparsable or already finished id is
    // a no-op.
    step("cancel_outbound", [&] {
        return client.execute(
            "UPDATE rozerivir.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = "
            "'operator_cancel', claimed_until = NULL, claimed_by = NULL WHERE queue_id = $2::uuid AND status NOT "
            "IN ('delivered', 'abandoned')",
            {PgParam(now), queue_id_param(queue_id)});
    });
}

void pg_replay_abandoned(const store::PgStore& store, const std::string& queue_id) {
    PgClient client = take_client(store);
    const Instant now = now_micros();
    const auto n = step("replay_abandoned", [&] {
        // attempt_count returns to 0 while max_attempts, ttl_seconds and enqueued_at are kept.
        // Because the lifetime is still measured from the first enqueue, a row abandoned as
        // ttl_expired remains past its lifetime, and the next sweep_ttl_expired abandons it again.
        return client.execute(
            "UPDATE rozerivir.edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = "
            "$1, abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
            "WHERE queue_id = $2::uuid AND status = 'abandoned'",
            {PgParam(now), queue_id_param(queue_id)});
    });
    // Zero rows means the id is unknown, unparsable, or its row is not abandoned.
    if (n == 0) throw OutboundError::invalid_transition(not_in(queue_id, "abandoned"));
}

}  // namespace orvan::outbound
