// The shared event store in one process: where columns, ring entries,
// payloads and counters lie in the two mappings; how events read from the
// driver reach every registered column; the full ring and the drain across
// the ring's end; driver answers outside the answer layout; columns whose
// words another process left out of range; the driver's reporting switch;
// the driver-version gate; and opens and closes from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "event_test_util.h"
#include "support/library.h"
#include "svf/adapter_table.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/process_state.h"

namespace {

using evtest::Bytes;
using evtest::GetAenAnswer;
using evtest::GetEvents;
using evtest::GetLe32;
using evtest::InjectNumbered;
using evtest::Numbers;
using evtest::Own;
using evtest::Pattern;
using evtest::Record;
using evtest::SharedUsers;
using svftest::Host;
using svftest::Open;
using svftest::Scripted;
using svftest::TheLibrary;

const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new svftest::Library);

class EventStore : public testing::Test {
 protected:
  void SetUp() override { TheLibrary().UseTopology(svftest::TwoAdapters()); }
  void TearDown() override { svftest::Library::CloseEveryHandle(); }

  // Two handles on adapter 0: the first reads from the driver, the second
  // only receives what the first does not take.
  void OpenReaderAndWatcher() {
    ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
    ASSERT_EQ(Open("Sarvel-svfmpd-1"), 2u);
  }
  static constexpr HBA_HANDLE kReader = 1;
  static constexpr HBA_HANDLE kWatcher = 2;
};

// The DrvRegisterAen requests the host received, as their event masks.
std::vector<std::uint32_t> RegisterMasks() {
  std::vector<std::uint32_t> masks;
  for (const svfsim::EnvelopeRecord& r : Host().EnvelopeLog()) {
    if (r.in.size() >= 124 && GetLe32(r.in.data() + 16) == 0xF0001003u) {
      masks.push_back(GetLe32(r.in.data() + 116));
    }
  }
  return masks;
}

TEST_F(EventStore, ColumnsEntriesPayloadsAndCountersSitAtTheirSharedOffsets) {
  OpenReaderAndWatcher();
  ASSERT_EQ(Open("Sarvel-svfmpd-2"), 3u);
  const std::uint32_t p = svf::ProcessSlotIndex;
  ASSERT_LT(p, 8u);
  EXPECT_EQ(GetLe32(svf::AenMap + 34324 * p),
            svf::OwnerWord(svf::plat::CurrentProcessId()))
      << "in-use word: the owner's process identifier";
  for (HBA_HANDLE h : {1u, 2u, 3u}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(Own(h).size(), 32u);
    EXPECT_EQ(Own(h).head(), 0u);
    EXPECT_EQ(Own(h).tail(), 0u);
    EXPECT_EQ(Own(h).adapter(), h == 3 ? 1u : 0u);
  }
  EXPECT_EQ(SharedUsers(0), 2u);
  EXPECT_EQ(SharedUsers(1), 1u);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 2u);
  EXPECT_EQ(svf::LocalAenUsers[1].load(), 1u);

  // Three events, the third a link incident in frame slot 2; the seven
  // trailing bytes of a record travel unchanged.
  const Bytes carried = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<Bytes> records = {
      Record(evtest::kLinkUp, 0, 0, carried),
      Record(evtest::kRscn, 0x010203, 0, carried),
      Record(evtest::kRlir, 0, 2, carried)};
  Scripted().ScriptGetAen(GetAenAnswer(records, {{}, {}, Pattern(0x40)}),
                          2048 + 16 * 3);

  // The reader takes the first event itself; the others wait in its column,
  // and all three in the watcher's.
  const evtest::Buffer first = GetEvents(kReader, 1);
  ASSERT_EQ(first.status, HBA_STATUS_OK);
  EXPECT_EQ(first.Codes(), std::vector<HBA_UINT32>{HBA_EVENT_LINK_UP});

  const evtest::RawColumn watcher = Own(kWatcher);
  EXPECT_EQ(watcher.head(), 3u);
  EXPECT_EQ(watcher.tail(), 0u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(watcher.Entry(i), watcher.Entry(i) + 16), records[i]) << i;
  }
  const Bytes payload(watcher.ElsRecord(2) + 4, watcher.ElsRecord(2) + 132);
  EXPECT_EQ(payload, Pattern(0x40));
  EXPECT_EQ(GetLe32(watcher.ElsRecord(2)), 0u) << "reserved word";
  // The ElsMap record number 32 * c + i of the slot's region.
  EXPECT_EQ(watcher.ElsRecord(2),
            svf::ElsMap + 274564 * p + 8 + 132 * (32 * 2 + 2) - 4);

  const evtest::RawColumn reader = Own(kReader);
  EXPECT_EQ(reader.head(), 2u);
  EXPECT_EQ(Bytes(reader.Entry(0), reader.Entry(0) + 16), records[1]);
  EXPECT_EQ(Bytes(reader.ElsRecord(1) + 4, reader.ElsRecord(1) + 132),
            Pattern(0x40));
  EXPECT_EQ(Own(3).head(), 0u) << "another adapter's column";

  // The link incident is stored but not reported.
  const evtest::Buffer rest = GetEvents(kWatcher, 10);
  EXPECT_EQ(rest.Codes(),
            (std::vector<HBA_UINT32>{HBA_EVENT_LINK_UP, HBA_EVENT_RSCN}));
  EXPECT_EQ(rest.Pages(), (std::vector<std::uint32_t>{0, 0x010203}));
  EXPECT_EQ(watcher.tail(), 3u);
}

