// The driver transport against the simulated host: the envelope as the
// device receives it (the host's envelope log), the lengths given to the
// device call, the copy-back rules, every row of the status mapping (forced
// with the host's fault switches) and the trace lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/scripted_host.h"
#include "hostlink/client.h"
#include "svf/adapter_table.h"
#include "svf/driver_records.h"
#include "svf/platform.h"
#include "svf/transport.h"
#include "svfsim/host.h"
#include "svfsim/server.h"

namespace {

namespace hostlink = svf::hostlink;
using Bytes = std::vector<std::uint8_t>;
using svf::drv::DrvQuery;
using svf::drv::QueryAdapterNode;

constexpr std::uint32_t kNodeRoom = 696;
constexpr std::uint32_t kEnvelopeBytes = 116;
constexpr std::uint8_t kUntouched = 0xEE;
constexpr std::uint32_t kUnsetCount = 0xDEADu;

svfsim::InProcessHost* gHost = nullptr;

class SimulatedHost : public testing::Environment {
 public:
  void SetUp() override {
    std::shared_ptr<svfsim::Host> model = svfsim::Host::Default();
    host_ = std::make_unique<svfsim::InProcessHost>(
        model, std::make_shared<svftest::ScriptedHost>(model),
        "frame-transport");
    ASSERT_TRUE(host_->ok()) << host_->error();
    gHost = host_.get();
  }
  void TearDown() override {
    gHost = nullptr;
    host_.reset();
  }

 private:
  std::unique_ptr<svfsim::InProcessHost> host_;
};

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new SimulatedHost);

void PutU32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t GetU32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
         static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A slot whose device is SCSI port 2 of the default topology (adapter 0).
class Transport : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(gHost, nullptr);
    host().ClearFaults();
    host().ClearEnvelopeLog();
    ASSERT_EQ(
        svf::plat::DeviceOpen(
            "\\\\.\\scsi2:", svf::plat::kGenericRead | svf::plat::kGenericWrite,
            &slot_.DeviceHandle),
        svf::plat::kErrSuccess);
  }
  void TearDown() override {
    svf::plat::DeviceClose(slot_.DeviceHandle);
    host().ClearFaults();
  }

  svfsim::Host& host() { return gHost->host(); }
  svftest::ScriptedHost& scripted() {
    return static_cast<svftest::ScriptedHost&>(gHost->devices());
  }

  // Forces the next node query's answer.
  void FailNodeQuery(std::int64_t status, std::int64_t responseLen = -1,
                     std::int64_t detailStatus = -1) {
    svfsim::Fault f;
    f.adapter = 0;
    f.controlCode = DrvQuery;
    f.subCode = QueryAdapterNode;
    f.status = status;
    f.responseLen = responseLen;
    f.detailStatus = detailStatus;
    f.count = 1;
    host().AddFault(f);
  }

  struct Answer {
    std::uint32_t result = 0;
    std::uint32_t bytesReturned = kUnsetCount;
    Bytes response;
    std::uint8_t scsiStatus = 0xAA;
  };

  // A node query with room for room bytes; the response buffer is followed
  // by guard bytes that must never be written.
  Answer QueryNode(std::uint32_t room = kNodeRoom, bool withScsi = true) {
    Answer a;
    Bytes buffer(room + 64, kUntouched);
    a.result = svf::SRBWithHeaderDeviceIoControl(
        slot_, DrvQuery, QueryAdapterNode, nullptr, 0, buffer.data(), room,
        &a.bytesReturned, withScsi ? &a.scsiStatus : nullptr);
    for (std::size_t i = room; i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], kUntouched) << "written past the room at " << i;
    }
    buffer.resize(room);
    a.response = std::move(buffer);
    return a;
  }

  // The node record as the driver gives it, for comparing copies.
  Bytes NodeRecord() {
    Answer a = QueryNode();
    EXPECT_EQ(a.result, HBA_STATUS_OK);
    EXPECT_EQ(a.bytesReturned, kNodeRoom);
    return a.response;
  }

  svf::AdapterSlot slot_;
};

