// Event callbacks within one process: the translation of every driver
// code, one record shared by both kinds, a registration replacing the
// first, removals (one kind, the last, twice, from inside a callback, of
// values no registration returned), the model and driver gates, link
// incidents, the record's own column (independent of the registering
// handle), the counts and the driver's reporting switch, the poll step
// (claiming and stamping the poller-owner entry, a taken event mutex),
// events stored by HBAGetEventBuffer, HBAFreeLibrary, a removal and a
// detach during a callback that runs long, removals racing deliveries and
// registrations in several threads, and one run that waits for the real
// twenty-second poll.
//
// The poll step is called directly; the poller thread that registration
// starts polls only after twenty seconds, and a poll of it in between would
// deliver the same events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "callback_collector.h"
#include "event_test_util.h"
#include "support/env.h"
#include "support/hooks.h"
#include "support/library.h"
#include "svf/adapter_table.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/process_state.h"

namespace {

using evtest::Bytes;
using evtest::Call;
using evtest::Collector;
using evtest::GetEvents;
using evtest::kLinkCall;
using evtest::kPortCall;
using svftest::Host;
using svftest::Open;
using svftest::Scripted;
using svftest::TheLibrary;

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new svftest::Library);

constexpr HBA_WWN kPortWwn = {{0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

// How long a test waits for the dispatch threads to get somewhere.
constexpr std::uint32_t kDispatchWaitMs = 20000;

HBA_STATUS RegisterPort(Collector& c, HBA_HANDLE h, HBA_CALLBACKHANDLE* cb) {
  return HBARegisterForAdapterPortEvents(Collector::Port, &c, h, kPortWwn, cb);
}
HBA_STATUS RegisterLink(Collector& c, HBA_HANDLE h, HBA_CALLBACKHANDLE* cb,
                        void* buffer = nullptr, HBA_UINT32 size = 0) {
  return HBARegisterForLinkEvents(Collector::Link, &c, buffer, size, h, cb);
}

// The private entries of the adapter table (one per live record).
std::vector<HBA_HANDLE> PrivateEntries() {
  std::vector<HBA_HANDLE> v;
  for (HBA_HANDLE h = 1; h <= svf::kMaxHandle; ++h) {
    if (svf::PrivateEntry[h].load() && svf::IsOpenEntry(h)) v.push_back(h);
  }
  return v;
}

// Whether, within the wait, the dispatch thread of this process's record
// of every adapter given has drained its column at least once after this
// call began and returned from the callbacks of what it found: whatever a
// poll before the call handed to the records has been delivered by then,
// and so has anything that would be delivered wrongly. Each of two rounds
// wakes the records, as a poll that found events does, and waits until as
// many dispatch threads as adapters have ended a drain since the round
// began. A drain that ends in the first round may have begun before the
// call; one that ends in the second began after the first had ended.
bool Drained(std::initializer_list<std::uint32_t> adapters) {
  for (int round = 0; round < 2; ++round) {
    const svftest::HookPasses before = svftest::CountedHookPasses();
    for (std::uint32_t a : adapters) {
      char name[svf::kCallbackNameRoom];
      std::snprintf(name, sizeof name, svf::kWakeEventFormat,
                    static_cast<int>(svf::ProcessSlotIndex),
                    static_cast<int>(a));
      svf::plat::Handle wake = svf::plat::kInvalidHandle;
      if (svf::plat::EventCreate(name, &wake) != svf::plat::kErrSuccess) {
        return false;
      }
      (void)svf::plat::EventSet(wake);
      svf::plat::EventClose(wake);
    }
    const auto drained = [&](const svftest::HookPasses& now) {
      std::size_t threads = 0;
      for (const auto& [thread, passes] : now) {
        const auto earlier = before.find(thread);
        if (passes > (earlier == before.end() ? 0 : earlier->second)) {
          ++threads;
        }
      }
      return threads >= adapters.size();
    };
    if (!svftest::WaitForHookPasses(drained, kDispatchWaitMs)) return false;
  }
  return true;
}

// Whether, within the wait, every record is freed, none being live: a
// poll frees a stopped record once its dispatch thread has left the
// library, and from then on no callback of it can be called.
bool RecordsFreed() {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(kDispatchWaitMs);
  for (;;) {
    svf::PollCallbackAdapters();
    if (PrivateEntries().empty()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The process slot that the adapter's poller-owner entry names, or
// kNoPollerOwner.
std::uint16_t Owner(std::uint32_t adapter) {
  std::uint64_t* entry = nullptr;
  EXPECT_TRUE(svf::PollerOwnerEntry(adapter, &entry));
  return entry != nullptr ? svf::PollerOwnerSlot(*entry) : 0;
}
// The entry's stamp.
std::uint64_t Stamp(std::uint32_t adapter) {
  std::uint64_t* entry = nullptr;
  EXPECT_TRUE(svf::PollerOwnerEntry(adapter, &entry));
  return entry != nullptr ? svf::PollerOwnerStamp(*entry) : 0;
}
// Writes the entry as slot's claim, stamped ageMs before now.
void SetOwner(std::uint32_t adapter, std::uint32_t slot,
              std::uint64_t ageMs = 0) {
  std::uint64_t* entry = nullptr;
  ASSERT_TRUE(svf::PollerOwnerEntry(adapter, &entry));
  *entry = svf::PollerOwnerWord(slot, svf::plat::MonotonicMs() - ageMs);
}

class Callbacks : public testing::Test {
 protected:
  void SetUp() override {
    TheLibrary().UseTopology(svftest::TwoAdapters());
    for (std::uint32_t a = 0; a < svf::kPollerOwnerEntries; ++a) {
      SetOwner(a, svf::kNoPollerOwner);
    }
    svftest::CountHookPasses(svf::kHookDispatchDrained);
  }
  void TearDown() override {
    svf::ReleaseAllCallbacks();
    svftest::ClearHookPoints();
    svftest::Library::CloseEveryHandle();
  }
  // User data must outlive its registrations: the fixture's outlives
  // TearDown, which ends them all.
  Collector& NewCollector() {
    collectors_.push_back(std::make_unique<Collector>());
    return *collectors_.back();
  }
  // Other user data, kept as long.
  template <class T>
  T& Kept() {
    const auto kept = std::make_shared<T>();
    kept_.push_back(kept);
    return *kept;
  }
  // A new collector with a port registration on h; its callback handle
  // goes to *cb.
  Collector& PortCollector(HBA_HANDLE h, HBA_CALLBACKHANDLE* cb) {
    Collector& c = NewCollector();
    EXPECT_EQ(RegisterPort(c, h, cb), HBA_STATUS_OK);
    return c;
  }

 private:
  std::vector<std::unique_ptr<Collector>> collectors_;
  std::vector<std::shared_ptr<void>> kept_;
};

TEST_F(Callbacks, EveryDriverCodeReachesThePortCallbackTranslated) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  ASSERT_NE(h, 0u);
  HBA_CALLBACKHANDLE cb = nullptr;
  Collector& c = PortCollector(h, &cb);
  ASSERT_NE(cb, nullptr);
  struct Row {
    std::uint32_t code, parameter;
    HBA_UINT32 type, fabricPortId;
  };
  const Row rows[] = {
      {evtest::kLip, 7, HBA_EVENT_PORT_UNKNOWN, 0},
      {evtest::kLinkUp, 7, HBA_EVENT_PORT_ONLINE, 0},
      {evtest::kLinkDown, 7, HBA_EVENT_PORT_OFFLINE, 0},
      {evtest::kLipReset, 7, HBA_EVENT_PORT_UNKNOWN, 0},
      {evtest::kProprietary, 7, HBA_EVENT_PORT_UNKNOWN, 0},
      {evtest::kRscn, 0x00010400, HBA_EVENT_PORT_FABRIC, 0x00010400},
      {evtest::kRlir, 7, HBA_EVENT_PORT_UNKNOWN, 0},
      {0x8099, 7, HBA_EVENT_PORT_UNKNOWN, 0},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(Host().InjectEvent(0, r.code, r.parameter, {}));
  }
  svf::PollCallbackAdapters();
  ASSERT_TRUE(c.WaitFor(std::size(rows))) << c.Text();
  const std::vector<Call> calls = c.Calls();
  ASSERT_EQ(calls.size(), std::size(rows)) << c.Text();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].kind, kPortCall);
    EXPECT_EQ(std::memcmp(calls[i].wwn.wwn, kPortWwn.wwn, 8), 0);
    EXPECT_EQ(calls[i].type, rows[i].type);
    EXPECT_EQ(calls[i].fabricPortId, rows[i].fabricPortId);
    EXPECT_NE(calls[i].thread, svf::plat::CurrentThreadId());
  }
}

TEST_F(Callbacks, LinkIncidentGivesAPortCallThenALinkCallWithTheReport) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  Collector& c = NewCollector();
  std::vector<std::uint8_t> buffer(200, 0xEE);
  HBA_CALLBACKHANDLE port = nullptr, link = nullptr;
  ASSERT_EQ(RegisterPort(c, h, &port), HBA_STATUS_OK);
  ASSERT_EQ(RegisterLink(c, h, &link, buffer.data(),
                         static_cast<HBA_UINT32>(buffer.size())),
            HBA_STATUS_OK);
  EXPECT_NE(port, link);
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kRlir, 0, evtest::Pattern(0x40)));
  svf::PollCallbackAdapters();
  ASSERT_TRUE(c.WaitFor(2)) << c.Text();
  const std::vector<Call> calls = c.Calls();
  ASSERT_EQ(calls.size(), 2u) << c.Text();
  EXPECT_EQ(calls[0].kind, kPortCall);
  EXPECT_EQ(calls[0].type, HBA_EVENT_PORT_UNKNOWN);
  EXPECT_EQ(calls[0].fabricPortId, 0u);
  EXPECT_EQ(calls[1].kind, kLinkCall);
  EXPECT_EQ(calls[1].type, HBA_EVENT_LINK_INCIDENT);
  EXPECT_EQ(Bytes(calls[1].wwn.wwn, calls[1].wwn.wwn + 8), Bytes(8, 0))
      << "an all-zero adapter WWN";
  EXPECT_EQ(calls[1].reportSize, 128u);
  EXPECT_EQ(calls[1].report, evtest::Pattern(0x40));
  EXPECT_NE(calls[1].reportAddress, buffer.data());
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(200, 0xEE))
      << "the registration's buffer is not written";
  // One record, one dispatch thread.
  EXPECT_EQ(calls[0].thread, calls[1].thread);
  EXPECT_EQ(PrivateEntries().size(), 1u);
}

