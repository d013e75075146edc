// HBAGetEventBuffer and the translation of driver events: what is
// reported and which fields are written, the handle and argument checks,
// capacity 0, the column's events before fresh ones, the events kept for
// later calls, link incidents, a failing driver read, and an event mutex
// left abandoned by a thread that ended holding it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "event_test_util.h"
#include "support/library.h"
#include "svf/entry_points.h"
#include "svf/events.h"

namespace {

using evtest::Bytes;
using evtest::GetEvents;
using evtest::InjectNumbered;
using evtest::Numbers;
using svftest::Host;
using svftest::Open;
using svftest::Scripted;
using svftest::TheLibrary;

// The initializer runs before main, so the environment is registered before any test starts.
// GoogleTest owns the object, so nothing here deletes it.
const auto* const kEnvironment =
    testing::AddGlobalTestEnvironment(new svftest::Library);

// Each test gets a new two-adapter topology and ends with no handle open. The literal handle
// numbers 1 and 2 in the tests rely on this.
class EventBuffer : public testing::Test {
 protected:
  void SetUp() override { TheLibrary().UseTopology(svftest::TwoAdapters()); }
  void TearDown() override { svftest::Library::CloseEveryHandle(); }
};

// Builds a copy whose bytes beyond the record are zero, so no test depends on stack contents.
svf::EventCopy Copy(std::uint32_t code, std::uint32_t parameter) {
  svf::EventCopy c;
  std::memset(&c, 0, sizeof c);
  const Bytes r = evtest::Record(code, parameter);
  std::memcpy(c.Record, r.data(), r.size());
  return c;
}

// Eight copies go in and six come out. The link incident and the unknown code 0x1234 are skipped
// without leaving a gap, so the count goes from 1 to 7.
TEST(TranslateToEventInfo, WritesOnlyTheCodeAndTheStateChangePage) {
  const svf::EventCopy copies[] = {
      Copy(evtest::kLip, 9),
      Copy(evtest::kLinkUp, 9),
      Copy(evtest::kRlir, 9),
      Copy(evtest::kLinkDown, 9),
      Copy(0x1234, 9),
      Copy(evtest::kLipReset, 9),
      Copy(evtest::kProprietary, 9),
      Copy(evtest::kRscn, 0x00010400),
  };
  // Entry 0 and entries 7 to 9 must stay untouched. They show a write before the starting count or
  // past the last reported event.
  HBA_EVENTINFO out[10];
  std::memset(out, 0xAB, sizeof out);
  // Appends after what the count already says is there.
  HBA_UINT32 count = 1;
  svf::TranslateToEventInfo(out, &count, copies, std::size(copies));
  ASSERT_EQ(count, 7u);
  const HBA_UINT32 codes[] = {
      HBA_EVENT_LIP_OCCURRED,       HBA_EVENT_LINK_UP,     HBA_EVENT_LINK_DOWN,
      HBA_EVENT_LIP_RESET_OCCURRED, HBA_EVENT_PROPRIETARY, HBA_EVENT_RSCN};
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(out[1 + i].EventCode, codes[i]) << i;
  }
  // The RSCN is the sixth reported event, and appending began at index 1, so it lands in entry 6.
  EXPECT_EQ(out[6].Event.RSCN_EventInfo.NPortPage, 0x00010400u);
  // Everything else keeps the caller's bytes.
  const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(out);
  // The parameter 9 given to the other events must not show up either: bytes 8 to 11 are allowed
  // to change in entry 6 only.
  for (std::size_t i = 0; i < sizeof out; ++i) {
    const std::size_t entry = i / sizeof(HBA_EVENTINFO);
    const std::size_t at = i % sizeof(HBA_EVENTINFO);
    const bool written =
        entry >= 1 && entry <= 6 &&
        (at < 4 || (entry == 6 && at >= 8 && at < 12));  // EventCode, NPortPage
    if (!written) {
      EXPECT_EQ(bytes[i], 0xAB) << "entry " << entry << " byte " << at;
    }
  }
  // Ties the literal offsets 8 to 12 in the loop above to the real structure layout.
  EXPECT_EQ(offsetof(HBA_EVENTINFO, Event.RSCN_EventInfo.NPortPage), 8u);
}

