// luns: the FCP target mapping of an adapter's port 0, from
// HBA_GetFcpTargetMappingV2, with each unit's device type from a standard
// INQUIRY. Also part of the no-argument summary.
#pragma once

#include <iosfwd>
#include <string>

#include "command_support.h"

namespace hbainfo {

// Fills entry["luns"] for the adapter (in the summary only when the
// library has the mapping: an empty slot or HBA_STATUS_ERROR_NOT_SUPPORTED
// leaves it out). While the walk runs, and when
// request.progress is set, a line of what is mapped (the discovered ports
// asked as targets, then the units asked for their type) and the time it
// took so far goes to `progress` (the error stream), erased again when
// done. Throws a
// Failure when a call fails.
void GatherLuns(const AdapterContext& adapter, std::ostream& progress,
                Json& entry);

// The text form of entry["luns"].
void PrintLuns(const Json& luns, std::ostream& out);

// The JSON form of one mapping entry (without the INQUIRY's members).
Json MappingEntryJson(const HBA_FCPSCSIENTRYV2& e);

}  // namespace hbainfo
