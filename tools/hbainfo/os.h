// The little of the operating system that hbainfo needs: loading a shared
// library as a loader does, the environment, where the program lives, and
// the adapter-host endpoint. os_posix.cpp and os_win32.cpp implement it;
// the build compiles one of them.
#pragma once

#include <cstdint>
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
// Whether the host at `endpoint` answers: a new connection's first request
// (op 5, the token of its devices, which every host answers, if only with
// 50) gets the start of a reply within waitMs. False too when nothing
// serves the endpoint. Blocks that long at most.
bool HostAnswers(const std::string& endpoint, std::uint32_t waitMs);

// From now on SIGINT and SIGTERM (Windows: Ctrl-C, Ctrl-Break, the console
// closing) no longer end the program but make StopSignalled true.
void CatchStopSignals();
bool StopSignalled();

}  // namespace hbainfo::os
