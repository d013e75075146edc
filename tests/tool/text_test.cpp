// The texts hbainfo gives the standard's values, and its aligned tables.
#include "text.h"
#include "scsi_text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace hbainfo {
namespace {

// The bytes are written in array order with two digits each, so a zero byte stays 00 and 0xAE
// becomes ae.
TEST(WwnText, IsLowerCaseHexWithColons) {
  const std::uint8_t wwn[8] = {0x20, 0x00, 0x02, 0x53, 0xAE, 0x00, 0x00, 0x01};
  EXPECT_EQ(WwnText(wwn), "20:00:02:53:ae:00:00:01");
}

TEST(ParseWwn, AcceptsTheWrittenFormsOnly) {
  const std::vector<std::uint8_t> expected = {0x20, 0x00, 0x02, 0x53,
                                              0xAE, 0x00, 0x00, 0x01};
  // Colons, dashes or no separator, with hex digits in either case: each spelling must give the
  // same eight bytes.
  for (const char* good : {"20:00:02:53:ae:00:00:01", "20:00:02:53:AE:00:00:01",
                           "20-00-02-53-ae-00-00-01", "20000253ae000001"}) {
    const auto parsed = ParseWwn(good);
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value()) << good;
    EXPECT_EQ(*parsed, expected) << good;
  }
  // In turn: the empty text, seven bytes, a digit that is not hex, a colon too many at the end,
  // dots as separators, fifteen digits, and a name.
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
  // 30 has a name and 31 has none. The fallback is the bare "status N", without the number in
  // brackets that follows a name.
  EXPECT_EQ(StatusName(31), "status 31");
}

TEST(Fc4Names, NamesTheTypesTheLibraryReportsAndCountsTheRest) {
  // The map is carried through the whole test, so each expectation includes the bits set earlier.
  std::uint8_t bits[32] = {};
  EXPECT_EQ(Fc4Names(bits), std::vector<std::string>{});
  bits[1] = 0x01;  // FCP
  EXPECT_EQ(Fc4Names(bits), std::vector<std::string>{"FCP"});
  bits[0] = 0x02;  // IP
  // IP was set after FCP but is listed first: the order is that of the map, not of the
  // assignments.
  EXPECT_EQ(Fc4Names(bits), (std::vector<std::string>{"IP", "FCP"}));
  bits[1] = 0x81;  // FCP and a type of no name
  bits[31] = 0x80;
  // Two unnamed types are set, 0x80 in byte 1 and 0x80 in byte 31, yet "other" appears once.
  EXPECT_EQ(Fc4Names(bits), (std::vector<std::string>{"IP", "FCP", "other"}));
}

TEST(SpeedText, ReadsTheBitSet) {
  struct Case {
    std::uint32_t speed;
    const char* text;
  };
  // Speeds are listed in rising order, not in bit order: 0x1C is 4 + 8 + 16, the bits for 10, 4
  // and 8 Gbit/s, and reads "4, 8, 10". 0xFFFFFFFF and 0x8000 are answers of their own and must
  // not be taken apart into speeds.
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
  // There is no terminating zero, so the array's size of 4 is the only thing that ends the read.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(FieldText(unterminated), "abcd");
  // The rest of the array is zero; the text ends at the first zero, not at the field's size.
  const char shortText[8] = "ab";
  EXPECT_EQ(FieldText(shortText), "ab");
  // A control character and a byte above ASCII each become one question mark, so the length is
  // kept.
  EXPECT_EQ(Printable(std::string("a\tb\x80")), "a?b?");
}

// Each column is as wide as its longest cell, with two blanks between columns: 2 for "12" and 15
// for "Sarvel-svfmpd-1". The second argument of Print is the indent. The last row has an empty
// final cell and must end right after "x".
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