// Only handle 1 is open, so handle 2 is a valid number without an adapter behind it. The rows that
// combine it with a null pointer expect the handle error, which fixes the order of the checks.
TEST_F(EventBuffer, HandleIsCheckedFirstThenTheArguments) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  HBA_EVENTINFO room[4];
  struct Case {
    const char* what;
    HBA_HANDLE handle;
    bool buffer;
    bool count;
    HBA_UINT32 capacity;
    HBA_STATUS status;
  };
  const Case cases[] = {
      {"handle 0", 0, true, true, 4, HBA_STATUS_ERROR_INVALID_HANDLE},
      {"handle 65", 65, true, true, 4, HBA_STATUS_ERROR_INVALID_HANDLE},
      {"handle not open", 2, true, true, 4, HBA_STATUS_ERROR_INVALID_HANDLE},
      {"not open, null buffer", 2, false, true, 4,
       HBA_STATUS_ERROR_INVALID_HANDLE},
      {"not open, null count", 2, true, false, 4,
       HBA_STATUS_ERROR_INVALID_HANDLE},
      {"null count", 1, true, false, 4, HBA_STATUS_ERROR_ARG},
      {"null buffer", 1, false, true, 4, HBA_STATUS_ERROR_ARG},
      {"null buffer, capacity 0", 1, false, true, 0, HBA_STATUS_OK},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    HBA_UINT32 count = k.capacity;
    EXPECT_EQ(HBAGetEventBuffer(k.handle, k.buffer ? room : nullptr,
                                k.count ? &count : nullptr),
              k.status);
    // A rejected call still sets the count to 0 when it was given one. With a null count the local
    // variable keeps the capacity, as the library never saw it.
    EXPECT_EQ(count, k.count ? 0u : k.capacity);
  }
}

// The debugger lines written while fn runs (the POSIX back-end's sink; the
// Windows build hands them to the debugger, which no test reads).
template <typename Fn>
std::string DebugLines(Fn fn) {
  const std::filesystem::path sink = TheLibrary().dir() / "debug.txt";
  // Removes what an earlier call left, so the result holds only lines from this run of fn.
  std::filesystem::remove(sink);
  svftest::SetEnv("SVFHBA_DEBUG_OUTPUT", sink.string().c_str());
  fn();
  svftest::SetEnv("SVFHBA_DEBUG_OUTPUT", nullptr);
  std::ifstream in(sink);
  // If nothing created the sink, the stream is not open and this yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

bool Posix() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

TEST_F(EventBuffer, CapacityZeroDrainsAndReadsNothing) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  InjectNumbered(0, 1, 2);
  // Taken after the open and the injection, so only driver reads made by the call under test could
  // change it.
  const std::uint32_t reads = Scripted().GetAenRequests();
  HBA_EVENTINFO room[1];
  HBA_UINT32 count = 0;
  const std::string lines = DebugLines(
      [&] { EXPECT_EQ(HBAGetEventBuffer(1, room, &count), HBA_STATUS_OK); });
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Scripted().GetAenRequests(), reads);
  EXPECT_EQ(Host().PendingEvents(0), 2u);
  // This also passes where the sink stays empty. The request count and the pending events above
  // carry the proof there.
  EXPECT_EQ(lines.find("number of events occurred"), std::string::npos);
}

TEST_F(EventBuffer, ColumnEventsComeBeforeFreshOnesAndTheTraceCountsTheFresh) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 2u);
  InjectNumbered(0, 1, 3);
  ASSERT_EQ(GetEvents(1, 3).Pages(), Numbers(1, 3));  // stored for handle 2
  // Events 4 and 5 are still in the driver while 1 to 3 wait in handle 2's column, so the next
  // call has to merge both sources.
  InjectNumbered(0, 4, 5);

  std::vector<HBA_EVENTINFO> room(10);
  std::memset(room.data(), 0xAB, room.size() * sizeof room[0]);
  HBA_UINT32 count = 10;
  const std::string lines = DebugLines([&] {
    EXPECT_EQ(HBAGetEventBuffer(2, room.data(), &count), HBA_STATUS_OK);
  });
  ASSERT_EQ(count, 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(room[i].EventCode, static_cast<HBA_UINT32>(HBA_EVENT_RSCN));
    EXPECT_EQ(room[i].Event.RSCN_EventInfo.NPortPage, i + 1);
    EXPECT_EQ(room[i].Event.RSCN_EventInfo.PortFcId, 0xABABABABu)
        << "not written";
  }
  // Of the five events returned, three came from the column, so the trace must say 2 and not 5.
  if (Posix()) {
    EXPECT_NE(
        lines.find("): HBAGetEventBuffer: number of events occurred 2\n\n"),
        std::string::npos)
        << lines;
  }
}

