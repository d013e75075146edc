/*
 * Sends one INQUIRY, REPORT LUNS or READ CAPACITY (10) through the adapter's first own port,
 * stores the decoded answer as JSON and prints that JSON as text. GatherScsi picks the command and
 * has UnitOf turn the request into the addresses and the name used in messages. The gather
 * functions pass zeroed buffers to the library and give the status to CheckScsi before they read
 * the data; a failure leaves as an exception, so the entry then lacks its key. PrintScsi goes by
 * the keys it finds and needs the request just for the raw option.
 */
#include "cmd_scsi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <vector>

#include "command_support.h"
#include "scsi_text.h"
#include "text.h"

namespace hbainfo {

namespace {

// INQUIRY: the largest allocation length the library sends, and the fields
// of the standard data and of the VPD pages shown.
constexpr HBA_UINT32 kInquiryRoom = 255;
constexpr std::size_t kStandardAdditionalLength = 4;  // data bytes after 5
constexpr std::size_t kStandardHeader = 5;
constexpr std::size_t kPageLength = 2;  // be16, bytes after the 4-byte header
constexpr std::size_t kPageHeader = 4;
constexpr unsigned kPageList = 0x00, kPageSerial = 0x80, kPageIds = 0x83;
constexpr std::uint8_t kEvpd = 1;

// Designation descriptors of page 0x83.
constexpr std::size_t kDesignatorHeader = 4;
constexpr unsigned kProtocolShift = 4, kCodeSetMask = 0x0F;
constexpr unsigned kPiv = 0x80, kAssociationShift = 4, kAssociationMask = 0x3;
constexpr unsigned kDesignatorTypeMask = 0x0F;
constexpr unsigned kCodeSetAscii = 2, kCodeSetUtf8 = 3;

// READ CAPACITY (10).
constexpr HBA_UINT32 kCapacitySize = kReadCapacity10Size;

// Sense data room given to every command.
constexpr HBA_UINT32 kSenseRoom = 96;

std::uint32_t Be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
std::uint32_t Be32(const std::uint8_t* p) {
  // The casts come before the shifts because a plain byte is promoted to signed int, where a first
  // byte of 0x80 or more shifted by 24 would reach the sign bit.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
         (std::uint32_t(p[2]) << 8) | p[3];
}

std::string Hex2(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", v);
  return text;
}

// The remote port and the LUN of the request, as the CLI checked them.
struct Unit {
  HBA_WWN port{};
  FcpLun lun{};
  HBA_UINT64 fcLun = 0;
  std::string subject;  // "ADAPTER, PORTWWN[, LUN ...]"
  std::string adapter;  // the adapter as messages name it
};

// Without withLun the LUN stays zero and the subject ends at the port name, as for REPORT LUNS,
// which asks the port as a whole. Text that does not parse raises no error here: the address just
// stays zero, so the request has to be checked beforehand.
Unit UnitOf(const Request& r, const std::string& adapter, bool withLun) {
  Unit u;
  if (const auto bytes = ParseWwn(r.remoteWwn)) {
    std::copy(bytes->begin(), bytes->end(), u.port.wwn);
  }
  if (withLun) {
    if (const auto lun = ParseLun(r.lun)) u.lun = *lun;
    // The bytes are copied in the order they stand, not converted to a number, so the value of
    // fcLun depends on the host's byte order. Use lun for anything shown.
    std::memcpy(&u.fcLun, u.lun.data(), sizeof u.fcLun);
  }
  u.adapter = adapter;
  u.subject = adapter + ", " + WwnText(u.port.wwn);
  if (withLun) u.subject += ", LUN " + FcpLunText(u.lun);
  return u;
}

// Check() that names the sense data of a CHECK CONDITION.
void CheckScsi(HBA_STATUS status, const char* call, const Unit& unit,
               const std::uint8_t* sense, std::size_t room) {
  const std::string& subject = unit.subject;
  const std::string& adapter = unit.adapter;
  const HBA_WWN& port = unit.port;
  if (status == HBA_STATUS_ERROR_ARG) {
    // The tool's own arguments are sound: the library knows no such port.
    throw NoDiscoveredPort(adapter, port, call, status);
  }
  // Success passes through here too: Check() decides, and returning means that the caller may read
  // its data buffer. The callers do not test the status themselves.
  if (status != HBA_STATUS_SCSI_CHECK_CONDITION) {
    Check(status, call, subject);
    return;
  }
  // The whole buffer is parsed rather than the returned sense size; the callers zero it first, so
  // bytes the library did not fill read as zero.
  const Sense s = ParseSense(sense, room);
  Failure f = CallFailure(status, call, subject);
  f.message += ": " + SenseText(s);
  Json j;
  j["response_code"] = s.responseCode;
  j["sense_key"] = s.key;
  j["sense_key_name"] = s.valid ? Json(SenseKeyName(s.key)) : Json(nullptr);
  j["asc"] = s.asc;
  j["ascq"] = s.ascq;
  j["description"] =
      s.valid ? Json(AdditionalSenseText(s.asc, s.ascq)) : Json(nullptr);
  // Sense data that could not be parsed has no known length, so no bytes are listed, and the two
  // texts above are null for the same reason.
  j["bytes"] = HexBytes(sense, s.valid ? s.length : 0);
  f.details["sense"] = j;
  throw f;
}

Json DesignatorsJson(const std::uint8_t* page, std::size_t length) {
  Json list = Json::array();
  // Descriptors follow each other from byte 4 of the page. One with d[3] = 16 takes 4 + 16 = 20
  // bytes, so the next starts at 24. The size is at least 4, so the loop moves on even past an
  // empty designator.
  for (std::size_t at = kPageHeader; at + kDesignatorHeader <= length;) {
    const std::uint8_t* d = page + at;
    const std::size_t size = kDesignatorHeader + d[3];
    // A descriptor cut off by the end of the data is dropped whole, which keeps the value reads
    // below inside the page; those before it stay listed.
    if (at + size > length) break;
    // For example, d[0] = 0x61 and d[1] = 0x93 give code set 1, association 1 and type 3, and
    // since bit 0x80 of d[1] is set, protocol identifier 6.
    const unsigned codeSet = d[0] & kCodeSetMask;
    Json j;
    j["association"] =
        AssociationName((d[1] >> kAssociationShift) & kAssociationMask);
    j["type"] = DesignatorTypeName(d[1] & kDesignatorTypeMask);
    j["code_set"] = CodeSetName(codeSet);
    // The upper half of d[0] has a meaning only when the PIV bit is set; otherwise null is stored,
    // so that a zero there is not taken for protocol 0.
    j["protocol_identifier"] =
        (d[1] & kPiv) != 0 ? Json(d[0] >> kProtocolShift) : Json(nullptr);
    const std::uint8_t* value = d + kDesignatorHeader;
    j["value"] = codeSet == kCodeSetAscii || codeSet == kCodeSetUtf8
                     ? Json(ScsiText(value, d[3]))
                     : Json(HexBytes(value, d[3]));
    list.push_back(j);
    at += size;
  }
  return list;
}

Json InquiryJson(const std::uint8_t* data, std::size_t length,
                 const Request& r) {
  Json j;
  // This is the page asked for, null for the standard data, while page_code below is what the unit
  // answered. The printer tells the two layouts apart by this null.
  j["page"] = r.page ? Json(*r.page) : Json(nullptr);
  j["peripheral_qualifier"] = PeripheralQualifier(data[0]);
  j["peripheral_device_type"] = PeripheralType(data[0]);
  j["device_type_name"] = DeviceTypeName(PeripheralType(data[0]));
  if (!r.page) {
    const StandardInquiry q = DecodeStandardInquiry(data);
    j["removable"] = q.removable;
    j["version"] = q.version;
    j["response_data_format"] = q.responseFormat;
    j["vendor"] = q.vendor;
    j["product"] = q.product;
    j["revision"] = q.revision;
  } else {
    j["page_code"] = data[1];
    // The decoding follows the page code in the answer, not the one requested. A page of another
    // kind gets no key of its own and is represented by length and data.
    if (data[1] == kPageList) {
      Json pages = Json::array();
      for (std::size_t i = kPageHeader; i < length; ++i)
        pages.push_back(data[i]);
      j["supported_pages"] = pages;
    } else if (data[1] == kPageSerial) {
      // The comparison guards the unsigned subtraction, which would wrap to a huge length if the
      // data were shorter than the header.
      j["serial_number"] = ScsiText(
          data + kPageHeader, length > kPageHeader ? length - kPageHeader : 0);
    } else if (data[1] == kPageIds) {
      j["designators"] = DesignatorsJson(data, length);
    }
  }
  j["length"] = length;
  j["data"] = HexBytes(data, length);
  return j;
}

void GatherInquiry(const HBA_ENTRYPOINTSV2& t, const Request& r,
                   HBA_HANDLE handle, const HBA_WWN& own, const Unit& u,
                   Json& entry) {
  const char* call = "HBA_ScsiInquiryV2";
  std::uint8_t data[kInquiryRoom] = {};
  std::uint8_t sense[kSenseRoom] = {};
  HBA_UINT32 size = kInquiryRoom;
  HBA_UINT32 senseSize = kSenseRoom;
  HBA_UINT8 scsiStatus = 0;
  // The page is optional because page 0x00 is a valid request: it is sent with EVPD set, whereas
  // no page at all sends EVPD 0 and asks for the standard data.
  const HBA_STATUS status = Need(t.ScsiInquiryV2Handler, call)(
      handle, own, u.port, u.fcLun, r.page ? kEvpd : 0, r.page ? *r.page : 0,
      data, &size, &scsiStatus, sense, &senseSize);
  CheckScsi(status, call, u, sense, sizeof sense);
  // The bytes the unit says it sent, at most what was asked for.
  std::size_t length = r.page
                           ? kPageHeader + Be16(data + kPageLength)
                           : kStandardHeader + data[kStandardAdditionalLength];
  // A standard answer with 31 in byte 4 gives 5 + 31 = 36 bytes. The header can claim more than
  // the buffer holds, up to 5 + 255 = 260 or far more for a page, hence the cap at 255 before
  // anything is read by this length.
  length = std::min<std::size_t>(length, kInquiryRoom);
  Json j;
  j["port_wwn"] = WwnText(u.port.wwn);
  j["fcp_lun"] = FcpLunText(u.lun);
  j.update(InquiryJson(data, length, r));
  if (r.raw && !r.rawFile.empty()) {
    // The bytes as the unit sent them, for other tools to read.
    std::ofstream file(r.rawFile, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data),
               static_cast<std::streamsize>(length));
    file.close();
    // Tested after close(), so that one check covers a failed open, a short write and data that
    // could not be flushed. The throw comes before the entry is filled, so no result claims a file
    // that was not written.
    if (!file) {
      throw Failure{kExitCallFailed,
                    "cannot write the INQUIRY data to " + r.rawFile, "",
                    std::nullopt};
    }
    j["raw_file"] = r.rawFile;
  }
  entry["inquiry"] = j;
}

void GatherReportLuns(const HBA_ENTRYPOINTSV2& t, HBA_HANDLE handle,
                      const HBA_WWN& own, const Unit& u, Json& entry) {
  const char* call = "HBA_ScsiReportLUNsV2";
  auto report = Need(t.ScsiReportLUNsV2Handler, call);
  HBA_UINT32 room = kLunListRoom;
  std::vector<std::uint8_t> data;
  std::uint32_t listLength = 0;
  // Repeats the command with a larger buffer until NextLunListRoom returns 0, which accepts the
  // answer at hand. It is given the attempt number along with the sizes.
  for (int attempt = 1;; ++attempt) {
    // Resized and zeroed for each attempt, so nothing of a shorter, earlier answer is left in the
    // list.
    data.assign(room, 0);
    std::uint8_t sense[kSenseRoom] = {};
    HBA_UINT32 size = room;
    HBA_UINT32 senseSize = kSenseRoom;
    HBA_UINT8 scsiStatus = 0;
    CheckScsi(report(handle, own, u.port, data.data(), &size, &scsiStatus,
                     sense, &senseSize),
              call, u, sense, sizeof sense);
    // The length counts bytes, not LUNs: at 8 bytes an entry, two LUNs give 16. It is stored
    // unconverted as list_length.
    listLength = Be32(data.data());
    const HBA_UINT32 next = NextLunListRoom(listLength, room, attempt);
    if (next == 0) break;
    room = next;
  }
  // The room is passed as well because the length is the unit's claim; the copies below rely on
  // each listed entry lying inside the buffer.
  const std::size_t listed = LunsListed(listLength, room);
  Json luns = Json::array();
  for (std::size_t k = 0; k < listed; ++k) {
    FcpLun lun;
    std::memcpy(lun.data(), data.data() + kLunListHeader + kLunEntry * k,
                lun.size());
    const LunAddress a = DecodeLun(lun);
    Json one;
    one["fcp_lun"] = FcpLunText(lun);
    // Null when the addressing method yields no plain number; fcp_lun still identifies the unit
    // then.
    one["lun"] = a.number ? Json(*a.number) : Json(nullptr);
    one["addressing"] = a.method;
    luns.push_back(one);
  }
  Json j;
  j["port_wwn"] = WwnText(u.port.wwn);
  j["list_length"] = listLength;
  j["luns"] = luns;
  entry["report_luns"] = j;
}

void GatherReadCapacity(const HBA_ENTRYPOINTSV2& t, HBA_HANDLE handle,
                        const HBA_WWN& own, const Unit& u, Json& entry) {
  const char* call = "HBA_ScsiReadCapacityV2";
  std::uint8_t data[kCapacitySize] = {};
  std::uint8_t sense[kSenseRoom] = {};
  HBA_UINT32 size = kCapacitySize;
  HBA_UINT32 senseSize = kSenseRoom;
  HBA_UINT8 scsiStatus = 0;
  CheckScsi(Need(t.ScsiReadCapacityV2Handler, call)(
                handle, own, u.port, u.fcLun, data, &size, &scsiStatus, sense,
                &senseSize),
            call, u, sense, sizeof sense);
  const Capacity c = DecodeReadCapacity10(data);
  Json j;
  j["port_wwn"] = WwnText(u.port.wwn);
  j["fcp_lun"] = FcpLunText(u.lun);
  // The address of the last block as sent, which is one less than the number of blocks: a unit of
  // 2048 blocks reports 2047.
  j["last_lba"] = Be32(data);
  j["blocks"] = c.blocks;
  j["block_size"] = c.blockSize;
  j["capacity_bytes"] = c.bytes;
  j["capacity"] = CapacityShown(c);
  // A unit this large reports only that it needs READ CAPACITY (16): the
  // blocks and bytes above are then the least it has.
  j["exceeds_read_capacity_10"] = c.atLeast;
  entry["read_capacity"] = j;
}

// Takes two hex digits per byte with no separators. 36 bytes make 72 digits and three rows, at
// 0000, 0010 and 0020, the last holding 4 bytes.
void HexDumpText(const std::string& hex, std::ostream& out) {
  const std::size_t n = hex.size() / 2;
  for (std::size_t row = 0; row < n; row += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "    %04x ",
                  static_cast<unsigned>(row));
    std::string line = offset;
    std::string text;
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i < n) {
        const unsigned b = static_cast<unsigned>(
            std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        line += " " + hex.substr(2 * i, 2);
        text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
      } else {
        // Three blanks stand for a missing byte, as wide as a space and two digits, so the text
        // column of a short last row stays aligned.
        line += "   ";
      }
    }
    out << line << "  " << text << '\n';
  }
}

