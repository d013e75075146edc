// hbainfo's operating-system layer on Windows.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "os.h"
#include "hostlink/hostlink.h"
#include "hostlink/hostlink_wire.h"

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
  std::string Path() override {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(module_, path, sizeof path);
    return n == 0 || n >= sizeof path ? "" : std::string(path, n);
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
                                                 std::string* error,
                                                 bool systemSearch) {
  // The library's own folder is searched for what it depends on.
  HMODULE module = LoadLibraryExA(
      path.c_str(), nullptr, systemSearch ? 0 : LOAD_WITH_ALTERED_SEARCH_PATH);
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

// --- the common HBA API loaders ---

namespace {

// Every subkey names a vendor library; its "LibraryFile" is the file.
constexpr const char* kLoadersKey = "SOFTWARE\\SNIA\\HBA";
constexpr const char* kLoaderFile = "HBAAPI.dll";
constexpr const char* kRegistrationName = "SVFCHB";
constexpr const char* kDebugFileValue = "DebugFile";
// Key names are at most 255 characters.
constexpr DWORD kKeyNameRoom = 256;
constexpr std::size_t kMaxChildOutput = 1u << 20;
constexpr const char* kProbeFilePrefix = ".hbainfo-write-test-";

std::string Lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string FullPath(const std::string& path) {
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return n == 0 || n >= sizeof full ? path : std::string(full, n);
}

// A command-line argument as the C runtime splits it again.
std::string QuoteArgument(const std::string& arg) {
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  return out + "\"";
}

}  // namespace

bool RegisteredLibraries(std::vector<LibraryRegistration>* list,
                         std::string* place, bool* present,
                         std::string* error) {
  *place = std::string("HKEY_LOCAL_MACHINE\\") + kLoadersKey;
  list->clear();
  HKEY key = nullptr;
  const LONG opened =
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLoadersKey, 0, KEY_READ, &key);
  if (opened == ERROR_FILE_NOT_FOUND) {
    *present = false;
    return true;
  }
  if (opened != ERROR_SUCCESS) {
    *present = true;
    *error = "cannot open " + *place + ": error " + std::to_string(opened);
    return false;
  }
  *present = true;
  for (DWORD i = 0;; ++i) {
    char name[kKeyNameRoom];
    DWORD room = sizeof name;
    const LONG got =
        RegEnumKeyExA(key, i, name, &room, nullptr, nullptr, nullptr, nullptr);
    if (got == ERROR_NO_MORE_ITEMS) break;
    if (got != ERROR_SUCCESS) {
      RegCloseKey(key);
      *error = "cannot list " + *place + ": error " + std::to_string(got);
      return false;
    }
    LibraryRegistration r;
    r.name.assign(name, room);
    r.where = *place + "\\" + r.name;
    char value[MAX_PATH + 1] = {};
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    const LONG read = RegGetValueA(key, r.name.c_str(), kLibraryValue,
                                   RRF_RT_ANY, &type, value, &size);
    if (read == ERROR_FILE_NOT_FOUND) {
      r.problem = std::string("it has no \"") + kLibraryValue + "\" value";
    } else if (read == ERROR_MORE_DATA) {
      r.problem = std::string("its \"") + kLibraryValue +
                  "\" value is longer than a path may be";
    } else if (read != ERROR_SUCCESS) {
      r.problem = std::string("its \"") + kLibraryValue +
                  "\" value cannot be read: error " + std::to_string(read);
    } else if (type != REG_SZ && type != REG_EXPAND_SZ) {
      r.problem = std::string("its \"") + kLibraryValue +
                  "\" value is not a text (REG_SZ), so no loader takes it";
    } else {
      r.path = value;
    }
    list->push_back(r);
  }
  RegCloseKey(key);
  return true;
}

const char* RegistrationName() { return kRegistrationName; }

std::string DefaultLoaderPath() {
  char dir[MAX_PATH];
  const UINT n = GetSystemDirectoryA(dir, sizeof dir);
  if (n == 0 || n >= sizeof dir) return kLoaderFile;
  return std::string(dir, n) + "\\" + kLoaderFile;
}

bool SamePath(const std::string& a, const std::string& b) {
  return Lower(FullPath(a)) == Lower(FullPath(b));
}

