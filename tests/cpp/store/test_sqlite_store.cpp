// SQLite backend: opening, settings, the single connection lock, and the
// migration runner on SQLite with small scripts of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/time.h>

#include "../run_in_child.hpp"
#include "core/host_time.hpp"
#include "store/sqlite.hpp"

using namespace orvan::store;
namespace fs = std::filesystem;

namespace {

Migration mig(int version, std::string name, std::string sql) { return Migration{version, std::move(name), std::move(sql)}; }

std::vector<Migration> base_scripts() {
    return {mig(1, "first", "CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT);"),
            mig(3, "third", "CREATE TABLE c (id INTEGER PRIMARY KEY);\nINSERT INTO c (id) VALUES (7);")};
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/orvan-store-test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string open_error(const std::string& dsn, bool mem, const std::vector<Migration>& scripts) {
    try {
        open_sqlite_store(dsn, mem, scripts);
    } catch (const StoreOpenError& e) {
        return e.what();
    }
    return "";
}

struct HistoryRow {
    int version;
    std::string name;
    std::string applied_on;
    std::string checksum;
};

std::vector<HistoryRow> history(const SqliteStore& store) {
    auto g = store.lock();
    auto st = g.prepare("SELECT version, name, applied_on, checksum FROM orvan_persist_schema_history ORDER BY version");
    std::vector<HistoryRow> out;
    while (st.step()) {
        auto r = st.row();
        out.push_back({r.get<std::int32_t>("version"), r.get<std::string>("name"), r.get<std::string>("applied_on"),
                       r.get<std::string>("checksum")});
    }
    return out;
}

}  // namespace

TEST(SqliteOpen, FileNameForms) {
    EXPECT_EQ(sqlite_file_name("sqlite:///rel.db"), "rel.db");
    EXPECT_EQ(sqlite_file_name("sqlite:////abs/x.db"), "/abs/x.db");
    EXPECT_EQ(sqlite_file_name("sqlite://name.db"), "name.db");
    EXPECT_EQ(sqlite_file_name("sqlite::memory:"), "sqlite::memory:");
    for (auto m : {"sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"}) EXPECT_TRUE(is_sqlite_memory_dsn(m));
    EXPECT_FALSE(is_sqlite_memory_dsn("sqlite:///:memory:x"));
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The parameters SQLite itself kept for the database `db` has open, through
// its public calls: the keys in order, and the value of each key's first
// occurrence.
void expect_same_parameters(sqlite3* db, const Params& ours, const std::string& uri) {
    const char* kept = sqlite3_db_filename(db, "main");
    ASSERT_NE(kept, nullptr) << uri;
    std::size_t n = 0;
    for (; sqlite3_uri_key(kept, static_cast<int>(n)) != nullptr; ++n) {
        ASSERT_LT(n, ours.size()) << uri;
        EXPECT_EQ(sqlite3_uri_key(kept, static_cast<int>(n)), ours[n].first) << uri;
    }
    EXPECT_EQ(n, ours.size()) << uri;
    for (const auto& [key, value] : ours) {
        const auto first = std::find_if(ours.begin(), ours.end(), [&](const auto& p) { return p.first == key; });
        const char* theirs = sqlite3_uri_parameter(kept, key.c_str());
        ASSERT_NE(theirs, nullptr) << uri << " " << key;
        EXPECT_EQ(theirs, first->second) << uri << " " << key;
    }
}

}  // namespace

TEST(SqliteOpen, UriParametersAreReadAsSqliteReadsThemAndSurviveTheReopenName) {
    TempDir dir;
    const std::string d = dir.path.string();
    const std::vector<std::pair<std::string, Params>> cases = {
        {"file:" + d + "/a.db?mode=rwc&cache=private&psow=1", {{"mode", "rwc"}, {"cache", "private"}, {"psow", "1"}}},
        {"file://localhost" + d + "/b%20c.db?mode=rwc&x=%41%2f#frag&y=2", {{"mode", "rwc"}, {"x", "A/"}}},
        // An escaped key, a key without a value, an empty key (dropped),
        // escaped '=' and '&', "%00" cutting a value or a key, a repeated key.
        {"file:" + d + "/a.db?mo%64e=rwc&k&=dropped&a%3Db=c%26d&e=x%00cut&f%00g=h&mode=rw&k=again",
         {{"mode", "rwc"}, {"k", ""}, {"a=b", "c&d"}, {"e", "x"}, {"f", "h"}, {"mode", "rw"}, {"k", "again"}}},
        {"file:" + d + "/q%3Fx%23.db?vfs=unix-dotfile&mode=rwc", {{"vfs", "unix-dotfile"}, {"mode", "rwc"}}},
        {"file:" + d + "/%66.db?", {}},
        {"file:" + d + "/a.db#?mode=ro", {}},
    };
    for (const auto& [uri, want] : cases) {
        const Params ours = sqlite_uri_parameters(uri);
        EXPECT_EQ(ours, want) << uri;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &db, kSqliteOpenFlags, nullptr), SQLITE_OK) << uri;
        expect_same_parameters(db, ours, uri);
        // Opened again by the name a later open uses: the same file and the
        // same parameters, "rwc" read as "rw".
        const SqliteStoreFile file = sqlite_store_file(db, uri);
        EXPECT_EQ(file.path, sqlite3_db_filename(db, "main"));
        sqlite3* again = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.reopen_name.c_str(), &again, kSqliteReopenFlags, nullptr), SQLITE_OK)
            << file.reopen_name;
        EXPECT_STREQ(sqlite3_db_filename(again, "main"), file.path.c_str());
        Params reread = ours;
        for (auto& [key, value] : reread)
            if (key == "mode" && value == "rwc") value = "rw";
        EXPECT_EQ(sqlite_uri_parameters(file.reopen_name), reread) << file.reopen_name;
        expect_same_parameters(again, reread, file.reopen_name);
        sqlite3_close_v2(again);
        sqlite3_close_v2(db);
    }
    EXPECT_TRUE(fs::exists(dir.path / "b c.db"));
    EXPECT_TRUE(fs::exists(dir.path / "q?x#.db"));
    EXPECT_TRUE(fs::exists(dir.path / "f.db"));
    EXPECT_EQ(sqlite_uri_parameters(d + "/a.db?mode=ro"), Params{});  // a plain path is no URI
}

