// Event callbacks of the process: the callback records, their registration
// and removal, and the release of all of them when the library is freed or
// unloaded; the poller and dispatch threads are callback_dispatch.cpp.
//
// A record lives from the first registration for its adapter to the
// removal of its last one. While it is live it owns a private entry of the
// adapter table (opened on the same adapter, registered for events, its
// column of the store drained by nobody else), the named wake event
// "HBA_CallbackWinEvent_<process slot>_<adapter>" and a dispatch thread.
// A removed record is stopping until its dispatch thread has left the
// library; then whoever reaps it (the removal itself, a later poll or
// registration, or the release of all callbacks) closes what it owned.
//
// Callback handles are the addresses of a record's PortRef and LinkRef;
// HBARemoveCallback acts only on such an address, found by comparing it
// with the table's, and never reads memory through the value it is given.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "events/callbacks.h"
#include "svf/adapter_table.h"
#include "svf/driver_records.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/hook_points.h"
#include "svf/platform.h"
#include "svf/process_state.h"

namespace svf::callbacks {

constinit CallbackRecord CallbackTable[kRecordCount] = {};

Immortal<std::mutex> TableLock;
Immortal<std::condition_variable> TableChanged;

namespace {

// How long the release waits for one dispatch thread, and for the poller,
// to leave the library; and a removal for the thread of the record it
// stopped, once the call under way (waited for without a limit) is over.
constexpr std::uint32_t kDispatchStopWaitMs = 5000;
constexpr std::uint32_t kPollerStopWaitMs = 1000;
// How long a registration waits for another registration (or the
// release) to finish.
constexpr std::uint32_t kRegistrationWaitMs = 30000;

constexpr const char* kAdapterPortModelGate = "KV7A";
constexpr std::size_t kModelGateLength = 4;

// Under TableLock: a registration or the release holds the registration
// gate.
bool RegistrationBusy = false;

// The registration gate for one scope, taken within a time limit.
class RegistrationGate {
 public:
  explicit RegistrationGate(std::uint32_t timeoutMs) {
    TableGuard hold(TableLock.get());
    held_ =
        TableChanged.get().wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                    [] { return !RegistrationBusy; });
    if (held_) RegistrationBusy = true;
  }
  ~RegistrationGate() {
    if (!held_) return;
    {
      TableGuard hold(TableLock.get());
      RegistrationBusy = false;
    }
    TableChanged.get().notify_all();
  }
  RegistrationGate(const RegistrationGate&) = delete;
  RegistrationGate& operator=(const RegistrationGate&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// --- stopping and freeing records ---

// Stops a live record: no registration attaches to it and no poll polls it
// any more, its dispatch thread is told to end (its reaper wakes it), and
// the adapter's poller-owner entry is given back. TableLock is held.
void StopRecordLocked(CallbackRecord& record) {
  record.State = RecordState::kStopping;
  record.Stop = true;
  record.Flags = 0;
  record.PortCallback = nullptr;
  record.PortUserData = nullptr;
  record.LinkCallback = nullptr;
  record.LinkUserData = nullptr;
  record.RlirBuffer = nullptr;
  record.RlirBufferSize = 0;
  ReleaseOwnerEntry(record.AdapterIndex);
}

// Frees stopping record i once its dispatch thread has left the library,
// waking the thread and waiting up to waitMs for that: closes its thread
// handle, its wake event and its private entry (which counts its events
// user out and may switch the driver's reporting off). A record whose
// thread is the calling thread is left for a later reaper. Returns whether
// the record was freed.
bool ReapRecord(std::uint32_t i, std::uint32_t waitMs) {
  CallbackRecord& record = CallbackTable[i];
  plat::Handle thread = plat::kInvalidHandle;
  plat::Handle wake = plat::kInvalidHandle;
  {
    TableGuard hold(TableLock.get());
    if (record.State != RecordState::kStopping ||
        record.DispatchThreadId == plat::CurrentThreadId()) {
      return false;
    }
    record.State = RecordState::kReaping;
    thread = record.DispatchThread;
    wake = record.WakeEvent;
  }
  // Woken without TableLock held, so that the thread finds it free; only
  // the reaper closes the event.
  (void)plat::EventSet(wake);
  if (plat::ThreadWait(thread, waitMs) != plat::WaitResult::kAcquired) {
    {
      TableGuard hold(TableLock.get());
      record.State = RecordState::kStopping;
    }
    TableChanged.get().notify_all();
    return false;
  }
  plat::ThreadClose(thread);
  // Nobody else touches a record being reaped.
  plat::EventClose(record.WakeEvent);
  ClosePrivateEntry(record.PrivateHandle);
  {
    TableGuard hold(TableLock.get());
    const std::uint32_t generation = record.Generation;
    record = FreeRecord();
    record.Generation = generation;
  }
  TableChanged.get().notify_all();
  return true;
}

// --- registration ---

// What one registration sets on its record.
struct Registration {
  std::uint32_t kind;
  HBA_PORTEVENTCALLBACK port;
  HBA_LINKEVENTCALLBACK link;
  void* userData;
  HBA_WWN portWwn;
  void* rlirBuffer;
  HBA_UINT32 rlirBufferSize;
};

// Sets the registration's fields and returns its callback handle.
// TableLock is held.
HBA_CALLBACKHANDLE AttachLocked(CallbackRecord& record, const Registration& r) {
  if (r.kind == kPortKind) {
    record.PortCallback = r.port;
    record.PortUserData = r.userData;
    record.PortWWN = r.portWwn;
    record.Flags |= kPortFlag;
    record.PortRef = CallbackRef{&record, kPortKind};
    return &record.PortRef;
  }
  record.LinkCallback = r.link;
  record.LinkUserData = r.userData;
  record.RlirBuffer = r.rlirBuffer;
  record.RlirBufferSize = r.rlirBufferSize;
  record.Flags |= kLinkFlag;
  record.LinkRef = CallbackRef{&record, kLinkKind};
  return &record.LinkRef;
}

// Makes free record i live for adapter a with the registration: its
// private entry registered for events, the poller, its wake event and its
// dispatch thread. On failure everything obtained is given back and the
// record stays free. The registration gate is held.
std::uint32_t StartRecord(std::uint32_t i, std::uint32_t a,
                          const Registration& r,
                          HBA_CALLBACKHANDLE* callbackHandle) {
  HBA_HANDLE h = 0;
  if (OpenAdapterByIndex(a, &h, EntryUse::kPrivate) != HBA_STATUS_OK) {
    return HBA_STATUS_ERROR;
  }
  // A driver below the event gate has no column: the record then lives
  // without events.
  const std::uint32_t registered = RegisterAenForHandle(h);
  if (registered != HBA_STATUS_OK &&
      registered != HBA_STATUS_ERROR_NOT_SUPPORTED) {
    ClosePrivateEntry(h);
    return HBA_STATUS_ERROR;
  }
  if (!EnsurePoller()) {
    ClosePrivateEntry(h);
    return HBA_STATUS_ERROR;
  }
  char name[kCallbackNameRoom];
  FormWakeEventName(ProcessSlotIndex, a, name, sizeof name);
  plat::Handle wake = plat::kInvalidHandle;
  if (plat::EventCreate(name, &wake) != plat::kErrSuccess) {
    ClosePrivateEntry(h);
    return HBA_STATUS_ERROR;
  }

  CallbackRecord& record = CallbackTable[i];
  TableGuard hold(TableLock.get());
  const std::uint32_t generation = record.Generation + 1;
  record = FreeRecord();
  record.Generation = generation;
  record.State = RecordState::kLive;
  record.PrivateHandle = h;
  record.AdapterIndex = a;
  record.WakeEvent = wake;
  const HBA_CALLBACKHANDLE handle = AttachLocked(record, r);
  // The thread waits for TableLock before it looks at its record.
  plat::Handle thread = plat::kInvalidHandle;
  if (plat::ThreadStart(DispatchThreadMain, DispatchArgument(i, generation),
                        &thread) != plat::kErrSuccess) {
    record = FreeRecord();
    record.Generation = generation;
    hold.unlock();
    plat::EventClose(wake);
    ClosePrivateEntry(h);
    return HBA_STATUS_ERROR;
  }
  record.DispatchThread = thread;
  *callbackHandle = handle;
  return HBA_STATUS_OK;
}

std::uint32_t Register(HBA_HANDLE handle, const Registration& r,
                       HBA_CALLBACKHANDLE* callbackHandle) {
  const std::uint32_t a = AdapterTable[handle].AdapterIndex;
  if (!EventStoreMapped() || a >= kAenAdapterCount) return HBA_STATUS_ERROR;
  const RegistrationGate gate(kRegistrationWaitMs);
  if (!gate.held()) return HBA_STATUS_ERROR;
  // Records whose removal left their thread running may be free by now.
  ReapStoppedRecords(0);
  std::uint32_t freeIndex = kRecordCount;
  {
    TableGuard hold(TableLock.get());
    for (std::uint32_t i = 0; i < kRecordCount; ++i) {
      CallbackRecord& record = CallbackTable[i];
      if (record.State == RecordState::kLive && record.AdapterIndex == a) {
        // A second registration of a kind replaces the first.
        *callbackHandle = AttachLocked(record, r);
        return HBA_STATUS_OK;
      }
      if (record.State == RecordState::kFree && freeIndex == kRecordCount) {
        freeIndex = i;
      }
    }
  }
  if (freeIndex == kRecordCount) return HBA_STATUS_ERROR;
  return StartRecord(freeIndex, a, r, callbackHandle);
}

// The record and kind whose callback handle h is, or false: h is compared
// with the address of every record's PortRef and LinkRef and nothing is
// read through it.
bool FindCallbackHandle(HBA_CALLBACKHANDLE h, std::uint32_t* index,
                        std::uint32_t* kind) {
  for (std::uint32_t i = 0; i < kRecordCount; ++i) {
    if (h == static_cast<void*>(&CallbackTable[i].PortRef)) {
      *index = i;
      *kind = kPortKind;
      return true;
    }
    if (h == static_cast<void*>(&CallbackTable[i].LinkRef)) {
      *index = i;
      *kind = kLinkKind;
      return true;
    }
  }
  return false;
}

}  // namespace

// --- names ---

void FormWakeEventName(std::uint32_t slot, std::uint32_t a, char* out,
                       std::size_t room) {
  std::snprintf(out, room, kWakeEventFormat, static_cast<int>(slot),
                static_cast<int>(a));
}

void ReapStoppedRecords(std::uint32_t waitMs) {
  for (std::uint32_t i = 0; i < kRecordCount; ++i) (void)ReapRecord(i, waitMs);
}

}  // namespace svf::callbacks

namespace svf {

using namespace callbacks;

bool ReleaseAllCallbacks(bool processEnding) {
  if (processEnding) {
    // The other threads are gone, perhaps holding the process's own locks:
    // only the shared table, which needs none, is put right.
    ReleaseEveryOwnerEntry();
    return true;
  }
  HookPoint(kHookDetachThreadWaits);
  // A registration that does not end in time (the host unloads the library
  // while it registers) does not keep the threads running; its thread is
  // still inside the library, though.
  const RegistrationGate gate(kDispatchStopWaitMs);
  bool left = gate.held();
  // The poller first, so that no poll of it reaps (or polls) a record
  // while the records are stopped and reaped below.
  if (PollerThreadHandle != plat::kInvalidHandle) {
    PollerGeneration.fetch_add(1);
    // A poller that has not left in time goes on without its handle, and
    // ends when it comes back.
    if (plat::ThreadWait(PollerThreadHandle, kPollerStopWaitMs) !=
        plat::WaitResult::kAcquired) {
      left = false;
    }
    plat::ThreadClose(PollerThreadHandle);
    PollerThreadHandle = plat::kInvalidHandle;
    TableGuard hold(TableLock.get());
    PollerReady = false;
  }
  {
    TableGuard hold(TableLock.get());
    for (CallbackRecord& record : CallbackTable) {
      if (record.State == RecordState::kLive) StopRecordLocked(record);
    }
  }
  ReapStoppedRecords(kDispatchStopWaitMs);
  {
    // A record that another thread (a removal) is reaping is waited for
    // too, within the same time. A record still stopping then has a
    // dispatch thread that has not left the library (a callback that runs
    // on, or the calling thread's own).
    TableGuard hold(TableLock.get());
    (void)TableChanged.get().wait_for(
        hold, std::chrono::milliseconds(kDispatchStopWaitMs), [] {
          for (const CallbackRecord& record : CallbackTable) {
            if (record.State == RecordState::kReaping) return false;
          }
          return true;
        });
    for (const CallbackRecord& record : CallbackTable) {
      if (record.State != RecordState::kFree) left = false;
    }
  }
  ReleaseEveryOwnerEntry();
  return left;
}

}  // namespace svf

using namespace svf;

HBA_STATUS HBARegisterForAdapterPortEvents(HBA_PORTEVENTCALLBACK callback,
                                           void* userData, HBA_HANDLE handle,
                                           HBA_WWN PortWWN,
                                           HBA_CALLBACKHANDLE* callbackHandle) {
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  const AdapterSlot& slot = AdapterTable[handle];
  if (std::strncmp(slot.ModelName, kAdapterPortModelGate, kModelGateLength) ==
          0 ||
      slot.DriverVersion < kAenDriverVersionGate) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  if (callback == nullptr || callbackHandle == nullptr) {
    return HBA_STATUS_ERROR_ARG;
  }
  Registration r{kPortKind, callback, nullptr, userData, PortWWN, nullptr, 0};
  return Register(handle, r, callbackHandle);
}

HBA_STATUS HBARegisterForLinkEvents(HBA_LINKEVENTCALLBACK callback,
                                    void* userData, void* pRLIRBuffer,
                                    HBA_UINT32 RLIRBufferSize,
                                    HBA_HANDLE handle,
                                    HBA_CALLBACKHANDLE* callbackHandle) {
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (callback == nullptr || callbackHandle == nullptr) {
    return HBA_STATUS_ERROR_ARG;
  }
  Registration r{kLinkKind, nullptr,     callback,      userData,
                 HBA_WWN{}, pRLIRBuffer, RLIRBufferSize};
  return Register(handle, r, callbackHandle);
}

// The removal waits without a time limit for a call of the callback it
// removes that runs on another thread: the one wait of the library without
// one. Its promise is that the callback is not running and will not run
// once it returns, so that the caller may free what the callback uses, as
// an operating system's own unregister-and-wait calls promise; a bound
// would break it for a callback that takes longer. Deliver marks every
// call under TableLock and calls nothing for a registration that is gone,
// so the wait ends as soon as the call under way returns. A removal from
// inside a callback of the same record (on its dispatch thread) waits for
// nothing: that call is the caller itself. The release of all callbacks at
// unload keeps its bounds (it runs under the loader lock on Windows).
HBA_STATUS HBARemoveCallback(HBA_CALLBACKHANDLE callbackHandle) {
  std::uint32_t index = 0;
  std::uint32_t kind = 0;
  if (!FindCallbackHandle(callbackHandle, &index, &kind)) {
    return HBA_STATUS_OK;
  }
  CallbackRecord& record = CallbackTable[index];
  const std::uint32_t flag = kind == kPortKind ? kPortFlag : kLinkFlag;
  const std::uint32_t self = plat::CurrentThreadId();
  {
    TableGuard hold(TableLock.get());
    if (record.State != RecordState::kLive || (record.Flags & flag) == 0) {
      return HBA_STATUS_OK;
    }
    const bool onDispatchThread = record.DispatchThreadId == self;
    const std::uint32_t generation = record.Generation;
    if (record.Flags != flag) {
      // The other registration stays, and so do the record and its thread.
      if (kind == kPortKind) {
        record.PortCallback = nullptr;
        record.PortUserData = nullptr;
      } else {
        record.LinkCallback = nullptr;
        record.LinkUserData = nullptr;
        record.RlirBuffer = nullptr;
        record.RlirBufferSize = 0;
      }
      record.Flags &= ~flag;
      // A call of this kind already under way is waited for.
      if (!onDispatchThread) {
        TableChanged.get().wait(hold, [&] {
          return record.Delivering != kind || record.Generation != generation;
        });
      }
      return HBA_STATUS_OK;
    }
    StopRecordLocked(record);
    // From inside one of the record's callbacks the thread stops once the
    // callback returns; a later reaper frees the record.
    if (onDispatchThread) return HBA_STATUS_OK;
    // A stopped record starts no new call; the one under way is waited
    // for.
    TableChanged.get().wait(hold, [&] {
      return record.Delivering == 0 || record.Generation != generation;
    });
  }
  // The thread leaves at once now. When another reaper has the record at
  // this moment (a registration or a poll reaps without waiting), or the
  // thread is slow to leave, a later reaper frees the record.
  (void)ReapRecord(index, kDispatchStopWaitMs);
  return HBA_STATUS_OK;
}