TEST(ScsiText, LunArgumentsAndTheirAddressing) {
  struct Case {
    const char* text;
    FcpLun lun;
    const char* method;
    unsigned number;
  };
  // The top two bits of the first byte choose the method: 00 peripheral, 01 flat, 10 logical unit.
  // A decimal number up to 255 goes into the second byte; a larger one is flat, so 261 = 0x0105
  // becomes 0x41 0x05 and 16383 = 0x3FFF becomes 0x7F 0xFF. Sixteen hex digits are the eight bytes
  // themselves, not a decimal number.
  const Case cases[] = {
      {"0", {0, 0, 0, 0, 0, 0, 0, 0}, "peripheral", 0},
      {"5", {0, 5, 0, 0, 0, 0, 0, 0}, "peripheral", 5},
      {"255", {0, 0xFF, 0, 0, 0, 0, 0, 0}, "peripheral", 255},
      {"261", {0x41, 0x05, 0, 0, 0, 0, 0, 0}, "flat", 261},
      {"16383", {0x7F, 0xFF, 0, 0, 0, 0, 0, 0}, "flat", 16383},
      {"0005000000000000", {0, 5, 0, 0, 0, 0, 0, 0}, "peripheral", 5},
      {"00:07:00:00:00:00:00:00", {0, 7, 0, 0, 0, 0, 0, 0}, "peripheral", 7},
      {"8103000000000000", {0x81, 3, 0, 0, 0, 0, 0, 0}, "logical unit", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lun = ParseLun(c.text);
    ASSERT_TRUE(lun.has_value());
    EXPECT_EQ(*lun, c.lun);
    const LunAddress a = DecodeLun(*lun);
    EXPECT_EQ(a.method, c.method);
    EXPECT_EQ(a.number, c.number);
  }
  EXPECT_EQ(FcpLunText({0x40, 0x05, 0, 0, 0, 0, 0, 0x0A}), "400500000000000a");
  EXPECT_EQ(DecodeLun({0xC0, 0, 0, 0, 0, 0, 0, 0}).method, "extended");
  // 16384 needs a fifteenth bit, which flat addressing does not have. The hex forms fail with 14
  // or 18 digits, a digit that is not hex, or a colon before the first byte.
  for (const char* bad :
       {"", "16384", "-1", "0x05", "00050000000000", "000500000000000000",
        "00:05:00:00:00:00:00:0g", ":0005000000000000"}) {
    EXPECT_FALSE(ParseLun(bad).has_value()) << bad;
  }
}

TEST(ScsiText, SenseDataInBothFormatsInWords) {
  // Fixed format (0x70): the sense key is in byte 2, ASC in byte 12 and ASCQ in byte 13. Byte 7
  // counts the bytes after the first eight, so 8 + 10 gives the 18 expected below.
  const std::uint8_t fixed[18] = {0x70, 0, 0x02, 0,    0,    0, 0, 0x0A, 0,
                                  0,    0, 0,    0x04, 0x01, 0, 0, 0,    0};
  Sense s = ParseSense(fixed, sizeof fixed);
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.length, 18u);
  EXPECT_EQ(SenseText(s),
            "NOT READY, LOGICAL UNIT IS IN PROCESS OF BECOMING READY (sense "
            "key 0x2, ASC 0x04, ASCQ 0x01)");
  // Descriptor format (0x72) packs the key, ASC and ASCQ into bytes 1 to 3, so eight bytes are
  // enough.
  const std::uint8_t descriptor[8] = {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0};
  s = ParseSense(descriptor, sizeof descriptor);
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(SenseText(s),
            "ILLEGAL REQUEST, INVALID FIELD IN CDB (sense key 0x5, ASC 0x24, "
            "ASCQ 0x00)");
  // The key has a name but the ASC and ASCQ pair has none, so the pair is given by number in place
  // of words.
  const std::uint8_t unknown[18] = {0x70, 0, 0x06, 0,    0,    0, 0, 0x0A, 0,
                                    0,    0, 0,    0x99, 0x42, 0, 0, 0,    0};
  EXPECT_EQ(SenseText(ParseSense(unknown, sizeof unknown)),
            "UNIT ATTENTION, ASC 0x99, ASCQ 0x42 (sense key 0x6, ASC 0x99, "
            "ASCQ 0x42)");
  // A zero response code is neither format, so an untouched buffer does not pass as sense data.
  const std::uint8_t zeros[18] = {};
  EXPECT_FALSE(ParseSense(zeros, sizeof zeros).valid);
  EXPECT_FALSE(ParseSense(fixed, 4).valid);  // shorter than any header
}

