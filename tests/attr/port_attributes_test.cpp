// The adapter's own port, discovered ports by index and by port WWN, and
// the loop identifier table, over the simulated host.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "support/env.h"
#include "svf/attr.h"
#include "svf/driver_records.h"

namespace {

using coretest::AdapterJson;
using coretest::BytesAre;
using coretest::Fields;
using coretest::Host;
using coretest::LoadTopology;
using coretest::OneAdapterTopology;
using coretest::OpenSlot;
using coretest::Quoted;

// Runs the port queries against a simulated host and compares every answer with the topology the
// test loaded. A test first calls Load or LoadDefault, which replace the host's topology and open
// one slot; only then may it use h() or slot(). Output records start out filled with 0xEE, so an
// untouched record, a cleared one and a written one can be told apart. Faults armed on the shared
// host make chosen driver requests fail, and its envelope log shows which requests were sent. The
// last tests go below the API, to the target list reader and to the loop identifier conversion.
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(
    new coretest::HostEnvironment("attr-port"));

// Not zero, so a record the call left alone differs from one it cleared.
constexpr unsigned char kFill = 0xEE;

// Filling with memset instead of by field reaches padding bytes too, which the whole-record
// comparisons with memcmp and BytesAre rely on.
HBA_PORTATTRIBUTES Filled() {
  HBA_PORTATTRIBUTES a;
  std::memset(&a, kFill, sizeof a);
  return a;
}

// Takes at most eight bytes, as the index is not checked. A shorter list leaves zeros behind it:
// Wwn({1, 2, 3}) is 01 02 03 00 00 00 00 00.
HBA_WWN Wwn(std::initializer_list<HBA_UINT8> bytes) {
  HBA_WWN w{};
  std::size_t i = 0;
  for (HBA_UINT8 b : bytes) w.wwn[i++] = b;
  return w;
}

bool SameWwn(const HBA_WWN& a, const HBA_WWN& b) {
  return std::memcmp(a.wwn, b.wwn, 8) == 0;
}

bool AllZero(const HBA_FC4TYPES& t) {
  for (HBA_UINT8 b : t.bits) {
    if (b != 0) return false;
  }
  return true;
}

// Owns at most one open adapter at a time. The simulated host outlives each test, so armed faults
// are cleared on both sides of it: a test that stops early at a fatal assertion cannot pass its
// fault on to the next one.
class PortTest : public testing::Test {
 protected:
  void SetUp() override { Host().ClearFaults(); }
  void TearDown() override { Host().ClearFaults(); }

  // Loads a one-adapter host (SCSI port 2) and opens its adapter; a
  // driverVersion other than 0 replaces the driver's for the gates.
  void Load(const Fields& adapter, std::uint32_t driverVersion = 0) {
    // The old slot has to go before the topology it was opened on is replaced. The assignment
    // below would not do that by itself: it builds the new slot first and destroys the old one
    // last.
    slot_.reset();
    LoadTopology(OneAdapterTopology(AdapterJson(adapter)));
    slot_ = std::make_unique<OpenSlot>(0, driverVersion);
    ASSERT_TRUE(slot_->opened());
    // Emptied after the open, so that request counts and log positions in a test start with the
    // test's own first call.
    Host().ClearEnvelopeLog();
  }
  // The default host: adapter 0 is SCSI port 2, adapter 1 SCSI port 5.
  void LoadDefault(std::uint32_t index = 0) {
    slot_.reset();
    coretest::LoadDefaultTopology();
    slot_ = std::make_unique<OpenSlot>(index);
    ASSERT_TRUE(slot_->opened());
    Host().ClearEnvelopeLog();
  }
  svf::AdapterSlot& slot() { return slot_->slot(); }
  HBA_HANDLE h() const { return slot_->handle(); }

