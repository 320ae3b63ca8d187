// The engine record itself: its release order and the host-scrubber hook.
// Kept apart from construction so the binding layer can be tested with
// engines of its own.
#include "ffi/py.hpp"

#include "ffi/engine.hpp"
#include "ffi/method.hpp"

#include "core/events.hpp"
#include "federation/directory.hpp"
#include "scrub/scrubber.hpp"
#include "store/open_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvan {

// ---------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------

// A record not released before (a constructor that failed part way) is
// released here without letting the interpreter lock go: taking it back may
// end the thread with a forced unwind, which must not meet a destructor.
// The pool's work never takes the lock, so waiting for it while holding the
// lock cannot deadlock; host references the work drops are queued.
Engine::~Engine() {
    release_members();
    if (runtime) {
        runtime->shutdown();
        runtime.reset();
    }
}

void Engine::release_members() noexcept {
    backend = std::shared_ptr<store::PgStore>();
    scrubber.reset();
    signer.reset();
    signing_key_id.clear();
    local_signer.reset();
    sqlite_audit.reset();
}

void Engine::release() {
    release_members();
    if (runtime) {
        // Queued background work is dropped; running work (a sweep, which
        // stops early, or a signature fill) is waited for, up to the bound
        // of stop waits: past it, the work finishes on its own thread with
        // its own references to the stores, and the release (or the host's
        // exit) goes on.  The wait happens without the interpreter lock so
        // that other host threads keep running.
        if (ffi::tls_gil_level > 0) {
            // While the lock is let go, host references dropped on this
            // thread (by discarded work) must be queued, not released.
            const int level = ffi::tls_gil_level;
            ffi::tls_gil_level = 0;
            PyThreadState* saved = PyEval_SaveThread();
            runtime->shutdown();
            ffi::restore_thread(saved);  // parks the thread for good once finalization has begun
            ffi::tls_gil_level = level;
        } else {
            runtime->shutdown();
        }
        runtime.reset();
    }
}

std::shared_ptr<store::PgStore> Engine::pg() const {
    if (auto* p = std::get_if<std::shared_ptr<store::PgStore>>(&backend)) return *p;
    return nullptr;
}

std::shared_ptr<store::SqliteStore> Engine::sqlite() const {
    if (auto* p = std::get_if<std::shared_ptr<store::SqliteStore>>(&backend)) return *p;
    return nullptr;
}

std::shared_ptr<const keyring::PqcSigner> Engine::local_pqc_signer() const {
    return local_signer ? local_signer->pqc_signer() : nullptr;
}


namespace {

// Counted as engine work while it runs; dropped, not started, once the
// process runs its exit functions.
struct PoolTaskScope {
    const bool entered = ffi::enter_engine_work();
    PoolTaskScope() = default;
    PoolTaskScope(const PoolTaskScope&) = delete;
    PoolTaskScope& operator=(const PoolTaskScope&) = delete;
    ~PoolTaskScope() {
        if (entered) ffi::leave_engine_work();
    }
};

bool spawn_on(const std::shared_ptr<TaskPool>& pool, std::function<void()> work) {
    if (!pool) return false;
    return pool->spawn([work = std::move(work)] {
        PoolTaskScope counted;
        if (!counted.entered) return;
        ffi::RuntimeWorkerScope worker;
        work();
    });
}

}  // namespace

bool Engine::spawn(std::function<void()> work) const { return spawn_on(runtime, std::move(work)); }

std::function<bool(std::function<void()>)> Engine::spawner() const {
    std::weak_ptr<TaskPool> weak = runtime;
    return [weak](std::function<void()> work) { return spawn_on(weak.lock(), std::move(work)); };
}

}  // namespace orvan

namespace orvan::ffi {

// ---------------------------------------------------------------------------
// Host scrubber hook
// ---------------------------------------------------------------------------

namespace {

HostScrubberFactory& host_scrubber_slot() {
    static HostScrubberFactory factory = nullptr;
    return factory;
}

}  // namespace

HostScrubberFactoryRegistration::HostScrubberFactoryRegistration(HostScrubberFactory factory) noexcept {
    host_scrubber_slot() = factory;
}

HostScrubberFactory host_scrubber_factory() noexcept { return host_scrubber_slot(); }

}  // namespace orvan::ffi
