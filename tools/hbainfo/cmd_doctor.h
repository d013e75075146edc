// doctor: checks what this library needs to be found, loaded and used, and
// says for each check OK, WARN or FAIL and what to do (docs/hbainfo.md,
// "doctor"). The facts are gathered first (GatherDoctorFacts: the
// registrations, probes of the libraries that concern this one, the
// loader, the adapter host, the current directory, the DebugFile
// setting); Diagnose judges them alone, so that every verdict can be
// tested from facts written by hand.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "commands.h"
#include "loader_registry.h"
#include "os.h"

namespace hbainfo {

struct DoctorFacts {
  // The registrations as the loader reads them.
  std::string place;  // "/etc/hba.conf", "HKEY_LOCAL_MACHINE\SOFTWARE\SNIA\HBA"
  bool present = false;
  std::string readError;  // they exist but cannot be read
  std::vector<Registered> registrations;
  // ProbeLibrary of each registration that concerns this library (its own
  // name, or a file of this library's name), by index; null for the others.
  std::vector<Json> probes;
  // The names this library goes by: its registration name and file name.
  std::string ownName;   // "SVFCHB"
  std::string ownFile;   // "libsvfcapi2.so.2", "SVFCAPI2.dll"
  bool windows = false;  // names and paths are compared without case
  // Where the packages put the library (for the advice).
  std::string installedPath;

  // ProbeLoader of the default loader (or of the one --loader names).
  Json loader;

  // The adapter host: none in the product build.
  bool hasHost = true;
  std::string endpoint;
  bool hostAnswered = false;
  std::string hostWhy;  // when it did not answer
  int hostLimitMs = 0;

  // The attach log, in the current directory.
  std::string currentDirectory;
  std::string attachLogProblem;  // empty: it can be written

  // The "DebugFile" setting as the library reads it.
  os::SettingAnswer debugFile;
};

enum class Verdict { kOk, kWarn, kFail };

struct DoctorLine {
  Verdict verdict;
  std::string check;  // "registration", "file", "architecture", ...
  std::string message;
  std::string advice;  // what to do; empty for OK
};

// The facts of this system (reads the registrations, runs the probes in
// children of `program`, asks the host within `hostLimit`).
DoctorFacts GatherDoctorFacts(const std::string& program,
                              const std::string& loaderPath, bool hasHost,
                              const std::string& endpoint,
                              std::chrono::milliseconds hostLimit);

// The verdicts, in the order the checks are shown.
std::vector<DoctorLine> Diagnose(const DoctorFacts& facts);

// Whether a registered path names a file of this library's name (the file
// name alone, the soname's versions allowed: libsvfcapi2.so.2.0.0.15).
bool IsOwnFile(const std::string& path, const std::string& ownFile,
               bool windows);

// "OK", "WARN", "FAIL".
const char* VerdictName(Verdict v);

// The command: the lines in text or JSON ("checks", each "verdict",
// "check", "message", "advice"; "failed", "warnings"). Exit 0 when no line
// is FAIL, else 1.
int ReportDoctor(const std::vector<DoctorLine>& lines, bool json,
                 std::ostream& out);

}  // namespace hbainfo
