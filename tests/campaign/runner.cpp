#include "runner.h"

#include <iostream>

#include "svf/entry_points.h"
#include "svf/events.h"
#include "support/library.h"
#include "svf/platform.h"

namespace campaign {

namespace {
constexpr std::uint32_t kQueuedEvents = 3;
constexpr std::uint32_t kRscn = 0x8015;
constexpr std::uint32_t kEventWorkCount = 32;
// A bound on the wait for the host to end a dropped connection, only so
// that a broken build does not hang.
constexpr int kSettleRounds = 5000;
}  // namespace

HBA_HANDLE Prepare(const ApiCall& call) {
  svftest::Host().ClearFaults();
  svftest::Library::CloseEveryHandle();
  // Connected to the host before the call, whatever the run before it did
  // to the connection: every run starts alike.
  std::uint32_t size = 0;
  (void)svf::plat::RegistryRead(svf::plat::kHkeyLocalMachine, "", "", nullptr,
                                nullptr, &size);
  if ((call.needs & kNeedsHandle) == 0) return 0;
  const HBA_HANDLE h = svftest::Open("Sarvel-svfmpd-1");
  // Whatever the driver held before (the topology queues events of its
  // own) is read first; then exactly three events wait.
  HBA_EVENTINFO drained[kEventWorkCount];
  HBA_UINT32 count = 0;
  do {
    count = kEventWorkCount;
  } while (HBAGetEventBuffer(h, drained, &count) == HBA_STATUS_OK &&
           count != 0);
  for (std::uint32_t e = 0; e < kQueuedEvents; ++e) {
    (void)svftest::Host().InjectEvent(0, kRscn, 0x010200 + e, {});
  }
  PreparedCallback() = nullptr;
  if ((call.needs & kNeedsCallback) != 0) {
    (void)RegisterQuietCallback(h, &PreparedCallback());
  }
  return h;
}

void Finish() {
  svftest::Host().ClearFaults();
  svftest::Library::CloseEveryHandle();
  // Every callback record, the poller and the dispatch threads go.
  (void)HBAFreeLibrary();
}

Outcome RunClean(const ApiCall& call) {
  const HBA_HANDLE h = Prepare(call);
  Outcome o = call.run(h);
  Finish();
  return o;
}

svftest::Residue Now() {
  // A connection that the library dropped (a reply it could not take) is
  // closed by the host on the host's own thread, devices and all: wait for
  // that first, so that the host's devices are the library's alone.
  for (int i = 0; i < kSettleRounds &&
                  svftest::TheLibrary().server().connectionsOpen() > 1;
       ++i) {
    svf::plat::SleepMs(1);
  }
  return svftest::TakeResidue(kAdapters, &svftest::Scripted());
}

svftest::Residue NowAgainst(const svftest::Residue& quiet) {
  // A dropped connection's devices are closed by the host on its own thread
  // once it sees the connection end, which may come after the library made
  // no new connection at all (so Now() had nothing to wait for): only that
  // count is given time to come down, everything else is taken as it is.
  svftest::Residue now = Now();
  for (int i = 0;
       i < kSettleRounds && now != quiet && now.hostDevices > quiet.hostDevices;
       ++i) {
    svftest::Residue others = now;
    others.hostDevices = quiet.hostDevices;
    if (others != quiet) break;
    svf::plat::SleepMs(1);
    now = Now();
  }
  return now;
}

Figures& TableFigures() {
  static Figures figures;
  return figures;
}

void PrintFigures(const char* table, const char* unit) {
  const Figures& f = TableFigures();
  std::cout << table << ": " << f.calls << " calls, " << f.cases << " " << unit
            << "\n";
}

}  // namespace campaign
