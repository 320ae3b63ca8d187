/*
 * Re-walks one tenant's stored audit entries over a sequence range on either backend and records
 * the first chain violation in a ChainVerification. Each backend overload checks its arguments,
 * resolves the upper bound (given, or the tenant's highest sequence number), selects the rows in
 * ascending order and feeds each decoded entry to a ChainWalk. The walk writes any break into the
 * shared result and tells the loop to stop. The StoreBackend overload only dispatches to the
 * matching backend.
 */
#include "audit/verify_chain.hpp"

#include <algorithm>

#include "audit/rows.hpp"
#include "store/pg_decode.hpp"
#include "store/sqlite.hpp"

namespace orvan::audit {

namespace {

// Used for SQLite; the PostgreSQL list below differs only in how payload is produced, and its AS
// payload alias keeps the column name the row decoder looks for.
constexpr std::string_view kScanColumns =
    "SELECT entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, payload, "
    "prev_hash, entry_hash, recorded_at, signature FROM ";
// PostgreSQL reads a payload's signed text where it was kept beside jsonb.
constexpr std::string_view kPgScanColumns =
    "SELECT entry_id, sequence_number, tenant_id, actor_id, action_type, subject_kind, subject_id, "
    "COALESCE(payload_text::json, payload::json) AS payload, prev_hash, entry_hash, recorded_at, signature FROM ";

void check_verify_arguments(const std::string& tenant_id, std::int64_t from_sequence) {
    if (tenant_id.empty()) throw AuditError::invalid_argument("tenant_id must be non-empty");
    if (from_sequence < 1) throw AuditError::invalid_argument("from_sequence must be >= 1");
}

// Equal bounds are allowed and select a single entry.
void check_range(std::int64_t from_sequence, std::int64_t to_sequence) {
    if (to_sequence < from_sequence)
        throw AuditError::invalid_argument("to_sequence (" + std::to_string(to_sequence) + ") < from_sequence (" +
                                           std::to_string(from_sequence) + ")");
}

// The walk over entries in ascending sequence order. feed() returns false
// once a break has been found (no further entry is examined).
class ChainWalk {
public:
    // A walk from sequence 1 must find the genesis entry first.
    ChainWalk(ChainVerification& result, bool from_genesis) : r_(result), from_genesis_(from_genesis) {}

