// Event callbacks: one poll of the poller, as it runs every 20 seconds, and
// the path of one event from the driver to a callback. Both through a port
// registration on adapter 0, made through the table as a loader calls it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bench_host.h"
#include "heap_count.h"
#include "svf/events.h"

namespace {

// Counts the callbacks and wakes a waiter.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  long count = 0;
  static void Port(void* data, HBA_WWN, HBA_UINT32, HBA_UINT32) {
    auto* a = static_cast<Arrivals*>(data);
    {
      std::lock_guard<std::mutex> hold(a->mu);
      ++a->count;
    }
    a->cv.notify_all();
  }
};

// A port registration on adapter 0 for one benchmark.
class Registration {
 public:
  explicit Registration(Arrivals* a) {
    ok_ = svfbench::Table().RegisterForAdapterPortEventsHandler(
              Arrivals::Port, a, svfbench::Adapter0Handle(), HBA_WWN{},
              &handle_) == HBA_STATUS_OK;
  }
  ~Registration() {
    if (ok_) (void)svfbench::Table().RemoveCallbackHandler(handle_);
  }
  bool ok() const { return ok_; }

 private:
  HBA_CALLBACKHANDLE handle_ = nullptr;
  bool ok_ = false;
};

// One poll with nothing pending: the claim of the adapter's poller-owner
// entry, the try of its AEN mutex and one DrvGetAen exchange that finds no
// event.
void BM_PollStepNoEvents(benchmark::State& state) {
  Arrivals arrivals;
  Registration r(&arrivals);
  if (!r.ok()) {
    state.SkipWithError("the registration failed");
    return;
  }
  const svfbench::HeapMeter heap;
  for (auto _ : state) svf::PollCallbackAdapters();
  heap.Report(state);
}
BENCHMARK(BM_PollStepNoEvents)->UseRealTime();

// One event from the driver to the callback: the poll reads it, stores it
// in every registered column and sets the named wake events; the dispatch
// thread drains its column and calls the callback, whose arrival ends the
// iteration.
void BM_EventToCallback(benchmark::State& state) {
  Arrivals arrivals;
  Registration r(&arrivals);
  if (!r.ok()) {
    state.SkipWithError("the registration failed");
    return;
  }
  long expected = 0;
  for (auto _ : state) {
    if (!svfbench::Host().InjectEvent(0, svfsim::kEventLinkUp, 0, {})) {
      state.SkipWithError("the host dropped the event");
      break;
    }
    svf::PollCallbackAdapters();
    ++expected;
    std::unique_lock<std::mutex> hold(arrivals.mu);
    if (!arrivals.cv.wait_for(hold, std::chrono::seconds(10),
                              [&] { return arrivals.count >= expected; })) {
      state.SkipWithError("the callback did not come");
      break;
    }
  }
}
BENCHMARK(BM_EventToCallback)->UseRealTime();

}  // namespace
