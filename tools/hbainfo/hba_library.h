// The vendor library as a common HBA API loader sees it: a file loaded
// into the process, its HBA_RegisterLibraryV2 called once to fill the
// version 2 entry-point table, HBA_LoadLibrary called through that table,
// and from then on nothing but the table.
#pragma once

#include <memory>
#include <string>

#include "hba_std.h"
#include "os.h"

namespace hbainfo {

class HbaLibrary {
 public:
  // Loads the file, registers it and calls its load entry. Null with
  // *error when the file cannot be loaded, exports no
  // HBA_RegisterLibraryV2, or registration or loading fails.
  static std::unique_ptr<HbaLibrary> Load(const std::string& path,
                                          std::string* error);
  // Calls the library's free entry, as a loader does when it is done.
  ~HbaLibrary();
  HbaLibrary(const HbaLibrary&) = delete;
  HbaLibrary& operator=(const HbaLibrary&) = delete;

  const HBA_ENTRYPOINTSV2& table() const { return table_; }
  const std::string& path() const { return path_; }

 private:
  HbaLibrary() = default;

  std::unique_ptr<os::SharedLibrary> module_;
  HBA_ENTRYPOINTSV2 table_{};
  std::string path_;
};

// The library file to load, found as the loaders find it: `option`
// (--library) when given, else SVFHBA_LIBRARY, else (when `registered`)
// the library registered with the loaders (os::RegisteredLibrary), else
// the first of os::DefaultLibraryPaths() that exists. *source says where
// the path came from, for messages. Empty with *error listing the places
// tried when there is none.
std::string FindLibrary(const std::string& option, bool registered,
                        std::string* source, std::string* error);

}  // namespace hbainfo