    bool feed(const AuditEntry& e) {
        // Counts every entry fed, including the one at which a break is found.
        ++r_.entries_walked;
        const std::string seq = std::to_string(e.sequence_number);
        // The first entry has no predecessor in range. A walk from 1 needs sequence 1 with a
        // prev_hash of exactly 32 zero bytes; a walk starting later takes the first entry as its
        // anchor, and its prev_hash is compared with nothing.
        if (!prev_) {
            if (from_genesis_ && e.sequence_number != 1)
                return brk(e, ChainBreakReason::SequenceGap, "expected 1 got " + seq);
            if (e.sequence_number == 1 &&
                (e.prev_hash.size() != 32 || std::any_of(e.prev_hash.begin(), e.prev_hash.end(), [](auto b) { return b != 0; })))
                return brk(e, ChainBreakReason::GenesisPrevHashNotZero, "genesis entry must have prev_hash = all zeros");
        } else {
            // Each later entry must follow the previous by exactly one, so after 4 a missing row 5
            // gives "expected 5 got 6". It must also link to the previous entry_hash.
            const std::int64_t expected = prev_->first + 1;
            if (e.sequence_number != expected)
                return brk(e, ChainBreakReason::SequenceGap,
                           "expected " + std::to_string(expected) + " got " + seq);
            if (e.prev_hash != prev_->second)
                return brk(e, ChainBreakReason::PrevHashMismatch,
                           "prev_hash at seq " + seq + " did not match prior entry's entry_hash");
        }
        // Every entry, the first included, has its stored entry_hash compared with the recomputed
        // one; a length difference also counts as a mismatch.
        const auto computed = compute_entry_hash(e);
        if (e.entry_hash.size() != computed.size() || !std::equal(computed.begin(), computed.end(), e.entry_hash.begin()))
            return brk(e, ChainBreakReason::EntryHashMismatch,
                       "entry_hash at seq " + seq + " does not match canonical-bytes derivation");
        // A signature fault arrives as an AuditError and becomes a SignatureFailure break carrying
        // its display text instead of propagating.
        try {
            verify_entry_signature(e);
        } catch (const AuditError& err) {
            return brk(e, ChainBreakReason::SignatureFailure, "signature failed at seq " + seq + ": " + err.display());
        }
        // Only an entry that passed every check becomes the predecessor for the next.
        prev_.emplace(e.sequence_number, e.entry_hash);
        return true;
    }

private:
    // Stores the break in the shared result and returns false, so feed can return it directly and
    // stop the caller's loop.
    bool brk(const AuditEntry& e, ChainBreakReason reason, std::string detail) {
        r_.outcome = ChainBreak{e.sequence_number, reason, std::move(detail)};
        return false;
    }
    ChainVerification& r_;
    bool from_genesis_;
    // Sequence number and entry_hash of the last accepted entry; empty until one is accepted.
    std::optional<std::pair<std::int64_t, Bytes>> prev_;
};

}  // namespace

std::string_view chain_break_reason_name(ChainBreakReason r) noexcept {
    switch (r) {
        case ChainBreakReason::EntryHashMismatch: return "entry_hash_mismatch";
        case ChainBreakReason::PrevHashMismatch: return "prev_hash_mismatch";
        case ChainBreakReason::SequenceGap: return "sequence_gap";
        case ChainBreakReason::SignatureFailure: return "signature_failure";
        case ChainBreakReason::GenesisPrevHashNotZero: return "genesis_prev_hash_not_zero";
    }
    // Reached only for a value outside the enumerators, which gets an empty name.
    return "";
}

void ChainVerification::write_json(json::Writer& w) const {
    w.begin_object();
    w.member("tenant_id", tenant_id);
    w.member("from_sequence", from_sequence);
    w.member("to_sequence", to_sequence);
    w.key("entries_walked").u64(entries_walked);
    // The nested object always has an outcome member, "ok" or "break"; sequence, reason name and
    // detail follow only for a break.
    w.key("outcome").begin_object();
    if (!outcome) {
        w.member("outcome", std::string("ok"));
    } else {
        w.member("outcome", std::string("break"));
        w.member("at_sequence", outcome->at_sequence);
        w.member("reason", std::string(chain_break_reason_name(outcome->reason)));
        w.member("detail", outcome->detail);
    }
    w.end_object();
    w.end_object();
}

std::string chain_verification_json(const ChainVerification& v) { return json::to_json(v); }

ChainVerification verify_chain(const store::PgStore& pg, const std::string& tenant_id, std::int64_t from_sequence,
                               std::optional<std::int64_t> to_sequence) {
    // Arguments are checked before a pool connection is taken; a pool failure is passed to
    // pool_failure together with the original exception.
    check_verify_arguments(tenant_id, from_sequence);
    store::PgClient client;
    try {
        client = pg.pool->get();
    } catch (const std::exception& e) {
        throw store::pool_failure(AuditError::backend(std::string("pool: ") + e.what()), e);
    }
    ChainVerification result{tenant_id, from_sequence, 0, 0, std::nullopt};
    if (to_sequence) {
        check_range(from_sequence, *to_sequence);
        result.to_sequence = *to_sequence;
    } else {
        store::PgResult res;
        try {
            // COALESCE makes a tenant with no entries yield 0, so row 0 exists for the read below.
            res = client.query(
                "SELECT COALESCE(MAX(sequence_number), 0) AS tail FROM rozerivir.audit_log WHERE tenant_id = $1",
                {tenant_id});
        } catch (const std::exception& e) {
            throw map_audit_pg_error(e, "verify_chain tail probe");
        }
        std::int64_t tail;
        try {
            tail = store::pg_read_column<std::int64_t>(res.row(0), "tail");
        } catch (const std::exception& e) {
            throw AuditError::backend(std::string("decode tail: ") + e.what());
        }
        result.to_sequence = tail;
        // An empty range returns an ok result with nothing walked: 10 stored entries verified from
        // 11 give to_sequence 10 and entries_walked 0.
        if (tail < from_sequence) return result;
    }
    store::PgResult rows;
    try {
        rows = client.query(std::string(kPgScanColumns) +
                                "rozerivir.audit_log WHERE tenant_id = $1 AND sequence_number BETWEEN $2 AND $3 "
                                "ORDER BY sequence_number ASC",
                            {tenant_id, from_sequence, result.to_sequence});
    } catch (const std::exception& e) {
        throw map_audit_pg_error(e, "verify_chain scan");
    }
    ChainWalk walk(result, from_sequence == 1);
    // Decode errors from pg_row_to_audit_entry propagate as thrown AuditErrors, while a chain
    // break only ends the loop.
    for (int i = 0; i < rows.size(); ++i)
        if (!walk.feed(pg_row_to_audit_entry(rows[i]))) break;
    return result;
}

ChainVerification verify_chain(const SqliteAuditStore& sq, const std::string& tenant_id, std::int64_t from_sequence,
                               std::optional<std::int64_t> to_sequence) {
    check_verify_arguments(tenant_id, from_sequence);
    ChainVerification result{tenant_id, from_sequence, 0, 0, std::nullopt};
    store::SqliteGuard guard(sq.connection);
    if (to_sequence) {
        check_range(from_sequence, *to_sequence);
        result.to_sequence = *to_sequence;
    } else {
        std::int64_t tail = 0;
        try {
            auto st = guard.prepare(
                "SELECT COALESCE(MAX(sequence_number), 0) FROM rozerivir_audit_log WHERE tenant_id = ?1");
            st.bind(1, tenant_id);
            // A missing row is raised as an SqliteError so it is mapped like any other probe
            // failure.
            if (!st.step()) throw store::SqliteError("tail probe returned no row", SQLITE_ERROR);
            tail = st.row().get<std::int64_t>(0);
        } catch (const std::exception& e) {
            throw map_audit_sqlite_error(e, "verify_chain tail probe");
        }
        result.to_sequence = tail;
        if (tail < from_sequence) return result;
    }
    // Kept in an optional so it can be prepared inside its own try block yet still be used for
    // binding and stepping.
    std::optional<store::SqliteStatement> st;
    try {
        st.emplace(guard.prepare(std::string(kScanColumns) +
                                 "rozerivir_audit_log WHERE tenant_id = ?1 AND sequence_number BETWEEN ?2 AND ?3 "
                                 "ORDER BY sequence_number ASC"));
    } catch (const std::exception& e) {
        throw map_audit_sqlite_error(e, "verify_chain prepare");
    }
    try {
        st->bind(1, tenant_id).bind(2, from_sequence).bind(3, result.to_sequence);
    } catch (const std::exception& e) {
        throw map_audit_sqlite_error(e, "verify_chain query");
    }
    ChainWalk walk(result, from_sequence == 1);
    for (;;) {
        bool more;
        try {
            more = st->step();
        } catch (const std::exception& e) {
            throw map_audit_sqlite_error(e, "verify_chain row");
        }
        // Stops when rows run out or the walk reports a break; step failures are mapped, row
        // decode failures are thrown unchanged.
        if (!more || !walk.feed(sqlite_row_to_audit_entry(st->row()))) break;
    }
    return result;
}

ChainVerification verify_chain(const store::StoreBackend& backend, const std::string& tenant_id,
                               std::int64_t from_sequence, std::optional<std::int64_t> to_sequence) {
    // A PostgreSQL store is used through the pointer it holds; otherwise the second alternative's
    // connection is wrapped in a SqliteAuditStore for this call.
    if (const auto* pg = std::get_if<std::shared_ptr<store::PgStore>>(&backend))
        return verify_chain(**pg, tenant_id, from_sequence, to_sequence);
    return verify_chain(SqliteAuditStore(std::get<1>(backend)->connection()), tenant_id, from_sequence, to_sequence);
}

}  // namespace orvan::audit
