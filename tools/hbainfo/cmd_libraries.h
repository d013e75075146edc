// libraries: the vendor libraries registered with the common HBA API
// loaders, read from where the loader reads them (/etc/hba.conf; under
// Windows the subkeys of HKEY_LOCAL_MACHINE\SOFTWARE\SNIA\HBA), each
// probed as the loader would use it, in a child process of its own
// (loader_probe.h). docs/hbainfo.md, "libraries".
#pragma once

#include <iosfwd>
#include <string>

#include "commands.h"

namespace hbainfo {

// The command's document: "registrations" (where they were read: "place",
// "present", "error") and "libraries", one per registration in the
// loader's order: "name", "path", "where", "skipped" (null, or why the
// loader skips it), "entry_problem" (null, or what is wrong with the entry
// as written), then the probe's members (ProbeLibrary); "problem" is the
// first of these that is not null. `program` runs the probes.
Json LibrariesJson(const std::string& program);
void PrintLibraries(const Json& doc, std::ostream& out);
// Runs the command: 0 when the registrations could be read (whatever they
// hold), 1 when they could not.
int RunLibraries(const std::string& program, bool json, std::ostream& out,
                 std::ostream& err);

// --loader's adapters listing: the registered libraries that give no
// adapter, with why (from RegisteredLibrariesJson's "libraries").
void PrintLibrariesBesideAdapters(const Json& libraries, std::ostream& out);
// The text of an adapter's vendor library: "/usr/lib/libx.so.2 (Vendor
// 1.2, built 2024-05-01 12:00:00 UTC, API version 2), registered as NAME".
std::string AdapterLibraryText(const Json& library);

}  // namespace hbainfo
