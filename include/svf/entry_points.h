// The functions that the two entry-point tables hold.
//
// Each is named "HBA" and the standard function's name without its
// underscore, and has C linkage at global scope: the DLL's .def file
// exports some of them under their MSVC-decorated names as aliases of these
// plain symbols (the plain symbols themselves are not exported; on Linux
// they stay hidden). A module that implements a table function declares it
// here and puts it into its slot in src/hbaapi/registration.cpp.
#pragma once

#include "hba_std.h"
#include "svf/attr.h"  // attributes, ports, statistics (src/attr): slots 7-11, 14, 51
#include "svf/ct.h"      // CT pass-through (src/ct): slots 12, 26
#include "svf/events.h"  // events (src/events): slots 17, 40, 43 and 46
#include "svf/mgt.h"  // RNID and link services (src/mgt): slots 18-20, 35, 47, 48, 53
#include "svf/pbmap.h"  // the target mapping (src/pbmap): slots 15 and 25
#include "svf/scsi.h"   // SCSI commands (src/scsi): slots 21-23, 36-38

extern "C" {

// --- the library frame (src/hbaapi/registration.cpp) ---
// HBA_RegisterLibrary and HBA_RegisterLibraryV2 (declared in hba_std.h)
// fill the caller's table and return HBA_STATUS_OK; when this process could
// not attach the library they write nothing and return HBA_STATUS_ERROR.
HBA_UINT32 HBAGetVersion();
HBA_STATUS HBALoadLibrary();
HBA_STATUS HBAFreeLibrary();
void HBARefreshInformation(HBA_HANDLE handle);
void HBARefreshAdapterConfiguration();
HBA_UINT32 HBAGetVendorLibraryAttributes(HBA_LIBRARYATTRIBUTES* attributes);

// Event registrations that this library does not support: each returns
// HBA_STATUS_ERROR_NOT_SUPPORTED and touches none of its arguments. They are
// also exported by their decorated names.
HBA_STATUS HBARegisterForAdapterAddEvents(HBA_ADAPTEREVENTCALLBACK callback,
                                          void* userData,
                                          HBA_CALLBACKHANDLE* callbackHandle);
HBA_STATUS HBARegisterForAdapterEvents(HBA_ADAPTEREVENTCALLBACK callback,
                                       void* userData, HBA_HANDLE handle,
                                       HBA_CALLBACKHANDLE* callbackHandle);
HBA_STATUS HBARegisterForAdapterPortStatEvents(
    HBA_ADAPTEREVENTCALLBACK callback, void* userData, HBA_HANDLE handle,
    HBA_WWN portWWN, HBA_PORTSTATISTICS stats, HBA_UINT32 statType,
    HBA_CALLBACKHANDLE* callbackHandle);
HBA_STATUS HBARegisterForTargetEvents(HBA_TARGETEVENTCALLBACK callback,
                                      void* userData, HBA_HANDLE handle,
                                      HBA_WWN hbaPortWWN,
                                      HBA_WWN discoveredPortWWN,
                                      HBA_CALLBACKHANDLE* callbackHandle,
                                      HBA_UINT32 allTargets);

// --- adapter discovery (src/hbaapi/discovery.cpp) ---
HBA_UINT32 HBAGetNumberOfAdapters();
HBA_STATUS HBAGetAdapterName(HBA_UINT32 adapterIndex, char* adapterName);

// --- opening and closing adapters (src/hbaapi/open.cpp): slots 5, 6, 24 ---
// The handle of the adapter whose number (index + 1) follows the name's
// last "-", with its trace file and its event registration; 0 on any
// failure.
HBA_HANDLE HBAOpenAdapter(char* adapterName);
// Opens the adapter whose own port has that port WWN, or else the one
// adapter whose node WWN it is. Statuses: 4 (null handle pointer), 16
// (node WWN of two adapters), 5 (no match), 1 (found but the open
// failed), 0; *handle is 0 on every failure.
HBA_STATUS HBAOpenAdapterByWWN(HBA_HANDLE* handle, HBA_WWN wwn);
// Closes an open handle: event registration, AEN mutex, trace file,
// device. Handles that are not open are ignored.
void HBACloseAdapter(HBA_HANDLE handle);

}  // extern "C"
