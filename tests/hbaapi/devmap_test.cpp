// The OS device-name search over the simulated host's disks, tapes and
// changers: what matches, every trace line of MapDevice, addresses that a
// narrowing compare would confuse, and two threads searching at once.
#include "svf/devmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/core_fixture.h"
#include "support/env.h"

namespace {

using coretest::Host;
using coretest::OpenSlot;
using svf::OsDeviceKind;

// Registered while the program's statics are built, because googletest must have a global
// environment before RUN_ALL_TESTS starts. Googletest owns the object from then on, so nothing
// here deletes it.
const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new coretest::HostEnvironment("devmap"));

// The search gets the port as a device name and takes the number from its digits, here 3, the port
// of the wanted addresses in the topology.
constexpr const char* kPort3 = "\\Device\\ScsiPort3";

// Disks 0-5 and 7, tapes 0-2 and changers 1-3 (changer 0 and disk 6 are
// missing); one of each kind refuses the address request, and disk 3, at
// the address the disk search wants, cannot be opened. The wanted addresses
// are on SCSI port 3.
const char* const kTopology = R"({
  "ports": [{"number": 3, "driver": "svfmpd", "interrupt": 9, "adapter": {
    "nodeWwn": "20:00:02:53:56:41:00:01", "portWwn": "21:00:02:53:56:41:00:01"}}],
  "osDevices": [
    {"kind": "disk", "number": 0, "port": 3, "path": 0, "target": 0, "lun": 0},
    {"kind": "disk", "number": 1, "port": 3, "path": 0, "target": 2, "lun": 0},
    {"kind": "disk", "number": 2, "refusesAddress": true},
    {"kind": "disk", "number": 3, "port": 3, "path": 0, "target": 2, "lun": 1,
     "openError": 5},
    {"kind": "disk", "number": 4, "port": 4, "path": 0, "target": 2, "lun": 1},
    {"kind": "disk", "number": 5, "port": 3, "path": 0, "target": 2, "lun": 1},
    {"kind": "disk", "number": 7, "port": 0, "path": 0, "target": 0, "lun": 0},
    {"kind": "tape", "number": 0, "port": 3, "path": 0, "target": 3, "lun": 0},
    {"kind": "tape", "number": 1, "refusesAddress": true},
    {"kind": "tape", "number": 2, "port": 3, "path": 1, "target": 3, "lun": 1},
    {"kind": "changer", "number": 1, "refusesAddress": true},
    {"kind": "changer", "number": 2, "port": 3, "path": 0, "target": 4, "lun": 1},
    {"kind": "changer", "number": 3, "port": 3, "path": 0, "target": 4, "lun": 0}
  ]})";

// All tests search the same simulated devices, and each opens a slot of its own. That slot's
// handle decides where MapDevice writes its trace; FindOsDeviceName takes no handle.
class DeviceNames : public testing::Test {
 protected:
  // Loaded once for the whole suite: the tests only search the devices, so they can share one
  // topology. The expected names and line counts below follow from it, so a device added or moved
  // there changes them.
  static void SetUpTestSuite() { coretest::LoadTopology(kTopology); }

  // A fatal failure here makes googletest skip the test body, so no test uses a slot that did not
  // open.
  void SetUp() override {
    slot_ = std::make_unique<OpenSlot>(0);
    ASSERT_TRUE(slot_->opened());
  }

  // The results of one search, copied out of the local buffer and stream so that they outlive
  // both.
  struct Traced {
    std::string name;
    bool found = false;
    std::string trace;
  };

  // MapDevice with a trace file on the handle.
  Traced Map(OsDeviceKind kind, std::uint16_t bus, std::uint16_t target,
             std::uint16_t lun, const char* port = kPort3) {
    svftest::CapturedStream trace;
    // The slot holds a bare pointer to a stream that is local to this call. It is therefore set
    // back to null before returning; a later search on the same handle would otherwise write to a
    // closed stream.
    slot_->slot().TraceFile = trace.get();
    char out[svf::kOsDeviceNameRoom];
    // The buffer starts without a terminator, so an empty name in the result shows that a search
    // without a match writes the empty string itself and does not leave the buffer as it was.
    std::memset(out, 'x', sizeof out);
    Traced t;
    t.found = svf::MapDevice(kind, port, bus, target, lun, slot_->handle(), out,
                             sizeof out);
    slot_->slot().TraceFile = nullptr;
    t.name = out;
    t.trace = trace.Text();
    return t;
  }

  // The search that takes neither a kind nor a handle. The result is read from the buffer alone,
  // with the same fill as in Map, so "" means that nothing matched.
  static std::string Find(std::uint16_t bus, std::uint16_t target,
                          std::uint16_t lun, const char* port = kPort3) {
    char out[svf::kOsDeviceNameRoom];
    std::memset(out, 'x', sizeof out);
    svf::FindOsDeviceName(port, bus, target, lun, out, sizeof out);
    return out;
  }

