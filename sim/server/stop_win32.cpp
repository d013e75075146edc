// Stop requests on Windows (svfsim/stop.h): a console control handler and
// Request both set one event that Wait waits for. Only Win32 code.
#include <windows.h>

#include <atomic>

#include "svfsim/stop.h"

namespace svfsim::stop {

namespace {

constexpr DWORD kCloseGraceMs = 5000;  // the system ends us after this anyway

HANDLE gStop = nullptr;  // manual reset: stop was asked for
HANDLE gDone = nullptr;  // manual reset: cleaned up
std::atomic<const char*> gWhy{"stop requested"};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      gWhy = "Ctrl-C";
      break;
    case CTRL_BREAK_EVENT:
      gWhy = "Ctrl-Break";
      break;
    case CTRL_CLOSE_EVENT:
      gWhy = "console closed";
      break;
    case CTRL_LOGOFF_EVENT:
      gWhy = "log-off";
      break;
    case CTRL_SHUTDOWN_EVENT:
      gWhy = "shut-down";
      break;
    default:
      return FALSE;
  }
  SetEvent(gStop);
  // The process ends when this handler returns from a closing console:
  // give the program time to remove what it wrote.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(gDone, kCloseGraceMs);
  }
  return TRUE;
}

}  // namespace

bool Install(std::string* error) {
  gStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  gDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (gStop == nullptr || gDone == nullptr ||
      !SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    *error = "cannot install the console handler: Win32 error " +
             std::to_string(GetLastError());
    return false;
  }
  return true;
}

void Request() {
  gWhy = "control op";
  if (gStop != nullptr) SetEvent(gStop);
}

std::string Wait() {
  if (gStop == nullptr) return "not installed";
  WaitForSingleObject(gStop, INFINITE);
  return gWhy.load();
}

void Done() {
  if (gDone != nullptr) SetEvent(gDone);
}

}  // namespace svfsim::stop
