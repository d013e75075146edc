/*
 * Passes device requests to the wrapped device face and alters or delays some of them on a test's
 * order. Tests queue scripted event answers, holds and cuts from their own threads, while the
 * request methods use them up; mu_ guards all this shared state. The lock is not held during calls
 * to the inner face, so a slow request there does not block the others. Successful opens are
 * recorded by connection until the device or its connection is closed.
 */
#include "scripted_host.h"

#include <algorithm>
#include <chrono>

namespace svftest {

ScriptedHost::ScriptedHost(std::shared_ptr<svfsim::DeviceFace> inner)
    : DeviceWrapper(std::move(inner)) {}

void ScriptedHost::ScriptGetAen(Bytes data, std::uint32_t responseLen) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back({std::move(data), responseLen});
}

std::size_t ScriptedHost::ScriptLeft() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_.size();
}

std::uint32_t ScriptedHost::GetAenRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return getAenRequests_;
}

std::size_t ScriptedHost::OpenDevices() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& [connection, devices] : devices_) n += devices.size();
  return n;
}

void ScriptedHost::HoldOpens(std::uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  toHold_ = n;
}

void ScriptedHost::ReleaseOpens() {
  std::lock_guard<std::mutex> lock(mu_);
  // Also cancels holds that no open has used yet.
  toHold_ = 0;
  ++releases_;
  released_.notify_all();
}

std::uint32_t ScriptedHost::OpensHeld() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

svfsim::OpenAnswer ScriptedHost::DeviceOpen(std::uint64_t connection,
                                            std::uint32_t access,
                                            const std::string& path) {
  {
    // The wait gives up mu_ while it sleeps, and this block ends before the inner open, so other
    // requests carry on meanwhile.
    std::unique_lock<std::mutex> lock(mu_);
    if (toHold_ != 0) {
      --toHold_;
      ++held_;
      // The open waits for the release number to differ from the one seen here. A spurious wake-up
      // does not let it through, and a new HoldOpens after the release does not catch it again.
      const std::uint64_t release = releases_;
      (void)released_.wait_for(lock, std::chrono::milliseconds(kOpenHeldForMs),
                               [&] { return releases_ != release; });
      --held_;
    }
  }
  const svfsim::OpenAnswer a = inner().DeviceOpen(connection, access, path);
  if (a.status == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    devices_[connection].insert(a.device);
  }
  return a;
}

void ScriptedHost::CutAnswers(std::uint32_t n, std::uint32_t keep) {
  std::lock_guard<std::mutex> lock(mu_);
  cuts_ = n;
  cutTo_ = keep;
}

svfsim::IoctlAnswer ScriptedHost::DeviceIoctl(
    std::uint64_t connection, std::uint32_t device, std::uint32_t code,
    const std::vector<std::uint8_t>& in, std::uint32_t outLength) {
  // Called before mu_ is taken, because ScriptedIoctl locks it too and std::mutex is not
  // recursive.
  svfsim::IoctlAnswer a =
      ScriptedIoctl(connection, device, code, in, outLength);
  std::lock_guard<std::mutex> lock(mu_);
  if (cuts_ != 0 && a.status == 0) {
    --cuts_;
    // Only the bytes are cut; the answer's other fields stay. An answer already within cutTo_ is
    // unchanged but still uses up one cut.
    if (a.out.size() > cutTo_) a.out.resize(cutTo_);
  }
  return a;
}

svfsim::IoctlAnswer ScriptedHost::ScriptedIoctl(
    std::uint64_t connection, std::uint32_t device, std::uint32_t code,
    const std::vector<std::uint8_t>& in, std::uint32_t outLength) {
  // The model handles the event read even when its answer is then replaced.
  svfsim::IoctlAnswer a =
      inner().DeviceIoctl(connection, device, code, in, outLength);
  // The size test comes before the read of the control code, which lies at bytes 16 to 19.
  if (code != kMiniportIoctl || in.size() < kEnvData ||
      GetLe32(in.data() + kEnvControlCode) != kGetAenCommand) {
    return a;
  }
  std::lock_guard<std::mutex> lock(mu_);
  ++getAenRequests_;
  // The request is counted, but the script entry stays queued for a later read if the model failed
  // or its answer has no room for the envelope.
  if (a.status != 0 || script_.empty() || a.out.size() < kEnvData) return a;
  const Scripted s = std::move(script_.front());
  script_.pop_front();
  std::fill(a.out.begin() + kEnvData, a.out.end(), 0);
  // Extra scripted bytes are dropped: a 120-byte answer has 120 - 116 = 4 bytes of room, so 10
  // scripted bytes give 4. ResponseLen is still written as scripted, whether or not it matches.
  const std::size_t n = std::min(s.data.size(), a.out.size() - kEnvData);
  std::copy(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(n),
            a.out.begin() + kEnvData);
  PutLe32(a.out.data() + kEnvStatus, 0);
  PutLe32(a.out.data() + kEnvResponseLen, s.responseLen);
  return a;
}

std::uint32_t ScriptedHost::DeviceClose(std::uint64_t connection,
                                        std::uint32_t device) {
  const std::uint32_t status = inner().DeviceClose(connection, device);
  std::lock_guard<std::mutex> lock(mu_);
  auto c = devices_.find(connection);
  if (c != devices_.end()) {
    // The device leaves the record whatever status the model returned, and a connection with no
    // devices left goes too.
    c->second.erase(device);
    if (c->second.empty()) devices_.erase(c);
  }
  return status;
}

void ScriptedHost::CloseConnection(std::uint64_t connection) {
  inner().CloseConnection(connection);
  std::lock_guard<std::mutex> lock(mu_);
  // Closing a connection drops all its devices from the count at once, without a DeviceClose for
  // each.
  devices_.erase(connection);
}

}  // namespace svftest
