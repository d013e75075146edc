/*
 * Chooses the vendor library's path and turns the file there into a filled entry-point table.
 * FindLibrary settles on one path, and Load takes it through loading, symbol lookup, registration
 * and the library's own load entry, in that order. A failure on the way destroys the half-built
 * object, so the destructor's test of table_ decides whether the free entry is called.
 */
#include "hba_library.h"

#include "text.h"

namespace hbainfo {

namespace {
constexpr const char* kLibraryEnv = "SVFHBA_LIBRARY";
}  // namespace

std::unique_ptr<HbaLibrary> HbaLibrary::Load(const std::string& path,
                                             std::string* error) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<HbaLibrary> lib(new HbaLibrary);
  lib->path_ = path;
  std::string why;
  lib->module_ = os::LoadSharedLibrary(path, &why);
  if (lib->module_ == nullptr) {
    *error = "cannot load " + path + ": " + why;
    return nullptr;
  }
  auto reg = reinterpret_cast<HBARegisterLibraryV2Func>(
      lib->module_->Symbol("HBA_RegisterLibraryV2"));
  if (reg == nullptr) {
    *error = path + " is not an HBA API library: it exports no " +
             "HBA_RegisterLibraryV2";
    return nullptr;
  }
  const HBA_STATUS registered = reg(&lib->table_);
  if (registered != HBA_STATUS_OK) {
    *error = "HBA_RegisterLibraryV2 of " + path +
             " failed: " + StatusText(registered);
    return nullptr;
  }
  // The load entry is optional: a table that leaves it null counts as loaded.
  if (lib->table_.LoadLibraryHandler != nullptr) {
    const HBA_STATUS loaded = lib->table_.LoadLibraryHandler();
    if (loaded != HBA_STATUS_OK) {
      lib->table_ = {};  // a library that did not load is not freed
      *error = "HBA_LoadLibrary of " + path + " failed: " + StatusText(loaded);
      return nullptr;
    }
  }
  return lib;
}

HbaLibrary::~HbaLibrary() {
  // Members are destroyed after this body, so module_ still holds the library while its free entry
  // runs.
  if (table_.FreeLibraryHandler != nullptr) table_.FreeLibraryHandler();
}

std::string FindLibrary(const std::string& option, bool registered,
                        std::string* source, std::string* error) {
  if (!option.empty()) {
    *source = "--library";
    // Returned without a look at the disk: a wrong path shows up as an error of Load.
    return option;
  }
  std::string env = os::GetEnvironment(kLibraryEnv);
  if (!env.empty()) {
    *source = kLibraryEnv;
    return env;
  }
  std::string tried;
  if (registered) {
    std::string where;
    std::string path = os::RegisteredLibrary(&where);
    if (!path.empty()) {
      *source = where;
      return path;
    }
    // The place is listed even though it gave no path, so the error can name it.
    tried += "\n  " + where + " (none)";
  }
  for (const std::string& candidate : os::DefaultLibraryPaths()) {
    if (os::FileExists(candidate)) {
      *source = "the default places";
      return candidate;
    }
    tried += "\n  " + candidate;
  }
  *error = std::string("cannot find ") + os::LibraryFileName() +
           " (name it with --library or " + kLibraryEnv +
           "); looked at:" + tried;
  return "";
}

}  // namespace hbainfo
