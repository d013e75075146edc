// What the two files of the event callbacks share: callbacks.cpp keeps the
// callback records, their registration and removal and the release of all
// of them; callback_dispatch.cpp has the poller thread that reads the
// drivers' events on behalf of every process and the dispatch threads that
// call the callbacks.
//
// Locks, in the order they are taken:
// - The registration gate: one registration, or the release of all
//   callbacks, at a time (they open and close records in slow steps).
//   Taken with a time limit; not held while waiting for anything else than
//   its own steps. Removals do not take it.
// - TableLock: every field of every record and the poller's start-up
//   state. Held for short steps only, never while a callback runs; the
//   poller holds it across the poll of one record, so that no record is
//   stopped (and its private entry closed) under a poll. TableChanged
//   tells waiters that a callback returned or the poller started.
// - An adapter's AEN mutex: tried without waiting under TableLock, waited
//   for (with a time limit) only without it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "hba_std.h"
#include "svf/platform.h"

namespace svf::callbacks {

// Bits of CallbackRecord::Flags and the kinds of CallbackRef.
constexpr std::uint32_t kPortKind = 1;
constexpr std::uint32_t kLinkKind = 2;
constexpr std::uint32_t kPortFlag = 1u << 0;
constexpr std::uint32_t kLinkFlag = 1u << 1;

constexpr std::uint32_t kRecordCount = 65;

enum class RecordState : std::uint8_t {
  kFree,
  kLive,      // registrations attach to it; the poller polls it
  kStopping,  // removed; its dispatch thread may still be running
  kReaping,   // one reaper waits for its dispatch thread and then frees it
};

struct CallbackRecord;
struct CallbackRef {
  CallbackRecord* Record;
  std::uint32_t Kind;
};

// Every field is read and written under TableLock.
struct CallbackRecord {
  RecordState State;
  std::uint32_t Generation;  // raised each time the record becomes live
  // The record's private entry of the adapter table (its Adapter), and
  // that entry's adapter index.
  HBA_HANDLE PrivateHandle;
  std::uint32_t AdapterIndex;
  plat::Handle WakeEvent;
  plat::Handle DispatchThread;
  std::uint32_t DispatchThreadId;  // 0 until the thread runs
  bool Stop;
  HBA_PORTEVENTCALLBACK PortCallback;
  void* PortUserData;
  HBA_WWN PortWWN;
  CallbackRef PortRef;
  HBA_LINKEVENTCALLBACK LinkCallback;
  void* LinkUserData;
  void* RlirBuffer;
  HBA_UINT32 RlirBufferSize;
  CallbackRef LinkRef;
  std::uint32_t Flags;
  // The kind of the callback that the dispatch thread is running, or 0.
  std::uint32_t Delivering;
};

constexpr CallbackRecord FreeRecord() {
  return CallbackRecord{RecordState::kFree,
                        0,
                        0,
                        0,
                        plat::kInvalidHandle,
                        plat::kInvalidHandle,
                        0,
                        false,
                        nullptr,
                        nullptr,
                        HBA_WWN{},
                        CallbackRef{nullptr, 0},
                        nullptr,
                        nullptr,
                        nullptr,
                        0,
                        CallbackRef{nullptr, 0},
                        0,
                        0};
}

extern CallbackRecord CallbackTable[kRecordCount];

// Synchronisation objects that are never destroyed: the library's own
// unload (on POSIX at the process's exit, after the C++ objects of the
// library have been destroyed) still uses them.
template <class T>
class Immortal {
 public:
  Immortal() { new (storage_) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

extern Immortal<std::mutex> TableLock;
extern Immortal<std::condition_variable> TableChanged;

using TableGuard = std::unique_lock<std::mutex>;

// The poller's state (callback_dispatch.cpp). Under the registration gate.
extern plat::Handle PollerThreadHandle;
// The poller that runs is the one started with this number; a stop raises
// it. A poller whose stop could not be waited for (it hangs in a poll) ends
// when it comes back, even when a later registration has started another.
extern std::atomic<std::uint32_t> PollerGeneration;
// Under TableLock: the poller runs (and owns its alive mutex).
extern bool PollerReady;

// --- the records (callbacks.cpp) ---

// The name of the wake event of adapter a's record in process slot slot.
void FormWakeEventName(std::uint32_t slot, std::uint32_t a, char* out,
                       std::size_t room);

// Frees every stopping record whose dispatch thread has left the library,
// waiting up to waitMs for each (ReapRecord).
void ReapStoppedRecords(std::uint32_t waitMs);

// --- the poller and dispatch (callback_dispatch.cpp) ---

// Gives the poller-owner entry of adapter a back when this process holds
// it; the second, every entry that this process holds.
void ReleaseOwnerEntry(std::uint32_t a);
void ReleaseEveryOwnerEntry();

// Starts the poller when it is not running and waits (a little) until it
// owns its alive mutex. The registration gate is held.
bool EnsurePoller();

// The argument of a dispatch thread: its record and the record's
// generation when it started.
void* DispatchArgument(std::uint32_t index, std::uint32_t generation);
std::uint32_t DispatchThreadMain(void* argument);

}  // namespace svf::callbacks
