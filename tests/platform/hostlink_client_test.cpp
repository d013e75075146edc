// The adapter-host client behind RegistryRead and Device* of the POSIX
// back-end, against a tiny host of this test (support/test_host.h): the
// bytes on the wire, registry and device answers, replies that cannot be
// trusted, a host that goes away, and threads sharing the pool of
// connections (joined by op 5) or, with a host that cannot join them, the
// one connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "hostlink/client.h"
#include "hostlink/spin.h"
#include "support/env.h"
#include "endpoint/test_host.h"
#include "svf/platform.h"

namespace svf::plat {
namespace {

using test::AppendU16;
using test::AppendU32;
using test::Bytes;
using test::HostAction;
using test::ReadU16;
using test::ReadU32;
#ifdef _WIN32
// The Windows back-ends read the real registry; the client's own registry
// read is called directly. Devices go through the simulated-host back-end.
using hostlink::RegistryRead;
#endif

constexpr std::uint32_t kOpRegistry = 1, kOpOpen = 2, kOpIoctl = 3,
                        kOpClose = 4, kOpJoin = 5;
constexpr std::uint32_t kErrInvalidFunction = 1;
constexpr std::uint32_t kDeviceNumberBase = 7;
const char* const kScsiPort = "\\\\.\\scsi2:";
const char* const kDeniedDisk = "\\\\.\\PhysicalDrive5";
const char* const kDebugKey = "SOFTWARE\\SNIA\\HBA\\SVFCHB";
const char* const kPortKey = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2";

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Sz(const std::string& s) {
  Bytes b = Text(s);
  b.push_back(0);
  return b;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes U32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values) AppendU32(&out, v);
  return out;
}

// What the host does with op 5 (join).
enum class Joins {
  kUnknownOp,  // a host without it: status 50 alone, as for any unknown op
  kRefused,    // hands out a token, but refuses every join (87)
  kJoined,     // joins: every connection reaches every device
};

// A host with a small registry and one kind of device. Every request is
// decoded here, apart from the library, with every length checked; a
// request that does not decode counts as a protocol error. Its devices
// belong to no connection, so that joined connections share them.
class FakeHost {
 public:
  HostAction Serve(const Bytes& r) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (silent_) return {HostAction::kStall, {}};
      if (faultOp_ != 0 && ReadU32(r, 0) == faultOp_) {
        faultOp_ = 0;
        return fault_;
      }
      if (holdOp_ != 0 && ReadU32(r, 0) == holdOp_) {
        // Held until Release, on this connection's own thread.
        holdOp_ = 0;
        held_ = true;
        changed_.notify_all();
        changed_.wait(hold, [this] { return !held_; });
      }
    }
    switch (ReadU32(r, 0)) {
      case kOpRegistry:
        return Registry(r);
      case kOpOpen:
        return Open(r);
      case kOpIoctl:
        return Ioctl(r);
      case kOpClose:
        return Close(r);
      case kOpJoin:
        return Join(r);
      default:
        return Bad();
    }
  }

  void SetJoins(Joins joins) {
    std::lock_guard<std::mutex> hold(lock_);
    joins_ = joins;
  }

  // The next request of that op is held, unanswered, until Release.
  void HoldNext(std::uint32_t op) {
    std::lock_guard<std::mutex> hold(lock_);
    holdOp_ = op;
  }
  // Waits (at most 10 s) until the held request has arrived.
  bool WaitHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = false;
    holdOp_ = 0;
    changed_.notify_all();
  }

  // While silent, the host answers no request at all (it still accepts
  // connections and reads them).
  void SetSilent(bool silent) {
    std::lock_guard<std::mutex> hold(lock_);
    silent_ = silent;
  }

  // The next request of that op gets `action` in place of its answer.
  void FailNext(std::uint32_t op, HostAction action) {
    std::lock_guard<std::mutex> hold(lock_);
    faultOp_ = op;
    fault_ = std::move(action);
  }

  int protocolErrors() const { return errors_.load(); }

 private:
  static HostAction Reply(Bytes b) {
    return {HostAction::kReply, std::move(b)};
  }
  HostAction Bad() {
    ++errors_;
    return Reply(U32s({kErrInvalidParameter, 0, 0}));
  }

  HostAction Registry(const Bytes& r) {
    const std::size_t n = ReadU16(r, 8);
    if (r.size() < 10 + n + 2) return Bad();
    const std::size_t m = ReadU16(r, 10 + n);
    if (r.size() != 12 + n + m || ReadU32(r, 4) != kHkeyLocalMachine) {
      return Bad();
    }
    const std::string key(r.begin() + 10, r.begin() + 10 + n);
    const std::string value(r.begin() + 12 + n, r.end());
    struct Value {
      std::uint32_t type;
      Bytes data;
    };
    static const std::map<std::string, std::map<std::string, Value>> kRegistry{
        {kDebugKey, {{"DebugFile", {kRegSz, Sz("C:\\trace.txt")}}}},
        {kPortKey,
         {{"Driver", {kRegSz, Sz("svfc2k")}},
          {"Interrupt", {kRegDword, U32s({0x11})}}}},
    };
    const auto k = kRegistry.find(key);
    if (k == kRegistry.end()) return Reply(U32s({kErrFileNotFound, 0, 0}));
    const auto v = k->second.find(value);
    if (v == k->second.end()) return Reply(U32s({kErrFileNotFound, 0, 0}));
    return Reply(
        Concat({U32s({0, v->second.type,
                      static_cast<std::uint32_t>(v->second.data.size())}),
                v->second.data}));
  }

  HostAction Open(const Bytes& r) {
    const std::size_t n = ReadU16(r, 8);
    if (r.size() != 10 + n) return Bad();
    const std::string path(r.begin() + 10, r.end());
    if (path == kDeniedDisk) return Reply(U32s({kErrAccessDenied, 0}));
    if (path != kScsiPort) return Reply(U32s({kErrFileNotFound, 0}));
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t number = kDeviceNumberBase + next_++;
    open_[number] = true;
    return Reply(U32s({0, number}));
  }

  // The output is the input reversed, cut to the room.
  HostAction Ioctl(const Bytes& r) {
    if (r.size() < 20 || r.size() != 20 + std::size_t{ReadU32(r, 12)}) {
      return Bad();
    }
    const std::uint32_t device = ReadU32(r, 4), code = ReadU32(r, 8),
                        outLength = ReadU32(r, 16);
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!open_[device]) return Reply(U32s({kErrInvalidHandle, 0, 0}));
    }
    if (code != kIoctlScsiMiniport && code != kIoctlScsiGetAddress) {
      return Reply(U32s({kErrInvalidFunction, 0, 0}));
    }
    Bytes out(r.rbegin(), r.rend() - 20);
    if (out.size() > outLength) out.resize(outLength);
    const auto n = static_cast<std::uint32_t>(out.size());
    return Reply(Concat({U32s({0, n, n}), out}));
  }

  HostAction Close(const Bytes& r) {
    if (r.size() != 8) return Bad();
    std::lock_guard<std::mutex> hold(lock_);
    open_[ReadU32(r, 4)] = false;
    return Reply(U32s({0}));
  }

  static constexpr std::uint32_t kTokenLow = 0x55667788u,
                                 kTokenHigh = 0x11223344u;
  HostAction Join(const Bytes& r) {
    if (r.size() != 12) return Bad();
    std::lock_guard<std::mutex> hold(lock_);
    if (joins_ == Joins::kUnknownOp) return Reply(U32s({kErrNotSupported}));
    const std::uint32_t low = ReadU32(r, 4), high = ReadU32(r, 8);
    if (low == 0 && high == 0) return Reply(U32s({0, kTokenLow, kTokenHigh}));
    if (low != kTokenLow || high != kTokenHigh) {
      return Reply(U32s({kErrFileNotFound, 0, 0}));
    }
    if (joins_ == Joins::kRefused)
      return Reply(U32s({kErrInvalidParameter, 0, 0}));
    return Reply(U32s({0, low, high}));
  }

  std::mutex lock_;
  std::condition_variable changed_;
  Joins joins_ = Joins::kUnknownOp;
  std::uint32_t holdOp_ = 0;
  bool held_ = false;
  std::map<std::uint32_t, bool> open_;
  std::uint32_t next_ = 0;
  std::uint32_t faultOp_ = 0;
  HostAction fault_;
  bool silent_ = false;
  std::atomic<int> errors_{0};
};

