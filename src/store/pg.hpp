// The PostgreSQL backend, one file per job:
//   pg_connect    settling a connection string and making connections, the
//                 texts of failed connections (the password hidden);
//   pg_statements results, parameters, the binder and running statements;
//   pg_pool       the pool, pooled connections, transactions, the store;
//   pg_open       opening a store: the migration session and its waits;
//   pg_decode     reading typed values out of rows.
#pragma once

#include "store/pg_connect.hpp"
#include "store/pg_open.hpp"
#include "store/pg_pool.hpp"
#include "store/pg_statements.hpp"
