// The DLL's entry: process attach and detach run the core's attach and
// detach; thread attach and detach do nothing. A detach with a reserved
// argument that is not null comes from the process's end, after the system
// has ended every other thread.
//
// The entry point of the module is SvfDllEntry (src/CMakeLists.txt), in
// front of the C runtime's DllMainCRTStartup, which starts and shuts down
// the runtime (the module's static objects among it) and calls DllMain. A
// detach that finds a thread of the library still running (a callback
// that runs longer than the detach waits) keeps the library loaded: the
// core pins the module, and the entry then returns without shutting the
// runtime down, so that the thread, when it comes back, and a later load of
// the same module find every static object as it was.
#include <windows.h>

#include "svf/platform.h"

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason,
                                         LPVOID reserved);

extern "C" BOOL WINAPI SvfDllEntry(HANDLE module, DWORD reason,
                                   LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && svf::LibraryDetach(reserved != nullptr)) {
    return TRUE;
  }
  return DllMainCRTStartup(module, reason, reserved);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return svf::LibraryAttach() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      // Done by SvfDllEntry already (a second detach does nothing); here
      // for a module linked without that entry.
      (void)svf::LibraryDetach(reserved != nullptr);
      return TRUE;
    default:
      return TRUE;
  }
}
