// The layout table and slot signatures of the distribution's HBA API
// headers, the reference that hba_std.h must match on Linux. This
// translation unit must not see hba_std.h.
#include <time.h>  // the distribution's header uses struct tm without it

#include <hbaapi.h>
#include <vendorhbaapi.h>

#include "abi_table.h"

namespace {
const svf_abi_item kItems[] = {
#include "abi_layout.inc"
#include "abi_slots.inc"
};
}  // namespace

extern "C" const svf_abi_item* svf_abi_system(size_t* count) {
  *count = sizeof kItems / sizeof kItems[0];
  return kItems;
}

namespace svf_abi {
std::vector<Signature> SystemSignatures() {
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
