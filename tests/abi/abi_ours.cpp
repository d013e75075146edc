// The layout table and slot signatures of hba_std.h, seen from C++.
#include "abi_table.h"
#include "hba_std.h"

namespace {
const svf_abi_item kItems[] = {
#include "abi_layout.inc"
#include "abi_slots.inc"
};
}  // namespace

extern "C" const svf_abi_item* svf_abi_ours_cxx(size_t* count) {
  *count = sizeof kItems / sizeof kItems[0];
  return kItems;
}

namespace svf_abi {
std::vector<Signature> OurSignatures() {
#undef SVF_ABI_SLOT1
#undef SVF_ABI_SLOT2
#define SVF_ABI_SLOT1(k, m) {#m, TypeName<decltype(HBA_ENTRYPOINTSV2::m)>()},
#define SVF_ABI_SLOT2 SVF_ABI_SLOT1
  return {
#include "abi_slots.inc"
      {"HBA_RegisterLibrary", TypeName<HBARegisterLibraryFunc>()},
      {"HBA_RegisterLibraryV2", TypeName<HBARegisterLibraryV2Func>()},
  };
}
}  // namespace svf_abi
