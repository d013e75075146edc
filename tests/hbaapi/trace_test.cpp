// The trace writers: debugger lines, trace-file entries, hex dumps, the
// envelope dump, trace-file names and the opening of a handle's trace file.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "support/env.h"
#include "svf/adapter_table.h"
#include "svf/platform.h"
#include "svf/trace.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using svftest::CapturedStream;
using svftest::ReadFile;
using svftest::TempDir;
using svftest::WriteFile;

std::string Blanks(std::size_t n) { return std::string(n, ' '); }

// The length is handed to HexDump as given, not taken from the vector, so a caller must supply at
// least as many bytes as the dump will read.
std::string Dump(const std::vector<std::uint8_t>& bytes, std::uint32_t length) {
  CapturedStream out;
  svf::HexDump(out.get(), bytes.data(), length);
  return out.Text();
}

// The values wrap after 255, so byte 256 is 0 again in the 257- and 300-byte cases.
std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Each piece keeps its line feed, so comparing lines also checks the line ends. Text after the
// last line feed becomes a final piece without one: "ab\nc" gives "ab\n" and "c". Empty text gives
// no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// HexDump
// ---------------------------------------------------------------------------

TEST(HexDump, PartialRowPadsBothColumns) {
  // Three of sixteen bytes are present. Each of the 13 absent ones costs three blanks in the hex
  // column (a space and two digits) and one in the text column, which keeps the row as wide as a
  // full one. The zero byte shows as a dot.
  EXPECT_EQ(Dump({0x41, 0x42, 0x00}, 3),
            "Length Showing = 3\n"
            "  0000 :  41 42 00" +
                Blanks(3 * 13) + "  :  AB." + Blanks(13) + "\n");
}

TEST(HexDump, SecondRowOfATwentyByteBuffer) {
  // Nineteen characters and the byte 0x01 make 20 bytes: one full row and a second of 4 with 12
  // absent places. The row offset is in hex, so the second row starts at 0010.
  const std::string text = "Hello, trace world!\x01";
  EXPECT_EQ(Dump(std::vector<std::uint8_t>(text.begin(), text.end()), 20),
            "Length Showing = 20\n"
            "  0000 :  48 65 6c 6c 6f 2c 20 74 72 61 63 65 20 77 6f 72"
            "  :  Hello, trace wor\n"
            "  0010 :  6c 64 21 01" +
                Blanks(3 * 12) + "  :  ld!." + Blanks(12) + "\n");
}

TEST(HexDump, PrintableRangeEndsAtTilde) {
  // 256 bytes make 16 rows after one header line, so row k is lines[k + 1]: lines[3] starts at
  // offset 0x20.
  const auto lines = Lines(Dump(Counting(256), 256));
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[3],  // offset 0x20: the blank is the first printable byte
            "  0020 :  20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f"
            "  :   !\"#$%&'()*+,-./\n");
  // 0x7e is the last byte shown as itself; 0x7f already becomes a dot.
  EXPECT_EQ(lines[8],
            "  0070 :  70 71 72 73 74 75 76 77 78 79 7a 7b 7c 7d 7e 7f"
            "  :  pqrstuvwxyz{|}~.\n");
  // Bytes with the high bit set are dots too, whatever the character set would make of them.
  EXPECT_EQ(lines[16],
            "  00f0 :  f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff"
            "  :  ................\n");
}

// One input length with the header and row count it must give. Above 256 bytes an extra line
// states the actual length and only the first 256 bytes are shown, so rows stays at 16.
struct DumpSize {
  std::uint32_t length;
  std::string header;  // the lines before the rows
  std::size_t rows;
};

// googletest finds this overload through the parameter's type and uses it to print the parameter,
// so it must stay in the same namespace as DumpSize.
void PrintTo(const DumpSize& c, std::ostream* os) {
  *os << c.length << " bytes";
}

class HexDumpSize : public testing::TestWithParam<DumpSize> {};

