// A child process driven through its standard input and output, one line
// per command and per answer. The child inherits the parent's environment.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace svftest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the child's input (it then ends) and waits for it.
  ~ChildProcess();

  // Starts program with args in the directory cwd. False when it could not
  // be started.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& cwd);
  // Sends one line (a line feed is added).
  bool Send(const std::string& line);
  // Reads one answer line without its line feed; empty at end of output.
  std::string ReadLine();
  // Sends line and reads the answer.
  std::string Ask(const std::string& line);
  // Closes the child's input and waits for it to end; returns its exit code,
  // or -1.
  int Finish();
  // The child's process identifier.
  unsigned long Pid() const;

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
  HANDLE toChild_ = nullptr;
  HANDLE fromChild_ = nullptr;
  DWORD pid_ = 0;
#else
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
#endif
  std::string pending_;
};

// A path of the build tree as the platform's programs take it (under Wine,
// the Unix path of the build on drive Z:).
std::string NativePath(const std::string& path);

// The path of the running program, for a test that starts itself again as
// its own child processes; empty if it cannot be had.
std::string OwnProgramPath();

}  // namespace svftest
