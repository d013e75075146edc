/*
 * Gives the commands one view of their adapters, whether these come from a single vendor library
 * or from the common loader. OpenVendorLibrary wraps an HbaLibrary that is already loaded;
 * OpenLoader builds a table from the loader's exports, checks the needed ones, and calls
 * HBA_LoadLibrary before it hands the source out. The source owns the loaded module, so a table or
 * path taken from it is good only as long as the source lives. RegisteredLibrariesJson later sets
 * the registrations against the adapters listed, first by file, then by the attributes a probe
 * reports, and writes the registered names back into the adapters.
 */
#include "loader_source.h"

#include <cstdio>
#include <cstring>

#include "loader_probe.h"
#include "loader_registry.h"
#include "text.h"

namespace hbainfo {

namespace {

// The loader's HBA_GetVendorLibraryAttributes: the attributes of the
// library of adapter `index` of its list.
using VendorLibraryAttributesByIndex = HBA_UINT32 (*)(HBA_UINT32,
                                                      HBA_LIBRARYATTRIBUTES*);

// Every slot of the version 2 table and the loader's function for it.
struct Slot {
  const char* name;
  // A plain function pointer is enough, as the lambdas of HBAINFO_SLOT capture nothing.
  void (*set)(HBA_ENTRYPOINTSV2& table, void* function);
};
// The cast takes its type from the member itself. The compiler therefore cannot tell when a row
// pairs a member with the wrong export name; a new row has to be checked by hand.
#define HBAINFO_SLOT(member, name)                        \
  Slot {                                                  \
    name, [](HBA_ENTRYPOINTSV2& t, void* f) {             \
      t.member = reinterpret_cast<decltype(t.member)>(f); \
    }                                                     \
  }
// The order of the rows does not matter, since each one names the member it sets.
const Slot kSlots[] = {
    HBAINFO_SLOT(GetVersionHandler, "HBA_GetVersion"),
    HBAINFO_SLOT(LoadLibraryHandler, "HBA_LoadLibrary"),
    HBAINFO_SLOT(FreeLibraryHandler, "HBA_FreeLibrary"),
    HBAINFO_SLOT(GetNumberOfAdaptersHandler, "HBA_GetNumberOfAdapters"),
    HBAINFO_SLOT(GetAdapterNameHandler, "HBA_GetAdapterName"),
    HBAINFO_SLOT(OpenAdapterHandler, "HBA_OpenAdapter"),
    HBAINFO_SLOT(CloseAdapterHandler, "HBA_CloseAdapter"),
    HBAINFO_SLOT(GetAdapterAttributesHandler, "HBA_GetAdapterAttributes"),
    HBAINFO_SLOT(GetAdapterPortAttributesHandler,
                 "HBA_GetAdapterPortAttributes"),
    HBAINFO_SLOT(GetPortStatisticsHandler, "HBA_GetPortStatistics"),
    HBAINFO_SLOT(GetDiscoveredPortAttributesHandler,
                 "HBA_GetDiscoveredPortAttributes"),
    HBAINFO_SLOT(GetPortAttributesByWWNHandler, "HBA_GetPortAttributesByWWN"),
    HBAINFO_SLOT(SendCTPassThruHandler, "HBA_SendCTPassThru"),
    HBAINFO_SLOT(RefreshInformationHandler, "HBA_RefreshInformation"),
    HBAINFO_SLOT(ResetStatisticsHandler, "HBA_ResetStatistics"),
    HBAINFO_SLOT(GetFcpTargetMappingHandler, "HBA_GetFcpTargetMapping"),
    HBAINFO_SLOT(GetFcpPersistentBindingHandler, "HBA_GetFcpPersistentBinding"),
    HBAINFO_SLOT(GetEventBufferHandler, "HBA_GetEventBuffer"),
    HBAINFO_SLOT(SetRNIDMgmtInfoHandler, "HBA_SetRNIDMgmtInfo"),
    HBAINFO_SLOT(GetRNIDMgmtInfoHandler, "HBA_GetRNIDMgmtInfo"),
    HBAINFO_SLOT(SendRNIDHandler, "HBA_SendRNID"),
    HBAINFO_SLOT(ScsiInquiryHandler, "HBA_SendScsiInquiry"),
    HBAINFO_SLOT(ReportLUNsHandler, "HBA_SendReportLUNs"),
    HBAINFO_SLOT(ReadCapacityHandler, "HBA_SendReadCapacity"),
    HBAINFO_SLOT(OpenAdapterByWWNHandler, "HBA_OpenAdapterByWWN"),
    HBAINFO_SLOT(GetFcpTargetMappingV2Handler, "HBA_GetFcpTargetMappingV2"),
    HBAINFO_SLOT(SendCTPassThruV2Handler, "HBA_SendCTPassThruV2"),
    HBAINFO_SLOT(RefreshAdapterConfigurationHandler,
                 "HBA_RefreshAdapterConfiguration"),
    HBAINFO_SLOT(GetBindingCapabilityHandler, "HBA_GetBindingCapability"),
    HBAINFO_SLOT(GetBindingSupportHandler, "HBA_GetBindingSupport"),
    HBAINFO_SLOT(SetBindingSupportHandler, "HBA_SetBindingSupport"),
    HBAINFO_SLOT(SetPersistentBindingV2Handler, "HBA_SetPersistentBindingV2"),
    HBAINFO_SLOT(GetPersistentBindingV2Handler, "HBA_GetPersistentBindingV2"),
    HBAINFO_SLOT(RemovePersistentBindingHandler, "HBA_RemovePersistentBinding"),
    HBAINFO_SLOT(RemoveAllPersistentBindingsHandler,
                 "HBA_RemoveAllPersistentBindings"),
    HBAINFO_SLOT(SendRNIDV2Handler, "HBA_SendRNIDV2"),
    HBAINFO_SLOT(ScsiInquiryV2Handler, "HBA_ScsiInquiryV2"),
    HBAINFO_SLOT(ScsiReportLUNsV2Handler, "HBA_ScsiReportLUNsV2"),
    HBAINFO_SLOT(ScsiReadCapacityV2Handler, "HBA_ScsiReadCapacityV2"),
    // The loader's own attributes; the vendor libraries' are asked by
    // adapter index (AdapterLibrary).
    HBAINFO_SLOT(GetVendorLibraryAttributesHandler,
                 "HBA_GetWrapperLibraryAttributes"),
    HBAINFO_SLOT(RemoveCallbackHandler, "HBA_RemoveCallback"),
    HBAINFO_SLOT(RegisterForAdapterAddEventsHandler,
                 "HBA_RegisterForAdapterAddEvents"),
    HBAINFO_SLOT(RegisterForAdapterEventsHandler,
                 "HBA_RegisterForAdapterEvents"),
    HBAINFO_SLOT(RegisterForAdapterPortEventsHandler,
                 "HBA_RegisterForAdapterPortEvents"),
    HBAINFO_SLOT(RegisterForAdapterPortStatEventsHandler,
                 "HBA_RegisterForAdapterPortStatEvents"),
    HBAINFO_SLOT(RegisterForTargetEventsHandler, "HBA_RegisterForTargetEvents"),
    HBAINFO_SLOT(RegisterForLinkEventsHandler, "HBA_RegisterForLinkEvents"),
    HBAINFO_SLOT(SendRPLHandler, "HBA_SendRPL"),
    HBAINFO_SLOT(SendRPSHandler, "HBA_SendRPS"),
    HBAINFO_SLOT(SendSRLHandler, "HBA_SendSRL"),
    HBAINFO_SLOT(SendLIRRHandler, "HBA_SendLIRR"),
    HBAINFO_SLOT(GetFC4StatisticsHandler, "HBA_GetFC4Statistics"),
    HBAINFO_SLOT(GetFCPStatisticsHandler, "HBA_GetFCPStatistics"),
    HBAINFO_SLOT(SendRLSHandler, "HBA_SendRLS"),
};
#undef HBAINFO_SLOT

// The entry points without which no command can run through the loader.
constexpr const char* kNeeded[] = {
    "HBA_LoadLibrary",    "HBA_FreeLibrary", "HBA_GetNumberOfAdapters",
    "HBA_GetAdapterName", "HBA_OpenAdapter", "HBA_CloseAdapter",
};

// The record's date as ISO 8601 UTC, or null when its fields are no date
// (a library that did not fill them).
Json DateJson(const struct tm& t) {
  // tm_year counts from 1900 and tm_mday from 1, so a record left all zero fails at once. Second
  // 60 is let through for leap seconds.
  if (t.tm_year <= 0 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 ||
      t.tm_mday > 31 || t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 ||
      t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 60) {
    return nullptr;
  }
  char date[64];
  // tm_year 124, tm_mon 0 and tm_mday 5 at midnight give 2024-01-05T00:00:00Z.
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
  return date;
}

// An attribute that was not filled in appears as null in the JSON, not as an empty text.
Json TextOrNull(const std::string& t) {
  return t.empty() ? Json(nullptr) : Json(t);
}

// Serves the table of one loaded library. All its adapters share that library, so AdapterLibrary
// does not look at the index.
class VendorLibrarySource : public AdapterSource {
 public:
  explicit VendorLibrarySource(std::unique_ptr<HbaLibrary> lib)
      : lib_(std::move(lib)) {}
  const HBA_ENTRYPOINTSV2& table() const override { return lib_->table(); }
  const std::string& path() const override { return lib_->path(); }
  bool throughLoader() const override { return false; }
  Json AdapterLibrary(std::uint32_t) const override {
    Json j = LibraryJson(lib_->table(), lib_->path());
    // The source answers with the same members as LoaderSource, which has no "path" among them.
    j.erase("path");
    // Both arms are made Json so that the conditional has one type; a library without the call
    // gives null.
    j["api_version"] = lib_->table().GetVersionHandler != nullptr
                           ? Json(lib_->table().GetVersionHandler())
                           : Json(nullptr);
    return j;
  }

