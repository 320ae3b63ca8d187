// The binding layer inside an embedded interpreter: a few method bodies are
// attached here to exercise argument conversion, the blocking window, the
// nested-call refusal, error mapping and internal faults as Python sees them.
#include "ffi/method.hpp"

#include "core/events.hpp"
#include "store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

// Module init function for the binding layer. Interpreter::SetUp registers it under
// "orvan_persist", so every `import orvan_persist` in the Python snippets below resolves to it.
extern "C" PyObject* PyInit_orvan_persist(void);

namespace {

using namespace orvan;
using namespace orvan::ffi;

// Counts TestEngine objects alive. ConstructionAndRelease compares it before and after a run,
// which checks that the engine a Python Engine object holds is destroyed when the object goes, and
// that a failed construction leaves none behind.
std::atomic<int> g_records_alive{0};

// An engine with no behaviour of its own beyond keeping g_records_alive up to date from its
// constructor and destructor.
struct TestEngine : orvan::Engine {
    TestEngine() { ++g_records_alive; }
    ~TestEngine() override { --g_records_alive; }
};

// Factory behind Engine(dsn, key) in these tests. It ignores everything but the dsn and returns a
// fresh TestEngine.
std::unique_ptr<orvan::Engine> open_test_engine(const EngineArgs& a) {
    // "fail" is the one dsn that fails to open. ConstructionAndRelease expects this backend error
    // to reach Python as RuntimeError with args ('backend: cannot open',).
    if (a.dsn == "fail") throw StoreError::backend("cannot open");
    return std::make_unique<TestEngine>();
}
// A namespace-scope object, so it is constructed before any test runs. The Engine(...) calls in
// every snippet then reach open_test_engine, which ConstructionAndRelease confirms through the
// "fail" dsn.
const EngineFactoryRegistration g_factory(&open_test_engine);

PyObject* g_callback = nullptr;  // set by the tests through keyring_path

// The store secrets_get_access_logs writes to, and its file.
std::shared_ptr<store::SqliteStore> g_store;
// Path of the database file behind g_store. write_beside_a_holder opens a second, independent
// connection on it to hold the file's write lock.
std::string g_store_file;

// A write to g_store while it is held for `held` by another thread of the
// engine (its turn at the connection) or by another connection (the file's
// write lock), taken just before: how it ended, and how long it waited.
std::pair<std::string, long> write_beside_a_holder(const std::string& by, std::chrono::milliseconds held) {
    // Fulfilled by the holder thread only once it actually holds the store. The caller waits on
    // it, so the write below always starts against a lock already taken.
    std::promise<void> holds;
    // The holder runs on its own thread so the write below can contend with it from the calling
    // thread.
    std::thread holder([&] {
        // "thread" holds the engine's own turn at the connection through the same store's guard.
        // Any other lock() on g_store waits until this guard goes out of scope after the sleep.
        if (by == "thread") {
            const store::SqliteGuard guard = g_store->lock();
            holds.set_value();
            std::this_thread::sleep_for(held);
            return;
        }
        // Any `by` other than "thread" takes the file's write lock from a second connection. The
        // return codes of these SQLite calls are not checked.
        sqlite3* other = nullptr;
        sqlite3_open_v2(g_store_file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
        // BEGIN IMMEDIATE takes the write lock at once rather than at the first write. The other
        // connection therefore already blocks writers when `holds` is set.
        sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        holds.set_value();
        std::this_thread::sleep_for(held);
        // Rolling back and closing releases the file lock, which lets a writer still waiting
        // within the store's bound go ahead.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(other);
    });
    // Blocks until the holder reports it holds the store.
    holds.get_future().wait();
    // The clock starts only after the holder is in place, so `waited` measures the write's wait
    // for the store and nothing that ran before it.
    const auto asked = std::chrono::steady_clock::now();
    // Stays "stored" unless the write fails, in which case it becomes the SQLite error text.
    std::string outcome = "stored";
    try {
        // Against a "thread" holder, this lock() is where the wait happens. Against a "connection"
        // holder, the wait falls on the write or the commit instead.
        const store::SqliteGuard guard = g_store->lock();
        store::SqliteTransaction tx(guard);
        guard.exec("INSERT INTO t (v) VALUES ('x')");
        tx.commit();
    } catch (const store::SqliteError& e) {
        // When the holder outlasts the store's wait bound, this captures the failure text; the
        // test looks for 'database is locked' in it.
        outcome = e.what();
    }
    // Elapsed milliseconds from `asked` to the end of the write attempt, whether it stored or
    // failed.
    const long waited = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
    // The join comes after `waited` is taken, so the holder's remaining sleep (up to 3 s for
    // "connection:3000") is never counted as the write's wait.
    holder.join();
    return {outcome, waited};
}

}  // namespace

// --- bodies ----------------------------------------------------------------

ORVAN_METHOD(fetch_trace_events_page) {
    // Echoes the converted arguments back as a dict. With no arguments, the test sees after 0,
    // limit 1000 and agent None.
    const Args& a = call.args();
    int64_t after = a.i64("after_event_id");
    int64_t limit = a.i64("limit");
    std::optional<std::string> agent = a.opt_text("agent_id_hash");
    Dict d;
    d.set("after", to_py_int(after)).set("limit", to_py_int(limit)).set("agent", to_py(agent));
    // given() separates an explicit limit from its default. limit=7 reports True, while an omitted
    // limit reports False even though the dict still shows 1000.
    d.set("limit_given", to_py_bool(a.given("limit")));
    return d.release();
}

ORVAN_METHOD(sign) {
    // Only bytes or a bytes subclass converts; bytearray, memoryview and str raise TypeError
    // naming 'message'.
    std::vector<uint8_t> msg = call.args().bytes("message");
    // Reverses the bytes so the test can check the exact result, e.g. b'abc' gives b'cba'.
    std::vector<uint8_t> out(msg.rbegin(), msg.rend());
    return to_py_bytes(out);
}

ORVAN_METHOD(verify_hybrid) {
    const Args& a = call.args();
    // Converted only for its type check; the value itself is discarded.
    a.bytes("canonical_bytes");
    std::optional<std::string> pqc = a.opt_text("ml_dsa_65_sig_b64");
    // Absent or None gives no value and the dict shows None. An int is accepted and widened: 5
    // comes back as 5.0, while 'x' is a TypeError.
    std::optional<double> window = a.opt_f64("soft_freshness_window_seconds");
    Dict d;
    d.set("pqc", to_py(pqc)).set("window", window ? to_py_float(*window) : none());
    return d.release();
}

// The list conversion accepts a list or a tuple of str but refuses a bare str, even though a str
// is a sequence.
ORVAN_METHOD(register_federation_key) {
    std::optional<std::vector<std::string>> roles = call.args().opt_text_list("roles");
    // With roles omitted the body returns None, so callers cannot tell this apart from an empty
    // join.
    if (!roles) return none();
    std::string joined;
    // Every role is followed by "|", duplicates included: ['a', 'a', 'b'] gives 'a|a|b|' and
    // ('x',) gives 'x|'.
    for (const auto& r : *roles) joined += r + "|";
    return to_py(joined);
}

ORVAN_METHOD(delete_traces_for_agent) {
    const Args& a = call.args();
    a.text("agent_id_hash");
    a.text("signature_key_id");
    // The boolean conversion is strict: only True or False pass. 1, 0 and None all raise TypeError
    // naming include_federation_key, and an omitted value comes back as False.
    return to_py_bool(a.boolean("include_federation_key"));
}

ORVAN_METHOD(rozoravidu_upsert_node) {
    const Args& a = call.args();
    a.text("node_json");
    // The unsigned conversion rejects -1 with OverflowError and carries 2**64 - 1 through
    // to_py_uint unchanged.
    return to_py_uint(a.u64("expected_version"));
}

ORVAN_METHOD(task_get) {
    std::string id = call.args().text("task_id");
    call.engine();  // the record is there
    // Each id picks one TaskError kind, thrown with the interpreter lock released. 'missing',
    // 'busy', 'down' and 'bad' reach Python as NotFound, Conflict, Transient and Permanent, all
    // under PersistError, with text "<kind>: <message>". Any other id returns itself.
    call.blocking([&] {
        if (id == "missing") throw TaskError::not_found("task " + id);
        if (id == "busy") throw TaskError::conflict("task " + id);
        if (id == "down") throw TaskError::backend("connection reset");
        if (id == "bad") throw TaskError::invalid_argument("empty id");
    });
    return to_py(id);
}

ORVAN_METHOD(count_traces) {
    std::string filter = call.args().text("filter_json");
    // Default mapping for read errors. backend becomes RuntimeError('read_backend') and
    // invalid_cursor becomes ValueError('read_invalid_cursor'). Each emits one warning "read
    // error" event whose error and kind fields the test checks.
    call.blocking([&] {
        if (filter == "cursor") throw ReadError::invalid_cursor("bad cursor");
        throw ReadError::backend("connection reset");
    });
    return none();
}

ORVAN_METHOD(audit_record_entry) {
    call.args().text("entry_json");
    // MapStyle::B maps the same backend error to m.Transient('backend: disk full') and emits no
    // "audit error" event. current_sth below shows the default style for contrast.
    call.blocking(MapStyle::B, [] { throw AuditError::backend("disk full"); });
    return none();
}

ORVAN_METHOD(current_sth) {
    call.args().text("tenant_id");
    // Default style for AuditError: RuntimeError('audit_backend') plus one "audit error" event,
    // which is the only one the test counts.
    call.blocking([] { throw AuditError::backend("disk full"); });
    return none();
}

ORVAN_METHOD(lookup_trust_grant) {
    // Takes no arguments of its own. A not_found here reaches Python as KeyError('not found: grant
    // g1') and emits one "federation read error" event.
    call.blocking([] { throw FederationReadError::not_found("grant g1"); });
    return none();
}

// Sleeps 300 ms inside blocking(). Two threads calling it at once finish in about 0.3 s rather
// than 0.6 s, and a pure-Python thread keeps running meanwhile. NestedBlockingCallIsRefused also
// calls it from inside another call.
ORVAN_METHOD(maintain) {
    // Holds the calling thread for a while with the interpreter lock released.
    call.blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    return to_py("done");
}

ORVAN_METHOD(body_sha256) {
    std::vector<uint8_t> body = call.args().bytes("body_bytes");
    std::string text(body.begin(), body.end());
    // A std::exception thrown outside blocking() becomes ZiveQueryError('panic: boom') and one
    // error-level fault event with a panic field.
    if (text == "throw") throw std::runtime_error("boom");
    // A thrown value that is not an exception has no text, so the message reads '(opaque panic
    // payload)'.
    if (text == "opaque") throw 42;
    // A fault thrown inside the lock-released section is caught too and gives 'panic: inside'. The
    // three faults yield three events in all.
    if (text == "blocking") call.blocking([] { throw std::logic_error("inside"); });
    return to_py("ok");
}

ORVAN_METHOD(keyring_path) {
    return none();
}

ORVAN_METHOD(receive_and_persist) {
    call.args().bytes("body");
    // A host callback run from inside the operation, on the calling thread.
    std::string outcome = call.blocking([] {
        // with_gil takes the interpreter lock back on this same thread for the duration of the
        // callback; blocking() had released it.
        return with_gil([] {
            // steal takes ownership of the new reference PyObject_CallObject returns, so the
            // result is released when r goes out of scope.
            Ref r = Ref::steal(PyObject_CallObject(g_callback, nullptr));
            // A Python exception from the callback is cleared here, so it never escapes as a
            // pending error. It becomes the text "callback failed" instead.
            if (!r) {
                PyErr_Clear();
                return std::string("callback failed");
            }
            return str_of(r.get());
        });
    });
    return to_py(outcome);
}

// Host code first (the conversion of `limit`, then g_callback, from inside
// the operation), then a write that meets g_store held for a moment, as
// secret_uuid says: "thread:MS" or "connection:MS".
ORVAN_METHOD(secrets_get_access_logs) {
    // Runs host code twice before the store write: __index__ during the conversion of limit, then
    // g_callback inside blocking(). Each takes 0.6 s in the test.
    const Args& a = call.args();
    const std::string held = a.text("secret_uuid");
    // Converted only to run the argument's __index__. This happens before blocking(), while the
    // interpreter lock is held.
    a.i64("limit");
    // The write's result crosses blocking() as a pair and is unpacked back into outcome and
    // waited.
    const auto [outcome, waited] = call.blocking([&] {
        with_gil([] {
            Ref r = Ref::steal(PyObject_CallObject(g_callback, nullptr));
            if (!r) PyErr_Clear();
        });
        // Splits secret_uuid at the colon. "connection:3000", for example, gives by "connection"
        // and a hold of 3000 ms.
        const std::size_t colon = held.find(':');
        return write_beside_a_holder(held.substr(0, colon), std::chrono::milliseconds(std::stol(held.substr(colon + 1))));
    });
    Dict d;
    // waited covers only the write's wait, so the 1.2 s of host code never shows in it.
    d.set("outcome", to_py(outcome)).set("waited_ms", to_py_int(waited));
    return d.release();
}

// Converts its three text arguments for their type checks, then always fails with a planned
// exception.
ORVAN_METHOD(set_features) {
    const Args& a = call.args();
    a.text("trace_id");
    a.text("thought_id");
    a.text("features_json");
    // Ingest-style two-argument exception.
    ExceptionPlan p;
    // The plan raises ValueError with two args, so x.args is (argument, second) rather than a
    // single message.
    p.exc = ExcClass::ValueError;
    p.argument = "schema_field_type_mismatch";
    p.second = "attempt_index:expected=integer,got=string";
    // One "ingest rejected" event is emitted; the test reads back p.second as its detail field.
    p.events.push_back({"ingest rejected", "schema: field ...", "schema_field_type_mismatch", p.second});
    throw PlannedError(p);
}

// Replaces maintain's docstring. DocstringOverride checks the new text and that __text_signature__
// stays '($self)'.
ORVAN_METHOD_DOC(maintain, "Maintenance, as a test body sees it.");

// --- fixture -------------------------------------------------------------------

namespace {

// Starts one embedded interpreter for the whole test binary.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        // Appending to the inittab only takes effect before the interpreter is initialized, so
        // this call must precede Py_InitializeEx.
        PyImport_AppendInittab("orvan_persist", &PyInit_orvan_persist);
        // Initializes without installing Python's signal handlers.
        Py_InitializeEx(0);
        tls_gil_level = 1;  // the main thread holds the lock from here on
    }
    // The interpreter is never finalized and stays up until the process exits.
    void TearDown() override {}
};
// Google Test takes ownership of the environment passed here and runs its SetUp before the first
// test.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Runs Python source in a fresh namespace with `e` an open engine; fails
// the test with the traceback text when it raises.
void run_python(const std::string& code) {
    // A fresh namespace per call keeps names, and the engine `e`, from leaking between tests.
    PyObject* globals = PyDict_New();
    // Without __builtins__ in the globals, the prelude's import statement could not run.
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    // Every snippet starts with the module imported as m and an open engine e.
    std::string prelude =
        "import orvan_persist as m, threading, time\n"
        "e = m.Engine('sqlite::memory:', 'key')\n";
    // Prelude and test code are compiled as one module-level source. Any exception, including an
    // AssertionError from the snippet, returns null.
    PyObject* r = PyRun_String((prelude + code).c_str(), Py_file_input, globals, globals);
    if (!r) {
        PyObject *t, *v, *tb;
        // PyErr_Fetch clears the error indicator, so later Python calls in this function run with
        // no error pending.
        PyErr_Fetch(&t, &v, &tb);
        // Normalizing turns v into a real exception instance, so type_qualname and str_of describe
        // the exception actually raised.
        PyErr_NormalizeException(&t, &v, &tb);
        std::string text = v ? str_of(v) : "?";
        std::string type = t ? type_qualname(v ? v : t) : "?";
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        // ADD_FAILURE is non-fatal, so the borrow check and the cleanup below still run after a
        // failed snippet.
        ADD_FAILURE() << type << ": " << text;
    }
    Py_XDECREF(r);
    // Every call released its borrow.
    PyObject* e = PyDict_GetItemString(globals, "e");
    // Skipped when the snippet removed or rebound e, as ConstructionAndRelease does with `del e`.
    if (e && PyObject_TypeCheck(e, engine_type())) {
        EXPECT_EQ(reinterpret_cast<EngineObject*>(e)->borrow.load(), 0);
    }
    // Dropping the namespace releases the engine the prelude created, which is what brings
    // g_records_alive back down.
    Py_DECREF(globals);
}

