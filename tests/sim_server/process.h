// Child processes for the server's tests: this test program started again
// in a child mode ("--simtest-child NAME ARGS..."), or the svfsim program.
// process_posix.cpp and process_win32.cpp implement it once each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

inline constexpr const char* kChildFlag = "--simtest-child";

struct Process {
  std::intptr_t id = -1;  // pid, or process handle on Windows
  bool running = false;
};

// Starts `program` with `args`; its standard output and error go to
// `output` (a file path; empty: inherited).
bool StartProcess(const std::string& program,
                  const std::vector<std::string>& args,
                  const std::string& output, Process* p);
// Waits for the process to end, for at most failsafeMs (a guard against a
// hang, not a measurement). True with its exit code (-1 when it died of a
// signal, *signal then set when given) when it ended.
bool WaitProcess(Process* p, std::uint32_t failsafeMs, int* exitCode,
                 int* signal = nullptr);
// Whether it is still running (reaps it when not).
bool StillRunning(Process* p);
// POSIX: sends a signal. Windows: not available (false).
bool SignalProcess(Process* p, int signal);
// Ends it at once and reaps it.
void KillProcess(Process* p);
// This program's own path.
std::string SelfPath();
void SleepMs(std::uint32_t ms);

// Owns a process for one test: killed if still running at the end.
class ScopedProcess {
 public:
  ScopedProcess() = default;
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;
  ~ScopedProcess() {
    if (p.running) KillProcess(&p);
  }
  Process p;
};

}  // namespace simtest
