// The SCSI pass-through core: one CDB to one logical unit in the driver's
// ScsiPassRecord, sent with DrvScsiPassThrough.
#include <cstring>
#include <memory>
#include <new>

#include "svf/adapter_table.h"
#include "svf/driver_commands.h"
#include "svf/driver_records.h"
#include "svf/scsi.h"
#include "svf/trace.h"
#include "svf/transport.h"

namespace svf {

namespace {

namespace sp = drv::scsi_pass;

// Trace-file lines of the pass-through.
constexpr int kLineFailed = 160;
constexpr int kLineReturned = 184;

// The largest data area whose record the transport can still send: the
// record is the request's data area.
constexpr std::uint32_t kMaxDataArea = kMaxRequestRoom - sp::kHeaderSize;

struct FreeRecord {
  void operator()(std::uint8_t* p) const { delete[] p; }
};

void TraceReturned(std::FILE* trace, std::uint32_t status) {
  if (trace == nullptr) return;
  FileTrace(kModScsi, kLineReturned, trace,
            "FCSendScsiPassThruV2(): returned 0x%x\n",
            static_cast<unsigned>(status));
}

}  // namespace

bool ScsiDataFits(std::uint32_t n) { return n <= kMaxDataArea; }

std::uint32_t FCSendScsiPassThruV2(
    HBA_HANDLE handle, const ScsiUnitAddress& address, const std::uint8_t* cdb,
    std::uint32_t cdbLength, const void* dataOut, std::uint32_t dataOutLength,
    void* response, const std::uint32_t* responseSize, std::uint8_t* scsiStatus,
    void* sense, const std::uint32_t* senseSize) {
  // The callers have tested the handle; a value beyond the table is still
  // never used to index it.
  if (handle > kMaxHandle) return HBA_STATUS_ERROR_INVALID_HANDLE;
  AdapterSlot& slot = AdapterTable[handle];
  std::FILE* trace = slot.TraceFile;

  // The CDB must fit its 78 bytes, and the record a request the platform
  // carries; neither is sent otherwise, and nothing is obtained.
  if (responseSize == nullptr || cdb == nullptr || cdbLength == 0 ||
      cdbLength > sp::kCdbRoom) {
    TraceReturned(trace, HBA_STATUS_ERROR_ARG);
    return HBA_STATUS_ERROR_ARG;
  }
  const std::uint32_t wanted = *responseSize;
  const std::uint32_t n = dataOutLength > wanted ? dataOutLength : wanted;
  if (n > kMaxDataArea) {
    TraceReturned(trace, HBA_STATUS_ERROR);
    return HBA_STATUS_ERROR;
  }
  const std::uint32_t size = sp::kHeaderSize + n;
  std::unique_ptr<std::uint8_t[], FreeRecord> record(new (std::nothrow)
                                                         std::uint8_t[size]());
  if (!record) {
    TraceReturned(trace, HBA_STATUS_ERROR);
    return HBA_STATUS_ERROR;
  }
  std::uint8_t* r = record.get();

  drv::PutU16(r + sp::kBus, address.Bus);
  drv::PutU16(r + sp::kTarget, address.Target);
  drv::PutU16(r + sp::kLun, address.Lun);
  r[sp::kCdbLength] = static_cast<std::uint8_t>(cdbLength);
  std::memcpy(r + sp::kCdb, cdb, cdbLength);
  if (dataOutLength != 0 && dataOut != nullptr) {
    r[sp::kDirection] = sp::kDirectionOut;
    std::memcpy(r + sp::kData, dataOut, dataOutLength);
  } else {
    r[sp::kDirection] = sp::kDirectionIn;
  }

  // The reply comes back over the record itself.
  const std::uint32_t status = cmd::ScsiPassThrough(slot, r, size, scsiStatus);
  if (status != HBA_STATUS_OK && trace != nullptr) {
    FileTrace(kModScsi, kLineFailed, trace,
              "FCSendScsiPassThruV2(): SRBWithHeaderDeviceIoControl() failed "
              "with status 0x%x\n",
              static_cast<unsigned>(status));
  }

  if (status == HBA_STATUS_OK) {
    if (wanted != 0 && response != nullptr) {
      std::memcpy(response, r + sp::kData, wanted);
    }
  } else if (sense != nullptr && senseSize != nullptr && *senseSize != 0) {
    const std::uint32_t m =
        *senseSize < sp::kSenseSize ? *senseSize : sp::kSenseSize;
    std::memcpy(sense, r + sp::kSenseData, m);
  }
  TraceReturned(trace, status);
  return status;
}

}  // namespace svf
