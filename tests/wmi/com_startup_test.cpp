// The COM start-up of attach, over scripted COM results. This program
// builds the wmi module alone, with the COM calls of the platform and the
// trace-file writer replaced by the recorders below.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "svf/platform.h"
#include "svf/process_state.h"
#include "svf/trace.h"

namespace {

constexpr std::int32_t kSOk = 0;
constexpr std::int32_t kSFalse = 1;
// Failure codes have the top bit set and so are negative as signed 32-bit values; kSFalse is
// positive and counts as a success.
constexpr std::int32_t kRpcEChangedMode =
    static_cast<std::int32_t>(0x80010106u);
constexpr std::int32_t kEOutOfMemory = static_cast<std::int32_t>(0x8007000Eu);
constexpr std::int32_t kRpcETooLate = static_cast<std::int32_t>(0x80010119u);

// One recorded FileTrace call, with its text already formatted.
struct Entry {
  std::string module;
  int line;
  std::FILE* stream;
  std::string text;
};

std::int32_t gInitResult = 0;
std::int32_t gSecurityResult = 0;
int gSecurityCalls = 0;
std::vector<Entry> gEntries;

}  // namespace

namespace svf {
namespace plat {
// These definitions need external linkage and the declared signatures, because the linker binds
// the module's calls to them.
std::int32_t ComInitialize() { return gInitResult; }
std::int32_t ComInitializeSecurity() {
  ++gSecurityCalls;
  return gSecurityResult;
}
void ComUninitialize() {}
}  // namespace plat

void FileTrace(const char* module, int line, std::FILE* stream,
               const char* format, ...) {
  // Longer text is cut to 511 characters; the copy into the entry is made before this buffer goes
  // away.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gEntries.push_back({module, line, stream, text});
}
}  // namespace svf

namespace {

// Any stream: the recorder never writes to it.
std::FILE* const kLog = reinterpret_cast<std::FILE*>(0x1000);

TEST(InitializeComTest, ResultsEntryAndLogLines) {
  struct Case {
    const char* name;
    std::int32_t init, security;
    std::int32_t result;
    bool entered;  // detach owes COM a shut-down
    int securityCalls;
    const char* line;  // the text of the one wmi(0501) entry, or null
  };
  // A thread in another apartment mode still counts as success, but no shut-down is owed. If COM
  // cannot start, security is not tried. If only security fails, the shut-down is still owed,
  // although the call returns an error.
  const Case cases[] = {
      {"fresh thread", kSOk, kSOk, 0, true, 1, nullptr},
      {"thread already in the multithreaded apartment", kSFalse, kSOk, 0, true,
       1, nullptr},
      {"thread in a single-threaded apartment", kRpcEChangedMode, kSOk, 0,
       false, 1, nullptr},
      {"COM cannot start", kEOutOfMemory, kSOk, kEOutOfMemory, false, 0,
       "Failed to initialize COM library\n \n"},
      {"security set before by the host", kSOk, kRpcETooLate, kRpcETooLate,
       true, 1, "Failed to set security level for all calls \n \n"},
      {"security refused on a foreign apartment", kRpcEChangedMode,
       kRpcETooLate, kRpcETooLate, false, 1,
       "Failed to set security level for all calls \n \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gInitResult = c.init;
    gSecurityResult = c.security;
    gSecurityCalls = 0;
    gEntries.clear();
    // Starts as the opposite of the expected value, so a call that leaves it unwritten fails the
    // case.
    bool entered = !c.entered;
    EXPECT_EQ(svf::InitializeCom(kLog, &entered), c.result);
    EXPECT_EQ(entered, c.entered);
    EXPECT_EQ(gSecurityCalls, c.securityCalls);
    if (c.line == nullptr) {
      EXPECT_TRUE(gEntries.empty());
    } else {
      // Must stop the test on failure, because the lines below index the first entry.
      ASSERT_EQ(gEntries.size(), 1u);
      EXPECT_EQ(gEntries[0].module, "wmi");
      EXPECT_EQ(gEntries[0].line, 501);
      EXPECT_EQ(gEntries[0].stream, kLog);
      EXPECT_EQ(gEntries[0].text, c.line);
    }
  }
}

// Both failures, start-up and security, must still return their codes when the log is null; only
// the entry is dropped.
TEST(InitializeComTest, WithoutALogNothingIsWritten) {
  gInitResult = kEOutOfMemory;
  gEntries.clear();
  bool entered = true;
  EXPECT_EQ(svf::InitializeCom(nullptr, &entered), kEOutOfMemory);
  gInitResult = kSOk;
  gSecurityResult = kRpcETooLate;
  EXPECT_EQ(svf::InitializeCom(nullptr, &entered), kRpcETooLate);
  EXPECT_TRUE(gEntries.empty());
}

}  // namespace
