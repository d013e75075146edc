// Thread placement of the benchmark program (placement.h).
#include "placement.h"

#include <dirent.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace svfbench {

namespace {

constexpr const char* kCpusEnv = "SVF_BENCH_CPUS";
constexpr const char* kUnplaced = "any";

// Choose() fills this state once and the public functions share it. A negative gCaller means no
// placement was chosen; gAllowed keeps the mask from before any pinning, which ReleasePlacement()
// restores.
cpu_set_t gAllowed;
int gCaller = -1;
int gHost = -1;
bool gReleased = false;

// Pid 0 means the calling thread alone; threads it creates later inherit the mask.
void Pin(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)sched_setaffinity(0, sizeof one, &one);
}

// The two processors, once.
bool Choose() {
  // Returning early keeps gAllowed whole: after Pin() a second read would yield just the one
  // pinned processor.
  if (gCaller >= 0) return true;
  if (sched_getaffinity(0, sizeof gAllowed, &gAllowed) != 0) return false;
  if (const char* named = std::getenv(kCpusEnv)) {
    // Threads where the system puts them, as users run the programs.
    if (std::strcmp(named, kUnplaced) == 0) return false;
    int a = -1, b = -1;
    // The range checks come before CPU_ISSET, which needs an index below CPU_SETSIZE. "3" alone
    // converts one number, so it falls through to the default.
    if (std::sscanf(named, "%d,%d", &a, &b) == 2 && a >= 0 && b >= 0 &&
        a < CPU_SETSIZE && b < CPU_SETSIZE && CPU_ISSET(a, &gAllowed) &&
        CPU_ISSET(b, &gAllowed)) {
      gCaller = a;
      gHost = b;
      return true;
    }
    std::fprintf(stderr,
                 "svf_bench: %s=\"%s\" names no two processors of "
                 "this program; the last one is taken\n",
                 kCpusEnv, named);
  }
  // Searches downwards, so with processors 0 to 15 allowed both roles get 15.
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (CPU_ISSET(c, &gAllowed)) {
      gCaller = gHost = c;
      return true;
    }
  }
  return false;
}

}  // namespace

void PlaceHost() {
  if (Choose()) Pin(gHost);
}

void PlaceCaller() {
  if (Choose()) Pin(gCaller);
}

void ReleasePlacement() {
  if (gCaller < 0 || gReleased) return;
  gReleased = true;
  // Every thread of the process, as /proc lists them.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* e = readdir(tasks)) {
    // "." and ".." convert to 0 and are skipped; 0 would address the calling thread.
    const int tid = std::atoi(e->d_name);
    if (tid > 0) (void)sched_setaffinity(tid, sizeof gAllowed, &gAllowed);
  }
  closedir(tasks);
}

std::string PlacementText() {
  if (gCaller < 0) return "threads not placed";
  const std::string where =
      gCaller == gHost
          ? "callers and host on processor " + std::to_string(gCaller)
          : "callers on processor " + std::to_string(gCaller) + ", host on " +
                std::to_string(gHost);
  return where + (gReleased ? " (the thread benchmarks: anywhere)" : "");
}

}  // namespace svfbench