TEST(ScsiText, ALunListLongerThanTheRoomIsAskedForAgainWithinBounds) {
  // The first room holds the 8-byte header and 2048 entries.
  const std::uint32_t first = 8 + 8 * 2048;
  struct Case {
    std::uint32_t listLength, room;
    int attempt;
    std::uint32_t next;
    std::size_t listed;
  } cases[] = {
      {8 * 3, first, 1, 0, 3},                   // fits: the answer is the last
      {8 * 2048, first, 1, 0, 2048},             // fits to the byte
      {8 * 2049, first, 1, 8 + 8 * 2049, 2048},  // longer: asked again
      {8 * 4000, 8 + 8 * 3000, 3, 0, 3000},  // the third request is the last
      {8 * 65537, first, 1, 0, 2048},        // more than can be asked for
      {8 * 65536, first, 2, 8 + 8 * 65536, 2048},  // the most that can be
  };
  // NextLunListRoom gives the bytes to ask for next, header included, or 0 to stop. A list of 8 *
  // 2049 bytes does not fit in 16392, so 16400 is asked for. LunsListed counts only the entries
  // that fit after the header: (16392 - 8) / 8 = 2048.
  for (const Case& c : cases) {
    EXPECT_EQ(NextLunListRoom(c.listLength, c.room, c.attempt), c.next)
        << c.listLength << " in " << c.room << ", request " << c.attempt;
    EXPECT_EQ(LunsListed(c.listLength, c.room), c.listed) << c.listLength;
  }
}

TEST(ScsiText, PagesByNameOrNumber) {
  // Hex takes up to four digits and must still fit in a byte: 0x0080 passes, 0x0100 is too large
  // and 0x00080 too long. Short names must be in lower case, though the X of the prefix may be a
  // capital.
  const struct {
    const char* text;
    int page;  // -1: refused
  } cases[] = {
      {"sv", 0x00},   {"sn", 0x80},    {"di", 0x83},     {"bl", 0xB0},
      {"0x80", 0x80}, {"0X83", 0x83},  {"0x0080", 0x80}, {"0x00b1", 0xB1},
      {"128", 128},   {"0", 0},        {"255", 255},     {"0x0100", -1},
      {"256", -1},    {"0x00080", -1}, {"0x", -1},       {"SN", -1},
      {"serial", -1}, {"", -1},        {"-1", -1},       {"1000", -1},
  };
  for (const auto& c : cases) {
    const auto page = ParsePage(c.text);
    if (c.page < 0) {
      EXPECT_FALSE(page.has_value()) << c.text;
    } else {
      ASSERT_TRUE(page.has_value()) << c.text;
      EXPECT_EQ(*page, c.page) << c.text;
    }
  }
  EXPECT_EQ(PageName(0x80), "unit serial number (sn)");
  EXPECT_EQ(PageName(0xC0), "");
}

