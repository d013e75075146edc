// The event store and the event callbacks of a process.
//
// The store lives in the two shared mappings of svf/process_state.h: every
// attached process owns one ProcessEventSlot of the AenMap, and in it every
// open handle whose driver reports events owns one column, a ring of 32
// driver event records (its 128-byte link-incident payloads lie in the
// process's region of the ElsMap). Whoever reads events from an adapter's
// driver copies each one into every column, in every process, that is
// registered for that adapter.
//
// Locking. Every read of an adapter's events from the driver, every write
// into a column registered for that adapter, the drain of a column, the
// shared counter and the set-up and clean-up of a column happen while the
// adapter's AEN mutex is held: the system-wide mutex
// "FCMGT_GetAENMutex<adapter index>", one per adapter, shared by all
// processes. Words of the mappings are read and written atomically (through
// std::atomic_ref) so that a reader without the mutex never tears one.
//
// Requests and settling. An open or a close that cannot have the mutex in
// time leaves its change as a request in its process slot
// (SlotRequestOffset) and returns; whoever takes the mutex next, in any
// process, settles the adapter first (SettleAdapter): it finishes a
// distribution that a holder which died left half done, applies every
// request of every process for the adapter, computes SharedAenUsers again
// from the registered columns of the slots in use and switches the driver's
// reporting on or off when that count leaves or reaches 0. So the counts,
// the columns and the switch come right whichever process dies or stalls
// where.
//
// Kills. A column write pushes the tail first (when the ring is full),
// then writes the entry, then moves the head; a distribution works from a
// copy of the driver's answer staged in its process's ElsMap region with a
// cursor naming the event being written. A process killed at any point
// loses no stored event but the oldest of a full ring (which the write
// would have pushed out anyway); the next holder finishes what it had
// begun.
//
// Distrust. The mappings are written by other processes, which may have
// died half-way or be faulty. Every word is read once into a local,
// checked, and only the checked copy is used: a column whose words are out
// of range is treated as empty and set up afresh, never followed outside
// the view, and no copy is longer than the array it goes into.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hba_std.h"
#include "svf/adapter_table.h"
#include "svf/driver_records.h"
#include "svf/platform.h"
#include "svf/process_state.h"