class Hostlink : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    socket_ = "\\\\.\\pipe\\" + svftest::UniqueTestName("svfhost");
#else
    socket_ = (dir_.path() / "host.sock").string();
#endif
    svftest::SetEnv("SVFHBA_HOST", socket_.c_str());
    // Every test starts without connections (the pool of the last test's
    // host would otherwise try to join this one).
    hostlink::Disconnect();
    ASSERT_TRUE(host_.Start(socket_));
  }

  // Reads a value into a buffer of `room` bytes.
  std::uint32_t Read(const char* key, const char* value, std::uint32_t room,
                     Bytes* data, std::uint32_t* type = nullptr) {
    data->assign(room, 0xEE);
    std::uint32_t size = room;
    const std::uint32_t status =
        RegistryRead(kHkeyLocalMachine, key, value, type,
                     room != 0 ? data->data() : nullptr, &size);
    data->resize(status == kErrSuccess ? size : room);
    return status;
  }

  Handle OpenPort() {
    Handle h = kInvalidHandle;
    EXPECT_EQ(DeviceOpen(kScsiPort, kGenericRead | kGenericWrite, &h),
              kErrSuccess);
    return h;
  }

  svftest::TempDir dir_{"svft"};  // short: socket paths have a length limit
  std::string socket_;
  FakeHost fake_;
  test::TestHost host_{[this](const Bytes& r) { return fake_.Serve(r); }};
};