TEST_F(EventStore, FullRingLosesItsOldestEvent) {
  OpenReaderAndWatcher();
  InjectNumbered(0, 1, 32);
  ASSERT_EQ(GetEvents(kReader, 32).Pages(), Numbers(1, 32));

  const evtest::RawColumn watcher = Own(kWatcher);
  EXPECT_EQ(watcher.head(), 0u);
  EXPECT_EQ(watcher.tail(), 1u);
  // A drain of at most 0 events changes nothing.
  svf::EventCopy work[svf::kEventWorkCount];
  EXPECT_EQ(svf::ReadEventColumn(svf::AdapterTable[kWatcher], work, 0), 0u);
  EXPECT_EQ(watcher.tail(), 1u);

  EXPECT_EQ(GetEvents(kWatcher, 40).Pages(), Numbers(2, 32));
}

TEST_F(EventStore, DrainAcrossTheRingsEndKeepsTheOrder) {
  OpenReaderAndWatcher();
  InjectNumbered(0, 1, 20);
  ASSERT_EQ(GetEvents(kReader, 20).Pages(), Numbers(1, 20));
  ASSERT_EQ(GetEvents(kWatcher, 20).Pages(), Numbers(1, 20));
  InjectNumbered(0, 21, 40);
  ASSERT_EQ(GetEvents(kReader, 20).Pages(), Numbers(21, 40));

  const evtest::RawColumn watcher = Own(kWatcher);
  EXPECT_EQ(watcher.tail(), 20u);
  EXPECT_EQ(watcher.head(), 8u);
  // 12 entries up to the end of the ring, then 3 after it.
  EXPECT_EQ(GetEvents(kWatcher, 15).Pages(), Numbers(21, 35));
  EXPECT_EQ(watcher.tail(), 3u);
  EXPECT_EQ(GetEvents(kWatcher, 32).Pages(), Numbers(36, 40));
  EXPECT_EQ(watcher.tail(), 8u);
}

