// COM start-up of the loading thread, done once at process attach.
#include <cstdint>
#include <cstdio>

#include "svf/platform.h"
#include "svf/process_state.h"
#include "svf/trace.h"

namespace svf {

namespace {

constexpr std::int32_t kSOk = 0;
constexpr std::int32_t kSFalse = 1;  // COM was already entered on the thread
// The thread already lives in a single-threaded apartment.
constexpr std::int32_t kRpcEChangedMode =
    static_cast<std::int32_t>(0x80010106u);

constexpr int kLineFailure = 501;

void TraceFailure(std::FILE* log, const char* message) {
  if (log != nullptr) FileTrace(kModWmi, kLineFailure, log, "%s \n", message);
}

}  // namespace

std::int32_t InitializeCom(std::FILE* log, bool* apartmentEntered) {
  *apartmentEntered = false;
  const std::int32_t entered = plat::ComInitialize();
  if (entered != kSOk && entered != kSFalse && entered != kRpcEChangedMode) {
    TraceFailure(log, "Failed to initialize COM library\n");
    return entered;
  }
  // S_OK and S_FALSE both take a reference that ComUninitialize gives back;
  // a thread already in another apartment got none.
  *apartmentEntered = entered != kRpcEChangedMode;

  const std::int32_t secured = plat::ComInitializeSecurity();
  if (secured != kSOk) {
    TraceFailure(log, "Failed to set security level for all calls \n");
    return secured;
  }
  return kSOk;
}

}  // namespace svf
