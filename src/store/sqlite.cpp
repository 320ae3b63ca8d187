#include "store/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "core/events.hpp"
#include "core/fork_gate.hpp"
#include "core/never_destroyed.hpp"
#include "core/stop_wait.hpp"
#include "store/sqlite_json.hpp"
#include "store/store_error.hpp"

namespace orvan::store {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `raw` as a part of a URI that SQLite decodes back to `raw`: every byte but
// letters, digits, '/' and "-._~" written as "%XX".
std::string uri_escaped(std::string_view raw) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '/' || b == '-' ||
            b == '.' || b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

SqliteError another_file(const std::string& path) {
    return SqliteError::lasting(
        "sqlite open: unable to open database file: " + path + " is another file than the one the store was opened on",
        SQLITE_CANTOPEN);
}

// What a failed open tells the caller to do next: at the store's first
// open (Engine()) or at a later one (the next call opens it again).
enum class OpenStep { First, Again };

// A connection opened for reading only where reading and writing were asked:
// the file, its log or the log's index, or the mount they are on, not
// writable by this process then; or no descriptor left for the open that
// writes (SQLite then opens for reading alone).
SqliteError opened_read_only(sqlite3* db, const std::string& path, OpenStep step) {
    const std::string what = sqlite3_db_readonly(db, "main") == 1
                                 ? path
                                 : path + "-wal or " + path + "-shm (the log beside it or the log's index)";
    const SqliteReadOnlyCause cause = sqlite_read_only_cause(db);
    if (!cause.permission) {
        return SqliteError("sqlite open: unable to open database file: " + what +
                               " could be opened for reading only, though it is writable by this process (" +
                               cause.text + "); " +
                               (step == OpenStep::First ? "open the store again once descriptors are free"
                                                        : "the next call opens it again"),
                           SQLITE_CANTOPEN);
    }
    return SqliteError("sqlite open: attempt to write a readonly database: " + what +
                           " could be opened for reading only (not writable by this process at the moment: " +
                           cause.text + "); " +
                           (step == OpenStep::First
                                ? "a store is opened read-only on purpose by a \"file:\" URI with \"mode=ro\""
                                : "the next call opens it again"),
                       SQLITE_READONLY);
}

// The size of a log's header: a log no longer than that holds no frame.
constexpr off_t kSqliteLogHeaderBytes = 32;

}  // namespace

std::string sqlite_file_name(std::string_view dsn) {
    if (dsn.substr(0, 10) == "sqlite:///") return std::string(dsn.substr(10));
    if (dsn.substr(0, 9) == "sqlite://") return std::string(dsn.substr(9));
    return std::string(dsn);
}

bool is_sqlite_memory_dsn(std::string_view dsn) {
    return dsn == "sqlite::memory:" || dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:";
}

