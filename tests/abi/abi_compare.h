// Entry-by-entry comparison of two layout tables, for the gtest programs.
#ifndef SVF_TESTS_ABI_COMPARE_H
#define SVF_TESTS_ABI_COMPARE_H

#include <gtest/gtest.h>

#include <string>

#include "abi_table.h"

namespace svf_abi {

// Both tables come from the same lists, so their entries pair up by
// position; a name that differs means the lists were built differently.
inline void ExpectSameTable(const svf_abi_item* expected, size_t expected_count,
                            const svf_abi_item* actual, size_t actual_count) {
  ASSERT_EQ(expected_count, actual_count);
  for (size_t i = 0; i < expected_count; ++i) {
    ASSERT_EQ(std::string(expected[i].what), std::string(actual[i].what));
    EXPECT_EQ(expected[i].value, actual[i].value) << expected[i].what;
  }
}

}  // namespace svf_abi

#endif
