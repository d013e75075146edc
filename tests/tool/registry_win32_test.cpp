// Windows: what hbainfo reads of the loaders' registration in the
// registry, where the common loader (HBAAPI.dll) would read it: every
// subkey of HKEY_LOCAL_MACHINE\SOFTWARE\SNIA\HBA with its "LibraryFile"
// value. The test writes such keys (under Wine, in the build tree's
// prefix), then checks what the reading, `libraries` (its probes run
// hbainfo.exe as their child) and doctor make of them, and removes them
// again; the SVFCHB key is put back as it was.
//
// No common loader DLL can be had here, so --loader itself is not run
// under Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_doctor.h"
#include "cmd_libraries.h"
#include "loader_registry.h"
#include "os.h"

namespace hbainfo {
namespace {

// Puts known good and broken loader entries into the real HKEY_LOCAL_MACHINE and checks what three
// readers report about them: the plain registry reading, the libraries listing and the doctor
// diagnosis. For each test the fixture first records what already exists under the SNIA keys, the
// test body then calls Register to write the entries and their dummy files, and TearDown deletes
// the entries and restores the record. The tests share these machine-wide keys, so two of them
// must not run at the same time.
constexpr const char* kRoot = "SOFTWARE\\SNIA\\HBA";
constexpr const char* kOwnKey = "SOFTWARE\\SNIA\\HBA\\SVFCHB";

// A path of the build tree as Windows programs take it (drive Z:).
std::string Native(const std::string& path) {
  // An empty or already native path comes back unchanged; "/b/t.dll" becomes "Z:\b\t.dll".
  if (path.empty() || path[0] != '/') return path;
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Creates the key, or opens it if it exists, and then sets one text value. A null value name
// leaves the key without the value, which is how Register makes its "no value" case. A failed
// ASSERT here returns from this helper only: it marks the test as failed, but the caller goes on.
void SetText(const std::string& key, const char* value, const std::string& data,
             DWORD type = REG_SZ) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS)
      << key;
  if (value != nullptr) {
    // A REG_SZ value is stored with its terminating null, hence size() + 1 bytes.
    ASSERT_EQ(RegSetValueExA(h, value, 0, type,
                             reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>(data.size() + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(h);
}

// Setting a value replaces its type as well as its data, so this also turns an existing text value
// into a number, as the doctor test does with DebugFile.
void SetDword(const std::string& key, const char* value, DWORD data) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(h, value, 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&data), sizeof data),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

// The SVFCHB key as the test found it: its two values, or no key.
struct Saved {
  bool root = false, snia = false;  // SOFTWARE\SNIA\HBA, SOFTWARE\SNIA
  // Decides whether TearDown deletes the SVFCHB key or leaves it with its old values.
  bool key = false;
  // These tell a value that was absent, to be deleted again, from one that held an empty text, to
  // be written back.
  bool library = false, debug = false;
  std::string libraryFile, debugFile;
};

// Reads one text value of the SVFCHB key. It returns false and leaves out untouched when the key
// or the value is missing or the call fails in another way, for instance because the text does not
// fit.
bool ReadText(const char* value, std::string* out) {
  char data[MAX_PATH + 1] = {};
  // One byte less than the zeroed buffer is offered, so its last byte stays null whatever the call
  // writes.
  DWORD size = sizeof data - 1;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kOwnKey, value, RRF_RT_REG_SZ, nullptr,
                   data, &size) != ERROR_SUCCESS) {
    return false;
  }
  *out = data;
  return true;
}

class RegistryTest : public ::testing::Test {
 protected:
  static bool KeyExists(const char* path) {
    HKEY h = nullptr;
    const bool there = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ,
                                     &h) == ERROR_SUCCESS;
    if (h != nullptr) RegCloseKey(h);
    return there;
  }

