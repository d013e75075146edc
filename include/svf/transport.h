// The one routine through which every driver request passes: it wraps the
// payload in the SRB_IO_CONTROL header and the driver's EXT_IOCTL block,
// sends it with one DeviceIoControl (IOCTL_SCSI_MINIPORT) on the slot's
// device, maps the driver's Status to an HBA status and copies the answer
// back. The envelope's layout is in svf/driver_records.h.
#pragma once

#include <cstdint>

#include "svf/adapter_table.h"
#include "svf/driver_records.h"
#include "svf/platform.h"

namespace svf {

// The largest data area of a driver request (the larger of the request and
// the room for its answer): the envelope around it must be a device control
// that the platform carries (plat::kMaxDeviceControl). A request that needs
// more gives HBA_STATUS_ERROR before anything is obtained or sent; the
// callers that size a buffer of their own from a caller's length (the SCSI
// commands, CT, RNID and the link services) test the length against this
// first, with the same result.
inline constexpr std::uint32_t kMaxRequestRoom =
    plat::kMaxDeviceControl - drv::envelope::kSize;

// Returns an HBA status, or the platform's error code unchanged when the
// DeviceIoControl call itself fails, except for a device that is gone
// (kErrDeviceNotConnected: a removed adapter, or a device of an adapter
// host connection that was lost, see plat::DeviceGeneration), which gives
// HBA_STATUS_ERROR_UNAVAILABLE: the adapter cannot be reached through that
// handle any more, and a new open is what helps. An answer of fewer bytes than
// the envelope (the driver did not write it back) gives HBA_STATUS_ERROR, with
// that byte count in *bytesReturned and nothing copied. A request or room
// above kMaxRequestRoom gives HBA_STATUS_ERROR without a request, and
// *bytesReturned is not written. bytesReturned is always given; scsiStatus
// is optional.
std::uint32_t SRBWithHeaderDeviceIoControl(
    AdapterSlot& slot, std::uint32_t controlCode, std::uint16_t subCode,
    const void* request, std::uint32_t requestLength, void* response,
    std::uint32_t responseRoom, std::uint32_t* bytesReturned,
    std::uint8_t* scsiStatus);

// The same for an answer area that is the caller's own scratch, which
// nobody else sees (the target list area): the answer's payload is received
// straight into the area where the platform can (plat::DeviceControlSplit),
// so that the envelope's data area beyond the request is never written and
// the answer is not copied. The result, *bytesReturned, *scsiStatus and,
// after a copy-back, the area's first *bytesReturned bytes are those of
// SRBWithHeaderDeviceIoControl; but the rest of the area may hold what the
// device wrote, whatever the driver's Status. The envelope, its lengths and
// its single buffer are the same. A request with more request bytes than
// areaRoom, or on a slot with a trace file (whose dumps show the data
// area), is sent as SRBWithHeaderDeviceIoControl sends it.
std::uint32_t SRBWithHeaderDeviceIoControlIntoArea(
    AdapterSlot& slot, std::uint32_t controlCode, std::uint16_t subCode,
    const void* request, std::uint32_t requestLength, void* area,
    std::uint32_t areaRoom, std::uint32_t* bytesReturned,
    std::uint8_t* scsiStatus);

}  // namespace svf
