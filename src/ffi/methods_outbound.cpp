// Engine methods of the outbound message queue. Arguments are converted and
// checked with the interpreter lock held; the store work runs with it
// released. OutboundError becomes ValueError / RuntimeError carrying the bare
// token (style A), with the detail in the "outbound error" event.
#include "ffi/method.hpp"

#include "store/outbound/outbound.hpp"

namespace {

using orvan::Instant;
using orvan::ffi::Dict;
using orvan::ffi::Ref;
using orvan::ffi::none;
using orvan::ffi::to_py;
using orvan::ffi::to_py_bool;
using orvan::ffi::to_py_bytes;
using orvan::ffi::to_py_int;
namespace ob = orvan::outbound;

// Absent optional timestamps become Python None rather than a missing key, so every row dictionary
// carries all 28 keys whether or not the time was ever set; present ones are written as RFC 3339
// text with an offset.
PyObject* time_or_none(const std::optional<Instant>& t) { return t ? to_py(t->to_rfc3339_offset()) : none(); }
// Same rule for optional text columns: unset means None, and an empty string stays an empty
// string.
PyObject* text_or_none(const std::optional<std::string>& t) { return t ? to_py(*t) : none(); }

// The 28 dictionary keys, interned once and kept for the life of the
// process, so building a row's dictionary makes and hashes no key text.
// Called with the interpreter lock held.
PyObject* row_key(std::size_t k) {
    // A null slot means that key has not been interned yet. Each slot is filled on first use and
    // its reference is never dropped. The index k must stay below 28, because std::array's
    // operator[] does no bounds check.
    static std::array<PyObject*, 28> keys{};
    if (!keys[k]) {
        // The column name is copied into a std::string to get a NUL-terminated C string for the C
        // API. If interning fails, the slot stays null and the Python error is raised; a later
        // call tries again.
        keys[k] = PyUnicode_InternFromString(std::string(ob::kRowColumns[k]).c_str());
        if (!keys[k]) throw orvan::ffi::PyErrSet{};
    }
    return keys[k];
}

// The row dictionary: 28 keys in column order.
PyObject* row_to_dict(const ob::OutboundRow& r) {
    // Ref owns the new dictionary, so if any value conversion or insert below throws, the partly
    // built dictionary is released instead of leaked.
    Ref d = Ref::check(PyDict_New());
    std::size_t k = 0;
    // Takes the new reference `value`; keys go in the order of kRowColumns.
    auto set = [&](PyObject* value) {
        // PyDict_SetItem does not steal references, so the value is held in a Ref. The dictionary
        // takes its own reference, and v drops the temporary one when the lambda returns. k
        // advances once per call, so the order of the set calls below must match kRowColumns
        // exactly; adding a column means adding both in the same position.
        Ref v = Ref::check(value);
        if (PyDict_SetItem(d.get(), row_key(k++), v.get()) < 0) throw orvan::ffi::PyErrSet{};
    };
    set(to_py(r.queue_id));
    set(to_py(r.sender_key_id));
    set(to_py(r.destination_key_id));
    set(to_py(r.message_type));
    set(to_py(r.edge_schema_version));
    set(to_py_bytes(r.envelope_bytes));
    set(to_py_bytes(std::string_view(reinterpret_cast<const char*>(r.body_sha256.data()), r.body_sha256.size())));
    set(to_py_int(r.body_size_bytes));
    set(to_py(ob::status_text(r.status)));
    set(to_py(r.enqueued_at.to_rfc3339_offset()));
    set(to_py(r.next_attempt_after.to_rfc3339_offset()));
    set(time_or_none(r.last_attempt_at));
    set(time_or_none(r.transport_delivered_at));
    set(time_or_none(r.delivered_at));
    set(time_or_none(r.abandoned_at));
    set(r.abandoned_reason ? to_py(ob::reason_text(*r.abandoned_reason)) : none());
    set(to_py_int(r.attempt_count));
    set(to_py_int(r.max_attempts));
    set(to_py_int(r.ttl_seconds));
    set(text_or_none(r.last_error_class));
    set(text_or_none(r.last_error_detail));
    set(text_or_none(r.last_transport));
    set(to_py_bool(r.requires_ack));
    set(r.ack_timeout_seconds ? to_py_int(*r.ack_timeout_seconds) : none());
    set(r.ack_envelope_bytes ? to_py_bytes(*r.ack_envelope_bytes) : none());
    set(time_or_none(r.ack_received_at));
    set(time_or_none(r.claimed_until));
    set(text_or_none(r.claimed_by));
    // Ownership of the finished dictionary passes to the caller as a new reference.
    return d.release();
}

// An empty vector gives an empty list, which is what a claim or listing that matched nothing
// returns.
PyObject* rows_to_list(const std::vector<ob::OutboundRow>& rows) {
    // Each item is wrapped in a Ref because PyList_Append adds its own reference rather than
    // stealing one. The list then holds the only remaining reference once item goes out of scope.
    Ref list = Ref::check(PyList_New(0));
    for (const auto& r : rows) {
        Ref item = Ref::check(row_to_dict(r));
        if (PyList_Append(list.get(), item.get()) != 0) throw orvan::ffi::PyErrSet{};
    }
    return list.release();
}

// A 32-byte hash argument, or ValueError "{name} must be 32 bytes, got {n}".
ob::Sha256 sha256_arg(const std::vector<std::uint8_t>& bytes, std::string_view name) {
    // The length is checked before the copy, because copying more than 32 bytes would write past
    // h. For example, a 31-byte argument raises "body_sha256 must be 32 bytes, got 31".
    if (bytes.size() != 32)
        orvan::ffi::raise(PyExc_ValueError,
                          std::string(name) + " must be 32 bytes, got " + std::to_string(bytes.size()));
    ob::Sha256 h;
    std::copy(bytes.begin(), bytes.end(), h.begin());
    return h;
}

// An RFC 3339 time argument, or ValueError "{name} parse: {reason}".
Instant time_arg(std::string_view text, std::string_view name) {
    // A failed parse raises ValueError with the argument name and the parser's message, e.g.
    // "next_attempt_after_rfc3339 parse: …", before any store work starts.
    const orvan::TimeParseResult t = orvan::parse_rfc3339(text);
    if (!t) orvan::ffi::raise(PyExc_ValueError, std::string(name) + " parse: " + t.message());
    return t.value();
}

}  // namespace

