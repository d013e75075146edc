// snapshot, the capture: every answer of the machine's adapters that the
// entry-point table gives, call by call, kept as the table gave it (the
// records, and the bytes of the SCSI commands, link services, RNID and
// CT exchanges), with the status of every call that failed. The capture
// goes on past a failed call: what the machine could not answer is part
// of the picture. snapshot_topology.h turns it into a topology of the
// simulated host; snapshot_anonymize.h replaces what names the machine.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "hba_std.h"
#include "scsi_text.h"

namespace hbainfo::snapshot {

using Bytes = std::vector<std::uint8_t>;

// What one call gave: whether it was made, its status, and for a SCSI
// command that got CHECK CONDITION the sense data.
struct Outcome {
  bool made = false;
  HBA_STATUS status = HBA_STATUS_OK;
  Bytes sense;
  bool ok() const { return made && status == HBA_STATUS_OK; }
};

// A call whose answer is bytes: the bytes as the library handed them over
// (for a link service that was rejected, the LS_RJT).
struct Answer {
  Outcome outcome;
  Bytes data;
};

// The VPD pages asked of every unit: the list, the serial number and the
// device identification (the pages hbainfo decodes).
inline constexpr std::array<std::uint8_t, 3> kPages = {0x00, 0x80, 0x83};

struct LunCapture {
  FcpLun lun{};
  bool listed = false;  // in the target's REPORT LUNS answer (else only
                        // in the mapping, found by the library's probe)
  Answer inquiry;       // standard INQUIRY data
  std::array<Answer, kPages.size()> pages;
  Answer capacity;  // READ CAPACITY (10) data
};

// A port discovered behind own port 0: the remote port of its target
// calls.
struct TargetCapture {
  std::uint32_t index = 0;  // discovered-port index
  Outcome attributes;
  HBA_PORTATTRIBUTES attrs{};
  Answer rls, rps, rnid;  // rnid: the data after the LS_ACC word
  Answer reportLuns;
  std::vector<LunCapture> luns;
};

// One name server exchange.
struct CtCapture {
  std::uint16_t command = 0;
  std::uint32_t portId = 0;  // GPN_ID, GNN_ID
  Bytes request;
  Answer answer;
};

struct OwnPortCapture {
  std::uint32_t index = 0;
  Outcome attributes;
  HBA_PORTATTRIBUTES attrs{};
  Outcome statistics;
  HBA_PORTSTATISTICS stats{};
  Outcome fcpStatistics;
  HBA_FC4STATISTICS fcp{};
  bool onFabric = false;
  std::vector<CtCapture> nameServer;  // GID_FT, then GPN_ID and GNN_ID
  std::vector<TargetCapture> discovered;
};

struct AdapterCapture {
  std::uint32_t index = 0;
  std::string name;
  Json library;  // --loader: the adapter's vendor library; else null
  Outcome open;
  Outcome attributes;
  HBA_ADAPTERATTRIBUTES attrs{};
  std::vector<OwnPortCapture> ports;
  Outcome management;
  HBA_MGMTINFO mgmt{};
  Outcome mapping;
  std::vector<HBA_FCPSCSIENTRYV2> entries;
};

// What a snapshot leaves out (--skip).
struct Skip {
  bool luns = false;    // REPORT LUNS, the mapping and every unit's commands
  bool fabric = false;  // the name server, RLS, RPS and RNID to remote ports
  bool stats = false;   // port and FCP statistics
};

// An adapter the loader lists whose library gives it no name: it cannot
// be opened, and its failed HBA_GetAdapterName is what there is of it.
struct UnnamedAdapter {
  std::uint32_t index = 0;
  std::string why;  // as `adapters` shows it
  Outcome name;     // HBA_GetAdapterName
  Json library;     // its vendor library, as for the others
};

struct Capture {
  Json library;  // the library's attributes (LibraryJson), or null
  std::vector<AdapterCapture> adapters;
  std::vector<UnnamedAdapter> unnamed;  // --loader only
  std::uint64_t planned = 0;  // the calls the capture planned, and made
  std::uint64_t made = 0;
};

// Where the capture reports how far it is: calls made of those planned,
// and what the call being made asks (the adapter, remote port, unit).
using ProgressSink = std::function<void(
    std::uint64_t made, std::uint64_t planned, const std::string& what)>;

// Thrown when `stopped` says to stop (between two calls).
struct Interrupted {};

struct CaptureOptions {
  Skip skip;
  // The library file loaded: its attributes are asked first (one call,
  // HBA_GetVendorLibraryAttributes); empty: not asked.
  std::string libraryPath;
  // --loader: the vendor library of adapter `index` (one call of the
  // loader each); empty: none asked.
  std::function<Json(std::uint32_t index)> adapterLibrary;
  ProgressSink progress;          // may be empty
  std::function<bool()> stopped;  // may be empty
};

// Captures every adapter the table lists. Throws the Failure of
// ResolveTargets (no adapter host) and Interrupted; every other failure is
// an Outcome in the capture. Every call it plans it makes: at the end
// planned == made.
Capture CaptureMachine(const HBA_ENTRYPOINTSV2& table, const HostCheck& host,
                       const CaptureOptions& options);

// The LUN number the library addresses an FCP LUN by (what the mapping
// shows as ScsiOSLun): byte 1 + 256 x byte 2 when byte 1 is not 0, else 0.
std::uint32_t LibraryLunNumber(const FcpLun& lun);

// The calls of a capture that failed, in the order made, with what each
// asked (for the header's failed calls).
struct CallRecord {
  std::string call;
  std::string subject;
  const Outcome* outcome;
};
std::vector<CallRecord> FailedCalls(const Capture& capture);

}  // namespace hbainfo::snapshot