// Constructs, deletes and fails a construction, then checks that no TestEngine is left alive.
TEST(Shell, ConstructionAndRelease) {
    int before = g_records_alive.load();
    run_python(R"(
assert type(e) is m.Engine
del e
try:
    m.Engine('fail', 'key'); raise AssertionError('no error')
except RuntimeError as x:
    assert x.args == ('backend: cannot open',), x.args
)");
    EXPECT_EQ(g_records_alive.load(), before);
}

// Covers the integer and text conversions. A bool passes as an int (True gives limit 1) and
// __index__ is honoured. A float, None or str raises TypeError chained from a TypeError cause, and
// 2**63 overflows the signed 64-bit limit.
TEST(Shell, IntegerTextAndDefaults) {
    run_python(R"(
r = e.fetch_trace_events_page()
assert r == {'after': 0, 'limit': 1000, 'agent': None, 'limit_given': False}, r
assert e.fetch_trace_events_page(5, True, 'a')['limit'] == 1
assert e.fetch_trace_events_page(limit=7)['limit_given'] is True
class I:
    def __index__(self): return 9
assert e.fetch_trace_events_page(I())['after'] == 9
for bad, text in [(1.5, "argument 'limit': 'float' object cannot be interpreted as an integer"),
                  (None, "argument 'limit': 'NoneType' object cannot be interpreted as an integer"),
                  ('3', "argument 'limit': 'str' object cannot be interpreted as an integer")]:
    try:
        e.fetch_trace_events_page(limit=bad); raise AssertionError(bad)
    except TypeError as x:
        assert str(x) == text, str(x)
        assert isinstance(x.__cause__, TypeError)
try:
    e.fetch_trace_events_page(limit=2**63); raise AssertionError('overflow')
except OverflowError:
    pass
try:
    e.fetch_trace_events_page(agent_id_hash=b'x'); raise AssertionError('bytes')
except TypeError as x:
    assert str(x) == "argument 'agent_id_hash': 'bytes' object is not an instance of 'str'", str(x)
try:
    e.rozoravidu_upsert_node('{}', -1); raise AssertionError('negative')
except OverflowError:
    pass
assert e.rozoravidu_upsert_node('{}', 2**64 - 1) == 2**64 - 1
)");
}

