#include "scsi_text.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace hbainfo {

namespace {

// The format must hold exactly one conversion for an unsigned value, as the compiler can't check
// it through this parameter. Text beyond 31 characters would be cut off.
std::string HexCode(const char* format, unsigned value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Fixed and descriptor formats of sense data (SPC), current or deferred.
constexpr unsigned kFixedCurrent = 0x70, kFixedDeferred = 0x71;
constexpr unsigned kDescriptorCurrent = 0x72, kDescriptorDeferred = 0x73;
constexpr std::size_t kSenseAdditionalLength = 7;  // both formats
constexpr std::size_t kSenseHeader = 8;  // before the additional bytes
constexpr std::size_t kFixedKey = 2, kFixedAsc = 12, kFixedAscq = 13;
constexpr std::size_t kDescriptorKey = 1, kDescriptorAsc = 2,
                      kDescriptorAscq = 3;

// Standard INQUIRY data.
constexpr std::size_t kInquiryFlags = 1, kInquiryVersion = 2,
                      kInquiryFormat = 3;
constexpr std::uint8_t kRemovableBit = 0x80;
constexpr std::uint8_t kResponseFormatMask = 0x0F;
constexpr std::size_t kVendor = 8, kVendorSize = 8;
constexpr std::size_t kProduct = 16, kProductSize = 16;
constexpr std::size_t kRevision = 32, kRevisionSize = 4;

struct AscRow {
  unsigned asc, ascq;
  const char* text;
};

// The additional sense codes a Fibre Channel storage unit reports most.
constexpr AscRow kAscTable[] = {
    {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING COMMAND REQUIRED"},
    {0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
    {0x04, 0x04, "LOGICAL UNIT NOT READY, FORMAT IN PROGRESS"},
    {0x04, 0x0A,
     "LOGICAL UNIT NOT ACCESSIBLE, ASYMMETRIC ACCESS STATE TRANSITION"},
    {0x04, 0x0B, "LOGICAL UNIT NOT ACCESSIBLE, TARGET PORT IN STANDBY STATE"},
    {0x04, 0x0C,
     "LOGICAL UNIT NOT ACCESSIBLE, TARGET PORT IN UNAVAILABLE STATE"},
    {0x05, 0x00, "LOGICAL UNIT DOES NOT RESPOND TO SELECTION"},
    {0x08, 0x00, "LOGICAL UNIT COMMUNICATION FAILURE"},
    {0x0C, 0x00, "WRITE ERROR"},
    {0x11, 0x00, "UNRECOVERED READ ERROR"},
    {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
    {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
    {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x27, 0x00, "WRITE PROTECTED"},
    {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x29, 0x01, "POWER ON OCCURRED"},
    {0x2A, 0x01, "MODE PARAMETERS CHANGED"},
    {0x2A, 0x06, "ASYMMETRIC ACCESS STATE CHANGED"},
    {0x2A, 0x09, "CAPACITY DATA HAS CHANGED"},
    {0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x3B, 0x0D, "MEDIUM DESTINATION ELEMENT FULL"},
    {0x3B, 0x0E, "MEDIUM SOURCE ELEMENT EMPTY"},
    {0x3F, 0x01, "MICROCODE HAS BEEN CHANGED"},
    {0x3F, 0x0E, "REPORTED LUNS DATA HAS CHANGED"},
    {0x44, 0x00, "INTERNAL TARGET FAILURE"},
    {0x47, 0x00, "SCSI PARITY ERROR"},
    {0x4B, 0x00, "DATA PHASE ERROR"},
    {0x53, 0x02, "MEDIUM REMOVAL PREVENTED"},
    {0x5D, 0x00, "FAILURE PREDICTION THRESHOLD EXCEEDED"},
};

constexpr const char* kSenseKeys[16] = {
    "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
    "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
    "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
    "RESERVED (0xC)", "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED",
};

// Peripheral device types (SPC), by code.
constexpr const char* kDeviceTypes[] = {
    "disk",              // 0x00 direct access block device
    "tape",              // 0x01 sequential access
    "printer",           // 0x02
    "processor",         // 0x03
    "write-once",        // 0x04
    "cd/dvd",            // 0x05
    "scanner",           // 0x06
    "optical memory",    // 0x07
    "changer",           // 0x08 medium changer
    "communications",    // 0x09
    nullptr,             // 0x0A
    nullptr,             // 0x0B
    "storage array",     // 0x0C
    "enclosure",         // 0x0D enclosure services
    "simplified disk",   // 0x0E
    "card reader",       // 0x0F
    "bridge",            // 0x10
    "object storage",    // 0x11
    "automation",        // 0x12
    "security manager",  // 0x13
};
constexpr unsigned kWellKnownLu = 0x1E;
constexpr unsigned kUnknownType = 0x1F;

// The LUN addressing methods (SAM), bits 7-6 of byte 0.
constexpr unsigned kMethodShift = 6;
constexpr unsigned kMethodPeripheral = 0, kMethodFlat = 1,
                   kMethodLogicalUnit = 2;
constexpr std::uint8_t kFirstLevelBits = 0x3F;
// Flat addressing has 14 bits for the number, six in byte 0 and eight in byte 1, which gives 16383
// as the largest.
constexpr unsigned kFlatMax = 0x3FFF;
constexpr unsigned kPeripheralMax = 0xFF;

}  // namespace

// Blanks inside the text stay; a field of nothing but blanks gives an empty string.
std::string ScsiText(const std::uint8_t* field, std::size_t size) {
  std::string text = FieldText(reinterpret_cast<const char*>(field), size);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// No length is passed, so the caller must supply at least kStandardInquirySize bytes; the last
// field read covers bytes 32 to 35. Byte 0 holds two values: 0x7F gives qualifier 3 and type 0x1F.
StandardInquiry DecodeStandardInquiry(const std::uint8_t* data) {
  StandardInquiry q;
  q.qualifier = PeripheralQualifier(data[0]);
  q.type = PeripheralType(data[0]);
  q.removable = (data[kInquiryFlags] & kRemovableBit) != 0;
  q.version = data[kInquiryVersion];
  q.responseFormat = data[kInquiryFormat] & kResponseFormatMask;
  q.vendor = ScsiText(data + kVendor, kVendorSize);
  q.product = ScsiText(data + kProduct, kProductSize);
  q.revision = ScsiText(data + kRevision, kRevisionSize);
  return q;
}

std::string DeviceTypeName(unsigned type) {
  // The bound comes from the table, so appending a row needs no change here. Type 0x0A meets a
  // null entry and 0x14 lies past the end; both fall through to the hex form.
  constexpr unsigned kNamed = sizeof kDeviceTypes / sizeof kDeviceTypes[0];
  if (type < kNamed && kDeviceTypes[type] != nullptr) return kDeviceTypes[type];
  if (type == kWellKnownLu) return "well-known unit";
  if (type == kUnknownType) return "unknown or no device";
  return HexCode("type 0x%02X", type);
}

std::string QualifierText(unsigned qualifier) {
  switch (qualifier) {
    case 0:
      return "";
    case 1:
      return "not connected";
    case 3:
      return "not supported";
    default:
      return "qualifier " + std::to_string(qualifier);
  }
}

std::string FcpLunText(const FcpLun& lun) {
  return HexBytes(lun.data(), lun.size());
}

std::optional<FcpLun> ParseLun(const std::string& text) {
  if (text.empty()) return std::nullopt;
  bool decimal = text.size() <= 5;
  for (char c : text) decimal = decimal && c >= '0' && c <= '9';
  if (decimal) {
    const unsigned n = static_cast<unsigned>(std::stoul(text));
    if (n > kFlatMax) return std::nullopt;
    FcpLun lun{};
    if (n <= kPeripheralMax) {
      lun[1] = static_cast<std::uint8_t>(n);
    } else {
      lun[0] =
          static_cast<std::uint8_t>((kMethodFlat << kMethodShift) | (n >> 8));
      lun[1] = static_cast<std::uint8_t>(n);
    }
    return lun;
  }
  // The 8 bytes, written as a WWN is.
  const auto bytes = ParseWwn(text);
  if (!bytes || bytes->size() != 8) return std::nullopt;
  FcpLun lun{};
  std::copy(bytes->begin(), bytes->end(), lun.begin());
  return lun;
}

// Reads just the first two bytes; deeper levels of the LUN are not looked at. 41 2C gives method 1
// and ((0x41 & 0x3F) << 8) | 0x2C = 300, the number ParseLun started from.
LunAddress DecodeLun(const FcpLun& lun) {
  const unsigned method = lun[0] >> kMethodShift;
  switch (method) {
    case kMethodPeripheral:
      // The low six bits of byte 0 are left out of the number, so a LUN that sets them shows the
      // same number as one that doesn't.
      return {"peripheral", lun[1]};
    case kMethodFlat:
      return {"flat", ((lun[0] & kFirstLevelBits) << 8) | lun[1]};
    case kMethodLogicalUnit:
      return {"logical unit", lun[1] & kFirstLevelBits};
    default:
      return {"extended", std::nullopt};
  }
}

// Null or fewer than 8 bytes give a default Sense, with valid false and length 0. Past that check
// the first 8 bytes can be read without further tests.
Sense ParseSense(const std::uint8_t* data, std::size_t size) {
  Sense s;
  if (data == nullptr || size < kSenseHeader) return s;
  // Bit 7 is not part of the response code: in the fixed format it marks the information field as
  // valid, so 0xF0 must be read as 0x70.
  s.responseCode = data[0] & 0x7F;
  // Byte 7 counts the bytes after the header: 10 there means 18 in all. The sum is then cut to the
  // buffer size, so length never exceeds what the caller passed. It is stored even when the
  // response code turns out to be unknown.
  std::size_t length = kSenseHeader + data[kSenseAdditionalLength];
  if (length > size) length = size;
  s.length = length;
  if (s.responseCode == kFixedCurrent || s.responseCode == kFixedDeferred) {
    s.valid = true;
    s.key = data[kFixedKey] & 0x0F;
    // Short fixed data may end before bytes 12 and 13, and both codes then stay 0. An additional
    // length of 4 gives 12 bytes, so neither is read.
    if (length > kFixedAscq) {
      s.asc = data[kFixedAsc];
      s.ascq = data[kFixedAscq];
    }
  } else if (s.responseCode == kDescriptorCurrent ||
             s.responseCode == kDescriptorDeferred) {
    // In the descriptor format the key and both codes lie in bytes 1 to 3, within the header, so
    // no length check is needed.
    s.valid = true;
    s.key = data[kDescriptorKey] & 0x0F;
    s.asc = data[kDescriptorAsc];
    s.ascq = data[kDescriptorAscq];
  }
  return s;
}

std::string SenseKeyName(unsigned key) {
  return key < 16 ? kSenseKeys[key] : HexCode("sense key 0x%X", key);
}

std::string AdditionalSenseText(unsigned asc, unsigned ascq) {
  // Both codes must match. 04/05 has no row, so it gives "ASC 0x04, ASCQ 0x05" even though other
  // rows start with 0x04.
  for (const AscRow& row : kAscTable) {
    if (row.asc == asc && row.ascq == ascq) return row.text;
  }
  return HexCode("ASC 0x%02X", asc) + HexCode(", ASCQ 0x%02X", ascq);
}

std::string SenseText(const Sense& s) {
  if (!s.valid) return "sense data in no format known";
  return SenseKeyName(s.key) + ", " + AdditionalSenseText(s.asc, s.ascq) +
         " (sense key " + HexCode("0x%X", s.key) + ", ASC " +
         HexCode("0x%02X", s.asc) + ", ASCQ " + HexCode("0x%02X", s.ascq) + ")";
}

std::string CapacityText(std::uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB",
                                       "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

Capacity DecodeReadCapacity10(const std::uint8_t* data) {
  constexpr std::size_t kLastLba = 0, kBlockSize = 4;
  constexpr std::uint32_t kLbaBeyond10 = 0xFFFFFFFFu;
  const auto be32 = [](const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | p[3];
  };
  Capacity c;
  const std::uint32_t last = be32(data + kLastLba);
  c.blockSize = be32(data + kBlockSize);
  c.blocks = std::uint64_t(last) + 1;
  c.bytes = c.blocks * c.blockSize;
  c.atLeast = last == kLbaBeyond10;
  return c;
}

std::string CapacityShown(const Capacity& c) {
  if (!c.atLeast) return CapacityText(c.bytes);
  // 2^32 blocks of a power-of-two size is a whole number of TiB.
  constexpr std::uint64_t kTiB = std::uint64_t(1) << 40;
  const std::string bound = c.bytes % kTiB == 0 && c.bytes != 0
                                ? std::to_string(c.bytes / kTiB) + " TiB"
                                : CapacityText(c.bytes);
  return "at least " + bound +
         " (the library's READ CAPACITY (10) cannot say more)";
}

namespace {

struct VpdPage {
  const char* name;
  unsigned code;
  const char* words;
};
constexpr VpdPage kVpdPages[] = {
    {"sv", 0x00, "supported pages"},
    {"sn", 0x80, "unit serial number"},
    {"di", 0x83, "device identification"},
    {"mna", 0x85, "management network addresses"},
    {"ei", 0x86, "extended INQUIRY data"},
    {"mpp", 0x87, "mode page policy"},
    {"sp", 0x88, "SCSI ports"},
    {"ai", 0x89, "ATA information"},
    {"pc", 0x8a, "power condition"},
    {"bl", 0xb0, "block limits"},
    {"bdc", 0xb1, "block device characteristics"},
    {"lbpv", 0xb2, "logical block provisioning"},
};
constexpr unsigned kMaxPage = 0xFF;
constexpr std::size_t kMaxPageHexDigits = 4;
constexpr std::size_t kMaxPageDecimalDigits = 3;

}  // namespace

std::optional<std::uint8_t> ParsePage(const std::string& text) {
  for (const VpdPage& p : kVpdPages) {
    if (text == p.name) return static_cast<std::uint8_t>(p.code);
  }
  const bool hex =
      text.size() > 2 && text.size() <= 2 + kMaxPageHexDigits &&
      (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0) &&
      text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
  const bool decimal =
      !text.empty() && text.size() <= kMaxPageDecimalDigits &&
      text.find_first_not_of("0123456789") == std::string::npos;
  if (!hex && !decimal) return std::nullopt;
  const unsigned long value =
      hex ? std::stoul(text.substr(2), nullptr, 16) : std::stoul(text);
  if (value > kMaxPage) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::string PageNamesText() {
  std::string out;
  for (const VpdPage& p : kVpdPages) {
    out += (out.empty() ? "" : ", ") + std::string(p.name);
  }
  return out;
}

std::string PageName(unsigned page) {
  for (const VpdPage& p : kVpdPages) {
    if (p.code == page) return std::string(p.words) + " (" + p.name + ")";
  }
  return "";
}

// Codes without a name come back in hex, such as "type 0xA", so the caller can still tell them
// apart.
std::string DesignatorTypeName(unsigned type) {
  switch (type) {
    case 0:
      return "vendor specific";
    case 1:
      return "T10 vendor ID";
    case 2:
      return "EUI-64";
    case 3:
      return "NAA";
    case 4:
      return "relative target port";
    case 5:
      return "target port group";
    case 6:
      return "logical unit group";
    case 7:
      return "MD5 logical unit";
    case 8:
      return "SCSI name string";
    default:
      return HexCode("type 0x%X", type);
  }
}

// Unlike the neighbouring functions this gives one word for any other value, so the number itself
// is lost.
std::string AssociationName(unsigned association) {
  switch (association) {
    case 0:
      return "logical unit";
    case 1:
      return "target port";
    case 2:
      return "target device";
    default:
      return "reserved";
  }
}

std::string CodeSetName(unsigned codeSet) {
  switch (codeSet) {
    case 1:
      return "binary";
    case 2:
      return "ASCII";
    case 3:
      return "UTF-8";
    default:
      // Code 0 ends up here too and gives "code set 0x0".
      return HexCode("code set 0x%X", codeSet);
  }
}

std::uint32_t NextLunListRoom(std::uint32_t listLength, std::uint32_t room,
                              int attempt) {
  const std::uint64_t needed = std::uint64_t(listLength) + kLunListHeader;
  if (needed <= room || attempt >= kMaxReportLuns || needed > kMaxLunListRoom) {
    return 0;
  }
  return static_cast<std::uint32_t>(needed);
}

std::size_t LunsListed(std::uint32_t listLength, std::uint32_t room) {
  const std::size_t held = room > kLunListHeader ? room - kLunListHeader : 0;
  return std::min<std::size_t>(listLength / kLunEntry, held / kLunEntry);
}

}  // namespace hbainfo
