// Named mutexes, auto-reset events and shared mappings of the POSIX
// back-end.
//
// Where the objects live (include/svf/object_store.h). The objects of one
// namespace are files of one directory: <store>/<namespace>/ in the store
// that the adapter host keeps beside its socket (SVFHBA_HOST, else the
// default endpoint), "<socket>.store", mode 2770, shared by the accounts of
// the host's group, each namespace directory mode 2770 and each file 0660;
// or, while no host has made its store, <private>/<namespace>/ in the
// account's private directory, mode 0700, each file 0600 (owner only, the
// counterpart of the restricted DACL on Windows). The private directory is
// the first of these that is the account's own: "svfhba" in the account's
// runtime directory ($XDG_RUNTIME_DIR, when it is a directory of the
// account, mode 0700); "svfhba-<uid>" in /dev/shm (memory-backed; /tmp
// when /dev/shm is not usable); ".svfhba" in the account's home ($HOME,
// when it is a directory of the account that no one else may write). The
// second is a fixed name in a directory anyone may write: when another
// account has made something of that name first, the library passes it by
// (and says so on the debugger output) rather than fail to load; only
// when no candidate is left is the library refused. A store of another
// account beside a socket in a directory that anyone may write is passed
// by in the same way: anyone may have made it first, and the host passes
// it by too (it serves without a store). Any other store or directory of
// the wrong kind, owner, group or mode is refused (kErrAccessDenied, and a
// line on the debugger output saying what is wrong): nothing is made or
// opened in it. The namespace is the value of SVFHBA_NAMESPACE when an
// object is created or opened ("default" when it is unset), so processes,
// and tests, that set different values never share an object; nor, while
// there is no store, do processes of one account whose XDG_RUNTIME_DIR
// differs. A named object is the file "n-<name>" (the name with every byte
// other than A-Z, a-z, 0-9, '_' and '-' written as %XX).
//
// Lifetime, as on Windows: an object lives while any process holds it and
// starts afresh when it is next created after every holder closed it or
// died. Every holding process keeps a shared flock on the object's file,
// which the system drops when the process ends, however it ends. Creating
// and opening run under an exclusive flock on the namespace directory; the
// creator then tries an exclusive, non-blocking flock on the object's file.
// Getting it means that nobody holds the object: the creator initialises it
// (zero-filled, then the object's state) and reports that it did not exist.
// Then it downgrades to a shared lock. Closing only drops the hold: the
// file stays for the next creator, so that opening and closing an adapter
// creates and removes nothing. A process that ends normally removes the
// files of the namespaces it used that nobody holds any more (and the
// namespace directory once it is empty); so does the host when it stops.
//
// Within a process, every handle and view of one object shares one record
// (one open file and one lock); the record goes when its last handle and
// view are closed.
//
// Mutexes are robust, process-shared, recursive pthread mutexes in the
// object's memory: a holder that died makes the next wait report kAbandoned.
// Events are a robust mutex, a process-shared condition variable on the
// monotonic clock and a flag: a set that finds no waiter stays until a wait
// takes it; two sets before any waiter has taken the first leave one
// signal.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "errors_posix.h"
#include "svf/hostlink.h"
#include "svf/object_store.h"
#include "svf/platform.h"