TEST(SqliteOpen, ARelativeNameIsResolvedOnceAtTheOpen) {
    // In a child, which may change its working folder: the file, a relative
    // "modeof" and the parameters are taken at the open; the reopen name
    // reads the same from any folder.
    TempDir dir;
    fs::create_directories(dir.path / "a" / "sub");
    fs::create_directory(dir.path / "b");
    fs::create_directory_symlink(dir.path / "a", dir.path / "link");
    std::FILE* model = std::fopen((dir.path / "a" / "m").c_str(), "w");
    ASSERT_NE(model, nullptr);
    std::fclose(model);
    const int status = orvan::test::run_in_child([&] {
        if (::chdir((dir.path / "link").c_str()) != 0) return 2;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2("file:sub/../s.db?mode=rwc&modeof=m&cache=private", &db, kSqliteOpenFlags, nullptr) !=
            SQLITE_OK)
            return 3;
        const SqliteStoreFile file = sqlite_store_file(db, "file:sub/../s.db?mode=rwc&modeof=m&cache=private");
        sqlite3_close_v2(db);
        const std::string real = fs::canonical(dir.path / "a").string() + "/s.db";
        if (file.path != real) return 4;
        const std::string folder = fs::canonical(dir.path / "a").string();
        if (file.reopen_name != "file://" + real + "?mode=rw&modeof=" + folder + "/m&cache=private") return 5;
        if (::chdir((dir.path / "b").c_str()) != 0) return 6;
        if (sqlite3_open_v2(file.reopen_name.c_str(), &db, kSqliteReopenFlags, nullptr) != SQLITE_OK) return 7;
        const bool same = std::string(sqlite3_db_filename(db, "main")) == real;
        sqlite3_close_v2(db);
        return same && fs::is_empty(dir.path / "b") ? 0 : 8;
    });
    EXPECT_EQ(status, 0);
}

TEST(SqliteOpen, SettingsAndPrivateMemoryDatabases) {
    EXPECT_EQ(kSqlitePragmaBatch.size(), 116u);
    EXPECT_EQ(kSqliteOpenFlags, 0x8046);
    auto a = open_sqlite_store("sqlite::memory:", true, base_scripts());
    auto b = open_sqlite_store("sqlite::memory:", true, base_scripts());
    {
        auto g = a->lock();
        g.exec("INSERT INTO a (v) VALUES ('only in a')");
        auto st = g.prepare("PRAGMA foreign_keys");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.row().get<std::int64_t>(0), 1);
        auto jm = g.prepare("PRAGMA journal_mode");
        ASSERT_TRUE(jm.step());
        EXPECT_EQ(jm.row().get<std::string>(0), "memory");
        auto cp = g.prepare("PRAGMA wal_autocheckpoint");
        ASSERT_TRUE(cp.step());
        EXPECT_EQ(cp.row().get<std::int64_t>(0), 10000);
    }
    auto g = b->lock();
    auto st = g.prepare("SELECT count(*) FROM a");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get<std::int64_t>(0), 0);
}

