// Programs the benchmark starts as users start them (svfsim, hbainfo), for
// the figures of the separate-process modes (modes.cpp): started with an
// environment and a directory of their own, on every processor or on one,
// waited for with what they used of the processors.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace svfbench {

struct ChildOptions {
  std::vector<std::string> args;  // args[0] is the program's path
  // Set in the child's environment on top of this process's own.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string directory;  // empty: this process's
  std::string output;     // standard output to this file; empty: /dev/null
  int cpu = -1;           // >= 0: every thread of the child on that processor
};

// The processor time of a process, user and system, in seconds.
struct CpuTime {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};

class Child {
 public:
  Child() = default;
  ~Child();  // a child still running is ended (SIGKILL) and reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the program; false with *error when it cannot.
  bool Start(const ChildOptions& options, std::string* error);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // What the child has used so far, from /proc (while it runs).
  CpuTime Used() const;
  // Waits for its end: its exit status (-1 when a signal ended it) and
  // what it used in all.
  int Wait(CpuTime* used);
  // SIGTERM, then Wait.
  int Stop(CpuTime* used);

 private:
  pid_t pid_ = -1;
};

// The processor time a process has used so far (/proc/PID/stat's utime
// and stime); zero when it cannot be read.
CpuTime ProcessCpuTime(pid_t pid);

}  // namespace svfbench
