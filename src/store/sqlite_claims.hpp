// The process's registry of the store files its SQLite connections have
// open (SqliteFileClaim), how Engine() opens a path where one of them is,
// and the look at other processes that hold the log beside a store's path:
// what keeps two files from sharing one log. Builds on the file's identity
// (sqlite_file), the URI's path (sqlite_uri) and the process's generation
// (core/per_process).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/per_process.hpp"
#include "store/sqlite_file.hpp"

namespace orvan::store {

// A file store's file and path taken by one of its SQLite connections in
// this process (and that connection's checkpoint thread), from before the
// connection first reads until it has closed. SQLite names a file's log and
// the log's index by the path the file was opened at, and within a process
// keeps one index per file: another file at that path (the earlier one
// renamed away or removed, a new one made there) would share the earlier
// file's log and index, and the same file opened at a new path would have a
// log of its own beside an index that names the other. So neither is
// opened while the claim lasts; but a store opened "immutable" reads no log
// and opens no index, and another file at its path is opened beside it
// (and it beside another).
class SqliteFileClaim {
public:
    // Takes the claim for `file` (nothing for a database without a file).
    // Throws SqliteError (SQLITE_CANTOPEN), naming the cause and what to do,
    // when this process has a connection open on another file at that path
    // (neither of them immutable), or on that file at another path.
    // `checked`: the file is known to be the one whose log is at the path
    // (a reopen of the store's own file); Engine()'s first open takes its
    // claim unchecked and marks it once the look at other processes passed.
    static std::shared_ptr<const SqliteFileClaim> take(const SqliteStoreFile& file, bool checked = true);
    // Marks the claim checked (see take): from then on, another thread's
    // look at the log beside the path is left to this one.
    void mark_checked() const;

    // How Engine() opens the file name `name`.
    struct FirstOpen {
        std::string name;  // what SQLite is handed
        int flags = kSqliteOpenFlags;
        // The full path `name` leads to (empty for a database without a
        // file of its own).
        std::string path;
        // An engine of this process has a store open at `path`: the open
        // is without SQLITE_OPEN_CREATE (see first_open).
        bool claimed = false;
    };
    // Before Engine() opens the file name `name`. While an engine of this
    // process has a store open at the path it leads to, the open never makes
    // a file there (the earlier engine, its file renamed away, would take an
    // empty file made there for its file replaced, and write no more even
    // once it is back): it is made without SQLITE_OPEN_CREATE, and an open
    // that finds nothing there is refused (vacated_path). Otherwise, when
    // nothing is at the path, throws the SqliteError
    // sqlite_refuse_log_of_another_file throws when another process holds the
    // log beside the path: its file was there before.
    static FirstOpen first_open(const std::string& name);
    // The refusal of Engine() at the full path `path`, where nothing is
    // while an engine of this process has a store open there.
    static SqliteError vacated_path(const std::string& path);

    ~SqliteFileClaim();
    SqliteFileClaim(const SqliteFileClaim&) = delete;
    SqliteFileClaim& operator=(const SqliteFileClaim&) = delete;

    // In a forked child: the parent's claims are its parent's (the child has
    // none of its connections) and are forgotten.
    static void forget_in_child();

private:
    SqliteFileClaim(std::string path, std::uint64_t device, std::uint64_t inode, bool immutable);
    const std::string path_;
    const std::uint64_t device_;
    const std::uint64_t inode_;
    const bool immutable_;
    const ProcessGeneration process_;
    mutable bool checked_ = false;
};

// Before Engine() opens `file` for its first read: throws SqliteError when
// the log's index beside its path is held by another process that does not
// have the file open (it has the file that was at the path before: renamed
// away or removed while that process kept it open), naming the process. The
// lock on the index names its holder, and that process's descriptors tell
// whether it has the file: the cost grows with the descriptors of this
// process and of the holder. A holder the kernel cannot name here (another
// pid namespace) or whose descriptors cannot be seen (another user's) is not
// told apart. Not looked at while another connection of this process may
// have the index open (closing a descriptor of it would drop their locks).
void sqlite_refuse_log_of_another_file(const SqliteStoreFile& file);
// After a failure of the first reads (SQLite says "disk I/O error"): the
// text of that cause when another process holds the log's index and has,
// or may have, another file than `file` open (its descriptors cannot be
// seen), else empty.
std::string sqlite_log_maybe_of_another_file(const SqliteStoreFile& file);

}  // namespace orvan::store
