// SCSI pass-through: the logical units behind the remote ports answer
// INQUIRY (standard data and VPD pages 0x00, 0x80, 0x83 and any further
// page of the topology), REPORT LUNS, READ CAPACITY(10), TEST UNIT READY
// and REQUEST SENSE; any other command gets CHECK CONDITION, ILLEGAL
// REQUEST, INVALID COMMAND OPERATION CODE.
#include <algorithm>
#include <cstring>

#include "host_impl.h"
#include "svf/driver_records.h"

namespace svfsim::detail {
namespace {

namespace drv = svf::drv;
namespace sp = drv::scsi_pass;

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kReportLuns = 0xA0;

constexpr std::uint8_t kNoUnitByte0 = 0x7F;  // qualifier 3, type 0x1F
constexpr std::uint32_t kStandardInquirySize = 36;

// Fixed-format sense data: key, additional sense code and qualifier.
Bytes Sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  Bytes s(18, 0);
  s[0] = 0x70;  // current error, fixed format
  s[2] = key;
  // Counts the bytes after byte 7: 18 - 8 = 10, so it must change if the buffer size does.
  s[7] = 10;  // additional sense length
  s[12] = asc;
  s[13] = ascq;
  return s;
}
const Bytes kInvalidOpcode = Sense(0x05, 0x20, 0x00);
const Bytes kInvalidField = Sense(0x05, 0x24, 0x00);
const Bytes kNoSuchUnit = Sense(0x05, 0x25, 0x00);

// What a command handler hands back to ScsiPassThrough: with good set, data counts and sense is
// empty; otherwise the reverse. It has no room for a driver failure, which is returned as a Reply
// instead.
struct Outcome {
  bool good = true;
  Bytes data;   // data-in, before the allocation length is applied
  Bytes sense;  // when not good
};

Outcome Good(Bytes data) { return {true, std::move(data), {}}; }
Outcome Check(const Bytes& sense) { return {false, {}, sense}; }

// Blanks the whole field first, so a short text ends in spaces and a long one is cut: "SARVEL" in
// 8 bytes gets two blanks. The caller must pass a range inside d, because nothing here checks it.
void PutPadded(Bytes& d, std::size_t offset, const std::string& s,
               std::size_t size) {
  std::fill(d.begin() + offset, d.begin() + offset + size, ' ');
  std::memcpy(d.data() + offset, s.data(), std::min(s.size(), size));
}

// Qualifier in the top three bits, device type in the low five: qualifier 1 with type 0x01 gives
// 0x21.
std::uint8_t Byte0(const Lun& l) {
  return static_cast<std::uint8_t>((l.qualifier << 5) | (l.type & 0x1F));
}

Bytes StandardInquiry(const Lun& l) {
  Bytes d(kStandardInquirySize, 0);
  d[0] = Byte0(l);
  d[1] = l.removable ? 0x80 : 0x00;
  d[2] = 0x05;  // SPC-3
  d[3] = 0x12;  // HiSup, response data format 2
  // Counts the bytes after byte 4: 36 - 5 = 31.
  d[4] = kStandardInquirySize - 5;
  d[7] = l.type == 0x00 ? 0x02 : 0x00;  // CmdQue for disks
  PutPadded(d, 8, l.vendor, 8);
  PutPadded(d, 16, l.product, 16);
  PutPadded(d, 32, l.revision, 4);
  return d;
}

// The GOOD answer for a LUN the target does not have: byte 0 says so, and the text fields stay
// zero.
Bytes NoUnitInquiry() {
  Bytes d(kStandardInquirySize, 0);
  d[0] = kNoUnitByte0;
  d[2] = 0x05;
  d[3] = 0x12;
  d[4] = kStandardInquirySize - 5;
  return d;
}

// The length leaves out these four bytes and is stored high byte first: 32 bytes of designators
// give 00 20.
Bytes PageHeader(const Lun& l, std::uint8_t page, std::size_t length) {
  Bytes d(4, 0);
  d[0] = Byte0(l);
  d[1] = page;
  d[2] = static_cast<std::uint8_t>(length >> 8);
  d[3] = static_cast<std::uint8_t>(length);
  return d;
}

// The set keeps the codes ascending and drops duplicates, so a topology with pages 0xB0 and 0x80
// lists 00 80 83 B0.
std::vector<std::uint8_t> PageList(const Lun& l) {
  std::set<std::uint8_t> pages = {0x00, 0x80, 0x83};
  for (const auto& [code, bytes] : l.pages) pages.insert(code);
  return {pages.begin(), pages.end()};
}

Bytes VpdPage(const Lun& l, const Target& t, std::uint8_t page, bool* found) {
  *found = true;
  // A page of the topology comes first and goes out whole, with its own header, so it can replace
  // even the built-in pages 0x00, 0x80 and 0x83.
  if (auto it = l.pages.find(page); it != l.pages.end()) return it->second;
  if (page == 0x00) {
    const std::vector<std::uint8_t> list = PageList(l);
    Bytes d = PageHeader(l, 0x00, list.size());
    d.insert(d.end(), list.begin(), list.end());
    return d;
  }
  if (page == 0x80) {
    Bytes d = PageHeader(l, 0x80, l.serial.size());
    d.insert(d.end(), l.serial.begin(), l.serial.end());
    return d;
  }
  if (page == 0x83) {
    // The logical unit's NAA designator, then the target port's WWN.
    Bytes ids;
    ids.insert(ids.end(),
               {0x01, 0x03, 0x00, static_cast<std::uint8_t>(l.naa.size())});
    ids.insert(ids.end(), l.naa.begin(), l.naa.end());
    ids.insert(ids.end(),
               {0x01, 0x93, 0x00, 0x08});  // FCP, PIV, target port, NAA
    ids.insert(ids.end(), t.portWwn.begin(), t.portWwn.end());
    // With a 16-byte NAA this is 4 + 16 + 4 + 8 = 32 bytes; with an 8-byte one, 24.
    Bytes d = PageHeader(l, 0x83, ids.size());
    d.insert(d.end(), ids.begin(), ids.end());
    return d;
  }
  *found = false;
  return {};
}

Outcome Inquiry(const Lun* l, const Target& t, const std::uint8_t* cdb) {
  const bool evpd = cdb[1] & 0x01;
  const bool cmddt = cdb[1] & 0x02;
  const std::uint8_t page = cdb[2];
  // Settled before l is dereferenced below: without a unit, standard data still succeeds, while a
  // VPD request gets sense data.
  if (!l) return evpd ? Check(kNoSuchUnit) : Good(NoUnitInquiry());
  // A unit in CHECK CONDITION still answers INQUIRY unless checkInquiry is set as well.
  if (l->checkCondition && l->checkInquiry) return Check(l->sense);
  // A page code means something only with EVPD: 12 00 83 is refused, 12 01 83 asks for page 0x83.
  if (cmddt || (!evpd && page != 0)) return Check(kInvalidField);
  if (!evpd) return Good(l->inquiry ? *l->inquiry : StandardInquiry(*l));
  bool found = false;
  Bytes d = VpdPage(*l, t, page, &found);
  return found ? Good(std::move(d)) : Check(kInvalidField);
}

Outcome ReportLuns(const Target& t, const std::uint8_t* cdb) {
  switch (t.reportLuns) {
    case ReportLunsMode::kCheckCondition:
      return Check(t.reportLunsSense);
    // ScsiPassThrough has already returned for kFail, so it needs no answer of its own here.
    case ReportLunsMode::kFail:
    case ReportLunsMode::kAnswer:
      break;
  }
  if (cdb[2] > 0x02) return Check(kInvalidField);
  // 16 bytes hold the 8-byte header and one 8-byte entry.
  if (drv::GetBe32(cdb + 6) < 16) return Check(kInvalidField);
  if (t.reportLunsData) return Good(*t.reportLunsData);
  Bytes d(8, 0);
  // The length field covers the entries without the header: 3 LUNs give 24. reportLunsLength
  // replaces just this number; the entries that follow stay the same.
  drv::PutBe32(d.data(), t.reportLunsLength.value_or(
                             static_cast<std::uint32_t>(8 * t.luns.size())));
  for (const Lun& l : t.luns)
    d.insert(d.end(), l.fcpLun.begin(), l.fcpLun.end());
  return Good(std::move(d));
}

Outcome ReadCapacity(const Lun& l) {
  if (!l.hasCapacity) return Check(kInvalidOpcode);
  Bytes d(8, 0);
  // The reply holds the last block's address, not the count: 2097152 blocks give 0x1FFFFF. The
  // test for 0 stops the subtraction from wrapping round to the largest number.
  const std::uint64_t last = l.blocks == 0 ? 0 : l.blocks - 1;
  drv::PutBe32(d.data(), static_cast<std::uint32_t>(
                             std::min<std::uint64_t>(last, 0xFFFFFFFFu)));
  drv::PutBe32(d.data() + 4, l.blockLength);
  return Good(std::move(d));
}

// The allocation length of a data-in command, or the data's own length.
std::uint32_t AllocationLength(const std::uint8_t* cdb,
                               std::uint32_t cdbLength) {
  // A CDB too short to hold its length field gives 0 and so no data. Other commands get the
  // largest value, which leaves the caller's minimum at the data's own size.
  switch (cdb[0]) {
    case kInquiry:
      return cdbLength >= 5 ? (std::uint32_t(cdb[3]) << 8) | cdb[4] : 0;
    case kRequestSense:
      return cdbLength >= 5 ? cdb[4] : 0;
    case kReportLuns:
      return cdbLength >= 10 ? drv::GetBe32(cdb + 6) : 0;
    default:
      return 0xFFFFFFFFu;
  }
}

// The reply of a command that got CHECK CONDITION: the request's record
// with the sense data.
Reply CheckReply(const std::uint8_t* record, const Bytes& sense) {
  Reply r;
  // The sense bytes are written over a copy of the request, so any part of the sense area they do
  // not reach keeps the request's bytes.
  r.data.assign(record, record + sp::kHeaderSize);
  r.status = drv::status::kScsiStatus;
  r.detailStatus = drv::scsi_status::kCheckCondition;
  std::copy(sense.begin(),
            sense.begin() + std::min<std::size_t>(sense.size(), sp::kSenseSize),
            r.data.begin() + sp::kSenseData);
  return r;
}

}  // namespace