TEST_F(Hostlink, RequestsAreTheProtocolsBytes) {
  Bytes data;
  ASSERT_EQ(Read(kDebugKey, "DebugFile", 64, &data), kErrSuccess);
  const Handle port = OpenPort();
  const std::uint8_t in[3] = {1, 2, 3};
  std::uint8_t out[4] = {};
  std::uint32_t bytes = 0;
  ASSERT_EQ(DeviceControl(port, kIoctlScsiMiniport, in, 3, out, 4, &bytes),
            kErrSuccess);
  DeviceClose(port);

  const std::vector<Bytes> expected{
      // A new connection asks for the token of its devices (op 5).
      {0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      Concat({{0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x80, 0x18, 0x00},
              Text("SOFTWARE\\SNIA\\HBA\\SVFCHB"),
              {0x09, 0x00},
              Text("DebugFile")}),
      Concat({{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x0A, 0x00},
              Text("\\\\.\\scsi2:")}),
      {0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08, 0xD0, 0x04, 0x00,
       0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03},
      {0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00},
  };
  EXPECT_EQ(host_.Received(), expected);
  EXPECT_EQ(fake_.protocolErrors(), 0);
}

struct RegistryCase {
  const char* name;
  const char* key;
  const char* value;
  std::uint32_t room;
  std::uint32_t status;
  std::uint32_t size;  // written back: the bytes read, or the bytes needed
  Bytes data;          // what the buffer holds afterwards
};

class HostlinkRegistry : public Hostlink,
                         public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(HostlinkRegistry, ReadsAsRegQueryValueExA) {
  const RegistryCase& c = GetParam();
  Bytes buffer(c.room, 0xEE);
  std::uint32_t size = c.room;
  std::uint32_t type = 0xFFFF;
  EXPECT_EQ(RegistryRead(kHkeyLocalMachine, c.key, c.value, &type,
                         c.room != 0 ? buffer.data() : nullptr, &size),
            c.status);
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(buffer, c.data);
  if (c.status == kErrSuccess || c.status == kErrMoreData) {
    EXPECT_EQ(type,
              std::strcmp(c.value, "Interrupt") == 0 ? kRegDword : kRegSz);
  }
}

const Bytes kTrace = Sz("C:\\trace.txt");  // 13 bytes with its NUL

INSTANTIATE_TEST_SUITE_P(
    Cases, HostlinkRegistry,
    ::testing::Values(
        RegistryCase{"TextWithRoomToSpare", kDebugKey, "DebugFile", 16,
                     kErrSuccess, 13, Concat({kTrace, Bytes(3, 0xEE)})},
        RegistryCase{"TextThatJustFits", kDebugKey, "DebugFile", 13,
                     kErrSuccess, 13, kTrace},
        RegistryCase{"TextOneByteTooLong", kDebugKey, "DebugFile", 12,
                     kErrMoreData, 13, Bytes(12, 0xEE)},
        RegistryCase{
            "SizeOnly", kDebugKey, "DebugFile", 0, kErrMoreData, 13, {}},
        RegistryCase{
            "Dword", kPortKey, "Interrupt", 4, kErrSuccess, 4, {0x11, 0, 0, 0}},
        RegistryCase{"MissingValue", kPortKey, "DebugFile", 8, kErrFileNotFound,
                     8, Bytes(8, 0xEE)},
        RegistryCase{"MissingKey", "SOFTWARE\\Nothing", "DebugFile", 8,
                     kErrFileNotFound, 8, Bytes(8, 0xEE)}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(Hostlink, DevicesOpenControlAndClose) {
  const Handle port = OpenPort();
  EXPECT_NE(port, kInvalidHandle);
  EXPECT_NE(port, 0u);

  // In and out may be one buffer; the largest request the library makes.
  constexpr std::uint32_t kBig = 116 + 176136;
  Bytes buffer(kBig);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = static_cast<std::uint8_t>(i * 13);
  }
  const Bytes sent = buffer;
  std::uint32_t bytes = 0;
  ASSERT_EQ(DeviceControl(port, kIoctlScsiMiniport, buffer.data(), kBig,
                          buffer.data(), kBig, &bytes),
            kErrSuccess);
  EXPECT_EQ(bytes, kBig);
  EXPECT_EQ(buffer, Bytes(sent.rbegin(), sent.rend()));

  // The host's own failure comes back as it is.
  EXPECT_EQ(DeviceControl(port, 0x12345, nullptr, 0, nullptr, 0, &bytes),
            kErrInvalidFunction);

  // Open failures carry the host's code; the handle stays invalid.
  Handle h = 0;
  EXPECT_EQ(DeviceOpen("\\\\.\\scsi9:", kGenericRead, &h), kErrFileNotFound);
  EXPECT_EQ(h, kInvalidHandle);
  h = 0;
  EXPECT_EQ(DeviceOpen(kDeniedDisk, kGenericRead, &h), kErrAccessDenied);
  EXPECT_EQ(h, kInvalidHandle);

  // A closed device is the host's to refuse.
  DeviceClose(port);
  EXPECT_EQ(
      DeviceControl(port, kIoctlScsiGetAddress, nullptr, 0, nullptr, 0, &bytes),
      kErrInvalidHandle);
  EXPECT_EQ(fake_.protocolErrors(), 0);
}

// A control's input or output above the platform's largest (16 MiB less
// 64 KiB) is refused unsent; the largest of both is carried.
TEST_F(Hostlink, ControlsBeyondTheLargestAreRefusedUnsent) {
  constexpr std::uint32_t kLargest = 16u * 1024 * 1024 - 64 * 1024;
  const Handle port = OpenPort();
  Bytes buffer(kLargest + 1, 0x5A);
  const std::size_t sent = host_.Received().size();
  std::uint32_t bytes = 99;
  EXPECT_EQ(DeviceControl(port, kIoctlScsiMiniport, buffer.data(), 4,
                          buffer.data(), kLargest + 1, &bytes),
            kErrInvalidParameter);
  EXPECT_EQ(DeviceControl(port, kIoctlScsiMiniport, buffer.data(), kLargest + 1,
                          buffer.data(), 4, &bytes),
            kErrInvalidParameter);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(host_.Received().size(), sent);
  EXPECT_EQ(DeviceControl(port, kIoctlScsiMiniport, buffer.data(), kLargest,
                          buffer.data(), kLargest, &bytes),
            kErrSuccess);
  EXPECT_EQ(bytes, kLargest);
  DeviceClose(port);
  EXPECT_EQ(fake_.protocolErrors(), 0);
}

// A split control: the output's first bytes in out, the rest in the tail,
// neither written beyond its part (the fake host answers the input
// reversed).
TEST_F(Hostlink, SplitControlPutsTheOutputPastTheSplitInTheTail) {
  const Handle port = OpenPort();
  const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    std::uint32_t inLength, outLength, split;
    Bytes out, tail;  // the first outLength and outLength - split bytes
  } cases[] = {
      {10,
       10,
       4,
       {10, 9, 8, 7, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE},
       {6, 5, 4, 3, 2, 1}},
      // An output that ends before the split leaves the tail as it was.
      {3,
       10,
       4,
       {3, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE},
       Bytes(6, 0xEE)},
      // Split at the start: all of it in the tail.
      {6, 8, 0, Bytes(8, 0xEE), {6, 5, 4, 3, 2, 1, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.inLength << " bytes split at " << c.split);
    Bytes out(c.outLength + 4, 0xEE), tail(c.outLength - c.split + 4, 0xEE);
    std::uint32_t bytes = 0;
    ASSERT_EQ(DeviceControlSplit(port, kIoctlScsiMiniport, in.data(),
                                 c.inLength, out.data(), c.outLength, c.split,
                                 tail.data(), &bytes),
              kErrSuccess);
    EXPECT_EQ(bytes, c.inLength);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.outLength), c.out);
    EXPECT_EQ(Bytes(tail.begin(), tail.begin() + (c.outLength - c.split)),
              c.tail);
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE));
    EXPECT_EQ(Bytes(tail.end() - 4, tail.end()), Bytes(4, 0xEE));
  }
  // A split beyond the output, or no tail for the part past the split.
  std::uint8_t out[8], tail[8];
  std::uint32_t bytes = 99;
  EXPECT_EQ(DeviceControlSplit(port, kIoctlScsiMiniport, in.data(), 4, out, 8,
                               9, tail, &bytes),
            kErrInvalidParameter);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(DeviceControlSplit(port, kIoctlScsiMiniport, in.data(), 4, out, 8,
                               4, nullptr, &bytes),
            kErrInvalidParameter);
  DeviceClose(port);
  EXPECT_EQ(fake_.protocolErrors(), 0);
}

