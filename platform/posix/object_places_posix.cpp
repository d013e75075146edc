// Where the named objects of the POSIX back-end live: the place of the
// current namespace, the checks of every directory on the way, the place
// last found and the lock of the namespace's directory. The rules of a
// host's store, which the host keeps too, are platform/posix/object_store.h.
//
// The objects of one namespace are files of one directory:
// <store>/<namespace>/ in the store that the adapter host keeps beside its
// socket (SVFHBA_HOST, else the default endpoint), "<socket>.store", mode
// 2770, shared by the accounts of the host's group, each namespace directory
// mode 2770 and each file 0660; or, while no host has made its store,
// <private>/<namespace>/ in the account's private directory, mode 0700, each
// file 0600 (owner only, the counterpart of the restricted DACL on Windows).
// The private directory is the first of these that is the account's own:
// "svfhba" in the account's runtime directory ($XDG_RUNTIME_DIR, when it is
// a directory of the account, mode 0700); "svfhba-<uid>" in /dev/shm
// (memory-backed; /tmp when /dev/shm is not usable); ".svfhba" in the
// account's home ($HOME, when it is a directory of the account that no one
// else may write). The second is a fixed name in a directory anyone may
// write: when another account has made something of that name first, the
// library passes it by (and says so on the debugger output) rather than fail
// to load; only when no candidate is left is the library refused. A store of
// another account beside a socket in a directory that anyone may write is
// passed by in the same way: anyone may have made it first, and the host
// passes it by too (it serves without a store). Any other store or directory
// of the wrong kind, owner, group or mode is refused (kErrAccessDenied, and
// a line on the debugger output saying what is wrong): nothing is made or
// opened in it. The namespace is the value of SVFHBA_NAMESPACE when an
// object is created or opened ("default" when it is unset), so processes,
// and tests, that set different values never share an object; nor, while
// there is no store, do processes of one account whose XDG_RUNTIME_DIR
// differs. A named object is the file "n-<name>" (the name with every byte
// other than A-Z, a-z, 0-9, '_' and '-' written as %XX).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "errors_posix.h"
#include "named_objects_posix.h"
#include "hostlink/hostlink.h"
#include "posix/object_store.h"
#include "svf/platform.h"

namespace svf::plat::named {

namespace {

constexpr const char* kNamespaceEnv = "SVFHBA_NAMESPACE";
constexpr const char* kDefaultNamespace = "default";
constexpr const char* kRuntimeDirectoryEnv = "XDG_RUNTIME_DIR";
constexpr const char* kHomeEnv = "HOME";
constexpr const char* kRuntimeDirectoryName = "svfhba";  // in the runtime dir
constexpr const char* kMemoryBase = "/dev/shm";
constexpr const char* kFallbackBase = "/tmp";
constexpr const char* kFixedNamePrefix = "svfhba-";    // and the uid, in a base
constexpr const char* kHomeDirectoryName = ".svfhba";  // in the home
constexpr const char* kObjectFilePrefix = "n-";

// Names become file names: A-Z, a-z, 0-9, '_' and '-' stay, every other
// byte becomes %XX, so no name can climb out of its directory. Each byte
// of the result goes to put.
template <class Put>
void Escape(const char* text, Put put) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0;
       ++p) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '_' || c == '-') {
      put(static_cast<char>(c));
    } else {
      put('%');
      put(kHex[c >> 4]);
      put(kHex[c & 15]);
    }
  }
}

std::string Escaped(const char* text) {
  std::string out;
  Escape(text, [&out](char c) { out += c; });
  return out;
}

std::string HostSocketPath() {
  const char* path = std::getenv(hostlink::kHostEnv);
  return path != nullptr && *path != '\0' ? path : hostlink::kDefaultSocketPath;
}

