// The queue's life on both backends: enqueue, claim, transport outcome,
// acknowledgements, sweeps, status, listing, cancel and replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "outbound_fixture.hpp"

namespace orvan::outbound::testing {
namespace {

using Kind = OutboundError::Kind;

// Runs fn and returns the kind of the OutboundError it throws; if fn returns normally, the test
// records a failure.
template <class F>
Kind error_kind(F&& fn) {
    try {
        fn();
    } catch (const OutboundError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no OutboundError";
    return Kind::InvalidArgument;
}

// Runs fn and returns its OutboundError's detail, or "(none)" when nothing is thrown, so an
// equality check on the detail fails visibly.
template <class F>
std::string error_detail(F&& fn) {
    try {
        fn();
    } catch (const OutboundError& e) {
        return e.detail();
    }
    return "(none)";
}

using Queue = OutboundTest;
// Runs every Queue test once per backend.
ORVAN_OUTBOUND_BOTH_BACKENDS(Queue);

TEST_P(Queue, EnqueueStoresThePendingRow) {
    EnqueueRequest req = request(true);
    // Zero bytes inside the envelope must survive the round trip.
    req.envelope_bytes = {0, 9, 0};
    req.next_attempt_after = Instant::from_unix(1'772'352'900, 500'000'000);  // 2026-03-01T08:15:00.5Z
    const std::string id = enqueue_outbound(backend(), req);
    if (pg()) {
        // PostgreSQL returns ids as 36-character UUID text; the SQLite id is only checked to
        // contain a dash.
        EXPECT_EQ(id.size(), 36u);
    } else {
        EXPECT_NE(id.find('-'), std::string::npos);
    }
    const OutboundRow r = row(id);
    EXPECT_EQ(r.queue_id, id);
    EXPECT_EQ(r.status, OutboundStatus::Pending);
    EXPECT_EQ(r.envelope_bytes, req.envelope_bytes);
    EXPECT_EQ(r.body_sha256, req.body_sha256);
    // The half-second fraction of next_attempt_after comes back unchanged.
    EXPECT_EQ(r.next_attempt_after, req.next_attempt_after);
    EXPECT_EQ(r.attempt_count, 0);
    EXPECT_TRUE(r.requires_ack);
    EXPECT_EQ(r.ack_timeout_seconds, 30);
    EXPECT_LE(r.enqueued_at, Instant::now());
    // A fresh row has no attempt, delivery, abandonment, claim or acknowledgement yet.
    EXPECT_FALSE(r.last_attempt_at || r.delivered_at || r.abandoned_at || r.claimed_by || r.ack_envelope_bytes);
    if (!pg()) {
        // SQLite stores times as text with three fractional digits and a +00:00 offset.
        EXPECT_EQ(scalar("SELECT next_attempt_after FROM edge_outbound_queue"), "2026-03-01T08:15:00.500+00:00");
    }

    // Without an acknowledgement the timeout is stored as given, whatever it is.
    EnqueueRequest loose = request(false);
    loose.ack_timeout_seconds = -5;
    EXPECT_EQ(row(enqueue_outbound(backend(), loose)).ack_timeout_seconds, -5);
}

TEST_P(Queue, EnqueueRefusesBadPolicyAndUnknownKeys) {
    // SQLite refuses policy values itself; PostgreSQL leaves them to the table's checks.
    const Kind policy = pg() ? Kind::Backend : Kind::InvalidArgument;
    // Each case bends one field of a valid request and names the kind of refusal expected.
    struct Case {
        const char* name;
        void (*bend)(EnqueueRequest&);
        Kind want;
    };
    const Case cases[] = {
        {"max_attempts 0", [](EnqueueRequest& r) { r.max_attempts = 0; }, policy},
        {"ttl 0", [](EnqueueRequest& r) { r.ttl_seconds = 0; }, policy},
        {"body 0", [](EnqueueRequest& r) { r.body_size_bytes = 0; }, policy},
        {"body 8 MiB + 1", [](EnqueueRequest& r) { r.body_size_bytes = kMaxBodySize + 1; }, policy},
        {"ack without timeout", [](EnqueueRequest& r) { r.requires_ack = true; r.ack_timeout_seconds.reset(); }, policy},
        {"ack timeout 0", [](EnqueueRequest& r) { r.requires_ack = true; r.ack_timeout_seconds = 0; }, policy},
        {"unknown destination", [](EnqueueRequest& r) { r.destination_key_id = "nobody"; }, Kind::Backend},
        {"unknown sender", [](EnqueueRequest& r) { r.sender_key_id = "nobody"; }, Kind::Backend},
    };
    for (const auto& c : cases) {
        EnqueueRequest r = request();
        // Every case starts from a fresh valid request, so only the bent field differs.
        c.bend(r);
        EXPECT_EQ(error_kind([&] { enqueue_outbound(backend(), r); }), c.want) << c.name;
    }
    // No refused request left a row behind.
    EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM " + table()), "0");
    EnqueueRequest max = request();
    max.body_size_bytes = kMaxBodySize;
    // The size limit is inclusive: exactly kMaxBodySize is accepted.
    EXPECT_NO_THROW(enqueue_outbound(backend(), max));
    if (!pg()) {
        // On SQLite the refusal names the field and its value.
        EXPECT_EQ(error_detail([&] {
                      EnqueueRequest r = request();
                      r.body_size_bytes = 0;
                      enqueue_outbound(backend(), r);
                  }),
                  "body_size_bytes out of range: 0");
    }
}

TEST_P(Queue, ClaimTakesDueRowsUnderALease) {
    // a becomes 20 seconds overdue, b stays 5 seconds overdue from request(), and later becomes
    // due in an hour.
    const std::string a = enqueue(), b = enqueue(), later = enqueue();
    set_time(a, "next_attempt_after", Instant::now().plus_seconds(-20).value());
    set_time(later, "next_attempt_after", Instant::now().plus_seconds(3600).value());

    // A limit of 0 claims nothing.
    EXPECT_TRUE(claim_pending_outbound(backend(), 0, 60, "w").empty());
    // Truncated to microseconds so it compares correctly with stored times of that precision.
    const Instant before = Instant::now().truncate_to_micros();
    // With a limit of 1, the most overdue row, a, is taken first.
    auto first = claim_pending_outbound(backend(), 1, 60, "w");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].queue_id, a);  // the oldest due row first
    auto rest = claim_all();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].queue_id, b);
    EXPECT_TRUE(claim_all().empty());  // sending rows and future rows stay put

