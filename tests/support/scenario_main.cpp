// The main of the platform test programs: the tests, or, when started as a
// child (see child.h), one scenario.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/scenario_child.h"

namespace svftest {

namespace {
std::map<std::string, ChildScenarioFunction>& Scenarios() {
  static std::map<std::string, ChildScenarioFunction> table;
  return table;
}
}  // namespace

bool RegisterChildScenario(const char* name, ChildScenarioFunction run) {
  Scenarios()[name] = run;
  return true;
}

int RunChildScenario(int argc, char** argv) {
  if (argc < 3) return 127;
  const auto it = Scenarios().find(argv[2]);
  if (it == Scenarios().end()) return 127;
  return it->second(std::vector<std::string>(argv + 3, argv + argc));
}

}  // namespace svftest

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], svftest::kChildFlag) == 0) {
    return svftest::RunChildScenario(argc, argv);
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
