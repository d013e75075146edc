/*
 * Carries out one parsed request against the function table of an HBA library and writes the
 * answer as JSON or text. Run drives it: Resolve turns the request into targets, GatherAll and
 * GatherAdapter fill one JSON entry per target, and PrintText or WriteJson renders the finished
 * document. The document is the only link between gathering and printing, so the keys set on one
 * side must match those read on the other. A problem travels as a thrown Failure up to Run, where
 * WithHostCheck may blame the adapter host instead of the library before the exit code is settled.
 */
#include "commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

#include "cmd_libraries.h"
#include "cmd_list.h"
#include "cmd_luns.h"
#include "progress.h"
#include "cmd_scsi.h"
#include "command_support.h"
#include "os.h"
#include "text.h"

namespace hbainfo {

namespace {

// Room of an adapter name, as the standard sizes it.
constexpr std::size_t kAdapterNameRoom = 256;
// Bounds on counts the library reports, so that a faulty answer cannot
// make the tool loop for ever: more adapters, ports or discovered ports
// than these are not shown.
constexpr std::uint32_t kMaxAdapters = 256;
constexpr std::uint32_t kMaxPorts = 16;
constexpr std::uint32_t kMaxDiscoveredPorts = 4096;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The limit of nine digits keeps the number within what std::stoul can return, the largest being
// 999999999. A longer run of digits, such as a WWN written with sixteen of them, is not taken for
// an index and goes on to ParseWwn in Resolve.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// What is wrong with the adapter host, or nothing when it answers (or
// there is no host to look at).
std::optional<HostProbe> HostProblem(const HostCheck& host) {
  // A probe, when there is one, decides alone; the two simpler checks below are used only without
  // it.
  if (host.probe) {
    HostProbe p = host.probe();
    if (p.outcome == HostProbe::Outcome::kAnswers) return std::nullopt;
    return p;
  }
  // The order matters: without a reachability check there is no host to judge, and whether the
  // host answers is asked only once it is known to be reachable.
  if (!host.reachable) return std::nullopt;
  if (!host.reachable()) return HostProbe{HostProbe::Outcome::kAbsent, "", ""};
  if (host.answers && !host.answers()) {
    return HostProbe{HostProbe::Outcome::kSilent, "", ""};
  }
  return std::nullopt;
}

// Shared by the texts for a closed, garbled or silent host, where a host exists and needs a
// restart. The text for an absent host has its own wording, because there the host has to be
// started.
constexpr const char* kHostAdvice =
    "restart the host there, point SVFHBA_HOST at a running host, or run "
    "hbainfo --sim";

}  // namespace

// With advice set the sentence ends in what the user can do. WithHostCheck passes false, because
// it appends the message of the failed call instead. The text for a denied account carries its
// instructions in both cases.
std::string HostProblemText(const HostCheck& host, const HostProbe& p,
                            bool advice) {
  using O = HostProbe::Outcome;
  const std::string& at = host.endpoint;
  switch (p.outcome) {
    case O::kAbsent:
      return "no adapter host at " + at +
             (p.what.empty() ? "" : " (" + p.what + ")") +
             (advice ? ": start svfsim there, point SVFHBA_HOST at a running "
                       "host, or run hbainfo --sim"
                     : "");
    // When the probe could not tell the group, the sentence speaks of "the host's group" and the
    // command shows the placeholder GROUP for the user to fill in.
    case O::kDenied: {
      const std::string group =
          p.group.empty() ? "the host's group" : "the group " + p.group;
      return "this account (" + os::AccountName() +
             ") may not use the adapter host at " + at + ": " +
             (p.what.empty() ? "permission denied" : p.what) +
             "; the host serves the members of " + group +
             ": add the account to it (as root: usermod -aG " +
             (p.group.empty() ? "GROUP" : p.group) + " " + os::AccountName() +
             ") and log in again, or run hbainfo --sim";
    }
    case O::kClosed:
    case O::kGarbled:
      return "the adapter host does not work: " + at + " " + p.what +
             (advice ? std::string("; ") + kHostAdvice : "");
    // HostProblem turns an answering host into "no problem", so kAnswers is listed only to
    // complete the switch; it shares the text of a silent host below.
    case O::kSilent:
    case O::kAnswers:
      break;
  }
  return "the adapter host does not answer: " + at +
         " takes connections but answers no request" +
         (advice ? std::string("; ") + kHostAdvice : "");
}

namespace {

// Lists the library's adapters into doc and picks the request's targets.
std::vector<Target> Resolve(const HBA_ENTRYPOINTSV2& t, const Request& r,
                            const HostCheck& host,
                            std::vector<std::string>* names) {
  // The caller passes names empty: a name's position in it is used as the library's adapter index
  // throughout this function.
  const char* countCall = "HBA_GetNumberOfAdapters";
  std::uint32_t count = Need(t.GetNumberOfAdaptersHandler, countCall)();
  // Zero adapters can mean a machine without adapters or a library that cannot reach its host. The
  // host is looked at only in this case, and if it is fine the empty list stands as the answer.
  if (count == 0) {
    if (const auto problem = HostProblem(host)) {
      throw Failure{kExitNoHost, HostProblemText(host, *problem, true), "",
                    std::nullopt};
    }
  }
  // Besides ending the loop, this cap keeps every index within nameStatus, which has exactly
  // kMaxAdapters elements.
  count = std::min(count, kMaxAdapters);
  const char* nameCall = "HBA_GetAdapterName";
  auto getName = Need(t.GetAdapterNameHandler, nameCall);
  // Through the loader an adapter whose library gave it no name stays in
  // the list; it is shown as unusable, and the others are still served.
  std::vector<std::string> unusable;
  // The status of each name call, on the stack: count is at most
  // kMaxAdapters.
  std::array<HBA_STATUS, kMaxAdapters> nameStatus{};
  for (std::uint32_t i = 0; i < count; ++i) {
    // Cleared on each turn, so that a call which writes nothing cannot leave the previous
    // adapter's name to be read as this one's.
    char name[kAdapterNameRoom] = {};
    const HBA_STATUS status = getName(i, name);
    // An empty string in unusable means the adapter can be used. Growing the vector only on
    // failure fills the gap with such strings: if index 2 is the first to fail, resize(3) leaves 0
    // and 1 empty and slot 2 takes the reason.
    if (status != HBA_STATUS_OK && r.keepUnnamed) {
      unusable.resize(i + 1);
      nameStatus[i] = status;
      unusable[i] =
          CallFailure(status, nameCall, "index " + std::to_string(i)).message +
          " (the loader lists the adapter, but its library gave "
          "it no name)";
      // The empty name holds the adapter's place; without it every later name would move down one
      // index and the wrong adapter would be opened.
      names->push_back("");
      continue;
    }
    // When unnamed adapters are not to be kept, the first failing name call ends the whole
    // request.
    Check(status, nameCall, "index " + std::to_string(i));
    names->push_back(FieldText(name));
  }
  // Until now the vector reaches only to the last failing index, or is empty. Padding it to the
  // length of names makes unusable[i] valid for every adapter below.
  unusable.resize(names->size());

  std::vector<Target> targets;
  // Without a chosen adapter every one is a target, the unusable ones included; the callers decide
  // whether to show or drop them.
  if (r.adapter.empty()) {
    for (std::uint32_t i = 0; i < names->size(); ++i) {
      targets.push_back(
          Target{i, (*names)[i], std::nullopt, unusable[i], nameStatus[i]});
    }
    return targets;
  }
  // The exact name is tried first, then the index, then the WWN. An adapter whose name is "1" is
  // therefore found by that name before "1" is read as an index, and of two adapters with equal
  // names the first is taken.
  for (std::uint32_t i = 0; i < names->size(); ++i) {
    if (unusable[i].empty() && (*names)[i] == r.adapter) {
      return {Target{i, r.adapter, std::nullopt}};
    }
  }
  if (AllDigits(r.adapter)) {
    // Leading zeros do no harm: "007" selects index 7. An unusable adapter is refused here with
    // its stored reason, before the general range check.
    const unsigned long index = std::stoul(r.adapter);
    if (index < names->size() && !unusable[index].empty()) {
      throw Failure{kExitNoAdapter,
                    "the adapter with index " + r.adapter +
                        " cannot be used: " + unusable[index],
                    "", std::nullopt};
    }
    if (index < names->size()) {
      const auto i = static_cast<std::uint32_t>(index);
      return {Target{i, (*names)[i], std::nullopt}};
    }
    throw Failure{kExitNoAdapter,
                  "no adapter with index " + r.adapter + " (the library " +
                      "lists " + std::to_string(names->size()) + ")",
                  "", std::nullopt};
  }
  // The WWN is not compared with the listed adapters. The target carries neither index nor name,
  // and whether such an adapter exists shows only when Open asks the library for it.
  if (const auto bytes = ParseWwn(r.adapter)) {
    HBA_WWN wwn{};
    std::copy(bytes->begin(), bytes->end(), wwn.wwn);
    return {Target{std::nullopt, "", wwn}};
  }
  // Collects the names for the error message, so the user can see what could have been asked for;
  // adapters without a name are left out.
  std::string known;
  for (const std::string& n : *names) {
    if (!n.empty()) known += (known.empty() ? "" : ", ") + n;
  }
  throw Failure{kExitNoAdapter,
                "no adapter named " + Quoted(r.adapter) +
                    (known.empty() ? " (the library lists no adapters)"
                                   : "; the adapters are: " + known),
                "", std::nullopt};
}

// Index and name are null when they are not known, which a reader can tell from index 0 or an
// empty name. The members opened_by_wwn and unusable exist only when they apply, and
// AdapterHeading chooses its wording by their presence.
Json TargetJson(const Target& target) {
  Json j;
  j["index"] = target.index ? Json(*target.index) : Json(nullptr);
  j["name"] = target.wwn || !target.unusable.empty() ? Json(nullptr)
                                                     : Json(target.name);
  if (target.wwn) j["opened_by_wwn"] = target.Label();
  if (!target.unusable.empty()) j["unusable"] = target.unusable;
  return j;
}

// Ports count from 0, so 1 gives "1 port (0)" and 4 gives "4 ports (0 to 3)".
std::string PortsText(std::uint32_t n) {
  if (n == 0) return "no ports";
  return std::to_string(n) +
         (n == 1 ? " port (0)" : " ports (0 to " + std::to_string(n - 1) + ")");
}

// Fills entry in place rather than returning a new one: when a later call throws, what was read
// before it stays in the report. Most commands hand over to a gatherer of their own; summary,
// adapters, ports and events share the code after the switch.
void GatherAdapter(const HBA_ENTRYPOINTSV2& t, const Request& r,
                   const Target& target, std::ostream& err, Json& entry) {
  const bool attributes =
      r.command == Command::kSummary || r.command == Command::kAdapters;
  const bool discovered =
      r.command == Command::kSummary || r.command == Command::kPorts;
  const bool events =
      r.command == Command::kSummary || r.command == Command::kEvents;
  const std::string subject = target.Label();

  // The handle belongs to this call. Everything that uses it, including the gatherers returned
  // from below, has to finish before the function ends.
  OpenHandle handle(t, Open(t, target));
  const AdapterContext adapter{t, r, handle.get(), subject, &err};
  switch (r.command) {
    case Command::kStats:
      return GatherStats(adapter, entry);
    case Command::kFabric:
      return GatherFabric(adapter, entry);
    case Command::kRnid:
      return GatherRnid(adapter, entry);
    case Command::kRls:
      return GatherRls(adapter, entry);
    case Command::kRps:
      return GatherRps(adapter, entry);
    case Command::kRpl:
      return GatherRpl(adapter, entry);
    case Command::kList:
      return GatherList(adapter, entry);
    case Command::kLuns:
      return GatherLuns(adapter, err, entry);
    case Command::kInquiry:
    case Command::kReportLuns:
    case Command::kReadCapacity:
      return GatherScsi(adapter, entry);
    default:
      break;
  }

  std::vector<std::uint32_t> ports;
  // An adapter opened by WWN has no index in the library's list, so the library behind it cannot
  // be looked up and the member is left out.
  if (attributes && r.adapterLibrary && target.index) {
    entry["library"] = r.adapterLibrary(*target.index);
  }
  if (attributes) {
    const char* call = "HBA_GetAdapterAttributes";
    HBA_ADAPTERATTRIBUTES a;
    // Zeroed first, so that a field the library does not fill reads as zero or empty text instead
    // of stack contents. The same is done before each attribute call.
    std::memset(&a, 0, sizeof a);
    Check(Need(t.GetAdapterAttributesHandler, call)(handle.get(), &a), call,
          subject);
    entry["attributes"] = AdapterAttributesJson(a);
    // Summary and adapters cover the adapter's ports from 0 upwards, at most kMaxPorts of them;
    // the ports command looks only at the one requested.
    for (std::uint32_t p = 0; p < std::min(a.NumberOfPorts, kMaxPorts); ++p) {
      ports.push_back(p);
    }
  } else if (r.command == Command::kPorts) {
    // A port the adapter does not have would be answered with another
    // port's data by some libraries: it is checked here.
    const char* call = "HBA_GetAdapterAttributes";
    HBA_ADAPTERATTRIBUTES a;
    std::memset(&a, 0, sizeof a);
    Check(Need(t.GetAdapterAttributesHandler, call)(handle.get(), &a), call,
          subject);
    // Port numbers start at 0, so an adapter with 2 ports refuses port 2 with "has 2 ports (0 to
    // 1); there is no port 2". An adapter with no ports refuses every number.
    if (r.port >= a.NumberOfPorts) {
      // The call is left empty because no library call failed. GatherAll relies on that to tell
      // this case from a WWN that was not found.
      throw Failure{kExitNoAdapter,
                    "the adapter " + subject + " has " +
                        PortsText(a.NumberOfPorts) + "; there is no port " +
                        std::to_string(r.port),
                    "", std::nullopt};
    }
    ports.push_back(r.port);
  }

  // The array is made before the ports are read, so an adapter without ports reports an empty
  // list. The events command gets no ports member at all.
  if (attributes || discovered) entry["ports"] = Json::array();
  for (std::uint32_t p : ports) {
    const char* call = "HBA_GetAdapterPortAttributes";
    const std::string portSubject = subject + ", port " + std::to_string(p);
    HBA_PORTATTRIBUTES own;
    std::memset(&own, 0, sizeof own);
    Check(Need(t.GetAdapterPortAttributesHandler, call)(handle.get(), p, &own),
          call, portSubject);
    Json port;
    port["index"] = p;
    port.update(PortAttributesJson(own));
    // Stored before the statistics, fabric and discovered ports are read, so the port's own
    // attributes survive a failure in those. push_back copies, which is why all later additions go
    // through back() and not through port.
    entry["ports"].push_back(port);
    if (r.command == Command::kSummary) {
      // The summary adds each port's statistics and its fabric.
      const OwnPort ownPort{p, own};
      AddPortStatistics(adapter, ownPort, entry["ports"].back());
      AddFabric(adapter, ownPort, entry["ports"].back());
    }
    if (!discovered) continue;

    // The list joins the report once it is whole: a failure half-way must
    // not pass for a shorter list.
    Json list = Json::array();
    // With a WWN given, the library is asked for that one port directly instead of walking the
    // whole list.
    if (r.command == Command::kPorts && !r.remoteWwn.empty()) {
      const char* byWwn = "HBA_GetPortAttributesByWWN";
      HBA_WWN wwn{};
      const auto bytes = ParseWwn(r.remoteWwn);
      if (bytes) std::copy(bytes->begin(), bytes->end(), wwn.wwn);
      HBA_PORTATTRIBUTES d;
      std::memset(&d, 0, sizeof d);
      const HBA_STATUS status =
          Need(t.GetPortAttributesByWWNHandler, byWwn)(handle.get(), wwn, &d);
      // This status means the adapter does not see such a port, which is an answer and not a
      // broken call. GatherAll recognises it by kExitNoAdapter together with a call name and goes
      // on to the next adapter, so both must stay set.
      if (status == HBA_STATUS_ERROR_ILLEGAL_WWN) {
        throw Failure{kExitNoAdapter,
                      "no port discovered by " + subject + " has the WWN " +
                          WwnText(wwn.wwn) + " (" + byWwn + ": " +
                          StatusText(status) + ")",
                      byWwn, status};
      }
      Check(status, byWwn, subject + ", " + WwnText(wwn.wwn));
      Json one;
      // A lookup by WWN does not tell the port's position in the list; the text form shows the
      // null as "-".
      one["index"] = nullptr;
      one.update(PortAttributesJson(d));
      list.push_back(one);
      entry["ports"].back()["discovered_ports"] = list;
      continue;
    }
    const char* dcall = "HBA_GetDiscoveredPortAttributes";
    auto get = Need(t.GetDiscoveredPortAttributesHandler, dcall);
    const std::uint32_t n =
        std::min(own.NumberofDiscoveredPorts, kMaxDiscoveredPorts);
    // A long list shows how far it is (the summary's walk shows its own).
    Progress progress(
        r.progress && r.command == Command::kPorts ? &err : nullptr,
        "listing the discovered ports of " + portSubject);
    for (std::uint32_t i = 0; i < n; ++i) {
      progress.Count(i, n, "ports");
      HBA_PORTATTRIBUTES d;
      std::memset(&d, 0, sizeof d);
      Check(get(handle.get(), p, i, &d), dcall,
            portSubject + ", discovered port " + std::to_string(i));
      Json one;
      one["index"] = i;
      one.update(PortAttributesJson(d));
      list.push_back(one);
    }
    entry["ports"].back()["discovered_ports"] = list;
  }

  // The summary's LUN table, from the library's mapping (when it has one).
  if (r.command == Command::kSummary) GatherLuns(adapter, err, entry);

  if (events) {
    const char* call = "HBA_GetEventBuffer";
    // The buffer has room for exactly maxEvents records, and count plays two parts: it goes in as
    // that room and comes back as the number the library reports.
    std::vector<HBA_EVENTINFO> buffer(r.maxEvents);
    std::memset(buffer.data(), 0, buffer.size() * sizeof(HBA_EVENTINFO));
    HBA_UINT32 count = r.maxEvents;
    Check(Need(t.GetEventBufferHandler, call)(handle.get(), buffer.data(),
                                              &count),
          call, subject);
    entry["events"] = Json::array();
    // The returned count is not trusted beyond the buffer: with room for 10 and a count of 12, ten
    // events are copied out and the full flag is set.
    for (std::uint32_t i = 0; i < std::min(count, r.maxEvents); ++i) {
      entry["events"].push_back(EventJson(buffer[i]));
    }
    // A buffer that comes back full may have left events behind: they go
    // with this process's handle when it is closed.
    entry["events_buffer_full"] = count >= r.maxEvents;
  }
}

// Every adapter of the request, in order. `ports --wwn` without an
// adapter searches every adapter and keeps those behind which the port
// was found; none is a missing port (exit code 4).
void GatherAll(const HBA_ENTRYPOINTSV2& t, const Request& r,
               const std::vector<Target>& targets, std::ostream& err,
               Json& adapters) {
  const bool search =
      r.command == Command::kPorts && !r.remoteWwn.empty() && r.adapter.empty();
  const bool attributes =
      r.command == Command::kSummary || r.command == Command::kAdapters;
  if (!search) {
    // adapters[i] belongs to targets[i], because Run added one entry per target in the same order.
    // A failure leaves this loop at once, and the adapters after it keep only what TargetJson gave
    // them.
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!targets[i].unusable.empty()) {
        // The loader still knows the library it has the adapter from.
        if (attributes && r.adapterLibrary && targets[i].index) {
          adapters[i]["library"] = r.adapterLibrary(*targets[i].index);
        }
        continue;
      }
      GatherAdapter(t, r, targets[i], err, adapters[i]);
    }
    return;
  }
  // Hits are copied to a separate list, since an adapter that lacks the port may already have left
  // its own port data in adapters[i].
  Json found = Json::array();
  std::string searched;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!targets[i].unusable.empty()) continue;
    try {
      GatherAdapter(t, r, targets[i], err, adapters[i]);
      found.push_back(adapters[i]);
    } catch (const Failure& f) {
      // Only "not found" lets the search go on: the exit code for a missing thing and a call name.
      // A missing port number has no call name, and a failed call has another exit code; both end
      // the whole command.
      if (f.exitCode != kExitNoAdapter || f.call.empty()) throw;
      searched += (searched.empty() ? "" : ", ") + targets[i].Label();
    }
  }
  // From here on positions no longer match targets; each kept entry still says which adapter it is
  // through its own index member.
  adapters = found;
  if (found.empty()) {
    const auto bytes = ParseWwn(r.remoteWwn);
    std::uint8_t wwn[8] = {};
    if (bytes) std::copy(bytes->begin(), bytes->end(), wwn);
    // One failure sums up every adapter searched. It carries the name and status of the lookup
    // call, so the JSON error looks like that of a search on a single adapter.
    throw Failure{kExitNoAdapter,
                  "no adapter has a discovered port with the WWN " +
                      WwnText(wwn) +
                      (searched.empty() ? " (the library lists no adapters)"
                                        : " (searched " + searched + ")"),
                  "HBA_GetPortAttributesByWWN", HBA_STATUS_ERROR_ILLEGAL_WWN};
  }
}

