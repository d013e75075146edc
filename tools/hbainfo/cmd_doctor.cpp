/*
 * Checks how this library is installed and reports what is wrong and what to do about it.
 * GatherDoctorFacts asks the system once and fills a DoctorFacts; Diagnose turns those facts into
 * lines of verdict, check, message and advice; ReportDoctor prints the lines and derives the exit
 * code from them. Registrations and probes are parallel lists, so probes[k] must belong to
 * registrations[k]. Diagnose works from the facts alone, except that it looks on disk for the
 * folder of the trace files.
 */
#include "cmd_doctor.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>

#include "command_support.h"
#include "loader_probe.h"

namespace hbainfo {

namespace {

// The vendor name this library gives in its attributes.
constexpr const char* kOwnVendor = "Sarvel Corporation";
// The attach log the library writes into the current directory.
constexpr const char* kAttachLog = "SVInitLog.txt";

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 0x7F can have.
std::string Lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Both separators count on either system. A path without one is returned whole, and an empty path
// gives an empty name.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameName(const std::string& a, const std::string& b, bool windows) {
  return windows ? Lower(a) == Lower(b) : a == b;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// How to register the library on this system.
std::string RegisterAdvice(const DoctorFacts& f) {
  if (f.windows) {
    return "set the \"LibraryFile\" value (REG_SZ) of HKEY_LOCAL_MACHINE\\"
           "SOFTWARE\\SNIA\\HBA\\" +
           f.ownName + " to " + f.installedPath +
           " (the MSI does), e.g. reg add HKLM\\SOFTWARE\\SNIA\\HBA\\" +
           f.ownName + " /v LibraryFile /t REG_SZ /d " + f.installedPath;
  }
  // The tab is spelled out as <TAB> because ReportDoctor passes advice through Printable, which
  // would turn a real tab into a question mark.
  return "add the line " + Quoted(f.ownName + "<TAB>" + f.installedPath) +
         " to " + f.place + " (the package does)";
}

// Where the trace files of DebugFile `value` go, as the library names
// them: split at the first dot, the adapter, handle, process and thread
// put between; without a dot the adapter number appended.
std::string TracePattern(const std::string& value) {
  // "/tmp/svf.log" gives "/tmp/svf_Idx<adapter>_Hdl<handle>_Pid<process>Tid<thread>.log", and
  // "/tmp/svf" gives "/tmp/svf<adapter number>". The search covers the whole path, so a dot in a
  // folder's name is found first; Diagnose warns about that case.
  const std::size_t dot = value.find('.');
  if (dot == std::string::npos) return value + "<adapter number>";
  return value.substr(0, dot) +
         "_Idx<adapter>_Hdl<handle>_Pid<process>Tid<thread>." +
         value.substr(dot + 1);
}

// An empty advice means there is nothing to do; ReportDoctor then leaves it out, or writes null in
// JSON.
void Add(std::vector<DoctorLine>& lines, Verdict v, const char* check,
         std::string message, std::string advice = "") {
  lines.push_back(DoctorLine{v, check, std::move(message), std::move(advice)});
}

// The checks of one registration of this library (or of its name).
void CheckOwnEntry(const DoctorFacts& f, std::size_t k,
                   std::vector<DoctorLine>& lines) {
  const Registered& r = f.registrations[k];
  const os::LibraryRegistration& e = r.entry;
  // Null when the entry was not probed, which is the case when it names no file.
  const Json& probe = f.probes[k];
  const std::string label = e.name + " (" + e.where + ")";
  const bool ownFile = IsOwnFile(e.path, f.ownFile, f.windows);
  const bool ownName = SameName(e.name, f.ownName, f.windows);
  // Stays empty when there was no probe or the probe gave no vendor; the test below then goes by
  // the file name alone.
  const std::string vendor = probe.is_object() &&
                                     probe["library"].is_object() &&
                                     probe["library"]["vendor"].is_string()
                                 ? probe["library"]["vendor"].get<std::string>()
                                 : "";

  // Another library under this library's name.
  if (ownName && !e.path.empty() &&
      (!ownFile || (!vendor.empty() && vendor != kOwnVendor))) {
    const std::string what =
        "another library is registered under this library's name: " + label +
        " names " + e.path + (vendor.empty() ? "" : " (of " + vendor + ")");
    // duplicateOf is the index of the earlier registration that wins, or negative if there is
    // none. A skipped entry does no harm to the loader, so it is only a warning.
    if (r.duplicateOf >= 0) {
      Add(lines, Verdict::kWarn, "name taken", what + "; the loader skips it",
          "remove the entry");
    } else {
      Add(lines, Verdict::kFail, "name taken",
          what + "; the loader loads that file as " + f.ownName +
              ", and hbainfo without --loader tries it as this library",
          "give that library its own name, or point the " + f.ownName +
              " entry at this library (" + f.installedPath + ")");
    }
    // The file is not this library, so its checks do not apply. No OK "registration" line has been
    // added, which is how Diagnose learns that this entry does not register the library.
    return;
  }

  Add(lines, Verdict::kOk, "registration",
      "this library is registered as " + label + ": " +
          (e.path.empty() ? "-" : e.path));
  // Rewrites the line just added instead of adding a second one. The verdict must change too, or
  // Diagnose would take the entry as a working registration.
  if (e.path.empty()) {
    lines.back().verdict = Verdict::kFail;
    lines.back().message =
        "this library's registration " + label + " names no file: " + e.problem;
    lines.back().advice = RegisterAdvice(f);
    return;
  }
  // The entry names a file in spite of its problem, so this is a warning and the checks go on.
  if (!e.problem.empty()) {
    Add(lines, Verdict::kWarn, "entry", label + ": " + e.problem,
        "write the entry as NAME and PATH alone");
  }
  if (r.duplicateOf >= 0) {
    const os::LibraryRegistration& first = f.registrations[r.duplicateOf].entry;
    Add(lines, Verdict::kWarn, "duplicate",
        label + " is skipped by the loader: " +
            (r.sameName ? "the name " + first.name : "the file " + first.path) +
            " is registered before, at " + first.where,
        "remove one of the two entries");
  }
  if (!ownName) {
    Add(lines, Verdict::kWarn, "name",
        "this library is registered as " + Quoted(e.name) +
            "; the packages register it as " + Quoted(f.ownName) +
            ", the name hbainfo looks for without --loader (its DebugFile "
            "setting is read from the " +
            f.ownName + " key whatever the name)",
        "register it as " + f.ownName + " (and remove the " + Quoted(e.name) +
            " entry)");
  }
  // Everything below reads the probe's answers. The checks run from the most specific cause to the
  // most general and return at the first failure, so a missing file is not reported as a library
  // that fails to load as well.
  if (!probe.is_object()) return;
  if (!probe["exists"].get<bool>()) {
    Add(lines, Verdict::kFail, "file", e.path + " does not exist",
        "install the package again, or correct the path in " + e.where);
    return;
  }
  // The architecture may be unknown, in which case the value is not a boolean; the entry then
  // falls through to the general problem check.
  if (probe["right_architecture"].is_boolean() &&
      !probe["right_architecture"].get<bool>()) {
    Add(lines, Verdict::kFail, "architecture",
        e.path + ": " + probe["problem"].get<std::string>(),
        "register the build of this library for this system (" +
            f.installedPath + ")");
    return;
  }
  // Any remaining text here is a reason the library cannot be used; without one the probe is taken
  // as a success.
  if (probe["problem"].is_string()) {
    Add(lines, Verdict::kFail, "loads",
        e.path + " cannot be used: " + probe["problem"].get<std::string>(),
        "reinstall the library; run hbainfo --library " + e.path +
            " --version to see the loader's view");
    return;
  }
  std::string version = vendor;
  if (probe["library"].is_object() && probe["library"]["version"].is_string()) {
    version += " " + probe["library"]["version"].get<std::string>();
  }
  Add(lines, Verdict::kOk, "loads",
      e.path + " loads and registers (" + probe["exports"].get<std::string>() +
          "; " + version + "; " +
          (probe["adapters"].is_number() ? probe["adapters"].dump() : "-") +
          " adapters)");
}

}  // namespace

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kOk:
      return "OK";
    case Verdict::kWarn:
      return "WARN";
    case Verdict::kFail:
      return "FAIL";
  }
  return "?";
}