  // The record has to be taken before Register runs, because afterwards the test's own keys could
  // not be told from those of the machine.
  void SetUp() override {
    saved_.root = KeyExists(kRoot);
    saved_.snia = KeyExists("SOFTWARE\\SNIA");
    HKEY h = nullptr;
    saved_.key = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kOwnKey, 0, KEY_READ, &h) ==
                 ERROR_SUCCESS;
    if (h != nullptr) RegCloseKey(h);
    saved_.library = ReadText("LibraryFile", &saved_.libraryFile);
    saved_.debug = ReadText("DebugFile", &saved_.debugFile);
    dir_ = Native(SVF_TEST_DIR);
    // The result is ignored because the folder may be left from an earlier test.
    CreateDirectoryA(dir_.c_str(), nullptr);
  }

  void TearDown() override {
    // Each key that Register adds under the root must be named here. One left out would stay in
    // the registry and also keep the root key from being deleted below. Deleting a key that the
    // test never made just fails, without effect.
    for (const char* name :
         {"com.svftest.good", "com.svftest.novalue", "com.svftest.dword",
          "com.svftest.missing", "com.svftest.text", "com.svftest.elf",
          "com.svftest.pe32", "zz.svftest.dup", "com.svftest.expand"}) {
      RegDeleteKeyA(HKEY_LOCAL_MACHINE,
                    (std::string(kRoot) + "\\" + name).c_str());
    }
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kOwnKey, 0, KEY_ALL_ACCESS, &h) ==
        ERROR_SUCCESS) {
      if (saved_.library) {
        RegSetValueExA(
            h, "LibraryFile", 0, REG_SZ,
            reinterpret_cast<const BYTE*>(saved_.libraryFile.c_str()),
            static_cast<DWORD>(saved_.libraryFile.size() + 1));
      } else {
        RegDeleteValueA(h, "LibraryFile");
      }
      if (saved_.debug) {
        RegSetValueExA(h, "DebugFile", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(saved_.debugFile.c_str()),
                       static_cast<DWORD>(saved_.debugFile.size() + 1));
      } else {
        RegDeleteValueA(h, "DebugFile");
      }
      RegCloseKey(h);
      // The handle is closed first, since a key deleted while open goes away only with its last
      // handle.
      if (!saved_.key) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kOwnKey);
    }
    // The keys above, made by the test, go too (a key with subkeys left is
    // not deleted).
    if (!saved_.root) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kRoot);
    // This comes after the root key, which is a subkey of this one.
    if (!saved_.snia) RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\SNIA");
  }

  std::string Key(const char* name) const {
    return std::string(kRoot) + "\\" + name;
  }

  // Every case of the registration: this library's, keys that name files
  // that go wrong, and entries that are wrong themselves.
  void Register() {
    const std::string text = dir_ + "\\text.dll";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(text) << "not a library\n";
    // An ELF identification, and a PE32 (i386) header, written by hand.
    std::string elf(
        "\x7f"
        "ELF\x02\x01\x01",
        7);
    // The machine field of an ELF header starts at byte 18. The next line puts 0x3e there, low
    // byte first, for x86-64, with an explicit length because the second byte is null. The header
    // is then filled up to the 64 bytes of the 64-bit form.
    elf.resize(18, '\0');
    elf += std::string("\x3e\x00", 2);
    elf.resize(64, '\0');
    std::ofstream(dir_ + "\\elf.dll", std::ios::binary) << elf;
    // The PE signature sits at 0x80, and 26 bytes from there hold the signature (4), the file
    // header (20) and the magic of the optional header (2).
    std::string pe(0x80 + 26, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    // Offset 0x3c holds the position of the PE signature, low byte first; the three bytes after it
    // are already zero, so it reads as 0x80.
    pe[0x3c] = static_cast<char>(0x80);
    pe[0x80] = 'P';
    pe[0x81] = 'E';
    // The machine field, 0x014c with its low byte first, is i386.
    pe[0x84] = 0x4c;
    pe[0x85] = 0x01;
    // The magic 0x010b means PE32, where PE32+ has 0x020b. With the machine field it yields the
    // "PE32 i386" that the libraries test expects.
    pe[0x80 + 24] = 0x0b;
    pe[0x80 + 25] = 0x01;
    std::ofstream(dir_ + "\\pe32.dll", std::ios::binary) << pe;

    SetText(kOwnKey, "LibraryFile", own_);
    SetText(Key("com.svftest.novalue"), nullptr, "");
    SetDword(Key("com.svftest.dword"), "LibraryFile", 7);
    SetText(Key("com.svftest.missing"), "LibraryFile", dir_ + "\\gone.dll");
    SetText(Key("com.svftest.text"), "LibraryFile", text);
    SetText(Key("com.svftest.elf"), "LibraryFile", dir_ + "\\elf.dll");
    SetText(Key("com.svftest.pe32"), "LibraryFile", dir_ + "\\pe32.dll");
    // The same file as SVFCHB, written in other letters: a duplicate.
    std::string upper = own_;
    // Comparing the two paths letter by letter would miss this duplicate. The tests expect this
    // entry to be the one skipped, while SVFCHB stays without a problem.
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    SetText(Key("zz.svftest.dup"), "LibraryFile", upper);
  }

  Saved saved_;
  std::string dir_;
  // Converted once, so that the tests can compare it directly with the path read back from the
  // registry.
  const std::string own_ = Native(SVFCAPI2_SIMHOST_PATH);
  const std::string program_ = Native(HBAINFO_PATH);
};