  // A pointer, so that the slot can be opened in SetUp, where a failure can be asserted, and
  // closed with the fixture after each test.
  std::unique_ptr<OpenSlot> slot_;
};

// The newline that ends the last line yields no extra empty entry, so the size of the result is
// the number of trace lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The wanted address is port 3, path 0, target 2, lun 1. Disk 0 differs in target and lun, disk 1
// in lun alone and disk 4 in port alone, and each leaves an Input and an Output line. Disk 2
// refuses the request and is logged with a zero address. Disk 3 has the right address but fails to
// open with error 5, so the search goes on. Disk 5 matches and ends it: disks 6 and 7 leave no
// line.
TEST_F(DeviceNames, DiskSearchWritesEveryLineUntilTheMatch) {
  const Traced t = Map(OsDeviceKind::kDisk, 0, 2, 1);
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.name, "\\\\.\\PhysicalDrive5");
  EXPECT_EQ(
      t.trace,
      "hbaapi(1678): MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Input "
      "(HbaDevPortNum 3 PathID 0 TargetID 2 Lun 1 driveName "
      "\\\\.\\PhysicalDrive0)\n"
      "hbaapi(1686): MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Output "
      "(sScsiAddress.PortNumber 3 sScsiAddress.PathId 0 sScsiAddress.TargetId "
      "0 Lun 0 PhysicalDriveName \\\\.\\PhysicalDrive0)\n"
      "hbaapi(1678): MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Input "
      "(HbaDevPortNum 3 PathID 0 TargetID 2 Lun 1 driveName "
      "\\\\.\\PhysicalDrive1)\n"
      "hbaapi(1686): MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Output "
      "(sScsiAddress.PortNumber 3 sScsiAddress.PathId 0 sScsiAddress.TargetId "
      "2 Lun 0 PhysicalDriveName \\\\.\\PhysicalDrive1)\n"
      "hbaapi(1697): MapDevice: IOCTL_SCSI_GET_ADDRESS Failed "
      "(sScsiAddress.PortNumber 0 sScsiAddress.PathId 0 sScsiAddress.TargetId "
      "0 Lun 0 PhysicalDriveName \\\\.\\PhysicalDrive2)\n"
      "hbaapi(1646): MapDevice: Open Handle to Device Failed(Path 0 Tgt 2 Lun "
      "1 driveName \\\\.\\PhysicalDrive3  lastError 5 )\n"
      "hbaapi(1678): MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Input "
      "(HbaDevPortNum 3 PathID 0 TargetID 2 Lun 1 driveName "
      "\\\\.\\PhysicalDrive4)\n"
      "hbaapi(1686): MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Output "
      "(sScsiAddress.PortNumber 4 sScsiAddress.PathId 0 sScsiAddress.TargetId "
      "2 Lun 1 PhysicalDriveName \\\\.\\PhysicalDrive4)\n"
      "hbaapi(1666): MapDevice: IOCTL_SCSI_GET_ADDRESS matched the Input "
      "(HbaDevPortNum 3 sScsiAddress.PathId 0 sScsiAddress.TargetId 2 Lun 1 "
      "driveName \\\\.\\PhysicalDrive5)\n");
}

// No disk has target 9 and lun 9, so the search runs to its end. Opening fails for disk 3, disk 6
// and the 24 numbers from 8 to 31, which makes 26 lines; a number from 32 up must add none.
TEST_F(DeviceNames, SearchWithoutMatchTracesOpenFailuresBelow32Only) {
  const Traced t = Map(OsDeviceKind::kDisk, 0, 9, 9);
  EXPECT_FALSE(t.found);
  EXPECT_EQ(t.name, "");
  std::vector<std::string> opens;
  for (const std::string& line : Lines(t.trace)) {
    if (line.find("Open Handle") != std::string::npos) opens.push_back(line);
  }
  // Disk 3 (access denied), disk 6 and disks 8 to 31 (not found).
  ASSERT_EQ(opens.size(), 26u);
  // Entry 0 is disk 3 with error 5, so entry 1 is disk 6, the first number with no device behind
  // it, with error 2.
  EXPECT_EQ(opens[1],
            "hbaapi(1646): MapDevice: Open Handle to Device Failed(Path 0 Tgt "
            "9 Lun 9 driveName \\\\.\\PhysicalDrive6  lastError 2 )");
  EXPECT_NE(opens.back().find("PhysicalDrive31  lastError 2 )"),
            std::string::npos);
  // Beside the 26 failed opens, disks 0, 1, 4, 5 and 7 answer with another address and leave two
  // lines each, and disk 2 refuses the request and leaves one: 37 in all.
  EXPECT_EQ(Lines(t.trace).size(), 26u + 2 * 5 + 1);
}

