// The endpoint server over a fake host: the library's ops 1 to 4 and the
// control ops as bytes on the wire, malformed requests, several clients at
// once (two processes), and the endpoint's life (stale sockets, a second
// server, stop).
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "heap_count.h"
#include "process.h"
#include "hostlink/hostlink.h"
#include "svfsim/control.h"
#include "svfsim/server.h"
#include "test_support.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace simtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// UniqueEndpoint gives each call's server an address of its own. A test that wants two servers to
// collide builds one set of options and passes it to both.
svfsim::ServerOptions Options(const std::string& tag) {
  svfsim::ServerOptions o;
  o.endpoint = svfsim::UniqueEndpoint(tag);
  o.mirrorRegistry = false;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  // server_ is assigned before anything here can fail, so TearDown, which googletest runs even
  // after a fatal failure in SetUp, has a server to stop.
  void SetUp() override {
    server_ = std::make_unique<svfsim::Server>(fake_, Options("srv"));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    endpoint_ = server_->endpoint();
  }
  void TearDown() override { server_->Stop(); }

  // Uses EXPECT because googletest's ASSERT macros need a function returning void. After a failed
  // connect the test gets the client anyway, and its next exchanges fail as well.
  RawClient Client() {
    RawClient c;
    EXPECT_TRUE(c.Connect(endpoint_)) << c.error();
    return c;
  }

  // Declared before server_ and so destroyed after it. The server works on this very object: the
  // tests read from it what the server passed on.
  FakeHost fake_;
  std::unique_ptr<svfsim::Server> server_;
  std::string endpoint_;
};

// Both sides are whole messages: a little-endian 32-bit length that counts only what follows it,
// then the body. A request's body starts with the op, a reply's with the status. So {4,0,0,0,
// 0x57,0,0,0} is a four-byte body holding status 87.
struct WireCase {
  const char* what;
  Bytes request;
  Bytes reply;
};

// The fake's key: 35 bytes.
constexpr const char kPortKey[] = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2";
// The requests below write the key length as the bytes 0x23, 0, so a changed key must break the
// build here. sizeof counts the closing NUL, which does not go on the wire: 36 - 1 = 35.
static_assert(sizeof kPortKey - 1 == 0x23);

// A guard against a server that never ends a connection or never answers, not a
// measurement.
constexpr std::chrono::milliseconds kFailsafe{30000};
// A shorter one where a reply that does not come is the fault looked for.
constexpr std::chrono::milliseconds kReplyFailsafe{5000};

const Bytes kClose = Msg({{8, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0}});
const Bytes kClosed = Msg({{4, 0, 0, 0, 0, 0, 0, 0}});

