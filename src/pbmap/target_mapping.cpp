// HBA_GetFcpTargetMapping and HBA_GetFcpTargetMappingV2: the walk over the
// driver's target list, each target's LUN list and each LUN's INQUIRY,
// with the operating system's device name of every unit.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/devmap.h"
#include "svf/driver_records.h"
#include "svf/pbmap.h"
#include "svf/scsi.h"
#include "svf/trace.h"
#include "svf/version.h"

namespace svf {

namespace {

namespace list = drv::lun_list;
namespace inq = drv::inquiry_data;

// Trace-file lines of the walk.
constexpr int kLineInternalResult = 130;
constexpr int kLineVersion = 186;
constexpr int kLineGiven = 190;
constexpr int kLineLunCount = 240;
constexpr int kLineFound = 475;

// The areas of each LUN's INQUIRY: the standard data and a sense area
// whose contents are not used.
constexpr std::uint32_t kInquiryArea = drv::inquiry_data::kStandardSize;
constexpr std::uint32_t kSenseArea = 32;

// The device identification page as the version 2 mapping asks for it:
// as much as one INQUIRY allocation length gives.
constexpr std::uint32_t kIdentificationArea =
    drv::inquiry_cdb::kMaxAllocationLength;

struct FreeBytes {
  void operator()(std::uint8_t* p) const { delete[] p; }
};

// The FC identifier of a target: its port identifier, or on a private loop
// (an all-zero identifier) the AL_PA of its loop identifier.
std::uint32_t FcIdOf(const TargetEntry& t) {
  return t.PortId != 0 ? t.PortId : LoopIdToAlpa(t.LoopId);
}

// The OS device name of a unit of this device type at (bus, target, lun),
// or the empty text for types the operating system shows no device for.
void OsDeviceName(std::uint8_t type, const AdapterSlot& slot,
                  const TargetEntry& t, std::uint16_t lun, HBA_HANDLE handle,
                  char* name, std::size_t room) {
  name[0] = '\0';
  switch (type) {
    case inq::kTypeDisk:
      MapDevice(OsDeviceKind::kDisk, slot.PortDeviceName, t.Bus, t.Target, lun,
                handle, name, room);
      break;
    case inq::kTypeTape:
      MapDevice(OsDeviceKind::kTape, slot.PortDeviceName, t.Bus, t.Target, lun,
                handle, name, room);
      break;
    case inq::kTypeChanger:
      MapDevice(OsDeviceKind::kChanger, slot.PortDeviceName, t.Bus, t.Target,
                lun, handle, name, room);
      break;
    default:
      break;
  }
}

void FillEntry(const TargetEntry& t, const std::uint8_t* lunBytes,
               const char* name, HBA_FCPSCSIENTRY* e) {
  std::memset(e, 0, sizeof *e);
  std::size_t n = std::strlen(name);
  if (n >= sizeof e->ScsiId.OSDeviceName) n = sizeof e->ScsiId.OSDeviceName - 1;
  std::memcpy(e->ScsiId.OSDeviceName, name, n);
  HBA_UINT64 fcLun = 0;
  std::memcpy(&fcLun, lunBytes, drv::fcp_lun::kSize);
  e->ScsiId.ScsiBusNumber = t.Bus;
  e->ScsiId.ScsiTargetNumber = t.Target;
  e->ScsiId.ScsiOSLun = OsLunFromFcpLun(fcLun);
  e->FcpId.FcId = FcIdOf(t);
  e->FcpId.NodeWWN = t.NodeWWN;
  e->FcpId.PortWWN = t.PortWWN;
  e->FcpId.FcpLun = fcLun;
}

// What one walk found.
struct Walk {
  std::uint32_t found = 0;    // units
  std::uint32_t written = 0;  // entries written, min(found, room)
};

// The walk of HBA_GetFcpTargetMapping from its target list request on,
// into `room` entries (the room may be 0 and entries null). iflags is the
// handle's flag word as the caller set it, for the trace. Returns the
// target list request's status, or HBA_STATUS_ERROR when an area cannot be
// allocated; HBA_STATUS_OK with *walk filled otherwise.
std::uint32_t RunWalk(HBA_HANDLE handle, std::uint32_t room,
                      std::uint16_t iflags, HBA_FCPSCSIENTRY* entries,
                      Walk* walk) {
  AdapterSlot& slot = AdapterTable[handle];
  std::FILE* trace = slot.TraceFile;
  if (trace != nullptr) {
    FileTrace(kModPbmap, kLineVersion, trace, "\tDLL Version %s\n",
              kLibraryVersionText);
    FileTrace(kModPbmap, kLineGiven, trace,
              "-------In HBAGetFcpTargetMapping NumEntries given by user %d "
              "IFlags %04X\n",
              static_cast<int>(room), static_cast<unsigned>(iflags));
  }

  TargetList targets;
  const std::uint32_t status = targets.Read(slot);
  if (status != HBA_STATUS_OK) return status;
  std::unique_ptr<std::uint8_t[], FreeBytes> area(
      new (std::nothrow) std::uint8_t[kLunListRoom]());
  if (!area) return HBA_STATUS_ERROR;
  std::uint8_t* luns = area.get();

  const std::uint32_t count = targets.count();
  for (std::uint32_t t = 0; t < count; ++t) {
    const TargetEntry target = targets.Entry(t);
    // A target whose LUN list is never written (its probe found nothing)
    // has no LUNs, whatever the previous target left in the area.
    drv::PutBe32(luns + list::kLength, 0);
    if (ReportTargetLuns(handle, static_cast<std::uint16_t>(t), target.PortWWN,
                         luns, kLunListRoom) != HBA_STATUS_OK) {
      continue;
    }
    std::uint32_t lunCount =
        drv::GetBe32(luns + list::kLength) / list::kEntrySize;
    if (lunCount > kMaxTargetLuns) lunCount = kMaxTargetLuns;
    if (trace != nullptr) {
      FileTrace(kModPbmap, kLineLunCount, trace,
                "--------------In HBAGetFcpTargetMapping lunCount for disc "
                "index %d is %d------------\n",
                static_cast<int>(t), static_cast<int>(lunCount));
    }

    for (std::uint32_t k = 0; k < lunCount; ++k) {
      const std::uint8_t* lunBytes = luns + list::EntryOffset(k);
      HBA_UINT64 fcLun = 0;
      std::memcpy(&fcLun, lunBytes, drv::fcp_lun::kSize);
      std::uint8_t data[kInquiryArea] = {};
      std::uint8_t sense[kSenseArea];
      if (HBASendScsiInquiry(handle, target.PortWWN, fcLun, 0, 0, data,
                             sizeof data, sense,
                             sizeof sense) != HBA_STATUS_OK) {
        continue;  // neither counted nor listed
      }
      const std::uint8_t type = data[inq::kPeripheral] & inq::kTypeMask;
      const std::uint8_t qualifier = static_cast<std::uint8_t>(
          data[inq::kPeripheral] >> inq::kQualifierShift);
      char name[kOsDeviceNameRoom];
      OsDeviceName(type, slot, target, OsLunFromFcpLun(fcLun), handle, name,
                   sizeof name);
      // A unit present now, or one the operating system shows a device
      // for; every unit that takes an entry is counted, so that the count
      // and the entries agree.
      if (qualifier != 0 && name[0] == '\0') continue;
      ++walk->found;
      if (walk->written < room) {
        FillEntry(target, lunBytes, name, &entries[walk->written]);
        ++walk->written;
      }
    }
  }

  if (trace != nullptr) {
    FileTrace(kModPbmap, kLineFound, trace,
              "-------In HBAGetFcpTargetMapping NumEntries found by routine "
              "%d\n",
              static_cast<int>(walk->found));
  }
  return HBA_STATUS_OK;
}

// The first designation descriptor of the logical unit in a device
// identification page of `length` valid bytes: NAA, else EUI-64, else T10
// vendor ID. Copied whole (header and designator) into luid; luid stays
// zero when the page names none.
void LuidFromPage(const std::uint8_t* page, std::uint32_t length,
                  HBA_LUID* luid) {
  namespace vpd = drv::vpd_page;
  namespace des = drv::designator;
  std::memset(luid, 0, sizeof *luid);
  if (length < vpd::kData ||
      page[vpd::kPageCode] != vpd::kDeviceIdentification) {
    return;
  }
  std::uint32_t end = vpd::kData + drv::GetBe16(page + vpd::kPageLength);
  if (end > length) end = length;
  // Rank 0 is the best kind; one candidate per kind, the first of it.
  constexpr std::uint8_t kRanked[] = {des::kTypeNaa, des::kTypeEui64,
                                      des::kTypeT10VendorId};
  constexpr std::size_t kKinds = sizeof kRanked;
  const std::uint8_t* best[kKinds] = {};
  for (std::uint32_t at = vpd::kData; at + des::kHeaderSize <= end;) {
    const std::uint8_t* d = page + at;
    const std::uint32_t size = des::kHeaderSize + d[des::kLength];
    if (at + size > end) break;  // a descriptor cut off by the page
    const std::uint8_t association =
        (d[des::kTypeByte] >> des::kAssociationShift) & des::kAssociationMask;
    const std::uint8_t type = d[des::kTypeByte] & des::kTypeMask;
    if (association == des::kAssociationUnit) {
      for (std::size_t r = 0; r < kKinds; ++r) {
        if (type == kRanked[r] && best[r] == nullptr) best[r] = d;
      }
    }
    at += size;
  }
  for (const std::uint8_t* d : best) {
    if (d == nullptr) continue;
    std::size_t size = des::kHeaderSize + d[des::kLength];
    if (size > sizeof luid->buffer) size = sizeof luid->buffer;
    std::memcpy(luid->buffer, d, size);
    return;
  }
}

// The LUID of a mapped unit: one INQUIRY for its device identification
// page, sent straight to the address the walk found it at. A unit that
// does not answer keeps a zero LUID.
void ReadLuid(HBA_HANDLE handle, const HBA_FCPSCSIENTRY& e, HBA_LUID* luid) {
  std::memset(luid, 0, sizeof *luid);
  const ScsiUnitAddress address{
      static_cast<std::uint16_t>(e.ScsiId.ScsiBusNumber),
      static_cast<std::uint16_t>(e.ScsiId.ScsiTargetNumber),
      OsLunFromFcpLun(e.FcpId.FcpLun)};
  std::uint8_t cdb[drv::inquiry_cdb::kSize];
  BuildInquiryCdb(drv::inquiry_cdb::kFlagEvpd,
                  drv::vpd_page::kDeviceIdentification, kIdentificationArea,
                  cdb);
  std::uint8_t page[kIdentificationArea] = {};
  const std::uint32_t size = sizeof page;
  if (FCSendScsiPassThruV2(handle, address, cdb, sizeof cdb, nullptr, 0, page,
                           &size, nullptr, nullptr, nullptr) != HBA_STATUS_OK) {
    return;
  }
  LuidFromPage(page, sizeof page, luid);
}

// The entries of a mapping record, which the standard declares with one.
template <typename Record, typename Entry>
Entry* EntriesOf(Record* mapping) {
  return reinterpret_cast<Entry*>(reinterpret_cast<unsigned char*>(mapping) +
                                  offsetof(Record, entry));
}

}  // namespace

std::uint32_t ReportTargetLuns(HBA_HANDLE handle, std::uint16_t t,
                               const HBA_WWN& expectedPortWwn, void* area,
                               std::uint32_t size) {
  HBA_PORTATTRIBUTES port;
  std::memset(&port, 0, sizeof port);
  if (HBAGetDiscoveredPortAttributes(handle, 0, t, &port) != HBA_STATUS_OK) {
    return HBA_STATUS_ERROR;
  }
  // The LUN list is asked of the port the discovered-port query names; the
  // walk lists it under the port of its own target list. When the two
  // differ, the list would name the wrong port.
  if (std::memcmp(port.PortWWN.wwn, expectedPortWwn.wwn,
                  sizeof port.PortWWN.wwn) != 0) {
    return HBA_STATUS_ERROR;
  }
  if (HBASendReportLUNs(handle, port.PortWWN, area, size, nullptr, 0) ==
      HBA_STATUS_OK) {
    return HBA_STATUS_OK;
  }
  HBA_UINT32 room = size;
  const HBA_STATUS status = HBAScsiReportLUNsV2Internal(
      handle, HBA_WWN{}, port.PortWWN, area, &room, nullptr, nullptr, nullptr);
  if (std::FILE* trace = AdapterTable[handle].TraceFile) {
    FileTrace(kModPbmap, kLineInternalResult, trace,
              "\t HBAScsiReportLUNsV2Internal returned with statusRet%d\n",
              static_cast<int>(status));
  }
  return status;
}

}  // namespace svf

