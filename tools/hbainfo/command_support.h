// What every hbainfo command is built from: the failure that ends a
// command, the checks of a table slot and of a call's status, the adapter a
// command runs on and its open handle, and the text helpers of the
// reports. commands.cpp implements it; each command's own file
// (cmd_*.cpp) uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "hba_std.h"
#include "text.h"

namespace hbainfo {

// A failure that ends a command: Run reports it on the error stream and,
// in JSON mode, as the document's "error" member.
struct Failure {
  int exitCode;
  std::string message;
  std::string call;                     // the library call, or empty
  std::optional<std::uint32_t> status;  // its status, when it gave one
  // Members the "error" object gets beside these (an object, or null): what
  // a status alone does not say, as the sense data of a CHECK CONDITION.
  Json details = nullptr;
};

// Writes "hbainfo: MESSAGE" as one line of the error stream. Messages carry
// the host's texts (an adapter's name is made from its driver's text), so
// every byte that is not printable ASCII is shown as '?', as the report
// shows them (Printable): nothing the host wrote reaches the terminal as a
// control sequence. Every message of a command goes through here.
void PrintMessage(const std::string& message, std::ostream& err);

// The slot itself, or a Failure saying the library has no such call.
template <typename Slot>
Slot Need(Slot slot, const char* call) {
  if (slot == nullptr) {
    throw Failure{kExitCallFailed,
                  std::string("the library has no ") + call + ": " +
                      StatusText(HBA_STATUS_ERROR_NOT_SUPPORTED),
                  call, HBA_STATUS_ERROR_NOT_SUPPORTED};
  }
  return slot;
}

// Nothing when status is HBA_STATUS_OK; otherwise the Failure
// "CALL(SUBJECT) failed: STATUS".
void Check(HBA_STATUS status, const char* call, const std::string& subject);
// The Failure that Check throws, for a command that reports some statuses
// and fails on the others.
Failure CallFailure(HBA_STATUS status, const char* call,
                    const std::string& subject);

// What a command runs on: an adapter of the library's list, or whatever
// adapter the library opens for a WWN.
struct Target {
  std::optional<std::uint32_t> index;
  std::string name;
  std::optional<HBA_WWN> wwn;
  // --loader: why an adapter of the list cannot be used (the loader lists
  // it, but its library gave it no name); empty for every usable one.
  std::string unusable = {};
  HBA_STATUS nameStatus = HBA_STATUS_OK;  // ... and the status it gave

  std::string Label() const { return wwn ? WwnText(wwn->wwn) : name; }
};

// An open handle, closed when the command is done with it.
class OpenHandle {
 public:
  OpenHandle(const HBA_ENTRYPOINTSV2& table, HBA_HANDLE handle)
      : table_(table), handle_(handle) {}
  ~OpenHandle() {
    if (table_.CloseAdapterHandler != nullptr) {
      table_.CloseAdapterHandler(handle_);
    }
  }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  HBA_HANDLE get() const { return handle_; }

