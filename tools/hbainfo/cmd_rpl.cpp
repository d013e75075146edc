// rpl ADAPTER [--agent WWN | --domain N] [--index N]: the port list of a
// switch (HBA_SendRPL), asked of the agent WWN, or of the domain
// controller of a domain (default: the own port's domain), from a
// starting index.
#include <algorithm>
#include <ostream>
#include <vector>

#include "command_support.h"
#include "fabric_text.h"

namespace hbainfo {

namespace {

// The RPL accept (FC-LS): LS_ACC word, the list length, the index of the
// first block, then 16-byte port blocks.
constexpr std::size_t kMaxBlocks = 255;
constexpr std::size_t kListLength = 4;  // be32
constexpr std::size_t kFirstIndex = 8;  // be32
constexpr std::size_t kBlocks = 12;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kPhysicalPort = 0;  // be32
constexpr std::size_t kPortId = 5;        // 3 bytes
constexpr std::size_t kPortWwn = 8;
constexpr HBA_UINT32 kRoom = kBlocks + kBlockSize * kMaxBlocks;
constexpr std::size_t kRejectSize = 8;

}  // namespace

void GatherRpl(const AdapterContext& adapter, Json& entry) {
  const Request& r = adapter.request;
  const HBA_PORTATTRIBUTES ownPort = FirstOwnPort(adapter);
  const HBA_WWN agent = r.agentWwn.empty() ? HBA_WWN{} : WwnOf(r.agentWwn);
  // Without an agent: the domain given, else the own port's.
  const std::uint32_t domain = r.domain.value_or(ownPort.PortFcId >> 16);

  // A zeroed buffer: a first byte of 0x79 would ask for a link incident
  // report instead.
  std::vector<std::uint8_t> answer(kRoom, 0);
  HBA_UINT32 size = kRoom;
  const char* call = "HBA_SendRPL";
  const std::string subject =
      adapter.subject + ", " +
      (r.agentWwn.empty() ? "domain " + std::to_string(domain)
                          : WwnText(agent.wwn));
  const HBA_STATUS status = Need(adapter.table.SendRPLHandler, call)(
      adapter.handle, ownPort.PortWWN, agent, domain, r.startIndex,
      answer.data(), &size);
  Json rpl;
  rpl["agent_wwn"] =
      r.agentWwn.empty() ? Json(nullptr) : Json(WwnText(agent.wwn));
  rpl["domain"] = r.agentWwn.empty() ? Json(domain) : Json(nullptr);
  rpl["start_index"] = r.startIndex;
  if (status == HBA_STATUS_ERROR_ELS_REJECT && size >= kRejectSize) {
    rpl["reject"] = LsRjtJson(answer.data());
    entry["rpl"] = rpl;
    throw ElsRejectFailure(call, subject, rpl["reject"]);
  }
  Check(status, call, subject);
  rpl["ports"] = Json::array();
  const std::size_t valid = std::min<std::size_t>(size, kRoom);
  if (ElsAnswerWord(answer.data(), valid) != ElsWord::kAccept ||
      valid < kBlocks) {
    rpl["list_length"] = nullptr;
    entry["rpl"] = rpl;
    return;
  }
  const std::uint32_t length = Be32(answer.data() + kListLength);
  const std::uint32_t first = Be32(answer.data() + kFirstIndex);
  rpl["list_length"] = length;
  rpl["first_index"] = first;
  // The blocks from the first index to the end of the list, as many as
  // came back.
  const std::size_t listed = length > first ? length - first : 0;
  const std::size_t blocks = std::min(listed, (valid - kBlocks) / kBlockSize);
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint8_t* b = answer.data() + kBlocks + kBlockSize * i;
    std::uint8_t wwn[8];
    std::copy(b + kPortWwn, b + kPortWwn + 8, wwn);
    Json port;
    port["index"] = first + i;
    port["physical_port"] = Be32(b + kPhysicalPort);
    port["port_fc_id"] = Be24(b + kPortId);
    port["port_wwn"] = WwnText(wwn);
    rpl["ports"].push_back(port);
  }
  entry["rpl"] = rpl;
}

void PrintRpl(const Json& entry, std::ostream& out) {
  if (!entry.contains("rpl")) return;
  const Json& a = entry["rpl"];
  out << "  Port list of "
      << (a["agent_wwn"].is_null() ? "domain " + Shown(a["domain"])
                                   : Shown(a["agent_wwn"]))
      << '\n';
  if (PrintUnanswered(a, "list_length", out)) return;
  out << "    " << Shown(a["list_length"]) << " ports, from index "
      << Shown(a["first_index"]) << '\n';
  if (a["ports"].empty()) return;
  Table t({"#", "Physical port", "Port ID", "Port WWN"});
  for (const Json& p : a["ports"]) {
    t.Add({Shown(p["index"]), Shown(p["physical_port"]),
           FcIdText(p["port_fc_id"]), Shown(p["port_wwn"])});
  }
  t.Print(out, 4);
}

}  // namespace hbainfo
