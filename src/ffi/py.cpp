#include "ffi/py.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/per_process.hpp"
#include "core/stop_wait.hpp"

namespace orvan::ffi {

void raise(PyObject* type, std::string_view message) {
    Ref text = Ref::check(to_py_message(message));
    PyErr_SetObject(type, text.get());
    throw PyErrSet{};
}

std::optional<std::string> utf8_for_message(PyObject* str) {
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "replace"));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(n));
}

std::string type_qualname(PyObject* obj) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    return utf8_for_message(name.get()).value_or("?");
}

std::string str_of(PyObject* obj) {
    Ref s = Ref::steal(PyObject_Str(obj));
    if (!s) {
        // The host's own interrupt (KeyboardInterrupt, SystemExit) is let through.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrSet{};
        PyErr_Clear();
        return "<unprintable>";
    }
    return utf8_for_message(s.get()).value_or("<unprintable>");
}

PyObject* to_py(std::string_view text) {
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyObject* to_py(const std::optional<std::string>& t) { return t ? to_py(std::string_view(*t)) : none(); }
PyObject* to_py_message(std::string_view text) {
    return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}
PyObject* to_py_bytes(std::string_view data) {
    return check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}
PyObject* to_py_bytes(const std::vector<uint8_t>& data) {
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                           static_cast<Py_ssize_t>(data.size())));
}
PyObject* to_py_int(int64_t v) { return check(PyLong_FromLongLong(v)); }
PyObject* to_py_uint(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
PyObject* to_py_float(double v) { return check(PyFloat_FromDouble(v)); }
PyObject* to_py_bool(bool v) { return check(PyBool_FromLong(v ? 1 : 0)); }
PyObject* none() {
    Py_INCREF(Py_None);
    return Py_None;
}

Dict::Dict() : d_(Ref::check(PyDict_New())) {}

Dict& Dict::set(const char* key, PyObject* value) {
    Ref v = Ref::check(value);
    if (PyDict_SetItemString(d_.get(), key, v.get()) < 0) throw PyErrSet{};
    return *this;
}

namespace {
// The references this thread dropped and still owes a release.  Each thread
// releases its own, at the end of its own entry point: the release runs the
// object's finalizer, host code that may take the host's locks or call the
// engine, so it never runs inside another thread's call.  Made on first
// use; a forked child keeps the forking thread's.
thread_local std::vector<PyObject*>* tls_deferred = nullptr;

// Frees the thread's empty queue when the thread ends.  References still
// queued then (their thread left an entry point by a forced unwind) are kept
// for good: the host may be gone.
struct DeferredQueueEnd {
    ~DeferredQueueEnd() {
        if (tls_deferred && tls_deferred->empty()) delete std::exchange(tls_deferred, nullptr);
    }
};
thread_local DeferredQueueEnd tls_deferred_end;

void defer_release(PyObject* obj) noexcept {
    static_cast<void>(&tls_deferred_end);  // registers the end of the queue with the thread
    try {
        if (!tls_deferred) tls_deferred = new std::vector<PyObject*>();
        tls_deferred->push_back(obj);
    } catch (...) {
        // Out of memory: the reference is kept for good.
    }
}
}  // namespace

void release_object(PyObject* obj) noexcept {
    if (!obj) return;
    if (tls_gil_level > 0 && !lost_lock_to_exit() && Py_REFCNT(obj) > 1) {
        Py_DECREF(obj);  // not the last: no host code runs
        return;
    }
    defer_release(obj);
}

void drop_reference(PyObject* obj) noexcept {
    if (lost_lock_to_exit()) return;
    if (Py_REFCNT(obj) > 1) {
        Py_DECREF(obj);  // not the last: no host code runs
        return;
    }
    defer_release(obj);
}

void drain_deferred_releases() {
    // Inside a blocking call (host code that its operation called, such as a
    // scrubber, re-entering the engine) the releases wait for that call's
    // wait to end: a finalizer run here could not call the engine itself.
    if (tls_blocking_depth > 0) return;
    // Releasing one reference may queue others (a finalizer dropping what it
    // holds through engine code): drained until the queue stays empty.
    while (tls_deferred && !tls_deferred->empty()) {
        std::vector<PyObject*> pending;
        pending.swap(*tls_deferred);
        for (PyObject* o : pending) Py_DECREF(o);
    }
}

namespace {
// The host exception kept by keep_host_interrupt (owned references).
struct KeptInterrupt {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
thread_local KeptInterrupt tls_interrupt;
// Whether what tls_interrupt holds ended a wait of Engine() (see
// settle_host_interrupt).
thread_local bool tls_interrupt_ends_wait = false;
}  // namespace

namespace {
// Moves the pending exception into tls_interrupt (unless one is kept
// already); with `leave_pending` it stays pending as well.
void keep_pending(bool leave_pending) noexcept {
    if (tls_interrupt.type || !PyErr_Occurred()) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (leave_pending) {
        Py_XINCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(tb);
        PyErr_Restore(type, value, tb);
    }
    tls_interrupt = {type, value, tb};
}
}  // namespace

void keep_host_interrupt() noexcept {
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_Exception)) return;
    keep_pending(true);
}

