// Small helpers over the limited Python C API used by the binding layer.
// Include this header first in every src/ffi source (it includes Python.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Owned reference.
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
    ~Ref() { Py_XDECREF(p_); }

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

// Qualified name of the object's type ("int", "bytearray").
std::string type_qualname(PyObject* obj);

// The text of str(obj), or a placeholder when that fails (error cleared).
std::string str_of(PyObject* obj);

// --- results ---------------------------------------------------------------
// Each returns a new reference (throws PyErrSet on failure).
PyObject* to_py(std::string_view text);                 // str
inline PyObject* to_py(const std::string& text) { return to_py(std::string_view(text)); }
inline PyObject* to_py(const char* text) { return to_py(std::string_view(text)); }
PyObject* to_py(const std::optional<std::string>& t);  // str or None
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
// point) it is released at once; otherwise it is queued and released the next
// time engine code takes the lock.
void release_object(PyObject* obj) noexcept;
// Releases every queued reference; the lock must be held.
void drain_deferred_releases() noexcept;

// Runs `fn` with the interpreter lock taken for its duration, from code that
// runs while the lock is released (a host callback inside an operation).
template <class F>
auto with_gil(F&& fn) -> decltype(fn());

}  // namespace orvan::ffi

#include "ffi/thread_state.hpp"

namespace orvan::ffi {

template <class F>
auto with_gil(F&& fn) -> decltype(fn()) {
    struct Hold {
        PyGILState_STATE state;
        Hold() : state(PyGILState_Ensure()) { ++tls_gil_level; drain_deferred_releases(); }
        ~Hold() { --tls_gil_level; PyGILState_Release(state); }
    } hold;
    return fn();
}

}  // namespace orvan::ffi
