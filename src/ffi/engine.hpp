// The Python object behind an `Engine` instance, and the borrow every method
// takes on it.
#pragma once

#include "ffi/py.hpp"

#include "core/task_pool.hpp"
#include "keyring/keyring.hpp"
#include "signing/local_signer.hpp"
#include "store/backend.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvan::scrub {
class Scrubber;
}

namespace orvan {

// The SQLite store used by the trust-grant operations: the engine's own
// SQLite connection (shared, not reopened) and the slot holding the local
// signer that signs audit entries.
struct SqliteAuditHandle {
    explicit SqliteAuditHandle(std::shared_ptr<store::SqliteConnection> connection)
        : store(std::make_shared<store::SqliteStore>(std::move(connection))) {}

    std::shared_ptr<store::SqliteStore> store;
    store::LocalSignerSlot local_signer;
};

// The engine record held by every `Engine` instance.  Members in release
// order: the backend, the scrubber, the deployment signer, its key id, the
// local signer and the SQLite audit handle; the task pool goes last, after
// its queued work has been dropped and its running work has finished, or
// has been left to finish on its own at the bound of stop waits
// (core/stop_wait.hpp).
struct Engine {
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    virtual ~Engine();

    // Releases the members in the order above and stops the task pool; the
    // destructor does it for a record not released before (keeping the
    // interpreter lock).  Deallocation calls it first, outside any
    // destructor: it lets the interpreter lock go while the pool stops, and
    // taking the lock back may end the thread with a forced unwind once the
    // host finalizes.  Host references dropped here are queued, not
    // released: the caller drains them outside any destructor.
    void release();

    store::StoreBackend backend;
    // Worker threads for detached background work (start-up sweep,
    // post-write signature fills).
    std::shared_ptr<TaskPool> runtime;
    // NullScrubber, or the host-backed scrubber around the `scrubber` object.
    std::shared_ptr<const scrub::Scrubber> scrubber;
    std::shared_ptr<keyring::HardwareSigner> signer;
    std::string signing_key_id;
    // Present when local_key_id + local_key_path were given.
    std::shared_ptr<const LocalSigner> local_signer;
    // Present exactly when the backend is SQLite.
    std::shared_ptr<SqliteAuditHandle> sqlite_audit;

    // --- accessors for method bodies ---------------------------------------
    bool is_postgres() const noexcept { return store::is_postgres(backend); }
    bool is_sqlite() const noexcept { return store::is_sqlite(backend); }
    // The PostgreSQL / SQLite store; null when the backend is the other one.
    std::shared_ptr<store::PgStore> pg() const;
    std::shared_ptr<store::SqliteStore> sqlite() const;
    // The post-quantum signer of the local identity, or null.
    std::shared_ptr<const keyring::PqcSigner> local_pqc_signer() const;

    // Queues detached work on the engine's pool; the work runs on a thread
    // marked as a pool worker (it must not block on an engine call).
    // Returns false when the pool is shutting down (the work is dropped).
    bool spawn(std::function<void()> work) const;
    // The same as a function object (federation::Spawner has this shape);
    // it does not keep the pool alive.
    std::function<bool(std::function<void()>)> spawner() const;

private:
    void release_members() noexcept;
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

// A part of an engine that holds host objects (the host-backed scrubber).
// The engine's cycle-collector slots visit them through it and have it let
// them go; both run with the interpreter lock held.
class HostObjectHolder {
public:
    virtual int visit_host_objects(visitproc visit, void* arg) const = 0;
    virtual void clear_host_objects() const = 0;

protected:
    ~HostObjectHolder() = default;
};

// The scrubber built around a host object passed as `scrubber`.  The host
// scrubber code installs its maker from a static initialiser:
//   static orvan::ffi::HostScrubberFactoryRegistration reg(&make_host_scrubber);
// The maker runs with the interpreter lock held and takes its own reference
// to the object; the scrubber it makes is a HostObjectHolder for it.
using HostScrubberFactory = std::shared_ptr<const scrub::Scrubber> (*)(PyObject* host_object);
struct HostScrubberFactoryRegistration {
    explicit HostScrubberFactoryRegistration(HostScrubberFactory factory) noexcept;
};
HostScrubberFactory host_scrubber_factory() noexcept;

}  // namespace orvan::ffi
