// snapshot [-o FILE] [--anonymize] [--skip luns|fabric|stats ...]: what
// the machine's adapters answer, through the entry-point table alone,
// written as a topology that svfsim serves back (docs/hbainfo.md,
// "snapshot"; docs/simulator.md). The file appears whole or not at all:
// it is written under a new name in its folder and renamed over FILE at
// the end; Ctrl-C or SIGTERM before then leaves nothing.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "loader_source.h"
#include "snapshot_capture.h"

namespace hbainfo {

struct SnapshotOptions {
  std::string output;  // empty: standard output
  bool anonymize = false;
  std::vector<std::string> skip;  // "luns", "fabric", "stats"
};

// Adds the command and its options to the tool's command line.
CLI::App* AddSnapshotCommand(CLI::App& app, SnapshotOptions* options);

// Exit code of a snapshot stopped by Ctrl-C or SIGTERM (nothing written).
inline constexpr int kExitInterrupted = 130;

// The snapshot document of the machine behind `table` (the capture, its
// anonymization when asked, the document with its header; the library's
// attributes asked when `options.libraryPath` is given). The capture's
// figures go to *capture when given. Throws what CaptureMachine throws.
Json SnapshotOf(const HBA_ENTRYPOINTSV2& table, const HostCheck& host,
                const snapshot::CaptureOptions& options, bool anonymize,
                const std::string& tool, snapshot::Capture* capture = nullptr);

// Captures the machine through the source's table and writes the file
// (or the document to `out`). With -o the report goes to `out` as text,
// or as JSON with `json`; messages go to `err`, and while the capture runs
// its progress, when `progress` (the error stream is a terminal and the
// report is not JSON). `tool` is the tool's own name and version for the
// header. Returns an ExitCode, or kExitInterrupted.
int RunSnapshot(const AdapterSource& source, const SnapshotOptions& options,
                const HostCheck& host, bool json, bool progress,
                const std::string& tool, std::ostream& out, std::ostream& err);

}  // namespace hbainfo
