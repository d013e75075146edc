// Hook points (svf/hook_points.h): one handler for the whole process.
#include "svf/hook_points.h"

#include <atomic>

namespace svf {

namespace {
std::atomic<HookHandler> Handler{nullptr};
}  // namespace

void SetHookHandler(HookHandler handler) { Handler.store(handler); }

void HookPoint(const char* point) {
  const HookHandler handler = Handler.load(std::memory_order_acquire);
  if (handler != nullptr) handler(point);
}

}  // namespace svf
