// The link services HBA_SendRPL (with its RLIR mode), HBA_SendRLS and
// HBA_SendRPS: an ElsDestination block and the ELS payload go to the
// driver; the answer's first word says LS_ACC or LS_RJT.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/driver_commands.h"
#include "svf/driver_records.h"
#include "svf/mgt.h"
#include "svf/platform.h"
#include "svf/trace.h"
#include "svf/transport.h"

namespace {

using namespace svf;
namespace dest = drv::els_destination;
namespace resp = drv::els_response;
namespace els = drv::els;

// Trace-file lines of the transport failures.
constexpr int kLineRplFailed = 786;
constexpr int kLineRlsFailed = 935;

// What RLS and RPS write to the trace file about an answer: a reject's
// status line (its text, then the status and " \n") and buffer line before
// the reject's dump, the accept line before the accept's dump.
struct AnswerTrace {
  int rejectStatusLine;
  const char* rejectStatusText;
  int rejectBufferLine;
  const char* rejectBufferText;
  int acceptLine;
  const char* acceptText;
};
constexpr AnswerTrace kRlsTrace = {955, "HBASendRLS(): RLS Reject Status ",
                                   956, "HBASendRLS(): RLS Reject Buffer\n",
                                   970, "HBASendRLS(): RLS Accept Buffer\n"};
constexpr AnswerTrace kRpsTrace = {1085, "HBASendRPS(): ELS Reject Status ",
                                   1086, "HBASendRPS(): ELS Reject Buffer\n",
                                   1100, "HBASendRPS(): ELS Accept Buffer\n"};

// The text of the RLS request that goes to the debugger output: one
// "\n\t" line per 8 bytes.
constexpr const char* kRequestRowFormat =
    "\n\t%02X %02X %02X %02X\t%02X %02X %02X %02X";
constexpr std::uint32_t kRequestRowBytes = 8;
constexpr std::size_t kRequestRowRoom = 32;

// RPL by domain addresses the domain controller of the domain's low byte.
constexpr HBA_UINT32 kDomainByte = 0xFF;

// The answer's first word.
enum class Outcome { kAccept, kReject, kNeither };

using Buffer = std::unique_ptr<std::uint8_t[]>;

// A zeroed buffer of size bytes, or null.
Buffer Obtain(std::uint32_t size) {
  return Buffer(new (std::nothrow) std::uint8_t[size]());
}

HBA_STATUS Gate(HBA_HANDLE handle) {
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  const AdapterSlot& slot = AdapterTable[handle];
  if (ModelIs(slot, kModelKv7a) || ModelIs(slot, kModelKv8a)) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  if (slot.DriverVersion < kMinAttributesDriver) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  if (slot.DriverVersion < kLinkServicesDriver) {
    return HBA_STATUS_ERROR_INCOMPATIBLE;
  }
  return HBA_STATUS_OK;
}

// The gate, then the caller's pointers.
HBA_STATUS Checks(HBA_HANDLE handle, const void* buffer,
                  const HBA_UINT32* size) {
  if (const HBA_STATUS s = Gate(handle)) return s;
  if (buffer == nullptr || size == nullptr) return HBA_STATUS_ERROR_ARG;
  return HBA_STATUS_OK;
}

void PutDestination(std::uint8_t* request, std::uint16_t flags,
                    const HBA_WWN* wwn, std::uint32_t portId) {
  if (wwn != nullptr) {
    std::memcpy(request + dest::kWwn, wwn->wwn, sizeof wwn->wwn);
  }
  drv::PutPortId(request + dest::kPortId, portId);
  drv::PutU16(request + dest::kFlags, flags);
}

Outcome OutcomeOf(const std::uint8_t* payload) {
  if (std::memcmp(payload, els::kLsAccWord, els::kWordSize) == 0) {
    return Outcome::kAccept;
  }
  if (std::memcmp(payload, els::kLsRjtWord, els::kWordSize) == 0) {
    return Outcome::kReject;
  }
  return Outcome::kNeither;
}

std::uint32_t Smaller(std::uint32_t a, std::uint32_t b) {
  return a < b ? a : b;
}

// The first n bytes of the caller's buffer of size bytes, as input: bytes
// the caller did not give count as 0.
void ReadInput(const void* buffer, std::uint32_t size, std::uint8_t* out,
               std::uint32_t n) {
  std::memset(out, 0, n);
  std::memcpy(out, buffer, Smaller(size, n));
}

// The RLS request, as the debugger line shows it.
void DebugRequest(const std::uint8_t* request, std::uint32_t length) {
  if (!plat::DebugOutputWanted()) return;
  char text[kRequestRowRoom * (drv::els_rls::kRequestSize / kRequestRowBytes)];
  std::size_t at = 0;
  for (std::uint32_t row = 0; row + kRequestRowBytes <= length;
       row += kRequestRowBytes) {
    const std::uint8_t* b = request + row;
    const int n = std::snprintf(text + at, sizeof text - at, kRequestRowFormat,
                                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text - at) break;
    at += static_cast<std::size_t>(n);
  }
  text[at] = '\0';
  DebugTrace("%s", text);
}

// The outcome of an RLS or RPS answer whose accept has acceptSize bytes at
// payload: the result and *size by the first word, the trace entries, and
// at most acceptSize bytes copied to the caller.
HBA_STATUS TakeAnswer(std::FILE* trace, const AnswerTrace& lines,
                      const std::uint8_t* payload, std::uint32_t acceptSize,
                      void* response, HBA_UINT32* size) {
  HBA_STATUS result = HBA_STATUS_OK;
  switch (OutcomeOf(payload)) {
    case Outcome::kReject:
      result = HBA_STATUS_ERROR_ELS_REJECT;
      if (*size >= els::kRejectSize) *size = els::kRejectSize;
      if (trace != nullptr) {
        FileTrace(kModMgt, lines.rejectStatusLine, trace, "%s%d \n",
                  lines.rejectStatusText, static_cast<int>(result));
        FileTrace(kModMgt, lines.rejectBufferLine, trace, "%s",
                  lines.rejectBufferText);
        HexDump(trace, payload, els::kRejectSize);
      }
      break;
    case Outcome::kAccept:
      // An accept that does not fit is cut, and said so; the size stays.
      if (*size < acceptSize) result = HBA_STATUS_ERROR_MORE_DATA;
      if (trace != nullptr) {
        FileTrace(kModMgt, lines.acceptLine, trace, "%s", lines.acceptText);
        HexDump(trace, payload, acceptSize);
      }
      break;
    case Outcome::kNeither:
      break;
  }
  std::memcpy(response, payload, Smaller(*size, acceptSize));
  return result;
}

}  // namespace

