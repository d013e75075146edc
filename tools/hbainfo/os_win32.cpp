// hbainfo's operating-system layer on Windows.
#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <string>

#include "os.h"

namespace hbainfo::os {

namespace {

// The simulated-host library's own default (README, "Environment").
constexpr const char* kDefaultPipeName = "\\\\.\\pipe\\svfhba-host";
// Where the installation registers the library for the loaders.
constexpr const char* kLibraryKey = "SOFTWARE\\SNIA\\HBA\\SVFCHB";
constexpr const char* kLibraryValue = "LibraryFile";

class WindowsLibrary : public SharedLibrary {
 public:
  explicit WindowsLibrary(HMODULE module) : module_(module) {}
  void* Symbol(const char* name) override {
    return reinterpret_cast<void*>(GetProcAddress(module_, name));
  }

 private:
  HMODULE module_;
};

std::string ProgramDirectory() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return ".";
  std::string text(path, n);
  const std::size_t slash = text.find_last_of("\\/");
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

}  // namespace

std::unique_ptr<SharedLibrary> LoadSharedLibrary(const std::string& path,
                                                 std::string* error) {
  // The library's own folder is searched for what it depends on.
  HMODULE module =
      LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return nullptr;
  }
  return std::make_unique<WindowsLibrary>(module);
}

const char* LibraryFileName() { return "SVFCAPI2.dll"; }

std::string RegisteredLibrary(std::string* where) {
  *where = std::string("the ") + kLibraryValue + " value of " +
           "HKEY_LOCAL_MACHINE\\" + kLibraryKey;
  char value[MAX_PATH + 1] = {};
  DWORD size = sizeof value - 1;
  // RRF_RT_REG_SZ takes an expandable text too, expanded.
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kLibraryKey, kLibraryValue,
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return "";
  }
  return value;
}

std::vector<std::string> DefaultLibraryPaths() {
  return {ProgramDirectory() + "\\" + LibraryFileName()};
}

bool FileExists(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string GetEnvironment(const char* name) {
  char value[4096];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  if (n == 0 || n >= sizeof value) return "";
  return std::string(value, n);
}

bool SetEnvironment(const char* name, const std::string& value) {
  // Both the process environment block, which GetEnvironmentVariable reads,
  // and the C runtime's copy, which getenv reads.
  if (!SetEnvironmentVariableA(name, value.c_str())) return false;
  return _putenv_s(name, value.c_str()) == 0;
}

std::string DefaultHostEndpoint() { return kDefaultPipeName; }

namespace {
volatile LONG gStopSignalled = 0;
BOOL WINAPI OnConsoleControl(DWORD) {
  InterlockedExchange(&gStopSignalled, 1);
  return TRUE;  // handled: the program ends on its own
}
}  // namespace

void CatchStopSignals() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool StopSignalled() {
  return InterlockedCompareExchange(&gStopSignalled, 0, 0) != 0;
}

bool HostReachable(const std::string& endpoint) {
  if (WaitNamedPipeA(endpoint.c_str(), 1)) return true;
  // A pipe whose instances are all busy exists: a host serves it.
  return GetLastError() == ERROR_SEM_TIMEOUT;
}

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

namespace {

constexpr int kNewFileTries = 16;
constexpr int kRenameTries = 50;
constexpr DWORD kRenamePauseMs = 20;
// The service's folder under %ProgramData%, and its log there.
constexpr const char* kServiceFolder[] = {"Sarvel", "SVFCAPI2"};
constexpr const char* kServiceLog = "hbainfo-metrics.log";
constexpr const char* kServiceName = "SvfcMetrics";
// How long the manager is told a start or stop may take.
constexpr DWORD kServiceWaitHintMs = 10000;

std::string Why(const std::string& what) {
  return what + ": error " + std::to_string(GetLastError());
}

std::string Joined(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) {
    return dir + name;
  }
  return dir + "\\" + name;
}

}  // namespace

