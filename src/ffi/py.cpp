#include "ffi/py.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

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

void drain_deferred_releases() {
    std::vector<PyObject*> pending;
    {
        std::lock_guard<std::mutex> lock(g_deferred_mutex);
        if (!g_deferred || g_deferred->empty()) return;
        pending.swap(*g_deferred);
    }
    for (PyObject* o : pending) Py_DECREF(o);
}


// ---------------------------------------------------------------------------
// The host's exit
// ---------------------------------------------------------------------------

namespace {

// Threads between the gate and the lock: counted before the gate is read,
// so that the exit hook either sees them (and lets them through before
// finalization starts) or they see the gate closed.
std::atomic<int> g_crossing{0};
// Set on the thread that ran the exit hook: it finalizes the interpreter
// and may still take the lock (releasing engines, for one).
thread_local bool tls_exit_thread = false;

// PyGILState_Check is not part of the limited API; it has been exported by
// every interpreter since 3.4 and still is, so it is looked up at run time.
// Without it a lost lock cannot be told apart, and the engine behaves as
// before (it assumes the lock is held).
using GilCheck = int (*)();
std::atomic<GilCheck> g_gil_check{nullptr};

void leave_crossing() noexcept {
    if (g_crossing.fetch_sub(1, std::memory_order_seq_cst) == 1) g_crossing.notify_all();
}

// Runs `take` (which takes the lock) unless the gate is closed for this thread.
template <class F>
auto through_gate(F&& take) -> decltype(take()) {
    if (tls_exit_thread) return take();
    g_crossing.fetch_add(1, std::memory_order_seq_cst);
    if (g_host_exiting.load(std::memory_order_seq_cst)) {
        leave_crossing();
        park_thread();
    }
    struct Leave {
        ~Leave() { leave_crossing(); }
    } leave;
    return take();
}

// The exit hook (registered with atexit): closes the gate, then lets the
// threads already past it take the lock and leave before it returns.
PyObject* on_host_exit(PyObject*, PyObject*) {
    tls_exit_thread = true;
    g_host_exiting.store(true, std::memory_order_seq_cst);
    if (g_crossing.load(std::memory_order_seq_cst) != 0) {
        PyThreadState* saved = PyEval_SaveThread();
        for (int n = g_crossing.load(std::memory_order_seq_cst); n != 0; n = g_crossing.load(std::memory_order_seq_cst))
            g_crossing.wait(n, std::memory_order_seq_cst);
        PyEval_RestoreThread(saved);
    }
    Py_INCREF(Py_None);
    return Py_None;
}

PyMethodDef g_exit_hook_def = {"_orvan_persist_host_exit", &on_host_exit, METH_NOARGS,
                               "Stops engine threads from taking the interpreter lock back once the "
                               "interpreter exits."};

// A forked child starts with one thread and an interpreter of its own: no
// thread of it is crossing and its exit is still ahead.
void after_fork_in_child() noexcept {
    g_crossing.store(0);
    g_host_exiting.store(false);
    tls_exit_thread = false;
}

}  // namespace

void install_exit_hook() {
    static bool installed = false;
    if (installed) return;
    g_gil_check.store(reinterpret_cast<GilCheck>(::dlsym(RTLD_DEFAULT, "PyGILState_Check")));
    Ref fn = Ref::check(PyCFunction_New(&g_exit_hook_def, nullptr));
    Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
    Ref done = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    if (::pthread_atfork(nullptr, nullptr, &after_fork_in_child) != 0)
        throw InternalFault("registering the fork handler of the exit gate failed");
    installed = true;
}

void restore_thread(PyThreadState* saved) {
    through_gate([saved] { PyEval_RestoreThread(saved); });
}

PyGILState_STATE ensure_gil() {
    return through_gate([] { return PyGILState_Ensure(); });
}

bool lost_lock_to_exit() noexcept {
    if (!g_host_exiting.load(std::memory_order_acquire) || tls_exit_thread) return false;
    GilCheck check = g_gil_check.load(std::memory_order_relaxed);
    return check && check() == 0;
}

void park_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

}  // namespace orvan::ffi