    const OutboundRow& r = first[0];
    EXPECT_EQ(r.status, OutboundStatus::Sending);
    // A claim counts as an attempt, so attempt_count goes from 0 to 1.
    EXPECT_EQ(r.attempt_count, 1);
    EXPECT_EQ(r.claimed_by, "w");
    ASSERT_TRUE(r.last_attempt_at && r.claimed_until);
    EXPECT_GE(*r.last_attempt_at, before);
    // The lease ends exactly 60 seconds after the claim time.
    EXPECT_EQ(*r.claimed_until, r.last_attempt_at->plus_seconds(60));
    EXPECT_EQ(row(a).status, OutboundStatus::Sending);

    // A lease longer than kMaxDurationSeconds throws std::overflow_error, not an OutboundError.
    EXPECT_THROW(claim_pending_outbound(backend(), 5, kMaxDurationSeconds + 1, "w"), std::overflow_error);
    // A negative limit is refused by PostgreSQL as a backend error. SQLite reads it as no limit,
    // which shows once later is made due.
    if (pg()) {
        EXPECT_EQ(error_kind([&] { claim_pending_outbound(backend(), -1, 60, "w"); }), Kind::Backend);
    } else {
        set_time(later, "next_attempt_after", Instant::now().plus_seconds(-1).value());
        EXPECT_EQ(claim_pending_outbound(backend(), -1, 60, "w").size(), 1u);  // no limit
    }
}

TEST_P(Queue, ConcurrentClaimersGetDisjointBatches) {
    // 24 due rows are shared by four workers, each claiming three at a time.
    for (int i = 0; i < 24; ++i) enqueue();
    std::mutex m;
    std::vector<std::string> seen;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (;;) {
                auto rows = claim_pending_outbound(backend(), 3, 60, "w" + std::to_string(w));
                // Each worker stops at its first empty claim.
                if (rows.empty()) return;
                // The mutex is needed because workers push from their own threads.
                std::lock_guard lock(m);
                for (const auto& r : rows) seen.push_back(r.queue_id);
            }
        });
    }
    for (auto& t : workers) t.join();
    // Every row was claimed exactly once: none was missed, and the set shows none went to two
    // workers.
    EXPECT_EQ(seen.size(), 24u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 24u);
}

