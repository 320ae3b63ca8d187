// The engine's own OpenSSL library context, and the fork's wait for the
// engine's OpenSSL work.
//
// The host runs OpenSSL beside the engine in the same process (its hash and
// TLS modules load the same library). A lock of the library's default
// context that a host thread held at a fork stays held in the child for
// ever, and the child's first algorithm fetch would wait on it. The engine
// therefore fetches every algorithm from a context of its own, which host
// threads never touch; a fork waits until no engine thread is inside
// OpenSSL, so that the child finds that context's locks free as well.
#pragma once

#include <openssl/types.h>

namespace orvan::crypto {

// The engine's context, with the default provider loaded. Made on first use
// (or by hold_openssl_work_across_forks) and never freed: engine threads
// may use it until the process ends.
OSSL_LIB_CTX* engine_libctx();

// Makes the engine's context and has every later fork wait for the engine's
// OpenSSL work (see OpensslWork). Called once the module is loaded, before
// any engine thread runs; the first use of the context does it as well.
void hold_openssl_work_across_forks();

// Held around every call into OpenSSL the engine makes: a fork waits until
// no thread holds one, and holds them off until it is done. Nests on one
// thread. A holder only runs OpenSSL code: it waits for nothing else.
class OpensslWork {
public:
    OpensslWork();
    ~OpensslWork();
    OpensslWork(const OpensslWork&) = delete;
    OpensslWork& operator=(const OpensslWork&) = delete;
};

}  // namespace orvan::crypto