 private:
  std::unique_ptr<HbaLibrary> lib_;
};

// Serves a table put together from a loader's exports. Instances come from Open alone, so a caller
// never sees one whose HBA_LoadLibrary has not succeeded.
class LoaderSource : public AdapterSource {
 public:
  // The body runs before the members are destroyed, so HBA_FreeLibrary is called while module_
  // still keeps its code loaded.
  ~LoaderSource() override {
    // Open also destroys half-built sources on its error returns; loaded_ keeps those from freeing
    // what was not loaded.
    if (loaded_ && table_.FreeLibraryHandler != nullptr) {
      table_.FreeLibraryHandler();
    }
  }
  const HBA_ENTRYPOINTSV2& table() const override { return table_; }
  const std::string& path() const override { return path_; }
  bool throughLoader() const override { return true; }
  Json AdapterLibrary(std::uint32_t index) const override {
    Json j;
    // The keys are set to null first, so that a loader without the by-index call still gives an
    // object with every member.
    j["lib_path"] = nullptr;
    j["vendor"] = nullptr;
    j["version"] = nullptr;
    j["build_date"] = nullptr;
    j["api_version"] = nullptr;
    if (byIndex_ == nullptr) return j;
    HBA_LIBRARYATTRIBUTES a;
    // Cleared because the call may fill in nothing: an untouched record then turns into null texts
    // and a null date.
    std::memset(&a, 0, sizeof a);
    // The result is a version number and not a status, so it is passed on and not tested for
    // success.
    const HBA_UINT32 result = byIndex_(index, &a);
    j["lib_path"] = TextOrNull(FieldText(a.LibPath));
    j["vendor"] = TextOrNull(FieldText(a.VName));
    j["version"] = TextOrNull(FieldText(a.VVersion));
    j["build_date"] = DateJson(a.build_date);
    j["api_version"] = result;
    return j;
  }

