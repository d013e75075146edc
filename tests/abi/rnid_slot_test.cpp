// On 64-bit Windows a loader that calls slot 18 with a pointer to its
// HBA_MGMTINFO reaches an entry point that takes the record by value: the
// calling convention passes a record of more than 8 bytes by reference.
#include <gtest/gtest.h>

#include <cstring>

#include "hba_std.h"
#include "rnid_by_value_entry.h"

namespace {

TEST(RnidSlotOnWindows, PointerCallerReachesByValueEntry) {
  HBASetRNIDMgmtInfoFunc slot = &svf_abi::RecordingSetRnidMgmtInfo;

  // The form a loader built from the pointer-taking declaration uses.
  using PointerForm = HBA_STATUS (*)(HBA_HANDLE, HBA_MGMTINFO*);
  auto loader_view =
      reinterpret_cast<PointerForm>(reinterpret_cast<void (*)(void)>(slot));

  HBA_MGMTINFO info;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&info);
  for (size_t i = 0; i < sizeof info; ++i)
    bytes[i] = static_cast<unsigned char>(0xA0 + i);
  HBA_MGMTINFO sent = info;

  EXPECT_EQ(loader_view(7, &info), svf_abi::kRecordingStatus);
  EXPECT_EQ(svf_abi::g_received_handle, 7u);
  EXPECT_EQ(std::memcmp(&svf_abi::g_received_info, &sent, sizeof sent), 0);
}

}  // namespace
