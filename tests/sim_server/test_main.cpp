// main of the server's test programs: the tests, or one child mode.
#include <gmock/gmock.h>

#include <cstring>
#include <map>

#include "process.h"
#include "test_support.h"

namespace simtest {

namespace {
// Child functions enter this table by name during static initialization, and main runs the one
// named on the command line instead of the tests; a function-local static exists by the first
// registration, whichever source file makes it.
std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> table;
  return table;
}
}  // namespace

bool RegisterChild(const char* name, ChildMain run) {
  Children()[name] = run;
  return true;
}

std::string NativePath(const std::string& path) {
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') {
    // For example, /work/a becomes Z:\work\a; relative paths pass through unchanged.
    std::string p = "Z:" + path;
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    return p;
  }
#endif
  return path;
}

}  // namespace simtest

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], simtest::kChildFlag) == 0) {
    const auto it = simtest::Children().find(argv[2]);
    if (it == simtest::Children().end()) return 127;
    // With argc 3 the range is empty, so the child gets no arguments.
    return it->second(std::vector<std::string>(argv + 3, argv + argc));
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
