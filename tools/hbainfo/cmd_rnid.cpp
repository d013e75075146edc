// rnid [ADAPTER] [--set NAME=VALUE ...]: the adapter's RNID management
// information (HBA_GetRNIDMgmtInfo), changed first with
// HBA_SetRNIDMgmtInfo when asked. rnid ADAPTER --to WWN [--id PORTID]: a
// remote node's identification data (HBA_SendRNIDV2, general topology
// format 0xDF), decoded.
#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <type_traits>
#include <vector>

#include "command_support.h"
#include "fabric_text.h"

namespace hbainfo {

namespace {

constexpr HBA_UINT32 kTopologyFormat = 0xDF;
// The size of the answer buffer, told to the library and used again by SendRnid to limit the size
// it reports back.
constexpr HBA_UINT32 kAnswerRoom = 256;

// The answer as the library hands it over: the LS_ACC word, then the
// RNID accept data (FC-LS), wire order.
constexpr std::size_t kFormat = 4;
constexpr std::size_t kCommonLength = 5;
constexpr std::size_t kSpecificLength = 7;
constexpr std::size_t kPortWwn = 8;
constexpr std::size_t kNodeWwn = 16;
// Also the smallest size that holds both WWNs: the node WWN starts at 16 and takes 8 bytes.
constexpr std::size_t kCommonEnd = 24;
// The general topology discovery data, offsets from kCommonEnd.
constexpr std::size_t kVendorId = 0, kVendorIdSize = 16;
constexpr std::size_t kAssociatedType = 16;
constexpr std::size_t kPhysicalPort = 20;
constexpr std::size_t kAttachedNodes = 24;
constexpr std::size_t kNodeManagement = 28;
constexpr std::size_t kIpVersion = 29;
constexpr std::size_t kUdpPort = 30;
constexpr std::size_t kIpAddress = 32, kIpAddressSize = 16;
// The flags do not follow the IP address directly, which ends at 48. With their two bytes the
// topology data ends at 52, so an answer needs 24 + 52 = 76 bytes to show every field.
constexpr std::size_t kTopologyFlags = 50;

// Slot 18 in the form this target's table holds it: the record by value
// (Windows) or a pointer to it (Linux).
template <typename Arg>
HBA_STATUS CallSet(HBA_STATUS (*set)(HBA_HANDLE, Arg), HBA_HANDLE handle,
                   HBA_MGMTINFO* info) {
  // Arg is deduced from the type of the slot. The branch not chosen is discarded at compile time,
  // which it has to be: passing a pointer where the record is expected, or the reverse, would not
  // compile.
  if constexpr (std::is_pointer_v<Arg>) {
    return set(handle, info);
  } else {
    return set(handle, *info);
  }
}

// PrintManagement reads these members by name, so a renamed key has to change there too. The raw
// unit type and the address bytes stand beside their text forms, so the JSON keeps the exact
// values.
Json ManagementJson(const HBA_MGMTINFO& m) {
  Json j;
  j["wwn"] = WwnText(m.wwn.wwn);
  j["unit_type"] = m.unittype;
  j["unit_type_name"] = RnidUnitTypeName(m.unittype);
  j["port_id"] = m.PortId;
  j["number_of_attached_nodes"] = m.NumberOfAttachedNodes;
  j["ip_version"] = m.IPVersion;
  j["udp_port"] = m.UDPPort;
  j["ip_address"] = IpAddressText(m.IPAddress);
  j["ip_address_hex"] = HexBytes(m.IPAddress, sizeof m.IPAddress);
  j["topology_discovery_flags"] = m.TopologyDiscoveryFlags;
  return j;
}

HBA_MGMTINFO ReadManagement(const AdapterContext& adapter) {
  const char* call = "HBA_GetRNIDMgmtInfo";
  HBA_MGMTINFO m;
  // Zeroed first, so that a field the library does not fill reads as zero and not as whatever was
  // on the stack. GatherRnid may send this record back.
  std::memset(&m, 0, sizeof m);
  Check(Need(adapter.table.GetRNIDMgmtInfoHandler, call)(adapter.handle, &m),
        call, adapter.subject);
  return m;
}

// The fields of the answer that lie inside the size the library reported.
Json AnswerJson(const std::uint8_t* a, std::size_t size) {
  // The caller must pass a size no larger than the buffer, since it is the only bound on the
  // reads. A field cut off by the end is left out whole: with a size of 20 the port WWN (8 to 15)
  // is present and the node WWN (16 to 23) is not. The "size" member is always set, and PrintRnid
  // takes it as the sign that there was an answer.
  Json j;
  j["size"] = size;
  auto within = [size](std::size_t offset, std::size_t n) {
    return offset + n <= size;
  };
  if (within(kFormat, 1)) j["format"] = a[kFormat];
  if (within(kCommonLength, 1)) j["common_length"] = a[kCommonLength];
  if (within(kSpecificLength, 1)) j["specific_length"] = a[kSpecificLength];
  std::uint8_t wwn[8];
  if (within(kPortWwn, 8)) {
    std::memcpy(wwn, a + kPortWwn, 8);
    j["port_wwn"] = WwnText(wwn);
  }
  if (within(kNodeWwn, 8)) {
    std::memcpy(wwn, a + kNodeWwn, 8);
    j["node_wwn"] = WwnText(wwn);
  }
  // The size test comes first: it guards the read of the format byte and keeps the subtraction
  // below from wrapping around. An answer in another format keeps just the common fields.
  if (size <= kCommonEnd || a[kFormat] != kTopologyFormat) return j;
  const std::uint8_t* t = a + kCommonEnd;
  // From here on offsets and bounds count from the end of the common part. A size of 74 leaves 50
  // bytes, enough for the IP address, which ends at 48, but not for the flags, which end at 52.
  const std::size_t rest = size - kCommonEnd;
  auto has = [rest](std::size_t offset, std::size_t n) {
    return offset + n <= rest;
  };
  Json top;
  if (has(kVendorId, kVendorIdSize)) {
    top["vendor_unique"] =
        FieldText(reinterpret_cast<const char*>(t), kVendorIdSize);
  }
  if (has(kAssociatedType, 4)) {
    top["associated_type"] = Be32(t + kAssociatedType);
    top["associated_type_name"] = RnidUnitTypeName(Be32(t + kAssociatedType));
  }
  if (has(kPhysicalPort, 4))
    top["physical_port_number"] = Be32(t + kPhysicalPort);
  if (has(kAttachedNodes, 4)) {
    top["number_of_attached_nodes"] = Be32(t + kAttachedNodes);
  }
  if (has(kNodeManagement, 1)) top["node_management"] = t[kNodeManagement];
  if (has(kIpVersion, 1)) top["ip_version"] = t[kIpVersion];
  if (has(kUdpPort, 2)) top["udp_port"] = Be16(t + kUdpPort);
  if (has(kIpAddress, kIpAddressSize)) {
    top["ip_address"] = IpAddressText(t + kIpAddress);
  }
  if (has(kTopologyFlags, 2)) {
    top["topology_discovery_flags"] = Be16(t + kTopologyFlags);
  }
  j["topology"] = top;
  return j;
}

bool SameWwn(const HBA_WWN& a, const HBA_WWN& b) {
  return std::memcmp(a.wwn, b.wwn, sizeof a.wwn) == 0;
}

// Without a port identifier the library sends RNID only to a node or port
// it knows: the adapter's own, or one it lists behind it. Any other WWN
// is the missing remote port every remote-port command reports.
void RequireKnownDestination(const AdapterContext& adapter,
                             const HBA_WWN& dest) {
  // Only whether the lookup throws matters here. Its result is dropped, so an empty one lets the
  // request go ahead as well.
  try {
    (void)FindDiscoveredPort(adapter, dest);
    return;
  } catch (const Failure& f) {
    // Just the "not found" failure leads to the wider search below; any other one passes through
    // unchanged.
    if (f.exitCode != kExitNoAdapter) throw;
    const HBA_ENTRYPOINTSV2& t = adapter.table;
    for (const OwnPort& own : ReadOwnPorts(adapter)) {
      const HBA_PORTATTRIBUTES& p = own.attributes;
      // The destination may also be the adapter itself, named by either of its WWNs.
      if (SameWwn(p.PortWWN, dest) || SameWwn(p.NodeWWN, dest)) return;
      if (t.GetDiscoveredPortAttributesHandler == nullptr) continue;
      // The cap bounds the number of library calls whatever count the port reports: with 10000
      // ports, indexes 0 to 4095 are asked. A port whose attributes cannot be read is passed over,
      // and the comparison is by node WWN.
      for (std::uint32_t i = 0;
           i < std::min<std::uint32_t>(p.NumberofDiscoveredPorts, 4096); ++i) {
        HBA_PORTATTRIBUTES d;
        std::memset(&d, 0, sizeof d);
        if (t.GetDiscoveredPortAttributesHandler(adapter.handle, own.index, i,
                                                 &d) == HBA_STATUS_OK &&
            SameWwn(d.NodeWWN, dest)) {
          return;
        }
      }
    }
    // Rethrows the failure of the first lookup, so the user sees the usual message for a missing
    // port. This works only inside the handler.
    throw;
  }
}

void SendRnid(const AdapterContext& adapter, Json& entry) {
  const Request& r = adapter.request;
  const HBA_WWN dest = WwnOf(r.remoteWwn);
  // 0 stands for "no identifier given", so an explicit 0 is treated the same way, here and in
  // PrintRnid.
  const std::uint32_t id = r.remotePortId.value_or(0);
  const HBA_WWN ownPort = FirstOwnPort(adapter).PortWWN;
  // With a port identifier the library may address a port it does not
  // list; without one, the destination must be known.
  if (id == 0) RequireKnownDestination(adapter, dest);

  const char* call = "HBA_SendRNIDV2";
  std::vector<std::uint8_t> answer(kAnswerRoom, 0);
  // Goes in as the room in the buffer and comes back as the length of the answer.
  HBA_UINT32 size = kAnswerRoom;
  const HBA_STATUS status = Need(adapter.table.SendRNIDV2Handler, call)(
      adapter.handle, ownPort, dest, id, kTopologyFormat, answer.data(), &size);
  Json rnid;
  rnid["destination_wwn"] =
      r.remoteWwn.empty() ? Json(nullptr) : Json(WwnText(dest.wwn));
  rnid["destination_id"] = id;
  if (status == HBA_STATUS_OK) {
    // A reported size above the buffer's is cut to it, so 300 is decoded and shown as 256, and
    // AnswerJson never reads past the end.
    rnid.update(
        AnswerJson(answer.data(), size < kAnswerRoom ? size : kAnswerRoom));
  }
  // Stored before the status is checked, so the destination is in the entry even when the call
  // failed. Such an entry has no "size", and PrintRnid skips it.
  entry["rnid"] = rnid;
  Check(status, call, adapter.subject + ", " + WwnText(dest.wwn));
}

void PrintManagement(const Json& m, std::ostream& out) {
  Table t;
  t.Add({"WWN", Shown(m["wwn"])});
  t.Add({"Unit type",
         Shown(m["unit_type_name"]) + " (" + Shown(m["unit_type"]) + ")"});
  t.Add({"Port ID", FcIdText(m["port_id"])});
  t.Add({"Attached nodes", Shown(m["number_of_attached_nodes"])});
  t.Add({"IP version", Shown(m["ip_version"])});
  t.Add({"UDP port", Shown(m["udp_port"])});
  t.Add({"IP address", Shown(m["ip_address"])});
  t.Add({"Topology discovery flags", Hex(m["topology_discovery_flags"], 4)});
  t.Print(out, 4);
}

}  // namespace

std::string ParseRnidChanges(const std::vector<std::string>& items,
                             RnidChanges* changes) {
  // Takes one to five decimal digits, with no sign or space. Five digits reach 99999 at most, so v
  // cannot overflow before the range test, which refuses 70000, for example.
  auto number = [](const std::string& text) -> std::optional<std::uint16_t> {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  };
  bool versionGiven = false;
  bool ipv4 = false;
  // Returns at the first bad item with a message for the user; items before it have already been
  // stored, so *changes is only meaningful when the returned text is empty. A name given twice
  // keeps its last value.
  for (const std::string& item : items) {
    // Splits at the first equals sign, so a further one belongs to the value.
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) return "expected NAME=VALUE: " + item;
    const std::string name = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    if (name == "ip-address") {
      changes->ipAddress = ParseIpAddress(value);
      if (!changes->ipAddress) return "not an IP address: " + value;
      // A colon appears in IPv6 addresses and not in dotted IPv4 ones, which is enough to tell
      // them apart once the address has parsed.
      ipv4 = value.find(':') == std::string::npos;
    } else if (name == "udp-port" || name == "ip-version") {
      const auto v = number(value);
      if (!v) return "not a number from 0 to 65535: " + item;
      if (name == "udp-port") {
        changes->udpPort = v;
      } else {
        changes->ipVersion = v;
        versionGiven = true;
      }
    } else {
      return "unknown field \"" + name +
             "\" (known: ip-address, udp-port, ip-version)";
    }
  }
  // An address given alone brings its version along.
  if (changes->ipAddress && !versionGiven) {
    // Decided after the loop so that the order of the items does not matter: an explicit
    // ip-version wins whether it stands before or after the address.
    changes->ipVersion = static_cast<std::uint16_t>(ipv4 ? 4 : 6);
  }
  return "";
}

