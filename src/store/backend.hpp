// The engine's backend handle: a PostgreSQL store (connection pool) or an
// SQLite store (one connection). Every store operation has one arm per
// backend and branches on this choice.
#pragma once

#include <memory>
#include <variant>

#include "store/pg.hpp"
#include "store/sqlite.hpp"

namespace orvan::store {

using StoreBackend = std::variant<std::shared_ptr<PgStore>, std::shared_ptr<SqliteStore>>;

inline bool is_postgres(const StoreBackend& b) { return b.index() == 0; }
inline bool is_sqlite(const StoreBackend& b) { return b.index() == 1; }

}  // namespace orvan::store
