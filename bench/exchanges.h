// A call's own exchanges with the adapter host: recorded from the host's
// request log while the call runs, counted by kind, and sent again bare
// (the same request bytes through the same transport, on the same
// connection the library's calls use, without the rest of the library) so
// that the call's time can be set against the time of its exchanges alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "svfsim/server.h"

namespace svfbench {

using Exchanges = std::vector<svfsim::LoggedRequest>;

// The platform calls behind a log, one exchange each.
struct PlatformCalls {
  std::uint64_t registryReads = 0;
  std::uint64_t deviceOpens = 0;
  std::uint64_t deviceControls = 0;
  std::uint64_t deviceCloses = 0;

  std::uint64_t total() const {
    return registryReads + deviceOpens + deviceControls + deviceCloses;
  }
  bool operator==(const PlatformCalls&) const = default;
  PlatformCalls& operator+=(const PlatformCalls& o) {
    registryReads += o.registryReads;
    deviceOpens += o.deviceOpens;
    deviceControls += o.deviceControls;
    deviceCloses += o.deviceCloses;
    return *this;
  }
};

PlatformCalls CountCalls(const Exchanges& log);
// "R 67 · O 0 · C 0 · X 0": registry reads, opens, controls, closes.
std::string CallsText(const PlatformCalls& calls);

// Runs fn with the host's request log on; what it sent, in order.
Exchanges Record(const std::function<void()>& fn);

// One driver request of a log: an IOCTL_SCSI_MINIPORT control, with the
// lengths its envelope gives.
struct DriverRequest {
  std::uint32_t controlCode = 0;
  std::uint16_t subCode = 0;
  std::uint32_t requestLength = 0;  // EXT_IOCTL ReqLen
  std::uint32_t responseRoom = 0;   // EXT_IOCTL ResponseLen as sent
  std::uint8_t elsCode = 0;         // a link service request's command code
};
std::vector<DriverRequest> DriverRequests(const Exchanges& log);

// The bare side: the library's own connection to the host (through the
// endpoint client's ExchangeMessage, which sends a message as it stands)
// and room for the replies.
class BareLink {
 public:
  // Room for the replies of a log; false when it cannot be had.
  bool Reserve(const Exchanges& log);
  // Sends one message (length word included) and receives its reply body
  // into the link's room. False when the exchange failed.
  bool Exchange(const std::vector<std::uint8_t>& message);
  // The last reply's body.
  const std::uint8_t* reply() const { return reply_.data(); }
  std::uint32_t replyLength() const { return length_; }

 private:
  std::vector<std::uint8_t> reply_;
  std::uint32_t length_ = 0;
};

// The devices that the logs of one round of replays open, (connection,
// device number as logged) to the number the replay got. A device that no
// log of the round opens was open before it: its number stands.
using DeviceMap =
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t>;

// A log made ready to send again: every message built once, the device
// fields patched at each run.
class Replay {
 public:
  Replay() = default;
  explicit Replay(const Exchanges& log);
  // Sends every request once, in order. False when an exchange failed.
  bool Run(BareLink& link, DeviceMap& devices);
  bool empty() const { return items_.empty(); }

 private:
  struct Item {
    std::uint32_t op = 0;
    std::uint64_t connection = 0;
    std::uint32_t device = 0;  // as logged
    std::vector<std::uint8_t> message;
  };
  std::vector<Item> items_;
};

}  // namespace svfbench
