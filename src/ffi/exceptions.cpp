// The module's exception types and the raising of mapped failures.
#include "ffi/py.hpp"

#include "ffi/method.hpp"

#include "core/events.hpp"

#include <cxxabi.h>

#include <new>

namespace orvan::ffi {

namespace {

// Once-cells: created on first use with the interpreter lock held, never
// replaced, kept for the life of the process.
PyObject* g_persist_error = nullptr;
// The four cells below are filled through subclass(), so each of their types derives from
// PersistError; the ZiveQueryError cell is filled in module_exception and derives from Exception
// instead.
PyObject* g_transient = nullptr;
PyObject* g_not_found = nullptr;
PyObject* g_conflict = nullptr;
PyObject* g_permanent = nullptr;
PyObject* g_zive_query_error = nullptr;

PyObject* new_exception_type(const char* qualified, PyObject* base) {
    // No docstring, no class dictionary.
    PyObject* t = PyErr_NewExceptionWithDoc(qualified, nullptr, base, nullptr);
    // On failure the host error stays set and PyErrSet is thrown before any cell is assigned, so
    // the cell stays null and the next request tries the creation again.
    if (!t) throw PyErrSet{};
    return t;
}

PyObject* persist_error() {
    if (!g_persist_error) g_persist_error = new_exception_type("orvan_persist.PersistError", PyExc_Exception);
    return g_persist_error;
}

// The cell is taken by reference so that the first request fills the module-wide variable. The
// base is created first if needed, so asking for NotFound before PersistError still yields a
// NotFound whose base is PersistError.
PyObject* subclass(PyObject*& cell, const char* qualified) {
    if (!cell) {
        PyObject* base = persist_error();
        cell = new_exception_type(qualified, base);
    }
    return cell;
}

void emit_event(const MappingEvent& ev) {
    // The field vector is built only when warnings are enabled. "error" is always present; "kind"
    // and "detail" are added only when the event carries them.
    if (!events::enabled(events::Level::Warn)) return;
    std::vector<events::Field> fields;
    fields.emplace_back("error", ev.error);
    if (ev.kind) fields.emplace_back("kind", *ev.kind);
    if (ev.detail) fields.emplace_back("detail", *ev.detail);
    events::warn(kEventTarget, ev.message, std::move(fields));
}

// Not noexcept: creating the exception runs host code (the collector may
// run finalizers), which the host's exit can end with a forced unwind.
void set_internal_fault(const std::string& text) {
    // Failures while logging are swallowed so that the exception below is still set. Only a forced
    // unwind passes through, because swallowing it would stop the thread from ending.
    try {
        if (events::enabled(events::Level::Error)) {
            events::error(kEventTarget, "orvan-persist: internal fault caught in an Engine call",
                          {{"panic", text}});
        }
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    // A host interrupt pending here (host code the operation ran was
    // interrupted) is kept: the method raises it in place of the fault.
    clear_keeping_host_interrupt();
    try {
        // If building the fault already set a host error (PyErrSet), that error is left in place.
        // Any other failure falls back to SystemError, so some exception is set either way.
        set_planned_error(plan_internal_fault(text));
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const PyErrSet&) {
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "orvan_persist: failed to raise an internal fault");
    }
}

}  // namespace

// Names are matched by plain comparison. An unknown name throws InternalFault, with the name in
// its text.
PyObject* module_exception(std::string_view name) {
    if (name == "PersistError") return persist_error();
    if (name == "Transient") return subclass(g_transient, "orvan_persist.Transient");
    if (name == "NotFound") return subclass(g_not_found, "orvan_persist.NotFound");
    if (name == "Conflict") return subclass(g_conflict, "orvan_persist.Conflict");
    if (name == "Permanent") return subclass(g_permanent, "orvan_persist.Permanent");
    // ZiveQueryError's base is Exception, not PersistError, so `except PersistError` does not
    // catch it.
    if (name == "ZiveQueryError") {
        if (!g_zive_query_error)
            g_zive_query_error = new_exception_type("orvan_persist.ZiveQueryError", PyExc_Exception);
        return g_zive_query_error;
    }
    throw InternalFault("unknown exception type " + std::string(name));
}

PyObject* exception_class_object(ExcClass c) {
    switch (c) {
        case ExcClass::ValueError: return PyExc_ValueError;
        case ExcClass::RuntimeError: return PyExc_RuntimeError;
        case ExcClass::KeyError: return PyExc_KeyError;
        case ExcClass::Transient: return module_exception("Transient");
        case ExcClass::Conflict: return module_exception("Conflict");
        case ExcClass::NotFound: return module_exception("NotFound");
        case ExcClass::Permanent: return module_exception("Permanent");
        case ExcClass::ZiveQueryError: return module_exception("ZiveQueryError");
    }
    // This line is reached only for a value outside the enumerators, for example an integer cast
    // to ExcClass.
    return PyExc_RuntimeError;
}

// Events are emitted before the exception object is built, so they are logged even if building it
// fails.
void set_planned_error(const ExceptionPlan& plan) {
    for (const MappingEvent& ev : plan.events) emit_event(ev);
    PyObject* cls = exception_class_object(plan.exc);
    Ref first = Ref::check(to_py_message(plan.argument));
    // With a second argument the class is called with two positional texts. A plan with argument
    // "a" and second "b" yields Cls("a", "b"), whose args is a 2-tuple.
    if (plan.second) {
        Ref second = Ref::check(to_py_message(*plan.second));
        Ref args = Ref::check(PyTuple_Pack(2, first.get(), second.get()));
        Ref exc = Ref::check(PyObject_CallObject(cls, args.get()));
        PyErr_SetObject(cls, exc.get());
    } else {
        // An instance, so that a KeyError keeps its text argument as given.
        Ref exc = Ref::check(PyObject_CallFunctionObjArgs(cls, first.get(), nullptr));
        PyErr_SetObject(cls, exc.get());
    }
}

ExceptionPlan plan_for(MapStyle style, const DomainError& e) {
    switch (style) {
        case MapStyle::A: return plan_style_a(e);
        case MapStyle::B: return plan_style_b(e);
        case MapStyle::Display: return plan_display(e);
    }
    // This line is reached only for a style value outside the enumerators.
    return plan_default(e);
}

// A null pointer skips the rethrow and yields the opaque text. The EngineInvariantFault handler
// matches only if that type does not derive from std::exception, because the first handler would
// otherwise take it.
std::string panic_payload_text(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const EngineInvariantFault& f) {
        return f.what();
    } catch (...) {
    }
    return std::string(kOpaquePanicPayload);
}

