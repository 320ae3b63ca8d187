// Entry point of the orvan_persist extension module (multi-phase init).
#include "ffi/py.hpp"

#include "ffi/engine.hpp"
#include "ffi/method.hpp"
#include "store/sqlite.hpp"
#include "crypto/openssl_context.hpp"

#include <cxxabi.h>

namespace orvan::ffi {
namespace {

// Appends `name` to the module's __all__ (created on first use), then sets
// the attribute.  Takes ownership of `value`.
void add(PyObject* module, const char* name, PyObject* value) {
    // value is taken into a Ref first, so it is owned and released on any later failure, and a
    // null value throws at once.
    Ref v = Ref::check(value);
    // A missing __all__ raises AttributeError, which is cleared and answered with a new empty
    // list. Any other lookup error propagates.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrSet{};
    }
    if (!PyList_Check(all.get())) raise(PyExc_TypeError, "__all__ must be a list");
    Ref key = Ref::check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), key.get()) < 0) throw PyErrSet{};
    if (PyObject_SetAttrString(module, name, v.get()) < 0) throw PyErrSet{};
}

// add takes ownership of its value, so borrowed objects such as the Engine type and the exception
// classes get an extra reference first.
PyObject* new_ref(PyObject* borrowed) {
    Py_INCREF(borrowed);
    return borrowed;
}

// Runs with the interpreter lock already held. It counts itself in tls_gil_level, records the
// thread state and drains releases deferred on this thread before setting any attribute.
int module_exec(PyObject* module) {
    ++tls_gil_level;
    note_lock_held(PyThreadState_Get());
    drain_deferred_releases();
    int rc = 0;
    try {
        if (!PyModule_Check(module)) raise(PyExc_TypeError, "module_exec expects a module");
        install_exit_hook();
        store::hold_sqlite_locks_across_forks();
        crypto::hold_openssl_work_across_forks();
        add(module, "Engine", new_ref(reinterpret_cast<PyObject*>(engine_type())));
        add(module, "__version__", check(PyUnicode_FromString("1.5.9")));
        Ref versions = Ref::check(Py_BuildValue("[sss]", "2.7.0", "2.7.9", "2.7.legacy"));
        add(module, "SUPPORTED_SCHEMA_VERSIONS", versions.release());
        for (const char* name : {"ZiveQueryError", "PersistError", "NotFound", "Conflict", "Transient", "Permanent"})
            add(module, name, new_ref(module_exception(name)));
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        rc = -1;
    }
    --tls_gil_level;
    return rc;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// An m_size of 0 means no per-module state; the exec slot alone fills the module.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "orvan_persist",
    "Python entry point of the orvan persistence engine.\n"
    "Everything is reached through the Engine class.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvan::ffi

// Multi-phase init: PyModuleDef_Init only returns the definition, and the interpreter then runs
// module_exec through the Py_mod_exec slot.
PyMODINIT_FUNC PyInit_orvan_persist(void) { return PyModuleDef_Init(&orvan::ffi::g_module); }