// The "missing 4 required positional arguments" check shows that verify_hybrid's Python signature
// declares more parameters than the body reads.
TEST(Shell, BytesFloatBoolAndLists) {
    run_python(R"(
assert e.sign(b'abc') == b'cba'
class B(bytes): pass
assert e.sign(B(b'xy')) == b'yx'
for bad, name in [(bytearray(b'a'), 'bytearray'), (memoryview(b'a'), 'memoryview'), ('a', 'str')]:
    try:
        e.sign(bad); raise AssertionError(name)
    except TypeError as x:
        assert str(x) == f"argument 'message': '{name}' object is not an instance of 'bytes'", str(x)
args = (b'c', 'sig', None, 'pk', None, 'strict')
assert e.verify_hybrid(*args) == {'pqc': None, 'window': None}
assert e.verify_hybrid(*args, 5) == {'pqc': None, 'window': 5.0}
try:
    e.verify_hybrid(*args[:2]); raise AssertionError('missing')
except TypeError as x:
    assert "missing 4 required positional arguments: 'ml_dsa_65_sig_b64', 'ed25519_pubkey_b64', 'ml_dsa_65_pubkey_b64', and 'policy'" in str(x), str(x)
try:
    e.verify_hybrid(*args, 'x'); raise AssertionError('float')
except TypeError as x:
    assert str(x).startswith("argument 'soft_freshness_window_seconds': "), str(x)
assert e.delete_traces_for_agent('a', 'k') is False
assert e.delete_traces_for_agent('a', 'k', True) is True
for bad in (1, 0, None):
    try:
        e.delete_traces_for_agent('a', 'k', bad); raise AssertionError(bad)
    except TypeError as x:
        assert str(x).startswith("argument 'include_federation_key': "), str(x)
assert e.register_federation_key('agent', 'r') is None
assert e.register_federation_key('agent', 'r', roles=['a', 'a', 'b']) == 'a|a|b|'
assert e.register_federation_key('agent', 'r', roles=('x',)) == 'x|'
for bad, text in [('ab', "argument 'roles': a str cannot be taken as a list of str"),
                  (5, "argument 'roles': 'int' object cannot be converted to 'Sequence'"),
                  ([1], "argument 'roles': 'int' object is not an instance of 'str'")]:
    try:
        e.register_federation_key('agent', 'r', roles=bad); raise AssertionError(bad)
    except TypeError as x:
        assert str(x) == text, str(x)
)");
}

