// The vendor libraries registered with the common HBA API loaders, read
// once for every user of them: the library hbainfo loads without --loader
// (the SVFCHB registration), the `libraries` and `doctor` commands, and the
// listing of --loader's adapters by library. The reading itself is
// os::RegisteredLibraries; this file holds what is the same on every
// system: the /etc/hba.conf format, the duplicates the loader skips, and
// the file format of a library read from its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os.h"

namespace hbainfo {

// The lines of an /etc/hba.conf text as the loader reads them: "NAME PATH"
// with blanks or tabs between and around the words; a line whose first
// word begins with '#' is a comment, an empty line nothing; "debuglevel"
// is the loader's own setting, no library. Words after the path are
// ignored by the loader: the entry keeps its name and path, with a
// `problem` naming the extra words. A name without a path is kept with an
// empty path and a `problem`. `file` names the file in `where`.
std::vector<os::LibraryRegistration> ParseHbaConf(const std::string& text,
                                                  const std::string& file);

// A registration with what the loader makes of it among the others.
struct Registered {
  os::LibraryRegistration entry;
  // The earlier registration of the same name, or of the same file, that
  // the loader takes in its place (it skips this one): its index in the
  // list, or -1.
  int duplicateOf = -1;
  bool sameName = false;  // with duplicateOf: the name is the same (else
                          // the path)
};
// Marks the duplicates: a later entry with the name of an earlier one
// (compared as the loader compares them: exactly on POSIX, case ignored on
// Windows, where the names are registry keys), or naming the same file
// (os::SamePath), is skipped by the loader.
std::vector<Registered> MarkDuplicates(
    const std::vector<os::LibraryRegistration>& list, bool namesIgnoreCase);

// The registrations of the system, marked; *place, *present and *error as
// os::RegisteredLibraries gives them.
std::vector<Registered> ReadRegistrations(std::string* place, bool* present,
                                          std::string* error);

// What a file's first bytes say it is.
struct FileKind {
  enum Format { kUnreadable, kOther, kElf, kPe } format = kUnreadable;
  unsigned bits = 0;     // 32 or 64 (0: not known)
  unsigned machine = 0;  // ELF e_machine or PE Machine
  std::string why;       // kUnreadable: why the file cannot be read
};
// From the first bytes of a file (`n` of them; 4096 are enough for a PE
// header where it usually lies).
FileKind FileKindOf(const std::uint8_t* bytes, std::size_t n);
// Reads the head of the file at `path` and tells its kind.
FileKind ReadFileKind(const std::string& path);
// "ELF 64-bit x86-64", "PE32+ x86-64", "PE32 i386", "ELF 32-bit machine
// 40", "not a library file (neither ELF nor PE)".
std::string FileKindText(const FileKind& kind);
// Whether this build of hbainfo (and a loader of its architecture) can
// load a library of that kind; when not, *why says what it is and what
// would be needed.
bool LoadableHere(const FileKind& kind, std::string* why);

}  // namespace hbainfo