TEST_P(Queue, TransportDeliveredFollowsRequiresAck) {
    const std::string plain = enqueue(false), acked = enqueue(true);
    // Both rows go to sending, the only state that accepts a transport outcome.
    claim_all();
    mark_transport_delivered(backend(), plain, "quic");
    mark_transport_delivered(backend(), acked, "quic");
    const OutboundRow p = row(plain), a = row(acked);
    // Without an acknowledgement the row is finished: delivered_at equals transport_delivered_at,
    // and the claim is cleared.
    EXPECT_EQ(p.status, OutboundStatus::Delivered);
    EXPECT_EQ(p.delivered_at, p.transport_delivered_at);
    EXPECT_EQ(p.last_transport, "quic");
    EXPECT_FALSE(p.claimed_until || p.claimed_by);
    // With an acknowledgement the row waits in AwaitingAck, with no delivered_at yet.
    EXPECT_EQ(a.status, OutboundStatus::AwaitingAck);
    EXPECT_FALSE(a.delivered_at.has_value());
    EXPECT_TRUE(a.transport_delivered_at.has_value());

    // A row no longer in sending is refused, whether it is delivered, awaiting, pending, or an id
    // matching no row.
    EXPECT_EQ(error_kind([&] { mark_transport_delivered(backend(), plain, "quic"); }), Kind::InvalidTransition);
    EXPECT_EQ(error_detail([&] { mark_transport_delivered(backend(), acked, "quic"); }),
              "queue_id " + acked + " not in 'sending'");
    const std::string pending = enqueue();
    EXPECT_EQ(error_kind([&] { mark_transport_delivered(backend(), pending, "q"); }), Kind::InvalidTransition);
    // On PostgreSQL the unknown id is well formed but matches no row; the next check refuses
    // non-UUID text the same way.
    const std::string unknown = pg() ? "00000000-0000-0000-0000-000000000000" : "no-such-row";
    EXPECT_EQ(error_kind([&] { mark_transport_delivered(backend(), unknown, "q"); }), Kind::InvalidTransition);
    // Not a UUID: no row on either backend.
    EXPECT_EQ(error_kind([&] { mark_transport_delivered(backend(), "plain letters", "q"); }),
              Kind::InvalidTransition);
}

TEST_P(Queue, TransportFailedRetriesThenAbandons) {
    const std::string id = enqueue(false, 3);
    // Each retry time is in the past, so the next claim_all finds the row due at once.
    const Instant retry_at = Instant::from_unix(1'772'352'900);  // in the past: due at once
    // Attempts 1 and 2 fail back to pending, with the given retry time, the error class and no
    // claim.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ASSERT_EQ(claim_all().size(), 1u);
        const auto out = mark_transport_failed(backend(), failure(id, retry_at));
        EXPECT_FALSE(out.abandoned);
        EXPECT_EQ(out.attempt, attempt);
        const OutboundRow r = row(id);
        EXPECT_EQ(r.status, OutboundStatus::Pending);
        EXPECT_EQ(r.next_attempt_after, retry_at);
        EXPECT_EQ(r.attempt_count, attempt);
        EXPECT_EQ(r.last_error_class, "net");
        EXPECT_FALSE(r.claimed_by.has_value());
    }
    // The third claim makes attempt_count 3, equal to max_attempts, so this failure abandons the
    // row.
    ASSERT_EQ(claim_all().size(), 1u);
    EXPECT_TRUE(mark_transport_failed(backend(), failure(id)).abandoned);
    const OutboundRow r = row(id);
    EXPECT_EQ(r.status, OutboundStatus::Abandoned);
    EXPECT_EQ(r.abandoned_reason, AbandonReason::MaxAttempts);
    EXPECT_EQ(r.next_attempt_after, retry_at);  // untouched by abandonment
    // Failing an abandoned row is an invalid transition.
    EXPECT_EQ(error_kind([&] { mark_transport_failed(backend(), failure(id)); }), Kind::InvalidTransition);

    // A row past its lifetime is abandoned for that, even with attempts left; the
    // empty detail text stays an empty text.
    const std::string old = enqueue(false, 5, 10);
    // A 10-second lifetime and an enqueue 11 seconds ago put the row past its lifetime while four
    // of its five attempts remain.
    set_time(old, "enqueued_at", Instant::now().plus_seconds(-11).value());
    claim_all();
    FailureReport rep = failure(old);
    rep.error_detail = "";
    // Expiry wins over the remaining attempts.
    EXPECT_TRUE(mark_transport_failed(backend(), rep).abandoned);
    EXPECT_EQ(row(old).abandoned_reason, AbandonReason::TtlExpired);
    EXPECT_EQ(row(old).last_error_detail, "");
}

