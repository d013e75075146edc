// The textfile mode's file: written whole by way of a new file renamed
// over it (a reader never sees a part), mode 0644 whatever the umask, never
// through a symbolic link, and nothing left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#ifndef _WIN32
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
  { std::ofstream(victim) << "precious\n"; }
  const fs::path file = dir.path() / kMetricsTextFile;
  std::error_code ec;
  fs::create_symlink(victim, file, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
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
  std::thread reader([&] {
    const fs::path file = dir.path() / kMetricsTextFile;
    while (!done.load()) {
      const std::string seen = Read(file);
      ++reads;
      if (seen != a && seen != b) ++torn;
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
  EXPECT_EQ(Entries(dir.path()), 1u);
}

}  // namespace
}  // namespace hbainfo
