// Writing the body of an Engine method
// ====================================
//
// All 157 methods are declared once in the table of method_table.cpp (name,
// calling form, parameters with their defaults, docstring prose).  The table
// yields the registration on the class, the "name($self, ...)" signature line
// of each docstring and the argument binding.  A method without a body raises
// NotImplementedError("Engine.<name> is not implemented yet").
//
// To give a method its body, add a source file under src/ffi/ (for example
// src/ffi/methods_tasks.cpp; every src/ffi/*.cpp is compiled into the module)
// and write:
//
//   #include "ffi/method.hpp"
//
//   ORVAN_METHOD(task_get) {
//       std::string task_id = call.args().text("task_id");     // convert first,
//       orvan::Engine& engine = call.engine();                  // in parameter order
//       std::optional<std::string> row = call.blocking(orvan::MapStyle::B, [&] {
//           return tasks::get(engine, task_id);                  // runs without the GIL
//       });
//       return orvan::ffi::to_py(row);                           // new reference
//   }
//   ORVAN_METHOD_DOC(task_get, "Fetch one task row by id.\nReturns JSON or None.");  // optional
//
// What happens around the body (the trampoline does it, not the body):
//   1. the arguments are bound to the table's parameters; a missing, surplus,
//      repeated or unknown argument raises the binder's TypeError;
//   2. `self` is checked and borrowed (shared) for the whole call;
//   3. the body runs; then the borrow is released on every path.
//
// Inside the body:
//   - Convert every argument with call.args() before doing any work, in
//     parameter order (the first failure ends the call).  Accessors:
//     text / opt_text / text_view, bytes / opt_bytes, i64 / opt_i64, u64,
//     i32, f64 / opt_f64, boolean / opt_boolean, text_list / opt_text_list,
//     object.  An omitted optional parameter holds its table default, so
//     `args.i64("batch_size")` yields 1000 when it was left out, while an
//     explicit None fails the conversion.  Wrong kinds raise
//     TypeError "argument '{name}': {reason}".
//   - Store and signer roads: wrap the operation in call.blocking(fn) or
//     call.blocking(style, fn).  It releases the interpreter lock, runs fn on
//     the calling thread, and takes the lock back (also when fn throws).
//     fn must not touch Python objects (convert arguments before; use
//     with_gil() for a host callback such as the scrubber).  A blocking
//     call on a thread already inside one (host code that call runs calling
//     the engine) is refused with Transient (see refuse_call_inside_another);
//     one from a pool worker thread as an internal fault.
//   - Direct road: compute with the lock held; no call.blocking().
//   - Errors: throw (or let escape) a family error of core/errors.hpp.  The
//     trampoline maps it in the family's own style (read/outbound/derived/
//     federation/audit: style A; secrets/tasks/...: style B; store errors:
//     RuntimeError with the display text).  To force a style, pass it to
//     call.blocking(style, fn) or catch and `throw PlannedError(plan_style_b(e))`.
//     Other mappings (ingest, verification, local signer) build an
//     ExceptionPlan and throw PlannedError.  Python errors already set:
//     throw PyErrSet{}.  Anything else that escapes (std::exception or not)
//     is an internal fault: an error event and ZiveQueryError "panic: ...".
//   - Return a new reference (to_py(...), Dict, none()).
#pragma once

#include "ffi/engine.hpp"
#include "ffi/py.hpp"

#include "core/errors.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvan::ffi {

// ---------------------------------------------------------------------------
// Method table
// ---------------------------------------------------------------------------

enum class Form : uint8_t {
    SelfOnly,   // no arguments besides self
    Arguments,  // fast call with keywords
};

// One row of the declarative table.
struct MethodEntry {
    const char* name;
    Form form;
    const char* params;  // as in the signature: "filter_json, cursor_json=None, limit=100"
    const char* prose;   // docstring text after the signature line
};

// The 157 rows, in table order.
extern const MethodEntry kMethodTable[];
extern const std::size_t kMethodCount;

class Call;
using MethodBody = PyObject* (*)(Call& call);

// Static registration of bodies and docstring prose by method name.  A name
// that is not in the table, or a second body for one method, makes the
// module import fail.
struct MethodBodyRegistration {
    MethodBodyRegistration(const char* name, MethodBody body) noexcept;
};
struct MethodDocRegistration {
    MethodDocRegistration(const char* name, const char* prose) noexcept;
};

#define ORVAN_METHOD(name)                                                                        \
    static PyObject* orvan_method_body_##name(::orvan::ffi::Call& call);                         \
    static const ::orvan::ffi::MethodBodyRegistration orvan_method_reg_##name(#name,              \
                                                                              &orvan_method_body_##name); \
    static PyObject* orvan_method_body_##name([[maybe_unused]] ::orvan::ffi::Call& call)

