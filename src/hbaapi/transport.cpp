// The driver request envelope: SRB_IO_CONTROL header, EXT_IOCTL block and
// data area in one buffer, one DeviceIoControl, the driver's Status mapped
// to an HBA status.
#include "svf/transport.h"

#include <cstring>
#include <new>

#include "svf/driver_records.h"
#include "svf/platform.h"
#include "svf/trace.h"

namespace svf {

namespace {

namespace env = drv::envelope;

// Trace-file line tags of the transport.
constexpr int kLineInput = 347;
constexpr int kLineCallFailed = 362;
constexpr int kLineMailbox = 409;
constexpr int kLineSense = 440;
constexpr int kLineOutput = 497;

// What the transport does with one driver Status.
enum class Action {
  kSuccess,     // trace the answer, copy back, OK
  kScsi,        // copy back, then by DetailStatus
  kMoreData,    // copy back, MORE_DATA
  kMailbox,     // trace the failure, ERROR
  kStatusOnly,  // only the result
};

struct StatusRow {
  Action action;
  HBA_STATUS result;
};

StatusRow MapDriverStatus(std::uint32_t status) {
  switch (status) {
    case drv::status::kSuccess:
      return {Action::kSuccess, HBA_STATUS_OK};
    case drv::status::kInvalidIndex:
      return {Action::kStatusOnly, HBA_STATUS_ERROR_ILLEGAL_INDEX};
    case drv::status::kMailboxFailure:
      return {Action::kMailbox, HBA_STATUS_ERROR};
    case drv::status::kUnsupportedCommand:
    case drv::status::kUnsupportedSubCode:
      return {Action::kStatusOnly, HBA_STATUS_ERROR_NOT_SUPPORTED};
    case drv::status::kScsiStatus:
      return {Action::kScsi, HBA_STATUS_OK};
    case drv::status::kBufferTooSmall:
      return {Action::kMoreData, HBA_STATUS_ERROR_MORE_DATA};
    case drv::status::kBusy:
      return {Action::kStatusOnly, HBA_STATUS_ERROR_BUSY};
    default:
      return {Action::kStatusOnly, HBA_STATUS_ERROR};
  }
}

// The envelope of one request: from the heap, or, for an answer received
// into the caller's area, as whole pages of its own. Such an envelope is
// as large as the area (the driver is given one buffer for both ways), but
// over the adapter-host endpoint only its header is ever written (a driver
// of the system writes its answer there, and the back-end copies it out);
// pages of its own are zero and are given physical memory only where
// written, and releasing them leaves the heap as it was. On the heap, the
// release of a block that large together with the caller's area makes the
// C library give memory back to the system, which the next request's area
// then takes again, page by page.
class EnvelopeBuffer {
 public:
  EnvelopeBuffer(std::uint32_t size, bool ownPages)
      : size_(size), pages_(ownPages) {
    // Zero either way: no byte of an earlier owner of the memory can
    // reach a caller or a trace, whatever a device call reports.
    b_ = pages_ ? static_cast<std::uint8_t*>(plat::PagesObtain(size))
                : new (std::nothrow) std::uint8_t[size]();
  }
  ~EnvelopeBuffer() {
    if (pages_) {
      plat::PagesRelease(b_, size_);
    } else {
      delete[] b_;
    }
  }
  EnvelopeBuffer(const EnvelopeBuffer&) = delete;
  EnvelopeBuffer& operator=(const EnvelopeBuffer&) = delete;
  std::uint8_t* get() const { return b_; }