namespace svf {

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Drivers older than this report no events: such handles get no column.
inline constexpr std::uint32_t kAenDriverVersionGate = 70503;

// The adapter's AEN mutex: kAenMutexPrefix followed by the adapter index in
// decimal (kAenMutexFormat with the prefix and the index).
inline constexpr const char* kAenMutexPrefix = "FCMGT_GetAENMutex";
inline constexpr const char* kAenMutexFormat = "%s%d";
inline constexpr std::size_t kAenMutexNameRoom = 32;
// How long HBAGetEventBuffer waits for it.
inline constexpr std::uint32_t kAenMutexWaitMs = 30000;
// How long an open or a close waits for it before it leaves its change as
// a request for the next holder.
inline constexpr std::uint32_t kAenRegistrationWaitMs = 1000;

// Adapter indexes 0-63 have counters (LocalAenUsers; the AenMap's
// SharedAenUsers has a 65th that is never used).
inline constexpr std::uint32_t kAenAdapterCount = 64;

// The size word of a registered column.
inline constexpr std::uint32_t kRegisteredColumnSize = kEventRingLength;
// A ring never holds more than this many unread events: a write that would
// make it full pushes the oldest out.
inline constexpr std::uint32_t kMaxUnreadEvents = kEventRingLength - 1;

// ---------------------------------------------------------------------------
// EventCopy: the form in which an event leaves the store (144 bytes): the
// 16-byte driver event record (offsets in drv::aen_record), then the
// 128-byte payload of the ElsMap record of the same ring entry (meaningful
// only for drv::DrvEventRlir).
// ---------------------------------------------------------------------------

struct EventCopy {
  std::uint8_t Record[drv::aen_record::kSize];
  std::uint8_t Payload[kElsPayloadSize];
};
inline constexpr std::size_t kEventCopyRecordOffset = 0;
inline constexpr std::size_t kEventCopyPayloadOffset = drv::aen_record::kSize;
inline constexpr std::size_t kEventCopySize = 144;
static_assert(sizeof(EventCopy) == kEventCopySize);
static_assert(offsetof(EventCopy, Payload) == kEventCopyPayloadOffset);
static_assert(kAenRecordSize == drv::aen_record::kSize);
static_assert(kElsPayloadSize == drv::get_aen::kPayloadSize);

// The work arrays of the readers hold one driver answer's worth.
inline constexpr std::uint32_t kEventWorkCount = drv::get_aen::kMaxRecords;

// ---------------------------------------------------------------------------
// Process-local state
// ---------------------------------------------------------------------------

// Indexed by handle value: this process's handle of the AEN mutex of the
// handle's adapter, or kInvalidHandle. Filled when a handle is opened and
// closed when it is closed (src/hbaapi/open.cpp).
extern std::array<plat::Handle, kAdapterTableSize> AenMutexTable;

// Indexed by adapter index: the open entries of this process that
// RegisterAenForHandle registered, or left a request to register, and that
// are not closed: its handles and the private entries of its live callback
// records of the adapter. Only this process changes it.
extern std::atomic<std::uint32_t> LocalAenUsers[kAenAdapterCount];

// The name of adapter index a's AEN mutex, into out (room bytes, at least
// kAenMutexNameRoom).
void FormAenMutexName(std::uint32_t adapterIndex, char* out, std::size_t room);

// Holds an AEN mutex for one scope. A wait that reports the mutex
// abandoned (its owner died holding it) has made the calling thread its
// owner all the same, so that ownership is released at the end of the
// scope too; the caller decides from result() whether to go on.
class AenMutexLock {
 public:
  AenMutexLock(plat::Handle mutex, std::uint32_t timeoutMs)
      : mutex_(mutex), result_(plat::MutexWait(mutex, timeoutMs)) {}
  ~AenMutexLock() {
    if (owned()) (void)plat::MutexRelease(mutex_);
  }
  AenMutexLock(const AenMutexLock&) = delete;
  AenMutexLock& operator=(const AenMutexLock&) = delete;

  plat::WaitResult result() const { return result_; }
  bool owned() const {
    return result_ == plat::WaitResult::kAcquired ||
           result_ == plat::WaitResult::kAbandoned;
  }

 private:
  plat::Handle mutex_;
  plat::WaitResult result_;
};

// What the settle of an adapter sent to switch the driver's reporting: the
// status of the request that switched it on (when the count left 0) and of
// the one that switched it off (when the count reached 0); HBA_STATUS_OK
// for a request not sent.
struct SettleResult {
  std::uint32_t onStatus = HBA_STATUS_OK;
  std::uint32_t offStatus = HBA_STATUS_OK;
};

// Settles the store for slot.AdapterIndex (see "Requests and settling"
// above): finishes a staged distribution of that adapter that a dead holder
// left, applies every process's requests for it, computes SharedAenUsers
// again and switches the reporting through slot. When switching on fails,
// the columns set up by this settle are cleared again (those handles get no
// events, as when their open switched on itself and failed). The caller
// holds the adapter's AEN mutex. Blocks on the driver.
SettleResult SettleAdapter(AdapterSlot& slot);

// Holds the AEN mutex of an open entry's adapter for one scope, and once it
// is had (also when abandoned) settles the store for the adapter before the
// holder's own work.
class AdapterEventLock {
 public:
  AdapterEventLock(AdapterSlot& slot, plat::Handle mutex,
                   std::uint32_t timeoutMs);
  AdapterEventLock(const AdapterEventLock&) = delete;
  AdapterEventLock& operator=(const AdapterEventLock&) = delete;

  plat::WaitResult result() const { return lock_.result(); }
  bool owned() const { return lock_.owned(); }
  const SettleResult& settled() const { return settled_; }