TEST(SqliteOpen, FileDatabaseUsesWalAndFailuresCarryTheirPrefixes) {
    TempDir dir;
    const std::string file = (dir.path / "store.db").string();
    auto store = open_sqlite_store("sqlite:///" + file, false, base_scripts());  // "sqlite:///" + an absolute path: four slashes
    EXPECT_TRUE(fs::exists(file));
    {
        auto g = store->lock();
        auto jm = g.prepare("PRAGMA journal_mode");
        ASSERT_TRUE(jm.step());
        EXPECT_EQ(jm.row().get<std::string>(0), "wal");
    }
    const std::string missing_dir = "sqlite:///" + (dir.path / "no/such/dir/x.db").string();
    EXPECT_EQ(open_error(missing_dir, false, base_scripts()),
              "sqlite open: backend: sqlite open: unable to open database file");
}

TEST(SqliteOpen, OneUnitOfWorkAtATime) {
    auto store = open_sqlite_store("sqlite::memory:", true, {});
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto g = store->lock();
                const int now = ++inside;
                int prev = max_inside.load();
                while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
                }
                g.exec("SELECT 1");
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(max_inside.load(), 1);
}

namespace {

std::int64_t one_int(sqlite3* db, const std::string& sql) {
    SqliteStatement st(db, sql);
    return st.step() ? st.row().get<std::int64_t>(0) : -1;
}

using orvan::test::run_in_child;

}  // namespace

TEST(SqliteFork, AForkWaitsForAUnitOfWorkAndTheChildOpensItsOwnConnection) {
    TempDir dir;
    auto store = open_sqlite_store("sqlite:///" + (dir.path / "f.db").string(), false, base_scripts());
    { store->lock().exec("INSERT INTO a (v) VALUES ('parent')"); }
    // A parent thread is inside a write when the fork starts: the fork waits
    // for it to commit, and the child sees its row.
    // The thread stays, idle, until the child has ended: a thread ending
    // while the fork runs may hold the locks of the sanitizers' runtime,
    // which no fork handler frees in the child.
    std::atomic<bool> holding{false};
    std::atomic<bool> child_ended{false};
    std::thread holder([&] {
        {
            auto g = store->lock();
            SqliteTransaction tx(g);
            g.exec("INSERT INTO a (v) VALUES ('held')");
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            tx.commit();
        }
        while (!child_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int child = run_in_child([&] {
        for (int i = 0; i < 3; ++i) {
            auto g = store->lock();
            if (one_int(g.db(), "PRAGMA foreign_keys") != 1) return 2;
            SqliteTransaction tx(g);
            auto st = g.prepare("INSERT INTO a (v) VALUES (?1)");
            st.bind_all(std::string("child"));
            st.execute();
            tx.commit();
        }
        auto g = store->lock();
        // The SQL function every connection of a store carries.
        if (one_int(g.db(), "SELECT orvan_json_contains('[1,2]', '[2]')") != 1) return 3;
        if (one_int(g.db(), "SELECT count(*) FROM a WHERE v = 'held'") != 1) return 5;
        return one_int(g.db(), "SELECT count(*) FROM a WHERE v = 'child'") == 3 ? 0 : 4;
    });
    child_ended = true;
    holder.join();
    EXPECT_EQ(child, 0);
    // The parent's connection, closed for the fork, opens again.
    auto g = store->lock();
    EXPECT_EQ(one_int(g.db(), "SELECT count(*) FROM a"), 5);
}

namespace {

void ignore_signal(int) {}

}  // namespace

TEST(SqliteBusyWait, UnitsOfWorkBehindALockHeldElsewhereKeepTheBoundByTheClock) {
    // In a child (a connection opened again there, under a storm of a
    // signal every millisecond that cuts every pause short): four threads
    // of one store queue behind another connection's write lock, held past
    // the bound; each gives up at the bound from the moment it asked, not
    // one bound after another nor early. Then, with the lock let go within
    // the bound, a write waits it out.
    TempDir dir;
    const std::string file = (dir.path / "busy.db").string();
    auto store = open_sqlite_store("sqlite:///" + file, false, base_scripts());
    store->connection()->bound_waits(std::chrono::milliseconds(1000));
    const int child = run_in_child([&] {
        struct sigaction sa {};
        sa.sa_handler = &ignore_signal;  // no SA_RESTART: every sleep is cut short
        sigaction(SIGALRM, &sa, nullptr);
        const itimerval every_ms{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every_ms, nullptr);
        sqlite3* holder = nullptr;
        if (sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 2;
        sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        std::atomic<long> shortest{1 << 30}, longest{0}, busy{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                const auto asked = std::chrono::steady_clock::now();
                try {
                    auto g = store->lock();
                    SqliteTransaction tx(g);
                } catch (const SqliteError& e) {
                    if ((e.code() & 0xFF) == SQLITE_BUSY && !e.permanent()) ++busy;
                }
                const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - asked)
                                                      .count());
                long seen = shortest.load();
                while (ms < seen && !shortest.compare_exchange_weak(seen, ms)) {
                }
                seen = longest.load();
                while (ms > seen && !longest.compare_exchange_weak(seen, ms)) {
                }
            });
        }
        for (auto& t : threads) t.join();
        if (busy != 4) return 3;
        std::fprintf(stderr, "queued behind the lock: gave up after %ld to %ld ms\n", shortest.load(), longest.load());
        if (shortest < 900 || longest > 1600) return 4;
        std::thread release([holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        });
        bool written = false;
        try {
            auto g = store->lock();
            SqliteTransaction tx(g);
            g.exec("INSERT INTO a (v) VALUES ('after the wait')");
            tx.commit();
            written = true;
        } catch (const SqliteError&) {
        }
        release.join();
        sqlite3_close_v2(holder);
        return written ? 0 : 5;
    });
    EXPECT_EQ(child, 0);
}

