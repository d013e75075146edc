// The DLL entry routine: process attach and detach run the core's attach
// and detach; thread attach and detach do nothing. A detach with a reserved
// argument that is not null comes from the process's end, after the system
// has ended every other thread.
#include <windows.h>

#include "svf/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return svf::LibraryAttach() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      svf::LibraryDetach(reserved != nullptr);
      return TRUE;
    default:
      return TRUE;
  }
}