TEST_F(RegistryTest, ReadsEverySubkeyAsTheLoaderDoes) {
  Register();
  std::vector<os::LibraryRegistration> list;
  std::string place, error;
  bool present = false;
  ASSERT_TRUE(os::RegisteredLibraries(&list, &place, &present, &error))
      << error;
  EXPECT_TRUE(present);
  EXPECT_EQ(place, "HKEY_LOCAL_MACHINE\\SOFTWARE\\SNIA\\HBA");
  // The pointer returned points into list, so list must not change while it is in use.
  const auto find = [&](const char* name) -> const os::LibraryRegistration* {
    for (const os::LibraryRegistration& r : list) {
      if (r.name == name) return &r;
    }
    return nullptr;
  };
  const os::LibraryRegistration* own = find("SVFCHB");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->path, own_);
  EXPECT_EQ(own->where, "HKEY_LOCAL_MACHINE\\SOFTWARE\\SNIA\\HBA\\SVFCHB");
  const os::LibraryRegistration* novalue = find("com.svftest.novalue");
  ASSERT_NE(novalue, nullptr);
  // A broken entry is still listed, with an empty path and the reason in problem.
  EXPECT_EQ(novalue->path, "");
  EXPECT_NE(novalue->problem.find("no \"LibraryFile\" value"),
            std::string::npos);
  const os::LibraryRegistration* dword = find("com.svftest.dword");
  ASSERT_NE(dword, nullptr);
  EXPECT_EQ(dword->path, "");
  EXPECT_NE(dword->problem.find("not a text (REG_SZ)"), std::string::npos);

  // hbainfo without --loader takes the SVFCHB key's file.
  std::string where;
  EXPECT_EQ(os::RegisteredLibrary(&where), own_);
}