TEST(SqliteConnectionLock, GrantsInTheOrderAskedAndAWaitEndsAtItsDeadline) {
    // Five threads queue one after another behind the holder; the third
    // gives up at its deadline meanwhile. The others get the lock in the
    // order they asked, the third's place skipped.
    SqliteConnectionLock lock;
    lock.lock();
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> queued{0};
    std::atomic<bool> third_gave_up{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&, t] {
            const auto deadline = std::chrono::steady_clock::now() +
                                  (t == 2 ? std::chrono::milliseconds(150) : std::chrono::milliseconds(20000));
            ++queued;
            if (!lock.lock_until(deadline)) {
                third_gave_up = true;
                return;
            }
            {
                std::lock_guard g(mu);
                order.push_back(t);
            }
            lock.unlock();
        });
        while (queued.load() <= t) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // queued before the next asks
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(third_gave_up.load());
    lock.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
    // Free, nobody queued: taken even past its deadline.
    EXPECT_TRUE(lock.lock_until(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    lock.unlock();
}

TEST(SqliteConnectionLock, AThreadThatTakesItAgainAtOnceDoesNotKeepAnotherOut) {
    // One thread takes and lets go of the lock in a tight loop, as a caller
    // retrying at once does; another's single wait is handed the lock at a
    // release soon after it asked, every time.
    SqliteConnectionLock lock;
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        while (!stop) {
            lock.lock();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            lock.unlock();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long longest = 0;
    int taken = 0;
    for (int i = 0; i < 50; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        if (lock.lock_until(asked + std::chrono::seconds(5))) {
            ++taken;
            lock.unlock();
        }
        longest = std::max<long>(longest, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::steady_clock::now() - asked)
                                                                .count()));
    }
    stop = true;
    spinner.join();
    EXPECT_EQ(taken, 50);
    EXPECT_LT(longest, 1000);
}

