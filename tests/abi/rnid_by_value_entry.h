// A slot 18 entry point that takes HBA_MGMTINFO by value and records what
// it received.
#pragma once

#include "hba_std.h"

namespace svf_abi {

inline constexpr HBA_STATUS kRecordingStatus = 0x5A;

extern HBA_MGMTINFO g_received_info;
extern HBA_HANDLE g_received_handle;

HBA_STATUS RecordingSetRnidMgmtInfo(HBA_HANDLE handle, HBA_MGMTINFO info);

}  // namespace svf_abi