// The library prints nothing of its own; a refused store or directory is
// told on the debugger output, in the shape of the library's debugger
// lines, which is where someone who looks for the cause of a failed load
// looks. Nothing is formatted when no debugger output is set.
void ReportRefused(const std::string& detail) {
  if (!DebugOutputWanted()) return;
  const std::string text = "[SVFAPI2:](" + std::to_string(CurrentThreadId()) +
                           "): named objects refused: " + detail + "\n";
  DebugOutput(text.c_str());
}
void ReportRefusal(const std::string& path, const struct stat& st,
                   const char* why) {
  if (DebugOutputWanted()) ReportRefused(objstore::RefusalText(path, st, why));
}
// A place passed by (another account's, or not the account's own), or the
// place taken in its stead.
void ReportNote(const std::string& detail) {
  if (!DebugOutputWanted()) return;
  const std::string text = "[SVFAPI2:](" + std::to_string(CurrentThreadId()) +
                           "): named objects: " + detail + "\n";
  DebugOutput(text.c_str());
}

// Makes the directory with exactly that mode (the umask takes nothing off):
// it is made under a fresh name of its own (mkdtemp: one that nobody can
// have taken first, mode 0700), given its mode and only then renamed into
// place, so that nobody finds it with another mode. One that exists
// already is left as it is.
std::uint32_t MakeDirectory(const std::string& path, mode_t mode) {
  std::string temporary = path + ".new-XXXXXX";
  if (mkdtemp(temporary.data()) == nullptr) return FromErrno(errno);
  if (chmod(temporary.c_str(), mode) != 0) {
    const std::uint32_t e = FromErrno(errno);
    (void)rmdir(temporary.c_str());
    return e;
  }
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(),
                RENAME_NOREPLACE) != 0) {
    const int e = errno;
    (void)rmdir(temporary.c_str());
    if (e != EEXIST) return FromErrno(e);
  }
  return kErrSuccess;
}

// What trying one candidate for the account's private directory gave.
enum class Candidate {
  kUsable,   // the account's own, mode 0700 (made now, or found)
  kTaken,    // something of another account has the name: try the next
  kRefused,  // the account's own but not right, or it cannot be had
};

// Tries path as the account's private directory: made (mode 0700) when
// missing, usable when it is a directory of the account with mode 0700.
// Something of another account under the name was made there first: it
// is passed by, told on the debugger output. One of the account's own that
// is not right (it alone, or root, could have made it so) is refused, as
// is a name that cannot be examined or made; *error says why.
Candidate TryPrivateDirectory(const std::string& path, uid_t user,
                              std::uint32_t* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = FromErrno(errno);
      return Candidate::kRefused;
    }
    // Made by someone else meanwhile: then the check below tells whose.
    const std::uint32_t e = MakeDirectory(path, objstore::kPrivateMode);
    if (e != kErrSuccess) {
      *error = e;
      return Candidate::kRefused;
    }
    if (lstat(path.c_str(), &st) != 0) {
      *error = FromErrno(errno);
      return Candidate::kRefused;
    }
  }
  const char* why = objstore::ObjectDirectoryProblem(st, true, user, 0);
  if (why == nullptr) return Candidate::kUsable;
  if (st.st_uid != user) {
    if (DebugOutputWanted()) {
      ReportNote(objstore::RefusalText(path, st, why) + "; passed by");
    }
    return Candidate::kTaken;
  }
  ReportRefusal(path, st, why);
  *error = kErrAccessDenied;
  return Candidate::kRefused;
}

// The directory that the environment variable `name` names, when it is an
// absolute path to a directory of the account with a mode that no one else
// may write (mode 0700 with exact set), else empty (told on the debugger
// output, when set).
std::string AccountDirectoryFromEnvironment(const char* name, uid_t user,
                                            bool exact) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string();
  std::string path = value;
  struct stat st {};
  const char* why = nullptr;
  if (path[0] != '/') {
    why = "it is not an absolute path";
  } else if ((exact ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) !=
             0) {
    why = std::strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    why = "it is not a directory";
  } else if (st.st_uid != user) {
    why = "it belongs to another account";
  } else if (exact && (st.st_mode & objstore::kPermissionBits) !=
                          objstore::kPrivateMode) {
    why = "its mode is not 0700";
  } else if (!exact && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "others may write it";
  }
  if (why == nullptr) return path;
  if (DebugOutputWanted()) {
    ReportNote(std::string(name) + " " +
               (path[0] == '/' && S_ISDIR(st.st_mode)
                    ? objstore::RefusalText(path, st, why)
                    : path + ": " + why) +
               "; not used");
  }
  return std::string();
}