namespace svf::plat {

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

enum class Kind : std::uint32_t {
  kMutex = 1,
  kEvent = 2,
  kMapping = 3,
};

// At offset 0 of every object file; the object's payload follows at
// kPayloadOffset.
struct FileHeader {
  std::uint32_t magic;  // kFileMagic once initialised
  std::uint32_t kind;   // Kind
  std::uint64_t payloadSize;
};
constexpr std::uint32_t kFileMagic = 0x4F465653u;  // "SVFO"
constexpr std::size_t kPayloadOffset = 64;         // keeps payloads aligned
static_assert(sizeof(FileHeader) <= kPayloadOffset);

// The payload of a mutex. owner* and depth are written only by the owning
// thread, while it owns the mutex.
struct MutexState {
  pthread_mutex_t mutex;       // robust, process-shared, recursive
  std::uint32_t ownerProcess;  // 0 when not owned; read atomically
  std::uint32_t ownerThread;
  std::uint32_t depth;  // ownership count
};

// The payload of an event; signalled is guarded by mutex.
struct EventState {
  pthread_mutex_t mutex;  // robust, process-shared
  pthread_cond_t cond;    // process-shared, CLOCK_MONOTONIC
  std::uint32_t signalled;
};

std::size_t PayloadSize(Kind kind, std::size_t mappingSize) {
  switch (kind) {
    case Kind::kMutex:
      return sizeof(MutexState);
    case Kind::kEvent:
      return sizeof(EventState);
    default:
      return mappingSize;
  }
}

// A process's hold on one object.
struct Object {
  std::string directory;  // the namespace directory it was created in
  std::string file;       // its file name in that directory
  Kind kind = Kind::kMapping;
  mode_t fileMode = objstore::kPrivateFileMode;
  int fd = -1;  // keeps the shared flock
  std::size_t fileSize = 0;
  std::uint8_t* memory = nullptr;  // the whole file, except for mappings
  std::size_t refs = 0;            // handles and views
  std::uint32_t process = 0;       // the process that opened it
  dev_t device = 0;                // the file's identity, to find it again
  ino_t inode = 0;
  Object* next = nullptr;
};

// What a mutex, event or mapping handle points at.
struct HandleRecord {
  std::uint32_t magic;
  Kind kind;
  Object* object;
};
constexpr std::uint32_t kHandleMagic = 0x48465653u;  // "SVFH"

// One mapped view of a mapping.
struct View {
  std::uint8_t* base;  // the whole file; the caller sees base+kPayloadOffset
  std::size_t length;
  Object* object;
  View* next;
};

// Guards the lists below and every create, open and final close.
constinit std::mutex gTableLock;
constinit Object* gObjects = nullptr;
constinit View* gViews = nullptr;

// Mutexes and events of this process whose last handle was closed: no
// longer held (their shared flock is dropped, so that the next creator in
// any process finds them free and makes them afresh, as Windows makes an
// object anew once its last handle is gone), but their file is kept open
// and mapped, so that creating one again (an adapter opened after it was
// closed) costs no open and no mapping. A kept object is used again only
// while its name still leads to the same file (a sweep may have removed
// it, and another process made a new one) of the same size. The newest
// first; at most kMaxKept, the oldest let go beyond that.
constexpr std::size_t kMaxKept = 32;
constinit Object* gKept = nullptr;
constinit std::size_t gKeptCount = 0;

// Handle records given back by closes, taken again by creates, so that a
// create allocates nothing in the common case; at most kMaxSpareRecords.
constexpr std::size_t kMaxSpareRecords = 64;
constinit HandleRecord* gSpareRecords[kMaxSpareRecords] = {};
constinit std::size_t gSpareCount = 0;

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

// The file name of a named object, "n-" and the escaped name, into a
// buffer of the longest file name; false when it is longer than that.
using FileName = char[NAME_MAX + 1];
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

std::string HostSocketPath() {
  const char* path = std::getenv(hostlink::kHostEnv);
  return path != nullptr && *path != '\0' ? path : hostlink::kDefaultSocketPath;
}

// Where the objects of the current namespace live.
struct Place {
  std::string directory;  // the namespace's directory
  std::string store;      // the host's store that holds it, or empty
  bool priv = true;       // in the account's private directory, not a store
  gid_t group = 0;        // the store's group
  mode_t directoryMode = objstore::kPrivateMode;
  mode_t fileMode = objstore::kPrivateFileMode;
};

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

int FlockRetry(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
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
  const std::string path = value;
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

// The place last found, so that the next create of the same namespace
// finds it again with one look at the store instead of every check: what
// it was found from (the account, the socket path, namespace, runtime
// directory and home that the environment gave, and the store as it was
// then: missing, or its identity, owner, group and mode) and the
// namespace's directory, kept open so that a create takes its lock
// without opening it again. A change of any of them finds the place
// afresh, with every check. Under gTableLock; never freed (code that runs
// late in the process's exit may still create objects).
struct PlaceCache {
  bool valid = false;
  std::uint32_t process = 0;  // whose it is: a forked child finds its own
  uid_t user = 0;             // the effective user id it was found for
  std::string socket;
  std::string ns;
  std::string runtime;  // XDG_RUNTIME_DIR and HOME, which choose the
  std::string home;     // private directory
  std::string storePath;
  bool storeFound = false;
  struct stat store {};
  Place place;
  int directoryFd = -1;  // the namespace directory, or -1
};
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

// The place of the current namespace's objects, found again or afresh.
// Called with gTableLock held; may throw for want of memory.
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

// Takes the namespace directory's exclusive lock, making the directory when
// it is missing, and checks it. A directory that a sweep removed while we
// waited for the lock is made again. The directory stays open in the
// place; UnlockDirectory gives the lock back. Allocates nothing once the
// place is known.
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

// Every namespace directory this process used (and the store that holds
// it), for the sweep at its end.
struct UsedDirectory {
  std::string directory;
  std::string store;
};
constinit std::vector<UsedDirectory>* gUsedDirectories = nullptr;

// Called with gTableLock held; may throw for want of memory.
void RememberDirectory(const Place& place) {
  if (gUsedDirectories == nullptr) {
    gUsedDirectories = new std::vector<UsedDirectory>;
  }
  for (const UsedDirectory& d : *gUsedDirectories) {
    if (d.directory == place.directory) return;
  }
  gUsedDirectories->push_back({place.directory, place.store});
}

template <class T>
T* Payload(std::uint8_t* memory) {
  return reinterpret_cast<T*>(memory + kPayloadOffset);
}

bool InitMutex(MutexState* s) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(&s->mutex, &a) == 0;
  pthread_mutexattr_destroy(&a);
  return ok;
}

bool InitEvent(EventState* s) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(&s->mutex, &a) == 0;
  pthread_mutexattr_destroy(&a);
  if (!ok) return false;
  pthread_condattr_t c;
  if (pthread_condattr_init(&c) != 0) return false;
  ok = pthread_condattr_setpshared(&c, PTHREAD_PROCESS_SHARED) == 0 &&
       pthread_condattr_setclock(&c, CLOCK_MONOTONIC) == 0 &&
       pthread_cond_init(&s->cond, &c) == 0;
  pthread_condattr_destroy(&c);
  return ok;
}

