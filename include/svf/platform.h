// The operating-system seam of the library.
//
// Every call the portable core (src/) makes into the operating system goes
// through the functions declared here. Exactly one back-end is compiled into
// a build: platform/win32/ (the Win32 API) or platform/posix/ (POSIX, with
// the registry and the devices of the host reached through the adapter-host
// endpoint, see docs/adapter-host-protocol.md). The core never tests which
// one it runs on.
//
// Error codes. Where an operation reports an error it reports a Win32 error
// code on both back-ends (kErrFileNotFound for a missing device, and so on),
// because the core hands some of these codes on unchanged as its own status.
// Each back-end translates its native errors once, at the call that produced
// them.
//
// Handles. `Handle` is an opaque number. kInvalidHandle (all ones) is never a
// valid handle of any kind; it is the value the core keeps in a free adapter
// table entry. Handles of different kinds are not interchangeable: close a
// handle only with the close operation of its kind.
//
// Threads. Every operation may be called from any thread; none keeps a lock
// after it returns except the mutex waits, which give the calling thread
// ownership of the mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace svf::plat {

using Handle = std::uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle(0);

// Win32 error codes reported by the operations below.
inline constexpr std::uint32_t kErrSuccess = 0;
inline constexpr std::uint32_t kErrFileNotFound = 2;
inline constexpr std::uint32_t kErrPathNotFound = 3;
inline constexpr std::uint32_t kErrAccessDenied = 5;
inline constexpr std::uint32_t kErrInvalidHandle = 6;
inline constexpr std::uint32_t kErrNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrGenFailure = 31;
inline constexpr std::uint32_t kErrNotSupported = 50;
inline constexpr std::uint32_t kErrInvalidParameter = 87;
inline constexpr std::uint32_t kErrInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrAlreadyExists = 183;
inline constexpr std::uint32_t kErrMoreData = 234;
inline constexpr std::uint32_t kErrDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrTimeout = 1460;

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Registry (read only)
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t kHkeyLocalMachine = 0x80000002u;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;

// Reads one value, as RegOpenKeyExA(root, keyPath, KEY_QUERY_VALUE) followed
// by RegQueryValueExA(valueName) and RegCloseKey would.
//   type:  optional; receives the value's registry type when the value exists.
//   data:  the caller's buffer of *size bytes (may be null when *size is 0).
//   size:  in: the room in data; out: the bytes written, or, with
//          kErrMoreData, the bytes the value needs.
// Returns kErrSuccess; kErrFileNotFound when the key or value is missing;
// kErrMoreData when the value does not fit (data is then left untouched);
// another Win32 code on other failures. A REG_SZ value's data includes its
// terminating NUL, as Windows stores it. Blocks on the adapter-host endpoint
// on POSIX.
std::uint32_t RegistryRead(std::uint32_t root, const char* keyPath,
                           const char* valueName, std::uint32_t* type,
                           void* data, std::uint32_t* size);

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kIoctlScsiMiniport = 0x0004D008u;
inline constexpr std::uint32_t kIoctlScsiGetAddress = 0x00041018u;

inline constexpr std::uint32_t kFileShareRead = 0x00000001u;
inline constexpr std::uint32_t kFileShareWrite = 0x00000002u;

// The largest input and the largest output of one device control that a
// back-end carries, the same on every back-end: 16 MiB less 64 KiB, so
// that a control's message with its fields stays within the adapter-host
// endpoint's 16 MiB, and far above the largest buffer a driver request
// needs (the target list's, 116 + 176136 bytes). DeviceControl and
// DeviceControlSplit refuse a longer inLength or outLength with
// kErrInvalidParameter, without reaching the device; a caller that sizes
// a buffer from a length it was given tests the length against this
// before it obtains the buffer.
inline constexpr std::uint32_t kMaxDeviceControl =
    16u * 1024u * 1024u - 64u * 1024u;