// Call, status and status name are present in every error, as null when no library call was behind
// it, so a reader need not test for the keys.
Json ErrorJson(const Failure& f) {
  Json e;
  e["exit_code"] = f.exitCode;
  e["message"] = f.message;
  e["call"] = f.call.empty() ? Json(nullptr) : Json(f.call);
  e["status"] = f.status ? Json(*f.status) : Json(nullptr);
  e["status_name"] = f.status ? Json(StatusName(*f.status)) : Json(nullptr);
  // The details are merged into the same object and replace a member of the same name.
  if (f.details.is_object()) e.update(f.details);
  return e;
}

void WriteJson(const Json& doc, std::ostream& out) {
  out << DumpJson(doc, 2) << '\n';
}

// --- text form ---

// "0201000000..." as "02 01" (up to the last non-zero byte), or "none".
std::string Fc4FromHex(const std::string& hex) {
  // Two hex digits make a byte, so used counts bytes. "0201000000" starts at 5 and shrinks to 2,
  // giving "02 01". Only zeros at the end go: "000100" becomes "00 01", so a byte's position can
  // still be read.
  std::size_t used = hex.size() / 2;
  while (used > 0 && hex.compare(2 * (used - 1), 2, "00") == 0) --used;
  if (used == 0) return "none";
  std::string out;
  for (std::size_t i = 0; i < used; ++i) {
    if (i != 0) out += ' ';
    out += hex.substr(2 * i, 2);
  }
  return out;
}

