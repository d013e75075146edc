// hbainfo: shows the Sarvel Fibre Channel adapters that the vendor library
// reports, by loading the library as a common HBA API loader does and
// calling it through its entry-point table alone. docs/hbainfo.md
// describes the commands, the JSON form and the exit codes.
//
// Built twice for Windows: beside the simulated-host library (with --sim
// and the adapter host) and, with HBAINFO_PRODUCT_LIBRARY, beside the
// product library, which talks to the driver and has no adapter host.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cmd_doctor.h"
#include "cmd_libraries.h"
#include "cmd_metrics.h"
#include "cmd_snapshot.h"
#include "cmd_watch.h"
#include "command_support.h"
#include "commands.h"
#include "fabric_text.h"
#include "hba_library.h"
#include "host_probe.h"
#include "loader_probe.h"
#include "loader_source.h"
#include "os.h"
#include "scsi_text.h"
#include "sim_host.h"
#include "text.h"

#ifndef SVF_VERSION
#error "the build passes the version as SVF_VERSION"
#endif

namespace hbainfo {

// Whether the command line asks for JSON, read from the words themselves:
// a command line that does not parse still gets its answer as JSON.
bool WantsJson(int argc, char** argv) {
  // Looks no further than "--", since the words after it are operands. It depends on nothing but
  // argv, so main can ask again after an exception has discarded what Main parsed.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

namespace {

// Read after a simulated host has started; when it is unset, Main falls back to
// os::DefaultHostEndpoint.
constexpr const char* kHostEnv = "SVFHBA_HOST";
// The common HBA API loader that --loader loads; set, it also makes the
// loader the default source of adapters.
constexpr const char* kLoaderEnv = "SVFHBA_LOADER";
// How long doctor waits for the adapter host's answer.
constexpr std::chrono::milliseconds kDoctorHostLimit{5000};
// The upper bound that NumberCheck enforces for --max-events; the option's help text repeats the
// number.
constexpr std::uint32_t kMaxEventRoom = 4096;
#ifdef HBAINFO_PRODUCT_LIBRARY
// A constant and not a macro at each use, so both builds compile both branches and differ only in
// which one runs.
constexpr bool kHasAdapterHost = false;
#else
constexpr bool kHasAdapterHost = true;
#endif
// This is 604800, the number the help text of --duration names; the two have to change together.
constexpr std::uint32_t kMaxWatchSeconds = 7 * 24 * 3600;
// How long a host that takes connections gets to answer hbainfo's own
// probe once the library found it silent: twice the library's probe.
constexpr std::uint32_t kAnswerWaitMs = 2000;
// How long a host that ended the connections and does not answer gets to
// go away (a host that stops finishes the request under way first).
constexpr std::uint32_t kGoneWaitMs = 3000;

// Why the library could not be loaded, and what to do, when the reason is
// the adapter host: an account outside the host's group cannot use its
// store of named objects, so the library does not even register.
std::string WithHostReason(const std::string& error,
                           const std::string& endpoint) {
  // The product build has no host to ask, so the error goes back as it came and no time is spent
  // on a probe.
  if (!kHasAdapterHost) return error;
  // Called only after a load has failed, so the wait of up to two seconds does not slow a normal
  // start.
  const HostProbe p = ProbeHost(endpoint, kAnswerWaitMs);
  // Only a refused access explains a failed load here; with every other outcome the library's own
  // error stands alone.
  if (p.outcome != HostProbe::Outcome::kDenied) return error;
  return error + ": " + HostProblemText(HostCheck{endpoint, {}, {}}, p, true);
}

// Every command that takes an adapter binds the same Request field. That works because at most one
// command is accepted per run.
CLI::Option* AdapterArgument(CLI::App* command, Request* r) {
  return command
      ->add_option("adapter", r->adapter,
                   "an adapter name (Sarvel-svfmpd-1), its index in the "
                   "library's list (0), or a node or port WWN "
                   "(20:00:02:53:56:41:20:01); default: every adapter")
      ->type_name("ADAPTER");
}

// --version: the tool's version and the library it would load.
int PrintVersion(const std::string& path, const HBA_ENTRYPOINTSV2& table,
                 bool json) {
  const Json library = LibraryJson(table, path);
  if (json) {
    Json doc;
    doc["hbainfo"] = {{"version", SVF_VERSION}};
    doc["library"] = library;
    // The empty list keeps the member in place, so a reader of the JSON finds "adapters" in this
    // document too.
    doc["adapters"] = Json::array();
    std::cout << DumpJson(doc, 2) << '\n';
  } else {
    std::cout << "hbainfo " << SVF_VERSION
              << "\nLibrary: " << LibraryText(library) << '\n';
  }
  return kExitOk;
}

// The adapter a command needs one of.
void RequiredAdapter(CLI::App* command, Request* r) {
  // Starts from the optional argument and replaces its description, since the sentence about a
  // default of every adapter does not hold for a required one.
  AdapterArgument(command, r)
      ->required()
      ->description(
          "an adapter name (Sarvel-svfmpd-1), its index in the library's "
          "list (0), or a node or port WWN");
}

// A decimal number from `low` to `high`, for every numeric option: the
// option list shows "N" (not CLI11's "UINT:UINT in [...]"), and a bad
// value is named as such.
CLI::Validator NumberCheck(unsigned long low, unsigned long high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        // Nine digits at most keep the value below 2^32 and std::stoul from throwing: the largest
        // is 999999999. With the limits 1 and 4096, "4096" passes, while "0", "-1", "0x10" and an
        // empty text are refused.
        const bool digits =
            !text.empty() && text.size() <= 9 &&
            text.find_first_not_of("0123456789") == std::string::npos;
        const unsigned long n = digits ? std::stoul(text) : 0;
        // What the lambda returns is the message CLI11 reports for a bad value.
        if (digits && n >= low && n <= high) return "";
        return "\"" + text + "\" is not a number from " + std::to_string(low) +
               " to " + std::to_string(high);
      },
      "");
}

// Only tests the text: the parsed value is dropped and the option stores the WWN as it was typed.
CLI::Validator WwnCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return ParseWwn(text) ? "" : "not a WWN: " + text;
      },
      "");
}

