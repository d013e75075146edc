// The state a process holds while the library is loaded: the system-wide
// open-device mutex, the two shared mappings of the event store and the
// process slot claimed in it, the shared mapping of the poller-owner table,
// and the layout of the three mappings.
//
// Attach (src/hbaapi/attach.cpp) sets every variable below on the loading
// thread before any other function of the library can run, and detach
// clears them after the last one has ended, so readers need no lock for the
// variables themselves. What lies inside the two mappings is shared with
// other processes: access its words with std::atomic_ref or under the lock
// the event store names for them.
//
// Integers in the mappings are 32-bit unsigned in the machine's own byte
// order (little-endian), but for the 64-bit words named as such; every
// offset below is a multiple of 4, and of 8 for a 64-bit word, and every
// view is aligned to at least 8 bytes, so each word may be used through
// MappingWord() (MappingWord64()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "svf/platform.h"

namespace svf {

// ---------------------------------------------------------------------------
// Named objects shared by every process that loads the library
// ---------------------------------------------------------------------------

inline constexpr const char* kOpenDeviceMutexName = "SVHbaApiOpenDeviceMutex";
inline constexpr const char* kAenMapName = "FCMGT_GetAENMapFile";
inline constexpr const char* kElsMapName = "FCMGT_AEN_ELS_MapFile";
inline constexpr const char* kPollerOwnerMapName = "FCMGT_AEN_Poller_MapFile";

// ---------------------------------------------------------------------------
// Layout of the AenMap ("FCMGT_GetAENMapFile"): eight ProcessEventSlot
// records, then the SharedAenUsers counters.
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t kProcessSlotCount = 8;
// ProcessSlotIndex of a process that holds no slot.
inline constexpr std::uint32_t kNoProcessSlot = kProcessSlotCount;

inline constexpr std::uint32_t kEventColumnCount = 65;  // handle values 0-64
inline constexpr std::uint32_t kEventRingLength = 32;   // entries per column
inline constexpr std::uint32_t kAenRecordSize = 16;     // one DrvAenRecord

// ProcessEventSlot, offsets from the start of the slot (c: column, i: ring
// entry).
// The in-use word: 0 while the slot is free; while a process holds it, that
// process's identifier (OwnerWord), never 0. A slot whose owner no longer
// exists may be taken over by an attaching process.
inline constexpr std::size_t kSlotInUseOffset = 0;
// The in-use word of a slot whose owner is not known (a build that writes
// 1, as the slot's original form did): never taken over.
inline constexpr std::uint32_t kUnknownSlotOwner = 1;
// The in-use word a process writes: its identifier, or, for identifiers
// that could be read as a free slot or an unknown owner, one above.
constexpr std::uint32_t OwnerWord(std::uint32_t processId) {
  return processId > kUnknownSlotOwner ? processId : kUnknownSlotOwner + 1;
}
inline constexpr std::size_t kSlotRingsOffset = 4;
inline constexpr std::size_t kSlotHeadsOffset =
    kSlotRingsOffset + std::size_t{kAenRecordSize} * kEventRingLength *
                           kEventColumnCount;  // 33284
inline constexpr std::size_t kSlotSizesOffset =
    kSlotHeadsOffset + 4 * kEventColumnCount;  // 33544
inline constexpr std::size_t kSlotTailsOffset =
    kSlotSizesOffset + 4 * kEventColumnCount;  // 33804
inline constexpr std::size_t kSlotAdaptersOffset =
    kSlotTailsOffset + 4 * kEventColumnCount;  // 34064
inline constexpr std::size_t kProcessEventSlotSize =
    kSlotAdaptersOffset + 4 * kEventColumnCount;  // 34324

constexpr std::size_t SlotRingEntryOffset(std::uint32_t c, std::uint32_t i) {
  return kSlotRingsOffset +
         std::size_t{kAenRecordSize} * (kEventRingLength * c + i);
}
constexpr std::size_t SlotHeadOffset(std::uint32_t c) {
  return kSlotHeadsOffset + 4 * std::size_t{c};
}
constexpr std::size_t SlotSizeOffset(std::uint32_t c) {
  return kSlotSizesOffset + 4 * std::size_t{c};
}
constexpr std::size_t SlotTailOffset(std::uint32_t c) {
  return kSlotTailsOffset + 4 * std::size_t{c};
}
constexpr std::size_t SlotAdapterOffset(std::uint32_t c) {
  return kSlotAdaptersOffset + 4 * std::size_t{c};
}

// Column 0 is never registered (handle values start at 1), so its ring
// holds the slot's registration requests instead: one word per handle
// value h, written by the slot's own process when an open or a close of h
// could not have the adapter's AEN mutex in time, and applied (then
// cleared) by the next holder of that mutex, in any process. The word is
// 0 (nothing waits), kRequestSetUp + the adapter index (set column h up
// for that adapter) or kRequestClear + the adapter index (clear column h).
inline constexpr std::uint32_t kFirstEventColumn = 1;
inline constexpr std::uint32_t kRequestSetUp = 0x52550000;  // "RU"
inline constexpr std::uint32_t kRequestClear = 0x52430000;  // "RC"
inline constexpr std::uint32_t kRequestKindMask = 0xFFFF0000;
inline constexpr std::uint32_t kRequestAdapterMask = 0x0000FFFF;
constexpr std::size_t SlotRequestOffset(std::uint32_t h) {
  return kSlotRingsOffset + 4 * std::size_t{h};
}
static_assert(SlotRequestOffset(kEventColumnCount - 1) + 4 <=
              SlotRingEntryOffset(kFirstEventColumn, 0));

// The owner's identity: one 64-bit word beside the requests, in the unused
// end of column 0's ring, at the first offset there that lies on an 8-byte
// boundary of the AenMap (SlotIdentityOffset below: a slot is 34324 bytes
// long, so every other slot starts 4 bytes past one). Its owner half repeats
// the in-use word it was written with; its start half is the owner's StartStamp
// (0: not known). A process that exists under the in-use word's identifier but
// started at another time than the record says is not the owner: the owner
// ended and its identifier was given to another process. A record whose owner
// half is not the slot's in-use word tells nothing (the slot is being claimed
// or taken over, or a build that keeps no record holds it); its owner is
// then judged by its identifier alone. The claim writes the record once it
// has cleared the slot; a detach clears it before it frees the slot.
inline constexpr std::size_t kSlotIdentityArea =
    SlotRequestOffset(kEventColumnCount);  // 264
inline constexpr std::size_t kSlotIdentitySize = 8;
inline constexpr unsigned kIdentityStartShift = 32;
inline constexpr std::uint64_t kIdentityOwnerMask = 0xFFFFFFFFu;
// A process's start time (plat::ProcessStartTime) as the record keeps it:
// its two halves folded into one word, never 0.
constexpr std::uint32_t StartStamp(std::uint64_t startTime) {
  const auto folded = static_cast<std::uint32_t>(startTime ^ (startTime >> 32));
  return folded != 0 ? folded : 1;
}
constexpr std::uint64_t SlotIdentity(std::uint32_t ownerWord,
                                     std::uint32_t startStamp) {
  return (std::uint64_t{startStamp} << kIdentityStartShift) | ownerWord;
}
constexpr std::uint32_t IdentityOwner(std::uint64_t identity) {
  return static_cast<std::uint32_t>(identity & kIdentityOwnerMask);
}
constexpr std::uint32_t IdentityStart(std::uint64_t identity) {
  return static_cast<std::uint32_t>(identity >> kIdentityStartShift);
}

// The AenMap as a whole.
constexpr std::size_t ProcessSlotOffset(std::uint32_t p) {
  return kProcessEventSlotSize * p;
}
inline constexpr std::uint32_t kSharedAenUsersCount = 65;  // the 65th unused
inline constexpr std::size_t kSharedAenUsersOffset =
    ProcessSlotOffset(kProcessSlotCount);  // 274592
inline constexpr std::size_t kSharedAenUsersSize =
    4 * std::size_t{kSharedAenUsersCount};  // 260
constexpr std::size_t SharedAenUsersOffset(std::uint32_t adapterIndex) {
  return kSharedAenUsersOffset + 4 * std::size_t{adapterIndex};
}
inline constexpr std::uint32_t kAenMapSize = static_cast<std::uint32_t>(
    kSharedAenUsersOffset + kSharedAenUsersSize);  // 274852

// The identity record of slot p, from the start of the slot.
constexpr std::size_t SlotIdentityOffset(std::uint32_t p) {
  return kSlotIdentityArea + (ProcessSlotOffset(p) + kSlotIdentityArea) % 8;
}
static_assert(SlotIdentityOffset(0) == 264 && SlotIdentityOffset(1) == 268);
static_assert((ProcessSlotOffset(1) + SlotIdentityOffset(1)) % 8 == 0);
static_assert(SlotIdentityOffset(1) + kSlotIdentitySize <=
              SlotRingEntryOffset(kFirstEventColumn, 0));

// ---------------------------------------------------------------------------
// Layout of the ElsMap ("FCMGT_AEN_ELS_MapFile"): one region per process
// slot; in it a reserved word, then one 132-byte record per ring entry of
// the slot, each a reserved word and a 128-byte link-incident payload.
// ---------------------------------------------------------------------------

inline constexpr std::size_t kElsRegionRecordsOffset = 4;
inline constexpr std::size_t kElsRecordSize = 132;
inline constexpr std::size_t kElsRecordPayloadOffset = 4;
inline constexpr std::size_t kElsPayloadSize = 128;
inline constexpr std::size_t kElsRegionSize =
    kElsRegionRecordsOffset +
    kElsRecordSize * kEventRingLength * kEventColumnCount;  // 274564
inline constexpr std::uint32_t kElsMapSize =
    static_cast<std::uint32_t>(kElsRegionSize * kProcessSlotCount);  // 2196512

constexpr std::size_t ElsRegionOffset(std::uint32_t p) {
  return kElsRegionSize * p;
}
// Offset of the payload of ring entry i of column c inside a region.
constexpr std::size_t ElsPayloadOffset(std::uint32_t c, std::uint32_t i) {
  return kElsRegionRecordsOffset +
         kElsRecordSize * (kEventRingLength * std::size_t{c} + i) +
         kElsRecordPayloadOffset;
}

// The records of column 0 in a slot's ElsMap region (never a column's)
// hold the slot's staged read: the last answer of the driver's event read
// that a thread of the slot's process distributes, kept in shared memory
// until every column has it, so that when the process dies half way the
// next holder of the adapter's AEN mutex finishes the distribution. Offsets
// from the start of the region:
//   state   0 while no distribution runs, else kStagedBusy + adapter index
//   count   the records of the answer, 1 to 32
//   kept    the distributor's own column and how many of the first events
//           it took for itself: column * 256 + number (0: none kept)
//   cursor  the event being written: kCursorValid | slot << 24 |
//           column << 16 | event << 8 | the column's head before the write
//   records 32 driver event records of 16 bytes
//   frames  the 8 link-incident payloads of the answer's frame slots
inline constexpr std::size_t kStagedStateOffset = kElsRegionRecordsOffset;
inline constexpr std::size_t kStagedCountOffset = kStagedStateOffset + 4;
inline constexpr std::size_t kStagedKeptOffset = kStagedCountOffset + 4;
inline constexpr std::size_t kStagedCursorOffset = kStagedKeptOffset + 4;
inline constexpr std::size_t kStagedRecordsOffset = kStagedCursorOffset + 4;
inline constexpr std::uint32_t kStagedRecords = 32;
inline constexpr std::size_t kStagedFramesOffset =
    kStagedRecordsOffset + std::size_t{kAenRecordSize} * kStagedRecords;
inline constexpr std::uint32_t kStagedFrames = 8;
inline constexpr std::size_t kStagedEnd =
    kStagedFramesOffset + kElsPayloadSize * kStagedFrames;  // 1556
inline constexpr std::uint32_t kStagedBusy = 0x53420000;    // "SB"
inline constexpr std::uint32_t kCursorValid = 0x80000000;
static_assert(kStagedEnd <=
              ElsPayloadOffset(kFirstEventColumn, 0) - kElsRecordPayloadOffset);
static_assert(kStagedEnd == 1556);

static_assert(kSlotHeadsOffset == 33284);
static_assert(kSlotSizesOffset == 33544);
static_assert(kSlotTailsOffset == 33804);
static_assert(kSlotAdaptersOffset == 34064);
static_assert(kProcessEventSlotSize == 34324);
static_assert(kSharedAenUsersOffset == 274592);
static_assert(kAenMapSize == 274852);
static_assert(kElsRegionSize == 274564);
static_assert(kElsMapSize == 2196512);
static_assert(ElsPayloadOffset(0, 0) == 8);
static_assert(ElsPayloadOffset(kEventColumnCount - 1, kEventRingLength - 1) +
                  kElsPayloadSize ==
              kElsRegionSize);

// ---------------------------------------------------------------------------
// Layout of the PollerOwnerMap ("FCMGT_AEN_Poller_MapFile"): the
// poller-owner table (src/events/callback_dispatch.cpp). One entry per
// adapter index 0-63, each one 64-bit word, read and written whole:
//   bits 0-15   the owner: 0 while no poller polls the adapter, else the
//               process slot of the process whose poller polls it, plus 1
//   bits 16-63  the owner's stamp: plat::MonotonicMs() at its last poll of
//               the adapter (0: never stamped)
// A mapping that is newly made is all zero: no adapter has an owner.
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t kPollerOwnerEntries = 64;
inline constexpr std::size_t kPollerOwnerEntrySize = 8;
constexpr std::size_t PollerOwnerEntryOffset(std::uint32_t adapterIndex) {
  return kPollerOwnerEntrySize * adapterIndex;
}
inline constexpr std::uint32_t kPollerOwnerMapSize =
    static_cast<std::uint32_t>(kPollerOwnerEntrySize * kPollerOwnerEntries);
inline constexpr std::uint64_t kPollerOwnerFieldMask = 0xFFFF;
inline constexpr unsigned kPollerStampShift = 16;
inline constexpr std::uint64_t kPollerStampMask = (std::uint64_t{1} << 48) - 1;
static_assert(kPollerOwnerMapSize == 512);

// The 32-bit word at a byte offset of a view.
inline std::uint32_t* MappingWord(std::uint8_t* view, std::size_t offset) {
  return reinterpret_cast<std::uint32_t*>(view + offset);
}
// The 64-bit word at a byte offset of a view (a multiple of 8 from its
// start).
inline std::uint64_t* MappingWord64(std::uint8_t* view, std::size_t offset) {
  return reinterpret_cast<std::uint64_t*>(view + offset);
}

// ---------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------

// This process's handle of "SVHbaApiOpenDeviceMutex", or kInvalidHandle.
// Taken around the choice of an adapter table entry, and never across an
// exchange with the host; attach does not take it (a process slot is
// claimed by a compare-and-exchange of its in-use word).
extern plat::Handle OpenDeviceMutex;
// "FCMGT_GetAENMapFile": its mapping handle and its view, or none.
extern plat::Handle AenMapHandle;
extern std::uint8_t* AenMap;
// "FCMGT_AEN_ELS_MapFile": the same.
extern plat::Handle ElsMapHandle;
extern std::uint8_t* ElsMap;
// "FCMGT_AEN_Poller_MapFile": the same. (A program that links the core
// and sets the views itself may leave it none: its process then polls the
// adapters of its own callbacks itself.)
extern plat::Handle PollerOwnerMapHandle;
extern std::uint8_t* PollerOwnerMap;
// The process slot held, 0-7, or kNoProcessSlot.
extern std::uint32_t ProcessSlotIndex;

// Whether attach succeeded and the process holds everything above. The
// registration functions answer HBA_STATUS_ERROR when it is false: a POSIX
// library cannot refuse to load, so this is how a loader learns that it
// cannot use it.
bool LibraryAttached();

// The COM start-up of attach. Writes its failure lines to log when log is
// not null. Returns 0 on success, otherwise the failing COM result.
// *apartmentEntered tells whether this call entered COM on the calling
// thread (and detach owes COM one shut-down).
std::int32_t InitializeCom(std::FILE* log, bool* apartmentEntered);

}  // namespace svf