TEST_F(EventStore, AnswerLengthsDecideHowManyWholeRecordsAreRead) {
  OpenReaderAndWatcher();
  struct Case {
    std::uint32_t responseLen;
    std::uint32_t events;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {100, 0},
      {2047, 0},
      {2048, 0},
      {2048 + 15, 0},
      {2048 + 16 * 5 + 3, 5},
      {2048 + 16 * 32, 32},
      // Longer than the room: only the room is read.
      {4000, 32},
  };
  std::vector<Bytes> records;
  for (std::uint32_t i = 1; i <= 32; ++i)
    records.push_back(Record(evtest::kRscn, i));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.responseLen);
    Scripted().ScriptGetAen(GetAenAnswer(records), k.responseLen);
    EXPECT_EQ(GetEvents(kReader, 40).Pages(), Numbers(1, k.events));
    EXPECT_EQ(Scripted().ScriptLeft(), 0u);
    // What the reader got, the watcher's column holds (31 at most).
    const std::uint32_t kept = k.events < 31 ? k.events : 31;
    EXPECT_EQ(GetEvents(kWatcher, 40).Pages(),
              Numbers(k.events - kept + 1, k.events));
  }
}

TEST_F(EventStore, LinkIncidentTakesItsPayloadFromItsFrameSlotOnly) {
  OpenReaderAndWatcher();
  const evtest::RawColumn watcher = Own(kWatcher);
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::memset(watcher.ElsRecord(i), 0x5A, 132);
  }
  std::vector<Bytes> frames;
  for (std::uint8_t k = 0; k < 8; ++k) frames.push_back(Pattern(0x10 * k));
  // Frame slot 7 is the last one; 9 lies outside the answer.
  Scripted().ScriptGetAen(
      GetAenAnswer({Record(evtest::kRlir, 0, 7), Record(evtest::kRlir, 0, 9),
                    Record(evtest::kLinkDown, 0, 3)},
                   frames),
      2048 + 16 * 3);
  EXPECT_EQ(GetEvents(kReader, 10).Codes(),
            std::vector<HBA_UINT32>{HBA_EVENT_LINK_DOWN});

  EXPECT_EQ(Bytes(watcher.ElsRecord(0) + 4, watcher.ElsRecord(0) + 132),
            Pattern(0x70));
  EXPECT_EQ(Bytes(watcher.ElsRecord(1), watcher.ElsRecord(1) + 132),
            Bytes(132, 0x5A))
      << "a frame slot outside the answer stores no payload";
  EXPECT_EQ(Bytes(watcher.ElsRecord(2), watcher.ElsRecord(2) + 132),
            Bytes(132, 0x5A))
      << "only link incidents store a payload";

  // The drain hands out each entry with its payload record.
  svf::EventCopy work[svf::kEventWorkCount];
  ASSERT_EQ(svf::ReadEventColumn(svf::AdapterTable[kWatcher], work, 32), 3u);
  EXPECT_EQ(Bytes(work[0].Payload, work[0].Payload + 128), Pattern(0x70));
  EXPECT_EQ(GetLe32(work[2].Record), evtest::kLinkDown);
}

TEST_F(EventStore, ColumnWhoseWordsAreOutOfRangeIsSetUpAfresh) {
  struct Case {
    const char* what;
    std::uint32_t head, size, tail;
  };
  const Case cases[] = {
      {"head past the ring", 77, 32, 0},
      {"tail at the size", 3, 32, 32},
      {"size of no ring", 0, 1000, 0},
      {"everything huge", 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFF0},
  };
  OpenReaderAndWatcher();
  std::uint32_t next = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Another handle's column: it receives the fresh events all the same.
    evtest::RawColumn watcher = Own(kWatcher);
    watcher.head() = k.head;
    watcher.size() = k.size;
    watcher.tail() = k.tail;
    InjectNumbered(0, next, next + 1);
    EXPECT_EQ(GetEvents(kReader, 1).Pages(), Numbers(next, next));
    EXPECT_EQ(watcher.size(), 32u);
    EXPECT_EQ(GetEvents(kWatcher, 10).Pages(), Numbers(next, next + 1));

    // The caller's own column: it is emptied, then fresh events come.
    evtest::RawColumn reader = Own(kReader);
    reader.head() = k.head;
    reader.size() = k.size;
    reader.tail() = k.tail;
    InjectNumbered(0, next + 2, next + 2);
    EXPECT_EQ(GetEvents(kReader, 10).Pages(), Numbers(next + 2, next + 2));
    EXPECT_EQ(reader.size(), 32u);
    EXPECT_LT(reader.head(), 32u);
    EXPECT_EQ(reader.head(), reader.tail());
    ASSERT_EQ(GetEvents(kWatcher, 10).Pages(), Numbers(next + 2, next + 2));
    next += 3;
  }
}