TEST(SqliteBusyWait, ACallOfSeveralStepsKeepsOneBoundBesideRetryingThreadsAndASignalStorm) {
    // In a child, under a signal every millisecond: another connection holds
    // the file's write lock past the bound; two threads of the store write,
    // each call retried at once when it fails; a call of four steps (three
    // reads and a write, each a unit of work of its own) fails busy at the
    // bound after the call began, whatever its steps queued behind. So does
    // a call queued behind another thread's own long unit of work. With the
    // lock let go within the bound, a call of four steps beside the same
    // writers succeeds.
    TempDir dir;
    const std::string file = (dir.path / "steps.db").string();
    auto store = open_sqlite_store("sqlite:///" + file, false, base_scripts());
    store->connection()->bound_waits(std::chrono::milliseconds(1000));
    const int child = run_in_child([&] {
        struct sigaction sa {};
        sa.sa_handler = &ignore_signal;  // no SA_RESTART: every sleep is cut short
        sigaction(SIGALRM, &sa, nullptr);
        const itimerval every_ms{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every_ms, nullptr);
        sqlite3* holder = nullptr;
        if (sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 2;
        sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        std::atomic<bool> stop{false};
        std::atomic<int> writes{0};
        // A write: a unit of work of the call it runs in.
        const auto write_unit = [&] {
            auto g = store->lock();
            SqliteTransaction tx(g);
            g.exec("INSERT INTO a (v) VALUES ('writer')");
            tx.commit();
        };
        // A call of its own that writes.
        const auto write_once = [&] {
            const SqliteCallWaits call;
            write_unit();
        };
        const auto writer_loop = [&] {
            while (!stop) {
                try {
                    write_once();
                    ++writes;
                } catch (const SqliteError&) {
                }
            }
        };
        std::vector<std::thread> writers;
        for (int t = 0; t < 2; ++t) writers.emplace_back(writer_loop);
        const auto call_of_steps = [&]() -> long {
            const auto began = std::chrono::steady_clock::now();
            bool busy = false;
            try {
                const SqliteCallWaits call;
                for (int step = 0; step < 3; ++step) one_int(store->lock().db(), "SELECT count(*) FROM a");
                write_unit();
            } catch (const SqliteError& e) {
                busy = (e.code() & 0xFF) == SQLITE_BUSY && !e.permanent();
            }
            const long ms = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                    .count());
            std::fprintf(stderr, "call of four steps: %s after %ld ms\n", busy ? "busy" : "no busy failure", ms);
            return busy ? ms : -1;
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long steps_ms = call_of_steps();
        if (steps_ms < 900 || steps_ms > 1600) return 3;
        // Behind a unit of work of the engine's own that outlasts the bound.
        std::atomic<bool> long_work_holds{false};
        std::thread long_work([&] {
            auto g = store->lock();
            long_work_holds = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        });
        while (!long_work_holds) std::this_thread::yield();
        const long queued_ms = call_of_steps();
        long_work.join();
        if (queued_ms < 900 || queued_ms > 1600) return 4;
        // Past its deadline, a call that finds the connection free reads.
        try {
            const SqliteCallWaits call;
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            stop = true;
            for (auto& t : writers) t.join();
            writers.clear();
            one_int(store->lock().db(), "SELECT count(*) FROM a");
        } catch (const SqliteError& e) {
            std::fprintf(stderr, "a free connection past the deadline: %s\n", e.what());
            return 7;
        }
        stop = false;
        for (int t = 0; t < 2; ++t) writers.emplace_back(writer_loop);
        std::thread release([holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        });
        bool written = false;
        try {
            const SqliteCallWaits call;
            for (int step = 0; step < 3; ++step) one_int(store->lock().db(), "SELECT count(*) FROM a");
            write_unit();
            written = true;
        } catch (const SqliteError& e) {
            std::fprintf(stderr, "call after the release: %s\n", e.what());
        }
        release.join();
        stop = true;
        for (auto& t : writers) t.join();
        sqlite3_close_v2(holder);
        if (!written) return 5;
        return writes > 0 ? 0 : 6;
    });
    EXPECT_EQ(child, 0);
}

TEST(SqliteBusyWait, TheHostCodeItsInterruptRunsIsNotCountedAgainstItsBound) {
    // Engine()'s wait for another connection's lock on the file, bounded by
    // its length (1 s here), its interrupt running the host's handlers: a
    // handler that runs 1.2 s inside it is not counted, so a lock held 1.6 s
    // is waited out, and one held 4 s is given up once the wait itself has
    // waited 1 s besides the handler. The interrupt's time outside the
    // host's code (its wait for the interpreter lock) is counted.
    TempDir dir;
    const std::string file = (dir.path / "handler.db").string();
    open_sqlite_store("sqlite:///" + file, false, base_scripts());
    struct Case {
        bool host_code;
        int held_ms;
        bool written;
        long least_ms, most_ms;
    };
    for (const Case c : {Case{true, 1600, true, 1500, 2500}, Case{true, 4000, false, 1900, 3200},
                         Case{false, 1600, false, 1100, 1500}}) {
        sqlite3* db = nullptr;
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.held_ms));
            sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        });
        SqliteBusyWait wait;
        wait.install(db);
        wait.start(std::chrono::milliseconds(1000));
        bool first = true;
        const SqliteWaitInterrupted interrupted = [&] {
            if (!std::exchange(first, false)) return false;
            if (!c.host_code) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                return false;
            }
            const auto outer = orvan::host_time::begin();
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            orvan::host_time::end(outer);
            return false;
        };
        wait.interrupt_by(&interrupted);
        const auto began = std::chrono::steady_clock::now();
        // As Engine()'s open runs its steps: the interrupt is asked between
        // tries, each time the wait hands itself back.
        int rc = SQLITE_OK;
        try {
            sqlite_asking_between_tries(
                wait, std::chrono::milliseconds(1000),
                [&] {
                    rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                    if (rc != SQLITE_OK) throw SqliteError("busy", rc);
                },
                [] { throw std::runtime_error("interrupted"); });
        } catch (const SqliteError&) {
        }
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        release.join();
        sqlite3_close_v2(holder);
        sqlite3_close_v2(db);
        EXPECT_EQ(rc == SQLITE_OK, c.written) << c.host_code << " " << c.held_ms << ": " << rc << " after " << ms;
        EXPECT_TRUE(c.least_ms <= ms && ms <= c.most_ms) << c.host_code << " " << c.held_ms << ": " << ms << " ms";
    }
}

