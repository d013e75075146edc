// An entry point of slot 18's Windows form, kept in its own translation
// unit so that the compiler cannot see through the call in the test.
#include "rnid_by_value_entry.h"

namespace svf_abi {

HBA_MGMTINFO g_received_info;
HBA_HANDLE g_received_handle;

HBA_STATUS RecordingSetRnidMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO info) {
  g_received_handle = handle;
  g_received_info = info;
  return kRecordingStatus;
}

}  // namespace svf_abi
