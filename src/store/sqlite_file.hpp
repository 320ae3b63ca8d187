// A file store's file: the flags it is opened with, its identity (path,
// device and inode, held open for the store's life), what is at its path
// now, and the looks at an open that refuse what cannot be kept (a
// connection SQLite could open only for reading, an immutable file beside
// a log, something other than a regular file where SQLite would open one),
// and SQLite's own look at whether the file moved. Builds on the
// URI's parameters (sqlite_uri) and SQLite's errors (sqlite_row).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "store/sqlite_row.hpp"

namespace orvan::store {

// Flags the connection is opened with: READWRITE | CREATE | URI | NOMUTEX.
inline constexpr int kSqliteOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// The flags of every open after the first: the file is never created.
inline constexpr int kSqliteReopenFlags = kSqliteOpenFlags & ~SQLITE_OPEN_CREATE;

// What a file store's path leads to, beside the file the store holds: the
// store's file; nothing, the file having been removed (the held file has no
// link left); another file; nothing the process can find there while the
// held file is still linked somewhere (absent for now: renamed away alone, its
// folder away); or nothing the process may see (a folder of the path it may
// not search, having dropped privileges, say: unseen).
enum class SqliteAtPath { Same, Removed, Other, Absent, Unseen };

// The answer of every look at whether a store's file moved: a file removed,
// replaced or not at its path has moved, and the log at the path may be
// another file's (or become one's); a path the process may not look along
// tells nothing, and the file is taken as where it was.
inline bool sqlite_file_moved(SqliteAtPath at) {
    return at == SqliteAtPath::Removed || at == SqliteAtPath::Other || at == SqliteAtPath::Absent;
}

// SQLite's own look (by inode) at whether the file `db` has open is the one
// at its path: true when another file or none is there, and also when the
// look itself fails (a path the process may not search). Meaningful only
// where the process has just found the store's file at the path itself.
bool sqlite_sees_another_file(sqlite3* db);

// A descriptor that only names a file (O_PATH): it neither reads nor locks
// it, and closing it leaves the process's locks on the file alone (closing
// any other descriptor of a file drops them all, SQLite's included). While
// it is open the file's inode cannot be freed, so no other file on its
// device gets its number. Closed when destroyed.
class SqliteHeldFile {
public:
    SqliteHeldFile() = default;
    explicit SqliteHeldFile(int fd) : fd_(fd) {}
    ~SqliteHeldFile();
    SqliteHeldFile(SqliteHeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SqliteHeldFile& operator=(SqliteHeldFile&& other) noexcept;
    SqliteHeldFile(const SqliteHeldFile&) = delete;
    SqliteHeldFile& operator=(const SqliteHeldFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The file a file store lives in, resolved once, when the store is opened:
// every later open of the store (the parent's after a fork, a forked
// child's) is of that very file, found by its full path and checked by
// device and inode after the open, or fails for good; a name relative to
// the working folder is never read again. The file is held (see
// SqliteHeldFile) for the store's life, so that its device and inode name
// it alone: a file made again at its path after it was removed is another.
struct SqliteStoreFile {
    // The full path SQLite opened (made absolute against the working folder
    // at the open, symbolic links and ".." resolved). Empty for a database
    // without a file of its own (in-memory, temporary, or kept by a VFS
    // without files): such a database lives only in the connection that
    // opened it, in the process that opened it.
    std::string path;
    // What a later open hands SQLite (with kSqliteReopenFlags): `path`
    // itself when the store was named by a plain path; for a URI, a URI of
    // `path` carrying the same parameters (vfs, cache, immutable, ...), with
    // "mode=rwc" read as "mode=rw" (a later open never creates the file) and
    // a relative "modeof" made absolute.
    std::string reopen_name;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Shared with the store's checkpoint thread, which may outlive the store.
    std::shared_ptr<const SqliteHeldFile> held;
    // The name asks for a read-only connection ("mode=ro", "immutable").
    // Otherwise a connection SQLite could open only for reading (the file,
    // its log or the log's index not writable at that moment) is never kept.
    bool read_only = false;
    // The name says the file never changes ("immutable"): SQLite then reads
    // the file alone, never the log beside it. A store with a log beside its
    // file is not opened so (see sqlite_refuse_ignored_log).
    bool immutable = false;
};

// What is at `file`'s path now (see SqliteAtPath); `error` gets the errno
// of looking.
SqliteAtPath sqlite_at_path(const SqliteStoreFile& file, int* error = nullptr);

// The file `db`, just opened from `name`, has open. Throws SqliteError when
// the file at its path changed while it was being opened, when the file
// cannot be held (no descriptor left: a store with a file is never taken
// for one without), when `db` is read-only though `name` asks for reading
// and writing (see read_only), and when `name` says immutable while a log
// lies beside the file.
SqliteStoreFile sqlite_store_file(sqlite3* db, std::string_view name);

// True when `db`, opened for reading and writing, can only read: its file,
// or the log or the log's index beside it, could be opened for reading only
// (SQLite then keeps them so for the connection's life). Asks for the write
// lock without waiting for it; a lock held elsewhere tells nothing. Leaves
// `db` without a busy handler: the caller installs its own after.
bool sqlite_opened_for_reading_only(sqlite3* db);

// Why `db` could open for reading only what it was to open for reading and
// writing (its file, else the log or the log's index): what the system says
// of writing them now (a permission, a read-only mount, an immutable file),
// with `permission` set; else the want of a descriptor, which SQLite's
// open for reading alone may not have met a moment later.
struct SqliteReadOnlyCause {
    bool permission = false;
    std::string text;
};
SqliteReadOnlyCause sqlite_read_only_cause(sqlite3* db);

// Throws SqliteError when a log that holds frames lies beside the file at
// `path`: a connection that takes the file as immutable would not read it,
// and would miss the rows committed to it.
void sqlite_refuse_ignored_log(const std::string& path);

// Closes `db`, a connection whose open did not complete (SQLite's open
// failed, a step of the engine's open failed, or a look above refused it),
// leaving the log beside the file as it is. SQLite's close of the file's
// last connection, in every process, moves the log into the file and then
// removes it; through a log index the connection could open only for
// reading (its folder away a moment, no descriptor left) that move finds
// the log busy, which a passive checkpoint reports as done with nothing
// moved, and the removal takes every commit since the last checkpoint with
// it. The log stays for the next opener, which reads it. Nothing for null.
void sqlite_close_unopened(sqlite3* db) noexcept;

// Throws SqliteError (SQLITE_CANTOPEN) when what is at the full path `path`
// of a store's file, or beside it where SQLite opens the log, the log's
// index or a rollback journal, is not a regular file (a FIFO, a folder, a
// device, a socket): SQLite's open of a FIFO it may only read waits for a
// writer for ever (and it opens the log's index holding a lock every open of
// the process takes). Looks by stat alone, before SQLite's open.
void sqlite_refuse_special_files(const std::string& path);

namespace sqlite_detail {

// What a failed open tells the caller to do next: at the store's first
// open (Engine()) or at a later one (the next call opens it again).
enum class OpenStep { First, Again };

// A connection opened for reading only where reading and writing were asked:
// the file, its log or the log's index, or the mount they are on, not
// writable by this process then; or no descriptor left for the open that
// writes (SQLite then opens for reading alone).
SqliteError opened_read_only(sqlite3* db, const std::string& path, OpenStep step);

}  // namespace sqlite_detail

}  // namespace orvan::store