namespace {

// An SQLite URI file name decoded as SQLite decodes it: the path, then each
// key and value, each ended by a NUL, then NULs.
std::string sqlite_uri_decoded(std::string_view uri) {
    const auto at = [uri](std::size_t k) { return k < uri.size() ? uri[k] : '\0'; };
    // The path begins after the authority, if any ("file://localhost/...").
    std::size_t i = 5;
    if (uri.substr(5, 2) == "//") {
        i = 7;
        while (at(i) != '\0' && at(i) != '/') ++i;
    }
    // Read as SQLite reads it, in three states (0: the path, 1: a key, 2: a
    // value) into the path, then key and value after key and value, each
    // ended by a NUL.
    std::string out;
    int state = 0;
    while (at(i) != '\0' && at(i) != '#') {
        char c = uri[i++];
        if (c == '%' && hex_value(at(i)) >= 0 && hex_value(at(i + 1)) >= 0) {
            const int octet = hex_value(at(i)) * 16 + hex_value(at(i + 1));
            i += 2;
            if (octet == 0) {
                // "%00" drops the rest of the path, key or value it is in.
                while (at(i) != '\0' && at(i) != '#' && (state != 0 || at(i) != '?') &&
                       (state != 1 || (at(i) != '=' && at(i) != '&')) && (state != 2 || at(i) != '&'))
                    ++i;
                continue;
            }
            c = static_cast<char>(octet);
        } else if (state == 1 && (c == '&' || c == '=')) {
            if (out.empty() || out.back() == '\0') {
                // An empty key: the pair is dropped.
                while (at(i) != '\0' && at(i) != '#' && at(i - 1) != '&') ++i;
                continue;
            }
            if (c == '&') out.push_back('\0');  // a key without a value: the value is empty
            else state = 2;
            c = '\0';
        } else if ((state == 0 && c == '?') || (state == 2 && c == '&')) {
            c = '\0';
            state = 1;
        }
        out.push_back(c);
    }
    if (state == 1) out.push_back('\0');
    out.append(4, '\0');
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> sqlite_uri_parameters(std::string_view uri) {
    if (uri.substr(0, 5) != "file:") return {};
    const std::string out = sqlite_uri_decoded(uri);
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t key = out.find('\0') + 1;
    while (out[key] != '\0') {
        const std::size_t value = out.find('\0', key) + 1;
        const std::size_t end = out.find('\0', value);
        params.emplace_back(out.substr(key, value - 1 - key), out.substr(value, end - value));
        key = end + 1;
    }
    return params;
}

SqliteHeldFile::~SqliteHeldFile() {
    if (fd_ >= 0) ::close(fd_);
}

SqliteHeldFile& SqliteHeldFile::operator=(SqliteHeldFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SqliteReadOnlyCause sqlite_read_only_cause(sqlite3* db) {
    const char* name = sqlite3_db_filename(db, "main");
    const std::string path = name != nullptr ? name : "";
    std::vector<std::string> files{path};
    if (sqlite3_db_readonly(db, "main") != 1) files = {path + "-wal", path + "-shm"};
    for (const std::string& file : files) {
        // Against the process's effective ids, as an open is.
        if (!file.empty() && ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
            return {true, sqlite_os_error_text(errno)};
    }
    // Writable: the open that writes failed for want of a descriptor, or
    // found nothing at the path (SQLite then tries the open for reading
    // alone, which a moment later found a descriptor free, or the file back
    // at its path: its folder renamed away and back).
    const int probe = ::open("/", O_PATH | O_CLOEXEC);
    const int error = probe < 0 ? errno : 0;
    if (probe >= 0) ::close(probe);
    if (error == EMFILE || error == ENFILE) return {false, sqlite_os_error_text(error)};
    return {false,
            "too many open files at that moment, in this process or in the system, or the path briefly "
            "without the file"};
}

bool SqliteBusyWait::stop() {
    if (!ended_ && interrupted_ && *interrupted_ && (*interrupted_)()) ended_ = true;
    return ended_;
}

int SqliteBusyWait::busy(void* self, int count) {
    auto* w = static_cast<SqliteBusyWait*>(self);
    // Each call counts the time since the one before it (its pause, however
    // short a signal cut it, and SQLite's try after it).
    const Clock::time_point now = Clock::now();
    if (count > 0) w->left_ -= now - w->last_;
    w->last_ = now;
    if (w->ended_ || w->left_ <= Clock::duration::zero() || now >= w->deadline_) return 0;
    const Clock::duration pause = std::chrono::milliseconds(count < 6 ? 1 << count : 50);
    std::this_thread::sleep_for(std::min({pause, w->left_, w->deadline_ - now}));
    return w->stop() ? 0 : 1;
}

bool SqliteConnectionLock::lock_until(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!held_ && (queue_.empty() || !queue_.front()->owed)) {
        held_ = true;
        return true;
    }
    const auto me = std::make_shared<Waiter>();
    me->owed_from = Clock::now() + kSqliteLockTurnAfter;
    queue_.push_back(me);
    for (;;) {
        if (me->granted) return true;  // handed over by unlock(), held_ still set
        const bool first = queue_.front() == me;
        if (first && !held_) {
            queue_.pop_front();
            held_ = true;
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            // Out of the queue; the threads behind move up.
            queue_.erase(std::find(queue_.begin(), queue_.end(), me));
            if (!held_ && !queue_.empty()) queue_.front()->cv.notify_one();
            return false;
        }
        if (first && now >= me->owed_from) me->owed = true;
        // Woken by a release, else when it is owed the lock, else at the
        // deadline.
        me->cv.wait_until(lock, !me->owed && first ? std::min(deadline, me->owed_from) : deadline);
        if (!me->owed && queue_.front() == me && Clock::now() >= me->owed_from) me->owed = true;
    }
}

void SqliteConnectionLock::unlock() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
        held_ = false;
        return;
    }
    const std::shared_ptr<Waiter>& first = queue_.front();
    if (first->owed) {
        const std::shared_ptr<Waiter> next = first;
        queue_.pop_front();
        next->granted = true;
        next->cv.notify_one();
        return;
    }
    held_ = false;
    first->cv.notify_one();
}

namespace {
// When the calling thread's engine call began (see SqliteCallWaits).
thread_local std::optional<SqliteBusyWait::Clock::time_point> t_call_began;
}  // namespace

SqliteCallWaits::SqliteCallWaits() noexcept
    : outer_(std::exchange(t_call_began, SqliteBusyWait::Clock::now())) {}

SqliteCallWaits::~SqliteCallWaits() { t_call_began = outer_; }

std::optional<SqliteBusyWait::Clock::time_point> SqliteCallWaits::began() noexcept { return t_call_began; }

bool sqlite_opened_for_reading_only(sqlite3* db) {
    if (sqlite3_db_readonly(db, "main") == 1) return true;
    // SQLite opens a log or index it cannot write for reading only, without
    // a word, and refuses the write lock for it before it looks at the lock.
    sqlite3_busy_timeout(db, 0);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return (rc & 0xFF) == SQLITE_READONLY;
}

void sqlite_refuse_ignored_log(const std::string& path) {
    const std::string log = path + "-wal";
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0 || st.st_size <= kSqliteLogHeaderBytes) return;
    throw SqliteError("sqlite open: " + log +
                          ", a log beside the file, may hold rows committed to the store, which a connection "
                          "opened with \"immutable\" would not read (it reads the file alone): open the store "
                          "with \"mode=ro\" instead, or open it once for writing (its last connection moves the "
                          "log into the file and removes it)",
                      SQLITE_CANTOPEN);
}

SqliteStoreFile sqlite_store_file(sqlite3* db, std::string_view name) {
    SqliteStoreFile file;
    const auto params = sqlite_uri_parameters(name);
    std::string_view mode;
    for (const auto& [key, value] : params) {
        if (key == "mode") mode = value;  // the last one counts
    }
    const char* full = sqlite3_db_filename(db, "main");
    const bool named = full != nullptr && *full != '\0';
    // SQLite reads "immutable" from the name it keeps, the first one counting.
    file.immutable = named && sqlite3_uri_boolean(full, "immutable", 0) != 0;
    file.read_only = mode == "ro" || file.immutable;
    if (!file.read_only && sqlite3_db_readonly(db, "main") == 1)
        throw opened_read_only(db, named ? full : std::string(name), OpenStep::First);
    if (!named) return file;  // no file of its own
    SqliteHeldFile held(::open(full, O_PATH | O_CLOEXEC));
    struct stat st {};
    if (held.fd() < 0 || ::fstat(held.fd(), &st) != 0) {
        const int error = errno;
        // Nothing at the name SQLite keeps, while SQLite's file is where it
        // was: a database kept by a VFS without files.
        if ((error == ENOENT || error == ENOTDIR) && !sqlite_sees_another_file(db)) return file;
        // A file store is never taken for one without a file: the failure
        // (no descriptor left, the file gone meanwhile) is the open's.
        throw SqliteError(std::string("sqlite open: unable to open database file: ") + full +
                              " could not be held open: " + sqlite_os_error_text(error),
                          SQLITE_CANTOPEN);
    }
    // The held file is the one at the path, and SQLite's file is too.
    if (sqlite_sees_another_file(db))
        throw SqliteError(std::string("sqlite open: ") + full + " changed at its path while it was being opened",
                          SQLITE_CANTOPEN);
    if (file.immutable) sqlite_refuse_ignored_log(full);
    file.path = full;
    file.device = static_cast<std::uint64_t>(st.st_dev);
    file.inode = static_cast<std::uint64_t>(st.st_ino);
    file.held = std::make_shared<const SqliteHeldFile>(std::move(held));
    if (name.substr(0, 5) != "file:") {
        file.reopen_name = file.path;
        return file;
    }
    // An empty authority, then the full path: a path beginning with "//"
    // is not read as an authority.
    file.reopen_name = "file://" + uri_escaped(file.path);
    char separator = '?';
    for (auto [key, value] : params) {
        if (key == "mode" && value == "rwc") {
            value = "rw";
        } else if (key == "modeof" && !value.empty() && value.front() != '/') {
            // The file whose mode a new file takes, named against the
            // working folder of the open, as SQLite read it then.
            std::error_code ec;
            const auto absolute = std::filesystem::absolute(value, ec);
            if (!ec) value = absolute.string();
        }
        file.reopen_name += separator;
        file.reopen_name += uri_escaped(key);
        file.reopen_name += '=';
        file.reopen_name += uri_escaped(value);
        separator = '&';
    }
    return file;
}