// Finds the account's private directory (see the top of the file): the
// first usable of its runtime directory's, the fixed name's and (once the
// fixed name is taken) its home's. *root receives it. May throw for want
// of memory.
std::uint32_t FindPrivateRoot(std::string* root) {
  const uid_t user = geteuid();
  bool passedBy = false;
  // Tries one candidate: true when the search ends there, with *result.
  auto tried = [&](const std::string& path, std::uint32_t* result) {
    std::uint32_t error = kErrSuccess;
    switch (TryPrivateDirectory(path, user, &error)) {
      case Candidate::kUsable:
        if (passedBy) ReportNote("kept in " + path);
        *root = path;
        *result = kErrSuccess;
        return true;
      case Candidate::kRefused:
        *result = error;
        return true;
      case Candidate::kTaken:
        passedBy = true;
        break;
    }
    return false;
  };
  std::uint32_t result = kErrSuccess;
  const std::string runtime =
      AccountDirectoryFromEnvironment(kRuntimeDirectoryEnv, user, true);
  if (!runtime.empty() &&
      tried(runtime + "/" + kRuntimeDirectoryName, &result)) {
    return result;
  }
  const char* base =
      access(kMemoryBase, W_OK | X_OK) == 0 ? kMemoryBase : kFallbackBase;
  if (tried(std::string(base) + "/" + kFixedNamePrefix + std::to_string(user),
            &result)) {
    return result;
  }
  // The home only once another account has taken the fixed name: a home
  // may lie on a network file system, slower than memory.
  const std::string home =
      AccountDirectoryFromEnvironment(kHomeEnv, user, false);
  if (!home.empty() && tried(home + "/" + kHomeDirectoryName, &result)) {
    return result;
  }
  ReportRefused("no private directory of account " + std::to_string(user) +
                " is left to use");
  return kErrAccessDenied;
}

// Finds the place of the current namespace's objects: the host's store
// when it has one (checked), else the account's private directory (made
// when missing, checked).
std::uint32_t FindPlace(Place* place) {
  const std::string socket = HostSocketPath();
  const std::string store = objstore::StorePath(socket);
  std::string root;
  struct stat st {};
  struct stat socketDirectory {};
  bool storeFound = lstat(store.c_str(), &st) == 0;
  const int storeError = storeFound ? 0 : errno;
  if (storeFound) {
    if (stat(objstore::DirectoryOf(socket).c_str(), &socketDirectory) != 0) {
      return FromErrno(errno);
    }
    if (objstore::SquattedStore(st, socketDirectory, geteuid())) {
      // As if there were none: the host passes it by too.
      if (DebugOutputWanted()) {
        ReportNote(objstore::RefusalText(store, st, objstore::kSquattedStore) +
                   "; passed by");
      }
      storeFound = false;
    }
  }
  if (storeFound) {
    // The socket's owner matters only for a store that neither root nor
    // the directory's owner made.
    uid_t socketOwner = static_cast<uid_t>(-1);
    struct stat socketFile {};
    if (st.st_uid != 0 && st.st_uid != socketDirectory.st_uid &&
        lstat(socket.c_str(), &socketFile) == 0 &&
        S_ISSOCK(socketFile.st_mode)) {
      socketOwner = socketFile.st_uid;
    }
    if (const char* why = objstore::StoreProblem(st, socketDirectory,
                                                 socketOwner, geteuid())) {
      ReportRefusal(store, st, why);
      return kErrAccessDenied;
    }
    place->priv = false;
    place->store = store;
    place->group = st.st_gid;
    place->directoryMode = objstore::kStoreMode;
    place->fileMode = objstore::kStoreFileMode;
    root = store;
  } else {
    if (storeError != 0 && storeError != ENOENT) {
      // Outside the store's group, the socket's directory is shut.
      if (DebugOutputWanted()) {
        ReportRefused(store + ": " + std::strerror(storeError));
      }
      return FromErrno(storeError);
    }
    const std::uint32_t e = FindPrivateRoot(&root);
    if (e != kErrSuccess) return e;
  }
  const char* ns = std::getenv(kNamespaceEnv);
  if (ns == nullptr || *ns == '\0') ns = kDefaultNamespace;
  place->directory = root + "/" + Escaped(ns);
  return kErrSuccess;
}

constinit PlaceCache* gPlace = nullptr;

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

