/*
 * Records what the library holds at one moment and describes how two such records differ.
 * TakeResidue reads the library's tables, tries the named mutexes from a second thread, reads the
 * event store if it is mapped, and asks the scripted host and the process's own file list.
 * Difference turns each field into text with List and compares the texts.
 */
#include "residue.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "env.h"
#include "held_objects.h"
#include "scripted_host.h"
#include "svf/adapter_table.h"
#include "svf/events.h"
#include "svf/platform.h"
#include "svf/process_state.h"

namespace svftest {

namespace {

// The named mutexes of the library that a thread must be able to take
// whenever no call is running.
std::vector<std::string> MutexNames(std::uint32_t adapters) {
  // One mutex for opening devices and one per adapter, so two adapters give three names.
  std::vector<std::string> names{svf::kOpenDeviceMutexName};
  for (std::uint32_t a = 0; a < adapters; ++a) {
    char name[svf::kAenMutexNameRoom];
    svf::FormAenMutexName(a, name, sizeof name);
    names.emplace_back(name);
  }
  return names;
}

// Tried from a thread of its own: a mutex that this test's thread still
// owns (the library's mutexes may be taken again by their owner) must be
// busy for anyone else.
std::vector<std::string> HeldMutexes(std::uint32_t adapters) {
  std::vector<std::string> held;
  std::thread probe([&] {
    for (const std::string& name : MutexNames(adapters)) {
      svf::plat::Handle m = svf::plat::kInvalidHandle;
      if (svf::plat::MutexCreate(name.c_str(), &m) != svf::plat::kErrSuccess) {
        held.push_back(name + " (cannot be opened)");
        continue;
      }
      // A zero timeout makes this a test and not a wait. An abandoned mutex counts as free,
      // because that result also gives the thread ownership, and so it is released in both cases.
      const svf::plat::WaitResult r = svf::plat::MutexWait(m, 0);
      if (r == svf::plat::WaitResult::kAcquired ||
          r == svf::plat::WaitResult::kAbandoned) {
        (void)svf::plat::MutexRelease(m);
      } else {
        held.push_back(name);
      }
      svf::plat::MutexClose(m);
    }
  });
  // The probe writes held without a lock, so it must have ended before held is read.
  probe.join();
  return held;
}

std::vector<std::string> NamedObjectFiles() {
  std::vector<std::string> files;
#ifndef _WIN32
  const char* ns = std::getenv(kNamespaceEnv);
  // Without a namespace there is nothing to look for, and the list stays empty.
  if (ns == nullptr || *ns == '\0') return files;
  files = HeldObjectFiles("/proc/self", std::string("/") + ns + "/");
#endif
  return files;
}

// Writes the values 1 and 2 as "[1, 2]" and an empty list as "[]". Strings are appended as they
// are, since std::to_string takes only numbers.
template <typename T>
std::string List(const std::vector<T>& v) {
  std::string s;
  for (const T& x : v) {
    if (!s.empty()) s += ", ";
    if constexpr (std::is_same_v<T, std::string>) {
      s += x;
    } else {
      s += std::to_string(x);
    }
  }
  return "[" + s + "]";
}

}  // namespace

Residue TakeResidue(std::uint32_t adapters, const ScriptedHost* host) {
  Residue r;
  // The whole table is scanned whatever adapters says; that count limits only the mutex names and
  // the user counters.
  for (std::uint32_t h = 0; h < svf::kAdapterTableSize; ++h) {
    if (svf::LoadDeviceHandle(svf::AdapterTable[h]) !=
        svf::plat::kInvalidHandle) {
      r.openHandles.push_back(h);
    }
    if (svf::AenMutexTable[h] != svf::plat::kInvalidHandle) {
      r.mutexHandles.push_back(h);
    }
  }
  r.heldMutexes = HeldMutexes(adapters);
  // While the store is not mapped these three lists stay empty. A store mapped between two records
  // therefore shows as a change even with counters at zero: for two adapters, "[] -> [0, 0]".
  if (svf::EventStoreMapped()) {
    for (std::uint32_t a = 0; a < adapters; ++a) {
      r.sharedUsers.push_back(svf::SharedAenUsers(a).load());
      r.localUsers.push_back(svf::LocalAenUsers[a].load());
    }
    for (std::uint32_t c = 0; c < svf::kEventColumnCount; ++c) {
      if (svf::EventColumn(svf::ProcessSlotIndex, c).Registered()) {
        r.columns.push_back(c);
      }
    }
  }
  r.hostDevices = host != nullptr ? host->OpenDevices() : 0;
  r.namedObjects = NamedObjectFiles();
  return r;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Residue.
void PrintTo(const Residue& r, std::ostream* os) {
  *os << "{" << r.openHandles.size() << " handles, " << r.hostDevices
      << " host devices, " << r.namedObjects.size() << " named objects}";
}

std::string Difference(const Residue& before, const Residue& now) {
  std::string out;
  auto field = [&](const char* name, const std::string& a,
                   const std::string& b) {
    // Any change is reported, a drop as well as a rise, as in "host devices: 0 -> 1". Equal
    // records give an empty string.
    if (a != b) out += std::string(name) + ": " + a + " -> " + b + "\n";
  };
  field("open handles", List(before.openHandles), List(now.openHandles));
  field("AEN mutex handles", List(before.mutexHandles), List(now.mutexHandles));
  field("mutexes held", List(before.heldMutexes), List(now.heldMutexes));
  field("SharedAenUsers", List(before.sharedUsers), List(now.sharedUsers));
  field("LocalAenUsers", List(before.localUsers), List(now.localUsers));
  field("registered columns", List(before.columns), List(now.columns));
  field("host devices", std::to_string(before.hostDevices),
        std::to_string(now.hostDevices));
  field("named objects", List(before.namedObjects), List(now.namedObjects));
  return out;
}

}  // namespace svftest
