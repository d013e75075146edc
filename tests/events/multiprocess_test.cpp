// The event store across processes: the test program (attached, serving
// the simulated host) and children of its own (events_child) that attach
// the library and reach the same host. Events that one process reads from
// the driver reach the other processes' columns; a full ring and a drain
// across the ring's end in another process; the counters and the driver's
// reporting switch across processes; opens and closes in several processes
// and threads at once; an event mutex abandoned by a process that was
// killed holding it. Callbacks: one process polls an adapter for all, and
// the callbacks of another process run; when the polling process frees its
// record, or is killed, or claims the adapter and stops polling, another
// process's poll takes the adapter over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "callback_collector.h"
#include "support/child_process.h"
#include "events_child.h"
#include "event_test_util.h"
#include "support/library.h"
#include "svf/adapter_table.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/hook_points.h"
#include "svf/platform.h"
#include "svf/hook_points.h"
#include "svf/process_state.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "hostlink/hostlink.h"
#include "svfsim/server.h"
#endif

namespace {

using evtest::GetEvents;
using evtest::InjectNumbered;
using evtest::Numbers;
using evtest::SharedUsers;
using svftest::ChildProcess;
using svftest::Host;
using svftest::Open;
using svftest::Scripted;
using svftest::TheLibrary;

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

  // A new child, not attached yet.
  ChildProcess& Started() {
    const std::filesystem::path dir =
        TheLibrary().dir() / ("child" + std::to_string(next_++));
    std::filesystem::create_directories(dir);
    children_.push_back(std::make_unique<ChildProcess>());
    ChildProcess& c = *children_.back();
    EXPECT_TRUE(c.Start(svftest::OwnProgramPath(), {kEventsChildArgument},
                        dir.string()));
    return c;
  }

  // A new attached child.
  ChildProcess& Child() {
    ChildProcess& c = Started();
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

// A restarted host knows nothing of the reporting the old one was told to
// do, while the shared counts still hold the users counted there. The old
// handles, here and in another process, answer that their adapter is gone,
// from the call that finds the connection lost on; a handle opened after
// the restart, in either process, has the reporting switched on again and
// gets the new host's events (and the old handles' columns with it); the
// closes of old and new handles alike bring every count back to zero, and
// the last switches the reporting off although its device is gone.
TEST_F(MultiProcess, AfterAHostRestartOldHandlesAreGoneAndNewOnesGetEvents) {
  ChildProcess& a = Child();
  ASSERT_EQ(a.Ask("open Sarvel-svfmpd-1"), "handle 1");
  const HBA_HANDLE old = Open("Sarvel-svfmpd-1");
  ASSERT_EQ(old, 1u);
  ASSERT_EQ(a.Ask("counts 0"), "shared 2 local 1");

  TheLibrary().RestartHost(svftest::TwoAdapters());
  ASSERT_FALSE(Host().EventsRegistered(0));

  HBA_ADAPTERATTRIBUTES attributes{};
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(HBAGetAdapterAttributes(old, &attributes),
              HBA_STATUS_ERROR_UNAVAILABLE);
    EXPECT_EQ(a.Ask("attributes 1"), "status 12");
  }
  std::uint32_t returned = 0;
  EXPECT_EQ(
      svf::plat::DeviceControl(svf::LoadDeviceHandle(svf::AdapterTable[old]),
                               svf::plat::kIoctlScsiMiniport, nullptr, 0,
                               nullptr, 0, &returned),
      svf::plat::kErrDeviceNotConnected);

  const HBA_HANDLE fresh = Open("Sarvel-svfmpd-1");
  ASSERT_EQ(fresh, 2u);
  EXPECT_TRUE(Host().EventsRegistered(0));
  InjectNumbered(0, 1, 3);
  EXPECT_EQ(GetEvents(fresh, 10).Pages(), Numbers(1, 3));
  EXPECT_EQ(a.Ask("events 1 10"), Pages(1, 3));

  ASSERT_EQ(a.Ask("open Sarvel-svfmpd-1"), "handle 2");
  InjectNumbered(0, 4, 5);
  EXPECT_EQ(a.Ask("events 2 10"), Pages(4, 5));
  EXPECT_EQ(GetEvents(fresh, 10).Pages(), Numbers(4, 5));
  const evtest::Buffer stored = GetEvents(old, 10);
  EXPECT_EQ(stored.status, HBA_STATUS_OK);
  EXPECT_EQ(stored.Pages(), Numbers(1, 5));
  EXPECT_EQ(a.Ask("counts 0"), "shared 4 local 2");

  // The new handles first: the last close is an old handle's, whose
  // device is gone, and the reporting is switched off all the same.
  EXPECT_EQ(a.Ask("close 2"), "closed");
  HBACloseAdapter(fresh);
  EXPECT_TRUE(Host().EventsRegistered(0));
  EXPECT_EQ(a.Ask("close 1"), "closed");
  HBACloseAdapter(old);
  EXPECT_EQ(a.Ask("counts 0"), "shared 0 local 0");
  EXPECT_EQ(SharedUsers(0), 0u);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 0u);
  EXPECT_EQ(evtest::Own(old).size(), 0u);
  EXPECT_EQ(evtest::Own(fresh).size(), 0u);
  EXPECT_FALSE(Host().EventsRegistered(0));
}

