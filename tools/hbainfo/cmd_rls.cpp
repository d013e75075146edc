// rls ADAPTER WWN --id PORTID: the link error status block of a remote
// port (HBA_SendRLS), or the reason of its LS_RJT.
#include <optional>
#include <ostream>
#include <vector>

#include "command_support.h"
#include "fabric_text.h"

namespace hbainfo {

namespace {

// LS_ACC word, then the link error status block; an LS_RJT has 8 bytes.
constexpr HBA_UINT32 kRoom = 64;
constexpr std::size_t kAcceptSize = 28;
constexpr std::size_t kLesb = 4;
constexpr std::size_t kRejectSize = 8;

}  // namespace

void AddLinkErrorStatus(const Json& lesb, Table& t) {
  t.Add({"Link failures", Shown(lesb["link_failure_count"])});
  t.Add({"Losses of sync", Shown(lesb["loss_of_sync_count"])});
  t.Add({"Losses of signal", Shown(lesb["loss_of_signal_count"])});
  t.Add({"Primitive sequence errors",
         Shown(lesb["primitive_seq_protocol_err_count"])});
  t.Add({"Invalid transmission words", Shown(lesb["invalid_tx_word_count"])});
  t.Add({"Invalid CRCs", Shown(lesb["invalid_crc_count"])});
}

// A link service's LS_RJT as the report shows it and the failure that ends
// the command.
Failure ElsRejectFailure(const char* call, const std::string& subject,
                         const Json& reject) {
  Failure f = CallFailure(HBA_STATUS_ERROR_ELS_REJECT, call, subject);
  f.message += ": LS_RJT " + RejectText(reject);
  return f;
}

void GatherRls(const AdapterContext& adapter, Json& entry) {
  const Request& r = adapter.request;
  const HBA_WWN dest = WwnOf(r.remoteWwn);
  const HBA_WWN ownPort = FirstOwnPort(adapter).PortWWN;
  // The port must be one the adapter lists; its FC ID is the default
  // destination identifier, and one given otherwise is said.
  const std::optional<HBA_PORTATTRIBUTES> found =
      FindDiscoveredPort(adapter, dest);
  if (!found && !r.remotePortId) {
    throw Failure{kExitUsage,
                  "rls needs --id here: the library cannot look the port "
                  "identifier of " +
                      WwnText(dest.wwn) + " up",
                  "", std::nullopt};
  }
  const std::uint32_t id = r.remotePortId.value_or(found ? found->PortFcId : 0);
  if (found && r.remotePortId && *r.remotePortId != found->PortFcId &&
      adapter.err != nullptr) {
    PrintMessage("warning: the port " + WwnText(dest.wwn) + " discovered by " +
                     adapter.subject + " has the FC ID " +
                     FcIdText(found->PortFcId) + ", not " + FcIdText(id) +
                     " (--id); RLS goes to " + FcIdText(id) + " as asked",
                 *adapter.err);
  }

  // The destination's port identifier goes in the buffer's first three
  // bytes.
  std::vector<std::uint8_t> answer(kRoom, 0);
  PutBe24(answer.data(), id);
  HBA_UINT32 size = kRoom;
  const char* call = "HBA_SendRLS";
  const std::string subject = adapter.subject + ", " + WwnText(dest.wwn);
  const HBA_STATUS status = Need(adapter.table.SendRLSHandler, call)(
      adapter.handle, ownPort, dest, answer.data(), &size);
  Json rls;
  rls["destination_wwn"] = WwnText(dest.wwn);
  rls["destination_id"] = id;
  rls["discovered_fc_id"] = found ? Json(found->PortFcId) : Json(nullptr);
  if (status == HBA_STATUS_ERROR_ELS_REJECT && size >= kRejectSize) {
    rls["reject"] = LsRjtJson(answer.data());
    entry["rls"] = rls;
    throw ElsRejectFailure(call, subject, rls["reject"]);
  }
  Check(status, call, subject);
  if (ElsAnswerWord(answer.data(), size) == ElsWord::kAccept &&
      size >= kAcceptSize) {
    rls["link_error_status"] = LinkErrorStatusJson(answer.data() + kLesb);
  } else {
    rls["link_error_status"] = nullptr;
  }
  entry["rls"] = rls;
}

void PrintRls(const Json& entry, std::ostream& out) {
  if (!entry.contains("rls")) return;
  const Json& a = entry["rls"];
  out << "  Link error status of " << Shown(a["destination_wwn"]) << " at "
      << FcIdText(a["destination_id"]) << '\n';
  if (PrintUnanswered(a, "link_error_status", out)) return;
  Table t;
  AddLinkErrorStatus(a["link_error_status"], t);
  t.Print(out, 4);
}

bool PrintUnanswered(const Json& answer, const char* member,
                     std::ostream& out) {
  if (answer.contains("reject")) {
    out << "    LS_RJT: " << RejectText(answer["reject"]) << '\n';
    return true;
  }
  if (answer[member].is_null()) {
    out << "    the answer is neither LS_ACC nor LS_RJT\n";
    return true;
  }
  return false;
}

}  // namespace hbainfo
