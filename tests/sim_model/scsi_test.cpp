// DrvScsiPassThrough: the ScsiPassRecord (bus, target, LUN at 0, 2, 4;
// direction 16; CDB length 17; CDB 18; sense data 96; data 352) and the
// logical units' answers to INQUIRY, REPORT LUNS and READ CAPACITY.
#include "support.h"

namespace simtest {
namespace {

Answer Scsi(Fixture& f, int bus, int target, int lun, Bytes cdb,
            std::size_t dataRoom, std::uint32_t device = 0) {
  Bytes rec = ScsiPassRecord(bus, target, lun, cdb, dataRoom);
  return f.Send(kScsiPass, 0, rec, static_cast<std::uint32_t>(rec.size()),
                device);
}

Bytes DataOf(const Answer& a) {
  return Bytes(a.data.begin() + 352, a.data.end());
}
Bytes SenseOf(const Answer& a) { return Slice(a.data, 96, 18); }

Bytes Sense(int key, int asc, int ascq) {
  Bytes s(18, 0);
  s[0] = 0x70;
  s[2] = static_cast<std::uint8_t>(key);
  s[7] = 10;
  s[12] = static_cast<std::uint8_t>(asc);
  s[13] = static_cast<std::uint8_t>(ascq);
  return s;
}

TEST(SimScsi, StandardInquiry) {
  Fixture f;
  Answer a = Scsi(f, 0, 3, 0, Hex({0x12, 0, 0, 0, 36, 0}), 36);
  ASSERT_EQ(a.win32, 0u);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 352u + 36u);
  Bytes want(36, 0);
  PutBytes(want, 0, {0x00, 0x00, 0x05, 0x12, 31, 0, 0, 0x02});
  PutText(want, 8, "SARVEL  SVD-ARRAY       0100");
  EXPECT_EQ(DataOf(a), want);
  // The record's header comes back as sent, the sense area untouched.
  EXPECT_EQ(
      Slice(a.data, 0, 96),
      Slice(ScsiPassRecord(0, 3, 0, Hex({0x12, 0, 0, 0, 36, 0}), 36), 0, 96));
  EXPECT_EQ(Slice(a.data, 96, 256), Bytes(256, 0));

