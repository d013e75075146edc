// The soak: eight processes of the library at once, for a while, over one
// simulated host that this program serves (it attaches no library itself
// until the end). Every child keeps a watcher handle on adapter 0 that
// reads its events all the time, and a second thread that opens and closes
// handles on both adapters, reads attributes and events through them, and
// registers and removes callbacks; meanwhile this program injects numbered
// state change notifications on both adapters through the simulator's
// control client. Checked:
// - every watcher sees every event of adapter 0 from its first one on, in
//   order and once (a gap only after a read that found its ring full);
// - no handle and no callback sees an event twice or out of order;
// - every call of the workload succeeds;
// - a ninth process is refused while eight are attached and accepted once
//   one has left;
// - at the end the shared counts, the registered columns, the requests and
//   the driver's reporting are all back to zero.
//
// The run lasts SVF_SOAK_SECONDS seconds (20 by default, the CI run); the
// program prints its figures (calls, events) on standard output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "hba_std.h"
#include "support/env.h"
#include "support/topology.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/platform.h"
#include "svf/process_state.h"
#include "svfsim/control.h"
#include "svfsim/server.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr const char* kSoakChildArgument = "--soak-child";
constexpr std::uint32_t kChildren = 8;
constexpr std::uint32_t kAdapters = 2;
// A watcher reads with room for a whole ring: a read that returns fewer
// events found its ring not full, so a gap before it is a loss.
constexpr HBA_UINT32 kWatcherRoom = svf::kMaxUnreadEvents;
constexpr int kDefaultSeconds = 20;
constexpr auto kInjectEvery = std::chrono::milliseconds(4);
constexpr auto kWatchEvery = std::chrono::milliseconds(2);
constexpr int kDrainSeconds = 20;

int SoakSeconds() {
  const char* text = std::getenv("SVF_SOAK_SECONDS");
  const int v = text != nullptr ? std::atoi(text) : 0;
  return v > 0 ? v : kDefaultSeconds;
}

// ---------------------------------------------------------------------------
// The child
// ---------------------------------------------------------------------------

// What one child counts. Failures are described in `failures`.
struct Tally {
  std::atomic<std::uint64_t> opens{0}, closes{0}, attributes{0}, reads{0},
      events{0}, registrations{0}, removals{0}, callbacks{0}, polls{0};
  std::mutex mu;
  std::vector<std::string> failures;
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> hold(mu);
    if (failures.size() < 8) failures.push_back(what);
  }
};

Tally gTally;

HBA_HANDLE OpenAdapter(std::uint32_t index) {
  char name[256] = {};
  if (HBAGetAdapterName(index, name) != HBA_STATUS_OK) return 0;
  return HBAOpenAdapter(name);
}

// The state change notifications among a read's events, as their numbers.
std::vector<std::uint32_t> ReadNumbers(HBA_HANDLE h, HBA_UINT32 room,
                                       HBA_STATUS* status) {
  std::vector<HBA_EVENTINFO> buffer(room + 1);
  HBA_UINT32 count = room;
  *status = HBAGetEventBuffer(h, buffer.data(), &count);
  gTally.reads++;
  std::vector<std::uint32_t> numbers;
  for (HBA_UINT32 i = 0; i < count && i < room; ++i) {
    if (buffer[i].EventCode == HBA_EVENT_RSCN) {
      numbers.push_back(buffer[i].Event.RSCN_EventInfo.NPortPage);
    }
  }
  gTally.events += numbers.size();
  return numbers;
}

// The callbacks of one process on one adapter: their numbers must only
// grow, from one registration to the next too.
struct CallbackOrder {
  std::mutex mu;
  std::uint32_t last = 0;
};
CallbackOrder gCallbackOrder;
void PortCallback(void* data, HBA_WWN, HBA_UINT32 type, HBA_UINT32 port) {
  auto* order = static_cast<CallbackOrder*>(data);
  gTally.callbacks++;
  if (type != HBA_EVENT_RSCN) return;
  std::lock_guard<std::mutex> hold(order->mu);
  if (port <= order->last) {
    gTally.Fail("callback " + std::to_string(port) + " after " +
                std::to_string(order->last));
  }
  order->last = port;
}

