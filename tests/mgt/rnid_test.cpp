// RNID management over the simulated host: the management record in both
// directions, the RNID request's bytes, the answer's rewrite and size, and
// the destination resolution of HBA_SendRNIDV2.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "alloc_fault.h"
#include "support/core_fixture.h"
#include "svf/driver_records.h"
#include "svf/mgt.h"

namespace {

using coretest::AdapterJson;
using coretest::Bytes;
using coretest::BytesAre;
using coretest::Host;
using coretest::LoadTopology;
using coretest::OneAdapterTopology;
using coretest::OpenSlot;
using coretest::SentRequest;
using coretest::SentRequests;
using coretest::Slice;
using coretest::WwnBytes;
using namespace coretest::defaults;

const auto* const kEnvironment = testing::AddGlobalTestEnvironment(
    new coretest::HostEnvironment("mgt-rnid"));

// A nonzero pattern, so that a byte the library left alone can be told from one it wrote as zero.
constexpr std::uint8_t kFill = 0xEE;

// Slot 18 in the form this target's table holds it: by value on Windows,
// by pointer on Linux.
template <typename Arg>
HBA_STATUS CallSet(HBA_STATUS (*set)(HBA_HANDLE, Arg), HBA_HANDLE h,
                   HBA_MGMTINFO* info) {
  // The branch not taken is never instantiated, so only the call that fits the slot's signature
  // has to compile. The by-value branch dereferences info, so a null record may be passed only
  // where Arg is a pointer.
  if constexpr (std::is_pointer_v<Arg>) {
    return set(h, info);
  } else {
    return set(h, *info);
  }
}

class Rnid : public coretest::OneAdapterTest {
 protected:
  // The DrvSendRnid requests since the log was cleared.
  static std::vector<SentRequest> RnidRequests() {
    std::vector<SentRequest> out;
    for (const SentRequest& r : SentRequests()) {
      // HBA_SendRNIDV2 sends its queries before the RNID request, so the full log would give
      // misleading counts. Log order is kept, so index 0 is the earliest RNID request.
      if (r.controlCode == svf::drv::DrvSendRnid) out.push_back(r);
    }
    return out;
  }

  HBA_STATUS SendV2(const HBA_WWN& dest, std::uint32_t id, Bytes* buffer,
                    HBA_UINT32* size, std::uint32_t format = 0xDF) {
    return HBASendRNIDV2(h(), kOwnPort, dest, id, format, buffer->data(), size);
  }
};

// ---------------------------------------------------------------------------
// Management information
// ---------------------------------------------------------------------------

TEST_F(Rnid, SetSendsVersionPortAndAddressOnly) {
  LoadDefault();
  HBA_MGMTINFO info;
  std::memset(&info, 0xA5, sizeof info);
  info.IPVersion = 0x0004;
  info.UDPPort = 0x1234;
  for (int i = 0; i < 16; ++i)
    info.IPAddress[i] = static_cast<HBA_UINT8>(i + 1);
  ASSERT_EQ(CallSet(HBASetRNIDMgmtInfo, h(), &info), HBA_STATUS_OK);
  const auto sent = SentRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].controlCode, svf::drv::DrvSetData);
  EXPECT_EQ(sent[0].subCode, svf::drv::DataRnidMgmtInfo);
  EXPECT_EQ(sent[0].responseRoom, 0u);
  Bytes want = {0x00, 0x04, 0x12, 0x34, 1,  2,  3,  4,  5,  6,
                7,    8,    9,    10,   11, 12, 13, 14, 15, 16};
  want.resize(84, 0);
  EXPECT_EQ(sent[0].payload, want);

  // Read back: the three fields changed, the adapter's others kept.
  HBA_MGMTINFO back;
  std::memset(&back, kFill, sizeof back);
  ASSERT_EQ(HBAGetRNIDMgmtInfo(h(), &back), HBA_STATUS_OK);
  EXPECT_EQ(back.IPVersion, 4);
  EXPECT_EQ(back.UDPPort, 0x1234);
  EXPECT_EQ(std::memcmp(back.IPAddress, info.IPAddress, 16), 0);
  EXPECT_EQ(back.unittype, 10u);
  EXPECT_EQ(std::memcmp(back.wwn.wwn, kOwnNode.wwn, 8), 0);
}

