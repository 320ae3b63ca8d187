#include "ffi/py.hpp"

#include <mutex>

#include "core/per_process.hpp"

namespace orvan::ffi {

void raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw PyErrSet{};
}

std::string type_qualname(PyObject* obj) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    return std::string(s, static_cast<std::size_t>(n));
}

std::string str_of(PyObject* obj) {
    Ref s = Ref::steal(PyObject_Str(obj));
    if (!s) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!p) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(p, static_cast<std::size_t>(n));
}

PyObject* to_py(std::string_view text) {
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyObject* to_py(const std::optional<std::string>& t) { return t ? to_py(std::string_view(*t)) : none(); }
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
std::mutex g_deferred_mutex;
std::vector<PyObject*>* g_deferred = nullptr;  // allocated on first use, never freed
// A forked child keeps the releases still owed, and finds the lock free.
std::mutex& deferred_mutex() { return g_deferred_mutex; }
[[maybe_unused]] const bool g_deferred_mutex_forks = (lock_across_forks<&deferred_mutex>(), true);
}  // namespace

void release_object(PyObject* obj) noexcept {
    if (!obj) return;
    if (tls_gil_level > 0) {
        Py_DECREF(obj);
        return;
    }
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    if (!g_deferred) g_deferred = new std::vector<PyObject*>();
    g_deferred->push_back(obj);
}

void drain_deferred_releases() noexcept {
    std::vector<PyObject*> pending;
    {
        std::lock_guard<std::mutex> lock(g_deferred_mutex);
        if (!g_deferred || g_deferred->empty()) return;
        pending.swap(*g_deferred);
    }
    for (PyObject* o : pending) Py_DECREF(o);
}

}  // namespace orvan::ffi