#define ORVAN_METHOD_DOC(name, prose) \
    static const ::orvan::ffi::MethodDocRegistration orvan_method_doc_##name(#name, prose)

// ---------------------------------------------------------------------------
// Signatures and binding
// ---------------------------------------------------------------------------

struct Param {
    std::string name;
    std::optional<std::string> default_text;  // "None", "1000", "False", ...
    PyObject* default_value = nullptr;         // the default as an object (kept for the process)
};

// A callable's parameters: "Engine.sign()" as the name used in messages.
struct Signature {
    std::string display_name;  // "Engine.sign()", "Engine.__new__()"
    std::vector<Param> params;
    std::size_t required = 0;  // leading parameters without a default

    // Parses "a, b, c=None"; defaults None, True, False and integers.
    static Signature parse(std::string display_name, std::string_view params);
    int index_of(std::string_view name) const noexcept;
};

// Arguments bound to a signature.  Each slot holds the given object or, for
// an omitted optional parameter, its default; `given()` tells them apart.
class Args {
public:
    Args(const Signature& sig, std::vector<PyObject*> slots, std::vector<bool> given)
        : sig_(&sig), slots_(std::move(slots)), given_(std::move(given)) {}

    // Matches the fast-call form (positional array, keyword names tuple).
    static Args bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    // Matches the tuple/dict form (type constructor).
    static Args bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs);

    const Signature& signature() const noexcept { return *sig_; }
    // The bound object (borrowed), never NULL.
    PyObject* object(std::string_view name) const;
    bool given(std::string_view name) const;
    // True when the bound value is None (given or by default).
    bool is_none(std::string_view name) const;

    // Conversions.  Each raises TypeError "argument '{name}': {reason}" for a
    // value of the wrong kind and for a str that UTF-8 cannot encode (the
    // reason names the character's position and quotes nothing of the value;
    // thrown as PyErrSet); other host errors (OverflowError) pass unchanged.
    std::string text(std::string_view name) const;                   // str (subclasses too), UTF-8 copy
    std::string_view text_view(std::string_view name) const;          // read in place, valid for the call
    std::optional<std::string> opt_text(std::string_view name) const; // None -> nullopt
    std::vector<uint8_t> bytes(std::string_view name) const;          // bytes (subclasses too), copied
    std::optional<std::vector<uint8_t>> opt_bytes(std::string_view name) const;
    int64_t i64(std::string_view name) const;                         // integer index; bool counts
    std::optional<int64_t> opt_i64(std::string_view name) const;
    uint64_t u64(std::string_view name) const;                        // negative: OverflowError
    std::optional<uint64_t> opt_u64(std::string_view name) const;
    int32_t i32(std::string_view name) const;                         // outside range: OverflowError
    std::optional<int32_t> opt_i32(std::string_view name) const;
    double f64(std::string_view name) const;                          // float, int or __float__
    std::optional<double> opt_f64(std::string_view name) const;
    bool boolean(std::string_view name) const;                        // bool only (numpy bool too)
    std::optional<bool> opt_boolean(std::string_view name) const;
    // A sequence of str (a list or tuple); a str itself is refused.
    std::vector<std::string> text_list(std::string_view name) const;
    std::optional<std::vector<std::string>> opt_text_list(std::string_view name) const;

private:
    int slot(std::string_view name) const;
    const Signature* sig_;
    std::vector<PyObject*> slots_;  // borrowed
    std::vector<bool> given_;
};

// ---------------------------------------------------------------------------
// Mapping errors to exceptions
// ---------------------------------------------------------------------------

// A decided exception (class, text arguments, warning events), thrown by a
// body and raised by the trampoline.
class PlannedError : public std::exception {
public:
    explicit PlannedError(ExceptionPlan plan) : plan_(std::move(plan)) {}
    const ExceptionPlan& plan() const noexcept { return plan_; }
    const char* what() const noexcept override { return plan_.argument.c_str(); }

private:
    ExceptionPlan plan_;
};

// Emits the plan's warning events, then sets its exception.  The exception
// class objects are created on first use.
void set_planned_error(const ExceptionPlan& plan);
// The host class for `c` (a borrowed reference; module classes created on
// first use).
PyObject* exception_class_object(ExcClass c);
// One of the module's exception types, created on first use:
// "PersistError", "Transient", "NotFound", "Conflict", "Permanent",
// "ZiveQueryError".  Borrowed reference (the once-cell holds it).
PyObject* module_exception(std::string_view name);

// The plan for a domain error under a chosen style.
ExceptionPlan plan_for(MapStyle style, const DomainError& e);

