// The fabric's name server listing as a tool reads it, through the
// entry-point table, on adapter 0 of the default topology (a fabric with
// four remote ports). "allocs" and "heap_bytes" are the calling thread's
// heap use per listing. Each call alone is measured with the others
// (calls_bench.cpp).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_host.h"
#include "heap_count.h"

namespace {

// A CT request to the name server, as hbainfo builds it.
std::vector<std::uint8_t> CtRequest(std::uint16_t command, std::uint32_t id) {
  std::vector<std::uint8_t> r(20, 0);
  r[0] = 0x01;  // revision
  r[4] = 0xFC;  // directory service
  r[5] = 0x02;  // name server
  r[8] = static_cast<std::uint8_t>(command >> 8);
  r[9] = static_cast<std::uint8_t>(command);
  r[17] = static_cast<std::uint8_t>(id >> 16);
  r[18] = static_cast<std::uint8_t>(id >> 8);
  r[19] = static_cast<std::uint8_t>(id);
  return r;
}

// The name server's listing as `hbainfo fabric` reads it: one GID_FT for
// FCP, then a GPN_ID and a GNN_ID for each of the five ports listed (11
// CT pass-through requests). "ports" is the number listed.
void BM_NameServerListing(benchmark::State& state) {
  const HBA_ENTRYPOINTSV2& table = svfbench::Table();
  const HBA_HANDLE h = svfbench::Adapter0Handle();
  std::vector<std::uint8_t> gidFt = CtRequest(0x0171, 0);
  gidFt[19] = 0x08;  // FC-4 type FCP
  std::vector<std::uint8_t> list(16 + 4 * 256), name(24);
  std::size_t ports = 0;
  const svfbench::HeapMeter heap;
  for (auto _ : state) {
    HBA_UINT32 size = static_cast<HBA_UINT32>(list.size());
    if (table.SendCTPassThruV2Handler(h, HBA_WWN{}, gidFt.data(), 20,
                                      list.data(), &size) != HBA_STATUS_OK) {
      state.SkipWithError("GID_FT failed");
      break;
    }
    ports = 0;
    for (std::size_t at = 16; at + 4 <= list.size(); at += 4) {
      const std::uint32_t id =
          list[at + 1] << 16 | list[at + 2] << 8 | list[at + 3];
      for (std::uint16_t command :
           {std::uint16_t{0x0112}, std::uint16_t{0x0113}}) {
        std::vector<std::uint8_t> q = CtRequest(command, id);
        HBA_UINT32 room = static_cast<HBA_UINT32>(name.size());
        table.SendCTPassThruV2Handler(h, HBA_WWN{}, q.data(), 20, name.data(),
                                      &room);
      }
      ++ports;
      if (list[at] & 0x80) break;
    }
    benchmark::DoNotOptimize(name);
  }
  heap.Report(state);
  state.counters["ports"] = static_cast<double>(ports);
}
BENCHMARK(BM_NameServerListing)->UseRealTime();

}  // namespace
