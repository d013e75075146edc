// fabric [ADAPTER]: the name server's list of FCP ports as each own port
// sees it, through the CT pass-through (HBA_SendCTPassThruV2): one GID_FT
// for FC-4 type 8, then a GPN_ID and a GNN_ID for every port identifier it
// lists. The summary shows the same for each port.
#include <cstring>
#include <ostream>
#include <vector>

#include "command_support.h"
#include "fabric_text.h"

namespace hbainfo {

namespace {

using Bytes = std::vector<std::uint8_t>;

namespace ns = name_server;
constexpr std::size_t kCommand = ns::kCommand;
constexpr std::size_t kReason = ns::kReason;
constexpr std::size_t kExplanation = ns::kExplanation;
constexpr std::uint16_t kAccept = ns::kAccept;
constexpr std::uint16_t kReject = ns::kReject;
constexpr std::uint16_t kGpnId = ns::kGpnId;
constexpr std::uint16_t kGnnId = ns::kGnnId;
constexpr std::size_t kPreambleSize = ns::kPreambleSize;
constexpr std::size_t kNameSize = ns::kNameSize;
constexpr std::size_t kListRoom = ns::kListRoom;
constexpr std::size_t kNameRoom = ns::kNameRoom;

// One CT request and its answer; a Failure when the library call fails.
struct CtAnswer {
  // Stays at the full `room` bytes whatever the answer's length; bytes the library does not write
  // remain zero.
  Bytes data;
  bool accepted = false;
  Json reject;  // when neither accepted: the reject's reason, or null
};

// Ends in one of three ways: an accept sets `accepted`, a reject returns normally with its reason
// so that the caller can go on with the next request, and any other response code throws a
// Failure. `room` must reach past kExplanation, because the header fields are read without
// comparing them to the size the call gives back.
CtAnswer Send(const AdapterContext& adapter, const HBA_WWN& ownPort,
              Bytes request, std::size_t room, const std::string& subject) {
  const char* call = "HBA_SendCTPassThruV2";
  CtAnswer a;
  a.data.assign(room, 0);
  HBA_UINT32 size = static_cast<HBA_UINT32>(room);
  Check(Need(adapter.table.SendCTPassThruV2Handler, call)(
            adapter.handle, ownPort, request.data(),
            static_cast<HBA_UINT32>(request.size()), a.data.data(), &size),
        call, subject);
  const std::uint32_t code = Be16(a.data.data() + kCommand);
  a.accepted = code == kAccept;
  if (code == kReject) {
    a.reject = RejectJson(a.data[kReason], CtRejectReasonName(a.data[kReason]),
                          a.data[kExplanation],
                          NameServerExplanationName(a.data[kExplanation]));
  } else if (!a.accepted) {
    throw Failure{kExitCallFailed,
                  std::string(call) + "(" + subject +
                      ") answered neither accept nor reject (response code " +
                      Hex(code, 4) + ")",
                  call, std::nullopt};
  }
  return a;
}

// The name GPN_ID or GNN_ID gives for a port identifier, or null with the
// reject in `reject`.
Json NameOf(const AdapterContext& adapter, const HBA_WWN& ownPort,
            std::uint16_t command, std::uint32_t id, const std::string& subject,
            Json* reject) {
  const CtAnswer a =
      Send(adapter, ownPort, NameByIdRequest(command, id), kNameRoom,
           subject + ", " + (command == kGpnId ? "GPN_ID" : "GNN_ID") + " " +
               FcIdText(id));
  // `*reject` is written on this path alone, so a caller's null Json stays null after an accept.
  // AddFabric relies on that to decide whether to add a reject member.
  if (!a.accepted) {
    *reject = a.reject;
    return nullptr;
  }
  // The name follows the preamble directly, so kNameRoom has to be at least kPreambleSize +
  // kNameSize for this copy to stay inside the buffer.
  std::uint8_t name[kNameSize];
  std::memcpy(name, a.data.data() + kPreambleSize, kNameSize);
  return WwnText(name);
}

// The port types that log in to a fabric's name server.
bool OnFabric(HBA_PORTTYPE type) {
  // Every other type, such as a private loop or point-to-point port, makes AddFabric store null
  // without sending a request.
  return type == HBA_PORTTYPE_NPORT || type == HBA_PORTTYPE_NLPORT;
}

}  // namespace

// Sends one request for the list and two more per listed port: 3 identifiers cost 1 + 2 * 3 = 7
// calls. "fabric" is stored as the last step, so a Failure thrown on the way leaves `json` without
// it.
void AddFabric(const AdapterContext& adapter, const OwnPort& port, Json& json) {
  if (!OnFabric(port.attributes.PortType)) {
    json["fabric"] = nullptr;
    return;
  }
  const std::string subject =
      adapter.subject + ", port " + std::to_string(port.index);
  const HBA_WWN& own = port.attributes.PortWWN;
  const CtAnswer a =
      Send(adapter, own, GidFtRequest(), kListRoom, subject + ", GID_FT");
  Json fabric;
  fabric["ports"] = Json::array();
  // "ports" is empty both when the list was rejected and when it holds nothing; only this member
  // tells the two apart.
  fabric["reject"] = a.accepted ? Json(nullptr) : a.reject;
  if (a.accepted) {
    // The whole kListRoom buffer is passed, not the length the library reported, so the end of the
    // list has to be found from the data.
    for (std::uint32_t id : GidFtListedIds(a.data.data(), a.data.size())) {
      Json entry;
      entry["port_fc_id"] = id;
      // Declared inside the loop so that a reject for one port cannot carry over to the next.
      Json portReject, nodeReject;
      entry["port_wwn"] =
          NameOf(adapter, own, kGpnId, id, subject, &portReject);
      entry["node_wwn"] =
          NameOf(adapter, own, kGnnId, id, subject, &nodeReject);
      if (!portReject.is_null()) entry["port_wwn_reject"] = portReject;
      if (!nodeReject.is_null()) entry["node_wwn_reject"] = nodeReject;
      fabric["ports"].push_back(entry);
    }
  }
  json["fabric"] = fabric;
}

// Needs "fabric" to be present in `port`, null or filled, as AddFabric leaves it.
void PrintFabric(const Json& port, std::ostream& out) {
  const Json& fabric = port["fabric"];
  if (fabric.is_null()) {
    out << "    not attached to a fabric";
    if (port.contains("port_type_name")) {
      out << " (" << Shown(port["port_type_name"]) << ")";
    }
    out << '\n';
    return;
  }
  // Has to come before the test for an empty list: a rejected GID_FT has no ports either and would
  // be shown as "none".
  if (!fabric["reject"].is_null()) {
    out << "    the name server rejected GID_FT: "
        << RejectText(fabric["reject"]) << '\n';
    return;
  }
  if (fabric["ports"].empty()) {
    out << "    none\n";
    return;
  }
  Table t({"Port ID", "Port WWN", "Node WWN"});
  for (const Json& e : fabric["ports"]) {
    t.Add({FcIdText(e["port_fc_id"]), Shown(e["port_wwn"]),
           Shown(e["node_wwn"])});
  }
  t.Print(out, 4);
  // A second pass, so that the reasons follow the finished table instead of breaking its columns.
  // A port with both names rejected gets two lines here, while its table row shows the names as
  // null.
  for (const Json& e : fabric["ports"]) {
    for (const char* key : {"port_wwn_reject", "node_wwn_reject"}) {
      if (e.contains(key)) {
        out << "    " << FcIdText(e["port_fc_id"]) << ": "
            << (std::strcmp(key, "port_wwn_reject") == 0 ? "GPN_ID" : "GNN_ID")
            << " rejected: " << RejectText(e[key]) << '\n';
      }
    }
  }
}

void GatherFabric(const AdapterContext& adapter, Json& entry) {
  entry["ports"] = OwnPortsJson(adapter, [&](const OwnPort& p, Json& port) {
    port["port_type_name"] = PortTypeName(p.attributes.PortType);
    AddFabric(adapter, p, port);
  });
}

void PrintFabricCommand(const Json& entry, std::ostream& out) {
  if (!entry.contains("ports")) return;
  for (const Json& p : entry["ports"]) {
    out << "  Port " << Shown(p["index"]) << ": " << Shown(p["port_wwn"]);
    const Json& fabric = p["fabric"];
    // The null test goes first because a null fabric has no "reject" to look up. The count takes
    // in ports whose names were rejected, since they are still listed.
    if (!fabric.is_null() && fabric["reject"].is_null()) {
      out << ", name server: " << fabric["ports"].size() << " ports";
    }
    out << '\n';
    PrintFabric(p, out);
  }
}

}  // namespace hbainfo