namespace svf {

bool ElsResponseRoom(std::uint32_t size, std::uint32_t* room) {
  // The answer room is the larger part of the envelope (the requests are
  // 264 bytes at most), which must be a request the platform carries.
  if (size > kMaxRequestRoom - resp::kHeaderSize) return false;
  *room = resp::kHeaderSize + size;
  return true;
}

std::uint32_t SendRlirRequest(HBA_HANDLE handle, HBA_WWN /*portWWN*/,
                              HBA_WWN agentWWN, HBA_UINT32 /*agentDomain*/,
                              void* response, HBA_UINT32* responseSize) {
  if (const HBA_STATUS s = Checks(handle, response, responseSize)) return s;
  std::uint32_t room = 0;
  if (!ElsResponseRoom(*responseSize, &room)) return HBA_STATUS_ERROR;
  namespace rlir = drv::els_rlir;
  std::uint8_t request[rlir::kRequestSize] = {};
  PutDestination(request, dest::kFlagWwn, &agentWWN, 0);
  std::uint8_t* payload = request + dest::kPayload;
  for (std::uint32_t copy = 0; copy < rlir::kBlockCopies; ++copy) {
    std::uint8_t* block = payload + copy * rlir::kBlockSize;
    block[rlir::kCode] = els::kRlir;
    std::memcpy(block + rlir::kFormat, rlir::kFormatBytes,
                sizeof rlir::kFormatBytes);
    for (std::uint32_t i = 0; i < rlir::kWwnRepeats; ++i) {
      std::memcpy(block + rlir::kWwns + i * sizeof agentWWN.wwn, agentWWN.wwn,
                  sizeof agentWWN.wwn);
    }
  }
  for (std::uint32_t i = 0; i < rlir::kTrailerWwns; ++i) {
    std::memcpy(payload + rlir::kTrailer + i * sizeof agentWWN.wwn,
                agentWWN.wwn, sizeof agentWWN.wwn);
  }

  Buffer answer = Obtain(room);
  if (!answer) return HBA_STATUS_ERROR;
  const std::uint32_t status = cmd::ElsPassThrough(
      AdapterTable[handle], request, sizeof request, answer.get(), room);
  if (status == HBA_STATUS_ERROR) return HBA_STATUS_ERROR_ELS_REJECT;
  if (status != HBA_STATUS_OK) return HBA_STATUS_ERROR;
  // Whatever came back: the report's answer is not judged.
  std::memcpy(response, answer.get() + resp::kPayload, *responseSize);
  return HBA_STATUS_OK;
}

}  // namespace svf

