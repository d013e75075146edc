// What only the POSIX back-end promises: the debugger-output sink that
// SVFHBA_DEBUG_OUTPUT names, the process identifier across a fork, the
// library directory of a program that links the back-end itself, and
// owner-only named objects.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_env.h"
#include "svf/platform.h"

namespace svf::plat {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SystemPosix, DebugOutputGoesToTheNamedSinkOrNowhere) {
  test::TempDir dir;
  const auto sink = dir.path() / "debug.txt";
  test::SetEnv("SVFHBA_DEBUG_OUTPUT", nullptr);
  EXPECT_FALSE(DebugOutputWanted());
  DebugOutput("lost\n");
  EXPECT_FALSE(std::filesystem::exists(sink));

  test::SetEnv("SVFHBA_DEBUG_OUTPUT", sink.string().c_str());
  EXPECT_TRUE(DebugOutputWanted());
  DebugOutput("SVFAPI2: one\n");
  DebugOutput("SVFAPI2: two");
  DebugOutput("\n");
  test::SetEnv("SVFHBA_DEBUG_OUTPUT", nullptr);
  EXPECT_EQ(ReadFile(sink), "SVFAPI2: one\nSVFAPI2: two\n");
}

// The identifiers are kept once read, and a fork's child reads its own.
TEST(SystemPosix, IdentifiersAreTheChildsOwnAfterFork) {
  ASSERT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(getpid()));
  ASSERT_EQ(CurrentThreadId(), static_cast<std::uint32_t>(gettid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool own =
        CurrentProcessId() == static_cast<std::uint32_t>(getpid()) &&
        CurrentThreadId() == static_cast<std::uint32_t>(gettid());
    _exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(getpid()));
  // Another thread has an identifier of its own.
  std::uint32_t other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, CurrentThreadId());
}

TEST(SystemPosix, LibraryDirectoryOfALinkedProgramIsItsOwn) {
  char buffer[4096];
  ASSERT_GT(LibraryDirectory(buffer, sizeof buffer), 0u);
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(std::string(buffer), self.parent_path().string());
  EXPECT_EQ(PathSeparator(), '/');
  EXPECT_STREQ(LibraryFileName(), "libsvfcapi2.so.2");
}

// Searches the user's object directories for the namespace's directory.
std::filesystem::path FindNamespaceDirectory(const std::string& ns) {
  const std::string user = "svfhba-" + std::to_string(geteuid());
  for (const char* base : {"/dev/shm", "/tmp"}) {
    const auto dir = std::filesystem::path(base) / user / ns;
    if (std::filesystem::is_directory(dir)) return dir;
  }
  return {};
}

TEST(SystemPosix, NamedObjectsAreTheOwnersOnly) {
  test::IsolatedNamespace ns;  // a plain name: stored as it is
  Handle m = kInvalidHandle;
  ASSERT_EQ(MutexCreate("Owner_only-1", &m), kErrSuccess);
  const auto dir = FindNamespaceDirectory(ns.name());
  ASSERT_FALSE(dir.empty());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "n-Owner_only-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  MutexClose(m);
  // The last holder's close tidies the namespace away.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace svf::plat
