// INQUIRY, REPORT LUNS and READ CAPACITY to a logical unit behind a remote
// port, named by the port's WWN: the target list gives the port's bus and
// target number, one CDB goes through the pass-through core.
#include <cstring>

#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/driver_records.h"
#include "svf/scsi.h"
#include "svf/trace.h"

namespace svf {

namespace {

namespace inq = drv::inquiry_cdb;
namespace rl = drv::report_luns_cdb;
namespace list = drv::lun_list;

// Trace-file lines that name the remote port of each function.
constexpr int kLineInquiry = 687;
constexpr int kLineReportLuns = 965;
constexpr int kLineReportLunsInternal = 803;
constexpr int kLineReadCapacity = 1146;
constexpr const char* kInquiryText =
    "HBAScsiInquiryV2 (Port Name %02x %02x %02x %02x %02x %02x %02x %02x)\n";
constexpr const char* kReportLunsText =
    "HBASendReportLUNs (Port Name %02x %02x %02x %02x %02x %02x %02x "
    "%02x)\n";

// The INQUIRY probe of a target that gives no LUN list: LUNs 0 to 7, each
// into an INQUIRY area of the probe's own.
constexpr std::uint16_t kProbeLuns = 8;
constexpr std::uint32_t kProbeArea = 256;

// CDB_Byte1 values that ask for a page (EVPD) or command data (CmdDt).
constexpr std::uint8_t kCdbByte1Evpd = 1;
constexpr std::uint8_t kCdbByte1CmdDt = 2;

// The caller's buffers of a table function, checked once.
struct Buffers {
  void* response;
  const HBA_UINT32* responseSize;
  HBA_UINT8* scsiStatus;
  void* sense;
  const HBA_UINT32* senseSize;
};

// A response size is required; a buffer is required when the size is not
// 0; a sense buffer needs its size.
bool BuffersValid(const Buffers& b) {
  if (b.responseSize == nullptr) return false;
  if (b.response == nullptr && *b.responseSize != 0) return false;
  if (b.sense != nullptr && b.senseSize == nullptr) return false;
  return true;
}

// Whether the response size is the data area of the command's record, or
// only that of the INQUIRY probe's own areas.
enum class Sizing { kRecord, kProbe };

// The common start of every function: the handle, the buffers, the trace
// line naming the remote port, and the port's bus and target from the
// target list. Returns HBA_STATUS_OK with *address filled (its Lun 0). A
// response size that sizes the record beyond what the platform carries is
// refused before anything is obtained or asked.
std::uint32_t LookupTargetAddress(HBA_HANDLE handle, const HBA_WWN& portWwn,
                                  const Buffers& buffers, Sizing sizing,
                                  int traceLine, const char* traceText,
                                  ScsiUnitAddress* address) {
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (!BuffersValid(buffers)) return HBA_STATUS_ERROR_ARG;
  if (sizing == Sizing::kRecord && !ScsiDataFits(*buffers.responseSize)) {
    return HBA_STATUS_ERROR;
  }
  AdapterSlot& slot = AdapterTable[handle];
  if (std::FILE* trace = slot.TraceFile) {
    const HBA_UINT8* p = portWwn.wwn;
    FileTrace(kModScsi, traceLine, trace, traceText, p[0], p[1], p[2], p[3],
              p[4], p[5], p[6], p[7]);
  }
  // The list area lives only for the search.
  TargetList targets;
  const std::uint32_t status = targets.Read(slot);
  if (status != HBA_STATUS_OK) return status;
  const int index = targets.FindPortWwn(portWwn);
  if (index < 0) return HBA_STATUS_ERROR_ARG;
  const TargetEntry entry = targets.Entry(static_cast<std::uint32_t>(index));
  *address = ScsiUnitAddress{entry.Bus, entry.Target, 0};
  return HBA_STATUS_OK;
}

std::uint32_t Send(HBA_HANDLE handle, const ScsiUnitAddress& address,
                   const std::uint8_t* cdb, std::uint32_t cdbLength,
                   const Buffers& b) {
  return FCSendScsiPassThruV2(handle, address, cdb, cdbLength, nullptr, 0,
                              b.response, b.responseSize, b.scsiStatus, b.sense,
                              b.senseSize);
}

// LUNs 0 to 7 of the target at address, each asked with a standard
// INQUIRY; every LUN that answers with a unit gets an entry (its number in
// byte 1) in the caller's buffer, in REPORT LUNS format, while the buffer
// has room for it. *stored is the number of entries written; with none,
// the buffer is untouched. Returns HBA_STATUS_ERROR_MORE_DATA when a LUN
// did not fit, else HBA_STATUS_OK.
std::uint32_t ProbeLunsByInquiry(HBA_HANDLE handle, ScsiUnitAddress address,
                                 const Buffers& b, std::uint32_t* stored) {
  const std::uint32_t room = *b.responseSize;
  auto* out = static_cast<std::uint8_t*>(b.response);
  std::uint8_t cdb[inq::kSize];
  BuildInquiryCdb(0, 0, room, cdb);
  std::uint32_t n = 0;
  bool cutShort = false;
  for (std::uint16_t lun = 0; lun < kProbeLuns; ++lun) {
    address.Lun = lun;
    std::uint8_t area[kProbeArea];
    const std::uint32_t areaSize = sizeof area;
    const Buffers probe{area, &areaSize, b.scsiStatus, b.sense, b.senseSize};
    const std::uint32_t status = Send(handle, address, cdb, sizeof cdb, probe);
    if (status != HBA_STATUS_OK ||
        area[drv::inquiry_data::kPeripheral] == drv::inquiry_data::kNoUnit) {
      continue;
    }
    // Entry n ends at 8 * (n + 2).
    if (room / list::kEntrySize < n + 2) {
      cutShort = true;
      continue;
    }
    std::uint8_t* entry = out + list::EntryOffset(n);
    std::memset(entry, 0, list::kEntrySize);
    entry[drv::fcp_lun::kLunLow] = static_cast<std::uint8_t>(lun);
    ++n;
  }
  *stored = n;
  if (n == 0) return HBA_STATUS_OK;
  drv::PutBe32(out + list::kLength, n * list::kEntrySize);
  return cutShort ? HBA_STATUS_ERROR_MORE_DATA : HBA_STATUS_OK;
}

}  // namespace

std::uint16_t OsLunFromFcpLun(HBA_UINT64 fcLun) {
  std::uint8_t bytes[drv::fcp_lun::kSize];
  std::memcpy(bytes, &fcLun, sizeof bytes);
  const std::uint8_t low = bytes[drv::fcp_lun::kLunLow];
  if (low == 0) return 0;
  return static_cast<std::uint16_t>(low | (bytes[drv::fcp_lun::kLunHigh] << 8));
}

void BuildInquiryCdb(std::uint8_t evpdByte, std::uint8_t page,
                     std::uint32_t room, std::uint8_t* cdb) {
  std::memset(cdb, 0, inq::kSize);
  cdb[inq::kOpcode] = drv::scsi_op::kInquiry;
  if (evpdByte == kCdbByte1Evpd || evpdByte == kCdbByte1CmdDt) {
    cdb[inq::kFlags] = evpdByte;
    cdb[inq::kPageCode] = page;
  }
  cdb[inq::kAllocationLength] = static_cast<std::uint8_t>(
      room > inq::kMaxAllocationLength ? inq::kMaxAllocationLength : room);
}

}  // namespace svf