TEST(SqliteFork, InMemoryStoreRefusesAChildsUnitOfWork) {
    auto store = open_sqlite_store("sqlite::memory:", true, base_scripts());
    const int child = run_in_child([&] {
        try {
            store->lock().exec("SELECT 1");
        } catch (const SqliteError& e) {
            return (e.code() & 0xFF) == SQLITE_MISUSE && e.permanent() ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(child, 0);
    EXPECT_EQ(one_int(store->lock().db(), "SELECT count(*) FROM c"), 1);
}

TEST(SqliteOpen, TransactionRollsBackUnlessCommitted) {
    auto store = open_sqlite_store("sqlite::memory:", true, base_scripts());
    auto g = store->lock();
    {
        SqliteTransaction tx(g, "BEGIN IMMEDIATE");
        g.exec("INSERT INTO a (v) VALUES ('dropped')");
    }
    {
        SqliteTransaction tx(g);
        g.exec("INSERT INTO a (v) VALUES ('kept')");
        tx.commit();
    }
    auto st = g.prepare("SELECT group_concat(v) AS vs FROM a");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get<std::string>("vs"), "kept");
    EXPECT_NE(sqlite3_get_autocommit(g.db()), 0);
}

TEST(SqliteOpen, ACommitIntoAFileNoLongerAtItsPathIsRefusedForGoodAsNoConstraint) {
    // Written through an explicit COMMIT and through a statement of its own:
    // either is rolled back and refused as lasting, never with SQLite's
    // constraint code (which stores read as a conflict with the input).
    TempDir dir;
    const std::string path = (dir.path / "s.db").string();
    auto store = open_sqlite_store("sqlite:///" + path, false, base_scripts());
    {
        auto other = open_sqlite_store("sqlite:///" + (dir.path / "o.db").string(), false, base_scripts());
    }
    fs::rename(dir.path / "o.db", path);
    const auto refused = [](const SqliteError& e) {
        EXPECT_TRUE(e.permanent());
        EXPECT_EQ(e.code(), SQLITE_READONLY_DBMOVED);
        EXPECT_NE(std::string(e.what()).find("was removed or replaced after the store was opened"), std::string::npos);
    };
    {
        auto g = store->lock();
        SqliteTransaction tx(g);
        g.exec("INSERT INTO a (v) VALUES ('lost')");
        try {
            tx.commit();
            ADD_FAILURE() << "the commit was not refused";
        } catch (const SqliteError& e) {
            refused(e);
        }
        try {
            g.exec("INSERT INTO a (v) VALUES ('lost too')");
            ADD_FAILURE() << "the statement was not refused";
        } catch (const SqliteError& e) {
            refused(e);
        }
    }
    try {
        store->lock().exec("SELECT 1");
        ADD_FAILURE() << "a later unit of work was not refused";
    } catch (const SqliteError& e) {
        refused(e);
    }
}

TEST(SqliteOpen, ACommitWhileTheFileIsOutOfItsPathIsRefusedOnlyUntilItIsBack) {
    // The folder renamed away and back: the same file all along. A commit
    // meanwhile is rolled back as a passing failure, neither lasting nor a
    // constraint; reads go on, and once the folder is back writes do too.
    TempDir dir;
    fs::create_directory(dir.path / "in");
    auto store = open_sqlite_store("sqlite:///" + (dir.path / "in" / "s.db").string(), false, base_scripts());
    fs::rename(dir.path / "in", dir.path / "away");
    for (const char* sql : {"INSERT INTO a (v) VALUES ('away')", "INSERT INTO a (v) VALUES ('away too')"}) {
        try {
            auto g = store->lock();
            SqliteTransaction tx(g);
            g.exec(sql);
            tx.commit();
            ADD_FAILURE() << "the commit was not refused";
        } catch (const SqliteError& e) {
            EXPECT_FALSE(e.permanent());
            EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
            EXPECT_NE(std::string(e.what()).find("store file not found at its path"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(one_int(store->lock().db(), "SELECT count(*) FROM a"), 0);
    fs::rename(dir.path / "away", dir.path / "in");
    store->lock().exec("INSERT INTO a (v) VALUES ('back')");
    EXPECT_EQ(one_int(store->lock().db(), "SELECT count(*) FROM a"), 1);
}

// ---------------------------------------------------------------- statements

TEST(SqliteStatements, ReusedStatementStartsAfreshAndFollowsTheSchema) {
    auto store = open_sqlite_store("sqlite::memory:", true, base_scripts());
    auto g = store->lock();
    g.exec("INSERT INTO a (v) VALUES ('x'), ('y'), ('z')");
    const std::string q = "SELECT v, ?1 AS p FROM a ORDER BY id";
    sqlite3_stmt* first = nullptr;
    {
        auto st = g.prepare(q);
        EXPECT_TRUE(st.cached());
        st.bind(1, "bound");
        ASSERT_TRUE(st.step());  // left after the first of three rows
        EXPECT_EQ(st.row().get<std::string>("p"), "bound");
        first = st.raw();
    }
    EXPECT_EQ(sqlite3_stmt_busy(first), 0);
    {
        auto st = g.prepare(q);
        EXPECT_EQ(st.raw(), first);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.row().get<std::string>("v"), "x");
        EXPECT_TRUE(st.row().is_null("p"));  // the earlier call's value is gone
    }
    {
        // The same text twice at once: the second is a statement of its own.
        auto outer = g.prepare(q);
        auto inner = g.prepare(q);
        EXPECT_TRUE(outer.cached());
        EXPECT_FALSE(inner.cached());
        EXPECT_NE(outer.raw(), inner.raw());
        ASSERT_TRUE(outer.step());
        ASSERT_TRUE(outer.step());
        ASSERT_TRUE(inner.step());
        EXPECT_EQ(outer.row().get<std::string>("v"), "y");
        EXPECT_EQ(inner.row().get<std::string>("v"), "x");
    }
    EXPECT_EQ(g.prepare(q).raw(), first);

    // Returned statements hold nothing open: the table can go, and the kept
    // statement follows the new one.
    g.exec("DROP TABLE a");
    g.exec("CREATE TABLE a (id INTEGER PRIMARY KEY, w TEXT, v TEXT); INSERT INTO a (w, v) VALUES ('-', 'new')");
    {
        auto st = g.prepare(q);
        EXPECT_EQ(st.raw(), first);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.row().get<std::string>("v"), "new");
        EXPECT_FALSE(st.step());
    }
    g.exec("DROP TABLE a");
    std::string fresh, kept;
    try {
        SqliteStatement(g.db(), q);
    } catch (const SqliteError& e) {
        fresh = e.what();
    }
    try {
        g.prepare(q).step();
    } catch (const SqliteError& e) {
        kept = e.what();
    }
    EXPECT_EQ(fresh, "no such table: a");
    EXPECT_EQ(kept, fresh);
}

TEST(SqliteStatements, CacheIsBoundedAndFinalizesEverything) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &db, kSqliteOpenFlags, nullptr), SQLITE_OK);
    {
        SqliteStatementCache cache(2);
        auto take = [&](const char* sql) { return cache.prepare(db, sql).raw(); };
        take("SELECT 1");
        sqlite3_stmt* two = take("SELECT 2");
        sqlite3_stmt* three = take("SELECT 3");
        EXPECT_EQ(cache.size(), 2u);
        EXPECT_EQ(take("SELECT 2"), two);  // now the most recent
        take("SELECT 4");                  // drops SELECT 3, the least recent
        EXPECT_EQ(cache.size(), 2u);
        EXPECT_EQ(take("SELECT 2"), two);
        (void)three;

        {
            // Statements in use are never dropped; the cache shrinks once they return.
            auto a = cache.prepare(db, "SELECT 5");
            auto b = cache.prepare(db, "SELECT 6");
            auto c = cache.prepare(db, "SELECT 7");
            EXPECT_EQ(cache.size(), 3u);
            ASSERT_TRUE(a.step());
            ASSERT_TRUE(c.step());
            EXPECT_EQ(a.row().get<std::int64_t>(0), 5);
            EXPECT_EQ(c.row().get<std::int64_t>(0), 7);
        }
        take("SELECT 8");
        EXPECT_EQ(cache.size(), 2u);

        // Failures read as they do without the cache, and leave nothing behind.
        for (const char* bad : {"SELEC 1", "", "  -- nothing", "SELECT * FROM missing"}) {
            std::string direct, through;
            try {
                SqliteStatement(db, bad);
            } catch (const SqliteError& e) {
                direct = e.what();
            }
            try {
                cache.prepare(db, bad);
            } catch (const SqliteError& e) {
                through = e.what();
            }
            EXPECT_FALSE(direct.empty()) << bad;
            EXPECT_EQ(through, direct) << bad;
        }
        EXPECT_EQ(cache.size(), 2u);
        cache.clear();
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
        take("SELECT 9");
    }
    // The cache finalized its statements when it went: a plain close succeeds.
    EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

// ---------------------------------------------------------------- migrations

TEST(SqliteMigrations, FreshRunRecordsHistoryAndReopenAppliesNothing) {
    TempDir dir;
    const std::string dsn = "sqlite:///" + (dir.path / "m.db").string();
    const auto scripts = base_scripts();
    {
        auto store = open_sqlite_store(dsn, false, scripts);
        const auto rows = history(*store);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].version, 1);
        EXPECT_EQ(rows[0].name, "first");
        EXPECT_EQ(rows[0].checksum, std::to_string(scripts[0].checksum()));
        EXPECT_EQ(rows[1].version, 3);
        EXPECT_EQ(rows[1].checksum, std::to_string(scripts[1].checksum()));
        EXPECT_EQ(rows[0].applied_on.back(), 'Z');
    }
    auto store = open_sqlite_store(dsn, false, scripts);
    auto g = store->lock();
    // The scripts did not run again (the insert would have failed on the key).
    auto st = g.prepare("SELECT count(*) FROM c");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get<std::int64_t>(0), 1);
    EXPECT_EQ(run_sqlite_migrations(g.db(), scripts).applied.size(), 0u);
}

