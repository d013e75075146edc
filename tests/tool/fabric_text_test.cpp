// The names and texts of the fabric services' codes, IP addresses and port
// identifiers as hbainfo reads and writes them, and the rnid --set items.
#include "fabric_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "command_support.h"

namespace hbainfo {
namespace {

using Address = std::array<std::uint8_t, 16>;

// Both families share one 16-byte form: an IPv4 address sits in the last four bytes after ten
// zeros and two 0xff bytes, and is shown with dots again.
TEST(FabricText, IpAddressesBothWays) {
  struct Case {
    const char* text;
    Address bytes;
    // nullptr means the text must be refused; bytes is then not looked at.
    const char* shown;  // what IpAddressText gives back
  };
  // "2001:db8:0:0:1:0:0:1" has two equally long runs of zeros, and the first is the one shortened.
  // All zeros parse as an address but are shown as "none".
  const Case cases[] = {
      {"192.168.10.20",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 10, 20},
       "192.168.10.20"},
      {"::ffff:192.168.10.20", {}, nullptr},  // IPv4 inside IPv6 text: refused
      {"fe80::1",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "fe80::1"},
      {"2001:db8:0:0:1:0:0:1",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
       "2001:db8::1:0:0:1"},
      {"::", {}, "none"},
      {"1:2:3:4:5:6:7:8",
       {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8},
       "1:2:3:4:5:6:7:8"},
      {"256.1.1.1", {}, nullptr},
      {"1.2.3", {}, nullptr},
      {"1::2::3", {}, nullptr},
      {"1:2:3:4:5:6:7:8:9", {}, nullptr},
      {"12345::", {}, nullptr},
      {"", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseIpAddress(c.text);
    if (c.shown == nullptr) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.bytes);
    EXPECT_EQ(IpAddressText(parsed->data()), c.shown);
  }
}

TEST(FabricText, PortIdentifiers) {
  EXPECT_EQ(ParsePortId("0x010400"), 0x010400u);
  // Decimal is accepted too: 66560 is 65536 + 1024, or 0x010400. The limit is 24 bits, so 16777215
  // passes and 16777216 is refused in either notation.
  EXPECT_EQ(ParsePortId("66560"), 0x010400u);
  EXPECT_EQ(ParsePortId("0XFFFFFF"), 0xFFFFFFu);
  for (const char* bad : {"0x1000000", "16777216", "0x", "", "12a", "-1"}) {
    EXPECT_FALSE(ParsePortId(bad).has_value()) << bad;
  }
}

TEST(FabricText, CodeNames) {
  EXPECT_EQ(CtRejectReasonName(0x09), "unable to perform command request");
  // An unknown code is shown as its number instead of failing: in lower-case hex for reasons and
  // explanations, in decimal for unit types.
  EXPECT_EQ(CtRejectReasonName(0x42), "reason 0x42");
  EXPECT_EQ(NameServerExplanationName(0x07), "FC-4 types not registered");
  EXPECT_EQ(LsRjtReasonName(0x0B), "command not supported");
  EXPECT_EQ(LsRjtExplanationName(0x00), "no additional explanation");
  EXPECT_EQ(LsRjtExplanationName(0xEE), "explanation 0xee");
  EXPECT_EQ(RnidUnitTypeName(4), "switch");
  EXPECT_EQ(RnidUnitTypeName(99), "type 99");
}

TEST(FabricText, RnidSetItems) {
  RnidChanges c;
  // An empty string means success, anything else is the error text. The version 4 is derived from
  // the address, while a port not given stays unset.
  EXPECT_EQ(ParseRnidChanges({"ip-address=10.0.0.1"}, &c), "");
  EXPECT_EQ(c.ipVersion, 4);
  EXPECT_FALSE(c.udpPort.has_value());
  // Cleared so that the 4 left by the first call cannot satisfy the version check below.
  c = {};
  EXPECT_EQ(ParseRnidChanges(
                {"ip-address=fe80::1", "ip-version=4", "udp-port=65535"}, &c),
            "");
  EXPECT_EQ(c.ipVersion, 4);  // a version given wins
  EXPECT_EQ(c.udpPort, 65535);
  for (const char* bad :
       {"udp-port=65536", "udp-port=", "ip-address=x", "port=1", "udp-port"}) {
    RnidChanges d;
    EXPECT_NE(ParseRnidChanges({bad}, &d), "") << bad;
  }
}

}  // namespace
}  // namespace hbainfo