// Another process (faulty, hostile, or killed half-way) writes a column's
// words while this one reads or fills the column: every word is read once,
// checked and used as checked, so a bad head never becomes an index, and
// no copy goes past the reader's work array, however many events the
// caller has room for. A thread of the test plays the other process,
// switching the words between a good and a hostile value as fast as it
// can while the library works.
class HostileWriter {
 public:
  // Words of column c of process slot p.
  HostileWriter(std::uint32_t p, std::uint32_t c, std::uint32_t good,
                std::uint32_t hostile)
      : column_{svf::AenMap, svf::ElsMap, p, c},
        good_(good),
        hostile_(hostile) {
    thread_ = std::thread([this] {
      std::atomic_ref<std::uint32_t> head(column_.head());
      std::atomic_ref<std::uint32_t> tail(column_.tail());
      while (!stop_.load(std::memory_order_relaxed)) {
        tail.store(0, std::memory_order_relaxed);
        head.store(good_, std::memory_order_relaxed);
        head.store(hostile_, std::memory_order_relaxed);
        tail.store(hostile_, std::memory_order_relaxed);
      }
      head.store(0);
      tail.store(0);
    });
  }
  ~HostileWriter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  evtest::RawColumn column_;
  std::uint32_t good_, hostile_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr int kHostileRounds = 3000;
constexpr HBA_UINT32 kLargeCapacity = 500;

TEST_F(EventStore, WordsChangingUnderTheDrainAreReadOnce) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), kReader);
  HostileWriter writer(svf::ProcessSlotIndex, kReader, 5, 0xFFFF0000u);
  for (int i = 0; i < kHostileRounds; ++i) {
    HBA_EVENTINFO buffer[kLargeCapacity];
    HBA_UINT32 count = kLargeCapacity;
    ASSERT_EQ(HBAGetEventBuffer(kReader, buffer, &count), HBA_STATUS_OK);
    // What the column can hold and what one driver read can bring.
    ASSERT_LE(count, svf::kMaxUnreadEvents + svf::kEventWorkCount);
  }
}

TEST_F(EventStore, WordsChangingUnderTheDistributionAreReadOnce) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), kReader);
  // A process slot of another (pretended) process, with a column
  // registered for adapter 0, whose head that process keeps changing.
  const std::uint32_t other = svf::ProcessSlotIndex == 7 ? 6 : 7;
  evtest::RawColumn column{svf::AenMap, svf::ElsMap, other, 9};
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(
                                     svf::AenMap + evtest::kSlotSize * other))
      .store(1);
  column.size() = 32;
  column.adapter() = 0;
  {
    HostileWriter writer(other, 9, 3, 0x7FFFFFF0u);
    for (int i = 0; i < kHostileRounds; ++i) {
      ASSERT_TRUE(Host().InjectEvent(0, evtest::kRscn, i, {}));
      EXPECT_EQ(GetEvents(kReader, 1).Pages(), Numbers(i, i));
    }
  }
  column.size() = 0;
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(
                                     svf::AenMap + evtest::kSlotSize * other))
      .store(0);
}

