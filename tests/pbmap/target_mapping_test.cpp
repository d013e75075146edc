// The FCP target mapping over the simulated host of
// sim/topologies/luns.json: every branch of the walk (LUN lists answered,
// refused and refused with CHECK CONDITION; disks, tapes, changers,
// processors and enclosures; qualifiers 0, 1 and 3; an INQUIRY that fails;
// units with and without OS devices; FC identifiers from port and loop
// identifiers), the room of the caller's record, both record versions with
// the LUID of each designator kind, the trace lines, and two walks on one
// handle at once. Expected entries are written out from the topology.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/core_fixture.h"
#include "support/env.h"
#include "svf/pbmap.h"

namespace {

using coretest::Host;
using coretest::OpenSlot;
using Bytes = std::vector<std::uint8_t>;

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new coretest::HostEnvironment("pbmap"));

constexpr unsigned char kFill = 0xEE;
constexpr std::uint32_t kPassThrough = 0xF0001009u;
constexpr std::uint32_t kQuery = 0xF0001001u;
constexpr std::size_t kEnvControlCode = 16, kEnvSubCode = 40;
constexpr std::size_t kRecordCdb = 116 + 18;

// One expected entry: the OS device name, the SCSI address, the FC
// identifier, the remote port's node and port WWN (their seventh byte: the
// topology's WWNs are 50:25:35:60:00:01:XX:00 and ...:XX:01) and the FCP
// LUN's byte 1 (the others are 0).
struct Unit {
  const char* name;
  std::uint32_t bus, target, osLun;
  std::uint32_t fcId;
  std::uint8_t wwnByte6;
  std::uint8_t lun;
};

// Adapter 0, in walk order. The array's LUN 4 (qualifier 1) has an OS
// device and takes an entry; LUN 6 answers 0x7F, LUN 7's INQUIRY fails and
// LUN 8 has qualifier 1 and no OS device: none of them is a unit. The old
// box's LUNs come from the INQUIRY probe after REPORT LUNS failed, the
// enclosure's from the probe after REPORT LUNS gave CHECK CONDITION; the
// empty port has none.
const Unit kAdapter0[] = {
    {"\\\\.\\PhysicalDrive1", 0, 0, 0, 0x010203, 0x10, 0},
    {"\\\\.\\PhysicalDrive2", 0, 0, 1, 0x010203, 0x10, 1},
    {"", 0, 0, 2, 0x010203, 0x10, 2},  // a disk the OS does not show
    {"", 0, 0, 3, 0x010203, 0x10, 3},  // processor
    {"\\\\.\\PhysicalDrive3", 0, 0, 4, 0x010203, 0x10, 4},
    {"\\\\.\\PhysicalDrive4", 0, 0, 5, 0x010203, 0x10, 5},
    {"\\\\.\\PhysicalDrive5", 0, 0, 9, 0x010203, 0x10, 9},
    {"\\\\.\\PhysicalDrive6", 0, 0, 10, 0x010203, 0x10, 10},
    {"\\\\.\\TAPE1", 0, 1, 0, 0x010400, 0x20, 0},
    {"\\\\.\\Changer0", 0, 1, 1, 0x010400, 0x20, 1},
    {"\\\\.\\PhysicalDrive7", 0, 2, 0, 0x010500, 0x30, 0},
    {"\\\\.\\PhysicalDrive8", 0, 2, 3, 0x010500, 0x30, 3},
    {"", 0, 3, 0, 0x010600, 0x40, 0},  // enclosure
    {"\\\\.\\PhysicalDrive9", 0, 3, 1, 0x010600, 0x40, 1},
};
constexpr std::uint32_t kAdapter0Units = 14;
static_assert(sizeof kAdapter0 / sizeof kAdapter0[0] == kAdapter0Units);

// Adapter 1, on a private loop: identifier 0 with loop identifiers 0 (AL_PA
// 0xEF) and 126 (AL_PA 0).
const Unit kAdapter1[] = {
    {"\\\\.\\PhysicalDrive10", 0, 0, 0, 0xEF, 0x60, 0},
    {"", 0, 1, 0, 0x00, 0x70, 0},
};