TEST_F(Hostlink, WithoutAHostNothingIsFound) {
  host_.Stop();
  Bytes data;
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrFileNotFound);
  EXPECT_EQ(data, Bytes(16, 0xEE));
  Handle h = 0;
  EXPECT_EQ(DeviceOpen(kScsiPort, kGenericRead, &h), kErrFileNotFound);
  EXPECT_EQ(h, kInvalidHandle);

  // A path that cannot be a socket's is no host either.
  svftest::SetEnv("SVFHBA_HOST", (std::string(200, 'x') + ".sock").c_str());
  EXPECT_EQ(DeviceOpen(kScsiPort, kGenericRead, &h), kErrFileNotFound);
}

struct FaultCase {
  const char* name;
  std::uint32_t op;  // the request that gets the bad reply
  HostAction action;
};

class HostlinkFaults : public Hostlink,
                       public ::testing::WithParamInterface<FaultCase> {};

// The call fails with kErrDeviceNotConnected, nothing reaches the caller's
// buffers, and the next call works again.
TEST_P(HostlinkFaults, UntrustworthyReplyFailsOnlyItsCall) {
  const FaultCase& c = GetParam();
  const Handle port = c.op == kOpIoctl ? OpenPort() : kInvalidHandle;
  fake_.FailNext(c.op, c.action);
  switch (c.op) {
    case kOpRegistry: {
      Bytes data;
      std::uint32_t type = 0xFFFF;
      EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data, &type),
                kErrDeviceNotConnected);
      EXPECT_EQ(data, Bytes(16, 0xEE));
      EXPECT_EQ(type, 0xFFFFu);
      break;
    }
    case kOpOpen: {
      Handle h = 0;
      EXPECT_EQ(DeviceOpen(kScsiPort, kGenericRead, &h),
                kErrDeviceNotConnected);
      EXPECT_EQ(h, kInvalidHandle);
      break;
    }
    case kOpIoctl: {
      const std::uint8_t in[4] = {1, 2, 3, 4};
      Bytes out(8, 0xEE);
      std::uint32_t bytes = 99;
      // Room for 4 bytes; the rest of the buffer shows any overrun.
      EXPECT_EQ(
          DeviceControl(port, kIoctlScsiMiniport, in, 4, out.data(), 4, &bytes),
          kErrDeviceNotConnected);
      EXPECT_EQ(bytes, 0u);
      EXPECT_EQ(out, Bytes(8, 0xEE));
      break;
    }
  }
  Bytes data;
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrSuccess);
  EXPECT_EQ(data, kTrace);
  Handle h = OpenPort();
  EXPECT_NE(h, kInvalidHandle);
  DeviceClose(h);
  DeviceClose(port);
  EXPECT_EQ(fake_.protocolErrors(), 0);
}