extern "C" HBA_STATUS HBASendRPL(HBA_HANDLE handle, HBA_WWN portWWN,
                                 HBA_WWN agentWWN, HBA_UINT32 agentDomain,
                                 HBA_UINT32 portIndex, void* response,
                                 HBA_UINT32* responseSize) {
  if (const HBA_STATUS s = Checks(handle, response, responseSize)) return s;
  // A buffer that starts with the RLIR command code asks for a link
  // incident report instead (a byte the caller did not give counts as 0).
  std::uint8_t first = 0;
  ReadInput(response, *responseSize, &first, 1);
  if (first == els::kRlir) {
    return SendRlirRequest(handle, portWWN, agentWWN, agentDomain, response,
                           responseSize);
  }
  std::uint32_t room = 0;
  if (!ElsResponseRoom(*responseSize, &room)) return HBA_STATUS_ERROR;

  namespace rpl = drv::els_rpl;
  std::uint8_t request[rpl::kRequestSize] = {};
  static const HBA_WWN kNoWwn{};
  if (std::memcmp(agentWWN.wwn, kNoWwn.wwn, sizeof kNoWwn.wwn) != 0) {
    PutDestination(request, dest::kFlagWwn, &agentWWN, 0);
  } else {
    // No agent named: the domain controller of the agent's domain.
    PutDestination(request, dest::kFlagPortId, nullptr,
                   drv::kDomainControllerBase | (agentDomain & kDomainByte));
  }
  std::uint8_t* payload = request + dest::kPayload;
  payload[rpl::kCode] = els::kRpl;
  drv::PutPortId(payload + rpl::kStartIndex, portIndex);

  // The answer area holds at least a reject payload, so that the first
  // word and a reject can be read whatever room the caller gave; the
  // driver is offered only the caller's room.
  Buffer answer = Obtain(room + els::kRejectSize);
  if (!answer) return HBA_STATUS_ERROR;
  AdapterSlot& slot = AdapterTable[handle];
  const std::uint32_t status =
      cmd::ElsPassThrough(slot, request, sizeof request, answer.get(), room);
  std::FILE* trace = slot.TraceFile;
  if (status != HBA_STATUS_OK) {
    *responseSize = 0;
    if (trace != nullptr) {
      FileTrace(kModMgt, kLineRplFailed, trace,
                "HBASendRPL(): RPL Reject Status %d \n",
                static_cast<int>(status));
    }
    return status;
  }
  const std::uint8_t* payloadIn = answer.get() + resp::kPayload;
  HBA_STATUS result = HBA_STATUS_OK;
  switch (OutcomeOf(payloadIn)) {
    case Outcome::kReject:
      result = HBA_STATUS_ERROR_ELS_REJECT;
      if (*responseSize >= els::kRejectSize) *responseSize = els::kRejectSize;
      HexDump(trace, payloadIn, els::kRejectSize);
      break;
    case Outcome::kAccept:
      HexDump(trace, payloadIn, *responseSize);
      break;
    case Outcome::kNeither:
      break;
  }
  std::memcpy(response, payloadIn, *responseSize);
  return result;
}

extern "C" HBA_STATUS HBASendRLS(HBA_HANDLE handle, HBA_WWN /*portWWN*/,
                                 HBA_WWN destinationWWN, void* response,
                                 HBA_UINT32* responseSize) {
  if (const HBA_STATUS s = Checks(handle, response, responseSize)) return s;
  namespace rls = drv::els_rls;
  // The destination's port identifier is the first three bytes of the
  // caller's buffer.
  std::uint8_t idBytes[drv::kPortIdSize];
  ReadInput(response, *responseSize, idBytes, sizeof idBytes);
  const std::uint32_t portId = drv::GetPortId(idBytes);
  std::uint8_t request[rls::kRequestSize] = {};
  PutDestination(request, dest::kFlagWwn | dest::kFlagPortId, &destinationWWN,
                 portId);
  std::uint8_t* payload = request + dest::kPayload;
  payload[rls::kCode] = els::kRls;
  drv::PutPortId(payload + rls::kPortId, portId);
  DebugRequest(request, sizeof request);

  std::uint8_t answer[rls::kResponseSize] = {};
  AdapterSlot& slot = AdapterTable[handle];
  const std::uint32_t status =
      cmd::ElsPassThrough(slot, request, sizeof request, answer, sizeof answer);
  std::FILE* trace = slot.TraceFile;
  if (status != HBA_STATUS_OK) {
    *responseSize = 0;
    if (trace != nullptr) {
      FileTrace(kModMgt, kLineRlsFailed, trace,
                "HBASendRLS(): RLS Reject Status %d \n",
                static_cast<int>(status));
    }
    return status;
  }
  return TakeAnswer(trace, kRlsTrace, answer + resp::kPayload,
                    els::kRlsAcceptSize, response, responseSize);
}

extern "C" HBA_STATUS HBASendRPS(HBA_HANDLE handle, HBA_WWN /*portWWN*/,
                                 HBA_WWN /*agentWWN*/,
                                 HBA_UINT32 /*agentDomain*/, HBA_WWN objectWWN,
                                 HBA_UINT32 /*objectPortNumber*/,
                                 void* response, HBA_UINT32* responseSize) {
  if (const HBA_STATUS s = Checks(handle, response, responseSize)) return s;
  namespace rps = drv::els_rps;
  std::uint8_t request[rps::kRequestSize] = {};
  PutDestination(request, dest::kFlagWwn, &objectWWN, 0);
  request[dest::kPayload + rps::kCode] = els::kRps;

  std::uint8_t answer[rps::kResponseSize] = {};
  AdapterSlot& slot = AdapterTable[handle];
  const std::uint32_t status =
      cmd::ElsPassThrough(slot, request, sizeof request, answer, sizeof answer);
  if (status != HBA_STATUS_OK) {
    *responseSize = 0;
    return status;
  }
  return TakeAnswer(slot.TraceFile, kRpsTrace, answer + resp::kPayload,
                    els::kRpsAcceptSize, response, responseSize);
}