 private:
  AenMutexLock lock_;
  SettleResult settled_;
};

// ---------------------------------------------------------------------------
// The shared store
// ---------------------------------------------------------------------------

// Whether this process holds a process slot and both views (true while the
// library is attached).
bool EventStoreMapped();

// The four words of a column as one reader saw them: each read once. A
// reader checks them here and uses only these copies, never the shared
// words again, so that another process that changes them meanwhile cannot
// turn a checked value into an unchecked one.
struct ColumnWords {
  std::uint32_t head;
  std::uint32_t size;
  std::uint32_t tail;
  std::uint32_t adapter;

  // A column is registered exactly when its size word is not 0.
  bool Registered() const { return size != 0; }
  // Whether head and tail may be used as ring indexes: size is that of a
  // registered column and head and tail lie below it.
  bool InRange() const {
    return size == kRegisteredColumnSize && head < kRegisteredColumnSize &&
           tail < kRegisteredColumnSize;
  }
};

// One column of one process slot: its four words, its ring entries and
// their payloads. Built only with p below kProcessSlotCount and c below
// kEventColumnCount (the accessors trust them) while the store is mapped.
class EventColumn {
 public:
  EventColumn(std::uint32_t p, std::uint32_t c) : p_(p), c_(c) {}

  // Each word read once.
  ColumnWords Words() const;
  // The size word alone: whether the column is registered.
  bool Registered() const { return Load(SlotSizeOffset(c_)) != 0; }
  // The adapter index word alone.
  std::uint32_t Adapter() const { return Load(SlotAdapterOffset(c_)); }
  void SetHead(std::uint32_t v) const { Store(SlotHeadOffset(c_), v); }
  void SetTail(std::uint32_t v) const { Store(SlotTailOffset(c_), v); }

  // Empty ring registered for adapterIndex: tail 0, head 0, size 32.
  void SetUp(std::uint32_t adapterIndex) const;
  // Unregistered: tail, head, size and adapter index all 0.
  void Clear() const;

  // Ring entry i (below kEventRingLength, which the caller has checked):
  // one 16-byte driver record.
  std::uint8_t* Entry(std::uint32_t i) const;
  // The ElsMap payload (128 bytes) of ring entry i (checked likewise).
  std::uint8_t* Payload(std::uint32_t i) const;

 private:
  std::uint32_t Load(std::size_t offset) const;
  void Store(std::size_t offset, std::uint32_t v) const;