// `throw;` rethrows the exception being handled so it can be sorted by type. Calling this function
// outside a catch block would terminate the program. PlannedError derives from std::exception, so
// it has its own handler and is matched before the catch-all.
void set_error_from_current_exception() {
    try {
        throw;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const PyErrSet&) {
        // A failed host call whose error indicator is empty would otherwise return with no
        // exception set, so it becomes an internal fault.
        if (!PyErr_Occurred()) set_internal_fault("error indicator missing after a failed host call");
    } catch (const PlannedError& e) {
        try {
            set_planned_error(e.plan());
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (const PyErrSet&) {
        } catch (...) {
            set_internal_fault("raising a mapped error failed");
        }
    } catch (const DomainError& e) {
        try {
            // A domain error that was not mapped through blocking(style, fn) is raised in the
            // default plan.
            set_planned_error(plan_default(e));
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (const PyErrSet&) {
        } catch (...) {
            set_internal_fault("raising a mapped error failed");
        }
    } catch (const std::bad_alloc&) {
        // No event is logged for running out of memory; only MemoryError is set.
        PyErr_NoMemory();
    } catch (...) {
        // This handler takes everything left, including a std::exception that none of the handlers
        // above matched, and InternalFault.
        set_internal_fault(panic_payload_text(std::current_exception()));
    }
}

}  // namespace orvan::ffi
