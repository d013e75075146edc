// hbainfo: shows the Sarvel Fibre Channel adapters that the vendor library
// reports, by loading the library as a common HBA API loader does and
// calling it through its entry-point table alone. docs/hbainfo.md
// describes the commands, the JSON form and the exit codes.
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "hba_library.h"
#include "os.h"
#include "sim_host.h"
#include "text.h"

namespace hbainfo {

namespace {

constexpr const char* kHostEnv = "SVFHBA_HOST";
constexpr std::uint32_t kMaxEventRoom = 4096;

void AdapterArgument(CLI::App* command, Request* r) {
  command->add_option("adapter", r->adapter,
                      "an adapter name (Sarvel-svfmpd-1), its index in the "
                      "library's list (0), or a node or port WWN "
                      "(20:00:02:53:56:41:20:01); default: every adapter")
      ->type_name("ADAPTER");
}

int Main(int argc, char** argv) {
  CLI::App app{
      "Shows the Sarvel Fibre Channel adapters that the vendor library "
      "reports: their attributes and ports, the ports discovered behind "
      "them and their events. Without a command it shows all of these for "
      "every adapter.",
      "hbainfo"};
  app.footer(
      "Exit codes: 0 success; 1 a library call failed; 2 usage error; "
      "3 no adapter host, or the library cannot be loaded; 4 no such "
      "adapter.\nThe options of hbainfo itself (--sim, --json, --library, "
      "--max-events) may also follow a command.\nEnvironment: "
      "SVFHBA_LIBRARY (the library), SVFHBA_HOST (the adapter-host "
      "endpoint). More in docs/hbainfo.md.");

  std::string library;
  std::string topology;
  bool json = false;
  Request request;
  app.add_option("--library", library,
                 std::string("the vendor library to load; default: "
                             "$SVFHBA_LIBRARY, else ") +
                     os::LibraryFileName() + " beside hbainfo (on Linux "
                     "also in ../lib)")
      ->type_name("PATH");
  CLI::Option* sim =
      app.add_option("--sim", topology,
                     "serve a simulated adapter host inside hbainfo, built "
                     "from TOPOLOGY (JSON) or, when none is named, from the "
                     "default topology")
          ->expected(0, 1)
          ->type_name("[TOPOLOGY]")
          ->check(CLI::ExistingFile.description(""));
  app.add_flag("--json", json, "write the report as JSON");
  app.add_option("--max-events", request.maxEvents,
                 "room of the event buffer, in events")
      ->check(CLI::Range(1u, kMaxEventRoom))
      ->capture_default_str();

  CLI::App* adapters = app.add_subcommand(
      "adapters", "list the adapters with their attributes and the "
                  "attributes of their own ports");
  AdapterArgument(adapters, &request);
  adapters->add_flag("--names", request.namesOnly,
                     "list the adapter names alone (opens no adapter)");

  CLI::App* ports = app.add_subcommand(
      "ports", "list the ports discovered behind a port of the adapter");
  AdapterArgument(ports, &request);
  ports->add_option("--port", request.port, "the adapter's port index")
      ->capture_default_str();
  ports
      ->add_option("--wwn", request.remoteWwn,
                   "show only the discovered port with this port WWN")
      ->type_name("WWN")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return ParseWwn(text) ? "" : "not a WWN: " + text;
          },
          ""));

  CLI::App* events = app.add_subcommand(
      "events", "read the adapter's event buffer (events read are gone)");
  AdapterArgument(events, &request);

  for (CLI::App* command : {adapters, ports, events}) {
    // Options of hbainfo itself may follow the command.
    command->fallthrough();
  }
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);  // prints the help, or the error
    return code == 0 ? kExitOk : kExitUsage;
  }
  request.json = json;
  if (adapters->parsed()) request.command = Command::kAdapters;
  if (ports->parsed()) request.command = Command::kPorts;
  if (events->parsed()) request.command = Command::kEvents;
  if (request.namesOnly && !request.adapter.empty()) {
    std::cerr << "hbainfo: adapters --names lists every adapter; it takes no "
                 "ADAPTER\n";
    return kExitUsage;
  }

  // The simulated host must be serving, and the environment pointing at
  // it, before the library is loaded.
  std::unique_ptr<SimulatedHost> simulated;
  if (sim->count() > 0) {
    std::string error;
    int code = kExitNoHost;
    simulated = SimulatedHost::Start(topology, &error, &code);
    if (simulated == nullptr) {
      ReportFailure(code, error, json, std::cout, std::cerr);
      return code;
    }
  }

  std::string error;
  const std::string path = FindLibrary(library, &error);
  if (path.empty()) {
    ReportFailure(kExitNoHost, error, json, std::cout, std::cerr);
    return kExitNoHost;
  }
  std::unique_ptr<HbaLibrary> lib = HbaLibrary::Load(path, &error);
  if (lib == nullptr) {
    ReportFailure(kExitNoHost, error, json, std::cout, std::cerr);
    return kExitNoHost;
  }

  HostCheck host;
  host.endpoint = os::GetEnvironment(kHostEnv);
  if (host.endpoint.empty()) host.endpoint = os::DefaultHostEndpoint();
  host.reachable = [endpoint = host.endpoint] {
    return os::HostReachable(endpoint);
  };
  const int code = Run(lib->table(), request, host, std::cout, std::cerr);
  std::cout.flush();
  return code;
}

}  // namespace

}  // namespace hbainfo

int main(int argc, char** argv) {
  try {
    return hbainfo::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "hbainfo: unexpected failure: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "hbainfo: unexpected failure\n";
  }
  return hbainfo::kExitCallFailed;
}