HBA_WWN RemoteWwn(std::uint8_t byte6, std::uint8_t last) {
  return HBA_WWN{{0x50, 0x25, 0x35, 0x60, 0x00, 0x01, byte6, last}};
}

bool SameWwn(const HBA_WWN& a, const HBA_WWN& b) {
  return std::memcmp(a.wwn, b.wwn, 8) == 0;
}

void ExpectUnit(const HBA_SCSIID& s, const HBA_FCPID& f, const Unit& u) {
  SCOPED_TRACE(std::string("unit ") + u.name + " lun " + std::to_string(u.lun));
  EXPECT_STREQ(s.OSDeviceName, u.name);
  EXPECT_EQ(s.ScsiBusNumber, u.bus);
  EXPECT_EQ(s.ScsiTargetNumber, u.target);
  EXPECT_EQ(s.ScsiOSLun, u.osLun);
  EXPECT_EQ(f.FcId, u.fcId);
  EXPECT_TRUE(SameWwn(f.NodeWWN, RemoteWwn(u.wwnByte6, 0x00)));
  EXPECT_TRUE(SameWwn(f.PortWWN, RemoteWwn(u.wwnByte6, 0x01)));
  std::uint8_t lun[8];
  std::memcpy(lun, &f.FcpLun, sizeof lun);
  const std::uint8_t expected[8] = {0, u.lun, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(lun, expected, 8), 0);
}

bool All(const void* p, std::size_t from, std::size_t to, std::uint8_t v) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != v) return false;
  }
  return true;
}

// A mapping record of either version with room for `room` entries (at
// least one, as the standard declares it), every byte kFill.
template <typename Record, typename Entry>
class MappingRecord {
 public:
  explicit MappingRecord(std::uint32_t room, std::uint32_t extra = 2)
      : bytes_(offsetof(Record, entry) +
                   sizeof(Entry) * (room + extra > 0 ? room + extra : 1),
               kFill) {
    get()->NumberOfEntries = room;
  }
  Record* get() { return reinterpret_cast<Record*>(bytes_.data()); }
  Entry& entry(std::size_t k) {
    return *reinterpret_cast<Entry*>(bytes_.data() + offsetof(Record, entry) +
                                     sizeof(Entry) * k);
  }
  bool Untouched(std::size_t k) {
    return All(&entry(k), 0, sizeof(Entry), kFill);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};
using Mapping1 = MappingRecord<HBA_FCPTARGETMAPPING, HBA_FCPSCSIENTRY>;
using Mapping2 = MappingRecord<HBA_FCPTARGETMAPPINGV2, HBA_FCPSCSIENTRYV2>;

class MappingTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { coretest::LoadTopologyFile("luns.json"); }
  void SetUp() override { Host().ClearFaults(); }
  void TearDown() override {
    Host().ClearFaults();
    slot_.reset();
  }

  void Open(std::uint32_t index, std::uint32_t driverVersion = 0) {
    slot_ = std::make_unique<OpenSlot>(index, driverVersion);
    ASSERT_TRUE(slot_->opened());
    Host().ClearEnvelopeLog();
  }
  HBA_HANDLE h() const { return slot_->handle(); }
  svf::AdapterSlot& slot() { return slot_->slot(); }

  // The lines of module pbmap that one call wrote to the trace file.
  template <typename Call>
  std::string PbmapTrace(Call call) {
    svftest::CapturedStream trace;
    slot().TraceFile = trace.get();
    call();
    slot().TraceFile = nullptr;
    std::string lines;
    const std::string text = trace.Text();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      if (text.compare(at, 6, "pbmap(") == 0)
        lines += text.substr(at, end - at);
      at = end;
    }
    return lines;
  }

  // The INQUIRY CDBs sent for the device identification page.
  static std::size_t IdentificationInquiries() {
    std::size_t n = 0;
    for (const svfsim::EnvelopeRecord& r : Host().EnvelopeLog()) {
      if (coretest::GetU32(r.in, kEnvControlCode) == kPassThrough &&
          r.in[kRecordCdb] == 0x12 && r.in[kRecordCdb + 1] == 0x01 &&
          r.in[kRecordCdb + 2] == 0x83) {
        ++n;
      }
    }
    return n;
  }

  std::unique_ptr<OpenSlot> slot_;
};

