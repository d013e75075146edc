// Opening and closing adapters: the open by name and its handle numbers,
// the entries it may take, the model and driver version read at open, the
// failures that leave the entry free, the close, the trace file, the open
// by WWN, and the open-device mutex left abandoned by a thread that ended
// holding it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/library.h"
#include "svf/adapter_table.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/platform.h"
#include "svf/process_state.h"

namespace {

using svf::AdapterTable;
using svftest::AdapterName;
using svftest::AdapterPort;
using svftest::Host;
using svftest::Open;
using svftest::TheLibrary;
using svftest::Topology;

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new svftest::Library);

// The words of column c of this process's slot, at the offsets of the
// shared layout (written out by hand: the layout is a cross-process
// format).
std::uint32_t* ColumnWord(std::uint32_t c, std::size_t base) {
  return reinterpret_cast<std::uint32_t*>(
      svf::AenMap + 34324 * std::size_t{svf::ProcessSlotIndex} + base + 4 * c);
}
std::uint32_t* ColumnSize(std::uint32_t c) { return ColumnWord(c, 33544); }
std::uint32_t* ColumnAdapter(std::uint32_t c) { return ColumnWord(c, 34064); }

class OpenTest : public testing::Test {
 protected:
  void SetUp() override { TheLibrary().UseTopology(svftest::TwoAdapters()); }
  void TearDown() override { svftest::Library::CloseEveryHandle(); }
};

TEST_F(OpenTest, ByNameTakesTheLowestFreeEntryForTheNumberAfterTheLastDash) {
  ASSERT_EQ(AdapterName(0), "Sarvel-svfmpd-1");
  ASSERT_EQ(AdapterName(1), "Sarvel-svfmpd-2");

  struct Case {
    const char* name;
    HBA_HANDLE handle;      // expected
    std::uint32_t adapter;  // its AdapterIndex
    const char* portDevice;
  };
  // Handles are handed out in order; failures take none.
  const Case cases[] = {
      {"Sarvel-svfmpd-1", 1, 0, "\\Device\\ScsiPort2"},
      {"Sarvel-svfmpd-1", 2, 0, "\\Device\\ScsiPort2"},
      {"Sarvel-svfmpd-2", 3, 1, "\\Device\\ScsiPort5"},
      {"Sarvel", 0, 0, nullptr},
      {"Sarvel-svfmpd-0", 0, 0, nullptr},
      {"Sarvel-svfmpd-3", 0, 0, nullptr},
      {"Sarvel-svfmpd-x", 0, 0, nullptr},
      {"Sarvel-svfmpd-", 0, 0, nullptr},
      {"Sarvel-svfmpd-1-", 0, 0, nullptr},
      {"", 0, 0, nullptr},
      // Only the number is read, with leading blanks and a sign.
      {"anything else-2", 4, 1, "\\Device\\ScsiPort5"},
      {"a-b-  +1", 5, 0, "\\Device\\ScsiPort2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const HBA_HANDLE h = Open(k.name);
    EXPECT_EQ(h, k.handle);
    if (h == 0 || k.handle == 0) continue;
    EXPECT_TRUE(svf::IsOpenHandle(h));
    EXPECT_EQ(AdapterTable[h].AdapterIndex, k.adapter);
    EXPECT_EQ(AdapterTable[h].HandleNumber, h);
    EXPECT_STREQ(AdapterTable[h].PortDeviceName, k.portDevice);
  }
  EXPECT_EQ(HBAOpenAdapter(nullptr), 0u);
}

TEST_F(OpenTest, SixtyThreeHandlesAreTheMostAndAClosedOneIsTakenAgain) {
  for (HBA_HANDLE want = 1; want <= 63; ++want) {
    ASSERT_EQ(Open("Sarvel-svfmpd-1"), want);
  }
  // The table has an entry 64, but it is never handed out.
  EXPECT_EQ(Open("Sarvel-svfmpd-1"), 0u);
  EXPECT_EQ(Open("Sarvel-svfmpd-2"), 0u);
  EXPECT_FALSE(svf::IsOpenHandle(64));

  HBACloseAdapter(17);
  EXPECT_FALSE(svf::IsOpenHandle(17));
  EXPECT_EQ(Open("Sarvel-svfmpd-2"), 17u);
  EXPECT_EQ(AdapterTable[17].AdapterIndex, 1u);
}

TEST_F(OpenTest, ClosingAHandleClearsItsOwnColumnWhileAnotherHandleStays) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 2u);
  // Every handle has a column of its own.
  EXPECT_EQ(*ColumnSize(1), 32u);
  EXPECT_EQ(*ColumnSize(2), 32u);

  HBACloseAdapter(1);
  EXPECT_EQ(*ColumnSize(1), 0u);
  EXPECT_EQ(*ColumnSize(2), 32u);
  // Entry 1 is free for any adapter again.
  EXPECT_EQ(Open("Sarvel-svfmpd-2"), 1u);
  EXPECT_EQ(AdapterTable[1].AdapterIndex, 1u);
}

