#include "keyring/private_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvan::keyring {
namespace fs = std::filesystem;

namespace {

// Gives a folder this call has just made the mode 0700 that the umask may
// have narrowed, through a descriptor opened without following a symbolic
// link (so a folder swapped for a link meanwhile is never the one changed).
int set_private_mode(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // The umask left the folder unreadable to us.
        if (errno != EACCES) return errno;
        return ::fchmodat(AT_FDCWD, dir.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    int err = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        err = errno;
    }
    ::close(fd);
    return err;
}

}  // namespace

int make_private_directories(const fs::path& dir, fs::path& failed) {
    fs::path prefix;
    for (const fs::path& part : dir) {
        prefix /= part;
        if (part == prefix.root_path() || part.empty()) continue;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) continue;  // not a folder: the next step fails with ENOTDIR
        if (errno != ENOENT) {
            failed = prefix;
            return errno;
        }
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // made by someone else meanwhile
            failed = prefix;
            return errno;
        }
        if (int err = set_private_mode(prefix)) {
            failed = prefix;
            return err;
        }
    }
    return 0;
}

namespace {

bool link_of_another_user_at(const fs::path& dir, fs::path& link, struct stat& st, int depth) {
    fs::path prefix;
    for (const fs::path& part : dir) {
        prefix /= part;
        if (part.empty() || part == prefix.root_path()) continue;
        if (::lstat(prefix.c_str(), &st) != 0) return false;  // made later, as a folder
        if (!S_ISLNK(st.st_mode)) continue;
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            link = prefix;
            return true;
        }
        // Ours: where it leads is looked at in turn (ELOOP's bound on depth).
        std::error_code ec;
        fs::path target = fs::read_symlink(prefix, ec);
        if (ec || depth >= 40) return false;
        if (target.is_relative()) target = prefix.parent_path() / target;
        if (link_of_another_user_at(target, link, st, depth + 1)) return true;
    }
    return false;
}

}  // namespace

bool link_of_another_user(const fs::path& dir, fs::path& link, struct stat& st) {
    return link_of_another_user_at(dir, link, st, 0);
}

bool safe_holding_folder(const struct stat& st) noexcept {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

std::string owner_and_mode(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return " (owner uid " + std::to_string(st.st_uid) + ", mode " + mode + ")";
}

}  // namespace orvan::keyring