  std::uint32_t p_;
  std::uint32_t c_;
};

// The in-use word of process slot p (below kProcessSlotCount).
std::uint32_t ProcessSlotInUse(std::uint32_t p);

// Clears everything of process slot p behind its in-use word: every
// column's words first (so that no reader follows them any more), then the
// rings. The caller has just claimed the slot.
void ClearProcessSlotBody(std::uint32_t p);

// Takes process slot p over from owner, a process that no longer exists
// (or, with this process's own owner word, gives this process's slot up at
// detach), and frees it: under each adapter's AEN mutex (waited for up to
// kReclaimWaitMs), the shared count that each of its registered columns
// held is lowered and the column cleared; then the slot is cleared and its
// in-use word set to 0. False, with the slot left as it was, when another
// process took the slot over first or a mutex could not be had in time.
bool ReclaimProcessSlot(std::uint32_t p, std::uint32_t owner);
// Whether a column of process slot p is registered for an adapter of the
// store (and so holds a count that a take-over would lower).
bool ProcessSlotCounted(std::uint32_t p);
// How long a take-over waits for an adapter's AEN mutex: attach runs it,
// and attach never waits long for another process.
inline constexpr std::uint32_t kReclaimWaitMs = 2000;
// SharedAenUsers[a] (a below kAenAdapterCount), read and written atomically.
std::atomic_ref<std::uint32_t> SharedAenUsers(std::uint32_t adapterIndex);

// Whether this process may give handle value h to an open of adapter
// adapterIndex as far as the store goes: column h is unregistered or
// registered for that adapter (a registered column never changes adapter)
// and no request for another adapter waits on it. True when the store is
// not mapped.
bool ColumnMayServe(std::uint32_t h, std::uint32_t adapterIndex);

// ---------------------------------------------------------------------------
// Registration, reading and draining
// ---------------------------------------------------------------------------

// Registers open entry h (a caller's handle, or the private entry of a
// callback record) for its adapter's events: leaves the request to set up
// h's column in this process's slot, counts h in LocalAenUsers and settles
// the adapter under its AEN mutex (AenMutexTable[h], waited for up to
// kAenRegistrationWaitMs), which sets the column up, counts it in
// SharedAenUsers and switches the driver's reporting on when it was off.
// When the mutex cannot be had in time the request waits for the next
// holder, and the handle gets its column then. Returns HBA_STATUS_OK (also
// when the request waits); HBA_STATUS_ERROR_NOT_SUPPORTED for a driver below
// kAenDriverVersionGate (nothing changes); the status of the switching-on
// request when it fails (nothing is counted, no column);
// HBA_STATUS_ERROR_INVALID_HANDLE for a handle that is not open;
// HBA_STATUS_ERROR when the store is not mapped. A mutex abandoned by a
// process that died holding it counts as had. Blocks on the mutex and the
// driver.
//
// Where devices are reached through an adapter host, the users counted in
// SharedAenUsers may all have been counted at a host that has since
// restarted and knows nothing of their registration. So the first user of
// the adapter that this process registers over a connection of another
// generation (plat::DeviceGeneration) than the one it last switched the
// reporting on through switches it on again (DrvRegisterAen with every
// event, no mask-0 request first, so that no queued event is dropped),
// whatever the counts say. Such a request that fails registers the handle
// all the same and leaves the switch to the next open or event read
// (RenewAenReporting).
std::uint32_t RegisterAenForHandle(HBA_HANDLE h);

// For registered entry h, whose caller holds the adapter's AEN mutex: when
// this process has not switched the adapter's reporting on over the
// connection generation of h's device, does so through h (as
// RegisterAenForHandle does for such a generation). Does nothing for
// devices without a host connection, for an entry that is not registered,
// and when the request fails (a device of a lost connection, for one); the
// next call tries again. Blocks on the driver.
void RenewAenReporting(HBA_HANDLE h);

// Undoes RegisterAenForHandle for open handle h in the same way: the
// request to clear h's column, h counted out of LocalAenUsers, and the
// settle when the mutex can be had in time, which switches the driver's
// reporting off when no user is left in any process (returning the status
// of that request). A handle that registration did not take changes nothing
// and gives HBA_STATUS_OK; a driver below the gate gives
// HBA_STATUS_ERROR_NOT_SUPPORTED.
std::uint32_t UnregisterAenForHandle(HBA_HANDLE h);

// Reads the adapter's pending events from the driver through slot (one
// DrvGetAen) and copies each into every column registered for
// slot.AdapterIndex in every in-use process slot, in the driver's order.
// The records go also to out (an array of kEventWorkCount, only the
// Record part written; may be null). With storeAll false, the first count
// events are kept out of the caller's own column (column
// slot.HandleNumber of this process): the caller takes them itself.
// Returns the number of events read, 0 to 32 (0 when the request fails or
// its answer holds no whole record). The caller holds the adapter's AEN
// mutex. Blocks on the driver. When requestStatus is given it receives the
// status of the DrvGetAen request.
std::uint32_t FetchAndDistributeAen(AdapterSlot& slot, EventCopy* out,
                                    std::uint32_t count, bool storeAll,
                                    std::uint32_t* requestStatus = nullptr);

// Drains up to max events, oldest first, from column slot.HandleNumber of
// this process into out (room for max records; at most kMaxUnreadEvents are
// ever written). Returns the number written. The caller holds the adapter's
// AEN mutex or is the column's only reader.
std::uint32_t ReadEventColumn(const AdapterSlot& slot, EventCopy* out,
                              std::uint32_t max);

// Appends the reported events among the first m records of copies to
// eventBuffer at index *eventBufferCount, counting in *eventBufferCount
// (the caller has room for m more entries). Only EventCode, and for a state
// change notification Event.RSCN_EventInfo.NPortPage, are written;
// DrvEventRlir and unknown codes are skipped.
void TranslateToEventInfo(HBA_EVENTINFO* eventBuffer,
                          HBA_UINT32* eventBufferCount, const EventCopy* copies,
                          std::uint32_t m);

// ---------------------------------------------------------------------------
// Callbacks (src/events/callbacks.cpp, callback_dispatch.cpp)
//
// A process keeps at most one callback record per adapter; both kinds of
// registration of that adapter share it. A live record owns a private
// entry of the adapter table (svf/adapter_table.h, PrivateEntry), whose
// column of the store is the record's own, a named wake event and a
// dispatch thread that drains that column and calls the callbacks. One
// poller thread per process polls, every kPollIntervalMs, the adapters of
// the process's live records that no other process's poller polls, and
// wakes the dispatch threads of every process with a column registered
// for an adapter that had events.
// ---------------------------------------------------------------------------

// The poll: kPollSleeps sleeps of kPollSleepMs, the stop request tested
// after each.
inline constexpr std::uint32_t kPollSleepMs = 500;
inline constexpr std::uint32_t kPollSleeps = 40;
inline constexpr std::uint32_t kPollIntervalMs = kPollSleepMs * kPollSleeps;

// A record's wake event: the process slot of its process, then its adapter
// index (auto-reset, created not signalled).
inline constexpr const char* kWakeEventFormat = "HBA_CallbackWinEvent_%d_%d";
// The mutex that a process's poller thread owns for as long as it runs,
// named with the process slot: another poller that can take it at once
// knows that no poller of that slot is running.
inline constexpr const char* kPollerAliveFormat = "HBA_CallbackPoller_%d";
inline constexpr std::size_t kCallbackNameRoom = 48;

// The poller-owner table (the PollerOwnerMap of svf/process_state.h, shared
// by every process of the library): for each adapter index, the process
// slot whose poller polls the adapter for every process, and the time of
// that poller's last poll of it. The owner stamps its entry at every poll;
// an entry whose stamp is older than kPollerOwnerStaleMs (two polls
// missed: the owner hangs, is stopped, or claimed the entry and never
// polls) is taken over by the next poller that wants the adapter, whatever
// else the entry says. So is a stamp more than kPollerStampAheadMs ahead
// of the reader's clock, which no poll can have written.
inline constexpr std::uint64_t kPollerOwnerStaleMs = 2 * kPollIntervalMs;
inline constexpr std::uint64_t kPollerStampAheadMs = kPollIntervalMs;
static_assert(kPollerOwnerEntries == kAenAdapterCount);

// The owner slot that an entry word names: its process slot, or
// kNoPollerOwner when it names none (a value above the slots may stand
// there too: it names no process slot either).
inline constexpr std::uint16_t kNoPollerOwner = 0xFFFF;
constexpr std::uint16_t PollerOwnerSlot(std::uint64_t word) {
  const auto field = static_cast<std::uint16_t>(word & kPollerOwnerFieldMask);
  return field == 0 ? kNoPollerOwner : static_cast<std::uint16_t>(field - 1);
}
constexpr std::uint64_t PollerOwnerStamp(std::uint64_t word) {
  return (word >> kPollerStampShift) & kPollerStampMask;
}
// The entry word of a claim by process slot `slot` (kNoPollerOwner: no
// owner) stamped `stamp` (kept to its 48 bits).
constexpr std::uint64_t PollerOwnerWord(std::uint32_t slot,
                                        std::uint64_t stamp) {
  const std::uint64_t field =
      slot < kNoPollerOwner ? std::uint64_t{slot} + 1 : 0;
  return ((stamp & kPollerStampMask) << kPollerStampShift) | field;
}

// Entry a (below kPollerOwnerEntries) of the poller-owner table, to be read
// and written whole and atomically; false when the table is not mapped.
bool PollerOwnerEntry(std::uint32_t adapterIndex, std::uint64_t** entry);

// One poll, as the poller thread runs it every kPollIntervalMs: for every
// live record of this process, in table order, the poller-owner entry of
// its adapter is claimed or stamped anew (when it is free, is this
// process's, names a process slot that is not in use or whose poller is
// not running, or has a stale stamp) or the adapter is skipped (another
// process polls it); the adapter's AEN mutex is tried without waiting
// (taken: skipped); the driver's events are read and stored in every
// column registered for the adapter, and when there were any, the wake
// event of every process with such a column is set. Records whose removal
// left their dispatch thread running are freed once it has left. Any
// thread may call it. Blocks on the driver.
void PollCallbackAdapters();

// Stops this process's poller and dispatch threads and frees every callback
// record, waiting up to 5000 ms for each dispatch thread and 1000 ms for
// the poller to leave the library; afterwards registrations start afresh.
// HBAFreeLibrary calls it, and so does process detach, while the mappings
// are still mapped (the threads read them). Returns whether every thread
// of the callbacks is known to have left the library; false when one of
// the waits ran out (that thread then leaves when it can, and its record is
// freed later). With processEnding (the process is ending and its other
// threads are gone) it only gives up the adapters this process polled,
// waits for nothing and returns true.
bool ReleaseAllCallbacks(bool processEnding = false);

}  // namespace svf

