// Child processes for the platform tests: the test program starts itself
// again to run one named scenario in place of the tests (the program's main
// is in scenario_main.cpp). A scenario runs in a fresh process that inherits
// the parent's environment (so SVFHBA_NAMESPACE and the like carry over),
// and its return value is the child's exit code.
//
// Each operating system implements SpawnChild, WaitChild and KillChild once:
// scenario_child_posix.cpp (fork and exec of /proc/self/exe),
// scenario_child_win32.cpp (CreateProcess of the program's own module).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace svftest {

// The first argument that makes the program run a scenario: the program is
// run as "<program> --svf-child <scenario> [arguments...]".
inline constexpr const char* kChildFlag = "--svf-child";

using ChildScenarioFunction = int (*)(const std::vector<std::string>& args);

// Adds a scenario to the program's table. Use SVF_CHILD_SCENARIO.
bool RegisterChildScenario(const char* name, ChildScenarioFunction run);

// Defines a scenario: SVF_CHILD_SCENARIO(HoldMutex) { ... return 0; }, with
// the scenario's arguments in `args`.
#define SVF_CHILD_SCENARIO(name)                                \
  static int SvfChild_##name(                                   \
      [[maybe_unused]] const std::vector<std::string>& args);   \
  static const bool SvfChildRegistered_##name =                 \
      ::svftest::RegisterChildScenario(#name, SvfChild_##name); \
  static int SvfChild_##name(                                   \
      [[maybe_unused]] const std::vector<std::string>& args)

// Runs the scenario that argv names (argv[1] is kChildFlag). Returns its
// exit code, or 127 when there is no such scenario.
int RunChildScenario(int argc, char** argv);

// A started child: a process id on POSIX, a process handle on Windows.
struct ChildProcess {
  std::intptr_t id = -1;
  bool running = false;
};

// Starts this same program running `scenario` with `args`. Returns false
// when no process could be started.
bool SpawnChild(const std::string& scenario,
                const std::vector<std::string>& args, ChildProcess* child);

// Waits up to timeoutMs for the child to end. Returns true and its exit code
// when it ended (and then forgets the process); false when it is still
// running or cannot be waited for.
bool WaitChild(ChildProcess* child, std::uint32_t timeoutMs, int* exitCode);

// Ends the child at once, as a crash would (nothing in the child runs any
// more: no destructors, no clean-up), and waits until it is gone.
void KillChild(ChildProcess* child);

// Owns a child for a test: a child still running when the test ends is
// killed.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (process_.running) KillChild(&process_);
  }
  bool Spawn(const std::string& scenario,
             const std::vector<std::string>& args = {}) {
    return SpawnChild(scenario, args, &process_);
  }
  // The exit code, or -1 when the child did not end within timeoutMs.
  int Wait(std::uint32_t timeoutMs) {
    int code = -1;
    return WaitChild(&process_, timeoutMs, &code) ? code : -1;
  }
  void Kill() { KillChild(&process_); }

 private:
  ChildProcess process_;
};

}  // namespace svftest