 private:
  const HBA_ENTRYPOINTSV2& table_;
  HBA_HANDLE handle_;
};

// The request's targets: every adapter of the library, or the one that
// request.adapter names (by name, index or WWN); the library's adapter
// names go to *names. A Failure for no adapter host or no such adapter.
// Adapters that are not usable (Target::unusable) are left out, and go to
// *unusable when it is given.
std::vector<Target> ResolveTargets(const HBA_ENTRYPOINTSV2& table,
                                   const Request& request,
                                   const HostCheck& host,
                                   std::vector<std::string>* names,
                                   std::vector<Target>* unusable = nullptr);

// What is wrong with the adapter host at host.endpoint, as a message:
// "no adapter host at ...", "this account ... may not use the adapter host
// ...", "the adapter host does not work: ...", "the adapter host does not
// answer: ..."; with `advice`, what to do too.
std::string HostProblemText(const HostCheck& host, const HostProbe& problem,
                            bool advice);
// The failure as reported: a call that failed because the adapter host
// stopped answering becomes the failure "the host went away" (exit 3).
Failure WithHostCheck(Failure f, const HostCheck& host);
// Reports a failure outside Run's document: its message on `err` and, in
// JSON mode, {"error": ...} on `out`.
void ReportFailure(const Failure& f, bool json, std::ostream& out,
                   std::ostream& err);

// Opens the target by name or by WWN; a Failure when it cannot.
HBA_HANDLE Open(const HBA_ENTRYPOINTSV2& table, const Target& target);

// One adapter that a command works on, opened.
struct AdapterContext {
  const HBA_ENTRYPOINTSV2& table;
  const Request& request;
  HBA_HANDLE handle;
  std::string subject;          // the adapter as messages name it
  std::ostream* err = nullptr;  // warnings (PrintMessage), when given
};

// The failure of a command sent to a remote port that the adapter does not
// list: "no port discovered by ADAPTER has the WWN W (CALL: STATUS)",
// exit code 4, the same for every command that names a remote port.
Failure NoDiscoveredPort(const std::string& adapter, const HBA_WWN& wwn,
                         const char* call, HBA_STATUS status);
// The remote port of that port WWN as the library lists it behind the
// adapter (HBA_GetPortAttributesByWWN); the failure above when it lists
// none. Nothing when the library cannot look a port up (an empty slot, or
// HBA_STATUS_ERROR_NOT_SUPPORTED): the command then goes on without it.
std::optional<HBA_PORTATTRIBUTES> FindDiscoveredPort(
    const AdapterContext& adapter, const HBA_WWN& wwn);

// The adapter's own ports, 0 to NumberOfPorts - 1 (at most 16), with their
// attributes, as HBA_GetAdapterAttributes and HBA_GetAdapterPortAttributes
// report them.
struct OwnPort {
  std::uint32_t index;
  HBA_PORTATTRIBUTES attributes;
};
std::vector<OwnPort> ReadOwnPorts(const AdapterContext& adapter);
// The commands that work port by port: every own port as "index" and
// "port_wwn", then what `fill` adds.
Json OwnPortsJson(const AdapterContext& adapter,
                  const std::function<void(const OwnPort&, Json&)>& fill);
// Port 0's attributes, the local port of the link services and of RNID
// (zeros when the adapter reports no port).
HBA_PORTATTRIBUTES FirstOwnPort(const AdapterContext& adapter);

// The WWN of a command-line text that was checked when it was parsed.
HBA_WWN WwnOf(const std::string& text);

// --- text form ---

// A JSON value as a table cell: "-" for null and for empty texts, texts
// with their unprintable bytes as '?', other values as JSON.
std::string Shown(const Json& value);
// "0x0102" for (0x102, 4).
std::string Hex(std::uint32_t value, int digits);
// What a port's text shows for `field` (a member of the port's
// "reported"): `text` when the library reported a value, "not reported"
// when it left the field unknown or zero.
std::string ReportedOr(const Json& port, const char* field,
                       const std::string& text);

// --- commands in files of their own: each gathers into an adapter's JSON
// entry and prints that entry ---

// cmd_stats.cpp: the port statistics and the FCP statistics of own port
// `port`, as the members "statistics", "fcp_statistics" (null when the
// library does not support them for this adapter, with
// "fcp_statistics_status" saying why) of its JSON.
void AddPortStatistics(const AdapterContext& adapter, const OwnPort& port,
                       Json& json);
void PrintPortStatistics(const Json& port, std::ostream& out);
// stats [ADAPTER] [--reset]
void GatherStats(const AdapterContext& adapter, Json& entry);
void PrintStats(const Json& entry, std::ostream& out);

// cmd_fabric.cpp: the name server's list of ports seen from own port
// `port` ("fabric"; null for a port not attached to a fabric).
void AddFabric(const AdapterContext& adapter, const OwnPort& port, Json& json);
void PrintFabric(const Json& port, std::ostream& out);
// fabric [ADAPTER]
void GatherFabric(const AdapterContext& adapter, Json& entry);
void PrintFabricCommand(const Json& entry, std::ostream& out);

// cmd_rnid.cpp: rnid [ADAPTER] [--set ...] | rnid ADAPTER --to WWN [--id ID]
// The --set items ("ip-address=192.168.10.20", "udp-port=8765",
// "ip-version=4") into *changes; an empty text, or what is wrong.
std::string ParseRnidChanges(const std::vector<std::string>& items,
                             RnidChanges* changes);
void GatherRnid(const AdapterContext& adapter, Json& entry);
void PrintRnid(const Json& entry, std::ostream& out);

// cmd_rls.cpp, cmd_rps.cpp, cmd_rpl.cpp: the link services. An LS_RJT
// ends the command with the failure of status 13 and its reason in words;
// the link error status block of RLS and RPS goes into a text table as six
// rows.
Failure ElsRejectFailure(const char* call, const std::string& subject,
                         const Json& reject);
void AddLinkErrorStatus(const Json& lesb, Table& t);
// Prints a link service's LS_RJT, or that its answer was neither LS_ACC
// nor LS_RJT (`member` of the answer null); false when it did neither.
bool PrintUnanswered(const Json& answer, const char* member, std::ostream& out);
void GatherRls(const AdapterContext& adapter, Json& entry);
void PrintRls(const Json& entry, std::ostream& out);
void GatherRps(const AdapterContext& adapter, Json& entry);
void PrintRps(const Json& entry, std::ostream& out);
void GatherRpl(const AdapterContext& adapter, Json& entry);
void PrintRpl(const Json& entry, std::ostream& out);

}  // namespace hbainfo