// Tape 0 shares port and target with the wanted address but not path and lun. Its Input line
// carries the wanted values (path 1, lun 1) even though the labels read sScsiAddress, and its
// Output line carries the device's own (path 0, lun 0).
TEST_F(DeviceNames, TapeSearchLines) {
  const Traced t = Map(OsDeviceKind::kTape, 1, 3, 1);
  EXPECT_EQ(t.name, "\\\\.\\TAPE2");
  EXPECT_EQ(
      t.trace,
      "hbaapi(1805): MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Input "
      "(HbaDevPortNum 3 sScsiAddress.PathId 1 sScsiAddress.TargetId 3 Lun 1 "
      "tapeName \\\\.\\TAPE0)\n"
      "hbaapi(1813): MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Output "
      "(sScsiAddress.PortNumber 3 sScsiAddress.PathId 0 sScsiAddress.TargetId "
      "3 Lun 0 tapeName \\\\.\\TAPE0)\n"
      "hbaapi(1824): MapDevice: IOCTL_SCSI_GET_ADDRESS Failed "
      "(sScsiAddress.PortNumber 0 sScsiAddress.PathId 0 sScsiAddress.TargetId "
      "0 sScsiAddress.Lun 0 tapeName \\\\.\\TAPE1)\n"
      "hbaapi(1793): MapDevice: IOCTL_SCSI_GET_ADDRESS matched the Input "
      "(HbaDevPortNum 3 sScsiAddress.PathId 1 sScsiAddress.TargetId 3 Lun 1 "
      "tapeName \\\\.\\TAPE2)\n");
}

// Changer 0 does not exist, so the trace starts with a failed open. Changer 2 differs from the
// wanted address in lun alone, which must be enough to pass it over for changer 3.
TEST_F(DeviceNames, ChangerSearchLines) {
  const Traced t = Map(OsDeviceKind::kChanger, 0, 4, 0);
  EXPECT_EQ(t.name, "\\\\.\\Changer3");
  EXPECT_EQ(
      t.trace,
      "hbaapi(1898): MapDevice: Open Handle to Device Failed(Path 0 Tgt 4 Lun "
      "0 changerName \\\\.\\Changer0  lastError 2 )\n"
      "hbaapi(1952): MapDevice: IOCTL_SCSI_GET_ADDRESS Failed "
      "(sScsiAddress.PortNumber 0 sScsiAddress.PathId 0 sScsiAddress.TargetId "
      "0 sScsiAddress.Lun 0 changerName \\\\.\\Changer1)\n"
      "hbaapi(1933): MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Input "
      "(HbaDevPortNum 3 sScsiAddress.PathId 0 sScsiAddress.TargetId 4 Lun 0 "
      "changerName \\\\.\\Changer2)\n"
      "hbaapi(1941): MapDevice: IOCTL_SCSI_GET_ADDRESS did not match Output "
      "(sScsiAddress.PortNumber 3 sScsiAddress.PathId 0 sScsiAddress.TargetId "
      "4 Lun 1 changerName \\\\.\\Changer2)\n"
      "hbaapi(1921): MapDevice: IOCTL_SCSI_GET_ADDRESS matched the Input "
      "(HbaDevPortNum 3 sScsiAddress.PathId 0 sScsiAddress.TargetId 4 Lun 0 "
      "changerName \\\\.\\Changer3)\n");
}