bool AllUntouched(const Bytes& b, std::size_t from = 0) {
  for (std::size_t i = from; i < b.size(); ++i) {
    if (b[i] != kUntouched) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The envelope
// ---------------------------------------------------------------------------

TEST_F(Transport, QueryWithoutPayloadSendsTheEnvelopeAndRoom) {
  Answer a = QueryNode();
  EXPECT_EQ(a.result, HBA_STATUS_OK);
  const auto log = host().EnvelopeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x4D008u);
  EXPECT_EQ(log[0].inLength, 116u);
  EXPECT_EQ(log[0].outLength, 812u);

  Bytes expected(116, 0);
  PutU32(expected, 0, 28);
  std::memcpy(&expected[4], "LVRS", 4);
  PutU32(expected, 12, 30);
  PutU32(expected, 16, 0xF0001001u);
  PutU32(expected, 24, 784);
  std::memcpy(&expected[28], "LVRS", 4);
  expected[36] = 1;           // HeaderFormat
  expected[38] = 5;           // Version
  expected[40] = 1;           // SubCode QueryAdapterNode
  PutU32(expected, 56, 0);    // ReqLen
  PutU32(expected, 60, 696);  // ResponseLen: the room
  EXPECT_EQ(log[0].in, expected);
}

TEST_F(Transport, EightByteRequestWithoutRoom) {
  // Whatever the simulated driver makes of the payload, it answers Status 0.
  svfsim::Fault ok;
  ok.adapter = 0;
  ok.controlCode = svf::drv::DrvRegisterAen;
  ok.status = 0;
  ok.count = 1;
  host().AddFault(ok);

  const Bytes request = {1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  std::uint32_t bytesReturned = kUnsetCount;
  EXPECT_EQ(svf::SRBWithHeaderDeviceIoControl(
                slot_, svf::drv::DrvRegisterAen, 0, request.data(),
                static_cast<std::uint32_t>(request.size()), nullptr, 0,
                &bytesReturned, nullptr),
            HBA_STATUS_OK);
  EXPECT_EQ(bytesReturned, 0u);
  const auto log = host().EnvelopeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].inLength, 124u);
  EXPECT_EQ(log[0].outLength, 124u);
  EXPECT_EQ(GetU32(log[0].in, 16), 0xF0001003u);
  EXPECT_EQ(GetU32(log[0].in, 24), 96u);  // Length
  EXPECT_EQ(GetU32(log[0].in, 56), 8u);   // ReqLen
  EXPECT_EQ(GetU32(log[0].in, 60), 0u);   // ResponseLen
  EXPECT_EQ(Bytes(log[0].in.begin() + 116, log[0].in.end()), request);
}

TEST_F(Transport, RequestLongerThanTheRoomSizesTheBuffer) {
  // A discovered-port query: 16 request bytes, 60 bytes of room.
  Bytes request(16, 0);
  Bytes response(60, kUntouched);
  std::uint32_t bytesReturned = kUnsetCount;
  svf::SRBWithHeaderDeviceIoControl(
      slot_, DrvQuery, svf::drv::QueryDiscoveredPort, request.data(), 16,
      response.data(), 60, &bytesReturned, nullptr);
  Bytes big(2000, 0);
  bytesReturned = kUnsetCount;
  // 2000 request bytes and 60 of room: the room follows the request.
  svf::SRBWithHeaderDeviceIoControl(
      slot_, DrvQuery, svf::drv::QueryDiscoveredPort, big.data(), 2000,
      response.data(), 60, &bytesReturned, nullptr);
  const auto log = host().EnvelopeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].inLength, 132u);
  EXPECT_EQ(log[0].outLength, 176u);
  EXPECT_EQ(GetU32(log[0].in, 24), 148u);
  EXPECT_EQ(log[1].inLength, 2116u);
  EXPECT_EQ(log[1].outLength, 2116u);
  EXPECT_EQ(GetU32(log[1].in, 24), 2088u);
  EXPECT_EQ(GetU32(log[1].in, 56), 2000u);
  EXPECT_EQ(GetU32(log[1].in, 60), 60u);
}

// ---------------------------------------------------------------------------
// Copy-back and the status mapping
// ---------------------------------------------------------------------------

struct StatusCase {
  std::uint32_t status;
  std::uint32_t result;
  bool copies;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << "Status " << c.status;
}

