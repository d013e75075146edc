#include "cmd_luns.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "command_support.h"
#include "progress.h"
#include "scsi_text.h"
#include "text.h"

namespace hbainfo {

namespace {

// The room of the first walk, in units; when the walk finds more, it runs
// again with room for what it found and a little more (the fabric may grow
// between two walks), a few times at most.
constexpr std::uint32_t kFirstRoom = 64;
constexpr std::uint32_t kRoomSlack = 16;
constexpr int kMaxWalks = 4;
// More units than this are not asked for (a bound on a faulty count).
constexpr std::uint32_t kMaxUnits = 1u << 20;

// A standard INQUIRY's data and room for its sense data.
constexpr HBA_UINT32 kInquirySize = kStandardInquirySize;
constexpr HBA_UINT32 kSenseSize = 96;

// The device types that READ CAPACITY (10) applies to: direct access,
// write-once, CD/DVD, optical memory and simplified direct access.
constexpr unsigned kBlockDeviceTypes[] = {0x00, 0x04, 0x05, 0x07, 0x0E};
// The qualifier of a unit that is connected.
constexpr unsigned kConnected = 0;

// A designation descriptor in the LUID: a 4-byte header, its length in
// byte 3.
constexpr std::size_t kDescriptorHeader = 4;
constexpr std::size_t kDescriptorLength = 3;

// The unit's device type, qualifier and identification from a standard
// INQUIRY; null members when it does not answer.
void AddInquiry(const HBA_ENTRYPOINTSV2& t, HBA_HANDLE handle,
                const HBA_WWN& ownPort, const HBA_FCPSCSIENTRYV2& e,
                Json& unit) {
  std::uint8_t data[kInquirySize] = {};
  std::uint8_t sense[kSenseSize] = {};
  HBA_UINT32 size = kInquirySize;
  HBA_UINT32 senseSize = kSenseSize;
  HBA_UINT8 scsiStatus = 0;
  const HBA_STATUS status =
      t.ScsiInquiryV2Handler == nullptr
          ? HBA_STATUS_ERROR_NOT_SUPPORTED
          : t.ScsiInquiryV2Handler(handle, ownPort, e.FcpId.PortWWN,
                                   e.FcpId.FcpLun, 0, 0, data, &size,
                                   &scsiStatus, sense, &senseSize);
  if (status != HBA_STATUS_OK) {
    unit["device_type"] = nullptr;
    unit["device_type_name"] = nullptr;
    unit["qualifier"] = nullptr;
    unit["inquiry_status"] = status;
    return;
  }
  const StandardInquiry q = DecodeStandardInquiry(data);
  unit["device_type"] = q.type;
  unit["device_type_name"] = DeviceTypeName(q.type);
  unit["qualifier"] = q.qualifier;
  unit["vendor"] = q.vendor;
  unit["product"] = q.product;
  unit["revision"] = q.revision;
}

// The capacity of a connected unit with blocks, from READ CAPACITY (10);
// null members for the other units and for one that does not answer.
void AddCapacity(const HBA_ENTRYPOINTSV2& t, HBA_HANDLE handle,
                 const HBA_WWN& ownPort, const HBA_FCPSCSIENTRYV2& e,
                 Json& unit) {
  unit["blocks"] = nullptr;
  unit["block_size"] = nullptr;
  unit["capacity_bytes"] = nullptr;
  unit["capacity"] = nullptr;
  const Json& type = unit["device_type"];
  if (!type.is_number() || unit["qualifier"] != kConnected ||
      std::find(std::begin(kBlockDeviceTypes), std::end(kBlockDeviceTypes),
                type.get<unsigned>()) == std::end(kBlockDeviceTypes)) {
    return;
  }
  std::uint8_t data[kReadCapacity10Size] = {};
  std::uint8_t sense[kSenseSize] = {};
  HBA_UINT32 size = sizeof data;
  HBA_UINT32 senseSize = kSenseSize;
  HBA_UINT8 scsiStatus = 0;
  const HBA_STATUS status =
      t.ScsiReadCapacityV2Handler == nullptr
          ? HBA_STATUS_ERROR_NOT_SUPPORTED
          : t.ScsiReadCapacityV2Handler(handle, ownPort, e.FcpId.PortWWN,
                                        e.FcpId.FcpLun, data, &size,
                                        &scsiStatus, sense, &senseSize);
  if (status != HBA_STATUS_OK) {
    unit["read_capacity_status"] = status;
    return;
  }
  const Capacity c = DecodeReadCapacity10(data);
  unit["blocks"] = c.blocks;
  unit["block_size"] = c.blockSize;
  unit["capacity_bytes"] = c.bytes;
  unit["capacity"] = CapacityShown(c);
  unit["exceeds_read_capacity_10"] = c.atLeast;
}

// The capacity cell: "20.0 GiB"; "at least 2 TiB" for a unit larger than
// READ CAPACITY (10) can say (the JSON's text says why).
std::string CapacityCell(const Json& unit) {
  if (!unit.contains("capacity_bytes") || !unit["capacity_bytes"].is_number())
    return "-";
  if (unit.value("exceeds_read_capacity_10", false)) {
    const std::string text = unit["capacity"];
    return text.substr(0, text.find(" ("));
  }
  return CapacityText(unit["capacity_bytes"].get<std::uint64_t>());
}

std::string TypeCell(const Json& unit) {
  if (!unit.contains("device_type_name") ||
      !unit["device_type_name"].is_string())
    return "-";
  std::string text = unit["device_type_name"];
  const std::string q = QualifierText(unit["qualifier"].get<unsigned>());
  return q.empty() ? text : text + " (" + q + ")";
}

}  // namespace

Json MappingEntryJson(const HBA_FCPSCSIENTRYV2& e) {
  Json j;
  j["os_device_name"] = FieldText(e.ScsiId.OSDeviceName);
  j["scsi_bus"] = e.ScsiId.ScsiBusNumber;
  j["scsi_target"] = e.ScsiId.ScsiTargetNumber;
  j["scsi_os_lun"] = e.ScsiId.ScsiOSLun;
  j["fc_id"] = e.FcpId.FcId;
  j["node_wwn"] = WwnText(e.FcpId.NodeWWN.wwn);
  j["port_wwn"] = WwnText(e.FcpId.PortWWN.wwn);
  FcpLun lun;
  std::memcpy(lun.data(), &e.FcpId.FcpLun, lun.size());
  j["fcp_lun"] = FcpLunText(lun);
  const auto* luid = reinterpret_cast<const std::uint8_t*>(e.LUID.buffer);
  const std::size_t room = sizeof e.LUID.buffer;
  if (std::all_of(luid, luid + room, [](std::uint8_t b) { return b == 0; })) {
    j["luid"] = nullptr;
  } else {
    const std::size_t n =
        std::min(room, kDescriptorHeader + luid[kDescriptorLength]);
    j["luid"] = HexBytes(luid, n);
  }
  return j;
}

void GatherLuns(const AdapterContext& adapter, std::ostream& progressStream,
                Json& entry) {
  const HBA_ENTRYPOINTSV2& t = adapter.table;
  const Request& r = adapter.request;
  const HBA_HANDLE handle = adapter.handle;
  const std::string& subject = adapter.subject;
  // The summary shows the table when the library has the mapping; the
  // luns command needs it.
  const bool optional = r.command == Command::kSummary;
  const char* call = "HBA_GetFcpTargetMappingV2";
  if (optional && t.GetFcpTargetMappingV2Handler == nullptr) return;
  auto map = Need(t.GetFcpTargetMappingV2Handler, call);
  const HBA_PORTATTRIBUTES own = FirstOwnPort(adapter);
  const HBA_WWN ownPort = own.PortWWN;

  // The one long call: what is known of its size is the number of ports
  // port 0 has discovered, each of which the walk asks as a target.
  Progress progress(r.progress ? &progressStream : nullptr,
                    "mapping the LUNs of " + subject);
  progress.Detail(", " + std::to_string(own.NumberofDiscoveredPorts) +
                  " discovered ports as targets");
  std::vector<unsigned char> bytes;
  std::uint32_t room = kFirstRoom;
  std::uint32_t found = 0;
  HBA_STATUS status = HBA_STATUS_OK;
  for (int walk = 1;; ++walk) {
    bytes.assign(offsetof(HBA_FCPTARGETMAPPINGV2, entry) +
                     sizeof(HBA_FCPSCSIENTRYV2) * room,
                 0);
    auto* m = reinterpret_cast<HBA_FCPTARGETMAPPINGV2*>(bytes.data());
    m->NumberOfEntries = room;
    status = map(handle, ownPort, m);
    found = m->NumberOfEntries;
    if (status != HBA_STATUS_ERROR_MORE_DATA || walk == kMaxWalks ||
        found <= room || found > kMaxUnits) {
      break;
    }
    room = found + kRoomSlack;
  }
  if (optional && status == HBA_STATUS_ERROR_NOT_SUPPORTED) return;
  Check(status, call, subject);

  const std::uint32_t n = std::min(found, room);
  const auto* entries = reinterpret_cast<const HBA_FCPSCSIENTRYV2*>(
      bytes.data() + offsetof(HBA_FCPTARGETMAPPINGV2, entry));
  Json list = Json::array();
  for (std::uint32_t k = 0; k < n; ++k) {
    progress.Count(k, n, "units");
    Json unit = MappingEntryJson(entries[k]);
    if (r.noProbe) {
      // Nothing was asked of the unit: nothing is known of it.
      for (const char* member :
           {"device_type", "device_type_name", "qualifier", "vendor", "product",
            "revision", "blocks", "block_size", "capacity_bytes", "capacity"}) {
        unit[member] = nullptr;
      }
    } else {
      AddInquiry(t, handle, ownPort, entries[k], unit);
      AddCapacity(t, handle, ownPort, entries[k], unit);
    }
    list.push_back(unit);
  }
  entry["luns"] = list;
}

void PrintLuns(const Json& luns, std::ostream& out) {
  out << "  LUNs\n";
  if (luns.empty()) {
    out << "    none\n";
    return;
  }
  Table table({"OS device name", "B/T/L", "FC ID", "Port WWN", "FCP LUN",
               "Type", "Vendor", "Product", "Capacity"});
  for (const Json& u : luns) {
    table.Add({Shown(u["os_device_name"]),
               Shown(u["scsi_bus"]) + "/" + Shown(u["scsi_target"]) + "/" +
                   Shown(u["scsi_os_lun"]),
               FcIdText(u["fc_id"]), Shown(u["port_wwn"]), Shown(u["fcp_lun"]),
               TypeCell(u), Shown(u.value("vendor", Json())),
               Shown(u.value("product", Json())), CapacityCell(u)});
  }
  table.Print(out, 4);
}

}  // namespace hbainfo