  // Null until Load or LoadDefault has run; slot() and h() dereference it without a check.
  std::unique_ptr<OpenSlot> slot_;
};

// ---------------------------------------------------------------------------
// The own port
// ---------------------------------------------------------------------------

using OwnPort = PortTest;

// Compares every field of the answer, then asks again with an absurd port index and expects the
// same bytes. Both records were filled alike beforehand, so the final memcmp holds for padding as
// well.
TEST_F(OwnPort, DefaultAdapterReportsItsPortRecord) {
  LoadDefault();
  HBA_PORTATTRIBUTES a = Filled();
  ASSERT_EQ(HBAGetAdapterPortAttributes(h(), 0, &a), HBA_STATUS_OK);
  EXPECT_TRUE(
      SameWwn(a.NodeWWN, Wwn({0x20, 0, 0x02, 0x53, 0x56, 0x41, 0x20, 0x01})));
  EXPECT_TRUE(
      SameWwn(a.PortWWN, Wwn({0x21, 0, 0x02, 0x53, 0x56, 0x41, 0x20, 0x01})));
  EXPECT_EQ(a.PortFcId, 0x010200u);
  EXPECT_EQ(a.PortType, HBA_PORTTYPE_NPORT);
  EXPECT_EQ(a.PortState, HBA_PORTSTATE_ONLINE);
  EXPECT_EQ(a.PortSupportedClassofService, 8u);
  EXPECT_EQ(a.PortSupportedSpeed, 11u);  // code 4: 1, 2 and 4 Gbit/s
  EXPECT_EQ(a.PortSpeed, HBA_PORTSPEED_4GBIT);
  EXPECT_EQ(a.PortMaxFrameSize, 2048u);
  EXPECT_EQ(a.NumberofDiscoveredPorts, 4u);
  // The text is ten characters long, so the check of the tail below, which starts at offset 10,
  // begins with its terminator.
  EXPECT_STREQ(a.OSDeviceName, "\\\\.\\Scsi2:");
  EXPECT_STREQ(a.PortSymbolicName, "");
  EXPECT_TRUE(SameWwn(a.FabricName, HBA_WWN{}));
  // FC-4 bit 0 (FCP): byte 1 of the set is 0x01, nothing else.
  HBA_FC4TYPES fcp{};
  fcp.bits[1] = 0x01;
  EXPECT_EQ(std::memcmp(&a.PortSupportedFc4Types, &fcp, sizeof fcp), 0);
  EXPECT_EQ(std::memcmp(&a.PortActiveFc4Types, &fcp, sizeof fcp), 0);
  // The whole record was cleared first: the texts' tails are zero.
  EXPECT_TRUE(BytesAre(a, offsetof(HBA_PORTATTRIBUTES, OSDeviceName) + 10,
                       offsetof(HBA_PORTATTRIBUTES, PortSupportedSpeed), 0));
  // The port index is not examined.
  HBA_PORTATTRIBUTES b = Filled();
  ASSERT_EQ(HBAGetAdapterPortAttributes(h(), 0xFFFFFFFFu, &b), HBA_STATUS_OK);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

// Codes 1 and 4 depend on the port identifier: with nothing above its low 16 bits the port is
// point-to-point, otherwise it is an N_Port. The pair 0x00FFFF and 0x010000 sits on either side of
// that boundary. Codes 2 and 3 come with identifiers from the opposite side, a fabric address for
// the private loop and a bare loop address for the public one, to show that the identifier plays
// no part there.
TEST_F(OwnPort, TypeFollowsTheCodeAndTheFabricBoundary) {
  struct Case {
    const char* code;
    const char* portId;
    HBA_PORTTYPE type;
  };
  const Case cases[] = {
      {"1", "0x0000EF", HBA_PORTTYPE_PTP},
      {"1", "0x010200", HBA_PORTTYPE_NPORT},
      {"4", "0x00FFFF", HBA_PORTTYPE_PTP},
      {"4", "0x010000", HBA_PORTTYPE_NPORT},
      {"2", "0x010200", HBA_PORTTYPE_LPORT},
      {"3", "0x0000EF", HBA_PORTTYPE_NLPORT},
      {"0", "0x010200", HBA_PORTTYPE_UNKNOWN},
      {"5", "0x010200", HBA_PORTTYPE_UNKNOWN},
      {"258", "0x010200", HBA_PORTTYPE_UNKNOWN},  // u16 code, not one byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("code ") + c.code + " id " + c.portId);
    // Code and identifier are both part of the topology, so each case needs a freshly loaded host
    // and a new slot.
    Load({{"portType", c.code}, {"portId", Quoted(c.portId)}});
    HBA_PORTATTRIBUTES a = Filled();
    ASSERT_EQ(HBAGetAdapterPortAttributes(h(), 0, &a), HBA_STATUS_OK);
    EXPECT_EQ(a.PortType, c.type);
    EXPECT_EQ(a.PortFcId, std::stoul(c.portId, nullptr, 16));
  }
}

// The state is changed on the running host, so one Load serves all cases and every query has to
// ask for the state anew. Code 0x102 has the low byte of the link-down code 2; a reader that kept
// one byte would report HBA_PORTSTATE_LINKDOWN instead of unknown.
TEST_F(OwnPort, StateFollowsTheCode) {
  Load({});
  struct Case {
    std::uint32_t code;
    HBA_PORTSTATE state;
  };
  for (Case c :
       {Case{0, HBA_PORTSTATE_ONLINE}, Case{1, HBA_PORTSTATE_OFFLINE},
        Case{2, HBA_PORTSTATE_LINKDOWN}, Case{3, HBA_PORTSTATE_UNKNOWN},
        Case{0x102, HBA_PORTSTATE_UNKNOWN}}) {
    ASSERT_TRUE(Host().SetPortState(0, c.code));
    HBA_PORTATTRIBUTES a = Filled();
    ASSERT_EQ(HBAGetAdapterPortAttributes(h(), 0, &a), HBA_STATUS_OK);
    EXPECT_EQ(a.PortState, c.state) << "code " << c.code;
  }
}

// Version 80101 is the last one below the gate: both speeds read as 0xFFFFFFFF and both FC-4 sets
// stay empty, although the topology supplies codes for them. From 80102 on the same codes are
// translated.
TEST_F(OwnPort, SpeedsAndFc4TypesOnlyFromDriver80102On) {
  struct Case {
    std::uint32_t driver;
    const char* supportedCode;
    const char* currentCode;
    const char* fc4;  // both bytes
    HBA_PORTSPEED supported;
    HBA_PORTSPEED current;
    HBA_UINT8 byte0, byte1;
  };
  // Supported code 4 becomes 11 (1 + 2 + 8) and code 2 becomes 3 (1 + 2), while codes 1 and 8 have
  // no translation and give 0xFFFFFFFF. In the fc4 column, bit 0 sets 0x01 in byte 1 and bit 1
  // sets 0x02 in byte 0, so "3" sets both. The value 252 has just these two bits clear and must
  // yield an empty set, which shows that the higher bits are ignored.
  const Case cases[] = {
      {80101, "4", "4", "3", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0},
      {80102, "4", "4", "3", 11, HBA_PORTSPEED_4GBIT, 0x02, 0x01},
      {80102, "2", "1", "2", 3, HBA_PORTSPEED_1GBIT, 0x02, 0},
      {80102, "2", "2", "1", 3, HBA_PORTSPEED_2GBIT, 0, 0x01},
      {80102, "1", "8", "0", 0xFFFFFFFFu, HBA_PORTSPEED_UNKNOWN, 0, 0},
      {80102, "8", "0", "252", 0xFFFFFFFFu, HBA_PORTSPEED_UNKNOWN, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.driver) + " codes " + c.supportedCode + "/" +
                 c.currentCode + " fc4 " + c.fc4);
    Load({{"supportedSpeed", c.supportedCode},
          {"currentSpeed", c.currentCode},
          {"fc4Supported", c.fc4},
          {"fc4Active", c.fc4}},
         c.driver);
    HBA_PORTATTRIBUTES a = Filled();
    ASSERT_EQ(HBAGetAdapterPortAttributes(h(), 0, &a), HBA_STATUS_OK);
    EXPECT_EQ(a.PortSupportedSpeed, c.supported);
    EXPECT_EQ(a.PortSpeed, c.current);
    // The supported and the active set were loaded with the same code, so one expected value
    // serves both. Comparing the whole set also catches bits placed in any other byte.
    for (const HBA_FC4TYPES* t :
         {&a.PortSupportedFc4Types, &a.PortActiveFc4Types}) {
      HBA_FC4TYPES expected{};
      expected.bits[0] = c.byte0;
      expected.bits[1] = c.byte1;
      EXPECT_EQ(std::memcmp(t, &expected, sizeof expected), 0);
    }
  }
}

// The name is overwritten in the open slot, after the adapter was opened as SCSI port 2, so the
// query must read it at call time. With port 12 the result also proves that the number is taken
// whole and not as a single digit.
TEST_F(OwnPort, OsDeviceNameComesFromThePortDeviceName) {
  Load({});
  std::snprintf(slot().PortDeviceName, sizeof slot().PortDeviceName,
                "\\Device\\ScsiPort12");
  HBA_PORTATTRIBUTES a = Filled();
  ASSERT_EQ(HBAGetAdapterPortAttributes(h(), 0, &a), HBA_STATUS_OK);
  EXPECT_STREQ(a.OSDeviceName, "\\\\.\\Scsi12:");
}

// The own port needs two driver queries, and each pass fails one of them. Whatever the driver's
// status was, the caller gets the general error and a record of zeros. The discovered port queries
// differ on both points: they hand the status on and leave the record alone.
TEST_F(OwnPort, FailedRequestsGiveErrorAndAZeroedRecord) {
  for (std::uint16_t sub :
       {svf::drv::QueryAdapterNode, svf::drv::QueryAdapterPort}) {
    SCOPED_TRACE(sub);
    Load({});
    svfsim::Fault f = coretest::CommandFault(svf::drv::DrvQuery, sub);
    f.status = svf::drv::status::kBusy;  // would be HBA_STATUS_ERROR_BUSY
    Host().AddFault(f);
    HBA_PORTATTRIBUTES a = Filled();
    EXPECT_EQ(HBAGetAdapterPortAttributes(h(), 0, &a), HBA_STATUS_ERROR);
    EXPECT_TRUE(BytesAre(a, 0, sizeof a, 0));
    // Leaves the next pass with nothing but its own request failing.
    Host().ClearFaults();
  }
}

// ---------------------------------------------------------------------------
// Handle, gate and argument checks of all three queries
// ---------------------------------------------------------------------------

using PortChecks = PortTest;

// The port WWN of the target at index 0 in the default topology; it is of no use after a Load with
// other targets.
const HBA_WWN kFirstTargetPort =
    Wwn({0x50, 0x25, 0x35, 0x60, 0, 0, 0x10, 0x01});

// The order of the checks shows in calls that are wrong in two ways at once. A bad handle with a
// null record reports the handle, and a driver that is too old with a null record reports the
// version. The null record is named only when everything before it passed.
TEST_F(PortChecks, HandleFirstThenGateThenArgument) {
  LoadDefault();
  HBA_PORTATTRIBUTES a = Filled();
  for (HBA_HANDLE bad : {0u, 65u, 0xFFFFFFFFu, coretest::OtherHandle(h())}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(HBAGetAdapterPortAttributes(bad, 0, nullptr),
              HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(HBAGetDiscoveredPortAttributes(bad, 0, 0, nullptr),
              HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(HBAGetPortAttributesByWWN(bad, kFirstTargetPort, nullptr),
              HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(HBAGetAdapterPortAttributes(bad, 0, &a),
              HBA_STATUS_ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(HBAGetAdapterPortAttributes(h(), 0, nullptr), HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBAGetDiscoveredPortAttributes(h(), 0, 0, nullptr),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBAGetPortAttributesByWWN(h(), kFirstTargetPort, nullptr),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(coretest::RequestCount(), 0u);

  // One below 70503, the first version let through. Writing it into the open slot is enough,
  // because the gate looks at the slot on every call.
  slot().DriverVersion = 70502;
  EXPECT_EQ(HBAGetAdapterPortAttributes(h(), 0, nullptr),
            HBA_STATUS_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(HBAGetAdapterPortAttributes(h(), 0, &a),
            HBA_STATUS_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(HBAGetDiscoveredPortAttributes(h(), 0, 0, &a),
            HBA_STATUS_ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));
  // Counted before the WWN queries that follow, since those have to read the target list from the
  // driver before they can refuse.
  EXPECT_EQ(coretest::RequestCount(), 0u);
  // By WWN the gate is met only once an entry matched.
  EXPECT_EQ(HBAGetPortAttributesByWWN(h(), Wwn({1, 2, 3}), &a),
            HBA_STATUS_ERROR_ILLEGAL_WWN);
  EXPECT_EQ(HBAGetPortAttributesByWWN(h(), kFirstTargetPort, &a),
            HBA_STATUS_ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));

  slot().DriverVersion = 70503;
  EXPECT_EQ(HBAGetAdapterPortAttributes(h(), 0, &a), HBA_STATUS_OK);
  EXPECT_EQ(HBAGetDiscoveredPortAttributes(h(), 0, 0, &a), HBA_STATUS_OK);
}

// ---------------------------------------------------------------------------
// Discovered ports by index
// ---------------------------------------------------------------------------

using DiscoveredPort = PortTest;

// For a discovered port the query gives the two WWNs, the identifier and, for disks and tapes, a
// device name. Type and state read as unknown and the other fields as zero; as the record came in
// filled with 0xEE, those zeros show that a successful query clears it first.
TEST_F(DiscoveredPort, DefaultTargetsWithTheirOsDeviceNames) {
  LoadDefault();
  struct Case {
    HBA_UINT32 index;
    HBA_UINT8 wwnByte6;  // ..:10:.. for the first target, 20, 30, 40
    HBA_UINT32 fcId;
    const char* osName;
  };
  for (Case c : {Case{0, 0x10, 0x010400, "\\\\.\\PhysicalDrive1"},
                 Case{1, 0x20, 0x010500, "\\\\.\\PhysicalDrive5"},
                 Case{2, 0x30, 0x010600, "\\\\.\\TAPE0"},
                 Case{3, 0x40, 0x010700, ""}}) {  // a changer is not searched
    SCOPED_TRACE(c.index);
    HBA_PORTATTRIBUTES a = Filled();
    ASSERT_EQ(HBAGetDiscoveredPortAttributes(h(), 0, c.index, &a),
              HBA_STATUS_OK);
    EXPECT_TRUE(
        SameWwn(a.NodeWWN, Wwn({0x50, 0x25, 0x35, 0x60, 0, 0, c.wwnByte6, 0})));
    EXPECT_TRUE(
        SameWwn(a.PortWWN, Wwn({0x50, 0x25, 0x35, 0x60, 0, 0, c.wwnByte6, 1})));
    EXPECT_EQ(a.PortFcId, c.fcId);
    EXPECT_EQ(a.PortType, HBA_PORTTYPE_UNKNOWN);
    EXPECT_EQ(a.PortState, HBA_PORTSTATE_UNKNOWN);
    EXPECT_STREQ(a.OSDeviceName, c.osName);
    EXPECT_EQ(a.PortSupportedClassofService, 0u);
    EXPECT_EQ(a.PortSupportedSpeed, 0u);
    EXPECT_EQ(a.PortSpeed, 0u);
    EXPECT_EQ(a.PortMaxFrameSize, 0u);
    EXPECT_EQ(a.NumberofDiscoveredPorts, 0u);
    EXPECT_TRUE(SameWwn(a.FabricName, HBA_WWN{}));
    EXPECT_TRUE(AllZero(a.PortSupportedFc4Types));
    EXPECT_TRUE(AllZero(a.PortActiveFc4Types));
    EXPECT_STREQ(a.PortSymbolicName, "");
  }
}

TEST_F(DiscoveredPort, LoopPortOfTheSecondAdapter) {
  // SCSI port 5: targets on a private loop, identifiers 0, loop ids 1, 2.
  LoadDefault(1);
  HBA_PORTATTRIBUTES a = Filled();
  ASSERT_EQ(HBAGetDiscoveredPortAttributes(h(), 0, 0, &a), HBA_STATUS_OK);
  // The zero identifier is replaced by the address belonging to the loop id: 1 gives 0xE8 here and
  // 2 gives 0xE4 below.
  EXPECT_EQ(a.PortFcId, 0xE8u);
  EXPECT_STREQ(a.OSDeviceName, "\\\\.\\PhysicalDrive7");
  ASSERT_EQ(HBAGetDiscoveredPortAttributes(h(), 0, 1, &a), HBA_STATUS_OK);
  EXPECT_EQ(a.PortFcId, 0xE4u);
  EXPECT_STREQ(a.OSDeviceName, "\\\\.\\PhysicalDrive9");
}

// Builds the JSON of one target. The number n becomes byte 6 of both WWNs and, unless a target
// number is given, the SCSI target as well: Target(7, ...) has port WWN 50:25:35:60:00:00:07:01
// and target 7. A portWwnLast replaces the whole port WWN, not just its last byte.
std::string Target(int n, const std::string& portId, int loopId, int bus = 0,
                   int target = -1, const char* portWwnLast = nullptr,
                   bool present = true) {
  char node[32], port[32];
  std::snprintf(node, sizeof node, "50:25:35:60:00:00:%02x:00", n);
  std::snprintf(port, sizeof port, "50:25:35:60:00:00:%02x:01", n);
  return coretest::Object(
      {{"nodeWwn", Quoted(node)},
       {"portWwn", Quoted(portWwnLast != nullptr ? portWwnLast : port)},
       {"portId", Quoted(portId)},
       {"loopId", std::to_string(loopId)},
       {"bus", std::to_string(bus)},
       {"target", std::to_string(target < 0 ? n : target)},
       {"present", present ? "true" : "false"}},
      {});
}

// Once something follows the opening bracket the length exceeds 1, which puts separators only
// between entries; an empty list gives "[]".
std::string Targets(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const std::string& t : list) out += (out.size() > 1 ? ", " : "") + t;
  return out + "]";
}

// Index 0 has identifier 0 and loop id 0 and so gets 0xEF. Loop ids 126, 200 and 0x10A all end at
// 0; the last would find an address if it were cut to its low byte 0x0A. Indexes 3 and 5 keep
// their identifiers whatever their loop ids are. The value 0x010000 matters because its low 16
// bits are zero: the test for zero has to cover the whole identifier.
TEST_F(DiscoveredPort, LoopTableOnlyForAnAllZeroIdentifier) {
  Load({{"targets",
         Targets({Target(0, "0x000000", 0), Target(1, "0x000000", 126),
                  Target(2, "0x000000", 200), Target(3, "0x000005", 0),
                  Target(4, "0x000000", 0x10A), Target(5, "0x010000", 2)})}});
  const HBA_UINT32 expected[] = {0xEF, 0, 0, 5, 0, 0x010000};
  for (HBA_UINT32 i = 0; i < 6; ++i) {
    HBA_PORTATTRIBUTES a = Filled();
    ASSERT_EQ(HBAGetDiscoveredPortAttributes(h(), 0, i, &a), HBA_STATUS_OK);
    EXPECT_EQ(a.PortFcId, expected[i]) << "index " << i;
  }
}

TEST_F(DiscoveredPort, IndexesGoToTheDriverAsTheyAre) {
  LoadDefault();
  HBA_PORTATTRIBUTES a = Filled();
  // The driver refuses indexes it does not have; the record stays.
  EXPECT_EQ(HBAGetDiscoveredPortAttributes(h(), 0, 4, &a),
            HBA_STATUS_ERROR_ILLEGAL_INDEX);
  EXPECT_EQ(HBAGetDiscoveredPortAttributes(h(), 1, 0, &a),
            HBA_STATUS_ERROR_ILLEGAL_INDEX);
  EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));

  // Only the low 16 bits of each index are sent.
  Host().ClearEnvelopeLog();
  // Port index 0x30000 is cut to 0 and discovered index 0x10002 to 2, so the call succeeds and
  // answers for the third target, the tape.
  ASSERT_EQ(HBAGetDiscoveredPortAttributes(h(), 0x30000, 0x10002, &a),
            HBA_STATUS_OK);
  EXPECT_STREQ(a.OSDeviceName, "\\\\.\\TAPE0");
  const auto log = Host().EnvelopeLog();
  ASSERT_FALSE(log.empty());
  // The first envelope is the port query itself; requests that follow it do not matter here. Its
  // payload is 16 bytes, with the port index in the first two and the discovered index in the next
  // two, low byte first, and zeros behind them.
  const auto& in = log.front().in;
  ASSERT_EQ(in.size(), svf::drv::envelope::kData + 16u);
  const std::vector<std::uint8_t> request(in.end() - 16, in.end());
  EXPECT_EQ(request, (std::vector<std::uint8_t>{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0}));
}

// The record still holds its fill afterwards, so it must not be cleared until the driver has
// answered.
TEST_F(DiscoveredPort, DriverFailureHandsItsStatusOn) {
  LoadDefault();
  svfsim::Fault f =
      coretest::CommandFault(svf::drv::DrvQuery, svf::drv::QueryDiscoveredPort);
  f.status = svf::drv::status::kBusy;
  Host().AddFault(f);
  HBA_PORTATTRIBUTES a = Filled();
  EXPECT_EQ(HBAGetDiscoveredPortAttributes(h(), 0, 0, &a),
            HBA_STATUS_ERROR_BUSY);
  EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));
}

TEST_F(DiscoveredPort, TraceFileGetsTheFourLines) {
  LoadDefault();
  svftest::CapturedStream trace;
  slot().TraceFile = trace.get();
  HBA_PORTATTRIBUTES a = Filled();
  const HBA_STATUS result = HBAGetDiscoveredPortAttributes(h(), 0, 1, &a);
  // Taken back before any assertion can leave the test: the slot belongs to the fixture and
  // outlives the local stream, so it would be left with a dangling pointer.
  slot().TraceFile = nullptr;
  ASSERT_EQ(result, HBA_STATUS_OK);
  const std::string text = trace.Text();
  const std::string lines =
      "attr(0830): HBAGetDiscoveredPortAttributes (Port 0, Disc Index 1)\n"
      "attr(0832): Node Name 50 25 35 60 00 00 20 00\n"
      "attr(0841): Port Name 50 25 35 60 00 00 20 01\n"
      "attr(0850): Port ID 0x10500\n";
  // Only the end of the text is compared, so other trace output may come before the four lines.
  // They must be the last ones written, and their numeric tags are part of what is compared.
  ASSERT_GE(text.size(), lines.size());
  EXPECT_EQ(text.substr(text.size() - lines.size()), lines);
}

// ---------------------------------------------------------------------------
// By port WWN
// ---------------------------------------------------------------------------

using ByWwn = PortTest;

TEST_F(ByWwn, MatchAnswersAsTheIndexedQuery) {
  // Nine targets; the ninth repeats the eighth's port WWN at another
  // address, one before them is not present (and not in the list).
  std::vector<std::string> list;
  // The identifiers run from 0x010410 to 0x010417: the decimal digits of 10 + n are read as
  // hexadecimal, so n = 7 gives 0x010417.
  for (int n = 0; n < 8; ++n) {
    list.push_back(Target(n, "0x0104" + std::to_string(10 + n), 0));
  }
  // Placed ahead of the wanted target on purpose. If the absent one were counted, the match would
  // move from index 7 to 8.
  list.insert(list.begin() + 3,
              Target(0x33, "0x010499", 0, 0, 9, nullptr, false));
  list.push_back(Target(8, "0x010480", 0, 1, 30, "50:25:35:60:00:00:07:01"));
  Load({{"targets", Targets(list)}});

  const HBA_WWN seventh = Wwn({0x50, 0x25, 0x35, 0x60, 0, 0, 0x07, 0x01});
  HBA_PORTATTRIBUTES byWwn = Filled();
  HBA_PORTATTRIBUTES byIndex = Filled();
  ASSERT_EQ(HBAGetPortAttributesByWWN(h(), seventh, &byWwn), HBA_STATUS_OK);
  ASSERT_EQ(HBAGetDiscoveredPortAttributes(h(), 0, 7, &byIndex), HBA_STATUS_OK);
  EXPECT_EQ(std::memcmp(&byWwn, &byIndex, sizeof byWwn), 0);
  EXPECT_EQ(byWwn.PortFcId, 0x010417u);  // the first of the two entries

  // The query by index that follows the search names index 7, port 0.
  const auto log = Host().EnvelopeLog();
  // The log holds at least the list read, the query made by the WWN call and the query by index.
  // In the second, the value 7 << 16 is discovered index 7 in the upper half and port index 0 in
  // the lower.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(coretest::GetU32(log[0].in, svf::drv::envelope::kControlCode),
            svf::drv::DrvGetData);
  EXPECT_EQ(coretest::GetU32(log[0].in, svf::drv::envelope::kData), 1u);
  const auto& query = log[1].in;
  EXPECT_EQ(coretest::GetU32(query, svf::drv::envelope::kData), 7u << 16);
}

TEST_F(ByWwn, NoMatchIsAnIllegalWwn) {
  LoadDefault();
  HBA_PORTATTRIBUTES a = Filled();
  // A target's node WWN is not a port WWN.
  EXPECT_EQ(HBAGetPortAttributesByWWN(
                h(), Wwn({0x50, 0x25, 0x35, 0x60, 0, 0, 0x10, 0x00}), &a),
            HBA_STATUS_ERROR_ILLEGAL_WWN);
  // Nor is the adapter's own port.
  EXPECT_EQ(HBAGetPortAttributesByWWN(
                h(), Wwn({0x21, 0, 0x02, 0x53, 0x56, 0x41, 0x20, 0x01}), &a),
            HBA_STATUS_ERROR_ILLEGAL_WWN);
  EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));

  // An empty list: even the all-zero WWN matches nothing.
  Load({});
  // The search has to stop at the entry count. Entries behind the driver's answer read as zeros,
  // and a search running into them would take the all-zero WWN for a match.
  EXPECT_EQ(HBAGetPortAttributesByWWN(h(), HBA_WWN{}, &a),
            HBA_STATUS_ERROR_ILLEGAL_WWN);
  EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));
}

