// Recording, counting and bare replay of a call's exchanges.
#include "exchanges.h"

#include <cstdio>

#include "bench_host.h"
#include "hostlink/transport.h"
#include "svf/driver_records.h"
#include "svf/hostlink.h"
#include "svf/hostlink_wire.h"
#include "svf/platform.h"

namespace svfbench {

namespace {

namespace hl = svf::hostlink;
namespace env = svf::drv::envelope;

// Generous: the bare side only measures, it never has to give up early.
constexpr std::uint64_t kExchangeLimitMs = 60000;
constexpr std::uint32_t kNoDevice = 0xFFFFFFFFu;
// Where the device field of a control or close request lies in its message
// (after the length word and the op).
constexpr std::size_t kDeviceField = 8;

std::uint32_t OpOf(const std::vector<std::uint8_t>& body) {
  return body.size() >= 4 ? hl::GetU32(body.data()) : 0;
}

// An open request of the bare side: op 2, read and write access, the path.
std::vector<std::uint8_t> OpenMessage(const std::string& path) {
  std::vector<std::uint8_t> m(4 + 4 + 4 + 2 + path.size());
  hl::PutU32(m.data(), static_cast<std::uint32_t>(m.size() - 4));
  hl::PutU32(m.data() + 4, hl::kOpDeviceOpen);
  hl::PutU32(m.data() + 8, svf::plat::kGenericRead | svf::plat::kGenericWrite);
  hl::PutU16(m.data() + 12, static_cast<std::uint16_t>(path.size()));
  for (std::size_t i = 0; i < path.size(); ++i) {
    m[14 + i] = static_cast<std::uint8_t>(path[i]);
  }
  return m;
}

// The status and, for an open, the device of the link's last reply.
std::uint32_t ReplyWord(const BareLink& link, std::size_t at) {
  return link.reply().size() >= at + 4 ? hl::GetU32(link.reply().data() + at)
                                       : kNoDevice;
}

}  // namespace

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
    if (OpOf(r.body) != hl::kOpDeviceIoctl || r.body.size() < kIn + env::kSize ||
        hl::GetU32(r.body.data() + 8) != svf::plat::kIoctlScsiMiniport) {
      continue;
    }
    const std::uint8_t* e = r.body.data() + kIn;
    DriverRequest d;
    d.controlCode = svf::drv::GetU32(e + env::kControlCode);
    d.subCode = svf::drv::GetU16(e + env::kSubCode);
    d.requestLength = svf::drv::GetU32(e + env::kReqLen);
    d.responseRoom = svf::drv::GetU32(e + env::kResponseLen);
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

BareLink::~BareLink() {
  if (transport_ != nullptr) hl::TransportClose(transport_);
}

bool BareLink::Connect() {
  if (transport_ != nullptr) return true;
  transport_ = hl::TransportConnect(hl::TransportClockMs() + kExchangeLimitMs);
  return transport_ != nullptr;
}

bool BareLink::Exchange(const std::vector<std::uint8_t>& message) {
  if (transport_ == nullptr) return false;
  const hl::Deadline deadline = hl::TransportClockMs() + kExchangeLimitMs;
  if (hl::TransportWrite(transport_, message.data(), message.size(),
                         deadline) != hl::TransportResult::kDone) {
    return false;
  }
  std::uint8_t word[4];
  if (hl::TransportRead(transport_, word, sizeof word, deadline) !=
      hl::TransportResult::kDone) {
    return false;
  }
  const std::uint32_t length = hl::GetU32(word);
  if (length > hl::kMaxMessage) return false;
  // The room only grows, so that a round of replays allocates nothing
  // after its first.
  if (reply_.capacity() < length) reply_.reserve(length);
  reply_.resize(length);
  return length == 0 ||
         hl::TransportRead(transport_, reply_.data(), length, deadline) ==
             hl::TransportResult::kDone;
}

std::uint32_t BareLink::StandingDevice(const std::string& path) {
  const auto it = standing_.find(path);
  if (it != standing_.end()) return it->second;
  if (path.empty() || !Exchange(OpenMessage(path)) || ReplyWord(*this, 0) != 0) {
    return kNoDevice;
  }
  const std::uint32_t device = ReplyWord(*this, 4);
  standing_[path] = device;
  return device;
}

// --- Replay ---

Replay::Replay(const Exchanges& log) {
  for (const svfsim::LoggedRequest& r : log) {
    Item item;
    item.op = OpOf(r.body);
    item.connection = r.connection;
    item.device = r.device;
    item.path = r.path;
    item.message.resize(4 + r.body.size());
    hl::PutU32(item.message.data(), static_cast<std::uint32_t>(r.body.size()));
    std::copy(r.body.begin(), r.body.end(), item.message.begin() + 4);
    items_.push_back(std::move(item));
  }
}

bool Replay::Prepare(BareLink& link) const {
  if (!link.Connect()) return false;
  // Devices the log opens itself need nothing; the others stand open.
  std::map<std::pair<std::uint64_t, std::uint32_t>, bool> opened;
  for (const Item& item : items_) {
    const auto key = std::make_pair(item.connection, item.device);
    if (item.op == hl::kOpDeviceOpen) {
      opened[key] = true;
    } else if (item.op == hl::kOpDeviceIoctl || item.op == hl::kOpDeviceClose) {
      if (!opened[key] && link.StandingDevice(item.path) == kNoDevice) {
        std::fprintf(stderr, "svf_bench: no device for \"%s\"\n",
                     item.path.c_str());
        return false;
      }
      if (item.op == hl::kOpDeviceClose) opened[key] = false;
    }
  }
  return true;
}

bool Replay::Run(BareLink& link, DeviceMap& devices) {
  for (Item& item : items_) {
    const auto key = std::make_pair(item.connection, item.device);
    if (item.op == hl::kOpDeviceIoctl || item.op == hl::kOpDeviceClose) {
      const auto it = devices.find(key);
      std::uint32_t device = kNoDevice;
      if (it != devices.end()) {
        device = it->second;
      } else if (item.op == hl::kOpDeviceIoctl) {
        device = link.StandingDevice(item.path);
        if (device == kNoDevice) return false;
      }
      // A standing device stays open: its close goes to no device at all,
      // which costs the host the same look-up.
      hl::PutU32(item.message.data() + kDeviceField, device);
    }
    if (!link.Exchange(item.message)) return false;
    if (item.op == hl::kOpDeviceOpen && ReplyWord(link, 0) == 0) {
      devices[key] = ReplyWord(link, 4);
    }
    if (item.op == hl::kOpDeviceClose) devices.erase(key);
  }
  return true;
}

}  // namespace svfbench
