// Child processes of the platform tests on POSIX: posix_spawn of the
// program's own file (no fork of a multi-threaded test process).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/scenario_child.h"

namespace svftest {

namespace {
// Linux resolves this link to the running executable, so neither the current directory nor argv[0]
// matters.
constexpr const char* kSelf = "/proc/self/exe";
}  // namespace

bool SpawnChild(const std::string& scenario,
                const std::vector<std::string>& args, ChildProcess* child) {
  std::vector<std::string> words{kSelf, kChildFlag, scenario};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must not change or grow from here until the
  // spawn returns.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, kSelf, nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  child->id = pid;
  child->running = true;
  return true;
}

bool WaitChild(ChildProcess* child, std::uint32_t timeoutMs, int* exitCode) {
  if (!child->running) return false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // Polls without blocking, every 5 ms. The child is looked at before the deadline, so a timeout
    // of 0 still notices one that has ended.
    const pid_t r = waitpid(static_cast<pid_t>(child->id), &status, WNOHANG);
    if (r == static_cast<pid_t>(child->id)) {
      // The child is now reaped and its id may be used again, so clearing running keeps later
      // calls away from it. A child ended by signal 9 reports 128 + 9 = 137.
      child->running = false;
      *exitCode =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void KillChild(ChildProcess* child) {
  if (!child->running) return;
  kill(static_cast<pid_t>(child->id), SIGKILL);
  int status = 0;
  // Waits until the killed child is reaped, so that no zombie stays; a wait interrupted by a
  // signal is started again.
  while (waitpid(static_cast<pid_t>(child->id), &status, 0) < 0 &&
         errno == EINTR) {
  }
  child->running = false;
}

}  // namespace svftest