// Every argument is fetched and type-converted first. The hash length and the time text are
// validated only afterwards, so a wrongly typed argument is reported as such even when body_sha256
// has the wrong length.
ORVAN_METHOD(enqueue_outbound) {
    const auto& args = call.args();
    ob::EnqueueRequest req;
    req.sender_key_id = args.text("sender_key_id");
    req.destination_key_id = args.text("destination_key_id");
    req.message_type = args.text("message_type");
    req.edge_schema_version = args.text("edge_schema_version");
    req.envelope_bytes = args.bytes("envelope_bytes");
    const auto sha = args.bytes("body_sha256");
    req.body_size_bytes = args.i32("body_size_bytes");
    req.requires_ack = args.boolean("requires_ack");
    req.max_attempts = args.i32("max_attempts");
    req.ttl_seconds = args.i64("ttl_seconds");
    const std::string next = args.text("initial_next_attempt_after_rfc3339");
    req.ack_timeout_seconds = args.opt_i64("ack_timeout_seconds");
    req.body_sha256 = sha256_arg(sha, "body_sha256");
    req.next_attempt_after = time_arg(next, "initial_next_attempt_after_rfc3339");
    // The backend is copied into a local, so the closure that runs without the interpreter lock
    // reads only this local and the converted request.
    const orvan::store::StoreBackend backend = call.engine().backend;
    // The store assigns the queue_id and returns it as text; an OutboundError thrown here is
    // mapped by the trampoline.
    const std::string id = call.blocking([&] { return ob::enqueue_outbound(backend, req); });
    return to_py(id);
}
ORVAN_METHOD_DOC(enqueue_outbound,
                 "Queue one envelope for a federation peer in state 'pending' and return its\n"
                 "queue_id. The attempt limit, lifetime and acknowledgement policy are copied\n"
                 "onto the row. body_sha256 must be 32 bytes; the next attempt time is RFC 3339\n"
                 "text with an offset.");

