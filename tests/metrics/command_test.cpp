// The metrics command's own words: durations, listen addresses and the
// combinations of its options that make no sense.
#include "cmd_metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hbainfo {
namespace {

// Runs tables of text through ParseDuration and ParseListenAddress, and hand-built option sets
// through MetricsUsageProblem. A table row holds an input and its expected result, or a marker for
// refusal, and the text is streamed into the checks so that a failure names its row. The option
// sets are copies of one default MetricsOptions with a field or two changed, so a refusal can only
// come from those fields.
TEST(MetricsCommand, DurationsInTheirUnitsAndBounds) {
  struct Case {
    const char* text;
    long long millis;  // -1: refused
  };
  // The accepted range runs from 100ms to 7d, both included: 99ms and 8d fall just outside. A bare
  // number counts as seconds, so "2" gives 2000. Fractions, signs, inner spaces and a unit without
  // a number are refused.
  const Case cases[] = {
      {"500ms", 500},      {"100ms", 100},   {"15s", 15000},    {"5m", 300000},
      {"1h", 3600000},     {"1d", 86400000}, {"7d", 604800000}, {"2", 2000},
      {"90", 90000},       {"99ms", -1},     {"0", -1},         {"0s", -1},
      {"8d", -1},          {"1.5s", -1},     {"", -1},          {"m", -1},
      {"ms", -1},          {"-1s", -1},      {"1x", -1},        {"5 m", -1},
      {"1000000000s", -1},
  };
  for (const Case& c : cases) {
    const std::optional<std::chrono::milliseconds> d = ParseDuration(c.text);
    if (c.millis < 0) {
      EXPECT_FALSE(d) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->count(), c.millis) << c.text;
    }
  }
}

TEST(MetricsCommand, ListenAddressesAreLoopbackUnlessNamed) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    std::uint16_t port;
  };
  // A bare port gets the loopback host, and "localhost" comes back as the numeric address. An IPv6
  // host needs brackets, since "::1:80" does not show where the port begins. Port 0 is accepted,
  // while 65536 is one more than 16 bits hold.
  const Case cases[] = {
      {"127.0.0.1:18140", "127.0.0.1", 18140},
      {"0.0.0.0:9", "0.0.0.0", 9},
      {"[::1]:18140", "::1", 18140},
      {"[::]:1", "::", 1},
      {"localhost:80", "127.0.0.1", 80},
      {"18140", "127.0.0.1", 18140},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"::1:80", nullptr, 0},
      {":80", nullptr, 0},
      {"1.2.3.4:65536", nullptr, 0},
      {"1.2.3.4:", nullptr, 0},
      {"1.2.3.4:http", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::optional<ListenAddress> a = ParseListenAddress(c.text, &why);
    if (c.host == nullptr) {
      EXPECT_FALSE(a) << c.text;
      // A refusal must also give its reason.
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text << ": " << why;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
  // Without an address the default is this machine alone.
  EXPECT_EQ(ListenAddress().host, "127.0.0.1");
  EXPECT_EQ(ListenAddress().port, kDefaultMetricsPort);
}

TEST(MetricsCommand, OptionsThatDoNotGoTogetherAreRefused) {
  MetricsOptions once;
  EXPECT_EQ(MetricsUsageProblem(once), "");
  MetricsOptions every = once;
  every.interval = std::chrono::seconds(15);
  every.textfile = true;
  EXPECT_EQ(MetricsUsageProblem(every), "");

  MetricsOptions both = once;
  both.listen = true;
  both.textfile = true;
  // Only that there is a message is checked, so its wording can change freely.
  EXPECT_NE(MetricsUsageProblem(both), "");
  MetricsOptions listenEvery = once;
  listenEvery.listen = true;
  listenEvery.interval = std::chrono::seconds(15);
  EXPECT_NE(MetricsUsageProblem(listenEvery), "");
  // A service runs until it is stopped: a one-off run is no service.
  MetricsOptions service = once;
  service.service = true;
  EXPECT_NE(MetricsUsageProblem(service), "");
}

}  // namespace
}  // namespace hbainfo