TEST(Shell, DomainErrorsBecomeMappedExceptions) {
    // Captures the events emitted while it is alive, so each test sees only the events its own
    // calls produce.
    events::CaptureSink sink;
    run_python(R"(
cases = [('missing', m.NotFound, 'not found: task missing'),
         ('busy', m.Conflict, 'conflict: task busy'),
         ('down', m.Transient, 'backend: connection reset'),
         ('bad', m.Permanent, 'invalid argument: empty id')]
for arg, cls, text in cases:
    try:
        e.task_get(arg); raise AssertionError(arg)
    except m.PersistError as x:
        assert type(x) is cls and x.args == (text,), (type(x), x.args)
assert e.task_get('t1') == 't1'
try:
    e.count_traces('{}'); raise AssertionError('read')
except RuntimeError as x:
    assert x.args == ('read_backend',), x.args
try:
    e.count_traces('cursor'); raise AssertionError('cursor')
except ValueError as x:
    assert x.args == ('read_invalid_cursor',), x.args
try:
    e.audit_record_entry('{}'); raise AssertionError('audit b')
except m.Transient as x:
    assert str(x) == 'backend: disk full'
try:
    e.current_sth('t'); raise AssertionError('audit a')
except RuntimeError as x:
    assert x.args == ('audit_backend',)
try:
    e.lookup_trust_grant('k', 'p', 's'); raise AssertionError('keyerror')
except KeyError as x:
    assert x.args == ('not found: grant g1',), x.args
try:
    e.set_features('t', 'th', '{}'); raise AssertionError('ingest')
except ValueError as x:
    assert x.args == ('schema_field_type_mismatch', 'attempt_index:expected=integer,got=string'), x.args
)");
    // Style A emits one warning event per failure with error and kind; style B none.
    auto read = sink.with_message("read error");
    // Two read errors, from count_traces('{}') and then count_traces('cursor'); index 0 is the
    // backend one because events keep the order in which they were emitted.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].field("error"), "backend: connection reset");
    EXPECT_EQ(read[0].field("kind"), "read_backend");
    EXPECT_EQ(read[0].level, events::Level::Warn);
    EXPECT_EQ(sink.with_message("audit error").size(), 1u);  // current_sth only
    EXPECT_EQ(sink.with_message("federation read error").size(), 1u);
    auto ingest = sink.find("ingest rejected");
    ASSERT_TRUE(ingest);
    EXPECT_EQ(ingest->field("detail"), "attempt_index:expected=integer,got=string");
}