// Processes that crashed holding slots do not lock later processes out
// while a long-lived process (this one) keeps the store alive: attach takes
// the slot of a process that no longer exists over, and lowers the counts
// its registered columns held.
TEST_F(MultiProcess, SlotsOfProcessesThatDiedAreTakenOverByAttach) {
  std::vector<ChildProcess*> doomed;
  for (std::uint32_t i = 1; i < svf::kProcessSlotCount; ++i) {
    ChildProcess& c = Child();
    ASSERT_EQ(c.Ask("open Sarvel-svfmpd-1"), "handle 1");
    doomed.push_back(&c);
  }
  EXPECT_EQ(SharedUsers(0), svf::kProcessSlotCount - 1);
  for (ChildProcess* c : doomed) Kill(*c);
  children_.clear();  // reaped

  const std::filesystem::path dir = TheLibrary().dir() / "after";
  std::filesystem::create_directories(dir);
  ChildProcess after;
  ASSERT_TRUE(after.Start(svftest::OwnProgramPath(), {kEventsChildArgument},
                          dir.string()));
  EXPECT_EQ(after.Ask("attach").rfind("attach 1 slot ", 0), 0u);
  EXPECT_EQ(SharedUsers(0), 0u);
  // Every dead process's slot is free again: seven more may attach.
  EXPECT_EQ(after.Ask("open Sarvel-svfmpd-1"), "handle 1");
  EXPECT_EQ(SharedUsers(0), 1u);
  EXPECT_TRUE(Host().EventsRegistered(0));
}

// A process that detaches with handles still open gives their counts back
// with its slot. One whose detach is that of an ending process (which waits
// for no mutex) leaves its slot marked, and the first attach after it is
// gone takes the slot over and lowers the counts.
TEST_F(MultiProcess, DetachWithHandlesOpenGivesTheirCountsBack) {
  ChildProcess& leaving = Child();
  ASSERT_EQ(leaving.Ask("open Sarvel-svfmpd-1"), "handle 1");
  ASSERT_EQ(leaving.Ask("open Sarvel-svfmpd-2"), "handle 2");
  ChildProcess& ending = Child();
  ASSERT_EQ(ending.Ask("open Sarvel-svfmpd-1"), "handle 1");
  EXPECT_EQ(SharedUsers(0), 2u);
  EXPECT_EQ(SharedUsers(1), 1u);

  EXPECT_EQ(leaving.Ask("detach"), "detached");
  EXPECT_EQ(SharedUsers(0), 1u);
  EXPECT_EQ(SharedUsers(1), 0u);

  const std::uint32_t owner =
      svf::OwnerWord(static_cast<std::uint32_t>(ending.Pid()));
  EXPECT_EQ(ending.Ask("detach ending"), "detached");
  EXPECT_EQ(SharedUsers(0), 1u);
  EXPECT_EQ(ending.Finish(), 0);
  std::uint32_t marked = 0;
  for (std::uint32_t p = 0; p < svf::kProcessSlotCount; ++p) {
    if (svf::ProcessSlotInUse(p) == owner) ++marked;
  }
  EXPECT_EQ(marked, 1u);
  (void)Child();
  EXPECT_EQ(SharedUsers(0), 0u);
  for (std::uint32_t p = 0; p < svf::kProcessSlotCount; ++p) {
    EXPECT_NE(svf::ProcessSlotInUse(p), owner) << p;
  }
}

