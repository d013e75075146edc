// HBA_GetAdapterPortAttributes, HBA_GetDiscoveredPortAttributes and
// HBA_GetPortAttributesByWWN: the adapter's own port record, one discovered
// port record, and the target list that turns a port WWN into its index.
#include <cstdio>
#include <cstring>

#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/devmap.h"
#include "svf/driver_commands.h"
#include "svf/driver_records.h"
#include "svf/trace.h"

namespace {

using namespace svf;
namespace port = drv::port;
namespace discovered = drv::discovered;

// Trace-file lines of the discovered-port query.
constexpr int kLineDiscIndexes = 830;
constexpr int kLineDiscNode = 832;
constexpr int kLineDiscPort = 841;
constexpr int kLineDiscPortId = 850;

// What the own port always reports.
constexpr HBA_COS kClass3 = 8;
constexpr HBA_UINT32 kMaxFrameSize = 2048;
constexpr HBA_PORTSPEED kSpeedNotReported = 0xFFFFFFFFu;
// Port identifiers from here on carry a fabric domain: below it, an N_Port
// code means a point-to-point link.
constexpr std::uint32_t kFirstFabricId = 0x10000;

// Supported speed sets as the standard's bit masks.
constexpr HBA_PORTSPEED kSpeeds1And2 =
    HBA_PORTSPEED_1GBIT | HBA_PORTSPEED_2GBIT;
constexpr HBA_PORTSPEED kSpeeds1To4 =
    HBA_PORTSPEED_1GBIT | HBA_PORTSPEED_2GBIT | HBA_PORTSPEED_4GBIT;
// The driver's speed codes.
constexpr std::uint8_t kSpeedCode1G = 1;
constexpr std::uint8_t kSpeedCode2G = 2;
// The driver's code is not the standard's bit: the standard gives 4 to 10 Gb and 8 to 4 Gb. A code
// therefore has to go through SupportedSpeedOf or CurrentSpeedOf and must not be copied into a
// speed field.
constexpr std::uint8_t kSpeedCode4G = 4;

// Where the driver's FC-4 bits land in the standard's 32-byte FC-4 set.
constexpr std::size_t kFc4FcpByte = 1;
constexpr std::uint8_t kFc4FcpValue = 0x01;
constexpr std::size_t kFc4IpByte = 0;
constexpr std::uint8_t kFc4IpValue = 0x02;

// The own port's OS device name: "\\.\Scsi", the port number of the
// PortDeviceName "\Device\ScsiPort<n>", ":".
constexpr const char* kOwnPortDeviceFormat = "\\\\.\\Scsi%s:";
constexpr std::size_t kScsiPortPrefixLength = 9;  // "\ScsiPort"

// The code alone does not settle an N_Port or F_Port; the identifier decides. With fcId 0x010200
// the result is HBA_PORTTYPE_NPORT, with 0x000001 it is HBA_PORTTYPE_PTP. The two loop types
// ignore fcId.
HBA_PORTTYPE PortTypeOf(std::uint16_t code, std::uint32_t fcId) {
  switch (code) {
    case port::kTypeNPort:
    case port::kTypeFPort:
      return fcId >= kFirstFabricId ? HBA_PORTTYPE_NPORT : HBA_PORTTYPE_PTP;
    case port::kTypeLPort:
      return HBA_PORTTYPE_LPORT;
    case port::kTypeNlPort:
      return HBA_PORTTYPE_NLPORT;
    default:
      return HBA_PORTTYPE_UNKNOWN;
  }
}

// A code without a case here is reported as unknown rather than as an error, so a further driver
// state needs its own case to become visible.
HBA_PORTSTATE PortStateOf(std::uint16_t code) {
  switch (code) {
    case port::kStateOnline:
      return HBA_PORTSTATE_ONLINE;
    case port::kStateOffline:
      return HBA_PORTSTATE_OFFLINE;
    case port::kStateLinkDown:
      return HBA_PORTSTATE_LINKDOWN;
    default:
      return HBA_PORTSTATE_UNKNOWN;
  }
}

// A supported speed code outside the table leaves what was there.
HBA_PORTSPEED SupportedSpeedOf(std::uint8_t code, HBA_PORTSPEED otherwise) {
  switch (code) {
    case kSpeedCode2G:
      return kSpeeds1And2;
    case kSpeedCode4G:
      return kSpeeds1To4;
    // The one caller passes kSpeedNotReported, so an unlisted code leaves the supported speed as
    // not reported, whereas CurrentSpeedOf answers an unlisted code with HBA_PORTSPEED_UNKNOWN.
    default:
      return otherwise;
  }
}

// Yields a single speed, not a set: code 4 gives just the 4 Gb bit here, while SupportedSpeedOf
// turns the same code into the 1, 2 and 4 Gb bits together.
HBA_PORTSPEED CurrentSpeedOf(std::uint8_t code) {
  switch (code) {
    case kSpeedCode1G:
      return HBA_PORTSPEED_1GBIT;
    case kSpeedCode2G:
      return HBA_PORTSPEED_2GBIT;
    case kSpeedCode4G:
      return HBA_PORTSPEED_4GBIT;
    default:
      return HBA_PORTSPEED_UNKNOWN;
  }
}

// Sets bytes and never clears them, so the caller must hand in a zeroed set. The two types land in
// different bytes, so plain assignment does not lose one to the other: with both bits set, byte 0
// becomes 0x02 and byte 1 becomes 0x01.
void Fc4TypesOf(std::uint8_t bits, HBA_FC4TYPES* types) {
  if (bits & port::kFc4Fcp) types->bits[kFc4FcpByte] = kFc4FcpValue;
  if (bits & port::kFc4Ip) types->bits[kFc4IpByte] = kFc4IpValue;
}

// "\\.\Scsi3:" for "\Device\ScsiPort3": the text from the last backslash
// on, less the 9 characters "\ScsiPort".
void OwnPortDeviceName(const char* portDeviceName, char* out,
                       std::size_t room) {
  // Without a backslash the whole text is taken as the last component. The name has to be a
  // terminated string, as its length is measured below.
  const char* last = std::strrchr(portDeviceName, '\\');
  const char* from = last != nullptr ? last : portDeviceName;
  const std::size_t length = std::strlen(from);
  // The skip is capped at the text's length so that the pointer cannot pass the terminator.
  // "\ScsiPort12" has 11 characters, so skipping 9 leaves "12"; a text shorter than 9 leaves an
  // empty number and the result is "\\.\Scsi:".
  const char* number =
      from + (length < kScsiPortPrefixLength ? length : kScsiPortPrefixLength);
  std::snprintf(out, room, kOwnPortDeviceFormat, number);
}

}  // namespace