TEST_F(EventBuffer, EventsBeyondTheCapacityComeBackBeforeNewerOnes) {
  // The process's only handle on the adapter.
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  InjectNumbered(0, 1, 3);
  // A call with room for one event still empties the driver. Events 2 and 3 move to the handle's
  // own column, and the next line checks that none stayed behind.
  EXPECT_EQ(GetEvents(1, 1).Pages(), Numbers(1, 1));
  EXPECT_EQ(Host().PendingEvents(0), 0u);
  InjectNumbered(0, 4, 4);
  EXPECT_EQ(GetEvents(1, 1).Pages(), Numbers(2, 2));
  EXPECT_EQ(GetEvents(1, 1).Pages(), Numbers(3, 3));
  EXPECT_EQ(GetEvents(1, 1).Pages(), Numbers(4, 4));
  EXPECT_TRUE(GetEvents(1, 1).events.empty());
}

TEST_F(EventBuffer, LinkIncidentIsConsumedButNotReported) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  ASSERT_TRUE(Host().InjectEvent(0, evtest::kRlir, 0, evtest::Pattern(1)));
  // The incident uses up the driver's only event, so the call succeeds with an empty result and
  // the later call finds nothing postponed.
  const evtest::Buffer b = GetEvents(1, 1);
  EXPECT_EQ(b.status, HBA_STATUS_OK);
  EXPECT_TRUE(b.events.empty());
  EXPECT_EQ(Host().PendingEvents(0), 0u);
  EXPECT_TRUE(GetEvents(1, 1).events.empty());
}

TEST_F(EventBuffer, FailingDriverReadStillHandsOutTheColumn) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 2u);
  InjectNumbered(0, 1, 2);
  ASSERT_EQ(GetEvents(1, 2).Pages(), Numbers(1, 2));
  svfsim::Fault f;
  f.adapter = 0;
  f.controlCode = 0xF0001004u;
  f.status = svf::drv::status::kError;
  // Added only after handle 1's read, which needs a working driver to fill handle 2's column with
  // events 1 and 2.
  Host().AddFault(f);
  InjectNumbered(0, 3, 3);
  const evtest::Buffer b = GetEvents(2, 10);
  EXPECT_EQ(b.status, HBA_STATUS_OK);
  EXPECT_EQ(b.Pages(), Numbers(1, 2));
  Host().ClearFaults();
  // Event 3 outlived the failed read in the driver, and events 1 and 2 are not handed out twice.
  EXPECT_EQ(GetEvents(2, 10).Pages(), Numbers(3, 3));
}

TEST_F(EventBuffer, AbandonedEventMutexGivesAnErrorAndIsNotKeptHeld) {
  ASSERT_EQ(Open("Sarvel-svfmpd-1"), 1u);
  InjectNumbered(0, 1, 1);
  char name[svf::kAenMutexNameRoom];
  svf::FormAenMutexName(0, name, sizeof name);
  ASSERT_STREQ(name, "FCMGT_GetAENMutex0");
  svf::plat::Handle held = svf::plat::kInvalidHandle;
  // Uses the name the library forms for adapter 0, so this handle refers to the same mutex the
  // library waits on.
  ASSERT_EQ(svf::plat::MutexCreate(name, &held), svf::plat::kErrSuccess);
  // A thread takes the mutex and ends without releasing it.
  std::thread holder([held] {
    EXPECT_EQ(svf::plat::MutexWait(held, 0), svf::plat::WaitResult::kAcquired);
  });
  // The holder must have ended before the library call, otherwise the mutex would be merely held
  // and not abandoned.
  holder.join();

  HBA_EVENTINFO room[4];
  HBA_UINT32 count = 4;
  EXPECT_EQ(HBAGetEventBuffer(1, room, &count), HBA_STATUS_ERROR);
  EXPECT_EQ(count, 0u);
  // The calling thread does not keep it: another thread takes it at once.
  std::thread probe([held] {
    EXPECT_EQ(svf::plat::MutexWait(held, 0), svf::plat::WaitResult::kAcquired);
    // The probe has to release the mutex, or the last read of this test would meet an abandoned
    // one again.
    EXPECT_TRUE(svf::plat::MutexRelease(held));
  });
  probe.join();
  svf::plat::MutexClose(held);
  // The failed call consumed nothing: event 1 is still delivered once the mutex is usable.
  EXPECT_EQ(GetEvents(1, 4).Pages(), Numbers(1, 1));
}

}  // namespace
