// A process of the library for the multi-process tests of the event store:
// the test program itself, started again with kEventsChildArgument. It
// attaches the core linked into it and reaches the simulated host that the
// test serves (SVFHBA_HOST, inherited). Reads one command per line from its
// standard input and answers each with one line:
//
//   attach                  "attach <1|0> slot <ProcessSlotIndex>"
//   open <name>             "handle <h>" (0 when the open failed)
//   close <h>               "closed"
//   events <h> <capacity>   "status <s>" then " <code>:<NPortPage>" for
//                           each event returned
//   counts <adapter>        "shared <SharedAenUsers> local <LocalAenUsers>"
//   attributes <h>          "status <s>" of HBAGetAdapterAttributes
//   churn <threads> <rounds> <name>...
//                           every thread opens one handle on each name and
//                           closes them again, rounds times: "churned
//                           <failed opens>"
//   holdaen <adapter>       takes the adapter's event mutex and keeps it:
//                           "held"
//   releaseaen <adapter>    gives a mutex that holdaen took back:
//                           "released"
//   stop-at <point> [<passes>]
//                           arms the hook point (support/hooks.h): the
//                           next command that reaches it (after passing
//                           it <passes> times) answers "stopped <point>"
//                           from there and waits to be killed; "armed"
//   register <h> port|link  registers a callback of that kind through h:
//                           "registered <status>"
//   remove port|link        removes the last registration of that kind:
//                           "removed <status>"
//   poll                    runs one poll of the callbacks: "polled"
//   calls <n> <ms>          waits up to ms for n callback calls in all:
//                           "calls" then " <eventType>:<fabricPortID or
//                           report size>" for each call so far
//   owner <adapter>         "owner <the process slot that the adapter's
//                           poller-owner entry names>"
//   squat <stamp>           writes this process's slot into every entry
//                           of the poller-owner table, stamped the clock's
//                           now plus <stamp> ms (signed), or not at all
//                           with "none", and keeps its poller's alive
//                           mutex as a running poller does, without ever
//                           polling: "squatted"
//   become <uid> <gid>...   POSIX, started as root, before attach: takes
//                           the account uid with the first gid as its
//                           group and every gid as its groups:
//                           "became <0, or the errno of the failed call>"
//   detach [ending]         detaches with the handles left open (as
//                           DllMain's detach of an ending process with
//                           "ending"): "detached"
//
// End of input detaches and ends the process.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events_child.h"

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "callback_collector.h"
#include "hba_std.h"
#include "svf/entry_points.h"
#include "svf/events.h"
#include "svf/platform.h"
#include "svf/process_state.h"
#include "support/hooks.h"

namespace {

HBA_HANDLE OpenByName(const std::string& name) {
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  return HBAOpenAdapter(text.data());
}

std::string Events(HBA_HANDLE h, HBA_UINT32 capacity) {
  std::vector<HBA_EVENTINFO> room(capacity + 1);
  HBA_UINT32 count = capacity;
  const HBA_STATUS s = HBAGetEventBuffer(h, room.data(), &count);
  std::string answer = "status " + std::to_string(s);
  for (HBA_UINT32 i = 0; i < count && i < capacity; ++i) {
    answer += " " + std::to_string(room[i].EventCode) + ":" +
              std::to_string(room[i].EventCode == HBA_EVENT_RSCN
                                 ? room[i].Event.RSCN_EventInfo.NPortPage
                                 : 0);
  }
  return answer;
}

std::string Churn(int threads, int rounds,
                  const std::vector<std::string>& names) {
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        std::vector<HBA_HANDLE> held;
        for (const std::string& n : names) {
          const HBA_HANDLE h = OpenByName(n);
          if (h == 0) ++failed;
          held.push_back(h);
        }
        for (HBA_HANDLE h : held) HBACloseAdapter(h);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  return "churned " + std::to_string(failed.load());
}

evtest::Collector gCalls;
HBA_CALLBACKHANDLE gPortCallback = nullptr;
HBA_CALLBACKHANDLE gLinkCallback = nullptr;

std::string Register(HBA_HANDLE h, const std::string& kind) {
  const HBA_WWN wwn{};
  const HBA_STATUS s =
      kind == "port"
          ? HBARegisterForAdapterPortEvents(evtest::Collector::Port, &gCalls, h,
                                            wwn, &gPortCallback)
          : HBARegisterForLinkEvents(evtest::Collector::Link, &gCalls, nullptr,
                                     0, h, &gLinkCallback);
  return "registered " + std::to_string(s);
}

std::string Owner(std::uint32_t adapter) {
  std::uint64_t* entry = nullptr;
  if (!svf::PollerOwnerEntry(adapter, &entry)) return "owner none";
  return "owner " + std::to_string(svf::PollerOwnerSlot(*entry));
}

// The poller mutex that squat holds (as long as the process lives).
svf::plat::Handle gPollerAlive = svf::plat::kInvalidHandle;

std::string Squat(const std::string& stamp) {
  std::uint64_t value = 0;
  if (stamp != "none") {
    value = svf::plat::MonotonicMs() +
            static_cast<std::uint64_t>(std::stoll(stamp));
  }
  for (std::uint32_t a = 0; a < svf::kPollerOwnerEntries; ++a) {
    std::uint64_t* entry = nullptr;
    if (!svf::PollerOwnerEntry(a, &entry)) return "notable";
    *entry = svf::PollerOwnerWord(svf::ProcessSlotIndex, value);
  }
  char name[svf::kCallbackNameRoom];
  std::snprintf(name, sizeof name, svf::kPollerAliveFormat,
                static_cast<int>(svf::ProcessSlotIndex));
  if (gPollerAlive == svf::plat::kInvalidHandle &&
      (svf::plat::MutexCreate(name, &gPollerAlive) != svf::plat::kErrSuccess ||
       svf::plat::MutexWait(gPollerAlive, 0) !=
           svf::plat::WaitResult::kAcquired)) {
    return "nomutex";
  }
  return "squatted";
}

// The mutexes that holdaen took, by adapter (kept open while held).
svf::plat::Handle gHeld[svf::kAenAdapterCount];

std::string HoldAen(std::uint32_t adapter) {
  if (adapter >= svf::kAenAdapterCount) return "nomutex";
  char name[svf::kAenMutexNameRoom];
  svf::FormAenMutexName(adapter, name, sizeof name);
  svf::plat::Handle m = svf::plat::kInvalidHandle;
  if (svf::plat::MutexCreate(name, &m) != svf::plat::kErrSuccess) {
    return "nomutex";
  }
  if (svf::plat::MutexWait(m, svf::plat::kInfinite) !=
      svf::plat::WaitResult::kAcquired) {
    return "notheld";
  }
  gHeld[adapter] = m;
  return "held";
}

std::string ReleaseAen(std::uint32_t adapter) {
  if (adapter >= svf::kAenAdapterCount ||
      gHeld[adapter] == svf::plat::kInvalidHandle) {
    return "notheld";
  }
  (void)svf::plat::MutexRelease(gHeld[adapter]);
  svf::plat::MutexClose(gHeld[adapter]);
  gHeld[adapter] = svf::plat::kInvalidHandle;
  return "released";
}

#ifndef _WIN32
std::string Become(std::istringstream& in) {
  uid_t uid = 0;
  std::vector<gid_t> groups;
  in >> uid;
  for (gid_t g; in >> g;) groups.push_back(g);
  if (groups.empty()) return "became " + std::to_string(EINVAL);
  const bool ok = setgroups(groups.size(), groups.data()) == 0 &&
                  setgid(groups[0]) == 0 && setuid(uid) == 0;
  return "became " + std::to_string(ok ? 0 : errno);
}
#endif

}  // namespace

