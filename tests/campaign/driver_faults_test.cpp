// The driver-fault table: for every API call, a run per request position k
// in which the k-th request the call makes of the host (a registry read, a
// device open or a driver request) fails, answers garbage, or answers
// success with nonsense (the simulated host's request faults). Each run
// must return, leave nothing behind (no handle, mutex, device or count;
// LeakSanitizer finds no leak in the linux-asan build) and be followed by a
// good call that gives the clean answer.
#include <gtest/gtest.h>

#include <iostream>

#include "calls.h"
#include "runner.h"
#include "support/leak_check.h"
#include "support/library.h"

namespace campaign {
namespace {

class FaultTableEnvironment : public svftest::Library {
 public:
  void TearDown() override {
    PrintFigures("driver-fault table",
                 "runs (call x request position x fault kind)");
    svftest::Library::TearDown();
  }
  void SetUp() override {
    svftest::Library::SetUp();
    UseTopology(CampaignTopology());
  }
};

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new FaultTableEnvironment);

constexpr std::uint32_t kKinds[] = {svfsim::RequestFault::kFail,
                                    svfsim::RequestFault::kGarbage,
                                    svfsim::RequestFault::kGarbageData};
constexpr std::uint32_t kFailureCode = 31;  // ERROR_GEN_FAILURE

class DriverFaults : public testing::TestWithParam<ApiCall> {};

TEST_P(DriverFaults, EveryRequestFailsOrAnswersGarbage) {
  const ApiCall& call = GetParam();
  const svftest::Residue quiet = Now();

  // The clean run, and how many requests it makes.
  const HBA_HANDLE h = Prepare(call);
  const std::uint64_t before = svftest::Host().RequestCount();
  const Outcome clean = call.run(h);
  const std::uint64_t requests = svftest::Host().RequestCount() - before;
  Finish();
  {
    const svftest::Residue now = NowAgainst(quiet);
    ASSERT_EQ(now, quiet) << svftest::Difference(quiet, now);
  }
  ASSERT_EQ(RunClean(call), clean) << "the clean run does not repeat";

  ++TableFigures().calls;
  std::cout << "[ table    ] " << call.name << ": " << requests
            << " requests, clean result " << clean.result << "\n";
  for (std::uint32_t k = 1; k <= requests; ++k) {
    for (const std::uint32_t kind : kKinds) {
      SCOPED_TRACE("request " + std::to_string(k) + " of " +
                   std::to_string(requests) + ", fault kind " +
                   std::to_string(kind));
      const HBA_HANDLE handle = Prepare(call);
      svfsim::RequestFault fault;
      fault.position = k;
      fault.kind = kind;
      fault.error = kFailureCode;
      fault.seed = k * 7919u + kind;
      svftest::Host().AddRequestFault(fault);
      (void)call.run(handle);
      Finish();
      ++TableFigures().cases;
      const svftest::Residue after = NowAgainst(quiet);
      EXPECT_EQ(after, quiet) << svftest::Difference(quiet, after);
      EXPECT_EQ(RunClean(call), clean) << "the next good call";
    }
  }
  EXPECT_FALSE(svftest::LeaksFound());
}

INSTANTIATE_TEST_SUITE_P(Calls, DriverFaults, testing::ValuesIn(Calls()),
                         [](const testing::TestParamInfo<ApiCall>& tested) {
                           return std::string(tested.param.name);
                         });

}  // namespace
}  // namespace campaign