// Decides by the file's name alone and does not open it. Diagnose uses it to find entries that
// carry this library under another name.
bool IsOwnFile(const std::string& path, const std::string& ownFile,
               bool windows) {
  const std::string base = BaseName(path);
  if (windows) return Lower(base) == Lower(ownFile);
  // libsvfcapi2.so.2, libsvfcapi2.so and libsvfcapi2.so.2.0.0.15 alike.
  const std::string stem = ownFile.substr(0, ownFile.find(".so") + 3);
  return base.compare(0, stem.size(), stem) == 0 &&
         (base.size() == stem.size() || base[stem.size()] == '.');
}

// Each topic is judged on its own, so a failure in one does not hide the others. The lines come
// out in the order of the sections below.
std::vector<DoctorLine> Diagnose(const DoctorFacts& f) {
  std::vector<DoctorLine> lines;

  // This library's registration.
  if (!f.readError.empty()) {
    Add(lines, Verdict::kFail, "registration", f.readError,
        "make " + f.place +
            " readable (the loader reads it as the "
            "program's account)");
  } else {
    // "any" means some entry concerns this library; "registeredOwn" means the loader would really
    // take one. They differ when the only entry is a duplicate, names no file, or leads to another
    // library.
    bool any = false;
    bool registeredOwn = false;
    for (std::size_t k = 0; k < f.registrations.size(); ++k) {
      const os::LibraryRegistration& e = f.registrations[k].entry;
      if (!SameName(e.name, f.ownName, f.windows) &&
          !IsOwnFile(e.path, f.ownFile, f.windows)) {
        continue;
      }
      any = true;
      // Only the lines added for this entry are looked at below; those of earlier entries lie
      // before this index.
      const std::size_t before = lines.size();
      CheckOwnEntry(f, k, lines);
      for (std::size_t i = before; i < lines.size(); ++i) {
        // The check's name and its OK verdict are the signal from CheckOwnEntry, so a change of
        // either there has to be matched here. A duplicate does not count, because the loader
        // skips it.
        if (lines[i].check == "registration" &&
            lines[i].verdict == Verdict::kOk &&
            f.registrations[k].duplicateOf < 0) {
          registeredOwn = true;
        }
      }
    }
    // The text names the first cause that holds: the place does not exist, entries exist but none
    // is taken, or there is no entry.
    if (!any || !registeredOwn) {
      Add(lines, Verdict::kFail, "registration",
          !f.present ? f.place +
                           " does not exist: this library is not "
                           "registered with the loader"
          : any ? "the loader takes no registration of this library"
                : "this library is not registered in " + f.place,
          RegisterAdvice(f));
    }
    // Paths registered twice under other names (the loader skips them) are
    // not this library's business, unless they are this library.
  }

  // The loader.
  if (f.loader.is_object() && f.loader["problem"].is_null()) {
    Add(lines, Verdict::kOk, "loader",
        "the common HBA API loader is " + f.loader["path"].get<std::string>());
  } else {
    const std::string path =
        f.loader.is_object() && f.loader["path"].is_string()
            ? f.loader["path"].get<std::string>()
            : "-";
    const std::string why =
        f.loader.is_object() && f.loader["problem"].is_string()
            ? f.loader["problem"].get<std::string>()
            : "it was not probed";
    Add(lines, Verdict::kWarn, "loader",
        "no common HBA API loader: " + path + ": " + why +
            "; management programs reach this library through one "
            "(hbainfo does not need it)",
        f.windows ? "install the HBA API loader (HBAAPI.dll in the system "
                    "directory)"
                  : "install the loader: apt install libhbaapi2");
  }

  // The adapter host.
  if (!f.hasHost) {
    Add(lines, Verdict::kOk, "adapter host",
        "none in this build: the library talks to the driver");
  } else if (f.hostAnswered) {
    Add(lines, Verdict::kOk, "adapter host",
        "the adapter host at " + f.endpoint + " answers");
  } else {
    std::string advice =
        "start svfsim there (systemctl start svfsim), or point SVFHBA_HOST "
        "at a running host";
    // The first letter is left out so that both "Permission denied" and "permission denied" match.
    // A refused account needs the group, not a restart of the host.
    if (f.hostWhy.find("ermission denied") != std::string::npos) {
      advice =
          "add this account to the host's group (sudo adduser $USER svfhba, "
          "then log in again)";
    }
    Add(lines, Verdict::kFail, "adapter host",
        "no adapter host answers at " + f.endpoint + " (within " +
            std::to_string(f.hostLimitMs) + " ms): " + f.hostWhy,
        advice);
  }

  // The attach log.
  if (f.attachLogProblem.empty()) {
    // An empty problem means the log can be written. Otherwise it is a warning, because the
    // library starts without the log.
    Add(lines, Verdict::kOk, "attach log",
        std::string(kAttachLog) + " can be written in " + f.currentDirectory);
  } else {
    Add(lines, Verdict::kWarn, "attach log",
        std::string(kAttachLog) + " in " + f.currentDirectory + ": " +
            f.attachLogProblem + "; the library starts without its attach log",
        "run programs that load the library in a directory where " +
            std::string(kAttachLog) + " may be written");
  }

  // DebugFile.
  const os::SettingAnswer& d = f.debugFile;
  // Three states are told apart: the setting could not be read, it was read and is absent, or it
  // is present with a value that may be empty.
  if (!d.answered) {
    Add(lines, Verdict::kWarn, "DebugFile",
        "the DebugFile setting cannot be read: " + d.why,
        f.hasHost && !f.windows ? "start the adapter host (above)" : "");
  } else if (!d.present) {
    Add(lines, Verdict::kOk, "DebugFile",
        d.why.empty() ? "no DebugFile setting: no trace files are written"
                      : "DebugFile " + d.why + ": no trace files are written");
    // Not present but with a reason: there is a setting that cannot be used as text, so the OK
    // line just added becomes a warning.
    if (!d.why.empty()) {
      lines.back().verdict = Verdict::kWarn;
      lines.back().advice = "write it as a text (REG_SZ), or remove it";
    }
  } else if (d.value.empty()) {
    Add(lines, Verdict::kOk, "DebugFile",
        "DebugFile is empty: no trace files are written");
  } else {
    const std::string pattern = TracePattern(d.value);
    const std::filesystem::path target(pattern);
    // The pattern still holds placeholders and names no real file; only its folder is used. An
    // empty folder means the current directory and passes. The error_code overload reports a
    // failed look-up as "not a folder" instead of throwing.
    const std::filesystem::path dir = target.parent_path();
    std::error_code ec;
    const bool dirOk = dir.empty() || std::filesystem::is_directory(dir, ec);
    const std::size_t dot = d.value.find('.');
    const std::size_t sep = d.value.find_last_of("/\\");
    // A first dot before the last separator lies in a folder's name: "/var/a.b/t.log" splits into
    // "/var/a" and "b/t.log". This is tested before dirOk, since the folder of such a pattern is
    // itself a product of the wrong split.
    if (dot != std::string::npos && sep != std::string::npos && dot < sep) {
      Add(lines, Verdict::kWarn, "DebugFile",
          "DebugFile is " + Quoted(d.value) +
              ": the library splits it at its first dot, which is in a "
              "folder's name, so the trace files go to " +
              pattern,
          "use a folder without a dot in its path");
    } else if (!dirOk) {
      Add(lines, Verdict::kWarn, "DebugFile",
          "DebugFile is " + Quoted(d.value) + ": the trace files would go to " +
              pattern + ", but " + dir.string() + " is not a folder",
          "make the folder, or set DebugFile to a path in one");
    } else {
      Add(lines, Verdict::kOk, "DebugFile",
          "DebugFile is " + Quoted(d.value) +
              ": each adapter handle opened by name traces into " + pattern);
    }
  }
  return lines;
}