TEST_P(Queue, AcknowledgementsCompleteAwaitingRows) {
    const std::string id = enqueue(true);
    // Matching is by body hash among rows awaiting an acknowledgement, so a pending row with the
    // same hash is ignored.
    EXPECT_FALSE(match_ack_to_outbound(backend(), sha(7)).has_value());  // pending rows do not match
    claim_all();
    mark_transport_delivered(backend(), id, "t");
    const auto hit = match_ack_to_outbound(backend(), sha(7));
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->queue_id, id);
    // A different hash matches nothing.
    EXPECT_FALSE(match_ack_to_outbound(backend(), sha(8)).has_value());

    // An empty acknowledgement envelope is accepted.
    mark_ack_received(backend(), id, {});
    const OutboundRow r = row(id);
    EXPECT_EQ(r.status, OutboundStatus::Delivered);
    ASSERT_TRUE(r.ack_envelope_bytes.has_value());  // empty, not NULL
    EXPECT_TRUE(r.ack_envelope_bytes->empty());
    // ack_received_at and delivered_at get the same time.
    EXPECT_EQ(r.ack_received_at, r.delivered_at);
    // The acknowledgement does not count as another attempt.
    EXPECT_EQ(r.attempt_count, 1);
    // Once delivered, the row no longer matches.
    EXPECT_FALSE(match_ack_to_outbound(backend(), sha(7)).has_value());
    // A second acknowledgement for a delivered row is refused.
    EXPECT_EQ(error_kind([&] { mark_ack_received(backend(), id, {1}); }), Kind::InvalidTransition);
    EXPECT_TRUE(row(id).ack_envelope_bytes->empty());  // the first envelope stays

    // Replay resolution: any unfinished row becomes delivered, finished rows
    // and unknown ids are left alone without an error.
    const std::string sending = enqueue(true);
    // The row is claimed but never reported, so it is still in sending.
    claim_all();
    // Replay resolution moves a sending row straight to delivered, records no acknowledgement and
    // clears the claim.
    mark_replay_resolved(backend(), sending);
    const OutboundRow s = row(sending);
    EXPECT_EQ(s.status, OutboundStatus::Delivered);
    EXPECT_FALSE(s.claimed_by || s.ack_envelope_bytes || s.ack_received_at);
    const Instant done_at = *s.delivered_at;
    mark_replay_resolved(backend(), sending);
    // A second resolution keeps the first delivered_at.
    EXPECT_EQ(row(sending).delivered_at, done_at);
    // Unknown ids, and on PostgreSQL text that is not a UUID, are ignored without an error.
    EXPECT_NO_THROW(mark_replay_resolved(backend(), pg() ? "00000000-0000-0000-0000-000000000000" : "x"));
    EXPECT_NO_THROW(mark_replay_resolved(backend(), "x"));
}

TEST_P(Queue, AckTimeoutSweepRetriesOrAbandons) {
    // All three require an acknowledgement with the 30-second timeout from request(); spent allows
    // only one attempt.
    const std::string retry = enqueue(true, 3), spent = enqueue(true, 1), fresh = enqueue(true, 3);
    claim_all();
    // After the single claim all three wait for acknowledgements, each with attempt_count 1.
    for (const auto& id : {retry, spent, fresh}) mark_transport_delivered(backend(), id, "t");
    for (const auto& id : {retry, spent})
        set_time(id, "transport_delivered_at", Instant::now().plus_seconds(-31).value());
    const Instant before = Instant::now().truncate_to_micros();
    // The sweep handles retry and spent. A repeat sweep finds nothing, since neither is awaiting
    // any more.
    EXPECT_EQ(sweep_ack_timeouts(backend()), 2);
    EXPECT_EQ(sweep_ack_timeouts(backend()), 0);

    const OutboundRow r = row(retry), s = row(spent);
    EXPECT_EQ(r.status, OutboundStatus::Pending);
    // The sweep itself adds no attempt.
    EXPECT_EQ(r.attempt_count, 1);
    EXPECT_EQ(r.last_error_class, kAckTimeoutClass);
    // The retry is pushed at least 60 seconds past the sweep.
    EXPECT_GE(r.next_attempt_after, before.plus_seconds(60).value());
    // spent used its one attempt, so it is abandoned for max attempts with the
    // acknowledgement-timeout detail.
    EXPECT_EQ(s.status, OutboundStatus::Abandoned);
    EXPECT_EQ(s.abandoned_reason, AbandonReason::MaxAttempts);
    EXPECT_EQ(s.last_error_detail, kAckTimeoutDetail);
    EXPECT_EQ(row(fresh).status, OutboundStatus::AwaitingAck);

    // Lifetime outlived wins over attempts left.
    set_time(fresh, "transport_delivered_at", Instant::now().plus_seconds(-31).value());
    // 4000 seconds ago exceeds the 3600-second lifetime, so fresh is abandoned for expiry despite
    // having attempts left.
    set_time(fresh, "enqueued_at", Instant::now().plus_seconds(-4000).value());
    EXPECT_EQ(sweep_ack_timeouts(backend()), 1);
    EXPECT_EQ(row(fresh).abandoned_reason, AbandonReason::TtlExpired);
}