using svf::Buffers;

extern "C" HBA_STATUS HBAScsiInquiryV2(
    HBA_HANDLE handle, HBA_WWN /*hbaPortWWN*/, HBA_WWN discoveredPortWWN,
    HBA_UINT64 fcLUN, HBA_UINT8 CDB_Byte1, HBA_UINT8 CDB_Byte2,
    void* pRspBuffer, HBA_UINT32* pRspBufferSize, HBA_UINT8* pScsiStatus,
    void* pSenseBuffer, HBA_UINT32* pSenseBufferSize) {
  const Buffers b{pRspBuffer, pRspBufferSize, pScsiStatus, pSenseBuffer,
                  pSenseBufferSize};
  svf::ScsiUnitAddress address{};
  const std::uint32_t status = svf::LookupTargetAddress(
      handle, discoveredPortWWN, b, svf::Sizing::kRecord, svf::kLineInquiry,
      svf::kInquiryText, &address);
  if (status != HBA_STATUS_OK) return status;
  address.Lun = svf::OsLunFromFcpLun(fcLUN);
  std::uint8_t cdb[svf::inq::kSize];
  svf::BuildInquiryCdb(CDB_Byte1, CDB_Byte2, *pRspBufferSize, cdb);
  return svf::Send(handle, address, cdb, sizeof cdb, b);
}

extern "C" HBA_STATUS HBAScsiReadCapacityV2(
    HBA_HANDLE handle, HBA_WWN /*hbaPortWWN*/, HBA_WWN discoveredPortWWN,
    HBA_UINT64 fcLUN, void* pRspBuffer, HBA_UINT32* pRspBufferSize,
    HBA_UINT8* pScsiStatus, void* pSenseBuffer, HBA_UINT32* pSenseBufferSize) {
  const Buffers b{pRspBuffer, pRspBufferSize, pScsiStatus, pSenseBuffer,
                  pSenseBufferSize};
  svf::ScsiUnitAddress address{};
  const std::uint32_t status = svf::LookupTargetAddress(
      handle, discoveredPortWWN, b, svf::Sizing::kRecord,
      svf::kLineReadCapacity, svf::kReportLunsText, &address);
  if (status != HBA_STATUS_OK) return status;
  address.Lun = svf::OsLunFromFcpLun(fcLUN);
  std::uint8_t cdb[svf::drv::read_capacity_cdb::kSize] = {};
  cdb[svf::drv::read_capacity_cdb::kOpcode] =
      svf::drv::scsi_op::kReadCapacity10;
  return svf::Send(handle, address, cdb, sizeof cdb, b);
}