  static std::unique_ptr<AdapterSource> Open(const std::string& path,
                                             std::string* error) {
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<LoaderSource> s(new LoaderSource);
    std::string why;
    s->module_ = os::LoadSharedLibrary(path, &why, true);
    if (s->module_ == nullptr) {
      *error = "cannot load the common HBA API loader " + path + ": " + why;
      return nullptr;
    }
    s->path_ = s->module_->Path();
    // Messages and the report need some name, so the path as given stands in when the module does
    // not know its own.
    if (s->path_.empty()) s->path_ = path;
    // This has to come before the loop: table_ has no initializer, and a function that is not
    // exported leaves its slot untouched.
    std::memset(&s->table_, 0, sizeof s->table_);
    for (const Slot& slot : kSlots) {
      if (void* f = s->module_->Symbol(slot.name)) slot.set(s->table_, f);
    }
    // Kept outside the table because it takes an adapter index as well, which the table's slot of
    // similar name does not.
    s->byIndex_ = reinterpret_cast<VendorLibraryAttributesByIndex>(
        s->module_->Symbol("HBA_GetVendorLibraryAttributes"));
    // All the absent names are gathered before giving up, so one message can say "it exports no
    // HBA_OpenAdapter, HBA_CloseAdapter".
    std::string missing;
    for (const char* name : kNeeded) {
      if (s->module_->Symbol(name) == nullptr) {
        missing += (missing.empty() ? "" : ", ") + std::string(name);
      }
    }
    if (!missing.empty()) {
      *error = s->path_ + " is not a common HBA API loader: it exports no " +
               missing;
      return nullptr;
    }
    // The slot needs no null test here: HBA_LoadLibrary is in kNeeded and has just been looked up.
    const HBA_STATUS loaded = s->table_.LoadLibraryHandler();
    if (loaded != HBA_STATUS_OK) {
      *error = "HBA_LoadLibrary of the loader " + s->path_ +
               " failed: " + StatusText(loaded);
      return nullptr;
    }
    // From here on the destructor owes the loader its HBA_FreeLibrary.
    s->loaded_ = true;
    return s;
  }

