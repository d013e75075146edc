// How the library scales with the number of adapters: discovery over
// generated topologies of 2, 16 and 64 adapters (docs/benchmarks.md,
// "Scaling").
//
// "Call/HBA_GetNumberOfAdapters/N" counts them (64 + N registry
// reads: one "Driver" per port and an "Interrupt" per adapter), and
// "Call/HBA_GetAdapterName/every/N" names each of them in turn, which scans
// the ports again for every name: N (N + 1) reads with adapter i on SCSI
// port i.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench_host.h"
#include "call_meter.h"
#include "model.h"
#include "svf/adapter_table.h"

namespace {

// --- adapters ---

// N adapters, adapter i on SCSI port i, nothing behind them.
std::string AdapterTopology(int n) {
  std::string ports;
  char text[320];
  for (int i = 0; i < n; ++i) {
    std::snprintf(
        text, sizeof text,
        "%s{\"number\": %d, \"driver\": \"svfmpd\", \"interrupt\": "
        "%d, \"adapter\": {\"nodeWwn\": \"20:00:02:53:56:41:%02x:00\", "
        "\"portWwn\": \"21:00:02:53:56:41:%02x:00\"}}",
        i == 0 ? "" : ",\n    ", i, 16 + i, i, i);
    ports += text;
  }
  return "{\"ports\": [\n    " + ports + "]}";
}

std::string Fixed(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

void AdapterScaling(benchmark::State& state, int n, bool everyName) {
  const std::string topology = AdapterTopology(n);
  if (!svfbench::ServeTopology(topology)) {
    state.SkipWithError("the topology cannot be served");
    return;
  }
  const svfbench::Model model = svfbench::ParseModel(topology);
  svfbench::CallCase c;
  c.name = std::string(everyName ? "every HBA_GetAdapterName"
                                 : "HBA_GetNumberOfAdapters") +
           " (" + std::to_string(n) + " adapters)";
  const HBA_UINT32 count = static_cast<HBA_UINT32>(n);
  if (everyName) {
    c.call = [count] {
      char name[svf::kAdapterNameRoom];
      for (HBA_UINT32 i = 0; i < count; ++i) {
        if (svfbench::Table().GetAdapterNameHandler(i, name) != HBA_STATUS_OK) {
          return false;
        }
      }
      return true;
    };
    for (int i = 0; i < n; ++i) {
      c.expected.registryReads +=
          svfbench::ScanReads(model, model.adapterPorts.at(i));
    }
  } else {
    c.call = [count] {
      return svfbench::Table().GetNumberOfAdaptersHandler() == count;
    };
    c.expected.registryReads = svfbench::CountReads(model);
  }
  const svfbench::CallFigures f = svfbench::MeasureCall(state, c);
  svfbench::ServeTopology("");
  if (!f.error.empty()) return;
  svfbench::NoteSummaryLine(
      "### Adapters",
      "| Calls | Adapters N | Registry reads | Call µs | Own |\n"
      "|---|---:|---:|---:|---:|",
      c.name,
      "| " + std::string(everyName ? "every name" : "count") + " | " +
          std::to_string(n) + " | " + std::to_string(f.counted.registryReads) +
          " | " + Fixed(f.callUs, 0) + " | " +
          Fixed(100.0 * (f.callUs - f.bareUs) / f.callUs, 1) + " % |");
}

const int kAdapters = [] {
  for (int n : {2, 16, 64}) {
    benchmark::RegisterBenchmark(
        ("Call/HBA_GetNumberOfAdapters/" + std::to_string(n)).c_str(),
        [n](benchmark::State& s) { AdapterScaling(s, n, false); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (int n : {2, 16, 64}) {
    benchmark::RegisterBenchmark(
        ("Call/HBA_GetAdapterName/every/" + std::to_string(n)).c_str(),
        [n](benchmark::State& s) { AdapterScaling(s, n, true); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