// --- stalls and kills inside the open-device mutex and attach -------------
// A victim is stopped exactly at a hook point of the library: it answers
// "stopped <point>" from there. Then it is killed, or left standing there
// while the others go on.

std::string StopAt(const char* point) {
  return std::string("stop-at ") + point;
}
std::string Stopped(const char* point) {
  return std::string("stopped ") + point;
}

// Waits for a condition that another process brings about; the bound only
// keeps a broken build from hanging.
template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    svf::plat::SleepMs(5);
  }
  return condition();
}

// A process that holds the open-device mutex (as one stuck inside it
// would) does not hold up the attach of another: a slot is claimed
// without that mutex.
TEST_F(MultiProcess, AttachDoesNotWaitForAProcessHoldingTheOpenDeviceMutex) {
  ChildProcess& holder = Child();
  ASSERT_EQ(holder.Ask(StopAt(svf::kHookOpenDeviceMutexHeld)), "armed");
  ASSERT_EQ(holder.Ask("open Sarvel-svfmpd-1"),
            Stopped(svf::kHookOpenDeviceMutexHeld));
  ChildProcess& late = Started();
  EXPECT_EQ(late.Ask("attach").rfind("attach 1 slot ", 0), 0u);
  Kill(holder);
}

// An open that the host is slow to answer holds no lock that another
// process's open needs: the other open is answered while the slow one is
// still held by the host.
TEST_F(MultiProcess, OpenThatTheHostHoldsDoesNotHoldUpAnotherProcesssOpen) {
  ChildProcess& slow = Child();
  ChildProcess& other = Child();
  Scripted().HoldOpens(1);
  ASSERT_TRUE(slow.Send("open Sarvel-svfmpd-1"));
  ASSERT_TRUE(Eventually([] { return Scripted().OpensHeld() == 1; }));
  EXPECT_EQ(other.Ask("open Sarvel-svfmpd-2"), "handle 1");
  EXPECT_EQ(Scripted().OpensHeld(), 1u)
      << "the other open waited for the held one";
  Scripted().ReleaseOpens();
  EXPECT_EQ(slow.ReadLine(), "handle 1");
  EXPECT_EQ(SharedUsers(0), 1u);
  EXPECT_EQ(SharedUsers(1), 1u);
}

// Killed holding the open-device mutex: the others open (the mutex is
// taken over as abandoned), attach and read events, and the counts come
// right (the victim's counted column is lowered when an attach takes its
// slot over).
TEST_F(MultiProcess, KilledHoldingTheOpenDeviceMutex) {
  ChildProcess& victim = Child();
  ASSERT_EQ(victim.Ask("open Sarvel-svfmpd-1"), "handle 1");
  ASSERT_EQ(victim.Ask(StopAt(svf::kHookOpenDeviceMutexHeld)), "armed");
  ASSERT_EQ(victim.Ask("open Sarvel-svfmpd-2"),
            Stopped(svf::kHookOpenDeviceMutexHeld));
  Kill(victim);
  victim.Finish();  // gone for sure (reaped) before anyone looks
  EXPECT_EQ(SharedUsers(0), 1u) << "the victim's, until its slot is taken over";

  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  ChildProcess& next = Child();
  EXPECT_EQ(SharedUsers(0), 1u) << "the victim's count is lowered";
  ASSERT_EQ(next.Ask("open Sarvel-svfmpd-1"), "handle 1");
  ASSERT_EQ(next.Ask("open Sarvel-svfmpd-2"), "handle 2");
  EXPECT_EQ(SharedUsers(0), 2u);
  EXPECT_EQ(SharedUsers(1), 1u);
  InjectNumbered(0, 1, 3);
  EXPECT_EQ(GetEvents(1, 10).Pages(), Numbers(1, 3));
  EXPECT_EQ(next.Ask("events 1 10"), Pages(1, 3));

  EXPECT_EQ(next.Ask("close 1"), "closed");
  EXPECT_EQ(next.Ask("close 2"), "closed");
  HBACloseAdapter(1);
  EXPECT_EQ(SharedUsers(0), 0u);
  EXPECT_EQ(SharedUsers(1), 0u);
  EXPECT_FALSE(Host().EventsRegistered(0));
  EXPECT_FALSE(Host().EventsRegistered(1));
}