// "FCP (00 01)": the types by name, then their bytes; "none".
std::string Fc4Shown(const Json& port, const std::string& which) {
  // Two keys are built from the one prefix: "active_fc4" reads active_fc4_types for the bytes and
  // active_fc4_type_names for the names. When no name is known the bytes stand alone, without
  // brackets.
  const std::string bytes = Fc4FromHex(port[which + "_types"]);
  std::string names;
  for (const Json& n : port[which + "_type_names"]) {
    names += (names.empty() ? "" : ", ") + n.get<std::string>();
  }
  return names.empty() ? bytes : names + " (" + bytes + ")";
}

std::string Coded(const std::string& name, const Json& code) {
  return name + " (" + code.dump() + ")";
}

// Reads the object made by AdapterAttributesJson. The indexing operator on a const Json requires
// the key to exist, so a key renamed or dropped there has to be changed here as well.
void PrintAttributes(const Json& a, std::ostream& out) {
  Table t;
  t.Add({"Manufacturer", Shown(a["manufacturer"])});
  t.Add({"Serial number", Shown(a["serial_number"])});
  t.Add({"Model", Shown(a["model"])});
  t.Add({"Model description", Shown(a["model_description"])});
  t.Add({"Node WWN", Shown(a["node_wwn"])});
  t.Add({"Node symbolic name", Shown(a["node_symbolic_name"])});
  t.Add({"Hardware version", Shown(a["hardware_version"])});
  t.Add({"Driver version", Shown(a["driver_version"])});
  t.Add({"Option ROM version", Shown(a["option_rom_version"])});
  t.Add({"Firmware version", Shown(a["firmware_version"])});
  t.Add({"Vendor specific ID", Hex(a["vendor_specific_id"], 4)});
  t.Add({"Number of ports", Shown(a["number_of_ports"])});
  t.Add({"Driver name", Shown(a["driver_name"])});
  t.Print(out, 2);
}

