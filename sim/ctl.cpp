// svfsim ctl COMMAND ...: the control ops of a running simulated host for a
// user at a terminal. Adapters are named by their SCSI port number (as in
// the topology and the registry's "Scsi Port N" keys), targets by their
// port WWN; the host itself tells which adapter and which target index
// that is (op 114).
#include "ctl.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "svf/driver_records.h"
#include "svfsim/control.h"
#include "svfsim/host.h"
#include "svfsim/server.h"
#include "svfsim/stop.h"

namespace svfsim::ctl {

namespace {

// These values are the command's exit contract: the footer text in Run spells them out for users,
// so a change here must be made there too. A Failed carries one of them from the place of the
// error to Run, which returns it.
constexpr int kExitDone = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoHost = 3;
constexpr int kExitNoSuchThing = 4;

// The port record's state codes (SetPortState).
constexpr std::uint32_t kStateOnline = 0;
constexpr std::uint32_t kStateOffline = 1;
constexpr std::uint32_t kStateLinkDown = 2;
// The IOCTL_SCSI_MINIPORT code, whose requests carry a driver command.
constexpr std::uint32_t kMiniportIoctl = 0x0004D008u;
// How often log --follow asks for new records.
constexpr auto kFollowInterval = std::chrono::milliseconds(500);
// The RLIR report that `event PORT rlir` sends without --payload: the ELS
// command, a report header, and the incident port's WWN (the adapter's
// first target's, if it has one).
constexpr std::uint8_t kRlirHeader[] = {0x79, 0, 0, 0, 0x11, 0x10, 0x04, 0x20};

// Thrown by the helpers and by Run itself to abandon a command. Run catches it, prints the message
// to stderr and returns the code; Log also catches it, because it has a thread to join first.
struct Failed {
  int code;
  std::string message;
};

// The longest result, 0xFFFFFFFF, takes 10 characters and a terminator, so 16 bytes hold any
// input.
std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// Reads exactly eight bytes from the pointer, so the caller must have checked the length. The
// result is 23 characters long: sixteen digits and seven colons.
std::string WwnText(const std::uint8_t* wwn) {
  char text[32];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x",
                wwn[0], wwn[1], wwn[2], wwn[3], wwn[4], wwn[5], wwn[6], wwn[7]);
  return text;
}

std::string Lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A number as the topology writes them: decimal, or hexadecimal after 0x.
std::optional<std::uint64_t> Number(const std::string& text,
                                    std::uint64_t max = 0xFFFFFFFFu) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  std::size_t i = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < text.size(); ++i) {
    const char c =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > max) return std::nullopt;
  }
  return v;
}