// A list that could not be read must not look like a list without the WWN, so the busy status
// arrives instead of HBA_STATUS_ERROR_ILLEGAL_WWN.
TEST_F(ByWwn, TargetListFailureHandsItsStatusOn) {
  LoadDefault();
  svfsim::Fault f =
      coretest::CommandFault(svf::drv::DrvGetData, svf::drv::DataTargetList);
  f.status = svf::drv::status::kBusy;
  Host().AddFault(f);
  HBA_PORTATTRIBUTES a = Filled();
  EXPECT_EQ(HBAGetPortAttributesByWWN(h(), kFirstTargetPort, &a),
            HBA_STATUS_ERROR_BUSY);
  EXPECT_TRUE(BytesAre(a, 0, sizeof a, kFill));
}

// ---------------------------------------------------------------------------
// The target list reader
// ---------------------------------------------------------------------------

TEST_F(PortTest, TargetListDecodesItsEntries) {
  LoadDefault();
  svf::TargetList list;
  EXPECT_EQ(list.count(), 0u);
  ASSERT_EQ(list.Read(slot()), HBA_STATUS_OK);
  ASSERT_EQ(list.count(), 4u);
  const svf::TargetEntry e = list.Entry(2);
  EXPECT_TRUE(SameWwn(e.PortWWN, Wwn({0x50, 0x25, 0x35, 0x60, 0, 0, 0x30, 1})));
  EXPECT_TRUE(SameWwn(e.NodeWWN, Wwn({0x50, 0x25, 0x35, 0x60, 0, 0, 0x30, 0})));
  EXPECT_EQ(e.PortId, 0x010600u);
  EXPECT_EQ(e.Bus, 0u);
  EXPECT_EQ(e.Target, 2u);
  EXPECT_EQ(list.FindPortWwn(e.PortWWN), 2);

  // A failed read leaves no entries behind.
  svfsim::Fault f =
      coretest::CommandFault(svf::drv::DrvGetData, svf::drv::DataTargetList);
  f.status = svf::drv::status::kInvalidIndex;
  f.count = 1;
  Host().AddFault(f);
  // The same object held four entries until now; reading it again must drop them even though the
  // driver delivers nothing.
  EXPECT_EQ(list.Read(slot()), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  EXPECT_EQ(list.count(), 0u);
}

// Where a test's dirty heap area was, so that filling it cannot be left out.
std::uint8_t* volatile gDirtyArea = nullptr;

// A driver that answers fewer bytes than the list (here the header and one
// entry, while it counts four) leaves zeros behind them, never the bytes a
// list read before left in the heap.
TEST_F(PortTest, ShortTargetListReadsAsZerosBehindTheAnswer) {
  LoadDefault();
  const HBA_WWN third = Wwn({0x50, 0x25, 0x35, 0x60, 0, 0, 0x30, 1});
  HBA_PORTATTRIBUTES a = Filled();
  // This complete read finds the third target, so its WWN has been in a list buffer before the
  // short answer is armed.
  ASSERT_EQ(HBAGetPortAttributesByWWN(h(), third, &a), HBA_STATUS_OK);

  svfsim::Fault f =
      coretest::CommandFault(svf::drv::DrvGetData, svf::drv::DataTargetList);
  // The offset of entry 1 is where entry 0 ends, so the answer stops right after the first entry
  // while the count in its header still says four.
  f.responseLen = svf::drv::targets::EntryOffset(1);
  Host().AddFault(f);
  {
    // Heap memory of the list's size, left dirty for the list to reuse.
    std::unique_ptr<std::uint8_t[]> dirty(
        new std::uint8_t[svf::drv::targets::kSize]);
    std::memset(dirty.get(), 0xA5, svf::drv::targets::kSize);
    gDirtyArea = dirty.get();
  }
  svf::TargetList list;
  ASSERT_EQ(list.Read(slot()), HBA_STATUS_OK);
  ASSERT_EQ(list.count(), 4u);
  // Entry 0 arrived and is found. The third target did not, so neither the earlier list nor the
  // 0xA5 bytes may show through, and its WWN is now unknown to the API call as well.
  EXPECT_EQ(list.FindPortWwn(kFirstTargetPort), 0);
  EXPECT_EQ(list.FindPortWwn(third), -1);
  EXPECT_TRUE(SameWwn(list.Entry(3).PortWWN, HBA_WWN{}));
  EXPECT_EQ(HBAGetPortAttributesByWWN(h(), third, &a),
            HBA_STATUS_ERROR_ILLEGAL_WWN);
}

// ---------------------------------------------------------------------------
// The loop identifier table
// ---------------------------------------------------------------------------

// Whether an AL_PA is a neutral-disparity character of the 8b/10b code:
// the FC-AL addresses are exactly those, below 0xF0.
bool NeutralDisparity(std::uint8_t v) {
  // Ones in the 6-bit code of the low five bits (RD- column) and in the
  // 4-bit code of the high three.
  static const char* const k6b[32] = {
      "100111", "011101", "101101", "110001", "110101", "101001", "011001",
      "111000", "111001", "100101", "010101", "110100", "001101", "101100",
      "011100", "010111", "011011", "100011", "010011", "110010", "001011",
      "101010", "011010", "111010", "110011", "100110", "010110", "110110",
      "001110", "101110", "011110", "101011"};
  static const char* const k4b[8] = {"1011", "1001", "0101", "1100",
                                     "1101", "1010", "0110", "1110"};
  auto ones = [](const char* s) {
    int n = 0;
    for (; *s != '\0'; ++s) n += *s == '1';
    return n;
  };
  // A balanced code has three ones out of six, or two out of four. For 0xEF the low bits give
  // 010111 and the high bits 1110, both unbalanced, so it is an address. For 0xEE the low bits
  // give 011100, which is balanced, against the same 1110, so it is not.
  const bool six = ones(k6b[v & 0x1F]) == 3;
  const bool four = ones(k4b[v >> 5]) == 2;
  return six == four;  // both balanced, or both flip the disparity back
}

// A few fixed points come first, then the whole table is compared with a list derived
// independently from the 8b/10b code, so a single wrong or swapped entry is noticed.
TEST(LoopIdToAlpa, IsTheFcAlTable) {
  EXPECT_EQ(svf::LoopIdToAlpa(0), 0xEF);
  EXPECT_EQ(svf::LoopIdToAlpa(1), 0xE8);
  EXPECT_EQ(svf::LoopIdToAlpa(2), 0xE4);
  EXPECT_EQ(svf::LoopIdToAlpa(124), 0x02);
  EXPECT_EQ(svf::LoopIdToAlpa(125), 0x01);
  EXPECT_EQ(svf::LoopIdToAlpa(126), 0x00);
  // Ids beyond 126 give 0, which is also the proper answer for 126, so a caller cannot tell the
  // two apart by the result. The value 256 would give 0xEF if it were cut to one byte.
  for (std::uint16_t id : {127, 128, 200, 255, 256, 0x1EF, 0xFFFF}) {
    EXPECT_EQ(svf::LoopIdToAlpa(id), 0) << id;
  }
  // Every valid address once, from the highest down.
  std::vector<std::uint8_t> valid;
  // The counter is a signed int because the loop ends by going below zero, which an unsigned one
  // never does.
  for (int v = 0xEF; v >= 0; --v) {
    if (NeutralDisparity(static_cast<std::uint8_t>(v))) {
      valid.push_back(static_cast<std::uint8_t>(v));
    }
  }
  // A fatal check, since the loop below indexes the list with every id from 0 to 126.
  ASSERT_EQ(valid.size(), 127u);
  for (std::uint16_t id = 0; id < 127; ++id) {
    EXPECT_EQ(svf::LoopIdToAlpa(id), valid[id]) << "loop id " << id;
  }
}

}  // namespace
