// What every benchmark of the program shares: the simulated host served
// inside the program and the library's entry-point table. main.cpp starts
// the host and attaches the library before any benchmark runs, and detaches
// it after the last.
#pragma once

#include <string>

#include "hba_std.h"
#include "svf/adapter_table.h"
#include "svfsim/host.h"
#include "svfsim/server.h"

namespace svfbench {

// The host requests go to (the default topology: adapters on SCSI ports 2
// and 5), and the server in front of it (whose request log gives a call's
// exchanges).
svfsim::Host& Host();
svfsim::Server& Server();

// The JSON text of the topology served now.
const std::string& ServedTopology();

// The table as a loader receives it from HBA_RegisterLibraryV2.
const HBA_ENTRYPOINTSV2& Table();

// Adapter 0, opened through the table for the whole run (its handle and
// its AdapterTable entry), for the benchmarks that send driver requests.
HBA_HANDLE Adapter0Handle();
inline constexpr int kAdapter0Port = 2;  // its SCSI port
svf::AdapterSlot& Adapter0();

// Serves a topology (JSON; empty: the default one) in place of the current
// host and opens its adapter 0 again as Adapter0Handle(): the devices of a
// replaced host are gone. False, with a message on the standard error,
// when that fails.
bool ServeTopology(const std::string& json);

// Closes adapter 0 (Adapter0Handle() is 0 until it is opened again).
void CloseAdapter0();
// Points the library at another endpoint (SVFHBA_HOST), with a new
// connection, and opens adapter 0 there. False, with a message on the
// standard error, when that fails.
bool UseEndpoint(const std::string& endpoint);

}  // namespace svfbench
