// Recording, counting and bare replay of a call's exchanges.
#include "exchanges.h"

#include <algorithm>
#include <cstdio>

#include "bench_host.h"
#include "hostlink/client.h"
#include "svf/driver_records.h"
#include "hostlink/hostlink.h"
#include "hostlink/hostlink_wire.h"
#include "svf/platform.h"

namespace svfbench {

namespace {

namespace hl = svf::hostlink;
namespace env = svf::drv::envelope;

// Where the device field of a control or close request lies in its message
// (after the length word and the op).
constexpr std::size_t kDeviceField = 8;
// Replies whose size a request does not bound (registry values) fit this.
constexpr std::uint32_t kMinimumRoom = 64 * 1024;

// A logged body starts with its op and has no length word. One too short to hold an op gives 0.
std::uint32_t OpOf(const std::vector<std::uint8_t>& body) {
  return body.size() >= 4 ? hl::GetU32(body.data()) : 0;
}

// A word of the link's last reply (0xFFFFFFFF past its end).
std::uint32_t ReplyWord(const BareLink& link, std::size_t at) {
  // Run reads an open's status and device number through this. The value past the end is not zero,
  // so a cut-off reply to an open is not taken for success.
  return link.replyLength() >= at + 4 ? hl::GetU32(link.reply() + at)
                                      : 0xFFFFFFFFu;
}

}  // namespace

// Requests with other ops are passed over, so the total can be less than the log's size.
PlatformCalls CountCalls(const Exchanges& log) {
  PlatformCalls c;
  for (const svfsim::LoggedRequest& r : log) {
    switch (OpOf(r.body)) {
      case hl::kOpRegistryRead:
        ++c.registryReads;
        break;
      case hl::kOpDeviceOpen:
        ++c.deviceOpens;
        break;
      case hl::kOpDeviceIoctl:
        ++c.deviceControls;
        break;
      case hl::kOpDeviceClose:
        ++c.deviceCloses;
        break;
      default:
        break;
    }
  }
  return c;
}

std::string CallsText(const PlatformCalls& c) {
  char text[96];
  std::snprintf(text, sizeof text, "R %llu · O %llu · C %llu · X %llu",
                static_cast<unsigned long long>(c.registryReads),
                static_cast<unsigned long long>(c.deviceOpens),
                static_cast<unsigned long long>(c.deviceControls),
                static_cast<unsigned long long>(c.deviceCloses));
  return text;
}

Exchanges Record(const std::function<void()>& fn) {
  Server().StartRequestLog();
  fn();
  return Server().StopRequestLog();
}

std::vector<DriverRequest> DriverRequests(const Exchanges& log) {
  // A control request: op, device, code, inLength, outLength, then the
  // envelope.
  constexpr std::size_t kIn = 20;
  std::vector<DriverRequest> out;
  for (const svfsim::LoggedRequest& r : log) {
    // The size is tested before the code at offset 8 is read, and it covers the whole envelope, so
    // the fixed fields below can be read without further checks.
    if (OpOf(r.body) != hl::kOpDeviceIoctl ||
        r.body.size() < kIn + env::kSize ||
        hl::GetU32(r.body.data() + 8) != svf::plat::kIoctlScsiMiniport) {
      continue;
    }
    const std::uint8_t* e = r.body.data() + kIn;
    DriverRequest d;
    d.controlCode = svf::drv::GetU32(e + env::kControlCode);
    d.subCode = svf::drv::GetU16(e + env::kSubCode);
    d.requestLength = svf::drv::GetU32(e + env::kReqLen);
    d.responseRoom = svf::drv::GetU32(e + env::kResponseLen);
    // The command code is the first byte of the payload behind the envelope's data offset. It
    // stays 0 for other control codes and for a body that ends before that byte.
    const std::size_t code = env::kData + svf::drv::els_destination::kPayload;
    if (d.controlCode == svf::drv::DrvElsPassThrough &&
        r.body.size() > kIn + code) {
      d.elsCode = e[code];
    }
    out.push_back(d);
  }
  return out;
}

// --- BareLink ---

bool BareLink::Reserve(const Exchanges& log) {
  std::uint64_t room = kMinimumRoom;
  for (const svfsim::LoggedRequest& r : log) {
    // A control's reply: its fixed fields and at most its output room.
    if (OpOf(r.body) == hl::kOpDeviceIoctl && r.body.size() >= 20) {
      // Offset 16 holds outLength. The sum is made in 64 bits: an outLength near 4 GiB would wrap
      // in 32 and slip under the kMaxMessage limit below.
      room = std::max<std::uint64_t>(
          room, hl::kIoctlReplyHeader +
                    std::uint64_t{hl::GetU32(r.body.data() + 16)});
    }
  }
  if (room > hl::kMaxMessage) return false;
  // The room only grows, so one link can be reserved for several logs in turn and keeps the
  // largest need.
  if (reply_.size() < room) reply_.resize(static_cast<std::size_t>(room));
  return true;
}

bool BareLink::Exchange(const std::vector<std::uint8_t>& message) {
  // The room offered is what Reserve made, so Reserve has to come first: without it the size
  // passed is 0.
  return svf::hostlink::ExchangeMessage(
             message.data(), message.size(), reply_.data(),
             static_cast<std::uint32_t>(reply_.size()),
             &length_) == svf::plat::kErrSuccess;
}

// --- Replay ---

Replay::Replay(const Exchanges& log) {
  for (const svfsim::LoggedRequest& r : log) {
    Item item;
    item.op = OpOf(r.body);
    item.connection = r.connection;
    // An open's number is taken from the log record; other requests carry theirs in the body,
    // after the op.
    item.device =
        item.op == hl::kOpDeviceOpen
            ? r.device
            : (r.body.size() >= 8 ? hl::GetU32(r.body.data() + 4) : 0);
    item.message.resize(4 + r.body.size());
    // The length word does not count itself: a body of 24 bytes makes a message of 28 that starts
    // with 24.
    hl::PutU32(item.message.data(), static_cast<std::uint32_t>(r.body.size()));
    std::copy(r.body.begin(), r.body.end(), item.message.begin() + 4);
    items_.push_back(std::move(item));
  }
}

bool Replay::Run(BareLink& link, DeviceMap& devices) {
  for (Item& item : items_) {
    const auto key = std::make_pair(item.connection, item.device);
    if (item.op == hl::kOpDeviceIoctl || item.op == hl::kOpDeviceClose) {
      const auto it = devices.find(key);
      // If the log opened device 3 and the replay got 7, later requests for 3 go out with 7.
      // Without an entry the logged number is written back, since the message may still hold the
      // number of an earlier run.
      hl::PutU32(item.message.data() + kDeviceField,
                 it != devices.end() ? it->second : item.device);
    }
    if (!link.Exchange(item.message)) return false;
    // A refused open adds no entry and does not end the run; only a failed exchange does.
    if (item.op == hl::kOpDeviceOpen && ReplyWord(link, 0) == 0) {
      devices[key] = ReplyWord(link, 4);
    }
    // The entry goes only after the close was sent with its number, whatever the reply says.
    if (item.op == hl::kOpDeviceClose) devices.erase(key);
  }
  return true;
}

}  // namespace svfbench
