// Programs run through the POSIX shell, as a user types them: a word
// quoted for sh, and a command line's exit code, standard output and
// standard error.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace svftest {

// `text` as one word of sh's command line, whatever it holds.
inline std::string ShellQuote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

struct ShellResult {
  int code = -1;  // the exit code; -1 when it did not exit (a signal)
  std::string out;
  std::string err;
};

// Runs `command` with sh, its standard error sent to the file errPath,
// which is read and removed at the end. The command line is the
// caller's: quote every word that comes from elsewhere with ShellQuote.
inline ShellResult RunShell(const std::string& command,
                            const std::string& errPath) {
  ShellResult r;
  const std::string line = command + " 2>" + ShellQuote(errPath);
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream errFile(errPath);
  std::stringstream ss;
  ss << errFile.rdbuf();
  r.err = ss.str();
  std::remove(errPath.c_str());
  return r;
}

}  // namespace svftest