TEST_F(Rnid, GetConvertsTheWireOrder) {
  LoadTopology(OneAdapterTopology(
      AdapterJson({{"portId", "\"0x010200\""},
                   {"rnidMgmt",
                    R"({"wwn": "10:20:30:40:50:60:70:80", "unitType": 10,
            "portId": "0x010203", "attachedNodes": "0x01020304",
            "ipVersion": "0x0506", "udpPort": "0x0708",
            "ipAddress": "c0 a8 0a 14", "reserved": "ab cd",
            "topologyFlags": "0x090a"})"}})));
  OpenSlot slot(0);
  ASSERT_TRUE(slot.opened());
  HBA_MGMTINFO info;
  std::memset(&info, kFill, sizeof info);
  ASSERT_EQ(HBAGetRNIDMgmtInfo(slot.handle(), &info), HBA_STATUS_OK);
  const HBA_UINT8 wwn[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  EXPECT_EQ(std::memcmp(info.wwn.wwn, wwn, 8), 0);
  EXPECT_EQ(info.unittype, 10u);  // 00 00 00 0A at offset 16
  EXPECT_EQ(info.PortId, 0x010203u);
  EXPECT_EQ(info.NumberOfAttachedNodes, 0x01020304u);
  EXPECT_EQ(info.IPVersion, 0x0506);
  EXPECT_EQ(info.UDPPort, 0x0708);
  const HBA_UINT8 address[16] = {0xc0, 0xa8, 0x0a, 0x14};
  EXPECT_EQ(std::memcmp(info.IPAddress, address, 16), 0);
  // The reserved bytes as they stand.
  const HBA_UINT8 reserved[2] = {0xab, 0xcd};
  EXPECT_EQ(std::memcmp(&info.reserved, reserved, 2), 0);
  EXPECT_EQ(info.TopologyDiscoveryFlags, 0x090a);

  // A failing request leaves the record as it was.
  svfsim::Fault busy =
      coretest::CommandFault(svf::drv::DrvGetData, svf::drv::DataRnidMgmtInfo);
  busy.status = svf::drv::status::kBusy;
  Host().AddFault(busy);
  std::memset(&info, kFill, sizeof info);
  EXPECT_EQ(HBAGetRNIDMgmtInfo(slot.handle(), &info), HBA_STATUS_ERROR_BUSY);
  EXPECT_TRUE(BytesAre(info, 0, sizeof info, kFill));
}

// ---------------------------------------------------------------------------
// HBA_SendRNID
// ---------------------------------------------------------------------------

TEST_F(Rnid, SendRnidRequestAndItsAddressBlock) {
  LoadDefault();
  // The buffer is input as well as output: its first 12 bytes supply the request's address block.
  // Zeros here give a request with an empty block.
  Bytes buffer(100, 0);
  HBA_UINT32 size = 100;
  ASSERT_EQ(HBASendRNID(h(), kT0Port, PORT_WWN, buffer.data(), &size),
            HBA_STATUS_OK);
  // A node name as type 1; with W and 56 34 12 00 in the address block.
  buffer.assign(100, 0);
  const Bytes w = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  std::copy(w.begin(), w.end(), buffer.begin());
  // The caller's identifier is stored low byte first, so these bytes mean 0x123456. The request
  // carries it high byte first, as 12 34 56 at offsets 24 to 26.
  const Bytes id = {0x56, 0x34, 0x12, 0x00};
  std::copy(id.begin(), id.end(), buffer.begin() + 8);
  // The first call stored the answer's size here, so the full room has to be stated again.
  size = 100;
  ASSERT_EQ(HBASendRNID(h(), kT0Node, NODE_WWN, buffer.data(), &size),
            HBA_STATUS_OK);

  const auto sent = RnidRequests();
  ASSERT_EQ(sent.size(), 2u);
  Bytes plain(80, 0);
  std::copy(kT0Port.wwn, kT0Port.wwn + 8, plain.begin());
  // The request's own type codes: 2 for a port name, 1 for a node name.
  plain[8] = 2;
  plain[14] = 0xDF;
  EXPECT_EQ(sent[0].payload, plain);
  // The caller's size is passed on as the room for the driver's answer.
  EXPECT_EQ(sent[0].responseRoom, 100u);
  Bytes addressed(80, 0);
  std::copy(kT0Node.wwn, kT0Node.wwn + 8, addressed.begin());
  addressed[8] = 1;
  addressed[14] = 0xDF;
  std::copy(w.begin(), w.end(), addressed.begin() + 16);
  addressed[24] = 0x12;
  addressed[25] = 0x34;
  addressed[26] = 0x56;
  EXPECT_EQ(sent[1].payload, addressed);
}

TEST_F(Rnid, AnswerGetsTheAcceptWordAndItsSize) {
  LoadDefault();
  // The driver's 72-byte answer: format 0xDF, common length 16, specific
  // length 52, the port and node names, the topology data.
  Bytes driver(72, 0);
  driver[0] = 0xDF;
  // The two lengths account for the whole answer: 4 header bytes + 16 common + 52 specific = 72.
  driver[1] = 16;
  driver[3] = 52;
  std::copy(kT0Port.wwn, kT0Port.wwn + 8, driver.begin() + 4);
  std::copy(kT0Node.wwn, kT0Node.wwn + 8, driver.begin() + 12);
  std::memcpy(driver.data() + 20, "SARVEL", 6);
  driver[39] = 9;  // unit type: storage device

  Bytes buffer(100, kFill);
  // The first 12 bytes are read as the name and identifier for the request, so they must be zero;
  // the rest keeps the pattern to show how far the library writes.
  std::memset(buffer.data(), 0, 12);
  HBA_UINT32 size = 100;
  ASSERT_EQ(HBASendRNID(h(), kT0Port, PORT_WWN, buffer.data(), &size),
            HBA_STATUS_OK);
  // The reported size is smaller than what is written: the accept word and the driver's 72 bytes
  // fill 76 bytes of the buffer, yet the caller is told 72.
  EXPECT_EQ(size, 72u);  // 56 + 16
  EXPECT_EQ(Slice(buffer, 0, 4), (Bytes{0x02, 0, 0, 0}));
  EXPECT_EQ(Slice(buffer, 4, 72), driver);
  // Offset 76 is the first byte after the accept word and the driver's answer, and it must be
  // untouched.
  EXPECT_EQ(buffer[76], kFill);

  // Sixty bytes: the answer cut to them, its last word lost, the size kept.
  buffer.assign(60, 0);
  size = 60;
  ASSERT_EQ(HBASendRNID(h(), kT0Port, PORT_WWN, buffer.data(), &size),
            HBA_STATUS_OK);
  EXPECT_EQ(size, 60u);
  EXPECT_EQ(Slice(buffer, 0, 4), (Bytes{0x02, 0, 0, 0}));
  // Of the 60 bytes the accept word takes 4, which leaves 56 for the driver's answer.
  EXPECT_EQ(Slice(buffer, 4, 56), Slice(driver, 0, 56));

  // The size rule on its own.
  EXPECT_EQ(svf::RnidAnswerSize(100, 16), 72u);
  // The result is the smaller of the room and 56 plus the common length: here 56 + 16 = 72 exceeds
  // 60, so the room wins.
  EXPECT_EQ(svf::RnidAnswerSize(60, 16), 60u);
  EXPECT_EQ(svf::RnidAnswerSize(20, 0), 20u);
  // With unlimited room and a common length of 255 the sum decides: 56 + 255 = 311.
  EXPECT_EQ(svf::RnidAnswerSize(0xFFFFFFFFu, 255), 311u);
}

TEST_F(Rnid, SendRnidRefusals) {
  LoadDefault();
  Bytes buffer(100, 0);
  HBA_UINT32 size = 100;
  // A value outside the two name types is answered as unsupported, whereas a null pointer is an
  // argument error.
  EXPECT_EQ(HBASendRNID(h(), kT0Port, static_cast<HBA_WWNTYPE>(2),
                        buffer.data(), &size),
            HBA_STATUS_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(HBASendRNID(h(), kT0Port, PORT_WWN, nullptr, &size),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBASendRNID(h(), kT0Port, PORT_WWN, buffer.data(), nullptr),
            HBA_STATUS_ERROR_ARG);
  // Below 20 bytes nothing is sent and nothing changes.
  buffer.assign(100, kFill);
  size = 19;
  EXPECT_EQ(HBASendRNID(h(), kT0Port, PORT_WWN, buffer.data(), &size),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(size, 19u);
  EXPECT_EQ(buffer, Bytes(100, kFill));
  // The log has not been cleared since the load, so this also covers the refused type and the null
  // pointers above.
  EXPECT_TRUE(SentRequests().empty());
  // Twenty bytes are enough: the answer is cut to them.
  buffer.assign(20, 0);
  size = 20;
  EXPECT_EQ(HBASendRNID(h(), kT0Port, PORT_WWN, buffer.data(), &size),
            HBA_STATUS_OK);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(RnidRequests().size(), 1u);

  // A node that refuses RNID: the driver's failure handed on.
  buffer.assign(100, 0);
  size = 100;
  // HBA_SendRNID reports the refusal as a plain error; HBA_SendRNIDV2 turns the same node's
  // refusal into an ELS reject, as V2Failures checks.
  EXPECT_EQ(HBASendRNID(h(), kT3Port, PORT_WWN, buffer.data(), &size),
            HBA_STATUS_ERROR);
}

// A room whose envelope the platform cannot carry is refused before
// anything is obtained or asked, by both send functions: before, the first
// obtained an envelope of the whole room (64 MiB) and sent it, and the
// second asked the adapter three times and then read the transport's
// refusal as a reject.
TEST_F(Rnid, ARoomTooLargeToCarryIsRefusedFirst) {
  LoadDefault();
  constexpr std::uint32_t k64MiB = 64u << 20;
  const svftest::alloc::SpareRoom buffer(k64MiB);
  ASSERT_TRUE(buffer);
  for (const bool v2 : {false, true}) {
    for (const HBA_UINT32 room : {k64MiB, 0xFFFFFFFFu}) {
      SCOPED_TRACE(testing::Message() << (v2 ? "V2, " : "") << room);
      HBA_UINT32 size = room;
      svftest::alloc::Arm(0);
      const HBA_STATUS status =
          v2 ? HBASendRNIDV2(h(), kOwnPort, kT0Port, 0, 0xDF, buffer.get(),
                             &size)
             : HBASendRNID(h(), kT0Port, PORT_WWN, buffer.get(), &size);
      svftest::alloc::Disarm();
      EXPECT_EQ(status, HBA_STATUS_ERROR);
      EXPECT_LT(svftest::alloc::PeakBytes(), 1u << 20);
      EXPECT_EQ(size, room);
    }
  }
  EXPECT_TRUE(SentRequests().empty());
  EXPECT_EQ(buffer.get()[4], 0);
}

TEST_F(Rnid, GatesOfEveryFunction) {
  struct Gate {
    std::uint32_t driver;
    const char* model;
    HBA_STATUS want;
  };
  for (const Gate& g : {Gate{70502, nullptr, HBA_STATUS_ERROR_NOT_SUPPORTED},
                        Gate{90104, "KV7A", HBA_STATUS_ERROR_NOT_SUPPORTED},
                        Gate{70503, "KV8A", HBA_STATUS_OK}}) {
    SCOPED_TRACE(g.driver);
    LoadDefault(g.driver, g.model);
    HBA_MGMTINFO info{};
    Bytes buffer(100, 0);
    HBA_UINT32 size = 100;
    EXPECT_EQ(CallSet(HBASetRNIDMgmtInfo, h(), &info), g.want);
    EXPECT_EQ(HBAGetRNIDMgmtInfo(h(), &info), g.want);
    EXPECT_EQ(HBASendRNID(h(), kT0Port, PORT_WWN, buffer.data(), &size),
              g.want);
    size = 100;
    EXPECT_EQ(SendV2(kT0Port, 0, &buffer, &size), g.want);
    if (g.want != HBA_STATUS_OK) {
      EXPECT_TRUE(SentRequests().empty());
    }
  }
  LoadDefault();
  HBA_MGMTINFO info{};
  for (HBA_HANDLE bad : {0u, 65u, coretest::OtherHandle(h())}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CallSet(HBASetRNIDMgmtInfo, bad, &info),
              HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(HBAGetRNIDMgmtInfo(bad, nullptr),
              HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(HBASendRNID(bad, kT0Port, PORT_WWN, nullptr, nullptr),
              HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(HBASendRNIDV2(bad, kOwnPort, kT0Port, 0, 0xDF, nullptr, nullptr),
              HBA_STATUS_ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(HBAGetRNIDMgmtInfo(h(), nullptr), HBA_STATUS_ERROR_ARG);
  if constexpr (!HBA_SETRNIDMGMTINFO_BY_VALUE) {
    EXPECT_EQ(CallSet(HBASetRNIDMgmtInfo, h(), nullptr), HBA_STATUS_ERROR_ARG);
  }
  EXPECT_TRUE(SentRequests().empty());
}

// ---------------------------------------------------------------------------
// HBA_SendRNIDV2
// ---------------------------------------------------------------------------

TEST_F(Rnid, V2ResolvesTheDestination) {
  struct Case {
    const char* what;
    HBA_WWN dest;
    std::uint32_t id;
    HBA_STATUS want;
    int type;  // the request's WWN type; -1: no RNID request is sent
  };
  // An identifier of zero is not compared. A nonzero one must match the target found by name, or
  // the call ends in an ELS reject without an RNID request.
  const Case cases[] = {
      {"target port WWN, its identifier", kT0Port, kT0Id, HBA_STATUS_OK, 2},
      {"target port WWN, no identifier", kT0Port, 0, HBA_STATUS_OK, 2},
      {"target port WWN, another identifier", kT0Port, 0x010500,
       HBA_STATUS_ERROR_ELS_REJECT, -1},
      {"target node WWN, its identifier", kT0Node, kT0Id, HBA_STATUS_OK, 1},
      {"target node WWN, another identifier", kT0Node, 0x010600,
       HBA_STATUS_ERROR_ELS_REJECT, -1},
      // The adapter's own names pair the other way round.
      {"own port WWN", kOwnPort, 0, HBA_STATUS_OK, 1},
      {"own node WWN", kOwnNode, 0, HBA_STATUS_OK, 2},
      {"found nowhere, no identifier", kNowhere, 0,
       HBA_STATUS_ERROR_NOT_SUPPORTED, -1},
  };
  LoadDefault();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the log for each case makes indexes 0 to 2 and the RNID count belong to that case
    // alone.
    Host().ClearEnvelopeLog();
    Bytes buffer(100, 0);
    HBA_UINT32 size = 100;
    EXPECT_EQ(SendV2(c.dest, c.id, &buffer, &size), c.want);
    // Node, port and target list are asked first in every case.
    const auto sent = SentRequests();
    // At least three, because a resolved destination adds the RNID request after the queries.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].subCode, svf::drv::QueryAdapterNode);
    EXPECT_EQ(sent[1].subCode, svf::drv::QueryAdapterPort);
    EXPECT_EQ(sent[2].subCode, svf::drv::DataTargetList);
    const auto rnid = RnidRequests();
    if (c.type < 0) {
      EXPECT_TRUE(rnid.empty());
      continue;
    }
    ASSERT_EQ(rnid.size(), 1u);
    // The address block stays zero even when the case gives an identifier: a resolved destination
    // is sent as name and type only.
    Bytes want(80, 0);
    std::copy(c.dest.wwn, c.dest.wwn + 8, want.begin());
    want[8] = static_cast<std::uint8_t>(c.type);
    want[14] = 0xDF;
    EXPECT_EQ(rnid[0].payload, want);
    EXPECT_EQ(size, 72u);
    EXPECT_EQ(Slice(buffer, 0, 4), (Bytes{0x02, 0, 0, 0}));
  }
}

TEST_F(Rnid, V2AddressesAnUnknownDestinationByNameAndIdentifier) {
  LoadDefault();
  Bytes buffer(100, 0);
  HBA_UINT32 size = 100;
  // Nobody is at 01 02 03: the driver's failure becomes an ELS reject.
  EXPECT_EQ(SendV2(kNowhere, 0x010203, &buffer, &size),
            HBA_STATUS_ERROR_ELS_REJECT);
  // A zero WWN with an identifier sends neither.
  size = 100;
  // The status is not checked here; the call is made for the bytes of its request, compared below.
  SendV2(HBA_WWN{}, 0x010203, &buffer, &size);
  const auto rnid = RnidRequests();
  ASSERT_EQ(rnid.size(), 2u);
  Bytes want(80, 0);
  // The name and type fields at the front stay zero. The unknown name goes into the address block
  // at offset 16 instead, followed by the identifier, high byte first.
  want[14] = 0xDF;
  std::copy(kNowhere.wwn, kNowhere.wwn + 8, want.begin() + 16);
  want[24] = 0x01;
  want[25] = 0x02;
  want[26] = 0x03;
  EXPECT_EQ(rnid[0].payload, want);
  // Without a name the identifier is dropped as well, leaving the format byte as the only nonzero
  // one.
  Bytes bare(80, 0);
  bare[14] = 0xDF;
  EXPECT_EQ(rnid[1].payload, bare);
}

TEST_F(Rnid, V2FormatIsTestedAfterTheThreeQueries) {
  LoadDefault();
  Bytes buffer(100, kFill);
  HBA_UINT32 size = 100;
  EXPECT_EQ(SendV2(kT0Port, 0, &buffer, &size, 0xDE),
            HBA_STATUS_ERROR_NOT_SUPPORTED);
  // Exactly the three queries: the wrong format stops the call before the RNID request.
  EXPECT_EQ(SentRequests().size(), 3u);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(buffer, Bytes(100, kFill));
  // A destination found nowhere is reported before the format.
  EXPECT_EQ(SendV2(kT0Port, 0x010500, &buffer, &size, 0xDE),
            HBA_STATUS_ERROR_ELS_REJECT);
}

TEST_F(Rnid, V2ChecksTheAnswersOrigin) {
  LoadDefault();
  // Asked by node name: the answer's port name differs, its node name is
  // the one asked.
  Bytes buffer(100, 0);
  HBA_UINT32 size = 100;
  // A match on either name is enough, so the differing port name does no harm.
  EXPECT_EQ(SendV2(kT0Node, 0, &buffer, &size), HBA_STATUS_OK);
  // A name that is not in the target list, at the identifier of T0: T0
  // answers, which is not the node asked; the buffer is rewritten all the
  // same.
  buffer.assign(100, 0);
  size = 100;
  EXPECT_EQ(SendV2(kNowhere, kT0Id, &buffer, &size),
            HBA_STATUS_ERROR_ELS_REJECT);
  // An ELS reject therefore does not mean that the caller's size and buffer are unchanged.
  EXPECT_EQ(size, 72u);
  EXPECT_EQ(Slice(buffer, 0, 5), (Bytes{0x02, 0, 0, 0, 0xDF}));
  // The port name is at offset 4 of the driver's answer, and the accept word in front moves it to
  // 8.
  EXPECT_EQ(Slice(buffer, 8, 8), WwnBytes(kT0Port));
}

TEST_F(Rnid, V2Failures) {
  LoadDefault();
  Bytes buffer(100, 0);
  HBA_UINT32 size = 100;
  // A node that refuses RNID.
  EXPECT_EQ(SendV2(kT3Port, 0, &buffer, &size), HBA_STATUS_ERROR_ELS_REJECT);
  // Other driver failures are handed on.
  svfsim::Fault busy = coretest::CommandFault(svf::drv::DrvSendRnid, 0);
  busy.status = svf::drv::status::kBusy;
  Host().AddFault(busy);
  EXPECT_EQ(SendV2(kT0Port, 0, &buffer, &size), HBA_STATUS_ERROR_BUSY);
  Host().ClearFaults();
  svfsim::Fault list =
      coretest::CommandFault(svf::drv::DrvGetData, svf::drv::DataTargetList);
  list.status = svf::drv::status::kBusy;
  Host().AddFault(list);
  EXPECT_EQ(SendV2(kT0Port, 0, &buffer, &size), HBA_STATUS_ERROR_BUSY);
  Host().ClearFaults();
  svfsim::Fault port =
      coretest::CommandFault(svf::drv::DrvQuery, svf::drv::QueryAdapterPort);
  port.status = svf::drv::status::kBusy;
  Host().AddFault(port);
  EXPECT_EQ(SendV2(kT0Port, 0, &buffer, &size), HBA_STATUS_ERROR);
  Host().ClearFaults();

  // Pointers and room, before any request.
  Host().ClearEnvelopeLog();
  EXPECT_EQ(HBASendRNIDV2(h(), kOwnPort, kT0Port, 0, 0xDF, nullptr, &size),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(
      HBASendRNIDV2(h(), kOwnPort, kT0Port, 0, 0xDF, buffer.data(), nullptr),
      HBA_STATUS_ERROR_ARG);
  size = 19;
  EXPECT_EQ(SendV2(kT0Port, 0, &buffer, &size), HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(size, 19u);
  EXPECT_TRUE(SentRequests().empty());
}

}  // namespace