 private:
  LoaderSource() = default;

  // Owns the code that every pointer in table_ and byIndex_ leads into, so it must stay loaded as
  // long as they are used.
  std::unique_ptr<os::SharedLibrary> module_;
  HBA_ENTRYPOINTSV2 table_;
  // Stays null when the loader does not export the call, which AdapterLibrary tests.
  VendorLibraryAttributesByIndex byIndex_ = nullptr;
  std::string path_;
  bool loaded_ = false;
};

// "api_version" is not compared: through the loader it is whatever the by-index call returned,
// from a library itself the answer of HBA_GetVersion. A key that is absent counts as null.
bool SameAttributes(const Json& a, const Json& b) {
  return a.is_object() && b.is_object() &&
         a.value("lib_path", Json()) == b.value("lib_path", Json()) &&
         a.value("vendor", Json()) == b.value("vendor", Json()) &&
         a.value("version", Json()) == b.value("version", Json());
}

}  // namespace

std::unique_ptr<AdapterSource> OpenVendorLibrary(const std::string& path,
                                                 std::string* error) {
  std::unique_ptr<HbaLibrary> lib = HbaLibrary::Load(path, error);
  if (lib == nullptr) return nullptr;
  return std::make_unique<VendorLibrarySource>(std::move(lib));
}

std::unique_ptr<AdapterSource> OpenLoader(const std::string& path,
                                          std::string* error) {
  return LoaderSource::Open(path, error);
}

// Works in three passes over `list`, which gets one object per registration, skipped ones
// included, so that list[k] and regs[k] stay the same registration throughout. `adapters` is
// changed as well: its "library" objects gain "registered_as".
Json RegisteredLibrariesJson(Json& adapters, const std::string& program) {
  std::string place, error;
  bool present = false;
  const std::vector<Registered> regs =
      ReadRegistrations(&place, &present, &error);
  Json list = Json::array();
  for (const Registered& r : regs) {
    Json j;
    j["name"] = r.entry.name;
    j["path"] = TextOrNull(r.entry.path);
    j["where"] = r.entry.where;
    j["adapters"] = Json::array();
    j["skipped"] = nullptr;
    j["problem"] = TextOrNull(r.entry.problem);
    if (r.duplicateOf >= 0) {
      // duplicateOf is an index into this same list, and the entry it leads to is one the loader
      // keeps.
      const os::LibraryRegistration& first = regs[r.duplicateOf].entry;
      j["skipped"] = std::string("the loader skips it: ") +
                     (r.sameName ? "the name " : "the file ") +
                     (r.sameName ? first.name : first.path) +
                     " is registered before, at " + first.where;
    }
    list.push_back(j);
  }
  // By the file the library says it is.
  std::vector<bool> assigned(adapters.size(), false);
  for (std::size_t a = 0; a < adapters.size(); ++a) {
    // An adapter without a "library" reads as null and is passed over; SameAttributes refuses it
    // below too.
    const Json& lib = adapters[a].value("library", Json());
    if (!lib.is_object() || !lib["lib_path"].is_string()) continue;
    for (std::size_t k = 0; k < regs.size(); ++k) {
      // A skipped registration is not loaded, so its adapters belong to the earlier entry with
      // that file.
      if (regs[k].duplicateOf >= 0 || regs[k].entry.path.empty()) continue;
      if (os::SamePath(regs[k].entry.path, lib["lib_path"])) {
        list[k]["adapters"].push_back(adapters[a]["index"]);
        assigned[a] = true;
        // An adapter counts for one registration only, the first that matches.
        break;
      }
    }
  }
  // A library with none is probed: why it gives none, or the attributes
  // by which its adapters are known.
  for (std::size_t k = 0; k < regs.size(); ++k) {
    Json& j = list[k];
    // A probe costs a child process, so it is spent only on registrations that have a path, are
    // not skipped and got no adapter by file.
    if (!j["adapters"].empty() || !j["skipped"].is_null() ||
        regs[k].entry.path.empty()) {
      continue;
    }
    const Json probe = ProbeLibrary(program, regs[k].entry.path);
    if (!probe["problem"].is_null()) {
      // What the probe found replaces a problem noted while the registrations were read.
      j["problem"] = probe["problem"];
      continue;
    }
    Json own = probe["library"];
    if (own.is_object()) own.erase("path");
    for (std::size_t a = 0; a < adapters.size(); ++a) {
      // Adapters already placed by file stay where they are. When two registrations answer the
      // same attributes, the first one probed takes the adapters.
      if (!assigned[a] &&
          SameAttributes(adapters[a].value("library", Json()), own)) {
        j["adapters"].push_back(adapters[a]["index"]);
        assigned[a] = true;
      }
    }
    const std::uint32_t own_count = probe["adapters"].is_number()
                                        ? probe["adapters"].get<std::uint32_t>()
                                        : 0;
    // With a count of 2 and no match this gives "it lists 2 adapters of its own, but the loader
    // lists none of them". A count of 0, or none at all, is no problem: there is nothing the
    // loader could have listed.
    if (j["adapters"].empty() && own_count > 0) {
      j["problem"] = "it lists " + std::to_string(own_count) +
                     " adapters of its own, but the loader lists none of them";
    }
  }
  for (std::size_t k = 0; k < regs.size(); ++k) {
    for (const Json& index : list[k]["adapters"]) {
      for (Json& a : adapters) {
        // The entries are values of "index", not positions in the array, hence the search. The
        // test for "library" keeps the assignment from creating that member.
        if (a["index"] == index && a.contains("library")) {
          a["library"]["registered_as"] = regs[k].entry.name;
        }
      }
    }
  }
  return list;
}

}  // namespace hbainfo