// Expects every key PortAttributesJson sets. Values a library may leave unfilled go through
// ReportedOr, so the reader sees "not reported" instead of a zero that looks like a measurement.
void PrintPort(const Json& p, std::ostream& out) {
  Table t;
  t.Add({"Node WWN", Shown(p["node_wwn"])});
  t.Add({"Port WWN", Shown(p["port_wwn"])});
  t.Add({"Port FC ID", FcIdText(p["port_fc_id"])});
  t.Add({"Port type", ReportedOr(p, "port_type",
                                 Coded(p["port_type_name"], p["port_type"]))});
  t.Add(
      {"Port state", ReportedOr(p, "port_state",
                                Coded(p["port_state_name"], p["port_state"]))});
  t.Add({"Classes of service",
         ReportedOr(p, "supported_classes_of_service",
                    ClassesText(p["supported_classes_of_service"]))});
  t.Add({"Supported FC-4 types", Fc4Shown(p, "supported_fc4")});
  t.Add({"Active FC-4 types", Fc4Shown(p, "active_fc4")});
  t.Add({"Symbolic name", Shown(p["symbolic_name"])});
  t.Add({"OS device name", Shown(p["os_device_name"])});
  t.Add({"Supported speeds",
         ReportedOr(p, "supported_speed", SpeedText(p["supported_speed"]))});
  t.Add({"Speed", ReportedOr(p, "speed", SpeedText(p["speed"]))});
  t.Add({"Max frame size",
         ReportedOr(p, "max_frame_size", Shown(p["max_frame_size"]))});
  t.Add({"Fabric name", ReportedOr(p, "fabric_name", Shown(p["fabric_name"]))});
  t.Add({"Discovered ports", Shown(p["number_of_discovered_ports"])});
  t.Print(out, 4);
}

