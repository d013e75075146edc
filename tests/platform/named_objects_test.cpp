// Named mutexes, auto-reset events and shared mappings, within a process
// and across processes (children of this program, see
// tests/support/scenario_child.h), through include/svf/platform.h alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/scenario_child.h"
#include "support/env.h"
#include "svf/platform.h"

namespace svf::plat {
namespace {

using svftest::Child;

// Generous bounds that only keep a broken build from hanging; no result
// depends on how long anything takes.
constexpr std::uint32_t kPatience = 30000;
constexpr std::uint32_t kMappingSize = 4096;

// The bytes a child writes into a mapping: easy to tell from zeros.
std::uint8_t PatternByte(std::size_t i) {
  return static_cast<std::uint8_t>(0xA5 ^ (i * 7));
}
bool HasPattern(const void* view) {
  const auto* p = static_cast<const std::uint8_t*>(view);
  for (std::size_t i = 0; i < kMappingSize; ++i) {
    if (p[i] != PatternByte(i)) return false;
  }
  return true;
}
// Polls until pred holds; false if it never does within kPatience.
template <class Pred>
bool Eventually(Pred pred) {
  for (std::uint32_t waited = 0; waited < kPatience; ++waited) {
    if (pred()) return true;
    SleepMs(1);
  }
  return pred();
}

bool AllBytes(const void* view, std::size_t n, std::uint8_t value) {
  const auto* p = static_cast<const std::uint8_t*>(view);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

// Handles closed at the end of a test, whatever it asserted.
struct MutexHandle {
  Handle h = kInvalidHandle;
  ~MutexHandle() {
    if (h != kInvalidHandle) MutexClose(h);
  }
};
struct EventHandle {
  Handle h = kInvalidHandle;
  ~EventHandle() {
    if (h != kInvalidHandle) EventClose(h);
  }
};
struct MappingHandle {
  Handle h = kInvalidHandle;
  void* view = nullptr;
  ~MappingHandle() {
    if (view != nullptr) MappingUnmap(view);
    if (h != kInvalidHandle) MappingClose(h);
  }
};

// --- child scenarios ---------------------------------------------------------
// Exit codes: 0 done, 10+ a step that failed.

// args: mutex, mapping, ready event. Takes the mutex, fills the mapping
// with the pattern, signals ready and waits to be killed, still holding
// everything.
SVF_CHILD_SCENARIO(HoldAndHang) {
  MutexHandle mutex;
  MappingHandle mapping;
  EventHandle ready;
  bool existed = false;
  if (MutexCreate(args.at(0).c_str(), &mutex.h) != kErrSuccess) return 10;
  if (MutexWait(mutex.h, kPatience) != WaitResult::kAcquired) return 11;
  if (MappingCreate(args.at(1).c_str(), kMappingSize, &mapping.h, &existed) !=
      kErrSuccess) {
    return 12;
  }
  auto* view = static_cast<std::uint8_t*>(mapping.view = MappingMap(mapping.h));
  if (view == nullptr) return 13;
  for (std::size_t i = 0; i < kMappingSize; ++i) view[i] = PatternByte(i);
  if (EventCreate(args.at(2).c_str(), &ready.h) != kErrSuccess) return 14;
  if (!EventSet(ready.h)) return 15;
  for (;;) SleepMs(1000);
}

// args: mapping. Creates it, fills it with the pattern and ends at once,
// without closing anything or running any clean-up.
SVF_CHILD_SCENARIO(WriteMappingAndExit) {
  Handle mapping;
  bool existed = false;
  if (MappingCreate(args.at(0).c_str(), kMappingSize, &mapping, &existed) !=
      kErrSuccess) {
    return 10;
  }
  auto* view = static_cast<std::uint8_t*>(MappingMap(mapping));
  if (view == nullptr) return 11;
  for (std::size_t i = 0; i < kMappingSize; ++i) view[i] = PatternByte(i);
  std::_Exit(existed ? 0 : 1);  // tells the parent whether it held the mapping
}

// args: event. Waits for it.
SVF_CHILD_SCENARIO(WaitEvent) {
  EventHandle event;
  if (EventCreate(args.at(0).c_str(), &event.h) != kErrSuccess) return 10;
  return EventWait(event.h, kPatience) == WaitResult::kAcquired ? 0 : 11;
}

// args: event. Signals it.
SVF_CHILD_SCENARIO(SetEvent) {
  EventHandle event;
  if (EventCreate(args.at(0).c_str(), &event.h) != kErrSuccess) return 10;
  return EventSet(event.h) ? 0 : 11;
}

class NamedObjects : public ::testing::Test {
 protected:
  std::string Name(const char* what) { return ns_.name() + "-" + what; }
  // Starts child as HoldAndHang of the mutex and the mapping and waits
  // until it holds them.
  ::testing::AssertionResult StartHolder(Child& child,
                                         const std::string& mutexName,
                                         const std::string& mapName) {
    const std::string readyName = Name("ready");
    EventHandle ready;
    if (EventCreate(readyName.c_str(), &ready.h) != kErrSuccess) {
      return ::testing::AssertionFailure() << "no ready event";
    }
    if (!child.Spawn("HoldAndHang", {mutexName, mapName, readyName})) {
      return ::testing::AssertionFailure() << "the child did not start";
    }
    if (EventWait(ready.h, kPatience) != WaitResult::kAcquired) {
      return ::testing::AssertionFailure()
             << "child exit code " << child.Wait(0);
    }
    return ::testing::AssertionSuccess();
  }
  svftest::IsolatedNamespace ns_;
};

// --- mutexes -----------------------------------------------------------------

TEST_F(NamedObjects, MutexCountsTheOwnersWaitsAndExcludesOthers) {
  MutexHandle m;
  ASSERT_EQ(MutexCreate(Name("m").c_str(), &m.h), kErrSuccess);
  ASSERT_NE(m.h, kInvalidHandle);
  EXPECT_EQ(MutexWait(m.h, 0), WaitResult::kAcquired);
  EXPECT_EQ(MutexWait(m.h, kInfinite), WaitResult::kAcquired);

  // While this thread owns it, another can neither take nor release it.
  WaitResult other = WaitResult::kFailed;
  bool otherReleased = true;
  std::thread([&] {
    other = MutexWait(m.h, 20);
    otherReleased = MutexRelease(m.h);
  }).join();
  EXPECT_EQ(other, WaitResult::kTimedOut);
  EXPECT_FALSE(otherReleased);

  // Two waits, two releases; a third release has nothing to give back.
  EXPECT_TRUE(MutexRelease(m.h));
  std::thread([&] { other = MutexWait(m.h, 0); }).join();
  EXPECT_EQ(other, WaitResult::kTimedOut) << "still owned once";
  EXPECT_TRUE(MutexRelease(m.h));
  EXPECT_FALSE(MutexRelease(m.h));

  // Another handle of the same name is the same mutex.
  MutexHandle second;
  ASSERT_EQ(MutexCreate(Name("m").c_str(), &second.h), kErrSuccess);
  std::atomic<bool> taken{false}, release{false};
  std::thread owner([&] {
    if (MutexWait(second.h, kPatience) != WaitResult::kAcquired) return;
    taken = true;
    Eventually([&] { return release.load(); });
    MutexRelease(second.h);
  });
  if (!Eventually([&] { return taken.load(); })) {
    owner.join();
    FAIL() << "the other thread never took the mutex";
  }
  EXPECT_EQ(MutexWait(m.h, 0), WaitResult::kTimedOut);
  release = true;
  EXPECT_EQ(MutexWait(m.h, kPatience), WaitResult::kAcquired);
  EXPECT_TRUE(MutexRelease(m.h));
  owner.join();
}

TEST_F(NamedObjects, MutexLeftByAnEndedThreadIsAbandonedOnce) {
  MutexHandle m;
  ASSERT_EQ(MutexCreate(Name("m").c_str(), &m.h), kErrSuccess);
  WaitResult inThread = WaitResult::kFailed;
  // The thread takes it twice and ends without releasing.
  std::thread([&] {
    inThread = MutexWait(m.h, kPatience);
    MutexWait(m.h, kPatience);
  }).join();
  ASSERT_EQ(inThread, WaitResult::kAcquired);
  EXPECT_EQ(MutexWait(m.h, kPatience), WaitResult::kAbandoned);
  // Ours now with a count of one, whatever the thread's count was.
  EXPECT_TRUE(MutexRelease(m.h));
  EXPECT_FALSE(MutexRelease(m.h));
  EXPECT_EQ(MutexWait(m.h, 0), WaitResult::kAcquired);
  EXPECT_TRUE(MutexRelease(m.h));
}

TEST_F(NamedObjects, ChildKilledHoldingMutexAndMapping) {
  const std::string mutexName = Name("m"), mapName = Name("map");
  MutexHandle m;
  ASSERT_EQ(MutexCreate(mutexName.c_str(), &m.h), kErrSuccess);

  Child child;
  ASSERT_TRUE(StartHolder(child, mutexName, mapName));

  EXPECT_EQ(MutexWait(m.h, 0), WaitResult::kTimedOut) << "the child owns it";
  MappingHandle map;
  bool existed = false;
  ASSERT_EQ(MappingCreate(mapName.c_str(), kMappingSize, &map.h, &existed),
            kErrSuccess);
  EXPECT_TRUE(existed);
  ASSERT_NE(map.view = MappingMap(map.h), nullptr);
  EXPECT_TRUE(HasPattern(map.view));

  child.Kill();
  EXPECT_EQ(MutexWait(m.h, kPatience), WaitResult::kAbandoned);
  EXPECT_TRUE(MutexRelease(m.h));
  // We still hold the mapping: it keeps what the child wrote.
  EXPECT_TRUE(HasPattern(map.view));

  // Once nobody holds it, it starts again empty.
  MappingUnmap(map.view);
  map.view = nullptr;
  MappingClose(map.h);
  map.h = kInvalidHandle;
  ASSERT_EQ(MappingCreate(mapName.c_str(), kMappingSize, &map.h, &existed),
            kErrSuccess);
  EXPECT_FALSE(existed);
  ASSERT_NE(map.view = MappingMap(map.h), nullptr);
  EXPECT_TRUE(AllBytes(map.view, kMappingSize, 0));
}

TEST_F(NamedObjects, ObjectsWhoseOnlyHolderWasKilledStartAfresh) {
  const std::string mutexName = Name("m"), mapName = Name("map");
  Child child;
  ASSERT_TRUE(StartHolder(child, mutexName, mapName));
  child.Kill();

  // The dead child was the only holder of both: they are new objects now,
  // the mutex free (not abandoned), the mapping zero-filled.
  MutexHandle m;
  ASSERT_EQ(MutexCreate(mutexName.c_str(), &m.h), kErrSuccess);
  EXPECT_EQ(MutexWait(m.h, 0), WaitResult::kAcquired);
  EXPECT_TRUE(MutexRelease(m.h));
  MappingHandle map;
  bool existed = true;
  ASSERT_EQ(MappingCreate(mapName.c_str(), kMappingSize, &map.h, &existed),
            kErrSuccess);
  EXPECT_FALSE(existed);
  ASSERT_NE(map.view = MappingMap(map.h), nullptr);
  EXPECT_TRUE(AllBytes(map.view, kMappingSize, 0));
}

// A name whose last handle went is a new object when it is made again,
// however often that happens in this process; while another process holds
// it, making it again opens that process's object.
TEST_F(NamedObjects, AClosedNameIsANewObjectUnlessAnotherProcessHoldsIt) {
  const std::string mutexName = Name("m"), mapName = Name("map"),
                    eventName = Name("e");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EventHandle e;
    ASSERT_EQ(EventCreate(eventName.c_str(), &e.h), kErrSuccess);
    EXPECT_EQ(EventWait(e.h, 0), WaitResult::kTimedOut) << "a new event";
    EXPECT_TRUE(EventSet(e.h));  // left signalled as its last handle goes
    MutexHandle m;
    ASSERT_EQ(MutexCreate(mutexName.c_str(), &m.h), kErrSuccess);
    EXPECT_EQ(MutexWait(m.h, 0), WaitResult::kAcquired);
    EXPECT_TRUE(MutexRelease(m.h));
  }

  Child child;
  ASSERT_TRUE(StartHolder(child, mutexName, mapName));
  {
    MutexHandle m;
    ASSERT_EQ(MutexCreate(mutexName.c_str(), &m.h), kErrSuccess);
    EXPECT_EQ(MutexWait(m.h, 0), WaitResult::kTimedOut) << "the child's";
    child.Kill();
    EXPECT_EQ(MutexWait(m.h, kPatience), WaitResult::kAbandoned);
    EXPECT_TRUE(MutexRelease(m.h));
  }
  MutexHandle m;
  ASSERT_EQ(MutexCreate(mutexName.c_str(), &m.h), kErrSuccess);
  EXPECT_EQ(MutexWait(m.h, 0), WaitResult::kAcquired) << "a new mutex";
  EXPECT_TRUE(MutexRelease(m.h));
}

// Threads make, take and close handles of the same names at once, so that
// an object's last handle goes and it is made again all the time while
// other threads hold it: every handle of a name is the one mutex (the
// count it guards is exact; ThreadSanitizer sees any two threads inside at
// once) and a signal of the event reaches a waiter through another handle.
TEST_F(NamedObjects, ThreadsMakingAndClosingTheSameNamesShareOneObject) {
  const std::string mutexName = Name("m"), eventName = Name("e");
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  long guarded = 0;  // only ever changed while the named mutex is owned
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Handle m = kInvalidHandle;
        Handle e = kInvalidHandle;
        if (MutexCreate(mutexName.c_str(), &m) != kErrSuccess ||
            EventCreate(eventName.c_str(), &e) != kErrSuccess) {
          ++failures;
        } else if (MutexWait(m, kPatience) != WaitResult::kAcquired) {
          ++failures;
        } else {
          ++guarded;
          // Set and taken again while this thread's handles keep the
          // event alive: whichever handle takes it, it is the same event.
          if (!EventSet(e) ||
              EventWait(e, kPatience) != WaitResult::kAcquired) {
            ++failures;
          }
          if (!MutexRelease(m)) ++failures;
        }
        if ((r + t) % 3 != 0) SleepMs(0);
        if (e != kInvalidHandle) EventClose(e);
        if (m != kInvalidHandle) MutexClose(m);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(guarded, long{kThreads} * kRounds);
}

// --- events ------------------------------------------------------------------

TEST_F(NamedObjects, EventIsAutoReset) {
  EventHandle e;
  ASSERT_EQ(EventCreate(Name("e").c_str(), &e.h), kErrSuccess);
  EXPECT_EQ(EventWait(e.h, 0), WaitResult::kTimedOut) << "created unsignalled";
  EXPECT_EQ(EventWait(e.h, 20), WaitResult::kTimedOut);

  // A signal with nobody waiting stays until one wait takes it; signals do
  // not add up.
  EXPECT_TRUE(EventSet(e.h));
  EXPECT_TRUE(EventSet(e.h));
  EXPECT_EQ(EventWait(e.h, 0), WaitResult::kAcquired);
  EXPECT_EQ(EventWait(e.h, 0), WaitResult::kTimedOut);

  // Another handle of the name is the same event.
  EventHandle second;
  ASSERT_EQ(EventCreate(Name("e").c_str(), &second.h), kErrSuccess);
  EXPECT_TRUE(EventSet(second.h));
  EXPECT_EQ(EventWait(e.h, kInfinite), WaitResult::kAcquired);

  // One signal releases one of two waiters.
  std::atomic<int> released{0};
  auto waiter = [&] {
    if (EventWait(e.h, kPatience) == WaitResult::kAcquired) ++released;
  };
  std::thread a(waiter), b(waiter);
  EXPECT_TRUE(EventSet(e.h));
  EXPECT_TRUE(Eventually([&] { return released.load() != 0; }));
  EXPECT_EQ(EventWait(e.h, 0), WaitResult::kTimedOut) << "the signal was taken";
  EXPECT_EQ(released.load(), 1);
  EXPECT_TRUE(EventSet(e.h));
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
}

TEST_F(NamedObjects, EventSignalsAcrossProcesses) {
  const std::string name = Name("e");
  EventHandle e;
  ASSERT_EQ(EventCreate(name.c_str(), &e.h), kErrSuccess);

  Child waiter;
  ASSERT_TRUE(waiter.Spawn("WaitEvent", {name}));
  EXPECT_TRUE(EventSet(e.h));
  EXPECT_EQ(waiter.Wait(kPatience), 0);

  Child setter;
  ASSERT_TRUE(setter.Spawn("SetEvent", {name}));
  EXPECT_EQ(EventWait(e.h, kPatience), WaitResult::kAcquired);
  EXPECT_EQ(setter.Wait(kPatience), 0);
  EXPECT_EQ(EventWait(e.h, 0), WaitResult::kTimedOut);
}

// --- mappings ----------------------------------------------------------------

TEST_F(NamedObjects, MappingIsZeroFilledAndSharedByItsHandlesAndViews) {
  const std::string name = Name("map");
  MappingHandle first;
  bool existed = true;
  ASSERT_EQ(MappingCreate(name.c_str(), kMappingSize, &first.h, &existed),
            kErrSuccess);
  EXPECT_FALSE(existed);
  ASSERT_NE(first.view = MappingMap(first.h), nullptr);
  EXPECT_TRUE(AllBytes(first.view, kMappingSize, 0));
  static_cast<std::uint8_t*>(first.view)[kMappingSize - 1] = 0x5A;

  MappingHandle second;
  ASSERT_EQ(MappingCreate(name.c_str(), kMappingSize, &second.h, &existed),
            kErrSuccess);
  EXPECT_TRUE(existed);
  ASSERT_NE(second.view = MappingMap(second.h), nullptr);
  EXPECT_EQ(static_cast<std::uint8_t*>(second.view)[kMappingSize - 1], 0x5A);

  MappingClose(first.h);
  first.h = kInvalidHandle;
  MappingClose(second.h);
  second.h = kInvalidHandle;
  MappingUnmap(second.view);
  second.view = nullptr;
#ifndef _WIN32
  // Here a view keeps the object alive after every handle is closed. (Win32
  // drops the name with the last handle; a view keeps only its memory.)
  ASSERT_EQ(MappingCreate(name.c_str(), kMappingSize, &second.h, &existed),
            kErrSuccess);
  EXPECT_TRUE(existed);
  MappingClose(second.h);
  second.h = kInvalidHandle;
#endif

  // When the last view goes too, the next creation starts from zeros.
  MappingUnmap(first.view);
  first.view = nullptr;
  ASSERT_EQ(MappingCreate(name.c_str(), kMappingSize, &first.h, &existed),
            kErrSuccess);
  EXPECT_FALSE(existed);
  ASSERT_NE(first.view = MappingMap(first.h), nullptr);
  EXPECT_TRUE(AllBytes(first.view, kMappingSize, 0));
}

TEST_F(NamedObjects, MappingLivesWhileAnyProcessHoldsIt) {
  const std::string name = Name("map");
  {
    // Held by us: what the child wrote before it ended stays.
    MappingHandle held;
    bool existed = true;
    ASSERT_EQ(MappingCreate(name.c_str(), kMappingSize, &held.h, &existed),
              kErrSuccess);
    EXPECT_FALSE(existed);
    ASSERT_NE(held.view = MappingMap(held.h), nullptr);
    Child child;
    ASSERT_TRUE(child.Spawn("WriteMappingAndExit", {name}));
    EXPECT_EQ(child.Wait(kPatience), 0) << "1: the child made a new mapping";
    EXPECT_TRUE(HasPattern(held.view));
  }
  // Held by nobody once the child, which never closed it, has ended.
  Child child;
  ASSERT_TRUE(child.Spawn("WriteMappingAndExit", {name}));
  EXPECT_EQ(child.Wait(kPatience), 1) << "the child made a new mapping";
  MappingHandle after;
  bool existed = true;
  ASSERT_EQ(MappingCreate(name.c_str(), kMappingSize, &after.h, &existed),
            kErrSuccess);
  EXPECT_FALSE(existed);
  ASSERT_NE(after.view = MappingMap(after.h), nullptr);
  EXPECT_TRUE(AllBytes(after.view, kMappingSize, 0));
}

// An object of the name that is smaller than the size asked for (made
// first by another program, or an older build) is not the object asked
// for: mapping its whole would leave the caller's use of the size outside
// the view.
TEST_F(NamedObjects, MappingThatExistsSmallerIsRefused) {
  const std::string name = Name("map");
  MappingHandle small;
  bool existed = true;
  ASSERT_EQ(MappingCreate(name.c_str(), kMappingSize, &small.h, &existed),
            kErrSuccess);
  Handle larger = kInvalidHandle;
  EXPECT_EQ(MappingCreate(name.c_str(), 16 * kMappingSize, &larger, &existed),
            kErrInvalidHandle);
  EXPECT_EQ(larger, kInvalidHandle);
  // One as large or larger is used as it is.
  MappingHandle same;
  EXPECT_EQ(MappingCreate(name.c_str(), kMappingSize / 2, &same.h, &existed),
            kErrSuccess);
  EXPECT_TRUE(existed);
}

// --- names -------------------------------------------------------------------

TEST_F(NamedObjects, ANameBelongsToOneKindOfObject) {
  MutexHandle m;
  ASSERT_EQ(MutexCreate(Name("x").c_str(), &m.h), kErrSuccess);
  Handle other = kInvalidHandle;
  bool existed = false;
  EXPECT_EQ(MappingCreate(Name("x").c_str(), kMappingSize, &other, &existed),
            kErrInvalidHandle);
  EXPECT_EQ(other, kInvalidHandle);
  EXPECT_EQ(EventCreate(Name("x").c_str(), &other), kErrInvalidHandle);
  EXPECT_EQ(other, kInvalidHandle);
}

}  // namespace
}  // namespace svf::plat
