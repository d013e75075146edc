// CT pass-through over the simulated host: the request reaches the driver
// unchanged, the answer is accepted by its preamble alone, the gates and
// sizes, and the trace file's two entries with their dumps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "support/core_fixture.h"
#include "support/env.h"
#include "svf/ct.h"
#include "svf/driver_records.h"

namespace {

using coretest::AdapterJson;
using coretest::Bytes;
using coretest::Host;
using coretest::OneAdapterTopology;
using coretest::Quoted;
using coretest::SentRequests;

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new coretest::HostEnvironment("ct-pass"));

constexpr std::uint8_t kFill = 0xEE;

// GID_FT for FCP to the name server, as a caller builds it: the preamble
// (revision 1, GS type 0xFC, subtype 0x02, command 0x0171) and the type.
const Bytes kGidFt = {0x01, 0x00, 0x00, 0x00, 0xFC, 0x02, 0x00,
                      0x00, 0x01, 0x71, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
// Its accept from a fabric whose only FCP port is the adapter's own.
const Bytes kGidFtAccept = {0x01, 0x00, 0x00, 0x00, 0xFC, 0x02, 0x00,
                            0x00, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x80, 0x01, 0x02, 0x00};

class CtPassThru : public coretest::OneAdapterTest {
 protected:
  // One adapter on a fabric, no remote ports.
  void LoadFabric(std::uint32_t driverVersion = 0,
                  const char* model = nullptr) {
    const std::string topology = OneAdapterTopology(AdapterJson(
        {{"portId", Quoted("0x010200")},
         {"fabric", "{\"switchNodeWwn\": \"10:00:02:53:56:ff:00:01\"}"}}));
    Load(&topology, 0, driverVersion, model);
  }

  // Sends request with a response buffer of room bytes filled with kFill.
  HBA_STATUS Send(Bytes request, std::uint32_t room, Bytes* response,
                  HBA_UINT32* size = nullptr) {
    response->assign(room, kFill);
    HBA_UINT32 given = room;
    HBA_UINT32* s = size != nullptr ? size : &given;
    *s = room;
    return HBASendCTPassThru(h(), HBA_WWN{}, request.data(),
                             static_cast<HBA_UINT32>(request.size()),
                             response->data(), s);
  }
};

TEST_F(CtPassThru, RequestGoesUnchangedAndTheAnswerComesBack) {
  LoadFabric();
  Bytes response;
  HBA_UINT32 size = 0;
  ASSERT_EQ(Send(kGidFt, 64, &response, &size), HBA_STATUS_OK);
  // The answer is 20 bytes; the rest of the buffer keeps what it held,
  // and the size stays the room given.
  EXPECT_EQ(Bytes(response.begin(), response.begin() + 20), kGidFtAccept);
  EXPECT_EQ(response[20], kFill);
  EXPECT_EQ(response[63], kFill);
  EXPECT_EQ(size, 64u);
  const auto sent = SentRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].controlCode, svf::drv::DrvCtPassThrough);
  EXPECT_EQ(sent[0].subCode, 0u);
  EXPECT_EQ(sent[0].payload, kGidFt);
  EXPECT_EQ(sent[0].responseRoom, 64u);
}

TEST_F(CtPassThru, OnlyThePreambleDecides) {
  LoadFabric();
  Bytes response;
  // A reject (response code 0x8001) carries the request's preamble: the
  // call succeeds, and the caller reads the reject.
  Bytes gpnId = {0x01, 0x00, 0x00, 0x00, 0xFC, 0x02, 0x00, 0x00, 0x01, 0x12,
                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x09, 0x00};
  ASSERT_EQ(Send(gpnId, 32, &response), HBA_STATUS_OK);
  EXPECT_EQ(response[8], 0x80);
  EXPECT_EQ(response[9], 0x01);
  EXPECT_EQ(response[13], 0x09);

  // A driver that leaves the buffer as it was (all zeros): not an answer
  // to this request.
  svfsim::Fault empty = coretest::CommandFault(svf::drv::DrvCtPassThrough, 0);
  empty.status = svf::drv::status::kSuccess;
  empty.responseLen = 0;
  Host().AddFault(empty);
  Bytes zeros(32, 0);
  HBA_UINT32 size = 32;
  EXPECT_EQ(
      HBASendCTPassThru(h(), HBA_WWN{}, gpnId.data(), 20, zeros.data(), &size),
      HBA_STATUS_ERROR);
  EXPECT_EQ(zeros, Bytes(32, 0));
}