TEST_P(HexDumpSize, HeaderAndRowCount) {
  const DumpSize& c = GetParam();
  const auto lines = Lines(Dump(Counting(c.length), c.length));
  const auto headerLines = Lines(c.header);
  // The total pins the number of rows, since the header lines are known. The rows' own text is not
  // compared here; the tests above do that.
  ASSERT_EQ(lines.size(), headerLines.size() + c.rows);
  for (std::size_t i = 0; i < headerLines.size(); ++i) {
    EXPECT_EQ(lines[i], headerLines[i]);
  }
}

// The lengths sit on both sides of the two limits: 16 and 17 for a full row, 256 and 257 for the
// most that is shown.
INSTANTIATE_TEST_SUITE_P(
    Lengths, HexDumpSize,
    testing::Values(DumpSize{0, "Length Showing = 0\n", 0},
                    DumpSize{16, "Length Showing = 16\n", 1},
                    DumpSize{17, "Length Showing = 17\n", 2},
                    DumpSize{256, "Length Showing = 256\n", 16},
                    DumpSize{257,
                             "Actual Buffer Length 257\n"
                             "Length Showing = 256\n",
                             16},
                    DumpSize{300,
                             "Actual Buffer Length 300\n"
                             "Length Showing = 256\n",
                             16}));

// ---------------------------------------------------------------------------
// FileTrace and the debugger line
// ---------------------------------------------------------------------------

TEST(FileTrace, PrefixesModuleAndZeroFilledLine) {
  // The line number is filled with zeros to four digits but never cut: 347 gives 0347 and 12345
  // stays whole. FileTrace adds no line feed of its own, so the second entry, which has none, runs
  // straight into the third.
  CapturedStream out;
  svf::FileTrace(svf::kModHbaapi, 347, out.get(),
                 "SRBWithHeaderDeviceIoControl(): Input buffer to "
                 "DeviceIoControl\n");
  svf::FileTrace(svf::kModAttr, 5, out.get(), "count %d, name %s", 7, "x");
  svf::FileTrace(svf::kModPbmap, 12345, out.get(), "|\n");
  EXPECT_EQ(out.Text(),
            "hbaapi(0347): SRBWithHeaderDeviceIoControl(): Input buffer to "
            "DeviceIoControl\n"
            "attr(0005): count 7, name x"
            "pbmap(12345): |\n");
}

TEST(FileTrace, LongMessageIsWrittenWhole) {
  // A trace-file entry has no cut at this length, unlike the debugger line, which is limited by
  // its room.
  const std::string text(3000, 'q');
  CapturedStream out;
  svf::FileTrace(svf::kModScsi, 1, out.get(), "%s\n", text.c_str());
  EXPECT_EQ(out.Text(), "scsi(0001): " + text + "\n");
}

std::string DebugLine(std::size_t room, std::uint32_t thread,
                      const char* format, ...) {
  // The buffer starts full of a non-zero byte, so the terminator that strlen finds must have been
  // written by FormatDebugLine. The returned count must be the length without that terminator.
  std::vector<char> line(room, '\x7f');
  va_list args;
  va_start(args, format);
  const std::size_t n =
      svf::FormatDebugLine(line.data(), room, thread, format, args);
  va_end(args);
  EXPECT_EQ(n, std::strlen(line.data()));
  return std::string(line.data());
}

TEST(DebugTrace, LineEndsWithAnAddedLineFeed) {
  // The line feed is added even when the message already ends with one, hence the two at the end
  // here.
  EXPECT_EQ(
      DebugLine(svf::kDebugLineRoom, 1288, "HBAGetAdapterAttributes: ENTER \n"),
      "[SVFAPI2:](1288): HBAGetAdapterAttributes: ENTER \n\n");
  EXPECT_EQ(DebugLine(svf::kDebugLineRoom, 7, "%s %u", "open", 3u),
            "[SVFAPI2:](7): open 3\n");
}

TEST(DebugTrace, OverlongMessageIsCutAndStillEndsTheLine) {
  const std::string text(5000, 'z');
  const std::string line =
      DebugLine(svf::kDebugLineRoom, 42, "%s", text.c_str());
  const std::string prefix = "[SVFAPI2:](42): ";
  // The room includes the terminator, so the longest line is one shorter. Of that, the prefix
  // takes 16 characters and the line feed one, which leaves kDebugLineRoom - 18 for the message.
  ASSERT_EQ(line.size(), svf::kDebugLineRoom - 1);
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.substr(prefix.size(), line.size() - prefix.size() - 1),
            std::string(svf::kDebugLineRoom - 2 - prefix.size(), 'z'));
  // A room smaller than the prefix still gives a terminated line.
  EXPECT_EQ(DebugLine(6, 42, "%s", "abc"), "[SVF\n");
}