// ADAPTER PORTWWN [LUN] of the commands that send one SCSI command.
void ScsiArguments(CLI::App* command, Request* r, bool withLun) {
  // CLI11 fills positional arguments in the order they were added, so ADAPTER has to be added
  // before PORTWWN, and that before LUN.
  RequiredAdapter(command, r);
  command
      ->add_option("portwwn", r->remoteWwn,
                   "the port WWN of the remote port (a discovered port)")
      ->type_name("PORTWWN")
      ->required()
      ->check(WwnCheck());
  // reportluns asks the remote port for its whole list and so takes no LUN.
  if (!withLun) return;
  command
      ->add_option("lun", r->lun,
                   "the LUN: 0-255, 256-16383 (flat space), or its 8 bytes "
                   "in hex (0001000000000000)")
      ->type_name("LUN")
      ->required()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return ParseLun(text) ? "" : "not a LUN: " + text;
          },
          ""));
}

// Main parses the interval texts again after the command line and uses the result of
// --inventory-interval without a test. It may do so because this check has already refused what
// ParseDuration does not take.
CLI::Validator DurationCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return ParseDuration(text) ? ""
                                   : "\"" + text +
                                         "\" is not a duration from 100ms "
                                         "to 7d (500ms, 15s, 5m, 1h)";
      },
      "");
}

// As with durations, this check is what lets Main dereference ParseListenAddress without asking;
// here the parser's own reason becomes the message.
CLI::Validator ListenCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::string why;
        return ParseListenAddress(text, &why) ? "" : why;
      },
      "");
}

// Shared by rnid --id and rls --id, whose texts Main turns into request.remotePortId after
// parsing.
CLI::Validator PortIdCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return ParsePortId(text) ? ""
                                 : "not a port identifier (0x000000 to "
                                   "0xFFFFFF): " +
                                       text;
      },
      "");
}