TEST_P(Queue, TtlAndClaimSweeps) {
    // young is made due in an hour, so it is the one row the claims below skip.
    const std::string pending = enqueue(), sending = enqueue(), awaiting = enqueue(true), delivered = enqueue();
    const std::string young = enqueue();
    set_time(young, "next_attempt_after", Instant::now().plus_seconds(3600).value());
    // Claims pending, sending, awaiting and delivered under a lease that has already run out.
    claim_all(-1);  // a lease that has already run out
    // awaiting and delivered are reported, so only pending and sending still hold expired leases.
    mark_transport_delivered(backend(), awaiting, "t");
    mark_transport_delivered(backend(), delivered, "t");
    // Re-queue one row through the claim sweep, then age everything but `young`.
    EXPECT_EQ(sweep_expired_claims(backend()), 2);  // `pending` and `sending`
    // The swept row is back in pending, with its attempt still counted and no claim.
    EXPECT_EQ(row(pending).status, OutboundStatus::Pending);
    EXPECT_EQ(row(pending).attempt_count, 1);
    EXPECT_FALSE(row(pending).claimed_by.has_value());
    // Once its claim is swept, a late transport report for that row is refused.
    EXPECT_EQ(error_kind([&] { mark_transport_delivered(backend(), pending, "late"); }), Kind::InvalidTransition);
    // Reclaims pending and sending under a one-hour lease, so the next claim sweep finds nothing.
    claim_pending_outbound(backend(), 100, 3600, "w2");  // `pending` and `sending` again, long lease
    EXPECT_EQ(sweep_expired_claims(backend()), 0);
    // pending fails back to pending with error class "net", due in an hour.
    mark_transport_failed(backend(), failure(pending, Instant::now().plus_seconds(3600).value()));

    for (const auto& id : {pending, sending, awaiting, delivered})
        set_time(id, "enqueued_at", Instant::now().plus_seconds(-3601).value());
    // pending, sending and awaiting are abandoned. delivered is finished and left alone, so the
    // count is 3 and a repeat sweep finds 0.
    EXPECT_EQ(sweep_ttl_expired(backend()), 3);
    EXPECT_EQ(sweep_ttl_expired(backend()), 0);
    for (const auto& id : {pending, sending, awaiting}) {
        const OutboundRow r = row(id);
        EXPECT_EQ(r.status, OutboundStatus::Abandoned) << id;
        EXPECT_EQ(r.abandoned_reason, AbandonReason::TtlExpired);
        // Abandonment clears any claim.
        EXPECT_FALSE(r.claimed_by || r.claimed_until);
    }
    EXPECT_EQ(row(pending).last_error_class, "net");  // earlier failure kept
    EXPECT_EQ(row(delivered).status, OutboundStatus::Delivered);
    EXPECT_EQ(row(young).status, OutboundStatus::Pending);
}

TEST_P(Queue, SweepsFailOnAStoredTimeThatDoesNotRead) {
    // Only SQLite keeps times as text that can be made unreadable.
    if (pg()) GTEST_SKIP() << "SQLite keeps times as text";
    const std::string awaiting = enqueue(true);
    // A one-hour lease keeps the row's claim out of the sweeps below.
    claim_all(3600);
    mark_transport_delivered(backend(), awaiting, "t");
    // Read as the current time, such a row would never time out nor expire.
    exec("UPDATE " + table() + " SET transport_delivered_at = 'not a time'");
    // The sweep fails, naming itself, the column and the raw text.
    EXPECT_EQ(error_detail([&] { sweep_ack_timeouts(backend()); }),
              "sweep_ack_timeouts: transport_delivered_at: datetime parse: input contains invalid characters "
              "(raw=not a time)");
    // A negative year is refused the same way. The update has no WHERE clause, so it hits every
    // row, here only one.
    exec("UPDATE " + table() + " SET enqueued_at = '-0001-12-31T23:30:00+00:00'");
    EXPECT_EQ(error_detail([&] { sweep_ttl_expired(backend()); }),
              "sweep_ttl_expired: enqueued_at: datetime parse: input contains invalid characters "
              "(raw=-0001-12-31T23:30:00+00:00)");
}