TEST_F(Callbacks, BothKindsShareOneRecordAndASecondPortRegistrationReplaces) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  Collector& first = NewCollector();
  Collector& second = NewCollector();
  Collector& links = NewCollector();
  HBA_CALLBACKHANDLE a = nullptr, b = nullptr, link = nullptr;
  ASSERT_EQ(RegisterPort(first, h, &a), HBA_STATUS_OK);
  ASSERT_EQ(RegisterLink(links, h, &link), HBA_STATUS_OK);
  ASSERT_EQ(RegisterPort(second, h, &b), HBA_STATUS_OK);
  EXPECT_EQ(a, b) << "the same callback handle";
  EXPECT_NE(a, link);
  EXPECT_EQ(PrivateEntries().size(), 1u);
  // The caller's handle and the record's private entry.
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 2u);

  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkUp, 0, {}));
  svf::PollCallbackAdapters();
  ASSERT_TRUE(second.WaitFor(1));
  ASSERT_TRUE(Drained({0}));
  EXPECT_EQ(first.Count(), 0u);
  EXPECT_EQ(second.Text(), "0x202:0");
  EXPECT_EQ(links.Count(), 0u) << "only link incidents reach link callbacks";
}

TEST_F(Callbacks, RemovingOneKindKeepsTheOtherAndTheLastFreesTheRecord) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  Collector& ports = NewCollector();
  Collector& links = NewCollector();
  HBA_CALLBACKHANDLE port = nullptr, link = nullptr;
  ASSERT_EQ(RegisterPort(ports, h, &port), HBA_STATUS_OK);
  ASSERT_EQ(RegisterLink(links, h, &link), HBA_STATUS_OK);
  const std::vector<HBA_HANDLE> entries = PrivateEntries();
  ASSERT_EQ(entries.size(), 1u);

  EXPECT_EQ(HBARemoveCallback(port), HBA_STATUS_OK);
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kRlir, 0, evtest::Pattern(1)));
  svf::PollCallbackAdapters();
  ASSERT_TRUE(links.WaitFor(1));
  ASSERT_TRUE(Drained({0}));
  EXPECT_EQ(ports.Count(), 0u);
  EXPECT_EQ(links.Text(), "0x501:128");
  EXPECT_EQ(PrivateEntries(), entries);

  EXPECT_EQ(HBARemoveCallback(link), HBA_STATUS_OK);
  EXPECT_TRUE(PrivateEntries().empty());
  EXPECT_FALSE(svf::IsOpenEntry(entries[0])) << "its device is closed";
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 1u);
  // Removed twice: nothing changes.
  EXPECT_EQ(HBARemoveCallback(link), HBA_STATUS_OK);
  EXPECT_EQ(HBARemoveCallback(port), HBA_STATUS_OK);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 1u);

  // No dispatch thread is left to call it: the removal waited for the
  // record's to leave the library.
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kRlir, 0, evtest::Pattern(2)));
  svf::PollCallbackAdapters();
  EXPECT_EQ(links.Count(), 1u);
  // The handle's own column has had every event.
  EXPECT_EQ(GetEvents(h, 10).status, HBA_STATUS_OK);
}

