// The system facts of the platform layer: a file's last-write time, the
// library directory's size protocol, and COM start and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_env.h"
#include "svf/platform.h"

namespace svf::plat {
namespace {

TEST(System, FileLastWriteTimeIsUtcCalendarTime) {
  test::TempDir dir;
  const auto file = dir.path() / "stamp.txt";
  std::ofstream(file) << "x";
  // Thursday 4 March 2021, 05:06:07.089 UTC.
  using namespace std::chrono;
  const sys_time<milliseconds> when =
      sys_days{year{2021} / March / 4} + hours{5} + minutes{6} + seconds{7} +
      milliseconds{89};
  std::filesystem::last_write_time(
      file, std::filesystem::file_time_type::clock::from_sys(when));

  CalendarTime t{};
  ASSERT_EQ(FileLastWriteTime(file.string().c_str(), &t), kErrSuccess);
  EXPECT_EQ(t.year, 2021);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 4);
  EXPECT_EQ(t.dayOfWeek, 4);
  EXPECT_EQ(t.hour, 5);
  EXPECT_EQ(t.minute, 6);
  EXPECT_EQ(t.second, 7);
  EXPECT_EQ(t.milliseconds, 89);

  EXPECT_EQ(FileLastWriteTime((dir.path() / "missing").string().c_str(), &t),
            kErrFileNotFound);
}

TEST(System, LibraryDirectoryReportsTheRoomItNeeds) {
  const std::uint32_t needed = LibraryDirectory(nullptr, 0);
  ASSERT_GT(needed, 1u);
  std::string buffer(needed, '#');
  // One byte short: the size needed again, with its terminator.
  EXPECT_EQ(LibraryDirectory(buffer.data(), needed - 1), needed);
  ASSERT_EQ(LibraryDirectory(buffer.data(), needed), needed - 1);
  EXPECT_EQ(buffer[needed - 1], '\0');
  EXPECT_EQ(std::strlen(buffer.c_str()), needed - 1);
  EXPECT_NE(buffer[needed - 2], PathSeparator()) << buffer;
  EXPECT_NE(std::strlen(LibraryFileName()), 0u);
}

TEST(System, ComStartsAndStops) {
  EXPECT_GE(ComInitialize(), 0);
  EXPECT_GE(ComInitializeSecurity(), 0);
  ComUninitialize();
}

}  // namespace
}  // namespace svf::plat