TEST_F(OpenTest, FreeEntryWithARegisteredColumnIsTakenOnlyForItsAdapter) {
  // Column 1 still registered for adapter 0 (as a close that could not
  // clear it would leave it) while entry 1 is free.
  *ColumnSize(1) = 32;
  *ColumnAdapter(1) = 0;
  AdapterTable[1].AdapterIndex = 0;

  EXPECT_EQ(Open("Sarvel-svfmpd-2"), 2u);
  EXPECT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  EXPECT_EQ(AdapterTable[1].AdapterIndex, 0u);
  HBACloseAdapter(1);
  EXPECT_EQ(*ColumnSize(1), 0u);
}

TEST_F(OpenTest, ModelNameAndDriverVersionComeFromTheChipAndNodeRecords) {
  struct Case {
    const char* driverVersion;  // JSON text
    const char* chipDeviceId;
    std::uint32_t version;
    const char* model;
  };
  const Case cases[] = {
      {"7.05.03", "0x7539", 70503, "7539"},
      {"9.1", "0x1A2B", 90100, "110211"},
      {"", "0x0000", 0, "0000"},
      {"8.02.04 build 7", "0xFFFF", 80204, "15151515"},
      // Runs of separators count as one; a part without leading digits is
      // 0.
      {"  10..2\\t3\\n", "0x4120", 100203, "4120"},
      {"v8.1.2", "0x4120", 102, "4120"},
      // Only the first 32 characters are read.
      {"1.2                             3", "0x4120", 10200, "4120"},
      // Long runs of digits saturate, in a part and in the whole number,
      // instead of wrapping round to a small (or any other) version.
      {"4294967296.0.0", "0x4120", 0xFFFFFFFFu, "4120"},
      {"0.0.99999999999999999999", "0x4120", 0xFFFFFFFFu, "4120"},
      {"429497.0.0", "0x4120", 0xFFFFFFFFu, "4120"},
      {"0.42949673.0", "0x4120", 0xFFFFFFFFu, "4120"},
      {"429496.72.95", "0x4120", 4294967295u, "4120"},
  };
  std::vector<std::string> ports;
  int port = 0;
  for (const Case& k : cases) {
    char wwn[32];
    std::snprintf(wwn, sizeof wwn, "20:00:00:00:00:00:00:%02X", port);
    ports.push_back(
        AdapterPort(port, wwn, wwn,
                    std::string(", \"driverVersion\": \"") + k.driverVersion +
                        "\", \"chipDeviceId\": \"" + k.chipDeviceId + "\""));
    ++port;
  }
  TheLibrary().UseTopology(Topology(ports));
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.driverVersion);
    HBA_HANDLE h = 0;
    ASSERT_EQ(svf::OpenAdapterByIndex(i, &h), HBA_STATUS_OK);
    EXPECT_EQ(AdapterTable[h].DriverVersion, k.version);
    EXPECT_STREQ(AdapterTable[h].ModelName, k.model);
    HBACloseAdapter(h);
  }
}