TEST_F(Callbacks, ValuesNoRegistrationReturnedAreRefusedWithoutHarm) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  HBA_CALLBACKHANDLE cb = nullptr;
  Collector& c = PortCollector(h, &cb);
  int local = 0;
  for (void* foreign : {static_cast<void*>(nullptr), reinterpret_cast<void*>(1),
                        static_cast<void*>(&local),
                        static_cast<void*>(static_cast<char*>(cb) + 1),
                        static_cast<void*>(static_cast<char*>(cb) - 1)}) {
    EXPECT_EQ(HBARemoveCallback(foreign), HBA_STATUS_OK);
  }
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkDown, 0, {}));
  svf::PollCallbackAdapters();
  ASSERT_TRUE(c.WaitFor(1));
  EXPECT_EQ(c.Text(), "0x201:0") << "the registration still stands";
}

TEST_F(Callbacks, HandlesArgumentsAndGatesAreCheckedFirst) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  Collector& c = NewCollector();
  void* const untouched = reinterpret_cast<void*>(0x5A5A);
  for (HBA_HANDLE bad : {HBA_HANDLE{0}, HBA_HANDLE{65}, HBA_HANDLE{9}}) {
    SCOPED_TRACE(bad);
    HBA_CALLBACKHANDLE cb = untouched;
    EXPECT_EQ(RegisterPort(c, bad, &cb), HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegisterLink(c, bad, &cb), HBA_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cb, untouched);
  }
  HBA_CALLBACKHANDLE cb = untouched;
  EXPECT_EQ(HBARegisterForAdapterPortEvents(nullptr, &c, h, kPortWwn, &cb),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(HBARegisterForLinkEvents(nullptr, &c, nullptr, 0, h, &cb),
            HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(RegisterPort(c, h, nullptr), HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(RegisterLink(c, h, nullptr), HBA_STATUS_ERROR_ARG);
  EXPECT_EQ(cb, untouched);
  EXPECT_TRUE(PrivateEntries().empty());

  // The model gate stops adapter-port registrations only.
  std::memcpy(svf::AdapterTable[h].ModelName, "KV7A", 5);
  EXPECT_EQ(RegisterPort(c, h, &cb), HBA_STATUS_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegisterLink(c, h, &cb), HBA_STATUS_OK);
  EXPECT_NE(cb, untouched);
}

TEST_F(Callbacks, AnOldDriverTakesLinkRegistrationsThatNeverRun) {
  TheLibrary().UseTopology(svftest::Topology({svftest::AdapterPort(
      2, "20:00:00:00:00:00:00:01", "21:00:00:00:00:00:00:01",
      ",\"driverVersion\": \"7.05.02\"")}));
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  ASSERT_NE(h, 0u);
  Collector& c = NewCollector();
  HBA_CALLBACKHANDLE cb = nullptr;
  EXPECT_EQ(RegisterPort(c, h, &cb), HBA_STATUS_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegisterLink(c, h, &cb), HBA_STATUS_OK);
  const std::vector<HBA_HANDLE> entries = PrivateEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(evtest::Own(entries[0]).size(), 0u) << "no column";
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 0u);
  svf::PollCallbackAdapters();
  ASSERT_TRUE(Drained({0}));
  EXPECT_EQ(c.Count(), 0u);
  EXPECT_EQ(HBARemoveCallback(cb), HBA_STATUS_OK);
  EXPECT_TRUE(PrivateEntries().empty());
}

TEST_F(Callbacks, TheRecordsEventsDoNotDependOnTheRegisteringHandle) {
  const HBA_HANDLE first = Open("Sarvel-svfmpd-1");
  const HBA_HANDLE second = Open("Sarvel-svfmpd-1");
  ASSERT_EQ(second, first + 1);
  // Registered through a handle that is not the process's first user.
  Collector& c = NewCollector();
  HBA_CALLBACKHANDLE cb = nullptr;
  ASSERT_EQ(RegisterPort(c, second, &cb), HBA_STATUS_OK);
  const std::vector<HBA_HANDLE> entries = PrivateEntries();
  ASSERT_EQ(entries.size(), 1u);
  const HBA_HANDLE mine = entries[0];

  // The private entry is no caller's handle, and no open hands it out.
  HBA_ADAPTERATTRIBUTES attributes;
  EXPECT_EQ(HBAGetAdapterAttributes(mine, &attributes),
            HBA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetEvents(mine, 4).status, HBA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegisterLink(c, mine, &cb), HBA_STATUS_ERROR_INVALID_HANDLE);
  HBACloseAdapter(mine);
  EXPECT_TRUE(svf::IsOpenEntry(mine));
  const HBA_HANDLE third = Open("Sarvel-svfmpd-1");
  EXPECT_NE(third, mine);
  HBACloseAdapter(third);

  // Events reach the callback and stay in the handles' columns too.
  evtest::InjectNumbered(0, 1, 2);
  svf::PollCallbackAdapters();
  ASSERT_TRUE(c.WaitFor(2));
  EXPECT_EQ(GetEvents(second, 10).Pages(), evtest::Numbers(1, 2));
  EXPECT_EQ(GetEvents(first, 10).Pages(), evtest::Numbers(1, 2));

  // Closing the registering handle (its column is cleared and may be
  // reused) changes nothing for the record.
  HBACloseAdapter(second);
  HBACloseAdapter(first);
  evtest::InjectNumbered(0, 3, 3);
  svf::PollCallbackAdapters();
  ASSERT_TRUE(c.WaitFor(3)) << c.Text();
  EXPECT_EQ(c.Text(), "0x204:1 0x204:2 0x204:3");
}

TEST_F(Callbacks, CountsStayBalancedAndReportingGoesOffWithTheLastUser) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  HBA_CALLBACKHANDLE cb = nullptr;
  (void)PortCollector(h, &cb);
  EXPECT_EQ(evtest::SharedUsers(0), 2u);
  HBACloseAdapter(h);
  EXPECT_TRUE(Host().EventsRegistered(0)) << "the record still uses it";
  EXPECT_EQ(evtest::SharedUsers(0), 1u);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 1u);
  EXPECT_EQ(HBARemoveCallback(cb), HBA_STATUS_OK);
  EXPECT_FALSE(Host().EventsRegistered(0));
  EXPECT_EQ(evtest::SharedUsers(0), 0u);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 0u);
}

