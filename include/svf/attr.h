// Adapter attributes, own-port and discovered-port attributes, and the
// driver's target list (src/attr).
//
// Every function here that takes a handle tests it first: a handle of 0,
// above 64 or whose entry is not open gives HBA_STATUS_ERROR_INVALID_HANDLE
// before anything else is looked at. Then come the driver-version gate and
// the caller's pointers (a null record gives HBA_STATUS_ERROR_ARG); only
// then is the driver asked. Nothing read from the driver is kept between
// calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "hba_std.h"
#include "svf/adapter_table.h"

namespace svf {

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

// The chips of the later adapter generation. Their node record may carry
// the serial number in its manufacturer text (node flag 0x10, "maker-serial")
// and their hardware information record is the 512-byte form, of which the
// library reads nothing. These four device identifiers are the only place
// the set is written down.
inline constexpr std::uint16_t kChipSv8410 = 0x8410;
inline constexpr std::uint16_t kChipSv8420 = 0x8420;
inline constexpr std::uint16_t kChipSv8440 = 0x8440;
inline constexpr std::uint16_t kChipSv8480 = 0x8480;
inline constexpr std::uint16_t ExtendedRecordChips[] = {
    kChipSv8410, kChipSv8420, kChipSv8440, kChipSv8480};
static_assert(sizeof ExtendedRecordChips / sizeof ExtendedRecordChips[0] == 4);

bool IsExtendedRecordChip(std::uint16_t deviceId);

// Driver-version gates, as AdapterSlot::DriverVersion numbers them.
inline constexpr std::uint32_t kMinAttributesDriver = 70503;  // 7.05.03
// From this driver on the port record's speed and FC-4 fields are valid.
inline constexpr std::uint32_t kPortDetailsDriver = 80102;  // 8.01.02
// From this driver on the driver counts FCP traffic.
inline constexpr std::uint32_t kFc4StatisticsDriver = 80204;  // 8.02.04

// ---------------------------------------------------------------------------
// Loop addresses
// ---------------------------------------------------------------------------

// The number of loop identifiers that have an AL_PA (0 to 126).
inline constexpr std::uint16_t kLoopIdCount = 127;

// The arbitrated-loop physical address of a loop identifier, from the FC-AL
// table (0 gives 0xEF, 126 gives 0x00); 127 and above give 0.
std::uint8_t LoopIdToAlpa(std::uint16_t loopId);

// ---------------------------------------------------------------------------
// The target list (DrvGetData / DataTargetList)
// ---------------------------------------------------------------------------

// One entry of the target list, decoded. Its index in the list is the
// discovered-port index of the same remote port.
struct TargetEntry {
  HBA_WWN NodeWWN;
  HBA_WWN PortWWN;
  std::uint32_t PortId;  // domain * 65536 + area * 256 + AL_PA
  std::uint16_t Bus;     // the SCSI bus the OS sees the port under
  std::uint16_t Target;  // the SCSI target number
  std::uint16_t LoopId;
};

// The driver's target list of one adapter, read into a heap area of its
// own (176136 bytes) that lives as long as the object. Not shared between
// threads.
class TargetList {
 public:
  TargetList();
  ~TargetList();
  TargetList(const TargetList&) = delete;
  TargetList& operator=(const TargetList&) = delete;

  // Asks the driver of slot for its list. Returns HBA_STATUS_OK; the
  // transport's status (or the platform's error code) unchanged when the
  // request fails; HBA_STATUS_ERROR when the area could not be allocated.
  // After a failure count() is 0.
  std::uint32_t Read(AdapterSlot& slot);

  // The number of valid entries, at most the 1024 the record holds.
  std::uint32_t count() const;
  // Entry i, 0 <= i < count().
  TargetEntry Entry(std::uint32_t i) const;
  // The index of the first entry with that port WWN (all 8 bytes
  // compared), or -1.
  int FindPortWwn(const HBA_WWN& portWwn) const;

 private:
  std::unique_ptr<std::uint8_t[]> area_;
  bool valid_ = false;
};

}  // namespace svf

// The table functions (slots 7, 8, 9, 10, 11 and 14 of both entry-point
// tables, 51 of the version 2 table).
extern "C" {

// Adapter attributes from the node, chip and hardware information records
// and the SCSI port's "Driver" registry value. Statuses: 3 (handle), 2
// (driver older than 7.05.03; record untouched), 4 (null record), the
// node request's own status, 1 when the chip request fails, 6 when the
// adapter's SCSI port is no longer found (record partly written), 0.
HBA_STATUS HBAGetAdapterAttributes(HBA_HANDLE handle,
                                   HBA_ADAPTERATTRIBUTES* attributes);

// The adapter's own port; portIndex is not examined (the driver describes
// one port). Statuses: 3, 2 (record untouched), 4, 1 when the node or the
// port request fails (record zeroed), 0.
HBA_STATUS HBAGetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                       HBA_PORTATTRIBUTES* attributes);

// One discovered remote port by index; both indexes go to the driver (low
// 16 bits) unchecked. Statuses: 3, 2, 4, the driver request's status
// (record untouched), 0.
HBA_STATUS HBAGetDiscoveredPortAttributes(HBA_HANDLE handle,
                                          HBA_UINT32 portIndex,
                                          HBA_UINT32 discoveredPortIndex,
                                          HBA_PORTATTRIBUTES* attributes);

// The discovered port with that port WWN: its target-list index, then as
// HBAGetDiscoveredPortAttributes(handle, 0, index). Statuses: 3, 4, the
// target-list request's status, 1 when the list area cannot be allocated,
// 5 when no entry has the WWN, else that of the indexed query (whose
// driver gate applies only then).
HBA_STATUS HBAGetPortAttributesByWWN(HBA_HANDLE handle, HBA_WWN portWWN,
                                     HBA_PORTATTRIBUTES* attributes);

// --- statistics (statistics.cpp) ---

// The port's link error counters. The driver reports six; the other nine
// fields are -1, the standard's "not supported". portIndex is not
// examined. Statuses: 3, 2 (driver older than 7.05.03), 4 (null record),
// the driver request's own status (record untouched), 0.
HBA_STATUS HBAGetPortStatistics(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                HBA_PORTSTATISTICS* statistics);

// Asks the driver to clear the port statistics; nothing is reported. A
// handle that is not open, or a driver older than 7.05.03, sends nothing.
void HBAResetStatistics(HBA_HANDLE handle, HBA_UINT32 portIndex);

// The port's FCP traffic counters (FC-4 type 8); portWWN is not examined.
// Statuses, in the order of the checks: 3; 2 for a KV7A chip or a driver
// older than 7.05.03; 15 for a driver older than 8.02.04; 4 (null
// record); 28 with all five fields -1 for another FC-4 type; the driver
// request's own status (record untouched); 0.
HBA_STATUS HBAGetFC4Statistics(HBA_HANDLE handle, HBA_WWN portWWN,
                               HBA_UINT8 fc4Type,
                               HBA_FC4STATISTICS* statistics);

}  // extern "C"