// Each of the three faulting bodies must map to ZiveQueryError and emit one error-level event,
// while the body that does not fault still returns.
TEST(Shell, InternalFaultsBecomeZiveQueryError) {
    events::CaptureSink sink;
    run_python(R"(
for body, text in [(b'throw', 'panic: boom'), (b'opaque', 'panic: (opaque panic payload)'),
                   (b'blocking', 'panic: inside')]:
    try:
        e.body_sha256(body); raise AssertionError(body)
    except m.ZiveQueryError as x:
        assert x.args == (text,), x.args
assert e.body_sha256(b'fine') == 'ok'
)");
    auto faults = sink.with_message("orvan-persist: internal fault caught in an Engine call");
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0].level, events::Level::Error);
    EXPECT_EQ(faults[0].field("panic"), "boom");
}

// Run serially, two 0.3 s calls would take at least 0.6 s, so finishing under 0.55 s shows they
// overlapped. At 10 ms per tick, at least 10 ticks means the spinner ran during the calls.
TEST(Shell, BlockingReleasesTheLockAndCallsOverlap) {
    run_python(R"(
ticks = []
stop = threading.Event()
def spin():
    while not stop.is_set():
        ticks.append(1); time.sleep(0.01)
results = []
def call():
    results.append((time.monotonic(), e.maintain(), time.monotonic()))
spinner = threading.Thread(target=spin); spinner.start()
t0 = time.monotonic()
callers = [threading.Thread(target=call) for _ in range(2)]
for t in callers: t.start()
for t in callers: t.join()
elapsed = time.monotonic() - t0
stop.set(); spinner.join()
assert [r[1] for r in results] == ['done', 'done']
assert elapsed < 0.55, elapsed        # the two 0.3 s calls overlapped
assert len(ticks) >= 10, len(ticks)   # a pure-Python thread kept running
)");
}