using Mapping = MappingTest;

TEST_F(Mapping, EveryUnitOfBothAdaptersInWalkOrder) {
  Open(0);
  Mapping1 record(20);
  ASSERT_EQ(HBAGetFcpTargetMapping(h(), record.get()), HBA_STATUS_OK);
  ASSERT_EQ(record.get()->NumberOfEntries, kAdapter0Units);
  for (std::uint32_t k = 0; k < kAdapter0Units; ++k) {
    ExpectUnit(record.entry(k).ScsiId, record.entry(k).FcpId, kAdapter0[k]);
    // A written entry has nothing left of what was there, padding included.
    const HBA_FCPSCSIENTRY& e = record.entry(k);
    const std::size_t nameEnd = std::strlen(e.ScsiId.OSDeviceName);
    EXPECT_TRUE(All(&e, nameEnd, sizeof e.ScsiId.OSDeviceName, 0));
    EXPECT_TRUE(
        All(&e.FcpId, sizeof e.FcpId.FcId, offsetof(HBA_FCPID, NodeWWN), 0));
  }
  for (std::uint32_t k = kAdapter0Units; k < 22; ++k) {
    EXPECT_TRUE(record.Untouched(k)) << k;
  }

  Open(1);
  Mapping1 loop(5);
  ASSERT_EQ(HBAGetFcpTargetMapping(h(), loop.get()), HBA_STATUS_OK);
  ASSERT_EQ(loop.get()->NumberOfEntries, 2u);
  for (std::uint32_t k = 0; k < 2; ++k) {
    ExpectUnit(loop.entry(k).ScsiId, loop.entry(k).FcpId, kAdapter1[k]);
  }
  EXPECT_TRUE(loop.Untouched(2));
}

TEST_F(Mapping, TheRoomDecidesWhatIsWrittenNotWhatIsCounted) {
  // The second adapter of the default topology has three units.
  coretest::LoadDefaultTopology();
  Open(1);
  struct Case {
    std::uint32_t room;
    HBA_STATUS status;
    std::uint32_t written;
  };
  for (const Case& c : {Case{0, HBA_STATUS_ERROR_MORE_DATA, 0},
                        Case{2, HBA_STATUS_ERROR_MORE_DATA, 2},
                        Case{3, HBA_STATUS_OK, 3}, Case{5, HBA_STATUS_OK, 3}}) {
    SCOPED_TRACE(c.room);
    Mapping1 record(c.room);
    EXPECT_EQ(HBAGetFcpTargetMapping(h(), record.get()), c.status);
    EXPECT_EQ(record.get()->NumberOfEntries, 3u);
    for (std::uint32_t k = 0; k < c.written; ++k) {
      EXPECT_FALSE(record.Untouched(k)) << k;
    }
    for (std::uint32_t k = c.written; k < c.room + 2; ++k) {
      EXPECT_TRUE(record.Untouched(k)) << k;
    }
    if (c.written == 3) {
      EXPECT_STREQ(record.entry(2).ScsiId.OSDeviceName,
                   "\\\\.\\PhysicalDrive9");
      EXPECT_EQ(record.entry(2).FcpId.FcId, 0xE4u);  // loop identifier 2
    }
  }
  coretest::LoadTopologyFile("luns.json");
}

