// The adapter table, adapter discovery over the registry, the adapter names
// and the registry readers.
#include <cstdio>
#include <cstring>

#include "svf/adapter_table.h"
#include "svf/entry_points.h"
#include "svf/platform.h"

namespace svf {

// An adapter index becomes a SCSI port by walking the ports in ascending order and counting those
// whose registry key passes IsAdapterPort. Counting, naming and opening share that test, so their
// numbering agrees as long as the registry does not change between calls; no result is cached. A
// handle is an index into both AdapterTable and PrivateEntry, which the open and close code fills
// and clears, and entry 0 is never a valid handle.
AdapterSlot AdapterTable[kAdapterTableSize];

namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text starts with the driver name prefix, case ignored.
bool HasDriverPrefix(const char* text) {
  // Only the text is lowered, so the prefix constant must itself be lower case to match. The
  // terminator test keeps a short text from being read past its end.
  for (std::size_t i = 0; i < kDriverNamePrefixLength; ++i) {
    if (text[i] == '\0' || LowerAscii(text[i]) != kDriverNamePrefix[i]) {
      return false;
    }
  }
  return true;
}

void CopyText(const char* text, char* out, std::size_t room) {
  if (out == nullptr || room == 0) return;
  std::size_t n = std::strlen(text);
  if (n >= room) n = room - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

// Indexed by handle. An open sets the mark before it stores the device, and a release clears it
// after the device is gone.
std::atomic<bool> PrivateEntry[kAdapterTableSize] = {};

std::size_t FormNumberedName(const char* prefix, std::uint32_t n, char* out,
                             std::size_t room) {
  if (out == nullptr || room == 0) return 0;
  std::size_t at = 0;
  while (prefix[at] != '\0' && at + 1 < room) {
    out[at] = prefix[at];
    ++at;
  }
  // The digits from the last, then in place in their order.
  char digits[10];
  // Ten digits are enough for the largest value, 4294967295.
  std::size_t d = 0;
  // The test comes last so that 0 still yields one digit. When room runs out the trailing digits
  // are dropped: prefix "P", number 123 and room 4 give "P12".
  do {
    digits[d++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (d != 0 && at + 1 < room) out[at++] = digits[--d];
  out[at] = '\0';
  return at;
}

bool IsOpenEntry(HBA_HANDLE h) {
  if (h == 0 || h > kMaxHandle) return false;
  return LoadDeviceHandle(AdapterTable[h]) != plat::kInvalidHandle;
}

bool IsOpenHandle(HBA_HANDLE h) {
  // IsOpenEntry goes first because its range check also guards the PrivateEntry index.
  return IsOpenEntry(h) && !PrivateEntry[h].load();
}

void ReadRegistryString(std::uint32_t root, const char* keyPath,
                        const char* valueName, const char* defaultText,
                        char* out, std::size_t room) {
  // Zero-filled, so that a value stored without its terminator still ends
  // in one; the last byte is always the terminator.
  char data[kRegistryTextRoom] = {};
  std::uint32_t size = kRegistryTextRoom;
  std::uint32_t type = 0;
  std::uint32_t status =
      plat::RegistryRead(root, keyPath, valueName, &type, data, &size);
  // A value of another type is no text, whatever its bytes spell: a
  // number whose bytes read "svf" names no driver.
  if (status != plat::kErrSuccess || type != plat::kRegSz) {
    CopyText(defaultText != nullptr ? defaultText : "", out, room);
    return;
  }
  data[kRegistryTextRoom - 1] = '\0';
  CopyText(data, out, room);
}

std::uint32_t ReadRegistryDword(std::uint32_t root, const char* keyPath,
                                const char* valueName,
                                std::uint32_t defaultValue) {
  std::uint8_t data[4] = {};
  std::uint32_t size = sizeof data;
  std::uint32_t type = 0;
  std::uint32_t status =
      plat::RegistryRead(root, keyPath, valueName, &type, data, &size);
  // Only a number counts as one: the text "1" is not an interrupt.
  if (status != plat::kErrSuccess || type != plat::kRegDword) {
    return defaultValue;
  }
  return std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 |
         std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 24;
}

bool IsAdapterPort(std::uint32_t port, char* driverText, std::size_t room) {
  if (port >= kMaxScsiPorts) return false;
  char key[kScsiPortKeyRoom];
  FormScsiPortKey(port, key, sizeof key);
  char driver[kRegistryTextRoom];
  ReadRegistryString(plat::kHkeyLocalMachine, key, kScsiPortDriverValue, "",
                     driver, sizeof driver);
  if (!HasDriverPrefix(driver)) return false;
  // A missing or unreadable value reads as 0, so such a port is not counted.
  if (ReadRegistryDword(plat::kHkeyLocalMachine, key, kScsiPortInterruptValue,
                        0) == 0) {
    return false;
  }
  CopyText(driver, driverText, room);
  return true;
}

int FindAdapterPort(std::uint32_t adapterIndex, char* driverText,
                    std::size_t room) {
  std::uint32_t count = 0;
  char driver[kRegistryTextRoom];
  for (std::uint32_t port = 0; port < kMaxScsiPorts; ++port) {
    // If ports 2 and 5 qualify, index 0 gives 2, index 1 gives 5 and index 2 gives -1.
    if (!IsAdapterPort(port, driver, sizeof driver)) continue;
    if (count == adapterIndex) {
      CopyText(driver, driverText, room);
      return static_cast<int>(port);
    }
    ++count;
  }
  return -1;
}

}  // namespace svf

using namespace svf;

HBA_UINT32 HBAGetNumberOfAdapters() {
  HBA_UINT32 count = 0;
  for (std::uint32_t port = 0; port < kMaxScsiPorts; ++port) {
    // The null buffer with zero room makes CopyText skip the driver text.
    if (IsAdapterPort(port, nullptr, 0)) ++count;
  }
  return count;
}

HBA_STATUS HBAGetAdapterName(HBA_UINT32 adapterIndex, char* adapterName) {
  if (adapterName == nullptr) return HBA_STATUS_ERROR_ARG;
  adapterName[0] = '\0';
  char driver[kRegistryTextRoom];
  if (FindAdapterPort(adapterIndex, driver, sizeof driver) >= 0) {
    // Cut to the standard's 256 characters, terminator included.
    if (std::snprintf(adapterName, kAdapterNameRoom, kAdapterNameFormat, driver,
                      static_cast<int>(adapterIndex + 1)) < 0) {
      adapterName[0] = '\0';
    }
  }
  return adapterName[0] != '\0' ? HBA_STATUS_OK
                                : HBA_STATUS_ERROR_ILLEGAL_INDEX;
}