HostAction Reply(Bytes body) { return {HostAction::kReply, std::move(body)}; }
HostAction Raw(Bytes bytes) { return {HostAction::kRaw, std::move(bytes)}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, HostlinkFaults,
    ::testing::Values(
        FaultCase{"RegistryReplyShorterThanItsFields", kOpRegistry,
                  Reply(U32s({0, kRegSz}))},
        FaultCase{"RegistrySizeBeyondTheMessage", kOpRegistry,
                  Reply(Concat({U32s({0, kRegSz, 100}), Sz("ab")}))},
        FaultCase{"RegistrySizeShortOfTheMessage", kOpRegistry,
                  Reply(Concat({U32s({0, kRegSz, 1}), Sz("ab")}))},
        FaultCase{"RegistryReplyCutOff", kOpRegistry,
                  Raw(Concat({U32s({20, 0}), {0x01, 0x00}}))},
        // A whole value, and bytes of no reply behind it: the value is
        // read with the length word, and what follows it with it.
        FaultCase{"RegistryReplyLongerThanItsLength", kOpRegistry,
                  Raw(Concat({U32s({16, 0, kRegSz, 4}), Sz("abc"),
                              U32s({0xDEADBEEFu})}))},
        FaultCase{"LengthOverTheLimit", kOpRegistry, Raw(U32s({0x01000001u}))},
        FaultCase{"HostVanishesBeforeReplying",
                  kOpRegistry,
                  {HostAction::kVanish, {}}},
        FaultCase{"OpenReplyTooLong", kOpOpen, Reply(U32s({0, 7, 0}))},
        FaultCase{"OpenReplyTooShort", kOpOpen, Reply(U32s({0}))},
        FaultCase{"IoctlOutputBeyondTheRoom", kOpIoctl,
                  Reply(Concat({U32s({0, 8, 8}), Bytes(8, 0x55)}))},
        FaultCase{"IoctlBytesReturnedBeyondTheRoom", kOpIoctl,
                  Reply(Concat({U32s({0, 5, 4}), Bytes(4, 0x55)}))},
        // Counts 4 bytes of output and carries 2: the caller would take
        // what its buffer held for the other two.
        FaultCase{"IoctlCountsMoreThanItCarries", kOpIoctl,
                  Reply(Concat({U32s({0, 4, 2}), Bytes(2, 0x55)}))},
        FaultCase{"IoctlCountDisagreesWithTheMessage", kOpIoctl,
                  Reply(Concat({U32s({0, 4, 4}), Bytes(2, 0x55)}))},
        FaultCase{"IoctlHeaderCutOff", kOpIoctl, Raw(U32s({12, 0}))},
        // A 4-byte body, and bytes of no reply behind it.
        FaultCase{"IoctlReplyLongerThanItsLength", kOpIoctl,
                  Raw(U32s({4, 0, 4, 4}))},
        FaultCase{
            "HostVanishesDuringAnIoctl", kOpIoctl, {HostAction::kVanish, {}}}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(Hostlink, ALostConnectionTakesItsDevicesAlong) {
  const Handle port = OpenPort();
  fake_.FailNext(kOpIoctl, {HostAction::kVanish, {}});
  std::uint32_t bytes = 0;
  EXPECT_EQ(
      DeviceControl(port, kIoctlScsiGetAddress, nullptr, 0, nullptr, 0, &bytes),
      kErrDeviceNotConnected);
  // The host closed the device with the connection; the client knows it
  // without asking, and says so for good.
  const std::size_t requests = host_.Received().size();
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(DeviceControl(port, kIoctlScsiGetAddress, nullptr, 0, nullptr, 0,
                            &bytes),
              kErrDeviceNotConnected);
  }
  DeviceClose(port);
  EXPECT_EQ(host_.Received().size(), requests);

  // The next open connects again: its device is of another generation.
  const Handle again = OpenPort();
  EXPECT_NE(again, port);
  EXPECT_NE(DeviceGeneration(again), 0u);
  EXPECT_NE(DeviceGeneration(again), DeviceGeneration(port));
  const Handle second = OpenPort();
  EXPECT_EQ(DeviceGeneration(second), DeviceGeneration(again));
  DeviceClose(second);
  EXPECT_EQ(DeviceGeneration(kInvalidHandle), 0u);
  EXPECT_EQ(DeviceControl(again, kIoctlScsiGetAddress, nullptr, 0, nullptr, 0,
                          &bytes),
            kErrSuccess);
  EXPECT_EQ(host_.Connections(), 2);
  DeviceClose(again);
}

TEST_F(Hostlink, AHostThatRestartsBetweenCallsGoesUnnoticed) {
  Bytes data;
  ASSERT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrSuccess);
  const Handle port = OpenPort();
  host_.Stop();
  ASSERT_TRUE(host_.Start(socket_));
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrSuccess);
  EXPECT_EQ(data, kTrace);
  std::uint32_t bytes = 0;
  EXPECT_EQ(
      DeviceControl(port, kIoctlScsiGetAddress, nullptr, 0, nullptr, 0, &bytes),
      kErrDeviceNotConnected)
      << "the device belonged to the old connection";
}

// Short limits for the tests of hosts that do not answer: each exchange's,
// the probe's and the quiet time's.
constexpr std::uint32_t kQuietMs = 300;
constexpr hostlink::TimeLimits kShortLimits{200, 200, 300, 200, 200, kQuietMs};

// Sleeps past the quiet time that began now.
void SleepPastTheQuietTime() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs + 100));
}

