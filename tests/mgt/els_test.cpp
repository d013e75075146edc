// The link services RPL (and its RLIR mode), RLS and RPS over the simulated
// host: the requests' bytes, the outcome and size rules for LS_ACC and
// LS_RJT, the gates, the sizes at their bounds, the trace file, and the
// RLS request's debugger line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "alloc_fault.h"
#include "support/core_fixture.h"
#include "support/env.h"
#include "svf/driver_records.h"
#include "svf/mgt.h"
#include "svf/platform.h"

namespace {

using coretest::Bytes;
using coretest::Host;
using coretest::SentRequest;
using coretest::SentRequests;
using coretest::Slice;
using coretest::WwnBytes;
using namespace coretest::defaults;

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new coretest::HostEnvironment("mgt-els"));

// Buffers are filled with this before a call. It is not zero, so a byte the library wrote as zero
// can be told from a byte it never touched.
constexpr std::uint8_t kFill = 0xEE;

// The 32-byte ElsDestination block.
Bytes Destination(const HBA_WWN* wwn, std::uint32_t id, std::uint16_t flags) {
  // The WWN is at offset 8, the identifier at 16 to 18 and the flags at 20 and 21; the rest is
  // zero. A null wwn leaves its eight bytes zero as well.
  Bytes d(32, 0);
  if (wwn != nullptr) std::copy(wwn->wwn, wwn->wwn + 8, d.begin() + 8);
  // The identifier goes high byte first and the flags low byte first: 0x010400 with flags 5 gives
  // 01 04 00 at 16 and 05 00 at 20.
  d[16] = static_cast<std::uint8_t>(id >> 16);
  d[17] = static_cast<std::uint8_t>(id >> 8);
  d[18] = static_cast<std::uint8_t>(id);
  d[20] = static_cast<std::uint8_t>(flags);
  d[21] = static_cast<std::uint8_t>(flags >> 8);
  return d;
}

// The first argument is taken by value and extended, so the caller's bytes stay as they were and
// calls can be nested.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The accept of T0's RLS: its link error counters 0 0 1 0 5 0.
const Bytes kT0Lesb = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0,    1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0};
// The LS_RJT of a service the port does not offer.
const Bytes kNotSupported = {0x01, 0, 0, 0, 0, 0x0B, 0, 0};