// Opens an existing device by its path ("\\.\scsi2:", "\\.\PhysicalDrive5")
// as CreateFileA(path, access, share, NULL, OPEN_EXISTING,
// FILE_ATTRIBUTE_NORMAL, NULL). On success writes the handle to *device and
// returns kErrSuccess; otherwise leaves *device as kInvalidHandle and
// returns a Win32 code (kErrFileNotFound when there is no such device).
// The adapter-host endpoint carries no sharing mode: a host applies its
// own.
std::uint32_t DeviceOpen(const char* path, std::uint32_t access,
                         std::uint32_t share, Handle* device);
// The same with FILE_SHARE_READ | FILE_SHARE_WRITE.
inline std::uint32_t DeviceOpen(const char* path, std::uint32_t access,
                                Handle* device) {
  return DeviceOpen(path, access, kFileShareRead | kFileShareWrite, device);
}

// One synchronous DeviceIoControl. in and out may be the same buffer. On
// success writes the output byte count to *bytesReturned (never more than
// outLength) and returns kErrSuccess; on failure returns a Win32 code and
// writes nothing past outLength bytes of out. Blocks until the device
// answers.
std::uint32_t DeviceControl(Handle device, std::uint32_t code, const void* in,
                            std::uint32_t inLength, void* out,
                            std::uint32_t outLength,
                            std::uint32_t* bytesReturned);

// The same device call with its output delivered in two places, so that a
// large answer lands straight where its reader keeps it: the output's
// first `split` bytes go to out, and its bytes from `split` on to tail
// (output byte split + k is tail[k]), at most outLength - split of them.
// out is the whole output buffer as the device sees it, outLength bytes
// (split <= outLength; tail may be null only when split == outLength). A
// back-end whose device takes one buffer (Win32 DeviceIoControl) receives
// the output into out and copies the part beyond split to tail; one that
// receives the output itself (the adapter-host endpoint) never writes out
// beyond split. So out's bytes from split on are not part of the result,
// and tail's beyond the output are never written. *bytesReturned counts
// the whole output, both parts. Errors and blocking as DeviceControl.
std::uint32_t DeviceControlSplit(Handle device, std::uint32_t code,
                                 const void* in, std::uint32_t inLength,
                                 void* out, std::uint32_t outLength,
                                 std::uint32_t split, void* tail,
                                 std::uint32_t* bytesReturned);

// Closes a device handle. kInvalidHandle is ignored.
void DeviceClose(Handle device);

// The generation of the connection to the adapter host that a device was
// opened on, where a back-end reaches its devices through one
// (platform/hostlink): the same for every device opened on one connection,
// another for the devices of a later connection. A host keeps no state of
// an ended connection's devices, and a host that answers a new connection
// may be a new host that knows nothing of what the old one was told (the
// driver's event reporting, for one). Devices of a lost connection fail
// their controls with kErrDeviceNotConnected. 0 for kInvalidHandle and for
// devices opened directly (the production Win32 back-end), which have no
// such connection.
std::uint32_t DeviceGeneration(Handle device);

// ---------------------------------------------------------------------------
// Named objects. Names are plain texts ("SVHbaApiOpenDeviceMutex"); on POSIX
// they live in the namespace selected by SVFHBA_NAMESPACE. An object lives
// while any process holds a handle to it; one whose holders all closed it or
// died starts afresh when next created.
//
// Who may open them. Win32: every object is created with a DACL that
// grants LocalSystem, the Administrators group and its creator alone (the
// SDDL "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)"), from its first moment;
// an object of the name that existed already is used only when its owner
// is LocalSystem, the Administrators group or this process's user, and is
// refused with kErrAccessDenied otherwise (someone else made it, with a
// DACL of their choice). POSIX: objects live in the adapter host's store,
// shared by the accounts of the host's group, or while no host has made
// one in the account's private directory (platform/posix/object_store.h); a
// store or directory of the wrong owner, group or mode is refused with
// kErrAccessDenied, and the reason goes to the debugger output, except
// where a name in a directory that anyone may write was taken first by
// another account: that one is passed by for the next private place (told
// on the debugger output too), and only when none is left is the call
// refused.
// ---------------------------------------------------------------------------