extern "C" HBA_STATUS HBAScsiReportLUNsV2(
    HBA_HANDLE handle, HBA_WWN /*hbaPortWWN*/, HBA_WWN discoveredPortWWN,
    void* pRspBuffer, HBA_UINT32* pRspBufferSize, HBA_UINT8* pScsiStatus,
    void* pSenseBuffer, HBA_UINT32* pSenseBufferSize) {
  const Buffers b{pRspBuffer, pRspBufferSize, pScsiStatus, pSenseBuffer,
                  pSenseBufferSize};
  svf::ScsiUnitAddress address{};
  const std::uint32_t status = svf::LookupTargetAddress(
      handle, discoveredPortWWN, b, svf::Sizing::kRecord, svf::kLineReportLuns,
      svf::kReportLunsText, &address);
  if (status != HBA_STATUS_OK) return status;
  std::uint8_t cdb[svf::rl::kSize] = {};
  cdb[svf::rl::kOpcode] = svf::drv::scsi_op::kReportLuns;
  svf::drv::PutBe32(cdb + svf::rl::kAllocationLength, *pRspBufferSize);
  const std::uint32_t reported = svf::Send(handle, address, cdb, sizeof cdb, b);
  if (reported == HBA_STATUS_OK ||
      reported == HBA_STATUS_SCSI_CHECK_CONDITION) {
    return reported;
  }
  // No list and no sense data: the LUNs that answer INQUIRY make the list.
  std::uint32_t stored = 0;
  const std::uint32_t probed =
      svf::ProbeLunsByInquiry(handle, address, b, &stored);
  return stored == 0 ? reported : probed;
}

extern "C" HBA_STATUS HBAScsiReportLUNsV2Internal(
    HBA_HANDLE handle, HBA_WWN /*hbaPortWWN*/, HBA_WWN discoveredPortWWN,
    void* pRspBuffer, HBA_UINT32* pRspBufferSize, HBA_UINT8* pScsiStatus,
    void* pSenseBuffer, HBA_UINT32* pSenseBufferSize) {
  const Buffers b{pRspBuffer, pRspBufferSize, pScsiStatus, pSenseBuffer,
                  pSenseBufferSize};
  svf::ScsiUnitAddress address{};
  const std::uint32_t status = svf::LookupTargetAddress(
      handle, discoveredPortWWN, b, svf::Sizing::kProbe,
      svf::kLineReportLunsInternal, svf::kReportLunsText, &address);
  if (status != HBA_STATUS_OK) return status;
  std::uint32_t stored = 0;
  const std::uint32_t probed =
      svf::ProbeLunsByInquiry(handle, address, b, &stored);
  if (stored == 0) return HBA_STATUS_OK;
  if (pSenseBuffer != nullptr && *pSenseBufferSize != 0) {
    std::memset(pSenseBuffer, 0, *pSenseBufferSize);
  }
  return probed;
}

extern "C" HBA_STATUS HBASendScsiInquiry(HBA_HANDLE handle, HBA_WWN PortWWN,
                                         HBA_UINT64 fcLUN, HBA_UINT8 EVPD,
                                         HBA_UINT32 PageCode, void* pRspBuffer,
                                         HBA_UINT32 RspBufferSize,
                                         void* pSenseBuffer,
                                         HBA_UINT32 SenseBufferSize) {
  return HBAScsiInquiryV2(
      handle, HBA_WWN{}, PortWWN, fcLUN, EVPD, static_cast<HBA_UINT8>(PageCode),
      pRspBuffer, &RspBufferSize, nullptr, pSenseBuffer, &SenseBufferSize);
}

extern "C" HBA_STATUS HBASendReportLUNs(HBA_HANDLE handle, HBA_WWN portWWN,
                                        void* pRspBuffer,
                                        HBA_UINT32 RspBufferSize,
                                        void* pSenseBuffer,
                                        HBA_UINT32 SenseBufferSize) {
  return HBAScsiReportLUNsV2(handle, HBA_WWN{}, portWWN, pRspBuffer,
                             &RspBufferSize, nullptr, pSenseBuffer,
                             &SenseBufferSize);
}

extern "C" HBA_STATUS HBASendReadCapacity(HBA_HANDLE handle, HBA_WWN portWWN,
                                          HBA_UINT64 fcLUN, void* pRspBuffer,
                                          HBA_UINT32 RspBufferSize,
                                          void* pSenseBuffer,
                                          HBA_UINT32 SenseBufferSize) {
  return HBAScsiReadCapacityV2(handle, HBA_WWN{}, portWWN, fcLUN, pRspBuffer,
                               &RspBufferSize, nullptr, pSenseBuffer,
                               &SenseBufferSize);
}
