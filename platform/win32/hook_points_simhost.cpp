// The Windows library built over the simulated adapter host is a test
// build: from the environment (svf::kHookRecordEnvironment) it records the
// hook points it reaches, so that a test can watch a process that loads it.
// The product library is built without this file.
#include <windows.h>

#include <cstring>

#include "svf/hook_points.h"

namespace {

char RecordPath[MAX_PATH];

void Record(const char* point) {
  HANDLE file = CreateFileA(RecordPath, FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  (void)WriteFile(file, point, static_cast<DWORD>(std::strlen(point)), &written,
                  nullptr);
  (void)WriteFile(file, "\n", 1, &written, nullptr);
  CloseHandle(file);
}

// Runs as the library's static objects are made, before DllMain.
const bool Armed = [] {
  const DWORD n = GetEnvironmentVariableA(svf::kHookRecordEnvironment,
                                          RecordPath, sizeof RecordPath);
  if (n == 0 || n >= sizeof RecordPath) return false;
  svf::SetHookHandler(Record);
  return true;
}();

}  // namespace
