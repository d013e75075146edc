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
// Without a budget every kProbeEvery-th wait spins kMinNs once more, so
// that an end that became quick again is noticed. One wait spins once, at
// most kMaxNs, and only a wait for bytes that were asked for (or follow
// ones that just came) spins at all: an end with no traffic sleeps. A
// spin during which this end lost its processor (two looks further apart
// than kPreemptedNs) ends as a miss: the other end then most likely runs
// on the same processor, where spinning only holds it up, and bytes found
// after it say nothing of how long a spin should be.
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
  static constexpr std::uint64_t kPreemptedNs = 10000;

  // The spin of the next wait, in nanoseconds (0: sleep at once).
  std::uint32_t Budget() {
    if (budget_ != 0) return budget_;
    if (++idle_ < kProbeEvery) return 0;
    idle_ = 0;
    return kMinNs;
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

// Spins with the policy's budget: look() looks once, without waiting,
// and gives 1 when the bytes are there, 0 when not yet, -1 when the
// caller's read must tell (an end or an error); nowNs() reads a clock in
// nanoseconds. True when look() gave 1.
template <typename Now, typename Look>
bool SpinFor(SpinPolicy& policy, Now nowNs, Look look) {
  const std::uint32_t budget = policy.Budget();
  if (budget == 0) return false;
  const std::uint64_t start = nowNs();
  std::uint64_t last = start;
  for (bool first = true;; first = false) {
    const int found = look();
    if (found < 0) return false;
    const std::uint64_t now = nowNs();
    const bool preempted = now - last > SpinPolicy::kPreemptedNs;
    if (found > 0) {
      // Bytes there at the first look tell nothing of the other's pace.
      if (preempted) {
        policy.Missed();
      } else if (!first) {
        policy.Caught(now - start);
      }
      return true;
    }
    if (preempted || now - start >= budget) {
      policy.Missed();
      return false;
    }
    last = now;
  }
}

}  // namespace svf::hostlink
