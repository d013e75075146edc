// The driver request envelope: SRB_IO_CONTROL header, EXT_IOCTL block and
// data area in one buffer, one DeviceIoControl, the driver's Status mapped
// to an HBA status.
//
// A request goes through three steps: BuildEnvelope obtains and fills the
// envelope, Exchange sends it and says where the answer's payload came to
// stand, and MapAnswer maps the driver's Status and hands the answer out.
// Only the exchange knows whether the payload was received into the
// envelope or straight into the caller's area.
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

// One driver request as its caller gave it.
struct Request {
  std::uint32_t controlCode;
  std::uint16_t subCode;
  const void* payload;         // the request payload, or null
  std::uint32_t length;        // its bytes
  void* response;              // the caller's answer area, or null
  std::uint32_t responseRoom;  // its bytes
};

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
class Envelope {
 public:
  Envelope() = default;
  ~Envelope() {
    if (area_ != nullptr) {
      plat::PagesRelease(b_, size_);
    } else {
      delete[] b_;
    }
  }
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  // Obtains size bytes; area, when not null, is where the answer's payload
  // is to be received instead of the data area. False when the memory
  // cannot be had.
  bool Obtain(std::uint32_t size, void* area) {
    size_ = size;
    area_ = area;
    // Zero either way: no byte of an earlier owner of the memory can
    // reach a caller or a trace, whatever a device call reports.
    b_ = area_ != nullptr ? static_cast<std::uint8_t*>(plat::PagesObtain(size))
                          : new (std::nothrow) std::uint8_t[size]();
    return b_ != nullptr;
  }
  std::uint8_t* get() const { return b_; }
  std::uint32_t size() const { return size_; }
  void* area() const { return area_; }

 private:
  std::uint8_t* b_ = nullptr;
  std::uint32_t size_ = 0;
  void* area_ = nullptr;
};

// Where the exchange left the answer: its envelope's header is in the
// envelope either way; its payload stands at payload, of which the device
// wrote the first `written` bytes.
struct Received {
  std::uint8_t* payload;
  std::uint32_t written;
};

// Step 1: obtains the envelope, 116 bytes and room, room the larger of the
// request and the answer's room, and fills its header and data area.
// intoArea: the caller's answer area is its own scratch, and the answer's
// payload goes straight there when it may: its room is the whole data area
// (so nothing of the request is lost by not receiving the data area back)
// and the request is not traced (a traced request receives the envelope
// whole, for its dumps). Returns HBA_STATUS_OK, or HBA_STATUS_ERROR when the
// envelope would not be a device control the platform carries or cannot be
// obtained; nothing is sent then.
std::uint32_t BuildEnvelope(const AdapterSlot& slot, const Request& r,
                            bool intoArea, Envelope* e) {
  const std::uint32_t room =
      r.length > r.responseRoom ? r.length : r.responseRoom;
  if (room > kMaxRequestRoom) return HBA_STATUS_ERROR;
  const bool split = intoArea && slot.TraceFile == nullptr &&
                     r.response != nullptr && r.responseRoom != 0 &&
                     room == r.responseRoom;
  // The envelope comes zero: the data area holds the request and zeros
  // beyond it.
  if (!e->Obtain(env::kSize + room, split ? r.response : nullptr)) {
    return HBA_STATUS_ERROR;
  }
  std::uint8_t* b = e->get();
  drv::PutU32(b + env::kHeaderLength, env::kSrbHeaderSize);
  std::memcpy(b + env::kSignature, env::kSignatureText,
              env::kSignatureTextSize);
  drv::PutU32(b + env::kTimeout, env::kTimeoutSeconds);
  drv::PutU32(b + env::kControlCode, r.controlCode);
  drv::PutU32(b + env::kReturnCode, 0);
  drv::PutU32(b + env::kLength, room + env::kExtIoctlSize);
  std::memcpy(b + env::kExtSignature, env::kSignatureText,
              env::kSignatureTextSize);
  drv::PutU16(b + env::kHeaderFormat, env::kHeaderFormatValue);
  drv::PutU16(b + env::kVersion, env::kVersionValue);
  drv::PutU16(b + env::kSubCode, r.subCode);
  drv::PutU16(b + env::kInstance, 0);
  drv::PutU32(b + env::kReqLen, r.length);
  drv::PutU32(b + env::kResponseLen, r.responseRoom);
  if (r.length != 0 && r.payload != nullptr) {
    std::memcpy(b + env::kData, r.payload, r.length);
  }
  return HBA_STATUS_OK;
}

// Step 2: traces the envelope, sends it with one device call and receives
// the answer, its payload into the envelope's data area or straight into
// the caller's area (Envelope::area). Returns HBA_STATUS_OK with *answer
// set; the platform's error code of a failed device call, except
// HBA_STATUS_ERROR_UNAVAILABLE for a device that is gone; HBA_STATUS_ERROR
// for an answer of fewer bytes than the envelope. After a device call that
// succeeded, *bytesReturned (when given) is its byte count.
std::uint32_t Exchange(AdapterSlot& slot, const Request& r, const Envelope& e,
                       std::uint32_t* bytesReturned, Received* answer) {
  std::uint8_t* b = e.get();
  std::FILE* trace = slot.TraceFile;
  if (trace != nullptr) {
    FileTrace(kModHbaapi, kLineInput, trace,
              "SRBWithHeaderDeviceIoControl(): Input buffer to "
              "DeviceIoControl\n");
    DumpIoctlBuffer(slot, b, r.length + env::kExtIoctlSize);
  }
  const plat::Handle device = LoadDeviceHandle(slot);
  const std::uint32_t inLength = env::kSize + r.length;
  std::uint32_t returned = 0;
  const std::uint32_t error =
      e.area() != nullptr
          ? plat::DeviceControlSplit(device, plat::kIoctlScsiMiniport, b,
                                     inLength, b, e.size(), env::kSize,
                                     e.area(), &returned)
          : plat::DeviceControl(device, plat::kIoctlScsiMiniport, b, inLength,
                                b, e.size(), &returned);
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
  answer->written = returned - env::kSize;
  if (e.area() != nullptr) {
    answer->payload = static_cast<std::uint8_t*>(e.area());
    return HBA_STATUS_OK;
  }
  // The part of the answer's room that the device call did not write back
  // reads as zeros, as in a buffer cleared before the call, in the dumps
  // too: no byte of the request reads as answer.
  const std::uint32_t answerEnd = env::kSize + r.responseRoom;
  if (returned < answerEnd) std::memset(b + returned, 0, answerEnd - returned);
  answer->payload = b + env::kData;
  return HBA_STATUS_OK;
}

