// Stop requests on POSIX (svfsim/stop.h): SIGTERM and SIGINT, taken with
// sigwait by the thread that waits; Request sends SIGUSR1 to the process,
// which waits in the same set. Only POSIX code.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "svfsim/stop.h"

namespace svfsim::stop {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

bool Install(std::string* error) {
  const sigset_t set = StopSet();
  const int r = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (r != 0) {
    *error = std::string("pthread_sigmask: ") + std::strerror(r);
    return false;
  }
  return true;
}

void Request() { kill(getpid(), SIGUSR1); }

std::string Wait() {
  const sigset_t set = StopSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    switch (signal) {
      case SIGTERM:
        return "SIGTERM";
      case SIGINT:
        return "SIGINT";
      case SIGUSR1:
        return "control op";
      default:
        break;
    }
  }
}

void Done() {}

}  // namespace svfsim::stop
