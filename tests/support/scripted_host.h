// The device face of a simulated host for tests: a wrapper of a model
// host's device face, served in front of it (the control ops go to the
// model itself). Every request goes on to the model, except that the
// answers of the driver's event read (DrvGetAen) can be scripted byte for
// byte, so that tests can hand the library answers that no well-behaved
// driver gives; and it keeps count of the devices each connection holds
// open, so that a test can tell whether the library gave back every device
// it opened.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "svfsim/host.h"

namespace svftest {

using Bytes = std::vector<std::uint8_t>;

inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Envelope offsets and codes the host needs, written out here rather than
// taken from the library: the SRB_IO_CONTROL ControlCode, the EXT_IOCTL
// Status and ResponseLen, and the data area.
inline constexpr std::size_t kEnvControlCode = 16;
inline constexpr std::size_t kEnvStatus = 44;
inline constexpr std::size_t kEnvResponseLen = 60;
inline constexpr std::size_t kEnvData = 116;
inline constexpr std::uint32_t kGetAenCommand = 0xF0001004u;
inline constexpr std::uint32_t kMiniportIoctl = 0x0004D008u;

class ScriptedHost : public svfsim::DeviceWrapper {
 public:
  explicit ScriptedHost(std::shared_ptr<svfsim::DeviceFace> inner);

  // The next DrvGetAen answer of any adapter: these data bytes (at most the
  // room the library gives) and this ResponseLen, with Status 0.
  void ScriptGetAen(Bytes data, std::uint32_t responseLen);
  std::size_t ScriptLeft() const;
  // The DrvGetAen requests seen so far.
  std::uint32_t GetAenRequests() const;
  // The devices open now, over every connection.
  std::size_t OpenDevices() const;
  // The next n device opens are held (on their connections' threads, while
  // every other request is served) until ReleaseOpens, or for at most
  // kOpenHeldForMs, which stays below the client's time limit of an open:
  // a host slow to open a device. OpensHeld: how many are held now.
  void HoldOpens(std::uint32_t n);
  void ReleaseOpens();
  std::uint32_t OpensHeld() const;
  static constexpr std::uint32_t kOpenHeldForMs = 4000;
  // The next n device controls that succeed answer with their output cut
  // to `keep` bytes, while their byte count still says what the device
  // returned: a host that cuts its answers short without saying so.
  void CutAnswers(std::uint32_t n, std::uint32_t keep);

  svfsim::OpenAnswer DeviceOpen(std::uint64_t connection, std::uint32_t access,
                                const std::string& path) override;
  svfsim::IoctlAnswer DeviceIoctl(std::uint64_t connection,
                                  std::uint32_t device, std::uint32_t code,
                                  const std::vector<std::uint8_t>& in,
                                  std::uint32_t outLength) override;
  std::uint32_t DeviceClose(std::uint64_t connection,
                            std::uint32_t device) override;
  void CloseConnection(std::uint64_t connection) override;

 private:
  struct Scripted {
    Bytes data;
    std::uint32_t responseLen;
  };
  svfsim::IoctlAnswer ScriptedIoctl(std::uint64_t connection,
                                    std::uint32_t device, std::uint32_t code,
                                    const std::vector<std::uint8_t>& in,
                                    std::uint32_t outLength);
  mutable std::mutex mu_;
  std::deque<Scripted> script_;
  std::uint32_t getAenRequests_ = 0;
  std::map<std::uint64_t, std::set<std::uint32_t>> devices_;
  std::condition_variable released_;
  std::uint32_t toHold_ = 0;
  std::uint32_t held_ = 0;
  std::uint64_t releases_ = 0;
  std::uint32_t cuts_ = 0;
  std::uint32_t cutTo_ = 0;
};

}  // namespace svftest