void GatherRnid(const AdapterContext& adapter, Json& entry) {
  const Request& r = adapter.request;
  // A remote WWN takes precedence: the local management information is then neither changed nor
  // read.
  if (!r.remoteWwn.empty()) {
    SendRnid(adapter, entry);
    return;
  }
  if (r.rnidSet.any()) {
    // The record goes whole: what is not changed is sent as it was read.
    HBA_MGMTINFO m = ReadManagement(adapter);
    if (r.rnidSet.ipAddress) {
      // The parsed address must hold at least as many bytes as the record's field, since that many
      // are copied.
      std::memcpy(m.IPAddress, r.rnidSet.ipAddress->data(), sizeof m.IPAddress);
    }
    if (r.rnidSet.ipVersion) m.IPVersion = *r.rnidSet.ipVersion;
    if (r.rnidSet.udpPort) m.UDPPort = *r.rnidSet.udpPort;
    const char* call = "HBA_SetRNIDMgmtInfo";
    Check(CallSet(Need(adapter.table.SetRNIDMgmtInfoHandler, call),
                  adapter.handle, &m),
          call, adapter.subject);
    // Reached only after the set call passed its check. PrintRnid looks for the presence of this
    // member, not its value.
    entry["rnid_management_set"] = true;
  }
  // Read again after a change, so the report shows what the library now holds and not what was
  // sent to it.
  entry["rnid_management"] = ManagementJson(ReadManagement(adapter));
}

