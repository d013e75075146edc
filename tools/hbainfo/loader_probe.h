// Probing a vendor library, or a loader, as a loader would use it: the file
// is loaded, registered, loaded through its table, asked for its version,
// attributes and adapters, and freed. That runs the library's code, so it
// runs in a child process of its own (hbainfo started again with the
// hidden command kProbeCommand): a library that crashes or hangs ends the
// child, not the tool, and the probe says what it was doing then.
//
// The child writes one JSON object per line as each step is done; the
// parent merges them. The lines are hbainfo's own business, not an
// interface.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "commands.h"

namespace hbainfo {

// The hidden first argument that makes hbainfo the probe's child:
// `hbainfo __probe library PATH` or `hbainfo __probe loader PATH`.
inline constexpr const char* kProbeCommand = "__probe";
// How long a probe may take before its child is killed.
inline constexpr std::chrono::seconds kProbeLimit{15};

// The child: runs the probe that args (after kProbeCommand) name, writing
// its lines to `out`. Returns the process's exit code (0; 2 for arguments
// it does not know).
int RunProbeChild(const std::vector<std::string>& args, std::ostream& out);

// A vendor library probed (in a child of `program`, normally
// os::OwnProgramPath()). Members: "exists", "file_kind" (its header in
// words, null when it cannot be read), "right_architecture", "loads",
// "load_error", "exports" ("HBA_RegisterLibraryV2", "HBA_RegisterLibrary"
// or null), "register_status", "load_status", "api_version" (from
// HBA_GetVersion), "library" (its HBA_GetVendorLibraryAttributes, as the
// document's "library" member), "adapters" (HBA_GetNumberOfAdapters), each
// null when that step was not reached, and "problem": null when every step
// worked, else the first thing that failed, in words.
Json ProbeLibrary(const std::string& program, const std::string& path);

// The loader probed: "path" (the file the system loaded, or the one asked
// for), "loads", "load_error", "missing" (the entry points it lacks, of
// those --loader needs: HBA_LoadLibrary, HBA_FreeLibrary,
// HBA_GetNumberOfAdapters, HBA_GetAdapterName, HBA_OpenAdapter,
// HBA_CloseAdapter), "problem". Its HBA_LoadLibrary is not called, so no
// vendor library is loaded.
Json ProbeLoader(const std::string& program, const std::string& path);

}  // namespace hbainfo
