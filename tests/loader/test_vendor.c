/* A second vendor library for the tests of hbainfo through the loader:
 * it registers with HBA_RegisterLibraryV2 and lists two adapters, the
 * second of which it gives no name (the loader keeps such an adapter in
 * its list). Built as the test's "crash" library, it dies in
 * HBA_GetNumberOfAdapters, to show that a probe of it ends only its own
 * process. */
#include <string.h>

#include "hba_std.h"

static HBA_UINT32 GetVersion(void) { return 2; }
static HBA_STATUS Load(void) { return HBA_STATUS_OK; }
static HBA_STATUS Free(void) { return HBA_STATUS_OK; }

static HBA_UINT32 Count(void) {
#ifdef TEST_VENDOR_CRASH
  /* A vendor library that crashes in its count, on purpose. */
  volatile int* nowhere = 0;
  return (HBA_UINT32)*nowhere; /* NOLINT(clang-analyzer-core.NullDereference) */
#else
  return 2;
#endif
}

static HBA_STATUS Name(HBA_UINT32 index, char* name) {
  if (index != 0) return HBA_STATUS_ERROR;
  strcpy(name, "test-vendor-0");
  return HBA_STATUS_OK;
}

static HBA_HANDLE Open(char* name) {
  return strcmp(name, "test-vendor-0") == 0 ? 1 : 0;
}

static void Close(HBA_HANDLE handle) { (void)handle; }

static HBA_STATUS Attributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* a) {
  (void)handle;
  strcpy(a->Manufacturer, "Test Vendor");
  strcpy(a->Model, "TV-1");
  a->NumberOfPorts = 0;
  return HBA_STATUS_OK;
}

static HBA_UINT32 LibraryAttributes(HBA_LIBRARYATTRIBUTES* a) {
  a->final = 1;
  strcpy(a->LibPath, "/opt/test-vendor/libtestvendor.so");
  strcpy(a->VName, "Test Vendor");
  strcpy(a->VVersion, "0.9");
  return 2;
}

HBA_STATUS HBA_RegisterLibraryV2(HBA_ENTRYPOINTSV2* t) {
  memset(t, 0, sizeof *t);
  t->GetVersionHandler = GetVersion;
  t->LoadLibraryHandler = Load;
  t->FreeLibraryHandler = Free;
  t->GetNumberOfAdaptersHandler = Count;
  t->GetAdapterNameHandler = Name;
  t->OpenAdapterHandler = Open;
  t->CloseAdapterHandler = Close;
  t->GetAdapterAttributesHandler = Attributes;
  t->GetVendorLibraryAttributesHandler = LibraryAttributes;
  return HBA_STATUS_OK;
}
