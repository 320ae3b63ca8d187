// The store's URI and path: the file name a connection string names, the
// in-memory forms, the parameters of a "file:" URI read as SQLite reads
// them, a path written back into a URI, and the full path SQLite's default
// file system gives a name. Builds on SQLite's own rules for URIs and paths
// alone: no connection, no file looked at.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::store {

// The file name a connection string names: the text after "sqlite:///", else
// after "sqlite://", else the whole string.
std::string sqlite_file_name(std::string_view dsn);

// True for the in-memory forms "sqlite::memory:", "sqlite://:memory:" and
// "sqlite:///:memory:".
bool is_sqlite_memory_dsn(std::string_view dsn);

// The parameters of an SQLite URI file name ("file:...?key=value&..."), in
// order, decoded as SQLite decodes them: "%XX" escapes, "%00" cutting the
// rest of its key or value, an empty key dropping its pair, '#' ending the
// name. Empty for a name that is not a URI.
std::vector<std::pair<std::string, std::string>> sqlite_uri_parameters(std::string_view name);

namespace sqlite_detail {

// `raw` as a part of a URI that SQLite decodes back to `raw`: every byte but
// letters, digits, '/' and "-._~" written as "%XX".
std::string uri_escaped(std::string_view raw);

// The full path SQLite's default file system gives the file name `name`
// (a path or a "file:" URI), or "" for a name it would not read as a path
// of that file system (in memory, another VFS, an empty name).
std::string sqlite_full_path(const std::string& name);

// The name that opens the file at the full path `full` as the file name
// `name` would, but never makes it: `full` itself for a name that is not a
// URI; for a URI, a URI of `full` carrying the same parameters, with
// "mode=rwc" read as "mode=rw" and a relative "modeof" made absolute
// against the working folder.
std::string sqlite_name_never_creating(const std::string& full, std::string_view name);

}  // namespace sqlite_detail

}  // namespace orvan::store
