// svfsim: serves the simulated adapter host of a topology file on the
// adapter-host endpoint until it is told to stop (SIGTERM or SIGINT; on
// Windows Ctrl-C or the console closing; or the control op "stop").
//
// Exit codes: 0 stopped as asked; 2 bad command line (a socket whose
// directory does not exist included); 3 the topology could not be read or
// was refused; 4 the endpoint (or, on Windows, the
// registry) could not be served; 1 anything else.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "ctl.h"
#include "svfsim/host.h"
#include "svfsim/server.h"
#include "svfsim/stop.h"

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitOther = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTopology = 3;
constexpr int kExitEndpoint = 4;

#ifndef SVF_VERSION
#error "the build passes the version as SVF_VERSION"
#endif

int Run(int argc, char** argv) {
  CLI::App app{"Serves a simulated host with Sarvel Fibre Channel adapters.",
               "svfsim"};
  app.footer(
      "It serves the adapter-host endpoint until SIGTERM or SIGINT (Windows:\n"
      "Ctrl-C, Ctrl-Break, the console closing) or the control op \"stop\".\n"
      "Exit codes: 0 stopped as asked; 1 an unexpected failure; 2 a bad\n"
      "command line; 3 a bad topology; 4 the endpoint (or, on Windows, the\n"
      "registry) cannot be served. See svfsim(1) and docs/simulator.md.\n"
      "\"svfsim ctl --help\": the commands that drive a running host.");
  // "/data/x.json" is a path, not an option, on every system.
  app.allow_windows_style_options(false);
  std::string topology;
  std::string endpoint;
  bool noRegistry = false;
  bool version = false;
  app.add_flag("--version", version, "print the version and exit");
  // Required, but checked after parsing: an unknown option is reported as
  // what it is, not as a missing topology.
  app.add_option("-t,--topology", topology,
                 "the host's topology (JSON); required")
      ->type_name("FILE");
  app.add_option("-s,--socket", endpoint,
                 "the endpoint: a socket path, or a pipe name (\\\\.\\pipe\\"
                 "NAME) on Windows; default: $SVFHBA_HOST, else " +
                     svfsim::BuiltInEndpoint())
      ->type_name("PATH");
  app.add_flag("--no-registry", noRegistry,
               "Windows: do not write the SCSI port and DebugFile values "
               "into the registry");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);  // prints the help or the error
    return code == 0 ? kExitStopped : kExitUsage;
  }
  if (version) {
    std::printf("svfsim %s\n", SVF_VERSION);
    return kExitStopped;
  }
  // A command of its own (none yet) needs no topology.
  if (topology.empty() && app.get_subcommands().empty()) {
    std::fprintf(stderr,
                 "svfsim: --topology FILE is required\n"
                 "Run with --help for more information.\n");
    return kExitUsage;
  }

  // Only the default endpoint's own directory is made when it is missing
  // (and removed again at stop); another socket's directory must be there.
  const std::string served =
      endpoint.empty() ? svfsim::DefaultEndpoint() : endpoint;
  const bool pipe = served.rfind("\\\\", 0) == 0;
  const std::filesystem::path dir = std::filesystem::path(served).parent_path();
  std::error_code ignored;
  if (!pipe && served != svfsim::BuiltInEndpoint() && !dir.empty() &&
      !std::filesystem::exists(dir, ignored)) {
    std::fprintf(stderr,
                 "svfsim: the directory %s of the endpoint %s does not exist "
                 "(only the default endpoint's directory is made)\n",
                 dir.string().c_str(), served.c_str());
    return kExitUsage;
  }

  std::string error;
  std::unique_ptr<svfsim::Host> host = svfsim::Host::FromFile(topology, &error);
  if (host == nullptr) {
    std::fprintf(stderr, "svfsim: bad topology %s: %s\n", topology.c_str(),
                 error.c_str());
    return kExitTopology;
  }

  // Before any thread exists, so that every thread inherits the blocked
  // signals.
  if (!svfsim::stop::Install(&error)) {
    std::fprintf(stderr, "svfsim: %s\n", error.c_str());
    return kExitOther;
  }
  svfsim::ServerOptions options;
  options.endpoint = endpoint.empty() ? svfsim::DefaultEndpoint() : endpoint;
  if (noRegistry) options.mirrorRegistry = false;
  options.onStopRequest = [] { svfsim::stop::Request(); };
  svfsim::Server server(std::shared_ptr<svfsim::Host>(std::move(host)),
                        options);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "svfsim: cannot serve %s: %s\n",
                 options.endpoint.c_str(), error.c_str());
    return kExitEndpoint;
  }
  std::printf("svfsim: serving %s with topology %s\n",
              server.endpoint().c_str(), topology.c_str());
  std::fflush(stdout);

  const std::string why = svfsim::stop::Wait();
  server.Stop();
  std::printf("svfsim: stopped (%s)\n", why.c_str());
  std::fflush(stdout);
  svfsim::stop::Done();
  return kExitStopped;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // "svfsim ctl ...": the control tool (sim/ctl.cpp).
    if (argc >= 2 && std::string(argv[1]) == "ctl") {
      return svfsim::ctl::Run(argc - 1, argv + 1);
    }
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "svfsim: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "svfsim: unexpected failure\n");
  }
  return kExitOther;
}
