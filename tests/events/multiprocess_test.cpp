// The event store across processes: the test program (attached, serving
// the simulated host) and children of its own (events_child) that attach
// the library and reach the same host. Events that one process reads from
// the driver reach the other processes' columns; a full ring and a drain
// across the ring's end in another process; the counters and the driver's
// reporting switch across processes; opens and closes in several processes
// and threads at once; an event mutex abandoned by a process that was
// killed holding it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "event_test_util.h"
#include "hbaapi/entry_points.h"
#include "library_fixture.h"
#include "svf/events.h"
#include "svf/process_state.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

using evtest::GetEvents;
using evtest::InjectNumbered;
using evtest::Numbers;
using evtest::SharedUsers;
using svftest::ChildProcess;
using svftest::Host;
using svftest::Open;
using svftest::TheLibrary;

const std::string kChildProgram = SVF_EVENTS_CHILD;

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new svftest::Library);

// "status 0 5:1 5:2 ..." for state change notifications first..last.
std::string Pages(std::uint32_t first, std::uint32_t last) {
  std::string s = "status 0";
  for (std::uint32_t v = first; v <= last; ++v) s += " 5:" + std::to_string(v);
  return s;
}

void Kill(const ChildProcess& child) {
#ifdef _WIN32
  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>(child.Pid()));
  ASSERT_NE(p, nullptr);
  TerminateProcess(p, 9);
  WaitForSingleObject(p, INFINITE);
  CloseHandle(p);
#else
  ASSERT_EQ(kill(static_cast<pid_t>(child.Pid()), SIGKILL), 0);
#endif
}

class MultiProcess : public testing::Test {
 protected:
  void SetUp() override { TheLibrary().UseTopology(svftest::TwoAdapters()); }
  void TearDown() override {
    children_.clear();  // ends every child (its handles close at its end)
    svftest::Library::CloseEveryHandle();
  }

  // A new attached child.
  ChildProcess& Child() {
    const std::filesystem::path dir =
        TheLibrary().dir() / ("child" + std::to_string(next_++));
    std::filesystem::create_directories(dir);
    children_.push_back(std::make_unique<ChildProcess>());
    ChildProcess& c = *children_.back();
    EXPECT_TRUE(c.Start(kChildProgram, {}, dir.string()));
    EXPECT_EQ(c.Ask("attach").rfind("attach 1 slot ", 0), 0u);
    return c;
  }

  std::vector<std::unique_ptr<ChildProcess>> children_;
  int next_ = 0;
};

TEST_F(MultiProcess, EventsOneProcessReadsReachAnotherProcesssColumn) {
  ChildProcess& a = Child();
  ChildProcess& b = Child();
  ASSERT_EQ(a.Ask("open Sarvel-svfmpd-1"), "handle 1");
  ASSERT_EQ(b.Ask("open Sarvel-svfmpd-2"), "handle 1");
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);

  InjectNumbered(0, 1, 3);
  // This process takes one event; all three reach the child's column, the
  // two others this process's own.
  EXPECT_EQ(GetEvents(1, 1).Pages(), Numbers(1, 1));
  EXPECT_EQ(a.Ask("events 1 10"), Pages(1, 3));
  EXPECT_EQ(b.Ask("events 1 10"), "status 0") << "another adapter";
  EXPECT_EQ(GetEvents(1, 10).Pages(), Numbers(2, 3));

  // And the other way round.
  InjectNumbered(0, 4, 5);
  EXPECT_EQ(a.Ask("events 1 1"), Pages(4, 4));
  EXPECT_EQ(GetEvents(1, 10).Pages(), Numbers(4, 5));
  EXPECT_EQ(a.Ask("events 1 10"), Pages(5, 5));
}

TEST_F(MultiProcess, FullRingOfAnotherProcessLosesItsOldestEvent) {
  ChildProcess& a = Child();
  ASSERT_EQ(a.Ask("open Sarvel-svfmpd-1"), "handle 1");
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  InjectNumbered(0, 1, 32);
  ASSERT_EQ(GetEvents(1, 32).Pages(), Numbers(1, 32));
  EXPECT_EQ(a.Ask("events 1 40"), Pages(2, 32));
}