// Killed in the middle of attach, its slot claimed and not yet cleared:
// another process attaches meanwhile, and once the victim is gone its slot
// is taken over, so that every slot can be had again and the counts are
// untouched.
TEST_F(MultiProcess, KilledInTheMiddleOfAttach) {
  ChildProcess& victim = Started();
  ASSERT_EQ(victim.Ask(StopAt(svf::kHookAttachSlotClaimed)), "armed");
  ASSERT_EQ(victim.Ask("attach"), Stopped(svf::kHookAttachSlotClaimed));
  ChildProcess& during = Child();
  ASSERT_EQ(during.Ask("open Sarvel-svfmpd-1"), "handle 1");
  Kill(victim);
  victim.Finish();

  // This process and `during` hold two slots; the six others can be had.
  for (std::uint32_t i = 2; i < svf::kProcessSlotCount; ++i) (void)Child();
  ChildProcess& ninth = Started();
  EXPECT_EQ(ninth.Ask("attach"),
            "attach 0 slot " + std::to_string(svf::kNoProcessSlot));
  EXPECT_EQ(SharedUsers(0), 1u);
  InjectNumbered(0, 1, 2);
  EXPECT_EQ(during.Ask("events 1 10"), Pages(1, 2));
  EXPECT_EQ(during.Ask("close 1"), "closed");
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

#ifndef _WIN32
// One host, one event store, whatever account opens: the store lies beside
// the host's socket and belongs to the group of the socket's directory.
// Children become accounts of that group (and one outside it) before they
// attach. Another account's last close must not switch reporting off under
// the first account's handle; an account outside the group reaches nothing;
// a store of the wrong mode is refused.
TEST_F(MultiProcess, AccountsOfTheHostsGroupShareItsStoreAndNoOtherAccount) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs children as other accounts: root only";
  // Ids of no real account, apart from those of other test processes.
  const unsigned base = 200000 + static_cast<unsigned>(getpid() % 100000) * 4;
  const std::string group = std::to_string(base);
  const std::string first = std::to_string(base + 1);
  const std::string second = std::to_string(base + 2);
  const std::string outsider = std::to_string(base + 3);

  // The host's directory: root's, of the group, shut to everyone else.
  const std::filesystem::path dir =
      TheLibrary().dir() / ("group-host-" + group);
  std::filesystem::create_directories(dir);
  ASSERT_EQ(chown(dir.c_str(), 0, base), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
  std::string error;
  std::unique_ptr<svfsim::Host> model =
      svfsim::Host::FromJson(svftest::TwoAdapters(), &error);
  ASSERT_NE(model, nullptr) << error;
  svfsim::Host& host = *model;
  svfsim::ServerOptions options;
  options.endpoint = (dir / "host.sock").string();
  svfsim::Server server(std::shared_ptr<svfsim::Host>(std::move(model)),
                        options);
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string previous = TheLibrary().endpoint();
  setenv(svf::hostlink::kHostEnv, options.endpoint.c_str(), 1);

  // The children's own directories, where each may write its attach log.
  auto account = [&](const std::string& uid, const std::string& groups) {
    ChildProcess& c = *children_.emplace_back(std::make_unique<ChildProcess>());
    const std::filesystem::path cwd = dir / ("child" + std::to_string(next_++));
    std::filesystem::create_directories(cwd);
    chmod(cwd.c_str(), 0777);
    EXPECT_TRUE(c.Start(svftest::OwnProgramPath(), {kEventsChildArgument},
                        cwd.string()));
    EXPECT_EQ(c.Ask("become " + uid + " " + groups), "became 0");
    return &c;
  };
  ChildProcess* a = account(first, first + " " + group);
  ChildProcess* b = account(second, second + " " + group);
  ChildProcess* stranger = account(outsider, outsider);
  setenv(svf::hostlink::kHostEnv, previous.c_str(), 1);

  EXPECT_EQ(a->Ask("attach"), "attach 1 slot 0");
  EXPECT_EQ(b->Ask("attach"), "attach 1 slot 1") << "the same process slots";
  EXPECT_EQ(stranger->Ask("attach").rfind("attach 0", 0), 0u);

  ASSERT_EQ(a->Ask("open Sarvel-svfmpd-1"), "handle 1");
  EXPECT_TRUE(host.EventsRegistered(0));
  ASSERT_EQ(b->Ask("open Sarvel-svfmpd-1"), "handle 1");
  EXPECT_EQ(b->Ask("counts 0"), "shared 2 local 1");
  EXPECT_EQ(b->Ask("close 1"), "closed");
  EXPECT_TRUE(host.EventsRegistered(0)) << "the first account's handle is open";
  EXPECT_EQ(a->Ask("close 1"), "closed");
  EXPECT_FALSE(host.EventsRegistered(0));
  EXPECT_EQ(b->Ask("counts 0"), "shared 0 local 0");

  // A store that others may change is not the host's.
  const std::string store = options.endpoint + ".store";
  ASSERT_EQ(chmod(store.c_str(), 0777), 0);
  setenv(svf::hostlink::kHostEnv, options.endpoint.c_str(), 1);
  ChildProcess* late = account(first, first + " " + group);
  setenv(svf::hostlink::kHostEnv, previous.c_str(), 1);
  EXPECT_EQ(late->Ask("attach").rfind("attach 0", 0), 0u);
  ASSERT_EQ(chmod(store.c_str(), 02770), 0);
  children_.clear();
}
#endif

// --- callbacks ---

std::uint16_t Owner(std::uint32_t adapter) {
  std::uint64_t* entry = nullptr;
  EXPECT_TRUE(svf::PollerOwnerEntry(adapter, &entry));
  return entry != nullptr ? svf::PollerOwnerSlot(*entry) : 0;
}

class MultiProcessCallbacks : public MultiProcess {
 protected:
  void SetUp() override {
    MultiProcess::SetUp();
    for (std::uint32_t a = 0; a < svf::kPollerOwnerEntries; ++a) {
      std::uint64_t* entry = nullptr;
      ASSERT_TRUE(svf::PollerOwnerEntry(a, &entry));
      *entry = 0;
    }
  }
  void TearDown() override {
    svf::ReleaseAllCallbacks();
    MultiProcess::TearDown();
  }
  // A child with a port callback on adapter 0.
  ChildProcess& Registered() {
    ChildProcess& c = Child();
    EXPECT_EQ(c.Ask("open Sarvel-svfmpd-1"), "handle 1");
    EXPECT_EQ(c.Ask("register 1 port"), "registered 0");
    return c;
  }
  HBA_CALLBACKHANDLE RegisterHere() {
    const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
    EXPECT_NE(h, 0u);
    HBA_CALLBACKHANDLE cb = nullptr;
    EXPECT_EQ(HBARegisterForAdapterPortEvents(evtest::Collector::Port, &calls_,
                                              h, HBA_WWN{}, &cb),
              HBA_STATUS_OK);
    return cb;
  }
  // The process slot of an attached child.
  static std::uint16_t Slot(ChildProcess& c) {
    const std::string a = c.Ask("attach");
    return static_cast<std::uint16_t>(std::stoul(a.substr(a.rfind(' ') + 1)));
  }
  evtest::Collector calls_;
};

TEST_F(MultiProcessCallbacks,
       AProcessWhoseAdapterAnotherPollsGetsItsCallbacks) {
  RegisterHere();
  svf::PollCallbackAdapters();
  const auto mine = static_cast<std::uint16_t>(svf::ProcessSlotIndex);
  ASSERT_EQ(Owner(0), mine);

  ChildProcess& child = Registered();
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kRscn, 0x010400, {}));
  // The child does not poll an adapter that a running poller polls.
  const std::uint32_t reads = Scripted().GetAenRequests();
  EXPECT_EQ(child.Ask("poll"), "polled");
  EXPECT_EQ(Scripted().GetAenRequests(), reads);
  EXPECT_EQ(Host().PendingEvents(0), 1u);
  EXPECT_EQ(child.Ask("owner 0"), "owner " + std::to_string(mine));

  svf::PollCallbackAdapters();
  EXPECT_EQ(child.Ask("calls 1 10000"), "calls 0x204:66560");
  ASSERT_TRUE(calls_.WaitFor(1));
  EXPECT_EQ(calls_.Text(), "0x204:66560");
}

