/*
 * Runs foreign library code in a child process and turns whatever the child managed to report into
 * one JSON verdict. ProbeLibrary and ProbeLoader work in the parent and start the child through
 * RunProbe; RunProbeChild is the child's entry and picks the matching routine. The two sides share
 * nothing but lines of JSON, whose keys must agree between writer and reader. A "step" line goes
 * out before a risky call and a "done" line at the end, so a child that dies still tells where.
 */
#include "loader_probe.h"

#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>

#include "hba_std.h"
#include "loader_registry.h"
#include "os.h"
#include "text.h"

namespace hbainfo {

namespace {

// The entry points --loader cannot do without.
constexpr const char* kLoaderNeeds[] = {
    "HBA_LoadLibrary",    "HBA_FreeLibrary", "HBA_GetNumberOfAdapters",
    "HBA_GetAdapterName", "HBA_OpenAdapter", "HBA_CloseAdapter",
};

// The flush pushes the line out before the next call into the library, since a crash would lose
// what is still buffered. Strings from a library or the system may not be valid UTF-8; the replace
// handler substitutes bad bytes where the default would throw.
void Emit(std::ostream& out, const Json& line) {
  out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  out.flush();
}

// The step about to run, so that a child that dies in it is named.
void Step(std::ostream& out, const char* what) { Emit(out, {{"step", what}}); }

// Returns 0 for a faulty library too: the findings are in the lines, and the parent takes a
// missing "done" as the sign of a broken run. Each early return must therefore write "done" first.
int ProbeLibraryChild(const std::string& path, std::ostream& out) {
  Step(out, "loading it");
  std::string why;
  std::unique_ptr<os::SharedLibrary> module = os::LoadSharedLibrary(path, &why);
  if (module == nullptr) {
    Emit(out, {{"loads", false}, {"load_error", why}});
    Emit(out, {{"done", true}});
    return 0;
  }
  Emit(out, {{"loads", true}});
  auto v2 = reinterpret_cast<HBARegisterLibraryV2Func>(
      module->Symbol("HBA_RegisterLibraryV2"));
  auto v1 = reinterpret_cast<HBARegisterLibraryFunc>(
      module->Symbol("HBA_RegisterLibrary"));
  if (v2 == nullptr && v1 == nullptr) {
    // An explicit null, unlike an absent key, tells the parent that the lookup ran and found
    // neither entry.
    Emit(out, {{"exports", nullptr}});
    Emit(out, {{"done", true}});
    return 0;
  }
  HBA_ENTRYPOINTSV2 table;
  // Entries the library leaves unset stay null, and the tests below then skip those calls.
  std::memset(&table, 0, sizeof table);
  HBA_STATUS registered;
  if (v2 != nullptr) {
    Emit(out, {{"exports", "HBA_RegisterLibraryV2"}});
    Step(out, "calling HBA_RegisterLibraryV2");
    registered = v2(&table);
  } else {
    Emit(out, {{"exports", "HBA_RegisterLibrary"}});
    Step(out, "calling HBA_RegisterLibrary");
    HBA_ENTRYPOINTS v1Table;
    std::memset(&v1Table, 0, sizeof v1Table);
    registered = v1(&v1Table);
    // The version 2 table begins with the version 1 table.
    std::memcpy(&table, &v1Table, sizeof v1Table);
  }
  Emit(out, {{"register_status", registered}});
  if (registered != HBA_STATUS_OK) {
    Emit(out, {{"done", true}});
    return 0;
  }
  if (table.LoadLibraryHandler != nullptr) {
    Step(out, "calling its HBA_LoadLibrary");
    const HBA_STATUS loaded = table.LoadLibraryHandler();
    Emit(out, {{"load_status", loaded}});
    if (loaded != HBA_STATUS_OK) {
      Emit(out, {{"done", true}});
      return 0;
    }
  }
  if (table.GetVersionHandler != nullptr) {
    Step(out, "calling its HBA_GetVersion");
    Emit(out, {{"api_version", table.GetVersionHandler()}});
  }
  // Asked only after a version 2 registration, so "library" stays null for a library that
  // registers through HBA_RegisterLibrary.
  if (v2 != nullptr) {
    Step(out, "calling its HBA_GetVendorLibraryAttributes");
    Emit(out, {{"library", LibraryJson(table, path)}});
  }
  if (table.GetNumberOfAdaptersHandler != nullptr) {
    Step(out, "calling its HBA_GetNumberOfAdapters");
    Emit(out, {{"adapters", table.GetNumberOfAdaptersHandler()}});
  }
  // Comes last because no entry of the table may be used after it. A library whose load entry
  // failed has returned above and is not freed.
  if (table.FreeLibraryHandler != nullptr) {
    Step(out, "calling its HBA_FreeLibrary");
    Emit(out, {{"free_status", table.FreeLibraryHandler()}});
  }
  Emit(out, {{"done", true}});
  return 0;
}

int ProbeLoaderChild(const std::string& path, std::ostream& out) {
  Step(out, "loading it");
  std::string why;
  std::unique_ptr<os::SharedLibrary> module =
      os::LoadSharedLibrary(path, &why, true);
  if (module == nullptr) {
    Emit(out, {{"loads", false}, {"load_error", why}});
    Emit(out, {{"done", true}});
    return 0;
  }
  const std::string loaded = module->Path();
  Json missing = Json::array();
  // Collects the whole list instead of stopping at the first gap, so the message can name every
  // entry point that is lacking. The symbols are looked up but not called.
  for (const char* name : kLoaderNeeds) {
    if (module->Symbol(name) == nullptr) missing.push_back(name);
  }
  Emit(out, {{"loads", true},
             {"path", loaded.empty() ? path : loaded},
             {"missing", missing}});
  Emit(out, {{"done", true}});
  return 0;
}

// Runs the child and merges its lines; "ended" says how a child ended
// that did not finish.
Json RunProbe(const std::string& program, const char* kind,
              const std::string& path) {
  const os::ChildOutcome child =
      os::RunChild(program, {kProbeCommand, kind, path}, kProbeLimit);
  Json merged = Json::object();
  std::istringstream lines(child.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Parsing without exceptions turns a half-written line, or text the library itself printed,
    // into a non-object that is skipped. Later lines overwrite equal keys, so "step" ends up as
    // the last step begun.
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object()) merged.update(j);
  }
  if (!child.started) {
    merged["ended"] = "the probe could not run: " + child.why;
  } else if (!merged.value("done", false)) {
    // A child that dies in the free call gives "the probe process failed while calling its
    // HBA_FreeLibrary: ..."; one that wrote no line at all is said to have failed while starting.
    const std::string step = merged.value("step", std::string("starting"));
    const std::string how =
        child.exited ? "it exited with " + std::to_string(child.exitCode)
                     : child.why;
    merged["ended"] = "the probe process failed while " + step + ": " + how;
  }
  return merged;
}

// The test is needed because operator[] on a const Json must not be given a missing key.
Json Value(const Json& j, const char* key) {
  return j.contains(key) ? j[key] : Json(nullptr);
}

}  // namespace