std::uint32_t MapWhole(int fd, std::size_t size, std::uint8_t** memory) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return FromErrno(errno);
  *memory = static_cast<std::uint8_t*>(p);
  return kErrSuccess;
}

// Gives the object's state its first value through its memory: the
// memory cleared first when it held an earlier object, then the state and
// the header.
std::uint32_t InitialiseMemory(Object* o, std::size_t payload, bool clear) {
  if (clear) std::memset(o->memory, 0, o->fileSize);
  bool ok = true;
  if (o->kind == Kind::kMutex) ok = InitMutex(Payload<MutexState>(o->memory));
  if (o->kind == Kind::kEvent) ok = InitEvent(Payload<EventState>(o->memory));
  if (!ok) return kErrGenFailure;
  const FileHeader header{kFileMagic, static_cast<std::uint32_t>(o->kind),
                          payload};
  std::memcpy(o->memory, &header, sizeof header);
  return kErrSuccess;
}

// (Re)initialises a file that nobody holds: empty it, give it its size in
// zeros (reserved, so that touching it later cannot fail for want of
// space), then the header and the object's state. The file of a mutex or
// event that a holder left (of its size, reserved when it was made) is
// only cleared through its memory: opening an adapter again costs no
// resizing.
std::uint32_t InitialiseFile(Object* o, std::size_t payload) {
  const std::size_t total = kPayloadOffset + payload;
  struct stat st {};
  bool kept = false;
  if (o->kind != Kind::kMapping && fstat(o->fd, &st) == 0) {
    o->device = st.st_dev;
    o->inode = st.st_ino;
    kept = static_cast<std::uint64_t>(st.st_size) == total;
  }
  if (!kept) {
    if (ftruncate(o->fd, 0) != 0) return FromErrno(errno);
    (void)fchmod(o->fd, o->fileMode);
    const int rc = posix_fallocate(o->fd, 0, static_cast<off_t>(total));
    if (rc != 0 && (rc != EOPNOTSUPP && rc != EINVAL)) return FromErrno(rc);
    if (rc != 0 && ftruncate(o->fd, static_cast<off_t>(total)) != 0) {
      return FromErrno(errno);
    }
  }
  o->fileSize = total;
  if (o->kind == Kind::kMapping) {
    const FileHeader header{kFileMagic, static_cast<std::uint32_t>(o->kind),
                            payload};
    if (pwrite(o->fd, &header, sizeof header, 0) !=
        static_cast<ssize_t>(sizeof header)) {
      return FromErrno(errno);
    }
    return kErrSuccess;
  }
  const std::uint32_t e = MapWhole(o->fd, total, &o->memory);
  if (e != kErrSuccess) return e;
  return InitialiseMemory(o, payload, kept);
}

