// The library's trace writers: debugger lines (always written) and the
// per-handle trace file (written only when the handle has one).
//
// None of the writers takes a lock. A debugger line and a trace-file entry
// are each handed to their sink in one call, so they are never split; a hex
// dump is written piece by piece and another thread's entry on the same
// stream may fall inside it. Write errors are ignored.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "hba_std.h"
#include "svf/adapter_table.h"

// The printf-format check of the writers. mingw-w64's C++ runtime formats
// with its own C99 printf, whose archetype it names __MINGW_PRINTF_FORMAT;
// everywhere else that is plain printf.
#if defined(__MINGW_PRINTF_FORMAT)
#define SVF_PRINTF_FORMAT(fmt, args) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#else
#define SVF_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace svf {

// The 8 characters that start every debugger line's bracket.
inline constexpr const char* kDebugPrefix = "SVFAPI2:";
// The area a debugger line is built in; longer messages are cut so that the
// line still ends with its line feed.
inline constexpr std::size_t kDebugLineRoom = 1024;

// One debugger line: "[SVFAPI2:](<thread id>): " + the caller's text + "\n",
// handed to the platform's debugger output in one call.
void DebugTrace(const char* format, ...) SVF_PRINTF_FORMAT(1, 2);

// Builds the debugger line of DebugTrace for thread threadId into line
// (room bytes, at least 2): the text is cut where it would not fit, and the
// line always ends with its line feed and a terminator. Returns its length.
std::size_t FormatDebugLine(char* line, std::size_t room,
                            std::uint32_t threadId, const char* format,
                            va_list args) SVF_PRINTF_FORMAT(4, 0);

// One trace-file entry: "<module>(<line, %04d>): " + the caller's text, in
// one stream call; no line feed is added and nothing is flushed. stream must
// be open.
void FileTrace(const char* module, int line, std::FILE* stream,
               const char* format, ...) SVF_PRINTF_FORMAT(4, 5);

// The most bytes a dump shows.
inline constexpr std::uint32_t kHexDumpMax = 256;
inline constexpr std::uint32_t kHexDumpRow = 16;

// A dump of up to 256 bytes of buffer: an "Actual Buffer Length" line when
// length is above 256, a "Length Showing" line, then rows of 16 bytes with
// their offset, hexadecimal bytes and printable characters.
void HexDump(std::FILE* stream, const void* buffer, std::uint32_t length);

// The envelope header lines of a request or reply buffer (the whole
// envelope, from its SRB_IO_CONTROL header) and a dump of its payload;
// length counts the 88-byte EXT_IOCTL block and the payload bytes to show.
// Does nothing when the slot has no trace file.
void DumpIoctlBuffer(const AdapterSlot& slot, const void* buffer,
                     std::uint32_t length);

// Opens (or, with a null path, only closes) the trace file of open handle
// h: an open trace file is closed first, then path is opened for appending
// in text mode (plat::FileOpenAppending: on POSIX never through a link,
// never another account's file, created 0600). Returns HBA_STATUS_OK,
// HBA_STATUS_ERROR_INVALID_HANDLE when h is not open, or a Win32 error code
// when the file cannot be opened (the handle then has no trace file).
std::uint32_t OpenTraceFile(HBA_HANDLE h, const char* path);

// Where the trace-file name setting lives (HKEY_LOCAL_MACHINE).
inline constexpr const char* kTraceSettingKey = "SOFTWARE\\SNIA\\HBA\\SVFCHB";
inline constexpr const char* kTraceSettingValue = "DebugFile";
// Room for a trace file's name: the setting (at most 255 characters) and
// the handle's suffix.
inline constexpr std::size_t kTraceNameRoom = 512;

// The trace file name of handle h, opened by the adapter name adapterName,
// from the "DebugFile" setting debugFile:
//   with a "."   : "<base>_Idx<N>_Hdl<h>_Pid<pid>Tid<tid>.<extension>", split
//                  at the first "."; N is the number after the last "-" of
//                  adapterName;
//   without one  : debugFile followed by the characters after the last "-"
//                  of adapterName.
// Returns false (and writes an empty text) when debugFile is empty, when
// adapterName has no "-", or when the name does not fit room.
bool FormTraceFileName(const char* debugFile, const char* adapterName,
                       HBA_HANDLE h, std::uint32_t processId,
                       std::uint32_t threadId, char* out, std::size_t room);

// Gives open handle h its trace file: reads "DebugFile", forms the name with
// the calling process and thread, and opens it with OpenTraceFile. A missing
// setting, or a file that cannot be opened, leaves h without a trace file.
// Called by the open by name once the handle is open.
void OpenHandleTraceFile(HBA_HANDLE h, const char* adapterName);

// Module names carried by trace-file lines.
inline constexpr const char* kModHbaapi = "hbaapi";
inline constexpr const char* kModAttr = "attr";
inline constexpr const char* kModCt = "ct";
inline constexpr const char* kModMgt = "mgt";
inline constexpr const char* kModPbmap = "pbmap";
inline constexpr const char* kModScsi = "scsi";
inline constexpr const char* kModWmi = "wmi";

}  // namespace svf
