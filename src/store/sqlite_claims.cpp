#include "store/sqlite_claims.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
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
};
struct ClaimedFiles {
    std::mutex mu;
    std::vector<ClaimedFile> all;
};
// A forked child starts a list of its own (a parent thread may have held
// this one's lock at the fork).
ClaimedFiles* g_claimed = new ClaimedFiles;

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
        // Another file at the path: an immutable store shares no log with it.
        if (c.immutable || file.immutable) continue;
        throw SqliteError(another_file_at_path(file.path), SQLITE_CANTOPEN);
    }
    const auto it = std::find_if(claimed.all.begin(), claimed.all.end(), [&file](const ClaimedFile& c) {
        return c.path == file.path && c.device == file.device && c.inode == file.inode && c.immutable == file.immutable;
    });
    if (it == claimed.all.end()) claimed.all.push_back({file.path, file.device, file.inode, file.immutable, 1});
    else ++it->claims;
    return std::shared_ptr<const SqliteFileClaim>(
        new SqliteFileClaim(file.path, file.device, file.inode, file.immutable));
}

SqliteFileClaim::~SqliteFileClaim() {
    if (process_ != this_process()) return;  // the parent's, forgotten in the child
    ClaimedFiles& claimed = *g_claimed;
    std::lock_guard lock(claimed.mu);
    const auto it = std::find_if(claimed.all.begin(), claimed.all.end(), [this](const ClaimedFile& c) {
        return c.path == path_ && c.device == device_ && c.inode == inode_ && c.immutable == immutable_;
    });
    if (it != claimed.all.end() && --it->claims == 0) claimed.all.erase(it);
}

void SqliteFileClaim::forget_in_child() { g_claimed = new ClaimedFiles; }

namespace {

// A POSIX lock the system lists in /proc/locks, held (not awaited): its
// holder, by its number in the pid namespace /proc shows, and its file, by
// the device the kernel keeps the file's file system under and the inode.
struct ListedLock {
    long pid;
    unsigned major_no;
    unsigned minor_no;
    unsigned long long inode;
};

// This process's number as /proc names it (its own pid namespace's), or 0.
long pid_in_proc() {
    char buf[32];
    const ssize_t n = ::readlink("/proc/self", buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return std::strtol(buf, nullptr, 10);
}

// The POSIX locks processes other than this one hold on a file whose inode
// number is one of `inodes` (each once), as /proc/locks lists them; nothing
// when it cannot be read. Reading it opens no file of a store, and costs in
// proportion to the locks of the system. The kernel hands the list out a
// page at a time, each page as it stands then, going on from the place the
// last one ended: a lock let go meanwhile before that place moves the one
// after it into the page already read, which then misses it. `whole` is
// set when the list came in one piece (all of it as it stood at one
// moment).
std::optional<std::vector<ListedLock>> locks_of_others_on(const std::vector<unsigned long long>& inodes,
                                                          bool& whole) {
    const long self = pid_in_proc();
    if (self <= 0) return std::nullopt;
    const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[16384];
    int pieces = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            break;
        }
        ++pieces;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    whole = pieces <= 1;
    // Only the lines naming one of the inodes (":INODE " ends the file's
    // field) are read, whatever the number of others.
    std::vector<ListedLock> out;
    for (const unsigned long long inode : inodes) {
        const std::string field = ":" + std::to_string(inode) + " ";
        for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
            const std::size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
            // "ID: POSIX  ADVISORY  READ PID MAJOR:MINOR:INODE START END"; a
            // lock awaited reads "ID: -> POSIX ...".
            char kind[16];
            ListedLock lock{};
            if (std::sscanf(text.c_str() + begin, "%*s %15s %*s %*s %ld %x:%x:%llu", kind, &lock.pid, &lock.major_no,
                            &lock.minor_no, &lock.inode) == 5 &&
                std::strcmp(kind, "POSIX") == 0 && lock.pid != self && lock.inode == inode)
                out.push_back(lock);
        }
    }
    return out;
}