// The number column comes from the entry and not from a counter, because a port found by its WWN
// has no index.
void PrintDiscovered(const Json& list, std::ostream& out) {
  if (list.empty()) {
    out << "    none\n";
    return;
  }
  Table t({"#", "Port WWN", "Node WWN", "FC ID", "OS device name"});
  for (const Json& d : list) {
    t.Add({Shown(d["index"]), Shown(d["port_wwn"]), Shown(d["node_wwn"]),
           FcIdText(d["port_fc_id"]), Shown(d["os_device_name"])});
  }
  t.Print(out, 4);
}

// Events carry no number of their own; the first column is the position in the buffer, counted
// from 0.
void PrintEvents(const Json& list, std::ostream& out) {
  if (list.empty()) {
    out << "    none\n";
    return;
  }
  Table t({"#", "Event", "Code", "Detail"});
  std::size_t i = 0;
  for (const Json& e : list) {
    std::string detail = EventWords(e["event_code"]);
    // EventJson sets this member only for an RSCN, so its presence is enough and the event code
    // need not be tested again.
    if (e.contains("nport_page")) {
      detail += ", N_Port page " + FcIdText(e["nport_page"]);
    }
    t.Add({std::to_string(i++), Shown(e["event"]), Hex(e["event_code"], 1),
           detail});
  }
  t.Print(out, 4);
}

// The WWN case is tested first because such a target has a null index and name, which would print
// as "Adapter -: -".
std::string AdapterHeading(const Json& a) {
  if (a.contains("opened_by_wwn")) {
    return "Adapter " + Shown(a["opened_by_wwn"]) + " (opened by WWN)";
  }
  if (a.contains("unusable")) {
    return "Adapter " + Shown(a["index"]) +
           ": not usable: " + Shown(a["unusable"]);
  }
  return "Adapter " + Shown(a["index"]) + ": " + Shown(a["name"]);
}

}  // namespace

// The library's dump escapes the control characters below U+0020 itself but, when told to keep
// non-ASCII text, passes U+0080 to U+009F through. These are control characters too, so a second
// pass over the bytes writes them as escapes.
std::string DumpJson(const Json& doc, int indent) {
  // Texts come from the adapter: bytes that are not UTF-8 are replaced
  // rather than failing the whole report.
  const std::string text =
      doc.dump(indent, ' ', false, Json::error_handler_t::replace);
  // U+0080 to U+009F are the two bytes C2 80 to C2 9F, found only inside
  // strings, where their escape means the same character.
  constexpr unsigned char kLead = 0xC2, kC1First = 0x80, kC1Last = 0x9F;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // After the last byte next is 0, which lies below kC1First, so the test fails there without a
    // read past the end.
    const auto next =
        i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == kLead && next >= kC1First && next <= kC1Last) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      out += escape;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Names the call with its subject, as in "HBA_GetAdapterName(index 3) failed: " followed by the
// status text. The exit code kExitCallFailed is also the one that makes WithHostCheck look at the
// host.
Failure CallFailure(HBA_STATUS status, const char* call,
                    const std::string& subject) {
  return Failure{
      kExitCallFailed,
      std::string(call) + "(" + subject + ") failed: " + StatusText(status),
      call, status};
}

// Every status other than OK is thrown. Where a status has a meaning of its own, such as an
// unknown WWN, the caller has to test for it before coming here.
void Check(HBA_STATUS status, const char* call, const std::string& subject) {
  if (status != HBA_STATUS_OK) throw CallFailure(status, call, subject);
}

// For callers that need only adapters they can open: the unusable ones are moved to the separate
// list, or dropped when that pointer is null. It matters only when no adapter was chosen, as
// Resolve throws for a chosen one that is unusable.
std::vector<Target> ResolveTargets(const HBA_ENTRYPOINTSV2& table,
                                   const Request& request,
                                   const HostCheck& host,
                                   std::vector<std::string>* names,
                                   std::vector<Target>* unusable) {
  std::vector<Target> targets = Resolve(table, request, host, names);
  if (unusable != nullptr) {
    for (const Target& t : targets) {
      if (!t.unusable.empty()) unusable->push_back(t);
    }
  }
  targets.erase(
      std::remove_if(targets.begin(), targets.end(),
                     [](const Target& t) { return !t.unusable.empty(); }),
      targets.end());
  return targets;
}

// Returns a handle that is not 0 or throws. The caller owns it and has to see that it is closed;
// GatherAdapter gives it to an OpenHandle.
HBA_HANDLE Open(const HBA_ENTRYPOINTSV2& t, const Target& target) {
  if (target.wwn) {
    const char* call = "HBA_OpenAdapterByWWN";
    HBA_HANDLE handle = 0;
    const HBA_STATUS status =
        Need(t.OpenAdapterByWWNHandler, call)(&handle, *target.wwn);
    // An unknown WWN is the user's choice of a missing adapter and not a failed call, so it gets
    // the exit code kExitNoAdapter. It has to be tested before Check, which would throw the
    // general failure.
    if (status == HBA_STATUS_ERROR_ILLEGAL_WWN) {
      throw Failure{kExitNoAdapter,
                    "no adapter has the WWN " + target.Label() + " (" + call +
                        ": " + StatusText(status) + ")",
                    call, status};
    }
    Check(status, call, target.Label());
    // A good status alone is not enough: a handle of 0 stands for "none", and later calls must not
    // be made with it.
    if (handle == 0) {
      throw Failure{kExitCallFailed,
                    std::string(call) + "(" + target.Label() +
                        ") failed: it returned no handle",
                    call, std::nullopt};
    }
    return handle;
  }
  const char* call = "HBA_OpenAdapter";
  // The call takes a plain char pointer, so it is given a writable copy of the name with its
  // terminating zero.
  std::vector<char> name(target.name.begin(), target.name.end());
  name.push_back('\0');
  // This call returns a handle and no status, so the failure below can only say that no handle
  // came back and leaves its status empty.
  const HBA_HANDLE handle = Need(t.OpenAdapterHandler, call)(name.data());
  if (handle == 0) {
    throw Failure{kExitCallFailed,
                  std::string(call) + "(" + target.name +
                      ") failed: it returned no handle",
                  call, std::nullopt};
  }
  return handle;
}

// Reads the attributes of the adapter and then of each port, up to kMaxPorts. One failing port
// throws, so a list that is returned has no gaps, and an element's position equals its port index.
std::vector<OwnPort> ReadOwnPorts(const AdapterContext& adapter) {
  const HBA_ENTRYPOINTSV2& t = adapter.table;
  const char* call = "HBA_GetAdapterAttributes";
  HBA_ADAPTERATTRIBUTES a;
  std::memset(&a, 0, sizeof a);
  Check(Need(t.GetAdapterAttributesHandler, call)(adapter.handle, &a), call,
        adapter.subject);
  std::vector<OwnPort> ports;
  const char* portCall = "HBA_GetAdapterPortAttributes";
  auto get = Need(t.GetAdapterPortAttributesHandler, portCall);
  for (std::uint32_t p = 0; p < std::min(a.NumberOfPorts, kMaxPorts); ++p) {
    OwnPort port{p, {}};
    std::memset(&port.attributes, 0, sizeof port.attributes);
    Check(get(adapter.handle, p, &port.attributes), portCall,
          adapter.subject + ", port " + std::to_string(p));
    ports.push_back(port);
  }
  return ports;
}

