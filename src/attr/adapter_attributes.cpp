// HBA_GetAdapterAttributes: the adapter node, chip and hardware information
// records, and the "Driver" value of the adapter's SCSI port.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/driver_commands.h"
#include "svf/driver_records.h"
#include "svf/platform.h"
#include "svf/trace.h"

namespace svf {

bool IsExtendedRecordChip(std::uint16_t deviceId) {
  for (std::uint16_t chip : ExtendedRecordChips) {
    if (chip == deviceId) return true;
  }
  return false;
}

}  // namespace svf

namespace {

using namespace svf;
namespace node = drv::node;
namespace hwinfo = drv::hwinfo;

constexpr int kLineChipFailed = 156;

constexpr const char* kModelDescriptionFormat =
    "Sarvel %s Fibre Channel Adapter";
constexpr const char* kDriverFileFormat = "%s.sys";
// The serial number bits read as "A" + value / 100000 and value % 100000.
constexpr const char* kSerialFormat = "%c%05d";
constexpr std::uint32_t kSerialLetterStep = 100000;
constexpr std::uint8_t kSerialHighBits = 0x1F;
constexpr char kSerialSeparator = '-';

// A driver text of a record into a caller's field: read only inside its
// area (areaSize bytes; a text without a NUL ends with the area) and cut so
// that it fits room together with its terminator.
void CopyAreaText(char* field, std::size_t room, const std::uint8_t* area,
                  std::size_t areaSize) {
  const void* end = std::memchr(area, '\0', areaSize);
  std::size_t n = end == nullptr
                      ? areaSize
                      : static_cast<std::size_t>(
                            static_cast<const std::uint8_t*>(end) - area);
  if (n >= room) n = room - 1;
  std::memcpy(field, area, n);
  field[n] = '\0';
}

// The whole 128-byte area into the first 128 bytes of the field, and a
// terminator behind it; the rest of the field keeps what the caller had.
void CopyWholeArea(char* field, const std::uint8_t* area) {
  std::memcpy(field, area, node::kTextSize);
  field[node::kTextSize] = '\0';
}

// One text printed into a field; what does not fit is cut (the field
// always ends with its terminator).
void PrintField(char* field, std::size_t room, const char* format, ...)
    SVF_PRINTF_FORMAT(3, 4);
void PrintField(char* field, std::size_t room, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(field, room, format, args);
  va_end(args);
}

void CopyRange(char* field, std::size_t room, const char* begin,
               const char* end) {
  std::size_t n = static_cast<std::size_t>(end - begin);
  if (n >= room) n = room - 1;
  std::memcpy(field, begin, n);
  field[n] = '\0';
}

// The combined form: the manufacturer area holds "maker-serial". The maker
// is the first "-"-separated token (leading "-" skipped); the serial is
// everything behind the first "-" of the text.
void SplitManufacturer(const std::uint8_t* nodeRecord,
                       HBA_ADAPTERATTRIBUTES* a) {
  char text[node::kTextSize + 1];
  std::memcpy(text, nodeRecord + node::kManufacturer, node::kTextSize);
  text[node::kTextSize] = '\0';

  const char* token = text;
  while (*token == kSerialSeparator) ++token;
  if (*token == '\0') {
    a->Manufacturer[0] = '\0';
    a->SerialNumber[0] = '\0';
    return;
  }
  const char* tokenEnd = std::strchr(token, kSerialSeparator);
  if (tokenEnd == nullptr) tokenEnd = token + std::strlen(token);
  CopyRange(a->Manufacturer, sizeof a->Manufacturer, token, tokenEnd);

  const char* dash = std::strchr(text, kSerialSeparator);
  if (dash == nullptr) {
    a->SerialNumber[0] = '\0';
  } else {
    CopyRange(a->SerialNumber, sizeof a->SerialNumber, dash + 1,
              dash + 1 + std::strlen(dash + 1));
  }
}

// The normal form: the maker text as it stands, and the serial number built
// from its bits (bytes 264 low five bits, 266, 265, most significant first).
void PlainManufacturer(const std::uint8_t* nodeRecord,
                       HBA_ADAPTERATTRIBUTES* a) {
  CopyAreaText(a->Manufacturer, sizeof a->Manufacturer,
               nodeRecord + node::kManufacturer, node::kTextSize);
  const std::uint8_t* bits = nodeRecord + node::kSerialNumber;
  const std::uint32_t value = (std::uint32_t(bits[0] & kSerialHighBits) << 16) |
                              (std::uint32_t(bits[2]) << 8) |
                              std::uint32_t(bits[1]);
  std::snprintf(a->SerialNumber, sizeof a->SerialNumber, kSerialFormat,
                static_cast<char>('A' + value / kSerialLetterStep),
                static_cast<int>(value % kSerialLetterStep));
}

void ReadHardwareVersion(AdapterSlot& slot, bool extended,
                         HBA_ADAPTERATTRIBUTES* a) {
  a->HardwareVersion[0] = '\0';
  if (extended) {
    // The later chips answer with the long record, which carries no
    // version the library reports; it is asked for all the same.
    std::uint8_t record[hwinfo::kExtendedSize] = {};
    (void)cmd::GetHwInfo(slot, record, sizeof record);
    return;
  }
  std::uint8_t record[hwinfo::kSize] = {};
  if (cmd::GetHwInfo(slot, record, sizeof record) != HBA_STATUS_OK) return;
  // Exactly the 16 characters, whether or not one of them is a NUL.
  std::memcpy(a->HardwareVersion, record + hwinfo::kHardwareVersion,
              hwinfo::kHardwareVersionSize);
  a->HardwareVersion[hwinfo::kHardwareVersionSize] = '\0';
}

}  // namespace