// The watcher: one handle on adapter 0 for the whole run, read all the
// time, until it has seen `until` (set by "finish") or the drain ends.
struct Watcher {
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> until{0};
  std::atomic<bool> ready{false};
  std::uint32_t first = 0, last = 0, gaps = 0;
  bool reachedEnd = false;

  void Run() {
    const HBA_HANDLE h = OpenAdapter(0);
    if (h == 0) {
      gTally.Fail("watcher open");
      ready = true;
      return;
    }
    gTally.opens++;
    bool fullBefore = false;
    bool started = false;
    auto drainEnd = std::chrono::steady_clock::time_point::max();
    for (;;) {
      HBA_STATUS status = 0;
      const std::vector<std::uint32_t> got =
          ReadNumbers(h, kWatcherRoom, &status);
      if (!started) {
        started = true;
        ready = true;
      }
      if (status != HBA_STATUS_OK)
        gTally.Fail("watcher read " + std::to_string(status));
      for (std::uint32_t n : got) {
        if (first == 0) {
          first = n;
        } else if (n <= last) {
          gTally.Fail("watcher saw " + std::to_string(n) + " after " +
                      std::to_string(last));
        } else if (n != last + 1) {
          ++gaps;
          // A full ring loses its oldest events: only then may numbers be
          // missing.
          if (!fullBefore) {
            gTally.Fail("watcher lost " + std::to_string(last + 1) + ".." +
                        std::to_string(n - 1));
          }
        }
        last = n;
      }
      fullBefore = got.size() >= kWatcherRoom;
      if (stop.load()) {
        if (drainEnd == std::chrono::steady_clock::time_point::max()) {
          drainEnd = std::chrono::steady_clock::now() +
                     std::chrono::seconds(kDrainSeconds);
        }
        const std::uint32_t end = until.load();
        if (end != 0 && last >= end) {
          reachedEnd = true;
          break;
        }
        if (std::chrono::steady_clock::now() > drainEnd) break;
      }
      std::this_thread::sleep_for(kWatchEvery);
    }
    HBACloseAdapter(h);
    gTally.closes++;
  }
};

// The churner: short-lived handles on both adapters, attributes, event
// reads (each handle's numbers must only grow) and callbacks on adapter 1.
void Churn(std::atomic<bool>* stop, unsigned seed) {
  std::mt19937 random(seed);
  HBA_CALLBACKHANDLE callback = nullptr;
  HBA_HANDLE callbackHandle = 0;
  for (std::uint64_t cycle = 0; !stop->load(); ++cycle) {
    const std::uint32_t a = random() % kAdapters;
    const HBA_HANDLE h = OpenAdapter(a);
    if (h == 0) {
      gTally.Fail("open adapter " + std::to_string(a));
      continue;
    }
    gTally.opens++;
    HBA_ADAPTERATTRIBUTES attributes;
    HBA_PORTATTRIBUTES port;
    if (HBAGetAdapterAttributes(h, &attributes) != HBA_STATUS_OK ||
        HBAGetAdapterPortAttributes(h, 0, &port) != HBA_STATUS_OK) {
      gTally.Fail("attributes of adapter " + std::to_string(a));
    }
    gTally.attributes += 2;
    std::uint32_t last = 0;
    for (std::uint32_t r = random() % 4; r != 0; --r) {
      HBA_STATUS status = 0;
      for (std::uint32_t n : ReadNumbers(h, random() % 8, &status)) {
        if (n <= last) {
          gTally.Fail("handle saw " + std::to_string(n) + " after " +
                      std::to_string(last));
        }
        last = n;
      }
      if (status != HBA_STATUS_OK)
        gTally.Fail("read " + std::to_string(status));
    }
    if (a == 1 && callback == nullptr && cycle % 8 == 0) {
      const HBA_STATUS s = HBARegisterForAdapterPortEvents(
          PortCallback, &gCallbackOrder, h, HBA_WWN{}, &callback);
      if (s != HBA_STATUS_OK) {
        gTally.Fail("register " + std::to_string(s));
        callback = nullptr;
      } else {
        gTally.registrations++;
        callbackHandle = h;
        continue;  // the handle stays open while the callback lives
      }
    }
    if (callback != nullptr && cycle % 8 == 5) {
      (void)HBARemoveCallback(callback);
      callback = nullptr;
      gTally.removals++;
      HBACloseAdapter(callbackHandle);
      gTally.closes++;
    }
    if (cycle % 16 == 3) {
      svf::PollCallbackAdapters();
      gTally.polls++;
    }
    HBACloseAdapter(h);
    gTally.closes++;
  }
  if (callback != nullptr) {
    (void)HBARemoveCallback(callback);
    gTally.removals++;
    HBACloseAdapter(callbackHandle);
    gTally.closes++;
  }
}