enum class WaitResult {
  kAcquired,   // the object was signalled / the mutex is now owned
  kAbandoned,  // mutex: its owner ended without releasing; now owned by us
  kTimedOut,
  kFailed,
};

// Creates or opens a named mutex, not owned (CreateMutexA(NULL, FALSE,
// name)). A mutex may be taken again by the thread that owns it (it counts
// the waits, as a Win32 mutex does). Returns kErrSuccess and the handle, or
// a Win32 code.
std::uint32_t MutexCreate(const char* name, Handle* mutex);
// Waits up to timeoutMs (kInfinite: without limit). Blocks.
WaitResult MutexWait(Handle mutex, std::uint32_t timeoutMs);
// Releases one ownership count held by the calling thread. Returns false
// when the calling thread does not own the mutex.
bool MutexRelease(Handle mutex);
void MutexClose(Handle mutex);

// Creates or opens a named auto-reset event, not signalled
// (CreateEventA(NULL, FALSE, FALSE, name)).
std::uint32_t EventCreate(const char* name, Handle* event);
// Signals the event; one waiter (present or future) takes the signal.
bool EventSet(Handle event);
// Waits up to timeoutMs (kInfinite: without limit). kAcquired when the
// signal was taken (the event is reset again). Blocks.
WaitResult EventWait(Handle event, std::uint32_t timeoutMs);
void EventClose(Handle event);

// Creates or opens a named shared mapping of size bytes, readable and
// writable (CreateFileMappingA on the paging file, PAGE_READWRITE). *existed
// tells whether the object existed before this call (Win32: the last error
// was ERROR_ALREADY_EXISTS). A mapping that is newly created is zero-filled.
// An existing mapping smaller than size (made by another program, or an
// older build) is refused with kErrInvalidHandle, as a name taken by
// another kind of object is: a view of it would be smaller than the caller
// expects.
std::uint32_t MappingCreate(const char* name, std::uint32_t size,
                            Handle* mapping, bool* existed);
// Maps the whole object for reading and writing (MapViewOfFile,
// FILE_MAP_WRITE, offset 0, length 0). Returns null on failure.
void* MappingMap(Handle mapping);
void MappingUnmap(void* view);
void MappingClose(Handle mapping);

// ---------------------------------------------------------------------------
// Whole pages of private memory, for a large buffer of which a call touches
// only the first bytes: the pages are zero when obtained and each is given
// physical memory only when it is first written (Win32: VirtualAlloc,
// MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE; POSIX: an anonymous private
// mmap). Unlike the C library's heap, releasing them hands them back to the
// system at once, so no later buffer of the heap finds its pages taken away.
// ---------------------------------------------------------------------------

// Returns size bytes (size > 0) at a page boundary, all zero, or null when
// the system gives none.
void* PagesObtain(std::size_t size);
// Gives back what PagesObtain returned for the same size; null does nothing.
void PagesRelease(void* pages, std::size_t size);

// ---------------------------------------------------------------------------
// Threads, time, identity
// ---------------------------------------------------------------------------

// Runs routine(argument) on a new thread (its result is not kept). Returns
// kErrSuccess and the thread's handle, or a Win32 code (kErrNotEnoughMemory
// when the system has no room for another thread) with *thread left as
// kInvalidHandle. Win32: returns once the new thread runs (a new thread
// waits for the loader lock before it starts, and must not start after the
// library has been unloaded), or after 30 s without that; so not to be
// called under the loader lock. Blocks that long at most.
using ThreadRoutine = std::uint32_t (*)(void* argument);
std::uint32_t ThreadStart(ThreadRoutine routine, void* argument,
                          Handle* thread);
