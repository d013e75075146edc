// hbainfo's operating-system layer on Windows.
#include <windows.h>

#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os.h"
#include "svf/hostlink.h"
#include "svf/hostlink_wire.h"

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

namespace {

// Runs one overlapped read or write on the pipe to its end, or cancels it
// when the deadline passes first. *moved: the bytes transferred.
bool Complete(HANDLE pipe, HANDLE done, BOOL started, OVERLAPPED* ov,
              ULONGLONG deadline, DWORD* moved) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  const ULONGLONG now = GetTickCount64();
  const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
  if (WaitForSingleObject(done, left) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    DWORD ignored = 0;
    (void)GetOverlappedResult(pipe, ov, &ignored, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, ov, moved, FALSE) != 0 ||
         GetLastError() == ERROR_MORE_DATA;
}

}  // namespace

bool HostAnswers(const std::string& endpoint, std::uint32_t waitMs) {
  const ULONGLONG deadline = GetTickCount64() + waitMs;
  HANDLE pipe = CreateFileA(
      endpoint.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
      nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool answered = false;
  if (done != nullptr && GetFileType(pipe) == FILE_TYPE_PIPE) {
    // op 5 with token 0: its length word, the op and the token's two words.
    std::uint8_t request[16];
    svf::hostlink::PutU32(request, 12);
    svf::hostlink::PutU32(request + 4, svf::hostlink::kOpJoin);
    svf::hostlink::PutU32(request + 8, 0);
    svf::hostlink::PutU32(request + 12, 0);
    OVERLAPPED ov{};
    ov.hEvent = done;
    DWORD moved = 0;
    if (Complete(pipe, done,
                 WriteFile(pipe, request, sizeof request, nullptr, &ov), &ov,
                 deadline, &moved) &&
        moved == sizeof request) {
      std::uint8_t reply[4];
      ov = OVERLAPPED{};
      ov.hEvent = done;
      ResetEvent(done);
      moved = 0;
      answered = Complete(pipe, done,
                          ReadFile(pipe, reply, sizeof reply, nullptr, &ov),
                          &ov, deadline, &moved) &&
                 moved > 0;
    }
  }
  if (done != nullptr) CloseHandle(done);
  CloseHandle(pipe);
  return answered;
}

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace hbainfo::os
