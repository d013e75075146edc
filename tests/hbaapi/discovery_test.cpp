// Adapter discovery and the registry readers over a simulated host whose
// SCSI port keys hold the cases: driver names that do and do not qualify,
// missing and zero interrupts, values of the wrong type, overlong values,
// and a port beyond 63.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/env.h"
#include "svf/adapter_table.h"
#include "svf/entry_points.h"
#include "svf/platform.h"
#include "svfsim/host.h"
#include "svfsim/server.h"

namespace {

const std::string kDriver255 = "svf" + std::string(252, 'b');
const std::string kDriver300 = "svf" + std::string(297, 'a');
const std::string kText255(255, 't');
const std::string kText256(256, 'u');

std::string Topology() {
  return R"({"ports": [
    {"number": 0, "driver": "SVFMPD", "interrupt": 3},
    {"number": 1, "driver": "sv", "interrupt": 3},
    {"number": 2, "driver": "svfmpd"},
    {"number": 3, "driver": "svfmpd", "interrupt": 0},
    {"number": 4, "driver": "otherfc", "interrupt": 5},
    {"number": 5, "driver": "svfx", "interrupt": 9},
    {"number": 6, "driver": ")" +
         kDriver300 + R"(", "interrupt": 1},
    {"number": 7, "driver": ")" +
         kDriver255 + R"(", "interrupt": 1},
    {"number": 10, "values": [
      {"name": "Text255", "type": "REG_SZ", "value": ")" +
         kText255 + R"("},
      {"name": "Text256", "type": "REG_SZ", "value": ")" +
         kText256 + R"("},
      {"name": "Binary", "type": "REG_BINARY", "hex": "41424344"},
      {"name": "Number", "type": "REG_DWORD", "value": 1234},
      {"name": "Short", "type": "REG_DWORD", "hex": "0102"},
      {"name": "Long", "type": "REG_DWORD", "hex": "0102030405"},
      {"name": "DwordText", "type": "REG_SZ", "value": "abc"},
      {"name": "MultiText", "type": "REG_MULTI_SZ", "value": "abc"}
    ]},
    {"number": 11, "interrupt": 5, "values": [
      {"name": "Driver", "type": "REG_DWORD", "hex": "73766600"}]},
    {"number": 12, "driver": "svfmpd", "values": [
      {"name": "Interrupt", "type": "REG_SZ", "value": "1"}]},
    {"number": 63, "driver": "svfmpd", "interrupt": 1},
    {"number": 64, "driver": "svfmpd", "interrupt": 1}
  ]})";
}

// One simulated host for the whole program: the library keeps one
// connection per process.
class SimulatedHost : public testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    auto host = svfsim::Host::FromJson(Topology(), &error);
    ASSERT_NE(host, nullptr) << error;
    host_ = std::make_unique<svfsim::InProcessHost>(std::move(host),
                                                    "frame-discovery");
    ASSERT_TRUE(host_->ok()) << host_->error();
  }
  void TearDown() override { host_.reset(); }

 private:
  std::unique_ptr<svfsim::InProcessHost> host_;
};

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new SimulatedHost);

TEST(Discovery, CountsQualifyingPortsOnly) {
  // Ports 0 (SVFMPD), 5 (svfx), 7 (255 characters) and 63. Not 11, whose
  // "Driver" is a number whose bytes spell "svf", nor 12, whose "Interrupt"
  // is the text "1".
  EXPECT_EQ(HBAGetNumberOfAdapters(), 4u);
  struct Port {
    std::uint32_t number;
    bool adapter;
  };
  for (Port p : {Port{0, true}, Port{1, false}, Port{2, false}, Port{3, false},
                 Port{4, false}, Port{5, true}, Port{6, false}, Port{7, true},
                 Port{8, false}, Port{11, false}, Port{12, false},
                 Port{63, true}, Port{64, false}}) {
    char driver[256] = "untouched";
    EXPECT_EQ(svf::IsAdapterPort(p.number, driver, sizeof driver), p.adapter)
        << "port " << p.number;
  }
}

TEST(Discovery, AdaptersAreNumberedInPortOrder) {
  EXPECT_EQ(svf::FindAdapterPort(0), 0);
  EXPECT_EQ(svf::FindAdapterPort(1), 5);
  EXPECT_EQ(svf::FindAdapterPort(2), 7);
  EXPECT_EQ(svf::FindAdapterPort(3), 63);
  EXPECT_EQ(svf::FindAdapterPort(4), -1);
}

TEST(Discovery, NamesCarryTheDriverTextAndTheIndexPlusOne) {
  char name[256];
  ASSERT_EQ(HBAGetAdapterName(0, name), HBA_STATUS_OK);
  EXPECT_STREQ(name, "Sarvel-SVFMPD-1");  // case kept
  ASSERT_EQ(HBAGetAdapterName(1, name), HBA_STATUS_OK);
  EXPECT_STREQ(name, "Sarvel-svfx-2");
  ASSERT_EQ(HBAGetAdapterName(3, name), HBA_STATUS_OK);
  EXPECT_STREQ(name, "Sarvel-svfmpd-4");
}

