// hbainfo's own look at the adapter-host endpoint (os.h): whether anything
// serves it, and whether the host there answers, against a host of this
// test that answers, one that never does, and none (a Unix-domain socket,
// or under Wine a named pipe).
#include <gtest/gtest.h>

#include <string>

#include "endpoint/test_host.h"
#include "host_probe.h"
#include "os.h"
#include "support/env.h"

namespace {

using svf::test::Bytes;
using svf::test::HostAction;

constexpr std::uint32_t kWaitMs = 300;

class HostProbe : public testing::Test {
 protected:
  std::string Endpoint(const char* name) {
#ifdef _WIN32
    return "\\\\.\\pipe\\" + svftest::UniqueTestName(name);
#else
    return (dir_.path() / name).string();
#endif
  }
  svftest::TempDir dir_{"svfp"};  // short: socket paths have a length limit
};

using Outcome = hbainfo::HostProbe::Outcome;

HostAction Reply(std::initializer_list<std::uint32_t> words) {
  Bytes reply;
  for (std::uint32_t w : words) svf::test::AppendU32(&reply, w);
  return HostAction{HostAction::kReply, reply};
}

// What a host does with the probe (op 5, token 0), and what the tool makes
// of it: only a reply of the protocol's shape is a host that answers.
TEST_F(HostProbe, OnlyAReplyOfTheProtocolIsAHostThatAnswers) {
  struct Case {
    const char* name;
    HostAction action;
    Outcome outcome;
    const char* words;  // in what the tool says
  };
  const Bytes http = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4',
                      '0', '0', ' ', 'B', 'a', 'd', ' ', 'R', 'e', 'q'};
  const Case cases[] = {
      // A host with op 5: status 0 and a token; without it: 50 alone; one
      // over its cap of connections: 71 and the fixed fields as zeros.
      {"token", Reply({0, 0x55667788, 0x11223344}), Outcome::kAnswers, ""},
      {"status50", Reply({50}), Outcome::kAnswers, ""},
      {"full", Reply({71, 0, 0}), Outcome::kAnswers, ""},
      {"close", HostAction{HostAction::kVanish, {}}, Outcome::kClosed,
       "closed it without an answer"},
      {"http", HostAction{HostAction::kRaw, http}, Outcome::kGarbled,
       "(48 54 54 50 2f 31 2e 31 20 34 30 30 20 42 61 64)"},
      // Status 0 without a token, a token with a failure: not a host.
      {"notoken", Reply({0, 0, 0}), Outcome::kGarbled, "no adapter-host"},
      {"short", HostAction{HostAction::kRaw, {12, 0, 0, 0, 0, 0}},
       Outcome::kClosed, "in the middle of its answer (0c 00 00 00 00 00)"},
      {"silent", HostAction{HostAction::kStall, {}}, Outcome::kSilent,
       "answers no request within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svf::test::TestHost host([&c](const Bytes&) { return c.action; });
    const std::string endpoint = Endpoint(c.name);
    ASSERT_TRUE(host.Start(endpoint));
    const hbainfo::HostProbe p = hbainfo::ProbeHost(endpoint, kWaitMs);
    EXPECT_EQ(p.outcome, c.outcome) << p.what;
    EXPECT_NE(p.what.find(c.words), std::string::npos) << p.what;
    // The probe is a new connection's token request, op 5 with token 0.
    const Bytes join = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(host.Received(), std::vector<Bytes>{join});
    EXPECT_FALSE(hbainfo::HostGoesAway(endpoint, 0));
    host.Stop();
    EXPECT_TRUE(hbainfo::HostGoesAway(endpoint, 1000));
  }
}

TEST_F(HostProbe, NoHostNeitherServesNorAnswers) {
  const std::string endpoint = Endpoint("nobody");
  EXPECT_FALSE(hbainfo::os::HostReachable(endpoint));
  EXPECT_EQ(hbainfo::ProbeHost(endpoint, kWaitMs).outcome, Outcome::kAbsent);
  EXPECT_TRUE(hbainfo::HostGoesAway(endpoint, 0));
}

}  // namespace
