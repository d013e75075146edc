// Port statistics, their reset and the FC4 statistics, over the simulated
// host: the record as filled from the driver's counters, the gates in their
// order, and what reaches the driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "svf/driver_records.h"

namespace {

using coretest::AdapterJson;
using coretest::BytesAre;
using coretest::Host;
using coretest::OneAdapterTopology;
using coretest::SentRequests;

// Loads a one-adapter host with known counters, calls the statistics functions through its handle,
// and checks both the returned record and the requests that reached the driver. The calls check in
// a fixed order that the tests pin down: the handle, the driver version, the null record, for FC4
// statistics the type, and only then the driver is asked. Records start out filled with 0xEE,
// which shows whether a refused call wrote to them. Each LoadCounters call starts over with fresh
// counters, so it must come before h() is used.
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(
    new coretest::HostEnvironment("attr-stats"));

constexpr unsigned char kFill = 0xEE;
// Marks a counter that is not supplied. Zero would not do, because it is a real count, as
// LossOfSignalCount shows.
constexpr HBA_INT64 kNotReported = -1;

// The record type appears only in the result, so callers have to name it, as in
// Filled<HBA_PORTSTATISTICS>().
template <typename Record>
Record Filled() {
  Record r;
  std::memset(&r, kFill, sizeof r);
  return r;
}

class StatisticsTest : public coretest::OneAdapterTest {
 protected:
  // A one-adapter host with these counters; the open adapter's driver
  // version and model name may be replaced for the gates.
  void LoadCounters(std::uint32_t driverVersion = 0,
                    const char* model = nullptr) {
    // The values within each list all differ, so two fields filled from each other's counters
    // would fail the test. The last link counter is the largest 32-bit value and the last FC4
    // counter the largest signed 64-bit one, to catch sign extension and truncation.
    const std::string topology = OneAdapterTopology(AdapterJson(
        {{"linkCounters", "[2, 1, 0, 7, 17, 4294967295]"},
         {"fc4Counters", "[18230, 9120, 42, 711, \"0x7FFFFFFFFFFFFFFF\"]"}}));
    Load(&topology, 0, driverVersion, model);
  }
};

TEST_F(StatisticsTest, PortStatisticsReportSixCountersAndNineUnsupported) {
  LoadCounters();
  HBA_PORTSTATISTICS s = Filled<HBA_PORTSTATISTICS>();
  ASSERT_EQ(HBAGetPortStatistics(h(), 7, &s), HBA_STATUS_OK);
  for (HBA_INT64 v :
       {s.SecondsSinceLastReset, s.TxFrames, s.TxWords, s.RxFrames, s.RxWords,
        s.LIPCount, s.NOSCount, s.ErrorFrames, s.DumpedFrames}) {
    EXPECT_EQ(v, kNotReported);
  }
  EXPECT_EQ(s.LinkFailureCount, 2);
  EXPECT_EQ(s.LossOfSyncCount, 1);
  EXPECT_EQ(s.LossOfSignalCount, 0);
  EXPECT_EQ(s.PrimitiveSeqProtocolErrCount, 7);
  EXPECT_EQ(s.InvalidTxWordCount, 17);
  // A driver counter of 0xFFFFFFFF is a count, not -1.
  EXPECT_EQ(s.InvalidCRCCount, 4294967295LL);

  // One request: no payload, 112 bytes of room; the port index is not
  // passed on.
  const auto sent = SentRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].controlCode, svf::drv::DrvGetData);
  EXPECT_EQ(sent[0].subCode, svf::drv::DataPortStatistics);
  EXPECT_TRUE(sent[0].payload.empty());
  EXPECT_EQ(sent[0].responseRoom, 112u);
}

