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
//
// A test that waits for a thread of the library to have got somewhere
// counts the passes of a point, by thread, and waits for the count it
// needs: no sleep hopes for the thread to be done.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

// From now on every pass of point (one of the names of svf/hook_points.h)
// is counted, by the thread that makes it, and WaitForHookPasses looks
// again at each pass.
void CountHookPasses(const char* point);

// The passes counted since CountHookPasses, by the identifier of the
// thread that made them (svf::plat::CurrentThreadId).
using HookPasses = std::map<std::uint32_t, std::uint64_t>;
HookPasses CountedHookPasses();

// The passes counted on the calling thread.
std::uint64_t CountedHookPassesOfThisThread();

// Waits up to timeoutMs until done(the passes counted) holds; true when it
// does.
bool WaitForHookPasses(const std::function<bool(const HookPasses&)>& done,
                       std::uint32_t timeoutMs);

// None of them any more.
void ClearHookPoints();

// The environment variable that makes the Windows library built over the
// simulated host record its points (a file path).
inline constexpr const char* kHookRecordEnv = svf::kHookRecordEnvironment;

}  // namespace svftest