// Hex bytes, optionally separated by blanks, ':' or '-'.
std::optional<std::vector<std::uint8_t>> HexBytes(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(
        std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The name must be written in lower case without '-' or '_'. Code reduces only the typed text to
// that form and compares it with the entry as it stands, so an entry such as "linkUp" would never
// match.
struct Named {
  const char* name;
  std::uint32_t code;
};

constexpr Named kEventCodes[] = {
    {"lip", kEventLip},
    {"linkup", kEventLinkUp},
    {"linkdown", kEventLinkDown},
    {"lipreset", kEventLipReset},
    {"proprietary", kEventProprietary},
    {"rscn", kEventRscn},
    {"rlir", kEventRlir},
};

// A command added here needs its case in CommandName as well, or the log will show it by number
// only.
constexpr Named kCommands[] = {
    {"query", svf::drv::DrvQuery},
    {"registeraen", svf::drv::DrvRegisterAen},
    {"getaen", svf::drv::DrvGetAen},
    {"sendrnid", svf::drv::DrvSendRnid},
    {"getdata", svf::drv::DrvGetData},
    {"setdata", svf::drv::DrvSetData},
    {"scsipassthrough", svf::drv::DrvScsiPassThrough},
    {"ctpassthrough", svf::drv::DrvCtPassThrough},
    {"gethwinfo", svf::drv::DrvGetHwInfo},
    {"elspassthrough", svf::drv::DrvElsPassThrough},
};

// A name of the table (case, '-' and '_' ignored; commands also with
// their "Drv" prefix) or a number.
template <std::size_t N>
std::optional<std::uint32_t> Code(const Named (&table)[N],
                                  const std::string& text, bool dropDrv) {
  std::string key;
  for (char c : Lower(text)) {
    if (c != '-' && c != '_') key += c;
  }
  if (dropDrv && key.rfind("drv", 0) == 0) key = key.substr(3);
  for (const Named& n : table) {
    if (key == n.name) return n.code;
  }
  if (const auto v = Number(text)) return static_cast<std::uint32_t>(*v);
  return std::nullopt;
}

const char* CommandName(std::uint32_t code) {
  switch (code) {
    case svf::drv::DrvQuery:
      return "DrvQuery";
    case svf::drv::DrvRegisterAen:
      return "DrvRegisterAen";
    case svf::drv::DrvGetAen:
      return "DrvGetAen";
    case svf::drv::DrvSendRnid:
      return "DrvSendRnid";
    case svf::drv::DrvGetData:
      return "DrvGetData";
    case svf::drv::DrvSetData:
      return "DrvSetData";
    case svf::drv::DrvScsiPassThrough:
      return "DrvScsiPassThrough";
    case svf::drv::DrvCtPassThrough:
      return "DrvCtPassThrough";
    case svf::drv::DrvGetHwInfo:
      return "DrvGetHwInfo";
    case svf::drv::DrvElsPassThrough:
      return "DrvElsPassThrough";
    default:
      return nullptr;
  }
}

std::string StatusText(std::uint32_t status) {
  switch (status) {
    case kCtlStatusAccessDenied:
      return "the host refused it: control operations are open only to the "
             "account that runs the host, and to root (5, access denied)";
    case kCtlStatusNoMoreConnections:
      return "the host serves as many connections as it takes; try again "
             "later (71, no more connections)";
    case kCtlStatusInvalidData:
      return "the host refused it (13, invalid data)";
    case kCtlStatusNotSupported:
      return "the host cannot do that (50, not supported)";
    case kCtlStatusInvalidParameter:
      return "the host refused it (87, invalid parameter)";
    case kCtlStatusNotConnected:
      return "the host went away (1167)";
    default:
      return "the host answered status " + std::to_string(status);
  }
}

// A connected client and the number of adapters of the host it reaches.
class Session {
 public:
  explicit Session(const std::string& endpoint) {
    std::string error;
    const std::string where = endpoint.empty() ? DefaultEndpoint() : endpoint;
    if (!client_.Connect(where, &error)) {
      throw Failed{kExitNoHost,
                   "no simulated host answers at " + where + ": " + error};
    }
    std::uint32_t version = 0;
    const std::uint32_t s = client_.Hello(&version, &adapters_);
    if (s == kCtlStatusAccessDenied || s == kCtlStatusNoMoreConnections) {
      throw Failed{kExitRefused, where + ": " + StatusText(s)};
    }
    if (s != kCtlStatusSuccess) {
      throw Failed{
          kExitNoHost,
          where + " does not answer as a simulated host: " + StatusText(s)};
    }
  }

  ControlClient& client() { return client_; }

  struct Found {
    std::uint32_t adapter = 0;
    svfsim::ControlFace::AdapterLayout layout;
  };
  Found AdapterOnPort(std::uint32_t port) {
    std::string ports;
    for (std::uint32_t a = 0; a < adapters_; ++a) {
      Found f;
      f.adapter = a;
      const std::uint32_t s = client_.DescribeAdapter(a, &f.layout);
      if (s != kCtlStatusSuccess) {
        throw Failed{s == kCtlStatusNotConnected ? kExitNoHost : kExitRefused,
                     "cannot learn the host's adapters: " + StatusText(s)};
      }
      if (f.layout.scsiPort == port) return f;
      ports += (ports.empty() ? "" : ", ") + std::to_string(f.layout.scsiPort);
    }
    throw Failed{
        kExitNoSuchThing,
        "no adapter on SCSI port " + std::to_string(port) +
            (ports.empty() ? " (the host has no adapters)"
                           : " (adapters are on ports " + ports + ")")};
  }

  // Ends with status s unless it is success.
  void Expect(std::uint32_t s, const std::string& what) {
    if (s == kCtlStatusSuccess) return;
    throw Failed{s == kCtlStatusNotConnected ? kExitNoHost : kExitRefused,
                 what + ": " + StatusText(s)};
  }

 private:
  ControlClient client_;
  std::uint32_t adapters_ = 0;
};

// Accepts 0 to 255, in decimal or after 0x. Anything else is a usage error, which differs from a
// well-formed port that no adapter has: that one ends in AdapterOnPort with its own code.
std::uint32_t Port(const std::string& text) {
  const auto v = Number(text, 255);
  if (!v) throw Failed{kExitUsage, "not a SCSI port number: " + text};
  return static_cast<std::uint32_t>(*v);
}

std::string AdapterText(std::uint32_t port, std::uint32_t adapter) {
  return "SCSI port " + std::to_string(port) + " (adapter " +
         std::to_string(adapter) + ")";
}

// Queues an event; an adapter whose reporting is off drops it, as the
// driver does, which is told but is no failure when `dropIsFine`.
void Inject(Session& host, std::uint32_t port, const Session::Found& f,
            std::uint32_t code, std::uint32_t parameter,
            const std::vector<std::uint8_t>& payload, bool dropIsFine) {
  // The event is tried first and the registration asked about only after a refusal, since an
  // invalid parameter may have other causes. If the adapter is registered, or EventState itself
  // fails, the original status goes on to Expect below.
  const std::uint32_t s =
      host.client().InjectEvent(f.adapter, code, parameter, payload);
  if (s == kCtlStatusInvalidParameter) {
    bool registered = false;
    std::uint32_t pending = 0;
    if (host.client().EventState(f.adapter, &registered, &pending) ==
            kCtlStatusSuccess &&
        !registered) {
      const std::string why = AdapterText(port, f.adapter) +
                              " is not registered for events; the driver "
                              "drops the event " +
                              Hex(code);
      // port-state passes true, because its main work, the state change, is already done by then;
      // the event command passes false, because the event was all it was asked for.
      if (dropIsFine) {
        std::printf("svfsim ctl: no event queued: %s\n", why.c_str());
        return;
      }
      throw Failed{kExitRefused, why};
    }
  }
  host.Expect(s, "event " + Hex(code) + " on " + AdapterText(port, f.adapter));
  std::printf("svfsim ctl: queued event %s on %s\n", Hex(code).c_str(),
              AdapterText(port, f.adapter).c_str());
}

void PrintRecord(std::size_t index, const EnvelopeRecord& e,
                 const std::vector<std::uint32_t>& ports) {
  const std::string port =
      e.adapter < ports.size() ? std::to_string(ports[e.adapter]) : "?";
  std::string what = "ioctl " + Hex(e.code);
  if (e.code == kMiniportIoctl &&
      e.in.size() >= svf::drv::envelope::kSubCode + 2) {
    const std::uint32_t command =
        svf::drv::GetU32(e.in.data() + svf::drv::envelope::kControlCode);
    const std::uint32_t sub =
        svf::drv::GetU16(e.in.data() + svf::drv::envelope::kSubCode);
    const char* name = CommandName(command);
    what = (name != nullptr ? std::string(name) : Hex(command)) + "/" +
           std::to_string(sub);
  }
  std::printf("%zu  port %s  %s  in %u  out %u\n", index, port.c_str(),
              what.c_str(), e.inLength, e.outLength);
}

int Log(Session& host, bool follow) {
  std::vector<std::uint32_t> ports;
  for (std::uint32_t a = 0;; ++a) {
    svfsim::ControlFace::AdapterLayout layout;
    if (host.client().DescribeAdapter(a, &layout) != kCtlStatusSuccess) break;
    ports.push_back(layout.scsiPort);
  }
  std::atomic<bool> stop{false};
  std::thread waiter;
  if (follow) {
    std::string error;
    if (!stop::Install(&error)) throw Failed{kExitRefused, error};
    waiter = std::thread([&stop] {
      (void)stop::Wait();
      stop = true;
    });
  }
  std::size_t shown = 0;    // records of the current log already printed
  std::size_t printed = 0;  // numbers the records across clearings
  int code = kExitDone;
  try {
    for (;;) {
      std::vector<EnvelopeRecord> log;
      host.Expect(host.client().ReadEnvelopeLog(&log), "reading the log");
      if (log.size() < shown) shown = 0;  // cleared meanwhile
      for (std::size_t i = shown; i < log.size(); ++i) {
        PrintRecord(printed++, log[i], ports);
      }
      std::fflush(stdout);
      shown = log.size();
      if (!follow || stop) break;
      // A full log drops its oldest records: cleared here so that none is
      // missed or shown twice.
      if (log.size() >= svfsim::ControlFace::kEnvelopeLogLimit) {
        host.Expect(host.client().ClearEnvelopeLog(), "clearing the log");
        shown = 0;
      }
      for (auto waited = std::chrono::milliseconds(0);
           waited < kFollowInterval && !stop;
           waited += std::chrono::milliseconds(50)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (stop) break;
    }
  } catch (const Failed& f) {
    code = f.code;
    std::fprintf(stderr, "svfsim ctl: %s\n", f.message.c_str());
  }
  if (waiter.joinable()) {
    stop::Request();  // wakes the waiter when no signal came
    waiter.join();
    stop::Done();
  }
  return code;
}

}  // namespace

int Run(int argc, char** argv) {
  CLI::App app{
      "Drives a running simulated host: events, port states, targets, "
      "counters, faults, the envelope log, stop. PORT is the SCSI port "
      "number of an adapter (as in the topology).",
      "svfsim ctl"};
  app.footer(
      "Exit codes: 0 done; 1 the host refused or failed; 2 a bad command "
      "line; 3 no host answers; 4 no such port or target. See "
      "docs/simulator.md, \"svfsim ctl\".");
  app.allow_windows_style_options(false);
  std::string endpoint;
  app.add_option("-s,--socket", endpoint,
                 "the host's endpoint; default: $SVFHBA_HOST, else " +
                     BuiltInEndpoint())
      ->type_name("PATH");
  app.require_subcommand(1, 1);

  std::string port, code, param, payload, wwn, presence, state, command, delta;
  bool quiet = false;
  bool follow = false;
  Fault fault;
  std::string subCode, status, detail, responseLen;

  CLI::App* event = app.add_subcommand(
      "event",
      "queue a driver event: CODE is lip, linkUp, linkDown, "
      "lipReset, proprietary, rscn, rlir or a number; PARAM the "
      "RSCN's affected port data");
  event->add_option("PORT", port)->required();
  event->add_option("CODE", code)->required();
  event->add_option("PARAM", param);
  event
      ->add_option("--payload", payload,
                   "rlir: the report, up to 128 hex bytes (default: an "
                   "RLIR header and the adapter's first target's WWN)")
      ->type_name("HEX");

  CLI::App* portState = app.add_subcommand(
      "port-state",
      "set the adapter's port online, offline or linkdown, and "
      "queue the event the driver reports for it (link up or "
      "link down)");
  portState->add_option("PORT", port)->required();
  portState->add_option("STATE", state)
      ->required()
      ->check(CLI::IsMember({"online", "offline", "linkdown"}));
  portState->add_flag("--quiet", quiet,
                      "change the state only; queue no event");

  CLI::App* target = app.add_subcommand(
      "target", "make a target of the adapter present or absent");
  target->add_option("PORT", port)->required();
  target->add_option("WWN", wwn, "the target's port WWN")->required();
  target->add_option("PRESENCE", presence)
      ->required()
      ->check(CLI::IsMember({"present", "absent"}));

  CLI::App* counters = app.add_subcommand(
      "counters", "add DELTA to every link and FC-4 counter of the adapter");
  counters->add_option("PORT", port)->required();
  counters->add_option("DELTA", delta)->required();

  CLI::App* faultCmd = app.add_subcommand(
      "fault",
      "force a fault on the adapter's driver COMMAND (query, "
      "registerAen, getAen, sendRnid, getData, setData, "
      "scsiPassThrough, ctPassThrough, getHwInfo, elsPassThrough, "
      "all, or a code)");
  faultCmd->add_option("PORT", port)->required();
  faultCmd->add_option("COMMAND", command)->required();
  faultCmd->add_option("--sub-code", subCode, "only this sub-code")
      ->type_name("N");
  faultCmd->add_option("--status", status, "the driver Status to answer")
      ->type_name("N");
  faultCmd->add_option("--detail-status", detail, "the DetailStatus to answer")
      ->type_name("N");
  faultCmd
      ->add_option("--response-len", responseLen, "the ResponseLen to answer")
      ->type_name("N");
  faultCmd
      ->add_option("--ioctl-error", fault.ioctlError,
                   "DeviceIoControl fails with this Win32 code")
      ->type_name("CODE");
  faultCmd
      ->add_option("--open-error", fault.openError,
                   "opening the port device fails with this Win32 code")
      ->type_name("CODE");
  faultCmd->add_option("--delay", fault.delayMs, "answer only after MS")
      ->type_name("MS");
  faultCmd
      ->add_option("--count", fault.count,
                   "apply to the next N requests only (default: until cleared)")
      ->type_name("N");

  CLI::App* clear = app.add_subcommand(
      "clear-faults",
      "remove the faults of the adapter (without PORT: every "
      "fault and request fault of the host)");
  clear->add_option("PORT", port);

  CLI::App* log = app.add_subcommand(
      "log",
      "print the host's envelope log: every request on an adapter's "
      "SCSI port device");
  log->add_flag("--follow", follow,
                "keep printing new requests until Ctrl-C or SIGTERM");

  CLI::App* stopCmd =
      app.add_subcommand("stop", "stop the svfsim serving the endpoint");

  // The first word that is not an option must name a command; CLI11
  // would only say that one is required.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-s" || word == "--socket") {
      ++i;
      continue;
    }
    if (word.empty() || word[0] == '-' || word.rfind("--socket=", 0) == 0) {
      continue;
    }
    std::string names;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) {
      names += (names.empty() ? "" : ", ") + sub->get_name();
      known = known || sub->get_name() == word;
    }
    if (!known) {
      std::fprintf(stderr, "svfsim ctl: no command %s (the commands: %s)\n",
                   word.c_str(), names.c_str());
      return kExitUsage;
    }
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int exit = app.exit(e);
    return exit == 0 ? kExitDone : kExitUsage;
  }

  try {
    Session host(endpoint);
    if (event->parsed()) {
      const Session::Found f = host.AdapterOnPort(Port(port));
      const auto c = Code(kEventCodes, code, false);
      if (!c) throw Failed{kExitUsage, "not an event code: " + code};
      std::uint32_t parameter = 0;
      if (!param.empty()) {
        const auto p = Number(param);
        if (!p) throw Failed{kExitUsage, "not a number: " + param};
        parameter = static_cast<std::uint32_t>(*p);
      }
      std::vector<std::uint8_t> report;
      if (!payload.empty()) {
        const auto bytes = HexBytes(payload);
        if (!bytes || bytes->size() > kRlirPayloadSize) {
          throw Failed{kExitUsage, "--payload takes up to 128 hex bytes"};
        }
        report = *bytes;
      } else if (*c == kEventRlir) {
        report.assign(std::begin(kRlirHeader), std::end(kRlirHeader));
        if (!f.layout.targets.empty()) {
          for (std::uint8_t b : f.layout.targets.front().portWwn) {
            report.push_back(b);
          }
        }
      }
      Inject(host, Port(port), f, *c, parameter, report, false);
    } else if (portState->parsed()) {
      const std::uint32_t p = Port(port);
      const Session::Found f = host.AdapterOnPort(p);
      const std::uint32_t stateCode = state == "online"    ? kStateOnline
                                      : state == "offline" ? kStateOffline
                                                           : kStateLinkDown;
      host.Expect(host.client().SetPortState(f.adapter, stateCode),
                  "port state of " + AdapterText(p, f.adapter));
      std::printf("svfsim ctl: %s is %s\n", AdapterText(p, f.adapter).c_str(),
                  state.c_str());
      if (!quiet) {
        Inject(host, p, f,
               stateCode == kStateOnline ? kEventLinkUp : kEventLinkDown, 0, {},
               true);
      }
    } else if (target->parsed()) {
      const std::uint32_t p = Port(port);
      const Session::Found f = host.AdapterOnPort(p);
      const auto bytes = HexBytes(wwn);
      if (!bytes || bytes->size() != 8)
        throw Failed{kExitUsage, "not a WWN: " + wwn};
      std::optional<std::uint32_t> index;
      for (std::uint32_t i = 0; i < f.layout.targets.size(); ++i) {
        if (std::equal(bytes->begin(), bytes->end(),
                       f.layout.targets[i].portWwn)) {
          index = i;
        }
      }
      if (!index) {
        throw Failed{kExitNoSuchThing, AdapterText(p, f.adapter) +
                                           " has no target " +
                                           WwnText(bytes->data())};
      }
      host.Expect(host.client().SetTargetPresent(f.adapter, *index,
                                                 presence == "present"),
                  "target " + WwnText(bytes->data()));
      std::printf("svfsim ctl: target %s of %s is %s\n",
                  WwnText(bytes->data()).c_str(),
                  AdapterText(p, f.adapter).c_str(), presence.c_str());
    } else if (counters->parsed()) {
      const std::uint32_t p = Port(port);
      const Session::Found f = host.AdapterOnPort(p);
      const auto d = Number(delta, ~std::uint64_t{0} >> 1);
      if (!d) throw Failed{kExitUsage, "not a number: " + delta};
      host.Expect(host.client().BumpCounters(f.adapter, *d),
                  "counters of " + AdapterText(p, f.adapter));
      std::printf("svfsim ctl: counters of %s raised by %llu\n",
                  AdapterText(p, f.adapter).c_str(),
                  static_cast<unsigned long long>(*d));
    } else if (faultCmd->parsed()) {
      const std::uint32_t p = Port(port);
      const Session::Found f = host.AdapterOnPort(p);
      fault.adapter = f.adapter;
      if (Lower(command) == "all") {
        fault.controlCode = 0;
      } else {
        const auto c = Code(kCommands, command, true);
        if (!c) throw Failed{kExitUsage, "not a driver command: " + command};
        fault.controlCode = *c;
      }
      const auto signedField = [](const std::string& text, const char* what,
                                  auto* field) {
        if (text.empty()) return;
        const auto v = Number(text);
        if (!v)
          throw Failed{kExitUsage,
                       std::string("not a number for ") + what + ": " + text};
        *field = static_cast<std::remove_reference_t<decltype(*field)>>(*v);
      };
      signedField(subCode, "--sub-code", &fault.subCode);
      signedField(status, "--status", &fault.status);
      signedField(detail, "--detail-status", &fault.detailStatus);
      signedField(responseLen, "--response-len", &fault.responseLen);
      host.Expect(host.client().AddFault(fault),
                  "fault on " + AdapterText(p, f.adapter));
      std::printf("svfsim ctl: fault added on %s\n",
                  AdapterText(p, f.adapter).c_str());
    } else if (clear->parsed()) {
      if (port.empty()) {
        host.Expect(host.client().ClearFaults(), "clearing the faults");
        std::printf("svfsim ctl: every fault cleared\n");
      } else {
        const std::uint32_t p = Port(port);
        const Session::Found f = host.AdapterOnPort(p);
        host.Expect(host.client().ClearFaults(f.adapter),
                    "clearing the faults of " + AdapterText(p, f.adapter));
        std::printf("svfsim ctl: faults of %s cleared\n",
                    AdapterText(p, f.adapter).c_str());
      }
    } else if (log->parsed()) {
      return Log(host, follow);
    } else if (stopCmd->parsed()) {
      host.Expect(host.client().RequestStop(), "stopping the host");
      std::printf("svfsim ctl: the host stops\n");
    }
  } catch (const Failed& f) {
    std::fprintf(stderr, "svfsim ctl: %s\n", f.message.c_str());
    return f.code;
  }
  return kExitDone;
}

}  // namespace svfsim::ctl
