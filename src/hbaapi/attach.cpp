// Process attach and detach: the system-wide objects every process of the
// library shares (the open-device mutex, the two mappings of the event
// store and the mapping of the poller-owner table), the claim of a process
// slot, the attach log and COM.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "svf/events.h"
#include "svf/hook_points.h"
#include "svf/platform.h"
#include "svf/process_state.h"
#include "svf/trace.h"

namespace svf {

plat::Handle OpenDeviceMutex = plat::kInvalidHandle;
plat::Handle AenMapHandle = plat::kInvalidHandle;
std::uint8_t* AenMap = nullptr;
plat::Handle ElsMapHandle = plat::kInvalidHandle;
std::uint8_t* ElsMap = nullptr;
plat::Handle PollerOwnerMapHandle = plat::kInvalidHandle;
std::uint8_t* PollerOwnerMap = nullptr;
std::uint32_t ProcessSlotIndex = kNoProcessSlot;

namespace {

constexpr const char* kAttachLogName = "SVInitLog.txt";
constexpr int kLineComSuccess = 865;
constexpr int kLineComFailure = 870;

// Set by a successful attach, cleared by detach. Attach and detach run one
// at a time on the loading thread; other threads only read it afterwards.
std::atomic<bool> Attached{false};
// Whether the attach entered COM on its thread, so that detach leaves it.
bool ComEntered = false;

std::atomic_ref<std::uint32_t> SlotInUseWord(std::uint32_t p) {
  return std::atomic_ref<std::uint32_t>(
      *MappingWord(AenMap, ProcessSlotOffset(p) + kSlotInUseOffset));
}
std::atomic_ref<std::uint64_t> SlotIdentityWord(std::uint32_t p) {
  return std::atomic_ref<std::uint64_t>(
      *MappingWord64(AenMap, ProcessSlotOffset(p) + SlotIdentityOffset(p)));
}

// This process's identity record: its owner word and start stamp (0 when
// the system does not tell its start).
std::uint64_t OwnIdentity() {
  const std::uint32_t pid = plat::CurrentProcessId();
  std::uint64_t start = 0;
  const std::uint32_t stamp =
      plat::ProcessStartTime(pid, &start) ? StartStamp(start) : 0;
  return SlotIdentity(OwnerWord(pid), stamp);
}

// Whether the process that slot p's in-use word names (owner, as read
// once) still holds it: a process of that identifier exists and, when the
// slot's identity record is its own and tells a start, started when the
// record says. A process that cannot be asked counts as the owner.
bool OwnerAlive(std::uint32_t p, std::uint32_t owner) {
  if (!plat::ProcessExists(owner)) return false;
  const std::uint64_t identity = SlotIdentityWord(p).load();
  const std::uint32_t recorded = IdentityStart(identity);
  if (IdentityOwner(identity) != owner || recorded == 0) return true;
  std::uint64_t start = 0;
  if (!plat::ProcessStartTime(owner, &start)) return true;
  return StartStamp(start) == recorded;
}

// Gives back the views and handles of the store and the open-device mutex,
// in the order detach uses; whatever is not held is skipped.
void ReleaseSharedObjects() {
  if (AenMap != nullptr) {
    plat::MappingUnmap(AenMap);
    AenMap = nullptr;
  }
  if (AenMapHandle != plat::kInvalidHandle) {
    plat::MappingClose(AenMapHandle);
    AenMapHandle = plat::kInvalidHandle;
  }
  if (ElsMap != nullptr) {
    plat::MappingUnmap(ElsMap);
    ElsMap = nullptr;
  }
  if (ElsMapHandle != plat::kInvalidHandle) {
    plat::MappingClose(ElsMapHandle);
    ElsMapHandle = plat::kInvalidHandle;
  }
  if (PollerOwnerMap != nullptr) {
    plat::MappingUnmap(PollerOwnerMap);
    PollerOwnerMap = nullptr;
  }
  if (PollerOwnerMapHandle != plat::kInvalidHandle) {
    plat::MappingClose(PollerOwnerMapHandle);
    PollerOwnerMapHandle = plat::kInvalidHandle;
  }
  if (OpenDeviceMutex != plat::kInvalidHandle) {
    plat::MutexClose(OpenDeviceMutex);
    OpenDeviceMutex = plat::kInvalidHandle;
  }
}

// Creates or opens one mapping of the store (restricted from its creation,
// see include/svf/platform.h) and maps it whole. A mapping that did not
// exist is zero-filled by the platform (a new paging-file mapping is, and
// so is a new POSIX one), so nothing is cleared here: a slot that another
// process claims meanwhile is never wiped. On failure *handle and *view
// keep whatever was obtained, for ReleaseSharedObjects.
bool MapStore(const char* name, std::uint32_t size, plat::Handle* handle,
              std::uint8_t** view) {
  bool existed = false;
  if (plat::MappingCreate(name, size, handle, &existed) != plat::kErrSuccess) {
    *handle = plat::kInvalidHandle;
    return false;
  }
  *view = static_cast<std::uint8_t*>(plat::MappingMap(*handle));
  return *view != nullptr;
}

// Claims the lowest free process slot: its in-use word goes from 0 to this
// process's owner word in one compare-and-exchange, so two processes never
// take one slot and no lock is needed; then the slot is cleared behind its
// in-use word and its identity record written. Slots whose owners ended
// are taken over first (and the counts their columns held lowered), so
// that processes that died cannot lock later ones out, even when their
// identifiers have been given to other processes since.
bool ClaimProcessSlot() {
  const std::uint64_t identity = OwnIdentity();
  const std::uint32_t me = IdentityOwner(identity);
  for (std::uint32_t p = 0; p < kProcessSlotCount; ++p) {
    const std::uint32_t owner = SlotInUseWord(p).load();
    if (owner != 0 && owner != kUnknownSlotOwner && owner != me &&
        !OwnerAlive(p, owner)) {
      (void)ReclaimProcessSlot(p, owner);
    }
  }
  for (std::uint32_t p = 0; p < kProcessSlotCount; ++p) {
    std::uint32_t free = 0;
    if (!SlotInUseWord(p).compare_exchange_strong(free, me)) continue;
    ProcessSlotIndex = p;
    HookPoint(kHookAttachSlotClaimed);
    ClearProcessSlotBody(p);
    SlotIdentityWord(p).store(identity);
    return true;
  }
  ProcessSlotIndex = kNoProcessSlot;
  return false;
}

// The open-device mutex, the mappings and the slot claim. Nothing here
// waits for another process: attach runs under the loader lock on Windows.
bool AttachSharedObjects() {
  if (plat::MutexCreate(kOpenDeviceMutexName, &OpenDeviceMutex) !=
      plat::kErrSuccess) {
    OpenDeviceMutex = plat::kInvalidHandle;
    return false;
  }
  if (!MapStore(kAenMapName, kAenMapSize, &AenMapHandle, &AenMap) ||
      !MapStore(kElsMapName, kElsMapSize, &ElsMapHandle, &ElsMap) ||
      !MapStore(kPollerOwnerMapName, kPollerOwnerMapSize, &PollerOwnerMapHandle,
                &PollerOwnerMap)) {
    ProcessSlotIndex = kNoProcessSlot;
    return false;
  }
  return ClaimProcessSlot();
}

}  // namespace

bool LibraryAttached() { return Attached.load(); }

bool LibraryAttach() {
  if (Attached.load()) return true;
  if (!AttachSharedObjects()) {
    ReleaseSharedObjects();
    return false;
  }

  // Not through a link: a program started in a directory others may write
  // would otherwise empty whatever file a link of that name points at.
  std::FILE* log = plat::FileOpenEmptied(kAttachLogName, true);
  const std::int32_t com = InitializeCom(log, &ComEntered);
  if (log != nullptr) {
    if (com == 0) {
      FileTrace(kModHbaapi, kLineComSuccess, log,
                "-------WMI initialize success \n");
    } else {
      FileTrace(kModHbaapi, kLineComFailure, log,
                "-------WMI initialize fail \n");
    }
    std::fclose(log);
  }
  Attached.store(true);
  return true;
}

bool LibraryDetach(bool processEnding) {
  // A failed attach has given everything back already.
  if (!Attached.load()) return false;
  if (processEnding) HookPoint(kHookDetachProcessEnding);
  if (!ReleaseAllCallbacks(processEnding)) {
    // A thread of the library's callbacks has not ended in time (a
    // callback that runs long, a poll that hangs): it will come back into
    // the library and use the store. So the module stays loaded, and
    // everything the thread may use stays as it is, the process slot held;
    // the library stays attached, and a later load of it in this process
    // finds it so and goes on with it.
    (void)plat::PinLibrary();
    DebugTrace(
        "LibraryDetach: a callback thread has not ended; the library stays "
        "loaded");
    return true;
  }
  if (ProcessSlotIndex < kProcessSlotCount) {
    const std::uint32_t p = ProcessSlotIndex;
    if (!ProcessSlotCounted(p)) {
      SlotIdentityWord(p).store(0);
      SlotInUseWord(p).store(0);
    } else if (!processEnding) {
      // Handles left open: the counts their columns hold are lowered as a
      // take-over lowers them.
      (void)ReclaimProcessSlot(p, OwnerWord(plat::CurrentProcessId()));
    }
    // Otherwise (an ending process waits for no mutex, or a mutex was not
    // had) the slot stays marked with this process's owner word and
    // identity, and the first attach after this process is gone takes it
    // over, also when its identifier belongs to another process by then.
  }
  ReleaseSharedObjects();
  ProcessSlotIndex = kNoProcessSlot;
  // A process that is ending leaves COM to the system: its shut-down may
  // wait for threads that are already gone.
  if (ComEntered && !processEnding) {
    HookPoint(kHookDetachComUninitialize);
    plat::ComUninitialize();
    ComEntered = false;
  }
  Attached.store(false);
  return false;
}

}  // namespace svf