// Runs in a fixed order: parse, refuse wrong combinations, start the simulated host, answer
// `libraries` and `doctor`, load the library or the loader, then run the command. Usage errors
// thus end the program before anything is started or loaded. The value returned is the exit code,
// which main still passes through FinishOutput.
int Main(int argc, char** argv) {
  // The child that probes one library for `libraries`, `doctor` and
  // --loader's listing (loader_probe.h): no command line of its own.
  if (argc >= 2 && std::strcmp(argv[1], kProbeCommand) == 0) {
    // Comes before the probe, as it comes before OpenLoader below, so that text a library prints
    // by itself stays out of the report on std::cout.
    os::KeepStandardOutputForReport();
    // With no words after the command the range is empty, as argc is at least 2 here.
    return RunProbeChild(std::vector<std::string>(argv + 2, argv + argc),
                         std::cout);
  }
  // "/?" asks for help, as Windows programs take it.
  static char helpOption[] = "--help";
  for (int i = 1; i < argc; ++i) {
    // argv holds pointers to non-const char, so the replacement is a writable array, and a static
    // one because argv keeps pointing at it.
    if (std::strcmp(argv[i], "/?") == 0) argv[i] = helpOption;
  }
  // Asked before parsing, because `json` is only reliable once the whole command line has parsed.
  const bool jsonWanted = WantsJson(argc, argv);
  CLI::App app{
      "Shows the Sarvel Fibre Channel adapters that the vendor "
      "library reports.",
      "hbainfo"};
  // "/data/x.json" is a path, not an option, on every system.
  app.allow_windows_style_options(false);
  app.footer(
      "Without a command it shows every adapter with its attributes, its\n"
      "ports with their statistics and the name server's listing, the\n"
      "ports discovered behind them, its logical units and its events.\n"
      "The options of hbainfo itself (--sim, --json, --library,\n"
      "--max-events) may also follow a command.\n"
      "Exit codes: 0 success; 1 a library call failed; 2 usage error;\n"
      "3 no adapter host (or it went away, or does not answer), or the\n"
      "library cannot be loaded; 4 no such adapter, port or discovered\n"
      "port.\n"
      "Environment: SVFHBA_LIBRARY (the library), SVFHBA_HOST (the\n"
      "adapter-host endpoint). See hbainfo(1) and docs/hbainfo.md.");

  // The options below keep references to these variables and write to them during app.parse, so
  // they must live in this scope at least until then.
  std::string library;
  std::string loaderPath;
  std::string topology;
  bool json = false;
  bool version = false;
  Request request;
  app.add_flag("--version", version,
               "print the version of hbainfo and of the library it loads");
  app.add_option("--library", library,
                 std::string("the vendor library to load; default: "
                             "$SVFHBA_LIBRARY, else the one registered for "
                             "the HBA API loaders, else ") +
                     os::LibraryFileName() + " beside hbainfo")
      ->type_name("PATH");
  // The topology is optional, so an empty `topology` does not mean that --sim is absent. `--sim`
  // alone counts 1 and leaves the text empty; the code below therefore asks sim->count().
  CLI::Option* sim =
      app.add_option("--sim", topology,
                     kHasAdapterHost
                         ? "serve a simulated adapter host inside hbainfo, "
                           "built from TOPOLOGY (JSON) or, when none is "
                           "named, from the default topology"
                         : "not in this build: the product library has no "
                           "adapter host (use the simulated-host hbainfo)")
          ->expected(0, 1)
          ->type_name("[TOPOLOGY]")
          ->check(CLI::ExistingFile.description(""));
  // Takes an optional path like --sim, so here too the count tells whether the option was given.
  CLI::Option* loader =
      app.add_option("--loader", loaderPath,
                     "work through the common HBA API loader, on the "
                     "adapters of every registered vendor library; "
                     "default: $SVFHBA_LOADER, else " +
                         os::DefaultLoaderPath())
          ->expected(0, 1)
          ->type_name("[PATH]");
  app.add_flag("--json", json, "write the report as JSON");
  // Goes directly into the request, since NumberCheck has already confined it to the range.
  app.add_option("--max-events", request.maxEvents,
                 "room of the event buffer, 1 to 4096 events (default 64)")
      ->type_name("N")
      ->check(NumberCheck(1, kMaxEventRoom));

  CLI::App* adapters =
      app.add_subcommand("adapters",
                         "list the adapters with their attributes and the "
                         "attributes of their own ports");
  AdapterArgument(adapters, &request);
  adapters->add_flag("--names", request.namesOnly,
                     "list the adapter names alone (opens no adapter)");

  CLI::App* list = app.add_subcommand(
      "list",
      "one line per port of every adapter: adapter, port, port WWN, node "
      "WWN, state, speed, type and OS device name");
  AdapterArgument(list, &request);

  CLI::App* ports = app.add_subcommand(
      "ports", "list the ports discovered behind a port of the adapter");
  AdapterArgument(ports, &request);
  ports
      ->add_option("--port", request.port,
                   "the adapter's port index (default 0)")
      ->type_name("N");
  // Shares request.remoteWwn with the rnid, rls, rps and SCSI commands, so that field alone does
  // not say which command was given.
  ports
      ->add_option("--wwn", request.remoteWwn,
                   "show only the discovered port with this port WWN; "
                   "without ADAPTER every adapter is searched")
      ->type_name("WWN")
      ->check(WwnCheck());

  CLI::App* events = app.add_subcommand(
      "events",
      "read the adapter's event buffer (events read are gone). An event "
      "belongs to the processes that had the adapter open when it happened: "
      "against a host that runs on, this command's own open usually finds "
      "none; events --watch shows them as they come");
  AdapterArgument(events, &request);
  CLI::Option* watch = events->add_flag(
      "--watch", request.watch,
      "register event callbacks on the adapters and print each event as it "
      "arrives (at the library's next poll, up to 20 s later), until "
      "Ctrl-C, SIGTERM or the --duration ends");
  // A duration has no meaning for a single read of the buffer, so giving it without --watch is a
  // usage error.
  events
      ->add_option("--duration", request.watchSeconds,
                   "--watch: stop after this many seconds (1 to 604800)")
      ->type_name("SECONDS")
      ->check(NumberCheck(1, kMaxWatchSeconds))
      ->needs(watch);

  CLI::App* stats = app.add_subcommand(
      "stats",
      "show the port statistics and the FCP statistics of the "
      "adapter's own ports");
  AdapterArgument(stats, &request);
  stats->add_flag("--reset", request.resetStatistics,
                  "reset the port statistics first, then show them");

  CLI::App* fabric = app.add_subcommand(
      "fabric",
      "list the ports that the fabric's name server knows, with "
      "their port and node WWNs");
  AdapterArgument(fabric, &request);

  // Kept as raw words here; ParseRnidChanges turns them into changes once parsing is over, and its
  // complaint is reported as a usage error.
  std::vector<std::string> rnidSet;
  std::string portIdText;
  CLI::App* rnid = app.add_subcommand(
      "rnid",
      "show or set the adapter's RNID management information, or "
      "ask a remote node for its node identification data");
  AdapterArgument(rnid, &request);
  CLI::Option* rnidTo =
      rnid->add_option("--to", request.remoteWwn,
                       "ask the node or port of this WWN for its RNID data "
                       "(an ADAPTER is needed)")
          ->type_name("WWN")
          ->check(WwnCheck());
  // A port identifier only refines a destination, hence the tie to --to.
  rnid->add_option("--id", portIdText,
                   "with --to: the destination's port identifier "
                   "(0x010400)")
      ->type_name("PORTID")
      ->check(PortIdCheck())
      ->needs(rnidTo);
  // --set changes this adapter's own information and --to asks a remote node, so one run does one
  // or the other.
  rnid->add_option("--set", rnidSet,
                   "change a field first: ip-address=ADDRESS (IPv4 or "
                   "IPv6), udp-port=N, ip-version=N; may be repeated")
      ->type_name("NAME=VALUE")
      ->excludes(rnidTo);

  CLI::App* rls = app.add_subcommand(
      "rls", "read the link error status block of a remote port (RLS)");
  RequiredAdapter(rls, &request);
  rls->add_option("wwn", request.remoteWwn, "the remote port's WWN")
      ->required()
      ->type_name("WWN")
      ->check(WwnCheck());
  // A text of its own beside rnid's portIdText. Both end in request.remotePortId, and with one
  // command per run at most one of them is filled.
  std::string rlsIdText;
  rls->add_option("--id", rlsIdText,
                  "the remote port's port identifier (0x010400); default: "
                  "the FC ID of the port the adapter lists")
      ->type_name("PORTID")
      ->check(PortIdCheck());

  CLI::App* rps =
      app.add_subcommand("rps", "read the port status of a remote port (RPS)");
  RequiredAdapter(rps, &request);
  rps->add_option("wwn", request.remoteWwn, "the remote port's WWN")
      ->required()
      ->type_name("WWN")
      ->check(WwnCheck());

  CLI::App* rpl =
      app.add_subcommand("rpl", "read a switch's list of ports (RPL)");
  RequiredAdapter(rpl, &request);
  CLI::Option* agent =
      rpl->add_option("--agent", request.agentWwn, "ask the switch of this WWN")
          ->type_name("WWN")
          ->check(WwnCheck());
  // 0 is a domain a user may ask for, so the value cannot show whether the option was given; Main
  // looks at the option's count instead.
  std::uint32_t domain = 0;
  rpl->add_option("--domain", domain,
                  "ask the domain controller of this domain; default: the "
                  "adapter's own domain")
      ->type_name("N")
      ->check(NumberCheck(0, 255))
      ->excludes(agent);
  // 0xFFFFFF is 16777215, eight digits, and so within the nine that NumberCheck reads.
  rpl->add_option("--index", request.startIndex,
                  "the index of the first port wanted (default 0)")
      ->type_name("N")
      ->check(NumberCheck(0, 0xFFFFFF));

  CLI::App* luns = app.add_subcommand(
      "luns",
      "list the logical units behind the adapter's port 0 with the "
      "operating system's device names (the FCP target mapping)");
  AdapterArgument(luns, &request);
  luns->add_flag("--no-probe", request.noProbe,
                 "the mapping alone: send no INQUIRY or READ CAPACITY to the "
                 "units (no type, vendor, product or capacity)");

  CLI::App* inquiry = app.add_subcommand(
      "inquiry",
      "send INQUIRY to a logical unit: the standard data, or a "
      "vital product data page, decoded");
  ScsiArguments(inquiry, &request, true);
  // Holds a name or a number as typed; after parsing, ParsePage turns it into request.page, and
  // without the option the page stays unset.
  std::string pageText;
  inquiry
      ->add_option("--page", pageText,
                   "a vital product data page by name (" + PageNamesText() +
                       ") or number (0x80, 0x0080, 128)")
      ->type_name("PAGE")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (ParsePage(text)) return "";
            return "\"" + text + "\" is not a page: a name (" +
                   PageNamesText() +
                   ") or a number from 0 to 255 (0x00 to 0xff)";
          },
          ""));
  CLI::Option* raw = inquiry->add_flag(
      "--raw", request.raw,
      "show the bytes the unit returned as a hex dump (with -o: write them "
      "to a file as they are)");
  // Writing to a file applies to the raw bytes only, so -o without --raw is refused by the parser.
  inquiry
      ->add_option("-o,--output", request.rawFile,
                   "with --raw: write the bytes to FILE (binary)")
      ->type_name("FILE")
      ->needs(raw);

  CLI::App* reportluns = app.add_subcommand(
      "reportluns", "send REPORT LUNS to a remote port: its LUN list");
  ScsiArguments(reportluns, &request, false);

  CLI::App* readcap = app.add_subcommand(
      "readcap",
      "send READ CAPACITY to a logical unit: its blocks, block "
      "size and capacity");
  ScsiArguments(readcap, &request, true);

  CLI::App* libraries = app.add_subcommand(
      "libraries",
      "list the vendor libraries registered with the common HBA API "
      "loaders, each probed in a process of its own: does its file exist, "
      "load and register, its version and adapters");
  CLI::App* doctor = app.add_subcommand(
      "doctor",
      "check this library's registration, the loader, the adapter host, "
      "the attach log and the DebugFile setting: OK, WARN or FAIL with "
      "what to do (exit 0 when nothing fails)");

  MetricsOptions metricsOptions;
  std::string intervalText;
  std::string listenText;
  std::string inventoryText;
  CLI::App* metrics = app.add_subcommand(
      "metrics",
      "write the ports' and remote ports' metrics in the Prometheus "
      "exposition format: once, every --interval, into a textfile "
      "collector's folder, or as an HTTP server of /metrics (--listen)");
  // The pointers to these options are kept because their counts, not their texts, decide below
  // which mode of metrics is wanted.
  CLI::Option* textfile =
      metrics
          ->add_option("--textfile", metricsOptions.textfileDir,
                       "write them as DIR/svfc.prom (a new file renamed "
                       "over it, mode 0644), for node_exporter's or "
                       "windows_exporter's textfile collector")
          ->type_name("DIR")
          ->check(CLI::ExistingDirectory.description(""));
  CLI::Option* interval =
      metrics
          ->add_option("--interval", intervalText,
                       "write them again every D (500ms, 15s, 5m, 1h); "
                       "default: once")
          ->type_name("D")
          ->check(DurationCheck());
  // The address may be left out. The text is then empty and metricsOptions keeps the listenAddress
  // it was created with.
  CLI::Option* listen =
      metrics
          ->add_option("--listen", listenText,
                       "serve them at http://ADDR:PORT/metrics; default "
                       "127.0.0.1:18140 (this machine alone)")
          ->expected(0, 1)
          ->type_name("[ADDR:PORT]")
          ->check(ListenCheck());
  metrics
      ->add_option("--inventory-interval", inventoryText,
                   "with --interval or --listen: read the remote ports, "
                   "their RLS counters and LUN counts again every D "
                   "(default 5m)")
      ->type_name("D")
      ->check(DurationCheck());
  metrics->add_flag("--service", metricsOptions.service,
                    "Windows: run as the service that the service control "
                    "manager started (docs/guide.md, \"Monitoring\")");

  SnapshotOptions snapshotOptions;
  // Registers its own options, which write to snapshotOptions; that object must therefore outlive
  // the parse.
  CLI::App* snapshot = AddSnapshotCommand(app, &snapshotOptions);

  // A new command has to be added to this list as well, or options such as --json are no longer
  // accepted after its name.
  for (CLI::App* command :
       {adapters, list, ports, events, stats, fabric, rnid, rls, rps, rpl, luns,
        inquiry, reportluns, readcap, libraries, doctor, metrics, snapshot}) {
    // Options of hbainfo itself may follow the command.
    command->fallthrough();
    // The footer (commands, exit codes, environment) is the tool's: shown
    // under its own help, not repeated under every command's.
    command->footer("");
  }
  // No command at all is allowed and leaves request.command at its initial value. More than one is
  // refused, so of the parsed() tests below at most one can hold.
  app.require_subcommand(0, 1);

  // Both help exceptions derive from CLI::ParseError, so their handlers must stand before its
  // handler, or a request for help would be reported as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::ParseError& e) {
    // Plain text goes to standard error with a hint; a JSON caller gets the failure as a document
    // on standard output.
    if (!jsonWanted) {
      // The tool's name first, as every other message of it has.
      PrintMessage(e.what(), std::cerr);
      std::cerr << "Run with --help for more information.\n";
      return kExitUsage;
    }
    // JSON is passed as true outright: after a failed parse the flag behind `json` may not have
    // been set yet.
    ReportFailure(kExitUsage, e.what(), true, std::cout, std::cerr);
    return kExitUsage;
  }
  request.json = json;
  if (adapters->parsed()) request.command = Command::kAdapters;
  if (list->parsed()) request.command = Command::kList;
  // PageNamesText and ParsePage have already passed this text through the option's check, so a bad
  // page does not get this far.
  if (!pageText.empty()) request.page = ParsePage(pageText);
  if (ports->parsed()) request.command = Command::kPorts;
  if (events->parsed()) request.command = Command::kEvents;
  if (stats->parsed()) request.command = Command::kStats;
  if (fabric->parsed()) request.command = Command::kFabric;
  if (rnid->parsed()) request.command = Command::kRnid;
  if (rls->parsed()) request.command = Command::kRls;
  if (rps->parsed()) request.command = Command::kRps;
  if (rpl->parsed()) request.command = Command::kRpl;
  if (!portIdText.empty()) request.remotePortId = ParsePortId(portIdText);
  if (!rlsIdText.empty()) request.remotePortId = ParsePortId(rlsIdText);
  // `--domain 0` sets request.domain to 0, while leaving the option out leaves the field unset;
  // the count keeps the two apart.
  if (rpl->parsed() && rpl->count("--domain") > 0) request.domain = domain;
  if (!rnidSet.empty()) {
    // An empty result means that every change was understood; otherwise it is the text for the
    // user.
    const std::string problem = ParseRnidChanges(rnidSet, &request.rnidSet);
    if (!problem.empty()) {
      ReportFailure(kExitUsage, "rnid --set: " + problem, json, std::cout,
                    std::cerr);
      return kExitUsage;
    }
  }
  // rnid's ADAPTER is optional for showing the information, so the parser cannot require it for
  // --to alone. The test of rnid->parsed() is needed because other commands fill remoteWwn too.
  if (!request.remoteWwn.empty() && rnid->parsed() && request.adapter.empty()) {
    ReportFailure(kExitUsage, "rnid --to asks through one adapter: name it",
                  json, std::cout, std::cerr);
    return kExitUsage;
  }
  if (luns->parsed()) request.command = Command::kLuns;
  if (inquiry->parsed()) request.command = Command::kInquiry;
  if (reportluns->parsed()) request.command = Command::kReportLuns;
  if (readcap->parsed()) request.command = Command::kReadCapacity;
  // Progress is for a person at a terminal; it is left out when the errors go to a file or the
  // caller wants JSON.
  request.progress = !json && os::StandardErrorIsTerminal();
  if (request.namesOnly && !request.adapter.empty()) {
    ReportFailure(kExitUsage,
                  "adapters --names lists every adapter; it takes no ADAPTER",
                  json, std::cout, std::cerr);
    return kExitUsage;
  }
  // --loader, or SVFHBA_LOADER when no library or simulated host is named.
  const std::string loaderEnv = os::GetEnvironment(kLoaderEnv);
  // With SVFHBA_LOADER set, `hbainfo list` goes through the loader, but `hbainfo --library X list`
  // and `hbainfo --sim list` do not. A --loader on the command line wins even beside --sim.
  const bool throughLoader =
      loader->count() > 0 ||
      (!loaderEnv.empty() && library.empty() && sim->count() == 0);
  // Settled even when no loader will be used, because doctor is given this path as well.
  if (loaderPath.empty()) {
    loaderPath = loaderEnv.empty() ? os::DefaultLoaderPath() : loaderEnv;
  }
  // Asks for the option and not for throughLoader: a loader named only by the environment gives
  // way to --library without a message.
  if (loader->count() > 0 && !library.empty()) {
    ReportFailure(kExitUsage,
                  "--loader loads every registered library; --library names "
                  "one: give one of them",
                  json, std::cout, std::cerr);
    return kExitUsage;
  }
  // The option exists in both builds, so the product build can say why it does not serve a host
  // and need not call --sim unknown.
  if (sim->count() > 0 && !kHasAdapterHost) {
    ReportFailure(kExitUsage,
                  "--sim needs the simulated-host build of the library; "
                  "this hbainfo is for the product library, which has no "
                  "adapter host",
                  json, std::cout, std::cerr);
    return kExitUsage;
  }

  if (metrics->parsed()) {
    metricsOptions.textfile = textfile->count() > 0;
    if (interval->count() > 0)
      metricsOptions.interval = ParseDuration(intervalText);
    metricsOptions.listen = listen->count() > 0;
    if (metricsOptions.listen && !listenText.empty()) {
      std::string why;
      // ListenCheck has accepted this text, so the parse has a value and `why` stays unused.
      metricsOptions.listenAddress = *ParseListenAddress(listenText, &why);
    }
    if (!inventoryText.empty()) {
      metricsOptions.inventoryInterval = *ParseDuration(inventoryText);
    }
    // The options are judged together only here, once their counts and values have been copied; a
    // combination cannot be checked while single options are parsed.
    std::string problem = MetricsUsageProblem(metricsOptions);
    if (problem.empty() && json) {
      problem =
          "metrics writes the Prometheus exposition format; --json "
          "does not apply";
    }
    if (!problem.empty()) {
      ReportFailure(kExitUsage, problem, json, std::cout, std::cerr);
      return kExitUsage;
    }
    if (metricsOptions.service) {
      // Where the library writes its attach log, and where the messages
      // go: set before the library is loaded.
      std::string log;
      std::string error;
      if (!os::PrepareService(&log, &error)) {
        // JSON is false as a constant, since --json together with metrics has been refused just
        // above.
        ReportFailure(kExitCallFailed, "metrics --service: " + error, false,
                      std::cout, std::cerr);
        return kExitCallFailed;
      }
    }
  }

  // The simulated host must be serving, and the environment pointing at
  // it, before the library is loaded.
  std::unique_ptr<SimulatedHost> simulated;
  // --version only prints and needs no host. Otherwise `simulated` keeps the host serving until
  // Main returns; as it is declared before `lib`, it is destroyed after it, and the library is let
  // go while its host still answers.
  if (sim->count() > 0 && !version) {
    std::string error;
    // The exit code if Start does not set a more fitting one.
    int code = kExitNoHost;
    simulated = SimulatedHost::Start(topology, &error, &code);
    if (simulated == nullptr) {
      ReportFailure(code, error, json, std::cout, std::cerr);
      return code;
    }
  }

  // libraries and doctor load no library into this process: each probe
  // runs in a child (loader_probe.h).
  const std::string program = os::OwnProgramPath();
  // Read only now, because starting the simulated host changes the environment. Read earlier, the
  // endpoint would be that of another host.
  std::string hostEndpoint = os::GetEnvironment(kHostEnv);
  if (hostEndpoint.empty()) hostEndpoint = os::DefaultHostEndpoint();
  if (libraries->parsed()) {
    const int code = RunLibraries(program, json, std::cout, std::cerr);
    std::cout.flush();
    return code;
  }
  if (doctor->parsed()) {
    // Gathering and judging are separate steps: GatherDoctorFacts does the asking, with a limit on
    // the host's answer, and Diagnose works on the facts alone.
    const DoctorFacts facts = GatherDoctorFacts(
        program, loaderPath, kHasAdapterHost, hostEndpoint, kDoctorHostLimit);
    const int code = ReportDoctor(Diagnose(facts), json, std::cout);
    std::cout.flush();
    return code;
  }

  // --sim serves the library built with the tool, not whatever the
  // loaders are configured with.
  std::string error;
  std::unique_ptr<AdapterSource> lib;
  if (throughLoader) {
    // The loader loads every vendor library; some print on their own.
    os::KeepStandardOutputForReport();
    lib = OpenLoader(loaderPath, &error);
    if (lib == nullptr) {
      // Even without a library the tool can state its own version. In JSON this line is left out,
      // so that the failure stays the only document on standard output.
      if (version && !json) std::cout << "hbainfo " << SVF_VERSION << '\n';
      ReportFailure(kExitNoHost, error, json, std::cout, std::cerr);
      return kExitNoHost;
    }
  } else {
    std::string source;
    // The second argument is false with --sim, which keeps a registered library from being chosen.
    // `source` receives the words for where the path came from, used in the message when loading
    // fails.
    const std::string path =
        FindLibrary(library, sim->count() == 0, &source, &error);
    if (path.empty()) {
      if (version && !json) std::cout << "hbainfo " << SVF_VERSION << '\n';
      ReportFailure(kExitNoHost, error, json, std::cout, std::cerr);
      return kExitNoHost;
    }
    lib = OpenVendorLibrary(path, &error);
    if (lib == nullptr) {
      if (version && !json) std::cout << "hbainfo " << SVF_VERSION << '\n';
      ReportFailure(
          kExitNoHost,
          WithHostReason(error + " (the library named by " + source + ")",
                         hostEndpoint),
          json, std::cout, std::cerr);
      return kExitNoHost;
    }
  }
  // A copy, taken from the source and not from the command line, so the report names the file that
  // was loaded.
  const std::string path = lib->path();
  // Stands after the load because the library's version comes from its table, and before the host
  // check because no adapter is opened.
  if (version) return PrintVersion(path, lib->table(), json);

  // Stays without an endpoint or callbacks through the loader and in the product build, where no
  // single adapter host stands behind the table.
  HostCheck host;
  if (kHasAdapterHost && !throughLoader) {
    host.endpoint = hostEndpoint;
    // Each callback holds its own copy of the endpoint, so it does not depend on `host` staying
    // where it is.
    host.reachable = [endpoint = host.endpoint] {
      return os::HostReachable(endpoint);
    };
    host.probe = [endpoint = host.endpoint] {
      return ProbeHost(endpoint, kAnswerWaitMs);
    };
    host.goesAway = [endpoint = host.endpoint] {
      return HostGoesAway(endpoint, kGoneWaitMs);
    };
  }
  if (metrics->parsed()) {
    // A borrowed pointer for the lambda; `lib` stays the owner and lives until Main returns, after
    // RunMetrics has finished.
    const AdapterSource* source = lib.get();
    // LoaderSource and VendorLibrarySource here give a MetricsSource from a table. They are not
    // the classes of loader_source.cpp, which are local to that file.
    const MetricsSource metricsSource =
        throughLoader ? LoaderSource(lib->table(),
                                     [source](std::uint32_t index) {
                                       return source->AdapterLibrary(index);
                                     })
                      : VendorLibrarySource(lib->table(), host);
    if (metricsOptions.service) {
      int code = kExitOk;
      // Borrows Main's locals by reference, so it must not be called after Main has returned.
      const std::function<int()> body = [&] {
        return RunMetrics(metricsSource, metricsOptions, os::StopSignalled,
                          std::cout, std::cerr);
      };
      // Two results come back: false means that running as a service failed, with the reason in
      // `error`, while `code` is the exit code of the metrics run itself.
      if (!os::RunAsService(body, &code, &error)) {
        ReportFailure(kExitCallFailed, "metrics --service: " + error, false,
                      std::cout, std::cerr);
        return kExitCallFailed;
      }
      return code;
    }
    // A single pass ends by itself and leaves Ctrl-C with its usual effect. Only the repeating
    // modes catch the stop signals, which RunMetrics then learns of through os::StopSignalled.
    const bool once = !metricsOptions.listen && !metricsOptions.interval;
    if (!once) os::CatchStopSignals();
    return RunMetrics(metricsSource, metricsOptions, os::StopSignalled,
                      std::cout, std::cerr);
  }
  if (snapshot->parsed()) {
    // Gets the whole source and not just the table, so it can also ask which library serves an
    // adapter.
    const int code = RunSnapshot(
        *lib, snapshotOptions, host, json, os::StandardErrorIsTerminal(),
        std::string("hbainfo ") + SVF_VERSION, std::cout, std::cerr);
    std::cout.flush();
    return code;
  }
  request.libraryPath = path;
  if (throughLoader) {
    const AdapterSource* source = lib.get();
    // Set only through the loader, where adapters of one list can belong to different libraries.
    // The pointer is borrowed from `lib`, which outlives the call of Run below.
    request.adapterLibrary = [source](std::uint32_t index) {
      return source->AdapterLibrary(index);
    };
    request.keepUnnamed = true;
    // Called with the adapters already listed, to which it adds "registered_as". `program` is
    // copied into the lambda because each probe starts this same executable.
    request.registeredLibraries = [program](Json& listed) {
      return RegisteredLibrariesJson(listed, program);
    };
  }
  // Must come before RunWatch, so that a signal during its start is already caught.
  if (request.watch) os::CatchStopSignals();
  const int code = request.watch
                       ? RunWatch(lib->table(), request, host,
                                  os::StopSignalled, std::cout, std::cerr)
                       : Run(lib->table(), request, host, std::cout, std::cerr);
  // Flushed while `lib` and the simulated host still exist, so the report is out before their
  // destructors run.
  std::cout.flush();
  return code;
}

}  // namespace

}  // namespace hbainfo