// Has the same exit code, call name and status as the failure GatherAdapter throws for an unknown
// WWN, so both look alike in the report.
Failure NoDiscoveredPort(const std::string& adapter, const HBA_WWN& wwn,
                         const char* call, HBA_STATUS status) {
  return Failure{kExitNoAdapter,
                 "no port discovered by " + adapter + " has the WWN " +
                     WwnText(wwn.wwn) + " (" + call + ": " +
                     StatusText(status) + ")",
                 call, status};
}

// Keeps three answers apart: the port's attributes when it is found, nothing when the library
// cannot look ports up by WWN, and a thrown failure when it can and does not know this one. An
// empty result must not be read as "no such port".
std::optional<HBA_PORTATTRIBUTES> FindDiscoveredPort(
    const AdapterContext& adapter, const HBA_WWN& wwn) {
  const char* call = "HBA_GetPortAttributesByWWN";
  // The pointer is tested directly because a library without this function is an expected case
  // here, handled like the status "not supported" below.
  if (adapter.table.GetPortAttributesByWWNHandler == nullptr) {
    return std::nullopt;
  }
  HBA_PORTATTRIBUTES p;
  std::memset(&p, 0, sizeof p);
  const HBA_STATUS status =
      adapter.table.GetPortAttributesByWWNHandler(adapter.handle, wwn, &p);
  if (status == HBA_STATUS_ERROR_NOT_SUPPORTED) return std::nullopt;
  if (status == HBA_STATUS_ERROR_ILLEGAL_WWN) {
    throw NoDiscoveredPort(adapter.subject, wwn, call, status);
  }
  Check(status, call, adapter.subject + ", " + WwnText(wwn.wwn));
  return p;
}

// Text that does not parse gives a WWN of zeros without any error, so the text should have been
// checked before it gets here.
HBA_WWN WwnOf(const std::string& text) {
  HBA_WWN wwn{};
  if (const auto bytes = ParseWwn(text)) {
    std::copy(bytes->begin(), bytes->end(), wwn.wwn);
  }
  return wwn;
}

// Lets each command add its own data to a common frame: every port gets its index and WWN, then
// fill puts the rest into the same object. If fill throws for one port, the list is lost and the
// caller's entry stays as it was.
Json OwnPortsJson(const AdapterContext& adapter,
                  const std::function<void(const OwnPort&, Json&)>& fill) {
  Json ports = Json::array();
  for (const OwnPort& p : ReadOwnPorts(adapter)) {
    Json port;
    port["index"] = p.index;
    port["port_wwn"] = WwnText(p.attributes.PortWWN.wwn);
    fill(p, port);
    ports.push_back(port);
  }
  return ports;
}

// Reads all ports to return the first, so a failure on a later port is thrown here too. An adapter
// without ports gives a zeroed structure, which looks like a port that reports nothing.
HBA_PORTATTRIBUTES FirstOwnPort(const AdapterContext& adapter) {
  const std::vector<OwnPort> ports = ReadOwnPorts(adapter);
  if (!ports.empty()) return ports[0].attributes;
  HBA_PORTATTRIBUTES none;
  std::memset(&none, 0, sizeof none);
  return none;
}

// Null and empty text both become "-", so a table cell is not left blank. Text passes through
// Printable because it may come from the adapter; numbers are written as they are.
std::string Shown(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) {
    const std::string s = Printable(value.get<std::string>());
    return s.empty() ? "-" : s;
  }
  return value.dump();
}

// Leans towards showing the value: without a "reported" object, or when the field is not named in
// it, the text is returned unchanged. Only an explicit false gives "not reported".
std::string ReportedOr(const Json& port, const char* field,
                       const std::string& text) {
  const auto reported = port.find("reported");
  if (reported == port.end() || !reported->is_object()) return text;
  return reported->value(field, true) ? text : "not reported";
}

// Digits is the least width without the prefix and does not cut: 0x1a with 4 gives "0x001a", and
// 0x12345 with 4 gives "0x12345".
std::string Hex(std::uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, v);
  return text;
}

Json AdapterAttributesJson(const HBA_ADAPTERATTRIBUTES& a) {
  Json j;
  j["manufacturer"] = FieldText(a.Manufacturer);
  j["serial_number"] = FieldText(a.SerialNumber);
  j["model"] = FieldText(a.Model);
  j["model_description"] = FieldText(a.ModelDescription);
  j["node_wwn"] = WwnText(a.NodeWWN.wwn);
  j["node_symbolic_name"] = FieldText(a.NodeSymbolicName);
  j["hardware_version"] = FieldText(a.HardwareVersion);
  j["driver_version"] = FieldText(a.DriverVersion);
  j["option_rom_version"] = FieldText(a.OptionROMVersion);
  j["firmware_version"] = FieldText(a.FirmwareVersion);
  j["vendor_specific_id"] = a.VendorSpecificID;
  j["number_of_ports"] = a.NumberOfPorts;
  j["driver_name"] = FieldText(a.DriverName);
  return j;
}