TEST_F(DeviceNames, WithoutTraceFileNothingIsWrittenAndTheNameIsCut) {
  char out[8];
  std::memset(out, 'x', sizeof out);
  EXPECT_TRUE(svf::MapDevice(OsDeviceKind::kDisk, kPort3, 0, 2, 1,
                             slot_->handle(), out, sizeof out));
  // Seven characters and the terminator fill the eight bytes. The search still reports a match, so
  // a true result does not mean that the name is complete.
  EXPECT_STREQ(out, "\\\\.\\Phy");
  // Handles without an entry only lose the trace.
  char name[svf::kOsDeviceNameRoom];
  for (HBA_HANDLE h : {0u, 64u, 65u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(svf::MapDevice(OsDeviceKind::kDisk, kPort3, 0, 2, 1, h, name,
                               sizeof name));
    EXPECT_STREQ(name, "\\\\.\\PhysicalDrive5");
  }
}

TEST_F(DeviceNames, AddressAbove255NeverMatches) {
  // Each would match disk 5 (0, 2, 1) if cut to one byte.
  struct Case {
    std::uint16_t bus, target, lun;
  };
  // Cut to one byte, 256 and 0xFF00 become 0, 258 becomes 2 and 257 becomes 1. The compare must
  // therefore be made at the full 16 bits.
  for (Case c : {Case{256, 2, 1}, Case{0, 258, 1}, Case{0, 2, 257},
                 Case{0xFF00, 2, 1}}) {
    const Traced t = Map(OsDeviceKind::kDisk, c.bus, c.target, c.lun);
    EXPECT_FALSE(t.found);
    EXPECT_EQ(t.name, "") << c.bus << " " << c.target << " " << c.lun;
  }
  // Nor does a port number beyond one byte (259 is 3 in a byte).
  EXPECT_EQ(Find(0, 2, 1, "\\Device\\ScsiPort259"), "");
}

// The disk at this address is found past disk 3, which has the same address but cannot be opened.
// The changer at 0, 4, 0 is the one that MapDevice finds when asked for changers.
TEST_F(DeviceNames, FindSearchesDisksThenTapesButNoChangers) {
  EXPECT_EQ(Find(0, 2, 1), "\\\\.\\PhysicalDrive5");
  EXPECT_EQ(Find(0, 3, 0), "\\\\.\\TAPE0");
  EXPECT_EQ(Find(0, 4, 0), "");  // only a changer there
  EXPECT_EQ(Find(7, 7, 7), "");
}

TEST_F(DeviceNames, PortNumberIsTheFirstNumberOfThePortDeviceName) {
  EXPECT_EQ(svf::ScsiPortNumberOf("\\Device\\ScsiPort3"), 3);
  EXPECT_EQ(svf::ScsiPortNumberOf("\\Device\\ScsiPort12"), 12);
  // Reading stops at the first character after the digits, so the later 9 plays no part.
  EXPECT_EQ(svf::ScsiPortNumberOf("ScsiPort7x9"), 7);
  // A number too long for the result type must not wrap round into 0 to 255, where it could equal
  // a real port.
  EXPECT_GT(svf::ScsiPortNumberOf("\\Device\\ScsiPort99999999999999"), 255);
  EXPECT_EQ(svf::ScsiPortNumberOf("\\Device\\ScsiPort"), svf::kNoScsiPort);
  EXPECT_EQ(svf::ScsiPortNumberOf(""), svf::kNoScsiPort);
  // Disk 7 is on port 0: a name without a digit must not stand for port 0.
  EXPECT_EQ(Find(0, 0, 0, "\\Device\\ScsiPort0"), "\\\\.\\PhysicalDrive7");
  // The same address as in the line above it, with only the digit gone, so the empty result can
  // come from nothing but the missing port number.
  EXPECT_EQ(Find(0, 0, 0, "\\Device\\ScsiPort"), "");
  const Traced t = Map(OsDeviceKind::kDisk, 0, 0, 0, "\\Device\\ScsiPort");
  EXPECT_FALSE(t.found);
  EXPECT_EQ(t.name, "");
}

// The threads share one handle and the simulated host, while each has its own output buffer. A
// name kept in storage common to all searches would show up here as another thread's result.
TEST_F(DeviceNames, ThreadsSearchingAtOnceGetTheirOwnNames) {
  struct Search {
    OsDeviceKind kind;
    std::uint16_t bus, target, lun;
    const char* expected;
  };
  const Search searches[] = {
      {OsDeviceKind::kDisk, 0, 2, 1, "\\\\.\\PhysicalDrive5"},
      {OsDeviceKind::kDisk, 0, 2, 0, "\\\\.\\PhysicalDrive1"},
      {OsDeviceKind::kTape, 1, 3, 1, "\\\\.\\TAPE2"},
      {OsDeviceKind::kChanger, 0, 4, 0, "\\\\.\\Changer3"},
  };
  constexpr int kRounds = 25;
  // One counter for each thread, so no two threads write the same element and no lock is needed.
  std::vector<int> wrong(std::size(searches), 0);
  const HBA_HANDLE handle = slot_->handle();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(searches); ++i) {
    // The index is captured by value because the loop changes it while the threads run. The two
    // vectors and arrays captured by reference outlive the threads, which are joined below.
    threads.emplace_back([&searches, &wrong, handle, i] {
      const Search& s = searches[i];
      char out[svf::kOsDeviceNameRoom];
      for (int r = 0; r < kRounds; ++r) {
        svf::MapDevice(s.kind, kPort3, s.bus, s.target, s.lun, handle, out,
                       sizeof out);
        if (std::strcmp(out, s.expected) != 0) ++wrong[i];
        // FindOsDeviceName must give the same name for the disk addresses. It cannot be asked of
        // every kind, since it finds no changers.
        if (s.kind == OsDeviceKind::kDisk) {
          svf::FindOsDeviceName(kPort3, s.bus, s.target, s.lun, out,
                                sizeof out);
          if (std::strcmp(out, s.expected) != 0) ++wrong[i];
        }
      }
    });
  }
  // The counters are read only after every thread has been joined, so the reads cannot race with
  // the increments.
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(searches); ++i) {
    EXPECT_EQ(wrong[i], 0) << searches[i].expected;
  }
}

}  // namespace