TEST_F(Mapping, TraceLinesOfTheWalk) {
  Open(0);
  Mapping1 record(3);
  const std::string lines = PbmapTrace([&] {
    EXPECT_EQ(HBAGetFcpTargetMapping(h(), record.get()),
              HBA_STATUS_ERROR_MORE_DATA);
  });
  // Neither the enclosure nor the empty port gives a list to REPORT LUNS;
  // the empty port's probe writes nothing, so its list counts as empty.
  EXPECT_EQ(lines,
            "pbmap(0186): \tDLL Version 2.0.0.15\n"
            "pbmap(0190): -------In HBAGetFcpTargetMapping NumEntries given by "
            "user 3 IFlags 0001\n"
            "pbmap(0240): --------------In HBAGetFcpTargetMapping lunCount for "
            "disc index 0 is 11------------\n"
            "pbmap(0240): --------------In HBAGetFcpTargetMapping lunCount for "
            "disc index 1 is 2------------\n"
            "pbmap(0240): --------------In HBAGetFcpTargetMapping lunCount for "
            "disc index 2 is 2------------\n"
            "pbmap(0130): \t HBAScsiReportLUNsV2Internal returned with "
            "statusRet0\n"
            "pbmap(0240): --------------In HBAGetFcpTargetMapping lunCount for "
            "disc index 3 is 2------------\n"
            "pbmap(0130): \t HBAScsiReportLUNsV2Internal returned with "
            "statusRet0\n"
            "pbmap(0240): --------------In HBAGetFcpTargetMapping lunCount for "
            "disc index 4 is 0------------\n"
            "pbmap(0475): -------In HBAGetFcpTargetMapping NumEntries found by "
            "routine 14\n");
  EXPECT_EQ(record.get()->NumberOfEntries, kAdapter0Units);
  EXPECT_EQ(svf::LoadIFlags(slot()) & 1, 0);
}