 private:
  std::uint8_t* b_ = nullptr;
  std::uint32_t size_;
  bool pages_;
};

// Both forms of the routine. intoArea: response is the caller's scratch,
// and the answer's payload may be received straight into it.
std::uint32_t SendRequest(AdapterSlot& slot, std::uint32_t controlCode,
                          std::uint16_t subCode, const void* request,
                          std::uint32_t requestLength, void* response,
                          std::uint32_t responseRoom,
                          std::uint32_t* bytesReturned,
                          std::uint8_t* scsiStatus, bool intoArea) {
  const std::uint32_t room =
      requestLength > responseRoom ? requestLength : responseRoom;
  // The whole envelope must be a device control the platform carries:
  // refused before anything is obtained.
  if (room > kMaxRequestRoom) return HBA_STATUS_ERROR;
  const std::uint32_t size = env::kSize + room;

  // The answer's payload goes straight into the caller's area when it may
  // (its room is the whole data area, so nothing of the request is lost
  // by not receiving the data area back); the envelope's data area beyond
  // the request is then never written at all. A traced request receives
  // the envelope whole, for its dumps.
  std::FILE* trace = slot.TraceFile;
  const bool split = intoArea && trace == nullptr && response != nullptr &&
                     responseRoom != 0 && room == responseRoom;

  // The envelope comes zero: the data area holds the request and zeros
  // beyond it. What the answer does not write of its room is cleared
  // again once it is known (below), so that no byte of the request
  // reads as answer either.
  const EnvelopeBuffer holder(size, /*ownPages=*/split);
  std::uint8_t* b = holder.get();
  if (b == nullptr) return HBA_STATUS_ERROR;

  drv::PutU32(b + env::kHeaderLength, env::kSrbHeaderSize);
  std::memcpy(b + env::kSignature, env::kSignatureText,
              env::kSignatureTextSize);
  drv::PutU32(b + env::kTimeout, env::kTimeoutSeconds);
  drv::PutU32(b + env::kControlCode, controlCode);
  drv::PutU32(b + env::kReturnCode, 0);
  drv::PutU32(b + env::kLength, room + env::kExtIoctlSize);
  std::memcpy(b + env::kExtSignature, env::kSignatureText,
              env::kSignatureTextSize);
  drv::PutU16(b + env::kHeaderFormat, env::kHeaderFormatValue);
  drv::PutU16(b + env::kVersion, env::kVersionValue);
  drv::PutU16(b + env::kSubCode, subCode);
  drv::PutU16(b + env::kInstance, 0);
  drv::PutU32(b + env::kReqLen, requestLength);
  drv::PutU32(b + env::kResponseLen, responseRoom);
  if (requestLength != 0 && request != nullptr) {
    std::memcpy(b + env::kData, request, requestLength);
  }

  if (trace != nullptr) {
    FileTrace(kModHbaapi, kLineInput, trace,
              "SRBWithHeaderDeviceIoControl(): Input buffer to "
              "DeviceIoControl\n");
    DumpIoctlBuffer(slot, b, requestLength + env::kExtIoctlSize);
  }

  std::uint32_t returned = 0;
  std::uint32_t error =
      split ? plat::DeviceControlSplit(LoadDeviceHandle(slot),
                                       plat::kIoctlScsiMiniport, b,
                                       env::kSize + requestLength, b, size,
                                       env::kSize, response, &returned)
            : plat::DeviceControl(
                  LoadDeviceHandle(slot), plat::kIoctlScsiMiniport, b,
                  env::kSize + requestLength, b, size, &returned);
  if (error != plat::kErrSuccess) {
    if (trace != nullptr) {
      FileTrace(kModHbaapi, kLineCallFailed, trace,
                "SRBWithHeaderDeviceIoControl(): DeviceIoControl() failed\n");
    }
    // A handle whose device is gone stays so: the caller is told that the
    // adapter is no longer there, not a Win32 code that reads as some
    // unrelated HBA status.
    if (error == plat::kErrDeviceNotConnected) {
      return HBA_STATUS_ERROR_UNAVAILABLE;
    }
    return error;
  }
  // Where the answer is not copied back, the caller sees the byte count of
  // the whole envelope.
  if (bytesReturned != nullptr) *bytesReturned = returned;
  // A driver that did not write the whole envelope back gave no answer at
  // all, not a success with zeros.
  if (returned < env::kSize) return HBA_STATUS_ERROR;
  // The part of the answer's room that the device call did not write back
  // reads as zeros, as in a buffer cleared before the call: cleared in the
  // envelope, or, for an answer received into the caller's area, in the
  // part of it that the copy-back hands out.
  const std::uint32_t answerEnd = env::kSize + responseRoom;
  const std::uint32_t written = returned - env::kSize;
  if (!split && returned < answerEnd) {
    std::memset(b + returned, 0, answerEnd - returned);
  }

  auto copyBack = [&] {
    std::uint32_t n = drv::GetU32(b + env::kResponseLen);
    if (n > responseRoom) n = responseRoom;
    returned = n;
    if (bytesReturned != nullptr) *bytesReturned = n;
    if (split) {
      if (n > written) {
        std::memset(static_cast<std::uint8_t*>(response) + written, 0,
                    n - written);
      }
    } else if (n != 0 && response != nullptr) {
      std::memcpy(response, b + env::kData, n);
    }
  };

  const StatusRow row = MapDriverStatus(drv::GetU32(b + env::kStatus));
  switch (row.action) {
    case Action::kSuccess:
      if (trace != nullptr) {
        FileTrace(kModHbaapi, kLineOutput, trace,
                  "SRBWithHeaderDeviceIoControl(): Output buffer from "
                  "DeviceIoControl\n");
        DumpIoctlBuffer(slot, b, responseRoom + env::kExtIoctlSize);
      }
      copyBack();
      return row.result;
    case Action::kMoreData:
      copyBack();
      return row.result;
    case Action::kMailbox:
      if (trace != nullptr) {
        FileTrace(kModHbaapi, kLineMailbox, trace,
                  "SRBWithHeaderDeviceIoControl(): Mailbox Failure\n");
        DumpIoctlBuffer(slot, b, env::kExtIoctlSize);
      }
      return row.result;
    case Action::kScsi: {
      copyBack();
      const std::uint32_t detail = drv::GetU32(b + env::kDetailStatus);
      if (detail == drv::scsi_status::kGood) {
        if (scsiStatus != nullptr) *scsiStatus = drv::scsi_status::kGood;
        return HBA_STATUS_OK;
      }
      if (detail == drv::scsi_status::kCheckCondition) {
        if (trace != nullptr) {
          FileTrace(kModHbaapi, kLineSense, trace,
                    "SRBWithHeaderDeviceIoControl(): Output Sense Data\n");
          DumpIoctlBuffer(slot, b, returned + env::kExtIoctlSize);
        }
        if (scsiStatus != nullptr) {
          *scsiStatus = drv::scsi_status::kCheckCondition;
        }
        return HBA_STATUS_SCSI_CHECK_CONDITION;
      }
      return HBA_STATUS_ERROR;
    }
    case Action::kStatusOnly:
      break;
  }
  return row.result;
}

}  // namespace

std::uint32_t SRBWithHeaderDeviceIoControl(
    AdapterSlot& slot, std::uint32_t controlCode, std::uint16_t subCode,
    const void* request, std::uint32_t requestLength, void* response,
    std::uint32_t responseRoom, std::uint32_t* bytesReturned,
    std::uint8_t* scsiStatus) {
  return SendRequest(slot, controlCode, subCode, request, requestLength,
                     response, responseRoom, bytesReturned, scsiStatus,
                     /*intoArea=*/false);
}

std::uint32_t SRBWithHeaderDeviceIoControlIntoArea(
    AdapterSlot& slot, std::uint32_t controlCode, std::uint16_t subCode,
    const void* request, std::uint32_t requestLength, void* area,
    std::uint32_t areaRoom, std::uint32_t* bytesReturned,
    std::uint8_t* scsiStatus) {
  return SendRequest(slot, controlCode, subCode, request, requestLength, area,
                     areaRoom, bytesReturned, scsiStatus, /*intoArea=*/true);
}

}  // namespace svf