TEST_F(MultiProcessCallbacks, WhenTheOwnerFreesItsRecordAnotherTakesOver) {
  const HBA_CALLBACKHANDLE cb = RegisterHere();
  svf::PollCallbackAdapters();
  ChildProcess& child = Registered();
  const std::uint16_t slot = Slot(child);
  EXPECT_EQ(HBARemoveCallback(cb), HBA_STATUS_OK);
  EXPECT_EQ(Owner(0), svf::kNoPollerOwner);

  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkUp, 0, {}));
  // The child's next poll (one cycle) takes the adapter.
  EXPECT_EQ(child.Ask("poll"), "polled");
  EXPECT_EQ(Owner(0), slot);
  EXPECT_EQ(child.Ask("calls 1 10000"), "calls 0x202:0");
}

TEST_F(MultiProcessCallbacks, WhenTheOwnerIsKilledAnotherTakesOver) {
  ChildProcess& owner = Registered();
  const std::uint16_t slot = Slot(owner);
  const std::uint32_t pid = static_cast<std::uint32_t>(owner.Pid());
  EXPECT_EQ(owner.Ask("poll"), "polled");
  ASSERT_EQ(Owner(0), slot);
  Kill(owner);
  owner.Finish();  // gone for sure before anyone looks at its objects
  // Its process slot stays in use, naming its dead owner, until an attach
  // takes it over.
  EXPECT_EQ(svf::ProcessSlotInUse(slot), svf::OwnerWord(pid));

  RegisterHere();
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkDown, 0, {}));
  svf::PollCallbackAdapters();
  EXPECT_EQ(Owner(0), svf::ProcessSlotIndex);
  ASSERT_TRUE(calls_.WaitFor(1));
  EXPECT_EQ(calls_.Text(), "0x201:0");
}