TEST_F(RegistryTest, LibrariesProbesEachKeysFile) {
  Register();
  const Json doc = LibrariesJson(program_);
  // A missing name gives a JSON null, which the is_object checks catch before any field is read.
  const auto find = [&](const char* name) -> Json {
    for (const Json& l : doc["libraries"]) {
      if (l["name"] == name) return l;
    }
    return nullptr;
  };
  const Json own = find("SVFCHB");
  ASSERT_TRUE(own.is_object()) << doc.dump(2);
  EXPECT_EQ(own["file_kind"], "PE32+ x86-64");
  EXPECT_EQ(own["loads"], true) << own;
  EXPECT_EQ(own["exports"], "HBA_RegisterLibraryV2") << own;
  EXPECT_EQ(own["api_version"], 2) << own;
  EXPECT_EQ(own["library"]["vendor"], "Sarvel Corporation") << own;
  EXPECT_TRUE(own["problem"].is_null()) << own;

  struct Expected {
    const char* name;
    // Only a part of the expected message, so the rest of the wording may vary.
    const char* problem;
  };
  const Expected expected[] = {
      {"com.svftest.novalue", "no \"LibraryFile\" value"},
      {"com.svftest.dword", "not a text (REG_SZ)"},
      {"com.svftest.missing", "no such file"},
      {"com.svftest.text", "not a library file (neither ELF nor PE)"},
      {"com.svftest.elf",
       "it is ELF 64-bit x86-64; this system's loader takes PE32+ x86-64"},
      {"com.svftest.pe32", "it is PE32 i386; this system's loader takes PE32+"},
      {"zz.svftest.dup", "the loader skips it: the file"},
  };
  for (const Expected& x : expected) {
    SCOPED_TRACE(x.name);
    const Json l = find(x.name);
    ASSERT_TRUE(l.is_object()) << doc.dump(2);
    // Checked first because get<std::string>() throws on a null problem.
    ASSERT_TRUE(l["problem"].is_string()) << l;
    EXPECT_NE(l["problem"].get<std::string>().find(x.problem),
              std::string::npos)
        << l;
  }
}

TEST_F(RegistryTest, DoctorReadsTheRegistrationAndTheDebugFileSetting) {
  Register();
  // Has to follow Register, so that the SVFCHB key holds both values. The expected answer below
  // puts the placeholders between "trace" and ".log".
  SetText(kOwnKey, "DebugFile", dir_ + "\\trace.log");
  const DoctorFacts facts = GatherDoctorFacts(program_, os::DefaultLoaderPath(),
                                              true, "\\\\.\\pipe\\svftest-none",
                                              std::chrono::milliseconds(1000));
  const std::vector<DoctorLine> lines = Diagnose(facts);
  // Message and advice are searched as one joined text, so the words may stand in either, but
  // check and verdict must match on the same line.
  const auto has = [&](const char* check, Verdict v, const char* words) {
    for (const DoctorLine& l : lines) {
      if (l.check == check && l.verdict == v &&
          (l.message + l.advice).find(words) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // The full report serves only as the failure message of the checks below.
  std::ostringstream shown;
  ReportDoctor(lines, false, shown);
  EXPECT_TRUE(has("registration", Verdict::kOk,
                  "registered as SVFCHB (HKEY_LOCAL_MACHINE\\SOFTWARE\\SNIA\\"
                  "HBA\\SVFCHB)"))
      << shown.str();
  EXPECT_TRUE(has("loads", Verdict::kOk, "HBA_RegisterLibraryV2"))
      << shown.str();
  EXPECT_TRUE(has("duplicate", Verdict::kWarn, "zz.svftest.dup"))
      << shown.str();
  EXPECT_TRUE(has("DebugFile", Verdict::kOk,
                  (dir_ + "\\trace_Idx<adapter>_Hdl<handle>_Pid<process>Tid<"
                          "thread>.log")
                      .c_str()))
      << shown.str();
  EXPECT_TRUE(has("adapter host", Verdict::kFail, "svftest-none"))
      << shown.str();

  // A DebugFile of another type is ignored by the library, and said so.
  SetDword(kOwnKey, "DebugFile", 1);
  const os::SettingAnswer d =
      os::ReadDebugFileSetting("", std::chrono::milliseconds(0));
  // The question itself succeeds: a value of the wrong type counts as answered but not present,
  // with the reason in why.
  EXPECT_TRUE(d.answered);
  EXPECT_FALSE(d.present);
  EXPECT_NE(d.why.find("not of type REG_SZ"), std::string::npos) << d.why;
}

}  // namespace
}  // namespace hbainfo
