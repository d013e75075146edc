// How the library scales with the number of threads that send requests at
// once (docs/benchmarks.md, "Scaling"). These run last: they give every
// thread of the program every processor (placement.h).
//
// "Threads/rate" sends HBA_GetPortStatistics (one driver request each) for
// a while from one thread on adapter 0, then from four threads, two on
// adapter 0 and two on adapter 1, in interleaved rounds, and gives the
// median request rates and their ratio. "Threads/delayed" has the host hold
// one request of adapter 1 for 200 ms and times the requests that another
// thread sends to adapter 0 meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "call_meter.h"
#include "placement.h"
#include "svf/adapter_table.h"
#include "svf/driver_records.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Fixed(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

constexpr auto kRoundLength = std::chrono::milliseconds(300);
constexpr int kRounds = 5;
constexpr std::uint32_t kDelayMs = 200;
constexpr const char* kThreadHeader = "| Figure | Value |\n|---|---:|";

// Requests per second of `threads` threads calling HBA_GetPortStatistics
// for one round, thread k on handles[k % handles.size()].
double RequestRate(int threads, const std::vector<HBA_HANDLE>& handles,
                   std::atomic<bool>* failed) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> workers;
  for (int k = 0; k < threads; ++k) {
    const HBA_HANDLE h = handles[static_cast<std::size_t>(k) % handles.size()];
    workers.emplace_back([&, h] {
      HBA_PORTSTATISTICS s;
      while (!go.load()) std::this_thread::yield();
      std::uint64_t mine = 0;
      while (!stop.load()) {
        if (svfbench::Table().GetPortStatisticsHandler(h, 0, &s) !=
            HBA_STATUS_OK) {
          failed->store(true);
          break;
        }
        ++mine;
      }
      done.fetch_add(mine);
    });
  }
  const Clock::time_point start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(kRoundLength);
  stop.store(true);
  for (std::thread& t : workers) t.join();
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done.load()) / seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Adapter 1 opened for one benchmark.
class SecondAdapter {
 public:
  SecondAdapter() {
    char name[svf::kAdapterNameRoom] = {};
    if (svfbench::Table().GetAdapterNameHandler(1, name) == HBA_STATUS_OK) {
      handle_ = svfbench::Table().OpenAdapterHandler(name);
    }
  }
  ~SecondAdapter() {
    if (handle_ != 0) svfbench::Table().CloseAdapterHandler(handle_);
  }
  HBA_HANDLE handle() const { return handle_; }

 private:
  HBA_HANDLE handle_ = 0;
};

void BM_ThreadRate(benchmark::State& state) {
  svfbench::ReleasePlacement();
  SecondAdapter second;
  if (second.handle() == 0) {
    state.SkipWithError("adapter 1 does not open");
    return;
  }
  const std::vector<HBA_HANDLE> one = {svfbench::Adapter0Handle()};
  const std::vector<HBA_HANDLE> two = {svfbench::Adapter0Handle(),
                                       second.handle()};
  std::vector<double> single, four;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    for (int r = 0; r < kRounds && !failed; ++r) {
      single.push_back(RequestRate(1, one, &failed));
      four.push_back(RequestRate(4, two, &failed));
    }
  }
  if (failed.load()) {
    state.SkipWithError("a request failed");
    return;
  }
  const double a = Median(single), b = Median(four);
  state.counters["rate_1_thread"] = a;
  state.counters["rate_4_threads"] = b;
  state.counters["ratio"] = a > 0 ? b / a : 0;
  svfbench::NoteSummaryLine(
      "### Threads", kThreadHeader, "rate",
      "| HBA_GetPortStatistics per second, 1 thread on adapter 0 | " +
          Fixed(a, 0) + " |\n| the same, 4 threads, 2 on each adapter | " +
          Fixed(b, 0) + " |\n| ratio | " + Fixed(a > 0 ? b / a : 0, 2) + " |");
}
BENCHMARK(BM_ThreadRate)
    ->Name("Threads/rate")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The host holds one driver request of adapter 1 for 200 ms; meanwhile
// another thread sends requests to adapter 0. The figure is the longest of
// those requests, over three rounds.
void BM_DelayedRequest(benchmark::State& state) {
  svfbench::ReleasePlacement();
  SecondAdapter second;
  if (second.handle() == 0) {
    state.SkipWithError("adapter 1 does not open");
    return;
  }
  double longest = 0;
  double held = 0;
  std::uint64_t others = 0;
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r) {
      svfsim::Fault f;
      f.adapter = 1;
      f.controlCode = svf::drv::DrvGetData;
      f.subCode = svf::drv::DataPortStatistics;
      f.delayMs = kDelayMs;
      f.count = 1;
      svfbench::Host().AddFault(f);
      std::atomic<bool> slowDone{false};
      std::thread slow([&] {
        HBA_PORTSTATISTICS s;
        const Clock::time_point t0 = Clock::now();
        svfbench::Table().GetPortStatisticsHandler(second.handle(), 0, &s);
        held = std::max(
            held, std::chrono::duration<double>(Clock::now() - t0).count());
        slowDone.store(true);
      });
      // Give the slow request time to reach the host first.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      HBA_PORTSTATISTICS s;
      while (!slowDone.load()) {
        const Clock::time_point t0 = Clock::now();
        svfbench::Table().GetPortStatisticsHandler(svfbench::Adapter0Handle(),
                                                   0, &s);
        longest = std::max(
            longest, std::chrono::duration<double>(Clock::now() - t0).count());
        ++others;
      }
      slow.join();
    }
  }
  svfbench::Host().ClearFaults();
  state.counters["held_ms"] = held * 1e3;
  state.counters["longest_other_ms"] = longest * 1e3;
  state.counters["other_requests"] = static_cast<double>(others);
  svfbench::NoteSummaryLine(
      "### Threads", kThreadHeader, "delayed",
      "| a request held 200 ms by the host: the longest of " +
          std::to_string(others) + " requests of another thread meanwhile | " +
          Fixed(longest * 1e3, 2) + " ms |");
}
BENCHMARK(BM_DelayedRequest)
    ->Name("Threads/delayed")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
