#include "store/sqlite_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "store/sqlite_uri.hpp"

namespace orvan::store {

using sqlite_detail::OpenStep;
using sqlite_detail::opened_read_only;
using sqlite_detail::sqlite_name_never_creating;

namespace {

// The size of a log's header: a log no longer than that holds no frame.
constexpr off_t kSqliteLogHeaderBytes = 32;

}  // namespace

namespace sqlite_detail {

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

}  // namespace sqlite_detail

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

bool sqlite_opened_for_reading_only(sqlite3* db) {
    if (sqlite3_db_readonly(db, "main") == 1) return true;
    // SQLite opens a log or index it cannot write for reading only, without
    // a word, and refuses the write lock for it before it looks at the lock.
    sqlite3_busy_timeout(db, 0);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return (rc & 0xFF) == SQLITE_READONLY;
}

void sqlite_close_unopened(sqlite3* db) noexcept {
    if (db == nullptr) return;
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(db);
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

void sqlite_refuse_special_files(const std::string& path) {
    for (const char* beside : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = path + beside;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
        const char* kind = S_ISFIFO(st.st_mode)  ? "a FIFO"
                           : S_ISDIR(st.st_mode) ? "a folder"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISCHR(st.st_mode) ? "a character device"
                           : S_ISBLK(st.st_mode) ? "a block device"
                                                 : "of an unknown kind";
        throw SqliteError("sqlite open: unable to open database file: " + file + " is not a regular file (" + kind +
                              "), and is not opened: an open of a FIFO could wait for ever; remove it",
                          SQLITE_CANTOPEN);
    }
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
    file.reopen_name = sqlite_name_never_creating(file.path, name);
    return file;
}

bool sqlite_sees_another_file(sqlite3* db) {
    int moved = 0;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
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

}  // namespace orvan::store