TEST_F(OpenTest, FailedOpenLeavesTheEntryFreeAndItsMutexClosed) {
  struct Case {
    const char* what;
    std::uint32_t openError;
    std::uint16_t subCode;  // the DrvQuery that fails, or 0
    std::uint32_t status;   // of OpenAdapterByIndex
  };
  const Case cases[] = {
      {"port device cannot be opened", 5, 0, 5},
      {"port device missing", 2, 0, 2},
      {"node query fails", 0, svf::drv::QueryAdapterNode,
       HBA_STATUS_ERROR_NOT_SUPPORTED},
      {"chip query fails", 0, svf::drv::QueryChip,
       HBA_STATUS_ERROR_NOT_SUPPORTED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    svfsim::Fault f;
    f.adapter = 1;
    f.openError = k.openError;
    if (k.subCode != 0) {
      f.controlCode = svf::drv::DrvQuery;
      f.subCode = k.subCode;
      f.status = svf::drv::status::kError;
    }
    Host().AddFault(f);
    HBA_HANDLE h = 77;
    EXPECT_EQ(svf::OpenAdapterByIndex(1, &h), k.status);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(Open("Sarvel-svfmpd-2"), 0u);
    EXPECT_FALSE(svf::IsOpenHandle(1));
    EXPECT_EQ(svf::AenMutexTable[1], svf::plat::kInvalidHandle);
    Host().ClearFaults();
    // The entry was not kept.
    EXPECT_EQ(Open("Sarvel-svfmpd-2"), 1u);
    HBACloseAdapter(1);
  }
  HBA_HANDLE h = 77;
  EXPECT_EQ(svf::OpenAdapterByIndex(2, &h), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  EXPECT_EQ(h, 0u);
}

TEST_F(OpenTest, CloseGivesEverythingBackAndIgnoresHandlesThatAreNotOpen) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  ASSERT_EQ(Open("Sarvel-svfmpd-2"), 2u);
  EXPECT_NE(svf::AenMutexTable[2], svf::plat::kInvalidHandle);

  for (HBA_HANDLE h : {0u, 65u, 0xFFFFFFFFu, 3u, 64u}) HBACloseAdapter(h);
  EXPECT_TRUE(svf::IsOpenHandle(1));
  EXPECT_TRUE(svf::IsOpenHandle(2));

  HBACloseAdapter(2);
  EXPECT_FALSE(svf::IsOpenHandle(2));
  EXPECT_EQ(svf::AenMutexTable[2], svf::plat::kInvalidHandle);
  EXPECT_EQ(AdapterTable[2].TraceFile, nullptr);
  HBACloseAdapter(2);  // a second time: nothing
  EXPECT_TRUE(svf::IsOpenHandle(1));
}

TEST_F(OpenTest, OpenByNameGivesTheHandleItsTraceFileAndCloseClosesIt) {
  const std::filesystem::path dir = TheLibrary().dir() / "traces";
  std::filesystem::create_directories(dir);
  const std::string setting = (dir / "trace.log").string();
  TheLibrary().UseTopology(Topology(
      {AdapterPort(2, "20:00:00:00:00:00:00:01", "21:00:00:00:00:00:00:01"),
       AdapterPort(5, "20:00:00:00:00:00:00:02", "21:00:00:00:00:00:00:02")},
      setting));

  const HBA_HANDLE h = Open("Sarvel-svfmpd-2");
  ASSERT_EQ(h, 1u);
  EXPECT_NE(AdapterTable[h].TraceFile, nullptr);
  const std::string expected =
      "trace_Idx2_Hdl1_Pid" + std::to_string(svf::plat::CurrentProcessId()) +
      "Tid" + std::to_string(svf::plat::CurrentThreadId()) + ".log";
  EXPECT_TRUE(std::filesystem::exists(dir / expected)) << expected;

  // The probes of the open by WWN get no trace file: only the handle it
  // returns does.
  HBA_HANDLE byWwn = 0;
  HBA_WWN wwn = {{0x21, 0, 0, 0, 0, 0, 0, 0x02}};
  ASSERT_EQ(HBAOpenAdapterByWWN(&byWwn, wwn), HBA_STATUS_OK);
  EXPECT_EQ(byWwn, 2u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files.size(), 2u);

  HBACloseAdapter(h);
  HBACloseAdapter(byWwn);
  EXPECT_EQ(AdapterTable[h].TraceFile, nullptr);
  EXPECT_EQ(AdapterTable[byWwn].TraceFile, nullptr);
}

// Adapters 0-3: adapter 1's port WWN is adapter 0's node WWN; adapters 2
// and 3 share a node WWN.
std::string WwnTopology() {
  return Topology({
      AdapterPort(0, "10:00:00:00:00:00:00:01", "11:00:00:00:00:00:00:01"),
      AdapterPort(1, "10:00:00:00:00:00:00:02", "10:00:00:00:00:00:00:01"),
      AdapterPort(2, "10:00:00:00:00:00:00:03", "11:00:00:00:00:00:00:03"),
      AdapterPort(3, "10:00:00:00:00:00:00:03", "11:00:00:00:00:00:00:04"),
  });
}

HBA_WWN Wwn(std::uint8_t first, std::uint8_t last) {
  return HBA_WWN{{first, 0, 0, 0, 0, 0, 0, last}};
}

TEST_F(OpenTest, ByWwnPrefersAPortMatchAndRefusesAnAmbiguousNodeMatch) {
  TheLibrary().UseTopology(WwnTopology());
  struct Case {
    const char* what;
    HBA_WWN wwn;
    HBA_STATUS status;
    int adapter;  // of the handle, or -1 for handle 0
  };
  const Case cases[] = {
      {"port of adapter 1 over node of adapter 0", Wwn(0x10, 0x01),
       HBA_STATUS_OK, 1},
      {"node of adapter 1", Wwn(0x10, 0x02), HBA_STATUS_OK, 1},
      {"port of adapter 2", Wwn(0x11, 0x03), HBA_STATUS_OK, 2},
      {"port of adapter 3", Wwn(0x11, 0x04), HBA_STATUS_OK, 3},
      {"node of adapters 2 and 3", Wwn(0x10, 0x03),
       HBA_STATUS_ERROR_AMBIGUOUS_WWN, -1},
      {"nothing", Wwn(0x99, 0x01), HBA_STATUS_ERROR_ILLEGAL_WWN, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    HBA_HANDLE h = 77;
    EXPECT_EQ(HBAOpenAdapterByWWN(&h, k.wwn), k.status);
    if (k.adapter < 0) {
      EXPECT_EQ(h, 0u);
    } else {
      // The probes gave their entries back, so the handle is always 1.
      ASSERT_EQ(h, 1u);
      EXPECT_EQ(AdapterTable[h].AdapterIndex,
                static_cast<std::uint32_t>(k.adapter));
      HBACloseAdapter(h);
    }
    for (HBA_HANDLE v = 1; v <= 64; ++v) EXPECT_FALSE(svf::IsOpenHandle(v));
  }
  EXPECT_EQ(HBAOpenAdapterByWWN(nullptr, Wwn(0x10, 0x02)),
            HBA_STATUS_ERROR_ARG);
}

TEST_F(OpenTest, ByWwnWhoseChosenAdapterThenFailsToOpenIsAnError) {
  // A driver name so long that the adapter's name is cut before its
  // number: the adapter can be probed by index but not opened by name.
  const std::string driver = "svf" + std::string(247, 'x');
  TheLibrary().UseTopology(Topology({AdapterPort(
      4, "10:00:00:00:00:00:00:05", "11:00:00:00:00:00:00:05", "", driver)}));
  const std::string name = AdapterName(0);
  ASSERT_EQ(name.size(), 255u);
  ASSERT_EQ(Open(name), 0u);

  HBA_HANDLE h = 77;
  EXPECT_EQ(HBAOpenAdapterByWWN(&h, Wwn(0x11, 0x05)), HBA_STATUS_ERROR);
  EXPECT_EQ(h, 0u);
  for (HBA_HANDLE v = 1; v <= 64; ++v) EXPECT_FALSE(svf::IsOpenHandle(v));
}

TEST_F(OpenTest, OpenDeviceMutexAbandonedByAThreadIsTakenAndReleased) {
  // A thread takes the mutex and ends without releasing it.
  svf::plat::Handle held = svf::plat::kInvalidHandle;
  ASSERT_EQ(svf::plat::MutexCreate(svf::kOpenDeviceMutexName, &held),
            svf::plat::kErrSuccess);
  std::thread holder([held] {
    EXPECT_EQ(svf::plat::MutexWait(held, 0), svf::plat::WaitResult::kAcquired);
  });
  holder.join();

  EXPECT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  // Nobody holds it afterwards: another thread takes it at once.
  std::thread probe([] {
    svf::plat::Handle m = svf::plat::kInvalidHandle;
    ASSERT_EQ(svf::plat::MutexCreate(svf::kOpenDeviceMutexName, &m),
              svf::plat::kErrSuccess);
    EXPECT_EQ(svf::plat::MutexWait(m, 0), svf::plat::WaitResult::kAcquired);
    EXPECT_TRUE(svf::plat::MutexRelease(m));
    svf::plat::MutexClose(m);
  });
  probe.join();
  svf::plat::MutexClose(held);
  EXPECT_EQ(Open("Sarvel-svfmpd-1"), 2u);
}

}  // namespace
