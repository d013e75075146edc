// RNID management and the link services RPL, RLS and RPS (src/mgt).
//
// Every function here tests its handle first (3), then the chip and driver
// gates (2, or 15), then the caller's pointers (4); only then does it ask
// the driver. No state is kept between calls.
#pragma once

#include <cstdint>

#include "hba_std.h"

namespace svf {

// ---------------------------------------------------------------------------
// RNID
// ---------------------------------------------------------------------------

// The smallest response room the RNID requests accept: the LS_ACC word is
// put in front of the driver's answer, whose format, lengths and two names
// (20 bytes) are read. A smaller room gives HBA_STATUS_ERROR_ARG and
// nothing is sent.
inline constexpr std::uint32_t kRnidMinimumRoom = 20;
// HBA_SendRNID's address block: the first 12 bytes of the caller's buffer,
// a WWN and a little-endian 32-bit port identifier. All zero: none.
inline constexpr std::uint32_t kRnidAddressWwn = 0;
inline constexpr std::uint32_t kRnidAddressPortId = 8;
inline constexpr std::uint32_t kRnidAddressBlockSize = 12;
// The size an RNID answer reports is this many bytes and the common
// identification data length, at most the room.
inline constexpr std::uint32_t kRnidReportedBase = 56;

// min(room, 56 + commonLength).
std::uint32_t RnidAnswerSize(std::uint32_t room, std::uint8_t commonLength);

// Turns the driver's RNID answer in buffer (*size bytes, at least 4) into
// the caller's form: the LS_ACC word 02 00 00 00, then the driver's answer
// from its byte 0, cut to the buffer; *size becomes RnidAnswerSize.
void RewriteRnidAnswer(std::uint8_t* buffer, std::uint32_t* size);

// ---------------------------------------------------------------------------
// Link services
// ---------------------------------------------------------------------------

// From this driver on the driver sends link services.
inline constexpr std::uint32_t kLinkServicesDriver = 80200;  // 8.02.00

// The driver's answer room for a caller's room of size bytes (RPL and its
// RLIR mode): 56 + size. False when it is above kMaxRequestRoom
// (svf/transport.h); the call then gives HBA_STATUS_ERROR before anything
// is obtained or sent.
bool ElsResponseRoom(std::uint32_t size, std::uint32_t* room);

// HBA_SendRPL's second mode, taken when the caller's buffer starts with
// 0x79: a registered link incident report to the agent WWN. Statuses: the
// gate's and the pointers' (as HBASendRPL), 1 when the room is too large
// or a buffer cannot be obtained, 13 when the driver reports
// HBA_STATUS_ERROR, 1 for any other failure (size and buffer untouched),
// 0 with *responseSize bytes of the answer copied.
std::uint32_t SendRlirRequest(HBA_HANDLE handle, HBA_WWN portWWN,
                              HBA_WWN agentWWN, HBA_UINT32 agentDomain,
                              void* response, HBA_UINT32* responseSize);

}  // namespace svf

// The table functions: slots 18, 19 and 20 of both entry-point tables;
// 35, 47, 48 and 53 of the version 2 table.
extern "C" {

// Stores the adapter's RNID management information: only IPVersion,
// UDPPort and IPAddress are sent. The record is passed as the slot's form
// on this target takes it (hba_std.h: by value on Windows, a pointer on
// Linux). Statuses: 3, 2, 4 (null pointer), the driver request's own.
HBA_STATUS HBASetRNIDMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO_SLOT_ARG info);

// Reads the management information back. Statuses: 3, 2, 4, the driver
// request's own (record untouched), 0.
HBA_STATUS HBAGetRNIDMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO* info);

// RNID (format 0xDF) to the node or port of that WWN. The first 12 bytes
// of the buffer are also input (the address block). Statuses: 3, 2, 4
// (null pointer, or a room below 20), 1 for a room above kMaxRequestRoom
// (nothing sent), 2 for a WWN type other than
// NODE_WWN and PORT_WWN, the driver request's own, 0 with the answer in
// the caller's form.
HBA_STATUS HBASendRNID(HBA_HANDLE handle, HBA_WWN wwn, HBA_WWNTYPE wwnType,
                       void* response, HBA_UINT32* responseSize);

// RNID to a destination WWN (and port identifier), resolved against the
// target list and the adapter's own names. Statuses: 3, 2, 4, 1 (a room
// above kMaxRequestRoom, before any request; the node
// or port query fails, or the target list area cannot be obtained), the
// target list request's own, 2 (not found with identifier 0), 13 (found
// with another identifier), 2 (format not 0xDF), 13 (the driver reports
// HBA_STATUS_ERROR, or the answer comes from elsewhere: the buffer is
// rewritten all the same), the driver request's own, 0.
HBA_STATUS HBASendRNIDV2(HBA_HANDLE handle, HBA_WWN portWWN,
                         HBA_WWN destination, HBA_UINT32 destinationId,
                         HBA_UINT32 format, void* response,
                         HBA_UINT32* responseSize);

// Read Port List from the agent WWN, or from the domain controller of
// agentDomain when the WWN is zero; or, when the buffer starts with 0x79,
// SendRlirRequest. Statuses: 3, 2 (a KV7A or KV8A chip, a driver older
// than 7.05.03), 15 (older than 8.02.00), 4 (null pointer), 1 (room too
// large, or no buffer), the driver request's own with *responseSize 0, 13
// for an LS_RJT (*responseSize 8 when it was 8 or more), 0. *responseSize
// bytes of the answer are copied.
HBA_STATUS HBASendRPL(HBA_HANDLE handle, HBA_WWN portWWN, HBA_WWN agentWWN,
                      HBA_UINT32 agentDomain, HBA_UINT32 portIndex,
                      void* response, HBA_UINT32* responseSize);

// Read Link Error Status Block of the destination WWN at the port
// identifier held in the buffer's first three bytes (bytes not given count
// as 0). The request's bytes go to the debugger output as one line.
// Statuses as HBASendRPL, and 7 for an LS_ACC that does not fit the room;
// at most 28 bytes are copied.
HBA_STATUS HBASendRLS(HBA_HANDLE handle, HBA_WWN portWWN,
                      HBA_WWN destinationWWN, void* response,
                      HBA_UINT32* responseSize);

// Read Port Status of the object WWN; the agent and the object's port
// number are not used. Statuses as HBASendRLS; at most 64 bytes are
// copied.
HBA_STATUS HBASendRPS(HBA_HANDLE handle, HBA_WWN portWWN, HBA_WWN agentWWN,
                      HBA_UINT32 agentDomain, HBA_WWN objectWWN,
                      HBA_UINT32 objectPortNumber, void* response,
                      HBA_UINT32* responseSize);

}  // extern "C"