void keep_host_signal_exception() noexcept { keep_pending(false); }

void clear_keeping_host_interrupt() noexcept {
    keep_host_interrupt();
    PyErr_Clear();
}

namespace {
// While the host's signal handlers run from a wait of Engine(), the thread
// is not inside that call: the handlers may call the engine as they may once
// Engine() has returned (the wait holds nothing such a call needs: no pooled
// connection, engine lock or fork gate of a store another engine can reach),
// and each call they make settles its own host interrupt.  A child forked by
// a handler starts outside every call.  Restored on every path, a forced
// unwind out of a handler included.
//
// It hides the one call whose wait runs the handlers (Engine(), in its
// blocking window), taken off the thread's depth and given back by count,
// never restored from a saved value: a call a handler made may still be open
// when the handler returns (it ran in a greenlet that yielded inside its
// call), and it stays counted, in the handlers that run later too, until it
// ends and takes off its own.
class OutsideTheCall {
public:
    OutsideTheCall()
        : hidden_(tls_blocking_depth > 0 ? 1 : 0), kept_(std::exchange(tls_interrupt, KeptInterrupt{})) {
        tls_blocking_depth -= hidden_;
    }
    ~OutsideTheCall() {
        tls_blocking_depth += hidden_;
        if (!kept_.type) return;
        // What the call kept before stays first; one kept since is dropped.
        for (PyObject* o : {tls_interrupt.type, tls_interrupt.value, tls_interrupt.traceback})
            if (o) drop_reference(o);
        tls_interrupt = kept_;
    }
    OutsideTheCall(const OutsideTheCall&) = delete;
    OutsideTheCall& operator=(const OutsideTheCall&) = delete;

private:
    int hidden_;
    KeptInterrupt kept_;
};
}  // namespace

bool host_signal_raised() {
    return with_gil([] {
        const ProcessGeneration process = this_process();
        int raised = 0;
        {
            OutsideTheCall outside;
            raised = PyErr_CheckSignals();
        }
        // A child that a handler forked, back in the wait: the lock, its
        // file and its session are the parent's, so the child's Engine()
        // ends here.
        if (raised == 0 && this_process() != process) {
            PyErr_SetString(PyExc_RuntimeError,
                            "this process was forked by a signal handler while Engine() waited for a lock: the "
                            "wait is the parent's; open an engine in this process instead");
            raised = -1;
        }
        if (raised == 0) return false;
        keep_host_signal_exception();
        PyErr_Clear();  // a second one, when one was kept already
        tls_interrupt_ends_wait = true;
        return true;
    });
}

PyObject* settle_host_interrupt(PyObject* result) noexcept {
    if (!tls_interrupt.type) return result;
    // Inside another call the outer one raises it, except what ended a wait
    // of Engine(): Engine() raises that, also while a call a handler's
    // greenlet left open is still counted on the thread.
    if (tls_blocking_depth > 0 && !tls_interrupt_ends_wait) return result;
    tls_interrupt_ends_wait = false;
    const KeptInterrupt kept = std::exchange(tls_interrupt, KeptInterrupt{});
    if (result) {
        for (PyObject* o : {kept.type, kept.value, kept.traceback})
            if (o) drop_reference(o);
        return result;
    }
    PyErr_Restore(kept.type, kept.value, kept.traceback);
    return nullptr;
}


// ---------------------------------------------------------------------------
// The host's exit
// ---------------------------------------------------------------------------