class Els : public coretest::OneAdapterTest {
 protected:
  // One adapter on a fabric with one remote port (T0's names and
  // identifier) that answers RLS with LS_RJT 09/2A.
  void LoadRejectingRls() {
    const std::string topology =
        coretest::OneAdapterTopology(coretest::AdapterJson(
            {{"portId", "\"0x010200\""},
             {"fabric", R"({"switchNodeWwn": "10:00:02:53:56:ff:00:01"})"},
             {"targets", R"([{"nodeWwn": "50:25:35:60:00:00:10:00",
                              "portWwn": "50:25:35:60:00:00:10:01",
                              "portId": "0x010400", "rejectEls": ["RLS"],
                              "rejectReason": 9, "rejectExplanation": "0x2A"}])"}}));
    Load(&topology);
  }

  // Picks the ELS pass-through commands out of all the logged requests, in their order, so that
  // other driver commands do not disturb the counts.
  static std::vector<SentRequest> ElsRequests() {
    std::vector<SentRequest> out;
    for (const SentRequest& r : SentRequests()) {
      if (r.controlCode == svf::drv::DrvElsPassThrough) out.push_back(r);
    }
    return out;
  }
  // Expects exactly one ELS request since the log was last cleared, so a test that sends several
  // must clear it between them. On a wrong count it records a failure and still returns a value,
  // so the caller does not index an empty list.
  static SentRequest OnlyElsRequest() {
    const auto sent = ElsRequests();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? SentRequest{} : sent[0];
  }

  // RLS to T0 with a buffer of room bytes and 8 more (to see that nothing
  // is written past the room), its first three bytes T0's identifier.
  HBA_STATUS RlsToT0(std::uint32_t room, Bytes* buffer, HBA_UINT32* size) {
    // The extra eight bytes also make the three identifier bytes below fit when room is smaller
    // than 3. The buffer is refilled for each call, so results of an earlier call cannot pass for
    // new ones.
    buffer->assign(room + 8, kFill);
    (*buffer)[0] = 0x01;
    (*buffer)[1] = 0x04;
    (*buffer)[2] = 0x00;
    *size = room;
    // Both buffer and size go in and come out: the library reads the identifier and the room from
    // them and writes the answer and its size back.
    return HBASendRLS(h(), kOwnPort, kT0Port, buffer->data(), size);
  }
  HBA_STATUS Rps(const HBA_WWN& object, std::uint32_t room, Bytes* buffer,
                 HBA_UINT32* size) {
    // Unlike RLS, the whole buffer is fill here, as the object's WWN is passed as an argument and
    // nothing is put in the buffer.
    buffer->assign(room + 8, kFill);
    *size = room;
    return HBASendRPS(h(), kOwnPort, HBA_WWN{}, 0, object, 0, buffer->data(),
                      size);
  }
};

// The answer's first word is neither LS_ACC nor LS_RJT: the driver leaves
// the answer area as the library zeroed it.
void ForceEmptyAnswers() {
  svfsim::Fault empty = coretest::CommandFault(svf::drv::DrvElsPassThrough, 0);
  empty.status = svf::drv::status::kSuccess;
  empty.responseLen = 0;
  Host().AddFault(empty);
}

// ---------------------------------------------------------------------------
// RPL and its RLIR mode
// ---------------------------------------------------------------------------

TEST_F(Els, RplByWwnAndByDomain) {
  LoadDefault();
  Bytes buffer(256, 0);
  HBA_UINT32 size = 256;
  // By the switch's WWN from index 1; the domain is not used then.
  ASSERT_EQ(HBASendRPL(h(), kOwnPort, kSwitchPort, 7, 1, buffer.data(), &size),
            HBA_STATUS_OK);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(Slice(buffer, 0, 12),
            (Bytes{0x02, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1}));
  SentRequest rpl = OnlyElsRequest();
  EXPECT_EQ(rpl.payload,
            Cat(Destination(&kSwitchPort, 0, 1),
                Bytes{0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01}));
  EXPECT_EQ(rpl.responseRoom, 56u + 256u);

  // No agent WWN: the domain controller FF FC dd of the domain's low byte.
  Host().ClearEnvelopeLog();
  size = 256;
  ASSERT_EQ(
      HBASendRPL(h(), kOwnPort, HBA_WWN{}, 0x301, 0, buffer.data(), &size),
      HBA_STATUS_OK);
  rpl = OnlyElsRequest();
  EXPECT_EQ(rpl.payload, Cat(Destination(nullptr, 0xFFFC01, 4),
                             Bytes{0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A domain with no switch: the driver's failure, and the size 0.
  size = 256;
  EXPECT_EQ(HBASendRPL(h(), kOwnPort, HBA_WWN{}, 5, 0, buffer.data(), &size),
            HBA_STATUS_ERROR);
  EXPECT_EQ(size, 0u);
}

TEST_F(Els, RplRejectAndNeither) {
  LoadDefault();
  // A remote port does not serve RPL: LS_RJT, 8 bytes.
  Bytes buffer(100, kFill);
  HBA_UINT32 size = 100;
  EXPECT_EQ(HBASendRPL(h(), kOwnPort, kT0Port, 0, 0, buffer.data(), &size),
            HBA_STATUS_ERROR_ELS_REJECT);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(Slice(buffer, 0, 8), kNotSupported);
  // The ninth byte still holds the fill, so a reject copies its eight bytes and no more, although
  // the caller had room for 100.
  EXPECT_EQ(buffer[8], kFill);
  // With 4 bytes of room the driver's answer does not fit the 60 bytes it
  // was offered: its failure, and the size 0.
  buffer.assign(8, kFill);
  size = 4;
  EXPECT_EQ(HBASendRPL(h(), kOwnPort, kT0Port, 0, 0, buffer.data(), &size),
            HBA_STATUS_ERROR_MORE_DATA);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buffer, Bytes(8, kFill));
  // Neither accept nor reject: 0, the room copied as the driver left it.
  ForceEmptyAnswers();
  // Filled again with a nonzero value, so the sixteen zeros expected below can only come from the
  // copy.
  buffer.assign(16, kFill);
  size = 16;
  EXPECT_EQ(HBASendRPL(h(), kOwnPort, kSwitchPort, 0, 0, buffer.data(), &size),
            HBA_STATUS_OK);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(buffer, Bytes(16, 0));
}

TEST_F(Els, RplWithARlirBufferSendsTheReport) {
  LoadDefault();
  Bytes buffer(64, 0);
  buffer[0] = 0x79;
  HBA_UINT32 size = 64;
  ASSERT_EQ(HBASendRPL(h(), kOwnPort, kSwitchPort, 9, 3, buffer.data(), &size),
            HBA_STATUS_OK);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(Slice(buffer, 0, 4), (Bytes{0x02, 0, 0, 0}));
  // The report: a 108-byte block twice, then the agent WWN twice; the
  // starting index is not used.
  Bytes block(108, 0);
  block[0] = 0x79;
  block[4] = 0x11;
  block[5] = 0x10;
  block[6] = 0x04;
  block[7] = 0x20;
  for (int i = 0; i < 12; ++i) {
    std::copy(kSwitchPort.wwn, kSwitchPort.wwn + 8, block.begin() + 8 + 8 * i);
  }
  const Bytes want =
      Cat(Cat(Cat(Cat(Destination(&kSwitchPort, 0, 1), block), block),
              WwnBytes(kSwitchPort)),
          WwnBytes(kSwitchPort));
  ASSERT_EQ(want.size(), 264u);
  const SentRequest rlir = OnlyElsRequest();
  EXPECT_EQ(rlir.payload, want);
  EXPECT_EQ(rlir.responseRoom, 56u + 64u);

  // The RLIR mode's failures leave size and buffer alone.
  struct Case {
    std::uint32_t driverStatus;
    HBA_STATUS want;
  };
  for (const Case& c :
       {Case{svf::drv::status::kError, HBA_STATUS_ERROR_ELS_REJECT},
        Case{svf::drv::status::kBusy, HBA_STATUS_ERROR}}) {
    SCOPED_TRACE(c.driverStatus);
    Host().ClearFaults();
    svfsim::Fault f = coretest::CommandFault(svf::drv::DrvElsPassThrough, 0);
    f.status = c.driverStatus;
    Host().AddFault(f);
    buffer.assign(64, kFill);
    buffer[0] = 0x79;
    size = 64;
    EXPECT_EQ(
        HBASendRPL(h(), kOwnPort, kSwitchPort, 0, 0, buffer.data(), &size),
        c.want);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(buffer[0], 0x79);
    EXPECT_EQ(buffer[1], kFill);
  }
}

TEST_F(Els, RplReadsOnlyTheBytesItWasGiven) {
  LoadDefault();
  // Size 0: the 0x79 behind it is not the caller's, so a plain RPL.
  Bytes buffer(8, 0);
  buffer[0] = 0x79;
  HBA_UINT32 size = 0;
  HBASendRPL(h(), kOwnPort, kSwitchPort, 0, 0, buffer.data(), &size);
  const SentRequest rpl = OnlyElsRequest();
  // 44 is the 32-byte destination plus the 12-byte RPL. A report would have been 264 bytes long,
  // so the length alone tells the modes apart.
  EXPECT_EQ(rpl.payload.size(), 44u);
  EXPECT_EQ(rpl.responseRoom, 56u);
  EXPECT_EQ(buffer[0], 0x79);
}

// The envelope, 116 + 56 + size, must be a device control the platform
// carries: at most 16 MiB less 64 KiB. Beyond it nothing is obtained or
// sent: before, a room of 64 MiB cost two buffers of its size and a
// request.
TEST_F(Els, RplRoomsAtTheirBound) {
  constexpr std::uint32_t kLargest = 16u * 1024 * 1024 - 64 * 1024 - 116;
  std::uint32_t room = 0;
  EXPECT_TRUE(svf::ElsResponseRoom(0, &room));
  EXPECT_EQ(room, 56u);
  EXPECT_TRUE(svf::ElsResponseRoom(kLargest - 56, &room));
  EXPECT_EQ(room, kLargest);
  room = 7;
  EXPECT_FALSE(svf::ElsResponseRoom(kLargest - 55, &room));
  EXPECT_EQ(room, 7u);
  EXPECT_FALSE(svf::ElsResponseRoom(0xFFFFFFFFu - 171, &room));
  EXPECT_EQ(room, 7u);

  LoadDefault();
  constexpr std::uint32_t k64MiB = 64u << 20;
  const svftest::alloc::SpareRoom buffer(k64MiB);
  ASSERT_TRUE(buffer);
  for (bool rlir : {false, true}) {
    for (const HBA_UINT32 given :
         {kLargest - 55, k64MiB, 0xFFFFFFFFu - 171, 0xFFFFFFFFu}) {
      SCOPED_TRACE(testing::Message() << (rlir ? "RLIR, " : "") << given);
      buffer.get()[0] = rlir ? 0x79 : 0;
      HBA_UINT32 size = given;
      svftest::alloc::Arm(0);
      const HBA_STATUS status =
          HBASendRPL(h(), kOwnPort, kSwitchPort, 0, 0, buffer.get(), &size);
      svftest::alloc::Disarm();
      EXPECT_EQ(status, HBA_STATUS_ERROR);
      EXPECT_LT(svftest::alloc::PeakBytes(), 1u << 20);
      EXPECT_EQ(size, given);
    }
  }
  EXPECT_TRUE(SentRequests().empty());
  EXPECT_EQ(buffer.get()[1], 0);
}

// ---------------------------------------------------------------------------
// RLS
// ---------------------------------------------------------------------------

TEST_F(Els, RlsRequestAndItsAccept) {
  LoadDefault();
  Bytes buffer;
  HBA_UINT32 size = 0;
  ASSERT_EQ(RlsToT0(100, &buffer, &size), HBA_STATUS_OK);
  EXPECT_EQ(size, 100u);
  // The first three bytes held the identifier on entry, so this also shows that the answer
  // replaces them.
  EXPECT_EQ(Slice(buffer, 0, 28), kT0Lesb);
  EXPECT_EQ(buffer[28], kFill);
  const SentRequest rls = OnlyElsRequest();
  // The identifier appears twice: in the destination block, where flags 5 go with WWN and
  // identifier together, and in the last three bytes of the eight-byte RLS request.
  EXPECT_EQ(rls.payload, Cat(Destination(&kT0Port, 0x010400, 5),
                             Bytes{0x0F, 0, 0, 0, 0, 0x01, 0x04, 0x00}));
  // 56 + 28: the room follows the fixed length of the RLS accept and not the caller's 100 bytes.
  EXPECT_EQ(rls.responseRoom, 84u);

  // Twenty bytes: twenty copied, MORE_DATA, the size kept.
  ASSERT_EQ(RlsToT0(20, &buffer, &size), HBA_STATUS_ERROR_MORE_DATA);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(Slice(buffer, 0, 20), Slice(kT0Lesb, 0, 20));
  EXPECT_EQ(buffer[20], kFill);
}

TEST_F(Els, RlsTakesTheIdentifierFromTheBytesItWasGiven) {
  LoadDefault();
  // Two bytes of room: 01 04, and a zero for the byte not given.
  Bytes buffer = {0x01, 0x04, 0x77, 0x77};
  HBA_UINT32 size = 2;
  HBASendRLS(h(), kOwnPort, kT0Port, buffer.data(), &size);
  SentRequest rls = OnlyElsRequest();
  EXPECT_EQ(Slice(rls.payload, 16, 3), (Bytes{0x01, 0x04, 0x00}));
  // Offset 37 is the 32-byte destination plus 5, the identifier inside the request itself. The 77
  // that follows the two given bytes must appear in neither place.
  EXPECT_EQ(Slice(rls.payload, 37, 3), (Bytes{0x01, 0x04, 0x00}));
  // No room at all: identifier 0.
  Host().ClearEnvelopeLog();
  // The buffer still starts with 01 04, so an identifier of zero shows that nothing was read from
  // it.
  size = 0;
  HBASendRLS(h(), kOwnPort, kT0Port, buffer.data(), &size);
  rls = OnlyElsRequest();
  EXPECT_EQ(Slice(rls.payload, 16, 3), (Bytes{0, 0, 0}));
}

TEST_F(Els, RlsRejectsAndFailures) {
  LoadRejectingRls();
  Bytes buffer;
  HBA_UINT32 size = 0;
  // Reject with room to spare: 8 bytes and size 8; with 4: 4 bytes, size 4.
  ASSERT_EQ(RlsToT0(100, &buffer, &size), HBA_STATUS_ERROR_ELS_REJECT);
  EXPECT_EQ(size, 8u);
  // Reason 09 and explanation 2A are the values the topology above gives, not those of an
  // unsupported service.
  EXPECT_EQ(Slice(buffer, 0, 8), (Bytes{0x01, 0, 0, 0, 0, 0x09, 0x2A, 0}));
  EXPECT_EQ(buffer[8], kFill);
  ASSERT_EQ(RlsToT0(4, &buffer, &size), HBA_STATUS_ERROR_ELS_REJECT);
  // A short buffer does not turn a reject into MORE_DATA, as it does for an accept. The status
  // stays the reject and the size becomes the number of bytes copied.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(Slice(buffer, 0, 4), (Bytes{0x01, 0, 0, 0}));
  EXPECT_EQ(buffer[4], kFill);

  // Nobody with that WWN: the driver's failure, size 0.
  buffer.assign(32, 0);
  size = 32;
  EXPECT_EQ(HBASendRLS(h(), kOwnPort, kNowhere, buffer.data(), &size),
            HBA_STATUS_ERROR);
  EXPECT_EQ(size, 0u);
  // Neither accept nor reject: 0, 28 bytes copied.
  ForceEmptyAnswers();
  ASSERT_EQ(RlsToT0(40, &buffer, &size), HBA_STATUS_OK);
  EXPECT_EQ(size, 40u);
  // Zeros here show that the copy took place, since the buffer held the identifier and the fill
  // before the call.
  EXPECT_EQ(Slice(buffer, 0, 28), Bytes(28, 0));
  EXPECT_EQ(buffer[28], kFill);
}

TEST_F(Els, RlsRequestGoesToTheDebuggerOutputNotToStandardOutput) {
  LoadDefault();
  svftest::TempDir dir;
  const std::string debugFile = dir.File("debug.txt");
  const std::string stdoutFile = dir.File("stdout.txt");
  const std::string previous = [] {
    const char* v = std::getenv("SVFHBA_DEBUG_OUTPUT");
    return std::string(v != nullptr ? v : "");
  }();
  svftest::SetEnv("SVFHBA_DEBUG_OUTPUT", debugFile.c_str());

  // Standard output goes to a file for the length of the call.
  std::fflush(stdout);
  const int saved = dup(fileno(stdout));
  ASSERT_GE(saved, 0);
  std::FILE* capture = std::fopen(stdoutFile.c_str(), "w");
  ASSERT_NE(capture, nullptr);
  ASSERT_GE(dup2(fileno(capture), fileno(stdout)), 0);
  Bytes buffer;
  HBA_UINT32 size = 0;
  const HBA_STATUS result = RlsToT0(100, &buffer, &size);
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::fclose(capture);
  svftest::SetEnv("SVFHBA_DEBUG_OUTPUT",
                  previous.empty() ? nullptr : previous.c_str());

  EXPECT_EQ(result, HBA_STATUS_OK);
  EXPECT_EQ(svftest::ReadFile(stdoutFile), "");
#ifdef _WIN32
  // The debugger output of Windows cannot be read back here.
#else
  const std::string line = "[SVFAPI2:](" +
                           std::to_string(svf::plat::CurrentThreadId()) +
                           "): "
                           "\n\t00 00 00 00\t00 00 00 00"
                           "\n\t50 25 35 60\t00 00 10 01"
                           "\n\t01 04 00 00\t05 00 00 00"
                           "\n\t00 00 00 00\t00 00 00 00"
                           "\n\t0F 00 00 00\t00 01 04 00\n";
  EXPECT_EQ(svftest::ReadFile(debugFile), line);
#endif
}

// ---------------------------------------------------------------------------
// RPS
// ---------------------------------------------------------------------------

TEST_F(Els, RpsRequestAcceptAndReject) {
  LoadDefault();
  Bytes buffer;
  HBA_UINT32 size = 0;
  ASSERT_EQ(Rps(kT0Port, 100, &buffer, &size), HBA_STATUS_OK);
  EXPECT_EQ(size, 100u);
  Bytes accept(64, 0);
  accept[0] = 0x02;
  // The counters follow a 4-byte head in the RLS accept but start at offset 12 here, so the 24
  // counter bytes move by eight: the 5 goes from byte 23 to byte 31. Bytes 36 to 63 stay zero.
  std::copy(kT0Lesb.begin() + 4, kT0Lesb.end(), accept.begin() + 12);
  EXPECT_EQ(Slice(buffer, 0, 64), accept);
  EXPECT_EQ(buffer[64], kFill);
  const SentRequest rps = OnlyElsRequest();
  // The object's WWN is used as the destination, with flag 1 and no identifier. The 12-byte
  // request holds nothing but its first byte 56.
  EXPECT_EQ(rps.payload, Cat(Destination(&kT0Port, 0, 1),
                             Bytes{0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // 56 + 64, the full length of an RPS accept, whatever room the caller has beyond it.
  EXPECT_EQ(rps.responseRoom, 120u);

  ASSERT_EQ(Rps(kT0Port, 20, &buffer, &size), HBA_STATUS_ERROR_MORE_DATA);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(Slice(buffer, 0, 20), Slice(accept, 0, 20));
  // The changer refuses RPS; with 4 bytes of room 4 bytes are copied.
  ASSERT_EQ(Rps(kT3Port, 100, &buffer, &size), HBA_STATUS_ERROR_ELS_REJECT);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(Slice(buffer, 0, 8), kNotSupported);
  EXPECT_EQ(buffer[8], kFill);
  ASSERT_EQ(Rps(kT3Port, 4, &buffer, &size), HBA_STATUS_ERROR_ELS_REJECT);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(Slice(buffer, 0, 4), Slice(kNotSupported, 0, 4));
  EXPECT_EQ(buffer[4], kFill);
  // Nobody there.
  ASSERT_EQ(Rps(kNowhere, 100, &buffer, &size), HBA_STATUS_ERROR);
  EXPECT_EQ(size, 0u);
}

TEST_F(Els, RpsIgnoresAgentDomainAndPortNumber) {
  LoadDefault();
  Bytes a(64, 0), b(64, 0);
  HBA_UINT32 sa = 64, sb = 64;
  // A WWN unlike the others in this test, so that it would be visible in the payload if it were
  // used.
  const HBA_WWN agent = {{9, 8, 7, 6, 5, 4, 3, 2}};
  ASSERT_EQ(HBASendRPS(h(), kOwnPort, HBA_WWN{}, 0, kT0Port, 0, a.data(), &sa),
            HBA_STATUS_OK);
  ASSERT_EQ(HBASendRPS(h(), kT0Port, agent, 0x77, kT0Port, 12, b.data(), &sb),
            HBA_STATUS_OK);
  const auto sent = ElsRequests();
  ASSERT_EQ(sent.size(), 2u);
  // The second call differs in port, agent, domain and port number and shares only the object, so
  // equal payloads show that none of the four reaches the wire.
  EXPECT_EQ(sent[0].payload, sent[1].payload);
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------
// Gates and pointers, all three
// ---------------------------------------------------------------------------

TEST_F(Els, GatesPointersAndHandles) {
  struct Gate {
    std::uint32_t driver;
    const char* model;
    HBA_STATUS want;
  };
  const Gate gates[] = {
      {90104, "KV7A", HBA_STATUS_ERROR_NOT_SUPPORTED},
      {90104, "KV8A", HBA_STATUS_ERROR_NOT_SUPPORTED},
      {90104, "KV8AX", HBA_STATUS_ERROR_NOT_SUPPORTED},
      {70502, nullptr, HBA_STATUS_ERROR_NOT_SUPPORTED},
      {70503, nullptr, HBA_STATUS_ERROR_INCOMPATIBLE},
      {80199, nullptr, HBA_STATUS_ERROR_INCOMPATIBLE},
      {80200, nullptr, HBA_STATUS_OK},
  };
  for (const Gate& g : gates) {
    SCOPED_TRACE(std::to_string(g.driver) + (g.model ? g.model : ""));
    LoadDefault(g.driver, g.model);
    Bytes buffer(100, 0);
    HBA_UINT32 size = 100;
    EXPECT_EQ(
        HBASendRPL(h(), kOwnPort, kSwitchPort, 0, 0, buffer.data(), &size),
        g.want);
    size = 100;
    buffer[0] = 0x79;
    EXPECT_EQ(
        HBASendRPL(h(), kOwnPort, kSwitchPort, 0, 0, buffer.data(), &size),
        g.want);
    size = 100;
    buffer[0] = 0x01;
    buffer[1] = 0x04;
    buffer[2] = 0x00;
    EXPECT_EQ(HBASendRLS(h(), kOwnPort, kT0Port, buffer.data(), &size), g.want);
    size = 100;
    EXPECT_EQ(HBASendRPS(h(), kOwnPort, HBA_WWN{}, 0, kT0Port, 0, buffer.data(),
                         &size),
              g.want);
    if (g.want != HBA_STATUS_OK) {
      EXPECT_EQ(size, 100u);
      EXPECT_TRUE(SentRequests().empty());
    }
  }

  LoadDefault();
  Bytes buffer(100, kFill);
  HBA_UINT32 size = 100;
  for (HBA_HANDLE bad : {0u, 65u, coretest::OtherHandle(h())}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(
        HBASendRPL(bad, kOwnPort, kSwitchPort, 0, 0, buffer.data(), &size),
        HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(HBASendRLS(bad, kOwnPort, kT0Port, buffer.data(), &size),
              HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(HBASendRPS(bad, kOwnPort, HBA_WWN{}, 0, kT0Port, 0, buffer.data(),
                         &size),
              HBA_STATUS_ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(HBASendRPL(h(), kOwnPort, kSwitchPort, 0, 0, nullptr, &size),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(
      HBASendRPL(h(), kOwnPort, kSwitchPort, 0, 0, buffer.data(), nullptr),
      HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBASendRLS(h(), kOwnPort, kT0Port, nullptr, &size),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBASendRLS(h(), kOwnPort, kT0Port, buffer.data(), nullptr),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBASendRPS(h(), kOwnPort, HBA_WWN{}, 0, kT0Port, 0, nullptr, &size),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBASendRPS(h(), kOwnPort, HBA_WWN{}, 0, kT0Port, 0, buffer.data(),
                       nullptr),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(buffer, Bytes(100, kFill));
  EXPECT_TRUE(SentRequests().empty());
}

// ---------------------------------------------------------------------------
// Trace file
// ---------------------------------------------------------------------------

// The lines of a trace-file text that belong to the module mgt, with the
// dumps that follow them (every line up to the next one of another
// module's entry).
std::string MgtEntries(const std::string& text) {
  std::string out;
  // Dump lines have no module name of their own, so they follow the decision made for the entry
  // before them. Text ahead of the first mgt entry is dropped.
  bool keep = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // Without a final newline, end is the last character's index, so the substring below still
    // includes it and at becomes text.size().
    if (end == std::string::npos) end = text.size() - 1;
    const std::string line = text.substr(at, end + 1 - at);
    at = end + 1;
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("mgt(", 0) == 0) {
      keep = true;
    } else if (line.rfind("hbaapi(", 0) == 0 ||
               line.rfind("SRB_IO_CONTROL", 0) == 0 ||
               line.rfind("EXT_IOCTL", 0) == 0) {
      keep = false;
    }
    if (keep) out += line;
  }
  return out;
}

TEST_F(Els, TraceFileLinesAndDumps) {
  LoadDefault();
  const std::string blanks(8 * 3, ' ');
  const std::string rejectDump =
      "Length Showing = 8\n"
      "  0000 :  01 00 00 00 00 0b 00 00" +
      blanks + "  :  ........        \n";
  const std::string rlsAcceptDump =
      "Length Showing = 28\n"
      "  0000 :  02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01  :  "
      "................\n"
      "  0010 :  00 00 00 00 00 00 00 05 00 00 00 00" +
      std::string(4 * 3, ' ') + "  :  ............    \n";
  struct Case {
    const char* what;
    std::function<void(HBA_HANDLE)> call;
    std::string want;  // the mgt entries, dumps included
    bool prefix;       // want is the entries' beginning only
  };
  auto rls = [](const HBA_WWN& dest) {
    return [dest](HBA_HANDLE h) {
      Bytes b = {0x01, 0x04, 0x00};
      b.resize(64, 0);
      HBA_UINT32 s = 64;
      HBASendRLS(h, kOwnPort, dest, b.data(), &s);
    };
  };
  auto rps = [](const HBA_WWN& object) {
    return [object](HBA_HANDLE h) {
      Bytes b(100, 0);
      HBA_UINT32 s = 100;
      HBASendRPS(h, kOwnPort, HBA_WWN{}, 0, object, 0, b.data(), &s);
    };
  };
  const std::string rpsAcceptHead =
      "mgt(1100): HBASendRPS(): ELS Accept Buffer\n"
      "Length Showing = 64\n"
      "  0000 :  02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  :  "
      "................\n";
  const Case cases[] = {
      {"RLS accept", rls(kT0Port),
       "mgt(0970): HBASendRLS(): RLS Accept Buffer\n" + rlsAcceptDump, false},
      {"RLS transport failure", rls(kNowhere),
       "mgt(0935): HBASendRLS(): RLS Reject Status 1 \n", false},
      {"RPS reject", rps(kT3Port),
       "mgt(1085): HBASendRPS(): ELS Reject Status 13 \n"
       "mgt(1086): HBASendRPS(): ELS Reject Buffer\n" +
           rejectDump,
       false},
      {"RPS accept", rps(kT0Port), rpsAcceptHead, true},
      {"RPS transport failure", rps(kNowhere), "", false},
      {"RPL transport failure",
       [](HBA_HANDLE h) {
         Bytes b(64, 0);
         HBA_UINT32 s = 64;
         HBASendRPL(h, kOwnPort, kNowhere, 0, 0, b.data(), &s);
       },
       "mgt(0786): HBASendRPL(): RPL Reject Status 1 \n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    svftest::CapturedStream trace;
    slot().TraceFile = trace.get();
    c.call(h());
    slot().TraceFile = nullptr;
    const std::string entries = MgtEntries(trace.Text());
    EXPECT_EQ(c.prefix ? entries.substr(0, c.want.size()) : entries, c.want);
  }
}

TEST_F(Els, RplTraceFileHasTheDumpsAlone) {
  LoadDefault();
  auto traced = [&](const HBA_WWN& agent, std::uint32_t room) {
    svftest::CapturedStream trace;
    slot().TraceFile = trace.get();
    Bytes b(room, 0);
    HBA_UINT32 s = room;
    HBASendRPL(h(), kOwnPort, agent, 0, 0, b.data(), &s);
    slot().TraceFile = nullptr;
    const std::string text = trace.Text();
    // After the transport's answer dump, which ends the text's envelope
    // part, comes the library's own dump.
    const std::size_t last = text.rfind("Length Showing = ");
    return last == std::string::npos ? std::string() : text.substr(last);
  };
  const std::string blanks(8 * 3, ' ');
  EXPECT_EQ(traced(kT0Port, 64),
            "Length Showing = 8\n"
            "  0000 :  01 00 00 00 00 0b 00 00" +
                blanks + "  :  ........        \n");
  EXPECT_EQ(traced(kSwitchPort, 12),
            "Length Showing = 12\n"
            "  0000 :  02 00 00 00 00 00 00 05 00 00 00 00" +
                std::string(4 * 3, ' ') + "  :  ............    \n");
}

// The link services keep no state: threads sending them on one handle at
// once each get their own answer.
TEST_F(Els, ThreadsOnOneHandleAtOnce) {
  LoadDefault();
  constexpr int kThreads = 4;
  constexpr int kCalls = 20;
  // One counter for each thread, written by that thread alone and read after the join, so no lock
  // is needed.
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Built anew for every call, because the accept overwrites the identifier in the first
        // three bytes.
        Bytes rls = {0x01, 0x04, 0x00};
        rls.resize(28, 0);
        HBA_UINT32 rlsSize = 28;
        Bytes rps(64, 0);
        HBA_UINT32 rpsSize = 64;
        // RLS goes to a port that accepts and RPS to one that rejects, so an answer delivered to
        // the wrong thread would show as a wrong status or wrong bytes.
        const bool ok =
            HBASendRLS(h(), kOwnPort, kT0Port, rls.data(), &rlsSize) ==
                HBA_STATUS_OK &&
            rls == kT0Lesb &&
            HBASendRPS(h(), kOwnPort, HBA_WWN{}, 0, kT3Port, 0, rps.data(),
                       &rpsSize) == HBA_STATUS_ERROR_ELS_REJECT &&
            rpsSize == 8 && Slice(rps, 0, 8) == kNotSupported;
        if (ok) ++good[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The threads only count; the expectation is made here, so a failure names the thread and how
  // many of its 20 rounds succeeded.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kCalls) << t;
}

}  // namespace
