#include "crypto/openssl_context.hpp"

#include "core/fork_gate.hpp"
#include "core/per_process.hpp"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <cstdio>
#include <cstdlib>

namespace orvan::crypto {

namespace {

// The gate behind OpensslWork. Trivially destructible: it outlives every
// thread.
constinit ForkGate g_work_gate;

thread_local int t_work_depth = 0;

void close_before_fork() { g_work_gate.close(t_work_depth); }
void open_in_parent() { g_work_gate.open(); }
void reset_in_child() { g_work_gate.reset_in_child(t_work_depth); }

OSSL_LIB_CTX* make_context() {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "default") == nullptr) {
        std::fprintf(stderr, "orvan-crypto: cannot make an OpenSSL library context\n");
        std::abort();
    }
    // A quiescer, after the SQLite gate's (added when the module loaded):
    // SQLite work may call into OpenSSL, so OpenSSL work must still start
    // while a fork waits for SQLite work to end.
    quiesce_around_forks(&close_before_fork, &open_in_parent, &reset_in_child);
    return ctx;
}

}  // namespace

OSSL_LIB_CTX* engine_libctx() {
    static OSSL_LIB_CTX* const ctx = make_context();
    return ctx;
}

void hold_openssl_work_across_forks() { (void)engine_libctx(); }

OpensslWork::OpensslWork() { g_work_gate.enter(t_work_depth); }

OpensslWork::~OpensslWork() { g_work_gate.leave(t_work_depth); }

}  // namespace orvan::crypto
