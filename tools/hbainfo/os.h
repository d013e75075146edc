// The little of the operating system that hbainfo needs: loading a shared
// library as a loader does, the environment, where the program lives, the
// adapter-host endpoint, writing a file whole, and the Windows service
// control manager; for --loader, libraries and doctor also the loaders'
// registrations, the file formats of this system and a program run as a
// child. os_posix.cpp and os_win32.cpp implement it; the build compiles
// one of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hbainfo::os {

// A loaded library; it stays loaded until the process ends (unloading a
// vendor library while the process still runs buys nothing and risks
// threads of the library outliving its code).
class SharedLibrary {
 public:
  virtual ~SharedLibrary() = default;
  // The address of an exported symbol, or null.
  virtual void* Symbol(const char* name) = 0;
  // The file the system loaded (after its search, for a bare name).
  virtual std::string Path() = 0;
};

// Loads the library at `path` (dlopen / LoadLibrary). Null with *error
// saying why. A path without a directory is taken in the current
// directory, unless `systemSearch`: then the system's own search finds
// it, as for a library a program is linked with (the loader's soname).
std::unique_ptr<SharedLibrary> LoadSharedLibrary(const std::string& path,
                                                 std::string* error,
                                                 bool systemSearch = false);

// The file name of the library this build of hbainfo loads by default:
// "libsvfcapi2.so.2" (its soname) or "SVFCAPI2.dll".
const char* LibraryFileName();
// The library as it is registered with the common HBA API loaders: the
// "LibraryFile" value of HKEY_LOCAL_MACHINE\SOFTWARE\SNIA\HBA\SVFCHB on
// Windows, the path of the first SVFCHB line of /etc/hba.conf on POSIX
// (RegisteredLibraries). Empty when there is none; *where names the place
// read, and the line itself when there is one.
std::string RegisteredLibrary(std::string* where);
// Where hbainfo looks for the library when neither --library,
// SVFHBA_LIBRARY nor the registration names one, in order: beside the
// program, on POSIX also in ../lib of the program's folder (the build
// tree's layout), and where the installation puts it.
std::vector<std::string> DefaultLibraryPaths();
bool FileExists(const std::string& path);

// The environment of this process. SetEnvironment must run before the
// library is loaded for the library to see it.
std::string GetEnvironment(const char* name);
bool SetEnvironment(const char* name, const std::string& value);

// Whether the standard error stream is a terminal (for progress shown
// while a long call runs).
bool StandardErrorIsTerminal();

// This machine's name (gethostname, GetComputerNameExA), or empty.
std::string HostName();

// The adapter-host endpoint the library uses when SVFHBA_HOST is unset.
std::string DefaultHostEndpoint();
// Whether a host serves `endpoint` now (a socket accepts, a pipe exists).
bool HostReachable(const std::string& endpoint);

// One connection of hbainfo's own to the adapter-host endpoint, for its
// look at the host (host_probe.h). Each call blocks until its deadline at
// most.
using Deadline = std::chrono::steady_clock::time_point;
class HostConnection {
 public:
  virtual ~HostConnection() = default;
  // Writes all n bytes; false when the connection failed or the deadline
  // passed first.
  virtual bool Write(const std::uint8_t* bytes, std::size_t n,
                     Deadline deadline) = 0;
  // Reads what has come, up to n bytes: the count read (above 0); 0 when
  // the host ended the connection (closed or reset it); -1 when the
  // deadline passed first.
  virtual int Read(std::uint8_t* bytes, std::size_t n, Deadline deadline) = 0;
};
// Why a connection could not be made.
enum class ConnectFailure {
  kNone,
  kAbsent,   // nothing of that name (no socket file, no pipe)
  kRefused,  // a socket file that nobody listens on (a host that died)
  kDenied,   // this account may not use it
  kBusy,     // every instance of the pipe is busy (Windows)
  kOther,    // something else: *why says what
};
// Connects to the endpoint before the deadline. Null with *failure and
// *why (the system's words) when it cannot.
std::unique_ptr<HostConnection> ConnectHost(const std::string& endpoint,
                                            Deadline deadline,
                                            ConnectFailure* failure,
                                            std::string* why);
// The group whose members may use the endpoint (POSIX: the group of the
// socket, or of its directory when the socket cannot be seen), by name
// (or "gid N"); empty when there is none to name (Windows, no socket).
std::string EndpointGroup(const std::string& endpoint);
// The account this process runs as, for advice ("alice", or "uid 1000").
std::string AccountName();

// Writes `content` as the file `name` of the folder `dir` by way of a new
// file in that folder, renamed over `name` once written and flushed, so
// that a reader sees the old file or the new one, never a part of either.
// The new file is created anew (never through a file or link already
// there), mode 0644 on POSIX (under Windows it has the folder's
// permissions), and the rename replaces whatever `name` is, a symbolic
// link included, without following it. Blocks on the file system. False
// with *error saying what failed; the new file is removed then.
bool WriteFileReplacing(const std::string& dir, const std::string& name,
                        const std::string& content, std::string* error);

