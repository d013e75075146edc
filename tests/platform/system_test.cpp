// The system facts of the platform layer: a file's last-write time, the
// library directory's size protocol, and COM start and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/env.h"
#include "svf/platform.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace svf::plat {
namespace {

// Sets a file's last-write time to the millisecond.
void SetLastWriteTime(const std::filesystem::path& file,
                      std::chrono::sys_time<std::chrono::milliseconds> when) {
#ifdef _WIN32
  // The mingw-w64 runtime's std::filesystem::last_write_time keeps whole
  // seconds only. A FILETIME counts 100 ns from 1601-01-01 UTC.
  using namespace std::chrono;
  constexpr seconds k1601To1970{11644473600};
  const auto ticks =
      duration_cast<duration<std::int64_t, std::ratio<1, 10000000>>>(
          when.time_since_epoch() + k1601To1970)
          .count();
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
#else
  std::filesystem::last_write_time(
      file, std::filesystem::file_time_type::clock::from_sys(when));
#endif
}

TEST(System, FileLastWriteTimeIsUtcCalendarTime) {
  svftest::TempDir dir;
  const auto file = dir.path() / "stamp.txt";
  std::ofstream(file) << "x";
  // Thursday 4 March 2021, 05:06:07.089 UTC.
  using namespace std::chrono;
  const sys_time<milliseconds> when = sys_days{year{2021} / March / 4} +
                                      hours{5} + minutes{6} + seconds{7} +
                                      milliseconds{89};
  SetLastWriteTime(file, when);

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

// Pages for a large buffer: at a page boundary, zero, writable to their
// last byte, and obtained afresh after a release; none for a size of 0 or
// one the system cannot give.
TEST(System, PagesComeZeroAndWritableAndGoBack) {
  constexpr std::size_t kSize = 116 + 176136;  // a target list's envelope
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto* p = static_cast<std::uint8_t*>(PagesObtain(kSize));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u);
    std::size_t nonZero = 0;
    for (std::size_t i = 0; i < kSize; ++i) nonZero += p[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    p[0] = 0xA5;
    p[kSize - 1] = 0x5A;
    EXPECT_EQ(p[0] + p[kSize - 1], 0xA5 + 0x5A);
    PagesRelease(p, kSize);
  }
  EXPECT_EQ(PagesObtain(0), nullptr);
  EXPECT_EQ(PagesObtain(~std::size_t(0) / 2), nullptr);
  PagesRelease(nullptr, kSize);
}

}  // namespace
}  // namespace svf::plat