// batch_size and the claim duration pass to the store unchecked here. The claimed rows come back
// as a list of full row dictionaries, empty when nothing was claimable.
ORVAN_METHOD(claim_pending_outbound) {
    const auto& args = call.args();
    const std::int64_t batch_size = args.i64("batch_size");
    const std::int64_t duration = args.i64("claim_duration_seconds");
    const std::string claimed_by = args.text("claimed_by");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const auto rows =
        call.blocking([&] { return ob::claim_pending_outbound(backend, batch_size, duration, claimed_by); });
    return rows_to_list(rows);
}

// Only records the transport-level delivery; the return value is always None.
ORVAN_METHOD(mark_transport_delivered) {
    const auto& args = call.args();
    const std::string queue_id = args.text("queue_id");
    const std::string transport = args.text("transport");
    const orvan::store::StoreBackend backend = call.engine().backend;
    call.blocking([&] { ob::mark_transport_delivered(backend, queue_id, transport); });
    return none();
}

// The next attempt time is parsed while the lock is held, so a bad timestamp raises ValueError
// without touching the store.
ORVAN_METHOD(mark_transport_failed) {
    const auto& args = call.args();
    ob::FailureReport rep;
    rep.queue_id = args.text("queue_id");
    rep.error_class = args.text("error_class");
    rep.error_detail = args.text("error_detail");
    rep.transport = args.text("transport");
    const std::string next = args.text("next_attempt_after_rfc3339");
    rep.next_attempt_after = time_arg(next, "next_attempt_after_rfc3339");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const ob::TransportFailureOutcome out = call.blocking([&] { return ob::mark_transport_failed(backend, rep); });
    Dict d;
    // The result dictionary always has two keys. For example, a retry on the third attempt gives
    // {"outcome": "retrying", "attempt": 3}, and an abandoned row gives {"outcome": "abandoned",
    // "attempt": None}.
    d.set("outcome", to_py(out.abandoned ? "abandoned" : "retrying"));
    d.set("attempt", out.abandoned ? none() : to_py_int(out.attempt));
    return d.release();
}

ORVAN_METHOD(match_ack_to_outbound) {
    const auto& args = call.args();
    // The 32-byte check runs before the lock is released, so a short hash never reaches the store.
    const ob::Sha256 hash = sha256_arg(args.bytes("in_reply_to_sha256"), "in_reply_to_sha256");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const auto row = call.blocking([&] { return ob::match_ack_to_outbound(backend, hash); });
    // When no row matches, the method returns None rather than raising.
    return row ? row_to_dict(*row) : none();
}
ORVAN_METHOD_DOC(match_ack_to_outbound,
                 "Look up the 'awaiting_ack' row whose body hash equals the receiver's\n"
                 "in_reply_to hash (32 bytes) and return its row dict, or None.");

ORVAN_METHOD(mark_ack_received) {
    const auto& args = call.args();
    const std::string queue_id = args.text("queue_id");
    const auto ack = args.bytes("ack_envelope_bytes");
    const orvan::store::StoreBackend backend = call.engine().backend;
    // The ack bytes were copied out of the Python argument before blocking, so the closure uses no
    // Python object.
    call.blocking([&] { ob::mark_ack_received(backend, queue_id, ack); });
    return none();
}
ORVAN_METHOD_DOC(mark_ack_received,
                 "Record the receiver's ACK envelope on a matched 'awaiting_ack' row and move\n"
                 "it to 'delivered'.");

