// A small Host for the server's tests: fixed answers that the tests write
// out byte for byte, and a record of every call the server made.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "svfsim/host.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// Answers of the fake:
// - registry: HKLM "HARDWARE\DEVICEMAP\Scsi\Scsi Port 2" "Driver" is REG_SZ
//   "svfmpd"; "Interrupt" is REG_DWORD 9; everything else is missing (2).
// - devices: "\\.\scsi2:" opens as device 7, anything else fails with 2.
// - ioctl on device 7: status 0, the input reversed, bytesReturned the
//   input's length; code kRendezvous waits until two connections have
//   sent it (two clients served at once); code kOversized answers
//   outLength + 8 bytes of 0xAB, bytesReturned outLength + 8; code
//   kFailsWithOutput fails with 31 and yet gives 3 bytes; any other
//   device: status 6.
// - close: 0 for device 7, else 6.
class FakeHost final : public svfsim::Host {
 public:
  static constexpr std::uint32_t kRendezvous = 0x52454E44;
  static constexpr std::uint32_t kOversized = 0x0B16;
  static constexpr std::uint32_t kFailsWithOutput = 0x0FA1;
  static constexpr std::uint32_t kDevice = 7;

  svfsim::RegistryAnswer RegistryRead(std::uint32_t root,
                                      const std::string& key,
                                      const std::string& value) override {
    svfsim::RegistryAnswer a;
    if (root == 0x80000002u &&
        key == "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2") {
      if (value == "Driver") {
        a.status = 0;
        a.type = 1;
        a.data = {'s', 'v', 'f', 'm', 'p', 'd', 0};
      } else if (value == "Interrupt") {
        a.status = 0;
        a.type = 4;
        a.data = {9, 0, 0, 0};
      }
    }
    return a;
  }

  svfsim::OpenAnswer DeviceOpen(std::uint64_t connection, std::uint32_t access,
                                const std::string& path) override {
    std::lock_guard<std::mutex> hold(lock_);
    opens_.push_back({connection, access, path});
    if (path == "\\\\.\\scsi2:") return {0, kDevice};
    return {2, 0};
  }

  svfsim::IoctlAnswer DeviceIoctl(std::uint64_t connection,
                                  std::uint32_t device, std::uint32_t code,
                                  const Bytes& in,
                                  std::uint32_t outLength) override {
    svfsim::IoctlAnswer a;
    if (device != kDevice) {
      a.status = 6;
      return a;
    }
    if (code == kRendezvous) {
      std::unique_lock<std::mutex> hold(lock_);
      met_.insert(connection);
      met_changed_.notify_all();
      // A failsafe, not a measurement: a server that serves one client at
      // a time never lets the second one in, and the test fails here.
      const bool together = met_changed_.wait_for(
          hold, std::chrono::seconds(60), [&] { return met_.size() >= 2; });
      a.status = together ? 0 : 1460;
      return a;
    }
    if (code == kFailsWithOutput) {
      a.status = 31;
      a.out = {1, 2, 3};
      a.bytesReturned = 3;
      return a;
    }
    if (code == kOversized) {
      a.out.assign(outLength + 8, 0xAB);
      a.bytesReturned = outLength + 8;
      return a;
    }
    a.out.assign(in.rbegin(), in.rend());
    if (a.out.size() > outLength) a.out.resize(outLength);
    a.bytesReturned = static_cast<std::uint32_t>(a.out.size());
    return a;
  }

  std::uint32_t DeviceClose(std::uint64_t, std::uint32_t device) override {
    return device == kDevice ? 0 : 6;
  }

  void CloseConnection(std::uint64_t connection) override {
    std::lock_guard<std::mutex> hold(lock_);
    closed_.push_back(connection);
    closed_changed_.notify_all();
  }

