// Small helpers over the limited Python C API used by the binding layer.
// Include this header first in every src/ffi source (it includes Python.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/host_time.hpp"

namespace orvan::ffi {

// Thrown after the Python error indicator has been set; the method
// trampoline returns NULL to the interpreter.
struct PyErrSet {};

// A fault of the binding layer or of a method body that is not a domain
// error; raised to the host as ZiveQueryError "panic: {what}".
class InternalFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- the host's exit --------------------------------------------------------
//
// Once the interpreter begins to finalize, a thread that tries to take the
// interpreter lock back is ended by the interpreter with a forced unwind
// (pthread_exit).  Every place where engine code takes the lock back goes
// through a gate: once finalization has begun, the thread is parked there
// for good instead (it holds no store connection or engine lock at that
// point and simply never returns, as the interpreter would have ended it
// anyway).  The gate is not closed earlier, at the exit functions, because
// those may still wait for threads that are inside engine calls.
//
// Finalization may still begin between the gate and the lock, or while host
// code that the engine called waits without the lock: then the forced unwind
// runs through engine frames.  They let it pass: no noexcept frame (no
// destructor either) runs host code or takes the lock back, every catch-all
// rethrows abi::__forced_unwind, host references are left alone once the
// lock is lost (Ref), and a host callback that lost the lock parks
// (with_gil).
//
// The thread that finalizes keeps passing: the main thread, and the thread
// that ran the exit hook (registered with atexit, so it runs on the thread
// that goes on to finalize).
//
// After finalization the process runs its C exit functions (the C library's
// cleanup of the libraries it loaded, static destructors) while engine work
// may still run without the lock: a caller's blocking operation, or a pool
// task.  The module's own exit function (registered after the crypto
// library's) closes a second gate before any of them: it waits, for a bounded
// time, until no thread is inside engine work; work that would start later
// is dropped, and a thread that leaves its operation parks at the first gate.
// Statics that engine threads use are never destroyed.

// True once the exit hook has run in this process: finalization is next.
inline std::atomic<bool> g_host_exiting{false};

// Registers the exit hook with the host's atexit module and the module's exit
// function with the C library (once per process), and looks up what the gate
// needs.  Runs with the lock held.
void install_exit_hook();

// PyEval_RestoreThread and PyGILState_Ensure through the gate.  Neither
// returns on a thread that reaches the gate once finalization has begun.
void restore_thread(PyThreadState* saved);
PyGILState_STATE ensure_gil();

// Notes that this thread holds the interpreter lock through `state` (the
// thread state it runs on); lost_lock_to_exit() compares against it.
void note_lock_held(PyThreadState* state) noexcept;

// Whether this thread lost the interpreter lock to finalization: it does not
// hold the lock, though the engine code on its stack took it (the host code
// it called was ended by a forced unwind).  Such a thread must not touch
// host objects any more.
bool lost_lock_to_exit() noexcept;

// Blocks the calling thread for ever (every signal blocked on it, so that
// signals go to threads that can act on them).  Engine work the thread was
// inside counts as left.
[[noreturn]] void park_thread() noexcept;

// Engine work that runs without the interpreter lock (a blocking operation,
// a pool task).  enter_engine_work() returns false, counting nothing, once
// the process runs its exit functions; the caller then parks or drops the
// work.
bool enter_engine_work() noexcept;
void leave_engine_work() noexcept;

// Drops a reference from a destructor or another noexcept frame: without
// running host code.  A reference that is not the last is released at once;
// the last one is queued and released at this thread's next drain (its
// finalizer, host code, may be ended by the host's exit).  Left alone once
// the lock is lost.
void drop_reference(PyObject* obj) noexcept;

// Owned reference.  Its destructor never runs host code: the last
// reference is queued (see drop_reference); dropped during a forced unwind
// out of host code at the host's exit (the lock already lost), the reference
// is left as it is.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { Ref r; r.p_ = p; return r; }
    static Ref borrow(PyObject* p) { Py_XINCREF(p); return steal(p); }
    // Steals `p`, throwing PyErrSet when it is NULL (the error is set).
    static Ref check(PyObject* p) { if (!p) throw PyErrSet{}; return steal(p); }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() {
        if (p_) drop_reference(p_);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Throws PyErrSet when `p` is NULL; returns it otherwise.
inline PyObject* check(PyObject* p) {
    if (!p) throw PyErrSet{};
    return p;
}

// Sets `type` with `message` and throws PyErrSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// Qualified name of the object's type ("int", "bytearray").  These two
// write a character UTF-8 cannot encode as '?' (see utf8_for_message).
std::string type_qualname(PyObject* obj);

// The text of str(obj), or a placeholder when that fails (error cleared);
// a failure that is not an `Exception` is left set and throws PyErrSet.
std::string str_of(PyObject* obj);

// The UTF-8 of the host str `str` for a message, a character UTF-8 cannot
// encode (a surrogate) written as '?'; nullopt when even that fails (the
// error cleared).
std::optional<std::string> utf8_for_message(PyObject* str);

// --- results ---------------------------------------------------------------
// Each returns a new reference (throws PyErrSet on failure).
PyObject* to_py(std::string_view text);                 // str
inline PyObject* to_py(const std::string& text) { return to_py(std::string_view(text)); }
inline PyObject* to_py(const char* text) { return to_py(std::string_view(text)); }
PyObject* to_py(const std::optional<std::string>& t);  // str or None
// A str of an engine text the host reads as a message (an exception's
// text): bytes that are not UTF-8, such as a server's or a file system's
// quoting of a name, become U+FFFD, so a message never fails on its encoding.
PyObject* to_py_message(std::string_view text);
PyObject* to_py_bytes(std::string_view data);           // bytes
PyObject* to_py_bytes(const std::vector<uint8_t>& data);
PyObject* to_py_int(int64_t v);
PyObject* to_py_uint(uint64_t v);
PyObject* to_py_float(double v);
PyObject* to_py_bool(bool v);
PyObject* none();

// A dict built in insertion order: Dict d; d.set("n", to_py_int(3)); return d.release();
class Dict {
public:
    Dict();
    // Takes ownership of `value` (a new reference).
    Dict& set(const char* key, PyObject* value);
    PyObject* get() const noexcept { return d_.get(); }
    PyObject* release() noexcept { return d_.release(); }

private:
    Ref d_;
};

// --- references dropped without the interpreter lock ------------------------

// Drops a reference.  With the lock held (the thread is inside an entry
// point) a reference that is not the last is released at once; the last one,
// and every reference dropped without the lock, is queued on the dropping
// thread and released by that thread at the end of its own entry point or
// blocking wait (never from the noexcept frame that dropped it, never by
// another thread).
void release_object(PyObject* obj) noexcept;
// Releases every reference this thread queued; the lock must be held.  Does
// nothing inside a blocking call (host code re-entering the engine from that
// call): the call releases them when its wait ends, where a finalizer may
// call the engine.  Not noexcept and never called from a destructor:
// releasing may run host code, which the host's exit can end with a forced
// unwind.
void drain_deferred_releases();

// --- host interrupts inside an operation ------------------------------------

// Keeps the pending host exception on this thread when it is not an
// `Exception` (KeyboardInterrupt, SystemExit, GeneratorExit), leaving it
// pending; the lock must be held.  Host code that an operation called (a
// scrubber) fails the operation as any host error does, with nothing stored,
// and the method that ran the operation raises the kept exception in place of
// its own error, so the host's own interrupt reaches its caller.
void keep_host_interrupt() noexcept;
// Keeps the pending host exception on this thread whatever its class, and
// clears it: what a host signal handler raised (KeyboardInterrupt, or an
// `alarm` handler's own exception) while the engine waited; the lock must be
// held.  Raised as keep_host_interrupt's is.
void keep_host_signal_exception() noexcept;
// Clears the pending host exception (one that host code the engine ran to
// format or inspect something raised), keeping it first as
// keep_host_interrupt does: a host interrupt raised there (a `__str__`
// raising KeyboardInterrupt, a signal handler raising SystemExit while it
// runs) still reaches the caller as itself.  The lock must be held.
void clear_keeping_host_interrupt() noexcept;
// Runs the host's signal handlers when a signal is pending (on the main
// thread; elsewhere the host runs them itself).  True when one raised: its
// exception is kept as above and the waiting call should end.  Called while
// the interpreter lock is released (it takes it for the check).  The
// handlers run outside the waiting call: they may call the engine as they
// may once that call has returned, and a child a handler forks starts
// outside every call.  Only the waits of Engine() call this.
bool host_signal_raised();
// At the end of an entry point (the lock held): a failed call raises the
// exception kept on this thread in place of its error; a call that went well
// drops it.  Returns `result`, or NULL when the kept exception was raised.
// Inside a blocking call the enclosing call settles it.
PyObject* settle_host_interrupt(PyObject* result) noexcept;

// Runs `fn` with the interpreter lock taken for its duration, from code that
// runs while the lock is released (a host callback inside an operation).
// Once finalization has begun the thread is parked instead (see above):
// before taking the lock, or, when the host code that `fn` ran was ended by
// a forced unwind, before anything else is touched without the lock.  The
// lock is given back outside destructors; what `fn` left queued is released
// first, or, inside a blocking call, when that call's wait ends.
template <class F>
auto with_gil(F&& fn) -> decltype(fn());

}  // namespace orvan::ffi

#include "ffi/thread_state.hpp"

namespace orvan::ffi {

// The lock taken by with_gil; release() gives it back.  The destructor runs
// only when release() was not reached: a forced unwind, which gives the lock
// back if the thread still holds it and parks the thread if it does not.
class GilHold {
public:
    GilHold();
    ~GilHold();
    GilHold(const GilHold&) = delete;
    GilHold& operator=(const GilHold&) = delete;
    void release();

private:
    PyGILState_STATE state_;
    host_time::Outer outer_run_;  // see core/host_time.hpp
    bool released_ = false;
};

template <class F>
auto with_gil(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    GilHold hold;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
    try {
        drain_deferred_releases();
        if constexpr (std::is_void_v<R>) {
            fn();
            result.emplace();
        } else {
            result.emplace(fn());
        }
        drain_deferred_releases();
    } catch (const abi::__forced_unwind&) {
        if (lost_lock_to_exit()) park_thread();
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    hold.release();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace orvan::ffi