TEST_F(EventStore, FirstUserSwitchesReportingOnAndTheLastSwitchesItOff) {
  Host().ClearEnvelopeLog();
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  EXPECT_EQ(RegisterMasks(), (std::vector<std::uint32_t>{0, 0xFFFFFFFF}));
  EXPECT_TRUE(Host().EventsRegistered(0));
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 2u);
  HBACloseAdapter(1);
  EXPECT_EQ(RegisterMasks().size(), 2u);
  EXPECT_EQ(SharedUsers(0), 1u);
  HBACloseAdapter(2);
  EXPECT_EQ(RegisterMasks(), (std::vector<std::uint32_t>{0, 0xFFFFFFFF, 0}));
  EXPECT_FALSE(Host().EventsRegistered(0));
  EXPECT_EQ(SharedUsers(0), 0u);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 0u);

  // A user of another (pretended) process, with its column registered in
  // its slot: this process neither switches on nor off.
  const std::uint32_t other = svf::ProcessSlotIndex == 7 ? 6 : 7;
  std::atomic_ref<std::uint32_t> inUse(*reinterpret_cast<std::uint32_t*>(
      svf::AenMap + evtest::kSlotSize * other));
  inUse.store(1);
  svf::EventColumn(other, 9).SetUp(0);
  SharedUsers(0) = 1;
  Host().ClearEnvelopeLog();
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  EXPECT_EQ(SharedUsers(0), 2u);
  HBACloseAdapter(1);
  EXPECT_TRUE(RegisterMasks().empty());
  EXPECT_EQ(SharedUsers(0), 1u);
  svf::EventColumn(other, 9).Clear();
  inUse.store(0);
  SharedUsers(0) = 0;
}

TEST_F(EventStore, FailedSwitchOnCountsNothingAndTheCloseUndoesNothing) {
  svfsim::Fault f;
  f.adapter = 0;
  f.controlCode = 0xF0001003u;
  f.status = svf::drv::status::kError;
  Host().AddFault(f);
  Host().ClearEnvelopeLog();
  const HBA_HANDLE h = Open("Sarvel-svfmpd-1");
  ASSERT_EQ(h, 1u) << "the handle stays open";
  EXPECT_EQ(RegisterMasks(), (std::vector<std::uint32_t>{0, 0xFFFFFFFF}));
  EXPECT_EQ(Own(h).size(), 0u);
  EXPECT_EQ(SharedUsers(0), 0u);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 0u);
  Host().ClearFaults();
  HBACloseAdapter(h);
  EXPECT_EQ(RegisterMasks().size(), 2u);
  EXPECT_EQ(SharedUsers(0), 0u);
}

// After a restart of the host, a handle opened there switches the
// reporting on again although the count holds an old handle's user (one
// request with every event, no mask 0 first); when that request fails, the
// handle is counted all the same and its next event read tries again, once.
TEST_F(EventStore, AfterAHostRestartAFailedSwitchOnIsTriedAgainByTheEventRead) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  TheLibrary().RestartHost(svftest::TwoAdapters());
  svfsim::Fault f;
  f.adapter = 0;
  f.controlCode = 0xF0001003u;
  f.status = svf::drv::status::kError;
  f.count = 1;
  Host().AddFault(f);

  const HBA_HANDLE fresh = Open("Sarvel-svfmpd-1");
  ASSERT_EQ(fresh, 2u);
  EXPECT_EQ(RegisterMasks(), (std::vector<std::uint32_t>{0xFFFFFFFF}));
  EXPECT_FALSE(Host().EventsRegistered(0));
  EXPECT_EQ(SharedUsers(0), 2u);
  EXPECT_EQ(Own(fresh).size(), 32u);

  EXPECT_EQ(GetEvents(fresh, 10).status, HBA_STATUS_OK);
  EXPECT_TRUE(Host().EventsRegistered(0));
  InjectNumbered(0, 1, 2);
  EXPECT_EQ(GetEvents(fresh, 10).Pages(), Numbers(1, 2));
  EXPECT_EQ(RegisterMasks(),
            (std::vector<std::uint32_t>{0xFFFFFFFF, 0xFFFFFFFF}));

  HBACloseAdapter(1);
  HBACloseAdapter(fresh);
  EXPECT_EQ(SharedUsers(0), 0u);
  EXPECT_EQ(svf::LocalAenUsers[0].load(), 0u);
  EXPECT_FALSE(Host().EventsRegistered(0));
}