// Running under the Windows service control manager (metrics --service).
// ServiceSupported is false on POSIX, where a service manager runs the
// program as it is, and the other two then fail.
bool ServiceSupported();
// Before the library is loaded: the current directory becomes the
// service's data folder (%ProgramData%\Sarvel\SVFCAPI2, made when
// missing), where loading the library writes its attach log, and the
// tool's messages (std::cerr) are appended to the file
// hbainfo-metrics.log there (*log names it). False with *error.
bool PrepareService(std::string* log, std::string* error);
// Connects to the service control manager as the service of this process
// and runs `body` on the service's thread: reports the service running,
// makes StopSignalled true when the manager asks it to stop (or the
// system shuts down), and reports it stopped with body's result as its
// exit code once body returns. Blocks until then. False with *error when
// this process was not started by the service control manager (body did
// not run).
bool RunAsService(const std::function<int()>& body, int* exitCode,
                  std::string* error);

// From now on SIGINT and SIGTERM (Windows: Ctrl-C, Ctrl-Break, the console
// closing) no longer end the program but make StopSignalled true.
void CatchStopSignals();
bool StopSignalled();

// --- the common HBA API loaders (--loader, libraries, doctor) ---

// One vendor library as the loaders' registration names it.
struct LibraryRegistration {
  std::string name;  // the library's name ("SVFCHB")
  std::string path;  // its file; empty when the registration names none
  // Where it is written, for messages: "line 3 of /etc/hba.conf",
  // "HKEY_LOCAL_MACHINE\SOFTWARE\SNIA\HBA\SVFCHB".
  std::string where;
  std::string text;  // POSIX: the line as written; else empty
  // What is wrong with the entry as written (words the loader ignores, a
  // value that is not a text), or empty.
  std::string problem;
};
// Every registration, in the order the loader reads them: the lines of
// /etc/hba.conf (ParseHbaConf), or the subkeys of
// HKEY_LOCAL_MACHINE\SOFTWARE\SNIA\HBA with their "LibraryFile" values.
// *place names what was read. A missing file or key is no error (no
// registrations, *present false); false with *error when it exists but
// cannot be read. Reads a file or the registry; does not block otherwise.
bool RegisteredLibraries(std::vector<LibraryRegistration>* list,
                         std::string* place, bool* present, std::string* error);
// The library name under which the packages register this library
// ("SVFCHB"), and under whose key its own settings live.
const char* RegistrationName();

// The common loader --loader loads by default: the soname
// "libHBAAPI.so.2" (found by the system's search) on POSIX, HBAAPI.dll of
// the system directory under Windows.
std::string DefaultLoaderPath();
// Whether two paths name one file as this system compares them (POSIX:
// the same file after following links; Windows: the same text, case
// ignored, after making both absolute).
bool SamePath(const std::string& a, const std::string& b);

// The format of the libraries this build of hbainfo can load: ELF or PE,
// 32 or 64 bits, and the machine number of the header (ELF e_machine, PE
// Machine).
struct BinaryFormat {
  bool pe = false;
  unsigned bits = 0;
  unsigned machine = 0;
};
BinaryFormat NativeBinaryFormat();

// The program itself (/proc/self/exe, GetModuleFileName), or empty.
std::string OwnProgramPath();
// How a child process ended.
struct ChildOutcome {
  bool started = false;  // false: *why says why it could not start
  bool exited = false;   // it ended by itself (exitCode is valid)
  int exitCode = -1;
  // When it did not exit by itself or could not start: "it was ended by
  // signal 11 (SIGSEGV)", "it ended with exception 0xc0000005", "it did
  // not end within 10 s and was killed".
  std::string why;
  std::string output;  // its standard output (at most 1 MiB is kept)
};
// Runs `program` with `args`, its standard input and error the null
// device, and collects its standard output. Blocks until it ends, at most
// `limit`; a child still running then is killed (and waited for).
ChildOutcome RunChild(const std::string& program,
                      const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);

// Whether a file named `name` may be made or rewritten in the current
// directory by this account, as the library's attach log is; empty when it
// may, else why not. Makes no file (a probe file of its own name is made
// and removed when the directory must be tried).
std::string CurrentDirectoryWritable(const std::string& name);
// The current directory, for messages.
std::string CurrentDirectory();

// The "DebugFile" setting of this library as the library reads it from
// the registry: Windows reads HKEY_LOCAL_MACHINE\SOFTWARE\SNIA\HBA\SVFCHB
// itself; POSIX asks the adapter host at `endpoint` (its op 1, registry
// read, docs/adapter-host-protocol.md) within `limit`. *answered false
// with *why when the host (or the registry) gave no answer; *present false
// when the value is absent. Blocks up to `limit`.
struct SettingAnswer {
  bool answered = false;
  bool present = false;
  std::string value;
  std::string why;
};
SettingAnswer ReadDebugFileSetting(const std::string& endpoint,
                                   std::chrono::milliseconds limit);

// From now on std::cout alone writes to the process's standard output:
// whatever else writes there (a vendor library loaded later that prints
// on its own) goes to standard error instead, so that the report, a JSON
// document above all, stays whole. Call it before loading such
// libraries, once. False when it could not be done (nothing changed).
bool KeepStandardOutputForReport();
// Once a write of the report failed: why the standard output (or the one
// kept for the report) takes no more, as the system says it, found by
// writing a line end to it; empty when that write works.
std::string StandardOutputFailure();

}  // namespace hbainfo::os
