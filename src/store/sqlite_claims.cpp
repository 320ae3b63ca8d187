#include "store/sqlite_claims.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "store/sqlite_row.hpp"
#include "store/sqlite_uri.hpp"

namespace orvan::store {

using sqlite_detail::sqlite_full_path;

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

}  // namespace orvan::store