extern "C" HBA_STATUS HBAGetAdapterPortAttributes(HBA_HANDLE handle,
                                                  HBA_UINT32 /*portIndex*/,
                                                  HBA_PORTATTRIBUTES* a) {
  DebugTrace("HBAGetAdapterPortAttributes: ENTER \n");
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  AdapterSlot& slot = AdapterTable[handle];
  if (slot.DriverVersion < kMinAttributesDriver) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  if (a == nullptr) return HBA_STATUS_ERROR_ARG;
  std::memset(a, 0, sizeof *a);

  std::uint8_t nodeRecord[drv::node::kSize] = {};
  std::uint8_t portRecord[port::kSize] = {};
  if (cmd::QueryNodeAndPort(slot, nodeRecord, portRecord) != HBA_STATUS_OK) {
    return HBA_STATUS_ERROR;
  }

  std::memcpy(a->NodeWWN.wwn, nodeRecord + drv::node::kNodeWwn,
              sizeof a->NodeWWN.wwn);
  std::memcpy(a->PortWWN.wwn, portRecord + port::kPortWwn,
              sizeof a->PortWWN.wwn);
  a->PortFcId = drv::GetPortId(portRecord + port::kPortId);
  a->PortType = PortTypeOf(drv::GetU16(portRecord + port::kType), a->PortFcId);
  a->PortState = PortStateOf(drv::GetU16(portRecord + port::kState));
  a->PortSupportedClassofService = kClass3;
  a->PortMaxFrameSize = kMaxFrameSize;
  a->NumberofDiscoveredPorts = drv::GetU16(portRecord + port::kDiscoveredCount);
  a->PortSupportedSpeed = kSpeedNotReported;
  a->PortSpeed = kSpeedNotReported;

  if (slot.DriverVersion >= kPortDetailsDriver) {
    a->PortSupportedSpeed = SupportedSpeedOf(portRecord[port::kSupportedSpeed],
                                             a->PortSupportedSpeed);
    a->PortSpeed = CurrentSpeedOf(portRecord[port::kCurrentSpeed]);
    Fc4TypesOf(portRecord[port::kSupportedFc4], &a->PortSupportedFc4Types);
    Fc4TypesOf(portRecord[port::kActiveFc4], &a->PortActiveFc4Types);
  }

  OwnPortDeviceName(slot.PortDeviceName, a->OSDeviceName,
                    sizeof a->OSDeviceName);
  return HBA_STATUS_OK;
}

