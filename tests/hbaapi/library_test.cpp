// The built library as a loader sees it: loaded by path, reached only
// through the table HBA_RegisterLibraryV2 fills, with the simulated host's
// default topology behind it (adapters on SCSI ports 2 and 5).
//
// The library file is copied to where its vendor attributes look for it (on
// Windows the system directory, on Linux a directory of the test: there the
// library's own path is its LibPath) and given a known last-write time.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "support/env.h"
#include "hba_std.h"
#include "svfsim/server.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

const std::string kBuiltLibrary = SVF_FRAME_LIBRARY;

// Wednesday 2014-03-12 07:05:09 UTC.
constexpr std::int64_t kBuildTime = 1394607909;

#ifdef _WIN32
using Module = HMODULE;
bool SetWriteTime(const std::string& path, std::int64_t unixSeconds) {
  HANDLE f = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  const ULONGLONG ticks =
      (static_cast<ULONGLONG>(unixSeconds) + 11644473600ull) * 10000000ull;
  FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = SetFileTime(f, nullptr, nullptr, &t) != 0;
  CloseHandle(f);
  return ok;
}
Module Load(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* Symbol(Module m, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(m, name));
}
void Unload(Module m) { FreeLibrary(m); }
std::string LibraryPlace(const svftest::TempDir&) {
  char dir[MAX_PATH];
  const UINT n = GetSystemDirectoryA(dir, sizeof dir);
  return std::string(dir, n) + "\\svfcapi2.dll";
}
bool SamePath(const std::string& a, const std::string& b) {
  return _stricmp(a.c_str(), b.c_str()) == 0;
}
#else
using Module = void*;
bool SetWriteTime(const std::string& path, std::int64_t unixSeconds) {
  timespec times[2] = {{static_cast<time_t>(unixSeconds), 0},
                       {static_cast<time_t>(unixSeconds), 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}
Module Load(const std::string& path) {
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* Symbol(Module m, const char* name) { return dlsym(m, name); }
void Unload(Module m) { dlclose(m); }
std::string LibraryPlace(const svftest::TempDir& dir) {
  return dir.File("libsvfcapi2.so.2");
}
bool SamePath(const std::string& a, const std::string& b) { return a == b; }
#endif

// One host, one namespace and one loaded copy of the library for the whole
// program.
struct Loaded {
  std::unique_ptr<svfsim::InProcessHost> host;
  std::unique_ptr<svftest::TempDir> dir;
  std::string path;
  Module module = nullptr;
  HBA_ENTRYPOINTSV2 table{};
};
Loaded* gLoaded = nullptr;

class LoadedLibrary : public testing::Environment {
 public:
  void SetUp() override {
    const std::string ns = svftest::UniqueName("svf-frame-lib");
    svftest::SetEnv("SVFHBA_NAMESPACE", ns.c_str());
    loaded_.host =
        std::make_unique<svfsim::InProcessHost>(nullptr, "frame-lib");
    ASSERT_TRUE(loaded_.host->ok()) << loaded_.host->error();
    loaded_.dir = std::make_unique<svftest::TempDir>();
    loaded_.path = LibraryPlace(*loaded_.dir);
    std::error_code error;
    fs::copy_file(kBuiltLibrary, loaded_.path,
                  fs::copy_options::overwrite_existing, error);
    ASSERT_FALSE(error) << error.message() << ": " << loaded_.path;
    ASSERT_TRUE(SetWriteTime(loaded_.path, kBuildTime));
    loaded_.module = Load(loaded_.path);
    ASSERT_NE(loaded_.module, nullptr) << loaded_.path;
    auto reg = reinterpret_cast<HBARegisterLibraryV2Func>(
        Symbol(loaded_.module, "HBA_RegisterLibraryV2"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(&loaded_.table), HBA_STATUS_OK);
    gLoaded = &loaded_;
  }
  void TearDown() override {
    gLoaded = nullptr;
    if (loaded_.module != nullptr) Unload(loaded_.module);
    std::error_code ignored;
    fs::remove(loaded_.path, ignored);
    loaded_.host.reset();
  }

 private:
  Loaded loaded_;
};

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new LoadedLibrary);

class Library : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(gLoaded, nullptr); }
  const HBA_ENTRYPOINTSV2& t() const { return gLoaded->table; }
};

TEST_F(Library, VersionAndAdaptersThroughTheTable) {
  EXPECT_EQ(t().GetVersionHandler(), 2u);
  EXPECT_EQ(t().GetNumberOfAdaptersHandler(), 2u);
  char name[256];
  ASSERT_EQ(t().GetAdapterNameHandler(0, name), HBA_STATUS_OK);
  EXPECT_STREQ(name, "Sarvel-svfmpd-1");
  ASSERT_EQ(t().GetAdapterNameHandler(1, name), HBA_STATUS_OK);
  EXPECT_STREQ(name, "Sarvel-svfmpd-2");
  EXPECT_EQ(t().GetAdapterNameHandler(2, name), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  EXPECT_STREQ(name, "");
}

HBA_LIBRARYATTRIBUTES Unfilled() {
  HBA_LIBRARYATTRIBUTES a;
  std::memset(&a, 0x3C, sizeof a);
  a.build_date.tm_yday = -77;
  a.build_date.tm_isdst = -77;
  return a;
}

TEST_F(Library, VendorAttributesNameTheLibraryFileAndItsTime) {
  HBA_LIBRARYATTRIBUTES a = Unfilled();
  ASSERT_EQ(t().GetVendorLibraryAttributesHandler(&a), 0u);
  EXPECT_EQ(a.final, 1);
  EXPECT_TRUE(SamePath(a.LibPath, gLoaded->path)) << a.LibPath;
  EXPECT_STREQ(a.VName, "Sarvel Corporation");
  EXPECT_STREQ(a.VVersion, "2.0.0.15");
  EXPECT_EQ(a.build_date.tm_sec, 9);
  EXPECT_EQ(a.build_date.tm_min, 5);
  EXPECT_EQ(a.build_date.tm_hour, 7);
  EXPECT_EQ(a.build_date.tm_mday, 12);
  EXPECT_EQ(a.build_date.tm_mon, 2);
  EXPECT_EQ(a.build_date.tm_year, 114);
  EXPECT_EQ(a.build_date.tm_wday, 3);
  EXPECT_EQ(a.build_date.tm_yday, -77);
  EXPECT_EQ(a.build_date.tm_isdst, -77);
}

// Another copy of the library, loaded from path, and its table.
struct Copy {
  explicit Copy(const std::string& path) {
    std::error_code error;
    fs::copy_file(kBuiltLibrary, path, error);
    EXPECT_FALSE(error) << error.message();
    module = Load(path);
    if (module == nullptr) return;
    auto reg = reinterpret_cast<HBARegisterLibraryV2Func>(
        Symbol(module, "HBA_RegisterLibraryV2"));
    registered = reg != nullptr && reg(&table) == HBA_STATUS_OK;
  }
  ~Copy() {
    if (module != nullptr) Unload(module);
  }
  Module module = nullptr;
  bool registered = false;
  HBA_ENTRYPOINTSV2 table{};
};

TEST_F(Library, VendorAttributesWithoutTheLibraryFile) {
  HBA_LIBRARYATTRIBUTES a = Unfilled();
  HBA_UINT32 result = 0;
  std::string expectedPath;
#ifdef _WIN32
  // The loaded copy moved out of the system directory.
  expectedPath = gLoaded->path;
  const std::string moved = gLoaded->path + ".moved";
  std::error_code error;
  fs::rename(gLoaded->path, moved, error);
  ASSERT_FALSE(error) << error.message();
  result = t().GetVendorLibraryAttributesHandler(&a);
  fs::rename(moved, gLoaded->path, error);
#else
  // A copy loaded under another file name: the library's own directory
  // holds no file of the library's name.
  svftest::TempDir dir;
  expectedPath = dir.File("libsvfcapi2.so.2");
  Copy copy(dir.File("libsvfcapi2-renamed.so"));
  ASSERT_TRUE(copy.registered);
  result = copy.table.GetVendorLibraryAttributesHandler(&a);
#endif
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(a.final, 1);
  EXPECT_TRUE(SamePath(a.LibPath, expectedPath)) << a.LibPath;
  EXPECT_STREQ(a.VName, "Sarvel Corporation");
  EXPECT_STREQ(a.VVersion, "2.0.0.15");
  HBA_LIBRARYATTRIBUTES untouched = Unfilled();
  EXPECT_EQ(
      std::memcmp(&a.build_date, &untouched.build_date, sizeof a.build_date),
      0);
}

TEST_F(Library, LibPathThatWouldNotFitWritesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "the system directory cannot be made longer";
#else
  // A copy in a directory whose path alone leaves no room for the file
  // name in 256 characters.
  svftest::TempDir dir;
  fs::path deep = dir.path();
  while (deep.string().size() < 250) deep /= std::string(40, 'd');
  fs::create_directories(deep);
  const std::string path = (deep / "libsvfcapi2.so.2").string();
  ASSERT_GT(path.size(), 255u);
  Copy copy(path);
  ASSERT_TRUE(copy.registered);
  HBA_LIBRARYATTRIBUTES a = Unfilled();
  EXPECT_EQ(copy.table.GetVendorLibraryAttributesHandler(&a), 1u);
  HBA_LIBRARYATTRIBUTES untouched = Unfilled();
  EXPECT_EQ(std::memcmp(&a, &untouched, sizeof a), 0);
#endif
}

}  // namespace
