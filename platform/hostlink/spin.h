// How long an end of an adapter-host connection spins for bytes it expects
// soon before it sleeps: the client for a reply it has asked for, the host
// for the next request of a connection in the middle of a burst. Sleeping
// in the kernel and being woken on another processor costs tens of
// microseconds each way; looking again for a short while costs only the
// processor this end already holds. Portable: both ends of both back-ends
// use it, each with its own clock and its own way of looking.
//
// The budget adapts to what the other end does: bytes caught while
// spinning raise it towards twice the wait they took (at most kMaxNs), a
// spin that ends without them halves it, and below kMinNs there is none.
// Without a budget every kProbeEvery-th wait spins kFirstNs once more,
// long enough to catch a peer that has become quick again (a probe of
// less than a request's work would never catch one), and at most
// kFirstNs / kProbeEvery per wait. One wait spins once, at
// most kMaxNs, and only a wait for bytes that were asked for (or follow
// ones that just came) spins at all: an end with no traffic sleeps.
#pragma once

#include <algorithm>
#include <cstdint>

namespace svf::hostlink {

class SpinPolicy {
 public:
  static constexpr std::uint32_t kMaxNs = 50000;
  static constexpr std::uint32_t kMinNs = 2000;
  static constexpr std::uint32_t kFirstNs = 20000;
  static constexpr std::uint32_t kProbeEvery = 64;

  // The spin of the next wait, in nanoseconds (0: sleep at once).
  std::uint32_t Budget() {
    if (budget_ != 0) return budget_;
    if (++idle_ < kProbeEvery) return 0;
    idle_ = 0;
    return kFirstNs;
  }
  // The bytes came while spinning, waitedNs after the spin began.
  void Caught(std::uint64_t waitedNs) {
    const std::uint64_t twice = 2 * waitedNs;
    budget_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        std::max<std::uint64_t>(budget_, twice), kMinNs, kMaxNs));
  }
  // They did not: the end sleeps.
  void Missed() {
    budget_ /= 2;
    if (budget_ < kMinNs) budget_ = 0;
  }

 private:
  std::uint32_t budget_ = kFirstNs;
  std::uint32_t idle_ = 0;
};

}  // namespace svf::hostlink
