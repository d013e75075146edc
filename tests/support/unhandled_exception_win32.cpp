// Linked into every Windows test program: an exception that nothing
// handles, on any thread, ends the program at once with a code that is
// not 0.
//
// Without it the system starts its debugger for such an exception, and
// under Wine the program then sometimes ends with code 0 (or with main's
// own return value, main having gone on meanwhile), so that the test
// runner counts a crash as a pass. The filter runs before the debugger
// would be started: it names the exception on standard error and ends
// the process with the exception's code. Wine hands a POSIX parent only
// the low byte of a code, so a code whose low byte is 0 ends the process
// with that byte set to 0xFF instead.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI EndTheProgram(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record =
      exception != nullptr ? exception->ExceptionRecord : nullptr;
  const DWORD code = record != nullptr ? record->ExceptionCode : 0;
  char line[128];
  int n = std::snprintf(
      line, sizeof line,
      "unhandled exception 0x%08lx at %p on thread %lu: the program ends\n",
      static_cast<unsigned long>(code),
      record != nullptr ? record->ExceptionAddress : nullptr,
      static_cast<unsigned long>(GetCurrentThreadId()));
  if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
  DWORD written = 0;
  if (n > 0) {
    (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n),
                    &written, nullptr);
  }
  const UINT exitCode = (code & 0xFF) != 0 ? code : (code | 0xFF);
  TerminateProcess(GetCurrentProcess(), exitCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Installed as the program's static objects are made, before main.
const bool Installed = [] {
  SetUnhandledExceptionFilter(EndTheProgram);
  return true;
}();

}  // namespace