// A host that takes a request and never answers it: the call gives up
// with ERROR_TIMEOUT once its op's time limit has passed, leaves the
// caller's buffers alone and drops the connection (a late reply would be
// read as the next one). For the quiet time after it every call fails at
// once, as the host counts as silent; the first call after it connects
// again, its probe is answered, and it works.
class HostlinkStall : public Hostlink,
                      public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    Hostlink::SetUp();
    previous_ = hostlink::SetTimeLimits(kShortLimits);
  }
  void TearDown() override {
    hostlink::SetTimeLimits(previous_);
    hostlink::Disconnect();
  }
  hostlink::TimeLimits previous_;
};

TEST_P(HostlinkStall, HostThatNeverAnswersCostsItsCallTheTimeLimit) {
  const std::uint32_t op = GetParam();
  // Connected before the host starts to hang.
  const Handle port = OpenPort();
  fake_.FailNext(op, {HostAction::kStall, {}});
  const int connections = host_.Connections();
  switch (op) {
    case kOpRegistry: {
      Bytes data;
      std::uint32_t type = 0xFFFF;
      EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data, &type), kErrTimeout);
      EXPECT_EQ(data, Bytes(16, 0xEE));
      EXPECT_EQ(type, 0xFFFFu);
      break;
    }
    case kOpOpen: {
      Handle h = 0;
      EXPECT_EQ(DeviceOpen(kScsiPort, kGenericRead, &h), kErrTimeout);
      EXPECT_EQ(h, kInvalidHandle);
      break;
    }
    case kOpIoctl: {
      const std::uint8_t in[4] = {1, 2, 3, 4};
      Bytes out(8, 0xEE);
      std::uint32_t bytes = 99;
      EXPECT_EQ(
          DeviceControl(port, kIoctlScsiMiniport, in, 4, out.data(), 4, &bytes),
          kErrTimeout);
      EXPECT_EQ(bytes, 0u);
      EXPECT_EQ(out, Bytes(8, 0xEE));
      break;
    }
    case kOpClose:
      DeviceClose(port);  // returns, having given up
      break;
  }
  // Silent: the next calls fail at once, without a connection or request.
  const std::size_t received = host_.Received().size();
  Bytes data;
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrTimeout);
  Handle h = kInvalidHandle;
  EXPECT_EQ(DeviceOpen(kScsiPort, kGenericRead, &h), kErrTimeout);
  EXPECT_EQ(h, kInvalidHandle);
  EXPECT_EQ(host_.Connections(), connections);
  EXPECT_EQ(host_.Received().size(), received);

  SleepPastTheQuietTime();
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrSuccess);
  EXPECT_EQ(data, kTrace);
  EXPECT_EQ(host_.Connections(), connections + 1);
  h = OpenPort();
  std::uint32_t bytes = 0;
  EXPECT_EQ(
      DeviceControl(h, kIoctlScsiGetAddress, nullptr, 0, nullptr, 0, &bytes),
      kErrSuccess);
  DeviceClose(h);
  EXPECT_EQ(fake_.protocolErrors(), 0);
}

std::string OpName(const ::testing::TestParamInfo<std::uint32_t>& info) {
  switch (info.param) {
    case kOpRegistry:
      return "RegistryRead";
    case kOpOpen:
      return "Open";
    case kOpIoctl:
      return "Ioctl";
    default:
      return "Close";
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, HostlinkStall,
                         ::testing::Values(kOpRegistry, kOpOpen, kOpIoctl,
                                           kOpClose),
                         OpName);

// The limits a library keeps: a few seconds for a registry read, more than
// the driver's own 30 seconds for a device control.
TEST_F(Hostlink, TheLibrarysLimitsAreAFewSecondsAndMoreThanTheDriversOwn) {
  const hostlink::TimeLimits limits;
  EXPECT_GE(limits.registryReadMs, 1000u);
  EXPECT_LE(limits.registryReadMs, 10000u);
  EXPECT_EQ(limits.deviceOpenMs, limits.registryReadMs);
  EXPECT_EQ(limits.deviceCloseMs, limits.registryReadMs);
  EXPECT_GT(limits.deviceControlMs, 30000u);
  // A silent host's probe and quiet time are about a second each.
  EXPECT_GE(limits.probeMs, 500u);
  EXPECT_LE(limits.probeMs, 2000u);
  EXPECT_GE(limits.quietMs, 500u);
  EXPECT_LE(limits.quietMs, 2000u);
  // And the defaults are the ones in force: a read of a host that hangs
  // comes back.
  fake_.FailNext(kOpRegistry, {HostAction::kStall, {}});
  Bytes data;
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrTimeout);
  hostlink::Disconnect();
}

// A host that accepts connections and never answers anything (seen: 64
// registry reads of the adapter scan cost 5 s each). The first exchange
// lets its limit pass; every exchange after it fails at once for the quiet
// time, with no connection; then one probe (op 5 on a new connection)
// decides, and while it gets no answer the quiet time begins again. A host
// that answers again is used by the first call after the quiet time.
class HostlinkSilent : public Hostlink {
 protected:
  void SetUp() override {
    Hostlink::SetUp();
    previous_ = hostlink::SetTimeLimits(kShortLimits);
    fake_.SetSilent(true);
  }
  void TearDown() override {
    hostlink::SetTimeLimits(previous_);
    hostlink::Disconnect();
  }
  // Every request the host saw was a connection's op 5.
  bool OnlyJoinsReceived() const {
    for (const Bytes& r : host_.Received()) {
      if (ReadU32(r, 0) != kOpJoin) return false;
    }
    return true;
  }
  hostlink::TimeLimits previous_;
};

