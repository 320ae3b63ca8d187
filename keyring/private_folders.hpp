// Folders that hold the engine's private files: the deployment key folder
// and the bootstrap lock, and the folders made for them.
//
// Someone who may rename or replace entries in such a folder can move our
// key folder aside (and have a new deployment key made in its place) or put
// a file of theirs where the lock belongs, so a folder holding them must be
// ours (or root's) and writable by no one else, unless its sticky bit keeps
// others from renaming or removing what is not theirs (as in /tmp).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace orvan::keyring {

// Creates `dir` and whichever of its ancestors are missing, each new folder
// with mode 0700 whatever the process umask; folders that exist are left as
// they are. Returns 0, or the errno of the first failure with the folder it
// concerns in `failed`.
int make_private_directories(const std::filesystem::path& dir, std::filesystem::path& failed);

// True, with the link and its status, when the way to `dir` passes through
// a symbolic link that neither this user nor root owns (one planted where
// the folder is expected, in /tmp say, would have our files made wherever
// its owner points it). Links of ours are followed and their targets looked
// at in turn; the parts of the way that do not exist yet are not.
bool link_of_another_user(const std::filesystem::path& dir, std::filesystem::path& link, struct stat& st);

// True when a folder with this status may hold the key folder or the lock.
bool safe_holding_folder(const struct stat& st) noexcept;

// " (owner uid N, mode 0MMM)": what a refusal of a file or folder found.
std::string owner_and_mode(const struct stat& st);

}  // namespace orvan::keyring