// Commands, one per line, one answer line each:
//   attach                 "attach <1|0>"
//   run <seed>             starts the workload: "running" once the watcher
//                          has made its first read
//   finish <last number>   stops the churn, lets the watcher read up to
//                          that event of adapter 0, and answers "result
//                          <ok|fail> first <n> last <n> gaps <n> opens <n>
//                          ... [failures]"
// End of input closes everything, detaches and ends the process.
int RunSoakChild() {
  std::string line;
  bool attached = false;
  Watcher watcher;
  std::atomic<bool> stopChurn{false};
  std::thread watchThread, churnThread;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string answer;
    if (command == "attach") {
      attached = svf::LibraryAttach();
      answer = std::string("attach ") + (attached ? "1" : "0");
    } else if (command == "run") {
      unsigned seed = 0;
      in >> seed;
      watchThread = std::thread([&] { watcher.Run(); });
      while (!watcher.ready.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      churnThread = std::thread(Churn, &stopChurn, seed);
      answer = "running";
    } else if (command == "finish") {
      std::uint32_t until = 0;
      in >> until;
      stopChurn = true;
      if (churnThread.joinable()) churnThread.join();
      watcher.until = until;
      watcher.stop = true;
      if (watchThread.joinable()) watchThread.join();
      if (!watcher.reachedEnd) {
        gTally.Fail("watcher reached " + std::to_string(watcher.last) + " of " +
                    std::to_string(until));
      }
      std::ostringstream out;
      out << "result " << (gTally.failures.empty() ? "ok" : "fail") << " first "
          << watcher.first << " last " << watcher.last << " gaps "
          << watcher.gaps << " opens " << gTally.opens << " closes "
          << gTally.closes << " attributes " << gTally.attributes << " reads "
          << gTally.reads << " events " << gTally.events << " registrations "
          << gTally.registrations << " removals " << gTally.removals
          << " callbacks " << gTally.callbacks << " polls " << gTally.polls;
      for (const std::string& f : gTally.failures) out << " [" << f << "]";
      answer = out.str();
    } else {
      answer = "unknown " + line;
    }
    std::cout << answer << std::endl;
  }
  if (attached) {
    for (HBA_HANDLE h = 1; h <= svf::kMaxHandle; ++h) HBACloseAdapter(h);
    svf::LibraryDetach();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The test
// ---------------------------------------------------------------------------

std::uint64_t Field(const std::string& result, const std::string& name) {
  std::istringstream in(result);
  std::string word;
  while (in >> word) {
    if (word == name && in >> word) return std::stoull(word);
  }
  return 0;
}

TEST(Soak, EightProcessesForAWhileLoseAndRepeatNothingAndEndAtZero) {
  svftest::IsolatedNamespace isolated("svf-soak");
  svftest::TempDir dir("svf-soak");
  std::string error;
  std::unique_ptr<svfsim::Host> model =
      svfsim::Host::FromJson(svftest::TwoAdapters(), &error);
  ASSERT_NE(model, nullptr) << error;
  svfsim::InProcessHost host(std::move(model), "soak");
  ASSERT_TRUE(host.ok()) << host.error();
  svfsim::ControlClient control;
  ASSERT_TRUE(control.Connect(host.endpoint(), &error)) << error;

  auto start = [&](svftest::ChildProcess& c, int n) {
    const std::filesystem::path cwd =
        dir.path() / ("child" + std::to_string(n));
    std::filesystem::create_directories(cwd);
    return c.Start(svftest::OwnProgramPath(), {kSoakChildArgument},
                   cwd.string());
  };
  std::vector<std::unique_ptr<svftest::ChildProcess>> children;
  for (std::uint32_t i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<svftest::ChildProcess>());
    ASSERT_TRUE(start(*children.back(), static_cast<int>(i)));
    ASSERT_EQ(children.back()->Ask("attach"), "attach 1") << "child " << i;
  }
  svftest::ChildProcess ninth;
  ASSERT_TRUE(start(ninth, static_cast<int>(kChildren)));
  EXPECT_EQ(ninth.Ask("attach"), "attach 0") << "eight are attached";

  for (std::uint32_t i = 0; i < kChildren; ++i) {
    ASSERT_EQ(children[i]->Ask("run " + std::to_string(1000 + i)), "running");
  }
  const int seconds = SoakSeconds();
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint32_t injected[kAdapters] = {};
  std::uint64_t refused = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (std::uint32_t a = 0; a < kAdapters; ++a) {
      // Numbered from 1 in the order the driver took them; an adapter whose
      // reporting is off (no user anywhere) takes none.
      if (control.InjectEvent(a, 0x8015, injected[a] + 1) == 0) {
        ++injected[a];
      } else {
        ++refused;
      }
    }
    std::this_thread::sleep_for(kInjectEvery);
  }

  std::uint64_t totals[9] = {};
  const char* names[9] = {"opens",    "closes",    "attributes",
                          "reads",    "events",    "registrations",
                          "removals", "callbacks", "polls"};
  for (std::uint32_t i = 0; i < kChildren; ++i) {
    const std::string result =
        children[i]->Ask("finish " + std::to_string(injected[0]));
    EXPECT_EQ(result.rfind("result ok ", 0), 0u)
        << "child " << i << ": " << result;
    EXPECT_EQ(Field(result, "last"), injected[0]) << "child " << i;
    for (int f = 0; f < 9; ++f) totals[f] += Field(result, names[f]);
  }

  // One leaves: the ninth may attach now.
  EXPECT_EQ(children[0]->Finish(), 0);
  EXPECT_EQ(ninth.Ask("attach"), "attach 1") << "one has left";
  EXPECT_EQ(ninth.Finish(), 0);
  for (std::uint32_t i = 1; i < kChildren; ++i)
    EXPECT_EQ(children[i]->Finish(), 0);

  // Everything back to zero, as a process attached now sees it.
  ASSERT_TRUE(svf::LibraryAttach());
  for (std::uint32_t a = 0; a < kAdapters; ++a) {
    SCOPED_TRACE(a);
    EXPECT_EQ(svf::SharedAenUsers(a).load(), 0u);
    EXPECT_FALSE(host.host().EventsRegistered(a));
  }
  for (std::uint32_t p = 0; p < svf::kProcessSlotCount; ++p) {
    if (p == svf::ProcessSlotIndex) continue;
    EXPECT_EQ(svf::ProcessSlotInUse(p), 0u) << "slot " << p;
  }
  for (std::uint32_t c = svf::kFirstEventColumn; c < svf::kEventColumnCount;
       ++c) {
    for (std::uint32_t p = 0; p < svf::kProcessSlotCount; ++p) {
      EXPECT_FALSE(svf::EventColumn(p, c).Registered())
          << "slot " << p << " column " << c;
    }
  }
  svf::LibraryDetach();

  std::cout << "soak: " << kChildren << " processes, " << seconds
            << " s; injected " << injected[0] << " + " << injected[1]
            << " events (" << refused << " refused while reporting was off)";
  for (int f = 0; f < 9; ++f) std::cout << "; " << names[f] << " " << totals[f];
  std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == kSoakChildArgument) {
    return RunSoakChild();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
