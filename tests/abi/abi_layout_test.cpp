// hba_std.h gives a C caller the records and tables that the library's C++
// sees.
#include <gtest/gtest.h>

#include "abi_compare.h"
#include "abi_table.h"

namespace {

TEST(AbiOfOurHeader, CAndCxxAgreeOnEverySizeOffsetAndConstant) {
  size_t c_count = 0;
  size_t cxx_count = 0;
  const svf_abi_item* c = svf_abi_ours_c(&c_count);
  const svf_abi_item* cxx = svf_abi_ours_cxx(&cxx_count);
  svf_abi::ExpectSameTable(cxx, cxx_count, c, c_count);
}

}  // namespace
