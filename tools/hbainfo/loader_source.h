// Where every command takes its entry-point table and its adapters from:
// the one vendor library hbainfo loads as a loader would (HbaLibrary), or,
// with --loader, the common HBA API loader, which loads every registered
// vendor library and lists all their adapters in one list. Every command
// (and metrics, snapshot ...) gets its table from here and asks here which
// vendor library serves an adapter of that list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commands.h"
#include "hba_library.h"
#include "hba_std.h"
#include "os.h"

namespace hbainfo {

class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // The table the commands call: the vendor library's own, or one made of
  // the loader's exported functions (its slot of
  // HBA_GetVendorLibraryAttributes gives the loader's own attributes,
  // HBA_GetWrapperLibraryAttributes).
  virtual const HBA_ENTRYPOINTSV2& table() const = 0;
  // The file loaded (the loader as the system found it).
  virtual const std::string& path() const = 0;
  virtual bool throughLoader() const = 0;
  // The vendor library of adapter `index` of the table's list:
  // "lib_path", "vendor", "version", "build_date" (as the document's
  // "library" member) and "api_version". Through the loader this is its
  // HBA_GetVendorLibraryAttributes(index): "api_version" is the number it
  // returns (the standard's version of the library; some libraries,
  // this one among them, answer 0 there for success), "build_date" null
  // when the record's date is not a date. Of one vendor library: its own
  // attributes for every index, "api_version" from HBA_GetVersion. May be
  // called from any thread.
  virtual Json AdapterLibrary(std::uint32_t index) const = 0;
};

// The vendor library of `path` (HbaLibrary::Load, with its messages).
std::unique_ptr<AdapterSource> OpenVendorLibrary(const std::string& path,
                                                 std::string* error);
// The loader of `path` (a bare name is found by the system's search):
// loaded, its functions taken by name, HBA_LoadLibrary called (and
// HBA_FreeLibrary when the source is destroyed). Null with *error when it
// does not load, lacks an entry point a command cannot do without
// (HBA_LoadLibrary, HBA_FreeLibrary, HBA_GetNumberOfAdapters,
// HBA_GetAdapterName, HBA_OpenAdapter, HBA_CloseAdapter) or its
// HBA_LoadLibrary fails. The others may be missing: their slots stay null
// and a command that needs one says the library has no such call.
std::unique_ptr<AdapterSource> OpenLoader(const std::string& path,
                                          std::string* error);

// The registered libraries beside the adapters a loader listed (the
// document's "adapters", each with its "library"): the member "libraries"
// of --loader's adapters listing, one object per registration with
// "name", "path", "where", "adapters" (the indexes of the adapters the
// loader lists for it), "skipped" (null, or why the loader skips it: a
// duplicate) and "problem" (null, or why it gives no adapters: a
// missing file, another architecture, or what its probe in a child of
// `program` found). An adapter belongs to the registration whose file
// its LibPath names, else to the one whose probe answered the same
// attributes.
Json RegisteredLibrariesJson(Json& adapters, const std::string& program);

}  // namespace hbainfo