// A restart of the host takes the record's device with it: the next poll
// gives the record a device of the new host and has it report events
// again, and the callbacks come as before; the counts are not raised.
TEST_F(Callbacks, AfterAHostRestartThePollTakesANewDeviceAndCallbacksGoOn) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  HBA_CALLBACKHANDLE cb = nullptr;
  Collector& c = PortCollector(h, &cb);
  const std::vector<HBA_HANDLE> entries = PrivateEntries();
  ASSERT_EQ(entries.size(), 1u);
  HBACloseAdapter(h);
  ASSERT_EQ(evtest::SharedUsers(0), 1u);

  TheLibrary().RestartHost(svftest::TwoAdapters());
  ASSERT_FALSE(Host().EventsRegistered(0));
  svf::PollCallbackAdapters();
  EXPECT_TRUE(Host().EventsRegistered(0));
  EXPECT_EQ(PrivateEntries(), entries) << "the same entry, a new device";
  EXPECT_EQ(evtest::SharedUsers(0), 1u);

  evtest::InjectNumbered(0, 1, 2);
  svf::PollCallbackAdapters();
  ASSERT_TRUE(c.WaitFor(2)) << c.Text();
  EXPECT_EQ(c.Text(), "0x204:1 0x204:2");
  EXPECT_EQ(HBARemoveCallback(cb), HBA_STATUS_OK);
  EXPECT_EQ(evtest::SharedUsers(0), 0u);
  EXPECT_FALSE(Host().EventsRegistered(0));
}