TEST_P(Queue, StatusListCancelReplay) {
    const std::string a = enqueue(), b = enqueue(true), c = enqueue();
    // t0 is truncated to microseconds so the times set below round-trip exactly for the
    // enqueued_at comparison.
    const Instant t0 = Instant::now().plus_seconds(-300).value().truncate_to_micros();
    set_time(a, "enqueued_at", t0);
    set_time(b, "enqueued_at", t0.plus_seconds(100).value());
    set_time(c, "enqueued_at", t0.plus_seconds(200).value());
    // c gets another message type so a type filter can exclude it.
    exec("UPDATE " + table() + " SET message_type = 'other' WHERE queue_id = '" + c + "'");

    auto ids = [](const std::vector<OutboundRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.queue_id);
        return out;
    };
    // An empty filter lists every row, oldest enqueue first.
    EXPECT_EQ(ids(list_outbound(backend(), {})), (std::vector<std::string>{a, b, c}));
    OutboundFilter f;
    f.limit = 0;
    // A limit of 0 yields no rows.
    EXPECT_TRUE(list_outbound(backend(), f).empty());
    f = {};
    f.message_type = "edge.msg";
    f.enqueued_after = t0.plus_seconds(100).value();  // at-or-after
    // b is enqueued exactly at the bound and is included; a is earlier, and c has another type.
    EXPECT_EQ(ids(list_outbound(backend(), f)), (std::vector<std::string>{b}));
    f = {};
    // An empty type is a real filter value rather than "unset", and no row has an empty type.
    f.message_type = "";
    EXPECT_TRUE(list_outbound(backend(), f).empty());
    f = {};
    f.status = OutboundStatus::Pending;
    f.destination_key_id = "key-b";
    f.sender_key_id = "key-a";
    f.limit = 2;
    // All three rows pass the filters, and the limit keeps the first two by enqueue time.
    EXPECT_EQ(ids(list_outbound(backend(), f)), (std::vector<std::string>{a, b}));
    // A negative limit is refused by PostgreSQL; SQLite returns all three rows.
    f.limit = -1;
    if (pg()) {
        EXPECT_EQ(error_kind([&] { list_outbound(backend(), f); }), Kind::Backend);
    } else {
        EXPECT_EQ(list_outbound(backend(), f).size(), 3u);
    }

    // On SQLite the id must match exactly, so a trailing space finds nothing. On PostgreSQL a
    // well-formed id that matches no row is used.
    EXPECT_FALSE(outbound_status(backend(), pg() ? "00000000-0000-0000-0000-000000000000" : a + " ").has_value());
    if (pg()) {
        // PostgreSQL also finds the row by its id written in upper case.
        std::string upper = a;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_TRUE(outbound_status(backend(), upper).has_value());
    }
    // Text that is no id at all gives nullopt rather than an error.
    EXPECT_FALSE(outbound_status(backend(), "nope").has_value());

    // Cancel is idempotent and keeps the first reason and time.
    claim_all();
    // a was claimed just before, so the cancel acts on a row in sending.
    cancel_outbound(backend(), a);
    const OutboundRow x = row(a);
    EXPECT_EQ(x.status, OutboundStatus::Abandoned);
    EXPECT_EQ(x.abandoned_reason, AbandonReason::OperatorCancel);
    // Cancelling keeps the attempt the claim made and clears the claim.
    EXPECT_EQ(x.attempt_count, 1);
    EXPECT_FALSE(x.claimed_by.has_value());
    cancel_outbound(backend(), a);
    // A second cancel leaves abandoned_at as it was.
    EXPECT_EQ(row(a).abandoned_at, x.abandoned_at);
    // Cancelling an unknown id does not throw.
    cancel_outbound(backend(), pg() ? "00000000-0000-0000-0000-000000000000" : "unknown");

    // Replay gives a fresh, immediately due attempt budget.
    replay_abandoned(backend(), a);
    // Replay leaves the row pending with no attempts, abandonment or error, and keeps its enqueue
    // time.
    const OutboundRow y = row(a);
    EXPECT_EQ(y.status, OutboundStatus::Pending);
    EXPECT_EQ(y.attempt_count, 0);
    EXPECT_FALSE(y.abandoned_at || y.abandoned_reason || y.last_error_class);
    EXPECT_EQ(y.enqueued_at, t0);
    // Only abandoned rows can be replayed, and a is pending now.
    EXPECT_EQ(error_detail([&] { replay_abandoned(backend(), a); }), "queue_id " + a + " not in 'abandoned'");
    // b is still in sending from the claim above.
    EXPECT_EQ(error_kind([&] { replay_abandoned(backend(), b); }), Kind::InvalidTransition);  // sending
    // Only a is due, since b and c are still in sending.
    const auto again = claim_all();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].queue_id, a);
}

