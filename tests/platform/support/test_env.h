// Small portable helpers of the platform tests: the environment, names that
// no other test uses, and temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "svf/platform.h"

namespace svf::test {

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

// "<prefix>-<process>-<n>[-<test>]": unique among every test running at
// once. The test's name only helps a reader find leftovers.
inline std::string UniqueName(const char* prefix, bool withTestName = true) {
  static std::atomic<unsigned> counter{0};
  std::string name = std::string(prefix) + "-" +
                     std::to_string(plat::CurrentProcessId()) + "-" +
                     std::to_string(counter.fetch_add(1));
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  if (withTestName && info != nullptr) {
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
  // Short names keep socket paths within their limit.
  explicit TempDir(bool shortName = false) {
    path_ = std::filesystem::temp_directory_path() /
            UniqueName("svfplat", !shortName);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Gives every test its own namespace of named objects (inherited by the
// children it starts).
class IsolatedNamespace {
 public:
  IsolatedNamespace() : name_(UniqueName("svft")) {
    SetEnv("SVFHBA_NAMESPACE", name_.c_str());
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace svf::test