extern "C" {

// Slot 17 of both entry-point tables: the events waiting for the handle,
// first those stored in its column, then fresh ones from the driver, up to
// *EventBufferCount entries; *EventBufferCount becomes the number written.
// Statuses: 3 (handle), 2 (driver below the gate), 4 (null count, or null
// buffer with a capacity), 1 (AEN mutex not had within 30 s, or abandoned),
// 0 (also when the driver request fails).
HBA_STATUS HBAGetEventBuffer(HBA_HANDLE handle, HBA_EVENTINFO* EventBuffer,
                             HBA_UINT32* EventBufferCount);

// Slot 43 of the version 2 table (and exported by name): the adapter-port
// events of the handle's adapter go to callback(userData, PortWWN,
// eventType, fabricPortID) on the record's dispatch thread. A second
// registration for the adapter replaces the first and returns the same
// callback handle. Statuses: 3 (handle), 2 (model "KV7A" or a driver below
// the event gate), 4 (null callback or callbackHandle), 1 (no record free,
// the private entry, wake event or a thread could not be had), 0;
// *callbackHandle is written only with 0.
HBA_STATUS HBARegisterForAdapterPortEvents(HBA_PORTEVENTCALLBACK callback,
                                           void* userData, HBA_HANDLE handle,
                                           HBA_WWN PortWWN,
                                           HBA_CALLBACKHANDLE* callbackHandle);
// Slot 46: the link incidents of the handle's adapter go to
// callback(userData, an all-zero WWN, HBA_EVENT_LINK_INCIDENT, a 128-byte
// report, 128); pRLIRBuffer is kept but never written. No model or driver
// gate; otherwise as above.
HBA_STATUS HBARegisterForLinkEvents(HBA_LINKEVENTCALLBACK callback,
                                    void* userData, void* pRLIRBuffer,
                                    HBA_UINT32 RLIRBufferSize,
                                    HBA_HANDLE handle,
                                    HBA_CALLBACKHANDLE* callbackHandle);
// Slot 40: ends the registration that callbackHandle names; once it
// returns that callback is not called again: a call of it already running
// on another thread is waited for, however long it takes (from inside a
// callback of the same adapter, on its own thread, nothing is waited for).
// A value that no registration returned, or one already removed, changes
// nothing. Always HBA_STATUS_OK.
HBA_STATUS HBARemoveCallback(HBA_CALLBACKHANDLE callbackHandle);

}  // extern "C"
