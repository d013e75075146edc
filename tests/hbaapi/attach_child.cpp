// A process that loads the library (or runs the core's attach directly) on
// command, for the multi-process tests of attach and detach. Reads one
// command per line from its standard input and answers each with one line:
//
//   load <library>  load the shared library the way a loader does and call
//                   its HBA_RegisterLibraryV2:
//                   "loaded <status>" or "refused <error>"
//   attach          svf::LibraryAttach() of the core linked in:
//                   "attach <0|1> slot <ProcessSlotIndex>"
//   detach          svf::LibraryDetach(): "detached"
//   presecure       (Windows) enter COM and set the process's COM security
//                   as a host program would before loading the library,
//                   then try to set it once more as the library will:
//                   "presecure <first result> <second result>" (hex)
//
// End of input ends the process normally, which unloads the library (its
// detach runs then).
#include <cstdio>
#include <iostream>
#include <string>

#include "hba_std.h"
#include "svf/platform.h"
#include "svf/process_state.h"

#ifdef _WIN32
#include <objbase.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using RegisterV2 = HBA_STATUS (*)(HBA_ENTRYPOINTSV2*);

std::string Load(const std::string& library) {
  HBA_ENTRYPOINTSV2 table{};
#ifdef _WIN32
  HMODULE module = LoadLibraryA(library.c_str());
  if (module == nullptr) return "refused " + std::to_string(GetLastError());
  auto reg = reinterpret_cast<RegisterV2>(
      reinterpret_cast<void*>(GetProcAddress(module, "HBA_RegisterLibraryV2")));
#else
  void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::string("refused ") + dlerror();
  auto reg =
      reinterpret_cast<RegisterV2>(dlsym(module, "HBA_RegisterLibraryV2"));
#endif
  if (reg == nullptr) return "loaded noregister";
  return "loaded " + std::to_string(reg(&table));
}

#ifdef _WIN32
HRESULT SetComSecurity() {
  return CoInitializeSecurity(
      nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
}

std::string Presecure() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const HRESULT first = SetComSecurity();
  const HRESULT second = SetComSecurity();
  char text[48];
  std::snprintf(text, sizeof(text), "presecure %lx %lx",
                static_cast<unsigned long>(first),
                static_cast<unsigned long>(second));
  return text;
}
#endif

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string answer;
    if (line.rfind("load ", 0) == 0) {
      answer = Load(line.substr(5));
    } else if (line == "attach") {
      const bool ok = svf::LibraryAttach();
      answer = std::string("attach ") + (ok ? "1" : "0") + " slot " +
               std::to_string(svf::ProcessSlotIndex);
    } else if (line == "detach") {
      svf::LibraryDetach();
      answer = "detached";
#ifdef _WIN32
    } else if (line == "presecure") {
      answer = Presecure();
#endif
    } else {
      answer = "unknown " + line;
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