// Runs the snippets directly rather than through run_python, because g_callback must point at a
// function in the same namespace as the engine it calls.
TEST(Shell, NestedBlockingCallIsRefused) {
    // Install the callback, then run the method whose operation invokes it.
    PyObject* globals = PyDict_New();
    // The first snippet installs a callback that calls e.maintain() and records either 'ran' or
    // the Transient text.
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(
        "import orvan_persist as m\n"
        "e = m.Engine('sqlite::memory:', 'key')\n"
        "seen = []\n"
        "def callback():\n"
        "    try:\n"
        "        e.maintain(); seen.append('ran')\n"
        "    except m.Transient as x:\n"
        "        seen.append(str(x))\n"
        "    return 'callback done'\n",
        Py_file_input, globals, globals);
    // ASSERT_NE returns from the test when the setup snippet fails.
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
    // A borrowed reference that stays valid only while globals lives, which is why it is cleared
    // before globals is released.
    g_callback = PyDict_GetItemString(globals, "callback");
    r = PyRun_String(
        "out = e.receive_and_persist(b'{}')\n"
        "assert out == 'callback done', out\n"
        "assert seen == ['another engine call on this thread has not returned (host code it runs, such as a scrubber, "
        "a greenlet switched to from it, or a signal handler running inside it, called the engine): call again once "
        "that call has returned, or from another thread'], seen\n"
        "assert e.maintain() == 'done'\n",
        Py_file_input, globals, globals);
    // Prints the traceback for diagnosis before the expectation records the failure.
    if (!r) PyErr_Print();
    EXPECT_NE(r, nullptr);
    Py_XDECREF(r);
    // Cleared before the namespace holding the function goes, so no later body calls a freed
    // object.
    g_callback = nullptr;
    Py_DECREF(globals);
}