TEST(SqliteMigrations, RefusesChangedRemovedAndOutOfOrderScripts) {
    TempDir dir;
    const std::string dsn = "sqlite:///" + (dir.path / "m.db").string();
    auto scripts = base_scripts();
    open_sqlite_store(dsn, false, scripts);

    struct Case {
        const char* what;
        std::vector<Migration> scripts;
        std::string text;
    };
    auto edited = scripts;
    edited[1].sql += "\n-- edited";
    auto renamed = scripts;
    renamed[0].name = "premier";
    std::vector<Migration> removed = {scripts[1]};
    auto late = scripts;
    late.push_back(mig(2, "second", "CREATE TABLE b (id INTEGER);"));
    const std::string pre = "migrations: migration: sqlite migrations: ";
    const Case cases[] = {
        {"edited", edited, pre + "applied migration V3__third is different than filesystem one V3__third"},
        {"renamed", renamed, pre + "applied migration V1__first is different than filesystem one V1__premier"},
        {"removed", removed, pre + "migration V1__first is missing from the filesystem"},
        {"below current", late, pre + "migration V2__second is missing from the filesystem"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_error(dsn, false, c.scripts), c.text) << c.what;

    // A history row whose checksum was altered by hand.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path / "m.db").c_str(), &db), SQLITE_OK);
        sqlite_exec(db, "UPDATE orvan_persist_schema_history SET checksum = '12345' WHERE version = 1");
        sqlite3_close(db);
    }
    EXPECT_EQ(open_error(dsn, false, scripts),
              pre + "applied migration V1__first is different than filesystem one V1__first");
}

