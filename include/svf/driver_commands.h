// The driver's commands, one function for each command and sub-code of
// svf/driver_records.h: the only code of the library that names a command
// code or a sub-code. Each one builds its request payload from typed
// values and sends it through SRBWithHeaderDeviceIoControl (svf/transport.h)
// on the slot's device.
//
// Common to all of them:
// - slot is an open adapter table entry; its device carries the request
//   and its trace file, when it has one, receives the transport's lines.
// - An answer goes into the caller's area, room bytes (the room the driver
//   is offered). The caller owns the area; it is written only as the
//   transport copies an answer back (its first min(ResponseLen, room)
//   bytes, on the statuses that copy back), and otherwise left as it was.
//   The commands keep nothing and obtain nothing but the transport's one
//   envelope.
// - The result is the transport's, unchanged: HBA_STATUS_OK (0); 6, 1, 2,
//   7, 10 or 9 by the driver's Status; HBA_STATUS_ERROR_UNAVAILABLE for a
//   device that is gone; HBA_STATUS_ERROR for a request or room above
//   kMaxRequestRoom (nothing sent), an envelope that cannot be obtained, or
//   an answer shorter than the envelope; or the platform's error code of a
//   failed device call.
// - Every call blocks until the driver answers; any number may run at once,
//   on one slot or on several.
#pragma once

#include <cstdint>

#include "hba_std.h"
#include "svf/adapter_table.h"
#include "svf/driver_records.h"

