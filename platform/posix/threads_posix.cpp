// Threads, sleeps and the clock of the POSIX back-end.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "svf/platform.h"

namespace svf::plat {

namespace {

constexpr std::uint32_t kThreadMagic = 0x54465653u;  // "SVFT"

// Shared by the thread and its handle; whichever lets go last gives it
// back to the spare records (or frees it when there are enough of them),
// so that starting a thread allocates nothing in the common case.
struct ThreadRecord {
  std::uint32_t magic = kThreadMagic;
  ThreadRoutine routine = nullptr;
  void* argument = nullptr;
  pthread_t thread{};
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;  // guarded by lock
  std::atomic<int> refs{2};
};

constexpr std::size_t kMaxSpareRecords = 16;
constinit std::mutex gSpareLock;
constinit ThreadRecord* gSpare[kMaxSpareRecords] = {};
constinit std::size_t gSpareCount = 0;

// A record for a new thread, not done, held by the thread and its handle.
ThreadRecord* TakeRecord() {
  ThreadRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> hold(gSpareLock);
    if (gSpareCount > 0) record = gSpare[--gSpareCount];
  }
  if (record == nullptr) return new (std::nothrow) ThreadRecord;
  record->magic = kThreadMagic;
  record->done = false;  // nobody else sees the record now
  record->refs.store(2, std::memory_order_relaxed);
  return record;
}

void Unref(ThreadRecord* record) {
  if (record->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  record->magic = 0;
  {
    std::lock_guard<std::mutex> hold(gSpareLock);
    if (gSpareCount < kMaxSpareRecords) {
      gSpare[gSpareCount++] = record;
      return;
    }
  }
  delete record;
}

ThreadRecord* FromHandle(Handle h) {
  if (h == kInvalidHandle || h == 0) return nullptr;
  auto* record = reinterpret_cast<ThreadRecord*>(h);
  return record->magic == kThreadMagic ? record : nullptr;
}

void* ThreadMain(void* p) {
  auto* record = static_cast<ThreadRecord*>(p);
  (void)record->routine(record->argument);
  {
    std::lock_guard<std::mutex> hold(record->lock);
    record->done = true;
  }
  record->ended.notify_all();
  Unref(record);
  return nullptr;
}

}  // namespace

std::uint32_t ThreadStart(ThreadRoutine routine, void* argument,
                          Handle* thread) {
  if (thread == nullptr) return kErrInvalidParameter;
  *thread = kInvalidHandle;
  if (routine == nullptr) return kErrInvalidParameter;
  ThreadRecord* record = TakeRecord();
  if (record == nullptr) return kErrNotEnoughMemory;
  record->routine = routine;
  record->argument = argument;
  const int rc = pthread_create(&record->thread, nullptr, ThreadMain, record);
  if (rc != 0) {
    record->refs.store(1, std::memory_order_relaxed);
    Unref(record);
    return rc == EAGAIN ? kErrNotEnoughMemory : kErrGenFailure;
  }
  *thread = reinterpret_cast<Handle>(record);
  return kErrSuccess;
}

WaitResult ThreadWait(Handle thread, std::uint32_t timeoutMs) {
  ThreadRecord* record = FromHandle(thread);
  if (record == nullptr) return WaitResult::kFailed;
  std::unique_lock<std::mutex> hold(record->lock);
  if (timeoutMs == kInfinite) {
    record->ended.wait(hold, [record] { return record->done; });
  } else {
    record->ended.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [record] { return record->done; });
  }
  return record->done ? WaitResult::kAcquired : WaitResult::kTimedOut;
}

void ThreadClose(Handle thread) {
  ThreadRecord* record = FromHandle(thread);
  if (record == nullptr) return;
  bool done;
  {
    std::lock_guard<std::mutex> hold(record->lock);
    done = record->done;
  }
  // An ended thread is reaped here; a running one, as on Windows, goes on
  // without its handle and is reaped by the system when it ends.
  if (done) {
    pthread_join(record->thread, nullptr);
  } else {
    pthread_detach(record->thread);
  }
  Unref(record);
}

void SleepMs(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();  // Sleep(0): give up the rest of the time slice
    return;
  }
  timespec rest{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

std::uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace svf::plat