void PrintInquiry(const Json& j, const Request& r, std::ostream& out) {
  out << "  INQUIRY of " << Shown(j["port_wwn"]) << " LUN "
      << Shown(j["fcp_lun"]);
  if (!j["page"].is_null()) {
    const unsigned page = j["page"].get<unsigned>();
    const std::string name = PageName(page);
    out << ", page " << Hex2(page) << (name.empty() ? "" : ", " + name);
  }
  out << '\n';
  // Tested before the raw option, which is also set when a file was written; the other way round
  // the dump would be printed as well.
  if (j.contains("raw_file")) {
    out << "    " << Shown(j["length"]) << " bytes written to "
        << Shown(j["raw_file"]) << '\n';
    return;
  }
  if (r.raw) {
    HexDumpText(j["data"], out);
    return;
  }
  Table t;
  const unsigned type = j["peripheral_device_type"];
  const unsigned qualifier = j["peripheral_qualifier"];
  t.Add({"Device type", DeviceTypeName(type) + " (" + Hex2(type) + ")"});
  const std::string q = QualifierText(qualifier);
  t.Add({"Qualifier", std::to_string(qualifier) +
                          (q.empty() ? " (connected)" : " (" + q + ")")});
  // Standard data ends here, because the keys looked up below exist just for VPD pages.
  if (j["page"].is_null()) {
    t.Add({"Vendor", Shown(j["vendor"])});
    t.Add({"Product", Shown(j["product"])});
    t.Add({"Revision", Shown(j["revision"])});
    t.Add({"Removable", j["removable"].get<bool>() ? "yes" : "no"});
    t.Add({"Version", Hex2(j["version"].get<unsigned>())});
    t.Print(out, 4);
    return;
  }
  if (j.contains("supported_pages")) {
    std::string pages;
    for (const Json& p : j["supported_pages"]) {
      pages += (pages.empty() ? "" : ", ") + Hex2(p.get<unsigned>());
    }
    t.Add({"Supported pages", pages.empty() ? "-" : pages});
  } else if (j.contains("serial_number")) {
    t.Add({"Serial number", Shown(j["serial_number"])});
  } else if (!j.contains("designators")) {
    // Reached for a page without a decoder. Designators are excluded because they get a table of
    // their own after this one.
    t.Add({"Page", Hex2(j["page_code"].get<unsigned>()) + ", " +
                       Shown(j["length"]) + " bytes (--raw shows them)"});
  }
  t.Print(out, 4);
  if (j.contains("designators")) {
    if (j["designators"].empty()) {
      out << "    no designators\n";
      return;
    }
    Table d({"#", "Association", "Type", "Code set", "Value"});
    std::size_t i = 0;
    for (const Json& x : j["designators"]) {
      d.Add({std::to_string(i++), Shown(x["association"]), Shown(x["type"]),
             Shown(x["code_set"]), Shown(x["value"])});
    }
    d.Print(out, 4);
  }
}