// Whether a file that others hold, with that header and of fileBytes
// bytes, may be used as the object: an object of the same kind (Windows
// answers a name taken by another kind with ERROR_INVALID_HANDLE), and a
// mapping at least as large as the one asked for (mappingSize). Gives its
// size, header included.
std::uint32_t CheckHeader(const FileHeader& header, Kind kind,
                          std::size_t mappingSize, std::uint64_t fileBytes,
                          std::size_t* total) {
  if (header.magic != kFileMagic) return kErrGenFailure;
  if (header.kind != static_cast<std::uint32_t>(kind)) return kErrInvalidHandle;
  if (kind != Kind::kMapping && header.payloadSize != PayloadSize(kind, 0)) {
    return kErrGenFailure;
  }
  if (kind == Kind::kMapping && header.payloadSize < mappingSize) {
    return kErrInvalidHandle;
  }
  const std::uint64_t bytes = kPayloadOffset + header.payloadSize;
  if (header.payloadSize == 0 || fileBytes < bytes) return kErrGenFailure;
  *total = static_cast<std::size_t>(bytes);
  return kErrSuccess;
}

// Opens a file that others hold (CheckHeader says which).
std::uint32_t AdoptFile(Object* o, std::size_t mappingSize) {
  FileHeader header{};
  if (pread(o->fd, &header, sizeof header, 0) !=
      static_cast<ssize_t>(sizeof header)) {
    return kErrGenFailure;
  }
  struct stat st {};
  if (fstat(o->fd, &st) != 0) return kErrGenFailure;
  o->device = st.st_dev;
  o->inode = st.st_ino;
  const std::uint32_t e =
      CheckHeader(header, o->kind, mappingSize,
                  static_cast<std::uint64_t>(st.st_size), &o->fileSize);
  if (e != kErrSuccess) return e;
  if (o->kind == Kind::kMapping) return kErrSuccess;
  return MapWhole(o->fd, o->fileSize, &o->memory);
}

// Gives up an object's memory and its file (and with it the lock); the
// record stays, with neither.
void DropFile(Object* o) {
  if (o->memory != nullptr) munmap(o->memory, o->fileSize);
  if (o->fd >= 0) close(o->fd);
  o->memory = nullptr;
  o->fd = -1;
}

// Gives up this process's record of an object: its memory, its file and
// the record.
void LetGo(Object* o) {
  DropFile(o);
  delete o;
}
struct LetGoDeleter {
  void operator()(Object* o) const { LetGo(o); }
};
using OwnedObject = std::unique_ptr<Object, LetGoDeleter>;

// Takes the kept object of that file, kind and directory out of the kept
// ones, or null. Only this process's own: a forked child's inherited
// records share their files' locks with the parent.
Object* TakeKept(const std::string& directory, const char* file, Kind kind) {
  for (Object** p = &gKept; *p != nullptr; p = &(*p)->next) {
    Object* o = *p;
    if (o->process == CurrentProcessId() && o->kind == kind &&
        o->file == file && o->directory == directory) {
      *p = o->next;
      o->next = nullptr;
      --gKeptCount;
      return o;
    }
  }
  return nullptr;
}

// Keeps an object that this process no longer holds (see gKept); false
// when it cannot be kept and must be let go.
bool Keep(Object* o) {
  if (o->kind != Kind::kMutex && o->kind != Kind::kEvent) return false;
  if (o->process != CurrentProcessId() || o->memory == nullptr) return false;
  if (FlockRetry(o->fd, LOCK_UN) != 0) return false;
  o->next = gKept;
  gKept = o;
  if (++gKeptCount > kMaxKept) {
    Object** last = &gKept;
    while ((*last)->next != nullptr) last = &(*last)->next;
    LetGo(*last);
    *last = nullptr;
    --gKeptCount;
  }
  return true;
}