namespace {

// The files of file stores on which this process has SQLite connections
// open, with the path each was opened at (see SqliteFileClaim).
struct ClaimedFile {
    std::string path;
    std::uint64_t device;
    std::uint64_t inode;
    int claims;
};
struct ClaimedFiles {
    std::mutex mu;
    std::vector<ClaimedFile> all;
};
// A forked child starts a list of its own (a parent thread may have held
// this one's lock at the fork).
ClaimedFiles* g_claimed = new ClaimedFiles;

}  // namespace

SqliteFileClaim::SqliteFileClaim(std::string path, std::uint64_t device, std::uint64_t inode)
    : path_(std::move(path)), device_(device), inode_(inode), process_(this_process()) {}

namespace {

std::string another_file_at_path(const std::string& path) {
    return path +
           " is another file than the one an engine of this process opened there and still has "
           "open (that file was renamed away, removed or replaced since): SQLite names a file's log and its "
           "index by the path, so the two files would share them and one would lose committed "
           "rows; release the engine on the earlier file (drop every reference to it; its rows "
           "stay in that file), then open this one again";
}

// The full path SQLite's default file system gives the file name `name`
// (a path or a "file:" URI), or "" for a name it would not read as a path
// of that file system (in memory, another VFS, an empty name).
std::string sqlite_full_path(const std::string& name) {
    std::string path = name;
    if (name.substr(0, 5) == "file:") {
        for (const auto& [key, value] : sqlite_uri_parameters(name)) {
            if (key == "vfs" || (key == "mode" && value == "memory")) return {};
        }
        const std::string decoded = sqlite_uri_decoded(name);
        path = decoded.substr(0, decoded.find('\0'));
    }
    if (path.empty() || path == ":memory:") return {};
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->xFullPathname == nullptr) return {};
    std::string full(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
    if ((vfs->xFullPathname(vfs, path.c_str(), static_cast<int>(full.size()), full.data()) & 0xFF) != SQLITE_OK)
        return {};
    full.resize(std::strlen(full.c_str()));
    return full;
}

}  // namespace

std::shared_ptr<const SqliteFileClaim> SqliteFileClaim::take(const SqliteStoreFile& file) {
    if (file.path.empty()) return nullptr;
    ClaimedFiles& claimed = *g_claimed;
    std::lock_guard lock(claimed.mu);
    for (const ClaimedFile& c : claimed.all) {
        const bool same_file = c.device == file.device && c.inode == file.inode;
        if (same_file == (c.path == file.path)) continue;
        if (same_file) {
            throw SqliteError(file.path + " is the file that an engine of this process opened at " + c.path +
                                  " and still has open (renamed since, or linked at both): SQLite names a file's log by "
                                  "the path it was opened at, so the file cannot be opened at another path while "
                                  "that engine has it open; release that engine (drop every reference to it), then "
                                  "open the file again",
                              SQLITE_CANTOPEN);
        }
        throw SqliteError(another_file_at_path(file.path), SQLITE_CANTOPEN);
    }
    const auto it = std::find_if(claimed.all.begin(), claimed.all.end(), [&file](const ClaimedFile& c) {
        return c.path == file.path && c.device == file.device && c.inode == file.inode;
    });
    if (it == claimed.all.end()) claimed.all.push_back({file.path, file.device, file.inode, 1});
    else ++it->claims;
    return std::shared_ptr<const SqliteFileClaim>(new SqliteFileClaim(file.path, file.device, file.inode));
}

SqliteFileClaim::~SqliteFileClaim() {
    if (process_ != this_process()) return;  // the parent's, forgotten in the child
    ClaimedFiles& claimed = *g_claimed;
    std::lock_guard lock(claimed.mu);
    const auto it = std::find_if(claimed.all.begin(), claimed.all.end(), [this](const ClaimedFile& c) {
        return c.path == path_ && c.device == device_ && c.inode == inode_;
    });
    if (it != claimed.all.end() && --it->claims == 0) claimed.all.erase(it);
}

void SqliteFileClaim::forget_in_child() { g_claimed = new ClaimedFiles; }

namespace {

// Whether this process has a descriptor on the file `target` (true too
// when that cannot be told).
bool this_process_may_have(const struct stat& target) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) return true;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return true;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
            return true;
    }
    return static_cast<bool>(ec);
}

// The process, other than this one, that holds the lock every connection
// of a file holds on the log's index beside `path` (SQLite's byte 128 of
// the "-shm"), or 0.
pid_t log_index_holder(const std::string& path) {
    const std::string index = path + "-shm";
    // Closing a descriptor of the index drops every lock this process holds
    // on it, its SQLite connections' among them (the one that marks the log
    // in use, and readers' marks): the index is opened only while no
    // connection of this process can have it. Every engine connection
    // claims its file before its first read, and a claim waits for this
    // lock; the host's own connections show as descriptors.
    ClaimedFiles& claimed = *g_claimed;
    std::lock_guard lock(claimed.mu);
    int claims_at_path = 0;
    for (const ClaimedFile& c : claimed.all) {
        if (c.path == path) claims_at_path += c.claims;
    }
    if (claims_at_path > 1) return 0;  // another connection's, besides the opener's own
    struct stat index_st {};
    if (::stat(index.c_str(), &index_st) != 0 || this_process_may_have(index_st)) return 0;
    const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 128;
    lk.l_len = 1;
    const int rc = ::fcntl(fd, F_GETLK, &lk);
    ::close(fd);
    return rc == 0 && lk.l_type != F_UNLCK ? lk.l_pid : 0;
}

