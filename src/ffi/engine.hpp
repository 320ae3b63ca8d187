// The Python object behind an `Engine` instance, and the borrow every method
// takes on it.
#pragma once

#include "ffi/py.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvan {

// The engine record: backend handle, task pool, scrubber, deployment signer,
// deployment key id, local signer and the SQLite audit handle.  Placeholder
// until engine construction lands; the constructor fills it and the
// deallocation deletes it.
struct Engine {
    virtual ~Engine() = default;
};

}  // namespace orvan

namespace orvan::ffi {

// Instance layout: the host header, the engine record, and the shared-borrow
// counter (0 free, n > 0 calls in progress, -1 an exclusive borrow, which
// nothing takes).
struct EngineObject {
    PyObject_HEAD
    orvan::Engine* engine;
    std::atomic<intptr_t> borrow;
};

// The `Engine` class object (a borrowed reference), created on first use.
// Throws PyErrSet when the interpreter refuses to create it.
PyTypeObject* engine_type();

// A shared borrow of an engine, released on destruction.
class EngineRef {
public:
    EngineRef() = default;
    explicit EngineRef(EngineObject* obj) : obj_(obj) {}
    EngineRef(EngineRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    EngineRef& operator=(EngineRef&&) = delete;
    EngineRef(const EngineRef&) = delete;
    ~EngineRef() {
        if (obj_) obj_->borrow.fetch_sub(1, std::memory_order_acq_rel);
    }

    EngineObject* object() const noexcept { return obj_; }
    // The record; InternalFault when the instance holds none.
    orvan::Engine& engine() const;

private:
    EngineObject* obj_ = nullptr;
};

// Checks that `self` is an Engine and takes a shared borrow.  TypeError
// "'{type}' object is not an instance of 'Engine'" for another object,
// RuntimeError "Already mutably borrowed" for an exclusively borrowed one
// (both set, then PyErrSet thrown).
EngineRef extract_engine_ref(PyObject* self);

// Arguments of Engine.__new__ after binding and conversion.
struct EngineArgs {
    std::string dsn;
    std::string signing_key_id;
    PyObject* scrubber = nullptr;  // borrowed; nullptr when None or omitted
    std::optional<std::string> local_key_id;
    std::optional<std::string> local_key_path;
    std::optional<std::string> local_pqc_key_id;
    std::optional<std::string> local_pqc_key_path;
    bool pqc_sweep_on_init = true;
};

// Engine construction: opens the engine described by `args`, or throws
// (PyErrSet with the error set, a DomainError, or another exception which
// becomes an internal fault).  Runs with the interpreter lock held; use
// run_blocking() for the windows that release it.
using EngineFactory = std::unique_ptr<orvan::Engine> (*)(const EngineArgs& args);

// Installs the factory from a static initialiser in the construction code:
//   static orvan::ffi::EngineFactoryRegistration reg(&open_engine);
struct EngineFactoryRegistration {
    explicit EngineFactoryRegistration(EngineFactory factory);
};
EngineFactory engine_factory() noexcept;

}  // namespace orvan::ffi
