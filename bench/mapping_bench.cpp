// The FCP target mapping walk of adapter 0 (HBA_GetFcpTargetMapping, and
// the version 2 record with its LUIDs), over the default topology and over
// a generated large one: 64 targets of 8 disk LUNs each, 128 of the 512
// disks shown by the operating system.
//
// Each is measured as every call is (call_meter.h): against its own
// exchanges sent bare, with the platform calls that the walk's algorithm
// implies for the topology (docs/benchmarks.md, "The mapping walk"),
// worked out from the topology's JSON: the driver requests R and the
// device opens O of the walk, and an address request and a close for each
// device that opens. A difference fails the benchmark with both in its
// message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_host.h"
#include "call_meter.h"
#include "model.h"
#include "svf/pbmap.h"

namespace {

// The walk's room: every unit of either topology fits.
constexpr std::uint32_t kRoom = 1024;

constexpr int kLargeTargets = 64;
constexpr int kLargeLuns = 8;
constexpr int kLargeOsDisksPerTarget = 2;  // LUNs 0 and 1: 128 OS disks

std::string LargeTopology() {
  std::string targets;
  std::string devices;
  char text[256];
  for (int t = 0; t < kLargeTargets; ++t) {
    std::string luns;
    for (int l = 0; l < kLargeLuns; ++l) {
      std::snprintf(text, sizeof text, "%s{\"lun\": %d, \"type\": \"disk\"}",
                    l == 0 ? "" : ", ", l);
      luns += text;
    }
    std::snprintf(text, sizeof text,
                  "%s{\"nodeWwn\": \"50:25:35:60:00:02:%02x:00\", \"portWwn\": "
                  "\"50:25:35:60:00:02:%02x:01\", \"portId\": \"0x01%02x00\", "
                  "\"bus\": 0, \"target\": %d, \"luns\": [",
                  t == 0 ? "" : ",\n    ", t, t, t + 4, t);
    targets += text + luns + "]}";
    for (int l = 0; l < kLargeOsDisksPerTarget; ++l) {
      std::snprintf(text, sizeof text,
                    "%s{\"kind\": \"disk\", \"number\": %d, \"port\": 2, "
                    "\"path\": 0, \"target\": %d, \"lun\": %d}",
                    devices.empty() ? "" : ",\n    ",
                    t * kLargeOsDisksPerTarget + l, t, l);
      devices += text;
    }
  }
  return "{\"ports\": [{\"number\": 2, \"driver\": \"svfmpd\", \"interrupt\": "
         "27, \"adapter\": {\"nodeWwn\": \"20:00:02:53:56:41:20:01\", "
         "\"portWwn\": \"21:00:02:53:56:41:20:01\", \"portId\": \"0x010200\", "
         "\"fabric\": {\"switchNodeWwn\": \"10:00:02:53:56:ff:00:01\"}, "
         "\"targets\": [\n    " +
         targets + "]}}],\n  \"osDevices\": [\n    " + devices + "]}";
}

// The caller's record, room entries of either version.
struct Record {
  std::vector<unsigned char> bytes;
};

svfbench::CallCase WalkCase(const std::string& topology, bool version2) {
  const svfbench::Model model = svfbench::ParseModel(topology);
  const std::size_t entrySize =
      version2 ? sizeof(HBA_FCPSCSIENTRYV2) : sizeof(HBA_FCPSCSIENTRY);
  auto record = std::make_shared<Record>();
  record->bytes.resize(8 + entrySize * kRoom);
  svfbench::CallCase c;
  c.call = [record, version2] {
    const HBA_ENTRYPOINTSV2& table = svfbench::Table();
    const HBA_HANDLE h = svfbench::Adapter0Handle();
    auto* v1 = reinterpret_cast<HBA_FCPTARGETMAPPING*>(record->bytes.data());
    v1->NumberOfEntries = kRoom;
    const HBA_STATUS status =
        version2
            ? table.GetFcpTargetMappingV2Handler(
                  h, HBA_WWN{}, reinterpret_cast<HBA_FCPTARGETMAPPINGV2*>(v1))
            : table.GetFcpTargetMappingHandler(h, v1);
    return status == HBA_STATUS_OK;
  };
  c.expected = svfbench::WalkFormula(model, version2, kRoom).calls();
  // The walk's LUN list area, and the working record of version 2.
  c.ownAreas = {1, svf::kLunListRoom};
  if (version2) {
    c.ownAreas.allocations += 1;
    c.ownAreas.bytes += sizeof(HBA_FCPSCSIENTRY) * kRoom;
  }
  return c;
}

void RegisterWalk(const char* name, bool large, bool version2, int iterations) {
  benchmark::RegisterBenchmark(
      name,
      [=](benchmark::State& state) {
        const std::string topology = large ? LargeTopology() : std::string();
        if (!svfbench::ServeTopology(topology)) {
          state.SkipWithError("the topology cannot be served");
          return;
        }
        svfbench::CallCase c = WalkCase(svfbench::ServedTopology(), version2);
        c.name = std::string(version2 ? "HBA_GetFcpTargetMappingV2"
                                      : "HBA_GetFcpTargetMapping") +
                 (large ? " (large)" : "");
        svfbench::MeasureCall(state, c);
        svfbench::ServeTopology("");  // the default topology for what follows
      })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);
}

const int kWalks = [] {
  RegisterWalk("Call/HBA_GetFcpTargetMapping", false, false, 5);
  RegisterWalk("Call/HBA_GetFcpTargetMappingV2", false, true, 5);
  RegisterWalk("Call/HBA_GetFcpTargetMapping/large", true, false, 1);
  return 0;
}();

}  // namespace