// Closes the kept directory. A forked child closes only its own copy:
// the parent's lock, which lives on the parent's descriptor too, stays.
void ForgetDirectory(PlaceCache* c) {
  if (c->directoryFd >= 0) close(c->directoryFd);
  c->directoryFd = -1;
}

}  // namespace

bool ObjectFileName(const char* name, FileName& out) {
  std::size_t n = 0;
  bool fits = true;
  auto put = [&](char c) {
    if (n < NAME_MAX) {
      out[n++] = c;
    } else {
      fits = false;
    }
  };
  for (const char* p = kObjectFilePrefix; *p != '\0'; ++p) put(*p);
  Escape(name, put);
  out[n] = '\0';
  return fits;
}

std::uint32_t CurrentPlace(PlaceCache** out) {
  const char* socket = std::getenv(hostlink::kHostEnv);
  if (socket == nullptr || *socket == '\0')
    socket = hostlink::kDefaultSocketPath;
  const char* ns = std::getenv(kNamespaceEnv);
  if (ns == nullptr || *ns == '\0') ns = kDefaultNamespace;
  const char* runtime = std::getenv(kRuntimeDirectoryEnv);
  if (runtime == nullptr) runtime = "";
  const char* home = std::getenv(kHomeEnv);
  if (home == nullptr) home = "";
  const uid_t user = geteuid();
  PlaceCache* c = gPlace;
  if (c != nullptr && c->valid && c->process == CurrentProcessId() &&
      c->user == user && c->socket == socket && c->ns == ns &&
      c->runtime == runtime && c->home == home) {
    struct stat st {};
    const bool found = lstat(c->storePath.c_str(), &st) == 0;
    if ((found || errno == ENOENT) && found == c->storeFound &&
        (!found || SameEntry(st, c->store))) {
      *out = c;
      return kErrSuccess;
    }
  }
  if (c == nullptr) {
    c = new (std::nothrow) PlaceCache;
    if (c == nullptr) return kErrNotEnoughMemory;
    gPlace = c;
  }
  c->valid = false;
  ForgetDirectory(c);
  c->place = Place{};
  const std::uint32_t e = FindPlace(&c->place);
  if (e != kErrSuccess) return e;
  c->socket = socket;
  c->ns = ns;
  c->runtime = runtime;
  c->home = home;
  c->storePath = objstore::StorePath(socket);
  c->storeFound = lstat(c->storePath.c_str(), &c->store) == 0;
  c->process = CurrentProcessId();
  c->user = user;
  c->valid = true;
  *out = c;
  return kErrSuccess;
}

std::uint32_t LockDirectory(PlaceCache* c, int* fd) {
  const Place& place = c->place;
  for (int attempt = 0; attempt < 64; ++attempt) {
    struct stat st {};
    if (c->directoryFd < 0) {
      const int d = open(place.directory.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (d < 0) {
        const int e = errno;
        if (e == ENOENT) {
          const std::uint32_t made =
              MakeDirectory(place.directory, place.directoryMode);
          if (made != kErrSuccess && made != kErrFileNotFound) return made;
          continue;
        }
        if ((e == ELOOP || e == ENOTDIR) &&
            lstat(place.directory.c_str(), &st) == 0) {
          ReportRefusal(place.directory, st, "it is not a directory");
          return kErrAccessDenied;
        }
        return FromErrno(e);
      }
      c->directoryFd = d;
    }
    const int d = c->directoryFd;
    if (FlockRetry(d, LOCK_EX) != 0 || fstat(d, &st) != 0) {
      const std::uint32_t e = FromErrno(errno);
      ForgetDirectory(c);
      return e;
    }
    if (st.st_nlink == 0) {  // removed meanwhile
      ForgetDirectory(c);
      continue;
    }
    if (const char* why = objstore::ObjectDirectoryProblem(
            st, place.priv, c->user, place.group)) {
      ReportRefusal(place.directory, st, why);
      ForgetDirectory(c);
      c->valid = false;
      return kErrAccessDenied;
    }
    *fd = d;
    return kErrSuccess;
  }
  return kErrGenFailure;
}

void UnlockDirectory(int fd) { (void)FlockRetry(fd, LOCK_UN); }

}  // namespace svf::plat::named
