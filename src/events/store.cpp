// The shared event store: the columns of the process slots, the user
// counters, the registration of a handle for its adapter's events, the
// reading of events from the driver and their distribution into every
// registered column, and the drain of one column.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "svf/adapter_table.h"
#include "svf/driver_commands.h"
#include "svf/driver_records.h"
#include "svf/events.h"
#include "svf/hook_points.h"
#include "svf/platform.h"
#include "svf/process_state.h"

namespace svf {

namespace {
constexpr std::array<plat::Handle, kAdapterTableSize> NoMutexes() {
  std::array<plat::Handle, kAdapterTableSize> table{};
  table.fill(plat::kInvalidHandle);
  return table;
}
}  // namespace

constinit std::array<plat::Handle, kAdapterTableSize> AenMutexTable =
    NoMutexes();

std::atomic<std::uint32_t> LocalAenUsers[kAenAdapterCount] = {};

namespace {

namespace aen = drv::aen_record;
namespace get_aen = drv::get_aen;

// Indexed by handle value: whether RegisterAenForHandle took the handle
// (its column is set up, or a request to set it up was left) and no close
// has undone it. Atomic because the handle's close may run on another
// thread than its open.
std::atomic<bool> HandleRegistered[kAdapterTableSize] = {};

// One staged read per process slot: the threads of this process that
// distribute (each under another adapter's AEN mutex) take turns over it.
// Held only over memory work, never while waiting for anything.
std::mutex StagingLock;

static_assert(kStagedRecords == get_aen::kMaxRecords);
static_assert(kStagedFrames == get_aen::kFrameSlots);
static_assert(kAenAdapterCount <= kRequestAdapterMask);

// Indexed by adapter index: the connection generation
// (plat::DeviceGeneration) of the device through which this process last
// switched the adapter's reporting on, 0 for none. Read and written under
// the adapter's AEN mutex.
std::atomic<std::uint32_t> ReportingGeneration[kAenAdapterCount] = {};

std::atomic_ref<std::uint32_t> AenWord(std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(*MappingWord(AenMap, offset));
}

// Switches adapter slot.AdapterIndex's reporting on through slot when this
// process has not done so over the connection generation of slot's device
// (a host that answers a new connection may be a restarted one, with the
// reporting off whatever the shared counts say). Only the request with
// every event: the reporting may be on already, with events queued. The
// adapter's AEN mutex is held.
void SwitchOnForGeneration(AdapterSlot& slot) {
  const std::uint32_t a = slot.AdapterIndex;
  const std::uint32_t generation =
      plat::DeviceGeneration(LoadDeviceHandle(slot));
  if (generation == 0 || ReportingGeneration[a].load() == generation) return;
  if (cmd::RegisterAen(slot, drv::register_aen::kMaskAll) == HBA_STATUS_OK) {
    ReportingGeneration[a].store(generation);
  }
}

// The reporting switched off through a device of the adapter opened for
// this request alone, when the device of the holder that brought the count
// to 0 is gone. The adapter's AEN mutex is held.
std::uint32_t SwitchOffThroughNewDevice(const AdapterSlot& slot) {
  plat::Handle device = plat::kInvalidHandle;
  const std::uint32_t opened =
      OpenAdapterPortDevice(slot.AdapterIndex, &device);
  if (opened != HBA_STATUS_OK) return HBA_STATUS_ERROR_UNAVAILABLE;
  AdapterSlot once = slot;
  StoreDeviceHandle(once, device);
  const std::uint32_t off =
      cmd::RegisterAen(once, drv::register_aen::kMaskNone);
  plat::DeviceClose(device);
  return off;
}

// The counters never wrap below zero.
void CountDown(std::atomic_ref<std::uint32_t> counter) {
  std::uint32_t v = counter.load();
  while (v != 0 && !counter.compare_exchange_weak(v, v - 1)) {
  }
}
void CountDown(std::atomic<std::uint32_t>& counter) {
  std::uint32_t v = counter.load();
  while (v != 0 && !counter.compare_exchange_weak(v, v - 1)) {
  }
}

std::uint32_t NextIndex(std::uint32_t i) {
  return i + 1 == kRegisteredColumnSize ? 0 : i + 1;
}

std::atomic_ref<std::uint32_t> ElsWord(std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(*MappingWord(ElsMap, offset));
}

std::atomic_ref<std::uint32_t> RequestWord(std::uint32_t p, std::uint32_t h) {
  return AenWord(ProcessSlotOffset(p) + SlotRequestOffset(h));
}

// The adapter a request word names, or kAenAdapterCount for a word that is
// no request (0, or garbage).
std::uint32_t RequestAdapter(std::uint32_t word) {
  const std::uint32_t kind = word & kRequestKindMask;
  const std::uint32_t a = word & kRequestAdapterMask;
  if ((kind != kRequestSetUp && kind != kRequestClear) ||
      a >= kAenAdapterCount) {
    return kAenAdapterCount;
  }
  return a;
}

// A driver answer as it is distributed: its records and the payloads of its
// frame slots, who took which events for themselves, and where a
// distribution that stopped half way stood. Every copy of it is local to
// the thread that distributes; the staged one in shared memory is only
// written, or read once when a distribution is finished for a dead holder.
struct StagedRead {
  std::uint32_t adapter = 0;
  std::uint32_t count = 0;
  std::uint32_t keptColumn = 0;  // 0: no events kept out of a column
  std::uint32_t keptEvents = 0;
  std::uint8_t records[kStagedRecords][aen::kSize];
  std::uint8_t frames[kStagedFrames][kElsPayloadSize];
};

// The cursor of a distribution: the event being written.
struct Cursor {
  bool valid = false;
  std::uint32_t p = 0;
  std::uint32_t c = 0;
  std::uint32_t e = 0;
  std::uint32_t head = 0;  // the column's head before that event
};

std::uint32_t EncodeCursor(std::uint32_t p, std::uint32_t c, std::uint32_t e,
                           std::uint32_t head) {
  return kCursorValid | p << 24 | c << 16 | e << 8 | head;
}

// A cursor word that names no place inside the store counts as none.
Cursor DecodeCursor(std::uint32_t word) {
  Cursor cursor;
  if ((word & kCursorValid) == 0) return cursor;
  cursor.p = (word >> 24) & 0x7F;
  cursor.c = (word >> 16) & 0xFF;
  cursor.e = (word >> 8) & 0xFF;
  cursor.head = word & 0xFF;
  cursor.valid = cursor.p < kProcessSlotCount &&
                 cursor.c >= kFirstEventColumn &&
                 cursor.c < kEventColumnCount && cursor.e < kStagedRecords &&
                 cursor.head < kRegisteredColumnSize;
  return cursor;
}

std::size_t StagedOffset(std::uint32_t p, std::size_t offset) {
  return ElsRegionOffset(p) + offset;
}

// Writes one event into the ring entry at the column's head and moves the
// head on. The order makes a kill at any point harmless but for the event
// being written: when the ring is full the tail is pushed past the oldest
// event first (the ring then looks one shorter, never empty); the entry and
// its payload are written where no reader looks; the head moves last and
// makes the event visible. words holds the column's checked words and is
// kept up to date, so that the next event needs no new read.
void StoreEvent(const EventColumn& column, ColumnWords* words,
                const std::uint8_t* record, const StagedRead& read) {
  const std::uint32_t head = words->head;
  const std::uint32_t next = NextIndex(head);
  if (next == words->tail) {
    words->tail = NextIndex(words->tail);
    column.SetTail(words->tail);
  }
  std::memcpy(column.Entry(head), record, aen::kSize);
  if (drv::GetU32(record + aen::kCode) == drv::DrvEventRlir) {
    // A frame slot outside the answer's eight stores no payload.
    const std::uint32_t frame = record[aen::kFrameIndex];
    if (frame < kStagedFrames) {
      std::memcpy(column.Payload(head), read.frames[frame], kElsPayloadSize);
    }
  }
  HookPoint(kHookColumnEntryWritten);
  words->head = next;
  column.SetHead(next);
}

// Copies the read's events into every column registered for its adapter in
// every process slot in use, slot by slot and column by column, from the
// cursor on (from the start when it is not valid), keeping the cursor word
// of process slot staging up to date. At the cursor's column, the event it
// names is written again only when the head shows that it was not.
void Distribute(const StagedRead& read, std::uint32_t staging, Cursor from) {
  const std::uint32_t a = read.adapter;
  std::atomic_ref<std::uint32_t> cursorWord =
      ElsWord(StagedOffset(staging, kStagedCursorOffset));
  for (std::uint32_t p = from.valid ? from.p : 0; p < kProcessSlotCount; ++p) {
    if (ProcessSlotInUse(p) == 0) continue;
    const bool resumedSlot = from.valid && p == from.p;
    for (std::uint32_t c = resumedSlot ? from.c : kFirstEventColumn;
         c < kEventColumnCount; ++c) {
      const EventColumn column(p, c);
      ColumnWords words = column.Words();
      if (!words.Registered() || words.adapter != a) continue;
      if (!words.InRange()) {
        column.SetUp(a);
        words = ColumnWords{0, kRegisteredColumnSize, 0, a};
      }
      std::uint32_t first = 0;
      if (resumedSlot && c == from.c) {
        first = words.head == from.head ? from.e : from.e + 1;
      }
      const bool kept = p == staging && c == read.keptColumn;
      for (std::uint32_t e = first; e < read.count; ++e) {
        if (kept && e < read.keptEvents) continue;
        cursorWord.store(EncodeCursor(p, c, e, words.head),
                         std::memory_order_release);
        StoreEvent(column, &words, read.records[e], read);
      }
      HookPoint(kHookColumnDistributed);
    }
  }
}

// Stages a read in this process's slot, distributes it and marks the
// staging free again. The caller holds the read's adapter's AEN mutex.
void StageAndDistribute(const StagedRead& read) {
  const std::uint32_t me = ProcessSlotIndex;
  std::lock_guard<std::mutex> hold(StagingLock);
  std::memcpy(ElsMap + StagedOffset(me, kStagedRecordsOffset), read.records,
              sizeof read.records);
  std::memcpy(ElsMap + StagedOffset(me, kStagedFramesOffset), read.frames,
              sizeof read.frames);
  ElsWord(StagedOffset(me, kStagedCountOffset)).store(read.count);
  ElsWord(StagedOffset(me, kStagedKeptOffset))
      .store(read.keptColumn << 8 | read.keptEvents);
  ElsWord(StagedOffset(me, kStagedCursorOffset)).store(0);
  ElsWord(StagedOffset(me, kStagedStateOffset))
      .store(kStagedBusy | read.adapter, std::memory_order_release);
  Distribute(read, me, Cursor{});
  ElsWord(StagedOffset(me, kStagedStateOffset))
      .store(0, std::memory_order_release);
}

// Finishes the distribution of adapter a that the holder of process slot p
// began and did not end (it died holding the mutex, which the caller now
// holds): the staged read is copied once, checked and distributed from its
// cursor. False when slot p stages nothing of that adapter.
bool FinishStagedRead(std::uint32_t p, std::uint32_t a) {
  std::atomic_ref<std::uint32_t> state =
      ElsWord(StagedOffset(p, kStagedStateOffset));
  const std::uint32_t busy = kStagedBusy | a;
  if (state.load(std::memory_order_acquire) != busy) return false;
  StagedRead read;
  read.adapter = a;
  read.count = ElsWord(StagedOffset(p, kStagedCountOffset)).load();
  const std::uint32_t kept = ElsWord(StagedOffset(p, kStagedKeptOffset)).load();
  const Cursor from =
      DecodeCursor(ElsWord(StagedOffset(p, kStagedCursorOffset)).load());
  std::memcpy(read.records, ElsMap + StagedOffset(p, kStagedRecordsOffset),
              sizeof read.records);
  std::memcpy(read.frames, ElsMap + StagedOffset(p, kStagedFramesOffset),
              sizeof read.frames);
  if (read.count > kStagedRecords) read.count = kStagedRecords;
  read.keptColumn = kept >> 8;
  read.keptEvents = kept & 0xFF;
  Distribute(read, p, from);
  std::uint32_t expected = busy;
  (void)state.compare_exchange_strong(expected, 0);
  return true;
}

// Applies the requests of every process slot in use for adapter a, and
// returns SharedAenUsers[a] as the store then holds it: the columns
// registered for a in the slots in use. A set-up request sets its column
// up (an empty ring), a clear request clears it when it is registered for
// a. The column changes before the request word is cleared, so a holder
// killed in between leaves the request for the next one, who does the same
// again. The word is cleared only when it still holds the request applied:
// a request that its process replaced meanwhile is applied next time.
// Columns set up are marked in setUp (one bit per column of each slot),
// when given.
std::uint32_t ApplyRequestsAndCount(std::uint32_t a,
                                    std::uint64_t (*setUp)[2]) {
  std::uint32_t n = 0;
  for (std::uint32_t p = 0; p < kProcessSlotCount; ++p) {
    if (ProcessSlotInUse(p) == 0) continue;
    for (std::uint32_t h = kFirstEventColumn; h < kEventColumnCount; ++h) {
      const EventColumn column(p, h);
      std::uint32_t request = setUp != nullptr ? RequestWord(p, h).load() : 0;
      if (request != 0 && RequestAdapter(request) == a) {
        if ((request & kRequestKindMask) == kRequestSetUp) {
          column.SetUp(a);
          setUp[p][h / 64] |= std::uint64_t{1} << (h % 64);
        } else {
          const ColumnWords words = column.Words();
          if (words.Registered() && words.adapter == a) column.Clear();
        }
        HookPoint(kHookAenRequestApplied);
        (void)RequestWord(p, h).compare_exchange_strong(request, 0);
      }
      if (column.Registered() && column.Adapter() == a) ++n;
    }
  }
  return n;
}

}  // namespace

void FormAenMutexName(std::uint32_t adapterIndex, char* out, std::size_t room) {
  std::snprintf(out, room, kAenMutexFormat, kAenMutexPrefix,
                static_cast<int>(adapterIndex));
}

bool EventStoreMapped() {
  return AenMap != nullptr && ElsMap != nullptr &&
         ProcessSlotIndex < kProcessSlotCount;
}

// --- EventColumn ---

std::uint32_t EventColumn::Load(std::size_t offset) const {
  return AenWord(ProcessSlotOffset(p_) + offset).load();
}

void EventColumn::Store(std::size_t offset, std::uint32_t v) const {
  AenWord(ProcessSlotOffset(p_) + offset).store(v);
}

ColumnWords EventColumn::Words() const {
  return ColumnWords{Load(SlotHeadOffset(c_)), Load(SlotSizeOffset(c_)),
                     Load(SlotTailOffset(c_)), Load(SlotAdapterOffset(c_))};
}

void EventColumn::SetUp(std::uint32_t adapterIndex) const {
  Store(SlotTailOffset(c_), 0);
  Store(SlotHeadOffset(c_), 0);
  Store(SlotAdapterOffset(c_), adapterIndex);
  Store(SlotSizeOffset(c_), kRegisteredColumnSize);
}

void EventColumn::Clear() const {
  Store(SlotSizeOffset(c_), 0);
  Store(SlotTailOffset(c_), 0);
  Store(SlotHeadOffset(c_), 0);
  Store(SlotAdapterOffset(c_), 0);
}

std::uint8_t* EventColumn::Entry(std::uint32_t i) const {
  return AenMap + ProcessSlotOffset(p_) + SlotRingEntryOffset(c_, i);
}

std::uint8_t* EventColumn::Payload(std::uint32_t i) const {
  return ElsMap + ElsRegionOffset(p_) + ElsPayloadOffset(c_, i);
}

std::uint32_t ProcessSlotInUse(std::uint32_t p) {
  return AenWord(ProcessSlotOffset(p) + kSlotInUseOffset).load();
}

std::atomic_ref<std::uint32_t> SharedAenUsers(std::uint32_t adapterIndex) {
  return AenWord(SharedAenUsersOffset(adapterIndex));
}

void ClearProcessSlotBody(std::uint32_t p) {
  for (std::uint32_t c = 0; c < kEventColumnCount; ++c)
    EventColumn(p, c).Clear();
  std::memset(AenMap + ProcessSlotOffset(p) + kSlotRingsOffset, 0,
              kSlotHeadsOffset - kSlotRingsOffset);
}

bool ProcessSlotCounted(std::uint32_t p) {
  for (std::uint32_t c = 0; c < kEventColumnCount; ++c) {
    const ColumnWords words = EventColumn(p, c).Words();
    if (words.Registered() && words.adapter < kAenAdapterCount) return true;
    if (RequestAdapter(RequestWord(p, c).load()) < kAenAdapterCount) {
      return true;
    }
  }
  return false;
}

bool ReclaimProcessSlot(std::uint32_t p, std::uint32_t owner) {
  std::atomic_ref<std::uint32_t> inUse =
      AenWord(ProcessSlotOffset(p) + kSlotInUseOffset);
  // Taking the slot from its dead owner is one compare-and-exchange: of two
  // processes that find it at once, one goes on. (A slot given up by its
  // own process goes from that owner to the same.)
  const std::uint32_t me = OwnerWord(plat::CurrentProcessId());
  std::uint32_t expected = owner;
  if (!inUse.compare_exchange_strong(expected, me)) return false;

  // The adapters whose counts the slot's columns hold, each lowered under
  // its adapter's mutex, as every change of the counts is. Its waiting
  // registration requests name adapters too: a holder of one of their
  // mutexes may apply them until they are cleared.
  bool adapters[kAenAdapterCount] = {};
  for (std::uint32_t c = 0; c < kEventColumnCount; ++c) {
    const ColumnWords words = EventColumn(p, c).Words();
    if (words.Registered() && words.adapter < kAenAdapterCount) {
      adapters[words.adapter] = true;
    }
    const std::uint32_t r = RequestAdapter(RequestWord(p, c).load());
    if (r < kAenAdapterCount) adapters[r] = true;
  }
  for (std::uint32_t a = 0; a < kAenAdapterCount; ++a) {
    if (!adapters[a]) continue;
    char name[kAenMutexNameRoom];
    FormAenMutexName(a, name, sizeof name);
    plat::Handle mutex = plat::kInvalidHandle;
    if (plat::MutexCreate(name, &mutex) != plat::kErrSuccess) {
      inUse.store(owner);
      return false;
    }
    {
      AenMutexLock lock(mutex, kReclaimWaitMs);
      if (!lock.owned()) {
        plat::MutexClose(mutex);
        inUse.store(owner);  // another attach may try again
        return false;
      }
      for (std::uint32_t c = 0; c < kEventColumnCount; ++c) {
        if (RequestAdapter(RequestWord(p, c).load()) == a) {
          RequestWord(p, c).store(0);
        }
        const EventColumn column(p, c);
        const ColumnWords words = column.Words();
        if (!words.Registered() || words.adapter != a) continue;
        CountDown(SharedAenUsers(a));
        column.Clear();
      }
    }
    plat::MutexClose(mutex);
  }
  ClearProcessSlotBody(p);
  inUse.store(0);
  return true;
}

bool ColumnMayServe(std::uint32_t h, std::uint32_t adapterIndex) {
  if (!EventStoreMapped() || h >= kEventColumnCount) return true;
  const ColumnWords words = EventColumn(ProcessSlotIndex, h).Words();
  if (words.Registered() && words.adapter != adapterIndex) return false;
  // A word that is no request (garbage) holds nothing back.
  const std::uint32_t a =
      RequestAdapter(RequestWord(ProcessSlotIndex, h).load());
  return a == kAenAdapterCount || a == adapterIndex;
}

// --- settling ---

SettleResult SettleAdapter(AdapterSlot& slot) {
  SettleResult result;
  const std::uint32_t a = slot.AdapterIndex;
  if (!EventStoreMapped() || a >= kAenAdapterCount) return result;

  // A distribution that a holder left half done comes first: its events
  // were read before any request now waiting was made.
  for (std::uint32_t p = 0; p < kProcessSlotCount; ++p) {
    if (p == ProcessSlotIndex) {
      // Another thread of this process may be staging for another adapter.
      std::lock_guard<std::mutex> hold(StagingLock);
      (void)FinishStagedRead(p, a);
    } else {
      (void)FinishStagedRead(p, a);
    }
  }

  std::uint64_t setUp[kProcessSlotCount][2] = {};
  std::uint32_t now = ApplyRequestsAndCount(a, setUp);
  std::atomic_ref<std::uint32_t> shared = SharedAenUsers(a);
  const std::uint32_t before = shared.load();
  if (before == 0 && now != 0) {
    (void)cmd::RegisterAen(slot, drv::register_aen::kMaskNone);
    result.onStatus = cmd::RegisterAen(slot, drv::register_aen::kMaskAll);
    if (result.onStatus == HBA_STATUS_OK) {
      ReportingGeneration[a].store(
          plat::DeviceGeneration(LoadDeviceHandle(slot)));
    } else {
      for (std::uint32_t p = 0; p < kProcessSlotCount; ++p) {
        for (std::uint32_t h = kFirstEventColumn; h < kEventColumnCount; ++h) {
          if ((setUp[p][h / 64] >> (h % 64) & 1) != 0) {
            EventColumn(p, h).Clear();
          }
        }
      }
      now = ApplyRequestsAndCount(a, nullptr);
    }
  } else if (before != 0 && now == 0) {
    result.offStatus = cmd::RegisterAen(slot, drv::register_aen::kMaskNone);
    // The holder's device is gone (a handle of a restarted adapter host),
    // while a newer handle may have switched the reporting on at the host
    // that answers now.
    if (result.offStatus == HBA_STATUS_ERROR_UNAVAILABLE) {
      result.offStatus = SwitchOffThroughNewDevice(slot);
    }
  }
  shared.store(now);
  return result;
}

AdapterEventLock::AdapterEventLock(AdapterSlot& slot, plat::Handle mutex,
                                   std::uint32_t timeoutMs)
    : lock_(mutex, timeoutMs) {
  if (!lock_.owned()) return;
  settled_ = SettleAdapter(slot);
  HookPoint(kHookAenMutexHeld);
}

// --- registration ---

// The checks that open both registration operations: an open entry (a
// caller's handle or a private entry of the callbacks), a driver at or
// above the event gate, the store mapped and an adapter index inside it.
static std::uint32_t CheckRegistration(HBA_HANDLE h) {
  if (!IsOpenEntry(h)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  const AdapterSlot& slot = AdapterTable[h];
  if (slot.DriverVersion < kAenDriverVersionGate) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  if (!EventStoreMapped() || slot.AdapterIndex >= kAenAdapterCount) {
    return HBA_STATUS_ERROR;
  }
  return HBA_STATUS_OK;
}

std::uint32_t RegisterAenForHandle(HBA_HANDLE h) {
  const std::uint32_t check = CheckRegistration(h);
  if (check != HBA_STATUS_OK) return check;
  if (HandleRegistered[h].load()) return HBA_STATUS_OK;
  AdapterSlot& slot = AdapterTable[h];
  const std::uint32_t a = slot.AdapterIndex;

  // Every counted handle gets a column of its own, so that each handle sees
  // every event of its adapter, whichever handle or process read it. The
  // request is left first: when the mutex is had, the settle applies it
  // with everyone else's; when it is not, the next holder does.
  RequestWord(ProcessSlotIndex, h).store(kRequestSetUp | a);
  LocalAenUsers[a].fetch_add(1);
  HandleRegistered[h].store(true);
  const AdapterEventLock lock(slot, AenMutexTable[h], kAenRegistrationWaitMs);
  if (!lock.owned()) return HBA_STATUS_OK;
  const ColumnWords words = EventColumn(ProcessSlotIndex, h).Words();
  if (words.Registered() && words.adapter == a) {
    SwitchOnForGeneration(slot);
    return HBA_STATUS_OK;
  }
  // Switching on failed: the handle is not counted.
  HandleRegistered[h].store(false);
  CountDown(LocalAenUsers[a]);
  return lock.settled().onStatus != HBA_STATUS_OK ? lock.settled().onStatus
                                                  : HBA_STATUS_ERROR;
}

std::uint32_t UnregisterAenForHandle(HBA_HANDLE h) {
  const std::uint32_t check = CheckRegistration(h);
  if (check != HBA_STATUS_OK) return check;
  if (!HandleRegistered[h].exchange(false)) return HBA_STATUS_OK;
  AdapterSlot& slot = AdapterTable[h];
  const std::uint32_t a = slot.AdapterIndex;

  // Replaces a set-up request that no holder has applied yet: the column
  // ends cleared either way.
  RequestWord(ProcessSlotIndex, h).store(kRequestClear | a);
  CountDown(LocalAenUsers[a]);
  const AdapterEventLock lock(slot, AenMutexTable[h], kAenRegistrationWaitMs);
  if (!lock.owned()) return HBA_STATUS_OK;
  return lock.settled().offStatus;
}

void RenewAenReporting(HBA_HANDLE h) {
  if (h >= kAdapterTableSize || !HandleRegistered[h].load()) return;
  AdapterSlot& slot = AdapterTable[h];
  if (slot.AdapterIndex >= kAenAdapterCount) return;
  SwitchOnForGeneration(slot);
}

// --- reading and distribution ---

std::uint32_t FetchAndDistributeAen(AdapterSlot& slot, EventCopy* out,
                                    std::uint32_t count, bool storeAll,
                                    std::uint32_t* requestStatus) {
  std::uint8_t answer[get_aen::kRoom] = {};
  std::uint32_t length = 0;
  const std::uint32_t status =
      cmd::GetAen(slot, answer, get_aen::kRoom, &length);
  if (requestStatus != nullptr) *requestStatus = status;
  // An answer shorter than the frame area holds no whole record.
  if (status != HBA_STATUS_OK || length <= get_aen::kBaseLength) return 0;
  std::uint32_t n = (length - get_aen::kBaseLength) / aen::kSize;
  if (n > get_aen::kMaxRecords) n = get_aen::kMaxRecords;
  if (n == 0) return 0;

  if (out != nullptr) {
    for (std::uint32_t e = 0; e < n; ++e) {
      std::memcpy(out[e].Record, answer + aen::kSize * e, aen::kSize);
    }
  }
  if (!EventStoreMapped() || slot.AdapterIndex >= kAenAdapterCount) return n;

  StagedRead read;
  read.adapter = slot.AdapterIndex;
  read.count = n;
  std::memcpy(read.records, answer, aen::kSize * n);
  for (std::uint32_t k = 0; k < kStagedFrames; ++k) {
    std::memcpy(
        read.frames[k],
        answer + get_aen::FrameSlotOffset(n, k) + get_aen::kFramePayload,
        kElsPayloadSize);
  }
  if (!storeAll && slot.HandleNumber >= kFirstEventColumn &&
      slot.HandleNumber < kEventColumnCount) {
    read.keptColumn = slot.HandleNumber;
    read.keptEvents = count < n ? count : n;
  }
  StageAndDistribute(read);
  return n;
}

std::uint32_t ReadEventColumn(const AdapterSlot& slot, EventCopy* out,
                              std::uint32_t max) {
  if (!EventStoreMapped() || slot.HandleNumber < kFirstEventColumn ||
      slot.HandleNumber >= kEventColumnCount || out == nullptr) {
    return 0;
  }
  const EventColumn column(ProcessSlotIndex, slot.HandleNumber);
  const ColumnWords words = column.Words();
  if (!words.Registered()) return 0;
  if (!words.InRange()) {
    column.SetUp(words.adapter);
    return 0;
  }
  // A ring never holds more than kMaxUnreadEvents; with head and tail in
  // range the loop stops there at the latest.
  if (max > kMaxUnreadEvents) max = kMaxUnreadEvents;
  std::uint32_t tail = words.tail;
  std::uint32_t k = 0;
  while (k < max && tail != words.head) {
    std::memcpy(out[k].Record, column.Entry(tail), aen::kSize);
    std::memcpy(out[k].Payload, column.Payload(tail), kElsPayloadSize);
    ++k;
    tail = NextIndex(tail);
  }
  if (k != 0) column.SetTail(tail);
  return k;
}

}  // namespace svf