void PrintRnid(const Json& entry, std::ostream& out) {
  if (entry.contains("rnid_management_set")) {
    out << "  RNID management information set\n";
  }
  if (entry.contains("rnid_management")) {
    out << "  RNID management information\n";
    PrintManagement(entry["rnid_management"], out);
  }
  // Without a "size" no answer was decoded, and there is nothing to print beyond the management
  // part.
  if (!entry.contains("rnid") || !entry["rnid"].contains("size")) return;
  const Json& a = entry["rnid"];
  out << "  RNID of " << Shown(a["destination_wwn"]);
  if (a["destination_id"] != 0) out << " at " << FcIdText(a["destination_id"]);
  out << '\n';
  Table t;
  if (a.contains("format")) t.Add({"Format", Hex(a["format"], 2)});
  if (a.contains("port_wwn")) t.Add({"Port WWN", Shown(a["port_wwn"])});
  if (a.contains("node_wwn")) t.Add({"Node WWN", Shown(a["node_wwn"])});
  if (a.contains("topology")) {
    const Json& top = a["topology"];
    struct Row {
      const char* key;
      const char* label;
    };
    // The rows print in this order, and a field that a short answer lacked gets no row. The flags
    // are handled apart because they are shown in hexadecimal.
    for (const Row& row :
         {Row{"vendor_unique", "Vendor unique"},
          Row{"associated_type_name", "Associated type"},
          Row{"physical_port_number", "Physical port"},
          Row{"number_of_attached_nodes", "Attached nodes"},
          Row{"node_management", "Node management"},
          Row{"ip_version", "IP version"}, Row{"udp_port", "UDP port"},
          Row{"ip_address", "IP address"}}) {
      if (top.contains(row.key)) t.Add({row.label, Shown(top[row.key])});
    }
    if (top.contains("topology_discovery_flags")) {
      t.Add({"Topology discovery flags",
             Hex(top["topology_discovery_flags"], 4)});
    }
  }
  t.Add({"Size", Shown(a["size"])});
  t.Print(out, 4);
}

}  // namespace hbainfo
