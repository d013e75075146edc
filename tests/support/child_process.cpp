/*
 * Drives a child program through two pipes, written once for Win32 and once for POSIX. Start
 * creates the pipes, gives the child its ends as standard input and output and closes the parent's
 * copies of them. Send writes one line, and ReadLine gathers chunks in pending_ until a line feed
 * completes one. Finish closes the child's input, waits for the exit code and closes the output
 * last, so the child can still write while it ends.
 */
#include "support/child_process.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace svftest {

ChildProcess::~ChildProcess() { (void)Finish(); }

std::string ChildProcess::Ask(const std::string& line) {
  // Without this return, ReadLine could block on an answer to a command that was never delivered.
  if (!Send(line)) return std::string();
  return ReadLine();
}

namespace {

// Takes the first whole line (without its newline) out of what was read.
bool TakeLine(std::string* pending, std::string* line) {
  const auto end = pending->find('\n');
  if (end == std::string::npos) return false;
  *line = pending->substr(0, end);
  // Drops the line feed too and keeps the rest for the next call: "a\nb" yields "a" and leaves
  // "b".
  pending->erase(0, end + 1);
  return true;
}

}  // namespace

#ifdef _WIN32

namespace {

// CreateProcessA takes one command string, so quotes keep an argument with spaces whole; a"b
// becomes "a\"b".
std::string Quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// "/tmp/x" becomes "Z:\tmp\x"; an empty path, or one that does not start with a slash, comes back
// unchanged.
std::string NativePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool ChildProcess::Start(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::string& cwd) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE childIn = nullptr;
  HANDLE childOut = nullptr;
  if (!CreatePipe(&childIn, &toChild_, &inherit, 0)) return false;
  if (!CreatePipe(&fromChild_, &childOut, &inherit, 0)) {
    CloseHandle(childIn);
    return false;
  }
  // Both pipes were made inheritable, so the parent's ends are taken out again. A child that
  // inherited the write end of its own input would never see that input end, and Finish would wait
  // forever.
  SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);

  std::string command = Quote(NativePath(program));
  for (const std::string& a : args) command += " " + Quote(a);
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');

  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = childIn;
  si.hStdOutput = childOut;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const std::string dir = NativePath(cwd);
  // Wine, busy with many programs at once, now and then fails a start that
  // succeeds a moment later: a few tries before the test is told.
  BOOL ok = FALSE;
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    if (attempt != 0) Sleep(250);
    ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, dir.c_str(), &si, &pi);
  }
  // Closed whether or not the start succeeded. While the parent held childOut, ReadFile would not
  // report the end of output after the child had gone.
  CloseHandle(childIn);
  CloseHandle(childOut);
  if (!ok) {
    CloseHandle(toChild_);
    CloseHandle(fromChild_);
    toChild_ = fromChild_ = nullptr;
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  return true;
}

bool ChildProcess::Send(const std::string& line) {
  if (toChild_ == nullptr) return false;
  const std::string text = line + "\n";
  DWORD written = 0;
  return WriteFile(toChild_, text.data(), static_cast<DWORD>(text.size()),
                   &written, nullptr) &&
         written == text.size();
}

std::string ChildProcess::ReadLine() {
  for (;;) {
    std::string line;
    if (TakeLine(&pending_, &line)) {
      // A child writing in text mode ends its lines with "\r\n".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buffer[256];
    DWORD got = 0;
    if (fromChild_ == nullptr ||
        !ReadFile(fromChild_, buffer, sizeof(buffer), &got, nullptr) ||
        got == 0) {
      // At end of output or on a read error, an unfinished last line is handed out once; the swap
      // empties pending_, so the next call returns an empty string.
      std::string rest;
      rest.swap(pending_);
      return rest;
    }
    pending_.append(buffer, got);
  }
}

int ChildProcess::Finish() {
  if (toChild_ != nullptr) {
    CloseHandle(toChild_);
    toChild_ = nullptr;
  }
  // Stays -1 when no child is running. Each handle is reset once closed, so the destructor may
  // follow an explicit Finish.
  int code = -1;
  if (process_ != nullptr) {
    WaitForSingleObject(process_, INFINITE);
    DWORD exitCode = 0;
    if (GetExitCodeProcess(process_, &exitCode))
      code = static_cast<int>(exitCode);
    CloseHandle(process_);
    process_ = nullptr;
  }
  if (fromChild_ != nullptr) {
    CloseHandle(fromChild_);
    fromChild_ = nullptr;
  }
  return code;
}

unsigned long ChildProcess::Pid() const { return pid_; }

std::string OwnProgramPath() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A result as large as the buffer means the path was cut off, which counts as not found.
  return std::string(path, n < sizeof path ? n : 0);
}

#else  // POSIX

std::string NativePath(const std::string& path) { return path; }

std::string OwnProgramPath() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

bool ChildProcess::Start(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::string& cwd) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the executed program; the copies dup2 makes
  // on 0 and 1 do not carry the flag and stay open.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_ = fork();
  // In the child, _exit leaves without flushing stdio buffers copied from the parent. Start has
  // already returned true by then, so a bad directory or program shows only as end of output and
  // as exit code 126 or 127 from Finish.
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  toChild_ = in[1];
  fromChild_ = out[0];
  return true;
}

bool ChildProcess::Send(const std::string& line) {
  if (toChild_ < 0) return false;
  const std::string text = line + "\n";
  // A child that has gone must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return write(toChild_, text.data(), text.size()) ==
         static_cast<ssize_t>(text.size());
}

std::string ChildProcess::ReadLine() {
  for (;;) {
    std::string line;
    if (TakeLine(&pending_, &line)) return line;
    char buffer[256];
    const ssize_t got =
        fromChild_ < 0 ? 0 : read(fromChild_, buffer, sizeof(buffer));
    if (got <= 0) {
      std::string rest;
      rest.swap(pending_);
      return rest;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

int ChildProcess::Finish() {
  if (toChild_ >= 0) {
    close(toChild_);
    toChild_ = -1;
  }
  int code = -1;
  if (pid_ > 0) {
    int status = 0;
    // A child ended by a signal has no exit status, so the result stays -1.
    if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
      code = WEXITSTATUS(status);
    }
    pid_ = -1;
  }
  if (fromChild_ >= 0) {
    close(fromChild_);
    fromChild_ = -1;
  }
  return code;
}

// Meaningful only between Start and Finish, which sets pid_ back to -1.
unsigned long ChildProcess::Pid() const {
  return static_cast<unsigned long>(pid_);
}

#endif

}  // namespace svftest
