// The envelope as the SCSI port driver and the miniport check it, and the
// log of what the port devices received.
#include "support.h"

namespace simtest {
namespace {

TEST(SimEnvelope, RequestWithoutRoomForAnAnswer) {
  Fixture f;
  Bytes in =
      Envelope(kRegisterAen, 0, Hex({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), 0);
  ASSERT_EQ(in.size(), 124u);
  EXPECT_EQ(GetLe(in, 24, 4), 96u);
  Answer a = Exchange(*f.host, f.port2, in, 124);
  ASSERT_EQ(a.win32, 0u);
  EXPECT_EQ(a.bytesReturned, 124u);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 0u);
  // The header and the request come back as they went, beside the answer
  // fields.
  EXPECT_EQ(Slice(a.out, 0, 44), Slice(in, 0, 44));
  EXPECT_EQ(Slice(a.out, 116, 8), Slice(in, 116, 8));
}

// Cases built from a good 696-byte node query by changing one thing.
struct Broken {
  const char* name;
  void (*change)(Bytes& in, std::uint32_t& outLength);
  std::uint32_t win32;   // DeviceIoControl's result
  std::uint32_t status;  // EXT_IOCTL Status when win32 is 0
};

const Broken kBroken[] = {
    {"shorter than the SRB header",
     [](Bytes& in, std::uint32_t& out) {
       in.resize(27);
       out = 27;
     },
     87, 0},
    {"HeaderLength not 28",
     [](Bytes& in, std::uint32_t&) { PutLe(in, 0, 24, 4); }, 1306, 0},
    {"Length beyond both buffers",
     [](Bytes&, std::uint32_t& out) { out = 811; }, 122, 0},
    {"SRB signature", [](Bytes& in, std::uint32_t&) { in[7] = 'X'; }, 1, 0},
    {"SRB signature tail", [](Bytes& in, std::uint32_t&) { in[10] = 1; }, 1, 0},
    {"no room for EXT_IOCTL",
     [](Bytes& in, std::uint32_t&) { PutLe(in, 24, 87, 4); }, 1, 0},
    {"EXT_IOCTL signature", [](Bytes& in, std::uint32_t&) { in[28] = 'l'; }, 0,
     4},
    {"HeaderFormat", [](Bytes& in, std::uint32_t&) { PutLe(in, 36, 2, 2); }, 0,
     4},
    {"Version", [](Bytes& in, std::uint32_t&) { PutLe(in, 38, 4, 2); }, 0, 4},
    {"ReqLen beyond the data area",
     [](Bytes& in, std::uint32_t&) { PutLe(in, 56, 697, 4); }, 0, 4},
    {"ReqLen beyond the input",
     [](Bytes& in, std::uint32_t&) { PutLe(in, 56, 8, 4); }, 0, 4},
    {"ResponseLen beyond the data area",
     [](Bytes& in, std::uint32_t&) { PutLe(in, 60, 697, 4); }, 0, 4},
    {"ResponseLen beyond the output",
     [](Bytes& in, std::uint32_t& out) {
       in.resize(812);
       out = 116;
     },
     0, 4},
};

TEST(SimEnvelope, ChecksOfThePortDriverAndTheMiniport) {
  for (const Broken& b : kBroken) {
    Fixture f;
    Bytes in = Envelope(kQuery, 1, {}, 696);
    std::uint32_t out = 812;
    b.change(in, out);
    svfsim::IoctlAnswer r =
        f.host->DeviceIoctl(1, f.port2, kIoctlMiniport, in, out);
    EXPECT_EQ(r.status, b.win32) << b.name;
    if (b.win32 != 0) {
      EXPECT_EQ(r.bytesReturned, 0u) << b.name;
      continue;
    }
    ASSERT_GE(r.out.size(), 64u) << b.name;
    EXPECT_EQ(GetLe(r.out, 44, 4), b.status) << b.name;
    EXPECT_EQ(GetLe(r.out, 60, 4), 0u) << b.name;
  }
}

TEST(SimEnvelope, OtherControlCodesAccessAndForeignMiniports) {
  Fixture f;
  const Bytes in = Envelope(kQuery, 1, {}, 696);
  // The SCSI port device answers only IOCTL_SCSI_MINIPORT.
  EXPECT_EQ(f.host->DeviceIoctl(1, f.port2, kIoctlGetAddress, {}, 8).status,
            1u);
  // IOCTL_SCSI_MINIPORT needs read and write access.
  svfsim::OpenAnswer ro = f.host->DeviceOpen(1, kGenericRead, "\\\\.\\scsi2:");
  ASSERT_EQ(ro.status, 0u);
  EXPECT_EQ(f.host->DeviceIoctl(1, ro.device, kIoctlMiniport, in, 812).status,
            5u);
  // Another maker's miniport knows none of these requests.
  const std::uint32_t other = f.Open("\\\\.\\scsi1:");
  EXPECT_EQ(f.host->DeviceIoctl(1, other, kIoctlMiniport, in, 812).status, 1u);
  // A device of another connection, or a closed one, is not a handle here.
  EXPECT_EQ(f.host->DeviceIoctl(2, f.port2, kIoctlMiniport, in, 812).status,
            6u);
  EXPECT_EQ(f.host->DeviceClose(1, f.port2), 0u);
  EXPECT_EQ(f.host->DeviceIoctl(1, f.port2, kIoctlMiniport, in, 812).status,
            6u);
  EXPECT_EQ(f.host->DeviceClose(1, f.port2), 6u);
}

TEST(SimEnvelope, LogKeepsEveryRequestToAnAdapter) {
  Fixture f;
  const Bytes node = Envelope(kQuery, 1, {}, 696);
  const Bytes aen = Envelope(kRegisterAen, 0, Hex({0, 0, 0, 0, 0, 0, 0, 0}), 0);
  Exchange(*f.host, f.port2, node, 812);
  Exchange(*f.host, f.port5, aen, 124);
  f.host->DeviceIoctl(1, f.port2, kIoctlGetAddress, {}, 8);
  f.host->DeviceIoctl(1, f.Open("\\\\.\\scsi1:"), kIoctlMiniport, node,
                      812);  // no adapter

  std::vector<svfsim::EnvelopeRecord> log = f.host->EnvelopeLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].adapter, 0u);
  EXPECT_EQ(log[0].code, kIoctlMiniport);
  EXPECT_EQ(log[0].inLength, 116u);
  EXPECT_EQ(log[0].outLength, 812u);
  EXPECT_EQ(log[0].in, node);
  EXPECT_EQ(log[1].adapter, 1u);
  EXPECT_EQ(log[1].in, aen);
  EXPECT_EQ(log[1].outLength, 124u);
  EXPECT_EQ(log[2].code, kIoctlGetAddress);
  EXPECT_EQ(log[2].inLength, 0u);