TEST_F(Callbacks, ThePollClaimsFreeAndStaleOwnerEntriesOnly) {
  const HBA_HANDLE one = Open("Sarvel-svfmpd-1");
  const HBA_HANDLE two = Open("Sarvel-svfmpd-2");
  Collector& c = NewCollector();
  HBA_CALLBACKHANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(RegisterPort(c, one, &a), HBA_STATUS_OK);
  ASSERT_EQ(RegisterPort(c, two, &b), HBA_STATUS_OK);
  const auto mine = static_cast<std::uint16_t>(svf::ProcessSlotIndex);
  // Entry 0 free; entry 1 names a slot that no process holds.
  const std::uint16_t unused = mine == 5 ? 6 : 5;
  ASSERT_EQ(svf::ProcessSlotInUse(unused), 0u);
  SetOwner(1, unused);
  const std::uint64_t before = svf::plat::MonotonicMs();
  svf::PollCallbackAdapters();
  const std::uint64_t after = svf::plat::MonotonicMs();
  EXPECT_EQ(Owner(0), mine);
  EXPECT_EQ(Owner(1), mine);
  // Each claim carries the time of its poll, and the owner's next poll
  // stamps its entry again.
  EXPECT_GE(Stamp(0), before);
  EXPECT_LE(Stamp(0), after);
  SetOwner(0, mine, 30000);
  svf::PollCallbackAdapters();
  EXPECT_EQ(Owner(0), mine);
  EXPECT_GE(Stamp(0), after);
  // A value that names no process slot at all counts as free.
  SetOwner(1, 0x1234);
  ASSERT_TRUE(Host().InjectEvent(1, evtest::kLinkUp, 0, {}));
  svf::PollCallbackAdapters();
  EXPECT_EQ(Owner(1), mine);
  ASSERT_TRUE(c.WaitFor(1));
  // Adapters without a record in this process are never claimed.
  EXPECT_EQ(Owner(2), svf::kNoPollerOwner);
  // A removed record gives its entry back.
  EXPECT_EQ(HBARemoveCallback(b), HBA_STATUS_OK);
  EXPECT_EQ(Owner(1), svf::kNoPollerOwner);
  EXPECT_EQ(Owner(0), mine);
}

TEST_F(Callbacks, ThePollSkipsAnAdapterWhoseEventMutexIsTaken) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  HBA_CALLBACKHANDLE cb = nullptr;
  Collector& c = PortCollector(h, &cb);
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkUp, 0, {}));
  char name[svf::kAenMutexNameRoom];
  svf::FormAenMutexName(0, name, sizeof name);
  svf::plat::Handle mutex = svf::plat::kInvalidHandle;
  ASSERT_EQ(svf::plat::MutexCreate(name, &mutex), svf::plat::kErrSuccess);

  std::atomic<bool> taken{false}, polled{false};
  std::thread holder([&] {
    EXPECT_EQ(svf::plat::MutexWait(mutex, 0), svf::plat::WaitResult::kAcquired);
    taken = true;
    while (!polled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(svf::plat::MutexRelease(mutex));
  });
  while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::uint32_t before = Scripted().GetAenRequests();
  svf::PollCallbackAdapters();
  EXPECT_EQ(Scripted().GetAenRequests(), before) << "the driver was not read";
  polled = true;
  holder.join();
  svf::plat::MutexClose(mutex);
  EXPECT_EQ(Host().PendingEvents(0), 1u);

  svf::PollCallbackAdapters();
  ASSERT_TRUE(c.WaitFor(1));
  EXPECT_EQ(c.Text(), "0x202:0");
}

