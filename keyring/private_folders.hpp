// Folders that hold the engine's private files: the data folder with the
// deployment key folder and the bootstrap lock, and the folders made for
// them.
//
// Someone who may rename or replace entries in a folder on the way to such
// a file can move our key folder aside (and have a new deployment key made
// in its place), or swap the folder for a link to another deployment's. So
// the way to the data folder is walked once, one folder at a time from the
// root, never through a symbolic link another user owns, and every folder on
// it must be ours (or root's) and writable by no one else, unless its sticky
// bit keeps others from renaming or removing what is not theirs (as in
// /tmp). What lies inside is then only ever reached through the descriptor
// that walk ends on, never by name again.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvan::keyring {

// A folder reached by a checked walk: an O_PATH descriptor of it (closed
// with this object) and the path it was asked for by, for messages.
class Folder {
public:
    Folder() = default;
    Folder(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
    Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    Folder& operator=(Folder&& other) noexcept;
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    int fd() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return path_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up the descriptor to the caller.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// A walk's refusal; the text names the folder, its owner and its mode.
class FolderRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks the folder a walk ends on (it throws to refuse it).
using FolderCheck = std::function<void(const struct stat& st, const std::filesystem::path& path)>;

// `dir` made absolute against the working directory (empty: the working
// directory itself).
std::filesystem::path absolute_folder(const std::filesystem::path& dir, std::error_code& ec);

// Reaches `dir` (made absolute by absolute_folder) from the
// root, one component at a time: never through a symbolic link that neither
// this user nor root owns, every folder on the way safe (see
// safe_holding_folder), and the folder reached passing `last`. A link is
// followed by its text, except a link in /proc (a process's working folder,
// root or open folder), which the kernel follows to the object it names. With `create`
// the missing folders are made, each 0700 whatever the umask; without it a
// missing folder gives an empty Folder. Refusals throw FolderRefused.
Folder open_private_folder(const std::filesystem::path& dir, bool create, const FolderCheck& last);

// The same walk from the folder `parent_fd` (already reached by one, as
// `parent_path`) to its entry `name`.
Folder open_private_folder_in(int parent_fd, const std::filesystem::path& parent_path, const std::string& name,
                              bool create, const FolderCheck& last);

// The check of a folder that holds the engine's files directly: it refuses
// one that safe_holding_folder does not accept, "folder P holding <what> is
// owned or writable by another user (owner uid N, mode 0MMM)".
FolderCheck holding(std::string what);

// True when a folder with this status may be on the way to, or hold, the
// key folder or the lock: ours or root's, and writable by no one else unless
// sticky.
bool safe_holding_folder(const struct stat& st) noexcept;

// Makes a new file of mode 0600 named `prefix` followed by a random suffix
// in the folder `dirfd`, never through a link, and returns its descriptor
// (O_RDWR, close-on-exec), with its name in `name`; -1 with errno set when
// it cannot.
int make_private_temp_file(int dirfd, const std::string& prefix, std::string& name);

// " (owner uid N, mode 0MMM)": what a refusal of a file or folder found.
std::string owner_and_mode(const struct stat& st);

// The same of the entry `name` in the folder `dirfd`, shown as `shown`, or
// " in folder P (owner uid N, mode 0MMM)" of that folder when the entry
// itself cannot be looked at (empty when neither can): every refusal says
// whose is what.
std::string found_at(int dirfd, const std::string& name, const std::filesystem::path& shown);

}  // namespace orvan::keyring
