// The engine's OpenSSL, and the fork's wait for the work done with it.
//
// The engine links a copy of OpenSSL of its own (and libpq over it), with
// its symbols hidden: the host's OpenSSL (its hash and TLS modules, the
// `cryptography` package) is another library, whose locks, tables and
// exit-time clean-up the engine never shares. The copy is initialised by
// its first use here, without the system's configuration file and without
// an exit-time clean-up, so engine threads still at work when the process
// exits never meet freed state.
//
// Only engine threads run that copy, always inside OpensslWork, and a fork
// waits until no thread is inside: a child finds every lock of the copy
// free, and its first signature, verification or TLS connect works. The
// copy's own fork handling is a process id compared inside its random
// generators; a child's first OpensslWork also reseeds them, since a
// process may be given the id of a dead ancestor whose state it holds.
#pragma once

#include <openssl/types.h>

namespace orvan::crypto {

// The engine's library context, with the default provider loaded. Made on
// first use (or by hold_openssl_work_across_forks) and never freed: engine
// threads may use it until the process ends.
OSSL_LIB_CTX* engine_libctx();

// Initialises the copy and has every later fork wait for OpensslWork.
// Called once the module is loaded, before any engine thread runs; the first
// OpensslWork does it as well.
void hold_openssl_work_across_forks();

// Held around every call into the engine's OpenSSL, libpq's included: a
// fork waits until no thread holds one, and holds new ones off until it is
// done. Nests on one thread. A holder runs only OpenSSL (or libpq) code and
// waits for nothing else, except inside OpensslPause. A thread that held one
// frees its own state in the copy when it ends, also inside one.
class OpensslWork {
public:
    OpensslWork();
    ~OpensslWork();
    OpensslWork(const OpensslWork&) = delete;
    OpensslWork& operator=(const OpensslWork&) = delete;
};

// Inside OpensslWork, while the thread waits for something that may take
// long and holds none of the copy's state (libpq waiting for the server):
// lets the thread's hold go, so that a fork need not wait; takes it again
// (waiting for a fork under way) when destroyed. Does nothing outside
// OpensslWork.
class OpensslPause {
public:
    OpensslPause();
    ~OpensslPause();
    OpensslPause(const OpensslPause&) = delete;
    OpensslPause& operator=(const OpensslPause&) = delete;

private:
    int held_;
};

}  // namespace orvan::crypto
