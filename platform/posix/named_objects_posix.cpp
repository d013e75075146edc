// Named mutexes, auto-reset events and shared mappings of the POSIX
// back-end: the operations over the objects of object_files_posix.cpp, and
// their handles and views.
//
// Mutexes are robust, process-shared, recursive pthread mutexes in the
// object's memory: a holder that died makes the next wait report kAbandoned.
// Events are a robust mutex, a process-shared condition variable on the
// monotonic clock and a flag: a set that finds no waiter stays until a wait
// takes it; two sets before any waiter has taken the first leave one signal.
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>

#include "named_objects_posix.h"
#include "svf/platform.h"

namespace svf::plat {

namespace named {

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

}  // namespace named

using named::AcquireLocked;
using named::EventState;
using named::FileName;
using named::gTableLock;
using named::Kind;
using named::kPayloadOffset;
using named::MapWhole;
using named::MutexState;
using named::Object;
using named::ObjectFileName;
using named::Payload;
using named::ReleaseLocked;

namespace {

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

// Every view this process has mapped, the newest first.
constinit View* gViews = nullptr;

// Handle records given back by closes, taken again by creates, so that a
// create allocates nothing in the common case; at most kMaxSpareRecords.
constexpr std::size_t kMaxSpareRecords = 64;
constinit HandleRecord* gSpareRecords[kMaxSpareRecords] = {};
constinit std::size_t gSpareCount = 0;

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
