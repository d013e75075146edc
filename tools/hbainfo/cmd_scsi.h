// inquiry, reportluns and readcap: one SCSI command to a logical unit
// behind a remote port of the adapter (HBA_ScsiInquiryV2,
// HBA_ScsiReportLUNsV2, HBA_ScsiReadCapacityV2), decoded.
#pragma once

#include <iosfwd>
#include <string>

#include "command_support.h"

namespace hbainfo {

// Fills entry["inquiry"], entry["report_luns"] or entry["read_capacity"]
// for the adapter. A CHECK CONDITION is a Failure whose JSON carries the
// decoded sense data; a remote port the adapter does not list is a missing
// port (exit code 4).
void GatherScsi(const AdapterContext& adapter, Json& entry);

// The text form of what GatherScsi filled in.
void PrintScsi(const Json& adapter, const Request& request, std::ostream& out);

}  // namespace hbainfo