extern "C" HBA_STATUS HBAGetAdapterAttributes(HBA_HANDLE handle,
                                              HBA_ADAPTERATTRIBUTES* a) {
  DebugTrace("HBAGetAdapterAttributes: ENTER \n");
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  AdapterSlot& slot = AdapterTable[handle];
  if (slot.DriverVersion < kMinAttributesDriver) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  if (a == nullptr) return HBA_STATUS_ERROR_ARG;

  std::uint8_t nodeRecord[node::kSize] = {};
  std::uint8_t chipRecord[drv::chip::kSize] = {};
  const cmd::NodeAndChip got =
      cmd::QueryNodeAndChip(slot, nodeRecord, chipRecord);
  if (got.status != HBA_STATUS_OK && !got.chipFailed) return got.status;
  if (got.chipFailed) {
    if (slot.TraceFile != nullptr) {
      FileTrace(kModAttr, kLineChipFailed, slot.TraceFile,
                "\n Unable to get Device Chip Property");
    }
    return HBA_STATUS_ERROR;
  }
  const std::uint16_t chip = drv::GetU16(chipRecord + drv::chip::kDeviceId);
  const bool extended = IsExtendedRecordChip(chip);

  if (extended &&
      (nodeRecord[node::kFlags] & node::kFlagSerialInManufacturer)) {
    SplitManufacturer(nodeRecord, a);
  } else {
    PlainManufacturer(nodeRecord, a);
  }

  CopyWholeArea(a->Model, nodeRecord + node::kModel);
  CopyWholeArea(a->DriverVersion, nodeRecord + node::kDriverVersion);
  CopyAreaText(a->FirmwareVersion, sizeof a->FirmwareVersion,
               nodeRecord + node::kFirmwareVersion, node::kTextSize);
  a->NumberOfPorts = drv::GetU16(nodeRecord + node::kPortCount);
  a->VendorSpecificID = drv::GetU16(nodeRecord + node::kVendorSpecificId);
  CopyWholeArea(a->OptionROMVersion, nodeRecord + node::kOptionRomVersion);
  std::memcpy(a->NodeWWN.wwn, nodeRecord + node::kNodeWwn,
              sizeof a->NodeWWN.wwn);

  ReadHardwareVersion(slot, extended, a);

  // The adapter's SCSI port, found again by its index among the ports.
  const int port = FindAdapterPort(slot.AdapterIndex);
  if (port < 0) return HBA_STATUS_ERROR_ILLEGAL_INDEX;

  char key[kScsiPortKeyRoom];
  FormScsiPortKey(static_cast<std::uint32_t>(port), key, sizeof key);
  char driver[kRegistryTextRoom];
  ReadRegistryString(plat::kHkeyLocalMachine, key, kScsiPortDriverValue, "",
                     driver, sizeof driver);
  PrintField(a->DriverName, sizeof a->DriverName, kDriverFileFormat, driver);
  PrintField(a->ModelDescription, sizeof a->ModelDescription,
             kModelDescriptionFormat, a->Model);
  a->NodeSymbolicName[0] = '\0';
  return HBA_STATUS_OK;
}