// Whether process `pid` has the file `file` open beside the log's index
// `index`: 1 when it has the file; 0 when it has the index but not the file;
// -1 when that cannot be told (its descriptors cannot be seen: another
// user's, no /proc; or it has no descriptor on the index: a lock's process
// number from another pid namespace names another process here).
int process_has_file(pid_t pid, const SqliteStoreFile& file, const std::string& index) {
    struct stat index_st {};
    if (::stat(index.c_str(), &index_st) != 0) return -1;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::filesystem::directory_iterator it(fds, ec);
    if (ec) return -1;
    bool has_index = false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return -1;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        if (st.st_dev == index_st.st_dev && st.st_ino == index_st.st_ino) has_index = true;
        if (static_cast<std::uint64_t>(st.st_dev) == file.device && static_cast<std::uint64_t>(st.st_ino) == file.inode)
            return 1;
    }
    return ec || !has_index ? -1 : 0;
}

std::string log_of_another_file(const SqliteStoreFile& file, pid_t pid, bool surely) {
    return "the log beside " + file.path + " (" + file.path + "-wal, " + file.path + "-shm) is in use by process " +
           std::to_string(pid) + (surely ? ", which does not have this file open: it has" : ", which may have") +
           " the file that was at this path before (renamed away or removed while an engine kept it open); SQLite "
           "names a file's log by its path, so this file cannot be opened there while that process keeps the earlier "
           "one open: release the engine on the earlier file in that process (or end it), then open this one again";
}

}  // namespace

std::string sqlite_log_maybe_of_another_file(const SqliteStoreFile& file) {
    if (file.path.empty() || file.immutable) return {};  // an immutable store reads no log
    const pid_t pid = log_index_holder(file.path);
    if (pid <= 0) return {};
    const int has = process_has_file(pid, file, file.path + "-shm");
    return has == 1 ? std::string() : log_of_another_file(file, pid, has == 0);
}

void sqlite_refuse_log_of_another_file(const SqliteStoreFile& file) {
    if (file.path.empty() || file.immutable) return;
    const pid_t pid = log_index_holder(file.path);
    if (pid > 0 && process_has_file(pid, file, file.path + "-shm") == 0)
        throw SqliteError(log_of_another_file(file, pid, true), SQLITE_CANTOPEN);
}

void SqliteFileClaim::refuse_vacated_path(const std::string& name) {
    const std::string full = sqlite_full_path(name);
    if (full.empty()) return;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return;
    {
        ClaimedFiles& claimed = *g_claimed;
        std::lock_guard lock(claimed.mu);
        for (const ClaimedFile& c : claimed.all) {
            if (c.path == full) throw SqliteError(another_file_at_path(full), SQLITE_CANTOPEN);
        }
    }
    // Nothing is at the path, and another process has a connection whose
    // log is beside it: its file was there before.
    if (const pid_t pid = log_index_holder(full); pid > 0) {
        SqliteStoreFile vacated;
        vacated.path = full;
        throw SqliteError(log_of_another_file(vacated, pid, true), SQLITE_CANTOPEN);
    }
}

