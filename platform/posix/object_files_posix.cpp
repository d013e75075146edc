// The files of the POSIX back-end's named objects, and this process's
// records of them: an object file made afresh or adopted as its holders left
// it, kept after its last close, and swept at the process's end.
//
// Lifetime, as on Windows: an object lives while any process holds it and
// starts afresh when it is next created after every holder closed it or
// died. Every holding process keeps a shared flock on the object's file,
// which the system drops when the process ends, however it ends. Creating
// and opening run under an exclusive flock on the namespace directory; the
// creator then tries an exclusive, non-blocking flock on the object's file.
// Getting it means that nobody holds the object: the creator initialises it
// (zero-filled, then the object's state) and reports that it did not exist.
// Then it downgrades to a shared lock. Closing only drops the hold: the file
// stays for the next creator, so that opening and closing an adapter creates
// and removes nothing. A process that ends normally removes the files of the
// namespaces it used that nobody holds any more (and the namespace directory
// once it is empty); so does the host when it stops.
//
// Within a process, every handle and view of one object shares one record
// (one open file and one lock); the record goes when its last handle and
// view are closed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "errors_posix.h"
#include "named_objects_posix.h"
#include "posix/object_store.h"
#include "svf/platform.h"

namespace svf::plat::named {

constinit std::mutex gTableLock;

namespace {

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

// The objects this process holds, the newest first.
constinit Object* gObjects = nullptr;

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

bool OwnedInThisProcess(Object* o) {
  if (o->kind != Kind::kMutex) return false;
  std::atomic_ref<std::uint32_t> owner(
      Payload<MutexState>(o->memory)->ownerProcess);
  return owner.load(std::memory_order_relaxed) == CurrentProcessId();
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

}  // namespace

std::uint32_t MapWhole(int fd, std::size_t size, std::uint8_t** memory) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return FromErrno(errno);
  *memory = static_cast<std::uint8_t*>(p);
  return kErrSuccess;
}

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

}  // namespace svf::plat::named