// Waits up to timeoutMs (kInfinite: without limit) for the thread to have
// left the library: its routine has returned and the thread runs no more of
// the library's code (it may still be ending inside the system). Returns
// kAcquired then (and at every later call), kTimedOut, or kFailed for a
// handle that is not a thread's. The thread gives this signal itself, as
// its last act, so the wait also works where a thread cannot end: under the
// Windows loader lock, in the library's unload, which an ending thread
// waits for. The calling thread must not wait for itself. Blocks.
WaitResult ThreadWait(Handle thread, std::uint32_t timeoutMs);
// Gives the handle up; a thread that has not left yet goes on without it.
// Not while another thread waits on the same handle.
void ThreadClose(Handle thread);
// Sleeps; 0 gives up the rest of the time slice. Blocks.
void SleepMs(std::uint32_t milliseconds);
// Milliseconds on a clock that never goes back and that every process of
// the machine reads alike, so that a time one process writes into shared
// memory can be compared with another's reading (Win32: GetTickCount64,
// counted from the system's start; POSIX: CLOCK_MONOTONIC). Never blocks.
std::uint64_t MonotonicMs();

// The calling process's and thread's identifiers. POSIX: each read from
// the system once, and again in the child after a fork, so that asking
// costs nothing.
std::uint32_t CurrentProcessId();
std::uint32_t CurrentThreadId();
// Whether a process of that identifier exists (or may: one that cannot be
// asked about, another account's, counts as existing; POSIX: a process that
// has ended but is not yet reaped counts as existing too). A process of
// another PID namespace (POSIX) cannot be seen and counts as gone, so the
// processes that share a store of named objects must share one. Never
// blocks.
bool ProcessExists(std::uint32_t processId);
// When the process of that identifier started, as a number that stays the
// same for the life of that process and differs, but for chance, for a
// later process that is given the same identifier (Win32: its creation
// time from GetProcessTimes, in 100 ns units since 1601; POSIX: the
// starttime field of /proc/<pid>/stat, in clock ticks since the system
// started). Returns true and writes *startTime, or returns false and
// writes nothing when there is no such process or it cannot be asked (on
// Win32 another account's may refuse). Never blocks (POSIX reads one file
// of /proc).
bool ProcessStartTime(std::uint32_t processId, std::uint64_t* startTime);

// Hands one text to the debugger output (OutputDebugStringA). POSIX: appends
// it to the sink SVFHBA_DEBUG_OUTPUT names (a file path, or "stderr"), and
// nowhere when it is unset. The library writes nothing else of its own
// anywhere: never to the host program's standard output or error.
void DebugOutput(const char* text);
// Whether a text handed to DebugOutput now could go anywhere, so that a
// caller formats its line only then. POSIX: SVFHBA_DEBUG_OUTPUT is set and
// not empty. Win32: always (whether a debugger listens is the test that
// OutputDebugStringA makes itself).
bool DebugOutputWanted();

// ---------------------------------------------------------------------------
// The library file
// ---------------------------------------------------------------------------

// The directory in which the library file is looked for, without a trailing
// separator, as GetSystemDirectoryA: returns the length written (without
// NUL) when it fits in size, the size needed (with NUL) when it does not,
// and 0 on failure. Win32: the system directory. POSIX: the directory of the
// loaded library itself.
std::uint32_t LibraryDirectory(char* buffer, std::uint32_t size);
// The separator between a directory and a file name ('\\' or '/').
char PathSeparator();
// The library's own file name ("svfcapi2.dll", "libsvfcapi2.so.2", its soname).
const char* LibraryFileName();

// Keeps the library's code in the process until the process ends, whatever
// unloads it later, so that a thread of the library that runs on after an
// unload that could not wait for it never finds its code gone. Win32:
// GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN |
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) with an address inside the
// module; meant for DLL_PROCESS_DETACH, under the loader lock, where it
// keeps the module from being unmapped when that detach returns (a later
// LoadLibrary then gets the same module, attached again). In a program
// that links the library's code itself it pins the program, which stays
// anyway. POSIX: the shared library is linked with -z nodelete, so the
// system never unmaps it while the process runs, and there is nothing to
// do. Returns whether the code stays. Blocks on nothing but the loader
// lock (Win32), which the caller may already hold.
bool PinLibrary();