TEST(SqliteMigrations, FailingScriptStopsTheRunAndKeepsEarlierOnes) {
    TempDir dir;
    const std::string dsn = "sqlite:///" + (dir.path / "m.db").string();
    auto scripts = base_scripts();
    scripts.push_back(mig(4, "broken", "CREATE TABLE d (id INTEGER);\nCREATE TABLE oops ("));
    scripts.push_back(mig(5, "after", "CREATE TABLE e (id INTEGER);"));
    const std::string err = open_error(dsn, false, scripts);
    EXPECT_EQ(err.rfind("migrations: migration: sqlite migrations: error applying migration V4__broken: ", 0), 0u)
        << err;
    // Versions 1 and 3 stay applied and recorded; 4 left nothing behind.
    scripts.resize(2);
    auto store = open_sqlite_store(dsn, false, scripts);
    EXPECT_EQ(history(*store).size(), 2u);
    auto g = store->lock();
    auto st = g.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'd'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.row().get<std::int64_t>(0), 0);
}

TEST(Migrations, FileNames) {
    auto m = migration_from_file("V013__rozoravidu_nodes_edges.sql", "x");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, 13);
    EXPECT_EQ(m->name, "rozoravidu_nodes_edges");
    EXPECT_EQ(m->display(), "V13__rozoravidu_nodes_edges");
    for (auto bad : {"013__x.sql", "V__x.sql", "V1_x.sql", "V1__.sql", "README.md"})
        EXPECT_FALSE(migration_from_file(bad, "")) << bad;
}