namespace {

// What ends Engine()'s waits, once its interrupt said so.
void end_if_interrupted(const SqliteBusyWait& wait) {
    if (wait.ended()) throw StoreOpenError("sqlite open: the wait for a lock on the store's file was interrupted");
}

// Result codes and busy handler (`wait`), the settings batch and the SQL
// functions: what every connection of a store carries. Throws SqliteError,
// its text prefixed with the step that failed.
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

namespace {

// The gate behind SqliteWork: a fork waits until only the forking thread's
// own work is left. Trivially destructible: it outlives every thread.
constinit ForkGate g_work_gate;

// The SqliteWork objects the calling thread holds.
thread_local int t_work_depth = 0;

// Every SqliteConnection of the process (a child inherits its parent's
// list, and finds there the connections it inherited).
struct ConnectionList {
    std::mutex mu;
    std::vector<SqliteConnection*> all;
};

ConnectionList& connection_list() {
    static NeverDestroyed<ConnectionList> list;
    return *list;
}

void before_fork() {
    g_work_gate.close(t_work_depth);
    SqliteConnection::close_all_for_fork();
    SqliteWalCheckpointer::wait_for_threads_left();
}

void after_fork_in_parent() { g_work_gate.open(); }

void after_fork_in_child() {
    g_work_gate.reset_in_child(t_work_depth);
    SqliteFileClaim::forget_in_child();
    SqliteWalCheckpointer::forget_threads_left_in_child();
}

[[maybe_unused]] const bool g_quiesced_around_forks =
    (quiesce_around_forks(&before_fork, &after_fork_in_parent, &after_fork_in_child), true);

}  // namespace

SqliteWork::SqliteWork() { g_work_gate.enter(t_work_depth); }

SqliteWork::~SqliteWork() {
    if (held_) g_work_gate.leave(t_work_depth);
}

SqliteConnection::SqliteConnection(sqlite3* db, SqliteStoreFile file, std::shared_ptr<const SqliteFileClaim> claim)
    : file_(std::move(file)) {
    local_.get().db = db;
    local_.get().claim = std::move(claim);
    if (!file_.path.empty()) sqlite3_commit_hook(db, &SqliteConnection::before_commit, this);
    ConnectionList& list = connection_list();
    std::lock_guard lock(list.mu);
    list.all.push_back(this);
}

SqliteConnection::~SqliteConnection() {
    SqliteWork work;
    {
        ConnectionList& list = connection_list();
        std::lock_guard lock(list.mu);
        const auto it = std::find(list.all.begin(), list.all.end(), this);
        if (it != list.all.end()) list.all.erase(it);
    }
    Local* local = local_.peek();
    if (local == nullptr) return;
    // A file not at its path: the log there is not its own, and SQLite
    // moves no log of a file it cannot find there.
    const AtPath now = file_.path.empty() || local->db == nullptr ? AtPath::Same : at_path();
    const bool lost = lost_.load() || now != AtPath::Same;
    local->close(lost ? Local::Closing::Lost : Local::Closing::Last);
}

void SqliteConnection::Local::close(Closing how) noexcept {
    // The background checkpoints end before the connection they serve; for
    // a fork, whatever it takes (a checkpoint is cut short, but a sync under
    // way ends first): a thread left running would hand the child SQLite's
    // state of the file in the middle of its work.
    if (checkpointer && how == Closing::ForFork) checkpointer->stop(std::chrono::steady_clock::time_point::max());
    checkpointer.reset();
    if (!db) return;
    // A connection with statements left open would only be closed once
    // they are finalized.
    statements.clear();
    if (how == Closing::Last) {
        // Refreshes the statistics of the tables this connection's queries
        // used, the moment SQLite recommends; a failure changes nothing. A
        // lock held elsewhere holds up the release only as long as any
        // other stop wait.
        busy.install(db);
        busy.start(kStopWait);
        sqlite3_exec(db, "PRAGMA optimize;", nullptr, nullptr, nullptr);
    } else if (how == Closing::ForFork) {
        // Closed only for a fork, and opened again after it: the log stays
        // for the checkpoints (the last connection of the process would
        // otherwise move it all into the database while the fork waits).
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    if (how == Closing::Lost) {
        // SQLite leaves the log of a moved file where it is, beside the file
        // now at the path, which would read the store's pages from it as its
        // own. The log is moved into the file the connection has open, the
        // store's, and emptied; waiting on another connection of the file
        // for a short while at most.
        busy.install(db);
        busy.start(kSqliteLogHoldWait);
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
    db = nullptr;
    claim.reset();
}

void SqliteConnection::close_for_fork(std::thread::id forking) {
    // A database without a file has none whose state a child could share,
    // and closing it would lose it.
    if (file_.path.empty()) return;
    Local* local = local_.peek();
    // A connection the forking thread itself holds stays as it is.
    if (local == nullptr || local->owner == forking) return;
    std::lock_guard lock(local->mutex);  // free: no unit of work runs
    if (local->db == nullptr || at_path() == AtPath::Same) {
        local->close(Local::Closing::ForFork);
        return;
    }
    // The store's file is no longer at its path (renamed away, say): the
    // log left beside the path would hold the rows committed since the
    // last checkpoint, where the next opener at the path takes it for its
    // own file's or removes it. It is moved into the store's own file
    // first, as when the store is released.
    if (local->checkpointer) local->checkpointer->stop(std::chrono::steady_clock::time_point::max());
    local->close(Local::Closing::Lost);
}

void SqliteConnection::close_all_for_fork() {
    const std::thread::id me = std::this_thread::get_id();
    ConnectionList& list = connection_list();
    std::lock_guard lock(list.mu);
    for (SqliteConnection* conn : list.all) conn->close_for_fork(me);
}

sqlite3* SqliteConnection::open_here(Local& local) const {
    if (file_.path.empty()) {
        throw SqliteError(
            "sqlite: an in-memory database belongs to the process that opened it (as does any without a file of "
            "its own, such as a temporary one); this process was forked from that one and has no access to it "
            "(open an engine in this process)",
            SQLITE_MISUSE);
    }
    // The file the store was opened and migrated on: one that has gone
    // since is an error, not a new empty database, and so is another file
    // put in its place. No retry mends either, nor a file that is not a
    // database (any more). Once a commit found the file gone from its path,
    // the store stays refused; the connection goes when the unit of work
    // that found it ends (see ~SqliteGuard), which may still hold it.
    if (lost_.load()) throw SqliteError::file_lost(file_.path);
    check_same_file();
    const auto lasting = [](const SqliteError& e, std::string text) {
        const int primary = e.code() & 0xFF;
        return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? SqliteError::lasting(text, e.code())
                                                                     : SqliteError(text, e.code());
    };
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file_.reopen_name.c_str(), &db, kSqliteReopenFlags, nullptr);
    if (rc != SQLITE_OK) {
        SqliteError e = SqliteError::from_db(db, rc);
        const int error = db ? sqlite3_system_errno(db) : 0;
        if (db) sqlite3_close_v2(db);
        throw reopen_failure(lasting(e, std::string("sqlite open: ") + e.what()), error);
    }
    std::unique_ptr<SqliteWalCheckpointer> checkpointer;
    std::shared_ptr<const SqliteFileClaim> claim;  // released after db is closed
    try {
        check_opened_file(db);
        // Before the connection reads the log (the settings batch does).
        claim = SqliteFileClaim::take(file_);
        if (file_.immutable) sqlite_refuse_ignored_log(file_.path);
        // Kept, a connection SQLite could open only for reading would refuse
        // every write for as long as it lives, whatever became of the cause;
        // so would a log index opened so, which every connection of the
        // process to the file shares until the last of them closes.
        if (!file_.read_only && sqlite3_db_readonly(db, "main") == 1)
            throw opened_read_only(db, file_.path, OpenStep::Again);
        configure_connection(db, local.busy);
        if (!file_.read_only && sqlite_opened_for_reading_only(db))
            throw opened_read_only(db, file_.path, OpenStep::Again);
        local.busy.install(db);  // the probe above left none
        // The connection comes with its checkpoints or is not kept: without
        // them the log would outgrow its bound until the next fork.
        if (background_checkpoints_.load(std::memory_order_acquire))
            checkpointer = SqliteWalCheckpointer::start(db, where(), claim);
        if (checkpointer) checkpointer->bound_by(&local.busy);
    } catch (const SqliteError& e) {
        const int error = sqlite3_system_errno(db);
        sqlite3_close_v2(db);
        if (e.permanent()) throw;
        throw reopen_failure(lasting(e, e.what()), error);
    }
    sqlite3_commit_hook(db, &SqliteConnection::before_commit, const_cast<SqliteConnection*>(this));
    local.db = db;
    local.claim = std::move(claim);
    local.checkpointer = std::move(checkpointer);
    return db;
}

SqliteAtPath sqlite_at_path(const SqliteStoreFile& file, int* error) {
    struct stat st {};
    if (::stat(file.path.c_str(), &st) == 0) {
        // The store's file is held open (file.held): no other file has its
        // device and inode.
        const bool same = static_cast<std::uint64_t>(st.st_dev) == file.device &&
                          static_cast<std::uint64_t>(st.st_ino) == file.inode;
        return same ? SqliteAtPath::Same : SqliteAtPath::Other;
    }
    const int looked = errno;
    if (error != nullptr) *error = looked;
    // Nothing the process finds at the path (gone, out of reach, out of
    // sight): the held file says whether the store's file was removed.
    struct stat held {};
    if (file.held && ::fstat(file.held->fd(), &held) == 0 && held.st_nlink == 0) return SqliteAtPath::Removed;
    return looked == ENOENT || looked == ENOTDIR ? SqliteAtPath::Absent : SqliteAtPath::Unseen;
}

SqliteWhere SqliteConnection::where() const {
    // A copy: the checkpoint thread may outlive the store.
    SqliteStoreFile file;
    file.path = file_.path;
    file.device = file_.device;
    file.inode = file_.inode;
    file.held = file_.held;
    return [file = std::make_shared<const SqliteStoreFile>(std::move(file))] { return sqlite_at_path(*file); };
}

SqliteAtPath SqliteConnection::check_same_file() const {
    int error = 0;
    switch (const AtPath at = at_path(&error)) {
        case AtPath::Same:
        case AtPath::Unseen: return at;  // an open, if one follows, names what stops it
        case AtPath::Removed:
            throw SqliteError::lasting("sqlite open: unable to open database file: " + file_.path +
                                           " was removed after the store was opened",
                                       SQLITE_CANTOPEN);
        case AtPath::Other: throw another_file(file_.path);
        case AtPath::Absent: throw SqliteError::file_not_at_path(file_.path, error);
    }
    return AtPath::Unseen;
}

SqliteError SqliteConnection::reopen_failure(const SqliteError& e, int error) const {
    // What the path holds now decides first: the file gone or replaced, or
    // not found there at the moment.
    check_same_file();
    // Not found there a moment ago, when SQLite looked.
    if (error == ENOENT || error == ENOTDIR) return SqliteError::file_not_at_path(file_.path, error);
    // What the system said (a permission, say): SQLite's text names none.
    return SqliteError::with_system_cause(e, file_.path, error);
}

int SqliteConnection::before_commit(void* self) noexcept {
    // Runs on the committing thread, inside its unit of work. A file not
    // found at its path for now is no loss: that commit alone is refused.
    // A path the process may not look along (a folder it lost the right to
    // search, having dropped privileges) tells nothing: the commit goes on
    // into the file the store has open, as before the check.
    auto* conn = static_cast<SqliteConnection*>(self);
    if (!conn->lost_.load(std::memory_order_relaxed)) {
        int error = 0;
        const AtPath now = conn->at_path(&error);
        if (now == AtPath::Same || now == AtPath::Unseen) return 0;
        if (now == AtPath::Absent) {
            sqlite_note_commit_refusal(SqliteError::file_not_at_path(conn->file_.path, error));
            return 1;  // SQLite rolls the transaction back
        }
        conn->lost_.store(true);
    }
    sqlite_note_commit_refusal(SqliteError::file_lost(conn->file_.path));
    return 1;
}

void SqliteConnection::check_opened_file(sqlite3* db) const {
    // The path leads to the store's file still; SQLite then compares the
    // file it has open with the one at the path (its own stat, a moment
    // after ours). A path the process may not look along tells nothing,
    // SQLite's look no more than ours.
    if (check_same_file() == AtPath::Unseen || !sqlite_sees_another_file(db)) return;
    // SQLite found another file at the path, or none: the path may have
    // been without the file for that moment (its folder renamed and back).
    // What is there now decides; only a path that leads elsewhere now is
    // another file.
    if (check_same_file() == AtPath::Unseen || !sqlite_sees_another_file(db)) return;
    // The store's file is at the path, and SQLite still finds its own
    // file elsewhere: it opened what was at the path a moment before. The
    // next open is of the file there now.
    throw SqliteError("sqlite open: unable to open database file: " + file_.path +
                          " changed at its path while it was being opened; the next call opens it again",
                      SQLITE_CANTOPEN);
}

void SqliteConnection::start_background_checkpoints() {
    background_checkpoints_.store(true, std::memory_order_release);
    SqliteWork work;
    Local& local = local_.get();
    std::lock_guard lock(local.mutex);
    if (!local.checkpointer && local.db) {
        local.checkpointer = SqliteWalCheckpointer::start(local.db, where(), local.claim);
        if (local.checkpointer) local.checkpointer->bound_by(&local.busy);
    }
}

SqliteGuard::SqliteGuard(std::shared_ptr<SqliteConnection> conn)
    : conn_(std::move(conn)), local_(&conn_->local_.get()) {
    // The time spent queued for a fork, and for the connection, is spent of
    // the bound, as is all the call's time before.
    const auto deadline = SqliteCallWaits::began().value_or(asked_) + conn_->wait_bound_.load(std::memory_order_relaxed);
    if (!local_->mutex.lock_until(deadline)) return;
    lock_ = std::unique_lock(local_->mutex, std::adopt_lock);
    local_->owner = std::this_thread::get_id();
    local_->busy.start_until(deadline);
}

SqliteGuard::~SqliteGuard() {
    if (!lock_.owns_lock()) return;
    // A commit of this unit of work found the file gone: the connection goes
    // now, before the file now at the path can meet its log.
    if (local_->db && conn_->lost_.load(std::memory_order_relaxed))
        local_->close(SqliteConnection::Local::Closing::Lost);
    local_->owner = std::thread::id();
}

sqlite3* SqliteGuard::open() const {
    if (!lock_.owns_lock()) {
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
            conn_->wait_bound_.load(std::memory_order_relaxed));
        throw SqliteError("database is locked: the engine's other calls still had the store's connection when "
                          "this call's " +
                              std::to_string(bound.count()) + " ms of waiting for the store had passed",
                          SQLITE_BUSY);
    }
    return conn_->open_here(*local_);
}

SqliteTransaction::SqliteTransaction(const SqliteGuard& guard, std::string_view begin_sql) : db_(guard.db()) {
    sqlite_exec(db_, begin_sql);
}

SqliteTransaction::~SqliteTransaction() {
    if (!done_ && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
    // A COMMIT that fails (a deferred foreign-key check, a busy database)
    // leaves the transaction open: it is rolled back when this object goes.
    sqlite_exec(db_, "COMMIT");
    done_ = true;
}

void SqliteTransaction::rollback() {
    done_ = true;
    if (sqlite3_get_autocommit(db_) == 0) sqlite_exec(db_, "ROLLBACK");
}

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

namespace {

class SqliteMigrationTarget : public MigrationTarget {
public:
    explicit SqliteMigrationTarget(sqlite3* db) : db_(db) {}
    // A step left open by a failure (a history that does not match the
    // scripts) ends without writing anything.
    ~SqliteMigrationTarget() override { sqlite_rollback_if_open(db_); }
    SqliteMigrationTarget(const SqliteMigrationTarget&) = delete;
    SqliteMigrationTarget& operator=(const SqliteMigrationTarget&) = delete;

    bool begin_locked_step() override {
        if (sqlite3_db_readonly(db_, "main") == 1) return false;
        try {
            sqlite_exec(db_, "BEGIN IMMEDIATE");
        } catch (const SqliteError& e) {
            throw MigrationError(std::string("error asserting migrations table: ") + e.what());
        }
        return true;
    }

    void end_locked_step() override {
        try {
            sqlite_exec(db_, "COMMIT");
        } catch (const SqliteError& e) {
            throw MigrationError(std::string("error getting applied migrations: ") + e.what());
        }
    }

    void ensure_history_table() override {
        try {
            sqlite_exec(db_, "CREATE TABLE IF NOT EXISTS " + std::string(kSqliteHistoryTable) +
                                 "(version int4 PRIMARY KEY, name VARCHAR(255), "
                                 "applied_on VARCHAR(255), checksum VARCHAR(255));");
        } catch (const SqliteError& e) {
            throw MigrationError(std::string("error asserting migrations table: ") + e.what());
        }
    }

    std::vector<AppliedMigration> applied_migrations() override {
        std::vector<AppliedMigration> out;
        try {
            SqliteStatement st(db_, "SELECT version, name, applied_on, checksum FROM " +
                                        std::string(kSqliteHistoryTable) + " ORDER BY version ASC;");
            while (st.step()) {
                const SqliteRow row = st.row();
                AppliedMigration a;
                a.version = row.get<std::int32_t>(0);
                a.name = row.get<std::optional<std::string>>(1).value_or("");
                a.applied_on = row.get<std::optional<std::string>>(2).value_or("");
                // The column is text; a number stored by hand may come back as an integer.
                std::string cs;
                if (row.type_at(3) == SqliteType::Text) cs = row.get<std::string>(3);
                else if (row.type_at(3) == SqliteType::Integer) cs = std::to_string(row.get<std::int64_t>(3));
                std::uint64_t v = 0;
                auto r = std::from_chars(cs.data(), cs.data() + cs.size(), v);
                if (cs.empty() || r.ec != std::errc() || r.ptr != cs.data() + cs.size()) {
                    throw MigrationError("error getting applied migrations: invalid checksum \"" + cs +
                                         "\" for version " + std::to_string(a.version));
                }
                a.checksum = v;
                out.push_back(std::move(a));
            }
        } catch (const SqliteError& e) {
            throw MigrationError(std::string("error getting applied migrations: ") + e.what());
        }
        return out;
    }

    void apply(const Migration& m, const std::string& applied_on) override {
        try {
            // Inside a locked step the transaction that read the history is
            // open already.
            if (sqlite3_get_autocommit(db_) != 0) sqlite_exec(db_, "BEGIN IMMEDIATE");
            sqlite_exec(db_, m.sql);
            SqliteStatement st(db_, "INSERT INTO " + std::string(kSqliteHistoryTable) +
                                        " (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)");
            st.bind_all(m.version, m.name, applied_on, std::to_string(m.checksum()));
            st.execute();
            sqlite_exec(db_, "COMMIT");
        } catch (const SqliteError& e) {
            if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw MigrationError("error applying migration " + m.display() + ": " + e.what());
        }
    }

private:
    sqlite3* db_;
};

}  // namespace

namespace {

// The integer result of a one-value query (0 for NULL or no row).
std::int64_t query_int(sqlite3* db, const std::string& sql, const std::string& arg = {}) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        SqliteError e = SqliteError::from_db(db, rc);
        sqlite3_finalize(st);
        throw e;
    }
    if (!arg.empty()) sqlite3_bind_text(st, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    std::int64_t v = 0;
    if (rc == SQLITE_ROW) v = sqlite3_column_int64(st, 0);  // a stat text reads as its leading number
    else if (rc != SQLITE_DONE) {
        SqliteError e = SqliteError::from_db(db, rc);
        sqlite3_finalize(st);
        throw e;
    }
    sqlite3_finalize(st);
    return v;
}

std::string quoted_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void refresh_sqlite_statistics(sqlite3* db) {
    std::vector<std::string> tables;
    {
        sqlite3_stmt* st = nullptr;
        const char* sql =
            "SELECT DISTINCT tbl_name FROM sqlite_master WHERE type = 'index' AND tbl_name NOT LIKE 'sqlite\\_%' "
            "ESCAPE '\\' ORDER BY tbl_name";
        int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        if (rc != SQLITE_OK) throw SqliteError::from_db(db, rc);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw SqliteError::from_db(db, rc);
    }
    const bool have_stats =
        query_int(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'") > 0;
    for (const auto& table : tables) {
        // The largest rowid: the size of a table rows are mostly added to,
        // read from the end of its b-tree without a scan.
        const std::int64_t size = query_int(db, "SELECT max(rowid) FROM " + quoted_identifier(table));
        if (size <= 0) continue;
        const std::int64_t analysed =
            have_stats ? query_int(db, "SELECT stat FROM sqlite_stat1 WHERE tbl = ?1 LIMIT 1", table) : 0;
        if (analysed > 0 && size < analysed * kSqliteStatisticsDrift && analysed < size * kSqliteStatisticsDrift)
            continue;
        sqlite_exec(db, "ANALYZE " + quoted_identifier(table));
    }
    sqlite_exec(db, "PRAGMA optimize;");
}

MigrationReport run_sqlite_migrations(sqlite3* db, const std::vector<Migration>& scripts) {
    SqliteMigrationTarget target(db);
    return run_migrations(target, scripts);
}

MigrationReport run_sqlite_migrations(const SqliteStore& store, const std::vector<Migration>& scripts) {
    SqliteGuard guard = store.lock();
    return run_sqlite_migrations(guard.db(), scripts);
}

std::shared_ptr<SqliteStore> open_sqlite_store(std::string_view dsn, bool in_memory) {
    return open_sqlite_store(dsn, in_memory, embedded_migrations(MigrationBackend::Sqlite));
}

std::shared_ptr<SqliteStore> open_sqlite_store(std::string_view dsn, bool in_memory,
                                               const std::vector<Migration>& scripts,
                                               const SqliteWaitInterrupted& interrupted) {
    auto open_failure = [](const StoreError& e) { return StoreOpenError("sqlite open: " + e.display()); };

    const std::string file = in_memory ? std::string(":memory:") : sqlite_file_name(dsn);
    // Engine()'s own waits: each step (the settings, the migrations, the
    // statistics) waits for the bound at most, and the host's signal
    // handler ends them; the connection's own wait takes over at the end.
    SqliteBusyWait wait;
    wait.interrupt_by(&interrupted);
    const auto bound = std::chrono::milliseconds(kSqliteBusyTimeoutMs);
    std::shared_ptr<SqliteStore> store;
    SqliteStoreFile opened;  // the file's path and identity, to name a failure's cause
    {
        // A fork waits until the connection is listed with the others, to
        // be closed for it.
        SqliteWork opening;
        hold_sqlite_locks_across_forks();
        // An engine of this process, or another process, still has open the
        // file renamed away or removed from this path: refused before the
        // open would make an empty file there (the earlier engine would then
        // take its file for replaced, and write no more even once it is back
        // at its path).
        if (!in_memory) {
            try {
                SqliteFileClaim::refuse_vacated_path(file);
            } catch (const SqliteError& e) {
                throw open_failure(StoreError::backend(e.what()));
            }
        }
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(file.c_str(), &db, kSqliteOpenFlags, nullptr);
        if (rc != SQLITE_OK) {
            std::string text = SqliteError::from_db(db, rc).what();
            if (db) sqlite3_close_v2(db);
            throw open_failure(StoreError::backend(
                std::string(in_memory ? "sqlite open in-memory: " : "sqlite open: ") + text));
        }
        // A child that a signal handler forked while the opening waited,
        // back in its copy of the wait, leaves the connection alone: it is
        // the parent's (a close could move the parent's log).
        const ProcessGeneration owner = this_process();
        const auto close_if_ours = [owner](sqlite3* c) {
            if (owner == this_process()) sqlite3_close_v2(c);
        };
        SqliteStoreFile target;
        std::shared_ptr<const SqliteFileClaim> claim;
        try {
            target = sqlite_store_file(db, file);
            // Before the connection reads the log (the settings batch does):
            // the log at the path is not another file's.
            claim = SqliteFileClaim::take(target);
            sqlite_refuse_log_of_another_file(target);
            configure_connection(db, wait);
            end_if_interrupted(wait);
            if (!target.read_only && sqlite_opened_for_reading_only(db))
                throw opened_read_only(db, target.path.empty() ? file : target.path, OpenStep::First);
            wait.install(db);  // the probe above left none
        } catch (const SqliteError& e) {
            close_if_ours(db);
            end_if_interrupted(wait);
            // A failure of the first reads of a log that is another file's
            // (held open by another process at this path) names that cause.
            const std::string cause = (e.code() & 0xFF) == SQLITE_IOERR ? sqlite_log_maybe_of_another_file(target) : "";
            throw open_failure(StoreError::backend(cause.empty() ? std::string(e.what()) : cause + " (" + e.what() + ")"));
        } catch (const StoreOpenError&) {
            close_if_ours(db);
            throw;
        }
        opened.path = target.path;
        opened.device = target.device;
        opened.inode = target.inode;
        opened.read_only = target.read_only;
        store = std::make_shared<SqliteStore>(
            std::make_shared<SqliteConnection>(db, std::move(target), std::move(claim)));
    }
    try {
        wait.start(bound);
        run_sqlite_migrations(*store, scripts);
    } catch (const MigrationError& e) {
        end_if_interrupted(wait);
        // SQLite's text says no more than "disk I/O error" when the log at
        // the path is another file's (held open by another process).
        const std::string cause = std::string_view(e.what()).find("disk I/O error") != std::string_view::npos
                                      ? sqlite_log_maybe_of_another_file(opened)
                                      : "";
        throw StoreOpenError((cause.empty() ? std::string() : cause + ": ") + "migrations: " +
                             StoreError::migration(std::string("sqlite migrations: ") + e.what()).display());
    }
    end_if_interrupted(wait);
    // Without planner statistics SQLite ignores the partial and composite
    // indexes the schema builds and sorts whole tables instead. Statistics
    // are a help, not a condition: an open does not fail on them (a busy
    // file, a read-only one).
    try {
        wait.start(bound);
        refresh_sqlite_statistics(store->lock().db());
    } catch (const SqliteError& e) {
        events::warn("orvan_persist::store::sqlite", "orvan-persist: planner statistics not refreshed",
                     {{"error", std::string(e.what())}});
    }
    end_if_interrupted(wait);
    {
        // Later calls wait as every unit of work does (see SqliteGuard).
        const SqliteGuard guard = store->lock();
        guard.busy_wait().install(guard.db());
    }
    try {
        store->connection()->start_background_checkpoints();
    } catch (const SqliteError& e) {
        throw open_failure(StoreError::backend(e.what()));
    }
    return store;
}

}  // namespace orvan::store
