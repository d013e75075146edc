// POSIX: the files of named objects that a process holds. The back-end
// holds an object by a shared lock on its file, open (and mapped, but for
// a shared mapping's handle) while it is held; it keeps the files of
// mutexes and events it no longer holds open and mapped, without a lock,
// for its next create of them. Those are not held: another process that
// creates the object finds it free and makes it anew.
#pragma once

#ifndef _WIN32
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace svftest {

// Whether the open file of descriptor fd ("<proc>/fd/<n>") holds a lock.
inline bool DescriptorHoldsLock(const std::filesystem::path& fd) {
  std::ifstream info(fd.parent_path().parent_path() / "fdinfo" / fd.filename());
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("lock:", 0) == 0) return true;
  }
  return false;
}

// The files whose path holds marker (for example "/<namespace>/") that the
// process of proc ("/proc/self", "/proc/<pid>") holds: "open <file>" for
// a descriptor with a lock, "mapped <file>" for a mapping of a file that
// is not merely kept; <file> is what follows the marker. Sorted.
inline std::vector<std::string> HeldObjectFiles(
    const std::filesystem::path& proc, const std::string& marker) {
  namespace fs = std::filesystem;
  std::vector<std::string> held;
  std::vector<std::string> kept;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator(proc / "fd", error)) {
    std::error_code ignored;
    const std::string target = fs::read_symlink(fd.path(), ignored).string();
    const std::size_t at = target.find(marker);
    if (at == std::string::npos) continue;
    const std::string file = target.substr(at + marker.size());
    if (DescriptorHoldsLock(fd.path())) {
      held.push_back("open " + file);
    } else {
      kept.push_back(file);
    }
  }
  std::ifstream maps(proc / "maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::string file = line.substr(at + marker.size());
    if (std::find(kept.begin(), kept.end(), file) == kept.end()) {
      held.push_back("mapped " + file);
    }
  }
  std::sort(held.begin(), held.end());
  return held;
}

}  // namespace svftest
#endif
