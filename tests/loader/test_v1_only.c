/* A vendor library of the version 1 interface alone: it exports
 * HBA_RegisterLibrary and no HBA_RegisterLibraryV2, and lists no adapter. */
#include <string.h>

#include "hba_std.h"

static HBA_UINT32 GetVersion(void) { return 1; }
static HBA_STATUS Load(void) { return HBA_STATUS_OK; }
static HBA_STATUS Free(void) { return HBA_STATUS_OK; }
static HBA_UINT32 Count(void) { return 0; }

HBA_STATUS HBA_RegisterLibrary(HBA_ENTRYPOINTS* t) {
  memset(t, 0, sizeof *t);
  t->GetVersionHandler = GetVersion;
  t->LoadLibraryHandler = Load;
  t->FreeLibraryHandler = Free;
  t->GetNumberOfAdaptersHandler = Count;
  return HBA_STATUS_OK;
}