// The copy back: n = min(ResponseLen, the room) answer bytes in the
// caller's area, zeros where the device wrote none, and *bytesReturned = n.
// An answer received straight into the area is there already. Returns n.
std::uint32_t CopyBack(const Request& r, const std::uint8_t* b,
                       const Received& answer, std::uint32_t* bytesReturned) {
  std::uint32_t n = drv::GetU32(b + env::kResponseLen);
  if (n > r.responseRoom) n = r.responseRoom;
  if (bytesReturned != nullptr) *bytesReturned = n;
  if (r.response == nullptr) return n;
  auto* out = static_cast<std::uint8_t*>(r.response);
  const std::uint32_t copied = n < answer.written ? n : answer.written;
  if (copied != 0 && answer.payload != out) {
    std::memcpy(out, answer.payload, copied);
  }
  if (n > copied) std::memset(out + copied, 0, n - copied);
  return n;
}

// Step 3: the driver's Status as an HBA status, with the trace lines and
// the copy back of its row (MapDriverStatus).
std::uint32_t MapAnswer(AdapterSlot& slot, const Request& r, const Envelope& e,
                        const Received& answer, std::uint32_t* bytesReturned,
                        std::uint8_t* scsiStatus) {
  const std::uint8_t* b = e.get();
  std::FILE* trace = slot.TraceFile;
  const StatusRow row = MapDriverStatus(drv::GetU32(b + env::kStatus));
  switch (row.action) {
    case Action::kSuccess:
      if (trace != nullptr) {
        FileTrace(kModHbaapi, kLineOutput, trace,
                  "SRBWithHeaderDeviceIoControl(): Output buffer from "
                  "DeviceIoControl\n");
        DumpIoctlBuffer(slot, b, r.responseRoom + env::kExtIoctlSize);
      }
      CopyBack(r, b, answer, bytesReturned);
      return row.result;
    case Action::kMoreData:
      CopyBack(r, b, answer, bytesReturned);
      return row.result;
    case Action::kMailbox:
      if (trace != nullptr) {
        FileTrace(kModHbaapi, kLineMailbox, trace,
                  "SRBWithHeaderDeviceIoControl(): Mailbox Failure\n");
        DumpIoctlBuffer(slot, b, env::kExtIoctlSize);
      }
      return row.result;
    case Action::kScsi: {
      const std::uint32_t n = CopyBack(r, b, answer, bytesReturned);
      const std::uint32_t detail = drv::GetU32(b + env::kDetailStatus);
      if (detail == drv::scsi_status::kGood) {
        if (scsiStatus != nullptr) *scsiStatus = drv::scsi_status::kGood;
        return HBA_STATUS_OK;
      }
      if (detail == drv::scsi_status::kCheckCondition) {
        if (trace != nullptr) {
          FileTrace(kModHbaapi, kLineSense, trace,
                    "SRBWithHeaderDeviceIoControl(): Output Sense Data\n");
          DumpIoctlBuffer(slot, b, n + env::kExtIoctlSize);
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

// Both forms of the routine. intoArea: r.response is the caller's scratch,
// and the answer's payload may be received straight into it.
std::uint32_t SendRequest(AdapterSlot& slot, const Request& r, bool intoArea,
                          std::uint32_t* bytesReturned,
                          std::uint8_t* scsiStatus) {
  Envelope e;
  const std::uint32_t built = BuildEnvelope(slot, r, intoArea, &e);
  if (built != HBA_STATUS_OK) return built;
  Received answer{};
  const std::uint32_t sent = Exchange(slot, r, e, bytesReturned, &answer);
  if (sent != HBA_STATUS_OK) return sent;
  return MapAnswer(slot, r, e, answer, bytesReturned, scsiStatus);
}

}  // namespace

std::uint32_t SRBWithHeaderDeviceIoControl(
    AdapterSlot& slot, std::uint32_t controlCode, std::uint16_t subCode,
    const void* request, std::uint32_t requestLength, void* response,
    std::uint32_t responseRoom, std::uint32_t* bytesReturned,
    std::uint8_t* scsiStatus) {
  const Request r{controlCode,   subCode,  request,
                  requestLength, response, responseRoom};
  return SendRequest(slot, r, /*intoArea=*/false, bytesReturned, scsiStatus);
}

std::uint32_t SRBWithHeaderDeviceIoControlIntoArea(
    AdapterSlot& slot, std::uint32_t controlCode, std::uint16_t subCode,
    const void* request, std::uint32_t requestLength, void* area,
    std::uint32_t areaRoom, std::uint32_t* bytesReturned,
    std::uint8_t* scsiStatus) {
  const Request r{controlCode, subCode, request, requestLength, area, areaRoom};
  return SendRequest(slot, r, /*intoArea=*/true, bytesReturned, scsiStatus);
}

}  // namespace svf
