// hbainfo snapshot (docs/benchmarks.md, "Snapshot"): the calls one
// snapshot makes, counted through a table that counts and times every
// call before it hands it on, against the calls the capture planned and
// the count worked out from the topology; and where its time goes, over a
// generated machine of 64 targets of 16 LUNs: in the mapping walk, in the
// other calls, and in the tool's own work (the capture's bookkeeping and
// the document). Two forms of the machine: one disk per target that the
// operating system shows (the round-trip test's), and every unit a disk
// it shows (1024 disks), where the walk's device searches weigh as on a
// machine full of disks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_host.h"
#include "call_meter.h"
#include "cmd_snapshot.h"
#include "support/large_topology.h"

namespace {

using Clock = std::chrono::steady_clock;

// --- a table that counts and times the calls it hands on ---

struct Tally {
  std::uint64_t calls = 0;
  double seconds = 0;
};
std::map<std::string, Tally> gTally;

const HBA_ENTRYPOINTSV2& Real() { return svfbench::Table(); }

template <auto Slot, typename Fn>
struct Counted;
template <auto Slot, typename R, typename... A>
struct Counted<Slot, R (*)(A...)> {
  static inline const char* name = "";
  static R Call(A... args) {
    Tally& t = gTally[name];
    ++t.calls;
    const Clock::time_point start = Clock::now();
    struct Stop {
      Tally& t;
      Clock::time_point start;
      ~Stop() {
        t.seconds +=
            std::chrono::duration<double>(Clock::now() - start).count();
      }
    } stop{t, start};
    return (Real().*Slot)(args...);
  }
};

template <auto Slot>
void Count(HBA_ENTRYPOINTSV2& t, const char* name) {
  using Fn = std::remove_reference_t<decltype(t.*Slot)>;
  Counted<Slot, Fn>::name = name;
  t.*Slot = &Counted<Slot, Fn>::Call;
}

// The library's table with every slot a snapshot uses counted (a slot it
// uses and this does not count would show as a difference from the plan).
const HBA_ENTRYPOINTSV2& Counting() {
  static HBA_ENTRYPOINTSV2 t;
  t = Real();
  using T = HBA_ENTRYPOINTSV2;
  Count<&T::GetVendorLibraryAttributesHandler>(
      t, "HBA_GetVendorLibraryAttributes");
  Count<&T::GetNumberOfAdaptersHandler>(t, "HBA_GetNumberOfAdapters");
  Count<&T::GetAdapterNameHandler>(t, "HBA_GetAdapterName");
  Count<&T::OpenAdapterHandler>(t, "HBA_OpenAdapter");
  Count<&T::CloseAdapterHandler>(t, "HBA_CloseAdapter");
  Count<&T::GetAdapterAttributesHandler>(t, "HBA_GetAdapterAttributes");
  Count<&T::GetAdapterPortAttributesHandler>(t, "HBA_GetAdapterPortAttributes");
  Count<&T::GetPortStatisticsHandler>(t, "HBA_GetPortStatistics");
  Count<&T::GetFC4StatisticsHandler>(t, "HBA_GetFC4Statistics");
  Count<&T::GetDiscoveredPortAttributesHandler>(
      t, "HBA_GetDiscoveredPortAttributes");
  Count<&T::SendCTPassThruV2Handler>(t, "HBA_SendCTPassThruV2");
  Count<&T::GetRNIDMgmtInfoHandler>(t, "HBA_GetRNIDMgmtInfo");
  Count<&T::SendRLSHandler>(t, "HBA_SendRLS");
  Count<&T::SendRPSHandler>(t, "HBA_SendRPS");
  Count<&T::SendRNIDV2Handler>(t, "HBA_SendRNIDV2");
  Count<&T::ScsiReportLUNsV2Handler>(t, "HBA_ScsiReportLUNsV2");
  Count<&T::GetFcpTargetMappingV2Handler>(t, "HBA_GetFcpTargetMappingV2");
  Count<&T::ScsiInquiryV2Handler>(t, "HBA_ScsiInquiryV2");
  Count<&T::ScsiReadCapacityV2Handler>(t, "HBA_ScsiReadCapacityV2");
  return t;
}

constexpr const char* kMapping = "HBA_GetFcpTargetMappingV2";

std::uint64_t TotalCalls() {
  std::uint64_t n = 0;
  for (const auto& [name, t] : gTally) n += t.calls;
  return n;
}

std::string Fixed(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The calls a snapshot of one adapter with one own port on a fabric and
// `targets` remote ports of `luns` units each, every one answering, makes
// (docs/benchmarks.md, "Snapshot"): the library's attributes, the count
// and the name; per adapter its open, attributes, management data,
// mapping walk and close; the port's attributes, statistics, FCP
// statistics and discovered ports; GID_FT, then GPN_ID and GNN_ID of each
// port listed (the targets and the adapter's own); per target RLS, RPS,
// RNID and REPORT LUNS; per unit four INQUIRYs and READ CAPACITY.
std::uint64_t ExpectedCalls(std::uint64_t targets, std::uint64_t luns) {
  return 1 + 1 + 1 + 5 + (3 + targets) + (1 + 2 * (targets + 1)) + 4 * targets +
         5 * targets * luns;
}

const char* const kTitle = "### Snapshot: 64 targets of 16 LUNs";
const char* const kHeader =
    "| Machine | Calls (planned · made · counted · expected) | Per call | "
    "Snapshot ms (median) | Mapping walk ms | Other calls ms | Tool's own "
    "ms | Walk's share | Document bytes |\n"
    "|---|---|---|---:|---:|---:|---:|---:|---:|";

void Snapshot(benchmark::State& state, const std::string& name, bool allDisks) {
  constexpr int kTargets = 64, kLuns = 16;
  if (!svfbench::ServeTopology(
          svftest::LargeTopology(kTargets, kLuns, allDisks))) {
    state.SkipWithError("the topology cannot be served");
    return;
  }
  const HBA_ENTRYPOINTSV2& table = Counting();
  hbainfo::snapshot::CaptureOptions options;
  options.libraryPath = "svf_bench";
  struct Sample {
    double total = 0, mapping = 0, calls = 0;
  };
  std::vector<Sample> samples;
  std::uint64_t planned = 0, made = 0, counted = 0;
  std::size_t bytes = 0;
  std::string perCall;
  for (auto _ : state) {
    gTally.clear();
    hbainfo::snapshot::Capture capture;
    const Clock::time_point start = Clock::now();
    const hbainfo::Json doc = hbainfo::SnapshotOf(
        table, hbainfo::HostCheck{}, options, false, "hbainfo bench", &capture);
    const std::string text = doc.dump(2) + "\n";
    const double took =
        std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    benchmark::DoNotOptimize(text.data());
    Sample s;
    s.total = took;
    for (const auto& [call, t] : gTally) {
      s.calls += t.seconds;
      if (call == kMapping) s.mapping += t.seconds;
    }
    samples.push_back(s);
    planned = capture.planned;
    made = capture.made;
    counted = TotalCalls();
    bytes = text.size();
    perCall.clear();
    for (const auto& [call, t] : gTally) {
      perCall +=
          (perCall.empty() ? "" : ", ") + call + " " + std::to_string(t.calls);
    }
  }
  const std::uint64_t expected = ExpectedCalls(kTargets, kLuns);
  if (planned != made || made != counted || counted != expected) {
    state.SkipWithError(("calls: planned " + std::to_string(planned) +
                         ", made " + std::to_string(made) + ", counted " +
                         std::to_string(counted) + ", expected " +
                         std::to_string(expected))
                            .c_str());
  }
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.total < b.total; });
  const Sample m = samples.empty() ? Sample{} : samples[samples.size() / 2];
  state.counters["calls"] = static_cast<double>(counted);
  state.counters["walk_share"] = m.total > 0 ? m.mapping / m.total : 0;
  svfbench::NoteSummaryLine(
      kTitle, kHeader, name,
      "| " + name + " | " + std::to_string(planned) + " · " +
          std::to_string(made) + " · " + std::to_string(counted) + " · " +
          std::to_string(expected) + " | " + perCall + " | " +
          Fixed(m.total * 1e3, 1) + " | " + Fixed(m.mapping * 1e3, 1) + " | " +
          Fixed((m.calls - m.mapping) * 1e3, 1) + " | " +
          Fixed((m.total - m.calls) * 1e3, 1) + " | " +
          Fixed(m.total > 0 ? 100 * m.mapping / m.total : 0, 1) + " % | " +
          std::to_string(bytes) + " |");
  svfbench::ServeTopology("");
}

const int kSnapshots = [] {
  benchmark::RegisterBenchmark(
      "Snapshot/64x16/one-disk-per-target",
      [](benchmark::State& s) { Snapshot(s, "one disk per target", false); })
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "Snapshot/64x16/every-unit-a-disk",
      [](benchmark::State& s) { Snapshot(s, "every unit a disk", true); })
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