bool WriteFileReplacing(const std::string& dir, const std::string& name,
                        const std::string& content, std::string* error) {
  static std::atomic<unsigned> serial{0};
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int i = 0; i < kNewFileTries && file == INVALID_HANDLE_VALUE; ++i) {
    temporary = Joined(dir, "." + name + ".new-" +
                                std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(serial.fetch_add(1)));
    // CREATE_NEW fails on anything already there, a link included.
    file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      break;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    *error = Why("cannot make a new file in " + dir);
    return false;
  }
  const auto fail = [&](const std::string& what) {
    *error = Why(what);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteFileA(temporary.c_str());
    return false;
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const DWORD chunk =
        left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) {
      return fail("cannot write " + temporary);
    }
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(file)) return fail("cannot write " + temporary);
  const BOOL closed = CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
  if (!closed) return fail("cannot write " + temporary);
  // Replaces the directory entry itself, a link included. A reader that
  // has the old file open without sharing its deletion (a textfile
  // collector reading it) holds the rename off for a moment: tried again.
  const std::string target = Joined(dir, name);
  for (int i = 0;; ++i) {
    if (MoveFileExA(temporary.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD why = GetLastError();
    if ((why != ERROR_ACCESS_DENIED && why != ERROR_SHARING_VIOLATION) ||
        i == kRenameTries) {
      SetLastError(why);
      return fail("cannot rename " + temporary + " to " + name);
    }
    Sleep(kRenamePauseMs);
  }
}

bool ServiceSupported() { return true; }

bool PrepareService(std::string* log, std::string* error) {
  std::string dir = GetEnvironment("ProgramData");
  if (dir.empty()) dir = ProgramDirectory();
  for (const char* part : kServiceFolder) {
    dir = Joined(dir, part);
    if (!CreateDirectoryA(dir.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      *error = Why("cannot make the folder " + dir);
      return false;
    }
  }
  if (!SetCurrentDirectoryA(dir.c_str())) {
    *error = Why("cannot enter the folder " + dir);
    return false;
  }
  *log = Joined(dir, kServiceLog);
  // A service has no console, so no standard error to reopen: the
  // messages (hbainfo writes them to std::cerr alone) go to the log.
  // Never destroyed: std::cerr writes into it until the very end.
  static auto* const file = new std::ofstream(*log, std::ios::app);
  if (!*file) {
    *error = "cannot open " + *log;
    return false;
  }
  std::cerr.rdbuf(file->rdbuf());
  std::cerr << std::unitbuf;
  return true;
}

namespace {

SERVICE_STATUS_HANDLE gServiceStatus = nullptr;
const std::function<int()>* gServiceBody = nullptr;
int gServiceExitCode = 0;

void ReportService(DWORD state, int exitCode) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING
                             ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                             : 0;
  s.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  s.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED
                     ? 0
                     : kServiceWaitHintMs;
  SetServiceStatus(gServiceStatus, &s);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      InterlockedExchange(&gStopSignalled, 1);
      ReportService(SERVICE_STOP_PENDING, 0);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  gServiceStatus =
      RegisterServiceCtrlHandlerExA(kServiceName, OnServiceControl, nullptr);
  if (gServiceStatus == nullptr) return;
  ReportService(SERVICE_RUNNING, 0);
  gServiceExitCode = (*gServiceBody)();
  ReportService(SERVICE_STOPPED, gServiceExitCode);
}

}  // namespace

bool RunAsService(const std::function<int()>& body, int* exitCode,
                  std::string* error) {
  gServiceBody = &body;
  std::string name = kServiceName;
  SERVICE_TABLE_ENTRYA table[] = {{name.data(), ServiceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    *error = GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                 ? "not started by the service control manager (sc start)"
                 : Why("StartServiceCtrlDispatcher failed");
    return false;
  }
  *exitCode = gServiceExitCode;
  return true;
}

}  // namespace hbainfo::os
