// HBA_SendCTPassThruV2 and HBA_SendCTPassThru: a caller-built CT_IU goes to
// the fabric through the driver unchanged, and its answer is accepted when
// it carries the request's CT preamble.
#include <cstring>

#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/ct.h"
#include "svf/driver_commands.h"
#include "svf/driver_records.h"
#include "svf/trace.h"
#include "svf/transport.h"

namespace {

using namespace svf;

// Trace-file lines of the pass-through.
constexpr int kLineRequest = 112;
constexpr int kLineResponse = 127;

}  // namespace

extern "C" HBA_STATUS HBASendCTPassThru(HBA_HANDLE handle, HBA_WWN /*portWWN*/,
                                        void* request, HBA_UINT32 requestSize,
                                        void* response,
                                        HBA_UINT32* responseSize) {
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  AdapterSlot& slot = AdapterTable[handle];
  if (ModelIs(slot, kModelKv7a) || slot.DriverVersion < kMinAttributesDriver) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  if (request == nullptr || response == nullptr || responseSize == nullptr) {
    return HBA_STATUS_ERROR_ARG;
  }
  // The answer is judged by its preamble: both buffers must hold one.
  const std::uint32_t room = *responseSize;
  if (requestSize < drv::ct_iu::kComparedSize ||
      room < drv::ct_iu::kComparedSize) {
    return HBA_STATUS_ERROR_ARG;
  }
  // A request or room the platform cannot carry is not traced or sent.
  if (requestSize > kMaxRequestRoom || room > kMaxRequestRoom) {
    return HBA_STATUS_ERROR;
  }

  std::FILE* trace = slot.TraceFile;
  if (trace != nullptr) {
    FileTrace(kModCt, kLineRequest, trace,
              "HBASendCTPassThru(): CT Request buffer to DeviceIoControl\n");
    HexDump(trace, request, requestSize);
  }
  const std::uint32_t status =
      cmd::CtPassThrough(slot, request, requestSize, response, room);
  if (status != HBA_STATUS_OK) return status;

  // An answer that does not repeat the request's preamble belongs to
  // another request (or the driver left the buffer as it was).
  if (std::memcmp(response, request, drv::ct_iu::kComparedSize) != 0) {
    return HBA_STATUS_ERROR;
  }
  if (trace != nullptr) {
    FileTrace(kModCt, kLineResponse, trace,
              "HBASendCTPassThru(): CT Response buffer from DeviceIoControl\n");
    // The whole room the caller gave, not only what the driver wrote.
    HexDump(trace, response, room);
  }
  return HBA_STATUS_OK;
}

extern "C" HBA_STATUS HBASendCTPassThruV1(HBA_HANDLE handle, void* request,
                                          HBA_UINT32 requestSize,
                                          void* response,
                                          HBA_UINT32 responseSize) {
  // The version 1 form names no port and passes its size by value: the
  // version 2 form gets a zero WWN and a copy of the size.
  HBA_WWN noPort{};
  HBA_UINT32 size = responseSize;
  return HBASendCTPassThru(handle, noPort, request, requestSize, response,
                           &size);
}
