// The threads of the event callbacks: the poller thread that reads the
// drivers' events on behalf of every process, with the poller-owner table
// that tells which process polls an adapter, and the dispatch threads that
// drain their records' columns and call the callbacks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "events/callbacks.h"
#include "svf/adapter_table.h"
#include "svf/driver_records.h"
#include "svf/events.h"
#include "svf/hook_points.h"
#include "svf/platform.h"
#include "svf/process_state.h"

namespace svf::callbacks {

plat::Handle PollerThreadHandle = plat::kInvalidHandle;
std::atomic<std::uint32_t> PollerGeneration{0};
bool PollerReady = false;

namespace {

// How long a registration waits for the poller it started to be running.
constexpr std::uint32_t kPollerStartWaitMs = 1000;
// A dispatch thread looks at its stop request at least this often, and
// waits at most this long for its adapter's AEN mutex to drain its column
// (a drain that does not get it is tried again at the next look).
constexpr std::uint32_t kDispatchLookMs = 1000;
constexpr std::uint32_t kDrainMutexWaitMs = 1000;

// The link callback's report and its size.
constexpr HBA_UINT32 kReportSize = 128;
static_assert(kReportSize == kElsPayloadSize);

// --- the poller-owner table ---

std::atomic_ref<std::uint64_t> OwnerEntry(std::uint64_t* entry) {
  return std::atomic_ref<std::uint64_t>(*entry);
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

}  // namespace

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

}  // namespace svf::callbacks

namespace svf {

using namespace callbacks;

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

}  // namespace svf