// ---------------------------------------------------------------------------
// The envelope dump
// ---------------------------------------------------------------------------

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  // Lowest byte first, whatever the host's own order: 0xF0001001 is stored as 01 10 00 F0. The
  // vector must already reach at + 4 bytes, as nothing here grows it.
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(DumpIoctlBuffer, HeaderLinesThenPayload) {
  // A DrvQuery/QueryAdapterNode request with 696 bytes of room, laid out by
  // hand, and four payload bytes to show.
  std::vector<std::uint8_t> b(116 + 696, 0);
  // The first header is 28 bytes, and its length field at offset 24 counts what follows it: 116 +
  // 696 - 28 = 784.
  Put32(b, 0, 28);
  // The dump prints these four bytes as one little-endian number, so "LVRS" appears as 0x5352564c.
  std::memcpy(&b[4], "LVRS", 4);
  Put32(b, 12, 30);
  Put32(b, 16, 0xF0001001u);
  Put32(b, 24, 784);
  // The second header starts right after the first, at 28, and runs to the payload at 116, which
  // makes it 88 bytes long.
  std::memcpy(&b[28], "LVRS", 4);
  b[36] = 1;
  b[38] = 5;
  b[40] = 0x08;  // SubCode 8
  b[42] = 3;     // Instance 3
  Put32(b, 56, 16);
  std::memcpy(&b[116], "ABCD", 4);

  CapturedStream out;
  svf::AdapterSlot slot;
  slot.TraceFile = out.get();
  // The length leaves out the first 28 bytes: 88 for the second header and 4 of payload. Only
  // those 4 reach the hex dump, although the buffer has room for 696.
  svf::DumpIoctlBuffer(slot, b.data(), 88 + 4);
  EXPECT_EQ(out.Text(),
            "SRB_IO_CONTROL 28, 0x5352564c, 30, Code 0xf0001001, Length 784\n"
            "EXT_IOCTL SubCode 0x00000008, Instance 3, ReqLen 16\n"
            "Length Showing = 4\n"
            "  0000 :  41 42 43 44" +
                Blanks(3 * 12) + "  :  ABCD" + Blanks(12) + "\n");
}

// ---------------------------------------------------------------------------
// Trace-file names
// ---------------------------------------------------------------------------

struct NameCase {
  const char* debugFile;
  const char* adapterName;
  const char* expected;  // null: no trace file
};

// The quotes keep an empty setting visible in a failure message.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << '"' << c.debugFile << "\" for \"" << c.adapterName << '"';
}

class TraceFileName : public testing::TestWithParam<NameCase> {};

TEST_P(TraceFileName, FollowsTheSetting) {
  const NameCase& c = GetParam();
  char name[svf::kTraceNameRoom];
  // Filled beforehand so that the empty string expected on failure has to be written by the
  // function, not just left over.
  std::memset(name, 'x', sizeof name);
  const bool formed = svf::FormTraceFileName(c.debugFile, c.adapterName, 2,
                                             1234, 5678, name, sizeof name);
  if (c.expected == nullptr) {
    EXPECT_FALSE(formed);
    EXPECT_STREQ(name, "");
  } else {
    EXPECT_TRUE(formed);
    EXPECT_STREQ(name, c.expected);
  }
}