// Serves the adapter's own ports and the discovered ones. Codes are kept as raw numbers beside
// their readable form, so a program can use the value even when no name is known for it.
Json PortAttributesJson(const HBA_PORTATTRIBUTES& p) {
  Json j;
  j["node_wwn"] = WwnText(p.NodeWWN.wwn);
  j["port_wwn"] = WwnText(p.PortWWN.wwn);
  j["port_fc_id"] = p.PortFcId;
  j["port_type"] = p.PortType;
  j["port_type_name"] = PortTypeName(p.PortType);
  j["port_state"] = p.PortState;
  j["port_state_name"] = PortStateName(p.PortState);
  j["supported_classes_of_service"] = p.PortSupportedClassofService;
  j["supported_fc4_types"] = HexBytes(p.PortSupportedFc4Types.bits,
                                      sizeof p.PortSupportedFc4Types.bits);
  j["active_fc4_types"] =
      HexBytes(p.PortActiveFc4Types.bits, sizeof p.PortActiveFc4Types.bits);
  j["supported_fc4_type_names"] = Fc4Names(p.PortSupportedFc4Types.bits);
  j["active_fc4_type_names"] = Fc4Names(p.PortActiveFc4Types.bits);
  j["symbolic_name"] = FieldText(p.PortSymbolicName);
  j["os_device_name"] = FieldText(p.OSDeviceName);
  j["supported_speed"] = p.PortSupportedSpeed;
  j["supported_speed_gbit"] = SpeedsGbit(p.PortSupportedSpeed);
  j["supported_speed_text"] = SpeedText(p.PortSupportedSpeed);
  j["speed"] = p.PortSpeed;
  j["speed_gbit"] = SpeedsGbit(p.PortSpeed);
  j["speed_text"] = SpeedText(p.PortSpeed);
  j["max_frame_size"] = p.PortMaxFrameSize;
  j["fabric_name"] = WwnText(p.FabricName.wwn);
  j["number_of_discovered_ports"] = p.NumberofDiscoveredPorts;
  // Which of the values above the library reported: the unknown codes and
  // the zeros it leaves in a field it does not fill (every discovered
  // port's type, state, classes, speeds and frame size; every fabric name)
  // are false here and "not reported" in the text.
  const bool fabricNamed =
      std::any_of(std::begin(p.FabricName.wwn), std::end(p.FabricName.wwn),
                  [](std::uint8_t b) { return b != 0; });
  // PrintPort asks ReportedOr for these names, so a key must be spelt the same in both places; one
  // missing here would count as reported. The raw values above stay in the JSON either way.
  j["reported"] = {
      {"port_type", p.PortType != 0 && p.PortType != HBA_PORTTYPE_UNKNOWN},
      {"port_state", p.PortState != 0 && p.PortState != HBA_PORTSTATE_UNKNOWN},
      {"supported_classes_of_service", p.PortSupportedClassofService != 0},
      {"supported_speed", p.PortSupportedSpeed != HBA_PORTSPEED_UNKNOWN &&
                              p.PortSupportedSpeed != kSpeedNotReported},
      {"speed", p.PortSpeed != HBA_PORTSPEED_UNKNOWN &&
                    p.PortSpeed != kSpeedNotReported},
      {"max_frame_size", p.PortMaxFrameSize != 0},
      {"fabric_name", fabricNamed},
  };
  return j;
}

Json EventJson(const HBA_EVENTINFO& e) {
  Json j;
  j["event_code"] = e.EventCode;
  j["event"] = EventName(e.EventCode);
  // Of the 16 bytes after the code only an RSCN's page is filled in.
  if (e.EventCode == HBA_EVENT_RSCN) {
    j["nport_page"] = e.Event.RSCN_EventInfo.NPortPage;
  }
  return j;
}

// Prints whatever the document holds, including one that a failure cut short, so optional parts
// are tested with contains before they are read. The request is used only to choose the layout.
void PrintText(const Json& doc, const Request& request, std::ostream& out) {
  const Command command = request.command;
  const Json& adapters = doc["adapters"];
  if (command == Command::kSummary && doc.contains("library")) {
    out << "Library: " << LibraryText(doc["library"]) << '\n';
  }
  // A host without adapters gives every command the same answer.
  if (request.adapter.empty() &&
      (command == Command::kSummary || command == Command::kAdapters ||
       adapters.empty())) {
    out << "Adapters: " << adapters.size() << '\n';
  }
  if (command == Command::kSummary && !adapters.empty()) {
    out << "One line per port: hbainfo list\n";
  }
  if (command == Command::kList) {
    PrintList(adapters, out);
    return;
  }
  // Run gathers nothing for a names-only request, so index and name are all an entry has. An empty
  // list prints no table heading.
  if (request.namesOnly) {
    Table t({"#", "Name"});
    for (const Json& a : adapters) t.Add({Shown(a["index"]), Shown(a["name"])});
    if (!t.empty()) t.Print(out, 2);
    return;
  }
  for (const Json& a : adapters) {
    out << '\n' << AdapterHeading(a) << '\n';
    // A continue inside this switch goes on to the next adapter, so these commands skip the common
    // layout below; summary, adapters, ports and events fall through to it.
    switch (command) {
      case Command::kStats:
        PrintStats(a, out);
        continue;
      case Command::kFabric:
        PrintFabricCommand(a, out);
        continue;
      case Command::kRnid:
        PrintRnid(a, out);
        continue;
      case Command::kRls:
        PrintRls(a, out);
        continue;
      case Command::kRps:
        PrintRps(a, out);
        continue;
      case Command::kRpl:
        PrintRpl(a, out);
        continue;
      case Command::kLuns:
        // An adapter that is unusable, or that failed before its LUNs were read, has no such
        // member and shows only its heading.
        if (a.contains("luns")) PrintLuns(a["luns"], out);
        continue;
      case Command::kInquiry:
      case Command::kReportLuns:
      case Command::kReadCapacity:
        PrintScsi(a, request, out);
        continue;
      default:
        break;
    }
    if (a.contains("library")) {
      out << "  Library: " << AdapterLibraryText(a["library"]) << '\n';
    }
    if (a.contains("attributes")) PrintAttributes(a["attributes"], out);
    if (a.contains("ports")) {
      for (const Json& p : a["ports"]) {
        const std::string index = Shown(p["index"]);
        // The ports command is about the discovered ports, so the adapter's own port shrinks to
        // one line; the other commands print its full table and statistics.
        if (command == Command::kPorts) {
          out << "  Port " << index << ": " << Shown(p["port_wwn"]) << ", "
              << Shown(p["number_of_discovered_ports"])
              << " discovered ports\n";
        } else {
          out << "  Port " << index << '\n';
          PrintPort(p, out);
          PrintPortStatistics(p, out);
        }
        if (p.contains("fabric")) {
          out << "  Name server of port " << index << '\n';
          PrintFabric(p, out);
        }
        if (p.contains("discovered_ports")) {
          if (command != Command::kPorts) {
            out << "  Discovered ports of port " << index << '\n';
          }
          PrintDiscovered(p["discovered_ports"], out);
        }
      }
    }
    if (a.contains("luns")) PrintLuns(a["luns"], out);
    if (a.contains("events")) {
      out << "  Events\n";
      PrintEvents(a["events"], out);
      if (a.value("events_buffer_full", false)) {
        out << "    buffer full: further events may have been dropped (room "
            << a["events"].size() << ", --max-events)\n";
      }
    }
  }
  if (doc.contains("libraries"))
    PrintLibrariesBesideAdapters(doc["libraries"], out);
}

void ReportFailure(int exitCode, const std::string& message, bool json,
                   std::ostream& out, std::ostream& err) {
  ReportFailure(Failure{exitCode, message, "", std::nullopt}, json, out, err);
}