namespace {

// Set on the thread that ran the exit hook: it goes on to finalize the
// interpreter and may still take the lock (releasing engines, for one).
thread_local bool tls_exit_thread = false;

// The thread state this thread last took the lock with through the engine.
thread_local PyThreadState* tls_lock_state = nullptr;

// How many pieces of engine work this thread is inside (see
// enter_engine_work), and how many threads are inside one.
thread_local int tls_engine_work = 0;
std::atomic<int> g_engine_work{0};
// Set by the module's C exit function: no engine work starts any more.
std::atomic<bool> g_process_exit{false};

// None of these is in the limited API, so they are looked up at run time.
// Py_IsFinalizing (public since 3.13; _Py_IsFinalizing before) reads the
// runtime's finalizing mark atomically, without the lock; !Py_IsInitialized()
// says the same (cleared when finalization begins).  Whether this thread
// holds the lock is told by the thread state that holds it
// (PyThreadState_GetUnchecked since 3.13, _PyThreadState_UncheckedGet
// before): it is this thread's own exactly while the thread holds the lock,
// also once finalization has torn down the state behind PyGILState_Check,
// which then answers "held" on every thread.  PyGILState_Check serves only
// where neither is found.
using IntFn = int (*)();
using StateFn = PyThreadState* (*)();
std::atomic<IntFn> g_is_finalizing{nullptr};
std::atomic<IntFn> g_gil_check{nullptr};
std::atomic<StateFn> g_current_state{nullptr};

bool finalizing() noexcept {
    if (IntFn f = g_is_finalizing.load(std::memory_order_relaxed); f && f() != 0) return true;
    return !Py_IsInitialized();
}

bool finalizing_thread() noexcept { return tls_exit_thread || ::gettid() == ::getpid(); }

// The exit hook (registered with atexit): marks the thread that finalizes.
PyObject* on_host_exit(PyObject*, PyObject*) {
    tls_exit_thread = true;
    g_host_exiting.store(true);
    stop_waits_share_exit_deadline();
    Py_INCREF(Py_None);
    return Py_None;
}

PyMethodDef g_exit_hook_def = {"_orvan_persist_host_exit", &on_host_exit, METH_NOARGS,
                               "Marks the thread that finalizes the interpreter for the engine."};

// A forked child has an interpreter of its own, whose exit is still ahead,
// and none of its parent's other threads.
void after_fork_in_child() noexcept {
    g_host_exiting.store(false);
    tls_exit_thread = false;
    g_process_exit.store(false);
    g_engine_work.store(tls_engine_work);
    stop_waits_after_fork_in_child();
}

// The module's C exit function: runs after finalization, before the exit
// functions registered before the module loaded (the destructors of statics
// built earlier, the host's own OpenSSL clean-up; the engine's OpenSSL has
// none). An operation takes milliseconds; one that waits on a store without
// limit holds up the exit only until the exit's shared deadline (engines
// released at the module's teardown waited against the same one).
void on_process_exit() {
    g_process_exit.store(true);
    const auto until = stop_wait_deadline();
    while (g_engine_work.load() > tls_engine_work && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <class Fn>
Fn lookup(const char* name) { return reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name)); }

}  // namespace

void install_exit_hook() {
    static bool installed = false;
    if (installed) return;
    auto is_finalizing = lookup<IntFn>("Py_IsFinalizing");
    g_is_finalizing.store(is_finalizing ? is_finalizing : lookup<IntFn>("_Py_IsFinalizing"));
    g_gil_check.store(lookup<IntFn>("PyGILState_Check"));
    auto current = lookup<StateFn>("PyThreadState_GetUnchecked");
    g_current_state.store(current ? current : lookup<StateFn>("_PyThreadState_UncheckedGet"));
    if (std::atexit(&on_process_exit) != 0) throw InternalFault("registering the exit function failed");
    Ref fn = Ref::check(PyCFunction_New(&g_exit_hook_def, nullptr));
    Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
    Ref done = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    if (::pthread_atfork(nullptr, nullptr, &after_fork_in_child) != 0)
        throw InternalFault("registering the fork handler of the exit gate failed");
    installed = true;
}

void restore_thread(PyThreadState* saved) {
    if (finalizing() && !finalizing_thread()) park_thread();
    PyEval_RestoreThread(saved);
    tls_lock_state = saved;
}

PyGILState_STATE ensure_gil() {
    if (finalizing() && !finalizing_thread()) park_thread();
    PyGILState_STATE state = PyGILState_Ensure();
    tls_lock_state = PyThreadState_Get();
    return state;
}

void note_lock_held(PyThreadState* state) noexcept { tls_lock_state = state; }

bool lost_lock_to_exit() noexcept {
    if (!g_host_exiting.load(std::memory_order_acquire) || !finalizing() || finalizing_thread()) return false;
    if (StateFn current = g_current_state.load(std::memory_order_relaxed))
        return tls_lock_state == nullptr || current() != tls_lock_state;
    IntFn check = g_gil_check.load(std::memory_order_relaxed);
    return check && check() == 0;
}

bool enter_engine_work() noexcept {
    g_engine_work.fetch_add(1);
    if (g_process_exit.load()) {
        g_engine_work.fetch_sub(1);
        return false;
    }
    ++tls_engine_work;
    return true;
}

void leave_engine_work() noexcept {
    if (tls_engine_work == 0) return;
    --tls_engine_work;
    g_engine_work.fetch_sub(1);
}

// The host's code runs from the moment the lock is held: the wait for it
// is not the host code's time.
GilHold::GilHold() : state_(ensure_gil()), outer_run_(host_time::begin()) { ++tls_gil_level; }

void GilHold::release() {
    released_ = true;
    host_time::end(outer_run_);
    --tls_gil_level;
    PyGILState_Release(state_);
}

GilHold::~GilHold() {
    if (released_) return;
    if (lost_lock_to_exit()) park_thread();
    host_time::end(outer_run_);
    --tls_gil_level;
    PyGILState_Release(state_);
}

void park_thread() noexcept {
    if (tls_engine_work > 0) {
        g_engine_work.fetch_sub(tls_engine_work);
        tls_engine_work = 0;
    }
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

}  // namespace orvan::ffi
