// What only the Win32 back-end promises: registry reads of the real
// registry with RegQueryValueExA's size rules, device opens through
// CreateFileA with Win32 codes, the DACL that restricts a named object,
// and the system directory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "svf/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>

namespace svf::plat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A key of HKEY_LOCAL_MACHINE\SOFTWARE of this test alone, deleted at the
// end, holding "Text" = "C:\trace.txt" (REG_SZ) and "Number" = 0x11
// (REG_DWORD).
class RegistryKey {
 public:
  RegistryKey() : path_("SOFTWARE\\" + test::UniqueName("svfplat")) {
    HKEY key = nullptr;
    ok_ = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE, nullptr, &key,
                          nullptr) == ERROR_SUCCESS;
    if (!ok_) return;
    static const char kText[] = "C:\\trace.txt";
    const DWORD number = 0x11;
    ok_ = RegSetValueExA(key, "Text", 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(kText),
                         sizeof kText) == ERROR_SUCCESS &&
          RegSetValueExA(key, "Number", 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&number),
                         sizeof number) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  ~RegistryKey() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, path_.c_str()); }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

Bytes Sz(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

struct RegistryCase {
  const char* name;
  const char* subKey;  // appended to the test's key ("" for the key itself)
  const char* value;
  std::uint32_t room;
  std::uint32_t status;
  std::uint32_t size;  // written back: the bytes read, or the bytes needed
  Bytes data;          // what the buffer holds afterwards
  std::uint32_t type;  // written back when the value exists
};

class RegistryWin32 : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(RegistryWin32, ReadsAsRegQueryValueExA) {
  const RegistryCase& c = GetParam();
  RegistryKey key;
  ASSERT_TRUE(key.ok());
  Bytes buffer(c.room, 0xEE);
  std::uint32_t size = c.room;
  std::uint32_t type = 0xFFFF;
  const std::string path = key.path() + c.subKey;
  EXPECT_EQ(RegistryRead(kHkeyLocalMachine, path.c_str(), c.value, &type,
                         c.room != 0 ? buffer.data() : nullptr, &size),
            c.status);
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(buffer, c.data);
  EXPECT_EQ(type, c.type);
}

const Bytes kTrace = Sz("C:\\trace.txt");  // 13 bytes with its NUL
constexpr std::uint32_t kUntouched = 0xFFFF;

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryWin32,
    ::testing::Values(
        RegistryCase{"TextWithRoomToSpare", "", "Text", 16, kErrSuccess, 13,
                     [] {
                       Bytes b = kTrace;
                       b.insert(b.end(), 3, 0xEE);
                       return b;
                     }(),
                     kRegSz},
        RegistryCase{"TextThatJustFits", "", "Text", 13, kErrSuccess, 13,
                     kTrace, kRegSz},
        RegistryCase{"TextOneByteTooLong", "", "Text", 12, kErrMoreData, 13,
                     Bytes(12, 0xEE), kRegSz},
        RegistryCase{"SizeOnly", "", "Text", 0, kErrMoreData, 13, {}, kRegSz},
        RegistryCase{"Dword", "", "Number", 4, kErrSuccess, 4,
                     {0x11, 0, 0, 0}, kRegDword},
        RegistryCase{"MissingValue", "", "DebugFile", 8, kErrFileNotFound, 8,
                     Bytes(8, 0xEE), kUntouched},
        RegistryCase{"MissingKey", "\\Nothing", "Text", 8, kErrFileNotFound,
                     8, Bytes(8, 0xEE), kUntouched}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DevicesWin32, OpenFailuresCarryTheWin32Code) {
  struct Case {
    const char* path;
    std::uint32_t status;
  };
  // No SCSI port device exists here; a file in a missing folder is a
  // missing path.
  for (const Case& c : {Case{"\\\\.\\scsi0:", kErrFileNotFound},
                        Case{"C:\\svf-no-such-folder\\x", kErrPathNotFound}}) {
    Handle h = 0;
    EXPECT_EQ(DeviceOpen(c.path, kGenericRead | kGenericWrite, &h), c.status)
        << c.path;
    EXPECT_EQ(h, kInvalidHandle) << c.path;
  }
  std::uint32_t bytes = 99;
  std::uint8_t out[4] = {};
  EXPECT_EQ(DeviceControl(kInvalidHandle, kIoctlScsiGetAddress, nullptr, 0,
                          out, sizeof out, &bytes),
            kErrInvalidHandle);
  EXPECT_EQ(bytes, 0u);
  DeviceClose(kInvalidHandle);  // ignored
}

// The DACL of a kernel object, as its list of (SID, mask) entries.
std::vector<std::pair<std::string, DWORD>> DaclOf(const std::string& name) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::pair<std::string, DWORD>> entries;
  if (GetNamedSecurityInfoA(name.c_str(), SE_KERNEL_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return entries;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &allowed->SidStart;
    std::string which = "?";
    if (IsWellKnownSid(sid, WinLocalSystemSid)) which = "SY";
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) which = "BA";
    if (IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) which = "OW";
    entries.emplace_back(which, allowed->Mask);
  }
  LocalFree(sd);
  return entries;
}

TEST(NamedObjectsWin32, RestrictionGrantsSystemAdministratorsAndOwner) {
  const std::string name = test::UniqueName("svfplat");
  Handle m = kInvalidHandle;
  ASSERT_EQ(MutexCreate(name.c_str(), &m), kErrSuccess);
  ASSERT_TRUE(RestrictNamedObject(name.c_str()));
  // Its creator still opens it.
  Handle again = kInvalidHandle;
  EXPECT_EQ(MutexCreate(name.c_str(), &again), kErrSuccess);
  MutexClose(again);

  const auto dacl = DaclOf(name);
  MutexClose(m);
  if (dacl.empty()) {
    // Wine accepts the DACL of a kernel object but keeps none to read back.
    GTEST_SKIP() << "the system reports no DACL for kernel objects";
  }
  ASSERT_EQ(dacl.size(), 3u);
  EXPECT_EQ(dacl[0].first, "SY");
  EXPECT_EQ(dacl[1].first, "BA");
  EXPECT_EQ(dacl[2].first, "OW");
  EXPECT_FALSE(RestrictNamedObject((name + "-none").c_str()));
}

TEST(SystemWin32, LibraryDirectoryIsTheSystemDirectory) {
  char buffer[MAX_PATH];
  char expected[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(expected, sizeof expected), 0u);
  ASSERT_GT(LibraryDirectory(buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, expected);
  EXPECT_EQ(PathSeparator(), '\\');
  EXPECT_STREQ(LibraryFileName(), "svfcapi2.dll");
}

}  // namespace
}  // namespace svf::plat
