// The shared event store: the columns of the process slots, the user
// counters, the registration of a handle for its adapter's events, the
// reading of events from the driver and their distribution into every
// registered column, and the drain of one column.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "svf/adapter_table.h"
#include "svf/driver_records.h"
#include "svf/events.h"
#include "svf/platform.h"
#include "svf/process_state.h"
#include "svf/transport.h"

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

// Indexed by handle value: whether RegisterAenForHandle counted the handle
// (and set up its column). Read and written under the handle's AEN mutex;
// atomic because the handle's close may run on another thread than its
// open.
std::atomic<bool> HandleCounted[kAdapterTableSize] = {};

// Indexed by adapter index: the connection generation
// (plat::DeviceGeneration) of the device through which this process last
// switched the adapter's reporting on, 0 for none. Read and written under
// the adapter's AEN mutex.
std::atomic<std::uint32_t> ReportingGeneration[kAenAdapterCount] = {};

std::atomic_ref<std::uint32_t> AenWord(std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(*MappingWord(AenMap, offset));
}

// One DrvRegisterAen request with the given event mask.
std::uint32_t SendRegisterAen(AdapterSlot& slot, std::uint32_t mask) {
  namespace reg = drv::register_aen;
  std::uint8_t request[reg::kSize] = {};
  drv::PutU32(request + reg::kMask, mask);
  drv::PutU32(request + reg::kReserved, 0);
  std::uint32_t returned = 0;
  return SRBWithHeaderDeviceIoControl(slot, drv::DrvRegisterAen,
                                      drv::kNoSubCode, request, reg::kSize,
                                      nullptr, 0, &returned, nullptr);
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
  if (SendRegisterAen(slot, drv::register_aen::kMaskAll) == HBA_STATUS_OK) {
    ReportingGeneration[a].store(generation);
  }
}

// The last user anywhere was closed through a device that is gone (a
// handle of a restarted adapter host), while a newer handle may have
// switched the reporting on at the host that answers now: switched off
// through a device of the adapter opened for this request alone. The
// adapter's AEN mutex is held.
std::uint32_t SwitchOffThroughNewDevice(const AdapterSlot& slot) {
  plat::Handle device = plat::kInvalidHandle;
  const std::uint32_t opened =
      OpenAdapterPortDevice(slot.AdapterIndex, &device);
  if (opened != HBA_STATUS_OK) return HBA_STATUS_ERROR_UNAVAILABLE;
  AdapterSlot once = slot;
  StoreDeviceHandle(once, device);
  const std::uint32_t off = SendRegisterAen(once, drv::register_aen::kMaskNone);
  plat::DeviceClose(device);
  return off;
}

// Counters never wrap below zero: a count already at 0 (a store that was
// recreated, or a faulty process) stays 0.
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

// Writes one event of a DrvGetAen answer into the ring entry at the
// column's head and moves the head on (and the tail, when the ring was
// full). words holds the column's checked words; it is kept up to date,
// so that the next event of the same answer needs no new read.
void StoreEvent(const EventColumn& column, ColumnWords* words,
                const std::uint8_t* record, const std::uint8_t* answer,
                std::uint32_t records) {
  const std::uint32_t head = words->head;
  std::memcpy(column.Entry(head), record, aen::kSize);
  if (drv::GetU32(record + aen::kCode) == drv::DrvEventRlir) {
    // A frame slot outside the answer's eight stores no payload.
    const std::uint32_t frame = record[aen::kFrameIndex];
    if (frame < get_aen::kFrameSlots) {
      std::memcpy(column.Payload(head),
                  answer + get_aen::FrameSlotOffset(records, frame) +
                      get_aen::kFramePayload,
                  get_aen::kPayloadSize);
    }
  }
  words->head = NextIndex(head);
  column.SetHead(words->head);
  if (words->head == words->tail) {
    words->tail = NextIndex(words->tail);
    column.SetTail(words->tail);
  }
}

}  // namespace

void FormAenMutexName(std::uint32_t adapterIndex, char* out,
                      std::size_t room) {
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
  for (std::uint32_t c = 0; c < kEventColumnCount; ++c) EventColumn(p, c).Clear();
  std::memset(AenMap + ProcessSlotOffset(p) + kSlotRingsOffset, 0,
              kSlotHeadsOffset - kSlotRingsOffset);
}

