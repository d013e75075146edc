// What hbainfo reads of the loaders' registrations without loading
// anything: the lines of /etc/hba.conf as the loader takes them, the
// duplicates it skips, and a library's file format from its header bytes
// (written out by hand from the ELF and PE layouts).
#include "loader_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hbainfo {
namespace {

// ParseHbaConf gets the text and the name to quote, so no file is read here. Blank lines, lines of
// blanks alone, # lines and the debuglevel setting give no entry. A line with a name but no path
// does give one, with an empty path and a problem, so that it can be reported.
TEST(HbaConf, TakesNamePathLinesAndSkipsCommentsAndTheLoadersSetting) {
  const std::string text =
      "# hba.conf\n"
      "\n"
      "   \t\n"
      "SVFCHB\t/usr/lib/x86_64-linux-gnu/libsvfcapi2.so.2\n"
      "  org.open-fcoe.libhbalinux   /usr/lib/libhbalinux.so.2  \n"
      "#com.old /opt/old.so\n"
      "debuglevel 3\n"
      "com.crlf /opt/crlf.so\r\n"
      "com.extra /opt/extra.so # a comment the loader does not know\n"
      "com.nopath\n"
      "com.hash\t/opt/lib#1.so";
  const std::vector<os::LibraryRegistration> list =
      ParseHbaConf(text, "/etc/hba.conf");
  struct Expected {
    const char* name;
    const char* path;
    int line;
    const char* problem;  // a part of it, or "" for none
  };
  const Expected expected[] = {
      {"SVFCHB", "/usr/lib/x86_64-linux-gnu/libsvfcapi2.so.2", 4, ""},
      {"org.open-fcoe.libhbalinux", "/usr/lib/libhbalinux.so.2", 5, ""},
      {"com.crlf", "/opt/crlf.so", 8, ""},
      {"com.extra", "/opt/extra.so", 9,
       "ignores: # a comment the loader does not know"},
      {"com.nopath", "", 10, "names no library file"},
      {"com.hash", "/opt/lib#1.so", 11, ""},
  };
  // This has to stop the test on a mismatch, since the loop runs over the list and would index
  // past the end of expected if the list were longer.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(list[i].name, expected[i].name);
    EXPECT_EQ(list[i].path, expected[i].path);
    EXPECT_EQ(list[i].where,
              "line " + std::to_string(expected[i].line) + " of /etc/hba.conf");
    // An empty expectation needs its own comparison: find("") succeeds at position 0 in any
    // string, so the search below would accept any problem text.
    if (*expected[i].problem == '\0') {
      EXPECT_EQ(list[i].problem, "");
    } else {
      EXPECT_NE(list[i].problem.find(expected[i].problem), std::string::npos)
          << list[i].problem;
    }
  }
}

TEST(HbaConf, TheLoaderSkipsALaterNameOrFileAndKeepsTheFirst) {
  const std::vector<os::LibraryRegistration> list = ParseHbaConf(
      "SVFCHB /opt/a.so\n"
      "svfchb /opt/b.so\n"  // another name in a file of words
      "SVFCHB /opt/c.so\n"  // the name of line 1
      "com.d /opt/a.so\n"   // the file of line 1
      "com.e /opt/e.so\n",
      "hba.conf");
  // duplicateOf is a position in the list counted from 0, not a line number, and -1 marks an entry
  // that is kept. Entry 2 repeats entry 0's name with another file, entry 3 its file under another
  // name; sameName tells the two apart.
  const std::vector<Registered> words = MarkDuplicates(list, false);
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(words[0].duplicateOf, -1);
  EXPECT_EQ(words[1].duplicateOf, -1);
  EXPECT_EQ(words[2].duplicateOf, 0);
  EXPECT_TRUE(words[2].sameName);
  EXPECT_EQ(words[3].duplicateOf, 0);
  EXPECT_FALSE(words[3].sameName);
  EXPECT_EQ(words[4].duplicateOf, -1);
  // Registry keys: the case of a name does not count.
  const std::vector<Registered> keys = MarkDuplicates(list, true);
  // With true as the second argument svfchb equals SVFCHB, so entry 1 now duplicates entry 0
  // although their files differ.
  EXPECT_EQ(keys[1].duplicateOf, 0);
  EXPECT_TRUE(keys[1].sameName);
}

// The first bytes of an ELF file: identification, then e_type, e_machine.
std::vector<std::uint8_t> ElfHead(std::uint8_t cls, std::uint8_t data,
                                  std::uint16_t machine) {
  std::vector<std::uint8_t> b(64, 0);
  b[0] = 0x7f;
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'F';
  b[4] = cls;
  b[5] = data;
  b[6] = 1;
  b[16] = 3;  // ET_DYN
  // The machine number is stored in the byte order that the data byte declares. Machine 43 with
  // data 2 gives the bytes 0, 43; a reader that ignored the order would see 11008.
  if (data == 2) {
    b[18] = static_cast<std::uint8_t>(machine >> 8);
    b[19] = static_cast<std::uint8_t>(machine);
  } else {
    b[18] = static_cast<std::uint8_t>(machine);
    b[19] = static_cast<std::uint8_t>(machine >> 8);
  }
  return b;
}