  f.host->ClearEnvelopeLog();
  EXPECT_TRUE(f.host->EnvelopeLog().empty());
  for (std::size_t i = 0; i < svfsim::Host::kEnvelopeLogLimit + 5; ++i)
    f.host->DeviceIoctl(1, f.port2, kIoctlGetAddress,
                        Bytes{static_cast<std::uint8_t>(i)}, 8);
  log = f.host->EnvelopeLog();
  ASSERT_EQ(log.size(), svfsim::Host::kEnvelopeLogLimit);
  EXPECT_EQ(log.front().in, Bytes{5});  // the oldest were dropped
}

// However long a request, the log keeps its first 4096 bytes and its true
// length, and a reader of the log in pieces gets copies of only what fits.
TEST(SimEnvelope, ALongInputIsLoggedByItsFirstBytesAndItsLength) {
  Fixture f;
  Bytes big(8u << 20);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i % 251);
  const Bytes prefix(big.begin(), big.begin() + 4096);
  for (int k = 0; k < 3; ++k) {
    // A control code the port device refuses is logged all the same.
    EXPECT_EQ(f.host->DeviceIoctl(1, f.port2, 0x12345, big, 16).status, 1u);
  }
  const std::vector<svfsim::EnvelopeRecord> log = f.host->EnvelopeLog();
  ASSERT_EQ(log.size(), 3u);
  for (const svfsim::EnvelopeRecord& r : log) {
    EXPECT_EQ(r.inLength, 8u << 20);
    EXPECT_EQ(r.outLength, 16u);
    EXPECT_TRUE(r.in == prefix);
  }

  struct Case {
    const char* what;
    std::size_t first, room;
    std::size_t records;  // handed out
    std::size_t bytes;    // of the first one's input
  };
  const Case cases[] = {
      {"room for all", 0, 3 * (20 + 4096), 3, 4096},
      {"room for one and a part of the next", 1, 20 + 4096 + 19, 1, 4096},
      {"room for part of one: it comes, cut", 0, 20 + 100, 1, 100},
      {"no room at all: the first still comes, empty", 2, 0, 1, 0},
      {"from past the end", 3, 1u << 20, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t total = 0;
    const std::vector<svfsim::EnvelopeRecord> part =
        f.host->EnvelopeLogPart(c.first, c.room, 20, &total);
    EXPECT_EQ(total, 3u);
    ASSERT_EQ(part.size(), c.records);
    if (part.empty()) continue;
    EXPECT_EQ(part[0].inLength, 8u << 20);
    EXPECT_TRUE(part[0].in == Bytes(big.begin(), big.begin() + c.bytes));
  }
}

}  // namespace
}  // namespace simtest
