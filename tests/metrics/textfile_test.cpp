// The textfile mode's file: written whole by way of a new file renamed
// over it (a reader never sees a part), mode 0644 whatever the umask, never
// through a symbolic link, and nothing left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "cmd_metrics.h"
#include "os.h"
#include "support/env.h"

namespace hbainfo {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's bytes, or nothing when it cannot be opened.
std::optional<std::string> ReadIfThere(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t Entries(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Textfile, WritesTheFileWholeWithMode0644AndLeavesNothingElse) {
  svftest::TempDir dir("svf-textfile");
#ifndef _WIN32
  const mode_t before = umask(077);
#endif
  std::string error;
  const bool ok = os::WriteFileReplacing(dir.path().string(), kMetricsTextFile,
                                         "svfc_x 1\n", &error);
#ifndef _WIN32
  umask(before);
#endif
  ASSERT_TRUE(ok) << error;
  const fs::path file = dir.path() / kMetricsTextFile;
  EXPECT_EQ(Read(file), "svfc_x 1\n");
  ASSERT_TRUE(os::WriteFileReplacing(dir.path().string(), kMetricsTextFile,
                                     "svfc_x 2\n", &error))
      << error;
  EXPECT_EQ(Read(file), "svfc_x 2\n");
  EXPECT_EQ(Entries(dir.path()), 1u);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
}

TEST(Textfile, ASymbolicLinkAtTheFileIsReplacedNotFollowed) {
  svftest::TempDir dir("svf-textfile");
  const fs::path victim = dir.path() / "elsewhere.txt";
  { std::ofstream(victim, std::ios::binary) << "precious\n"; }
  const fs::path file = dir.path() / kMetricsTextFile;
#ifdef _WIN32
  // The C++ library of the cross build makes no links; the system does.
  if (!CreateSymbolicLinkA(file.string().c_str(), victim.string().c_str(), 0)) {
    GTEST_SKIP() << "no symbolic links here: error " << GetLastError();
  }
#else
  std::error_code ec;
  fs::create_symlink(victim, file, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
#endif
  std::string error;
  ASSERT_TRUE(os::WriteFileReplacing(dir.path().string(), kMetricsTextFile,
                                     "svfc_x 1\n", &error))
      << error;
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file)));
  EXPECT_EQ(Read(file), "svfc_x 1\n");
  EXPECT_EQ(Read(victim), "precious\n");
}

TEST(Textfile, AFolderThatIsNotThereIsAFailureNamingIt) {
  svftest::TempDir dir("svf-textfile");
  const std::string missing = (dir.path() / "no-such-folder").string();
  std::string error;
  EXPECT_FALSE(
      os::WriteFileReplacing(missing, kMetricsTextFile, "svfc_x 1\n", &error));
  EXPECT_NE(error.find(missing), std::string::npos) << error;
}

// A reader that reads the file over and over while it is rewritten sees
// one whole version every time, never a part or an empty file.
//
// Under Windows a reader that has the file open without sharing its
// deletion (as the C library opens it) holds the rename off until it
// closes the file, and Wine's rename takes the old file away before it
// puts the new one in place: there the reader pauses between reads, as a
// collector does, and may find no file for a moment, but never a part of
// one.
#ifdef _WIN32
constexpr auto kReaderPause = std::chrono::milliseconds(2);
constexpr bool kAlwaysThere = false;
#else
constexpr auto kReaderPause = std::chrono::milliseconds(0);
constexpr bool kAlwaysThere = true;
#endif

TEST(Textfile, AReaderSeesTheOldFileOrTheNewOneNeverAPart) {
  svftest::TempDir dir("svf-textfile");
  const std::string a(20000, 'a');
  const std::string b(70000, 'b');
  std::string error;
  ASSERT_TRUE(
      os::WriteFileReplacing(dir.path().string(), kMetricsTextFile, a, &error))
      << error;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    const fs::path file = dir.path() / kMetricsTextFile;
    while (!done.load()) {
      const std::optional<std::string> seen = ReadIfThere(file);
      ++reads;
      if (!seen) {
        ++missing;
      } else if (*seen != a && *seen != b) {
        ++torn;
      }
      if (kReaderPause.count() > 0) std::this_thread::sleep_for(kReaderPause);
    }
  });
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    if (!os::WriteFileReplacing(dir.path().string(), kMetricsTextFile,
                                i % 2 == 0 ? b : a, &error)) {
      ++failed;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0) << error;
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  if (kAlwaysThere) {
    EXPECT_EQ(missing.load(), 0);
  }
  EXPECT_EQ(Entries(dir.path()), 1u);
}

}  // namespace
}  // namespace hbainfo
