// Threads, sleeps, the clock and identifiers of the Win32 back-end.
//
// A thread tells that it has left the library through an event of its own
// (manual reset) that it sets as its very last act, rather than through its
// thread handle: an ending thread needs the loader lock for its detach
// notifications, so a wait on its handle under the loader lock (in
// DLL_PROCESS_DETACH) could only run into its time-out, while the thread
// could still be inside the library when the library is unmapped. The last
// act is a jump (not a call) from the thread's entry into SetEvent, so
// SetEvent returns straight into the system's thread start-up code, which
// ends the thread: once the event is set, not one more instruction of the
// library runs on that thread.
//
// A new thread also needs the loader lock before it runs its entry (for its
// attach notifications), so a thread created just before the library is
// unloaded could start in the unmapped library afterwards. ThreadStart
// therefore returns only once the new thread runs the library's code.
#include <windows.h>

#include <new>

#include "handles_win32.h"
#include "svf/platform.h"

namespace svf::plat {

namespace {

constexpr std::uint32_t kThreadMagic = 0x54465653u;  // "SVFT"
// How long ThreadStart waits for the new thread to run. A thread that does
// not run by then (the loader lock held elsewhere all that time) is left
// to start later; it owns its start-up event then.
constexpr DWORD kStartWaitMs = 30000;

// What a thread handle of this back-end points at.
struct ThreadRecord {
  std::uint32_t magic;
  HANDLE thread;
  HANDLE left;  // set by the thread as it leaves the library's code
};

// Handed to the new thread, which owns it.
struct StartRecord {
  ThreadRoutine routine;
  void* argument;
  HANDLE left;
  HANDLE started;  // set by the thread as it begins, then closed by it
};

ThreadRecord* FromThreadHandle(Handle h) {
  if (!win32::IsOpen(h)) return nullptr;
  auto* record = reinterpret_cast<ThreadRecord*>(h);
  return record->magic == kThreadMagic ? record : nullptr;
}

}  // namespace

}  // namespace svf::plat

// Runs the thread's routine and returns the event that svf_thread_entry
// then sets. Called only from svf_thread_entry.
extern "C" __attribute__((used)) HANDLE svf_thread_body(void* parameter) {
  auto* start = static_cast<svf::plat::StartRecord*>(parameter);
  const svf::plat::ThreadRoutine routine = start->routine;
  void* const argument = start->argument;
  const HANDLE left = start->left;
  const HANDLE started = start->started;
  delete start;
  SetEvent(started);
  CloseHandle(started);
  (void)routine(argument);
  return left;
}

// The thread's entry (a Win32 thread routine): svf_thread_body, then a tail
// jump into SetEvent with the event it returned. The thread's exit code is
// SetEvent's result.
extern "C" DWORD WINAPI svf_thread_entry(LPVOID parameter);
asm(R"(
    .text
    .p2align 4
    .globl svf_thread_entry
    .def svf_thread_entry; .scl 2; .type 32; .endef
    .seh_proc svf_thread_entry
svf_thread_entry:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    call svf_thread_body
    addq $40, %rsp
    movq %rax, %rcx
    jmp *__imp_SetEvent(%rip)
    .seh_endproc
)");

namespace svf::plat {

std::uint32_t ThreadStart(ThreadRoutine routine, void* argument,
                          Handle* thread) {
  if (thread == nullptr) return kErrInvalidParameter;
  *thread = kInvalidHandle;
  if (routine == nullptr) return kErrInvalidParameter;
  auto* record =
      new (std::nothrow) ThreadRecord{kThreadMagic, nullptr, nullptr};
  if (record == nullptr) return kErrNotEnoughMemory;
  record->left = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (record->left == nullptr) {
    const std::uint32_t error = win32::LastErrorOr(kErrGenFailure);
    delete record;
    return error;
  }
  // The thread gets a handle of its own to the start-up event, so that the
  // wait below may give up without closing it under the thread.
  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE threadsCopy = nullptr;
  if (started == nullptr ||
      !DuplicateHandle(GetCurrentProcess(), started, GetCurrentProcess(),
                       &threadsCopy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    const std::uint32_t error = win32::LastErrorOr(kErrGenFailure);
    if (started != nullptr) CloseHandle(started);
    CloseHandle(record->left);
    delete record;
    return error;
  }
  auto* start = new (std::nothrow)
      StartRecord{routine, argument, record->left, threadsCopy};
  if (start == nullptr) {
    CloseHandle(threadsCopy);
    CloseHandle(started);
    CloseHandle(record->left);
    delete record;
    return kErrNotEnoughMemory;
  }
  record->thread =
      CreateThread(nullptr, 0, svf_thread_entry, start, 0, nullptr);
  if (record->thread == nullptr) {
    const std::uint32_t error = win32::LastErrorOr(kErrGenFailure);
    delete start;
    CloseHandle(threadsCopy);
    CloseHandle(started);
    CloseHandle(record->left);
    delete record;
    return error;
  }
  (void)WaitForSingleObject(started, kStartWaitMs);
  CloseHandle(started);
  *thread = reinterpret_cast<Handle>(record);
  return kErrSuccess;
}

WaitResult ThreadWait(Handle thread, std::uint32_t timeoutMs) {
  ThreadRecord* record = FromThreadHandle(thread);
  if (record == nullptr) return WaitResult::kFailed;
  return win32::WaitOn(win32::FromHandle(record->left), timeoutMs);
}

void ThreadClose(Handle thread) {
  ThreadRecord* record = FromThreadHandle(thread);
  if (record == nullptr) return;
  CloseHandle(record->thread);
  // A thread that has not left yet will still set its event: the event
  // stays open for it (one handle, given up only for a thread that
  // outlives its handle).
  if (WaitForSingleObject(record->left, 0) == WAIT_OBJECT_0) {
    CloseHandle(record->left);
  }
  record->magic = 0;
  delete record;
}

void SleepMs(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::uint64_t MonotonicMs() { return GetTickCount64(); }

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

bool ProcessExists(std::uint32_t processId) {
  if (processId == 0) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                               FALSE, processId);
  if (process == nullptr) {
    // No such process; any other refusal (another account's) means one is
    // there.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  // A process that has ended lives on as an object while handles to it
  // are open; it does not exist any more all the same.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool ProcessStartTime(std::uint32_t processId, std::uint64_t* startTime) {
  if (processId == 0 || startTime == nullptr) return false;
  HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  FILETIME creation{}, exit{}, kernel{}, user{};
  const bool known =
      GetProcessTimes(process, &creation, &exit, &kernel, &user) != FALSE;
  CloseHandle(process);
  if (!known) return false;
  *startTime =
      (std::uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime;
  return true;
}

}  // namespace svf::plat
