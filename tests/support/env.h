// Small portable helpers of every test program: the environment, names
// that no other test process uses, temporary directories, a private
// namespace of named objects and a scoped current directory.
#pragma once

#include <atomic>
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
  explicit ScopedCurrentDir(const fs::path& dir) : previous_(fs::current_path()) {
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

// The program's named objects in a namespace of their own (POSIX:
// SVFHBA_NAMESPACE, inherited by the children it starts; under Windows
// every process of a Wine prefix shares one namespace, so programs that
// use named objects run one at a time).
inline constexpr const char* kNamespaceEnv = "SVFHBA_NAMESPACE";
class IsolatedNamespace {
 public:
  explicit IsolatedNamespace(const std::string& prefix = "svft")
      : name_(UniqueName(prefix)) {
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

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace svftest