TEST_F(HostlinkSilent, OneExchangeWaitsAndTheOthersFailAtOnce) {
  Bytes data;
  for (int read = 0; read < 64; ++read) {
    ASSERT_EQ(Read(kPortKey, "Driver", 16, &data), kErrTimeout) << read;
  }
  Handle h = kInvalidHandle;
  EXPECT_EQ(DeviceOpen(kScsiPort, kGenericRead, &h), kErrTimeout);
  EXPECT_EQ(host_.Connections(), 1);
  EXPECT_EQ(host_.Received().size(), 1u);

  // Past the quiet time, one probe; it gets no answer, and the calls after
  // it fail at once again.
  SleepPastTheQuietTime();
  for (int read = 0; read < 8; ++read) {
    EXPECT_EQ(Read(kPortKey, "Driver", 16, &data), kErrTimeout);
  }
  EXPECT_EQ(host_.Connections(), 2);
  EXPECT_EQ(host_.Received().size(), 2u);
  EXPECT_TRUE(OnlyJoinsReceived());
  EXPECT_EQ(data, Bytes(16, 0xEE));
}

TEST_F(HostlinkSilent, AHostThatAnswersAgainIsUsedAfterTheQuietTime) {
  Bytes data;
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrTimeout);
  fake_.SetSilent(false);
  // Still within the quiet time: not asked yet.
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrTimeout);
  EXPECT_EQ(host_.Connections(), 1);
  SleepPastTheQuietTime();
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrSuccess);
  EXPECT_EQ(data, kTrace);
  const Handle port = OpenPort();
  std::uint32_t bytes = 0;
  EXPECT_EQ(
      DeviceControl(port, kIoctlScsiGetAddress, nullptr, 0, nullptr, 0, &bytes),
      kErrSuccess);
  DeviceClose(port);
  EXPECT_EQ(host_.Connections(), 2);
  EXPECT_EQ(fake_.protocolErrors(), 0);

  // A device opened before the host fell silent is gone with its
  // connection; the new one's calls fail at once in the quiet time.
  const Handle before = OpenPort();
  fake_.SetSilent(true);
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrTimeout);
  EXPECT_EQ(DeviceControl(before, kIoctlScsiGetAddress, nullptr, 0, nullptr, 0,
                          &bytes),
            kErrDeviceNotConnected);
  const std::size_t received = host_.Received().size();
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrTimeout);
  EXPECT_EQ(host_.Received().size(), received);
}

#ifndef _WIN32
// A host that accepts nothing, its whole backlog taken: the connect lets
// the limit pass as a silent host's exchange does, and the quiet time
// follows it (no connection is tried, though the backlog has room again).
TEST_F(HostlinkSilent, AHostWhoseBacklogStaysFullIsSilentToo) {
  const std::string path = (dir_.path() / "full.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
        0) {
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  svftest::SetEnv("SVFHBA_HOST", path.c_str());
  Bytes data;
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrTimeout);
  // Room in the backlog again; the quiet time tries no connection.
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) break;
    close(fd);
  }
  EXPECT_EQ(Read(kDebugKey, "DebugFile", 16, &data), kErrTimeout);
  EXPECT_LT(accept(listener, nullptr, nullptr), 0);
  for (int fd : fillers) close(fd);
  close(listener);
}
#endif

// Threads at once against a silent host share its one wait: one
// connection in all, every call fails with the time-out; once the host
// answers again every thread's calls work.
TEST_F(HostlinkSilent, ThreadsAtOnceShareTheWaitAndTheRecovery) {
  fake_.SetJoins(Joins::kJoined);
  constexpr int kThreads = 8, kRounds = 20;
  auto run = [&](std::uint32_t expected) {
    std::atomic<int> wrong{0}, ready{0};
    auto worker = [&] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        std::uint8_t value[16];
        std::uint32_t size = sizeof value;
        if (RegistryRead(kHkeyLocalMachine, kPortKey, "Driver", nullptr, value,
                         &size) != expected) {
          ++wrong;
        }
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
    return wrong.load();
  };
  EXPECT_EQ(run(kErrTimeout), 0);
  EXPECT_EQ(host_.Connections(), 1);
  EXPECT_TRUE(OnlyJoinsReceived());

  fake_.SetSilent(false);
  SleepPastTheQuietTime();
  EXPECT_EQ(run(kErrSuccess), 0);
  EXPECT_EQ(fake_.protocolErrors(), 0);
}

struct PoolCase {
  const char* name;
  Joins joins;
  int maxConnections;  // made over the whole run
};

class HostlinkPool : public Hostlink,
                     public ::testing::WithParamInterface<PoolCase> {};

