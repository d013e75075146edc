// Small portable helpers of every test program: the environment, names
// that no other test process uses, temporary directories, a private
// namespace of named objects and a scoped current directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace svftest {

namespace fs = std::filesystem;

// Sets (or, with null, removes) an environment variable of this process;
// children started afterwards inherit it.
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

inline long OwnProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<long>(getpid());
#endif
}

// "<prefix>-<process>-<n>": unique among the test processes running at once.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  return prefix + "-" + std::to_string(OwnProcessId()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// The same with the running test's name appended, which only helps a reader
// find leftovers.
inline std::string UniqueTestName(const std::string& prefix) {
  std::string name = UniqueName(prefix);
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr) {
    name += "-";
    name += info->name();
  }
  for (char& c : name) {
    if (c == '/') c = '_';  // parameterised test names
  }
  return name;
}

// A fresh directory, removed with its contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "svftest")
      : path_(fs::temp_directory_path() / UniqueName(prefix)) {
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

// The current directory changed for one scope.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const fs::path& dir)
      : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedCurrentDir() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  fs::path previous_;
};

// What a writer put into a stream: the stream is a file of a temporary
// directory, read back after it is closed. Text mode, as the library's
// trace files are, and read back in text mode so that line ends compare
// equal on every system.
class CapturedStream {
 public:
  CapturedStream() : path_(dir_.File("capture.txt")) {
    stream_ = std::fopen(path_.c_str(), "w");
  }
  ~CapturedStream() {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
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

// The program's named objects in a namespace of their own (POSIX:
// SVFHBA_NAMESPACE, inherited by the children it starts; under Windows
// every process of a Wine prefix shares one namespace, so programs that
// use named objects run one at a time).
inline constexpr const char* kNamespaceEnv = "SVFHBA_NAMESPACE";
class IsolatedNamespace {
 public:
  explicit IsolatedNamespace(const std::string& prefix = "svft")
      : name_(UniqueTestName(prefix)) {
    SetEnv(kNamespaceEnv, name_.c_str());
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Read in text mode: the library writes its files in text mode, so line
// ends compare equal on every system.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// A file of the source tree (SVF_SOURCE_DIR, set for every test), or the
// empty text when it cannot be read.
inline std::string ReadSourceFile(const std::string& relative) {
  const char* root = std::getenv("SVF_SOURCE_DIR");
  if (root == nullptr) return std::string();
  std::ifstream in(std::string(root) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace svftest
