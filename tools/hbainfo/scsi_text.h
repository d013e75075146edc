// Names and texts of the SCSI values hbainfo shows: peripheral device
// types, sense data, FCP LUNs, capacities and the designators of the
// device identification page. Nothing here talks to the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace hbainfo {

using FcpLun = std::array<std::uint8_t, 8>;

// REPORT LUNS' parameter list: its header and its 8-byte entries; the room
// of the first request (the header and 2048 LUNs), and the most asked for,
// in at most kMaxReportLuns requests, when the list says it is longer.
constexpr std::size_t kLunListHeader = 8;
constexpr std::size_t kLunEntry = 8;
constexpr std::uint32_t kLunListRoom = 8 + 8 * 2048;
constexpr std::uint32_t kMaxLunListRoom = 8 + 8 * 65536;
constexpr int kMaxReportLuns = 3;

// After request number `attempt` (from 1), made with `room` bytes, said the
// list is listLength bytes long: the room of the next request, or 0 when
// this answer is the last (the list fitted, or it cannot be asked for
// whole).
std::uint32_t NextLunListRoom(std::uint32_t listLength, std::uint32_t room,
                              int attempt);
// How many of the list's entries an answer of `room` bytes holds.
std::size_t LunsListed(std::uint32_t listLength, std::uint32_t room);

// "disk", "tape", "processor", "changer", "enclosure" ...; an unassigned
// code gives "type 0x0A".
std::string DeviceTypeName(unsigned type);
// The peripheral qualifier: "" for 0 (connected), "not connected" (1),
// "not supported" (3), "qualifier N" otherwise.
std::string QualifierText(unsigned qualifier);

// The FCP LUN as 16 hex digits, byte 0 first: "0001000000000000".
std::string FcpLunText(const FcpLun& lun);
// A LUN argument: a number 0-255 (peripheral addressing, byte 1), 256-16383
// (flat space: 0x40 | high bits in byte 0, low byte in byte 1), or the 8
// bytes in hex ("0005000000000000", with or without ':' or '-' between
// the bytes).
std::optional<FcpLun> ParseLun(const std::string& text);
// The LUN number and the addressing method of an FCP LUN's first level
// ("peripheral", "flat", "logical unit", "extended"); the number is
// absent for the extended method.
struct LunAddress {
  std::string method;
  std::optional<unsigned> number;
};
LunAddress DecodeLun(const FcpLun& lun);

// The standard INQUIRY data's fields (36 bytes or more): the peripheral
// qualifier and device type, the RMB bit, the version, and the
// identification texts without their padding blanks.
struct StandardInquiry {
  unsigned qualifier = 0;
  unsigned type = 0;
  bool removable = false;
  unsigned version = 0;
  unsigned responseFormat = 0;
  std::string vendor, product, revision;
};
inline constexpr std::size_t kStandardInquirySize = 36;
StandardInquiry DecodeStandardInquiry(const std::uint8_t* data);
// Peripheral byte 0 of INQUIRY data and VPD pages.
inline unsigned PeripheralQualifier(std::uint8_t byte0) { return byte0 >> 5; }
inline unsigned PeripheralType(std::uint8_t byte0) { return byte0 & 0x1F; }
// A text field of SCSI data: its bytes up to the first NUL, without the
// trailing blanks.
std::string ScsiText(const std::uint8_t* field, std::size_t size);

// Sense data (fixed or descriptor format). `valid` is false for data that
// is neither.
struct Sense {
  bool valid = false;
  unsigned responseCode = 0;
  unsigned key = 0, asc = 0, ascq = 0;
  std::size_t length = 0;  // the bytes the sense data says it has
};
Sense ParseSense(const std::uint8_t* data, std::size_t size);
// "NOT READY"; keys are 0-15.
std::string SenseKeyName(unsigned key);
// "LOGICAL UNIT IS IN PROCESS OF BECOMING READY" for 04/01; codes this
// table does not hold give "ASC 0x.., ASCQ 0x..".
std::string AdditionalSenseText(unsigned asc, unsigned ascq);
// "NOT READY, LOGICAL UNIT IS IN PROCESS OF BECOMING READY (sense key
// 0x2, ASC 0x04, ASCQ 0x01)".
std::string SenseText(const Sense& sense);

// "20.0 GiB" (binary units, one decimal; bytes below 1 KiB as "512 B").
std::string CapacityText(std::uint64_t bytes);
// READ CAPACITY (10) data: the last block's address and the block size.
// A unit too large for it reports the address 0xFFFFFFFF; its capacity is
// then only known to be at least 2^32 blocks.
struct Capacity {
  std::uint64_t blocks = 0;
  std::uint32_t blockSize = 0;
  std::uint64_t bytes = 0;
  bool atLeast = false;  // the unit is larger than the command can say
};
inline constexpr std::size_t kReadCapacity10Size = 8;
Capacity DecodeReadCapacity10(const std::uint8_t* data);
// "20.0 GiB"; for a unit too large for READ CAPACITY (10): "at least 2 TiB
// (the library's READ CAPACITY (10) cannot say more)".
std::string CapacityShown(const Capacity& c);

// The vital product data pages by their usual short names ("sv" 0x00,
// "sn" 0x80, "di" 0x83, "ei" 0x86, "bl" 0xb0 ...): the page of a name, or
// of a number in decimal or hex ("0x80", "0x0080"); nothing for any other
// text or a number above 255.
std::optional<std::uint8_t> ParsePage(const std::string& text);
// "sv, sn, di, ..." for the help.
std::string PageNamesText();
// "unit serial number (sn)" for 0x80; "" for a page without a name here.
std::string PageName(unsigned page);

// The fields of a designation descriptor of the device identification
// page: "NAA", "EUI-64", "T10 vendor ID", ...; "logical unit", "target
// port", "target device"; "binary", "ASCII", "UTF-8".
std::string DesignatorTypeName(unsigned type);
std::string AssociationName(unsigned association);
std::string CodeSetName(unsigned codeSet);

}  // namespace hbainfo