// Threads at once, each on a device of its own and sizes that make some
// messages span several socket reads: every reply reaches the thread that
// asked. A host that joins gets a few connections at most (the pool); one
// that has no op 5 keeps the process to one, and one that refuses joins
// costs an attempt of each further connection at most.
TEST_P(HostlinkPool, ThreadsAtOnceGetTheirOwnReplies) {
  fake_.SetJoins(GetParam().joins);
  constexpr int kThreads = 8, kRounds = 100;
  std::atomic<int> failures{0}, ready{0};
  auto worker = [&](int t) {
    ++ready;
    while (ready.load() < kThreads) std::this_thread::yield();
    Handle port = kInvalidHandle;
    if (DeviceOpen(kScsiPort, kGenericRead, &port) != kErrSuccess) {
      ++failures;
      return;
    }
    for (int i = 0; i < kRounds; ++i) {
      std::uint8_t value[16];
      std::uint32_t size = sizeof value;
      if (RegistryRead(kHkeyLocalMachine, kPortKey, "Driver", nullptr, value,
                       &size) != kErrSuccess ||
          size != 7 || std::memcmp(value, "svfc2k", 7) != 0) {
        ++failures;
      }
      Bytes in(1 + (t * 7919 + i * 104729) % 70000,
               static_cast<std::uint8_t>(t));
      in.front() = static_cast<std::uint8_t>(i);
      Bytes out(in.size());
      std::uint32_t bytes = 0;
      if (DeviceControl(port, kIoctlScsiMiniport, in.data(),
                        static_cast<std::uint32_t>(in.size()), out.data(),
                        static_cast<std::uint32_t>(out.size()),
                        &bytes) != kErrSuccess ||
          bytes != in.size() || Bytes(in.rbegin(), in.rend()) != out) {
        ++failures;
      }
    }
    DeviceClose(port);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake_.protocolErrors(), 0);
  EXPECT_GE(host_.Connections(), 1);
  EXPECT_LE(host_.Connections(), GetParam().maxConnections);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostlinkPool,
    ::testing::Values(PoolCase{"WithoutJoin", Joins::kUnknownOp, 1},
                      PoolCase{"RefusingJoins", Joins::kRefused, 4},
                      PoolCase{"Joining", Joins::kJoined, 4}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The host holds one thread's device control; meanwhile another thread's
// registry read, open, control of the same device and close are all
// answered, and the held request is still outstanding when they are.
TEST_F(Hostlink, ARequestTheHostHoldsDelaysNoOtherThreadsRequest) {
  fake_.SetJoins(Joins::kJoined);
  const Handle port = OpenPort();
  fake_.HoldNext(kOpIoctl);
  std::atomic<bool> heldDone{false};
  std::uint32_t heldStatus = 0;
  std::thread slow([&] {
    const std::uint8_t in[2] = {1, 2};
    std::uint8_t out[2] = {};
    std::uint32_t bytes = 0;
    heldStatus = DeviceControl(port, kIoctlScsiMiniport, in, 2, out, 2, &bytes);
    heldDone.store(true);
  });
  ASSERT_TRUE(fake_.WaitHeld());

  std::mutex m;
  std::condition_variable cv;
  bool otherDone = false;
  bool heldOutstanding = false;
  std::vector<std::uint32_t> results;
  std::thread other([&] {
    std::vector<std::uint32_t> r;
    Bytes data;
    std::uint32_t size = 16;
    data.resize(size);
    r.push_back(RegistryRead(kHkeyLocalMachine, kPortKey, "Driver", nullptr,
                             data.data(), &size));
    Handle h = kInvalidHandle;
    r.push_back(DeviceOpen(kScsiPort, kGenericRead, &h));
    const std::uint8_t in[3] = {7, 8, 9};
    std::uint8_t out[3] = {};
    std::uint32_t bytes = 0;
    r.push_back(DeviceControl(port, kIoctlScsiMiniport, in, 3, out, 3, &bytes));
    r.push_back(out[0] == 9 && out[2] == 7 ? 0u : 1u);
    DeviceClose(h);
    std::lock_guard<std::mutex> hold(m);
    heldOutstanding = !heldDone.load();
    results = r;
    otherDone = true;
    cv.notify_all();
  });
  {
    // Bounded, so that a client that makes the other thread wait fails
    // here instead of hanging.
    std::unique_lock<std::mutex> hold(m);
    cv.wait_for(hold, std::chrono::seconds(10), [&] { return otherDone; });
    EXPECT_TRUE(otherDone) << "the other thread waited for the held request";
  }
  fake_.Release();
  other.join();
  slow.join();
  EXPECT_TRUE(heldOutstanding);
  EXPECT_EQ(results, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(heldStatus, kErrSuccess);
  EXPECT_GE(host_.Connections(), 2);
  DeviceClose(port);
  EXPECT_EQ(fake_.protocolErrors(), 0);
}

}  // namespace
// The spin before a sleep: bounded, raised by bytes caught while spinning,
// halved by a spin that misses, and gone for a host that keeps the client
// waiting, but for one probe in kProbeEvery waits.
TEST(HostlinkSpin, BoundedAdaptiveAndGoneForASlowHost) {
  using svf::hostlink::SpinPolicy;
  SpinPolicy spin;
  EXPECT_EQ(spin.Budget(), SpinPolicy::kFirstNs);
  spin.Caught(40000);  // twice the wait, up to the bound
  EXPECT_EQ(spin.Budget(), SpinPolicy::kMaxNs);
  spin.Caught(1000);  // a quick answer lowers nothing
  EXPECT_EQ(spin.Budget(), SpinPolicy::kMaxNs);
  for (int i = 0; i < 8; ++i) spin.Missed();
  int spins = 0;
  std::uint64_t longest = 0;
  for (std::uint32_t i = 0; i < 10 * SpinPolicy::kProbeEvery; ++i) {
    const std::uint32_t b = spin.Budget();
    if (b != 0) ++spins;
    longest = std::max<std::uint64_t>(longest, b);
    spin.Missed();
  }
  EXPECT_EQ(spins, 10);
  EXPECT_EQ(longest, SpinPolicy::kFirstNs);
  // A probe that catches the bytes brings the spin back.
  while (spin.Budget() == 0) {
  }
  spin.Caught(3000);
  EXPECT_EQ(spin.Budget(), 6000u);
}

}  // namespace svf::plat