// Decoding rows the engine never writes (the table's checks forbid them),
// through a SELECT that yields the 28 named columns.
TEST(OutboundSqliteDecode, OddStoredValues) {
    // No queue rows are read. decode selects literal values, so the decoder sees values the
    // table's checks would refuse.
    auto store = store::open_sqlite_store("sqlite::memory:", true);
    // status, requires_ack, enqueued_at and body_size_bytes are spliced in; every other column is
    // fixed.
    auto decode = [&](const std::string& status, const std::string& requires_ack, const std::string& ts,
                      const std::string& size) {
        auto g = store->lock();
        auto st = g.prepare(
            "SELECT 'q' AS queue_id, 's' AS sender_key_id, 'd' AS destination_key_id, 'm' AS message_type, "
            "'v' AS edge_schema_version, X'00' AS envelope_bytes, zeroblob(32) AS body_sha256, " + size +
            " AS body_size_bytes, '" + status + "' AS status, '" + ts + "' AS enqueued_at, "
            "'2026-03-01T08:15:00.250+00:00' AS next_attempt_after, NULL AS last_attempt_at, "
            "NULL AS transport_delivered_at, NULL AS delivered_at, NULL AS abandoned_at, NULL AS abandoned_reason, "
            "0 AS attempt_count, 1 AS max_attempts, 5 AS ttl_seconds, NULL AS last_error_class, "
            "NULL AS last_error_detail, NULL AS last_transport, " + requires_ack + " AS requires_ack, "
            "NULL AS ack_timeout_seconds, NULL AS ack_envelope_bytes, NULL AS ack_received_at, "
            "NULL AS claimed_until, NULL AS claimed_by");
        EXPECT_TRUE(st.step());
        return sqlite_row_to_outbound_row(st.row());
    };
    const std::string ts = "2026-03-01 08:15:00";  // SQLite's own clock text, read as UTC
    // A requires_ack of 2 decodes as true, so any nonzero value counts.
    const OutboundRow r = decode("pending", "2", ts, "1");
    EXPECT_TRUE(r.requires_ack);
    // Space-separated text with no fraction or offset reads as UTC.
    EXPECT_EQ(r.enqueued_at.to_rfc3339_offset(), "2026-03-01T08:15:00+00:00");
    // Milliseconds in the stored text are kept.
    EXPECT_EQ(r.next_attempt_after.to_rfc3339_offset(), "2026-03-01T08:15:00.250+00:00");
    // Status names are case-sensitive, so "Pending" is refused.
    EXPECT_THROW(decode("Pending", "0", ts, "1"), store::SqliteError);
    // 4294967296 is 2^32, too large for body_size_bytes.
    EXPECT_THROW(decode("pending", "0", ts, "4294967296"), store::SqliteError);
    // Expects a SqliteError whose text contains want.
    const auto fails_with = [&](const std::string& status, const std::string& stored, const std::string& want) {
        try {
            decode(status, "0", stored, "1");
            ADD_FAILURE() << stored;
        } catch (const store::SqliteError& e) {
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    };
    // The unknown status is named with its value. In the next case, index 9 is enqueued_at,
    // counting from queue_id at 0.
    fails_with("Sending", ts, "unknown status: Sending");
    // A stored time that does not read is the row's fault, never the current time.
    fails_with("pending", "not a time", "index: 9, datetime parse: input contains invalid characters (raw=not a time)");
    // A negative year is refused like any other unreadable time text.
    fails_with("pending", "-0001-12-31T23:30:00+00:00", "datetime parse: ");
}

}  // namespace
}  // namespace orvan::outbound::testing