// Sets the exception for whatever is being handled in a catch block: a
// PyErrSet (left as is), PlannedError, DomainError (family style), or an
// internal fault (error event + ZiveQueryError).  Call only inside catch.
// Not noexcept: creating the exception runs host code, which the host's exit
// can end with a forced unwind (let through).
void set_error_from_current_exception();

// The text of an internal fault: what() of a std::exception, else
// "(opaque panic payload)".
std::string panic_payload_text(std::exception_ptr e);

// ---------------------------------------------------------------------------
// The call shell
// ---------------------------------------------------------------------------

// The text of the refusal of an engine call made on a thread that is inside
// another engine call's wait: host code that call runs (a scrubber), a
// greenlet that host code switched to, or a signal handler the interpreter
// runs inside that host code, called the engine.  The outer call may hold
// what the inner one would wait for, on the same thread, so the inner one
// cannot run; it can once the outer call has returned (or on another
// thread), so the class is Transient, never the internal-fault class: the
// engine is not at fault.  The host's signal handlers that Engine() runs
// while it waits for a lock are not inside its call (see
// host_signal_raised).
inline constexpr std::string_view kCallInsideAnotherText =
    "another engine call on this thread has not returned (host code it runs, such as a scrubber, a greenlet "
    "switched to from it, or a signal handler running inside it, called the engine): call again once that call "
    "has returned, or from another thread";

// Refuses (Transient, the text above) a blocking call on a thread already
// inside one, and (as an internal fault) one from a pool worker thread.  The
// lock must be held.
void refuse_call_inside_another();

// Releases the interpreter lock for a blocking operation on this thread;
// close() takes it back and drains the deferred reference releases.
// Refuses what refuse_call_inside_another refuses.  Once finalization has
// begun the thread is parked for good instead of taking the lock back (see
// the exit gate in py.hpp); it holds no store connection or engine lock
// there.
//
// The lock is taken back in close(), never in a destructor while an
// exception unwinds: finalization beginning at that moment ends the thread
// with a forced unwind, which must not leave a noexcept frame or meet a
// second exception.  The destructor takes the lock back only when close()
// was not reached (a forced unwind out of the operation, when finalization
// has begun: it parks).
class BlockingWindow {
public:
    BlockingWindow();
    ~BlockingWindow();
    BlockingWindow(const BlockingWindow&) = delete;
    BlockingWindow& operator=(const BlockingWindow&) = delete;
    void close();

private:
    PyThreadState* saved_;
    int released_levels_;  // the lock levels this window took off tls_gil_level
    bool host_run_paused_ = false;  // the run of host code it paused (core/host_time.hpp)
    bool closed_ = false;
};

// Runs fn() on the calling thread with the interpreter lock released.  What
// fn throws is thrown again once the lock is back.
template <class F>
auto run_blocking(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    BlockingWindow window;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        try {
            fn();
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        window.close();
        if (failure) std::rethrow_exception(failure);
    } else if constexpr (std::is_reference_v<R>) {
        std::remove_reference_t<R>* result = nullptr;
        try {
            result = &fn();
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        window.close();
        if (failure) std::rethrow_exception(failure);
        return static_cast<R>(*result);
    } else {
        std::optional<R> result;
        try {
            result.emplace(fn());
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        window.close();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

// As run_blocking, mapping a domain error escaping fn in `style`.
template <class F>
auto run_blocking(MapStyle style, F&& fn) -> decltype(fn()) {
    try {
        return run_blocking(std::forward<F>(fn));
    } catch (const DomainError& e) {
        throw PlannedError(plan_for(style, e));
    }
}

// What a method body receives.
class Call {
public:
    Call(std::size_t index, PyObject* self, EngineRef& engine, const Args* args)
        : index_(index), self_(self), engine_(engine), args_(args) {}

    std::size_t index() const noexcept { return index_; }
    const char* name() const noexcept { return kMethodTable[index_].name; }
    PyObject* self() const noexcept { return self_; }
    // The arguments; InternalFault for a method without parameters.
    const Args& args() const;
    // The borrowed engine record.
    orvan::Engine& engine() const { return engine_.engine(); }

    template <class F>
    auto blocking(F&& fn) -> decltype(fn()) { return run_blocking(std::forward<F>(fn)); }
    template <class F>
    auto blocking(MapStyle style, F&& fn) -> decltype(fn()) { return run_blocking(style, std::forward<F>(fn)); }

private:
    std::size_t index_;
    PyObject* self_;
    EngineRef& engine_;
    const Args* args_;
};

// Target of the events the binding layer emits.
inline constexpr std::string_view kEventTarget = "orvan_persist::ffi";

}  // namespace orvan::ffi
