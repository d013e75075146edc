// The allocation-failure table: for every API call, a run per allocation
// the call makes on the calling thread, in which that allocation fails (the
// test allocator of support/alloc_fault.h). Each run must give the clean
// outcome (the allocation did not matter) or a failure with the caller's
// buffers untouched, leave nothing behind (no handle, mutex, device or
// count; LeakSanitizer finds no leak in the linux-asan build), and be
// followed by a good call that gives the clean answer. Attach itself is
// tried the same way.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "calls.h"
#include "runner.h"
#include "support/alloc_fault.h"
#include "support/leak_check.h"
#include "support/library.h"
#include "svf/platform.h"
#include "svf/process_state.h"

namespace campaign {
namespace {

namespace alloc = svftest::alloc;

class AllocationTableEnvironment : public svftest::Library {
 public:
  void TearDown() override {
    PrintFigures("allocation-failure table",
                 "runs (call x allocation that fails)");
    svftest::Library::TearDown();
  }
  void SetUp() override {
    svftest::Library::SetUp();
    UseTopology(CampaignTopology());
  }
};

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new AllocationTableEnvironment);

// The allocator watches the library call only.
std::uint64_t gFailAt = 0;
std::uint64_t gCounted = 0;
void ArmAllocator() { alloc::Arm(gFailAt); }
void DisarmAllocator() { gCounted = alloc::Disarm(); }

class AllocationFailures : public testing::TestWithParam<ApiCall> {
 protected:
  void SetUp() override { SetCallHooks({ArmAllocator, DisarmAllocator}); }
  void TearDown() override { SetCallHooks({}); }
};

TEST_P(AllocationFailures, EveryAllocationFailsInTurn) {
  const ApiCall& call = GetParam();
  const svftest::Residue quiet = Now();

  // A first run may allocate what the process keeps from then on (the C
  // runtime's first use of something); the count is that of the runs after
  // it, which must agree.
  gFailAt = 0;
  (void)RunClean(call);
  const Outcome clean = RunClean(call);
  const std::uint64_t allocations = gCounted;
  {
    const svftest::Residue now = NowAgainst(quiet);
    ASSERT_EQ(now, quiet) << svftest::Difference(quiet, now);
  }
  ASSERT_EQ(RunClean(call), clean) << "the clean run does not repeat";
  ASSERT_EQ(gCounted, allocations) << "the clean run does not repeat";

  ++TableFigures().calls;
  std::cout << "[ table    ] " << call.name << ": " << allocations
            << " allocations, clean result " << clean.result << "\n";
  std::map<std::uint32_t, int> results;
  for (std::uint64_t k = 1; k <= allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " +
                 std::to_string(allocations));
    gFailAt = k;
    const HBA_HANDLE h = Prepare(call);
    const Outcome got = call.run(h);
    const bool failed = alloc::Failed();
    Finish();
    gFailAt = 0;
    ++TableFigures().cases;
    ++results[got.result];
    EXPECT_TRUE(failed) << "the allocation was not reached";
    std::string why;
    EXPECT_TRUE(AcceptableFailure(call, clean, got, &why))
        << why << " (result " << got.result << ")";
    const svftest::Residue after = NowAgainst(quiet);
    EXPECT_EQ(after, quiet) << svftest::Difference(quiet, after);
    EXPECT_EQ(RunClean(call), clean) << "the next good call";
  }
  std::string seen;
  for (const auto& [result, n] : results) {
    seen += " " + std::to_string(result) + " (" + std::to_string(n) + "x)";
  }
  if (!seen.empty()) RecordProperty("results", seen);
  EXPECT_FALSE(svftest::LeaksFound());
}

INSTANTIATE_TEST_SUITE_P(Calls, AllocationFailures, testing::ValuesIn(Calls()),
                         [](const testing::TestParamInfo<ApiCall>& tested) {
                           return std::string(tested.param.name);
                         });

// Process attach, run again after a detach: a failed allocation fails the
// attach cleanly (nothing held: the next attach works and holds what the
// first one held).
TEST(AllocationFailuresAtAttach, EveryAllocationOfAttachFailsInTurn) {
  svftest::Library::CloseEveryHandle();
  const svftest::Residue quiet = Now();
  svf::LibraryDetach();
  alloc::Arm(0);
  ASSERT_TRUE(svf::LibraryAttach());
  const std::uint64_t allocations = alloc::Disarm();
  {
    const svftest::Residue now = NowAgainst(quiet);
    ASSERT_EQ(now, quiet) << svftest::Difference(quiet, now);
  }
  ++TableFigures().calls;
  for (std::uint64_t k = 1; k <= allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " +
                 std::to_string(allocations));
    svf::LibraryDetach();
    alloc::Arm(k);
    const bool attached = svf::LibraryAttach();
    (void)alloc::Disarm();
    ++TableFigures().cases;
    if (!attached) {
      EXPECT_FALSE(svf::LibraryAttached());
      EXPECT_EQ(svf::ProcessSlotIndex, svf::kNoProcessSlot);
      EXPECT_EQ(svf::AenMap, nullptr);
      ASSERT_TRUE(svf::LibraryAttach());
    }
    const svftest::Residue now = NowAgainst(quiet);
    EXPECT_EQ(now, quiet) << svftest::Difference(quiet, now);
  }
  EXPECT_FALSE(svftest::LeaksFound());
}

}  // namespace
}  // namespace campaign