// Answers with the given sense without looking at the CDB, target or LUN. Both sizes are checked
// because CheckReply copies a whole header.
Reply ScsiCheckCondition(const Command& c, const Bytes& sense) {
  if (c.reqLen < sp::kHeaderSize || c.room < sp::kHeaderSize)
    return Failure(drv::status::kInvalidParameter);
  return CheckReply(c.request, sense);
}

Reply ScsiPassThrough(Adapter& a, const Command& c) {
  if (c.reqLen < sp::kHeaderSize || c.room < sp::kHeaderSize)
    return Failure(drv::status::kInvalidParameter);
  const std::uint8_t* rec = c.request;
  const std::uint32_t cdbLength = rec[sp::kCdbLength];
  if (cdbLength == 0 || cdbLength > sp::kCdbRoom)
    return Failure(drv::status::kInvalidParameter);
  Target* t = FindTargetByAddress(a, drv::GetU16(rec + sp::kBus),
                                  drv::GetU16(rec + sp::kTarget));
  if (!t) return Failure(drv::status::kDeviceNotFound);
  const std::uint16_t lunNumber = drv::GetU16(rec + sp::kLun);
  // Null is no error yet: INQUIRY and REPORT LUNS are answered without a unit, and the branches
  // below test it before the others use it.
  const Lun* lun = nullptr;
  for (const Lun& l : t->luns)
    if (l.number == lunNumber) lun = &l;

  const std::uint8_t* cdb = rec + sp::kCdb;
  // Fails the request as a whole, which an Outcome cannot express, so it comes before the
  // dispatch.
  if (cdb[0] == kReportLuns && t->reportLuns == ReportLunsMode::kFail)
    return Failure(t->reportLunsFailStatus);
  Outcome o;
  if (cdb[0] == kInquiry) {
    o = Inquiry(lun, *t, cdb);
  } else if (cdb[0] == kReportLuns) {
    o = ReportLuns(*t, cdb);
  } else if (!lun) {
    o = Check(kNoSuchUnit);
  } else if (lun->checkCondition) {
    // Stands before the opcode tests, so even an unsupported command gets the unit's own sense.
    o = Check(lun->sense);
  } else if (cdb[0] == kTestUnitReady) {
    o = Good({});
  } else if (cdb[0] == kRequestSense) {
    o = Good(Sense(0, 0, 0));
  } else if (cdb[0] == kReadCapacity10) {
    o = ReadCapacity(*lun);
  } else {
    o = Check(kInvalidOpcode);
  }

  // The reply is the request's record with the sense data or the data-in.
  if (!o.good) return CheckReply(rec, o.sense);
  Reply r;
  r.data.assign(rec, rec + sp::kHeaderSize);
  std::size_t n =
      std::min<std::size_t>(o.data.size(), AllocationLength(cdb, cdbLength));
  // Cannot wrap, since room was checked against the header size above. With 36 bytes of data, an
  // allocation length of 255 and room for 20 after the header, 20 are returned.
  n = std::min<std::size_t>(n, c.room - sp::kHeaderSize);
  r.data.insert(r.data.end(), o.data.begin(),
                o.data.begin() + static_cast<std::ptrdiff_t>(n));
  return r;
}

}  // namespace svfsim::detail
