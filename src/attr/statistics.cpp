// HBA_GetPortStatistics, HBA_ResetStatistics and HBA_GetFC4Statistics: the
// link error counters of the adapter's one port, their reset, and its FCP
// traffic counters.
#include <cstring>

#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/driver_commands.h"
#include "svf/driver_records.h"
#include "svf/trace.h"

namespace {

using namespace svf;
namespace port_stats = drv::port_stats;
namespace fc4_stats = drv::fc4_stats;

// The standard's value of a counter that is not supported: all bits one.
constexpr HBA_INT64 kNotReported = -1;
// The FC-4 type whose traffic the driver counts.
constexpr HBA_UINT8 kFc4TypeFcp = 8;

}  // namespace

// Refuses in a fixed order: handle, driver version, then pointer, so a null pointer with a driver
// that is too old yields HBA_STATUS_ERROR_NOT_SUPPORTED, not HBA_STATUS_ERROR_ARG. The port index
// is ignored. The caller's structure is written only once the driver has answered, so on every
// error return it keeps its former contents.
extern "C" HBA_STATUS HBAGetPortStatistics(HBA_HANDLE handle,
                                           HBA_UINT32 /*portIndex*/,
                                           HBA_PORTSTATISTICS* statistics) {
  DebugTrace("HBAGetPortStatistics: ENTER \n");
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  // The handle is used directly as the table index, so this must stay behind the IsOpenHandle
  // check.
  AdapterSlot& slot = AdapterTable[handle];
  if (slot.DriverVersion < kMinAttributesDriver) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  if (statistics == nullptr) return HBA_STATUS_ERROR_ARG;

  // Zeroed first, so a byte the query leaves unwritten counts as 0 instead of stack contents.
  std::uint8_t record[port_stats::kSize] = {};
  const std::uint32_t status =
      cmd::GetPortStatistics(slot, record, sizeof record);
  if (status != HBA_STATUS_OK) return status;

  // The driver counts six of the fifteen; the others are not supported.
  HBA_PORTSTATISTICS& s = *statistics;
  s.SecondsSinceLastReset = kNotReported;
  s.TxFrames = kNotReported;
  s.TxWords = kNotReported;
  s.RxFrames = kNotReported;
  s.RxWords = kNotReported;
  s.LIPCount = kNotReported;
  s.NOSCount = kNotReported;
  s.ErrorFrames = kNotReported;
  s.DumpedFrames = kNotReported;
  // Widened without sign extension: 0xFFFFFFFF is a count, not -1.
  s.LinkFailureCount = drv::GetU32(record + port_stats::kLinkFailures);
  s.LossOfSyncCount = drv::GetU32(record + port_stats::kLossOfSync);
  s.LossOfSignalCount = drv::GetU32(record + port_stats::kLossOfSignal);
  s.PrimitiveSeqProtocolErrCount =
      drv::GetU32(record + port_stats::kPrimitiveSeqErrors);
  s.InvalidTxWordCount = drv::GetU32(record + port_stats::kInvalidTxWords);
  s.InvalidCRCCount = drv::GetU32(record + port_stats::kInvalidCrcs);
  return HBA_STATUS_OK;
}

// A handle that is not open or a driver below kMinAttributesDriver ends the call before any
// command is sent, and the caller gets no sign of it.
extern "C" void HBAResetStatistics(HBA_HANDLE handle,
                                   HBA_UINT32 /*portIndex*/) {
  DebugTrace("HBAResetStatistics: ENTER \n");
  if (!IsOpenHandle(handle)) return;
  AdapterSlot& slot = AdapterTable[handle];
  if (slot.DriverVersion < kMinAttributesDriver) return;
  // The standard's entry point has no result: the outcome is not reported.
  (void)cmd::ResetPortStatistics(slot);
}

// The port WWN is ignored: the counters are those of the adapter behind the handle, whichever WWN
// is passed.
extern "C" HBA_STATUS HBAGetFC4Statistics(HBA_HANDLE handle,
                                          HBA_WWN /*portWWN*/,
                                          HBA_UINT8 fc4Type,
                                          HBA_FC4STATISTICS* statistics) {
  DebugTrace("HBAGetFC4Statistics: ENTER \n");
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  AdapterSlot& slot = AdapterTable[handle];
  // Tested ahead of the versions, so this model is refused whatever driver it runs.
  if (ModelIs(slot, kModelKv7a)) return HBA_STATUS_ERROR_NOT_SUPPORTED;
  if (slot.DriverVersion < kMinAttributesDriver) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  // The order of the two version tests picks the error: a driver below both limits has already
  // left with NOT_SUPPORTED, and only one that reaches the first limit but not this one gets
  // INCOMPATIBLE.
  if (slot.DriverVersion < kFc4StatisticsDriver) {
    return HBA_STATUS_ERROR_INCOMPATIBLE;
  }
  if (statistics == nullptr) return HBA_STATUS_ERROR_ARG;

  HBA_FC4STATISTICS& s = *statistics;
  // The one error path that writes the structure: all five counters are set to -1 and the driver
  // is not asked. The null check above must therefore come first.
  if (fc4Type != kFc4TypeFcp) {
    s.InputRequests = kNotReported;
    s.OutputRequests = kNotReported;
    s.ControlRequests = kNotReported;
    s.InputMegabytes = kNotReported;
    s.OutputMegabytes = kNotReported;
    return HBA_STATUS_ERROR_UNSUPPORTED_FC4;
  }

  std::uint8_t record[fc4_stats::kSize] = {};
  const std::uint32_t status =
      cmd::GetFc4Statistics(slot, record, sizeof record);
  // Unlike an unsupported type, a failed query leaves the caller's counters as they were.
  if (status != HBA_STATUS_OK) return status;
  // The cast changes only the type: counts up to 2^63 - 1 keep their value in the signed field.
  s.InputRequests =
      static_cast<HBA_INT64>(drv::GetU64(record + fc4_stats::kInputRequests));
  s.OutputRequests =
      static_cast<HBA_INT64>(drv::GetU64(record + fc4_stats::kOutputRequests));
  s.ControlRequests =
      static_cast<HBA_INT64>(drv::GetU64(record + fc4_stats::kControlRequests));
  s.InputMegabytes =
      static_cast<HBA_INT64>(drv::GetU64(record + fc4_stats::kInputMegabytes));
  s.OutputMegabytes =
      static_cast<HBA_INT64>(drv::GetU64(record + fc4_stats::kOutputMegabytes));
  return HBA_STATUS_OK;
}