TEST_F(MultiProcess, DrainAcrossTheRingsEndInAnotherProcessKeepsTheOrder) {
  ChildProcess& a = Child();
  ASSERT_EQ(a.Ask("open Sarvel-svfmpd-1"), "handle 1");
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  InjectNumbered(0, 1, 20);
  ASSERT_EQ(GetEvents(1, 20).Pages(), Numbers(1, 20));
  ASSERT_EQ(a.Ask("events 1 20"), Pages(1, 20));
  InjectNumbered(0, 21, 40);
  ASSERT_EQ(GetEvents(1, 20).Pages(), Numbers(21, 40));
  EXPECT_EQ(a.Ask("events 1 15"), Pages(21, 35));
  EXPECT_EQ(a.Ask("events 1 32"), Pages(36, 40));
}

TEST_F(MultiProcess, ReportingStaysOnWhileAnyProcessHasAUser) {
  ChildProcess& a = Child();
  ASSERT_EQ(a.Ask("open Sarvel-svfmpd-1"), "handle 1");
  EXPECT_TRUE(Host().EventsRegistered(0));
  EXPECT_EQ(a.Ask("counts 0"), "shared 1 local 1");
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  EXPECT_EQ(a.Ask("counts 0"), "shared 2 local 1");
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 1u);

  EXPECT_EQ(a.Ask("close 1"), "closed");
  EXPECT_TRUE(Host().EventsRegistered(0));
  EXPECT_EQ(SharedUsers(0), 1u);
  HBACloseAdapter(1);
  EXPECT_FALSE(Host().EventsRegistered(0));
  EXPECT_EQ(SharedUsers(0), 0u);
}

TEST_F(MultiProcess, OpensAndClosesInSeveralProcessesAndThreadsKeepTheCounts) {
  constexpr int kChildren = 3;
  std::vector<ChildProcess*> churners;
  for (int i = 0; i < kChildren; ++i) churners.push_back(&Child());
  // Every child churns with four threads while this process does too.
  for (ChildProcess* c : churners) {
    ASSERT_TRUE(c->Send("churn 4 25 Sarvel-svfmpd-1 Sarvel-svfmpd-2"));
  }
  std::vector<std::thread> threads;
  std::vector<int> failed(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 25; ++r) {
        const HBA_HANDLE one = Open("Sarvel-svfmpd-1");
        const HBA_HANDLE two = Open("Sarvel-svfmpd-2");
        failed[t] += (one == 0) + (two == 0);
        HBACloseAdapter(one);
        HBACloseAdapter(two);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (ChildProcess* c : churners) EXPECT_EQ(c->ReadLine(), "churned 0");
  EXPECT_EQ(failed, std::vector<int>(4, 0));
  for (std::uint32_t a : {0u, 1u}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(SharedUsers(a), 0u);
    EXPECT_EQ(svf::LocalAenUsers[a].load(), 0u);
    EXPECT_FALSE(Host().EventsRegistered(a));
    for (ChildProcess* c : churners) {
      EXPECT_EQ(c->Ask("counts " + std::to_string(a)), "shared 0 local 0");
    }
  }
}

TEST_F(MultiProcess, EventMutexOfAKilledProcessIsReportedOnceAndNotKept) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  InjectNumbered(0, 1, 1);
  ChildProcess& holder = Child();
  ASSERT_EQ(holder.Ask("holdaen 0"), "held");
  Kill(holder);
  holder.Finish();  // gone for sure before the next wait

  HBA_EVENTINFO room[4];
  HBA_UINT32 count = 4;
  EXPECT_EQ(HBAGetEventBuffer(1, room, &count), HBA_STATUS_ERROR);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(GetEvents(1, 4).Pages(), Numbers(1, 1));
}

}  // namespace
