// RNID management: HBA_SetRNIDMgmtInfo, HBA_GetRNIDMgmtInfo, HBA_SendRNID
// and HBA_SendRNIDV2, over the driver's management record and its RNID
// request (general topology discovery format, 0xDF).
#include <cstring>

#include "svf/adapter_table.h"
#include "svf/attr.h"
#include "svf/driver_commands.h"
#include "svf/driver_records.h"
#include "svf/mgt.h"
#include "svf/transport.h"

namespace {

using namespace svf;
namespace mgmt = drv::rnid_mgmt;
namespace request = drv::rnid_request;
namespace answer = drv::rnid_answer;

// The checks every function of this file makes first: an open handle, a
// chip and driver that serve RNID.
HBA_STATUS CommonChecks(HBA_HANDLE handle) {
  if (!IsOpenHandle(handle)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  const AdapterSlot& slot = AdapterTable[handle];
  if (ModelIs(slot, kModelKv7a) || slot.DriverVersion < kMinAttributesDriver) {
    return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  return HBA_STATUS_OK;
}

bool IsZero(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool SameWwn(const std::uint8_t* a, const HBA_WWN& b) {
  return std::memcmp(a, b.wwn, sizeof b.wwn) == 0;
}

HBA_STATUS SetMgmtInfo(HBA_HANDLE handle, const HBA_MGMTINFO* info) {
  if (const HBA_STATUS s = CommonChecks(handle)) return s;
  if (info == nullptr) return HBA_STATUS_ERROR_ARG;
  // Only the IP version, UDP port and IP address are the adapter's to
  // keep; the rest of the record is not sent.
  return cmd::SetRnidMgmtInfo(AdapterTable[handle], info->IPVersion,
                              info->UDPPort, info->IPAddress);
}

// The slot's argument in both of its forms: the record itself (Windows)
// or a pointer to it (Linux). A build uses one of the two.
[[maybe_unused]] const HBA_MGMTINFO* InfoOf(const HBA_MGMTINFO& info) {
  return &info;
}
[[maybe_unused]] const HBA_MGMTINFO* InfoOf(const HBA_MGMTINFO* info) {
  return info;
}

}  // namespace

namespace svf {

std::uint32_t RnidAnswerSize(std::uint32_t room, std::uint8_t commonLength) {
  const std::uint32_t reported = kRnidReportedBase + commonLength;
  return reported < room ? reported : room;
}

void RewriteRnidAnswer(std::uint8_t* buffer, std::uint32_t* size) {
  const std::uint32_t room = *size;
  // The driver's answer moves up one word, behind the LS_ACC word; its
  // last word in the buffer falls off the end.
  std::memmove(buffer + drv::els::kWordSize, buffer,
               room - drv::els::kWordSize);
  std::memcpy(buffer, drv::els::kLsAccWord, drv::els::kWordSize);
  *size =
      RnidAnswerSize(room, buffer[drv::els::kWordSize + answer::kCommonLength]);
}

}  // namespace svf

extern "C" HBA_STATUS HBASetRNIDMgmtInfo(HBA_HANDLE handle,
                                         HBA_MGMTINFO_SLOT_ARG info) {
  return SetMgmtInfo(handle, InfoOf(info));
}

extern "C" HBA_STATUS HBAGetRNIDMgmtInfo(HBA_HANDLE handle,
                                         HBA_MGMTINFO* info) {
  if (const HBA_STATUS s = CommonChecks(handle)) return s;
  if (info == nullptr) return HBA_STATUS_ERROR_ARG;
  std::uint8_t record[mgmt::kSize] = {};
  const std::uint32_t status =
      cmd::GetRnidMgmtInfo(AdapterTable[handle], record, sizeof record);
  if (status != HBA_STATUS_OK) return status;
  // Numbers come in wire order; the WWN, the address and the reserved
  // bytes as they stand.
  std::memcpy(info->wwn.wwn, record + mgmt::kWwn, sizeof info->wwn.wwn);
  info->unittype = drv::GetBe32(record + mgmt::kUnitType);
  info->PortId = drv::GetBe32(record + mgmt::kPortId);
  info->NumberOfAttachedNodes = drv::GetBe32(record + mgmt::kAttachedNodes);
  info->IPVersion = drv::GetBe16(record + mgmt::kIpVersion);
  info->UDPPort = drv::GetBe16(record + mgmt::kUdpPort);
  std::memcpy(info->IPAddress, record + mgmt::kIpAddress, mgmt::kIpAddressSize);
  std::memcpy(&info->reserved, record + mgmt::kReserved2,
              sizeof info->reserved);
  info->TopologyDiscoveryFlags = drv::GetBe16(record + mgmt::kTopologyFlags);
  return HBA_STATUS_OK;
}

extern "C" HBA_STATUS HBASendRNID(HBA_HANDLE handle, HBA_WWN wwn,
                                  HBA_WWNTYPE wwnType, void* response,
                                  HBA_UINT32* responseSize) {
  if (const HBA_STATUS s = CommonChecks(handle)) return s;
  if (response == nullptr || responseSize == nullptr) {
    return HBA_STATUS_ERROR_ARG;
  }
  std::uint16_t type = 0;
  switch (wwnType) {
    case NODE_WWN:
      type = request::kWwnTypeNode;
      break;
    case PORT_WWN:
      type = request::kWwnTypePort;
      break;
    default:
      return HBA_STATUS_ERROR_NOT_SUPPORTED;
  }
  // The buffer's first 12 bytes are also input (the address block), and
  // the answer needs its format, lengths and both names.
  const std::uint32_t room = *responseSize;
  if (room < kRnidMinimumRoom) return HBA_STATUS_ERROR_ARG;
  if (room > kMaxRequestRoom) return HBA_STATUS_ERROR;
  auto* buffer = static_cast<std::uint8_t*>(response);

  cmd::RnidRequest rnid{};
  rnid.wwn = wwn;
  rnid.wwnType = type;
  rnid.format = request::kFormatTopology;
  // A caller that wants a plain request clears the address block.
  if (!IsZero(buffer, kRnidAddressBlockSize)) {
    std::memcpy(rnid.addressWwn.wwn, buffer + kRnidAddressWwn,
                sizeof rnid.addressWwn.wwn);
    // A little-endian 32-bit port identifier, sent most significant byte
    // first; its top byte is not part of it.
    rnid.addressPortId = drv::GetU32(buffer + kRnidAddressPortId);
  }
  const std::uint32_t status =
      cmd::SendRnid(AdapterTable[handle], rnid, buffer, room);
  if (status != HBA_STATUS_OK) return status;
  RewriteRnidAnswer(buffer, responseSize);
  return HBA_STATUS_OK;
}

extern "C" HBA_STATUS HBASendRNIDV2(HBA_HANDLE handle, HBA_WWN /*portWWN*/,
                                    HBA_WWN destination,
                                    HBA_UINT32 destinationId, HBA_UINT32 format,
                                    void* response, HBA_UINT32* responseSize) {
  if (const HBA_STATUS s = CommonChecks(handle)) return s;
  if (response == nullptr || responseSize == nullptr) {
    return HBA_STATUS_ERROR_ARG;
  }
  const std::uint32_t room = *responseSize;
  if (room < kRnidMinimumRoom) return HBA_STATUS_ERROR_ARG;
  // Before the adapter is asked anything: the answer's room would be
  // refused by the transport only at the end, and read as a reject.
  if (room > kMaxRequestRoom) return HBA_STATUS_ERROR;
  AdapterSlot& slot = AdapterTable[handle];

  std::uint8_t node[drv::node::kSize] = {};
  std::uint8_t port[drv::port::kSize] = {};
  if (cmd::QueryNodeAndPort(slot, node, port) != HBA_STATUS_OK) {
    return HBA_STATUS_ERROR;
  }

  // Which kind of name the destination WWN is, from the target list and
  // then the adapter's own names.
  bool found = false;
  bool mismatch = false;
  std::uint16_t type = 0;
  {
    TargetList list;
    const std::uint32_t status = list.Read(slot);
    if (status != HBA_STATUS_OK) return status;
    const std::uint32_t n = list.count();
    for (std::uint32_t i = 0; i < n; ++i) {
      const TargetEntry e = list.Entry(i);
      std::uint16_t matched = 0;
      if (SameWwn(e.PortWWN.wwn, destination)) {
        matched = request::kWwnTypePort;
      } else if (SameWwn(e.NodeWWN.wwn, destination)) {
        matched = request::kWwnTypeNode;
      } else {
        continue;
      }
      // The first entry that names the WWN decides; a port identifier
      // given must be that entry's.
      if (destinationId != 0 && e.PortId != destinationId) {
        mismatch = true;
      } else {
        found = true;
        type = matched;
      }
      break;
    }
  }
  // The adapter's own names pair the other way round: its node WWN is
  // sent as a port WWN and its port WWN as a node WWN.
  if (SameWwn(node + drv::node::kNodeWwn, destination)) {
    found = true;
    type = request::kWwnTypePort;
  }
  if (SameWwn(port + drv::port::kPortWwn, destination)) {
    found = true;
    type = request::kWwnTypeNode;
  }
  if (!found && destinationId == 0) return HBA_STATUS_ERROR_NOT_SUPPORTED;
  if (mismatch) return HBA_STATUS_ERROR_ELS_REJECT;
  if (format != request::kFormatTopology) return HBA_STATUS_ERROR_NOT_SUPPORTED;

  cmd::RnidRequest rnid{};
  rnid.format = request::kFormatTopology;
  if (found) {
    rnid.wwn = destination;
    rnid.wwnType = type;
  } else if (!IsZero(destination.wwn, sizeof destination.wwn)) {
    // Unknown to the adapter: addressed by name and identifier.
    rnid.addressWwn = destination;
    rnid.addressPortId = destinationId;
  }
  auto* buffer = static_cast<std::uint8_t*>(response);
  const std::uint32_t status = cmd::SendRnid(slot, rnid, buffer, room);
  if (status == HBA_STATUS_ERROR) return HBA_STATUS_ERROR_ELS_REJECT;
  if (status != HBA_STATUS_OK) return status;

  // The answer must come from the node or port asked.
  const bool fromDestination =
      SameWwn(buffer + answer::kPortWwn, destination) ||
      SameWwn(buffer + answer::kNodeWwn, destination);
  RewriteRnidAnswer(buffer, responseSize);
  return fromDestination ? HBA_STATUS_OK : HBA_STATUS_ERROR_ELS_REJECT;
}