extern "C" HBA_STATUS HBAGetDiscoveredPortAttributes(
    HBA_HANDLE handle, HBA_UINT32 portIndex, HBA_UINT32 discoveredPortIndex,
    HBA_PORTATTRIBUTES* a) {
  DebugTrace("HBAGetDiscoveredPortAttributes: ENTER \n");
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  AdapterSlot& slot = AdapterTable[handle];
  if (slot.DriverVersion < kMinAttributesDriver) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  if (a == nullptr) return HBA_STATUS_ERROR_ARG;

  // The driver decides which indexes exist.
  std::uint8_t record[discovered::kSize] = {};
  const std::uint32_t status = cmd::QueryDiscoveredPort(
      slot, static_cast<std::uint16_t>(portIndex),
      static_cast<std::uint16_t>(discoveredPortIndex), record, sizeof record);
  if (status != HBA_STATUS_OK) return status;

  // Every field is given: what the driver does not report is zero (the
  // type and state are "unknown", the texts empty).
  std::memset(a, 0, sizeof *a);
  std::memcpy(a->NodeWWN.wwn, record + discovered::kNodeWwn,
              sizeof a->NodeWWN.wwn);
  std::memcpy(a->PortWWN.wwn, record + discovered::kPortWwn,
              sizeof a->PortWWN.wwn);
  a->PortFcId = drv::GetPortId(record + discovered::kPortId);
  if (a->PortFcId == 0) {
    // A port on a private loop reports no identifier; its AL_PA follows
    // from its loop identifier.
    a->PortFcId = LoopIdToAlpa(drv::GetU16(record + discovered::kLoopId));
  }
  a->PortType = HBA_PORTTYPE_UNKNOWN;
  a->PortState = HBA_PORTSTATE_UNKNOWN;
  FindOsDeviceName(slot.PortDeviceName, drv::GetU16(record + discovered::kBus),
                   drv::GetU16(record + discovered::kTarget), 0,
                   a->OSDeviceName, sizeof a->OSDeviceName);

  if (std::FILE* trace = slot.TraceFile) {
    const HBA_UINT8* n = a->NodeWWN.wwn;
    const HBA_UINT8* p = a->PortWWN.wwn;
    FileTrace(kModAttr, kLineDiscIndexes, trace,
              "HBAGetDiscoveredPortAttributes (Port %d, Disc Index %d)\n",
              static_cast<int>(portIndex),
              static_cast<int>(discoveredPortIndex));
    FileTrace(kModAttr, kLineDiscNode, trace,
              "Node Name %02x %02x %02x %02x %02x %02x %02x %02x\n", n[0], n[1],
              n[2], n[3], n[4], n[5], n[6], n[7]);
    FileTrace(kModAttr, kLineDiscPort, trace,
              "Port Name %02x %02x %02x %02x %02x %02x %02x %02x\n", p[0], p[1],
              p[2], p[3], p[4], p[5], p[6], p[7]);
    FileTrace(kModAttr, kLineDiscPortId, trace, "Port ID 0x%x\n",
              static_cast<unsigned>(a->PortFcId));
  }
  return HBA_STATUS_OK;
}

// Searches the driver's target list for the WWN and passes the position of the first match on as
// the discovered port index, always with port index 0. This relies on the driver numbering the
// list and the discovered ports alike.
extern "C" HBA_STATUS HBAGetPortAttributesByWWN(HBA_HANDLE handle,
                                                HBA_WWN portWWN,
                                                HBA_PORTATTRIBUTES* a) {
  DebugTrace("HBAGetPortAttributesByWWN: ENTER \n");
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  if (a == nullptr) return HBA_STATUS_ERROR_ARG;
  int index = -1;
  {
    // The list area lives only for the search.
    TargetList list;
    const std::uint32_t status = list.Read(AdapterTable[handle]);
    // Returned separately so that a list that could not be read is not mistaken for a WWN that is
    // not in it.
    if (status != HBA_STATUS_OK) return status;
    index = list.FindPortWwn(portWWN);
  }
  // FindPortWwn answers -1 when no entry matches. This must be caught before the cast below, which
  // would turn -1 into 0xFFFFFFFF.
  if (index < 0) return HBA_STATUS_ERROR_ILLEGAL_WWN;
  return HBAGetDiscoveredPortAttributes(handle, 0,
                                        static_cast<HBA_UINT32>(index), a);
}