TEST_F(Callbacks, EventsTheEventBufferStoresWaitForTheNextSignal) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  HBA_CALLBACKHANDLE cb = nullptr;
  Collector& c = PortCollector(h, &cb);
  evtest::InjectNumbered(0, 1, 2);
  // Reads both from the driver and stores them in the record's column;
  // nobody is woken.
  EXPECT_EQ(GetEvents(h, 1).Pages(), evtest::Numbers(1, 1));
  EXPECT_EQ(c.Count(), 0u);
  // A poll that finds nothing new wakes nobody either.
  svf::PollCallbackAdapters();
  EXPECT_EQ(c.Count(), 0u);
  evtest::InjectNumbered(0, 3, 3);
  svf::PollCallbackAdapters();
  ASSERT_TRUE(c.WaitFor(3));
  EXPECT_EQ(c.Text(), "0x204:1 0x204:2 0x204:3");
  // All three came with one drain: a wake before the last poll would have
  // had the dispatch thread deliver the first two with an earlier one.
  const std::vector<Call> calls = c.Calls();
  for (const Call& call : calls) {
    EXPECT_EQ(call.drains, calls[0].drains) << "woken before the last poll";
  }
}

// A callback that removes registrations of its own record.
struct SelfRemover {
  Collector calls;
  HBA_CALLBACKHANDLE port = nullptr;
  HBA_CALLBACKHANDLE link = nullptr;
  static void Port(void* data, HBA_WWN wwn, HBA_UINT32 type, HBA_UINT32 id) {
    auto* self = static_cast<SelfRemover*>(data);
    Collector::Port(&self->calls, wwn, type, id);
    // The other kind first, then its own (the record's last).
    EXPECT_EQ(HBARemoveCallback(self->link), HBA_STATUS_OK);
    EXPECT_EQ(HBARemoveCallback(self->port), HBA_STATUS_OK);
  }
  static void Link(void* data, HBA_WWN wwn, HBA_UINT32 type, void* report,
                   HBA_UINT32 size) {
    Collector::Link(&static_cast<SelfRemover*>(data)->calls, wwn, type, report,
                    size);
  }
};

TEST_F(Callbacks, ACallbackMayRemoveRegistrationsOfItsOwnRecord) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  SelfRemover& self = Kept<SelfRemover>();
  ASSERT_EQ(HBARegisterForAdapterPortEvents(SelfRemover::Port, &self, h,
                                            kPortWwn, &self.port),
            HBA_STATUS_OK);
  ASSERT_EQ(HBARegisterForLinkEvents(SelfRemover::Link, &self, nullptr, 0, h,
                                     &self.link),
            HBA_STATUS_OK);
  // A link incident: the port callback removes both before the link
  // callback would run; the second event is never delivered.
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kRlir, 0, evtest::Pattern(3)));
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkUp, 0, {}));
  svf::PollCallbackAdapters();
  ASSERT_TRUE(self.calls.WaitFor(1));
  // The record is freed once its thread has left: by a poll after that.
  // No call can come from then on.
  ASSERT_TRUE(RecordsFreed());
  EXPECT_EQ(self.calls.Text(), "0x200:0");
  EXPECT_TRUE(PrivateEntries().empty());
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 1u);
  // And the adapter takes a new registration.
  Collector& again = NewCollector();
  HBA_CALLBACKHANDLE cb = nullptr;
  ASSERT_EQ(RegisterPort(again, h, &cb), HBA_STATUS_OK);
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkDown, 0, {}));
  svf::PollCallbackAdapters();
  ASSERT_TRUE(again.WaitFor(1));
}

TEST_F(Callbacks, FreeLibraryStopsEverythingAndRegistrationsStartAfresh) {
  const HBA_HANDLE one = Open("Sarvel-svfmpd-1");
  const HBA_HANDLE two = Open("Sarvel-svfmpd-2");
  Collector& c = NewCollector();
  HBA_CALLBACKHANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(RegisterPort(c, one, &a), HBA_STATUS_OK);
  ASSERT_EQ(RegisterLink(c, two, &b), HBA_STATUS_OK);
  svf::PollCallbackAdapters();
  EXPECT_EQ(HBAFreeLibrary(), HBA_STATUS_OK);
  EXPECT_TRUE(PrivateEntries().empty());
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 1u);
  EXPECT_EQ(svf::LocalAenUsers[1].load(), 1u);
  EXPECT_EQ(Owner(0), svf::kNoPollerOwner);
  EXPECT_EQ(HBARemoveCallback(a), HBA_STATUS_OK);

  ASSERT_EQ(RegisterPort(c, one, &a), HBA_STATUS_OK);
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkUp, 0, {}));
  svf::PollCallbackAdapters();
  ASSERT_TRUE(c.WaitFor(1));
}

