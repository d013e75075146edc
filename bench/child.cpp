// Child processes of the benchmark (child.h).
#include "child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace svfbench {

namespace {

double TimevalSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

CpuTime ProcessCpuTime(pid_t pid) {
  CpuTime t;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return t;
  // The command name is in parentheses and may hold spaces: the fields
  // are counted from after its closing one (field 3, the state, first).
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return t;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; rest >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  t.user = static_cast<double>(utime) / tick;
  t.system = static_cast<double>(stime) / tick;
  return t;
}

Child::~Child() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  CpuTime ignored;
  Wait(&ignored);
}

bool Child::Start(const ChildOptions& o, std::string* error) {
  if (o.args.empty()) {
    *error = "no program";
    return false;
  }
  // Everything the child needs is made before fork: after it, in a
  // process of several threads, the child may only make system calls.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name =
        eq ? std::string(*e, static_cast<std::size_t>(eq - *e))
           : std::string(*e);
    bool replaced = false;
    for (const auto& [n, v] : o.environment) replaced |= n == name;
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto& [n, v] : o.environment) {
    std::string entry = n;
    entry += '=';
    entry += v;
    env.push_back(std::move(entry));
  }
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.args;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string output = o.output.empty() ? "/dev/null" : o.output;
  cpu_set_t one;
  CPU_ZERO(&one);
  if (o.cpu >= 0) CPU_SET(o.cpu, &one);
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) CPU_ZERO(&all);

  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The child: its own processors (the benchmark's thread may be placed
    // on one), directory and standard streams, then the program.
    (void)sched_setaffinity(0, sizeof all, o.cpu >= 0 ? &one : &all);
    if (!o.directory.empty() && chdir(o.directory.c_str()) != 0) _exit(126);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    if (out < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(out, 1);
    dup2(null, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

CpuTime Child::Used() const {
  return pid_ > 0 ? ProcessCpuTime(pid_) : CpuTime{};
}

int Child::Wait(CpuTime* used) {
  *used = CpuTime{};
  if (pid_ <= 0) return -1;
  int status = 0;
  rusage u{};
  pid_t r;
  do {
    r = wait4(pid_, &status, 0, &u);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0) return -1;
  used->user = TimevalSeconds(u.ru_utime);
  used->system = TimevalSeconds(u.ru_stime);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Child::Stop(CpuTime* used) {
  if (pid_ > 0) kill(pid_, SIGTERM);
  return Wait(used);
}

}  // namespace svfbench
