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
#include <utility>
#include <vector>

#include "store/sqlite_row.hpp"
#include "store/sqlite_uri.hpp"

namespace orvan::store {

using sqlite_detail::sqlite_full_path;
using sqlite_detail::sqlite_name_never_creating;

namespace {

// The files of file stores on which this process has SQLite connections
// open, with the path each was opened at (see SqliteFileClaim).
struct ClaimedFile {
    std::string path;
    std::uint64_t device;
    std::uint64_t inode;
    bool immutable;
    int claims;
    int checked = 0;  // claims whose file passed the look at other processes
};
struct ClaimedFiles {
    std::mutex mu;
    std::vector<ClaimedFile> all;
};
// A forked child starts a list of its own (a parent thread may have held
// this one's lock at the fork).
ClaimedFiles* g_claimed = new ClaimedFiles;

// The entry of the claims on the file (`device`, `inode`) opened at `path`
// as immutable or not, or the list's end; `claimed.mu` held.
std::vector<ClaimedFile>::iterator entry_of(ClaimedFiles& claimed, const std::string& path, std::uint64_t device,
                                            std::uint64_t inode, bool immutable) {
    return std::find_if(claimed.all.begin(), claimed.all.end(), [&](const ClaimedFile& c) {
        return c.path == path && c.device == device && c.inode == inode && c.immutable == immutable;
    });
}

}  // namespace

SqliteFileClaim::SqliteFileClaim(std::string path, std::uint64_t device, std::uint64_t inode, bool immutable)
    : path_(std::move(path)), device_(device), inode_(inode), immutable_(immutable), process_(this_process()) {}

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

std::shared_ptr<const SqliteFileClaim> SqliteFileClaim::take(const SqliteStoreFile& file, bool checked) {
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
        // Another file at the path: an immutable store shares no log with it.
        if (c.immutable || file.immutable) continue;
        throw SqliteError(another_file_at_path(file.path), SQLITE_CANTOPEN);
    }
    const auto it = entry_of(claimed, file.path, file.device, file.inode, file.immutable);
    if (it == claimed.all.end()) {
        claimed.all.push_back({file.path, file.device, file.inode, file.immutable, 1, checked ? 1 : 0});
    } else {
        ++it->claims;
        if (checked) ++it->checked;
    }
    auto claim = std::shared_ptr<const SqliteFileClaim>(
        new SqliteFileClaim(file.path, file.device, file.inode, file.immutable));
    claim->checked_ = checked;
    return claim;
}

void SqliteFileClaim::mark_checked() const {
    if (checked_ || process_ != this_process()) return;
    ClaimedFiles& claimed = *g_claimed;
    std::lock_guard lock(claimed.mu);
    const auto it = entry_of(claimed, path_, device_, inode_, immutable_);
    if (it == claimed.all.end()) return;
    ++it->checked;
    checked_ = true;
}

SqliteFileClaim::~SqliteFileClaim() {
    if (process_ != this_process()) return;  // the parent's, forgotten in the child
    ClaimedFiles& claimed = *g_claimed;
    std::lock_guard lock(claimed.mu);
    const auto it = entry_of(claimed, path_, device_, inode_, immutable_);
    if (it == claimed.all.end()) return;
    if (checked_) --it->checked;
    if (--it->claims == 0) claimed.all.erase(it);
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
// the "-shm"), or 0 (none, or one the kernel cannot name in this process's
// pid namespace).
pid_t log_index_holder(const std::string& path) {
    const std::string index = path + "-shm";
    // Closing a descriptor of the index drops every lock this process holds
    // on it, its SQLite connections' among them (the one that marks the log
    // in use, and readers' marks): the index is opened only while no
    // connection of this process can have it. Every engine connection's
    // claim counts as one that may have it from the moment its file passed
    // this look, before its first read (marking it waits for this lock); a
    // claim of another thread's open still at its look has no descriptor of
    // the index yet, and may be of another file, so it does not stand in
    // for this look. The host's own connections show as descriptors. A
    // store opened "immutable" opens no index.
    ClaimedFiles& claimed = *g_claimed;
    std::lock_guard lock(claimed.mu);
    int checked_at_path = 0;
    for (const ClaimedFile& c : claimed.all) {
        if (c.path == path && !c.immutable) checked_at_path += c.checked;
    }
    if (checked_at_path > 0) return 0;
    // Only a regular file is opened, and never waited on: something else
    // there (a FIFO) is refused before SQLite's open (see
    // sqlite_refuse_special_files), and one put there in between opens at
    // once and is let go.
    struct stat index_st {};
    if (::stat(index.c_str(), &index_st) != 0 || !S_ISREG(index_st.st_mode) || this_process_may_have(index_st))
        return 0;
    const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat opened {};
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 128;
    lk.l_len = 1;
    const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    const int rc = regular ? ::fcntl(fd, F_GETLK, &lk) : -1;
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

std::string log_of_another_file(const std::string& path, pid_t pid, bool surely) {
    return "the log beside " + path + " (" + path + "-wal, " + path + "-shm) is in use by process " +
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
    return has == 1 ? std::string() : log_of_another_file(file.path, pid, has == 0);
}

void sqlite_refuse_log_of_another_file(const SqliteStoreFile& file) {
    if (file.path.empty() || file.immutable) return;
    const pid_t pid = log_index_holder(file.path);
    if (pid > 0 && process_has_file(pid, file, file.path + "-shm") == 0)
        throw SqliteError(log_of_another_file(file.path, pid, true), SQLITE_CANTOPEN);
}

SqliteFileClaim::FirstOpen SqliteFileClaim::first_open(const std::string& name) {
    FirstOpen open{name, kSqliteOpenFlags, sqlite_full_path(name), false};
    if (open.path.empty()) return open;
    {
        ClaimedFiles& claimed = *g_claimed;
        std::lock_guard lock(claimed.mu);
        open.claimed = std::any_of(claimed.all.begin(), claimed.all.end(),
                                   [&open](const ClaimedFile& c) { return c.path == open.path; });
    }
    if (open.claimed) {
        open.name = sqlite_name_never_creating(open.path, name);
        open.flags = kSqliteReopenFlags;
        return open;
    }
    // Nothing is at the path, and another process has a connection whose
    // log is beside it: its file was there before.
    struct stat st {};
    if (::stat(open.path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return open;
    if (const pid_t pid = log_index_holder(open.path); pid > 0)
        throw SqliteError(log_of_another_file(open.path, pid, true), SQLITE_CANTOPEN);
    return open;
}

SqliteError SqliteFileClaim::vacated_path(const std::string& path) {
    return SqliteError(another_file_at_path(path), SQLITE_CANTOPEN);
}

}  // namespace orvan::store
