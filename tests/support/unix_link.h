// A Unix symbolic link made from a test program: on POSIX with symlink();
// in the Windows build under Wine by running the system's ln, since Wine
// cannot make such a link itself (CreateSymbolicLink says it did and did
// not), yet opens the file a Unix link names as if it were that file.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace svftest {

// Makes link a symbolic link whose text is targetText (a Unix path, best
// relative to the link's directory: under Wine it is not translated). The
// target must exist (under Wine the link is seen only through it); a test
// that wants a dangling link removes the target afterwards. False, with
// the reason in *why, when it cannot be made here (Windows outside Wine,
// or no ln on drive Z:).
inline bool MakeUnixLink(const std::string& targetText,
                         const std::filesystem::path& link, std::string* why) {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr ||
      GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    *why = "not under Wine";
    return false;
  }
  // Wine maps drive Z: to the Unix root and runs a Unix program itself.
  std::string command =
      "ln -s \"" + targetText + "\" \"" + link.filename().string() + "\"";
  const std::string directory = link.parent_path().string();
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA("Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, directory.c_str(), &startup, &process)) {
    *why = "cannot run Z:\\bin\\ln: error " + std::to_string(GetLastError());
    return false;
  }
  // Wine hands out no exit code of a Unix program: the link is there once
  // its name leads to the target, which the caller made first.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  for (int waited = 0; waited < 10000; waited += 10) {
    std::error_code ignored;
    if (std::filesystem::exists(link, ignored)) return true;
    Sleep(10);
  }
  *why = "ln made no link within 10 s";
  return false;
#else
  if (symlink(targetText.c_str(), link.c_str()) != 0) {
    *why = "symlink failed";
    return false;
  }
  return true;
#endif
}

}  // namespace svftest
