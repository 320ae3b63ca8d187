#include "store/sqlite_settings.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "store/sqlite_json.hpp"
#include "store/sqlite_row.hpp"

namespace orvan::store {

void apply_sqlite_pragmas(sqlite3* db, const std::function<bool()>& stop) {
    // Turning a new file to WAL reads its header first and then asks for
    // the write lock; when another opener is switching the same file at
    // that moment, SQLite refuses the upgrade at once instead of waiting
    // for the busy timeout. The batch holds only settings, so it is run
    // again, for as long as the busy timeout would have waited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSqliteBusyTimeoutMs);
    for (int pause_ms = 1;; pause_ms = std::min(pause_ms * 2, 50)) {
        try {
            sqlite_exec(db, kSqlitePragmaBatch);
            return;
        } catch (const SqliteError& e) {
            if ((e.code() & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            if (stop && stop()) throw;
        }
    }
}

namespace sqlite_detail {

void configure_connection(sqlite3* db, SqliteBusyWait& wait) {
    sqlite3_extended_result_codes(db, 1);
    // Before any statement: the settings batch itself may meet another
    // opener's lock (turning a new file to WAL takes an exclusive one).
    wait.install(db);
    try {
        // A call's unit of work (opening the connection again after a
        // fork) tries no later than its deadline.
        apply_sqlite_pragmas(db, [&wait] { return wait.stop() || SqliteBusyWait::Clock::now() >= wait.deadline(); });
    } catch (const SqliteError& e) {
        throw SqliteError(std::string("sqlite pragmas: ") + e.what(), e.code());
    }
    try {
        register_sqlite_json_functions(db);
    } catch (const SqliteError& e) {
        throw SqliteError(std::string("sqlite functions: ") + e.what(), e.code());
    }
}

}  // namespace sqlite_detail

}  // namespace orvan::store
