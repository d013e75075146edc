// The DLL entry routine: process attach and detach run the core's attach
// and detach; thread attach and detach do nothing.
#include <windows.h>

#include "svf/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return svf::LibraryAttach() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      svf::LibraryDetach();
      return TRUE;
    default:
      return TRUE;
  }
}
