// What the three files of the POSIX back-end's named objects share.
// object_places_posix.cpp finds where the objects of the current namespace
// live and checks every directory on the way; object_files_posix.cpp keeps
// an object file's life (made, adopted, kept, swept) and this process's
// records of the objects; named_objects_posix.cpp has the mutex, event and
// mapping operations over them, with their handles and views.
#pragma once

#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "posix/object_store.h"
#include "svf/platform.h"

namespace svf::plat::named {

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

// Guards this process's records of objects and views, the place last found,
// and every create, open and final close.
extern std::mutex gTableLock;

// Where the objects of the current namespace live.
struct Place {
  std::string directory;  // the namespace's directory
  std::string store;      // the host's store that holds it, or empty
  bool priv = true;       // in the account's private directory, not a store
  gid_t group = 0;        // the store's group
  mode_t directoryMode = objstore::kPrivateMode;
  mode_t fileMode = objstore::kPrivateFileMode;
};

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

inline int FlockRetry(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

template <class T>
T* Payload(std::uint8_t* memory) {
  return reinterpret_cast<T*>(memory + kPayloadOffset);
}

// --- where the objects live (object_places_posix.cpp) ---

// The file name of a named object, "n-" and the escaped name, into a
// buffer of the longest file name; false when it is longer than that.
using FileName = char[NAME_MAX + 1];
bool ObjectFileName(const char* name, FileName& out);

// The place of the current namespace's objects, found again or afresh.
// Called with gTableLock held; may throw for want of memory.
std::uint32_t CurrentPlace(PlaceCache** out);

// Takes the namespace directory's exclusive lock, making the directory when
// it is missing, and checks it. A directory that a sweep removed while we
// waited for the lock is made again. The directory stays open in the
// place; UnlockDirectory gives the lock back. Allocates nothing once the
// place is known.
std::uint32_t LockDirectory(PlaceCache* c, int* fd);
void UnlockDirectory(int fd);

// --- the object files (object_files_posix.cpp) ---

// Maps the whole file fd (size bytes), shared, for reading and writing.
std::uint32_t MapWhole(int fd, std::size_t size, std::uint8_t** memory);

// Creates or opens the object of that file in the current namespace.
// Called with gTableLock held; may throw for want of memory (before it
// takes the directory's lock).
std::uint32_t AcquireLocked(const char* file, Kind kind,
                            std::size_t mappingSize, bool* existed,
                            Object** out);

// Drops one reference. Called with gTableLock held. The last one drops
// this process's hold; the file stays for the next creator, who finds out
// by its flock whether anyone still holds the object, and a mutex's or
// event's record is kept for this process's next create of it.
void ReleaseLocked(Object* o);

// --- the operations (named_objects_posix.cpp) ---

// Makes the state of a new mutex or event in its zero-filled payload; false
// when the system refuses one of its parts.
bool InitMutex(MutexState* s);
bool InitEvent(EventState* s);

}  // namespace svf::plat::named