// Only collects and judges nothing. The probes and the reading of the setting happen here, so
// Diagnose can be run on made-up facts.
DoctorFacts GatherDoctorFacts(const std::string& program,
                              const std::string& loaderPath, bool hasHost,
                              const std::string& endpoint,
                              std::chrono::milliseconds hostLimit) {
  DoctorFacts f;
  f.windows = os::NativeBinaryFormat().pe;
  f.ownName = os::RegistrationName();
  f.ownFile = os::LibraryFileName();
  // On Windows the library is expected in the folder of the default loader, or in "." if that path
  // has no backslash. Elsewhere the last default path is taken, so that list must not be empty.
  if (f.windows) {
    const std::string loader = os::DefaultLoaderPath();
    const std::size_t slash = loader.find_last_of('\\');
    f.installedPath = (slash == std::string::npos ? std::string(".")
                                                  : loader.substr(0, slash)) +
                      "\\" + f.ownFile;
  } else {
    f.installedPath = os::DefaultLibraryPaths().back();
  }
  f.registrations = ReadRegistrations(&f.place, &f.present, &f.readError);
  // One probe is pushed for each registration, null where none is made, which keeps the two lists
  // in step. Libraries that match neither by name nor by file are not probed.
  for (const Registered& r : f.registrations) {
    const bool concerns = SameName(r.entry.name, f.ownName, f.windows) ||
                          IsOwnFile(r.entry.path, f.ownFile, f.windows);
    f.probes.push_back(concerns && !r.entry.path.empty()
                           ? ProbeLibrary(program, r.entry.path)
                           : Json(nullptr));
  }
  f.loader = ProbeLoader(program, loaderPath);
  f.hasHost = hasHost;
  f.endpoint = endpoint;
  f.hostLimitMs = static_cast<int>(hostLimit.count());
  f.currentDirectory = os::CurrentDirectory();
  f.attachLogProblem = os::CurrentDirectoryWritable(kAttachLog);
  // Has to come before the host check, which outside Windows reuses this answer and its reason.
  f.debugFile = os::ReadDebugFileSetting(endpoint, hostLimit);
  if (hasHost) {
    if (f.windows) {
      // Here the pipe is tried directly; the DebugFile answer is not taken as a sign of the host.
      f.hostAnswered = os::HostReachable(endpoint);
      if (!f.hostAnswered) f.hostWhy = "no pipe of that name is served";
    } else {
      // The registry read above is the host's answer.
      f.hostAnswered = f.debugFile.answered;
      f.hostWhy = f.debugFile.why;
    }
  }
  return f;
}