namespace orvan::outbound::testing {
namespace {

// A stored row read through a SELECT that swaps one column for an odd value
// the table's checks would refuse.
std::string select_with(bool pg, std::string_view column, const std::string& expr) {
    // Selects every column of kRowColumns, in order, from the real table, putting expr under the
    // chosen column's name. The decoder thus meets one odd value in an otherwise stored row.
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < kRowColumns.size(); ++i) {
        if (i) sql += ", ";
        if (kRowColumns[i] == column) {
            sql += expr + " AS " + std::string(column);
        } else {
            // On PostgreSQL the first column, queue_id, is cast to text.
            sql += std::string(kRowColumns[i]) + (pg && i == 0 ? "::text AS queue_id" : "");
        }
    }
    return sql + (pg ? " FROM rozerivir.edge_outbound_queue" : " FROM edge_outbound_queue");
}

using Decode = OutboundTest;
ORVAN_OUTBOUND_BOTH_BACKENDS(Decode);

TEST_P(Decode, RefusesValuesOutsideTheEnums) {
    // select_with reads from the table, so one stored row is needed.
    enqueue();
    struct Case {
        std::string_view column;
        std::string expr;
        std::string message;
    };
    // Each case gives the column, its odd value and the text the error must contain; for status
    // and hash that text differs by backend.
    const Case cases[] = {
        {"status", "'Pending'", pg() ? "unknown status in edge_outbound_queue: Pending" : "unknown status: Pending"},
        {"abandoned_reason", "'gone'", "unknown abandoned_reason: gone"},
        {"body_sha256", pg() ? "'\\x0102'::bytea" : "X'0102'",
         pg() ? "body_sha256 wrong length: 2 (expected 32)" : "body_sha256 wrong length: 2"},
    };
    for (const auto& c : cases) {
        const std::string sql = select_with(pg(), c.column, c.expr);
        std::string text;
        if (pg()) {
            auto res = store::pg_pool_get(*std::get<0>(backend())).query(sql);
            try {
                // PostgreSQL decoding reports faults as an OutboundError of kind Backend.
                pg_row_to_outbound_row(res[0]);
            } catch (const OutboundError& e) {
                EXPECT_EQ(e.kind(), OutboundError::Kind::Backend);
                text = e.detail();
            }
        } else {
            auto g = std::get<1>(backend())->lock();
            auto st = g.prepare(sql);
            ASSERT_TRUE(st.step());
            try {
                // SQLite decoding reports faults as a SqliteError.
                sqlite_row_to_outbound_row(st.row());
            } catch (const store::SqliteError& e) {
                text = e.what();
            }
        }
        // If decoding did not throw, text stays empty and this check fails.
        EXPECT_NE(text.find(c.message), std::string::npos) << c.column << ": " << text;
    }
}

// The claim's pick, the acknowledgement match and the expired-claim sweep
// read through their partial indexes on a store with many rows of other
// states, with and without planner statistics.
TEST_P(Decode, SqliteStatementsUsePartialIndexes) {
    if (pg()) GTEST_SKIP() << "SQLite plans";
    const std::string id = enqueue();
    // A recursive count inserts 3000 delivered rows, so the plans are checked against many rows in
    // other states.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO " + table() +
         " (queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
         "body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, delivered_at, max_attempts, "
         "ttl_seconds, requires_ack) SELECT 'd' || i, 'key-a', 'key-b', 'm', '1', X'00', zeroblob(32), 1, "
         "'delivered', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 1, "
         "60, 0 FROM n");
    // Each statement is paired with the partial index and condition its plan must show.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(kSqliteClaimPick), "edge_outbound_queue_pending_dispatch (next_attempt_after<?)"},
        {std::string(kSqliteRowSelect) + std::string(kSqliteAckMatchTail),
         "edge_outbound_queue_body_sha256_awaiting (body_sha256=?)"},
        {std::string(kSqliteExpiredClaimsSweep), "edge_outbound_queue_claimed_until_sweep (claimed_until<?)"},
    };
    for (const bool analyzed : {false, true}) {
        // Plans are checked first without statistics, then again after ANALYZE.
        if (analyzed) exec("ANALYZE");
        for (const auto& [sql, index] : cases) {
            std::string plan;
            auto g = std::get<1>(backend())->lock();
            // Column 3 of EXPLAIN QUERY PLAN output holds the plan's detail text.
            auto st = g.prepare("EXPLAIN QUERY PLAN " + sql);
            while (st.step()) plan += st.row().get<std::string>(3) + "\n";
            EXPECT_NE(plan.find("USING INDEX " + index), std::string::npos) << analyzed << "\n" << sql << "\n" << plan;
        }
    }
    // The statements still do their work.
    const auto claimed = claim_pending_outbound(backend(), 10, -1, "w");
    // A lease of -1 runs out at once, so the claim sweep releases this row and returns 1.
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].queue_id, id);
    EXPECT_EQ(sweep_expired_claims(backend()), 1);
}

// Columns are found once per result and read by position; a value that does
// not decode still names its column, in text and binary results alike.
TEST_P(Decode, PgColumnFaultsNameTheColumn) {
    if (!pg()) GTEST_SKIP() << "PostgreSQL result formats";
    // Two stored rows, the count the unchanged select must decode.
    enqueue();
    enqueue();
    // Each case replaces one column: a NULL envelope, attempt_count widened to int8, or
    // claimed_until as text.
    const std::pair<std::string_view, std::string> cases[] = {
        {"envelope_bytes", "NULL::bytea"},
        {"attempt_count", "attempt_count::int8"},
        {"claimed_until", "'soon'::text"},
    };
    // Both text and binary result formats are checked.
    for (const bool binary : {false, true}) {
        auto client = store::pg_pool_get(*std::get<0>(backend()));
        // The unchanged select decodes both rows, so the faults below come from the replaced
        // column alone.
        EXPECT_EQ(pg_rows_to_outbound_rows(client.query(select_with(true, "status", "status"), {}, binary)).size(), 2u);
        for (const auto& [column, expr] : cases) {
            const auto res = client.query(select_with(true, column, expr), {}, binary);
            std::string text;
            try {
                pg_rows_to_outbound_rows(res);
            } catch (const OutboundError& e) {
                text = e.detail();
            }
            // Whichever format is used, the detail starts by naming the column that failed.
            EXPECT_EQ(text.rfind("decode column " + std::string(column) + ": ", 0), 0u) << binary << " " << text;
        }
    }
}

}  // namespace
}  // namespace orvan::outbound::testing
