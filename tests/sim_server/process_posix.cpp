// Child processes on POSIX: fork and exec.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "process.h"

namespace simtest {

bool StartProcess(const std::string& program,
                  const std::vector<std::string>& args,
                  const std::string& output, Process* p) {
  // Built before fork: another thread may hold the heap's lock at that moment, so the child must
  // not allocate before exec. The pointers borrow from program and args.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child gets the default signal mask and actions.
    sigset_t none;
    // The mask survives exec, so a signal blocked here would stay blocked in the new program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!output.empty()) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    execv(program.c_str(), argv.data());
    // Reached only when exec failed; StartProcess still returns true in the parent, which meets
    // this later as exit code 127. _exit skips the exit handlers and buffered output that fork
    // copied.
    _exit(127);
  }
  p->id = pid;
  p->running = true;
  return true;
}

namespace {

bool Reap(Process* p, int options, int* exitCode, int* signal) {
  int status = 0;
  const pid_t r = waitpid(static_cast<pid_t>(p->id), &status, options);
  // Under WNOHANG a child still running gives 0, which counts as not reaped and leaves p
  // unchanged.
  if (r != static_cast<pid_t>(p->id)) return false;
  p->running = false;
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (signal) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return true;
}

}  // namespace

bool WaitProcess(Process* p, std::uint32_t failsafeMs, int* exitCode,
                 int* signal) {
  if (!p->running) return false;
  // Checks before giving up: a failsafeMs of 25 checks at 0, 10, 20 and 30, and 0 checks once.
  for (std::uint32_t waited = 0;; waited += 10) {
    if (Reap(p, WNOHANG, exitCode, signal)) return true;
    if (waited >= failsafeMs) return false;
    SleepMs(10);
  }
}

bool StillRunning(Process* p) {
  // Reaping here discards the exit code, and a later WaitProcess returns false.
  return p->running && !Reap(p, WNOHANG, nullptr, nullptr);
}

bool SignalProcess(Process* p, int signal) {
  return p->running && kill(static_cast<pid_t>(p->id), signal) == 0;
}

void KillProcess(Process* p) {
  if (!p->running) return;
  kill(static_cast<pid_t>(p->id), SIGKILL);
  Reap(p, 0, nullptr, nullptr);
}

std::string SelfPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

void SleepMs(std::uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000),
             static_cast<long>(ms % 1000) * 1000000L};
  // An interrupting signal leaves the remaining time in t, so the sleep resumes with that.
  while (nanosleep(&t, &t) != 0) {
  }
}

}  // namespace simtest