TEST_F(Mapping, ChecksComeFirstAndAFailingTargetListChangesNothing) {
  Open(1);
  Mapping1 record(7);
  for (HBA_HANDLE bad : {0u, 65u, coretest::OtherHandle(h())}) {
    EXPECT_EQ(HBAGetFcpTargetMapping(bad, record.get()),
              HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(HBAGetFcpTargetMappingV2(
                  bad, HBA_WWN{},
                  reinterpret_cast<HBA_FCPTARGETMAPPINGV2*>(record.get())),
              HBA_STATUS_ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(HBAGetFcpTargetMapping(h(), nullptr), HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBAGetFcpTargetMappingV2(h(), HBA_WWN{}, nullptr),
            HBA_STATUS_ERROR_ARG);
  EXPECT_TRUE(Host().EnvelopeLog().empty());

  svfsim::Fault f = coretest::CommandFault(0xF0001007u, 106);
  f.adapter = 1;
  f.status = 23;  // busy
  Host().AddFault(f);
  EXPECT_EQ(HBAGetFcpTargetMapping(h(), record.get()), HBA_STATUS_ERROR_BUSY);
  EXPECT_EQ(record.get()->NumberOfEntries, 7u);
  EXPECT_TRUE(record.Untouched(0));
  EXPECT_EQ(svf::LoadIFlags(slot()), 0);

  Mapping2 record2(7);
  EXPECT_EQ(HBAGetFcpTargetMappingV2(h(), HBA_WWN{}, record2.get()),
            HBA_STATUS_ERROR_BUSY);
  EXPECT_EQ(record2.get()->NumberOfEntries, 7u);
  EXPECT_TRUE(record2.Untouched(0));
  EXPECT_EQ(svf::LoadIFlags(slot()), 0);
}

TEST_F(Mapping, ADriverWhoseDiscoveredPortsAreRefusedMapsNothing) {
  Open(1, 70502);  // below the discovered-port query's 7.05.03
  Mapping1 record(4);
  EXPECT_EQ(HBAGetFcpTargetMapping(h(), record.get()), HBA_STATUS_OK);
  EXPECT_EQ(record.get()->NumberOfEntries, 0u);
  EXPECT_TRUE(record.Untouched(0));
}

TEST_F(Mapping, ATargetListingMoreThan2048LunsGivesItsFirst2048) {
  // REPORT LUNS claims 3000 LUNs and lists three; the area holds 2048
  // entries, the ones past the three all zero (LUN 0).
  coretest::LoadTopology(coretest::OneAdapterTopology(
      coretest::AdapterJson({{"targets",
                              R"([{"nodeWwn": "50:25:35:60:00:01:10:00",
             "portWwn": "50:25:35:60:00:01:10:01", "portId": "0x010203",
             "reportLunsLength": 24000,
             "luns": [{"lun": 0, "type": "processor"},
                      {"lun": 1, "type": "processor"},
                      {"lun": 2, "type": "processor"}]}])"}})));
  Open(0);
  Mapping1 record(0);
  const std::string lines = PbmapTrace([&] {
    EXPECT_EQ(HBAGetFcpTargetMapping(h(), record.get()),
              HBA_STATUS_ERROR_MORE_DATA);
  });
  EXPECT_EQ(record.get()->NumberOfEntries, 2048u);
  EXPECT_NE(lines.find("lunCount for disc index 0 is 2048-"), std::string::npos)
      << lines;
  coretest::LoadTopologyFile("luns.json");
}

TEST_F(Mapping, APortThatChangedUnderTheWalkAddsNothing) {
  // The first discovered-port query waits; meanwhile the array leaves the
  // fabric, so every discovered-port index from 0 on names the port after
  // the one the walk's own target list has there.
  Open(0);
  svfsim::Fault f = coretest::CommandFault(kQuery, 3);
  f.delayMs = 1000;
  f.count = 1;
  Host().AddFault(f);
  Mapping1 record(8);
  HBA_STATUS status = HBA_STATUS_ERROR;
  std::thread walk([&] { status = HBAGetFcpTargetMapping(h(), record.get()); });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    for (const svfsim::EnvelopeRecord& r : Host().EnvelopeLog()) {
      seen = seen || (coretest::GetU32(r.in, kEnvControlCode) == kQuery &&
                      r.in[kEnvSubCode] == 3);
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(Host().SetTargetPresent(0, 0, false));
  walk.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(status, HBA_STATUS_OK);
  EXPECT_EQ(record.get()->NumberOfEntries, 0u);
  EXPECT_TRUE(record.Untouched(0));
  // No LUN list was asked of a port that did not match.
  for (const svfsim::EnvelopeRecord& r : Host().EnvelopeLog()) {
    EXPECT_NE(coretest::GetU32(r.in, kEnvControlCode), kPassThrough);
  }
  coretest::LoadTopologyFile("luns.json");
}

// ---------------------------------------------------------------------------
// The version 2 record
// ---------------------------------------------------------------------------

// The whole designation descriptor each unit of adapter 0 gets as its LUID:
// the simulated units' own NAA designator (made from the port WWN and the
// LUN), the EUI-64 of LUN 5 (its page also names the target port by NAA,
// which is not the unit's), the T10 vendor identifier of LUN 9, nothing for
// LUN 10 (its page names only the target port).
Bytes DefaultNaa(std::uint8_t lun) {
  return {0x01, 0x03, 0x00, 0x10, 0x60, 0x25, 0x35, 0x60, 0x35, 0x60,
          0x00, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, lun};
}
Bytes ExpectedLuid(std::uint32_t k) {
  const Unit& u = kAdapter0[k];
  if (u.wwnByte6 != 0x10) return {};  // checked for the array only
  switch (u.lun) {
    case 5:
      return {0x01, 0x02, 0x00, 0x08, 0x00, 0x25,
              0x35, 0x60, 0x00, 0x01, 0x10, 0x05};
    case 9:
      return {0x02, 0x01, 0x00, 0x0b, 'S', 'A', 'R', 'V',
              'E',  'L',  ' ',  ' ',  'L', 'U', '9'};
    case 10:
      return {};
    default:
      return DefaultNaa(u.lun);
  }
}

TEST_F(Mapping, Version2CopiesScsiIdFcpIdAndReadsEachLuid) {
  Open(0);
  struct Case {
    std::uint32_t room;
    HBA_STATUS status;
    std::uint32_t written;
  };
  for (const Case& c : {Case{5, HBA_STATUS_ERROR_MORE_DATA, 5},
                        Case{kAdapter0Units, HBA_STATUS_OK, kAdapter0Units},
                        Case{20, HBA_STATUS_OK, kAdapter0Units}}) {
    SCOPED_TRACE(c.room);
    Host().ClearEnvelopeLog();
    Mapping2 record(c.room);
    ASSERT_EQ(HBAGetFcpTargetMappingV2(h(), HBA_WWN{}, record.get()), c.status);
    EXPECT_EQ(record.get()->NumberOfEntries, kAdapter0Units);
    for (std::uint32_t k = 0; k < c.written; ++k) {
      const HBA_FCPSCSIENTRYV2& e = record.entry(k);
      ExpectUnit(e.ScsiId, e.FcpId, kAdapter0[k]);
      if (kAdapter0[k].wwnByte6 != 0x10) continue;
      const Bytes luid = ExpectedLuid(k);
      EXPECT_EQ(Bytes(e.LUID.buffer, e.LUID.buffer + luid.size()), luid) << k;
      EXPECT_TRUE(All(e.LUID.buffer, luid.size(), sizeof e.LUID.buffer, 0))
          << k;
    }
    for (std::uint32_t k = c.written; k < c.room + 2; ++k) {
      EXPECT_TRUE(record.Untouched(k)) << k;
    }
    // One INQUIRY for the identification page per written entry.
    EXPECT_EQ(IdentificationInquiries(), c.written);
  }
}

TEST_F(Mapping, Version2WithoutRoomWritesOnlyTheCount) {
  Open(1);
  Mapping2 record(0);
  EXPECT_EQ(HBAGetFcpTargetMappingV2(h(), HBA_WWN{}, record.get()),
            HBA_STATUS_ERROR_MORE_DATA);
  EXPECT_EQ(record.get()->NumberOfEntries, 2u);
  EXPECT_TRUE(record.Untouched(0));
  EXPECT_EQ(IdentificationInquiries(), 0u);

  // The loop's units: the LUID of the unit at loop identifier 0.
  Mapping2 two(2);
  ASSERT_EQ(HBAGetFcpTargetMappingV2(h(), HBA_WWN{}, two.get()), HBA_STATUS_OK);
  ExpectUnit(two.entry(1).ScsiId, two.entry(1).FcpId, kAdapter1[1]);
  const Bytes naa = {0x01, 0x03, 0x00, 0x10, 0x60, 0x25, 0x35, 0x60, 0x35, 0x60,
                     0x00, 0x01, 0x60, 0x01, 0,    0,    0,    0,    0,    0};
  EXPECT_EQ(Bytes(two.entry(0).LUID.buffer, two.entry(0).LUID.buffer + 20),
            naa);
}

// ---------------------------------------------------------------------------
// Two walks at once
// ---------------------------------------------------------------------------

TEST_F(Mapping, TwoWalksOnOneHandleAtOnce) {
  Open(1);
  constexpr int kRounds = 2;
  std::atomic<int> wrong{0};
  auto walker = [&](bool version2) {
    for (int i = 0; i < kRounds; ++i) {
      if (version2) {
        Mapping2 record(4);
        if (HBAGetFcpTargetMappingV2(h(), HBA_WWN{}, record.get()) !=
                HBA_STATUS_OK ||
            record.get()->NumberOfEntries != 2 ||
            std::strcmp(record.entry(0).ScsiId.OSDeviceName,
                        kAdapter1[0].name) != 0 ||
            record.entry(1).ScsiId.OSDeviceName[0] != '\0') {
          ++wrong;
        }
      } else {
        Mapping1 record(4);
        if (HBAGetFcpTargetMapping(h(), record.get()) != HBA_STATUS_OK ||
            record.get()->NumberOfEntries != 2 ||
            std::strcmp(record.entry(0).ScsiId.OSDeviceName,
                        kAdapter1[0].name) != 0 ||
            record.entry(1).FcpId.FcId != 0) {
          ++wrong;
        }
      }
    }
  };
  std::thread a(walker, false);
  std::thread b(walker, true);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(svf::LoadIFlags(slot()), 0);
}

}  // namespace
