// Threads of the platform layer: start, wait with and without a time-out,
// close before and after the end, and the thread identifiers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "svf/platform.h"

namespace svf::plat {
namespace {

constexpr std::uint32_t kPatience = 30000;

struct Work {
  std::atomic<bool> go{false};
  std::atomic<bool> finished{false};
  std::atomic<std::uint32_t> threadId{0};
  int argumentSeen = 0;
};

std::uint32_t Routine(void* argument) {
  auto* work = static_cast<Work*>(argument);
  work->threadId = CurrentThreadId();
  work->argumentSeen = 1;
  for (std::uint32_t i = 0; !work->go && i < kPatience; ++i) SleepMs(1);
  work->finished = true;
  return 0;
}

TEST(Threads, WaitTellsRunningFromEndedAndIdsDiffer) {
  Work work;
  Handle thread = kInvalidHandle;
  ASSERT_EQ(ThreadStart(Routine, &work, &thread), kErrSuccess);
  ASSERT_NE(thread, kInvalidHandle);
  EXPECT_EQ(ThreadWait(thread, 0), WaitResult::kTimedOut);
  EXPECT_EQ(ThreadWait(thread, 20), WaitResult::kTimedOut);
  work.go = true;
  EXPECT_EQ(ThreadWait(thread, kInfinite), WaitResult::kAcquired);
  EXPECT_EQ(ThreadWait(thread, 0), WaitResult::kAcquired) << "stays ended";
  ThreadClose(thread);
  EXPECT_TRUE(work.finished);
  EXPECT_EQ(work.argumentSeen, 1);
  EXPECT_NE(work.threadId.load(), 0u);
  EXPECT_NE(work.threadId.load(), CurrentThreadId());
  EXPECT_NE(CurrentProcessId(), 0u);
}

TEST(Threads, ClosingTheHandleLeavesTheThreadRunning) {
  Work work;
  Handle thread = kInvalidHandle;
  ASSERT_EQ(ThreadStart(Routine, &work, &thread), kErrSuccess);
  ThreadClose(thread);
  work.go = true;
  for (std::uint32_t i = 0; !work.finished && i < kPatience; ++i) SleepMs(1);
  EXPECT_TRUE(work.finished);
}

// Several threads start, wait for and close threads at once, the started
// ones ending before and after their handles are closed: every wait sees
// its own thread's end, and every started thread ran its routine once.
TEST(Threads, ThreadsStartingAndEndingThreadsAtOnceEachSeeTheirOwn) {
  constexpr int kStarters = 4;
  constexpr int kRounds = 40;
  std::atomic<int> ran{0};
  std::atomic<int> failures{0};
  auto routine = [](void* argument) -> std::uint32_t {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return 0;
  };
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int r = 0; r < kRounds; ++r) {
        Handle thread = kInvalidHandle;
        if (ThreadStart(routine, &ran, &thread) != kErrSuccess) {
          ++failures;
          continue;
        }
        // Every other round the handle goes while the thread may still run.
        if ((r + s) % 2 == 0 &&
            ThreadWait(thread, kPatience) != WaitResult::kAcquired) {
          ++failures;
        }
        ThreadClose(thread);
      }
    });
  }
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (std::uint32_t i = 0; ran.load() < kStarters * kRounds && i < kPatience;
       ++i) {
    SleepMs(1);
  }
  EXPECT_EQ(ran.load(), kStarters * kRounds);
}

TEST(Threads, BadHandlesFail) {
  EXPECT_EQ(ThreadWait(kInvalidHandle, 0), WaitResult::kFailed);
  Handle thread = 0;
  EXPECT_NE(ThreadStart(nullptr, nullptr, &thread), kErrSuccess);
  EXPECT_EQ(thread, kInvalidHandle);
}

}  // namespace
}  // namespace svf::plat
