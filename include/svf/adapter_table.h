// The process's table of open adapters, adapter discovery over the
// registry, and the two registry readers.
//
// Adapters are found afresh on every call: SCSI port n (0-63) is one of the
// library's adapters when its key "HARDWARE\DEVICEMAP\Scsi\Scsi Port n" has
// a "Driver" value starting with "svf" (case ignored) and a non-zero
// "Interrupt" value. An adapter's index is the number of adapter ports with
// a lower port number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hba_std.h"
#include "svf/platform.h"

namespace svf {

inline constexpr std::uint32_t kAdapterTableSize = 65;  // handle values 0-64
inline constexpr std::uint32_t kMaxHandle = 64;         // highest tested value
inline constexpr std::uint32_t kMaxHandedOutHandle = 63;
inline constexpr std::uint32_t kMaxScsiPorts = 64;      // ports 0-63
inline constexpr std::uint32_t kAdapterNameRoom = 256;  // the standard's buffer
inline constexpr std::uint32_t kSlotTextRoom = 32;  // ModelName, PortDeviceName
// A registry text is read into this many bytes; the last is always the
// terminator, so a text has at most 255 characters.
inline constexpr std::uint32_t kRegistryTextRoom = 256;

// Registry names of discovery. A port's key is the prefix followed by the
// port number in decimal ("HARDWARE\DEVICEMAP\Scsi\Scsi Port %d").
inline constexpr const char* kScsiPortKeyPrefix =
    "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port ";
inline constexpr std::size_t kScsiPortKeyRoom = 64;
inline constexpr const char* kScsiPortDriverValue = "Driver";
inline constexpr const char* kScsiPortInterruptValue = "Interrupt";
// The first characters of the maker's driver file name ("svfmpd.sys") that
// a port's "Driver" value must start with.
inline constexpr const char* kDriverNamePrefix = "svf";
inline constexpr std::size_t kDriverNamePrefixLength = 3;
inline constexpr const char* kAdapterNameFormat = "Sarvel-%s-%d";

// The state of one open handle. Free when DeviceHandle is kInvalidHandle.
struct AdapterSlot {
  plat::Handle DeviceHandle = plat::kInvalidHandle;  // the SCSI port device
  char ModelName[kSlotTextRoom] = {};       // chip id printed "%d%d%d%d"
  std::FILE* TraceFile = nullptr;           // the handle's trace file, or none
  char PortDeviceName[kSlotTextRoom] = {};  // "\Device\ScsiPort%d"
  std::uint32_t DriverVersion = 0;          // (major*100+minor)*100+build
  std::uint32_t AdapterIndex = 0;           // 0-63
  std::uint32_t HandleNumber = 0;           // the entry's own handle value
  std::uint16_t IFlags = 0;                 // bit 0: target mapping running
};

// The model names of the first two chip generations. The functions that
// these chips cannot serve compare them with the first four characters of
// an entry's ModelName.
inline constexpr const char* kModelKv7a = "KV7A";
inline constexpr const char* kModelKv8a = "KV8A";
inline constexpr std::size_t kModelCompared = 4;
inline bool ModelIs(const AdapterSlot& slot, const char* model) {
  return std::strncmp(slot.ModelName, model, kModelCompared) == 0;
}

// Indexed by HBA_HANDLE. Entry 0 and entry 64 are never opened. Free at load.
extern AdapterSlot AdapterTable[kAdapterTableSize];

// DeviceHandle is read without a lock by every handle test while another
// thread may be opening or closing another entry (or, wrongly, the same
// one), so it is always read and written through these.
inline plat::Handle LoadDeviceHandle(const AdapterSlot& slot) {
  return std::atomic_ref<plat::Handle>(
             const_cast<plat::Handle&>(slot.DeviceHandle))
      .load(std::memory_order_acquire);
}
inline void StoreDeviceHandle(AdapterSlot& slot, plat::Handle device) {
  std::atomic_ref<plat::Handle>(slot.DeviceHandle)
      .store(device, std::memory_order_release);
}

// IFlags bit 0 is set while a target mapping runs on the handle. It is a
// marker, not a lock: two walks on one handle both set and clear it, so the
// word is only changed atomically. Both return the word after the change.
inline constexpr std::uint16_t kIFlagMappingRunning = 0x0001;
inline std::uint16_t SetIFlags(AdapterSlot& slot, std::uint16_t bits) {
  return static_cast<std::uint16_t>(
      std::atomic_ref<std::uint16_t>(slot.IFlags)
          .fetch_or(bits, std::memory_order_acq_rel) |
      bits);
}
inline std::uint16_t ClearIFlags(AdapterSlot& slot, std::uint16_t bits) {
  return static_cast<std::uint16_t>(
      std::atomic_ref<std::uint16_t>(slot.IFlags)
          .fetch_and(static_cast<std::uint16_t>(~bits),
                     std::memory_order_acq_rel) &
      ~bits);
}
inline std::uint16_t LoadIFlags(const AdapterSlot& slot) {
  return std::atomic_ref<std::uint16_t>(const_cast<std::uint16_t&>(slot.IFlags))
      .load(std::memory_order_acquire);
}

// Indexed by HBA_HANDLE: whether the entry is a private one, kept for the
// library's own use (the private handle of a callback record) for as long
// as its owner holds it. A private entry is open like any other, but it is
// no caller's handle: IsOpenHandle refuses it and no open hands it out.
// Set by the open that chose the entry (while no other open can take it)
// before the entry's device is stored, and cleared only after the entry is
// free again.
extern std::atomic<bool> PrivateEntry[kAdapterTableSize];

// True when h is 1-64 and its entry's device is open, and the entry is not
// private: the test of a caller's handle. Values 0 and above 64 are refused
// without looking at the table.
bool IsOpenHandle(HBA_HANDLE h);
// True when h is 1-64 and its entry's device is open, private or not.
bool IsOpenEntry(HBA_HANDLE h);

// Who an entry opened by OpenAdapterByIndex is for.
enum class EntryUse {
  kCaller,   // a caller's handle (and the probes of the open by WWN)
  kPrivate,  // a private entry of the library, see PrivateEntry
};

// Opens adapter index i into the first free entry of 1-63 (src/hbaapi/
// open.cpp): its port device, its AEN mutex, its ModelName and
// DriverVersion from the driver. No trace file, no event registration.
// Returns 0 and writes the handle to *h; otherwise writes 0 and returns
// HBA_STATUS_ERROR_ILLEGAL_INDEX (no such adapter, or no entry free),
// HBA_STATUS_ERROR (open-device mutex or AEN mutex not had), the platform's
// error code (the device cannot be opened) or HBA_STATUS_ERROR_NOT_SUPPORTED
// (a driver query failed). Blocks on the registry, the open-device mutex
// and the driver.
std::uint32_t OpenAdapterByIndex(std::uint32_t i, HBA_HANDLE* h,
                                 EntryUse use = EntryUse::kCaller);

// Closes a private entry that OpenAdapterByIndex opened with
// EntryUse::kPrivate, as HBACloseAdapter closes a caller's handle (event
// registration first, then trace file, AEN mutex and device); then the
// entry may be handed out again. Anything else is ignored. Blocks on the
// adapter's AEN mutex and the driver.
void ClosePrivateEntry(HBA_HANDLE h);

// Gives private entry h a new device of its adapter's port in place of
// one that is gone (a device of a lost adapter-host connection, see
// plat::DeviceGeneration); everything else in the entry stays. Returns 0,
// or the status of finding the port (HBA_STATUS_ERROR_ILLEGAL_INDEX) or
// the platform's error code of the open; the entry keeps its old device
// then. Only the entry's owner calls it, while nothing else uses the
// entry's device. Blocks on the registry and the device open.
std::uint32_t ReopenPrivateEntryDevice(HBA_HANDLE h);

// Opens adapter index i's SCSI port device (for reading and writing) into
// *device, outside any entry, and its port number into *port when given.
// Returns 0, HBA_STATUS_ERROR_ILLEGAL_INDEX (no such adapter) or the
// platform's error code of the open. Blocks on the registry and the open.
std::uint32_t OpenAdapterPortDevice(std::uint32_t i, plat::Handle* device,
                                    int* port = nullptr);

// Whether SCSI port n is one of the library's adapters; when it is and
// driverText is given, copies its "Driver" value (at most room-1 characters
// and a NUL) there. Ports 64 and above never are. Blocks on the registry.
bool IsAdapterPort(std::uint32_t port, char* driverText, std::size_t room);

// The SCSI port number of adapter index i, or -1 when there is no such
// adapter; when found and driverText is given, the port's "Driver" value
// as IsAdapterPort gives it.
int FindAdapterPort(std::uint32_t adapterIndex, char* driverText = nullptr,
                    std::size_t room = 0);

// Writes prefix followed by n in decimal into out (room bytes), cut to fit
// and always terminated when room is not 0; returns the length written.
// What discovery and the OS device-name search form for every port and
// every device they try (a port's key, "\\.\PhysicalDrive5"), without
// formatting.
std::size_t FormNumberedName(const char* prefix, std::uint32_t n, char* out,
                             std::size_t room);

// The registry key of SCSI port n (kScsiPortKeyPrefix and n) in out.
inline void FormScsiPortKey(std::uint32_t port, char* out, std::size_t room) {
  (void)FormNumberedName(kScsiPortKeyPrefix, port, out, room);
}

// Registry readers. Each caller gets its own text in its own buffer.
// ReadRegistryString writes into out (cut to room, always terminated when
// room is not 0) the value's data as text, or defaultText when the key
// cannot be opened, the value is not of type REG_SZ or it does not fit 256
// bytes; the text has at most 255 characters.
void ReadRegistryString(std::uint32_t root, const char* keyPath,
                        const char* valueName, const char* defaultText,
                        char* out, std::size_t room);
// The value's first 4 bytes as a little-endian number, or defaultValue when
// the key cannot be opened, the value is not of type REG_DWORD or it is
// longer than 4 bytes. A shorter value gives its bytes, zero-extended.
std::uint32_t ReadRegistryDword(std::uint32_t root, const char* keyPath,
                                const char* valueName,
                                std::uint32_t defaultValue);

}  // namespace svf
