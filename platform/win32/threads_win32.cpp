// Threads, sleeps and identifiers of the Win32 back-end.
#include <windows.h>

#include <new>

#include "handles_win32.h"
#include "svf/platform.h"

namespace svf::plat {

namespace {

// A ThreadRoutine is not a Win32 thread routine (its calling convention and
// types differ), so each thread starts in this trampoline, which owns the
// start record.
struct StartRecord {
  ThreadRoutine routine;
  void* argument;
};

DWORD WINAPI Trampoline(LPVOID parameter) {
  StartRecord* start = static_cast<StartRecord*>(parameter);
  const ThreadRoutine routine = start->routine;
  void* const argument = start->argument;
  delete start;
  return routine(argument);
}

}  // namespace

std::uint32_t ThreadStart(ThreadRoutine routine, void* argument,
                          Handle* thread) {
  *thread = kInvalidHandle;
  if (routine == nullptr) return kErrInvalidParameter;
  StartRecord* start = new (std::nothrow) StartRecord{routine, argument};
  if (start == nullptr) return kErrNotEnoughMemory;
  HANDLE h = CreateThread(nullptr, 0, Trampoline, start, 0, nullptr);
  if (h == nullptr) {
    const std::uint32_t error = win32::LastErrorOr(kErrGenFailure);
    delete start;
    return error;
  }
  *thread = win32::FromHandle(h);
  return kErrSuccess;
}

WaitResult ThreadWait(Handle thread, std::uint32_t timeoutMs) {
  return win32::WaitOn(thread, timeoutMs);
}

void ThreadClose(Handle thread) { win32::CloseIfOpen(thread); }

void SleepMs(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace svf::plat