TEST(Discovery, NameThatWouldNotFitIsCutWithItsTerminator) {
  char name[300];
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(HBAGetAdapterName(2, name), HBA_STATUS_OK);
  EXPECT_EQ(std::string(name), "Sarvel-" + kDriver255.substr(0, 248));
  EXPECT_EQ(name[255], '\0');
  EXPECT_EQ(name[256], 'x');
}

TEST(Discovery, IndexWithoutAnAdapterAndMissingBuffer) {
  char name[256];
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(HBAGetAdapterName(4, name), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(HBAGetAdapterName(1000, name), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  EXPECT_EQ(HBAGetAdapterName(0, nullptr), HBA_STATUS_ERROR_ARG);
}

TEST(HandleTest, RangeAndEntryBothCount) {
  for (HBA_HANDLE h : {1u, 63u, 64u}) EXPECT_FALSE(svf::IsOpenHandle(h)) << h;
  // Every entry marked open (entry 0 included): values 0 and above 64 are
  // still refused without looking at the table.
  for (svf::AdapterSlot& slot : svf::AdapterTable) {
    svf::StoreDeviceHandle(slot, 0x1234);
  }
  for (HBA_HANDLE h : {1u, 63u, 64u}) EXPECT_TRUE(svf::IsOpenHandle(h)) << h;
  for (HBA_HANDLE h : {0u, 65u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(svf::IsOpenHandle(h)) << h;
  }
  for (svf::AdapterSlot& slot : svf::AdapterTable) {
    svf::StoreDeviceHandle(slot, svf::plat::kInvalidHandle);
  }
}

// ---------------------------------------------------------------------------
// The registry readers
// ---------------------------------------------------------------------------

constexpr const char* kKey = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 10";

std::string ReadText(const char* key, const char* value,
                     std::size_t room = 256) {
  char out[512];
  std::memset(out, 'x', sizeof out);
  svf::ReadRegistryString(svf::plat::kHkeyLocalMachine, key, value, "dflt", out,
                          room);
  EXPECT_EQ(out[room], 'x') << "written past the room";
  return out;
}

TEST(Discovery, NumberedNamesAreThePrefixAndTheDecimalNumber) {
  char key[svf::kScsiPortKeyRoom];
  svf::FormScsiPortKey(0, key, sizeof key);
  EXPECT_STREQ(key, "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 0");
  svf::FormScsiPortKey(63, key, sizeof key);
  EXPECT_STREQ(key, "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 63");
  char name[12];
  EXPECT_EQ(
      svf::FormNumberedName("\\\\.\\TAPE", 4294967295u, name, sizeof name),
      11u);
  EXPECT_STREQ(name, "\\\\.\\TAPE429");  // cut, and terminated
  EXPECT_EQ(svf::FormNumberedName("", 1023, name, sizeof name), 4u);
  EXPECT_STREQ(name, "1023");
  EXPECT_EQ(svf::FormNumberedName("x", 5, name, 1), 0u);
  EXPECT_STREQ(name, "");
}

TEST(RegistryReaders, TextsUpTo255CharactersOfTextValuesOnly) {
  EXPECT_EQ(ReadText(kKey, "Text255"), kText255);
  EXPECT_EQ(ReadText(kKey, "DwordText"), "abc");
  // Other types read as missing, whatever their bytes.
  EXPECT_EQ(ReadText(kKey, "Binary"), "dflt");
  EXPECT_EQ(ReadText(kKey, "Number"), "dflt");
  EXPECT_EQ(ReadText(kKey, "MultiText"), "dflt");
}

TEST(RegistryReaders, DefaultTextWhenMissingOrTooLong) {
  EXPECT_EQ(ReadText(kKey, "Text256"), "dflt");
  EXPECT_EQ(ReadText(kKey, "NoSuchValue"), "dflt");
  EXPECT_EQ(ReadText("HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 9", "Driver"),
            "dflt");
}

TEST(RegistryReaders, TextIsCutToTheCallersRoom) {
  EXPECT_EQ(ReadText(kKey, "Text255", 10), std::string(9, 't'));
}

TEST(RegistryReaders, Dwords) {
  auto dword = [](const char* value) {
    return svf::ReadRegistryDword(svf::plat::kHkeyLocalMachine, kKey, value,
                                  77);
  };
  EXPECT_EQ(dword("Number"), 1234u);
  EXPECT_EQ(dword("Short"), 0x0201u);  // zero-extended
  EXPECT_EQ(dword("Long"), 77u);       // does not fit 4 bytes
  EXPECT_EQ(dword("NoSuchValue"), 77u);
  // Other types read as missing, whatever their bytes.
  EXPECT_EQ(dword("Binary"), 77u);
  EXPECT_EQ(dword("DwordText"), 77u);
}

}  // namespace