// With a dot in the setting, the index, handle, process and thread go in before the first dot, and
// the rest follows unchanged: "a.b.c" keeps ".b.c" at the end. Without a dot only the index is
// appended. An empty setting, or an adapter name with no "-" to take the index from, gives no
// name.
INSTANTIATE_TEST_SUITE_P(
    Settings, TraceFileName,
    testing::Values(
        NameCase{"C:\\hba\\trace.log", "Sarvel-svfmpd-1",
                 "C:\\hba\\trace_Idx1_Hdl2_Pid1234Tid5678.log"},
        NameCase{"C:\\hba\\trace", "Sarvel-svfmpd-1", "C:\\hba\\trace1"},
        NameCase{"a.b.c", "Sarvel-svfmpd-1", "a_Idx1_Hdl2_Pid1234Tid5678.b.c"},
        NameCase{"/var/log/hba.", "Sarvel-svfmpd-12",
                 "/var/log/hba_Idx12_Hdl2_Pid1234Tid5678."},
        // Only the text after the last "-" counts.
        NameCase{"t", "Sarvel-svf-mpd-7", "t7"},
        NameCase{"t.x", "Sarvel-svf-mpd-7", "t_Idx7_Hdl2_Pid1234Tid5678.x"},
        NameCase{"", "Sarvel-svfmpd-1", nullptr},
        NameCase{"trace.log", "no dash here", nullptr}));

TEST(TraceFileName, NameThatDoesNotFitGivesNone) {
  char name[24];
  // The full name needs 42 bytes with its terminator. A name that does not fit is dropped whole,
  // never cut, since a cut name would point to a different file.
  EXPECT_FALSE(svf::FormTraceFileName("C:\\hba\\trace.log", "Sarvel-svfmpd-1",
                                      2, 1234, 5678, name, sizeof name));
  EXPECT_STREQ(name, "");
  char exact[14];  // "C:\hba\trace1" and its terminator
  EXPECT_TRUE(svf::FormTraceFileName("C:\\hba\\trace", "Sarvel-svfmpd-1", 2,
                                     1234, 5678, exact, sizeof exact));
  // One digit more in the index needs 15 bytes, one over the room.
  EXPECT_FALSE(svf::FormTraceFileName("C:\\hba\\trace", "Sarvel-svfmpd-12", 2,
                                      1234, 5678, exact, sizeof exact));
}

// ---------------------------------------------------------------------------
// OpenTraceFile
// ---------------------------------------------------------------------------

// Marks table entry h open with a device handle that is never used, and
// frees it again (closing any trace file left) when the test ends.
class OpenEntry {
 public:
  // The adapter table is shared by the whole program, so an entry left open would change what
  // later tests see. Declare this after the TempDir: it is then destroyed first, and the stream is
  // closed before the directory goes.
  explicit OpenEntry(HBA_HANDLE h) : h_(h) {
    svf::StoreDeviceHandle(svf::AdapterTable[h_], 0x1234);
  }
  ~OpenEntry() {
    svf::AdapterSlot& slot = svf::AdapterTable[h_];
    if (slot.TraceFile != nullptr) std::fclose(slot.TraceFile);
    slot.TraceFile = nullptr;
    svf::StoreDeviceHandle(slot, svf::plat::kInvalidHandle);
  }

 private:
  HBA_HANDLE h_;
};

TEST(OpenTraceFile, RefusesHandlesThatAreNotOpen) {
  TempDir dir;
  const std::string path = dir.File("never.log");
  // Entry 9 is a valid one that is simply not open here; the next test opens it. The others are
  // refused as numbers alone.
  for (HBA_HANDLE h : {0u, 64u, 65u, 1000u, 9u}) {
    EXPECT_EQ(svf::OpenTraceFile(h, path.c_str()),
              HBA_STATUS_ERROR_INVALID_HANDLE)
        << h;
  }
  // The handle is checked before the file is touched, so a refused call creates nothing.
  EXPECT_FALSE(svftest::fs::exists(path));
}

TEST(OpenTraceFile, AppendsAndClosesTheOldStreamFirst) {
  TempDir dir;
  const std::string first = dir.File("first.log");
  const std::string second = dir.File("second.log");
  // The text already there must survive, which shows that the file is opened for appending.
  WriteFile(first, "earlier\n");
  OpenEntry entry(9);
  svf::AdapterSlot& slot = svf::AdapterTable[9];

  ASSERT_EQ(svf::OpenTraceFile(9, first.c_str()), HBA_STATUS_OK);
  ASSERT_NE(slot.TraceFile, nullptr);
  svf::FileTrace(svf::kModHbaapi, 1, slot.TraceFile, "one\n");
  // Writes are buffered: only closing the first stream puts them in.
  ASSERT_EQ(svf::OpenTraceFile(9, second.c_str()), HBA_STATUS_OK);
  EXPECT_EQ(ReadFile(first), "earlier\nhbaapi(0001): one\n");

  svf::FileTrace(svf::kModHbaapi, 2, slot.TraceFile, "two\n");
  // A null path closes the current stream and opens no other, and that counts as success.
  ASSERT_EQ(svf::OpenTraceFile(9, nullptr), HBA_STATUS_OK);
  EXPECT_EQ(slot.TraceFile, nullptr);
  EXPECT_EQ(ReadFile(second), "hbaapi(0002): two\n");
}

