// Event callbacks of the process: the callback records, their registration
// and removal, the poller thread that reads the drivers' events on behalf
// of every process, the dispatch threads that call the callbacks, and the
// release of all of it when the library is freed or unloaded.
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
//
// Callback handles are the addresses of a record's PortRef and LinkRef;
// HBARemoveCallback acts only on such an address, found by comparing it
// with the table's, and never reads memory through the value it is given.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "hbaapi/entry_points.h"
#include "svf/adapter_table.h"
#include "svf/driver_records.h"
#include "svf/events.h"
#include "svf/hook_points.h"
#include "svf/platform.h"
#include "svf/process_state.h"

namespace svf {

namespace {

// Bits of CallbackRecord::Flags and the kinds of CallbackRef.
constexpr std::uint32_t kPortKind = 1;
constexpr std::uint32_t kLinkKind = 2;
constexpr std::uint32_t kPortFlag = 1u << 0;
constexpr std::uint32_t kLinkFlag = 1u << 1;

constexpr std::uint32_t kRecordCount = 65;
// How long the release waits for one dispatch thread, and for the poller,
// to leave the library; and a removal for the thread of the record it
// stopped, once the call under way (waited for without a limit) is over.
constexpr std::uint32_t kDispatchStopWaitMs = 5000;
constexpr std::uint32_t kPollerStopWaitMs = 1000;
// How long a registration waits for the poller it started to be running,
// and for another registration (or the release) to finish.
constexpr std::uint32_t kPollerStartWaitMs = 1000;
constexpr std::uint32_t kRegistrationWaitMs = 30000;
// A dispatch thread looks at its stop request at least this often, and
// waits at most this long for its adapter's AEN mutex to drain its column
// (a drain that does not get it is tried again at the next look).
constexpr std::uint32_t kDispatchLookMs = 1000;
constexpr std::uint32_t kDrainMutexWaitMs = 1000;

// The link callback's report and its size.
constexpr HBA_UINT32 kReportSize = 128;
static_assert(kReportSize == kElsPayloadSize);
constexpr const char* kAdapterPortModelGate = "KV7A";
constexpr std::size_t kModelGateLength = 4;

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

constinit CallbackRecord CallbackTable[kRecordCount] = {};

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

Immortal<std::mutex> TableLock;
Immortal<std::condition_variable> TableChanged;

// Under the registration gate.
plat::Handle PollerThreadHandle = plat::kInvalidHandle;
// The poller that runs is the one started with this number; a stop raises
// it. A poller whose stop could not be waited for (it hangs in a poll) ends
// when it comes back, even when a later registration has started another.
std::atomic<std::uint32_t> PollerGeneration{0};
// Under TableLock: the poller runs (and owns its alive mutex); a
// registration or the release holds the registration gate.
bool PollerReady = false;
bool RegistrationBusy = false;

using TableGuard = std::unique_lock<std::mutex>;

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

// --- the poller-owner table ---

std::atomic_ref<std::uint64_t> OwnerEntry(std::uint64_t* entry) {
  return std::atomic_ref<std::uint64_t>(*entry);
}

// Gives the entry of adapter a back when this process holds it.
void ReleaseOwnerEntry(std::uint32_t a) {
  std::uint64_t* entry = nullptr;
  if (!PollerOwnerEntry(a, &entry)) return;
  std::uint64_t seen = OwnerEntry(entry).load();
  if (PollerOwnerSlot(seen) != ProcessSlotIndex) return;
  (void)OwnerEntry(entry).compare_exchange_strong(seen, 0);
}

void ReleaseEveryOwnerEntry() {
  if (ProcessSlotIndex >= kProcessSlotCount) return;
  for (std::uint32_t a = 0; a < kPollerOwnerEntries; ++a) ReleaseOwnerEntry(a);
}

void FormPollerAliveName(std::uint32_t slot, char* out, std::size_t room) {
  std::snprintf(out, room, kPollerAliveFormat, static_cast<int>(slot));
}

// Whether the poller of process slot p runs: it owns its alive mutex for
// as long as it runs, so a mutex that can be taken at once (free, or
// abandoned by a poller that died) tells that none does. When that cannot
// be found out, the poller counts as running.
bool PollerRunning(std::uint32_t p) {
  char name[kCallbackNameRoom];
  FormPollerAliveName(p, name, sizeof name);
  plat::Handle alive = plat::kInvalidHandle;
  if (plat::MutexCreate(name, &alive) != plat::kErrSuccess) return true;
  const plat::WaitResult r = plat::MutexWait(alive, 0);
  const bool taken =
      r == plat::WaitResult::kAcquired || r == plat::WaitResult::kAbandoned;
  if (taken) (void)plat::MutexRelease(alive);
  plat::MutexClose(alive);
  return !taken;
}

// Whether an owner's stamp tells of a poll within the last two periods, as
// this process's clock reads now.
bool StampFresh(std::uint64_t stamp, std::uint64_t now) {
  if (stamp == 0) return false;  // never stamped
  if (stamp > now) return stamp - now <= kPollerStampAheadMs;
  return now - stamp <= kPollerOwnerStaleMs;
}

// Whether this process polls adapter a now. It stamps the entry when it
// holds it already, and claims it when it is free, names no process slot,
// names a slot that is not in use (its process left or died without giving
// it back), or an owner whose stamp is stale or whose poller is not
// running: an entry that says "in use" is trusted only while its owner
// keeps polling. A claim or a stamp is a compare-and-exchange on the value
// read, so two pollers never both win it, and an owner that finds its
// entry taken over skips the adapter. The entry is read once and only the
// copy is checked.
bool ClaimAdapter(std::uint32_t a) {
  std::uint64_t* entry = nullptr;
  // Without the table every process polls its own adapters.
  if (!PollerOwnerEntry(a, &entry)) return true;
  const std::uint64_t now = plat::MonotonicMs();
  std::uint64_t seen = OwnerEntry(entry).load();
  const std::uint16_t owner = PollerOwnerSlot(seen);
  if (owner != ProcessSlotIndex && owner < kProcessSlotCount &&
      ProcessSlotInUse(owner) != 0 && StampFresh(PollerOwnerStamp(seen), now) &&
      PollerRunning(owner)) {
    return false;
  }
  // A clock that reads 0 still stamps: 0 means never stamped.
  const std::uint64_t claim =
      PollerOwnerWord(ProcessSlotIndex, now != 0 ? now : 1);
  return OwnerEntry(entry).compare_exchange_strong(seen, claim);
}

// --- names ---

void FormWakeEventName(std::uint32_t slot, std::uint32_t a, char* out,
                       std::size_t room) {
  std::snprintf(out, room, kWakeEventFormat, static_cast<int>(slot),
                static_cast<int>(a));
}

// --- the poll ---

// Wakes the dispatch threads of every process that has a column
// registered for adapter a (each process once).
void SignalProcesses(std::uint32_t a) {
  for (std::uint32_t p = 0; p < kProcessSlotCount; ++p) {
    if (ProcessSlotInUse(p) == 0) continue;
    bool registered = false;
    for (std::uint32_t c = 0; c < kEventColumnCount && !registered; ++c) {
      const ColumnWords words = EventColumn(p, c).Words();
      registered = words.Registered() && words.adapter == a;
    }
    if (!registered) continue;
    char name[kCallbackNameRoom];
    FormWakeEventName(p, a, name, sizeof name);
    plat::Handle wake = plat::kInvalidHandle;
    // A signal that cannot be given is lost; the events wait in the
    // columns for the next one.
    if (plat::EventCreate(name, &wake) != plat::kErrSuccess) continue;
    (void)plat::EventSet(wake);
    plat::EventClose(wake);
  }
}

// Polls the adapter of one live record. TableLock is held.
void PollRecord(const CallbackRecord& record) {
  const std::uint32_t a = record.AdapterIndex;
  const HBA_HANDLE h = record.PrivateHandle;
  if (!ClaimAdapter(a)) return;
  // Never behind a reader of the same adapter: skipped until the next poll.
  const AdapterEventLock lock(AdapterTable[h], AenMutexTable[h], 0);
  if (!lock.owned()) return;
  EventCopy work[kEventWorkCount];
  std::uint32_t status = HBA_STATUS_OK;
  std::uint32_t n = FetchAndDistributeAen(AdapterTable[h], work,
                                          kEventWorkCount, true, &status);
  // The device went with the host (a restarted adapter host): the record
  // takes one of the host that answers now and has it report events again,
  // so that this adapter's callbacks, in every process this poll serves,
  // do not fall silent.
  if (status == HBA_STATUS_ERROR_UNAVAILABLE &&
      ReopenPrivateEntryDevice(h) == HBA_STATUS_OK) {
    RenewAenReporting(h);
    n = FetchAndDistributeAen(AdapterTable[h], work, kEventWorkCount, true);
  }
  if (n != 0) SignalProcesses(a);
}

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

void ReapStoppedRecords(std::uint32_t waitMs) {
  for (std::uint32_t i = 0; i < kRecordCount; ++i) (void)ReapRecord(i, waitMs);
}

// --- the dispatch thread ---

HBA_UINT32 PortEventType(std::uint32_t code) {
  switch (code) {
    case drv::DrvEventLinkUp:
      return HBA_EVENT_PORT_ONLINE;
    case drv::DrvEventLinkDown:
      return HBA_EVENT_PORT_OFFLINE;
    case drv::DrvEventRscn:
      return HBA_EVENT_PORT_FABRIC;
    default:  // LIP, LIP reset, proprietary, link incident, unknown codes
      return HBA_EVENT_PORT_UNKNOWN;
  }
}

bool Stopped(const CallbackRecord& record, std::uint32_t generation) {
  return record.Generation != generation || record.Stop;
}

// Marks the end of a callback of the record and wakes a removal waiting
// for it.
void EndDelivery(CallbackRecord& record) {
  {
    TableGuard hold(TableLock.get());
    record.Delivering = 0;
  }
  TableChanged.get().notify_all();
}

// Calls the callbacks of one drained event. The callback and its user data
// are read, and the delivery marked, in one step under TableLock, so that
// a removal either comes first (and the callback is not called) or waits
// for the callback to return. Returns false once the record is stopped.
bool Deliver(CallbackRecord& record, std::uint32_t generation,
             const EventCopy& event, std::uint8_t* report) {
  const std::uint32_t code = drv::GetU32(event.Record + drv::aen_record::kCode);
  HBA_PORTEVENTCALLBACK port = nullptr;
  void* portData = nullptr;
  HBA_WWN portWwn{};
  {
    TableGuard hold(TableLock.get());
    if (Stopped(record, generation)) return false;
    if ((record.Flags & kPortFlag) != 0) {
      port = record.PortCallback;
      portData = record.PortUserData;
      portWwn = record.PortWWN;
      record.Delivering = kPortKind;
    }
  }
  if (port != nullptr) {
    const HBA_UINT32 fabricPortId =
        code == drv::DrvEventRscn
            ? drv::GetU32(event.Record + drv::aen_record::kParameter)
            : 0;
    port(portData, portWwn, PortEventType(code), fabricPortId);
    EndDelivery(record);
  }
  if (code != drv::DrvEventRlir) return true;

  HBA_LINKEVENTCALLBACK link = nullptr;
  void* linkData = nullptr;
  {
    TableGuard hold(TableLock.get());
    if (Stopped(record, generation)) return false;
    if ((record.Flags & kLinkFlag) != 0) {
      link = record.LinkCallback;
      linkData = record.LinkUserData;
      record.Delivering = kLinkKind;
    }
  }
  if (link != nullptr) {
    // The thread's own copy of the report: the buffer given at
    // registration is never written.
    std::memcpy(report, event.Payload, kReportSize);
    HBA_WWN adapterWwn{};
    link(linkData, adapterWwn, HBA_EVENT_LINK_INCIDENT, report, kReportSize);
    EndDelivery(record);
  }
  return true;
}

// The argument of a dispatch thread: its record and the record's
// generation when it started.
void* DispatchArgument(std::uint32_t index, std::uint32_t generation) {
  return reinterpret_cast<void*>(
      (static_cast<std::uintptr_t>(generation) << 8) | index);
}

std::uint32_t DispatchThreadMain(void* argument) {
  const auto packed = reinterpret_cast<std::uintptr_t>(argument);
  const auto index = static_cast<std::uint32_t>(packed & 0xFF);
  const auto generation = static_cast<std::uint32_t>(packed >> 8);
  if (index >= kRecordCount) return 0;
  CallbackRecord& record = CallbackTable[index];
  plat::Handle wake = plat::kInvalidHandle;
  HBA_HANDLE h = 0;
  {
    TableGuard hold(TableLock.get());
    if (Stopped(record, generation)) return 0;
    record.DispatchThreadId = plat::CurrentThreadId();
    wake = record.WakeEvent;
    h = record.PrivateHandle;
  }
  // On the thread's own stack: no memory is obtained on this path.
  EventCopy work[kEventWorkCount];
  std::uint8_t report[kReportSize];
  bool drainOwed = false;
  for (;;) {
    const plat::WaitResult woken = plat::EventWait(wake, kDispatchLookMs);
    {
      TableGuard hold(TableLock.get());
      if (Stopped(record, generation)) return 0;
    }
    if (woken == plat::WaitResult::kAcquired) drainOwed = true;
    if (!drainOwed) continue;
    std::uint32_t m = 0;
    {
      // The column is written by other processes' readers under the
      // adapter's AEN mutex; the drain takes it too, so that no entry is
      // read while it is overwritten.
      const AdapterEventLock lock(AdapterTable[h], AenMutexTable[h],
                                  kDrainMutexWaitMs);
      if (!lock.owned()) continue;
      drainOwed = false;
      m = ReadEventColumn(AdapterTable[h], work, kEventWorkCount);
    }
    for (std::uint32_t e = 0; e < m; ++e) {
      if (!Deliver(record, generation, work[e], report)) return 0;
    }
    HookPoint(kHookDispatchDrained);
  }
}

// --- the poller thread ---

std::uint32_t PollerThreadMain(void* argument) {
  const auto generation =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument));
  const auto stopped = [generation] {
    return PollerGeneration.load() != generation;
  };
  // Owned for as long as this thread runs; see PollerRunning.
  char name[kCallbackNameRoom];
  FormPollerAliveName(ProcessSlotIndex, name, sizeof name);
  plat::Handle alive = plat::kInvalidHandle;
  bool owned = false;
  if (plat::MutexCreate(name, &alive) == plat::kErrSuccess) {
    const plat::WaitResult r = plat::MutexWait(alive, 0);
    owned =
        r == plat::WaitResult::kAcquired || r == plat::WaitResult::kAbandoned;
  }
  // Entries that an earlier holder of this process slot left behind.
  ReleaseEveryOwnerEntry();
  {
    TableGuard hold(TableLock.get());
    PollerReady = true;
  }
  TableChanged.get().notify_all();