TEST_F(EventStore, DriverBelowTheGateGetsNoColumnAndReadsNoEvents) {
  TheLibrary().UseTopology(svftest::Topology(
      {svftest::AdapterPort(
           2, "20:00:00:00:00:00:00:01", "21:00:00:00:00:00:00:01",
           ", \"driverVersion\": \"7.05.02\", \"eventsRegistered\": true,"
           " \"events\": [{\"code\": \"linkUp\"}, {\"code\": \"lip\"}]"),
       svftest::AdapterPort(5, "20:00:00:00:00:00:00:02",
                            "21:00:00:00:00:00:00:02",
                            ", \"driverVersion\": \"7.05.03\"")}));
  Host().ClearEnvelopeLog();
  const HBA_HANDLE old = Open("Sarvel-svfmpd-1");
  ASSERT_EQ(old, 1u);
  EXPECT_TRUE(RegisterMasks().empty());
  EXPECT_EQ(Own(old).size(), 0u);
  EXPECT_EQ(SharedUsers(0), 0u);

  HBA_EVENTINFO room[4];
  HBA_UINT32 count = 4;
  EXPECT_EQ(HBAGetEventBuffer(old, room, &count),
            HBA_STATUS_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Host().PendingEvents(0), 2u);
  HBACloseAdapter(old);
  EXPECT_TRUE(RegisterMasks().empty());

  // At the gate itself events are reported.
  const HBA_HANDLE current = Open("Sarvel-svfmpd-2");
  EXPECT_EQ(Own(current).size(), 32u);
  EXPECT_EQ(SharedUsers(1), 1u);
}

TEST_F(EventStore, OpensAndClosesFromManyThreadsKeepTheCounts) {
  constexpr std::uint32_t kThreads = 8;
  constexpr int kRounds = 40;
  // Every thread keeps one handle on adapter 0 throughout and churns
  // handles on adapter 1, whose counts keep falling to 0 and rising again
  // while other threads open and close. Whenever all threads meet, each
  // holds exactly one handle on each adapter: the counts say so and the
  // driver reports events for both.
  bool countsHeld = true;
  int meetings = 0;
  std::barrier meet(kThreads, [&]() noexcept {
    ++meetings;
    for (std::uint32_t a : {0u, 1u}) {
      countsHeld = countsHeld && SharedUsers(a) == kThreads &&
                   svf::LocalAenUsers[a].load() == kThreads &&
                   Host().EventsRegistered(a);
    }
  });
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const HBA_HANDLE kept = Open("Sarvel-svfmpd-1");
      failures[t] += kept == 0;
      for (int round = 0; round < kRounds; ++round) {
        const HBA_HANDLE first = Open("Sarvel-svfmpd-2");
        const HBA_HANDLE second = Open("Sarvel-svfmpd-2");
        failures[t] += (first == 0) + (second == 0);
        HBACloseAdapter(first);
        meet.arrive_and_wait();
        HBACloseAdapter(second);
      }
      HBACloseAdapter(kept);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(meetings, kRounds);
  EXPECT_TRUE(countsHeld);
  for (std::uint32_t a : {0u, 1u}) {
    EXPECT_EQ(SharedUsers(a), 0u);
    EXPECT_EQ(svf::LocalAenUsers[a].load(), 0u);
    EXPECT_FALSE(Host().EventsRegistered(a));
  }
  for (HBA_HANDLE h = 1; h <= 64; ++h) {
    EXPECT_FALSE(svf::IsOpenHandle(h)) << h;
    EXPECT_EQ(Own(h).size(), 0u) << h;
  }
}

}  // namespace
