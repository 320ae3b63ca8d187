#include "store/sqlite_fork.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>

#include "core/per_process.hpp"
#include "store/sqlite_row.hpp"

namespace orvan::store {

using sqlite_detail::g_work_gate;
using sqlite_detail::t_work_depth;

namespace {

// SQLite's static mutexes: the process-wide locks that every connection of
// the process may take, whoever opened it (the unix file layer's list of
// open files, taken by every open and close; the allocator's; the random
// generator's; the list of open databases; the page caches'). A host thread
// inside SQLite on a file of its own may hold one at a fork, and a forked
// child would then wait for ever on its first open. So every fork takes them
// all (see lock_across_forks), and they are free in the child.
//
// They are taken from the outermost to the innermost, as SQLite itself nests
// them (a thread inside SQLite holding one takes only those after it), so
// the fork merely waits for the holder to leave: the open lock (held around
// a file's open), the VFS locks (a VFS that wraps the built-in one holds its
// own while calling into it), the random generator's, the main lock, the
// page caches' and last the allocator's (held only around a call of the
// system allocator). SQLite itself never takes the three left to the
// application, and their place in this order is the application's choice:
// they are not taken.
struct SqliteStaticLocks {
    static constexpr int kOrder[] = {SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_VFS3, SQLITE_MUTEX_STATIC_VFS2,
                                     SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN,
                                     SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_MEM};
    sqlite3_mutex* mutexes[std::size(kOrder)];  // null when the host runs SQLite without mutexes

    SqliteStaticLocks() {
        for (std::size_t i = 0; i < std::size(kOrder); ++i) mutexes[i] = sqlite3_mutex_alloc(kOrder[i]);
    }
    void lock() {
        for (sqlite3_mutex* m : mutexes) sqlite3_mutex_enter(m);
    }
    void unlock() {
        for (std::size_t i = std::size(mutexes); i-- > 0;) sqlite3_mutex_leave(mutexes[i]);
    }
};

SqliteStaticLocks& sqlite_static_locks() {
    static SqliteStaticLocks locks;
    return locks;
}

}  // namespace

void hold_sqlite_locks_across_forks() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The static mutexes exist once SQLite is initialised; whoever
        // initialises it first (the host's own SQLite module, say), they are
        // the same ones.
        if (const int rc = sqlite3_initialize(); rc != SQLITE_OK)
            throw SqliteError("sqlite initialise: " + std::string(sqlite3_errstr(rc)), rc);
        sqlite_static_locks();
        lock_across_forks<&sqlite_static_locks>();
    });
}

namespace sqlite_detail {

constinit ForkGate g_work_gate;

thread_local int t_work_depth = 0;

}  // namespace sqlite_detail

SqliteWork::SqliteWork() { g_work_gate.enter(t_work_depth); }

SqliteWork::~SqliteWork() {
    if (held_) g_work_gate.leave(t_work_depth);
}

}  // namespace orvan::store