// --- callbacks that run long ---

// Whether flag is set within 20 s.
bool SetWithin20s(const std::atomic<bool>& flag) {
  for (int i = 0; i < 2000 && !flag; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return flag;
}

// A port callback that takes ms milliseconds: it tells when it has begun,
// and marks its end as its very last act.
struct Slow {
  explicit Slow(int milliseconds) : ms(milliseconds) {}
  int ms;
  std::atomic<bool> begun{false};
  std::atomic<bool> returned{false};
  static void Port(void* data, HBA_WWN, HBA_UINT32, HBA_UINT32) {
    auto* self = static_cast<Slow*>(data);
    self->begun = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(self->ms));
    self->returned = true;
  }
  bool WaitBegun() const { return SetWithin20s(begun); }
  bool WaitReturned() const { return SetWithin20s(returned); }
};

// A removal returns only once the call under way of the callback it
// removes has returned, however long the call takes (here longer than the
// library waits for a thread anywhere else, twice over): the removal of a
// record's last registration, which stops the record, and of one of its
// two, which keeps it. (A removal from inside a callback of its own record
// waits for nothing; ACallbackMayRemoveRegistrationsOfItsOwnRecord would
// hang otherwise.)
TEST_F(Callbacks, RemovalWaitsForTheCallUnderWayHoweverLongItTakes) {
  const HBA_HANDLE one = Open("Sarvel-svfmpd-1");
  const HBA_HANDLE two = Open("Sarvel-svfmpd-2");
  Slow last(12000), ofTwo(8000);
  Collector& links = NewCollector();
  HBA_CALLBACKHANDLE a = nullptr, b = nullptr, link = nullptr;
  ASSERT_EQ(
      HBARegisterForAdapterPortEvents(Slow::Port, &last, one, kPortWwn, &a),
      HBA_STATUS_OK);
  ASSERT_EQ(
      HBARegisterForAdapterPortEvents(Slow::Port, &ofTwo, two, kPortWwn, &b),
      HBA_STATUS_OK);
  ASSERT_EQ(RegisterLink(links, two, &link), HBA_STATUS_OK);
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkUp, 0, {}));
  ASSERT_TRUE(Host().InjectEvent(1, evtest::kLinkUp, 0, {}));
  svf::PollCallbackAdapters();
  ASSERT_TRUE(last.WaitBegun());
  ASSERT_TRUE(ofTwo.WaitBegun());

  struct Removal {
    HBA_CALLBACKHANDLE handle;
    const Slow* call;
    bool returnedFirst = false;
  };
  Removal removals[] = {{a, &last}, {b, &ofTwo}};
  std::vector<std::thread> threads;
  for (Removal& r : removals) {
    threads.emplace_back([&r] {
      EXPECT_EQ(HBARemoveCallback(r.handle), HBA_STATUS_OK);
      r.returnedFirst = r.call->returned.load();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(removals[0].returnedFirst)
      << "the removal of the last registration returned during the call";
  EXPECT_TRUE(removals[1].returnedFirst)
      << "the removal of one of two returned during the call";
  // A call that outlived its removal would use the test's objects after
  // the test.
  EXPECT_TRUE(last.WaitReturned());
  EXPECT_TRUE(ofTwo.WaitReturned());
  EXPECT_EQ(PrivateEntries().size(), 1u) << "adapter 1's record stays";
}

// A detach that cannot see a callback's thread out of the library (the
// call runs longer than detach waits) leaves the library as it is: still
// attached, the store mapped and the process slot held, since the thread
// comes back into the library when the call returns; it says so on the
// debugger output (POSIX: the sink that SVFHBA_DEBUG_OUTPUT names). The
// call then ends normally, and the library goes on working. (The Windows
// library also pins its module then: callbacks_unload_test.)
TEST_F(Callbacks, ADetachThatCannotSeeACallbackOutKeepsTheLibraryAsItIs) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  Slow slow(8000);
  HBA_CALLBACKHANDLE cb = nullptr;
  ASSERT_EQ(
      HBARegisterForAdapterPortEvents(Slow::Port, &slow, h, kPortWwn, &cb),
      HBA_STATUS_OK);
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkUp, 0, {}));
  svf::PollCallbackAdapters();
  ASSERT_TRUE(slow.WaitBegun());
  const std::uint32_t slot = svf::ProcessSlotIndex;
  const std::uint32_t inUse = svf::ProcessSlotInUse(slot);
  const svftest::TempDir dir;
  const std::string sink = dir.File("debug.txt");
  svftest::SetEnv("SVFHBA_DEBUG_OUTPUT", sink.c_str());

  svf::LibraryDetach();
  svftest::SetEnv("SVFHBA_DEBUG_OUTPUT", nullptr);
  const bool attached = svf::LibraryAttached();
  EXPECT_TRUE(attached);
  EXPECT_TRUE(svf::EventStoreMapped());
  EXPECT_EQ(svf::ProcessSlotIndex, slot);
  if (svf::EventStoreMapped()) {
    EXPECT_EQ(svf::ProcessSlotInUse(slot), inUse);
  }
