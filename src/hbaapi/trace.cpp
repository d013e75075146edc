// Debugger lines, trace-file entries, hex dumps and the per-handle trace
// file.
#include "svf/trace.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "svf/driver_records.h"
#include "svf/platform.h"

namespace svf {

std::size_t FormatDebugLine(char* line, std::size_t room,
                            std::uint32_t threadId, const char* format,
                            va_list args) {
  if (room < 2) {
    if (room == 1) line[0] = '\0';
    return 0;
  }
  // The last two bytes are kept for the line feed and the terminator.
  const std::size_t limit = room - 1;
  int used = std::snprintf(line, limit, "[%s](%lu): ", kDebugPrefix,
                           static_cast<unsigned long>(threadId));
  std::size_t at = used < 0 ? 0 : static_cast<std::size_t>(used);
  if (at > limit - 1) at = limit - 1;
  int n = std::vsnprintf(line + at, limit - at, format, args);
  if (n > 0) {
    const std::size_t fits = limit - at - 1;
    at +=
        static_cast<std::size_t>(n) < fits ? static_cast<std::size_t>(n) : fits;
  }
  line[at] = '\n';
  line[at + 1] = '\0';
  return at + 1;
}

void DebugTrace(const char* format, ...) {
  // Nothing is made for a line that goes nowhere.
  if (!plat::DebugOutputWanted()) return;
  char line[kDebugLineRoom];
  va_list args;
  va_start(args, format);
  FormatDebugLine(line, sizeof line, plat::CurrentThreadId(), format, args);
  va_end(args);
  plat::DebugOutput(line);
}

void FileTrace(const char* module, int line, std::FILE* stream,
               const char* format, ...) {
  if (stream == nullptr) return;
  // The caller's text is formatted first so that the entry goes to the
  // stream in one call; the module name is never read as a format.
  char small[512];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass over the same arguments needs a copy taken
  // beforehand.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  const char* text = small;
  std::unique_ptr<char[]> large;
  // n leaves out the terminator, so 511 characters still fit in small and 512 do not. If the
  // larger buffer cannot be had, the entry goes out with its first 511 characters.
  if (n >= static_cast<int>(sizeof small)) {
    large.reset(new (std::nothrow) char[static_cast<std::size_t>(n) + 1]);
    if (large) {
      std::vsnprintf(large.get(), static_cast<std::size_t>(n) + 1, format,
                     again);
      text = large.get();
    }
  }
  va_end(again);
  if (n < 0) return;
  std::fprintf(stream, "%s(%04d): %s", module, line, text);
}

void HexDump(std::FILE* stream, const void* buffer, std::uint32_t length) {
  if (stream == nullptr) return;
  if (length > kHexDumpMax) {
    std::fprintf(stream, "Actual Buffer Length %d\n", static_cast<int>(length));
    length = kHexDumpMax;
  }
  std::fprintf(stream, "Length Showing = %d\n", static_cast<int>(length));
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // A null buffer still gets its length line, but no rows.
  if (bytes == nullptr) return;
  for (std::uint32_t row = 0; row < length; row += kHexDumpRow) {
    std::fprintf(stream, "  %04x : ", static_cast<unsigned>(row));
    for (std::uint32_t i = row; i < row + kHexDumpRow; ++i) {
      if (i < length) {
        std::fprintf(stream, " %02x", static_cast<unsigned>(bytes[i]));
      } else {
        // Three blanks are as wide as one " %02x", which keeps the text column of a short last row
        // aligned.
        std::fprintf(stream, "   ");
      }
    }
    std::fprintf(stream, "  :  ");
    for (std::uint32_t i = row; i < row + kHexDumpRow; ++i) {
      int c = ' ';
      if (i < length) {
        // Bytes outside printable ASCII show as a dot, so that a line feed or control byte in the
        // data cannot break up the row.
        c = (bytes[i] >= 0x20 && bytes[i] <= 0x7E) ? bytes[i] : '.';
      }
      std::fprintf(stream, "%c", c);
    }
    std::fprintf(stream, "\n");
  }
}

// length counts the EXT_IOCTL block and the data, not the SRB header: SendRequest passes
// requestLength + kExtIoctlSize, so a 16-byte request dumps 16 data bytes. The header fields are
// read whatever length says, so buffer must hold a whole envelope.
void DumpIoctlBuffer(const AdapterSlot& slot, const void* buffer,
                     std::uint32_t length) {
  std::FILE* stream = slot.TraceFile;
  if (stream == nullptr || buffer == nullptr) return;
  namespace env = drv::envelope;
  const auto* b = static_cast<const std::uint8_t*>(buffer);
  std::fprintf(stream, "SRB_IO_CONTROL %d, 0x%x, %d, Code 0x%08x, Length %d\n",
               static_cast<int>(drv::GetU32(b + env::kHeaderLength)),
               static_cast<unsigned>(drv::GetU32(b + env::kSignature)),
               static_cast<int>(drv::GetU32(b + env::kTimeout)),
               static_cast<unsigned>(drv::GetU32(b + env::kControlCode)),
               static_cast<int>(drv::GetU32(b + env::kLength)));
  std::fprintf(stream, "EXT_IOCTL SubCode 0x%08x, Instance %d, ReqLen %d\n",
               static_cast<unsigned>(drv::GetU16(b + env::kSubCode)),
               static_cast<int>(drv::GetU16(b + env::kInstance)),
               static_cast<int>(drv::GetU32(b + env::kReqLen)));
  // A length below the block's size gives 0 instead of wrapping around to a huge count.
  std::uint32_t shown =
      length > env::kExtIoctlSize ? length - env::kExtIoctlSize : 0;
  HexDump(stream, b + env::kData, shown);
}

std::uint32_t OpenTraceFile(HBA_HANDLE h, const char* path) {
  if (!IsOpenHandle(h)) return HBA_STATUS_ERROR_INVALID_HANDLE;
  AdapterSlot& slot = AdapterTable[h];
  if (slot.TraceFile != nullptr) {
    std::fclose(slot.TraceFile);
    slot.TraceFile = nullptr;
  }
  if (path == nullptr) return HBA_STATUS_OK;
  // The back-end's open: on POSIX the name may come from whoever told the
  // adapter host its setting, so it refuses a link and another account's
  // file there.
  std::FILE* stream = nullptr;
  const std::uint32_t e = plat::FileOpenAppending(path, &stream);
  if (e != plat::kErrSuccess) return e;
  slot.TraceFile = stream;
  return HBA_STATUS_OK;
}

// With a dot in debugFile the ids go before the extension: "trace.log", adapter "abc-3", handle 5,
// process 100 and thread 200 give "trace_Idx3_Hdl5_Pid100Tid200.log". Without one, the text after
// the dash is appended: "trace" gives "trace3". On false, out is empty if it has any room.
bool FormTraceFileName(const char* debugFile, const char* adapterName,
                       HBA_HANDLE h, std::uint32_t processId,
                       std::uint32_t threadId, char* out, std::size_t room) {
  if (out == nullptr || room == 0) return false;
  out[0] = '\0';
  if (debugFile == nullptr || debugFile[0] == '\0' || adapterName == nullptr) {
    return false;
  }
  // The last dash counts, so "a-b-12" yields "12".
  const char* dash = std::strrchr(adapterName, '-');
  if (dash == nullptr) return false;
  const char* suffix = dash + 1;
  int n = 0;
  const char* dot = std::strchr(debugFile, '.');
  if (dot != nullptr) {
    // The adapter number as the open by name reads it: leading blanks and a
    // sign allowed, no digits give 0.
    long number = std::strtol(suffix, nullptr, 10);
    n = std::snprintf(out, room, "%.*s_Idx%d_Hdl%d_Pid%dTid%d.%s",
                      static_cast<int>(dot - debugFile), debugFile,
                      static_cast<int>(number), static_cast<int>(h),
                      static_cast<int>(processId), static_cast<int>(threadId),
                      dot + 1);
  } else {
    n = std::snprintf(out, room, "%s%s", debugFile, suffix);
  }
  // A cut name would point to a different file, so it is dropped entirely.
  if (n < 0 || static_cast<std::size_t>(n) >= room) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// Tracing is optional here: an empty setting or an unusable name leaves the slot as it is, and the
// result of the open is not passed on to the caller.
void OpenHandleTraceFile(HBA_HANDLE h, const char* adapterName) {
  char debugFile[kRegistryTextRoom];
  ReadRegistryString(plat::kHkeyLocalMachine, kTraceSettingKey,
                     kTraceSettingValue, "", debugFile, sizeof debugFile);
  char name[kTraceNameRoom];
  if (!FormTraceFileName(debugFile, adapterName, h, plat::CurrentProcessId(),
                         plat::CurrentThreadId(), name, sizeof name)) {
    return;
  }
  (void)OpenTraceFile(h, name);
}

}  // namespace svf