class TransportStatus : public Transport,
                        public testing::WithParamInterface<StatusCase> {};

TEST_P(TransportStatus, MapsTheDriverStatus) {
  const StatusCase& c = GetParam();
  const Bytes node = NodeRecord();
  FailNodeQuery(c.status, 20);
  Answer a = QueryNode();
  EXPECT_EQ(a.result, c.result);
  EXPECT_EQ(a.scsiStatus, 0xAA);
  if (c.copies) {
    EXPECT_EQ(a.bytesReturned, 20u);
    EXPECT_EQ(Bytes(a.response.begin(), a.response.begin() + 20),
              Bytes(node.begin(), node.begin() + 20));
    EXPECT_TRUE(AllUntouched(a.response, 20));
  } else {
    // The device call's own count: the whole envelope.
    EXPECT_EQ(a.bytesReturned, 812u);
    EXPECT_TRUE(AllUntouched(a.response));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransportStatus,
    testing::Values(StatusCase{0, HBA_STATUS_OK, true},
                    StatusCase{1, HBA_STATUS_ERROR, false},
                    StatusCase{2, HBA_STATUS_ERROR, false},
                    StatusCase{8, HBA_STATUS_ERROR, false},
                    StatusCase{9, HBA_STATUS_ERROR_ILLEGAL_INDEX, false},
                    StatusCase{10, HBA_STATUS_ERROR, false},
                    StatusCase{11, HBA_STATUS_ERROR, false},
                    StatusCase{12, HBA_STATUS_ERROR_NOT_SUPPORTED, false},
                    StatusCase{13, HBA_STATUS_ERROR_NOT_SUPPORTED, false},
                    StatusCase{14, HBA_STATUS_ERROR, false},
                    StatusCase{16, HBA_STATUS_ERROR_MORE_DATA, true},
                    StatusCase{17, HBA_STATUS_ERROR, false},
                    StatusCase{22, HBA_STATUS_ERROR, false},
                    StatusCase{23, HBA_STATUS_ERROR_BUSY, false},
                    StatusCase{24, HBA_STATUS_ERROR, false},
                    StatusCase{25, HBA_STATUS_ERROR, false},
                    StatusCase{0xFFFFFFFFu, HBA_STATUS_ERROR, false}));

struct ScsiCase {
  std::uint32_t detail;
  std::uint32_t result;
  int scsiStatus;  // -1: not written
};

void PrintTo(const ScsiCase& c, std::ostream* os) {
  *os << "DetailStatus " << c.detail;
}

class TransportScsiStatus : public Transport,
                            public testing::WithParamInterface<ScsiCase> {};

TEST_P(TransportScsiStatus, CopiesThenMapsTheDetailStatus) {
  const ScsiCase& c = GetParam();
  const Bytes node = NodeRecord();
  FailNodeQuery(15, 20, c.detail);
  Answer a = QueryNode();
  EXPECT_EQ(a.result, c.result);
  EXPECT_EQ(a.bytesReturned, 20u);
  EXPECT_EQ(Bytes(a.response.begin(), a.response.begin() + 20),
            Bytes(node.begin(), node.begin() + 20));
  EXPECT_EQ(a.scsiStatus, c.scsiStatus < 0 ? 0xAA : c.scsiStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Details, TransportScsiStatus,
    testing::Values(ScsiCase{0, HBA_STATUS_OK, 0},
                    ScsiCase{2, HBA_STATUS_SCSI_CHECK_CONDITION, 2},
                    ScsiCase{8, HBA_STATUS_ERROR, -1},
                    ScsiCase{0x18, HBA_STATUS_ERROR, -1}));

TEST_F(Transport, ScsiStatusPointerIsOptional) {
  FailNodeQuery(15, 20, 2);
  EXPECT_EQ(QueryNode(kNodeRoom, false).result,
            HBA_STATUS_SCSI_CHECK_CONDITION);
  FailNodeQuery(15, 20, 0);
  EXPECT_EQ(QueryNode(kNodeRoom, false).result, HBA_STATUS_OK);
}

TEST_F(Transport, ResponseLenAboveTheRoomCopiesOnlyTheRoom) {
  const Bytes node = NodeRecord();
  FailNodeQuery(16, 1000);
  Answer more = QueryNode();
  EXPECT_EQ(more.result, HBA_STATUS_ERROR_MORE_DATA);
  EXPECT_EQ(more.bytesReturned, kNodeRoom);
  EXPECT_EQ(more.response, node);

  FailNodeQuery(0, 1000);
  Answer ok = QueryNode();
  EXPECT_EQ(ok.result, HBA_STATUS_OK);
  EXPECT_EQ(ok.bytesReturned, kNodeRoom);
  EXPECT_EQ(ok.response, node);
}

TEST_F(Transport, ZeroResponseLenCopiesNothing) {
  FailNodeQuery(0, 0);
  Answer a = QueryNode();
  EXPECT_EQ(a.result, HBA_STATUS_OK);
  EXPECT_EQ(a.bytesReturned, 0u);
  EXPECT_TRUE(AllUntouched(a.response));
}

TEST_F(Transport, FailingDeviceCallHandsOnThePlatformCode) {
  svfsim::Fault f;
  f.adapter = 0;
  f.ioctlError = svf::plat::kErrGenFailure;
  f.count = 1;
  host().AddFault(f);
  Answer a = QueryNode();
  EXPECT_EQ(a.result, svf::plat::kErrGenFailure);
  EXPECT_EQ(a.bytesReturned, kUnsetCount);
  EXPECT_TRUE(AllUntouched(a.response));
  EXPECT_EQ(a.scsiStatus, 0xAA);
}

// A driver that did not rewrite the whole envelope left Status as the
// library cleared it: that is no answer, whatever the zeros say.
TEST_F(Transport, AnswerShorterThanTheEnvelopeIsAnError) {
  for (const std::uint32_t bytes : {0u, 44u, 48u, 115u}) {
    SCOPED_TRACE(bytes);
    svfsim::RequestFault f;
    f.kind = svfsim::RequestFault::kShort;
    f.seed = bytes;
    host().AddRequestFault(f);
    Answer a = QueryNode();
    EXPECT_EQ(a.result, HBA_STATUS_ERROR);
    EXPECT_EQ(a.bytesReturned, bytes);
    EXPECT_TRUE(AllUntouched(a.response));
    EXPECT_EQ(a.scsiStatus, 0xAA);
  }
  // The whole envelope without any answer bytes is an answer.
  EXPECT_EQ(NodeRecord().size(), kNodeRoom);
}

// A driver that writes back the envelope and only part of the answer it
// reports: the bytes it did not write read as zeros, as in a buffer that
// was cleared before the call.
TEST_F(Transport, AnswerWrittenBackInPartReadsAsZerosBeyondIt) {
  const Bytes node = NodeRecord();
  constexpr std::uint32_t kWritten = 20;
  svfsim::RequestFault f;
  f.kind = svfsim::RequestFault::kShortAnswer;
  f.seed = kWritten;
  host().AddRequestFault(f);
  Answer a = QueryNode();
  EXPECT_EQ(a.result, HBA_STATUS_OK);
  EXPECT_EQ(a.bytesReturned, kNodeRoom);
  Bytes expected(node.begin(), node.begin() + kWritten);
  expected.resize(kNodeRoom, 0);
  EXPECT_EQ(a.response, expected);
}

// A host that cuts its answer short and still counts all of it (seen: the
// previous call's counters handed out as a port-statistics answer with
// status 0): the reply cannot be trusted, the call fails as for any such
// reply and the caller's buffer is left as it was; the connection stays.
TEST_F(Transport, AnswerCutShorterThanItsByteCountIsRefused) {
  const Bytes node = NodeRecord();
  for (const std::uint32_t kept : {0u, 44u, kEnvelopeBytes, 136u}) {
    SCOPED_TRACE(kept);
    scripted().CutAnswers(1, kept);
    Answer a = QueryNode();
    EXPECT_EQ(a.result, HBA_STATUS_ERROR_UNAVAILABLE);
    EXPECT_EQ(a.bytesReturned, kUnsetCount);
    EXPECT_TRUE(AllUntouched(a.response));
    EXPECT_EQ(a.scsiStatus, 0xAA);
    EXPECT_EQ(NodeRecord(), node);
  }
}

// A host that does not answer within the time limit of a device control:
// the platform's ERROR_TIMEOUT is the result, as any failing device call's
// code is, and the next request works on a new connection (here at once:
// without the quiet time that a silent host has).
TEST_F(Transport, DeviceThatDoesNotAnswerInTimeFailsWithTheTimeout) {
  hostlink::TimeLimits limits;
  limits.deviceControlMs = 300;
  limits.quietMs = 0;
  const hostlink::TimeLimits previous = hostlink::SetTimeLimits(limits);
  svfsim::Fault f;
  f.adapter = 0;
  f.delayMs = 1500;
  f.count = 1;
  host().AddFault(f);
  Answer a = QueryNode();
  EXPECT_EQ(a.result, svf::plat::kErrTimeout);
  EXPECT_EQ(a.bytesReturned, kUnsetCount);
  EXPECT_TRUE(AllUntouched(a.response));
  hostlink::SetTimeLimits(previous);
  // The device went with the connection; a new one answers.
  svf::plat::DeviceClose(slot_.DeviceHandle);
  ASSERT_EQ(
      svf::plat::DeviceOpen(
          "\\\\.\\scsi2:", svf::plat::kGenericRead | svf::plat::kGenericWrite,
          &slot_.DeviceHandle),
      svf::plat::kErrSuccess);
  EXPECT_EQ(NodeRecord().size(), kNodeRoom);
}

TEST_F(Transport, RoomBeyond32BitsIsRefusedWithoutADeviceCall) {
  std::uint8_t response[8];
  std::uint32_t bytesReturned = kUnsetCount;
  // 116 + room is 2^32: does not fit.
  EXPECT_EQ(svf::SRBWithHeaderDeviceIoControl(
                slot_, DrvQuery, QueryAdapterNode, nullptr, 0, response,
                0xFFFFFFFFu - 115u, &bytesReturned, nullptr),
            HBA_STATUS_ERROR);
  EXPECT_EQ(svf::SRBWithHeaderDeviceIoControl(slot_, DrvQuery, QueryAdapterNode,
                                              response, 0xFFFFFFFFu, nullptr, 0,
                                              &bytesReturned, nullptr),
            HBA_STATUS_ERROR);
  EXPECT_EQ(bytesReturned, kUnsetCount);
  EXPECT_TRUE(host().EnvelopeLog().empty());
}

// The largest envelope is the largest device control the platform
// carries, 16 MiB less 64 KiB: a room of one byte more is refused before
// anything is obtained (it used to be obtained and sent, or refused by the
// endpoint with its own code), the largest is sent whole.
TEST_F(Transport, RoomBeyondTheLargestDeviceControlIsRefusedUnsent) {
  constexpr std::uint32_t kLargestControl = 16u * 1024 * 1024 - 64 * 1024;
  constexpr std::uint32_t kLargestRoom = kLargestControl - kEnvelopeBytes;
  Bytes large(kLargestRoom + 1, kUntouched);
  std::uint32_t bytesReturned = kUnsetCount;
  EXPECT_EQ(svf::SRBWithHeaderDeviceIoControl(
                slot_, DrvQuery, QueryAdapterNode, nullptr, 0, large.data(),
                kLargestRoom + 1, &bytesReturned, nullptr),
            HBA_STATUS_ERROR);
  EXPECT_EQ(svf::SRBWithHeaderDeviceIoControl(
                slot_, DrvQuery, QueryAdapterNode, large.data(),
                kLargestRoom + 1, nullptr, 0, &bytesReturned, nullptr),
            HBA_STATUS_ERROR);
  EXPECT_EQ(bytesReturned, kUnsetCount);
  EXPECT_TRUE(host().EnvelopeLog().empty());
  EXPECT_TRUE(AllUntouched(large));

  EXPECT_EQ(svf::SRBWithHeaderDeviceIoControl(
                slot_, DrvQuery, QueryAdapterNode, nullptr, 0, large.data(),
                kLargestRoom, &bytesReturned, nullptr),
            HBA_STATUS_OK);
  EXPECT_EQ(bytesReturned, kNodeRoom);
  const auto log = host().EnvelopeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].inLength, kEnvelopeBytes);
  EXPECT_EQ(log[0].outLength, kLargestControl);
}