// A process that writes its own slot into every entry of the poller-owner
// table and keeps its poller's mutex as a running poller does, but never
// polls (it hangs, is stopped, or only claims): its claim stands while its
// stamp tells of a poll within the last two periods, and no longer; then
// the next poller that wants the adapter takes it over, and the callbacks
// of the other processes come. How the squatter stamped its claim:
struct Squat {
  const char* name;
  const char* stamp;  // the squat command's: ms from now, or none
  bool takenOver;
};

void PrintTo(const Squat& k, std::ostream* os) { *os << k.name; }

class SquattedOwnerTable : public MultiProcessCallbacks,
                           public testing::WithParamInterface<Squat> {};

TEST_P(SquattedOwnerTable, SilencesTheOthersOnlyWhileItsClaimIsFresh) {
  const Squat& k = GetParam();
  ChildProcess& squatter = Child();
  const std::uint16_t slot = Slot(squatter);
  ASSERT_EQ(squatter.Ask(std::string("squat ") + k.stamp), "squatted");
  ASSERT_EQ(Owner(0), slot);
  RegisterHere();
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkUp, 0, {}));
  const std::uint32_t reads = Scripted().GetAenRequests();
  svf::PollCallbackAdapters();
  if (k.takenOver) {
    EXPECT_EQ(Owner(0), svf::ProcessSlotIndex);
    ASSERT_TRUE(calls_.WaitFor(1));
    EXPECT_EQ(calls_.Text(), "0x202:0");
  } else {
    EXPECT_EQ(Owner(0), slot);
    EXPECT_EQ(Scripted().GetAenRequests(), reads) << "the driver was read";
    EXPECT_EQ(Host().PendingEvents(0), 1u);
  }
}

