#include "keyring/private_folders.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>

namespace orvan::keyring {
namespace fs = std::filesystem;

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// As the kernel's own bound on links in one lookup.
constexpr int kMaxLinks = 40;
constexpr int kOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void refuse(const std::string& text) { throw FolderRefused(text); }

// True when the folder `dirfd` is in /proc, whose links name objects (a
// process's working folder, root, open files), not paths.
bool on_proc(int dirfd) {
    struct statfs sf {};
    return ::fstatfs(dirfd, &sf) == 0 && sf.f_type == PROC_SUPER_MAGIC;
}

// Gives a folder this walk has just made in `dirfd` the mode 0700 that the
// umask may have narrowed. No one else can have replaced it meanwhile: the
// folder it is in was checked, so only we, root, or (sticky) the owner of
// the entry may rename what is there.
int set_private_mode(int dirfd, const std::string& name) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // The umask left the folder unreadable to us.
        if (errno != EACCES) return errno;
        return ::fchmodat(dirfd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    int err = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) err = errno;
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) err = errno;
    ::close(fd);
    return err;
}

void check_on_the_way(const struct stat& st, const fs::path& shown, const fs::path& dir) {
    if (!safe_holding_folder(st))
        refuse("folder " + shown.string() + " on the way to " + dir.string() +
               " is owned or writable by another user" + owner_and_mode(st));
}

// Checks every folder above the folder `fd` (shown as `shown`) up to the
// root it is under, as the walk checks the folders on its way: for a folder
// the kernel reached for a link in /proc, whose way the walk did not take.
void check_folders_above(int fd, const fs::path& shown, const fs::path& dir) {
    struct stat here {};
    if (::fstat(fd, &here) != 0) refuse("folder " + shown.string() + ": " + std::strerror(errno));
    Folder cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0), shown);
    if (!cur) refuse("folder " + shown.string() + ": " + std::strerror(errno));
    for (int depth = 0; depth < PATH_MAX / 2; ++depth) {
        const fs::path up = cur.path() / "..";
        const int parent_fd = ::openat(cur.fd(), "..", kOpenFlags);
        if (parent_fd < 0) refuse("folder " + up.string() + ": " + std::strerror(errno));
        Folder parent(parent_fd, up);
        struct stat st {};
        if (::fstat(parent.fd(), &st) != 0) refuse("folder " + up.string() + ": " + std::strerror(errno));
        if (st.st_dev == here.st_dev && st.st_ino == here.st_ino) return;  // the root
        check_on_the_way(st, up, dir);
        here = st;
        cur = std::move(parent);
    }
    refuse("folder " + shown.string() + ": " + std::strerror(ELOOP));
}

Folder open_root() {
    const int fd = ::open("/", kOpenFlags);
    if (fd < 0) refuse("folder /: " + std::string(std::strerror(errno)));
    return Folder(fd, "/");
}

void push_components(std::deque<std::string>& parts, const fs::path& p) {
    std::deque<std::string> mine;
    for (const fs::path& part : p.relative_path()) {
        std::string s = part.string();
        if (!s.empty() && s != ".") mine.push_back(std::move(s));
    }
    parts.insert(parts.begin(), mine.begin(), mine.end());
}