// "MZ", e_lfanew 0x80, "PE\0\0", Machine, and the optional header's magic
// 24 bytes after the signature.
std::vector<std::uint8_t> PeHead(std::uint16_t machine, std::uint16_t magic) {
  // The buffer ends right after the magic: 0x80 bytes before the signature, 4 of signature, 20 of
  // file header and 2 of magic. The zero fill supplies the signature's last two bytes and the
  // upper bytes of e_lfanew.
  std::vector<std::uint8_t> b(0x80 + 24 + 2, 0);
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3c] = 0x80;
  b[0x80] = 'P';
  b[0x81] = 'E';
  b[0x84] = static_cast<std::uint8_t>(machine);
  b[0x85] = static_cast<std::uint8_t>(machine >> 8);
  b[0x80 + 24] = static_cast<std::uint8_t>(magic);
  b[0x80 + 25] = static_cast<std::uint8_t>(magic >> 8);
  return b;
}

TEST(FileKind, TellsTheFormatBitsAndMachineFromTheHeader) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // The cut leaves 130 bytes, ending just after 'P' and 'E'. e_lfanew still points inside the
  // data, but Machine at 0x84 does not exist, so the reader must check the size again beyond the
  // offset.
  std::vector<std::uint8_t> truncatedPe = PeHead(0x8664, 0x20b);
  truncatedPe.resize(0x82);  // the signature, not the file header
  // e_lfanew becomes 0xffff, or 65535, in a buffer of 154 bytes; following it unchecked would read
  // out of bounds.
  std::vector<std::uint8_t> lfanewOutside = PeHead(0x8664, 0x20b);
  lfanewOutside[0x3c] = 0xff;
  lfanewOutside[0x3d] = 0xff;
  // A machine without a known name is shown by its number, as 43 is. The empty case passes size 0,
  // where data() may be null, so no byte may be read before the size is checked.
  const Case cases[] = {
      {"x86-64 ELF", ElfHead(2, 1, 62), "ELF 64-bit x86-64"},
      {"i386 ELF", ElfHead(1, 1, 3), "ELF 32-bit i386"},
      {"AArch64 ELF", ElfHead(2, 1, 183), "ELF 64-bit AArch64"},
      {"big-endian machine", ElfHead(2, 2, 43), "ELF 64-bit machine 43"},
      {"PE32+ AMD64", PeHead(0x8664, 0x20b), "PE32+ x86-64"},
      {"PE32 i386", PeHead(0x14c, 0x10b), "PE32 i386"},
      {"PE32+ ARM64", PeHead(0xaa64, 0x20b), "PE32+ ARM64"},
      {"text", std::vector<std::uint8_t>({'n', 'o', 't', ' ', 'E', 'L', 'F'}),
       "not a library file (neither ELF nor PE)"},
      {"MZ without PE", truncatedPe, "not a library file (neither ELF nor PE)"},
      {"e_lfanew past the end", lfanewOutside,
       "not a library file (neither ELF nor PE)"},
      {"empty", {}, "not a library file (neither ELF nor PE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FileKindText(FileKindOf(c.bytes.data(), c.bytes.size())), c.text);
  }
}

TEST(FileKind, OnlyTheFormatOfThisBuildLoadsAndTheOthersSayWhy) {
  const os::BinaryFormat native = os::NativeBinaryFormat();
  // The header is built from the running build's own format, word size and machine, so the
  // accepted case holds on Linux and Windows alike without a library file on disk.
  const std::vector<std::uint8_t> mine =
      native.pe ? PeHead(static_cast<std::uint16_t>(native.machine),
                         native.bits == 64 ? 0x20b : 0x10b)
                : ElfHead(native.bits == 64 ? 2 : 1, 1,
                          static_cast<std::uint16_t>(native.machine));
  std::string why;
  EXPECT_TRUE(LoadableHere(FileKindOf(mine.data(), mine.size()), &why));

  // The other system's library, and the other word size of this one.
  const std::vector<std::uint8_t> other =
      native.pe ? ElfHead(2, 1, 62) : PeHead(0x8664, 0x20b);
  EXPECT_FALSE(LoadableHere(FileKindOf(other.data(), other.size()), &why));
  // The reason must name the format that was found, not just refuse it; "it is PE32+" is matched
  // as the start of the longer text with the machine.
  EXPECT_NE(why.find(native.pe ? "it is ELF 64-bit x86-64" : "it is PE32+"),
            std::string::npos)
      << why;
  const std::vector<std::uint8_t> narrow =
      native.pe ? PeHead(0x14c, 0x10b) : ElfHead(1, 1, 3);
  EXPECT_FALSE(LoadableHere(FileKindOf(narrow.data(), narrow.size()), &why));
  // "32" occurs in both possible texts, "ELF 32-bit i386" and "PE32 i386", so one check serves
  // either platform.
  EXPECT_NE(why.find("32"), std::string::npos) << why;
  EXPECT_NE(why.find("takes"), std::string::npos) << why;

  // A file that cannot be opened is reported through the returned kind, apart from one that is
  // read and found to be no library. The exact comparison of why also shows that LoadableHere
  // replaces the text left by the earlier calls instead of adding to it.
  const FileKind missing = ReadFileKind("no/such/library.so");
  EXPECT_EQ(missing.format, FileKind::kUnreadable);
  EXPECT_FALSE(LoadableHere(missing, &why));
  EXPECT_EQ(why, "no such file");
}

}  // namespace
}  // namespace hbainfo
