/*
 * Builds one JSON document about the libraries registered with the loader and turns it into text.
 * LibrariesJson reads the registrations and merges a probe's result into each entry that has a
 * path; PrintLibraries works from that document alone. RunLibraries calls both, chooses the output
 * form and turns a read error into the exit code. The remaining two functions format library
 * entries for adapter listings and read no registrations themselves.
 */
#include "cmd_libraries.h"

#include <ostream>

#include "command_support.h"
#include "loader_probe.h"
#include "loader_registry.h"

namespace hbainfo {

namespace {

// Null means the probe could not tell and gives "-". Anything else must be a boolean, as get<bool>
// throws on other types.
std::string YesNo(const Json& value) {
  if (value.is_null()) return "-";
  return value.get<bool>() ? "yes" : "no";
}

// "Sarvel Corporation 2.0.0.15, built 2024-05-01 12:00:00 UTC": what
// LibraryText writes in its parentheses.
std::string About(const Json& library) {
  Json copy = library;
  copy["path"] = "";  // shown as "-"
  const std::string text = LibraryText(copy);
  // With the path blanked the text starts with "- (" if there is anything to tell. "- (X 1.0)" has
  // 9 characters, so substr(3, 5) yields "X 1.0"; a text without the parentheses gives an empty
  // result.
  if (text.size() > 4 && text.compare(0, 3, "- (") == 0) {
    return text.substr(3, text.size() - 4);
  }
  return "";
}

void WriteJson(const Json& doc, std::ostream& out) {
  out << DumpJson(doc, 2) << '\n';
}

}  // namespace

Json LibrariesJson(const std::string& program) {
  std::string place, error;
  bool present = false;
  // A read error does not end the function: it is stored in the document, and RunLibraries decides
  // what follows from it.
  const std::vector<Registered> regs =
      ReadRegistrations(&place, &present, &error);
  Json doc;
  doc["registrations"] = {
      {"place", place},
      {"present", present},
      {"error", error.empty() ? Json(nullptr) : Json(error)}};
  doc["libraries"] = Json::array();
  for (const Registered& r : regs) {
    Json j;
    j["name"] = r.entry.name;
    j["path"] = r.entry.path.empty() ? Json(nullptr) : Json(r.entry.path);
    j["where"] = r.entry.where;
    j["skipped"] = nullptr;
    // `duplicateOf` is an index into `regs`, negative when the entry repeats no other one.
    if (r.duplicateOf >= 0) {
      const os::LibraryRegistration& first = regs[r.duplicateOf].entry;
      j["skipped"] =
          std::string("the loader skips it: ") +
          (r.sameName ? "the name " + first.name : "the file " + first.path) +
          " is registered before, at " + first.where;
    }
    j["entry_problem"] =
        r.entry.problem.empty() ? Json(nullptr) : Json(r.entry.problem);
    // The path alone decides whether to probe, so a skipped library is probed too. An entry
    // without a path gets none of the probe's members except "problem", which is why
    // PrintLibraries tests for "exists".
    if (!r.entry.path.empty()) {
      j.update(ProbeLibrary(program, r.entry.path));
    } else {
      j["problem"] = nullptr;
    }
    // The first thing wrong, for the reader in a hurry.
    if (j["problem"].is_null()) {
      // The probe's own finding wins, then the skip, then the entry's problem; with none of them
      // the member stays null.
      j["problem"] =
          !j["skipped"].is_null() ? j["skipped"] : j["entry_problem"];
    }
    doc["libraries"].push_back(j);
  }
  return doc;
}

void PrintLibraries(const Json& doc, std::ostream& out) {
  const Json& where = doc["registrations"];
  const Json& list = doc["libraries"];
  out << "Registered libraries (" << Shown(where["place"])
      << "): " << list.size() << '\n';
  if (!where["present"].get<bool>()) {
    out << "  " << Shown(where["place"]) << " does not exist\n";
  }
  for (const Json& j : list) {
    out << '\n' << Shown(j["name"]) << ": " << Shown(j["path"]) << '\n';
    Table t;
    t.Add({"Registered at", Shown(j["where"])});
    if (!j["skipped"].is_null()) t.Add({"Skipped", Shown(j["skipped"])});
    if (!j["entry_problem"].is_null()) {
      t.Add({"Entry", Shown(j["entry_problem"])});
    }
    if (j.contains("exists")) {
      std::string file = YesNo(j["exists"]) == "yes" ? "exists" : "missing";
      if (!j["file_kind"].is_null()) file += ", " + Shown(j["file_kind"]);
      t.Add({"File", file});
      t.Add({"Loads", YesNo(j["loads"])});
      // The version 1 function gives "HBA_RegisterLibrary only (version 1)", any other name is
      // shown as it is, and a value that is not a string gives "-".
      t.Add({"Registration",
             j["exports"].is_string()
                 ? Shown(j["exports"]) + (j["exports"] == "HBA_RegisterLibrary"
                                              ? " only (version 1)"
                                              : "")
                 : "-"});
      std::string version;
      if (j["library"].is_object()) version = About(j["library"]);
      if (j["api_version"].is_number()) {
        version += (version.empty() ? "" : ", ") + std::string("API version ") +
                   j["api_version"].dump();
      }
      t.Add({"Version", version.empty() ? "-" : version});
      t.Add({"Adapters", Shown(j["adapters"])});
    }
    if (!j["problem"].is_null()) t.Add({"Problem", Shown(j["problem"])});
    t.Print(out, 2);
  }
}

// A read error goes to `err` in both modes. JSON output is still written then, with an "error"
// member, while text mode writes nothing to `out`.
int RunLibraries(const std::string& program, bool json, std::ostream& out,
                 std::ostream& err) {
  Json doc = LibrariesJson(program);
  const Json& error = doc["registrations"]["error"];
  int code = kExitOk;
  if (!error.is_null()) {
    code = kExitCallFailed;
    err << "hbainfo: " << error.get<std::string>() << '\n';
    doc["error"] = {{"exit_code", code},
                    {"message", error},
                    {"call", nullptr},
                    {"status", nullptr},
                    {"status_name", nullptr}};
  }
  if (json) {
    Json full;
    full["registrations"] = doc["registrations"];
    full["libraries"] = doc["libraries"];
    // Always empty here, but present, so that a reader of the JSON can rely on the member.
    full["adapters"] = Json::array();
    if (doc.contains("error")) full["error"] = doc["error"];
    WriteJson(full, out);
  } else if (code == kExitOk) {
    PrintLibraries(doc, out);
  }
  return code;
}

// Gives every library a row, those with adapters included; the last column is filled only for a
// library without any. Adapter numbers are joined, so [0, 2] is shown as "0, 2".
void PrintLibrariesBesideAdapters(const Json& libraries, std::ostream& out) {
  if (!libraries.is_array() || libraries.empty()) return;
  out << "\nRegistered libraries\n";
  Table t({"Name", "Adapters", "Path", "Why none"});
  for (const Json& j : libraries) {
    std::string adapters;
    for (const Json& i : j["adapters"]) {
      adapters += (adapters.empty() ? "" : ", ") + i.dump();
    }
    std::string why;
    if (adapters.empty()) {
      // The skip goes before the problem, the reverse of the order in LibrariesJson: a library the
      // loader passes over gives no adapters whatever its probe found.
      why = !j["skipped"].is_null()   ? Shown(j["skipped"])
            : !j["problem"].is_null() ? Shown(j["problem"])
                                      : "it lists no adapters";
    }
    t.Add({Shown(j["name"]), adapters.empty() ? "none" : adapters,
           Shown(j["path"]), why.empty() ? "" : why});
  }
  t.Print(out, 2);
}

std::string AdapterLibraryText(const Json& library) {
  Json copy = library;
  // LibraryText reads "path", while an adapter's entry keeps it as "lib_path".
  copy["path"] = library.value("lib_path", Json(nullptr));
  std::string text = LibraryText(copy);
  if (library.contains("api_version") && library["api_version"].is_number()) {
    const std::string v = "API version " + library["api_version"].dump();
    if (!text.empty() && text.back() == ')') {
      // Goes inside the closing parenthesis: "x.so (V 1.2)" becomes "x.so (V 1.2, API version 2)".
      // A text without one gets parentheses of its own.
      text.insert(text.size() - 1, ", " + v);
    } else {
      text += " (" + v + ")";
    }
  }
  if (library.contains("registered_as")) {
    text += ", registered as " + Shown(library["registered_as"]);
  }
  return text;
}

}  // namespace hbainfo