const std::string kTwoPeriodsAndASecondAgo =
    "-" + std::to_string(svf::kPollerOwnerStaleMs + 1000);
const std::string kWithinTwoPeriods =
    "-" + std::to_string(svf::kPollerOwnerStaleMs - 5000);

INSTANTIATE_TEST_SUITE_P(
    Squats, SquattedOwnerTable,
    testing::Values(Squat{"NeverStamped", "none", true},
                    Squat{"StampedTwoPeriodsAndASecondAgo",
                          kTwoPeriodsAndASecondAgo.c_str(), true},
                    Squat{"StampedAheadOfTheClock", "600000", true},
                    Squat{"StampedWithinTwoPeriods", kWithinTwoPeriods.c_str(),
                          false}),
    [](const testing::TestParamInfo<Squat>& tested) {
      return std::string(tested.param.name);
    });

// --- stalls and kills ---

// An open and a close that cannot have the adapter's event mutex (another
// process holds it for longer than they wait) leave their change for the
// next holder: the open's handle gets its column, and the counts and the
// driver's reporting come right, whichever process holds the mutex next.
TEST_F(MultiProcess,
       OpenAndCloseThatCannotHaveTheEventMutexAreLeftToTheNextHolder) {
  ChildProcess& holder = Child();
  ASSERT_EQ(holder.Ask("holdaen 0"), "held");
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  ASSERT_EQ(h, 1u) << "the open succeeds all the same";
  const svf::EventColumn mine(svf::ProcessSlotIndex, h);
  EXPECT_FALSE(mine.Registered());
  EXPECT_EQ(SharedUsers(0), 0u);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 1u);
  EXPECT_FALSE(Host().EventsRegistered(0));

  // The handle's own event read is the next holder.
  ASSERT_EQ(holder.Ask("releaseaen 0"), "released");
  EXPECT_EQ(GetEvents(h, 4).Pages(), Numbers(1, 0));
  EXPECT_TRUE(mine.Registered());
  EXPECT_EQ(SharedUsers(0), 1u);
  EXPECT_TRUE(Host().EventsRegistered(0));
  InjectNumbered(0, 1, 3);
  EXPECT_EQ(GetEvents(h, 2).Pages(), Numbers(1, 2));
  EXPECT_EQ(GetEvents(h, 4).Pages(), Numbers(3, 3)) << "from its column";

  // The close: another process's open is the next holder.
  ASSERT_EQ(holder.Ask("holdaen 0"), "held");
  HBACloseAdapter(h);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 0u);
  EXPECT_EQ(SharedUsers(0), 1u) << "not applied yet";
  ASSERT_EQ(holder.Ask("releaseaen 0"), "released");
  ChildProcess& other = Child();
  ASSERT_EQ(other.Ask("open Sarvel-svfmpd-1"), "handle 1");
  EXPECT_FALSE(mine.Registered());
  EXPECT_EQ(other.Ask("counts 0"), "shared 1 local 1");
  EXPECT_EQ(other.Ask("close 1"), "closed");
  EXPECT_EQ(SharedUsers(0), 0u);
  EXPECT_FALSE(Host().EventsRegistered(0));
}

// A process killed between the steps of a write into a full column of
// another process: the column keeps its events (the oldest goes, as the
// write would have pushed it out), and the next holder of the mutex
// finishes the write.
TEST_F(MultiProcess, AWriterKilledInsideAFullColumnLosesNoStoredEvent) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  ChildProcess& victim = Child();
  ASSERT_EQ(victim.Ask("open Sarvel-svfmpd-1"), "handle 1");
  InjectNumbered(0, 1, 31);
  ASSERT_EQ(victim.Ask("events 1 31"), Pages(1, 31));
  ASSERT_EQ(evtest::Own(1).head(), 31u) << "this process's column is full";
  InjectNumbered(0, 32, 32);
  ASSERT_EQ(victim.Ask(std::string("stop-at ") + svf::kHookColumnEntryWritten),
            "armed");
  ASSERT_EQ(victim.Ask("events 1 1"),
            std::string("stopped ") + svf::kHookColumnEntryWritten);
  Kill(victim);
  victim.Finish();

  // The mutex is reported abandoned once; that holder settles all the same.
  EXPECT_EQ(GetEvents(1, 0).status, HBA_STATUS_ERROR);
  EXPECT_EQ(GetEvents(1, 40).Pages(), Numbers(2, 32));
}

