// Adapter discovery and handles, through the entry-point table as a loader
// calls them. "allocs" and "heap_bytes" are the calling thread's heap use
// per call.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_host.h"
#include "heap_count.h"
#include "svf/adapter_table.h"
#include "svf/platform.h"

namespace {

// HBA_GetNumberOfAdapters: reads the "Driver" and "Interrupt" values of
// the 64 SCSI port keys over the endpoint on every call (nothing is kept
// between calls). The counter is the answer, 2 for the default topology.
void BM_GetNumberOfAdapters(benchmark::State& state) {
  const HBA_ENTRYPOINTSV2& table = svfbench::Table();
  HBA_UINT32 count = 0;
  const svfbench::HeapMeter heap;
  for (auto _ : state) {
    count = table.GetNumberOfAdaptersHandler();
    benchmark::DoNotOptimize(count);
  }
  heap.Report(state);
  state.counters["adapters"] = count;
}
BENCHMARK(BM_GetNumberOfAdapters)->UseRealTime();

// One registry value read over the endpoint: the "Driver" value of adapter
// 0's port. The smallest exchange there is, the floor under every figure
// of this program; discovery makes one for every port and a second for
// each port whose driver qualifies.
void BM_RegistryRead(benchmark::State& state) {
  char key[64];
  std::snprintf(key, sizeof key, svf::kScsiPortKeyFormat,
                svfbench::kAdapter0Port);
  char driver[svf::kRegistryTextRoom];
  const svfbench::HeapMeter heap;
  for (auto _ : state) {
    svf::ReadRegistryString(svf::plat::kHkeyLocalMachine, key,
                            svf::kScsiPortDriverValue, "", driver,
                            sizeof driver);
    benchmark::DoNotOptimize(driver);
  }
  heap.Report(state);
  if (driver[0] == '\0') state.SkipWithError("the value was not read");
}
BENCHMARK(BM_RegistryRead)->UseRealTime();

// HBA_OpenAdapter and HBA_CloseAdapter of adapter 1 by its name (adapter 0
// stays open for the driver-request benchmarks): the open finds the port,
// opens its device under the open-device mutex, creates the adapter's
// event mutex, reads the node and chip records from the driver and
// registers the handle in the event store; the close undoes it all.
void BM_OpenCloseAdapter(benchmark::State& state) {
  const HBA_ENTRYPOINTSV2& table = svfbench::Table();
  char name[svf::kAdapterNameRoom] = {};
  if (table.GetAdapterNameHandler(1, name) != HBA_STATUS_OK) {
    state.SkipWithError("adapter 1 has no name");
    return;
  }
  const svfbench::HeapMeter heap;
  for (auto _ : state) {
    const HBA_HANDLE h = table.OpenAdapterHandler(name);
    if (h == 0) {
      state.SkipWithError("open failed");
      break;
    }
    table.CloseAdapterHandler(h);
  }
  heap.Report(state);
}
BENCHMARK(BM_OpenCloseAdapter)->UseRealTime();

}  // namespace
