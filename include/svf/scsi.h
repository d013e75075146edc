// SCSI commands to the logical units behind remote ports (src/scsi): the
// driver's pass-through record, and INQUIRY, REPORT LUNS and READ CAPACITY
// in their version 1 and version 2 forms.
//
// A unit is addressed by the driver's own numbers (bus and target from the
// target list entry of the remote port, the LUN from the FCP LUN), never by
// WWN. Every table function tests its handle first (3), then its pointers
// (4: a null response size, a null response buffer with a size that is not
// 0, a sense buffer without its size), then, where the response size sizes
// the command's record, that the record is a request the platform carries
// (1 otherwise: ScsiDataFits), then reads the target list to find the
// remote port (its status on failure; 4 when no entry has the port WWN),
// and only then sends the command. Nothing is kept between calls.
// Trace-file lines carry the module name scsi.
#pragma once

#include <cstdint>

#include "hba_std.h"

namespace svf {

// The driver's address of one logical unit.
struct ScsiUnitAddress {
  std::uint16_t Bus;     // the target's SCSI bus number (target list)
  std::uint16_t Target;  // the target's SCSI target number (target list)
  std::uint16_t Lun;     // the logical unit number
};

// Whether a pass-through record with a data area of n bytes (the larger of
// the data-out length and the response size) is a request the platform
// carries: 352 + n at most kMaxRequestRoom (svf/transport.h).
bool ScsiDataFits(std::uint32_t n);

// The driver's LUN number of an FCP LUN (its 8 bytes in memory order, byte
// 0 first): byte 1 + 256 * byte 2 when byte 1 is not 0, else 0. Byte 0 and
// bytes 3 to 7 are not used.
std::uint16_t OsLunFromFcpLun(HBA_UINT64 fcLun);

// Sends one CDB to the unit at `address` with DrvScsiPassThrough and hands
// back what the unit returned. handle must be open (the caller tests it).
//
// - responseSize is required: the bytes wanted, never changed. On success
//   exactly that many bytes are copied into response (when it is given and
//   the size is not 0), whatever the unit sent; the sense buffer is left
//   as it was.
// - On any other status the response buffer is left as it was and, when
//   sense is given and *senseSize is not 0, min(*senseSize, 256) bytes of
//   the record's sense area are copied into it. senseSize is read only
//   when sense is given.
// - scsiStatus, when given, receives the SCSI status the driver reports.
//
// Returns the transport's status unchanged (0; 9 for CHECK CONDITION; 1,
// 2, 6, 7, 10 or a platform error code otherwise), and without any driver
// request: HBA_STATUS_ERROR_ARG for a CDB longer than 78 bytes (or none),
// or a null responseSize; HBA_STATUS_ERROR when the record (352 bytes and
// the larger of the data-out length and *responseSize) would not be a
// request the platform carries (ScsiDataFits), before anything is
// obtained, or cannot be allocated. Blocks on the driver.
std::uint32_t FCSendScsiPassThruV2(
    HBA_HANDLE handle, const ScsiUnitAddress& address, const std::uint8_t* cdb,
    std::uint32_t cdbLength, const void* dataOut, std::uint32_t dataOutLength,
    void* response, const std::uint32_t* responseSize, std::uint8_t* scsiStatus,
    void* sense, const std::uint32_t* senseSize);

// The 6-byte INQUIRY CDB: EVPD and page when evpdByte is 1 or 2 (else a
// standard INQUIRY, page ignored), the allocation length min(room, 255).
void BuildInquiryCdb(std::uint8_t evpdByte, std::uint8_t page,
                     std::uint32_t room, std::uint8_t* cdb);

}  // namespace svf

// The table functions: slots 21, 22 and 23 (version 1) and 36, 37 and 38
// (version 2) of the entry-point tables.
extern "C" {

// INQUIRY to the LUN fcLUN of the remote port discoveredPortWWN:
// CDB_Byte1 1 or 2 sends EVPD/CmdDt with page CDB_Byte2, any other value a
// standard INQUIRY. hbaPortWWN is not used (the handle names the adapter).
HBA_STATUS HBAScsiInquiryV2(HBA_HANDLE handle, HBA_WWN hbaPortWWN,
                            HBA_WWN discoveredPortWWN, HBA_UINT64 fcLUN,
                            HBA_UINT8 CDB_Byte1, HBA_UINT8 CDB_Byte2,
                            void* pRspBuffer, HBA_UINT32* pRspBufferSize,
                            HBA_UINT8* pScsiStatus, void* pSenseBuffer,
                            HBA_UINT32* pSenseBufferSize);

// REPORT LUNS to LUN 0 of the remote port. A target that neither answers
// nor reports CHECK CONDITION has LUNs 0 to 7 probed with INQUIRY, and the
// list is built from those that answer (HBA_STATUS_ERROR_MORE_DATA when not
// all fit; the REPORT LUNS status when none answers).
HBA_STATUS HBAScsiReportLUNsV2(HBA_HANDLE handle, HBA_WWN hbaPortWWN,
                               HBA_WWN discoveredPortWWN, void* pRspBuffer,
                               HBA_UINT32* pRspBufferSize,
                               HBA_UINT8* pScsiStatus, void* pSenseBuffer,
                               HBA_UINT32* pSenseBufferSize);

// READ CAPACITY (10) to the LUN fcLUN of the remote port.
HBA_STATUS HBAScsiReadCapacityV2(HBA_HANDLE handle, HBA_WWN hbaPortWWN,
                                 HBA_WWN discoveredPortWWN, HBA_UINT64 fcLUN,
                                 void* pRspBuffer, HBA_UINT32* pRspBufferSize,
                                 HBA_UINT8* pScsiStatus, void* pSenseBuffer,
                                 HBA_UINT32* pSenseBufferSize);

// The version 1 forms: the version 2 function with an all-zero hbaPortWWN,
// the sizes by pointer and no SCSI status.
HBA_STATUS HBASendScsiInquiry(HBA_HANDLE handle, HBA_WWN PortWWN,
                              HBA_UINT64 fcLUN, HBA_UINT8 EVPD,
                              HBA_UINT32 PageCode, void* pRspBuffer,
                              HBA_UINT32 RspBufferSize, void* pSenseBuffer,
                              HBA_UINT32 SenseBufferSize);
HBA_STATUS HBASendReportLUNs(HBA_HANDLE handle, HBA_WWN portWWN,
                             void* pRspBuffer, HBA_UINT32 RspBufferSize,
                             void* pSenseBuffer, HBA_UINT32 SenseBufferSize);
HBA_STATUS HBASendReadCapacity(HBA_HANDLE handle, HBA_WWN portWWN,
                               HBA_UINT64 fcLUN, void* pRspBuffer,
                               HBA_UINT32 RspBufferSize, void* pSenseBuffer,
                               HBA_UINT32 SenseBufferSize);

// The INQUIRY probe of LUNs 0 to 7 alone, without REPORT LUNS (for the
// target mapping). When no LUN answers it returns HBA_STATUS_OK and leaves
// the buffer as it was; otherwise it clears the first *pSenseBufferSize
// bytes of the sense buffer (when given) and returns the probe's result.
HBA_STATUS HBAScsiReportLUNsV2Internal(
    HBA_HANDLE handle, HBA_WWN hbaPortWWN, HBA_WWN discoveredPortWWN,
    void* pRspBuffer, HBA_UINT32* pRspBufferSize, HBA_UINT8* pScsiStatus,
    void* pSenseBuffer, HBA_UINT32* pSenseBufferSize);

}  // extern "C"
