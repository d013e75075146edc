/* The layout table of hba_std.h, seen from C: the header must give a C
 * caller the same records as the library's C++. */
#include "abi_table.h"
#include "hba_std.h"

static const struct svf_abi_item kItems[] = {
#include "abi_layout.inc"
#include "abi_slots.inc"
};

const struct svf_abi_item* svf_abi_ours_c(size_t* count) {
  *count = sizeof kItems / sizeof kItems[0];
  return kItems;
}