// Whether a kept object's name (in the directory open as dir, whose lock
// is held) still leads to its file, of its size: no sweep removed it and
// nobody made it anew of another size meanwhile.
bool StillTheFile(int dir, const Object* o) {
  struct stat st {};
  return fstatat(dir, o->file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_dev == o->device &&
         st.st_ino == o->inode &&
         static_cast<std::uint64_t>(st.st_size) == o->fileSize;
}

// Takes up a kept object again (its name leads to its file): made afresh
// through its memory when nobody holds it, else used as its holders left
// it. *fresh tells which.
std::uint32_t ResumeKept(Object* o, std::size_t mappingSize, bool* fresh) {
  *fresh = FlockRetry(o->fd, LOCK_EX | LOCK_NB) == 0;
  if (!*fresh && errno != EWOULDBLOCK) return FromErrno(errno);
  if (*fresh) return InitialiseMemory(o, PayloadSize(o->kind, 0), true);
  FileHeader header{};
  std::memcpy(&header, o->memory, sizeof header);
  std::size_t total = 0;
  const std::uint32_t e =
      CheckHeader(header, o->kind, mappingSize, o->fileSize, &total);
  if (e != kErrSuccess) return e;
  return total == o->fileSize ? kErrSuccess : kErrGenFailure;
}

// Creates or opens the object of that file in the current namespace.
// Called with gTableLock held; may throw for want of memory (before it
// takes the directory's lock).
std::uint32_t AcquireLocked(const char* file, Kind kind,
                            std::size_t mappingSize, bool* existed,
                            Object** out) {
  *existed = false;
  PlaceCache* c = nullptr;
  std::uint32_t e = CurrentPlace(&c);
  if (e != kErrSuccess) return e;
  const Place& place = c->place;
  const std::string& directory = place.directory;
  for (Object* o = gObjects; o != nullptr; o = o->next) {
    if (o->file == file && o->directory == directory) {
      if (o->kind != kind) return kErrInvalidHandle;
      if (kind == Kind::kMapping &&
          o->fileSize - kPayloadOffset < mappingSize) {
        return kErrInvalidHandle;
      }
      ++o->refs;
      *existed = true;
      *out = o;
      return kErrSuccess;
    }
  }

  // Owned here until it is in the list: copying the names may throw for
  // want of memory (the caller turns that into a status).
  OwnedObject o(TakeKept(directory, file, kind));
  if (o == nullptr) {
    o.reset(new (std::nothrow) Object);
    if (o == nullptr) return kErrNotEnoughMemory;
    o->directory = directory;
    o->file = file;
    o->kind = kind;
  }
  o->fileMode = place.fileMode;
  RememberDirectory(place);

  int dir = -1;
  e = LockDirectory(c, &dir);
  if (e != kErrSuccess) return e;
  if (o->fd >= 0 && !StillTheFile(dir, o.get())) {
    // Its file is gone or another one now: the record starts again.
    DropFile(o.get());
  }
  bool fresh = false;
  if (o->fd >= 0) {
    e = ResumeKept(o.get(), mappingSize, &fresh);
  } else {
    o->fd = openat(dir, file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                   o->fileMode);
    if (o->fd < 0) {
      e = FromErrno(errno);
      UnlockDirectory(dir);
      return e;
    }
    fresh = FlockRetry(o->fd, LOCK_EX | LOCK_NB) == 0;
    if (!fresh && errno != EWOULDBLOCK) {
      e = FromErrno(errno);
    } else {
      e = fresh ? InitialiseFile(o.get(), PayloadSize(kind, mappingSize))
                : AdoptFile(o.get(), mappingSize);
    }
  }
  // Nobody else can take the exclusive lock while we hold the directory's,
  // so the downgrade of a fresh file needs no care.
  if (e == kErrSuccess && FlockRetry(o->fd, LOCK_SH) != 0) {
    e = FromErrno(errno);
  }
  if (e != kErrSuccess) {
    if (fresh) (void)unlinkat(dir, file, 0);
    o.reset();
    UnlockDirectory(dir);
    return e;
  }
  UnlockDirectory(dir);
  o->refs = 1;
  o->process = CurrentProcessId();
  o->next = gObjects;
  gObjects = o.get();
  *existed = !fresh;
  *out = o.release();
  return kErrSuccess;
}

bool OwnedInThisProcess(Object* o) {
  if (o->kind != Kind::kMutex) return false;
  std::atomic_ref<std::uint32_t> owner(
      Payload<MutexState>(o->memory)->ownerProcess);
  return owner.load(std::memory_order_relaxed) == CurrentProcessId();
}

// Drops one reference. Called with gTableLock held. The last one drops
// this process's hold; the file stays for the next creator, who finds out
// by its flock whether anyone still holds the object, and a mutex's or
// event's record is kept for this process's next create of it.
void ReleaseLocked(Object* o) {
  if (--o->refs != 0) return;
  // A robust mutex that a thread of ours owns sits on that thread's list of
  // robust mutexes; unmapping it would leave the list pointing at nothing.
  // It stays (and keeps the object alive) until the process ends.
  if (OwnedInThisProcess(o)) return;
  for (Object** p = &gObjects; *p != nullptr; p = &(*p)->next) {
    if (*p == o) {
      *p = o->next;
      break;
    }
  }
  if (!Keep(o)) LetGo(o);
}

// At the end of the process, the files of every namespace it used that
// nobody holds any more are removed (those of the objects it still holds
// too, when nobody else does), and the namespace directory once it is
// empty, so that a program leaves nothing behind. Memory and locks stay
// as they are: code that runs later in the
// exit may still use them, and once the file is gone new creators make a
// new one anyway. Records inherited through fork are the parent's and stay
// untouched. A host's store that is left empty goes too, unless a host
// still serves it (the host keeps a shared flock on it).
struct ExitSweep {
  ~ExitSweep() {
    std::lock_guard<std::mutex> hold(gTableLock);
    if (gUsedDirectories == nullptr) return;
    for (const UsedDirectory& used : *gUsedDirectories) {
      const std::string& directory = used.directory;
      const int dir = open(directory.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir < 0) continue;
      if (FlockRetry(dir, LOCK_EX) != 0) {
        close(dir);
        continue;
      }
      for (Object* o = gObjects; o != nullptr; o = o->next) {
        if (o->process != CurrentProcessId() || o->directory != directory) {
          continue;
        }
        if (FlockRetry(o->fd, LOCK_EX | LOCK_NB) == 0) {
          (void)unlinkat(dir, o->file.c_str(), 0);
        }
      }
      objstore::SweepUnheld(dir);
      (void)rmdir(directory.c_str());
      close(dir);
      if (used.store.empty()) continue;
      const int store = open(used.store.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (store < 0) continue;
      if (FlockRetry(store, LOCK_EX | LOCK_NB) == 0) {
        (void)rmdir(used.store.c_str());
      }
      close(store);
    }
  }
};
ExitSweep gExitSweep;

Object* ObjectOf(Handle h, Kind kind) {
  if (h == kInvalidHandle || h == 0) return nullptr;
  auto* record = reinterpret_cast<HandleRecord*>(h);
  if (record->magic != kHandleMagic || record->kind != kind) return nullptr;
  return record->object;
}

// A handle record: a spare one, or a new one (null for want of memory).
HandleRecord* TakeRecord() {
  if (gSpareCount > 0) return gSpareRecords[--gSpareCount];
  return new (std::nothrow) HandleRecord{0, Kind::kMapping, nullptr};
}
void GiveBackRecord(HandleRecord* record) {
  record->magic = 0;
  if (gSpareCount < kMaxSpareRecords) {
    gSpareRecords[gSpareCount++] = record;
  } else {
    delete record;
  }
}

// Creates or opens the named object and gives a handle to it.
std::uint32_t CreateNamed(const char* name, Kind kind, std::size_t mappingSize,
                          Handle* handle, bool* existed) {
  *handle = kInvalidHandle;
  if (name == nullptr || *name == '\0') return kErrInvalidParameter;
  FileName file;
  if (!ObjectFileName(name, file)) return kErrInvalidParameter;
  std::lock_guard<std::mutex> hold(gTableLock);
  HandleRecord* record = TakeRecord();
  if (record == nullptr) return kErrNotEnoughMemory;
  Object* object = nullptr;
  std::uint32_t e = kErrSuccess;
  try {
    e = AcquireLocked(file, kind, mappingSize, existed, &object);
  } catch (...) {
    e = kErrNotEnoughMemory;  // std::string's allocations
  }
  if (e != kErrSuccess) {
    GiveBackRecord(record);
    return e;
  }
  *record = HandleRecord{kHandleMagic, kind, object};
  *handle = reinterpret_cast<Handle>(record);
  return kErrSuccess;
}

void CloseNamed(Handle h, Kind kind) {
  Object* o = ObjectOf(h, kind);
  if (o == nullptr) return;
  std::lock_guard<std::mutex> hold(gTableLock);
  GiveBackRecord(reinterpret_cast<HandleRecord*>(h));
  ReleaseLocked(o);
}

timespec Deadline(clockid_t clock, std::uint32_t timeoutMs) {
  timespec t{};
  clock_gettime(clock, &t);
  t.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  t.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Locks an event's internal mutex; one left locked by a process that died
// is taken over (the state it guards is a single flag, always consistent).
bool LockRobust(pthread_mutex_t* m) {
  const int rc = pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) return pthread_mutex_consistent(m) == 0;
  return rc == 0;
}

}  // namespace

// --- mutexes ---------------------------------------------------------------

std::uint32_t MutexCreate(const char* name, Handle* mutex) {
  if (mutex == nullptr) return kErrInvalidParameter;
  bool existed = false;
  return CreateNamed(name, Kind::kMutex, 0, mutex, &existed);
}

WaitResult MutexWait(Handle mutex, std::uint32_t timeoutMs) {
  Object* o = ObjectOf(mutex, Kind::kMutex);
  if (o == nullptr) return WaitResult::kFailed;
  MutexState* s = Payload<MutexState>(o->memory);
  int rc;
  if (timeoutMs == kInfinite) {
    rc = pthread_mutex_lock(&s->mutex);
  } else {
    // A free or abandoned mutex is taken at once; only a busy one needs the
    // timed wait. (ThreadSanitizer also models an abandoned mutex taken by
    // trylock, but not one taken by timedlock.)
    rc = pthread_mutex_trylock(&s->mutex);
    if (rc == EBUSY && timeoutMs != 0) {
      // Timed locks of pthread mutexes run on the real-time clock.
      const timespec deadline = Deadline(CLOCK_REALTIME, timeoutMs);
      do {
        rc = pthread_mutex_timedlock(&s->mutex, &deadline);
      } while (rc == EINTR);
    }
  }
  WaitResult result = WaitResult::kAcquired;
  switch (rc) {
    case 0:
      break;
    case EOWNERDEAD:
      // The owner ended while owning it: the mutex is ours, with a count of
      // one, whatever count the dead owner had.
      if (pthread_mutex_consistent(&s->mutex) != 0) return WaitResult::kFailed;
      s->depth = 0;
      result = WaitResult::kAbandoned;
      break;
    case EBUSY:
    case ETIMEDOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
  if (s->depth++ == 0) {
    std::atomic_ref<std::uint32_t>(s->ownerThread)
        .store(CurrentThreadId(), std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>(s->ownerProcess)
        .store(CurrentProcessId(), std::memory_order_relaxed);
  }
  return result;
}

bool MutexRelease(Handle mutex) {
  Object* o = ObjectOf(mutex, Kind::kMutex);
  if (o == nullptr) return false;
  MutexState* s = Payload<MutexState>(o->memory);
  // Only the owner ever stores its own identifiers here, so another thread
  // can never read them as its own.
  if (std::atomic_ref<std::uint32_t>(s->ownerProcess)
              .load(std::memory_order_relaxed) != CurrentProcessId() ||
      std::atomic_ref<std::uint32_t>(s->ownerThread)
              .load(std::memory_order_relaxed) != CurrentThreadId()) {
    return false;
  }
  if (--s->depth == 0) {
    std::atomic_ref<std::uint32_t>(s->ownerProcess)
        .store(0, std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>(s->ownerThread)
        .store(0, std::memory_order_relaxed);
  }
  return pthread_mutex_unlock(&s->mutex) == 0;
}

void MutexClose(Handle mutex) { CloseNamed(mutex, Kind::kMutex); }

// --- events ----------------------------------------------------------------

std::uint32_t EventCreate(const char* name, Handle* event) {
  if (event == nullptr) return kErrInvalidParameter;
  bool existed = false;
  return CreateNamed(name, Kind::kEvent, 0, event, &existed);
}

bool EventSet(Handle event) {
  Object* o = ObjectOf(event, Kind::kEvent);
  if (o == nullptr) return false;
  EventState* s = Payload<EventState>(o->memory);
  if (!LockRobust(&s->mutex)) return false;
  s->signalled = 1;
  // Every waiter wakes and one takes the signal: a waiter in a process
  // that died cannot swallow the wake-up.
  pthread_cond_broadcast(&s->cond);
  pthread_mutex_unlock(&s->mutex);
  return true;
}

WaitResult EventWait(Handle event, std::uint32_t timeoutMs) {
  Object* o = ObjectOf(event, Kind::kEvent);
  if (o == nullptr) return WaitResult::kFailed;
  EventState* s = Payload<EventState>(o->memory);
  timespec deadline{};
  if (timeoutMs != kInfinite && timeoutMs != 0) {
    deadline = Deadline(CLOCK_MONOTONIC, timeoutMs);
  }
  if (!LockRobust(&s->mutex)) return WaitResult::kFailed;
  while (s->signalled == 0 && timeoutMs != 0) {
    const int rc = timeoutMs == kInfinite
                       ? pthread_cond_wait(&s->cond, &s->mutex)
                       : pthread_cond_timedwait(&s->cond, &s->mutex, &deadline);
    if (rc == EOWNERDEAD) {
      if (pthread_mutex_consistent(&s->mutex) != 0) return WaitResult::kFailed;
      continue;
    }
    if (rc == ETIMEDOUT) break;
    if (rc != 0) {
      pthread_mutex_unlock(&s->mutex);
      return WaitResult::kFailed;
    }
  }
  const bool taken = s->signalled != 0;
  s->signalled = 0;
  pthread_mutex_unlock(&s->mutex);
  return taken ? WaitResult::kAcquired : WaitResult::kTimedOut;
}

void EventClose(Handle event) { CloseNamed(event, Kind::kEvent); }

// --- mappings --------------------------------------------------------------

std::uint32_t MappingCreate(const char* name, std::uint32_t size,
                            Handle* mapping, bool* existed) {
  if (mapping == nullptr) return kErrInvalidParameter;
  *mapping = kInvalidHandle;
  bool found = false;
  if (existed != nullptr) *existed = false;
  if (size == 0) return kErrInvalidParameter;  // as for the paging file
  const std::uint32_t e =
      CreateNamed(name, Kind::kMapping, size, mapping, &found);
  if (e == kErrSuccess && existed != nullptr) *existed = found;
  return e;
}

void* MappingMap(Handle mapping) {
  Object* o = ObjectOf(mapping, Kind::kMapping);
  if (o == nullptr) return nullptr;
  auto* view = new (std::nothrow) View{nullptr, o->fileSize, o, nullptr};
  if (view == nullptr) return nullptr;
  if (MapWhole(o->fd, o->fileSize, &view->base) != kErrSuccess) {
    delete view;
    return nullptr;
  }
  // A view keeps its object alive after its handle is closed, as on
  // Windows.
  std::lock_guard<std::mutex> hold(gTableLock);
  ++o->refs;
  view->next = gViews;
  gViews = view;
  return view->base + kPayloadOffset;
}

void MappingUnmap(void* view) {
  if (view == nullptr) return;
  std::lock_guard<std::mutex> hold(gTableLock);
  for (View** p = &gViews; *p != nullptr; p = &(*p)->next) {
    View* v = *p;
    if (v->base + kPayloadOffset == view) {
      *p = v->next;
      munmap(v->base, v->length);
      ReleaseLocked(v->object);
      delete v;
      return;
    }
  }
}

void MappingClose(Handle mapping) { CloseNamed(mapping, Kind::kMapping); }

}  // namespace svf::plat
