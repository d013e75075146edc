/*
 * Provides three hook handlers, which stop a thread at a point, record the points reached, or
 * count passes by thread. Arming one replaces whichever was installed: the old handler is removed,
 * the state is set, and only then is the new one installed. Library threads may run a handler at
 * the same time, so what it changes is atomic or guarded by a mutex.
 */
#include "hooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "svf/hook_points.h"
#include "svf/platform.h"

namespace svftest {

namespace {

// Set before the handler is installed and not changed while it is.
std::string StopPoint;
std::string RecordPath;
std::atomic<bool> Stopped{false};
std::atomic<unsigned> PassesLeft{0};
std::mutex RecordLock;

void Stop(const char* point) {
  if (StopPoint != point) return;
  unsigned left = PassesLeft.load();
  // Each pass takes exactly one from PassesLeft, and a failed exchange reloads left. With 2
  // passes, two callers go on and the third finds 0 and stops.
  while (left != 0 && !PassesLeft.compare_exchange_weak(left, left - 1)) {
  }
  // The exchange lets a single thread stop; later ones run on.
  if (left != 0 || Stopped.exchange(true)) return;
  std::printf("stopped %s\n", point);
  // Output to a pipe is buffered, so without the flush the parent would not see the line.
  std::fflush(stdout);
  constexpr unsigned kNap = 100;
  for (unsigned waited = 0; waited < kStoppedForMs; waited += kNap) {
    svf::plat::SleepMs(kNap);
  }
  std::_Exit(kStoppedExitCode);
}

void Record(const char* point) {
  std::lock_guard<std::mutex> hold(RecordLock);
  // Opened and closed for each point, so names already written survive a kill.
  if (std::FILE* f = std::fopen(RecordPath.c_str(), "a")) {
    std::fprintf(f, "%s\n", point);
    std::fclose(f);
  }
}

// The passes of the counted point. Never destroyed: a thread of the
// library may pass the point while the program ends.
struct Counts {
  std::mutex lock;
  std::condition_variable passed;
  HookPasses passes;
};
Counts& TheCounts() {
  static Counts* const counts = new Counts;
  return *counts;
}
// One of the names of svf/hook_points.h.
std::atomic<const char*> CountPoint{nullptr};

void Count(const char* point) {
  const char* const counted = CountPoint.load();
  if (counted == nullptr || std::strcmp(counted, point) != 0) return;
  Counts& counts = TheCounts();
  {
    std::lock_guard<std::mutex> hold(counts.lock);
    ++counts.passes[svf::plat::CurrentThreadId()];
  }
  counts.passed.notify_all();
}

}  // namespace

void StopAtHookPoint(const std::string& point, unsigned passes) {
  svf::SetHookHandler(nullptr);
  StopPoint = point;
  PassesLeft.store(passes);
  Stopped.store(false);
  svf::SetHookHandler(Stop);
}

void RecordHookPoints(const std::string& path) {
  svf::SetHookHandler(nullptr);
  RecordPath = path;
  svf::SetHookHandler(Record);
}

void CountHookPasses(const char* point) {
  svf::SetHookHandler(nullptr);
  // Only the pointer is kept, so the name must outlive the counting.
  CountPoint.store(point);
  {
    Counts& counts = TheCounts();
    std::lock_guard<std::mutex> hold(counts.lock);
    counts.passes.clear();
  }
  svf::SetHookHandler(Count);
}

HookPasses CountedHookPasses() {
  Counts& counts = TheCounts();
  std::lock_guard<std::mutex> hold(counts.lock);
  return counts.passes;
}

std::uint64_t CountedHookPassesOfThisThread() {
  Counts& counts = TheCounts();
  std::lock_guard<std::mutex> hold(counts.lock);
  const auto it = counts.passes.find(svf::plat::CurrentThreadId());
  return it == counts.passes.end() ? 0 : it->second;
}

bool WaitForHookPasses(const std::function<bool(const HookPasses&)>& done,
                       std::uint32_t timeoutMs) {
  Counts& counts = TheCounts();
  std::unique_lock<std::mutex> hold(counts.lock);
  // done runs with the lock held and must not call the counting functions here, which take the
  // same lock. It is checked before the first wait, so earlier passes count.
  return counts.passed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                [&] { return done(counts.passes); });
}

// Counts already made stay readable.
void ClearHookPoints() { svf::SetHookHandler(nullptr); }

}  // namespace svftest