// Where a process is killed inside an adapter's event mutex, and what its
// kill leaves: the hook point it is stopped at (how many times it passes
// it first) and what it was doing.
struct KillPoint {
  const char* name;
  const char* point;
  int passes;
  const char* action;
  bool eventsLeftInDriver;  // killed before it read the driver's events
};

void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

class KilledInsideTheEventMutex
    : public MultiProcess,
      public testing::WithParamInterface<KillPoint> {};

// This process, a witness and the victim each hold one handle on adapter 0
// (process slots in that order, so the distribution writes their columns
// in that order); three events wait in the driver when the victim is
// stopped and killed. Every survivor then sees each event once, a new
// process attaches, opens and reads, and the counts and the driver's
// reporting come right.
TEST_P(KilledInsideTheEventMutex, TheOthersGoOnAndTheCountsComeRight) {
  const KillPoint& k = GetParam();
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  ChildProcess& witness = Child();
  ASSERT_EQ(witness.Ask("open Sarvel-svfmpd-1"), "handle 1");
  ChildProcess& victim = Child();
  ASSERT_EQ(victim.Ask("open Sarvel-svfmpd-1"), "handle 1");
  InjectNumbered(0, 1, 3);
  ASSERT_EQ(victim.Ask(std::string("stop-at ") + k.point + " " +
                       std::to_string(k.passes)),
            "armed");
  ASSERT_EQ(victim.Ask(k.action), std::string("stopped ") + k.point);
  Kill(victim);
  victim.Finish();

  ChildProcess& late = Child();
  ASSERT_EQ(late.Ask("open Sarvel-svfmpd-1"), "handle 1");
  EXPECT_EQ(GetEvents(1, 10).Pages(), Numbers(1, 3));
  EXPECT_EQ(witness.Ask("events 1 10"), Pages(1, 3));
  EXPECT_EQ(late.Ask("events 1 10"),
            k.eventsLeftInDriver ? Pages(1, 3) : "status 0")
      << "opened after the events were read";
  InjectNumbered(0, 4, 5);
  EXPECT_EQ(late.Ask("events 1 10"), Pages(4, 5));
  EXPECT_EQ(witness.Ask("events 1 10"), Pages(4, 5));
  EXPECT_EQ(GetEvents(1, 10).Pages(), Numbers(4, 5));
  EXPECT_EQ(SharedUsers(0), 3u) << "the victim's slot was taken over";

  HBACloseAdapter(1);
  EXPECT_EQ(witness.Ask("close 1"), "closed");
  EXPECT_EQ(late.Ask("close 1"), "closed");
  EXPECT_EQ(SharedUsers(0), 0u);
  EXPECT_FALSE(Host().EventsRegistered(0));
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, KilledInsideTheEventMutex,
    testing::Values(KillPoint{"MutexJustHad", svf::kHookAenMutexHeld, 0,
                              "events 1 1", true},
                    KillPoint{"ApplyingItsOpen", svf::kHookAenRequestApplied, 0,
                              "open Sarvel-svfmpd-1", true},
                    KillPoint{"FirstEntryWritten", svf::kHookColumnEntryWritten,
                              0, "events 1 1", false},
                    KillPoint{"SecondColumnHalfWritten",
                              svf::kHookColumnEntryWritten, 4, "events 1 1",
                              false},
                    KillPoint{"FirstColumnDone", svf::kHookColumnDistributed, 0,
                              "events 1 1", false},
                    KillPoint{"SecondColumnDone", svf::kHookColumnDistributed,
                              1, "events 1 1", false}),
    [](const testing::TestParamInfo<KillPoint>& tested) {
      return std::string(tested.param.name);
    });

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == kEventsChildArgument) {
    return RunEventsChild();
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
