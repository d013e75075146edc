/*
 * Turns the text of /etc/hba.conf into registrations, marks those that repeat an earlier one, and
 * tells from a file's first bytes whether it is an ELF or a PE library. ReadRegistrations takes
 * the system's list from os::RegisteredLibraries and passes it to MarkDuplicates; ParseHbaConf
 * yields the same record type from plain text. ReadFileKind reads the head of a file and leaves
 * the decision to FileKindOf, whose FileKind is then worded by FileKindText and compared with the
 * native format by LoadableHere. No state is kept between calls.
 */
#include "loader_registry.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace hbainfo {

namespace {

// The loader's own setting in /etc/hba.conf, not a library.
constexpr const char* kDebugLevelWord = "debuglevel";

// The ELF identification and header, as far as the kind needs them.
constexpr std::size_t kElfMagicSize = 4;
constexpr std::uint8_t kElfMagic[kElfMagicSize] = {0x7f, 'E', 'L', 'F'};
constexpr std::size_t kElfClassOffset = 4;     // e_ident[EI_CLASS]
constexpr std::size_t kElfDataOffset = 5;      // e_ident[EI_DATA]
constexpr std::size_t kElfMachineOffset = 18;  // e_machine, u16
constexpr std::uint8_t kElfClass32 = 1;
constexpr std::uint8_t kElfClass64 = 2;
constexpr std::uint8_t kElfDataBigEndian = 2;

// The DOS stub, the PE signature, the file header and the optional
// header's magic.
constexpr std::size_t kPeStubMinimum = 0x40;
constexpr std::size_t kPeHeaderOffsetField = 0x3c;  // e_lfanew, u32
constexpr std::size_t kPeMachineOffset = 4;  // after "PE\0\0": Machine, u16
constexpr std::size_t kPeOptionalMagicOffset = 24;  // optional header magic
constexpr std::uint16_t kPeMagic32 = 0x10b;
constexpr std::uint16_t kPeMagic64 = 0x20b;

// How far into a file its kind is looked for.
constexpr std::size_t kHeadRoom = 4096;

struct MachineName {
  bool pe;
  unsigned machine;
  const char* name;
};
// The pe flag is part of the key, since ELF and PE number their machines independently. A number
// without a row still gets a text in FileKindText, only without a name.
constexpr MachineName kMachines[] = {
    {false, 3, "i386"},      {false, 40, "ARM"},    {false, 62, "x86-64"},
    {false, 183, "AArch64"}, {true, 0x14c, "i386"}, {true, 0x8664, "x86-64"},
    {true, 0xaa64, "ARM64"}, {true, 0x1c4, "ARM"},
};

// ELF files state their own byte order, so the caller passes it: 00 3e read big-endian and 3e 00
// read little-endian both give 62.
std::uint16_t U16(const std::uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
                   : static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) |
         (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for the negative values
  // a plain char can hold.
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<os::LibraryRegistration> ParseHbaConf(const std::string& text,
                                                  const std::string& file) {
  std::vector<os::LibraryRegistration> list;
  std::istringstream lines(text);
  std::string line;
  // The count sits in the loop header, so comments and empty lines are numbered too and `where`
  // matches what an editor shows.
  for (int number = 1; std::getline(lines, line); ++number) {
    // getline splits at the newline alone; a file with CRLF ends would otherwise leave the '\r' in
    // r.text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string name;
    // The extraction is tested first: on a blank line it fails, and name[0] is never looked at.
    if (!(words >> name) || name[0] == '#' || name == kDebugLevelWord) {
      continue;
    }
    os::LibraryRegistration r;
    r.name = name;
    r.where = "line " + std::to_string(number) + " of " + file;
    r.text = line;
    if (!(words >> r.path)) {
      r.problem = "it names no library file";
    } else {
      std::string extra;
      std::string rest;
      while (words >> extra) rest += (rest.empty() ? "" : " ") + extra;
      // The extra words are joined by single blanks here, while r.text keeps the line with its own
      // spacing.
      if (!rest.empty()) {
        r.problem = "words after the path, which the loader ignores: " + rest;
      }
    }
    list.push_back(r);
  }
  return list;
}

std::vector<Registered> MarkDuplicates(
    const std::vector<os::LibraryRegistration>& list, bool namesIgnoreCase) {
  std::vector<Registered> marked;
  for (const os::LibraryRegistration& entry : list) {
    Registered r{entry, -1, false};
    for (std::size_t i = 0; i < marked.size() && r.duplicateOf < 0; ++i) {
      const Registered& earlier = marked[i];
      // So duplicateOf always points at an entry that is itself kept. With x=/p, x=/q, y=/q the
      // second is a duplicate of 0, and the third stays -1 because the entry that shares its path
      // was skipped.
      if (earlier.duplicateOf >= 0) continue;  // skipped: takes no place
      const bool sameName = namesIgnoreCase
                                ? Lower(earlier.entry.name) == Lower(entry.name)
                                : earlier.entry.name == entry.name;
      // Two entries without a path do not name the same file, so an empty path matches nothing.
      const bool samePath = !entry.path.empty() &&
                            !earlier.entry.path.empty() &&
                            (earlier.entry.path == entry.path ||
                             os::SamePath(earlier.entry.path, entry.path));
      if (sameName || samePath) {
        r.duplicateOf = static_cast<int>(i);
        r.sameName = sameName;
      }
    }
    marked.push_back(r);
  }
  return marked;
}

std::vector<Registered> ReadRegistrations(std::string* place, bool* present,
                                          std::string* error) {
  std::vector<os::LibraryRegistration> list;
  // A failure gives an empty list, as a system without registrations does; only *error and
  // *present can tell them apart.
  if (!os::RegisteredLibraries(&list, place, present, error)) return {};
  // Registry keys are names without regard to case; hba.conf's are words.
  const bool ignoreCase = os::NativeBinaryFormat().pe;
  return MarkDuplicates(list, ignoreCase);
}

FileKind FileKindOf(const std::uint8_t* bytes, std::size_t n) {
  FileKind kind;
  kind.format = FileKind::kOther;
  // The size is tested before any byte is read: 20 bytes reach to the end of e_machine.
  if (n >= kElfMachineOffset + 2 &&
      std::equal(kElfMagic, kElfMagic + kElfMagicSize, bytes)) {
    kind.format = FileKind::kElf;
    const std::uint8_t cls = bytes[kElfClassOffset];
    kind.bits = cls == kElfClass32 ? 32 : cls == kElfClass64 ? 64 : 0;
    kind.machine = U16(bytes + kElfMachineOffset,
                       bytes[kElfDataOffset] == kElfDataBigEndian);
    return kind;
  }
  if (n >= kPeStubMinimum && bytes[0] == 'M' && bytes[1] == 'Z') {
    const std::uint32_t at = U32(bytes + kPeHeaderOffsetField);
    // The order keeps the unsigned subtractions from wrapping: n is at least 64 here, and n - at
    // is formed only once at <= n - 4 holds. With n = 4096 the last offset accepted is 4070, whose
    // magic ends at byte 4095.
    if (at <= n - 4 && n - at >= kPeOptionalMagicOffset + 2 &&
        bytes[at] == 'P' && bytes[at + 1] == 'E' && bytes[at + 2] == 0 &&
        bytes[at + 3] == 0) {
      kind.format = FileKind::kPe;
      kind.machine = U16(bytes + at + kPeMachineOffset, false);
      const std::uint16_t magic =
          U16(bytes + at + kPeOptionalMagicOffset, false);
      kind.bits = magic == kPeMagic64 ? 64 : magic == kPeMagic32 ? 32 : 0;
    }
  }
  // A DOS program, or a PE header beyond the bytes given, ends here as kOther.
  return kind;
}

FileKind ReadFileKind(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  FileKind kind;
  if (!file) {
    kind.why = os::FileExists(path) ? "it cannot be read" : "no such file";
    return kind;
  }
  std::vector<std::uint8_t> head(kHeadRoom);
  file.read(reinterpret_cast<char*>(head.data()),
            static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer sets the stream's fail bit but gcount still holds the bytes
  // read, so n, not the zero-filled buffer's size, bounds the parse.
  const auto n =
      static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0));
  return FileKindOf(head.data(), n);
}

std::string FileKindText(const FileKind& kind) {
  if (kind.format == FileKind::kUnreadable) return kind.why;
  if (kind.format == FileKind::kOther) {
    return "not a library file (neither ELF nor PE)";
  }
  const bool pe = kind.format == FileKind::kPe;
  std::string text;
  if (pe) {
    text = kind.bits == 64 ? "PE32+" : kind.bits == 32 ? "PE32" : "PE";
  } else {
    text = kind.bits == 0 ? "ELF" : "ELF " + std::to_string(kind.bits) + "-bit";
  }
  // ELF, 64 bits and machine 183 give "ELF 64-bit AArch64"; machine 8 has no row and gives "ELF
  // 64-bit machine 8".
  for (const MachineName& m : kMachines) {
    if (m.pe == pe && m.machine == kind.machine) return text + " " + m.name;
  }
  return text + " machine " + std::to_string(kind.machine);
}

// *why is written only when the answer is false.
bool LoadableHere(const FileKind& kind, std::string* why) {
  const os::BinaryFormat native = os::NativeBinaryFormat();
  const FileKind::Format wanted = native.pe ? FileKind::kPe : FileKind::kElf;
  FileKind mine;
  mine.format = wanted;
  mine.bits = native.bits;
  mine.machine = native.machine;
  // The machine alone does not decide: an ELF file of machine 62 can be 32-bit, and a 64-bit
  // loader refuses it.
  if (kind.format == wanted && kind.bits == native.bits &&
      kind.machine == native.machine) {
    return true;
  }
  if (kind.format == FileKind::kUnreadable) {
    *why = kind.why;
  } else if (kind.format == FileKind::kOther) {
    *why = FileKindText(kind);
  } else {
    *why = "it is " + FileKindText(kind) + "; this system's loader takes " +
           FileKindText(mine) + " libraries";
  }
  return false;
}

}  // namespace hbainfo