  while (!stopped()) {
    bool stop = false;
    for (std::uint32_t k = 0; k < kPollSleeps && !stop; ++k) {
      plat::SleepMs(kPollSleepMs);
      stop = stopped();
    }
    if (!stop) PollCallbackAdapters();
  }

  // The entries this process holds are given back by whoever stopped this
  // poller (a later poller of this process may hold them by now).
  if (owned) (void)plat::MutexRelease(alive);
  plat::MutexClose(alive);
  return 0;
}

// Starts the poller when it is not running and waits (a little) until it
// owns its alive mutex. The registration gate is held.
bool EnsurePoller() {
  if (PollerThreadHandle != plat::kInvalidHandle) return true;
  void* const generation =
      reinterpret_cast<void*>(std::uintptr_t{PollerGeneration.load()});
  plat::Handle thread = plat::kInvalidHandle;
  if (plat::ThreadStart(PollerThreadMain, generation, &thread) !=
      plat::kErrSuccess) {
    return false;
  }
  PollerThreadHandle = thread;
  TableGuard hold(TableLock.get());
  (void)TableChanged.get().wait_for(
      hold, std::chrono::milliseconds(kPollerStartWaitMs),
      [] { return PollerReady; });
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

bool PollerOwnerEntry(std::uint32_t adapterIndex, std::uint64_t** entry) {
  if (adapterIndex >= kPollerOwnerEntries || PollerOwnerMap == nullptr) {
    return false;
  }
  *entry = MappingWord64(PollerOwnerMap, PollerOwnerEntryOffset(adapterIndex));
  return true;
}

void PollCallbackAdapters() {
  ReapStoppedRecords(0);
  for (std::uint32_t i = 0; i < kRecordCount; ++i) {
    TableGuard hold(TableLock.get());
    const CallbackRecord& record = CallbackTable[i];
    if (record.State == RecordState::kLive) PollRecord(record);
  }
}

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