// ---------------------------------------------------------------------------
// The answer received into the caller's own area
// ---------------------------------------------------------------------------

// How the next node query is answered.
struct AreaCase {
  const char* name;
  std::int64_t status;       // forced Status, -1: none
  std::int64_t responseLen;  // forced ResponseLen, -1: none
  std::uint32_t cut;    // a RequestFault kind that cuts the answer, 0: none
  std::uint32_t bytes;  // its byte count
};

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

class TransportIntoArea : public Transport,
                          public testing::WithParamInterface<AreaCase> {
 protected:
  void Arrange(const AreaCase& c) {
    if (c.status >= 0 || c.responseLen >= 0) {
      FailNodeQuery(c.status >= 0 ? c.status : 0, c.responseLen);
    }
    if (c.cut != 0) {
      svfsim::RequestFault f;
      f.kind = c.cut;
      f.seed = c.bytes;
      host().AddRequestFault(f);
    }
  }
};

// The result, the byte count, the SCSI status and the bytes handed out are
// those of the envelope's own copy-back, and the device sees the same
// envelope; nothing is written past the area.
TEST_P(TransportIntoArea, AnswersAsTheEnvelopeCopyDoes) {
  const AreaCase& c = GetParam();
  Arrange(c);
  const Answer copied = QueryNode();
  Arrange(c);
  Answer area;
  Bytes buffer(kNodeRoom + 64, kUntouched);
  area.result = svf::SRBWithHeaderDeviceIoControlIntoArea(
      slot_, DrvQuery, QueryAdapterNode, nullptr, 0, buffer.data(), kNodeRoom,
      &area.bytesReturned, &area.scsiStatus);
  EXPECT_TRUE(AllUntouched(buffer, kNodeRoom)) << "written past the area";

  EXPECT_EQ(area.result, copied.result);
  EXPECT_EQ(area.bytesReturned, copied.bytesReturned);
  EXPECT_EQ(area.scsiStatus, copied.scsiStatus);
  const bool handedOut = area.bytesReturned <= kNodeRoom &&
                         (copied.result == HBA_STATUS_OK ||
                          copied.result == HBA_STATUS_ERROR_MORE_DATA);
  if (handedOut) {
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + area.bytesReturned),
              Bytes(copied.response.begin(),
                    copied.response.begin() + area.bytesReturned));
  }
  const auto log = host().EnvelopeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].in, log[0].in);
  EXPECT_EQ(log[1].inLength, log[0].inLength);
  EXPECT_EQ(log[1].outLength, log[0].outLength);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TransportIntoArea,
    testing::Values(AreaCase{"Whole", -1, -1, 0, 0},
                    // The bytes the device did not write read as zeros.
                    AreaCase{"WrittenBackInPart", -1, -1,
                             svfsim::RequestFault::kShortAnswer, 20},
                    AreaCase{"ResponseLenShort", 0, 20, 0, 0},
                    AreaCase{"MoreData", 16, 1000, 0, 0},
                    AreaCase{"ScsiStatus", 15, 20, 0, 0},
                    AreaCase{"IllegalIndex", 9, -1, 0, 0},
                    AreaCase{"EnvelopeNotWrittenBack", -1, -1,
                             svfsim::RequestFault::kShort, 44}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A traced request receives the envelope whole: its dumps show the answer.
TEST_F(Transport, TracedRequestIntoAnAreaTracesTheAnswer) {
  auto traceOf = [&](bool intoArea) {
    svftest::CapturedStream trace;
    slot_.TraceFile = trace.get();
    Bytes buffer(kNodeRoom, 0);
    std::uint32_t bytes = 0;
    const std::uint32_t result =
        intoArea ? svf::SRBWithHeaderDeviceIoControlIntoArea(
                       slot_, DrvQuery, QueryAdapterNode, nullptr, 0,
                       buffer.data(), kNodeRoom, &bytes, nullptr)
                 : svf::SRBWithHeaderDeviceIoControl(
                       slot_, DrvQuery, QueryAdapterNode, nullptr, 0,
                       buffer.data(), kNodeRoom, &bytes, nullptr);
    slot_.TraceFile = nullptr;
    EXPECT_EQ(result, HBA_STATUS_OK);
    return trace.Text();
  };
  const std::string copied = traceOf(false);
  EXPECT_NE(copied.find("Output buffer from DeviceIoControl"),
            std::string::npos);
  EXPECT_EQ(traceOf(true), copied);
}

// ---------------------------------------------------------------------------
// Trace lines
// ---------------------------------------------------------------------------

struct TraceCase {
  const char* name;
  std::int64_t status;       // forced Status, -1: none
  std::int64_t responseLen;  // forced ResponseLen, -1: none
  std::int64_t detail;       // forced DetailStatus, -1: none
  std::uint32_t ioctlError;  // non-zero: the device call fails
  // The trace without its dump rows, and the number of rows.
  std::vector<std::string> lines;
  std::size_t rows;
};

const char* const kInput =
    "hbaapi(0347): SRBWithHeaderDeviceIoControl(): Input buffer to "
    "DeviceIoControl\n";
const char* const kSrb =
    "SRB_IO_CONTROL 28, 0x5352564c, 30, Code 0xf0001001, Length 784\n";
const char* const kExt = "EXT_IOCTL SubCode 0x00000001, Instance 0, ReqLen 0\n";

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class TransportTrace : public Transport,
                       public testing::WithParamInterface<TraceCase> {};

TEST_P(TransportTrace, WritesTheLinesOfItsRow) {
  const TraceCase& c = GetParam();
  if (c.ioctlError != 0) {
    svfsim::Fault f;
    f.adapter = 0;
    f.ioctlError = c.ioctlError;
    f.count = 1;
    host().AddFault(f);
  } else if (c.status >= 0) {
    FailNodeQuery(c.status, c.responseLen, c.detail);
  }
  svftest::CapturedStream trace;
  slot_.TraceFile = trace.get();
  QueryNode();
  slot_.TraceFile = nullptr;

  std::vector<std::string> lines;
  std::size_t rows = 0;
  const std::string text = trace.Text();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size() - 1;
    std::string line = text.substr(at, end - at + 1);
    at = end + 1;
    if (line.rfind("  ", 0) == 0) {
      ++rows;
    } else {
      lines.push_back(line);
    }
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransportTrace,
    testing::Values(
        TraceCase{"Success",
                  -1,
                  -1,
                  -1,
                  0,
                  {kInput, kSrb, kExt, "Length Showing = 0\n",
                   "hbaapi(0497): SRBWithHeaderDeviceIoControl(): Output "
                   "buffer from DeviceIoControl\n",
                   kSrb, kExt, "Actual Buffer Length 696\n",
                   "Length Showing = 256\n"},
                  16},
        TraceCase{"Mailbox",
                  11,
                  -1,
                  -1,
                  0,
                  {kInput, kSrb, kExt, "Length Showing = 0\n",
                   "hbaapi(0409): SRBWithHeaderDeviceIoControl(): Mailbox "
                   "Failure\n",
                   kSrb, kExt, "Length Showing = 0\n"},
                  0},
        TraceCase{"CheckCondition",
                  15,
                  20,
                  2,
                  0,
                  {kInput, kSrb, kExt, "Length Showing = 0\n",
                   "hbaapi(0440): SRBWithHeaderDeviceIoControl(): Output "
                   "Sense Data\n",
                   kSrb, kExt, "Length Showing = 20\n"},
                  2},
        TraceCase{"ScsiGood",
                  15,
                  20,
                  0,
                  0,
                  {kInput, kSrb, kExt, "Length Showing = 0\n"},
                  0},
        TraceCase{"NotSupported",
                  12,
                  -1,
                  -1,
                  0,
                  {kInput, kSrb, kExt, "Length Showing = 0\n"},
                  0},
        TraceCase{"DeviceCallFails",
                  -1,
                  -1,
                  -1,
                  svf::plat::kErrGenFailure,
                  {kInput, kSrb, kExt, "Length Showing = 0\n",
                   "hbaapi(0362): SRBWithHeaderDeviceIoControl(): "
                   "DeviceIoControl() failed\n"},
                  0}));

}  // namespace