TEST_F(StatisticsTest, Fc4StatisticsOfFcpAndOfAnotherType) {
  LoadCounters();
  HBA_FC4STATISTICS s = Filled<HBA_FC4STATISTICS>();
  // No port of the host is looked up by this WWN: the call succeeds with it, and with the all-zero
  // one in the tests below, and answers for the adapter behind the handle.
  const HBA_WWN anyPort = {{1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(HBAGetFC4Statistics(h(), anyPort, 8, &s), HBA_STATUS_OK);
  EXPECT_EQ(s.InputRequests, 18230);
  EXPECT_EQ(s.OutputRequests, 9120);
  EXPECT_EQ(s.ControlRequests, 42);
  EXPECT_EQ(s.InputMegabytes, 711);
  EXPECT_EQ(s.OutputMegabytes, 0x7FFFFFFFFFFFFFFFLL);
  auto sent = SentRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].controlCode, svf::drv::DrvGetData);
  EXPECT_EQ(sent[0].subCode, svf::drv::DataFc4Statistics);
  EXPECT_EQ(sent[0].responseRoom, 112u);

  // Type 5 (IP): every field -1, status 28, and the driver is not asked.
  Host().ClearEnvelopeLog();
  // Filled again so that the -1 values must come from this call. It is the one refusal here that
  // writes to the record; the others leave it as it was.
  s = Filled<HBA_FC4STATISTICS>();
  EXPECT_EQ(HBAGetFC4Statistics(h(), anyPort, 5, &s),
            HBA_STATUS_ERROR_UNSUPPORTED_FC4);
  for (HBA_INT64 v : {s.InputRequests, s.OutputRequests, s.ControlRequests,
                      s.InputMegabytes, s.OutputMegabytes}) {
    EXPECT_EQ(v, kNotReported);
  }
  EXPECT_TRUE(SentRequests().empty());
}

// Two version limits are tested from both sides. Port statistics need 70503. FC4 statistics need
// that too and then 80204; versions between the two get HBA_STATUS_ERROR_INCOMPATIBLE instead of
// HBA_STATUS_ERROR_NOT_SUPPORTED. The model is compared by its beginning: KV7A0 is refused like
// KV7A, while the shorter KV7 and the different KV8A pass.
TEST_F(StatisticsTest, GatesOfDriverVersionAndModel) {
  struct Case {
    std::uint32_t driver;
    const char* model;  // null: the chip's
    HBA_STATUS port;
    HBA_STATUS fc4;
  };
  const Case cases[] = {
      {70502, nullptr, HBA_STATUS_ERROR_NOT_SUPPORTED,
       HBA_STATUS_ERROR_NOT_SUPPORTED},
      {70503, nullptr, HBA_STATUS_OK, HBA_STATUS_ERROR_INCOMPATIBLE},
      {80203, nullptr, HBA_STATUS_OK, HBA_STATUS_ERROR_INCOMPATIBLE},
      {80204, nullptr, HBA_STATUS_OK, HBA_STATUS_OK},
      // The first chip generation counts no FCP traffic, however new its
      // driver; its port statistics are served.
      {90104, "KV7A", HBA_STATUS_OK, HBA_STATUS_ERROR_NOT_SUPPORTED},
      {90104, "KV7A0", HBA_STATUS_OK, HBA_STATUS_ERROR_NOT_SUPPORTED},
      {70502, "KV7A", HBA_STATUS_ERROR_NOT_SUPPORTED,
       HBA_STATUS_ERROR_NOT_SUPPORTED},
      {90104, "KV8A", HBA_STATUS_OK, HBA_STATUS_OK},
      {90104, "KV7", HBA_STATUS_OK, HBA_STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.driver) + " " +
                 (c.model != nullptr ? c.model : "chip"));
    LoadCounters(c.driver, c.model);
    HBA_PORTSTATISTICS p = Filled<HBA_PORTSTATISTICS>();
    EXPECT_EQ(HBAGetPortStatistics(h(), 0, &p), c.port);
    if (c.port != HBA_STATUS_OK) {
      EXPECT_TRUE(BytesAre(p, 0, sizeof p, kFill));
    }
    HBA_FC4STATISTICS f = Filled<HBA_FC4STATISTICS>();
    EXPECT_EQ(HBAGetFC4Statistics(h(), HBA_WWN{}, 8, &f), c.fc4);
    if (c.fc4 != HBA_STATUS_OK) {
      EXPECT_TRUE(BytesAre(f, 0, sizeof f, kFill));
    }
    // A gate that refuses asks the driver nothing.
    const std::size_t asked = (c.port == HBA_STATUS_OK ? 1u : 0u) +
                              (c.fc4 == HBA_STATUS_OK ? 1u : 0u);
    EXPECT_EQ(SentRequests().size(), asked);
  }
}

