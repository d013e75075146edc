// hbainfo metrics (docs/benchmarks.md, "Metrics"): the library calls and
// the exchanges with the host of one scrape and of one inventory pass,
// counted through a table that counts every call before it hands it on;
// the time of a scrape (with the writing of its document) of the default
// topology and of 64 adapters; and the heap and resident memory over 10^4
// scrapes, with an inventory pass every 100 and the event callbacks
// registered, as a long-running exporter makes them.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_host.h"
#include "call_meter.h"
#include "exchanges.h"
#include "metrics_collector.h"
#include "metrics_exposition.h"

namespace {

// --- a table that counts the calls it hands on ---

std::map<std::string, std::uint64_t> gCalls;

// An entry appears on its first call, so after gCalls.clear() the map holds just the functions
// called since. There is no lock: the counted calls are meant to come from one thread at a time.
void Count(const char* call) { ++gCalls[call]; }

// The wrappers look the table up at call time. It is filled in Prepare, after static
// initialisation and before the benchmarks run.
const HBA_ENTRYPOINTSV2& Real() { return svfbench::Table(); }

HBA_UINT32 NumberOfAdapters() {
  // Counting comes before the call is handed on, here and in the wrappers below, so a call that
  // fails is counted too.
  Count("HBA_GetNumberOfAdapters");
  return Real().GetNumberOfAdaptersHandler();
}
HBA_STATUS AdapterName(HBA_UINT32 i, char* name) {
  Count("HBA_GetAdapterName");
  return Real().GetAdapterNameHandler(i, name);
}
HBA_HANDLE OpenAdapter(char* name) {
  Count("HBA_OpenAdapter");
  return Real().OpenAdapterHandler(name);
}
void CloseAdapter(HBA_HANDLE h) {
  Count("HBA_CloseAdapter");
  Real().CloseAdapterHandler(h);
}
HBA_STATUS AdapterAttributes(HBA_HANDLE h, HBA_ADAPTERATTRIBUTES* a) {
  Count("HBA_GetAdapterAttributes");
  return Real().GetAdapterAttributesHandler(h, a);
}
HBA_STATUS PortAttributes(HBA_HANDLE h, HBA_UINT32 p, HBA_PORTATTRIBUTES* a) {
  Count("HBA_GetAdapterPortAttributes");
  return Real().GetAdapterPortAttributesHandler(h, p, a);
}
HBA_STATUS DiscoveredAttributes(HBA_HANDLE h, HBA_UINT32 p, HBA_UINT32 i,
                                HBA_PORTATTRIBUTES* a) {
  Count("HBA_GetDiscoveredPortAttributes");
  return Real().GetDiscoveredPortAttributesHandler(h, p, i, a);
}
HBA_STATUS PortStatistics(HBA_HANDLE h, HBA_UINT32 p, HBA_PORTSTATISTICS* s) {
  Count("HBA_GetPortStatistics");
  return Real().GetPortStatisticsHandler(h, p, s);
}
HBA_STATUS Fc4Statistics(HBA_HANDLE h, HBA_WWN w, HBA_UINT8 type,
                         HBA_FC4STATISTICS* s) {
  Count("HBA_GetFC4Statistics");
  return Real().GetFC4StatisticsHandler(h, w, type, s);
}
HBA_STATUS SendRls(HBA_HANDLE h, HBA_WWN own, HBA_WWN dest, void* buffer,
                   HBA_UINT32* size) {
  Count("HBA_SendRLS");
  return Real().SendRLSHandler(h, own, dest, buffer, size);
}
HBA_STATUS Mapping(HBA_HANDLE h, HBA_WWN w, HBA_FCPTARGETMAPPINGV2* m) {
  Count("HBA_GetFcpTargetMappingV2");
  return Real().GetFcpTargetMappingV2Handler(h, w, m);
}
HBA_STATUS RegisterPort(HBA_PORTEVENTCALLBACK cb, void* data, HBA_HANDLE h,
                        HBA_WWN w, HBA_CALLBACKHANDLE* out) {
  // The callback and its data go to the library unchanged, so what is counted is the registration
  // and not the events delivered later.
  Count("HBA_RegisterForAdapterPortEvents");
  return Real().RegisterForAdapterPortEventsHandler(cb, data, h, w, out);
}
HBA_STATUS RegisterLink(HBA_LINKEVENTCALLBACK cb, void* data, void* buffer,
                        HBA_UINT32 size, HBA_HANDLE h,
                        HBA_CALLBACKHANDLE* out) {
  Count("HBA_RegisterForLinkEvents");
  return Real().RegisterForLinkEventsHandler(cb, data, buffer, size, h, out);
}
HBA_STATUS RemoveCallback(HBA_CALLBACKHANDLE c) {
  Count("HBA_RemoveCallback");
  return Real().RemoveCallbackHandler(c);
}

// The library's table with the calls the exporter makes counted (any
// other slot is the library's own and would show as missing from the
// counts).
const HBA_ENTRYPOINTSV2& Counting() {
  // Static, so that the reference stays valid for a collector after this function returns.
  static HBA_ENTRYPOINTSV2 t;
  // The copy must come before the replacements below: made after them, it would put the library's
  // own functions back and the counts would stay empty.
  t = Real();
  t.GetNumberOfAdaptersHandler = NumberOfAdapters;
  t.GetAdapterNameHandler = AdapterName;
  t.OpenAdapterHandler = OpenAdapter;
  t.CloseAdapterHandler = CloseAdapter;
  t.GetAdapterAttributesHandler = AdapterAttributes;
  t.GetAdapterPortAttributesHandler = PortAttributes;
  t.GetDiscoveredPortAttributesHandler = DiscoveredAttributes;
  t.GetPortStatisticsHandler = PortStatistics;
  t.GetFC4StatisticsHandler = Fc4Statistics;
  t.SendRLSHandler = SendRls;
  t.GetFcpTargetMappingV2Handler = Mapping;
  t.RegisterForAdapterPortEventsHandler = RegisterPort;
  t.RegisterForLinkEventsHandler = RegisterLink;
  t.RemoveCallbackHandler = RemoveCallback;
  return t;
}

// "HBA_OpenAdapter 2, HBA_CloseAdapter 2, ...", in the order of the names.
std::string CallsText() {
  // Two opens and two closes give "4 (HBA_CloseAdapter 2, HBA_OpenAdapter 2)"; with nothing
  // counted the text is "0 ()".
  std::string out;
  std::uint64_t total = 0;
  for (const auto& [name, n] : gCalls) {
    out += (out.empty() ? "" : ", ") + name + " " + std::to_string(n);
    total += n;
  }
  return std::to_string(total) + " (" + out + ")";
}

std::string Fixed(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// N adapters, adapter i on SCSI port i, one port each, nothing behind it.
std::string AdapterTopology(int n) {
  // The index i also goes into the two names as a hexadecimal byte, which keeps them distinct for
  // up to 256 adapters. For i = 10 the byte is 0a and the interrupt is 26; starting at 16 keeps
  // the interrupt from being 0, which ParseModel takes for a port without a usable adapter.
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

hbainfo::MetricsSource Source() {
  return hbainfo::VendorLibrarySource(Counting(), hbainfo::HostCheck{});
}

// The columns must stay in step with the row that Scrape puts together at its end.
const char* const kTitle = "### Metrics: one scrape";
const char* const kHeader =
    "| Topology | Adapters | Scrape calls | Scrape exchanges | Inventory "
    "calls | Inventory exchanges | Document bytes | Scrape µs (median) |\n"
    "|---|---:|---|---|---|---|---:|---:|";

// An empty topology stands for the default one. The adapter count is merely printed in the
// summary, so the caller has to pass the number that the topology really has.
void Scrape(benchmark::State& state, const std::string& name,
            const std::string& topology, int adapters) {
  if (!svfbench::ServeTopology(topology)) {
    state.SkipWithError("the topology cannot be served");
    return;
  }
  {
    // The inner block destroys the collector before the default topology is served again, so it
    // does not outlive the host it was made for.
    hbainfo::MetricsCollector c(Source(), false, nullptr);
    // Whatever the constructor called is dropped here, so that the text below covers the two
    // refreshes alone.
    gCalls.clear();
    const svfbench::Exchanges inventory = svfbench::Record([&] {
      c.RefreshAdapters();
      c.RefreshRemotePorts();
    });
    // Taken as text now, because the same map is cleared and used again for the scrape.
    const std::string inventoryCalls = CallsText();
    (void)c.Scrape();  // what is made on first use is made
    // Leaves out the calls of the first scrape; the figures are those of a scrape by a collector
    // already in use.
    gCalls.clear();
    std::size_t bytes = 0;
    const svfbench::Exchanges scrape = svfbench::Record(
        [&] { bytes = hbainfo::WriteTextFormat(c.Scrape()).size(); });
    const std::string scrapeCalls = CallsText();

    std::vector<double> us;
    // Runs after the counting, so neither the texts nor the recorded exchanges include the timed
    // scrapes. The clock spans the scrape and the writing of its document, but not the bookkeeping
    // after it.
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const std::string text = hbainfo::WriteTextFormat(c.Scrape());
      const std::chrono::duration<double> took =
          std::chrono::steady_clock::now() - start;
      benchmark::DoNotOptimize(text.data());
      // Manual time is given in seconds, while the summary uses microseconds: 0.0025 s is stored
      // as 2500.
      state.SetIterationTime(took.count());
      us.push_back(took.count() * 1e6);
    }
    std::sort(us.begin(), us.end());
    // With an even number of samples this is the upper of the middle two: of four, the third
    // smallest.
    const double median = us.empty() ? 0 : us[us.size() / 2];
    // This figure comes from the recorded exchanges with the host, not from the library calls in
    // gCalls.
    state.counters["calls"] =
        static_cast<double>(svfbench::CountCalls(scrape).total());
    // The benchmark library may run this function several times while it settles the iteration
    // count, so a line with the same name can be noted more than once.
    svfbench::NoteSummaryLine(
        kTitle, kHeader, name,
        "| " + name + " | " + std::to_string(adapters) + " | " + scrapeCalls +
            " | " + svfbench::CallsText(svfbench::CountCalls(scrape)) + " | " +
            inventoryCalls + " | " +
            svfbench::CallsText(svfbench::CountCalls(inventory)) + " | " +
            std::to_string(bytes) + " | " + Fixed(median, 0) + " |");
  }
  svfbench::ServeTopology("");
}

// The heap the C library has handed out and not had back, and the
// process's resident pages.
struct Memory {
  // Process-wide, unlike the per-thread counts of HeapCount. Chunks that the C library mapped on
  // their own are not part of it.
  std::size_t heapInUse = 0;
  std::size_t residentKiB = 0;
};

Memory MemoryNow() {
  Memory m;
  // Read before the stream is opened, so that the stream's own buffer does not show in the figure.
  m.heapInUse = mallinfo2().uordblks;
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, in pages. If the file
  // cannot be read, both stay 0.
  statm >> size >> resident;
  // With pages of 4096 bytes, 1000 resident pages make 4000 KiB.
  m.residentKiB =
      resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
  return m;
}

// The summary's header and row spell out 10000 and the sampling points as text, so a change here
// or in kMemoryPoints has to be made there as well.
constexpr int kMemoryScrapes = 10000;
// The sampling points must be multiples of this, or a sample would no longer follow directly on an
// inventory pass.
constexpr int kInventoryEvery = 100;
// Where the memory is looked at: each time right after an inventory pass,
// so that every sample sees the exporter in the same phase.
constexpr int kMemoryPoints[] = {2000, 4000, 6000, 8000, kMemoryScrapes};
constexpr std::size_t kMemorySamples = std::size(kMemoryPoints);

void MemoryOverScrapes(benchmark::State& state) {
  if (!svfbench::ServeTopology("")) {
    state.SkipWithError("the topology cannot be served");
    return;
  }
  std::array<Memory, kMemorySamples> at{};
  for (auto _ : state) {
    // One collector lives through all the scrapes, so anything it keeps from one scrape to the
    // next shows up as growth.
    hbainfo::MetricsCollector c(Source(), true, nullptr);
    c.RefreshAdapters();
    c.RefreshRemotePorts();
    // Counting from 1 makes i the number of scrapes done, so the first pass inside the loop
    // follows scrape 100 and the last follows scrape 10000.
    for (int i = 1; i <= kMemoryScrapes; ++i) {
      benchmark::DoNotOptimize(hbainfo::WriteTextFormat(c.Scrape()).size());
      if (i % kInventoryEvery == 0) {
        c.RefreshAdapters();
        c.RefreshRemotePorts();
      }
      for (std::size_t k = 0; k < kMemorySamples; ++k) {
        if (i == kMemoryPoints[k]) at[k] = MemoryNow();
      }
    }
  }
  std::string heap, resident;
  for (std::size_t k = 0; k < kMemorySamples; ++k) {
    heap += (k == 0 ? "" : " · ") + std::to_string(at[k].heapInUse);
    resident += (k == 0 ? "" : " · ") + std::to_string(at[k].residentKiB);
  }
  // Converted before the subtraction: a heap that shrank gives a negative number instead of
  // wrapping round. The first sample is the base, so what is allocated during the first 2000
  // scrapes is not growth.
  state.counters["heap_growth"] =
      static_cast<double>(at[kMemorySamples - 1].heapInUse) -
      static_cast<double>(at[0].heapInUse);
  // The growth is divided by the 8000 scrapes between the first and the last sample; 16000 bytes
  // more would read 2.00.
  svfbench::NoteSummaryLine(
      "### Metrics: memory over 10^4 scrapes",
      "| Scrapes | Heap in use, bytes, after 2000 · 4000 · 6000 · 8000 · "
      "10000 scrapes | Resident KiB at the same points | Heap growth per "
      "scrape, bytes |\n|---:|---|---|---:|",
      "memory",
      "| 10000 | " + heap + " | " + resident + " | " +
          Fixed((static_cast<double>(at[kMemorySamples - 1].heapInUse) -
                 static_cast<double>(at[0].heapInUse)) /
                    (kMemoryPoints[kMemorySamples - 1] - kMemoryPoints[0]),
                2) +
          " |");
  svfbench::ServeTopology("");
}

// The initialiser registers the benchmarks before main runs, and makes no library call itself. The
// topologies are served when a benchmark runs.
const int kMetrics = [] {
  benchmark::RegisterBenchmark(
      "Metrics/Scrape/default",
      [](benchmark::State& s) { Scrape(s, "default", "", 2); })
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Metrics/Scrape/64",
                               [](benchmark::State& s) {
                                 Scrape(s, "64 adapters", AdapterTopology(64),
                                        64);
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // A single iteration is already the whole run of scrapes; a further one would overwrite the
  // samples.
  benchmark::RegisterBenchmark("Metrics/Memory/10000", MemoryOverScrapes)
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  return 0;
}();

}  // namespace
