// The two registration functions, the slots of both entry-point tables, and
// the table functions of the library frame itself.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "svf/adapter_table.h"
#include "svf/entry_points.h"
#include "svf/platform.h"
#include "svf/process_state.h"
#include "svf/version.h"

namespace {

constexpr HBA_UINT32 kLibraryApiVersion = 2;
using svf::kLibraryVersionText;
constexpr const char* kVendorName = "Sarvel Corporation";
// The trace files that a library load empties: ApiTrace1.txt to
// ApiTrace64.txt in the current directory.
constexpr const char* kApiTraceFormat = "ApiTrace%d.txt";
constexpr int kApiTraceCount = 64;
// The calendar fields of build_date count the years from 1900 and the
// months from 0.
constexpr int kTmYearBase = 1900;
constexpr int kTmMonthBase = 1;
constexpr std::size_t kLibPathRoom = sizeof(HBA_LIBRARYATTRIBUTES{}.LibPath);

// The function of a slot that is not supported: returns
// HBA_STATUS_ERROR_NOT_SUPPORTED (or, for a slot without a result, does
// nothing) and touches none of its arguments. Taking its address for a
// slot instantiates it with exactly the slot's type.
template <typename Result, typename... Args>
Result NotSupported(Args...) {
  if constexpr (!std::is_void_v<Result>) {
    return Result{HBA_STATUS_ERROR_NOT_SUPPORTED};
  }
}

// Slots 0 to 23, which both tables have.
template <typename Table>
void FillVersion1Slots(Table* t) {
  t->GetVersionHandler = HBAGetVersion;
  t->LoadLibraryHandler = HBALoadLibrary;
  t->FreeLibraryHandler = HBAFreeLibrary;
  t->GetNumberOfAdaptersHandler = HBAGetNumberOfAdapters;
  t->GetAdapterNameHandler = HBAGetAdapterName;
  t->OpenAdapterHandler = HBAOpenAdapter;
  t->CloseAdapterHandler = HBACloseAdapter;
  t->GetAdapterAttributesHandler = HBAGetAdapterAttributes;
  t->GetAdapterPortAttributesHandler = HBAGetAdapterPortAttributes;
  t->GetPortStatisticsHandler = HBAGetPortStatistics;
  t->GetDiscoveredPortAttributesHandler = HBAGetDiscoveredPortAttributes;
  t->GetPortAttributesByWWNHandler = HBAGetPortAttributesByWWN;
  t->SendCTPassThruHandler = HBASendCTPassThruV1;
  t->RefreshInformationHandler = HBARefreshInformation;
  t->ResetStatisticsHandler = HBAResetStatistics;
  t->GetFcpTargetMappingHandler = HBAGetFcpTargetMapping;
  t->GetFcpPersistentBindingHandler = NotSupported;
  t->GetEventBufferHandler = HBAGetEventBuffer;
  t->SetRNIDMgmtInfoHandler = HBASetRNIDMgmtInfo;
  t->GetRNIDMgmtInfoHandler = HBAGetRNIDMgmtInfo;
  t->SendRNIDHandler = HBASendRNID;
  t->ScsiInquiryHandler = HBASendScsiInquiry;
  t->ReportLUNsHandler = HBASendReportLUNs;
  t->ReadCapacityHandler = HBASendReadCapacity;
}

}  // namespace

