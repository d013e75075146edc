// rps ADAPTER WWN: the port status of a remote port (HBA_SendRPS), or the
// reason of its LS_RJT.
#include <ostream>
#include <vector>

#include "command_support.h"
#include "fabric_text.h"

namespace hbainfo {

namespace {

// The RPS accept (FC-LS): LS_ACC word, flags, port status, the link error
// status block, the L_Port extension.
constexpr HBA_UINT32 kRoom = 64;
constexpr std::size_t kFlags = 6;       // be16
constexpr std::size_t kPortStatus = 8;  // be32
constexpr std::size_t kLesb = 12;
constexpr std::size_t kRejectSize = 8;

}  // namespace

void GatherRps(const AdapterContext& adapter, Json& entry) {
  const HBA_WWN object = WwnOf(adapter.request.remoteWwn);
  const HBA_WWN ownPort = FirstOwnPort(adapter).PortWWN;
  // Only a port the adapter lists is asked.
  (void)FindDiscoveredPort(adapter, object);
  std::vector<std::uint8_t> answer(kRoom, 0);
  HBA_UINT32 size = kRoom;
  const char* call = "HBA_SendRPS";
  const std::string subject = adapter.subject + ", " + WwnText(object.wwn);
  // The port is named by its WWN alone: no agent, domain or port number.
  const HBA_STATUS status = Need(adapter.table.SendRPSHandler, call)(
      adapter.handle, ownPort, HBA_WWN{}, 0, object, 0, answer.data(), &size);
  Json rps;
  rps["object_wwn"] = WwnText(object.wwn);
  if (status == HBA_STATUS_ERROR_ELS_REJECT && size >= kRejectSize) {
    rps["reject"] = LsRjtJson(answer.data());
    entry["rps"] = rps;
    throw ElsRejectFailure(call, subject, rps["reject"]);
  }
  Check(status, call, subject);
  if (ElsAnswerWord(answer.data(), size) == ElsWord::kAccept && size >= kRoom) {
    rps["flags"] = Be16(answer.data() + kFlags);
    rps["port_status"] = Be32(answer.data() + kPortStatus);
    rps["link_error_status"] = LinkErrorStatusJson(answer.data() + kLesb);
  } else {
    rps["link_error_status"] = nullptr;
  }
  entry["rps"] = rps;
}

void PrintRps(const Json& entry, std::ostream& out) {
  if (!entry.contains("rps")) return;
  const Json& a = entry["rps"];
  out << "  Port status of " << Shown(a["object_wwn"]) << '\n';
  if (PrintUnanswered(a, "link_error_status", out)) return;
  Table t;
  t.Add({"Flags", Hex(a["flags"], 4)});
  t.Add({"Port status", Hex(a["port_status"], 8)});
  AddLinkErrorStatus(a["link_error_status"], t);
  t.Print(out, 4);
}

}  // namespace hbainfo
