#include "crypto/openssl_context.hpp"

#include "core/fork_gate.hpp"
#include "core/per_process.hpp"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace orvan::crypto {

namespace {

// The gate behind OpensslWork. Trivially destructible: it outlives every
// thread.
constinit ForkGate g_work_gate;

thread_local int t_work_depth = 0;

// Set in a forked child: its random generators are reseeded by the first
// OpensslWork there.
std::atomic<bool> g_reseed_owed{false};

void close_before_fork() { g_work_gate.close(t_work_depth); }
void open_in_parent() { g_work_gate.open(); }
void reset_in_child() {
    g_work_gate.reset_in_child(t_work_depth);
    g_reseed_owed.store(true, std::memory_order_relaxed);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "orvan-crypto: %s\n", what);
    std::abort();
}

struct PrivateCopy {
    OSSL_LIB_CTX* context;
};

PrivateCopy start() {
    // First of all: a fork from now on waits for the work below. A
    // quiescer, after the SQLite gate's (added when the module loaded):
    // SQLite work may call into OpenSSL, so OpenSSL work must still start
    // while a fork waits for SQLite work to end.
    quiesce_around_forks(&close_before_fork, &open_in_parent, &reset_in_child);
    g_work_gate.enter(t_work_depth);
    // The first initialisation decides for all later ones (libpq asks for
    // the configuration file too): none is read, and no exit-time clean-up
    // is registered.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
        fail("cannot initialise OpenSSL");
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "default") == nullptr) fail("cannot make an OpenSSL library context");
    g_work_gate.leave(t_work_depth);
    return PrivateCopy{ctx};
}

// Never destroyed: engine threads may use the copy until the process ends.
const PrivateCopy& private_copy() {
    static const PrivateCopy copy = start();
    return copy;
}

// Both the default context (libpq's) and the engine's draw from a primary
// generator of their own; reseeded, they pass fresh entropy on to every
// generator drawn from them.
void reseed_after_fork() {
    for (OSSL_LIB_CTX* ctx : {static_cast<OSSL_LIB_CTX*>(nullptr), private_copy().context}) {
        EVP_RAND_CTX* primary = RAND_get0_primary(ctx);
        if (primary == nullptr || EVP_RAND_reseed(primary, 0, nullptr, 0, nullptr, 0) != 1)
            fail("cannot reseed OpenSSL's random generator after a fork");
    }
}

// A thread's state in the copy (its error queue, its random generators) is
// freed by the copy's own thread-exit handler, which takes a lock of the
// copy's: it runs here instead, inside OpensslWork, when the thread's
// thread_local objects are destroyed, before the copy's handler would.
struct ThreadStop {
    ~ThreadStop() {
        OpensslWork work;
        OPENSSL_thread_stop();
    }
};

thread_local bool t_stop_armed = false;

void arm_thread_stop() {
    t_stop_armed = true;
    thread_local ThreadStop stop;
    (void)stop;
}

}  // namespace

OSSL_LIB_CTX* engine_libctx() { return private_copy().context; }

void hold_openssl_work_across_forks() { (void)private_copy(); }

OpensslWork::OpensslWork() {
    (void)private_copy();
    if (!t_stop_armed) arm_thread_stop();
    g_work_gate.enter(t_work_depth);
    if (g_reseed_owed.load(std::memory_order_relaxed) && g_reseed_owed.exchange(false)) reseed_after_fork();
}

OpensslWork::~OpensslWork() { g_work_gate.leave(t_work_depth); }

OpensslPause::OpensslPause() : held_(g_work_gate.pause(t_work_depth)) {}

OpensslPause::~OpensslPause() { g_work_gate.resume(t_work_depth, held_); }

}  // namespace orvan::crypto
