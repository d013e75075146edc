// hbainfo's commands: what each asks the library through the entry-point
// table, the JSON document of the answers (docs/hbainfo.md, "JSON"), and
// the text form of that document.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "hba_std.h"
#include "host_probe.h"

namespace hbainfo {

// Members keep the order in which they were written.
using Json = nlohmann::ordered_json;

// Exit codes (docs/hbainfo.md, "Exit codes"): a stable interface.
enum ExitCode : int {
  kExitOk = 0,
  kExitCallFailed = 1,  // a library call failed; the message names its status
  kExitUsage = 2,       // the command line is wrong
  kExitNoHost = 3,      // no adapter host (or it went away), or no library
  kExitNoAdapter =
      4,  // the named adapter, port or discovered port is not there
};

enum class Command {
  kSummary,       // no command: adapters, discovered ports, LUNs and events
  kAdapters,      // adapters with their attributes and own-port attributes
  kList,          // one line per own port (cmd_list.cpp)
  kPorts,         // the discovered ports of an adapter's port
  kEvents,        // the adapter's event buffer
  kStats,         // port and FCP statistics of the adapter's own ports
  kFabric,        // the name server's list of ports, for each own port
  kRnid,          // RNID management information, or a remote node's RNID data
  kRls,           // a remote port's link error status block
  kRps,           // a remote port's status
  kRpl,           // the fabric's list of ports of a switch
  kLuns,          // the FCP target mapping (cmd_luns.cpp)
  kInquiry,       // one INQUIRY (cmd_scsi.cpp)
  kReportLuns,    // one REPORT LUNS (cmd_scsi.cpp)
  kReadCapacity,  // one READ CAPACITY (cmd_scsi.cpp)
};

// The fields of HBA_MGMTINFO that `rnid --set` changes (unset: kept).
struct RnidChanges {
  std::optional<std::uint16_t> ipVersion;
  std::optional<std::uint16_t> udpPort;
  std::optional<std::array<std::uint8_t, 16>> ipAddress;
  bool any() const { return ipVersion || udpPort || ipAddress; }
};

struct Request {
  Command command = Command::kSummary;
  // An adapter name, its index in the library's list, or a node or port
  // WWN; empty: every adapter.
  std::string adapter;
  std::uint32_t port = 0;        // ports: the adapter's port index
  std::string remoteWwn;         // ports: one discovered port by its WWN;
                                 // rnid --to, rls, rps, inquiry,
                                 // reportluns, readcap: the remote port
  std::uint32_t maxEvents = 64;  // events: the room of the event buffer
  bool namesOnly = false;        // adapters: the names alone
  bool watch = false;            // events --watch: callbacks until stopped
  std::optional<std::uint32_t> watchSeconds;  // events --watch --duration
  bool json = false;
  // The library file loaded, shown with its attributes in the document's
  // "library" member and the summary's header; empty: none shown.
  std::string libraryPath;
  bool resetStatistics = false;  // stats: reset before showing
  RnidChanges rnidSet;           // rnid --set
  // rnid --to, rls, rps: the remote port (remoteWwn) and, for rnid and
  // rls, its port identifier.
  std::optional<std::uint32_t> remotePortId;
  std::string agentWwn;                 // rpl --agent
  std::optional<std::uint32_t> domain;  // rpl --domain
  std::uint32_t startIndex = 0;         // rpl --index
  // inquiry, readcap: the LUN (as ParseLun reads it); the remote port of
  // inquiry, reportluns and readcap is remoteWwn.
  std::string lun;
  std::optional<std::uint8_t> page;  // inquiry: a VPD page, else standard data
  bool raw = false;                  // inquiry: the bytes as a hex dump
  // inquiry --raw -o FILE: the bytes themselves into this file (the
  // report says where they went); empty: the hex dump.
  std::string rawFile;
  // luns and the summary: only the mapping, no INQUIRY or READ CAPACITY
  // to the units (their type, vendor, product and capacity unknown).
  bool noProbe = false;
  // luns and the summary: show the mapping walk's progress on the error
  // stream (set when it is a terminal and the report is not JSON).
  bool progress = false;
  // --loader (loader_source.h): the vendor library of adapter `index` of
  // the list, shown by the summary and `adapters` as the adapter's
  // "library"; an adapter that the loader lists without a name is kept as
  // unusable (its "unusable" says why) instead of failing the command; and
  // the registered libraries beside the adapters, the summary's and
  // `adapters`' "libraries" member (it may add to each adapter's
  // "library"). Unset: one vendor library, as without --loader.
  std::function<Json(std::uint32_t index)> adapterLibrary;
  bool keepUnnamed = false;
  std::function<Json(Json& adapters)> registeredLibraries;
};

// How to tell "no adapters" from "no adapter host", and a failed call from
// a host that went away or does not work: asked only when the library
// counts no adapter or a command fails. Without `reachable` and `probe`
// (the product library, which has no adapter host) no adapters is an empty
// list and a failed call is one. `probe`, when given, is hbainfo's own
// look at the host (host_probe.h) and is asked in place of the other two;
// `reachable` and `answers` say less: whether the endpoint is served at all,
// and whether the host there answers a request. `goesAway`, asked after a
// failed call when the host does not answer, tells a host that is
// stopping (it goes within a few seconds) from one that hangs.
struct HostCheck {
  std::string endpoint;
  std::function<bool()> reachable;
  std::function<bool()> answers;
  std::function<HostProbe()> probe = {};
  std::function<bool()> goesAway = {};
  // How often events --watch asks `probe` whether the host is still there.
  std::chrono::milliseconds watchLook = std::chrono::seconds(2);
};

// Runs `request` over the table: the report goes to `out` (text or JSON),
// messages to `err`. Returns an ExitCode. A failure stops the command; what
// was gathered before it is still reported (with an "error" member in
// JSON). A call that failed while the host stopped answering is reported
// as the host gone (kExitNoHost), whichever command made it.
int Run(const HBA_ENTRYPOINTSV2& table, const Request& request,
        const HostCheck& host, std::ostream& out, std::ostream& err);

// A failure outside any command (a usage error, library not found,
// simulated host not started ...), reported the way Run reports its own:
// the message on `err`, and in JSON mode {"adapters": [], "error": ...} on
// `out`.
void ReportFailure(int exitCode, const std::string& message, bool json,
                   std::ostream& out, std::ostream& err);

// The document's "library" member: the file loaded and what
// HBA_GetVendorLibraryAttributes says of it (vendor, version, build date;
// null when the call fails or the slot is empty).
Json LibraryJson(const HBA_ENTRYPOINTSV2& table, const std::string& path);
// "/usr/lib/.../libsvfcapi2.so.2 (Sarvel Corporation 2.0.0.15, built
// 2024-05-01 12:00:00 UTC)".
std::string LibraryText(const Json& library);

// The document as hbainfo writes it (indent -1: one line): bytes that are
// not UTF-8 become U+FFFD, and the C1 control characters U+0080 to
// U+009F are escaped (\u009b) as those below U+0020 are, so that no
// host text reaches a terminal that shows the JSON as a control sequence.
std::string DumpJson(const Json& doc, int indent);

// The JSON forms of the records (docs/hbainfo.md).
Json AdapterAttributesJson(const HBA_ADAPTERATTRIBUTES& a);
Json PortAttributesJson(const HBA_PORTATTRIBUTES& p);
Json EventJson(const HBA_EVENTINFO& e);

// The text form of a document that Run built for `request`.
void PrintText(const Json& doc, const Request& request, std::ostream& out);

}  // namespace hbainfo
