// Child processes of the platform tests on Windows: CreateProcess of the
// program's own module, with the command line quoted so that the child's
// C runtime gives back exactly the words the parent passed.
#include <windows.h>

#include <string>

#include "support/scenario_child.h"

namespace svftest {

namespace {

// The exit code a killed child reports, as POSIX reports SIGKILL.
constexpr UINT kKilledExitCode = 128 + 9;

std::string OwnModule() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, path.data(),
                                       static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// One word of a command line: quoted, with each run of backslashes before
// a quote (or before the closing quote) doubled and the quote escaped.
void AppendWord(std::string* line, const std::string& word) {
  if (!line->empty()) *line += ' ';
  *line += '"';
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, '\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}

HANDLE ProcessOf(const ChildProcess* child) {
  return reinterpret_cast<HANDLE>(child->id);
}

void Forget(ChildProcess* child) {
  CloseHandle(ProcessOf(child));
  child->id = -1;
  child->running = false;
}

}  // namespace

bool SpawnChild(const std::string& scenario,
                const std::vector<std::string>& args, ChildProcess* child) {
  const std::string self = OwnModule();
  if (self.empty()) return false;
  std::string line;
  AppendWord(&line, self);
  AppendWord(&line, kChildFlag);
  AppendWord(&line, scenario);
  for (const std::string& a : args) AppendWord(&line, a);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The environment is inherited (null); no handles are.
  if (!CreateProcessA(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  child->id = reinterpret_cast<std::intptr_t>(info.hProcess);
  child->running = true;
  return true;
}

bool WaitChild(ChildProcess* child, std::uint32_t timeoutMs, int* exitCode) {
  if (!child->running) return false;
  if (WaitForSingleObject(ProcessOf(child), timeoutMs) != WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(ProcessOf(child), &code)) return false;
  *exitCode = static_cast<int>(code);
  Forget(child);
  return true;
}

void KillChild(ChildProcess* child) {
  if (!child->running) return;
  TerminateProcess(ProcessOf(child), kKilledExitCode);
  WaitForSingleObject(ProcessOf(child), INFINITE);
  Forget(child);
}

}  // namespace svftest
