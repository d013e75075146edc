// hba_std.h against the distribution's HBA API headers (Linux): every size,
// field offset, constant and entry-point slot, and the function type of
// every slot, must be the same.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "abi_compare.h"
#include "abi_table.h"

namespace {

std::string Demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

TEST(AbiAgainstSystemHeader, SizesOffsetsConstantsAndSlotsMatch) {
  size_t system_count = 0;
  size_t ours_count = 0;
  const svf_abi_item* system = svf_abi_system(&system_count);
  const svf_abi_item* ours = svf_abi_ours_cxx(&ours_count);
  svf_abi::ExpectSameTable(system, system_count, ours, ours_count);
}

TEST(AbiAgainstSystemHeader, EverySlotHasTheSystemSignature) {
  const auto system = svf_abi::SystemSignatures();
  const auto ours = svf_abi::OurSignatures();
  ASSERT_EQ(system.size(), ours.size());
  ASSERT_EQ(system.size(), 56u);  // 54 slots and the two registration functions
  for (size_t i = 0; i < system.size(); ++i) {
    ASSERT_EQ(system[i].slot, ours[i].slot);
    EXPECT_EQ(Demangled(system[i].type), Demangled(ours[i].type))
        << system[i].slot;
  }
}

}  // namespace