TEST(OpenTraceFile, FileThatCannotBeOpenedLeavesNoTraceFile) {
  TempDir dir;
  const std::string usable = dir.File("usable.log");
  const std::string missing = dir.File("no-such-dir/trace.log");
  OpenEntry entry(10);
  svf::AdapterSlot& slot = svf::AdapterTable[10];
  ASSERT_EQ(svf::OpenTraceFile(10, usable.c_str()), HBA_STATUS_OK);
  // The old stream is given up even though the new file cannot be opened. The entry ends with a
  // null TraceFile, not with a pointer to a closed stream or with the earlier file still in use.
  const std::uint32_t status = svf::OpenTraceFile(10, missing.c_str());
  EXPECT_NE(status, HBA_STATUS_OK);
  EXPECT_EQ(slot.TraceFile, nullptr);
}

#ifndef _WIN32
// The name of a trace file comes from the adapter host's "DebugFile",
// which others than the account may have told the host: a link there, or
// another account's file, is not written, and a file the library makes is
// the account's alone, whatever the umask.
TEST(OpenTraceFile, NeverThroughALinkNorIntoAnotherAccountsFile) {
  TempDir dir;
  const std::string other = dir.File("other.txt");
  const std::string missing = dir.File("missing.txt");
  const std::string otherOwner = dir.File("others-trace.log");
  WriteFile(other, "not a trace\n");
  WriteFile(otherOwner, "another account's trace\n");
  svftest::fs::create_symlink(other, dir.File("link.log"));
  svftest::fs::create_symlink(missing, dir.File("dangling.log"));
  // Only root can give a file to another account, so that case is prepared and run only as root.
  const bool root = geteuid() == 0;
  if (root) {
    // Any id from 300000 to 399999 will do, as it only has to differ from root's 0.
    const uid_t uid = 300000 + static_cast<uid_t>(getpid() % 100000);
    ASSERT_EQ(chown(otherOwner.c_str(), uid, uid), 0);
    // Writable by everyone, so the permission bits give no ground for refusal and the owner must
    // be what decides.
    ASSERT_EQ(chmod(otherOwner.c_str(), 0666), 0);
  }
  OpenEntry entry(11);
  svf::AdapterSlot& slot = svf::AdapterTable[11];
  struct Case {
    const char* what;
    std::string path;
  };
  std::vector<Case> cases = {{"a link to another file", dir.File("link.log")},
                             {"a dangling link", dir.File("dangling.log")}};
  if (root) {
    cases.push_back({"another account's file", otherOwner});
  } else {
    // GTEST_SKIP would end the whole test, so the omission is only printed and the link cases
    // still run.
    std::cout << "[ SKIPPED ] another account's file: root only\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(svf::OpenTraceFile(11, c.path.c_str()),
              svf::plat::kErrAccessDenied);
    EXPECT_EQ(slot.TraceFile, nullptr);
  }
  EXPECT_EQ(ReadFile(other), "not a trace\n");
  // Opening through the dangling link for writing would have created its target.
  EXPECT_FALSE(svftest::fs::exists(missing));
  EXPECT_EQ(ReadFile(otherOwner), "another account's trace\n");

  // With no umask the file's mode is exactly what the library asks for. The umask belongs to the
  // whole process, so it is put back before the first ASSERT, which could leave the function
  // early.
  const mode_t previous = umask(0);
  const std::string made = dir.File("made.log");
  const std::uint32_t status = svf::OpenTraceFile(11, made.c_str());
  umask(previous);
  ASSERT_EQ(status, HBA_STATUS_OK);
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  // The mask drops the file-type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
#endif

}  // namespace
