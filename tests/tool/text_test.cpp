// The texts hbainfo gives the standard's values, and its aligned tables.
#include "text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace hbainfo {
namespace {

TEST(WwnText, IsLowerCaseHexWithColons) {
  const std::uint8_t wwn[8] = {0x20, 0x00, 0x02, 0x53, 0xAE, 0x00, 0x00, 0x01};
  EXPECT_EQ(WwnText(wwn), "20:00:02:53:ae:00:00:01");
}

TEST(ParseWwn, AcceptsTheWrittenFormsOnly) {
  const std::vector<std::uint8_t> expected = {0x20, 0x00, 0x02, 0x53,
                                              0xAE, 0x00, 0x00, 0x01};
  for (const char* good : {"20:00:02:53:ae:00:00:01", "20:00:02:53:AE:00:00:01",
                           "20-00-02-53-ae-00-00-01", "20000253ae000001"}) {
    const auto parsed = ParseWwn(good);
    ASSERT_TRUE(parsed.has_value()) << good;
    EXPECT_EQ(*parsed, expected) << good;
  }
  for (const char* bad : {"", "20:00:02:53:ae:00:00", "20:00:02:53:ae:00:00:0g",
                          "20:00:02:53:ae:00:00:01:", "20.00.02.53.ae.00.00.01",
                          "20000253ae00001", "Sarvel-svfmpd-1"}) {
    EXPECT_FALSE(ParseWwn(bad).has_value()) << bad;
  }
}

TEST(StatusText, NamesTheStandardsCodesAndNumbersOthers) {
  EXPECT_EQ(StatusText(0), "HBA_STATUS_OK (0)");
  EXPECT_EQ(StatusText(2), "HBA_STATUS_ERROR_NOT_SUPPORTED (2)");
  EXPECT_EQ(StatusText(9), "HBA_STATUS_SCSI_CHECK_CONDITION (9)");
  EXPECT_EQ(StatusText(30), "HBA_STATUS_ERROR_TARGET_BUSY (30)");
  // A platform error code handed on unchanged has no name of its own.
  EXPECT_EQ(StatusText(1167), "status 1167");
  EXPECT_EQ(StatusName(31), "status 31");
}

TEST(Fc4Names, NamesTheTypesTheLibraryReportsAndCountsTheRest) {
  std::uint8_t bits[32] = {};
  EXPECT_EQ(Fc4Names(bits), std::vector<std::string>{});
  bits[1] = 0x01;  // FCP
  EXPECT_EQ(Fc4Names(bits), std::vector<std::string>{"FCP"});
  bits[0] = 0x02;  // IP
  EXPECT_EQ(Fc4Names(bits), (std::vector<std::string>{"IP", "FCP"}));
  bits[1] = 0x81;  // FCP and a type of no name
  bits[31] = 0x80;
  EXPECT_EQ(Fc4Names(bits), (std::vector<std::string>{"IP", "FCP", "other"}));
}

TEST(SpeedText, ReadsTheBitSet) {
  struct Case {
    std::uint32_t speed;
    const char* text;
  };
  const Case cases[] = {
      {0, "unknown"},
      {0xFFFFFFFFu, "not reported"},
      {1, "1 Gbit/s"},
      {3, "1, 2 Gbit/s"},
      {8, "4 Gbit/s"},
      {11, "1, 2, 4 Gbit/s"},  // the bit for 4 is above the bit for 10
      {0x1Cu, "4, 8, 10 Gbit/s"},
      {0x8000u, "not negotiated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpeedText(c.speed), c.text) << c.speed;
  }
}

TEST(RecordTexts, StopAtTheFieldsEnd) {
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(FieldText(unterminated), "abcd");
  const char shortText[8] = "ab";
  EXPECT_EQ(FieldText(shortText), "ab");
  EXPECT_EQ(Printable(std::string("a\tb\x80")), "a?b?");
}

TEST(Table, AlignsColumnsWithoutTrailingBlanks) {
  Table t({"#", "Name", "Speed"});
  t.Add({"0", "Sarvel-svfmpd-1", "4"});
  t.Add({"12", "x", ""});
  std::ostringstream out;
  t.Print(out, 2);
  EXPECT_EQ(out.str(),
            "  #   Name             Speed\n"
            "  0   Sarvel-svfmpd-1  4\n"
            "  12  x\n");
}

}  // namespace
}  // namespace hbainfo