namespace svf::cmd {

// ---------------------------------------------------------------------------
// DrvQuery: the adapter's records
// ---------------------------------------------------------------------------

// QueryAdapterNode: the adapter node record (drv::node, 696 bytes), no
// request payload.
std::uint32_t QueryAdapterNode(AdapterSlot& slot, void* area,
                               std::uint32_t room);

// QueryAdapterPort: the adapter's own port record (drv::port, 56 bytes), no
// request payload.
std::uint32_t QueryAdapterPort(AdapterSlot& slot, void* area,
                               std::uint32_t room);

// QueryDiscoveredPort: the record of one remote port (drv::discovered, 60
// bytes). Sends the 16-byte drv::discovered_request with both indexes; the
// driver decides which exist (drv::status::kInvalidIndex gives
// HBA_STATUS_ERROR_ILLEGAL_INDEX).
std::uint32_t QueryDiscoveredPort(AdapterSlot& slot, std::uint16_t portIndex,
                                  std::uint16_t discoveredIndex, void* area,
                                  std::uint32_t room);

// QueryChip: the chip record (drv::chip, 80 bytes), no request payload.
std::uint32_t QueryChip(AdapterSlot& slot, void* area, std::uint32_t room);

// The node record, then the chip record, into areas of their sizes: the
// model and driver version of an adapter. The chip is asked only when the
// node request succeeded.
struct NodeAndChip {
  std::uint32_t status;  // HBA_STATUS_OK, or the failed request's status
  bool chipFailed;       // the node answered, the chip request failed
};
NodeAndChip QueryNodeAndChip(AdapterSlot& slot,
                             std::uint8_t (&node)[drv::node::kSize],
                             std::uint8_t (&chip)[drv::chip::kSize]);

// The node record, then (only when that succeeded) the own port record:
// the adapter's two WWNs. Returns HBA_STATUS_OK or the failed request's
// status.
std::uint32_t QueryNodeAndPort(AdapterSlot& slot,
                               std::uint8_t (&node)[drv::node::kSize],
                               std::uint8_t (&port)[drv::port::kSize]);

// ---------------------------------------------------------------------------
// DrvGetHwInfo
// ---------------------------------------------------------------------------

// HwInfoRecord: the hardware information record (drv::hwinfo, 256 bytes;
// 512 for the extended chips), no request payload.
std::uint32_t GetHwInfo(AdapterSlot& slot, void* area, std::uint32_t room);

// ---------------------------------------------------------------------------
// DrvGetData and DrvSetData
// ---------------------------------------------------------------------------

// DataPortStatistics: the port's link error counters (drv::port_stats, 112
// bytes), no request payload.
std::uint32_t GetPortStatistics(AdapterSlot& slot, void* area,
                                std::uint32_t room);

// DrvSetData / DataPortStatistics: clears the port's counters; no request
// payload, no answer.
std::uint32_t ResetPortStatistics(AdapterSlot& slot);

// DataFc4Statistics: the port's FCP counters (drv::fc4_stats, 112 bytes),
// no request payload.
std::uint32_t GetFc4Statistics(AdapterSlot& slot, void* area,
                               std::uint32_t room);

// DataTargetList: the driver's target list (drv::targets, 176136 bytes).
// Sends the 4-byte request value drv::targets::kRequestValue. The area is
// the caller's scratch, which nobody else sees while the call runs: the
// answer's payload may be received straight into it
// (SRBWithHeaderDeviceIoControlIntoArea), so that beyond its first
// *answerBytes bytes the area may hold what the device wrote, whatever the
// result. *answerBytes (required) is written as the transport writes its
// byte count.
std::uint32_t GetTargetList(AdapterSlot& slot, void* area, std::uint32_t room,
                            std::uint32_t* answerBytes);

// DataRnidMgmtInfo: the adapter's RNID management record (drv::rnid_mgmt,
// 256 bytes), no request payload.
std::uint32_t GetRnidMgmtInfo(AdapterSlot& slot, void* area,
                              std::uint32_t room);

// DrvSetData / DataRnidMgmtInfo: keeps the IP version, UDP port and IP
// address (16 bytes at ipAddress, read only) in the adapter, as the 84-byte
// drv::rnid_mgmt_write record (numbers in wire order, the rest zero); no
// answer.
std::uint32_t SetRnidMgmtInfo(AdapterSlot& slot, std::uint16_t ipVersion,
                              std::uint16_t udpPort,
                              const std::uint8_t* ipAddress);

// ---------------------------------------------------------------------------
// DrvSendRnid
// ---------------------------------------------------------------------------

// What an RNID request names. A zero WWN, type, address WWN or port
// identifier is sent as zeros: "none".
struct RnidRequest {
  HBA_WWN wwn;                  // the destination's WWN
  std::uint16_t wwnType;        // drv::rnid_request::kWwnTypeNode or ...Port
  std::uint8_t format;          // node identification data format
  HBA_WWN addressWwn;           // the address block's WWN
  std::uint32_t addressPortId;  // its port identifier (low 24 bits)
};

// Sends the 80-byte drv::rnid_request built from request; the driver's
// answer (drv::rnid_answer) goes into the caller's area.
std::uint32_t SendRnid(AdapterSlot& slot, const RnidRequest& request,
                       void* area, std::uint32_t room);

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

// DrvRegisterAen: switches the adapter's event reporting on
// (drv::register_aen::kMaskAll) or off (kMaskNone) with the 8-byte request
// of that mask; no answer.
std::uint32_t RegisterAen(AdapterSlot& slot, std::uint32_t mask);

// DrvGetAen: the driver's queued events (drv::get_aen), no request payload.
// *answerBytes (required) receives the answer's length (ResponseLen: 2048
// and 16 for each record) as the transport writes its byte count.
std::uint32_t GetAen(AdapterSlot& slot, void* area, std::uint32_t room,
                     std::uint32_t* answerBytes);

// ---------------------------------------------------------------------------
// Pass-throughs
// ---------------------------------------------------------------------------

// DrvScsiPassThrough: the caller's drv::scsi_pass record (size bytes, the
// 352-byte header and its data area) goes out and the reply comes back
// over it. scsiStatus, when given, receives the SCSI status the driver
// reports (0, or 2 with HBA_STATUS_SCSI_CHECK_CONDITION).
std::uint32_t ScsiPassThrough(AdapterSlot& slot, std::uint8_t* record,
                              std::uint32_t size, std::uint8_t* scsiStatus);

// DrvCtPassThrough: the caller's CT_IU (requestSize bytes, read only) goes
// to the fabric unchanged; the answering CT_IU goes into the caller's area.
std::uint32_t CtPassThrough(AdapterSlot& slot, const void* request,
                            std::uint32_t requestSize, void* area,
                            std::uint32_t room);

// DrvElsPassThrough: the caller's request (a drv::els_destination block
// and the ELS payload, requestLength bytes, read only); the answer
// (drv::els_response: the driver's 56 bytes, then the ELS answer) goes
// into the caller's area.
std::uint32_t ElsPassThrough(AdapterSlot& slot, const std::uint8_t* request,
                             std::uint32_t requestLength, void* area,
                             std::uint32_t room);

}  // namespace svf::cmd