TEST_F(CtPassThru, DriverFailuresAreHandedOn) {
  LoadFabric();
  svfsim::Fault busy = coretest::CommandFault(svf::drv::DrvCtPassThrough, 0);
  busy.status = svf::drv::status::kBusy;
  Host().AddFault(busy);
  Bytes response;
  EXPECT_EQ(Send(kGidFt, 32, &response), HBA_STATUS_ERROR_BUSY);
  Host().ClearFaults();
  // An answer longer than the room: the part that fits, and MORE_DATA.
  EXPECT_EQ(Send(kGidFt, 16, &response), HBA_STATUS_ERROR_MORE_DATA);
  EXPECT_EQ(Bytes(response.begin(), response.begin() + 16),
            Bytes(kGidFtAccept.begin(), kGidFtAccept.begin() + 16));
}

TEST_F(CtPassThru, GatesHandlesPointersAndSizes) {
  Bytes response(32, kFill);
  Bytes request = kGidFt;
  HBA_UINT32 size = 32;
  struct Gate {
    std::uint32_t driver;
    const char* model;
    HBA_STATUS want;
  };
  for (const Gate& g : {Gate{70502, nullptr, HBA_STATUS_ERROR_NOT_SUPPORTED},
                        Gate{90104, "KV7A", HBA_STATUS_ERROR_NOT_SUPPORTED},
                        Gate{70503, "KV8A", HBA_STATUS_OK}}) {
    SCOPED_TRACE(g.driver);
    LoadFabric(g.driver, g.model);
    EXPECT_EQ(HBASendCTPassThru(h(), HBA_WWN{}, request.data(), 20,
                                response.data(), &size),
              g.want);
    EXPECT_EQ(SentRequests().size(), g.want == HBA_STATUS_OK ? 1u : 0u);
  }

  LoadFabric();
  for (HBA_HANDLE bad : {0u, 65u, coretest::OtherHandle(h())}) {
    EXPECT_EQ(HBASendCTPassThru(bad, HBA_WWN{}, nullptr, 0, nullptr, nullptr),
              HBA_STATUS_ERROR_INVALID_HANDLE);
  }
  struct Case {
    const char* what;
    void* request;
    HBA_UINT32 requestSize;
    void* response;
    HBA_UINT32* size;
    HBA_UINT32 room;
    HBA_STATUS want;
  };
  const Case cases[] = {
      {"null request", nullptr, 20, response.data(), &size, 32,
       HBA_STATUS_ERROR_ARG},
      {"null response", request.data(), 20, nullptr, &size, 32,
       HBA_STATUS_ERROR_ARG},
      {"null size", request.data(), 20, response.data(), nullptr, 32,
       HBA_STATUS_ERROR_ARG},
      {"request of 7", request.data(), 7, response.data(), &size, 32,
       HBA_STATUS_ERROR_ARG},
      {"room of 7", request.data(), 20, response.data(), &size, 7,
       HBA_STATUS_ERROR_ARG},
      // 116 + room beyond 32 bits: the transport refuses it unsent.
      {"room beyond 32 bits", request.data(), 20, response.data(), &size,
       0xFFFFFFFFu - 115, HBA_STATUS_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size = c.room;
    std::fill(response.begin(), response.end(), kFill);
    EXPECT_EQ(HBASendCTPassThru(h(), HBA_WWN{}, c.request, c.requestSize,
                                c.response, c.size),
              c.want);
    EXPECT_EQ(size, c.room);
    EXPECT_EQ(response, Bytes(32, kFill));
  }
  EXPECT_TRUE(SentRequests().empty());

  // Eight bytes of each are enough to be sent (the name server refuses a
  // request without its whole preamble).
  size = 8;
  EXPECT_EQ(HBASendCTPassThru(h(), HBA_WWN{}, request.data(), 8,
                              response.data(), &size),
            HBA_STATUS_ERROR);
  size = 8;
  EXPECT_EQ(HBASendCTPassThru(h(), HBA_WWN{}, request.data(), 20,
                              response.data(), &size),
            HBA_STATUS_ERROR_MORE_DATA);
  EXPECT_EQ(SentRequests().size(), 2u);
}

// A request or room whose envelope the platform cannot carry is refused
// before anything is obtained, traced or sent, in both forms: before, the
// library obtained an envelope of the whole room (64 MiB) and sent it.
TEST_F(CtPassThru, ARequestOrRoomTooLargeToCarryIsRefusedFirst) {
  LoadFabric();
  constexpr std::uint32_t k64MiB = 64u << 20;
  const svftest::alloc::SpareRoom request(k64MiB), response(k64MiB);
  ASSERT_TRUE(request && response);
  std::memcpy(request.get(), kGidFt.data(), kGidFt.size());
  struct Case {
    bool version1;
    HBA_UINT32 requestSize, room;
  };
  for (const Case c : {Case{false, 20, k64MiB}, Case{false, 20, 0xFFFFFFFFu},
                       Case{false, k64MiB, 32}, Case{false, 0xFFFFFFFFu, 32},
                       Case{true, 20, k64MiB}, Case{true, k64MiB, 32}}) {
    SCOPED_TRACE(testing::Message() << (c.version1 ? "version 1, " : "")
                                    << c.requestSize << " and " << c.room);
    HBA_UINT32 room = c.room;
    svftest::CapturedStream trace;
    slot().TraceFile = trace.get();
    svftest::alloc::Arm(0);
    const HBA_STATUS status =
        c.version1 ? HBASendCTPassThruV1(h(), request.get(), c.requestSize,
                                         response.get(), c.room)
                   : HBASendCTPassThru(h(), HBA_WWN{}, request.get(),
                                       c.requestSize, response.get(), &room);
    svftest::alloc::Disarm();
    slot().TraceFile = nullptr;
    EXPECT_EQ(status, HBA_STATUS_ERROR);
    EXPECT_LT(svftest::alloc::PeakBytes(), 1u << 20);
    EXPECT_EQ(room, c.room);
    EXPECT_EQ(trace.Text(), "");
  }
  EXPECT_TRUE(SentRequests().empty());
  EXPECT_EQ(response.get()[0], 0);
}

TEST_F(CtPassThru, VersionOneFormIsTheVersionTwoFormWithoutAPort) {
  LoadFabric();
  Bytes v2;
  ASSERT_EQ(Send(kGidFt, 24, &v2), HBA_STATUS_OK);
  Bytes request = kGidFt;
  Bytes v1(24, kFill);
  EXPECT_EQ(HBASendCTPassThruV1(h(), request.data(), 20, v1.data(), 24),
            HBA_STATUS_OK);
  EXPECT_EQ(v1, v2);
  const auto sent = SentRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, sent[0].payload);
  EXPECT_EQ(sent[1].responseRoom, sent[0].responseRoom);
  EXPECT_EQ(HBASendCTPassThruV1(h(), request.data(), 20, v1.data(), 7),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBASendCTPassThruV1(0, request.data(), 20, v1.data(), 24),
            HBA_STATUS_ERROR_INVALID_HANDLE);
}

