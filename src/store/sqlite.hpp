// The SQLite backend, one file per job:
//   sqlite_uri        the store's URI and path: the file a connection string
//                     names, a URI's parameters, the full path of a name;
//   sqlite_waits      the busy wait, the connection's lock and an engine
//                     call's one deadline;
//   sqlite_file       the store's file: its identity, what is at its path,
//                     the looks that refuse a connection that cannot be kept;
//   sqlite_claims     the process's registry of open store files, and the
//                     look at other processes holding the log at a path;
//   sqlite_fork       the work a fork waits for and SQLite's process-wide
//                     locks across forks;
//   sqlite_settings   what every connection carries: the settings batch,
//                     the busy handler, the SQL functions;
//   sqlite_connection the connection, its guard and transactions, the store,
//                     and the fork's handlers that close every connection;
//   sqlite_open       opening a store: settings, migrations, statistics;
//   sqlite_row        statements, rows and typed values, SQLite's errors;
//   sqlite_wal        the background checkpoints of a store's log.
#pragma once

#include "store/sqlite_claims.hpp"
#include "store/sqlite_connection.hpp"
#include "store/sqlite_file.hpp"
#include "store/sqlite_fork.hpp"
#include "store/sqlite_open.hpp"
#include "store/sqlite_row.hpp"
#include "store/sqlite_settings.hpp"
#include "store/sqlite_uri.hpp"
#include "store/sqlite_waits.hpp"
#include "store/sqlite_wal.hpp"