struct CalendarTime {
  std::uint16_t year, month /* 1-12 */, dayOfWeek /* Sunday 0 */, day, hour,
      minute, second, milliseconds;
};
// The last-write time of the file at path, in UTC, as FindFirstFileA and
// FileTimeToSystemTime give it. Returns kErrSuccess, kErrFileNotFound, or
// another Win32 code.
std::uint32_t FileLastWriteTime(const char* path, CalendarTime* time);

// ---------------------------------------------------------------------------
// Files the library writes: under fixed names in the current directory,
// and under a name a setting gives
// ---------------------------------------------------------------------------

// Opens the file at path for writing in text mode and empties it, as
// fopen(path, "w") does, but only when path names a regular file of one
// name: the call fails (returns null) when path is a symbolic link (POSIX)
// or a reparse point (Win32), or leads to another file than the one of
// that name in its directory (Win32: a Unix link under Wine, which is no
// reparse point there), not a regular file, a file with further hard
// links, or (POSIX) a file that belongs to another account, so that a link
// or a file placed under a fixed name by someone who may write the
// directory cannot turn the write onto another file. Nothing is emptied or
// created then. createMissing: a missing file is created (mode 0600 on
// POSIX); otherwise the call fails for it. Blocks only on the file system.
// The caller closes the stream with fclose.
std::FILE* FileOpenEmptied(const char* path, bool createMissing);

// Opens the file at path for appending in text mode, as fopen(path, "a")
// does: created when missing, what it holds kept, every write at its end.
// For a file whose name comes from a setting (a handle's trace file).
// POSIX: a missing file is created with mode 0600, and the call fails with
// kErrAccessDenied, creating and writing nothing, when path is a symbolic
// link, names something other than a regular file, or a file that belongs
// to another account (the setting comes from the adapter host, which
// others may have told it). Win32: fopen's own open (the setting lives
// under HKEY_LOCAL_MACHINE, which only administrators write). Returns
// kErrSuccess with the stream in *stream (the caller closes it with
// fclose); otherwise *stream is null and the code is kErrPathNotFound (a
// directory of the path is missing), kErrAccessDenied or another Win32
// code. Blocks only on the file system.
std::uint32_t FileOpenAppending(const char* path, std::FILE** stream);

// ---------------------------------------------------------------------------
// COM (Win32); POSIX succeeds without doing anything.
// ---------------------------------------------------------------------------

// CoInitializeEx(NULL, COINIT_MULTITHREADED); the HRESULT as a 32-bit value.
std::int32_t ComInitialize();
// CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_DEFAULT,
// RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL).
std::int32_t ComInitializeSecurity();
void ComUninitialize();

}  // namespace svf::plat

// ---------------------------------------------------------------------------
// Library load and unload. The back-end calls these from its load hook
// (DllMain on Win32, a constructor and destructor on POSIX), on the loading
// thread, one at a time. The core defines them.
// ---------------------------------------------------------------------------
namespace svf {
// Returns false when the library cannot be used in this process.
bool LibraryAttach();
// processEnding: the process is ending and its other threads are already
// gone (Win32: DllMain's reserved argument is not null), so detach waits
// for none of them. POSIX: false; the destructor runs in exit(), while the
// other threads still run. Returns true when the library stays as it is,
// still attached and kept loaded (PinLibrary), because a thread of its own
// still runs and will come back into it; the load hook then leaves
// everything of the module as it is (Win32: the C runtime is not shut
// down). False when it has given everything back, or was not attached.
bool LibraryDetach(bool processEnding = false);
}  // namespace svf
