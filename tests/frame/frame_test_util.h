// Small helpers of the frame tests: temporary files and directories, the
// environment, and names no other test process uses.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace frametest {

namespace fs = std::filesystem;

// "<prefix>-<process>-<n>": unique among the test processes running at once.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const long pid = _getpid();
#else
  const long pid = static_cast<long>(getpid());
#endif
  return prefix + "-" + std::to_string(pid) + "-" +
         std::to_string(counter.fetch_add(1));
}

inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// A fresh directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / UniqueName("svfframe")) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string File(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

// Read in text mode: the library writes its files in text mode, so line
// ends compare equal on every system.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// What a writer put into a stream: the stream is a file of a temporary
// directory, read back after it is closed. Text mode, as the library's
// trace files are; read back in text mode so that line ends compare equal
// on every system.
class CapturedStream {
 public:
  CapturedStream() : path_(dir_.File("capture.txt")) {
    stream_ = std::fopen(path_.c_str(), "w");
  }
  ~CapturedStream() {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  std::FILE* get() const { return stream_; }
  // Closes the stream and returns what was written.
  std::string Text() {
    if (stream_ != nullptr) {
      std::fclose(stream_);
      stream_ = nullptr;
    }
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
  }

 private:
  TempDir dir_;
  std::string path_;
  std::FILE* stream_ = nullptr;
};

}  // namespace frametest