#ifndef _WIN32
  const std::string said = svftest::ReadFile(sink);
  const std::string line =
      "LibraryDetach: a callback thread has not ended; the library stays "
      "loaded\n";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << "said once: " << said;
#endif
  ASSERT_TRUE(slow.WaitReturned());
  // Put right for the tests after this one when the detach went through.
  if (!attached) {
    ASSERT_TRUE(svf::LibraryAttach());
  }

  Collector& c = NewCollector();
  ASSERT_EQ(RegisterPort(c, h, &cb), HBA_STATUS_OK);
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkDown, 0, {}));
  svf::PollCallbackAdapters();
  ASSERT_TRUE(c.WaitFor(1));
  EXPECT_EQ(c.Text(), "0x201:0");
}

// --- threads at once ---

// The user data of one registration in the race below: a call after its
// removal returned is counted as a fault.
struct Tracker {
  std::atomic<bool> removed{false};
  std::atomic<int> calls{0};
  std::atomic<int>* late = nullptr;
  void Called() {
    if (removed.load()) ++*late;
    ++calls;
  }
  static void Port(void* d, HBA_WWN, HBA_UINT32, HBA_UINT32) {
    static_cast<Tracker*>(d)->Called();
  }
  static void Link(void* d, HBA_WWN, HBA_UINT32, void*, HBA_UINT32) {
    static_cast<Tracker*>(d)->Called();
  }
};

TEST_F(Callbacks,
       RemovalsRacingDeliveriesAndRegistrationsNeverCallARemovedOne) {
  const HBA_HANDLE handles[] = {Open("Sarvel-svfmpd-1"),
                                Open("Sarvel-svfmpd-2")};
  ASSERT_NE(handles[0], 0u);
  ASSERT_NE(handles[1], 0u);
  std::atomic<bool> done{false};
  std::atomic<int> late{0};
  std::atomic<int> failed{0};
  std::atomic<int> delivered{0};

  // Events and polls without pause.
  std::thread pump([&] {
    while (!done) {
      for (std::uint32_t a : {0u, 1u}) {
        (void)Host().InjectEvent(a, evtest::kRscn, a, {});
        (void)Host().InjectEvent(a, evtest::kRlir, a, evtest::Pattern(5));
      }
      svf::PollCallbackAdapters();
    }
  });
  // Each worker owns one kind of registration on one adapter: the two
  // kinds of an adapter share a record, which comes and goes.
  constexpr int kRounds = 60;
  std::vector<std::thread> workers;
  std::vector<std::vector<std::unique_ptr<Tracker>>> trackers(4);
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      const HBA_HANDLE h = handles[t % 2];
      const bool port = t < 2;
      for (int r = 0; r < kRounds; ++r) {
        auto tracker = std::make_unique<Tracker>();
        tracker->late = &late;
        HBA_CALLBACKHANDLE cb = nullptr;
        const HBA_STATUS s =
            port ? HBARegisterForAdapterPortEvents(Tracker::Port, tracker.get(),
                                                   h, kPortWwn, &cb)
                 : HBARegisterForLinkEvents(Tracker::Link, tracker.get(),
                                            nullptr, 0, h, &cb);
        if (s != HBA_STATUS_OK) {
          ++failed;
          continue;
        }
        for (int k = 0; k < 50 && tracker->calls == 0; ++k) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(HBARemoveCallback(cb), HBA_STATUS_OK);
        tracker->removed = true;
        delivered += tracker->calls.load();
        trackers[t].push_back(std::move(tracker));
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  pump.join();
  // Every registration is removed: once every record is freed, each
  // dispatch thread has left the library and no call can come late.
  EXPECT_TRUE(RecordsFreed());
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(late.load(), 0) << "callbacks called after their removal";
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 1u);
  EXPECT_EQ(svf::LocalAenUsers[1].load(), 1u);
}

// --- the real poller ---

TEST_F(Callbacks, AnEventPendingAtRegistrationArrivesWithTheFirstPoll) {
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kLinkUp, 0, {}));
  Collector& c = NewCollector();
  HBA_CALLBACKHANDLE cb = nullptr;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RegisterPort(c, h, &cb), HBA_STATUS_OK);
  // Nothing before the first poll, twenty seconds after the poller began.
  EXPECT_FALSE(c.WaitFor(1, 18000));
  ASSERT_TRUE(c.WaitFor(1, 15000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(19));
  EXPECT_EQ(c.Text(), "0x202:0");
}

}  // namespace