// Whether a lock /proc/locks lists on the inode of the file at `path`
// (whose stat gave `device`) is on that file: the device it names is the
// file's own, or, as on file systems whose files report a device of their
// own (a btrfs subvolume, an overlay across file systems), that of the file
// system the file is mounted from (read once, when first asked).
class SameDevice {
public:
    SameDevice(std::string path, dev_t device) : path_(std::move(path)), device_(device) {}
    bool operator()(const ListedLock& lock) {
        if (lock.major_no == major(device_) && lock.minor_no == minor(device_)) return true;
        if (!mounted_from_) mounted_from_ = mount_device();
        return *mounted_from_ && lock.major_no == (*mounted_from_)->first && lock.minor_no == (*mounted_from_)->second;
    }

private:
    // The device of the file system the file is mounted from, as
    // /proc/self/mountinfo gives it for the mount the file is on.
    std::optional<std::pair<unsigned, unsigned>> mount_device() const {
        struct statx sx {};
        if (::statx(AT_FDCWD, path_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
            (sx.stx_mask & STATX_MNT_ID) == 0)
            return std::nullopt;
        std::FILE* info = std::fopen("/proc/self/mountinfo", "re");
        if (info == nullptr) return std::nullopt;
        std::optional<std::pair<unsigned, unsigned>> found;
        char* line = nullptr;
        std::size_t size = 0;
        while (!found && ::getline(&line, &size, info) > 0) {
            unsigned long long id = 0;
            unsigned major_no = 0, minor_no = 0;
            if (std::sscanf(line, "%llu %*u %u:%u", &id, &major_no, &minor_no) == 3 && id == sx.stx_mnt_id)
                found.emplace(major_no, minor_no);
        }
        std::free(line);
        std::fclose(info);
        return found;
    }

    const std::string path_;
    const dev_t device_;
    std::optional<std::optional<std::pair<unsigned, unsigned>>> mounted_from_;
};

// A process other than this one that has the log beside the full path
// `path` open but not `file` (any that has the log when `file` is null),
// from the locks the system lists, or 0. While a connection in WAL mode has
// a file's log open it holds a lock on the log's index (SQLite's "-shm",
// the byte that marks the log in use), taken after and released before the
// one it holds on the file itself: a process that holds the first and not
// the second has another file open at that path.
//
// A list read in pieces may miss a line (see locks_of_others_on), and a
// line is never listed for a lock not held; a list in one piece is all of it
// as it stood at one moment, and alone tells. Of lists read in pieces, one
// that shows no holder of the index is followed by one more, and a process
// is named only when each of kReadings lists shows it holding the index
// without the file: one that opens or releases the file meanwhile shows so
// in one of them at most, one that has another file open there in all.
long holder_of_the_log_without(const std::string& path, const SqliteStoreFile* file) {
    constexpr int kReadings = 4;
    const std::string index = path + "-shm";
    struct stat index_st {};
    if (::stat(index.c_str(), &index_st) != 0) return 0;
    std::vector<unsigned long long> inodes{index_st.st_ino};
    if (file && file->inode != index_st.st_ino) inodes.push_back(file->inode);
    SameDevice on_index(index, index_st.st_dev);
    SameDevice on_file(file ? file->path : path, file ? static_cast<dev_t>(file->device) : 0);
    std::vector<long> suspects;  // shown so by every list since the first that showed any
    for (int reading = 1;; ++reading) {
        bool whole = false;
        const auto locks = locks_of_others_on(inodes, whole);
        if (!locks) return 0;
        std::vector<long> holders, with_file;
        for (const ListedLock& lock : *locks) {
            // A process of another pid namespace is listed as 0: it cannot
            // be told from another such one, and is not looked at.
            if (lock.pid <= 0) continue;
            if (lock.inode == index_st.st_ino && on_index(lock)) holders.push_back(lock.pid);
            else if (file && lock.inode == file->inode && on_file(lock)) with_file.push_back(lock.pid);
        }
        std::vector<long> without;
        for (const long pid : holders) {
            if (std::find(with_file.begin(), with_file.end(), pid) == with_file.end() &&
                std::find(without.begin(), without.end(), pid) == without.end())
                without.push_back(pid);
        }
        if (whole) return without.empty() ? 0 : without.front();
        if (suspects.empty()) {
            suspects = std::move(without);
            if (suspects.empty() && reading >= 2) return 0;
        } else {
            std::erase_if(suspects, [&without](long pid) {
                return std::find(without.begin(), without.end(), pid) == without.end();
            });
            if (suspects.empty()) return 0;
        }
        if (reading == kReadings) return suspects.empty() ? 0 : suspects.front();
    }
}

std::string log_of_another_file(const std::string& path, long pid) {
    return "the log beside " + path + " (" + path + "-wal, " + path + "-shm) is in use by process " +
           std::to_string(pid) +
           ", which does not have this file open: it has the file that was at this path before (renamed away or "
           "removed while an engine kept it open); SQLite names a file's log by its path, so this file cannot be "
           "opened there while that process keeps the earlier one open: release the engine on the earlier file in "
           "that process (or end it), then open this one again";
}

}  // namespace

std::string sqlite_log_maybe_of_another_file(const SqliteStoreFile& file) {
    if (file.path.empty() || file.immutable) return {};  // an immutable store reads no log
    const long pid = holder_of_the_log_without(file.path, &file);
    return pid > 0 ? log_of_another_file(file.path, pid) : std::string();
}

void sqlite_refuse_log_of_another_file(const SqliteStoreFile& file) {
    if (file.path.empty() || file.immutable) return;
    {
        // Another connection of this process has the file open at the path
        // (the opener's own claim besides): the log is in use for this file
        // already, and the opener adds no other.
        ClaimedFiles& claimed = *g_claimed;
        std::lock_guard lock(claimed.mu);
        const auto it = std::find_if(claimed.all.begin(), claimed.all.end(), [&file](const ClaimedFile& c) {
            return c.path == file.path && c.device == file.device && c.inode == file.inode && !c.immutable;
        });
        if (it != claimed.all.end() && it->claims > 1) return;
    }
    if (const std::string cause = sqlite_log_maybe_of_another_file(file); !cause.empty())
        throw SqliteError(cause, SQLITE_CANTOPEN);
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
    if (const long pid = holder_of_the_log_without(open.path, nullptr); pid > 0)
        throw SqliteError(log_of_another_file(open.path, pid), SQLITE_CANTOPEN);
    return open;
}

SqliteError SqliteFileClaim::vacated_path(const std::string& path) {
    return SqliteError(another_file_at_path(path), SQLITE_CANTOPEN);
}

}  // namespace orvan::store
