// Opening and closing adapters: an adapter index becomes an adapter table
// entry with its port device, its AEN mutex, its model and driver version;
// on top of that the opens by name and by WWN, and the close.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/driver_commands.h"
#include "svf/driver_records.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/hook_points.h"
#include "svf/platform.h"
#include "svf/process_state.h"
#include "svf/trace.h"

namespace svf {

namespace {

constexpr const char* kPortDevicePathFormat = "\\\\.\\scsi%d:";
constexpr const char* kPortDeviceNameFormat = "\\Device\\ScsiPort%d";
constexpr const char* kModelNameFormat = "%d%d%d%d";
constexpr std::size_t kPathRoom = 32;

// DriverVersion is read from this many characters of the node record's
// text, split at these characters into major, minor and build.
constexpr std::size_t kVersionTextLength = 32;
constexpr const char* kVersionSeparators = " .\n\t";
constexpr std::uint32_t kVersionTokens = 3;
constexpr std::uint32_t kVersionScale = 100;

// Adapter names end in the adapter index plus one; indexes run 0-63.
constexpr long kLowestAdapterNumber = 1;
constexpr long kHighestAdapterNumber = kMaxScsiPorts;

bool IsSeparator(char c) {
  return c != '\0' && std::strchr(kVersionSeparators, c) != nullptr;
}

// The leading decimal digits of the token at text (0 when there are none),
// held at UINT32_MAX when they name a larger number: a long run of digits
// never wraps round to a small version.
std::uint32_t LeadingNumber(const char* text) {
  std::uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + static_cast<std::uint64_t>(*text - '0');
    if (v > UINT32_MAX) v = UINT32_MAX;
  }
  return static_cast<std::uint32_t>(v);
}

// The driver version number of the node record's version text
// "major.minor.build" (room bytes at most): (major * 100 + minor) * 100 +
// build, from the first 32 characters; a missing part, or one without
// leading digits, counts as 0, and further parts are ignored. A number too
// large for 32 bits, in a part or in the whole, gives UINT32_MAX.
std::uint32_t ParseDriverVersion(const char* text, std::size_t room) {
  char version[kVersionTextLength + 1] = {};
  std::size_t n = 0;
  while (n < kVersionTextLength && n < room && text[n] != '\0') {
    version[n] = text[n];
    ++n;
  }
  // Tokens as strtok finds them: runs of separators count as one, and the
  // text's start and end hold none.
  std::uint32_t parts[kVersionTokens] = {};
  const char* p = version;
  for (std::uint32_t t = 0; t < kVersionTokens; ++t) {
    while (IsSeparator(*p)) ++p;
    if (*p == '\0') break;
    parts[t] = LeadingNumber(p);
    while (*p != '\0' && !IsSeparator(*p)) ++p;
  }
  // Computed in 64 bits from parts of at most 32; the sum saturates too.
  const std::uint64_t v =
      (std::uint64_t{parts[0]} * kVersionScale + parts[1]) * kVersionScale +
      parts[2];
  return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// The model name of a chip: its device identifier's four nibbles, each in
// decimal ("7539" for 0x7539, "110211" for 0x1A2B).
void FormModelName(std::uint16_t deviceId, char* out, std::size_t room) {
  std::snprintf(out, room, kModelNameFormat, deviceId >> 12,
                (deviceId >> 8) & 15, (deviceId >> 4) & 15, deviceId & 15);
}

// Gives an entry that this process took back: its AEN mutex handle, then
// its device. The entry is free (and may be taken by another thread) only
// once everything else in it is done with; a private entry stops being
// private last.
void ReleaseEntry(HBA_HANDLE h) {
  AdapterSlot& slot = AdapterTable[h];
  if (AenMutexTable[h] != plat::kInvalidHandle) {
    plat::MutexClose(AenMutexTable[h]);
    AenMutexTable[h] = plat::kInvalidHandle;
  }
  plat::DeviceClose(LoadDeviceHandle(slot));
  StoreDeviceHandle(slot, plat::kInvalidHandle);
  PrivateEntry[h].store(false);
}

// Closes an open entry: its event registration (while the device is still
// open, because the driver's reporting may be switched off through it),
// its trace file, then the rest.
void CloseEntry(HBA_HANDLE h) {
  (void)UnregisterAenForHandle(h);
  AdapterSlot& slot = AdapterTable[h];
  if (slot.TraceFile != nullptr) {
    std::fclose(slot.TraceFile);
    slot.TraceFile = nullptr;
  }
  ReleaseEntry(h);
}

// How long an open waits for the open-device mutex. Its holders only choose
// an entry, so this is only reached when a holder is stopped.
constexpr std::uint32_t kOpenDeviceMutexWaitMs = 10000;

// Indexed by HBA_HANDLE: the entry that an open has chosen and is opening
// its device into, after it let the open-device mutex go. No other open
// takes it meanwhile, and it is no handle yet (its device is not stored).
// Cleared once the device is stored, or the open failed.
std::atomic<bool> EntryOpening[kAdapterTableSize] = {};

// Whether entry v may be taken for adapter i: it is free (neither open nor
// being opened), and its column in this process is unregistered or
// registered for the same adapter (a registered column never changes
// adapter), with no request of a close for another adapter waiting on it.
// The open-device mutex is held.
bool EntryQualifies(HBA_HANDLE v, std::uint32_t i) {
  const AdapterSlot& slot = AdapterTable[v];
  // Being opened is looked at first: an open stores the device before it
  // clears the mark, so a mark seen cleared means the device is seen too.
  if (EntryOpening[v].load()) return false;
  if (LoadDeviceHandle(slot) != plat::kInvalidHandle) return false;
  if (PrivateEntry[v].load()) return false;
  return ColumnMayServe(v, i);
}

// Takes the first qualifying entry and opens the port device into it. The
// entry is chosen under the open-device mutex; the device is opened after
// that mutex is released, because the host may take its time to answer and
// no other open or attach, in this process or another, waits for that.
// Returns 0 and the entry, or the failure.
std::uint32_t TakeEntry(std::uint32_t i, const char* path, EntryUse use,
                        HBA_HANDLE* h) {
  // A mutex abandoned by a process that ended holding it is ours all the
  // same, and released below like any other.
  const plat::WaitResult wait =
      plat::MutexWait(OpenDeviceMutex, kOpenDeviceMutexWaitMs);
  if (wait != plat::WaitResult::kAcquired &&
      wait != plat::WaitResult::kAbandoned) {
    return HBA_STATUS_ERROR;
  }
  HookPoint(kHookOpenDeviceMutexHeld);
  HBA_HANDLE v = 1;
  while (v <= kMaxHandedOutHandle && !EntryQualifies(v, i)) ++v;
  if (v > kMaxHandedOutHandle) {
    (void)plat::MutexRelease(OpenDeviceMutex);
    return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  }
  EntryOpening[v].store(true);
  (void)plat::MutexRelease(OpenDeviceMutex);

  AdapterSlot& slot = AdapterTable[v];
  slot.TraceFile = nullptr;
  plat::Handle device = plat::kInvalidHandle;
  const std::uint32_t error =
      plat::DeviceOpen(path, plat::kGenericRead | plat::kGenericWrite, &device);
  if (error != plat::kErrSuccess) {
    EntryOpening[v].store(false);
    // A platform that reports no code still fails the open.
    return error != 0 ? error : HBA_STATUS_ERROR;
  }
  // A private entry is private before it is open, so that no caller's
  // handle test ever passes it.
  PrivateEntry[v].store(use == EntryUse::kPrivate);
  StoreDeviceHandle(slot, device);
  EntryOpening[v].store(false);
  *h = v;
  return HBA_STATUS_OK;
}

}  // namespace

std::uint32_t OpenAdapterByIndex(std::uint32_t i, HBA_HANDLE* out,
                                 EntryUse use) {
  if (out != nullptr) *out = 0;
  const int port = FindAdapterPort(i);
  if (port < 0) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  char path[kPathRoom];
  std::snprintf(path, sizeof path, kPortDevicePathFormat, port);

  HBA_HANDLE h = 0;
  const std::uint32_t taken = TakeEntry(i, path, use, &h);
  if (taken != HBA_STATUS_OK) return taken;

  // The entry is ours; the rest runs without the open-device mutex.
  AdapterSlot& slot = AdapterTable[h];
  std::snprintf(slot.PortDeviceName, sizeof slot.PortDeviceName,
                kPortDeviceNameFormat, port);
  slot.AdapterIndex = i;

  char mutexName[kAenMutexNameRoom];
  FormAenMutexName(i, mutexName, sizeof mutexName);
  plat::Handle mutex = plat::kInvalidHandle;
  if (plat::MutexCreate(mutexName, &mutex) != plat::kErrSuccess) {
    ReleaseEntry(h);
    return HBA_STATUS_ERROR;
  }
  AenMutexTable[h] = mutex;

  std::uint8_t node[drv::node::kSize] = {};
  std::uint8_t chip[drv::chip::kSize] = {};
  if (cmd::QueryNodeAndChip(slot, node, chip).status != HBA_STATUS_OK) {
    ReleaseEntry(h);
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  FormModelName(drv::GetU16(chip + drv::chip::kDeviceId), slot.ModelName,
                sizeof slot.ModelName);
  slot.DriverVersion = ParseDriverVersion(
      reinterpret_cast<const char*>(node) + drv::node::kDriverVersion,
      drv::node::kTextSize);
  slot.HandleNumber = h;
  if (out != nullptr) *out = h;
  return HBA_STATUS_OK;
}

void ClosePrivateEntry(HBA_HANDLE h) {
  if (!IsOpenEntry(h) || !PrivateEntry[h].load()) return;
  CloseEntry(h);
}

std::uint32_t OpenAdapterPortDevice(std::uint32_t i, plat::Handle* device,
                                    int* portOut) {
  *device = plat::kInvalidHandle;
  const int port = FindAdapterPort(i);
  if (port < 0) return HBA_STATUS_ERROR_ILLEGAL_INDEX;
  char path[kPathRoom];
  std::snprintf(path, sizeof path, kPortDevicePathFormat, port);
  const std::uint32_t error =
      plat::DeviceOpen(path, plat::kGenericRead | plat::kGenericWrite, device);
  if (error != plat::kErrSuccess) return error != 0 ? error : HBA_STATUS_ERROR;
  if (portOut != nullptr) *portOut = port;
  return HBA_STATUS_OK;
}

std::uint32_t ReopenPrivateEntryDevice(HBA_HANDLE h) {
  if (!IsOpenEntry(h) || !PrivateEntry[h].load()) {
    return HBA_STATUS_ERROR_INVALID_HANDLE;
  }
  AdapterSlot& slot = AdapterTable[h];
  // No entry is chosen, so the open-device mutex is not needed: the entry
  // stays open (and ours) throughout, with the old device until the new
  // one is in.
  plat::Handle device = plat::kInvalidHandle;
  int port = 0;
  const std::uint32_t opened =
      OpenAdapterPortDevice(slot.AdapterIndex, &device, &port);
  if (opened != HBA_STATUS_OK) return opened;
  const plat::Handle gone = LoadDeviceHandle(slot);
  StoreDeviceHandle(slot, device);
  plat::DeviceClose(gone);
  std::snprintf(slot.PortDeviceName, sizeof slot.PortDeviceName,
                kPortDeviceNameFormat, port);
  return HBA_STATUS_OK;
}

}  // namespace svf

using namespace svf;

HBA_HANDLE HBAOpenAdapter(char* adapterName) {
  if (adapterName == nullptr) return 0;
  const char* dash = std::strrchr(adapterName, '-');
  if (dash == nullptr) return 0;
  // Leading blanks and a sign are allowed; no digits give 0, which names no
  // adapter.
  const long number = std::strtol(dash + 1, nullptr, 10);
  if (number < kLowestAdapterNumber || number > kHighestAdapterNumber) {
    return 0;
  }
  HBA_HANDLE h = 0;
  if (OpenAdapterByIndex(static_cast<std::uint32_t>(number - 1), &h) !=
      HBA_STATUS_OK) {
    return 0;
  }
  OpenHandleTraceFile(h, adapterName);
  (void)RegisterAenForHandle(h);
  return h;
}

HBA_STATUS HBAOpenAdapterByWWN(HBA_HANDLE* handle, HBA_WWN wwn) {
  if (handle == nullptr) return HBA_STATUS_ERROR_ARG;
  *handle = 0;
  const HBA_UINT32 count = HBAGetNumberOfAdapters();
  bool chosen = false;
  bool nodeMatched = false;
  bool ambiguous = false;
  HBA_UINT32 choice = 0;
  for (HBA_UINT32 i = 0; i < count; ++i) {
    // A probe: no trace file and no event registration, so closing it is
    // only giving the entry back.
    HBA_HANDLE probe = 0;
    if (OpenAdapterByIndex(i, &probe) != HBA_STATUS_OK) continue;
    HBA_PORTATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    bool portMatched = false;
    if (HBAGetAdapterPortAttributes(probe, 0, &attributes) == HBA_STATUS_OK) {
      if (std::memcmp(&attributes.NodeWWN, &wwn, sizeof wwn) == 0) {
        if (nodeMatched) {
          ambiguous = true;
        } else {
          nodeMatched = true;
          chosen = true;
          choice = i;
        }
      } else if (std::memcmp(&attributes.PortWWN, &wwn, sizeof wwn) == 0) {
        // A port match replaces an earlier node match.
        portMatched = true;
        chosen = true;
        choice = i;
      }
    }
    ReleaseEntry(probe);
    if (portMatched || ambiguous) break;
  }
  if (ambiguous) return HBA_STATUS_ERROR_AMBIGUOUS_WWN;
  if (!chosen) return HBA_STATUS_ERROR_ILLEGAL_WWN;
  char name[kAdapterNameRoom];
  if (HBAGetAdapterName(choice, name) != HBA_STATUS_OK) {
    return HBA_STATUS_ERROR_ILLEGAL_WWN;
  }
  // The adapter was found; failing to open it now is a failure of the
  // call, not a success without a handle.
  const HBA_HANDLE h = HBAOpenAdapter(name);
  if (h == 0) return HBA_STATUS_ERROR;
  *handle = h;
  return HBA_STATUS_OK;
}

void HBACloseAdapter(HBA_HANDLE handle) {
  if (!IsOpenHandle(handle)) return;
  CloseEntry(handle);
}
