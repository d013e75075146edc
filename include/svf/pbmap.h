// The FCP target mapping (src/pbmap): every logical unit of every FCP
// target the driver knows on one adapter, with the operating system's
// device name and SCSI address beside its Fibre Channel identity.
//
// The walk reads the driver's target list, asks each target for its LUN
// list (REPORT LUNS, or the INQUIRY probe when it gives none), sends each
// LUN a standard INQUIRY for its device type and searches the OS device
// names of disks, tapes and changers. Nothing is cached; every call walks
// again. Trace-file lines carry the module name pbmap.
#pragma once

#include <cstdint>

#include "hba_std.h"

namespace svf {

// Room of the walk's LUN list area: the 8-byte header and 2048 entries. A
// target that reports more LUNs contributes its first 2048.
inline constexpr std::uint32_t kLunListRoom = 16392;
inline constexpr std::uint32_t kMaxTargetLuns = 2048;

// The LUN list of discovered port t of the adapter into area (size bytes),
// in REPORT LUNS format: REPORT LUNS to the port the discovered-port query
// names, and when that gives no list the INQUIRY probe alone. Returns
// HBA_STATUS_ERROR without asking for LUNs when the discovered port cannot
// be read or is not the port expectedPortWwn (the walk's own target list
// names it: the fabric changed under the walk); otherwise the status of
// REPORT LUNS (0) or of the probe. The area is written only where a list
// was obtained.
std::uint32_t ReportTargetLuns(HBA_HANDLE handle, std::uint16_t t,
                               const HBA_WWN& expectedPortWwn, void* area,
                               std::uint32_t size);

}  // namespace svf

// Slots 15 and 25 of the entry-point tables.
extern "C" {

// The mapping into the caller's record: NumberOfEntries in is the room,
// out the number of units found; the first units that fit are written, in
// target list order and then LUN list order. A unit is a LUN that answers
// INQUIRY with qualifier 0, or with another qualifier when the operating
// system shows a device for it. Statuses: 3 (handle), 4 (null record), the
// target list request's own status (record untouched), 7 when more units
// were found than there was room for, 0.
HBA_STATUS HBAGetFcpTargetMapping(HBA_HANDLE handle,
                                  HBA_FCPTARGETMAPPING* mapping);

// The same walk into the version 2 record; hbaPortWWN is not used. Every
// written entry carries ScsiId, FcpId and, from the unit's device
// identification page, the LUID (its first NAA designator of the logical
// unit, else EUI-64, else T10 vendor ID, as the whole designation
// descriptor; zero when the unit names none). Statuses as the version 1
// mapping, and 1 when the working record of the caller's room cannot be
// allocated.
HBA_STATUS HBAGetFcpTargetMappingV2(HBA_HANDLE handle, HBA_WWN hbaPortWWN,
                                    HBA_FCPTARGETMAPPINGV2* mapping);

}  // extern "C"