extern "C" HBA_STATUS HBAGetFcpTargetMapping(HBA_HANDLE handle,
                                             HBA_FCPTARGETMAPPING* mapping) {
  using namespace svf;
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (mapping == nullptr) return HBA_STATUS_ERROR_ARG;
  AdapterSlot& slot = AdapterTable[handle];
  const std::uint32_t given = mapping->NumberOfEntries;
  const std::uint16_t iflags = SetIFlags(slot, kIFlagMappingRunning);
  Walk walk;
  const std::uint32_t status = RunWalk(
      handle, given, iflags,
      EntriesOf<HBA_FCPTARGETMAPPING, HBA_FCPSCSIENTRY>(mapping), &walk);
  if (status == HBA_STATUS_OK) mapping->NumberOfEntries = walk.found;
  ClearIFlags(slot, kIFlagMappingRunning);
  if (status != HBA_STATUS_OK) return status;
  return walk.found <= given ? HBA_STATUS_OK : HBA_STATUS_ERROR_MORE_DATA;
}

extern "C" HBA_STATUS HBAGetFcpTargetMappingV2(
    HBA_HANDLE handle, HBA_WWN /*hbaPortWWN*/,
    HBA_FCPTARGETMAPPINGV2* mapping) {
  using namespace svf;
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (mapping == nullptr) return HBA_STATUS_ERROR_ARG;
  AdapterSlot& slot = AdapterTable[handle];
  // The caller's room, read before anything of the record is touched: the
  // walk runs into a working record of exactly that room.
  const std::uint32_t given = mapping->NumberOfEntries;
  std::unique_ptr<HBA_FCPSCSIENTRY[]> working(new (std::nothrow)
                                                  HBA_FCPSCSIENTRY[given]);
  if (!working) return HBA_STATUS_ERROR;

  const std::uint16_t iflags = SetIFlags(slot, kIFlagMappingRunning);
  Walk walk;
  const std::uint32_t status =
      RunWalk(handle, given, iflags, working.get(), &walk);
  if (status == HBA_STATUS_OK) {
    HBA_FCPSCSIENTRYV2* entries =
        EntriesOf<HBA_FCPTARGETMAPPINGV2, HBA_FCPSCSIENTRYV2>(mapping);
    for (std::uint32_t k = 0; k < walk.written; ++k) {
      HBA_FCPSCSIENTRYV2& e = entries[k];
      std::memset(&e, 0, sizeof e);
      e.ScsiId = working[k].ScsiId;
      e.FcpId = working[k].FcpId;
      ReadLuid(handle, working[k], &e.LUID);
    }
    mapping->NumberOfEntries = walk.found;
  }
  ClearIFlags(slot, kIFlagMappingRunning);
  if (status != HBA_STATUS_OK) return status;
  return walk.found <= given ? HBA_STATUS_OK : HBA_STATUS_ERROR_MORE_DATA;
}