extern "C" {

HBA_STATUS HBA_RegisterLibrary(HBA_ENTRYPOINTS* entrypoints) {
  if (!svf::LibraryAttached()) return HBA_STATUS_ERROR;
  if (entrypoints == nullptr) return HBA_STATUS_ERROR_ARG;
  FillVersion1Slots(entrypoints);
  return HBA_STATUS_OK;
}

HBA_STATUS HBA_RegisterLibraryV2(HBA_ENTRYPOINTSV2* entrypoints) {
  if (!svf::LibraryAttached()) return HBA_STATUS_ERROR;
  if (entrypoints == nullptr) return HBA_STATUS_ERROR_ARG;
  HBA_ENTRYPOINTSV2* t = entrypoints;
  FillVersion1Slots(t);
  t->OpenAdapterByWWNHandler = HBAOpenAdapterByWWN;
  t->GetFcpTargetMappingV2Handler = HBAGetFcpTargetMappingV2;
  t->SendCTPassThruV2Handler = HBASendCTPassThru;
  t->RefreshAdapterConfigurationHandler = HBARefreshAdapterConfiguration;
  t->GetBindingCapabilityHandler = nullptr;
  t->GetBindingSupportHandler = NotSupported;
  t->SetBindingSupportHandler = nullptr;
  t->SetPersistentBindingV2Handler = NotSupported;
  t->GetPersistentBindingV2Handler = NotSupported;
  t->RemovePersistentBindingHandler = NotSupported;
  t->RemoveAllPersistentBindingsHandler = NotSupported;
  t->SendRNIDV2Handler = HBASendRNIDV2;
  t->ScsiInquiryV2Handler = HBAScsiInquiryV2;
  t->ScsiReportLUNsV2Handler = HBAScsiReportLUNsV2;
  t->ScsiReadCapacityV2Handler = HBAScsiReadCapacityV2;
  t->GetVendorLibraryAttributesHandler = HBAGetVendorLibraryAttributes;
  t->RemoveCallbackHandler = HBARemoveCallback;
  t->RegisterForAdapterAddEventsHandler = HBARegisterForAdapterAddEvents;
  t->RegisterForAdapterEventsHandler = HBARegisterForAdapterEvents;
  t->RegisterForAdapterPortEventsHandler = HBARegisterForAdapterPortEvents;
  t->RegisterForAdapterPortStatEventsHandler =
      HBARegisterForAdapterPortStatEvents;
  t->RegisterForTargetEventsHandler = HBARegisterForTargetEvents;
  t->RegisterForLinkEventsHandler = HBARegisterForLinkEvents;
  t->SendRPLHandler = HBASendRPL;
  t->SendRPSHandler = HBASendRPS;
  t->SendSRLHandler = NotSupported;
  t->SendLIRRHandler = NotSupported;
  t->GetFC4StatisticsHandler = HBAGetFC4Statistics;
  t->GetFCPStatisticsHandler = NotSupported;
  t->SendRLSHandler = HBASendRLS;
  return HBA_STATUS_OK;
}

HBA_UINT32 HBAGetVersion() { return kLibraryApiVersion; }

HBA_STATUS HBALoadLibrary() {
  char name[32];
  for (int n = 1; n <= kApiTraceCount; ++n) {
    std::snprintf(name, sizeof name, kApiTraceFormat, n);
    // Only files that exist are emptied, none is created, and a name that
    // is a link is passed over: the file it names is not the library's.
    std::FILE* emptied = svf::plat::FileOpenEmptied(name, false);
    if (emptied != nullptr) std::fclose(emptied);
  }
  return HBA_STATUS_OK;
}

// A loader calls it before it unloads the library: the callbacks' threads
// are stopped here, where no loader lock is held and each thread can end.
// One that does not end in time (a callback that runs on) is waited for
// again by the unload, which keeps the library loaded while it runs.
HBA_STATUS HBAFreeLibrary() {
  (void)svf::ReleaseAllCallbacks();
  return HBA_STATUS_OK;
}

void HBARefreshInformation(HBA_HANDLE) {}

void HBARefreshAdapterConfiguration() {}

// LibPath is the library file in the platform's library directory: the
// system directory on Windows, the loaded library's own directory on POSIX.
HBA_UINT32 HBAGetVendorLibraryAttributes(HBA_LIBRARYATTRIBUTES* a) {
  if (a == nullptr) return 1;
  char path[kLibPathRoom];
  std::uint32_t n = svf::plat::LibraryDirectory(path, sizeof path);
  if (n == 0 || n >= sizeof path) return 1;
  const char* file = svf::plat::LibraryFileName();
  // A path that would not fit LibPath is not written at all.
  if (n + 1 + std::strlen(file) >= sizeof path) return 1;
  path[n] = svf::plat::PathSeparator();
  std::memcpy(path + n + 1, file, std::strlen(file) + 1);
  std::memcpy(a->LibPath, path, std::strlen(path) + 1);

  std::snprintf(a->VName, sizeof a->VName, "%s", kVendorName);
  a->final = 1;
  std::snprintf(a->VVersion, sizeof a->VVersion, "%s", kLibraryVersionText);

  svf::plat::CalendarTime t{};
  if (svf::plat::FileLastWriteTime(a->LibPath, &t) != svf::plat::kErrSuccess) {
    return 1;
  }
  a->build_date.tm_sec = t.second;
  a->build_date.tm_min = t.minute;
  a->build_date.tm_hour = t.hour;
  a->build_date.tm_mday = t.day;
  a->build_date.tm_mon = t.month - kTmMonthBase;
  a->build_date.tm_year = t.year - kTmYearBase;
  a->build_date.tm_wday = t.dayOfWeek;
  return 0;
}

HBA_STATUS HBARegisterForAdapterAddEvents(HBA_ADAPTEREVENTCALLBACK, void*,
                                          HBA_CALLBACKHANDLE*) {
  return HBA_STATUS_ERROR_NOT_SUPPORTED;
}

HBA_STATUS HBARegisterForAdapterEvents(HBA_ADAPTEREVENTCALLBACK, void*,
                                       HBA_HANDLE, HBA_CALLBACKHANDLE*) {
  return HBA_STATUS_ERROR_NOT_SUPPORTED;
}

HBA_STATUS HBARegisterForAdapterPortStatEvents(HBA_ADAPTEREVENTCALLBACK, void*,
                                               HBA_HANDLE, HBA_WWN,
                                               HBA_PORTSTATISTICS, HBA_UINT32,
                                               HBA_CALLBACKHANDLE*) {
  return HBA_STATUS_ERROR_NOT_SUPPORTED;
}

HBA_STATUS HBARegisterForTargetEvents(HBA_TARGETEVENTCALLBACK, void*,
                                      HBA_HANDLE, HBA_WWN, HBA_WWN,
                                      HBA_CALLBACKHANDLE*, HBA_UINT32) {
  return HBA_STATUS_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
