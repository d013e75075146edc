// What the callback tests (and events_child) register: callbacks that
// record every call they get, with a bounded wait for the calls to come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hba_std.h"
#include "support/hooks.h"
#include "svf/platform.h"

namespace evtest {

inline constexpr std::uint32_t kPortCall = 1;
inline constexpr std::uint32_t kLinkCall = 2;

struct Call {
  std::uint32_t kind = 0;  // kPortCall or kLinkCall
  HBA_WWN wwn{};
  HBA_UINT32 type = 0;
  HBA_UINT32 fabricPortId = 0;          // port calls
  std::vector<std::uint8_t> report;     // link calls: the report's bytes
  const void* reportAddress = nullptr;  // link calls
  HBA_UINT32 reportSize = 0;            // link calls
  std::uint32_t thread = 0;             // the thread that made the call
  // The passes that thread had made of the point counted
  // (svftest::CountHookPasses) before the call: in the callback tests,
  // the drains of its column that it had ended.
  std::uint64_t drains = 0;
};

// One Collector is the user data of its registrations.
class Collector {
 public:
  static void Port(void* data, HBA_WWN wwn, HBA_UINT32 type,
                   HBA_UINT32 fabricPortId) {
    Call c;
    c.kind = kPortCall;
    c.wwn = wwn;
    c.type = type;
    c.fabricPortId = fabricPortId;
    static_cast<Collector*>(data)->Add(std::move(c));
  }
  static void Link(void* data, HBA_WWN wwn, HBA_UINT32 type, void* report,
                   HBA_UINT32 size) {
    Call c;
    c.kind = kLinkCall;
    c.wwn = wwn;
    c.type = type;
    c.reportAddress = report;
    c.reportSize = size;
    const auto* bytes = static_cast<const std::uint8_t*>(report);
    if (bytes != nullptr) c.report.assign(bytes, bytes + size);
    static_cast<Collector*>(data)->Add(std::move(c));
  }

  // Waits up to `ms` for at least n calls in all; true when they came.
  bool WaitFor(std::size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, std::chrono::milliseconds(ms),
                        [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> hold(mu_);
    return calls_;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> hold(mu_);
    return calls_.size();
  }
  // "0x202:0 0x204:66560 ..." (link calls: "0x501:<size>").
  std::string Text() const {
    std::string s;
    for (const Call& c : Calls()) {
      char one[32];
      std::snprintf(one, sizeof one, "%s0x%x:%u", s.empty() ? "" : " ",
                    static_cast<unsigned>(c.type),
                    static_cast<unsigned>(c.kind == kPortCall ? c.fabricPortId
                                                              : c.reportSize));
      s += one;
    }
    return s;
  }

 private:
  void Add(Call c) {
    c.thread = svf::plat::CurrentThreadId();
    c.drains = svftest::CountedHookPassesOfThisThread();
    {
      std::lock_guard<std::mutex> hold(mu_);
      calls_.push_back(std::move(c));
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

}  // namespace evtest