// All keys are set to null first, so LibraryText can read each of them even when the library
// offers no attributes call or leaves a text empty.
Json LibraryJson(const HBA_ENTRYPOINTSV2& table, const std::string& path) {
  Json j;
  j["path"] = path;
  j["lib_path"] = nullptr;
  j["vendor"] = nullptr;
  j["version"] = nullptr;
  j["build_date"] = nullptr;
  if (table.GetVendorLibraryAttributesHandler == nullptr) return j;
  HBA_LIBRARYATTRIBUTES a;
  std::memset(&a, 0, sizeof a);
  const HBA_UINT32 result = table.GetVendorLibraryAttributesHandler(&a);
  // A failed call may still have filled the texts; only what it wrote is
  // shown.
  const auto text = [](const std::string& t) {
    return t.empty() ? Json(nullptr) : Json(t);
  };
  j["lib_path"] = text(FieldText(a.LibPath));
  j["vendor"] = text(FieldText(a.VName));
  j["version"] = text(FieldText(a.VVersion));
  // Unlike the texts, a date cannot be seen to be unfilled: zeros would print as a date in 1900.
  // It is therefore shown only when the call succeeded.
  if (result == 0) {
    char date[64];
    // A tm counts years from 1900 and months from 0, so 124 and 4 become "2024-05". Whatever
    // numbers the library returns, snprintf stays within the buffer.
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                  a.build_date.tm_year + 1900, a.build_date.tm_mon + 1,
                  a.build_date.tm_mday, a.build_date.tm_hour,
                  a.build_date.tm_min, a.build_date.tm_sec);
    j["build_date"] = date;
  }
  return j;
}

// Builds "PATH (VENDOR VERSION, built DATE)" and leaves out what is null, along with its
// separator; with nothing known the brackets go too.
std::string LibraryText(const Json& library) {
  std::string text = Shown(library["path"]);
  std::string about;
  if (!library["vendor"].is_null()) about += Shown(library["vendor"]);
  if (!library["version"].is_null()) {
    about += (about.empty() ? "" : " ") + Shown(library["version"]);
  }
  if (!library["build_date"].is_null()) {
    std::string date = library["build_date"].get<std::string>();
    // "2024-05-01T12:00:00Z" as "2024-05-01 12:00:00 UTC".
    if (date.size() == 20)
      date = date.substr(0, 10) + " " + date.substr(11, 8) + " UTC";
    // The comma is needed only after a vendor or version; a date alone starts the brackets with
    // "built ".
    about += (about.empty() ? "built " : ", built ") + date;
  }
  if (!about.empty()) text += " (" + about + ")";
  return text;
}

Failure WithHostCheck(Failure f, const HostCheck& host) {
  // Whatever command made the call: a call that failed because the host
  // went away or stopped answering is not the library's failure.
  if (f.exitCode != kExitCallFailed) return f;
  // The host is looked at only now, after the failure, so a working command pays nothing for it.
  // If the host is fine, the failure stays the library's and is returned unchanged.
  std::optional<HostProbe> problem = HostProblem(host);
  if (!problem) return f;
  // A host that is stopping has ended its connections but may take new
  // ones for a moment longer (while it finishes a request): it is gone
  // once its endpoint goes.
  if (problem->outcome != HostProbe::Outcome::kAbsent &&
      problem->outcome != HostProbe::Outcome::kDenied && host.goesAway &&
      host.goesAway()) {
    problem->outcome = HostProbe::Outcome::kAbsent;
  }
  // Only the exit code and message change. The call and status of the first failure stay, so the
  // JSON error still shows which call was interrupted.
  f.exitCode = kExitNoHost;
  if (problem->outcome == HostProbe::Outcome::kAbsent) {
    f.message = "the adapter host at " + host.endpoint +
                " went away during the command (" + f.message + ")";
  } else {
    f.message = HostProblemText(host, *problem, false) + " (" + f.message + ")";
  }
  return f;
}

// Printable is applied here, at the last step, because a message can contain names taken from the
// adapter or the command line.
void PrintMessage(const std::string& message, std::ostream& err) {
  err << "hbainfo: " << Printable(message) << '\n';
}

// For failures outside a report, so a JSON reader still gets one whole document with an empty
// adapter list and the error. The message goes to err in both forms, which keeps out free for the
// document.
void ReportFailure(const Failure& f, bool json, std::ostream& out,
                   std::ostream& err) {
  PrintMessage(f.message, err);
  if (json) {
    Json doc;
    doc["adapters"] = Json::array();
    doc["error"] = ErrorJson(f);
    WriteJson(doc, out);
  }
}

// Returns the exit code of the command. A Failure thrown while resolving or gathering is caught
// here and becomes part of the document; any other exception passes on to the caller.
int Run(const HBA_ENTRYPOINTSV2& table, const Request& request,
        const HostCheck& host, std::ostream& out, std::ostream& err) {
  Json doc;
  if (!request.libraryPath.empty()) {
    doc["library"] = LibraryJson(table, request.libraryPath);
  }
  // Created before the try block, because the printing code and the failure path both read this
  // member whatever happens in between.
  doc["adapters"] = Json::array();
  int code = kExitOk;
  try {
    std::vector<std::string> names;
    const std::vector<Target> targets = Resolve(table, request, host, &names);
    // Every adapter is listed first, so that a failure on one still
    // leaves the others named in the report.
    for (const Target& target : targets) {
      doc["adapters"].push_back(TargetJson(target));
    }
    if (!request.namesOnly) {
      GatherAll(table, request, targets, err, doc["adapters"]);
    }
    // The registered libraries are added only to a report on all adapters, and only after
    // gathering, since the callback is given the filled adapter entries. A failure above skips
    // this step.
    if (request.registeredLibraries && !request.namesOnly &&
        (request.command == Command::kSummary ||
         request.command == Command::kAdapters) &&
        request.adapter.empty()) {
      doc["libraries"] = request.registeredLibraries(doc["adapters"]);
    }
  } catch (const Failure& caught) {
    // The host check comes before anything uses the exit code, because it can turn a failed call
    // into a missing host. A failure Resolve already threw as kExitNoHost passes through
    // unchanged.
    const Failure f = WithHostCheck(caught, host);
    code = f.exitCode;
    // What does not exist is not reported: no adapter is half there.
    if (code == kExitNoAdapter) {
      doc["adapters"] = Json::array();
    }
    PrintMessage(f.message, err);
    doc["error"] = ErrorJson(f);
  }
  // JSON is written after a failure too, with the error beside whatever was gathered. The text
  // report is left out when a failure leaves no adapter to show, since the message on err then
  // says it all.
  if (request.json) {
    WriteJson(doc, out);
  } else if (code == kExitOk || !doc["adapters"].empty()) {
    PrintText(doc, request, out);
  }
  return code;
}

}  // namespace hbainfo