BinaryFormat NativeBinaryFormat() {
  BinaryFormat f;
  f.pe = true;
  f.bits = sizeof(void*) * 8;
  f.machine = sizeof(void*) == 8 ? 0x8664 : 0x14c;  // AMD64 or I386
  return f;
}

std::string OwnProgramPath() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return n == 0 || n >= sizeof path ? "" : std::string(path, n);
}

ChildOutcome RunChild(const std::string& program,
                      const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
  ChildOutcome outcome;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    outcome.why = "no pipe: error " + std::to_string(GetLastError());
    return outcome;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  std::string command = QuoteArgument(program);
  for (const std::string& a : args) command += " " + QuoteArgument(a);
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  const BOOL created =
      CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  const DWORD createError = GetLastError();
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!created) {
    CloseHandle(readEnd);
    outcome.why =
        "cannot start " + program + ": error " + std::to_string(createError);
    return outcome;
  }
  CloseHandle(pi.hThread);
  outcome.started = true;
  const ULONGLONG deadline = GetTickCount64() + limit.count();
  bool ended = false;
  for (;;) {
    DWORD available = 0;
    const BOOL peeked =
        PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr);
    if (peeked && available > 0) {
      char buffer[4096];
      DWORD n = 0;
      if (ReadFile(readEnd, buffer, std::min<DWORD>(available, sizeof buffer),
                   &n, nullptr) &&
          outcome.output.size() < kMaxChildOutput) {
        outcome.output.append(
            buffer,
            std::min<std::size_t>(n, kMaxChildOutput - outcome.output.size()));
      }
      continue;
    }
    if (ended || !peeked) break;  // drained after its end, or pipe broken
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    const DWORD wait =
        static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 10));
    ended = WaitForSingleObject(pi.hProcess, wait) == WAIT_OBJECT_0;
  }
  CloseHandle(readEnd);
  if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    outcome.why = "it did not end within " +
                  std::to_string(limit.count() / 1000.0).substr(0, 4) +
                  " s and was killed";
    return outcome;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  // An exception that ended the process is its exit code (0xC0000005).
  if ((code & 0xC0000000u) == 0xC0000000u) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lx",
                  static_cast<unsigned long>(code));
    outcome.why = std::string("it ended with exception ") + text;
    return outcome;
  }
  outcome.exited = true;
  outcome.exitCode = static_cast<int>(code);
  return outcome;
}

std::string CurrentDirectory() {
  char path[MAX_PATH];
  const DWORD n = GetCurrentDirectoryA(sizeof path, path);
  return n == 0 || n >= sizeof path ? "." : std::string(path, n);
}

std::string CurrentDirectoryWritable(const std::string& name) {
  const DWORD a = GetFileAttributesA(name.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return name + " is a link, which the library does not write through";
    }
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return name + " is a folder";
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return name + " cannot be written: error " +
             std::to_string(GetLastError());
    }
    CloseHandle(h);
    return "";
  }
  const std::string probe =
      kProbeFilePrefix + std::to_string(GetCurrentProcessId());
  HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return "no file can be made in the folder: error " +
           std::to_string(GetLastError());
  }
  CloseHandle(h);
  return "";
}

SettingAnswer ReadDebugFileSetting(const std::string&,
                                   std::chrono::milliseconds) {
  SettingAnswer answer;
  char value[MAX_PATH + 1] = {};
  DWORD size = sizeof value - 1;
  DWORD type = 0;
  const LONG read =
      RegGetValueA(HKEY_LOCAL_MACHINE, kLibraryKey, kDebugFileValue,
                   RRF_RT_ANY | RRF_NOEXPAND, &type, value, &size);
  answer.answered = true;
  if (read == ERROR_FILE_NOT_FOUND) return answer;
  if (read != ERROR_SUCCESS) {
    answer.answered = false;
    answer.why = "the value cannot be read: error " + std::to_string(read);
    return answer;
  }
  if (type != REG_SZ) {
    answer.why = "the value is not of type REG_SZ (type " +
                 std::to_string(type) + "): the library ignores it";
    return answer;
  }
  answer.present = true;
  answer.value = value;
  return answer;
}

bool KeepStandardOutputForReport() {
  // This program's C runtime took its standard output handle at start and
  // keeps it; a library loaded later, with a runtime of its own, takes the
  // process's standard output handle, which now is standard error.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  return err != INVALID_HANDLE_VALUE &&
         SetStdHandle(STD_OUTPUT_HANDLE, err) != 0;
}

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
