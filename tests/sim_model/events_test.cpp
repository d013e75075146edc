// The adapter's event queue: DrvRegisterAen (mask at 0), DrvGetAen (n
// records of 16 bytes, then eight 256-byte frame slots; ResponseLen
// 2048 + 16 n), RLIR reports in frame slots.
#include "support.h"

namespace simtest {
namespace {

Bytes Mask(std::uint32_t mask) {
  Bytes r(8, 0);
  PutLe(r, 0, mask, 4);
  return r;
}

Bytes Payload(int seed) {
  Bytes p(128);
  for (int i = 0; i < 128; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
  return p;
}

struct Record {
  std::uint32_t code, parameter;
  std::uint8_t frame;
};

std::vector<Record> Records(const Answer& a) {
  std::vector<Record> out;
  const std::size_t n = (a.responseLen - 2048) / 16;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({static_cast<std::uint32_t>(GetLe(a.data, 16 * i, 4)),
                   static_cast<std::uint32_t>(GetLe(a.data, 16 * i + 4, 4)),
                   a.data[16 * i + 8]});
  return out;
}

TEST(SimEvents, QueuedInOrderWhileRegistered) {
  Fixture f;
  // Not registered: nothing is kept, and a read finds nothing.
  EXPECT_FALSE(f.host->InjectEvent(0, 0x8011, 0, {}));
  Answer a = f.Send(kGetAen, 0, {}, 2560);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 2048u);

  EXPECT_EQ(f.Send(kRegisterAen, 0, Mask(0xFFFFFFFFu), 0).status, 0u);
  EXPECT_TRUE(f.host->EventsRegistered(0));
  ASSERT_TRUE(f.host->InjectEvent(0, 0x8011, 0, {}));
  ASSERT_TRUE(f.host->InjectEvent(0, 0x8015, 0x00010400, {}));
  ASSERT_TRUE(f.host->InjectEvent(0, 0x8200, 0, Payload(1)));
  ASSERT_TRUE(f.host->InjectEvent(0, 0x8010, 0, {}));
  ASSERT_TRUE(f.host->InjectEvent(0, 0x8200, 0, Payload(100)));
  EXPECT_FALSE(f.host->InjectEvent(7, 0x8011, 0, {}));  // no such adapter
  EXPECT_EQ(f.host->PendingEvents(0), 5u);

  a = f.Send(kGetAen, 0, {}, 2560);
  ASSERT_EQ(a.status, 0u);
  ASSERT_EQ(a.responseLen, 2048u + 80u);
  std::vector<Record> r = Records(a);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].code, 0x8011u);
  EXPECT_EQ(r[1].code, 0x8015u);
  EXPECT_EQ(r[1].parameter, 0x00010400u);
  EXPECT_EQ(r[2].code, 0x8200u);
  EXPECT_EQ(r[2].frame, 0);
  EXPECT_EQ(r[3].code, 0x8010u);
  EXPECT_EQ(r[4].frame, 1);
  // The frame area starts right after the last record: slot k at 80 + 256 k,
  // the report 24 bytes into the slot, behind the frame header.
  EXPECT_EQ(Slice(a.data, 80 + 24, 128), Payload(1));
  EXPECT_EQ(Slice(a.data, 80 + 256 + 24, 128), Payload(100));
  EXPECT_EQ(a.data[80], 0x22);  // R_CTL
  EXPECT_EQ(Slice(a.data, 81, 3),
            Hex({0x01, 0x02, 0x00}));  // D_ID: the adapter's port
  EXPECT_EQ(Slice(a.data, 85, 3),
            Hex({0xFF, 0xFF, 0xFD}));  // S_ID: fabric controller
  EXPECT_EQ(Slice(a.data, 80 + 512, 256), Bytes(256, 0));  // slot 2 unused

  EXPECT_EQ(f.host->PendingEvents(0), 0u);
  EXPECT_EQ(f.Send(kGetAen, 0, {}, 2560).responseLen, 2048u);
}