void PrintReportLuns(const Json& j, std::ostream& out) {
  out << "  REPORT LUNS of " << Shown(j["port_wwn"]) << ": " << j["luns"].size()
      << " LUNs\n";
  if (j["luns"].empty()) {
    out << "    none\n";
    return;
  }
  Table t({"#", "FCP LUN", "LUN", "Addressing"});
  std::size_t i = 0;
  for (const Json& l : j["luns"]) {
    // The first column is the position in the list, not the LUN, which can differ from it or be
    // null.
    t.Add({std::to_string(i++), Shown(l["fcp_lun"]), Shown(l["lun"]),
           Shown(l["addressing"])});
  }
  t.Print(out, 4);
}

void PrintReadCapacity(const Json& j, std::ostream& out) {
  out << "  READ CAPACITY of " << Shown(j["port_wwn"]) << " LUN "
      << Shown(j["fcp_lun"]) << '\n';
  Table t;
  t.Add({"Blocks",
         (j["exceeds_read_capacity_10"].get<bool>() ? "at least " : "") +
             Shown(j["blocks"])});
  t.Add({"Block size", Shown(j["block_size"]) + " bytes"});
  // The exact byte count is left out here, as it would be computed from a block count that is
  // merely a lower bound.
  if (j["exceeds_read_capacity_10"].get<bool>()) {
    t.Add({"Capacity", Shown(j["capacity"])});
  } else {
    t.Add({"Capacity", Shown(j["capacity_bytes"]) + " bytes (" +
                           Shown(j["capacity"]) + ")"});
  }
  t.Print(out, 4);
}

}  // namespace

void GatherScsi(const AdapterContext& adapter, Json& entry) {
  const HBA_ENTRYPOINTSV2& t = adapter.table;
  const Request& r = adapter.request;
  const HBA_HANDLE handle = adapter.handle;
  const std::string& subject = adapter.subject;
  const HBA_WWN own = FirstOwnPort(adapter).PortWWN;
  switch (r.command) {
    case Command::kInquiry:
      GatherInquiry(t, r, handle, own, UnitOf(r, subject, true), entry);
      break;
    case Command::kReportLuns:
      GatherReportLuns(t, handle, own, UnitOf(r, subject, false), entry);
      break;
    case Command::kReadCapacity:
      GatherReadCapacity(t, handle, own, UnitOf(r, subject, true), entry);
      break;
    // Other commands leave the entry untouched, and PrintScsi then prints nothing for it.
    default:
      break;
  }
}

void PrintScsi(const Json& a, const Request& r, std::ostream& out) {
  if (a.contains("inquiry")) PrintInquiry(a["inquiry"], r, out);
  if (a.contains("report_luns")) PrintReportLuns(a["report_luns"], out);
  if (a.contains("read_capacity")) PrintReadCapacity(a["read_capacity"], out);
}

}  // namespace hbainfo
