// hbainfo's own look at the adapter-host endpoint (os.h): whether anything
// serves it, and whether the host there answers, against a host of this
// test that answers, one that never does, and none (a Unix-domain socket,
// or under Wine a named pipe).
#include <gtest/gtest.h>

#include <string>

#include "endpoint/test_host.h"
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

TEST_F(HostProbe, AnAnswerOfAnyStatusIsAHostThatAnswers) {
  // A host without op 5 answers 50 alone.
  svf::test::TestHost host([](const Bytes&) {
    Bytes reply;
    svf::test::AppendU32(&reply, 50);
    return HostAction{HostAction::kReply, reply};
  });
  const std::string endpoint = Endpoint("answers");
  ASSERT_TRUE(host.Start(endpoint));
  EXPECT_TRUE(hbainfo::os::HostReachable(endpoint));
  EXPECT_TRUE(hbainfo::os::HostAnswers(endpoint, kWaitMs));
  // The probe is a new connection's token request, op 5 with token 0.
  const Bytes join = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(host.Received(), std::vector<Bytes>{join});
}

TEST_F(HostProbe, AHostThatTakesTheRequestAndNeverAnswersDoesNotAnswer) {
  svf::test::TestHost host([](const Bytes&) {
    return HostAction{HostAction::kStall, {}};
  });
  const std::string endpoint = Endpoint("silent");
  ASSERT_TRUE(host.Start(endpoint));
  EXPECT_TRUE(hbainfo::os::HostReachable(endpoint));
  EXPECT_FALSE(hbainfo::os::HostAnswers(endpoint, kWaitMs));
  EXPECT_EQ(host.Received().size(), 1u);
}

TEST_F(HostProbe, NoHostNeitherServesNorAnswers) {
  const std::string endpoint = Endpoint("nobody");
  EXPECT_FALSE(hbainfo::os::HostReachable(endpoint));
  EXPECT_FALSE(hbainfo::os::HostAnswers(endpoint, kWaitMs));
}

}  // namespace