// The library's ops and their replies, in an order one connection may send
// them in.
std::vector<WireCase> LibraryCases() {
  return {
      {"registry read of a REG_SZ value: whole value, NUL included",
       Msg({{0x35, 0, 0, 0, 1, 0, 0, 0, 0x02, 0, 0, 0x80, 0x23, 0},
            kPortKey,
            {6, 0},
            "Driver"}),
       Msg({{0x13, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0},
            {'s', 'v', 'f', 'm', 'p', 'd', 0}})},
      {"registry read of a REG_DWORD value",
       Msg({{0x38, 0, 0, 0, 1, 0, 0, 0, 0x02, 0, 0, 0x80, 0x23, 0},
            kPortKey,
            {9, 0},
            "Interrupt"}),
       Msg({{0x10, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0}})},
      {"registry read of a missing value: 2, no data",
       Msg({{0x36, 0, 0, 0, 1, 0, 0, 0, 0x02, 0, 0, 0x80, 0x23, 0},
            kPortKey,
            {7, 0},
            "Nothing"}),
       Msg({{0x0C, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"open of a port device",
       Msg({{0x14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 10, 0},
            "\\\\.\\scsi2:"}),
       Msg({{8, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}})},
      {"open of a device that does not exist: 2",
       Msg({{0x14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 10, 0},
            "\\\\.\\scsi9:"}),
       Msg({{8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}})},
      {"ioctl: output and returned bytes",
       Msg({{0x18, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0x08, 0xD0,
             0x04, 0, 4, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3,    4}}),
       Msg({{0x10, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 3, 2, 1}})},
      {"ioctl with less output room than the answer",
       Msg({{0x18, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0x08, 0xD0,
             0x04, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 2, 3,    4}}),
       Msg({{0x0E, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 4, 3}})},
      {"ioctl whose host answers more than outLength: cut to outLength",
       Msg({{0x14, 0,    0, 0, 3, 0, 0, 0, 7, 0, 0, 0,
             0x16, 0x0B, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}}),
       Msg({{0x0F, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 0xAB, 0xAB,
             0xAB}})},
      {"a failed ioctl hands back no output",
       Msg({{0x14, 0,    0, 0, 3, 0, 0, 0, 7, 0, 0, 0,
             0xA1, 0x0F, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0}}),
       Msg({{0x0C, 0, 0, 0, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"ioctl on a device never opened: the host's 6",
       Msg({{0x14, 0,    0,    0, 3, 0, 0, 0, 9, 0, 0, 0,
             0x08, 0xD0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
       Msg({{0x0C, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"close", Msg({{8, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0}}),
       Msg({{4, 0, 0, 0, 0, 0, 0, 0}})},
  };
}

TEST_F(ServerTest, LibraryOpsAnswerInOrderOnOneConnection) {
  RawClient c = Client();
  for (const WireCase& k : LibraryCases()) {
    EXPECT_EQ(c.Exchange(k.request), k.reply) << k.what;
  }
  // Both opens went to the host as this connection's, with their access.
  const auto opens = fake_.opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].connection, opens[1].connection);
  EXPECT_EQ(opens[0].access, 0xC0000000u);
  EXPECT_EQ(opens[0].path, "\\\\.\\scsi2:");
}

// The server reads what has come in one piece and serves the requests in
// it one after another: requests that arrive together, and requests whose
// bytes arrive in pieces that cross from one request into the next, are
// each answered once, in order, with nothing lost or moved.
TEST_F(ServerTest, RequestsThatArriveTogetherOrInPiecesAnswerInOrder) {
  const std::vector<WireCase> cases = LibraryCases();
  Bytes all, replies;
  for (const WireCase& k : cases) {
    all.insert(all.end(), k.request.begin(), k.request.end());
    replies.insert(replies.end(), k.reply.begin(), k.reply.end());
  }
  for (const std::size_t piece : {all.size(), std::size_t{5}, std::size_t{1}}) {
    RawClient c = Client();
    for (std::size_t at = 0; at < all.size(); at += piece) {
      const std::size_t n = std::min(piece, all.size() - at);
      ASSERT_TRUE(c.Send(Bytes(all.begin() + at, all.begin() + at + n)))
          << "pieces of " << piece;
    }
    const auto failsafe = svfsim::detail::Clock::now() + kReplyFailsafe;
    Bytes got;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      Bytes reply;
      ASSERT_TRUE(c.Receive(&reply, failsafe))
          << cases[i].what << ", pieces of " << piece;
      got.insert(got.end(), reply.begin(), reply.end());
    }
    EXPECT_EQ(got, replies) << "pieces of " << piece;
  }
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndTheConnectionGoesOn) {
  const Bytes status87 = {4, 0, 0, 0, 0x57, 0, 0, 0};
  const WireCase cases[] = {
      {"registry read: key length past the end",
       Msg({{0x0C, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x80, 0x30, 0, 0, 0}}),
       Msg({{0x0C, 0, 0, 0, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"registry read: a byte after the value name",
       Msg({{0x0D, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x80, 0, 0, 0, 0, 0x41}}),
       Msg({{0x0C, 0, 0, 0, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"open: path shorter than its length",
       Msg({{0x0A, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 5, 0}}),
       Msg({{8, 0, 0, 0, 0x57, 0, 0, 0, 0, 0, 0, 0}})},
      {"ioctl: inLength 8 with 4 bytes",
       Msg({{0x18, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0x08, 0xD0,
             0x04, 0, 8, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3,    4}}),
       Msg({{0x0C, 0, 0, 0, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"ioctl: output room past the message limit",
       Msg({{0x14, 0,    0,    0, 3, 0, 0, 0, 7,    0,    0,    0,
             0x08, 0xD0, 0x04, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}),
       Msg({{0x0C, 0, 0, 0, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"close: two bytes too many",
       Msg({{0x0A, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 0, 0}}), status87},
      {"close: device cut short", Msg({{6, 0, 0, 0, 4, 0, 0, 0, 7, 0}}),
       status87},
      {"a body too short for an op", Msg({{2, 0, 0, 0, 1, 0}}), status87},
      {"an empty body", Msg({{0, 0, 0, 0}}), status87},
      {"an unknown op of the library's range: 50",
       Msg({{4, 0, 0, 0, 7, 0, 0, 0}}), Msg({{4, 0, 0, 0, 0x32, 0, 0, 0}})},
      {"an unknown host op: 50", Msg({{4, 0, 0, 0, 0xC8, 0, 0, 0}}),
       Msg({{4, 0, 0, 0, 0x32, 0, 0, 0}})},
  };
  RawClient c = Client();
  const Bytes close = Msg({{8, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0}});
  for (const WireCase& k : cases) {
    EXPECT_EQ(c.Exchange(k.request), k.reply) << k.what;
    EXPECT_EQ(c.Exchange(close), Msg({{4, 0, 0, 0, 0, 0, 0, 0}}))
        << "after: " << k.what;
  }
  EXPECT_TRUE(fake_.opens().empty());  // nothing malformed reached the host
}

// Unlike a malformed body, a bad length leaves no way to find where the next message starts, so
// the connection itself has to end.
TEST_F(ServerTest, LengthPastTheLimitDropsOnlyThatConnection) {
  RawClient bad = Client();
  RawClient good = Client();
  // kMaxMessage + 1: cannot be framed.
  static_assert(svf::hostlink::kMaxMessage + 1 == 0x01000001u);
  // The length reads 0x01000001, but only four bytes follow. The server must decide on the length
  // alone; if it waited for the announced body, the connection would not end.
  ASSERT_TRUE(bad.Send(Msg({{0x01, 0x00, 0x00, 0x01, 4, 0, 0, 0}})));
  EXPECT_TRUE(bad.Ended());
  EXPECT_EQ(good.Exchange(Msg({{8, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0}})),
            Msg({{4, 0, 0, 0, 0, 0, 0, 0}}));
  // The host hears of the ended connection although no device was opened on it. The good
  // connection is still up, so the one closure is the bad one's.
  EXPECT_TRUE(fake_.WaitClosed(1));
}

TEST_F(ServerTest, AConnectionsDevicesCloseWhenItEnds) {
  RawClient c = Client();
  // Twelve bytes are the length, the status and the device. Waiting for the reply makes sure the
  // open is on the fake's list before the connection goes away.
  ASSERT_EQ(c.Exchange(Msg({{0x14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 10, 0},
                            "\\\\.\\scsi2:"}))
                .size(),
            12u);
  c.Close();
  // The client's close reaches the host by way of the server, some time later, so the test waits
  // before it reads the list of closures.
  ASSERT_TRUE(fake_.WaitClosed(1));
  EXPECT_THAT(fake_.closed(), ElementsAre(fake_.opens().at(0).connection));
}

// Op 5: a token of the first connection's devices, a second connection
// that joins them (its opens belong to the first one's devices, which
// outlive the first connection and go with the last member), and the
// joins that are refused.
TEST_F(ServerTest, AFurtherConnectionJoinsTheFirstOnesDevices) {
  const Bytes open =
      Msg({{0x14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 10, 0}, "\\\\.\\scsi2:"});
  const Bytes ask = Msg({{0x0C, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  RawClient first = Client();
  ASSERT_EQ(first.Exchange(open).size(), 12u);
  const Bytes given = first.Exchange(ask);
  ASSERT_EQ(given.size(), 16u);
  EXPECT_EQ(Bytes(given.begin(), given.begin() + 8),
            Msg({{0x0C, 0, 0, 0, 0, 0, 0, 0}}));
  const Bytes token(given.begin() + 8, given.end());
  EXPECT_NE(token, Bytes(8, 0));
  // Asked again, the same token.
  EXPECT_EQ(first.Exchange(ask), given);

  Bytes join = Msg({{0x0C, 0, 0, 0, 5, 0, 0, 0}});
  join.insert(join.end(), token.begin(), token.end());
  RawClient second = Client();
  EXPECT_EQ(second.Exchange(join), given);
  ASSERT_EQ(second.Exchange(open).size(), 12u);
  ASSERT_EQ(fake_.opens().size(), 2u);
  EXPECT_EQ(fake_.opens().at(1).connection, fake_.opens().at(0).connection);

  // A token of no group, and a connection with devices of its own.
  Bytes wrong = join;
  wrong[8] ^= 0xFF;
  RawClient third = Client();
  EXPECT_EQ(third.Exchange(wrong),
            Msg({{0x0C, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
  ASSERT_EQ(third.Exchange(open).size(), 12u);
  EXPECT_EQ(third.Exchange(join),
            Msg({{0x0C, 0, 0, 0, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
  third.Close();
  ASSERT_TRUE(fake_.WaitClosed(1));

  // The devices stay while a member does.
  first.Close();
  second.Exchange(Msg({{8, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0}}));  // in order
  EXPECT_EQ(fake_.closed().size(), 1u);
  second.Close();
  ASSERT_TRUE(fake_.WaitClosed(2));
  EXPECT_EQ(fake_.closed().at(1), fake_.opens().at(0).connection);
}

// A server that has not got op 5 answers it as any op it does not know.
TEST(ServerJoin, AServerWithoutTheOpAnswersFifty) {
  FakeHost fake;
  svfsim::ServerOptions o = Options("nojoin");
  o.joinConnections = false;
  svfsim::Server server(fake, o);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RawClient c;
  ASSERT_TRUE(c.Connect(server.endpoint())) << c.error();
  EXPECT_EQ(
      c.Exchange(Msg({{0x0C, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})),
      Msg({{4, 0, 0, 0, 50, 0, 0, 0}}));
}

TEST_F(ServerTest, StopEndsIdleConnections) {
  RawClient c = Client();
  // A full exchange first, so that the server is known to have taken the connection before it is
  // told to stop.
  ASSERT_EQ(c.Exchange(Msg({{8, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0}})).size(), 8u);
  server_->Stop();
  EXPECT_TRUE(c.Ended());
  // Read without waiting: by the time Stop returns, the host must already have been told of the
  // closed connection.
  EXPECT_EQ(fake_.closed().size(), 1u);
  EXPECT_FALSE(server_->running());
  // And it serves again after a restart.
  std::string error;
  // Client() connects to the address saved in SetUp, so the restarted server has to come up on the
  // same endpoint. TearDown stops this second run.
  ASSERT_TRUE(server_->Start(&error)) << error;
  RawClient again = Client();
  EXPECT_EQ(again.Exchange(Msg({{8, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0}})),
            Msg({{4, 0, 0, 0, 0, 0, 0, 0}}));
}

// A child that opens the port device and sends the rendezvous control,
// which the fake answers only once two connections have sent it.
SIMTEST_CHILD(Rendezvous) {
  if (args.size() != 1) return 2;
  RawClient c;
  if (!c.Connect(args[0])) return 3;
  if (c.Exchange(Msg({{0x14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 10, 0},
                      "\\\\.\\scsi2:"})) !=
      Msg({{8, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}})) {
    return 4;
  }
  // ioctl, code 0x52454E44, no input, no output.
  if (c.Exchange(Msg({{0x14, 0,    0,    0,    3, 0, 0, 0, 7, 0, 0, 0,
                       0x44, 0x4E, 0x45, 0x52, 0, 0, 0, 0, 0, 0, 0, 0}})) !=
      Msg({{0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})) {
    return 5;
  }
  return 0;
}

// A server that finished one client before turning to the next would never answer the first
// child's control, as the fake holds that answer until the second child has sent its own.
TEST_F(ServerTest, TwoClientProcessesAreServedAtOnce) {
  ScopedProcess a, b;
  // The child is this same test program, started again with the flag that picks a child function
  // by name. Both must be running before either is waited for, since neither can finish alone.
  ASSERT_TRUE(StartProcess(SelfPath(), {kChildFlag, "Rendezvous", endpoint_},
                           "", &a.p));
  ASSERT_TRUE(StartProcess(SelfPath(), {kChildFlag, "Rendezvous", endpoint_},
                           "", &b.p));
  // -1 is none of the child's exit codes, so a code that was never filled in cannot pass for a
  // result.
  int codeA = -1, codeB = -1;
  ASSERT_TRUE(WaitProcess(&a.p, 120000, &codeA));
  ASSERT_TRUE(WaitProcess(&b.p, 120000, &codeB));
  EXPECT_EQ(codeA, 0);
  EXPECT_EQ(codeB, 0);
  EXPECT_EQ(fake_.connectionsMet(), 2u);
  EXPECT_TRUE(fake_.WaitClosed(2));
}

// --- control ops ---

TEST_F(ServerTest, ControlOpsOnTheWire) {
  svfsim::EnvelopeRecord record;
  record.adapter = 1;
  record.code = 0x4D008;
  record.inLength = 3;
  record.outLength = 16;
  record.in = {0xAA, 0xBB, 0xCC};
  fake_.SetLog({record});
  const WireCase cases[] = {
      {"hello: version 1, two adapters", Msg({{4, 0, 0, 0, 0x64, 0, 0, 0}}),
       Msg({{0x0C, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}})},
      {"inject an RSCN with its Parameter",
       Msg({{0x14, 0,    0, 0, 0x65, 0, 0, 0, 0, 0, 0, 0,
             0x15, 0x80, 0, 0, 3,    2, 1, 0, 0, 0, 0, 0}}),
       Msg({{4, 0, 0, 0, 0, 0, 0, 0}})},
      {"counters moved by a 64-bit delta",
       Msg({{0x10, 0, 0, 0, 0x68, 0, 0, 0, 1, 0,
             0,    0, 2, 0, 0,    0, 1, 0, 0, 0}}),
       Msg({{4, 0, 0, 0, 0, 0, 0, 0}})},
      {"port state of an adapter the host lacks: 87",
       Msg({{0x0C, 0, 0, 0, 0x66, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0}}),
       Msg({{4, 0, 0, 0, 0x57, 0, 0, 0}})},
      {"port state without the state: 87",
       Msg({{8, 0, 0, 0, 0x66, 0, 0, 0, 1, 0, 0, 0}}),
       Msg({{4, 0, 0, 0, 0x57, 0, 0, 0}})},
      {"read the envelope log from record 0",
       Msg({{8, 0, 0, 0, 0x6B, 0, 0, 0, 0, 0, 0, 0}}),
       Msg({{0x23, 0, 0,    0, 0, 0, 0, 0,    1,    0,    0,    0,    1,
             0,    0, 0,    1, 0, 0, 0, 0x08, 0xD0, 0x04, 0,    3,    0,
             0,    0, 0x10, 0, 0, 0, 3, 0,    0,    0,    0xAA, 0xBB, 0xCC}})},
      {"event state: adapter 0 not registered, the RSCN waiting",
       Msg({{8, 0, 0, 0, 0x6F, 0, 0, 0, 0, 0, 0, 0}}),
       Msg({{0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}})},
      {"stop, on a server that cannot stop its program: 50",
       Msg({{4, 0, 0, 0, 0x6E, 0, 0, 0}}), Msg({{4, 0, 0, 0, 0x32, 0, 0, 0}})},
      {"describe adapter 1: SCSI port 5, one target, present",
       Msg({{8, 0, 0, 0, 0x72, 0, 0, 0, 1, 0, 0, 0}}),
       Msg({{0x18, 0, 0,    0,    0,    0,    0, 0, 5,    0,    0, 0, 1, 0,
             0,    0, 0x50, 0x25, 0x35, 0x60, 0, 0, 0x10, 0x01, 1, 0, 0, 0}})},
      {"describe an adapter the host cannot describe: 50 and zeros",
       Msg({{8, 0, 0, 0, 0x72, 0, 0, 0, 0, 0, 0, 0}}),
       Msg({{0x0C, 0, 0, 0, 0x32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"describe an adapter the host lacks: 87 and zeros",
       Msg({{8, 0, 0, 0, 0x72, 0, 0, 0, 7, 0, 0, 0}}),
       Msg({{0x0C, 0, 0, 0, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"clear the faults of adapter 1",
       Msg({{8, 0, 0, 0, 0x6A, 0, 0, 0, 1, 0, 0, 0}}),
       Msg({{4, 0, 0, 0, 0, 0, 0, 0}})},
      {"clear the faults of an adapter the host lacks: 87",
       Msg({{8, 0, 0, 0, 0x6A, 0, 0, 0, 9, 0, 0, 0}}),
       Msg({{4, 0, 0, 0, 0x57, 0, 0, 0}})},
  };
  RawClient c = Client();
  for (const WireCase& k : cases) {
    EXPECT_EQ(c.Exchange(k.request), k.reply) << k.what;
  }
  ASSERT_EQ(fake_.events().size(), 1u);
  EXPECT_EQ(fake_.events()[0].code, 0x8015u);
  EXPECT_EQ(fake_.events()[0].parameter, 0x00010203u);
  EXPECT_THAT(fake_.calls(),
              ElementsAre("bump 1 4294967298", "port 7 1", "clear faults 1"));
}

TEST_F(ServerTest, ControlClientReachesEveryHostControl) {
  svfsim::ControlClient c;
  std::string error;
  ASSERT_TRUE(c.Connect(endpoint_, &error)) << error;

  std::uint32_t version = 0, adapters = 0;
  EXPECT_EQ(c.Hello(&version, &adapters), 0u);
  EXPECT_EQ(version, svfsim::kControlVersion);
  EXPECT_EQ(adapters, 2u);

  Bytes report(128);
  for (std::size_t i = 0; i < report.size(); ++i)
    report[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(c.InjectEvent(1, svfsim::kEventRlir, 0, report), 0u);
  EXPECT_EQ(c.InjectEvent(0, svfsim::kEventLinkDown), 0u);
  EXPECT_EQ(c.InjectEvent(5, svfsim::kEventLip), 87u);
  EXPECT_EQ(c.InjectEvent(0, svfsim::kEventRlir, 0, Bytes(129)), 87u);
  const auto events = fake_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].adapter, 1u);
  EXPECT_EQ(events[0].code, 0x8200u);
  EXPECT_EQ(events[0].payload, report);
  EXPECT_EQ(events[1].code, 0x8012u);

  EXPECT_EQ(c.SetPortState(1, 1), 0u);
  EXPECT_EQ(c.SetTargetPresent(0, 3, false), 0u);
  EXPECT_EQ(c.SetTargetPresent(0, 9, true), 87u);
  EXPECT_EQ(c.BumpCounters(0, 5), 0u);
  EXPECT_EQ(c.ClearFaults(), 0u);
  EXPECT_THAT(fake_.calls(),
              ElementsAre("port 1 1", "target 0 3 off", "target 0 9 on",
                          "bump 0 5", "clear faults"));

  svfsim::Fault f;
  f.adapter = 1;
  f.controlCode = 0x12345678;
  f.subCode = -1;
  f.status = -1;
  f.detailStatus = 0x100000000LL;
  f.responseLen = 16;
  f.ioctlError = 31;
  f.openError = 5;
  f.delayMs = 250;
  f.count = 3;
  EXPECT_EQ(c.AddFault(f), 0u);
  ASSERT_EQ(fake_.faults().size(), 1u);
  const svfsim::Fault g = fake_.faults()[0];
  EXPECT_EQ(g.adapter, 1u);
  EXPECT_EQ(g.controlCode, 0x12345678u);
  EXPECT_EQ(g.subCode, -1);
  EXPECT_EQ(g.status, -1);
  EXPECT_EQ(g.detailStatus, 0x100000000LL);
  EXPECT_EQ(g.responseLen, 16);
  EXPECT_EQ(g.ioctlError, 31u);
  EXPECT_EQ(g.openError, 5u);
  EXPECT_EQ(g.delayMs, 250u);
  EXPECT_EQ(g.count, 3u);

  svfsim::RequestFault rf;
  rf.position = 7;
  rf.kind = svfsim::RequestFault::kGarbageData;
  rf.error = 1167;
  rf.seed = 0xABCD;
  EXPECT_EQ(c.AddRequestFault(rf), 0u);
  rf.position = 0;  // no request is the 0th from now
  EXPECT_EQ(c.AddRequestFault(rf), 87u);
  rf.position = 1;
  rf.kind = 9;
  EXPECT_EQ(c.AddRequestFault(rf), 87u);
  ASSERT_EQ(fake_.requestFaults().size(), 1u);
  const svfsim::RequestFault rg = fake_.requestFaults()[0];
  EXPECT_EQ(rg.position, 7u);
  EXPECT_EQ(rg.kind, svfsim::RequestFault::kGarbageData);
  EXPECT_EQ(rg.error, 1167u);
  EXPECT_EQ(rg.seed, 0xABCDu);
  std::uint64_t requests = 0;
  EXPECT_EQ(c.RequestCount(&requests), 0u);
  EXPECT_EQ(requests, 0x100000002ull);

  bool registered = false;
  std::uint32_t pending = 0;
  EXPECT_EQ(c.EventState(1, &registered, &pending), 0u);
  EXPECT_TRUE(registered);
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(c.EventState(2, &registered, &pending), 87u);
  EXPECT_EQ(c.RequestStop(), 50u);
}

TEST_F(ServerTest, EnvelopeLogLargerThanOneReplyComesInPieces) {
  // Three requests of 6 MiB: two fill one reply of at most 16 MiB.
  std::vector<svfsim::EnvelopeRecord> log(3);
  // Each record's bytes have a fill value of their own (0x10, 0x11, 0x12), so pieces joined in the
  // wrong order would be noticed. Two records with their headers take a little over 12 MiB; a
  // third would make 18 MiB, past the limit of 16.
  for (std::uint32_t i = 0; i < 3; ++i) {
    log[i].adapter = i;
    log[i].code = 0x4D008;
    log[i].inLength = 6u << 20;
    log[i].outLength = 6u << 20;
    log[i].in.assign(6u << 20, static_cast<std::uint8_t>(0x10 + i));
  }
  fake_.SetLog(log);

  svfsim::ControlClient c;
  ASSERT_TRUE(c.Connect(endpoint_));
  Bytes rest;
  // The four zero bytes ask for the log from record 0. Status 234 says that more records follow;
  // the reply still carries those that fit, and its total tells the client how many there are
  // altogether.
  EXPECT_EQ(c.Call(svfsim::kCtlReadEnvelopeLog, {0, 0, 0, 0}, &rest), 234u);
  ASSERT_GE(rest.size(), 8u);
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 8),
            Bytes({3, 0, 0, 0, 2, 0, 0, 0}));  // total 3, count 2

  std::vector<svfsim::EnvelopeRecord> got;
  // The client call fetches the remaining pieces by itself and returns 0 only with the whole log,
  // where the single raw call above returned 234.
  ASSERT_EQ(c.ReadEnvelopeLog(&got), 0u);
  ASSERT_EQ(got.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].adapter, i);
    EXPECT_EQ(got[i].inLength, 6u << 20);
    EXPECT_TRUE(got[i].in == log[i].in) << "record " << i;
  }
  EXPECT_EQ(c.ClearEnvelopeLog(), 0u);
  EXPECT_EQ(c.ReadEnvelopeLog(&got), 0u);
  // The vector still held three records before this read, so the call replaces its contents and
  // does not append to them.
  EXPECT_TRUE(got.empty());
}

// The model logs a long request by its first bytes and its length, so
// that op 107 gives the log of three requests of 8 MiB in one reply.
TEST(ServerModel, ALogOfLongRequestsComesInOneReply) {
  svfsim::Server server(std::shared_ptr<svfsim::Host>(svfsim::Host::Default()),
                        Options("biglog"));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RawClient c;
  ASSERT_TRUE(c.Connect(server.endpoint())) << c.error();
  const Bytes opened = c.Exchange(Msg(
      {{0x14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 10, 0}, "\\\\.\\scsi2:"}));
  ASSERT_EQ(opened.size(), 12u);
  ASSERT_EQ(Bytes(opened.begin(), opened.begin() + 8),
            Msg({{8, 0, 0, 0, 0, 0, 0, 0}}));
  // A control of a code the port device refuses (status 1), 8 MiB in,
  // 16 bytes of room.
  Bytes request = Msg({{0x14, 0x00, 0x80, 0x00, 3, 0, 0, 0},
                       {opened[8], opened[9], opened[10], opened[11]},
                       {0x45, 0x23, 0x01, 0, 0x00, 0x00, 0x80, 0x00},
                       {16, 0, 0, 0}});
  request.resize(request.size() + (8u << 20), 0x5A);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(c.Exchange(request),
              Msg({{0x0C, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
  }
  svfsim::ControlClient control;
  ASSERT_TRUE(control.Connect(server.endpoint()));
  Bytes rest;
  EXPECT_EQ(control.Call(svfsim::kCtlReadEnvelopeLog, {0, 0, 0, 0}, &rest), 0u);
  std::vector<svfsim::EnvelopeRecord> log;
  ASSERT_EQ(control.ReadEnvelopeLog(&log), 0u);
  ASSERT_EQ(log.size(), 3u);
  for (const svfsim::EnvelopeRecord& r : log) {
    EXPECT_EQ(r.code, 0x12345u);
    EXPECT_EQ(r.inLength, 8u << 20);
    EXPECT_TRUE(r.in == Bytes(4096, 0x5A));
  }
}

// --- a device face in front of the host ---

// In front of the fake's device face: fails every device control with
// 1117 (ERROR_IO_DEVICE) and notes the calls it overrides; registry reads,
// opens and closes go on to the fake through DeviceWrapper.
class FailingControls final : public svfsim::DeviceWrapper {
 public:
  using DeviceWrapper::DeviceWrapper;
  svfsim::IoctlAnswer DeviceIoctl(std::uint64_t, std::uint32_t, std::uint32_t,
                                  const Bytes&, std::uint32_t) override {
    Note("ioctl");
    svfsim::IoctlAnswer a;
    a.status = 1117;
    return a;
  }
  void CloseConnection(std::uint64_t connection) override {
    Note("end");
    inner().CloseConnection(connection);
  }
  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  void Note(const char* what) {
    std::lock_guard<std::mutex> hold(lock_);
    seen_.push_back(what);
  }
  mutable std::mutex lock_;
  std::vector<std::string> seen_;
};

const Bytes kReadDriver =
    Msg({{0x35, 0, 0, 0, 1, 0, 0, 0, 0x02, 0, 0, 0x80, 0x23, 0},
         kPortKey,
         {6, 0},
         "Driver"});
const Bytes kOpenPort2 =
    Msg({{0x14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 10, 0}, "\\\\.\\scsi2:"});
const Bytes kControl7 = Msg({{0x18, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0x08, 0xD0,
                              0x04, 0, 4, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3,    4}});

class ServerFaces : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<svfsim::Server>(fake_, front_, Options("faces"));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_TRUE(device_.Connect(server_->endpoint())) << device_.error();
    ASSERT_TRUE(control_.Connect(server_->endpoint(), &error)) << error;
  }
  void TearDown() override { server_->Stop(); }

  std::shared_ptr<FakeHost> fake_ = std::make_shared<FakeHost>();
  std::shared_ptr<FailingControls> front_ =
      std::make_shared<FailingControls>(fake_);
  std::unique_ptr<svfsim::Server> server_;
  RawClient device_;
  svfsim::ControlClient control_;
};

TEST_F(ServerFaces, DeviceRequestsGoToTheFaceInFrontAndControlOpsToTheHost) {
  EXPECT_EQ(server_->host(), fake_);
  EXPECT_EQ(server_->devices(), front_);
  // What the front does not override is the fake's answer.
  EXPECT_EQ(device_.Exchange(kReadDriver),
            Msg({{0x13, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0},
                 {'s', 'v', 'f', 'm', 'p', 'd', 0}}));
  EXPECT_EQ(device_.Exchange(kOpenPort2),
            Msg({{8, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}}));
  EXPECT_EQ(fake_->opens().size(), 1u);
  EXPECT_EQ(device_.Exchange(kControl7),
            Msg({{0x0C, 0, 0, 0, 0x5D, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(device_.Exchange(kClose), kClosed);

  // The control ops reach the fake itself.
  std::uint32_t adapters = 0;
  EXPECT_EQ(control_.Hello(nullptr, &adapters), 0u);
  EXPECT_EQ(adapters, 2u);
  EXPECT_EQ(control_.SetPortState(1, 2), 0u);
  EXPECT_THAT(fake_->calls(), ElementsAre("port 1 2"));

  // Each connection's end passes the front on its way to the fake.
  device_.Close();
  control_.Close();
  ASSERT_TRUE(fake_->WaitClosed(2));
  EXPECT_THAT(front_->seen(), ElementsAre("ioctl", "end", "end"));
}

// A topology loaded by op 109 is served with its own device face: the
// front, which wraps the old host, ends the connections of its devices and
// sees nothing after.
TEST_F(ServerFaces, ALoadedTopologyIsServedWithoutTheFaceInFront) {
  ASSERT_EQ(device_.Exchange(kOpenPort2),
            Msg({{8, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}}));
  std::string message;
  ASSERT_EQ(
      control_.LoadTopology(svfsim::Host::DefaultTopologyText(), &message), 0u)
      << message;
  EXPECT_NE(server_->host(), fake_);
  EXPECT_EQ(server_->devices().get(),
            static_cast<svfsim::DeviceFace*>(server_->host().get()));
  ASSERT_TRUE(fake_->WaitClosed(2));
  EXPECT_THAT(front_->seen(), ElementsAre("end", "end"));

  // Device 7 was the old host's: the new one knows no such device (6).
  EXPECT_EQ(device_.Exchange(kControl7),
            Msg({{0x0C, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
  // Stop ends the connections, on the new host alone.
  server_->Stop();
  EXPECT_THAT(front_->seen(), ElementsAre("end", "end"));
  EXPECT_EQ(fake_->closed().size(), 2u);
}

// --- who may send control ops ---

// POSIX only: Wine runs every process under one user, and a pipe client
// that asks to stay anonymous is still seen as that user there, so a
// client of another account cannot be made; the pipe clients of every
// other test, the host's own account, are served.
#ifndef _WIN32
// A member of the socket's group that is neither the host's account nor
// root: its library ops are served, every control op is refused with
// status 5 and the op's fixed fields as zeros. args: endpoint, uid, the
// socket's group. Exit code 0 when every answer was as expected, else the
// number of the first that was not.
SIMTEST_CHILD(ControlFromAnotherAccount) {
  if (args.size() != 3) return 2;
  const uid_t uid = static_cast<uid_t>(std::stoul(args[1]));
  const gid_t group = static_cast<gid_t>(std::stoul(args[2]));
  if (setgroups(1, &group) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
    return 3;
  RawClient c;
  if (!c.Connect(args[0])) return 4;
  const WireCase cases[] = {
      {"hello", Msg({{4, 0, 0, 0, 0x64, 0, 0, 0}}),
       Msg({{0x0C, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"load a topology that names a trace file",
       Msg({{0x1B, 0, 0, 0, 0x6D, 0, 0, 0, 0x13, 0, 0, 0},
            R"({"debugFile": "/x"})"}),
       Msg({{8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}})},
      {"stop", Msg({{4, 0, 0, 0, 0x6E, 0, 0, 0}}),
       Msg({{4, 0, 0, 0, 5, 0, 0, 0}})},
      {"an op of the host's range it does not know",
       Msg({{4, 0, 0, 0, 0xC8, 0, 0, 0}}), Msg({{4, 0, 0, 0, 5, 0, 0, 0}})},
      {"a registry read: served",
       Msg({{0x35, 0, 0, 0, 1, 0, 0, 0, 0x02, 0, 0, 0x80, 0x23, 0},
            kPortKey,
            {6, 0},
            "Driver"}),
       Msg({{0x13, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0},
            {'s', 'v', 'f', 'm', 'p', 'd', 0}})},
      {"an open: served",
       Msg({{0x14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 10, 0},
            "\\\\.\\scsi2:"}),
       Msg({{8, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}})},
  };
  int number = 10;
  for (const WireCase& k : cases) {
    if (c.Exchange(k.request) != k.reply) return number;
    ++number;
  }
  return 0;
}

TEST(ServerControlAccess, OnlyTheHostsAccountAndRootMaySendControlOps) {
  if (geteuid() != 0) GTEST_SKIP() << "runs a child as another account";
  FakeHost fake;
  svfsim::ServerOptions o = Options("peer");
  o.onStopRequest = [] {};
  svfsim::Server server(fake, o);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  struct stat socket {};
  ASSERT_EQ(stat(server.endpoint().c_str(), &socket), 0);
  const uid_t uid = 320000 + static_cast<uid_t>(getpid() % 100000);
  ScopedProcess child;
  ASSERT_TRUE(
      StartProcess(SelfPath(),
                   {kChildFlag, "ControlFromAnotherAccount", server.endpoint(),
                    std::to_string(uid), std::to_string(socket.st_gid)},
                   "", &child.p));
  int code = -1;
  ASSERT_TRUE(WaitProcess(&child.p, 120000, &code));
  EXPECT_EQ(code, 0) << "the first answer not as expected: " << code - 10;
  EXPECT_TRUE(fake.calls().empty());
  // The host's own account (root here) is served as before.
  svfsim::ControlClient control;
  ASSERT_TRUE(control.Connect(server.endpoint()));
  EXPECT_EQ(control.Hello(), 0u);
}
#endif

TEST(ServerStopOp, AnsweredFirstThenHandedToTheProgram) {
  FakeHost fake;
  std::mutex m;
  std::condition_variable cv;
  bool asked = false;
  svfsim::ServerOptions o = Options("stop");
  o.onStopRequest = [&] {
    std::lock_guard<std::mutex> hold(m);
    asked = true;
    cv.notify_all();
  };
  svfsim::Server server(fake, o);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  svfsim::ControlClient c;
  ASSERT_TRUE(c.Connect(server.endpoint()));
  EXPECT_EQ(c.RequestStop(), 0u);
  std::unique_lock<std::mutex> hold(m);
  EXPECT_TRUE(
      cv.wait_for(hold, std::chrono::seconds(60), [&] { return asked; }));
}

// --- what a client can make the host hold ---

// Eight connections that each announce a body of 16 MiB and send 1 KiB of
// it make the host hold what came, not what was announced, and are ended
// once the rest is overdue; a connection idle between requests is not.
TEST(ServerLimits, AHalfSentRequestHoldsWhatCameAndEndsWhenOverdue) {
  FakeHost fake;
  svfsim::ServerOptions o = Options("half");
  o.requestTimeLimitMs = 300;
  svfsim::Server server(fake, o);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RawClient idle;
  ASSERT_TRUE(idle.Connect(server.endpoint())) << idle.error();
  ASSERT_EQ(idle.Exchange(kClose), kClosed);

  heap::ResetPeak();
  const std::size_t before = heap::Live();
  Bytes half = Msg({{0x00, 0x00, 0x00, 0x01, 3, 0, 0, 0}});  // 16 MiB
  half.resize(half.size() + 1024, 0x11);
  std::vector<RawClient> clients(8);
  for (RawClient& c : clients) {
    ASSERT_TRUE(c.Connect(server.endpoint())) << c.error();
    ASSERT_TRUE(c.Send(half));
  }
  const auto failsafe = std::chrono::steady_clock::now() + kFailsafe;
  for (RawClient& c : clients) {
    EXPECT_TRUE(
        c.EndedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(
            failsafe - std::chrono::steady_clock::now())));
  }
  // What came, and the first piece of each body's buffer: far below the
  // 128 MiB announced.
  EXPECT_LT(heap::Peak() - before, std::size_t{4} << 20);
  EXPECT_TRUE(fake.opens().empty());

  // Idle for longer than a request may take, and still served.
  SleepMs(3 * o.requestTimeLimitMs);
  EXPECT_EQ(idle.Exchange(kClose), kClosed);
}

// Beyond the cap a connection is answered, each request with status 71
// and its op's fixed fields as zeros, and ended once it has been silent
// for the time a request may take; its requests never reach the host.
// A place freed is served again.
TEST(ServerLimits, AConnectionBeyondTheCapIsRefusedWithSeventyOne) {
  FakeHost fake;
  svfsim::ServerOptions o = Options("cap");
  o.maxConnections = 2;
  o.requestTimeLimitMs = 300;
  svfsim::Server server(fake, o);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RawClient a, b, over;
  for (RawClient* c : {&a, &b}) {
    ASSERT_TRUE(c->Connect(server.endpoint())) << c->error();
    ASSERT_EQ(c->Exchange(kClose), kClosed);
  }
  ASSERT_TRUE(over.Connect(server.endpoint())) << over.error();
  const WireCase cases[] = {
      {"close", kClose, Msg({{4, 0, 0, 0, 71, 0, 0, 0}})},
      {"open",
       Msg({{0x14, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xC0, 10, 0},
            "\\\\.\\scsi2:"}),
       Msg({{8, 0, 0, 0, 71, 0, 0, 0, 0, 0, 0, 0}})},
      {"join", Msg({{0x0C, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
       Msg({{0x0C, 0, 0, 0, 71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"hello", Msg({{4, 0, 0, 0, 0x64, 0, 0, 0}}),
       Msg({{0x0C, 0, 0, 0, 71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"an empty body", Msg({{0, 0, 0, 0}}), Msg({{4, 0, 0, 0, 71, 0, 0, 0}})},
  };
  for (const WireCase& k : cases) {
    EXPECT_EQ(over.Exchange(k.request), k.reply) << k.what;
  }
  EXPECT_TRUE(over.EndedWithin(kFailsafe));
  EXPECT_TRUE(fake.opens().empty());

  // A place freed by a client that left is served again.
  a.Close();
  const auto failsafe = std::chrono::steady_clock::now() + kFailsafe;
  while (server.connectionsOpen() > 1 &&
         std::chrono::steady_clock::now() < failsafe) {
    SleepMs(10);
  }
  RawClient next;
  ASSERT_TRUE(next.Connect(server.endpoint())) << next.error();
  EXPECT_EQ(next.Exchange(kClose), kClosed);
  EXPECT_EQ(b.Exchange(kClose), kClosed);
}

// Clients arriving at once on several threads: exactly as many are served
// as the cap allows, the others refused, while all stay connected.
TEST(ServerLimits, ClientsArrivingAtOnceAreServedUpToTheCap) {
  FakeHost fake;
  svfsim::ServerOptions o = Options("rush");
  o.maxConnections = 4;
  o.requestTimeLimitMs = 60000;
  svfsim::Server server(fake, o);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  constexpr int kClients = 12;
  std::vector<RawClient> clients(kClients);
  std::vector<Bytes> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      if (clients[i].Connect(server.endpoint()))
        replies[i] = clients[i].Exchange(kClose);
    });
  }
  for (std::thread& t : threads) t.join();
  const Bytes refused = Msg({{4, 0, 0, 0, 71, 0, 0, 0}});
  EXPECT_EQ(std::count(replies.begin(), replies.end(), kClosed), 4);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), refused), kClients - 4);
}

// The connections being refused are capped too: one past them is ended
// at once, before it is answered anything.
TEST(ServerLimits, ConnectionsPastTheRefusedOnesAreEndedAtOnce) {
  FakeHost fake;
  svfsim::ServerOptions o = Options("refused");
  o.maxConnections = 1;
  o.requestTimeLimitMs = 60000;  // the refused ones stay for the test
  svfsim::Server server(fake, o);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  std::vector<RawClient> clients(1 + svfsim::ServerOptions::kRefusedAtOnce);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i].Connect(server.endpoint())) << clients[i].error();
    EXPECT_EQ(clients[i].Exchange(kClose),
              i == 0 ? kClosed : Msg({{4, 0, 0, 0, 71, 0, 0, 0}}))
        << "connection " << i;
  }
  RawClient past;
  ASSERT_TRUE(past.Connect(server.endpoint())) << past.error();
  Bytes reply;
  past.Send(kClose);
  EXPECT_FALSE(past.Receive(&reply));
  EXPECT_EQ(clients[0].Exchange(kClose), kClosed);
}

// --- the endpoint's life ---

TEST(ServerEndpoint, ASecondServerOnALiveEndpointIsRefused) {
  FakeHost fake;
  svfsim::ServerOptions o = Options("twice");
  // Both servers get the same options and so the same endpoint. The second Start has to notice the
  // live server and leave its endpoint in place, which the Hello at the end checks.
  svfsim::Server first(fake, o), second(fake, o);
  std::string error;
  ASSERT_TRUE(first.Start(&error)) << error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_THAT(error, HasSubstr("already serves"));
  svfsim::ControlClient c;
  ASSERT_TRUE(c.Connect(o.endpoint));
  EXPECT_EQ(c.Hello(), 0u);  // the first is untouched
}

TEST(ServerEndpoint, InProcessHostPointsTheEnvironmentAtItself) {
  const char* kEnv = svf::hostlink::kHostEnv;
  // A value set beforehand shows that the host puts the old one back when it is destroyed, rather
  // than just clearing the variable.
  svfsim::detail::SetEnvironment(kEnv, "before");
  {
    svfsim::InProcessHost host(std::make_unique<FakeHost>(), "inproc");
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_EQ(svfsim::DefaultEndpoint(), host.endpoint());
    svfsim::ControlClient c;
    ASSERT_TRUE(c.Connect(""));
    std::uint32_t adapters = 0;
    EXPECT_EQ(c.Hello(nullptr, &adapters), 0u);
    EXPECT_EQ(adapters, 2u);
  }
  std::string value;
  EXPECT_TRUE(svfsim::detail::GetEnvironment(kEnv, &value));
  EXPECT_EQ(value, "before");
  svfsim::detail::SetEnvironment(kEnv, nullptr);
}

#ifndef _WIN32
// Socket files: POSIX only.

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("svfsim-test-" + std::to_string(getpid()) + "-" + name))
      .string();
}

TEST(ServerEndpoint, AStaleSocketFileIsReplacedAndRemovedAtStop) {
  const std::string path = TempPath("stale.sock");
  // A socket file nobody listens on, as a server that died leaves it.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // bind fails if the name already exists, so a leftover of the same name has to go first.
  unlink(path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Closing the descriptor does not remove the file that bind created. What remains is a name that
  // refuses connections, which the server has to tell from a live endpoint.
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));

  FakeHost fake;
  svfsim::ServerOptions o;
  o.endpoint = path;
  svfsim::Server server(fake, o);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  svfsim::ControlClient c;
  ASSERT_TRUE(c.Connect(path));
  EXPECT_EQ(c.Hello(), 0u);
  server.Stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ServerEndpoint, AFileThatIsNotASocketIsLeftAlone) {
  const std::string path = TempPath("plain");
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the server looks at it.
  std::ofstream(path) << "data";
  FakeHost fake;
  svfsim::ServerOptions o;
  o.endpoint = path;
  svfsim::Server server(fake, o);
  std::string error;
  EXPECT_FALSE(server.Start(&error));
  EXPECT_THAT(error, HasSubstr("not a socket"));
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
}

// Only the default endpoint's own directory is made; a socket in a
// directory that is not there is refused, and nothing is made for it.
TEST(ServerEndpoint, AMissingDirectoryIsRefusedAndNothingIsMade) {
  const std::string dir = TempPath("dir");
  const std::string path = dir + "/a/b/host.sock";
  FakeHost fake;
  svfsim::ServerOptions o;
  o.endpoint = path;
  svfsim::Server server(fake, o);
  std::string error;
  EXPECT_FALSE(server.Start(&error));
  EXPECT_NE(error.find("the directory " + dir + "/a/b does not exist"),
            std::string::npos)
      << error;
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ServerEndpoint, AnUnusablePathIsReported) {
  FakeHost fake;
  // Two ways to fail: /dev/null is a device and cannot contain a file, and the second path, 5 +
  // 120 = 125 characters, is longer than a Unix socket address can hold (108 bytes on Linux). Each
  // must give a reason and not just a false.
  for (const std::string& path :
       {std::string("/dev/null/host.sock"), "/tmp/" + std::string(120, 'x')}) {
    svfsim::ServerOptions o;
    o.endpoint = path;
    svfsim::Server server(fake, o);
    std::string error;
    EXPECT_FALSE(server.Start(&error)) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
}

// The host gives its socket (0660) and the store of named objects beside
// it (2770, made when missing) the group of the socket's directory, keeps
// a store of the right kind that exists, refuses one of another mode or
// owner with the reason, and at its stop removes the store once nothing
// in it is held.
TEST(ServerEndpoint, TheSocketAndTheStoreBelongToTheDirectorysGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "gives files to another group: root only";
  const std::string dir = TempPath("group");
  std::filesystem::create_directories(dir);
  // A numeric group needs no entry in the group database for chown. The number lies between 310000
  // and 409999 and depends on the process id.
  const gid_t group = 310000 + static_cast<gid_t>(getpid() % 100000);
  ASSERT_EQ(chown(dir.c_str(), 0, group), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
  const std::string path = dir + "/host.sock";
  const std::string store = path + ".store";
  FakeHost fake;
  svfsim::ServerOptions o;
  o.endpoint = path;
  struct stat st {};
  {
    svfsim::Server server(fake, o);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // lstat does not follow a symbolic link, so the checks apply to the entry itself. The mask
    // 07777 drops the file type and keeps the permission bits with setuid, setgid and sticky.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group);
    ASSERT_EQ(lstat(store.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The leading 2 is the setgid bit: on Linux, what is created inside such a directory takes the
    // directory's group, not that of the creating process.
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, group);
    // A namespace with an object nobody holds, as a library leaves them.
    std::filesystem::create_directory(store + "/ns");
    std::ofstream(store + "/ns/n-kept") << "";
  }
  EXPECT_FALSE(std::filesystem::exists(store)) << "swept at the stop";

  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    gid_t group;
    const char* told;  // empty: served
  };
  // The last case reuses the group number as a user id, simply as an account that is neither root
  // nor likely to exist.
  const Case cases[] = {
      {"the package's, root's", 02770, 0, group, ""},
      {"open to others", 02777, 0, group, "its mode is not 2770"},
      {"of another group", 02770, 0, group + 1, "its group is not"},
      {"of another account", 02770, group, group, "its owner is neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every round starts without a store: a served one is removed when that round's server is
    // destroyed, and a refused one is removed by the test below.
    std::filesystem::create_directory(store);
    ASSERT_EQ(chown(store.c_str(), c.owner, c.group), 0);
    // Sets the exact mode, which creating the directory does not: the umask takes bits away there.
    ASSERT_EQ(chmod(store.c_str(), c.mode), 0);
    svfsim::Server server(fake, o);
    std::string error;
    EXPECT_EQ(server.Start(&error), *c.told == '\0') << error;
    EXPECT_THAT(error, HasSubstr(c.told));
    if (*c.told != '\0') {
      EXPECT_THAT(error, HasSubstr(store));
      // A refused start must leave no trace: no socket file at the endpoint, and the store's mode
      // as the case set it, not corrected to 2770.
      EXPECT_FALSE(std::filesystem::exists(path)) << "nothing left behind";
      ASSERT_EQ(lstat(store.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << "left as it was";
      std::filesystem::remove(store);
    }
  }
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace simtest