TEST(SimEvents, AtMost32PerReadAndOneReportPerFrameSlot) {
  Fixture f;
  f.Send(kRegisterAen, 0, Mask(0xFFFFFFFFu), 0);
  for (std::uint32_t i = 0; i < 40; ++i)
    ASSERT_TRUE(f.host->InjectEvent(0, 0x8015, i, {}));
  Answer a = f.Send(kGetAen, 0, {}, 2560);
  ASSERT_EQ(a.responseLen, 2560u);
  std::vector<Record> r = Records(a);
  for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(r[i].parameter, i);
  a = f.Send(kGetAen, 0, {}, 2560);
  ASSERT_EQ(a.responseLen, 2048u + 16u * 8u);
  EXPECT_EQ(Records(a).front().parameter, 32u);

  // Nine reports: eight fill the slots, the ninth waits for the next read.
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(f.host->InjectEvent(0, 0x8200, 0, Payload(i)));
  a = f.Send(kGetAen, 0, {}, 2560);
  ASSERT_EQ(a.responseLen, 2048u + 16u * 8u);
  r = Records(a);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(r[k].frame, k);
    EXPECT_EQ(Slice(a.data, 128 + 256 * k + 24, 128), Payload(k));
  }
  a = f.Send(kGetAen, 0, {}, 2560);
  ASSERT_EQ(a.responseLen, 2048u + 16u);
  EXPECT_EQ(Slice(a.data, 16 + 24, 128), Payload(8));

  // A smaller room hands out fewer; no room for the frame area hands out none.
  for (std::uint32_t i = 0; i < 3; ++i) f.host->InjectEvent(0, 0x8011, i, {});
  a = f.Send(kGetAen, 0, {}, 2048 + 16);
  EXPECT_EQ(a.responseLen, 2048u + 16u);
  a = f.Send(kGetAen, 0, {}, 1000);
  EXPECT_EQ(a.status, 16u);
  EXPECT_EQ(a.responseLen, 2048u + 32u);
  EXPECT_EQ(f.host->PendingEvents(0), 2u);
}

TEST(SimEvents, MaskZeroStopsReportingAndDropsTheQueue) {
  Fixture f;
  f.Send(kRegisterAen, 0, Mask(0xFFFFFFFFu), 0);
  f.host->InjectEvent(0, 0x8011, 0, {});
  EXPECT_EQ(f.Send(kRegisterAen, 0, Mask(0), 0).status, 0u);
  EXPECT_FALSE(f.host->EventsRegistered(0));
  EXPECT_EQ(f.host->PendingEvents(0), 0u);
  EXPECT_FALSE(f.host->InjectEvent(0, 0x8011, 0, {}));
  // A short request is refused.
  EXPECT_EQ(f.Send(kRegisterAen, 0, Hex({0xFF, 0xFF}), 0).status, 4u);
}

TEST(SimEvents, EventsOfTheTopologyWaitForTheFirstReader) {
  Fixture f(
      R"({"ports": [{"number": 0, "driver": "svfmpd", "interrupt": 1, "adapter": {
      "nodeWwn": "20:00:00:00:00:00:00:01", "portWwn": "21:00:00:00:00:00:00:01",
      "eventQueueDepth": 3,
      "events": [{"code": "linkUp"}, {"code": "rscn", "parameter": 5},
                 {"code": "rlir", "payload": "79 00 00 00"}]}}]})",
      false);
  const std::uint32_t dev = f.Open("\\\\.\\scsi0:");
  EXPECT_EQ(f.host->PendingEvents(0), 3u);
  // The library's registration: stop (no effect while not registered), start.
  f.Send(kRegisterAen, 0, Mask(0), 0, dev);
  f.Send(kRegisterAen, 0, Mask(0xFFFFFFFFu), 0, dev);
  ASSERT_EQ(f.host->PendingEvents(0), 3u);
  // A full queue loses its oldest event.
  ASSERT_TRUE(f.host->InjectEvent(0, 0x8012, 0, {}));
  Answer a = f.Send(kGetAen, 0, {}, 2560, dev);
  std::vector<Record> r = Records(a);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].code, 0x8015u);
  EXPECT_EQ(r[0].parameter, 5u);
  EXPECT_EQ(r[1].code, 0x8200u);
  EXPECT_EQ(Slice(a.data, 48 + 24, 5), Hex({0x79, 0, 0, 0, 0}));
  EXPECT_EQ(r[2].code, 0x8012u);
}

}  // namespace
}  // namespace simtest