int RunEventsChild() {
  for (svf::plat::Handle& m : gHeld) m = svf::plat::kInvalidHandle;
  std::string line;
  bool attached = false;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string answer;
    if (command == "attach") {
      attached = svf::LibraryAttach();
      answer = std::string("attach ") + (attached ? "1" : "0") + " slot " +
               std::to_string(svf::ProcessSlotIndex);
#ifndef _WIN32
    } else if (command == "become") {
      answer = Become(in);
#endif
    } else if (command == "open") {
      std::string name;
      std::getline(in >> std::ws, name);
      answer = "handle " + std::to_string(OpenByName(name));
    } else if (command == "close") {
      HBA_HANDLE h = 0;
      in >> h;
      HBACloseAdapter(h);
      answer = "closed";
    } else if (command == "events") {
      HBA_HANDLE h = 0;
      HBA_UINT32 capacity = 0;
      in >> h >> capacity;
      answer = Events(h, capacity);
    } else if (command == "attributes") {
      HBA_HANDLE h = 0;
      in >> h;
      HBA_ADAPTERATTRIBUTES attributes{};
      answer =
          "status " + std::to_string(HBAGetAdapterAttributes(h, &attributes));
    } else if (command == "counts") {
      std::uint32_t a = 0;
      in >> a;
      answer = "shared " + std::to_string(svf::SharedAenUsers(a).load()) +
               " local " + std::to_string(svf::LocalAenUsers[a].load());
    } else if (command == "churn") {
      int threads = 0;
      int rounds = 0;
      in >> threads >> rounds;
      std::vector<std::string> names;
      std::string n;
      while (in >> n) names.push_back(n);
      answer = Churn(threads, rounds, names);
    } else if (command == "holdaen") {
      std::uint32_t a = 0;
      in >> a;
      answer = HoldAen(a);
    } else if (command == "releaseaen") {
      std::uint32_t a = 0;
      in >> a;
      answer = ReleaseAen(a);
    } else if (command == "stop-at") {
      std::string point;
      unsigned passes = 0;
      in >> point >> passes;
      svftest::StopAtHookPoint(point, passes);
      answer = "armed";
    } else if (command == "register") {
      HBA_HANDLE h = 0;
      std::string kind;
      in >> h >> kind;
      answer = Register(h, kind);
    } else if (command == "remove") {
      std::string kind;
      in >> kind;
      answer =
          "removed " + std::to_string(HBARemoveCallback(
                           kind == "port" ? gPortCallback : gLinkCallback));
    } else if (command == "poll") {
      svf::PollCallbackAdapters();
      answer = "polled";
    } else if (command == "calls") {
      std::size_t n = 0;
      int ms = 0;
      in >> n >> ms;
      (void)gCalls.WaitFor(n, ms);
      const std::string text = gCalls.Text();
      answer = "calls" + (text.empty() ? "" : " " + text);
    } else if (command == "detach") {
      std::string how;
      in >> how;
      svf::LibraryDetach(how == "ending");
      attached = false;
      answer = "detached";
    } else if (command == "squat") {
      std::string stamp;
      in >> stamp;
      answer = Squat(stamp);
    } else if (command == "owner") {
      std::uint32_t a = 0;
      in >> a;
      answer = Owner(a);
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
