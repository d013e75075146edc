// Hook points of the library (svf/hook_points.h) armed in a test process.
//
// A kill test stops its victim exactly where it wants it: the victim, a
// child driven line by line (child_process.h), arms a point and runs the
// call that reaches it; the thread that gets there writes the line
// "stopped <point>" to standard output, which the parent reads as the
// answer to its command, and then waits to be killed. No sleep hopes for
// the victim to be there: it is there when the line arrives.
//
// A test that only needs to know which points a process reached records
// them in a file, one name per line. The Windows library built over the
// simulated host does the same for the file that kHookRecordEnv names, so
// that a process that loads that library (and links no core of its own)
// can be watched from outside.
#pragma once

#include <string>

#include "svf/hook_points.h"

namespace svftest {

// From now on, the first thread of this process that reaches point after
// it has been passed `passes` times writes "stopped <point>" to standard
// output and waits to be killed (for at most kStoppedForMs, after which the
// process exits with kStoppedExitCode, so that a broken test does not
// hang). Other points run on.
void StopAtHookPoint(const std::string& point, unsigned passes = 0);
inline constexpr unsigned kStoppedForMs = 120000;
inline constexpr int kStoppedExitCode = 97;

// From now on every point reached is appended to the file at path, one
// name per line.
void RecordHookPoints(const std::string& path);

// Neither any more.
void ClearHookPoints();

// The environment variable that makes the Windows library built over the
// simulated host record its points (a file path).
inline constexpr const char* kHookRecordEnv = svf::kHookRecordEnvironment;

}  // namespace svftest