// READ CAPACITY (10) data: the last block's address and the block size,
// big-endian; 0xFFFFFFFF says the unit is larger than the command can say.
TEST(ScsiText, ReadCapacityTenAndItsLimit) {
  // The last address is 0x027FFFFF = 41943039, so there are 41943040 blocks; times 512 that is
  // exactly 20 GiB.
  const std::uint8_t disk[8] = {0x02, 0x7F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
  Capacity c = DecodeReadCapacity10(disk);
  EXPECT_EQ(c.blocks, 41943040u);
  EXPECT_EQ(c.blockSize, 512u);
  EXPECT_EQ(c.bytes, 21474836480ull);
  EXPECT_FALSE(c.atLeast);
  EXPECT_EQ(CapacityShown(c), "20.0 GiB");
  const std::uint8_t large[8] = {0xFF, 0xFF, 0xFF, 0xFF,
                                 0x00, 0x00, 0x02, 0x00};
  c = DecodeReadCapacity10(large);
  EXPECT_TRUE(c.atLeast);
  // 0xFFFFFFFF plus one no longer fits in 32 bits, so the count has to be 64 bits wide. The lower
  // bound follows the block size: 2^32 * 512 is 2 TiB, and 2^32 * 4096 below is 16 TiB.
  EXPECT_EQ(c.blocks, 4294967296ull);
  EXPECT_EQ(CapacityShown(c),
            "at least 2 TiB (the library's READ CAPACITY (10) cannot say "
            "more)");
  const std::uint8_t large4k[8] = {0xFF, 0xFF, 0xFF, 0xFF,
                                   0x00, 0x00, 0x10, 0x00};
  EXPECT_EQ(CapacityShown(DecodeReadCapacity10(large4k)),
            "at least 16 TiB (the library's READ CAPACITY (10) cannot say "
            "more)");
  // One block short of the limit is an exact answer.
  const std::uint8_t below[8] = {0xFF, 0xFF, 0xFF, 0xFE,
                                 0x00, 0x00, 0x02, 0x00};
  c = DecodeReadCapacity10(below);
  EXPECT_FALSE(c.atLeast);
  // The last address 0xFFFFFFFE means 2^32 - 1 blocks, one block of 512 bytes less than 2^41.
  EXPECT_EQ(c.bytes, (std::uint64_t(1) << 41) - 512);
}

TEST(ScsiText, DeviceTypesQualifiersAndCapacities) {
  EXPECT_EQ(DeviceTypeName(0x00), "disk");
  EXPECT_EQ(DeviceTypeName(0x01), "tape");
  EXPECT_EQ(DeviceTypeName(0x08), "changer");
  EXPECT_EQ(DeviceTypeName(0x0D), "enclosure");
  EXPECT_EQ(DeviceTypeName(0x0A), "type 0x0A");
  EXPECT_EQ(DeviceTypeName(0x1F), "unknown or no device");
  EXPECT_EQ(QualifierText(0), "");
  EXPECT_EQ(QualifierText(1), "not connected");
  EXPECT_EQ(QualifierText(3), "not supported");
  EXPECT_EQ(CapacityText(512), "512 B");
  EXPECT_EQ(CapacityText(41943040ull * 512), "20.0 GiB");
  EXPECT_EQ(CapacityText(20971520ull * 4096), "80.0 GiB");
  EXPECT_EQ(CapacityText(3ull << 40), "3.0 TiB");
  // 0x21 holds qualifier 1 in its top three bits and type 1 in the low five; 0x80 in the next byte
  // marks removable media. Vendor, product and revision start at bytes 8, 16 and 32, and their
  // padding blanks are dropped.
  const std::uint8_t inquiry[36] = {
      0x21, 0x80, 0x05, 0x12, 31,  0,   0,   0,   'S', 'A', 'R', 'V',
      'E',  'L',  ' ',  ' ',  'S', 'V', 'T', '-', 'L', 'T', 'O', ' ',
      ' ',  ' ',  ' ',  ' ',  ' ', ' ', ' ', ' ', 'B', '2', '1', '0'};
  const StandardInquiry q = DecodeStandardInquiry(inquiry);
  EXPECT_EQ(q.qualifier, 1u);
  EXPECT_EQ(q.type, 1u);
  EXPECT_TRUE(q.removable);
  EXPECT_EQ(q.vendor, "SARVEL");
  EXPECT_EQ(q.product, "SVT-LTO");
  EXPECT_EQ(q.revision, "B210");
}

}  // namespace
}  // namespace hbainfo
