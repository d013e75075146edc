// Child processes on Windows: CreateProcess.
#include <windows.h>

#include "process.h"

namespace simtest {

namespace {

// One argument quoted as the C runtime parses it back.
std::string Quote(const std::string& a) {
  // An empty argument needs the quotes, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string q = "\"";
  std::size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: one backslash and a quote become three
    // backslashes and the quote, while the one in C:\my dir stays single.
    q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  // A trailing run is doubled so that it does not escape the closing quote.
  q.append(slashes * 2, '\\');
  return q + "\"";
}

}  // namespace

bool StartProcess(const std::string& program,
                  const std::vector<std::string>& args,
                  const std::string& output, Process* p) {
  std::string line = Quote(program);
  for (const std::string& a : args) line += " " + Quote(a);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  HANDLE out = INVALID_HANDLE_VALUE;
  if (!output.empty()) {
    // TRUE makes the handle inheritable; without it the child could not use it as its output.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr,
                                 TRUE, 0, nullptr, nullptr, &si, &pi);
  // The child holds its own inherited copy, so this one is closed whether or not the start worked.
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!ok) return false;
  CloseHandle(pi.hThread);
  p->id = reinterpret_cast<std::intptr_t>(pi.hProcess);
  p->running = true;
  return true;
}

bool WaitProcess(Process* p, std::uint32_t failsafeMs, int* exitCode,
                 int* signal) {
  if (!p->running) return false;
  HANDLE h = reinterpret_cast<HANDLE>(p->id);
  // A timeout leaves the handle open and running set, so the caller can wait again.
  if (WaitForSingleObject(h, failsafeMs) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  p->running = false;
  if (exitCode) *exitCode = static_cast<int>(code);
  if (signal) *signal = 0;
  return true;
}

bool StillRunning(Process* p) {
  if (!p->running) return false;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(p->id), 0) !=
      WAIT_OBJECT_0) {
    return true;
  }
  int ignored = 0;
  // Closes the handle and clears running; the exit code is lost to later callers.
  WaitProcess(p, 0, &ignored);
  return false;
}

bool SignalProcess(Process*, int) { return false; }

void KillProcess(Process* p) {
  if (!p->running) return;
  TerminateProcess(reinterpret_cast<HANDLE>(p->id), 1);
  int ignored = 0;
  // TerminateProcess can return before the process has ended, so this waits for the end and then
  // closes the handle.
  WaitProcess(p, INFINITE, &ignored);
}

std::string SelfPath() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

void SleepMs(std::uint32_t ms) { Sleep(ms); }

}  // namespace simtest
