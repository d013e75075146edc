/*
 * Supplies two handlers for the library's hook points, one that halts the process at a chosen
 * point and one that logs each point to a file. Installing either replaces the other.
 */
#include "hooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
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
  // Counts down without going below zero: with passes 2, two arrivals take 2 and 1 and return, and
  // the third finds 0 and stops.
  while (left != 0 && !PassesLeft.compare_exchange_weak(left, left - 1)) {
  }
  // The exchange lets one thread stop; later arrivals run on.
  if (left != 0 || Stopped.exchange(true)) return;
  std::printf("stopped %s\n", point);
  std::fflush(stdout);
  constexpr unsigned kNap = 100;
  for (unsigned waited = 0; waited < kStoppedForMs; waited += kNap) {
    svf::plat::SleepMs(kNap);
  }
  std::_Exit(kStoppedExitCode);
}

void Record(const char* point) {
  std::lock_guard<std::mutex> hold(RecordLock);
  // Closing after each line keeps the record complete if the process is killed.
  if (std::FILE* f = std::fopen(RecordPath.c_str(), "a")) {
    std::fprintf(f, "%s\n", point);
    std::fclose(f);
  }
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

void ClearHookPoints() { svf::SetHookHandler(nullptr); }

}  // namespace svftest