TEST(Shell, HostCodeInACallIsNotCountedAgainstItsWaitForTheStore) {
    // The store's bound is 1 s; each call first runs 1.2 s of host code
    // (an argument's __index__, a callback from inside the operation). A
    // write that then meets the store held for a moment, by another thread
    // of the engine or by another connection, waits its turn and stores; a
    // holder that stays is waited for about the bound, not the bound less
    // the host's time, nor the bound plus it counted twice.
    char folder[] = "/tmp/orvan-shell-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so `folder` then names the directory it created.
    ASSERT_NE(mkdtemp(folder), nullptr);
    g_store_file = std::string(folder) + "/host-time.db";
    // A file-backed store, so write_beside_a_holder can open a second connection on the same file.
    g_store = store::open_sqlite_store("sqlite:///" + g_store_file, false, {});
    // Sets the 1 s bound on how long the store waits for a lock. The stored/locked cases in the
    // snippet are chosen on either side of it.
    g_store->connection()->bound_waits(std::chrono::milliseconds(1000));
    // The table the holder test writes into; each write that succeeds adds one row.
    g_store->lock().exec("CREATE TABLE t (v TEXT)");
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(
        "import orvan_persist as m, time\n"
        "e = m.Engine('sqlite::memory:', 'key')\n"
        "class SlowIndex:\n"
        "    def __index__(self):\n"
        "        time.sleep(0.6)\n"
        "        return 1\n"
        "def callback():\n"
        "    time.sleep(0.6)\n",
        Py_file_input, globals, globals);
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
    g_callback = PyDict_GetItemString(globals, "callback");
    // The two 100 ms holds end within the bound and store. The 3000 ms hold outlasts it, so that
    // write fails after roughly the 1 s bound (accepted range 800 to under 1800 ms) rather than 1
    // s less the host time, or the bound plus the host time.
    r = PyRun_String(
        "seen = []\n"
        "for held, stored in [('thread:100', True), ('connection:100', True), ('connection:3000', False)]:\n"
        "    began = time.monotonic()\n"
        "    got = e.secrets_get_access_logs(held, SlowIndex())\n"
        "    seen.append((held, got, time.monotonic() - began))\n"
        "    assert time.monotonic() - began > 1.2, seen\n"
        "    if stored:\n"
        "        assert got['outcome'] == 'stored' and got['waited_ms'] >= 80, seen\n"
        "    else:\n"
        "        assert 'database is locked' in got['outcome'] and 800 <= got['waited_ms'] < 1800, seen\n",
        Py_file_input, globals, globals);
    if (!r) PyErr_Print();
    EXPECT_NE(r, nullptr);
    Py_XDECREF(r);
    g_callback = nullptr;
    Py_DECREF(globals);
    {
        const store::SqliteGuard guard = g_store->lock();
        store::SqliteStatement count = guard.prepare("SELECT count(*) FROM t");
        ASSERT_TRUE(count.step());
        // Two rows, one from each hold that stored; the failed write adds none.
        EXPECT_EQ(count.row().get<std::int64_t>(0), 2);
    }
    // The store is released first so its connection closes the file before the directory is
    // removed.
    g_store.reset();
    std::filesystem::remove_all(folder);
}

// ORVAN_METHOD_DOC changes the docstring but keeps the generated text signature.
TEST(Shell, DocstringOverride) {
    run_python(R"(
assert m.Engine.maintain.__doc__ == 'Maintenance, as a test body sees it.', m.Engine.maintain.__doc__
assert m.Engine.maintain.__text_signature__ == '($self)'
)");
}

}  // namespace

// A method with no body attached in this binary raises NotImplementedError whose message names the
// class and the method.
TEST(Shell, MethodWithoutBodyNamesItself) {
    // The module here carries only the bodies attached above.
    run_python(R"(
try:
    e.task_delete('t-1'); raise AssertionError('no error')
except NotImplementedError as x:
    assert x.args == ('Engine.task_delete is not implemented yet',), x.args
)");
}