TEST_F(CtPassThru, TraceFileGetsBothBuffersDumped) {
  LoadFabric();
  svftest::CapturedStream trace;
  slot().TraceFile = trace.get();
  Bytes response;
  const HBA_STATUS result = Send(kGidFt, 24, &response);
  slot().TraceFile = nullptr;
  ASSERT_EQ(result, HBA_STATUS_OK);
  const std::string text = trace.Text();

  const std::string blanks12(12 * 3, ' ');
  const std::string request =
      "ct(0112): HBASendCTPassThru(): CT Request buffer to DeviceIoControl\n"
      "Length Showing = 20\n"
      "  0000 :  01 00 00 00 fc 02 00 00 01 71 00 00 00 00 00 00  :  "
      ".........q......\n"
      "  0010 :  00 00 00 08" +
      blanks12 +
      "  :  ....            \n"
      "hbaapi(0347): ";
  // The whole room is dumped, the four bytes the driver did not write too.
  const std::string answer =
      "ct(0127): HBASendCTPassThru(): CT Response buffer from "
      "DeviceIoControl\n"
      "Length Showing = 24\n"
      "  0000 :  01 00 00 00 fc 02 00 00 80 02 00 00 00 00 00 00  :  "
      "................\n"
      "  0010 :  80 01 02 00 ee ee ee ee" +
      std::string(8 * 3, ' ') + "  :  ........        \n";
  EXPECT_EQ(text.rfind(request, 0), 0u) << text;
  ASSERT_GE(text.size(), answer.size());
  EXPECT_EQ(text.substr(text.size() - answer.size()), answer) << text;

  // A refused answer writes no response entry.
  svfsim::Fault empty = coretest::CommandFault(svf::drv::DrvCtPassThrough, 0);
  empty.status = svf::drv::status::kSuccess;
  empty.responseLen = 0;
  Host().AddFault(empty);
  svftest::CapturedStream again;
  slot().TraceFile = again.get();
  Bytes zeros(24, 0);
  HBA_UINT32 size = 24;
  Bytes req = kGidFt;
  EXPECT_EQ(
      HBASendCTPassThru(h(), HBA_WWN{}, req.data(), 20, zeros.data(), &size),
      HBA_STATUS_ERROR);
  slot().TraceFile = nullptr;
  const std::string refused = again.Text();
  EXPECT_NE(refused.find("ct(0112): "), std::string::npos);
  EXPECT_EQ(refused.find("ct(0127): "), std::string::npos);
}

}  // namespace
