#include "crypto/openssl_context.hpp"

#include "core/per_process.hpp"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace orvan::crypto {

namespace {

// The count of threads inside the engine's OpenSSL work, and whether a fork
// is waiting for it to end. A fork sets `forking` and then waits for the
// count to reach zero; new work sees `forking` and waits until the fork is
// done, so that steady work cannot hold a fork off. Both waits last no
// longer than one call into OpenSSL, or one fork. Work nested on one thread
// counts once (its inner part must not wait for a fork that waits for the
// outer part). Only atomics: nothing here can be left held in a child, which
// starts with no work and no fork.
struct WorkGate {
    std::atomic<int> active{0};
    std::atomic<bool> forking{false};

    // Taken by the forking thread before the fork; free again after it.
    void lock() {
        forking.store(true);
        for (int spins = 0; active.load() != 0; ++spins) pause(spins);
    }
    void unlock() { forking.store(false); }

    void enter() {
        for (int spins = 0;; ++spins) {
            active.fetch_add(1);
            if (!forking.load()) return;
            active.fetch_sub(1);
            while (forking.load()) pause(spins++);
        }
    }
    void leave() { active.fetch_sub(1); }

    static void pause(int spins) {
        if (spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
};

WorkGate& work_gate() {
    static WorkGate& gate = *new WorkGate();
    return gate;
}

thread_local int t_work_depth = 0;

void reset_in_child() {
    WorkGate& g = work_gate();
    g.active.store(0);
    g.forking.store(false);
}

OSSL_LIB_CTX* make_context() {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "default") == nullptr) {
        std::fprintf(stderr, "orvan-crypto: cannot make an OpenSSL library context\n");
        std::abort();
    }
    work_gate();
    lock_across_forks<&work_gate>();
    quiesce_around_forks(nullptr, nullptr, &reset_in_child);
    return ctx;
}

}  // namespace

OSSL_LIB_CTX* engine_libctx() {
    static OSSL_LIB_CTX* const ctx = make_context();
    return ctx;
}

void hold_openssl_work_across_forks() { (void)engine_libctx(); }

OpensslWork::OpensslWork() {
    if (t_work_depth++ == 0) work_gate().enter();
}

OpensslWork::~OpensslWork() {
    if (--t_work_depth == 0) work_gate().leave();
}

}  // namespace orvan::crypto
