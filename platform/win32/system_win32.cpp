// Debugger output, the library's file and its time, the pin that keeps
// the module loaded, and COM start and stop for the Win32 back-end.
#include <windows.h>
#include <objbase.h>

#include <cstdio>

#include "handles_win32.h"
#include "svf/platform.h"

namespace svf::plat {

void DebugOutput(const char* text) {
  if (text != nullptr) OutputDebugStringA(text);
}

// Whether a debugger listens is OutputDebugStringA's own test, made as the
// text is handed over: every line is made.
bool DebugOutputWanted() { return true; }

std::uint32_t LibraryDirectory(char* buffer, std::uint32_t size) {
  return GetSystemDirectoryA(buffer, size);
}

char PathSeparator() { return '\\'; }

const char* LibraryFileName() { return "svfcapi2.dll"; }

bool PinLibrary() {
  // Any address inside the module names it; this function's is one.
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN |
                                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&PinLibrary),
                            &module) != FALSE;
}

std::uint32_t FileLastWriteTime(const char* path, CalendarTime* time) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) {
    return win32::LastErrorOr(kErrFileNotFound);
  }
  FindClose(search);
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&found.ftLastWriteTime, &st)) {
    return win32::LastErrorOr(kErrInvalidParameter);
  }
  time->year = st.wYear;
  time->month = st.wMonth;
  time->dayOfWeek = st.wDayOfWeek;
  time->day = st.wDay;
  time->hour = st.wHour;
  time->minute = st.wMinute;
  time->second = st.wSecond;
  time->milliseconds = st.wMilliseconds;
  return kErrSuccess;
}

std::int32_t ComInitialize() {
  return static_cast<std::int32_t>(
      CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

std::int32_t ComInitializeSecurity() {
  return static_cast<std::int32_t>(CoInitializeSecurity(
      nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr));
}

void ComUninitialize() { CoUninitialize(); }

}  // namespace svf::plat