TEST_F(StatisticsTest, HandlesAndNullRecords) {
  LoadCounters();
  HBA_PORTSTATISTICS p = Filled<HBA_PORTSTATISTICS>();
  HBA_FC4STATISTICS f = Filled<HBA_FC4STATISTICS>();
  for (HBA_HANDLE bad : {0u, 65u, 1000u, coretest::OtherHandle(h())}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(HBAGetPortStatistics(bad, 0, &p),
              HBA_STATUS_ERROR_INVALID_HANDLE);
    // The handle comes before every other check, a wrong type included.
    EXPECT_EQ(HBAGetFC4Statistics(bad, HBA_WWN{}, 5, nullptr),
              HBA_STATUS_ERROR_INVALID_HANDLE);
    // The reset returns no status, so the empty request log checked after the loop is the only
    // evidence that a bad handle stopped it.
    HBAResetStatistics(bad, 0);
  }
  EXPECT_TRUE(SentRequests().empty());
  EXPECT_TRUE(BytesAre(p, 0, sizeof p, kFill));
  EXPECT_TRUE(BytesAre(f, 0, sizeof f, kFill));

  // A null record is refused after the gates and before the driver.
  EXPECT_EQ(HBAGetPortStatistics(h(), 0, nullptr), HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBAGetFC4Statistics(h(), HBA_WWN{}, 8, nullptr),
            HBA_STATUS_ERROR_ARG);
  // The null check has to come before the type check, because an unsupported type has its -1
  // values written into the record.
  EXPECT_EQ(HBAGetFC4Statistics(h(), HBA_WWN{}, 5, nullptr),
            HBA_STATUS_ERROR_ARG);
  EXPECT_TRUE(SentRequests().empty());
  LoadCounters(80203);
  EXPECT_EQ(HBAGetFC4Statistics(h(), HBA_WWN{}, 8, nullptr),
            HBA_STATUS_ERROR_INCOMPATIBLE);
}

// Both faults can be armed at once because their sub codes differ and each meets only its own
// call. The busy status has its own API code, while the mailbox failure becomes the general error.
TEST_F(StatisticsTest, DriverFailuresAreHandedOnWithTheRecordUntouched) {
  LoadCounters();
  svfsim::Fault busy = coretest::CommandFault(svf::drv::DrvGetData,
                                              svf::drv::DataPortStatistics);
  busy.status = svf::drv::status::kBusy;
  Host().AddFault(busy);
  svfsim::Fault mailbox =
      coretest::CommandFault(svf::drv::DrvGetData, svf::drv::DataFc4Statistics);
  mailbox.status = svf::drv::status::kMailboxFailure;
  Host().AddFault(mailbox);
  HBA_PORTSTATISTICS p = Filled<HBA_PORTSTATISTICS>();
  EXPECT_EQ(HBAGetPortStatistics(h(), 0, &p), HBA_STATUS_ERROR_BUSY);
  EXPECT_TRUE(BytesAre(p, 0, sizeof p, kFill));
  HBA_FC4STATISTICS f = Filled<HBA_FC4STATISTICS>();
  EXPECT_EQ(HBAGetFC4Statistics(h(), HBA_WWN{}, 8, &f), HBA_STATUS_ERROR);
  EXPECT_TRUE(BytesAre(f, 0, sizeof f, kFill));
}

TEST_F(StatisticsTest, ResetClearsTheCountersAndSendsNothingOnAnOldDriver) {
  // One below the version the port statistics need; the reset obeys the same limit but has no way
  // to tell its caller.
  LoadCounters(70502);
  HBAResetStatistics(h(), 0);
  EXPECT_TRUE(SentRequests().empty());

  LoadCounters();
  HBAResetStatistics(h(), 3);
  const auto sent = SentRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].controlCode, svf::drv::DrvSetData);
  // The same sub code as for reading the counters; only the control code makes it a reset.
  EXPECT_EQ(sent[0].subCode, svf::drv::DataPortStatistics);
  EXPECT_TRUE(sent[0].payload.empty());
  EXPECT_EQ(sent[0].responseRoom, 0u);
  EXPECT_EQ(sent[0].inLength, 116u);
  HBA_PORTSTATISTICS p = Filled<HBA_PORTSTATISTICS>();
  // Reading back proves the effect: these two counters were loaded as 2 and 4294967295.
  ASSERT_EQ(HBAGetPortStatistics(h(), 0, &p), HBA_STATUS_OK);
  EXPECT_EQ(p.LinkFailureCount, 0);
  EXPECT_EQ(p.InvalidCRCCount, 0);

  // A refused reset is not reported either.
  svfsim::Fault refused = coretest::CommandFault(svf::drv::DrvSetData,
                                                 svf::drv::DataPortStatistics);
  refused.status = svf::drv::status::kUnsupportedSubCode;
  Host().AddFault(refused);
  HBAResetStatistics(h(), 0);
}

}  // namespace
