// POSIX only: where the named objects of the library live, as the adapter
// host (which makes the store) and the library's POSIX back-end (which keeps
// its objects there) both see it.
//
// The store of a host is the directory "<socket path>.store" beside the
// host's socket, mode 2770 (setgid, owner and group only). Every account
// that may use the host is a member of the store's group and no other
// account can reach its objects: in a directory that the socket's
// directory's owner controls (anyone may not write it), the group is the
// group of the socket's directory (for the package's /run/svfhba, the
// group svfhba) and the owner is root, the directory's owner or the host's
// account; in a directory that anyone may write (/tmp), the store serves
// the account that made it alone (owner root or that account). Inside it,
// each namespace is a directory of the store's group, mode 2770, and each
// object a file, mode 0660.
//
// Beside a socket in a directory that anyone may write, anyone may make the
// store's name first: a store there of another account than root and the
// one that asks is passed by, by the host (which then serves without a
// store) and by the library alike, and never used.
//
// A host whose store is missing (no host started yet, or one that makes
// none, or one whose store's name another account took) leaves the
// library's objects in the account's private directory, mode 0700, its
// namespaces mode 0700 and its files 0600: "svfhba" in $XDG_RUNTIME_DIR,
// else "/dev/shm/svfhba-<uid>", else (once another account has taken that
// name) ".svfhba" in $HOME (platform/posix/object_places_posix.cpp).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace svf::objstore {

inline constexpr const char* kStoreSuffix = ".store";
inline constexpr mode_t kStoreMode = 02770;       // store and namespaces
inline constexpr mode_t kStoreFileMode = 0660;    // objects in a store
inline constexpr mode_t kPrivateMode = 0700;      // account's own directory
inline constexpr mode_t kPrivateFileMode = 0600;  // objects in it
inline constexpr mode_t kPermissionBits = 07777;

// The store directory of the host that serves the socket at that path.
inline std::string StorePath(const std::string& socketPath) {
  return socketPath + kStoreSuffix;
}

// The directory that holds path ("." for a bare name, "/" for "/x").
inline std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether anyone may write the directory (like /tmp): then it belongs to
// no account in particular.
inline bool WritableByAnyone(const struct stat& directory) {
  return (directory.st_mode & S_IWOTH) != 0;
}

// The group a host gives its socket and its store: the group of the
// socket's directory, or in a directory that anyone may write its own.
inline gid_t StoreGroup(const struct stat& socketDirectory, gid_t hostGroup) {
  return WritableByAnyone(socketDirectory) ? hostGroup : socketDirectory.st_gid;
}

// Whether a store of these attributes beside a socket whose directory has
// the attributes socketDirectory was made by someone else than root and
// user in a directory that anyone may write: the name was free to anyone,
// so such a store is no host's for user, and is passed by rather than
// refused (kSquattedStore says why).
inline bool SquattedStore(const struct stat& store,
                          const struct stat& socketDirectory, uid_t user) {
  return WritableByAnyone(socketDirectory) && store.st_uid != 0 &&
         store.st_uid != user;
}
inline constexpr const char* kSquattedStore =
    "it belongs to another account, beside a socket in a directory that "
    "anyone may write";

// Why a store directory of these attributes may not be used, or null when
// it may. socketDirectory: the attributes of the directory that holds the
// host's socket; socketOwner: the account of the socket (the host's), or
// -1 when there is no socket; user: the account that asks.
inline const char* StoreProblem(const struct stat& store,
                                const struct stat& socketDirectory,
                                uid_t socketOwner, uid_t user) {
  if (!S_ISDIR(store.st_mode)) return "it is not a directory";
  if ((store.st_mode & kPermissionBits) != kStoreMode) {
    return "its mode is not 2770";
  }
  if (WritableByAnyone(socketDirectory)) {
    // Anyone could have made it: only one's own (or root's) is the host's.
    if (store.st_uid != 0 && store.st_uid != user) {
      return "it belongs to another account (beside a socket in a directory "
             "that anyone may write, a store serves its own account only)";
    }
    return nullptr;
  }
  if (store.st_gid != socketDirectory.st_gid) {
    return "its group is not the group of the socket's directory";
  }
  if (store.st_uid != 0 && store.st_uid != socketDirectory.st_uid &&
      store.st_uid != socketOwner) {
    return "its owner is neither root, the owner of the socket's directory "
           "nor the host's account";
  }
  return nullptr;
}

// Why a directory of the objects (a namespace of a store of group `group`,
// or with private set one of the account `user`'s private directories) may
// not be used, or null when it may.
inline const char* ObjectDirectoryProblem(const struct stat& dir, bool priv,
                                          uid_t user, gid_t group) {
  if (!S_ISDIR(dir.st_mode)) return "it is not a directory";
  if (priv) {
    if (dir.st_uid != user) return "it belongs to another account";
    if ((dir.st_mode & kPermissionBits) != kPrivateMode) {
      return "its mode is not 0700";
    }
    return nullptr;
  }
  if ((dir.st_mode & kPermissionBits) != kStoreMode) {
    return "its mode is not 2770";
  }
  if (dir.st_gid != group) return "its group is not the store's";
  return nullptr;
}

// The text of a refusal: "<path>: owner U, group G, mode M: <why>".
inline std::string RefusalText(const std::string& path, const struct stat& st,
                               const char* why) {
  char attributes[96];
  std::snprintf(attributes, sizeof attributes,
                ": owner %lu, group %lu, mode %04o: ",
                static_cast<unsigned long>(st.st_uid),
                static_cast<unsigned long>(st.st_gid),
                static_cast<unsigned>(st.st_mode & kPermissionBits));
  return path + attributes + why;
}

// Removes, from the namespace directory open as dirFd (the caller holds its
// exclusive flock, so nobody creates or opens an object meanwhile), every
// object file that no process holds (nobody keeps a shared flock on it).
// Objects that are held, by this process too, stay.
inline void SweepUnheld(int dirFd) {
  const int listFd = dup(dirFd);
  if (listFd < 0) return;
  DIR* list = fdopendir(listFd);
  if (list == nullptr) {
    close(listFd);
    return;
  }
  while (const dirent* entry = readdir(list)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = openat(dirFd, entry->d_name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      (void)unlinkat(dirFd, entry->d_name, 0);
    }
    close(fd);
  }
  closedir(list);
}

}  // namespace svf::objstore
