// The driver's commands: each builds its request payload on the stack and
// sends it through the transport, whose byte count only the commands that
// hand it on report.
#include "svf/driver_commands.h"

#include <cstring>

#include "svf/driver_records.h"
#include "svf/transport.h"

namespace svf::cmd {

namespace {

// One request whose byte count nobody reads.
std::uint32_t Send(AdapterSlot& slot, std::uint32_t code, std::uint16_t sub,
                   const void* request, std::uint32_t length, void* area,
                   std::uint32_t room, std::uint8_t* scsiStatus = nullptr) {
  std::uint32_t returned = 0;
  return SRBWithHeaderDeviceIoControl(slot, code, sub, request, length, area,
                                      room, &returned, scsiStatus);
}

// A request without payload whose answer goes into the caller's area.
std::uint32_t Ask(AdapterSlot& slot, std::uint32_t code, std::uint16_t sub,
                  void* area, std::uint32_t room) {
  return Send(slot, code, sub, nullptr, 0, area, room);
}

}  // namespace

std::uint32_t QueryAdapterNode(AdapterSlot& slot, void* area,
                               std::uint32_t room) {
  return Ask(slot, drv::DrvQuery, drv::QueryAdapterNode, area, room);
}

std::uint32_t QueryAdapterPort(AdapterSlot& slot, void* area,
                               std::uint32_t room) {
  return Ask(slot, drv::DrvQuery, drv::QueryAdapterPort, area, room);
}

std::uint32_t QueryDiscoveredPort(AdapterSlot& slot, std::uint16_t portIndex,
                                  std::uint16_t discoveredIndex, void* area,
                                  std::uint32_t room) {
  namespace rq = drv::discovered_request;
  std::uint8_t request[rq::kSize] = {};
  drv::PutU16(request + rq::kPortIndex, portIndex);
  drv::PutU16(request + rq::kDiscoveredIndex, discoveredIndex);
  return Send(slot, drv::DrvQuery, drv::QueryDiscoveredPort, request,
              sizeof request, area, room);
}

std::uint32_t QueryChip(AdapterSlot& slot, void* area, std::uint32_t room) {
  return Ask(slot, drv::DrvQuery, drv::QueryChip, area, room);
}

NodeAndChip QueryNodeAndChip(AdapterSlot& slot,
                             std::uint8_t (&node)[drv::node::kSize],
                             std::uint8_t (&chip)[drv::chip::kSize]) {
  const std::uint32_t status = QueryAdapterNode(slot, node, sizeof node);
  if (status != HBA_STATUS_OK) return {status, false};
  const std::uint32_t chipStatus = QueryChip(slot, chip, sizeof chip);
  return {chipStatus, chipStatus != HBA_STATUS_OK};
}

std::uint32_t QueryNodeAndPort(AdapterSlot& slot,
                               std::uint8_t (&node)[drv::node::kSize],
                               std::uint8_t (&port)[drv::port::kSize]) {
  const std::uint32_t status = QueryAdapterNode(slot, node, sizeof node);
  if (status != HBA_STATUS_OK) return status;
  return QueryAdapterPort(slot, port, sizeof port);
}

std::uint32_t GetHwInfo(AdapterSlot& slot, void* area, std::uint32_t room) {
  return Ask(slot, drv::DrvGetHwInfo, drv::HwInfoRecord, area, room);
}

std::uint32_t GetPortStatistics(AdapterSlot& slot, void* area,
                                std::uint32_t room) {
  return Ask(slot, drv::DrvGetData, drv::DataPortStatistics, area, room);
}

std::uint32_t ResetPortStatistics(AdapterSlot& slot) {
  return Ask(slot, drv::DrvSetData, drv::DataPortStatistics, nullptr, 0);
}

std::uint32_t GetFc4Statistics(AdapterSlot& slot, void* area,
                               std::uint32_t room) {
  return Ask(slot, drv::DrvGetData, drv::DataFc4Statistics, area, room);
}

std::uint32_t GetTargetList(AdapterSlot& slot, void* area, std::uint32_t room,
                            std::uint32_t* answerBytes) {
  std::uint8_t request[drv::targets::kRequestSize];
  drv::PutU32(request, drv::targets::kRequestValue);
  return SRBWithHeaderDeviceIoControlIntoArea(
      slot, drv::DrvGetData, drv::DataTargetList, request, sizeof request, area,
      room, answerBytes, nullptr);
}

std::uint32_t GetRnidMgmtInfo(AdapterSlot& slot, void* area,
                              std::uint32_t room) {
  return Ask(slot, drv::DrvGetData, drv::DataRnidMgmtInfo, area, room);
}

std::uint32_t SetRnidMgmtInfo(AdapterSlot& slot, std::uint16_t ipVersion,
                              std::uint16_t udpPort,
                              const std::uint8_t* ipAddress) {
  namespace w = drv::rnid_mgmt_write;
  std::uint8_t record[w::kSize] = {};
  drv::PutBe16(record + w::kIpVersion, ipVersion);
  drv::PutBe16(record + w::kUdpPort, udpPort);
  std::memcpy(record + w::kIpAddress, ipAddress,
              drv::rnid_mgmt::kIpAddressSize);
  return Send(slot, drv::DrvSetData, drv::DataRnidMgmtInfo, record,
              sizeof record, nullptr, 0);
}

std::uint32_t SendRnid(AdapterSlot& slot, const RnidRequest& r, void* area,
                       std::uint32_t room) {
  namespace rq = drv::rnid_request;
  std::uint8_t request[rq::kSize] = {};
  std::memcpy(request + rq::kWwn, r.wwn.wwn, sizeof r.wwn.wwn);
  drv::PutU16(request + rq::kWwnType, r.wwnType);
  request[rq::kFormat] = r.format;
  std::memcpy(request + rq::kAddressWwn, r.addressWwn.wwn,
              sizeof r.addressWwn.wwn);
  drv::PutPortId(request + rq::kAddressPortId, r.addressPortId);
  return Send(slot, drv::DrvSendRnid, drv::kNoSubCode, request, sizeof request,
              area, room);
}

std::uint32_t RegisterAen(AdapterSlot& slot, std::uint32_t mask) {
  namespace reg = drv::register_aen;
  std::uint8_t request[reg::kSize] = {};
  drv::PutU32(request + reg::kMask, mask);
  drv::PutU32(request + reg::kReserved, 0);
  return Send(slot, drv::DrvRegisterAen, drv::kNoSubCode, request,
              sizeof request, nullptr, 0);
}

std::uint32_t GetAen(AdapterSlot& slot, void* area, std::uint32_t room,
                     std::uint32_t* answerBytes) {
  return SRBWithHeaderDeviceIoControl(slot, drv::DrvGetAen, drv::kNoSubCode,
                                      nullptr, 0, area, room, answerBytes,
                                      nullptr);
}

std::uint32_t ScsiPassThrough(AdapterSlot& slot, std::uint8_t* record,
                              std::uint32_t size, std::uint8_t* scsiStatus) {
  return Send(slot, drv::DrvScsiPassThrough, drv::kNoSubCode, record, size,
              record, size, scsiStatus);
}

std::uint32_t CtPassThrough(AdapterSlot& slot, const void* request,
                            std::uint32_t requestSize, void* area,
                            std::uint32_t room) {
  return Send(slot, drv::DrvCtPassThrough, drv::kNoSubCode, request,
              requestSize, area, room);
}

std::uint32_t ElsPassThrough(AdapterSlot& slot, const std::uint8_t* request,
                             std::uint32_t requestLength, void* area,
                             std::uint32_t room) {
  return Send(slot, drv::DrvElsPassThrough, drv::kNoSubCode, request,
              requestLength, area, room);
}

}  // namespace svf::cmd
