// Hook points: named places in the library where a test stops a process or
// learns that the process got there. A kill test stops its victim exactly
// inside a lock or half-way through a change of shared memory, then kills
// it; a test of detach learns which of its steps ran.
//
// A point costs one atomic load while no handler is installed, which is
// always so in the shipped library: only a program that links the core
// itself installs one (the test-support library, tests/support/hooks.h),
// and so does the Windows library built over the simulated adapter host
// (a test build), from the environment.
#pragma once

namespace svf {

// Runs on the thread that reached the point, inside whatever locks that
// thread holds there; it may block (a victim waiting to be killed).
using HookHandler = void (*)(const char* point);

// Installs handler (null: none); any thread, at any time.
void SetHookHandler(HookHandler handler);

// Calls the handler installed, if any, with point.
void HookPoint(const char* point);

// The environment variable from which the Windows library built over the
// simulated adapter host (and no other build) records every point it
// reaches: the path of a file, to which each name is appended as a line.
inline constexpr const char* kHookRecordEnvironment = "SVFHBA_TEST_HOOK_RECORD";

// The points. Each name says where the thread is.
// TakeEntry (open), with the open-device mutex held.
inline constexpr const char* kHookOpenDeviceMutexHeld =
    "open-device-mutex-held";
// Attach, right after the process slot's in-use word was claimed and
// before the slot behind it is cleared.
inline constexpr const char* kHookAttachSlotClaimed = "attach-slot-claimed";
// Detach of a process that is ending (its other threads are gone).
inline constexpr const char* kHookDetachProcessEnding = "detach-process-ending";
// Detach, about to stop this process's callback threads and wait for them.
inline constexpr const char* kHookDetachThreadWaits = "detach-thread-waits";
// Detach, about to leave COM.
inline constexpr const char* kHookDetachComUninitialize =
    "detach-com-uninitialize";
// An adapter's AEN mutex has just been had and the event store settled for
// the adapter, before the holder's own work (event read, registration,
// poll, drain).
inline constexpr const char* kHookAenMutexHeld = "aen-mutex-held";
// The settle of an adapter has applied one registration request (the
// column set up or cleared); the request word is not cleared yet and the
// shared count not yet computed again.
inline constexpr const char* kHookAenRequestApplied = "aen-request-applied";
// A column write has pushed the tail (when the ring was full) and written
// the entry and its payload; the head has not moved yet.
inline constexpr const char* kHookColumnEntryWritten = "column-entry-written";
// A distribution has written every event of one column; the next column
// (of this or a later process slot) has not been written yet.
inline constexpr const char* kHookColumnDistributed = "column-distributed";
// A callback record's dispatch thread has drained its column once and
// returned from every callback of what it found (nothing, when the column
// was empty); it holds no lock and waits for its next wake.
inline constexpr const char* kHookDispatchDrained = "dispatch-drained";

}  // namespace svf