// Walks the components in `parts` from `cur` (checked already, unless it is
// the root); `dir` is what was asked for, for messages.
Folder walk(Folder cur, std::deque<std::string> parts, const fs::path& dir, bool create, const FolderCheck& last) {
    int links = 0;
    if (!parts.empty() && cur.path() == "/") {
        struct stat st {};
        if (::fstat(cur.fd(), &st) != 0) refuse("folder /: " + std::string(std::strerror(errno)));
        check_on_the_way(st, "/", dir);
    }
    while (!parts.empty()) {
        const std::string name = std::move(parts.front());
        parts.pop_front();
        const fs::path shown = name == ".." ? cur.path().parent_path() : cur.path() / name;
        int fd = -1;
        // A few rounds: an entry of another user in a sticky folder may come
        // and go while it is looked at.
        for (int round = 0; fd < 0; ++round) {
            fd = ::openat(cur.fd(), name.c_str(), kOpenFlags);
            if (fd >= 0) break;
            const int err = errno;
            if (round == 16) refuse("folder " + shown.string() + ": " + std::strerror(err) + found_at(cur.fd(), name, shown));
            if (err == ENOENT) {
                if (!create) return Folder();
                if (::mkdirat(cur.fd(), name.c_str(), 0700) == 0) {
                    if (int e = set_private_mode(cur.fd(), name))
                        refuse("folder " + shown.string() + ": " + std::strerror(e) + found_at(cur.fd(), name, shown));
                } else if (errno != EEXIST) {
                    const int e = errno;
                    refuse("creating folder " + shown.string() + ": " + std::strerror(e) +
                           found_at(cur.fd(), name, shown));
                }
                continue;
            }
            if (err != ENOTDIR) refuse("folder " + shown.string() + ": " + std::strerror(err) + found_at(cur.fd(), name, shown));
            struct stat st {};
            if (::fstatat(cur.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
            if (S_ISDIR(st.st_mode)) continue;                                               // made meanwhile
            if (!S_ISLNK(st.st_mode)) refuse("folder " + shown.string() + " is not a directory" + owner_and_mode(st));
            if (st.st_uid != ::geteuid() && st.st_uid != 0)
                refuse("folder " + shown.string() + " is a symbolic link of another user" + owner_and_mode(st));
            // Ours or root's (and no one else may replace it in a folder
            // that passed its check): where it leads is walked in turn.
            if (++links > kMaxLinks) refuse("folder " + shown.string() + ": " + std::strerror(ELOOP));
            if (on_proc(cur.fd())) {
                // Its text may name another place than its object: the root
                // of another mount namespace reads "/", a removed folder
                // "/x (deleted)". The kernel takes it to the object itself,
                // which is then checked as any folder reached, and so is
                // every folder above it.
                fd = ::openat(cur.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (fd >= 0) {
                    Folder reached(fd, shown);
                    check_folders_above(reached.fd(), shown, dir);
                    fd = reached.release();
                    break;
                }
                const int e = errno;
                struct stat to {};
                if (e == ENOTDIR && ::fstatat(cur.fd(), name.c_str(), &to, 0) == 0)
                    refuse("folder " + shown.string() + " is not a directory" + owner_and_mode(to));
                refuse("folder " + shown.string() + ": " + std::strerror(e) + found_at(cur.fd(), name, shown));
            }
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
            const ssize_t n = ::readlinkat(cur.fd(), name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) continue;  // replaced meanwhile
            target.resize(static_cast<std::size_t>(n));
            const fs::path to(target);
            push_components(parts, to);
            if (to.is_absolute()) {
                cur = open_root();
                if (!parts.empty()) {
                    struct stat rst {};
                    if (::fstat(cur.fd(), &rst) != 0) refuse("folder /: " + std::string(std::strerror(errno)));
                    check_on_the_way(rst, "/", dir);
                }
            }
            break;
        }
        if (fd < 0) continue;  // a link: its target's parts are walked next
        Folder next(fd, shown);
        if (!parts.empty()) {
            struct stat st {};
            if (::fstat(next.fd(), &st) != 0) refuse("folder " + shown.string() + ": " + std::strerror(errno));
            check_on_the_way(st, shown, dir);
        }
        cur = std::move(next);
    }
    struct stat st {};
    if (::fstat(cur.fd(), &st) != 0) refuse("folder " + cur.path().string() + ": " + std::strerror(errno));
    last(st, cur.path());
    return Folder(cur.release(), dir);
}

}  // namespace

fs::path absolute_folder(const fs::path& dir, std::error_code& ec) {
    return dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec);
}

Folder open_private_folder(const fs::path& dir, bool create, const FolderCheck& last) {
    std::error_code ec;
    const fs::path absolute = absolute_folder(dir, ec);
    if (ec) refuse("folder " + dir.string() + ": " + ec.message());
    std::deque<std::string> parts;
    push_components(parts, absolute);
    return walk(open_root(), std::move(parts), absolute, create, last);
}

Folder open_private_folder_in(int parent_fd, const fs::path& parent_path, const std::string& name, bool create,
                              const FolderCheck& last) {
    const int fd = ::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) refuse("folder " + parent_path.string() + ": " + std::strerror(errno));
    std::deque<std::string> parts;
    push_components(parts, fs::path(name));
    return walk(Folder(fd, parent_path), std::move(parts), parent_path / name, create, last);
}

FolderCheck holding(std::string what) {
    return [what = std::move(what)](const struct stat& st, const fs::path& path) {
        if (!safe_holding_folder(st))
            refuse("folder " + path.string() + " holding " + what + " is owned or writable by another user" +
                   owner_and_mode(st));
    };
}

bool safe_holding_folder(const struct stat& st) noexcept {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

int make_private_temp_file(int dirfd, const std::string& prefix, std::string& name) {
    thread_local std::minstd_rand random{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
        name = prefix + std::to_string(::getpid()) + "-" + std::to_string(random());
        const int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST || attempt == 16) return fd;
    }
}

std::string found_at(int dirfd, const std::string& name, const fs::path& shown) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return owner_and_mode(st);
    if (::fstat(dirfd, &st) == 0) return " in folder " + shown.parent_path().string() + owner_and_mode(st);
    return {};
}

std::string owner_and_mode(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return " (owner uid " + std::to_string(st.st_uid) + ", mode " + mode + ")";
}

}  // namespace orvan::keyring
