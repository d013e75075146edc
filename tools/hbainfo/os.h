// The little of the operating system that hbainfo needs: loading a shared
// library as a loader does, the environment, where the program lives, the
// adapter-host endpoint, writing a file whole, and the Windows service
// control manager. os_posix.cpp and os_win32.cpp implement it;
// the build compiles one of them.
#pragma once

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
};

// Loads the library at `path` (dlopen / LoadLibrary). Null with *error
// saying why.
std::unique_ptr<SharedLibrary> LoadSharedLibrary(const std::string& path,
                                                 std::string* error);

// The file name of the library this build of hbainfo loads by default:
// "libsvfcapi2.so.2" (its soname) or "SVFCAPI2.dll".
const char* LibraryFileName();
// The library as it is registered with the common HBA API loaders: the
// "LibraryFile" value of HKEY_LOCAL_MACHINE\SOFTWARE\SNIA\HBA\SVFCHB on
// Windows, the path of the SVFCHB line of /etc/hba.conf on POSIX. Empty
// when there is none; *where names the place read.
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

// The adapter-host endpoint the library uses when SVFHBA_HOST is unset.
std::string DefaultHostEndpoint();
// Whether a host serves `endpoint` now (a socket accepts, a pipe exists).
bool HostReachable(const std::string& endpoint);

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

}  // namespace hbainfo::os