namespace hbainfo {
namespace {

// The report reaches standard output only once it is flushed: a write
// that failed (a full disk, /dev/full, a closed pipe) is a failure of the
// command, as it is of every program of the system, not a success.
int FinishOutput(int code) {
  // Cleared so that a reason found below stems from these flushes and not from some earlier call.
  errno = 0;
  std::cout.flush();
  // fail() also remembers a write that went wrong long before. The flush then does nothing and
  // errno may stay 0, which is why a second source for the reason exists below.
  bool failed = std::cout.fail();
  int why = errno;
  // Text written through stdio waits in a buffer of its own, so flushing std::cout alone would not
  // bring its errors to light.
  if (std::fflush(stdout) != 0) {
    failed = true;
    why = errno;
  }
  // Catches an error that stdio recorded earlier; no errno belongs to it any more.
  if (std::ferror(stdout) != 0) failed = true;
  if (!failed) return code;
  std::string reason = why != 0 ? std::strerror(why) : "";
  // Reached when there is no errno to put into words.
  if (reason.empty()) reason = os::StandardOutputFailure();
  PrintMessage("cannot write to standard output: " +
                   (reason.empty() ? std::string("a write failed") : reason),
               std::cerr);
  // Only a success is turned into a failure: kExitOk becomes kExitCallFailed, while a code such as
  // kExitNoHost, which says more, is kept.
  return code == kExitOk ? kExitCallFailed : code;
}

}  // namespace
}  // namespace hbainfo

// Keeps every exception from leaving the program. The normal path is Main and then FinishOutput;
// the other reports the failure and ends with kExitCallFailed.
int main(int argc, char** argv) {
  // Already a complete message, since an exception that is not a std::exception has no text to
  // add.
  std::string why = "unexpected failure";
  try {
    return hbainfo::FinishOutput(hbainfo::Main(argc, argv));
  } catch (const std::exception& e) {
    why += std::string(": ") + e.what();
  } catch (...) {
  }
  // Whatever failed, a JSON caller still gets its one document.
  try {
    // Reporting can throw as well, so it has a try of its own; even then the program ends with its
    // exit code. WantsJson reads argv again because Main's `json` is gone.
    hbainfo::ReportFailure(hbainfo::kExitCallFailed, why,
                           hbainfo::WantsJson(argc, argv), std::cout,
                           std::cerr);
  } catch (...) {
  }
  // The code is a failure already and comes back unchanged; the call is made for the flush and for
  // the message when that fails.
  return hbainfo::FinishOutput(hbainfo::kExitCallFailed);
}