  // The allocation length bounds the transfer, and so does the room.
  a = Scsi(f, 0, 3, 0, Hex({0x12, 0, 0, 0, 5, 0}), 255);
  EXPECT_EQ(a.responseLen, 357u);
  a = Scsi(f, 0, 3, 0, Hex({0x12, 0, 0, 0, 255, 0}), 8);
  EXPECT_EQ(a.responseLen, 360u);
  // A tape is removable.
  a = Scsi(f, 1, 0, 0, Hex({0x12, 0, 0, 0, 36, 0}), 36);
  EXPECT_EQ(Slice(DataOf(a), 0, 2), Hex({0x01, 0x80}));
}

TEST(SimScsi, VitalProductDataPages) {
  Fixture f;
  struct Case {
    int lun, page;
    Bytes want;
  };
  Bytes id83 = Hex({0x00, 0x83, 0x00, 0x20, 0x01, 0x03, 0x00, 0x10, 0x60,
                    0x25, 0x35, 0x60, 0x00, 0x00, 0x0a, 0x01, 0,    0,
                    0,    0,    0,    0,    0,    0,    0x01, 0x93, 0x00,
                    0x08, 0x50, 0,    0,    0,    0,    0,    0x0a, 0x01});
  const Case cases[] = {
      {0, 0x00, Hex({0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83})},
      {0, 0x80, Hex({0x00, 0x80, 0x00, 0x06, 'S', 'N', '0', '0', '0', '1'})},
      {0, 0x83, id83},
      // Qualifier 1 in byte 0; a page of the topology is listed and served.
      {261, 0x00, Hex({0x20, 0x00, 0x00, 0x04, 0x00, 0x80, 0x83, 0xC0})},
      {261, 0xC0, Hex({0x00, 0xC0, 0x00, 0x02, 0xAB, 0xCD})},
  };
  for (const Case& c : cases) {
    Answer a = Scsi(f, 0, 3, c.lun, Hex({0x12, 0x01, c.page, 0, 255, 0}), 255);
    EXPECT_EQ(a.status, 0u) << c.lun << "/" << c.page;
    EXPECT_EQ(DataOf(a), c.want) << c.lun << "/" << c.page;
  }
}

TEST(SimScsi, InquiryFieldsAUnitDoesNotSupport) {
  Fixture f;
  const Bytes cdbs[] = {
      Hex({0x12, 0x00, 0x80, 0, 255, 0}),   // page without EVPD
      Hex({0x12, 0x01, 0x99, 0, 255, 0}),   // no such page
      Hex({0x12, 0x02, 0x00, 0, 255, 0})};  // CmdDt
  for (const Bytes& cdb : cdbs) {
    Answer a = Scsi(f, 0, 3, 0, cdb, 255);
    EXPECT_EQ(a.status, 15u);
    EXPECT_EQ(a.detail, 2u);
    EXPECT_EQ(a.responseLen, 352u);
    EXPECT_EQ(SenseOf(a), Sense(0x05, 0x24, 0x00));
  }
}

TEST(SimScsi, NoLogicalUnit) {
  Fixture f;
  Answer a = Scsi(f, 0, 3, 7, Hex({0x12, 0, 0, 0, 36, 0}), 36);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(DataOf(a)[0], 0x7F);
  a = Scsi(f, 0, 3, 7, Hex({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8);
  EXPECT_EQ(a.status, 15u);
  EXPECT_EQ(SenseOf(a), Sense(0x05, 0x25, 0x00));

  // INQUIRY probes of LUNs 0 to 7 as the library makes them find 0 and 3.
  std::vector<int> found;
  for (int lun = 0; lun < 8; ++lun) {
    Answer p = Scsi(f, 0, 5, lun, Hex({0x12, 0, 0, 0, 255, 0}), 256);
    ASSERT_EQ(p.status, 0u);
    if (DataOf(p)[0] != 0x7F) found.push_back(lun);
  }
  EXPECT_EQ(found, std::vector<int>({0, 3}));
}

TEST(SimScsi, ReportLuns) {
  Fixture f;
  Answer a =
      Scsi(f, 0, 3, 0, Hex({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}), 64);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 352u + 32u);
  EXPECT_EQ(DataOf(a),
            Hex({0,    0,    0, 24, 0, 0, 0, 0,     //
                 0x00, 0x00, 0, 0,  0, 0, 0, 0,     // LUN 0
                 0x00, 0x01, 0, 0,  0, 0, 0, 0,     // LUN 1
                 0x41, 0x05, 0, 0,  0, 0, 0, 0}));  // LUN 261, flat space
  // A short allocation length cuts the list, not its length field.
  a = Scsi(f, 0, 3, 0, Hex({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}), 64);
  EXPECT_EQ(DataOf(a), Hex({0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Below 16 bytes of allocation length the command is refused.
  a = Scsi(f, 0, 3, 0, Hex({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}), 64);
  EXPECT_EQ(a.status, 15u);
  EXPECT_EQ(SenseOf(a), Sense(0x05, 0x24, 0x00));
}

TEST(SimScsi, TargetsThatDoNotAnswerReportLuns) {
  Fixture f;
  const Bytes cdb = Hex({0xA0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x08, 0, 0});
  Answer check = Scsi(f, 1, 0, 0, cdb, 16392);
  EXPECT_EQ(check.status, 15u);
  EXPECT_EQ(check.detail, 2u);
  EXPECT_EQ(Slice(check.data, 96, 14),
            Hex({0x70, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x20, 0}));
  Answer fail = Scsi(f, 0, 5, 0, cdb, 16392);
  EXPECT_EQ(fail.status, 1u);
  EXPECT_EQ(fail.responseLen, 0u);
}

TEST(SimScsi, AListLengthClaimedByTheTopology) {
  Fixture f(R"({"ports": [{"number": 2, "driver": "svfmpd", "interrupt": 9,
    "adapter": {"nodeWwn": "20:00:00:00:00:00:00:01", "portWwn": "21:00:00:00:00:00:00:01",
      "targets": [{"nodeWwn": "50:00:00:00:00:00:00:00", "portWwn": "50:00:00:00:00:00:00:01",
                   "reportLunsLength": 24000, "luns": [{"lun": 0}, {"lun": 2}]}]}}]})",
            false);
  f.port2 = f.Open("\\\\.\\scsi2:");
  Answer a =
      Scsi(f, 0, 0, 0, Hex({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}), 64);
  EXPECT_EQ(a.status, 0u);
  // 24000 bytes claimed, the two LUNs listed.
  EXPECT_EQ(DataOf(a), Hex({0, 0, 0x5D, 0xC0, 0, 0, 0, 0,     //
                            0, 0, 0,    0,    0, 0, 0, 0,     // LUN 0
                            0, 2, 0,    0,    0, 0, 0, 0}));  // LUN 2
}

TEST(SimScsi, ReadCapacityAndUnitsInCheckCondition) {
  Fixture f;
  const Bytes cdb = Hex({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Answer a = Scsi(f, 0, 3, 0, cdb, 8);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(DataOf(a), Hex({0x00, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));

  // LUN 1 answers CHECK CONDITION with its sense, but INQUIRY still works.
  a = Scsi(f, 0, 3, 1, cdb, 8);
  EXPECT_EQ(a.status, 15u);
  EXPECT_EQ(a.detail, 2u);
  EXPECT_EQ(Slice(a.data, 96, 16), Hex({0x70, 0, 0x02, 0, 0, 0, 0, 0x0a, 0, 0,
                                        0, 0, 0x04, 0x01, 0, 0}));
  EXPECT_EQ(Scsi(f, 0, 3, 1, Hex({0x12, 0, 0, 0, 36, 0}), 36).status, 0u);

  // A tape has no capacity to read; an unknown command is refused.
  EXPECT_EQ(SenseOf(Scsi(f, 1, 0, 0, cdb, 8)), Sense(0x05, 0x20, 0x00));
  EXPECT_EQ(
      SenseOf(Scsi(f, 0, 3, 0, Hex({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 512)),
      Sense(0x05, 0x20, 0x00));
}

TEST(SimScsi, AddressesAndPortStateTheDriverRefuses) {
  Fixture f;
  const Bytes inquiry = Hex({0x12, 0, 0, 0, 36, 0});
  EXPECT_EQ(Scsi(f, 0, 9, 0, inquiry, 36).status, 6u);  // no such target
  EXPECT_EQ(Scsi(f, 0, 4, 0, inquiry, 36).status, 6u);  // target not present
  EXPECT_EQ(f.Send(kScsiPass, 0, Bytes(100, 0), 100).status,
            4u);  // record too short
  ASSERT_TRUE(f.host->SetPortState(0, 1));
  EXPECT_EQ(Scsi(f, 0, 3, 0, inquiry, 36).status, 5u);
  ASSERT_TRUE(f.host->SetPortState(0, 0));
  EXPECT_EQ(Scsi(f, 0, 3, 0, inquiry, 36).status, 0u);
}

}  // namespace
}  // namespace simtest