  struct Event {
    std::uint32_t adapter, code, parameter;
    Bytes payload;
  };
  bool InjectEvent(std::uint32_t adapter, std::uint32_t code,
                   std::uint32_t parameter, const Bytes& payload) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (adapter >= 2) return false;
    events_.push_back({adapter, code, parameter, payload});
    return true;
  }
  bool SetPortState(std::uint32_t adapter, std::uint32_t state) override {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back("port " + std::to_string(adapter) + " " +
                     std::to_string(state));
    return adapter < 2;
  }
  bool SetTargetPresent(std::uint32_t adapter, std::uint32_t target,
                        bool present) override {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back("target " + std::to_string(adapter) + " " +
                     std::to_string(target) + (present ? " on" : " off"));
    return adapter < 2 && target < 4;
  }
  bool BumpCounters(std::uint32_t adapter, std::uint64_t delta) override {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back("bump " + std::to_string(adapter) + " " +
                     std::to_string(delta));
    return adapter < 2;
  }
  void AddFault(const svfsim::Fault& fault) override {
    std::lock_guard<std::mutex> hold(lock_);
    faults_.push_back(fault);
  }
  void AddRequestFault(const svfsim::RequestFault& fault) override {
    std::lock_guard<std::mutex> hold(lock_);
    requestFaults_.push_back(fault);
  }
  std::uint64_t RequestCount() const override { return 0x100000002ull; }
  void ClearFaults() override {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back("clear faults");
    faults_.clear();
  }
  bool ClearAdapterFaults(std::uint32_t adapter) override {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back("clear faults " + std::to_string(adapter));
    return true;
  }
  // Adapter 1 sits on SCSI port 5 with one present target; adapter 0 is
  // one the host cannot describe.
  bool DescribeAdapter(std::uint32_t adapter,
                       AdapterLayout* layout) const override {
    if (adapter != 1) return false;
    layout->scsiPort = 5;
    AdapterLayout::TargetLayout t;
    const std::uint8_t wwn[8] = {0x50, 0x25, 0x35, 0x60, 0, 0, 0x10, 0x01};
    std::copy(wwn, wwn + 8, t.portWwn);
    t.present = true;
    layout->targets = {t};
    return true;
  }
  std::vector<svfsim::EnvelopeRecord> EnvelopeLog() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
  }
  void ClearEnvelopeLog() override {
    std::lock_guard<std::mutex> hold(lock_);
    log_.clear();
  }
  std::vector<RegistryValue> RegistryValues() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return registryValues_;
  }
  std::uint32_t AdapterCount() const override { return 2; }
  std::size_t PendingEvents(std::uint32_t adapter) const override {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(),
                      [&](const Event& e) { return e.adapter == adapter; }));
  }
  bool EventsRegistered(std::uint32_t adapter) const override {
    return adapter == 1;
  }

  // --- for the tests ---
  struct Open {
    std::uint64_t connection;
    std::uint32_t access;
    std::string path;
  };
  std::vector<Open> opens() const {
    std::lock_guard<std::mutex> hold(lock_);
    return opens_;
  }
  std::vector<std::uint64_t> closed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return closed_;
  }
  // Waits until `n` connections have ended (the server reports it on its
  // own threads, after the client saw the end). Failsafe as above.
  bool WaitClosed(std::size_t n) const {
    std::unique_lock<std::mutex> hold(lock_);
    return closed_changed_.wait_for(hold, std::chrono::seconds(60),
                                    [&] { return closed_.size() >= n; });
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  std::vector<svfsim::Fault> faults() const {
    std::lock_guard<std::mutex> hold(lock_);
    return faults_;
  }
  std::vector<svfsim::RequestFault> requestFaults() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requestFaults_;
  }
  void SetLog(std::vector<svfsim::EnvelopeRecord> log) {
    std::lock_guard<std::mutex> hold(lock_);
    log_ = std::move(log);
  }
  void SetRegistryValues(std::vector<RegistryValue> values) {
    std::lock_guard<std::mutex> hold(lock_);
    registryValues_ = std::move(values);
  }
  std::size_t connectionsMet() const {
    std::lock_guard<std::mutex> hold(lock_);
    return met_.size();
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable closed_changed_;
  std::condition_variable met_changed_;
  std::set<std::uint64_t> met_;
  std::vector<Open> opens_;
  std::vector<std::uint64_t> closed_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
  std::vector<svfsim::Fault> faults_;
  std::vector<svfsim::RequestFault> requestFaults_;
  std::vector<svfsim::EnvelopeRecord> log_;
  std::vector<RegistryValue> registryValues_;
};

}  // namespace simtest
