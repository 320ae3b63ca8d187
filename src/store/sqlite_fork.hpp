// SQLite and forks: the engine's SQLite work counted so that a fork waits
// for it (SqliteWork, behind a fork gate), and SQLite's process-wide locks
// taken across every fork. The fork's handlers, which close every store's
// connection before a fork and pass the gate, are the connections'
// (sqlite_connection). Builds on the fork gate (core/fork_gate) and the
// process's fork handlers (core/per_process).
#pragma once

#include <utility>

#include "core/fork_gate.hpp"

namespace orvan::store {

// The engine's SQLite work in this process, counted so that a fork can wait
// for it (see SqliteConnection): held by every unit of work, and while a
// connection is opened or closed. While a fork waits, a thread that holds
// none waits too; one that holds one already (nested work) goes on.
class SqliteWork {
public:
    SqliteWork();
    ~SqliteWork();
    SqliteWork(SqliteWork&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    SqliteWork(const SqliteWork&) = delete;
    SqliteWork& operator=(const SqliteWork&) = delete;
    SqliteWork& operator=(SqliteWork&&) = delete;

private:
    bool held_ = true;
};

// From the first call on, every fork of the process takes SQLite's
// process-wide locks first and frees them after it, in the parent and in the
// child: a thread of the host's inside SQLite (on files of its own, through
// the same library) then never leaves one held in a child. Initialises
// SQLite if nobody has; called when the module is loaded, before any engine
// exists (a process whose engines use only PostgreSQL forks children that
// may open SQLite stores), and again, to no effect, by every open.
void hold_sqlite_locks_across_forks();

namespace sqlite_detail {

// The gate behind SqliteWork: a fork waits until only the forking thread's
// own work is left. Trivially destructible: it outlives every thread.
extern ForkGate g_work_gate;

// The SqliteWork objects the calling thread holds.
extern thread_local int t_work_depth;

}  // namespace sqlite_detail

}  // namespace orvan::store
