// The benchmark program: serves the default simulated host on a socket of
// its own, attaches the library in a namespace of named objects of its own
// (with a scratch directory as the current directory, where attach writes
// its log), registers the entry-point table, then runs the benchmarks.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "bench_host.h"
#include "call_meter.h"
#include "hostlink/client.h"
#include "modes.h"
#include "placement.h"
#include "hostlink/hostlink.h"
#include "svf/platform.h"
#include "svfsim/server.h"

namespace svfbench {

namespace {

svfsim::InProcessHost* gHost = nullptr;
std::string gTopology;
HBA_ENTRYPOINTSV2 gTable = {};
HBA_HANDLE gAdapter0 = 0;

// A fresh directory, removed with what attach left in it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::string pattern =
        (ec ? std::filesystem::path("/tmp") : base) / "svfbench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Enters a directory for the length of a scope.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& path) {
    previous_ = std::filesystem::current_path(ec_);
    if (!ec_) std::filesystem::current_path(path, ec_);
  }
  ~CurrentDirectory() {
    std::error_code ignored;
    if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;
  bool ok() const { return !ec_; }

 private:
  std::filesystem::path previous_;
  std::error_code ec_;
};

}  // namespace

svfsim::Host& Host() { return gHost->host(); }
svfsim::Server& Server() { return gHost->server(); }
const std::string& ServedTopology() { return gTopology; }
const HBA_ENTRYPOINTSV2& Table() { return gTable; }
HBA_HANDLE Adapter0Handle() { return gAdapter0; }
svf::AdapterSlot& Adapter0() { return svf::AdapterTable[gAdapter0]; }

namespace {

// Opens adapter 0 through the table into gAdapter0.
bool OpenAdapter0() {
  char name[svf::kAdapterNameRoom] = {};
  if (gTable.GetAdapterNameHandler(0, name) != HBA_STATUS_OK) {
    std::fprintf(stderr, "svf_bench: adapter 0 has no name\n");
    return false;
  }
  gAdapter0 = gTable.OpenAdapterHandler(name);
  if (gAdapter0 == 0) {
    std::fprintf(stderr, "svf_bench: cannot open %s\n", name);
    return false;
  }
  return true;
}

}  // namespace

// Registers the table and opens adapter 0 through it.
bool Prepare() {
  if (HBA_RegisterLibraryV2(&gTable) != HBA_STATUS_OK) {
    std::fprintf(stderr, "svf_bench: registration failed\n");
    return false;
  }
  return OpenAdapter0();
}

void CloseAdapter0() {
  if (gAdapter0 != 0) gTable.CloseAdapterHandler(gAdapter0);
  gAdapter0 = 0;
}

bool UseEndpoint(const std::string& endpoint) {
  CloseAdapter0();
  svf::hostlink::Disconnect();
  setenv(svf::hostlink::kHostEnv, endpoint.c_str(), 1);
  return OpenAdapter0();
}

bool ServeTopology(const std::string& json) {
  if (gAdapter0 != 0) {
    gTable.CloseAdapterHandler(gAdapter0);
    gAdapter0 = 0;
  }
  std::string error;
  std::shared_ptr<svfsim::Host> host =
      json.empty()
          ? std::shared_ptr<svfsim::Host>(svfsim::Host::Default())
          : std::shared_ptr<svfsim::Host>(svfsim::Host::FromJson(json, &error));
  if (host == nullptr ||
      !gHost->server().ReplaceHost(std::move(host), &error)) {
    std::fprintf(stderr, "svf_bench: cannot serve the topology: %s\n",
                 error.c_str());
    return false;
  }
  gTopology = json.empty() ? svfsim::Host::DefaultTopologyText() : json;
  return OpenAdapter0();
}

}  // namespace svfbench

namespace svfbench {

namespace {

// --open-close-cycles=N: instead of the benchmarks, N opens and closes of
// adapter 1 through the table, for counting their system calls from
// outside (strace -c follows the calling thread only; scripts/bench).
constexpr const char* kCyclesOption = "--open-close-cycles=";

long TakeCyclesOption(int* argc, char** argv) {
  const std::size_t n = std::strlen(kCyclesOption);
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], kCyclesOption, n) != 0) continue;
    const long cycles = std::strtol(argv[i] + n, nullptr, 10);
    for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
    --*argc;
    return cycles < 0 ? 0 : cycles;
  }
  return -1;
}

bool OpenCloseCycles(long cycles) {
  char name[svf::kAdapterNameRoom] = {};
  if (gTable.GetAdapterNameHandler(1, name) != HBA_STATUS_OK) return false;
  for (long i = 0; i < cycles; ++i) {
    const HBA_HANDLE h = gTable.OpenAdapterHandler(name);
    if (h == 0) return false;
    gTable.CloseAdapterHandler(h);
  }
  return true;
}

}  // namespace

}  // namespace svfbench

int main(int argc, char** argv) {
  const long cycles = svfbench::TakeCyclesOption(&argc, argv);
  svfbench::ModesOptions modes;
  const bool runModes = svfbench::TakeModesOptions(&argc, argv, &modes);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Before any other thread reads the environment: the host points
  // SVFHBA_HOST at its socket, and the library's named objects get a
  // namespace no other process uses. The host's threads start where the
  // host is placed (placement.h).
  svfbench::PlaceHost();
  svfsim::InProcessHost host(nullptr, "bench");
  svfbench::PlaceCaller();
  if (!host.ok()) {
    std::fprintf(stderr, "svf_bench: cannot serve the host: %s\n",
                 host.error().c_str());
    return 1;
  }
  svfbench::gHost = &host;
  svfbench::gTopology = svfsim::Host::DefaultTopologyText();
  const std::string ns = "svf-bench-" + std::to_string(getpid());
  setenv("SVFHBA_NAMESPACE", ns.c_str(), 1);

  svfbench::ScratchDirectory scratch;
  if (!scratch.ok()) {
    std::fprintf(stderr, "svf_bench: no scratch directory\n");
    return 1;
  }
  int rc = 0;
  {
    svfbench::CurrentDirectory inside(scratch.path());
    if (!inside.ok()) {
      std::fprintf(stderr, "svf_bench: cannot enter %s\n",
                   scratch.path().c_str());
      return 1;
    }
    if (!svf::LibraryAttach()) {
      std::fprintf(stderr, "svf_bench: the library did not attach\n");
      return 1;
    }
    if (!svfbench::Prepare()) {
      rc = 1;
    } else if (runModes) {
      if (!svfbench::RunModes(modes)) rc = 1;
    } else if (cycles >= 0) {
      if (!svfbench::OpenCloseCycles(cycles)) {
        std::fprintf(stderr, "svf_bench: an open or close failed\n");
        rc = 1;
      }
    } else {
      benchmark::RunSpecifiedBenchmarks();
      svfbench::PrintSummary();
    }
    if (svfbench::gAdapter0 != 0) {
      svfbench::gTable.CloseAdapterHandler(svfbench::gAdapter0);
      svfbench::gAdapter0 = 0;
    }
    svf::LibraryDetach();
  }
  svfbench::gHost = nullptr;
  benchmark::Shutdown();
  return rc;
}