ORVAN_METHOD(mark_replay_resolved) {
    const auto& args = call.args();
    const std::string queue_id = args.text("queue_id");
    const orvan::store::StoreBackend backend = call.engine().backend;
    call.blocking([&] { ob::mark_replay_resolved(backend, queue_id); });
    return none();
}
ORVAN_METHOD_DOC(mark_replay_resolved,
                 "Treat a previously sent row as delivered because the receiver replied\n"
                 "replay_detected.");

ORVAN_METHOD(sweep_ack_timeouts) {
    const orvan::store::StoreBackend backend = call.engine().backend;
    // Each sweep takes no arguments and returns the store's count as a Python int; a sweep that
    // finds nothing returns 0.
    return to_py_int(call.blocking([&] { return ob::sweep_ack_timeouts(backend); }));
}
ORVAN_METHOD_DOC(sweep_ack_timeouts,
                 "v0.4.0 \xe2\x80\x94 Sweep ACK timeouts. Returns the count of rows\n"
                 "touched (retried or abandoned).");

ORVAN_METHOD(sweep_ttl_expired) {
    const orvan::store::StoreBackend backend = call.engine().backend;
    return to_py_int(call.blocking([&] { return ob::sweep_ttl_expired(backend); }));
}
ORVAN_METHOD_DOC(sweep_ttl_expired, "v0.4.0 \xe2\x80\x94 Sweep TTL-expired rows.");

ORVAN_METHOD(sweep_expired_claims) {
    const orvan::store::StoreBackend backend = call.engine().backend;
    return to_py_int(call.blocking([&] { return ob::sweep_expired_claims(backend); }));
}
ORVAN_METHOD_DOC(sweep_expired_claims,
                 "v0.4.0 \xe2\x80\x94 Sweep expired claims (revert sending \xe2\x86\x92 pending for\n"
                 "rows whose claimed_until elapsed).");

ORVAN_METHOD(outbound_status) {
    const auto& args = call.args();
    const std::string queue_id = args.text("queue_id");
    const orvan::store::StoreBackend backend = call.engine().backend;
    // An unknown queue_id gives None, not an error.
    const auto row = call.blocking([&] { return ob::outbound_status(backend, queue_id); });
    return row ? row_to_dict(*row) : none();
}

ORVAN_METHOD(list_outbound) {
    const auto& args = call.args();
    ob::OutboundFilter f;
    f.limit = args.i64("limit");
    // The status text is parsed only after all arguments are converted. An unrecognised value
    // raises ValueError "unknown status: X". Optional filters left as None stay unset, so they do
    // not restrict the listing.
    const auto status = args.opt_text("status");
    f.destination_key_id = args.opt_text("destination_key_id");
    f.sender_key_id = args.opt_text("sender_key_id");
    f.message_type = args.opt_text("message_type");
    const auto after = args.opt_text("enqueued_after_rfc3339");
    if (status) {
        f.status = ob::parse_outbound_status(*status);
        if (!f.status) orvan::ffi::raise(PyExc_ValueError, "unknown status: " + *status);
    }
    // The lower time bound is parsed only when given; a bad value raises ValueError before the
    // store is queried.
    if (after) f.enqueued_after = time_arg(*after, "enqueued_after_rfc3339");
    const orvan::store::StoreBackend backend = call.engine().backend;
    const auto rows = call.blocking([&] { return ob::list_outbound(backend, f); });
    return rows_to_list(rows);
}

ORVAN_METHOD(cancel_outbound) {
    const auto& args = call.args();
    const std::string queue_id = args.text("queue_id");
    const orvan::store::StoreBackend backend = call.engine().backend;
    // Returns None on success; a refusal from the store surfaces as the mapped OutboundError.
    call.blocking([&] { ob::cancel_outbound(backend, queue_id); });
    return none();
}

ORVAN_METHOD(replay_abandoned) {
    const auto& args = call.args();
    const std::string queue_id = args.text("queue_id");
    const orvan::store::StoreBackend backend = call.engine().backend;
    // Like cancel_outbound, this returns None and leaves all state-transition rules to the store.
    call.blocking([&] { ob::replay_abandoned(backend, queue_id); });
    return none();
}
