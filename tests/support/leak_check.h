// LeakSanitizer's check, where the program is built with it (the
// linux-asan preset): whether memory that nothing points to is left at this
// moment. Elsewhere it finds nothing.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SVFTEST_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SVFTEST_LSAN 1
#endif

#ifdef SVFTEST_LSAN
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace svftest {

// True when a leak was found (and reported on standard error).
inline bool LeaksFound() {
#ifdef SVFTEST_LSAN
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

}  // namespace svftest
