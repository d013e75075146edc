// What only the Win32 back-end promises: registry reads of the real
// registry with RegQueryValueExA's size rules, device opens through
// CreateFileA with Win32 codes, the DACL that restricts a named object from
// its creation and the refusal of one that someone else made first,
// and the system directory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/env.h"
#include "svf/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace svf::plat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A key of HKEY_LOCAL_MACHINE\SOFTWARE of this test alone, deleted at the
// end, holding "Text" = "C:\trace.txt" (REG_SZ) and "Number" = 0x11
// (REG_DWORD).
class RegistryKey {
 public:
  RegistryKey() : path_("SOFTWARE\\" + svftest::UniqueTestName("svfplat")) {
    HKEY key = nullptr;
    ok_ =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS;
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
        RegistryCase{"Dword",
                     "",
                     "Number",
                     4,
                     kErrSuccess,
                     4,
                     {0x11, 0, 0, 0},
                     kRegDword},
        RegistryCase{"MissingValue", "", "DebugFile", 8, kErrFileNotFound, 8,
                     Bytes(8, 0xEE), kUntouched},
        RegistryCase{"MissingKey", "\\Nothing", "Text", 8, kErrFileNotFound, 8,
                     Bytes(8, 0xEE), kUntouched}),
    [](const auto& tested) { return std::string(tested.param.name); });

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
  EXPECT_EQ(DeviceControl(kInvalidHandle, kIoctlScsiGetAddress, nullptr, 0, out,
                          sizeof out, &bytes),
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
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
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

// Every kind of named object is created with the restricted DACL, with no
// moment without it.
TEST(NamedObjectsWin32, ObjectsAreCreatedWithTheRestrictedDacl) {
  const std::string name = svftest::UniqueTestName("svfplat");
  Handle mutex = kInvalidHandle, event = kInvalidHandle,
         mapping = kInvalidHandle;
  bool existed = true;
  ASSERT_EQ(MutexCreate((name + "-m").c_str(), &mutex), kErrSuccess);
  ASSERT_EQ(EventCreate((name + "-e").c_str(), &event), kErrSuccess);
  ASSERT_EQ(MappingCreate((name + "-f").c_str(), 4096, &mapping, &existed),
            kErrSuccess);
  EXPECT_FALSE(existed);
  // Its creator still opens it.
  Handle again = kInvalidHandle;
  EXPECT_EQ(MutexCreate((name + "-m").c_str(), &again), kErrSuccess);
  MutexClose(again);

  const std::vector<std::vector<std::pair<std::string, DWORD>>> dacls = {
      DaclOf(name + "-m"), DaclOf(name + "-e"), DaclOf(name + "-f")};
  MutexClose(mutex);
  EventClose(event);
  MappingClose(mapping);
  if (dacls[0].empty()) {
    // Wine accepts the DACL of a kernel object but keeps none to read back.
    GTEST_SKIP() << "the system reports no DACL for kernel objects";
  }
  for (const auto& dacl : dacls) {
    ASSERT_EQ(dacl.size(), 3u);
    EXPECT_EQ(dacl[0].first, "SY");
    EXPECT_EQ(dacl[1].first, "BA");
    EXPECT_EQ(dacl[2].first, "OW");
  }
}

// An object of the name that someone else made first (owned by another
// account, here Everyone, with a DACL that lets everybody in) is refused:
// its DACL is not ours. Objects owned by this user are used.
TEST(NamedObjectsWin32, AnObjectThatExistedWithAnotherOwnerIsRefused) {
  const std::string name = svftest::UniqueTestName("svfplat");
  PSECURITY_DESCRIPTOR foreign = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1, &foreign, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign, FALSE};
  HANDLE squatters[] = {
      CreateMutexA(&attributes, FALSE, (name + "-m").c_str()),
      CreateEventA(&attributes, FALSE, FALSE, (name + "-e").c_str()),
      CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                         4096, (name + "-f").c_str())};
  LocalFree(foreign);
  for (HANDLE h : squatters) ASSERT_NE(h, nullptr) << GetLastError();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR read = nullptr;
  const bool foreignOwner =
      GetSecurityInfo(squatters[0], SE_KERNEL_OBJECT,
                      OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &read) == ERROR_SUCCESS &&
      owner != nullptr && IsWellKnownSid(owner, WinWorldSid);
  LocalFree(read);
  if (!foreignOwner) {
    for (HANDLE h : squatters) CloseHandle(h);
    // An account may name only itself or its groups as an object's owner.
    GTEST_SKIP() << "the system keeps no other owner than the creator";
  }

  Handle h = kInvalidHandle;
  bool existed = false;
  EXPECT_EQ(MutexCreate((name + "-m").c_str(), &h), kErrAccessDenied);
  EXPECT_EQ(h, kInvalidHandle);
  EXPECT_EQ(EventCreate((name + "-e").c_str(), &h), kErrAccessDenied);
  EXPECT_EQ(h, kInvalidHandle);
  EXPECT_EQ(MappingCreate((name + "-f").c_str(), 4096, &h, &existed),
            kErrAccessDenied);
  EXPECT_EQ(h, kInvalidHandle);
  EXPECT_FALSE(existed);
  for (HANDLE s : squatters) CloseHandle(s);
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
