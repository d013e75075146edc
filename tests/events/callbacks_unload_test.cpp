// The built library unloaded while callbacks are registered, as a loader
// (or a host that forgets the loader's free entry) unloads it: with live
// records on two adapters the unload returns within two seconds, the
// library is gone from the process (no thread of it keeps it loaded), and
// the program goes on running without a fault; the free entry first makes
// the unload itself quick; a program that ends with live records ends
// cleanly; an unload while a callback runs longer than the unload waits
// keeps the library loaded, and the callback returns into it. On Linux the
// library stays loaded whoever closes it (it is linked -z nodelete), so
// only the free entry and the process's end apply there.
//
// The library file is loaded by path, reached only through its table, over
// the simulated host of the default topology served in the test program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "support/env.h"
#include "hba_std.h"
#include "svf/hook_points.h"
#include "svfsim/host.h"
#include "svfsim/server.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBuiltLibrary = SVF_CALLBACKS_LIBRARY;
constexpr const char* kEndWithRecordsArgument = "--end-with-records";
constexpr const char* kUnloadDuringCallbackArgument =
    "--unload-during-callback";

#ifdef _WIN32
using Module = HMODULE;
Module Load(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* Symbol(Module m, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(m, name));
}
bool Unload(Module m) { return FreeLibrary(m) != 0; }
bool StillLoaded() { return GetModuleHandleA("SVFCAPI2.dll") != nullptr; }
#else
using Module = void*;
Module Load(const std::string& path) {
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* Symbol(Module m, const char* name) { return dlsym(m, name); }
bool Unload(Module m) { return dlclose(m) == 0; }
#endif

void PortEvent(void*, HBA_WWN, HBA_UINT32, HBA_UINT32) {}
void LinkEvent(void*, HBA_WWN, HBA_UINT32, void*, HBA_UINT32) {}

// The library loaded, with a port callback on adapter 0 and a link callback
// on adapter 1 (two live records, two dispatch threads and the poller).
struct Registered {
  Module module = nullptr;
  HBA_ENTRYPOINTSV2 t{};
  bool ok = false;

  Registered() {
    module = Load(kBuiltLibrary);
    if (module == nullptr) return;
    auto reg = reinterpret_cast<HBARegisterLibraryV2Func>(
        Symbol(module, "HBA_RegisterLibraryV2"));
    if (reg == nullptr || reg(&t) != HBA_STATUS_OK) return;
    char one[] = "Sarvel-svfmpd-1";
    char two[] = "Sarvel-svfmpd-2";
    const HBA_HANDLE a = t.OpenAdapterHandler(one);
    const HBA_HANDLE b = t.OpenAdapterHandler(two);
    HBA_CALLBACKHANDLE ca = nullptr, cb = nullptr;
    ok = a != 0 && b != 0 &&
         t.RegisterForAdapterPortEventsHandler(PortEvent, nullptr, a, HBA_WWN{},
                                               &ca) == 0 &&
         t.RegisterForLinkEventsHandler(LinkEvent, nullptr, nullptr, 0, b,
                                        &cb) == 0;
  }
};

class Unloading : public testing::Test {
 protected:
  void SetUp() override {
    const std::string ns = svftest::UniqueName("svf-unload");
    svftest::SetEnv("SVFHBA_NAMESPACE", ns.c_str());
    host_ = std::make_unique<svfsim::InProcessHost>(nullptr, "unload");
    ASSERT_TRUE(host_->ok()) << host_->error();
  }
  std::unique_ptr<svfsim::InProcessHost> host_;
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

#ifdef _WIN32
TEST_F(Unloading, UnloadWithLiveRecordsIsQuickAndLeavesNothingRunning) {
  Registered lib;
  ASSERT_TRUE(lib.ok);
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(Unload(lib.module));
  const Clock::duration took = Clock::now() - start;
  std::printf("unload with two live records took %.3f s\n", Seconds(took));
  RecordProperty("unload_ms",
                 static_cast<int>(took / std::chrono::milliseconds(1)));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(StillLoaded()) << "a thread of the library keeps it loaded";
  // A thread left inside the unmapped library would fault meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // And the library loads and registers afresh.
  Registered again;
  EXPECT_TRUE(again.ok);
  ASSERT_TRUE(Unload(again.module));
}
#endif

TEST_F(Unloading, TheFreeEntryStopsTheThreadsBeforeTheUnload) {
  Registered lib;
  ASSERT_TRUE(lib.ok);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(lib.t.FreeLibraryHandler(), HBA_STATUS_OK);
  const Clock::duration freeing = Clock::now() - start;
  start = Clock::now();
  ASSERT_TRUE(Unload(lib.module));
  const Clock::duration unloading = Clock::now() - start;
  std::printf("free entry %.3f s, then unload %.3f s\n", Seconds(freeing),
              Seconds(unloading));
  EXPECT_LT(freeing, std::chrono::seconds(2));
#ifdef _WIN32
  EXPECT_FALSE(StillLoaded());
#endif
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

// The program started again with kEndWithRecordsArgument: registers over
// the test's host (SVFHBA_HOST, inherited) and ends without freeing or
// unloading anything.
int EndWithRecords() {
  Registered lib;
  return lib.ok ? 0 : 11;
}

#ifdef _WIN32
// Runs this program again with one argument and returns its exit code (-1
// when it did not end within two minutes).
int RunSelf(const char* argument) {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  if (n == 0) return -1;
  std::string line = "\"" + std::string(self, n) + "\" " + argument;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    return -1;
  }
  DWORD exit = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &exit);
  } else {
    TerminateProcess(pi.hProcess, 9);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(exit);
}

// A port callback that takes ms milliseconds, on the library's dispatch
// thread; it marks its end as its very last act, before it returns into
// the library.
struct Slow {
  explicit Slow(DWORD milliseconds) : ms(milliseconds) {}
  DWORD ms;
  std::atomic<bool> begun{false};
  std::atomic<bool> returned{false};
  static void Port(void* data, HBA_WWN, HBA_UINT32, HBA_UINT32) {
    auto* self = static_cast<Slow*>(data);
    self->begun = true;
    Sleep(self->ms);
    self->returned = true;
  }
};

bool WaitUntil(const std::atomic<bool>& flag, int ms) {
  for (int i = 0; i < ms / 10 && !flag; ++i) Sleep(10);
  return flag;
}

// Has the library deliver adapter 0's pending event to its callbacks now,
// instead of at its first poll, twenty seconds after the registration: an
// event read through h stores the driver's events in every registered
// column, the callback record's too, and the record's named wake event
// "HBA_CallbackWinEvent_<process slot>_0" (the slot is this process's, one
// of eight) is set as the poller would set it.
bool DeliverNow(const HBA_ENTRYPOINTSV2& t, HBA_HANDLE h) {
  // Room for all that h's column holds and more, so that the driver is
  // read too.
  HBA_EVENTINFO room[64] = {};
  HBA_UINT32 count = 64;
  if (t.GetEventBufferHandler(h, room, &count) != HBA_STATUS_OK) return false;
  bool woken = false;
  for (int slot = 0; slot < 8; ++slot) {
    const std::string name =
        "HBA_CallbackWinEvent_" + std::to_string(slot) + "_0";
    HANDLE wake = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (wake == nullptr) continue;
    woken = SetEvent(wake) != FALSE || woken;
    CloseHandle(wake);
  }
  return woken;
}

// The program started again with kUnloadDuringCallbackArgument, over a host
// of its own: a callback that takes 10 s is running when the program
// unloads the library. The unload waits for the callback's thread less
// long than that, then returns with the library still loaded. The program
// goes on, calls nothing of the library until the callback has returned
// (into the library, which then ends the thread), and then loads the
// library again: it gets the same module, which still works. A library
// that the unload unmapped faults when the callback returns into it, and
// the program dies of it.
int UnloadDuringCallback() {
  svfsim::InProcessHost host(nullptr, "unload-call");
  if (!host.ok()) return 10;
  Registered lib;
  if (!lib.ok) return 11;
  char name[] = "Sarvel-svfmpd-1";
  const HBA_HANDLE h = lib.t.OpenAdapterHandler(name);
  Slow slow(10000);
  HBA_CALLBACKHANDLE cb = nullptr;
  if (h == 0 || lib.t.RegisterForAdapterPortEventsHandler(
                    Slow::Port, &slow, h, HBA_WWN{}, &cb) != HBA_STATUS_OK) {
    return 12;
  }
  if (!host.host().InjectEvent(0, 0x8011, 0, {}) || !DeliverNow(lib.t, h) ||
      !WaitUntil(slow.begun, 10000)) {
    return 13;
  }

  // From here nothing of the library is called until the callback is over.
  const Clock::time_point start = Clock::now();
  if (!Unload(lib.module)) return 14;
  std::printf("FreeLibrary returned after %.3f s, the callback %s\n",
              Seconds(Clock::now() - start),
              slow.returned ? "over" : "still running");
  if (!WaitUntil(slow.returned, 20000)) return 15;
  // The dispatch thread goes back into the library and ends there.
  Sleep(2000);
  if (!StillLoaded()) return 16;

  Registered again;
  if (!again.ok || again.module != lib.module) return 17;
  Slow quick(0);
  if (again.t.RegisterForAdapterPortEventsHandler(
          Slow::Port, &quick, h, HBA_WWN{}, &cb) != HBA_STATUS_OK) {
    return 18;
  }
  if (!host.host().InjectEvent(0, 0x8012, 0, {})) return 19;
  if (!DeliverNow(again.t, h)) return 20;
  if (!WaitUntil(quick.returned, 10000)) return 21;
  return 0;
}

TEST(UnloadingDuringACallback, KeepsTheLibraryLoadedAndTheProgramGoesOn) {
  EXPECT_EQ(RunSelf(kUnloadDuringCallbackArgument), 0);
}

// The hook points that the library (the test build over the simulated
// host) reaches from now on, recorded in a file, for the length of a scope.
class RecordedPoints {
 public:
  RecordedPoints() : path_(dir_.File("points.txt")) {
    svftest::SetEnv(svf::kHookRecordEnvironment, path_.c_str());
  }
  ~RecordedPoints() { svftest::SetEnv(svf::kHookRecordEnvironment, nullptr); }
  bool Reached(const char* point) const {
    return ("\n" + svftest::ReadFile(path_))
               .find("\n" + std::string(point) + "\n") != std::string::npos;
  }

 private:
  svftest::TempDir dir_;
  std::string path_;
};

// FreeLibrary of a library with live records makes the whole detach: the
// threads are stopped and waited for, and COM is left.
TEST_F(Unloading, FreeLibraryDetachesWholly) {
  const RecordedPoints points;
  {
    Registered lib;
    ASSERT_TRUE(lib.ok);
    ASSERT_TRUE(Unload(lib.module));
  }
  EXPECT_TRUE(points.Reached(svf::kHookDetachThreadWaits));
  EXPECT_TRUE(points.Reached(svf::kHookDetachComUninitialize));
  EXPECT_FALSE(points.Reached(svf::kHookDetachProcessEnding));
}
#endif

// A program that ends with live records (its poller and dispatch threads
// inside the library when the system ends them) ends cleanly; on Windows
// the detach of the ending process waits for no thread and leaves COM
// alone.
TEST_F(Unloading, AProgramThatEndsWithLiveRecordsEndsCleanly) {
  const std::string ns = svftest::UniqueName("svf-unload-end");
  svftest::SetEnv("SVFHBA_NAMESPACE", ns.c_str());
  int code = -1;
  const Clock::time_point start = Clock::now();
#ifdef _WIN32
  const RecordedPoints points;
  code = RunSelf(kEndWithRecordsArgument);
  EXPECT_TRUE(points.Reached(svf::kHookDetachProcessEnding));
  EXPECT_FALSE(points.Reached(svf::kHookDetachThreadWaits));
  EXPECT_FALSE(points.Reached(svf::kHookDetachComUninitialize));
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/proc/self/exe", "callbacks_unload_test", kEndWithRecordsArgument,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  std::printf("a program ending with two live records took %.3f s\n",
              Seconds(Clock::now() - start));
  EXPECT_EQ(code, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kEndWithRecordsArgument) == 0) {
    return EndWithRecords();
  }
#ifdef _WIN32
  if (argc == 2 && std::strcmp(argv[1], kUnloadDuringCallbackArgument) == 0) {
    return UnloadDuringCallback();
  }
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
