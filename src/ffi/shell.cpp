// The Engine class: method registration from the table, the per-method
// trampolines, the borrow, the blocking window, construction and release.
#include "ffi/py.hpp"

#include "core/never_destroyed.hpp"
#include "ffi/engine.hpp"
#include "ffi/method.hpp"
#include "scrub/scrubber.hpp"
#include "store/pg.hpp"
#include "store/sqlite.hpp"

#include <cxxabi.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvan::ffi {

// ---------------------------------------------------------------------------
// Body and docstring registry (filled by static initialisers)
// ---------------------------------------------------------------------------

namespace {

struct Registry {
    std::map<std::string, MethodBody> bodies;
    std::map<std::string, const char*> docs;
    std::vector<std::string> problems;  // duplicate registrations
    EngineFactory factory = nullptr;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

MethodBodyRegistration::MethodBodyRegistration(const char* name, MethodBody body) noexcept {
    try {
        auto [it, inserted] = registry().bodies.emplace(name, body);
        if (!inserted) registry().problems.push_back(std::string("two bodies for Engine.") + name);
    } catch (...) {
    }
}

MethodDocRegistration::MethodDocRegistration(const char* name, const char* prose) noexcept {
    try {
        auto [it, inserted] = registry().docs.emplace(name, prose);
        if (!inserted) registry().problems.push_back(std::string("two docstrings for Engine.") + name);
    } catch (...) {
    }
}

EngineFactoryRegistration::EngineFactoryRegistration(EngineFactory factory) {
    if (registry().factory) registry().problems.push_back("two engine constructors");
    registry().factory = factory;
}

EngineFactory engine_factory() noexcept { return registry().factory; }

// ---------------------------------------------------------------------------
// Entry guard: the frame around every entry point
// ---------------------------------------------------------------------------

namespace {

// While an entry point holds the interpreter lock, the thread runs the
// host's code or works for it (see core/host_time.hpp): converting the
// arguments runs their __index__, __str__, a metaclass's checks, and a
// release runs a finalizer. A blocking window pauses that run.
struct EntryGuard {
    EntryGuard() : outer_run(host_time::begin()) {
        ++tls_gil_level;
        note_lock_held(PyThreadState_Get());
        drain_deferred_releases();
    }
    ~EntryGuard() {
        host_time::end(outer_run);
        --tls_gil_level;
    }
    const host_time::Outer outer_run;
};

// The end of an entry point: a host interrupt kept by its operation is
// raised, and what its frames queued is released here, outside any
// destructor, before the host regains control.
PyObject* leave_entry(PyObject* result) {
    result = settle_host_interrupt(result);
    try {
        drain_deferred_releases();
    } catch (const abi::__forced_unwind&) {
        Py_XDECREF(result);
        throw;
    }
    return result;
}

// Whether a host str holds U+0000 or the JSON escape "\u0000".
bool suspect_text(PyObject* o) {
    if (!PyUnicode_Check(o)) return false;
    const Py_ssize_t n = PyUnicode_GetLength(o);
    if (n < 0) {
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_FindChar(o, 0, 0, n, 1) >= 0) return true;
    static PyObject* escape = PyUnicode_InternFromString("\\u0000");
    if (!escape) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t at = PyUnicode_Find(o, escape, 0, n, 1);
    if (at == -2) PyErr_Clear();
    return at >= 0;
}

// Names of the bound arguments (str, or a list of str) whose text the
// PostgreSQL binder would refuse; it names them in its error.
std::vector<std::string> suspect_arguments(const Signature& sig, const Args& args) {
    std::vector<std::string> out;
    for (const Param& p : sig.params) {
        PyObject* o = args.object(p.name);
        bool suspect = suspect_text(o);
        if (!suspect && PyList_Check(o)) {
            const Py_ssize_t n = PyList_Size(o);
            for (Py_ssize_t i = 0; i < n && !suspect; ++i) {
                PyObject* item = PyList_GetItem(o, i);  // borrowed
                if (!item) {
                    PyErr_Clear();
                    break;
                }
                suspect = suspect_text(item);
            }
        }
        if (suspect) out.push_back(p.name);
    }
    return out;
}

// Resolved per-method data, built with the class.
struct MethodInfo {
    Signature sig;
    MethodBody body = nullptr;
    std::string doc;
};

NeverDestroyed<std::vector<MethodInfo>> g_methods;  // built with the class

}  // namespace

// ---------------------------------------------------------------------------
// Borrow
// ---------------------------------------------------------------------------

orvan::Engine& EngineRef::engine() const {
    if (!obj_ || !obj_->engine) throw InternalFault("Engine instance holds no engine record");
    return *obj_->engine;
}

EngineRef extract_engine_ref(PyObject* self) {
    PyTypeObject* type = engine_type();
    if (!self || !PyObject_TypeCheck(self, type)) {
        std::string msg = (self == Py_None || !self) ? "'None' is not an instance of 'Engine'"
                                                     : "'" + type_qualname(self) + "' object is not an instance of 'Engine'";
        raise(PyExc_TypeError, msg);
    }
    auto* obj = reinterpret_cast<EngineObject*>(self);
    intptr_t current = obj->borrow.load(std::memory_order_acquire);
    for (;;) {
        if (current == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
        if (obj->borrow.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
            break;
    }
    return EngineRef(obj);
}

// ---------------------------------------------------------------------------
// Blocking window and Call
// ---------------------------------------------------------------------------

void refuse_call_inside_another() {
    if (tls_runtime_worker) throw InternalFault("blocking engine call on an engine pool worker thread");
    if (tls_blocking_depth > 0) raise(module_exception("Transient"), kCallInsideAnotherText);
}

BlockingWindow::BlockingWindow() {
    refuse_call_inside_another();
    ++tls_blocking_depth;
    // Taken off and later given back by count, never restored from a saved
    // value: host code the operation runs may switch to a greenlet whose
    // entry points outlive this window, and their counts stay theirs.
    released_levels_ = tls_gil_level;
    tls_gil_level -= released_levels_;
    // The engine's own work and waits are not the host's time.
    host_run_paused_ = host_time::pause();
    saved_ = PyEval_SaveThread();
    // Only the process's exit functions close this gate, and they run after
    // finalization, when no thread holds the lock to get here.
    if (!enter_engine_work()) park_thread();
}

void BlockingWindow::close() {
    closed_ = true;
    leave_engine_work();
    restore_thread(saved_);  // parks the thread for good once finalization has begun
    if (host_run_paused_) host_time::resume();
    tls_gil_level += released_levels_;
    --tls_blocking_depth;
    drain_deferred_releases();
}

BlockingWindow::~BlockingWindow() {
    if (closed_) return;
    // Only a forced unwind out of the operation gets here, and only once
    // finalization has begun: this parks.
    leave_engine_work();
    restore_thread(saved_);
    if (host_run_paused_) host_time::resume();
    tls_gil_level += released_levels_;
    --tls_blocking_depth;
}

const Args& Call::args() const {
    if (!args_) throw InternalFault(std::string("Engine.") + name() + " takes no arguments");
    return *args_;
}

// ---------------------------------------------------------------------------
// Trampolines
// ---------------------------------------------------------------------------

namespace {

PyObject* not_implemented(std::size_t index) {
    std::string msg = std::string("Engine.") + kMethodTable[index].name + " is not implemented yet";
    PyErr_SetString(PyExc_NotImplementedError, msg.c_str());
    return nullptr;
}

PyObject* finish(PyObject* result) {
    if (!result && !PyErr_Occurred()) {
        try {
            throw InternalFault("method body returned no result and set no error");
        } catch (...) {
            set_error_from_current_exception();
        }
    }
    return result;
}

PyObject* invoke_fast(std::size_t index, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    EntryGuard guard;
    // The call's waits for an SQLite store end one bound after this moment.
    store::SqliteCallWaits waits;
    try {
        const MethodInfo& m = (*g_methods)[index];
        Args bound = Args::bind(m.sig, args, nargs, kwnames);
        EngineRef ref = extract_engine_ref(self);
        if (!m.body) return not_implemented(index);
        // Only PostgreSQL refuses such text; the names serve its binder's message.
        store::PgSuspectArguments suspects(ref.engine().is_postgres() ? suspect_arguments(m.sig, bound)
                                                                      : std::vector<std::string>{});
        Call call(index, self, ref, &bound);
        PyObject* result = finish(m.body(call));
        return leave_entry(result);
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread at its exit: let it
    } catch (...) {
        set_error_from_current_exception();
        return leave_entry(nullptr);
    }
}

PyObject* invoke_noargs(std::size_t index, PyObject* self) {
    EntryGuard guard;
    store::SqliteCallWaits waits;
    try {
        const MethodInfo& m = (*g_methods)[index];
        EngineRef ref = extract_engine_ref(self);
        if (!m.body) return not_implemented(index);
        Call call(index, self, ref, nullptr);
        PyObject* result = finish(m.body(call));
        return leave_entry(result);
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread at its exit: let it
    } catch (...) {
        set_error_from_current_exception();
        return leave_entry(nullptr);
    }
}

template <std::size_t I>
PyObject* trampoline_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return invoke_fast(I, self, args, nargs, kwnames);
}

template <std::size_t I>
PyObject* trampoline_noargs(PyObject* self, PyObject* /*unused*/) {
    return invoke_noargs(I, self);
}

constexpr std::size_t kTableSize = 157;

template <std::size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)> fast_table(std::index_sequence<I...>) {
    return {&trampoline_fast<I>...};
}
template <std::size_t... I>
constexpr std::array<PyCFunction, sizeof...(I)> noargs_table(std::index_sequence<I...>) {
    return {&trampoline_noargs<I>...};
}

const auto kFastTrampolines = fast_table(std::make_index_sequence<kTableSize>{});
const auto kNoArgsTrampolines = noargs_table(std::make_index_sequence<kTableSize>{});

// ---------------------------------------------------------------------------
// Constructor and deallocation
// ---------------------------------------------------------------------------

constexpr const char* kConstructorParams =
    "dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
    "local_pqc_key_id=None, local_pqc_key_path=None, pqc_sweep_on_init=True";

constexpr const char* kClassDoc =
    "Engine(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
    "local_pqc_key_id=None, local_pqc_key_path=None, pqc_sweep_on_init=True)\n--\n\n"
    "The persistence engine over one store (PostgreSQL or SQLite).\n\n"
    "Open one instance per combination of connection string and scrubber: it holds\n"
    "the store's connections and the engine's worker threads. Every method is\n"
    "synchronous for the caller; while a call waits on the store it releases the\n"
    "interpreter lock so that other threads keep running.";

const Signature& constructor_signature() {
    static const Signature sig = Signature::parse("Engine.__new__()", kConstructorParams);
    return sig;
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    EntryGuard guard;
    try {
        Args a = Args::bind_tuple(constructor_signature(), args, kwargs);
        EngineArgs ea;
        ea.dsn = a.text("dsn");
        ea.signing_key_id = a.text("signing_key_id");
        ea.scrubber = a.is_none("scrubber") ? nullptr : a.object("scrubber");
        ea.local_key_id = a.opt_text("local_key_id");
        ea.local_key_path = a.opt_text("local_key_path");
        ea.local_pqc_key_id = a.opt_text("local_pqc_key_id");
        ea.local_pqc_key_path = a.opt_text("local_pqc_key_path");
        ea.pqc_sweep_on_init = a.boolean("pqc_sweep_on_init");

        EngineFactory factory = engine_factory();
        if (!factory) {
            PyErr_SetString(PyExc_NotImplementedError, "Engine construction is not implemented yet");
            return nullptr;
        }
        std::unique_ptr<orvan::Engine> record = factory(ea);
        if (!record) throw InternalFault("engine constructor returned no engine");
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
        if (!self) {
            record->release();  // here, not in its destructor (see Engine::release)
            return leave_entry(nullptr);
        }
        auto* obj = reinterpret_cast<EngineObject*>(self);
        obj->engine = record.release();
        new (&obj->borrow) std::atomic<intptr_t>(0);
        return leave_entry(self);
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread at its exit: let it
    } catch (...) {
        set_error_from_current_exception();
        return leave_entry(nullptr);
    }
}

void engine_dealloc(PyObject* self) {
    // Out of the collector's sight before the teardown, which lets the lock
    // go while the engine's threads stop.
    PyObject_GC_UnTrack(self);
    EntryGuard guard;
    auto* obj = reinterpret_cast<EngineObject*>(self);
    try {
        if (obj->engine) obj->engine->release();
        delete std::exchange(obj->engine, nullptr);
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread at its exit: let it
    } catch (...) {
        set_error_from_current_exception();
        PyErr_WriteUnraisable(self);
    }
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    if (free_fn) free_fn(self);
    else PyObject_GC_Del(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
    // The scrubber's host object, queued by its destructor: its finalizer
    // runs here, with nothing of the engine left to unwind through.
    drain_deferred_releases();
}

// The cycle collector: an engine holds host objects only through its
// scrubber (the object given as `scrubber`, often a bound method of the
// engine's owner, which makes a cycle).  Runs with the lock held, never
// while the engine is torn down (dealloc untracks first).
int engine_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    auto* obj = reinterpret_cast<EngineObject*>(self);
    if (obj->engine) {
        if (auto* held = dynamic_cast<const HostObjectHolder*>(obj->engine->scrubber.get())) {
            if (int rc = held->visit_host_objects(visit, arg)) return rc;
        }
    }
    return 0;
}

// Breaks a cycle: the scrubber lets go of its host object and refuses every
// later batch (an engine that outlives this, through a finaliser that keeps
// its owner, stores nothing unscrubbed).
int engine_clear(PyObject* self) {
    auto* obj = reinterpret_cast<EngineObject*>(self);
    if (obj->engine) {
        if (auto* held = dynamic_cast<const HostObjectHolder*>(obj->engine->scrubber.get()))
            held->clear_host_objects();
    }
    return 0;
}

PyTypeObject* g_engine_type = nullptr;  // once-cell

std::string signature_line(const MethodEntry& e) {
    std::string line = std::string(e.name) + "($self";
    if (e.params && *e.params) line += std::string(", ") + e.params;
    line += ")";
    return line;
}

PyTypeObject* create_engine_type() {
    Registry& reg = registry();
    if (!reg.problems.empty()) throw InternalFault("creating the Engine class failed: " + reg.problems.front());
    if (kMethodCount != kTableSize) throw InternalFault("creating the Engine class failed: method table size");

    std::vector<MethodInfo>& methods = *g_methods;
    methods = std::vector<MethodInfo>(kTableSize);
    std::map<std::string, std::size_t> by_name;
    for (std::size_t i = 0; i < kTableSize; ++i) {
        const MethodEntry& e = kMethodTable[i];
        MethodInfo& m = methods[i];
        m.sig = Signature::parse(std::string("Engine.") + e.name + "()", e.params ? e.params : "");
        auto doc = reg.docs.find(e.name);
        m.doc = signature_line(e) + "\n--\n\n" + (doc != reg.docs.end() ? doc->second : e.prose);
        by_name[e.name] = i;
    }
    for (const auto& [name, body] : reg.bodies) {
        auto it = by_name.find(name);
        if (it == by_name.end()) throw InternalFault("creating the Engine class failed: no method named " + name);
        methods[it->second].body = body;
    }
    for (const auto& [name, prose] : reg.docs) {
        if (!by_name.count(name)) throw InternalFault("creating the Engine class failed: no method named " + name);
    }

    // Method definitions and the type spec must outlive the class.
    static PyMethodDef defs[kTableSize + 1];
    for (std::size_t i = 0; i < kTableSize; ++i) {
        const MethodEntry& e = kMethodTable[i];
        if (e.form == Form::SelfOnly) {
            defs[i] = {e.name, kNoArgsTrampolines[i], METH_NOARGS, methods[i].doc.c_str()};
        } else {
            defs[i] = {e.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kFastTrampolines[i])),
                       METH_FASTCALL | METH_KEYWORDS, methods[i].doc.c_str()};
        }
    }
    defs[kTableSize] = {nullptr, nullptr, 0, nullptr};

    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&engine_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&engine_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&engine_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&engine_clear)},
        {Py_tp_methods, nullptr},
        {0, nullptr},
    };
    slots[5].pfunc = defs;
    static PyType_Spec spec = {
        "orvan_persist.Engine",
        static_cast<int>(sizeof(EngineObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        slots,
    };
    PyObject* type = PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!type) throw PyErrSet{};
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PyTypeObject* engine_type() {
    if (!g_engine_type) {
        // Parameter defaults are created here too, so this runs under the lock.
        constructor_signature();
        g_engine_type = create_engine_type();
    }
    return g_engine_type;
}

}  // namespace orvan::ffi
