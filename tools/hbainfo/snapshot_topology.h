// snapshot, the file: a capture (snapshot_capture.h) written as a topology
// of the simulated host (docs/simulator.md), so that svfsim serves it and
// the library answers as it answered on the machine, with a header object
// "snapshot" that says how it was captured.
//
// What the table showed becomes the driver records it came from (the node
// and port records, the target list, the OS devices); what the driver
// answers whole (INQUIRY data, REPORT LUNS, RNID, RLS, RPS, the name
// server) goes in as the bytes captured; a call that failed becomes a
// fault of the topology that fails it the same way. What the library
// cannot give back (another vendor's values that this library computes
// itself) is listed in the header as not replayed.
#pragma once

#include <string>

#include "commands.h"
#include "snapshot_capture.h"

namespace hbainfo::snapshot {

// The topology format this hbainfo writes.
inline constexpr int kFormat = 1;

// What the header says besides the capture itself.
struct HeaderFacts {
  std::string captured;  // "2027-01-05T10:11:12Z"
  std::string host;      // the machine's name
  std::string tool;      // "hbainfo 2.0.0.15"
  Json library;          // LibraryJson of the table
  bool throughLoader = false;
  bool anonymized = false;
  Skip skip;
};

// The snapshot document: "format", "snapshot" (the header), "ports" and
// "osDevices".
Json SnapshotDocument(const Capture& capture, const HeaderFacts& facts);

// The document without its header, as two snapshots of the same machine
// compare.
Json WithoutHeader(Json document);

}  // namespace hbainfo::snapshot