int RunProbeChild(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() == 2 && args[0] == "library") {
    return ProbeLibraryChild(args[1], out);
  }
  if (args.size() == 2 && args[0] == "loader") {
    return ProbeLoaderChild(args[1], out);
  }
  return kExitUsage;
}

Json ProbeLibrary(const std::string& program, const std::string& path) {
  Json j;
  j["exists"] = os::FileExists(path);
  const FileKind kind = ReadFileKind(path);
  j["file_kind"] = kind.format == FileKind::kUnreadable
                       ? Json(nullptr)
                       : Json(FileKindText(kind));
  std::string why;
  const bool loadable = LoadableHere(kind, &why);
  // Null means the header could not be read, so the architecture is unknown rather than wrong.
  j["right_architecture"] =
      kind.format == FileKind::kUnreadable ? Json(nullptr) : Json(loadable);
  // Sets the members beforehand so that the early returns below give an object of the same shape
  // as a full probe.
  for (const char* key :
       {"loads", "load_error", "exports", "register_status", "load_status",
        "api_version", "library", "adapters"}) {
    j[key] = nullptr;
  }
  j["problem"] = nullptr;
  if (!j["exists"].get<bool>()) {
    j["problem"] = "no such file";
    return j;
  }
  if (!loadable) {
    j["problem"] = why;
    return j;
  }
  const Json p = RunProbe(program, "library", path);
  for (const char* key :
       {"loads", "load_error", "exports", "register_status", "load_status",
        "api_version", "library", "adapters"}) {
    j[key] = Value(p, key);
  }
  // The tests follow the order of the child's steps, so the first failure is the one named. A
  // child that dies inside HBA_RegisterLibraryV2 leaves "loads" true and "exports" a name but no
  // "register_status", and so comes down to "ended".
  if (p.contains("loads") && !p["loads"].get<bool>()) {
    j["problem"] = "it does not load: " + p.value("load_error", std::string());
  } else if (p.contains("exports") && p["exports"].is_null()) {
    j["problem"] =
        "it exports neither HBA_RegisterLibraryV2 nor HBA_RegisterLibrary: "
        "it is not an HBA API vendor library";
  } else if (p.contains("register_status") && p["register_status"] != 0) {
    // "exports" is a string here: the child writes a register status only after naming the entry
    // it calls.
    j["problem"] = p["exports"].get<std::string>() + " failed: " +
                   StatusText(p["register_status"].get<std::uint32_t>());
  } else if (p.contains("load_status") && p["load_status"] != 0) {
    j["problem"] = "its HBA_LoadLibrary failed: " +
                   StatusText(p["load_status"].get<std::uint32_t>());
  } else if (p.contains("ended")) {
    j["problem"] = p["ended"];
  }
  return j;
}

Json ProbeLoader(const std::string& program, const std::string& path) {
  const Json p = RunProbe(program, "loader", path);
  Json j;
  j["path"] = p.contains("path") ? p["path"] : Json(path);
  j["loads"] = Value(p, "loads");
  j["load_error"] = Value(p, "load_error");
  // Empty also when the child died before its lookup, in which case the chain below goes on to
  // "ended".
  j["missing"] = p.contains("missing") ? p["missing"] : Json::array();
  j["problem"] = nullptr;
  if (p.contains("loads") && !p["loads"].get<bool>()) {
    j["problem"] = "it does not load: " + p.value("load_error", std::string());
  } else if (!j["missing"].empty()) {
    std::string names;
    for (const Json& n : j["missing"]) {
      names += (names.empty() ? "" : ", ") + n.get<std::string>();
    }
    j["problem"] = "it is not a common HBA API loader: it lacks " + names;
  } else if (p.contains("ended")) {
    j["problem"] = p["ended"];
  }
  return j;
}

}  // namespace hbainfo