bool ProcessSlotCounted(std::uint32_t p) {
  for (std::uint32_t c = 0; c < kEventColumnCount; ++c) {
    const ColumnWords words = EventColumn(p, c).Words();
    if (words.Registered() && words.adapter < kAenAdapterCount) return true;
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
  // its adapter's mutex, as every change of the counts is.
  bool adapters[kAenAdapterCount] = {};
  for (std::uint32_t c = 0; c < kEventColumnCount; ++c) {
    const ColumnWords words = EventColumn(p, c).Words();
    if (words.Registered() && words.adapter < kAenAdapterCount) {
      adapters[words.adapter] = true;
    }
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
  AdapterSlot& slot = AdapterTable[h];
  const std::uint32_t a = slot.AdapterIndex;

  // Every process's counters and columns of this adapter, and the driver's
  // reporting switch, change only under the adapter's mutex, so that opens
  // and closes running at once in several threads or processes never lose
  // a count or leave the switch in the wrong position.
  AenMutexLock lock(AenMutexTable[h], kAenMutexWaitMs);
  if (!lock.owned()) return HBA_STATUS_ERROR;

  if (SharedAenUsers(a).load() == 0 && LocalAenUsers[a].load() == 0) {
    (void)SendRegisterAen(slot, drv::register_aen::kMaskNone);
    const std::uint32_t on =
        SendRegisterAen(slot, drv::register_aen::kMaskAll);
    if (on != HBA_STATUS_OK) return on;
    ReportingGeneration[a].store(plat::DeviceGeneration(LoadDeviceHandle(slot)));
  } else {
    SwitchOnForGeneration(slot);
  }
  // Every counted handle has a column of its own, so that each handle sees
  // every event of its adapter, whichever handle or process read it.
  EventColumn(ProcessSlotIndex, h).SetUp(a);
  SharedAenUsers(a).fetch_add(1);
  LocalAenUsers[a].fetch_add(1);
  HandleCounted[h].store(true);
  return HBA_STATUS_OK;
}

std::uint32_t UnregisterAenForHandle(HBA_HANDLE h) {
  const std::uint32_t check = CheckRegistration(h);
  if (check != HBA_STATUS_OK) return check;
  AdapterSlot& slot = AdapterTable[h];
  const std::uint32_t a = slot.AdapterIndex;

  AenMutexLock lock(AenMutexTable[h], kAenMutexWaitMs);
  if (!lock.owned()) return HBA_STATUS_ERROR;
  if (!HandleCounted[h].exchange(false)) return HBA_STATUS_OK;

  CountDown(SharedAenUsers(a));
  CountDown(LocalAenUsers[a]);
  EventColumn(ProcessSlotIndex, h).Clear();
  if (SharedAenUsers(a).load() == 0 && LocalAenUsers[a].load() == 0) {
    const std::uint32_t off =
        SendRegisterAen(slot, drv::register_aen::kMaskNone);
    if (off != HBA_STATUS_ERROR_UNAVAILABLE) return off;
    return SwitchOffThroughNewDevice(slot);
  }
  return HBA_STATUS_OK;
}

void RenewAenReporting(HBA_HANDLE h) {
  if (h >= kAdapterTableSize || !HandleCounted[h].load()) return;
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
  const std::uint32_t status = SRBWithHeaderDeviceIoControl(
      slot, drv::DrvGetAen, drv::kNoSubCode, nullptr, 0, answer,
      get_aen::kRoom, &length, nullptr);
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
  if (!EventStoreMapped()) return n;

  const std::uint32_t a = slot.AdapterIndex;
  for (std::uint32_t p = 0; p < kProcessSlotCount; ++p) {
    if (ProcessSlotInUse(p) == 0) continue;
    for (std::uint32_t c = 0; c < kEventColumnCount; ++c) {
      const EventColumn column(p, c);
      ColumnWords words = column.Words();
      if (!words.Registered() || words.adapter != a) continue;
      if (!words.InRange()) {
        column.SetUp(a);
        words = ColumnWords{0, kRegisteredColumnSize, 0, a};
      }
      const bool callersOwn =
          !storeAll && p == ProcessSlotIndex && c == slot.HandleNumber;
      for (std::uint32_t e = 0; e < n; ++e) {
        if (callersOwn && e < count) continue;
        StoreEvent(column, &words, answer + aen::kSize * e, answer, n);
      }
    }
  }
  return n;
}

std::uint32_t ReadEventColumn(const AdapterSlot& slot, EventCopy* out,
                              std::uint32_t max) {
  if (!EventStoreMapped() || slot.HandleNumber >= kEventColumnCount ||
      out == nullptr) {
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