int ReportDoctor(const std::vector<DoctorLine>& lines, bool json,
                 std::ostream& out) {
  // Counted before the output because both forms print the totals and the exit code needs the
  // failures.
  int failed = 0;
  int warnings = 0;
  for (const DoctorLine& l : lines) {
    if (l.verdict == Verdict::kFail) ++failed;
    if (l.verdict == Verdict::kWarn) ++warnings;
  }
  if (json) {
    Json doc;
    doc["checks"] = Json::array();
    for (const DoctorLine& l : lines) {
      doc["checks"].push_back(
          {{"verdict", VerdictName(l.verdict)},
           {"check", l.check},
           {"message", l.message},
           {"advice", l.advice.empty() ? Json(nullptr) : Json(l.advice)}});
    }
    doc["failed"] = failed;
    doc["warnings"] = warnings;
    doc["adapters"] = Json::array();
    out << DumpJson(doc, 2) << '\n';
  } else {
    for (const DoctorLine& l : lines) {
      std::string verdict = VerdictName(l.verdict);
      // Pads the verdict to six characters, the width of the indent before "what to do", so that
      // the check names and the advice line up.
      verdict.resize(6, ' ');
      out << verdict << l.check << ": " << Printable(l.message) << '\n';
      if (!l.advice.empty()) {
        out << "      what to do: " << Printable(l.advice) << '\n';
      }
    }
    out << (failed == 0 ? "Nothing failed" : std::to_string(failed) + " failed")
        << ", " << warnings << (warnings == 1 ? " warning" : " warnings")
        << '\n';
  }
  // Warnings leave the exit code at success; a single failure changes it.
  return failed == 0 ? kExitOk : kExitCallFailed;
}

}  // namespace hbainfo
