// The adapter's records: DrvQuery (node, port, discovered port, chip),
// DrvGetData (statistics, target list, RNID management data), DrvSetData
// and DrvGetHwInfo. Every expected record is laid out here from the
// driver interface's offset tables.
#include "support.h"

namespace simtest {
namespace {

// The expected record starts as zeros and is compared whole, so bytes not set here are required to
// be zero. World wide names are stored first byte first, integers little-endian, and the text
// fields start 128 bytes apart.
TEST(SimRecords, QueryAdapterNode) {
  Fixture f;
  Bytes want(696, 0);
  PutBytes(want, 0, {0x20, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  PutText(want, 8, "Sarvel Corporation");
  PutText(want, 136, "SV4120");
  PutBytes(want, 264, {0x01, 0x23, 0x45, 0x00});
  PutText(want, 268, "9.1.4");
  PutText(want, 396, "4.02.17");
  PutText(want, 524, "1.45");
  PutBytes(want, 652, {0x01, 0x00});  // one port
  PutBytes(want, 654, {0xEF, 0xBE});  // vendor-specific identifier 0xBEEF
  want[664] = 0x10;

  Answer a = f.Send(kQuery, 1, {}, 696);
  ASSERT_EQ(a.win32, 0u);
  EXPECT_EQ(a.bytesReturned, 812u);  // 116 + 696
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 696u);
  EXPECT_EQ(a.data, want);
}

// When the room is too small, the length still reports the full 696 bytes so that a caller can ask
// again with enough. It must not be taken as the number of bytes delivered, which is 100 here.
TEST(SimRecords, AnswerLongerThanTheRoomCarriesThePartThatFits) {
  Fixture f;
  Answer full = f.Send(kQuery, 1, {}, 696);
  Answer a = f.Send(kQuery, 1, {}, 100);
  ASSERT_EQ(a.win32, 0u);
  EXPECT_EQ(a.status, 16u);
  EXPECT_EQ(a.responseLen, 696u);
  EXPECT_EQ(Slice(a.out, 116, 100), Slice(full.data, 0, 100));
}

TEST(SimRecords, QueryChip) {
  Fixture f;
  Bytes want(80, 0);
  PutBytes(want, 0, {0x56, 0x53});  // vendor 0x5356
  PutBytes(want, 2, {0x20, 0x41});  // device identifier 0x4120
  Answer a = f.Send(kQuery, 8, {}, 80);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 80u);
  EXPECT_EQ(a.data, want);
}

TEST(SimRecords, QueryAdapterPort) {
  Fixture f;
  Bytes want(56, 0);
  PutBytes(want, 0, {0x21, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  PutBytes(want, 8, {0x01, 0x02, 0x00});  // port identifier, domain first
  PutBytes(want, 14, {0x00, 0x00});       // online
  PutBytes(want, 16, {0x01, 0x00});       // N_Port
  // The topology has a fourth target that is absent, and it is left out of this count.
  PutBytes(want, 18, {0x03, 0x00});       // three present remote ports
  want[30] = 0x03;
  want[31] = 0x01;
  want[40] = 4;
  want[41] = 2;
  Answer a = f.Send(kQuery, 2, {}, 56);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.data, want);

  // A live change shows in the next answer.
  ASSERT_TRUE(f.host->SetPortState(0, 2));
  // Taking away one of the three present targets lowers the count at offset 18 to 2, while the 2
  // at offset 14 comes from the port state set just before.
  ASSERT_TRUE(f.host->SetTargetPresent(0, 1, false));
  a = f.Send(kQuery, 2, {}, 56);
  EXPECT_EQ(GetLe(a.data, 14, 2), 2u);
  EXPECT_EQ(GetLe(a.data, 18, 2), 2u);
}

// Lays out the request: port number at offset 0 and index at offset 2, both two bytes
// little-endian, with the remaining bytes zero.
Bytes DiscoveredRequest(int port, int index) {
  Bytes r(16, 0);
  PutLe(r, 0, port, 2);
  PutLe(r, 2, index, 2);
  return r;
}

TEST(SimRecords, QueryDiscoveredPort) {
  Fixture f;
  Bytes want(60, 0);
  PutBytes(want, 0, {0x50, 0, 0, 0, 0, 0, 0x0a, 0x00});
  PutBytes(want, 8, {0x50, 0, 0, 0, 0, 0, 0x0a, 0x01});
  PutBytes(want, 16, {0x01, 0x04, 0x00});
  PutBytes(want, 24, {0x00, 0x00});  // bus 0
  PutBytes(want, 26, {0x03, 0x00});  // target 3
  PutBytes(want, 30, {0x00, 0x00});  // loop identifier 0
  Answer a = f.Send(kQuery, 3, DiscoveredRequest(0, 0), 60);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 60u);
  EXPECT_EQ(a.data, want);

  // Index 2 skips the absent target and names the fourth one.
  a = f.Send(kQuery, 3, DiscoveredRequest(0, 2), 60);
  // The index counts present targets only, so it is not a position in the topology. With the third
  // target absent, indexes 0, 1 and 2 mean the first, second and fourth.
  EXPECT_EQ(Slice(a.data, 8, 8), Hex({0x50, 0, 0, 0, 0, 0, 0x3a, 0x01}));
  EXPECT_EQ(GetLe(a.data, 26, 2), 5u);

  // A loop port: identifier zero, the loop identifier set.
  a = f.Send(kQuery, 3, DiscoveredRequest(0, 1), 60, f.port5);
  EXPECT_EQ(Slice(a.data, 16, 3), Hex({0, 0, 0}));
  EXPECT_EQ(GetLe(a.data, 30, 2), 2u);
  EXPECT_EQ(GetLe(a.data, 26, 2), 1u);
}

TEST(SimRecords, DiscoveredPortIndexesTheDriverDoesNotHaveAreRefused) {
  Fixture f;
  // Three targets are present, so 3 is the first index past the end. The adapter has a single
  // port, which rules out port 1, and 0xFFFF is the largest index the two-byte field can hold.
  for (auto [port, index] :
       {std::pair{0, 3}, std::pair{1, 0}, std::pair{0, 0xFFFF}}) {
    Answer a = f.Send(kQuery, 3, DiscoveredRequest(port, index), 60);
    EXPECT_EQ(a.status, 9u) << port << "/" << index;
    EXPECT_EQ(a.responseLen, 0u);
  }
}

TEST(SimRecords, DataTargetList) {
  Fixture f;
  Answer a = f.Send(kGetData, 106, Hex({1, 0, 0, 0}), 176136);
  ASSERT_EQ(a.win32, 0u);
  EXPECT_EQ(a.bytesReturned, 116u + 176136u);
  EXPECT_EQ(a.status, 0u);
  ASSERT_EQ(a.responseLen, 176136u);
  // Room for 1024 entries of 172 bytes after an 8-byte header. Comparing all of it requires the
  // 1021 unused entries to be zero.
  Bytes want(176136, 0);
  PutLe(want, 4, 3, 4);
  struct Entry {
    int node, port, id, bus, target;
  };
  // The absent target leaves no gap: the fourth target takes the third place. Node and port hold
  // just the byte that differs between the names.
  const Entry entries[] = {{0x0a, 0x0a, 0x010400, 0, 3},
                           {0x1a, 0x1a, 0x010500, 1, 0},
                           {0x3a, 0x3a, 0x010700, 0, 5}};
  for (int i = 0; i < 3; ++i) {
    // Entries start at 8, 180 and 352.
    const std::size_t o = 8 + 172 * i;
    PutBytes(want, o + 0, {0x50, 0, 0, 0, 0, 0, entries[i].node, 0x00});
    PutBytes(want, o + 8, {0x50, 0, 0, 0, 0, 0, entries[i].port, 0x01});
    // The port identifier goes in high byte first, so 0x010500 becomes 01 05 00, whereas bus and
    // target below are little-endian.
    PutBe(want, o + 16, entries[i].id, 3);
    PutLe(want, o + 20, entries[i].bus, 2);
    PutLe(want, o + 22, entries[i].target, 2);
  }
  EXPECT_EQ(a.data, want);

  // The loop adapter's entries carry the loop identifiers at entry offset 40.
  a = f.Send(kGetData, 106, Hex({1, 0, 0, 0}), 176136, f.port5);
  EXPECT_EQ(GetLe(a.data, 4, 4), 2u);
  EXPECT_EQ(GetLe(a.data, 8 + 40, 2), 1u);
  EXPECT_EQ(GetLe(a.data, 8 + 172 + 40, 2), 2u);
  EXPECT_EQ(Slice(a.data, 8 + 16, 3), Hex({0, 0, 0}));
}

// The request has to begin with the four-byte value 1. Another value and an empty request are both
// refused with 4, even though the room for the answer is large enough.
TEST(SimRecords, TargetListNeedsItsRequestValue) {
  Fixture f;
  EXPECT_EQ(f.Send(kGetData, 106, Hex({2, 0, 0, 0}), 176136).status, 4u);
  EXPECT_EQ(f.Send(kGetData, 106, {}, 176136).status, 4u);
}

TEST(SimRecords, PortStatisticsAndTheirReset) {
  Fixture f;
  Bytes want(112, 0);
  PutLe(want, 24, 1, 4);
  PutLe(want, 28, 2, 4);
  PutLe(want, 32, 3, 4);
  PutLe(want, 36, 4, 4);
  PutLe(want, 40, 5, 4);
  // Set to the largest 32-bit value so that the next change shows the wrap.
  PutLe(want, 44, 0xFFFFFFFFu, 4);
  Answer a = f.Send(kGetData, 3, {}, 112);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.data, want);

  // Counters move; a 32-bit counter wraps.
  ASSERT_TRUE(f.host->BumpCounters(0, 2));
  // Adding 2 takes the first counter from 1 to 3 and the last from 0xFFFFFFFF past zero to 1.
  a = f.Send(kGetData, 3, {}, 112);
  EXPECT_EQ(GetLe(a.data, 24, 4), 3u);
  EXPECT_EQ(GetLe(a.data, 44, 4), 1u);

  Answer reset = f.Send(kSetData, 3, {}, 0);
  EXPECT_EQ(reset.status, 0u);
  EXPECT_EQ(reset.responseLen, 0u);
  // A reset returns the 116-byte envelope and no record.
  EXPECT_EQ(reset.bytesReturned, 116u);
  EXPECT_EQ(f.Send(kGetData, 3, {}, 112).data, Bytes(112, 0));
  // The reset is sent under sub-code 3 but must clear the figures read under sub-code 8 as well.
  EXPECT_EQ(f.Send(kGetData, 8, {}, 112).data, Bytes(112, 0));
}

TEST(SimRecords, Fc4Statistics) {
  Fixture f;
  // The same 112-byte layout as the port statistics, with the other half filled: sub-code 3 sets
  // offsets 24 to 47 and leaves these zero, sub-code 8 does the reverse. These counters are 64
  // bits wide.
  Bytes want(112, 0);
  PutLe(want, 48, 10, 8);
  PutLe(want, 56, 20, 8);
  PutLe(want, 64, 30, 8);
  PutLe(want, 72, 40, 8);
  PutBytes(want, 80, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  Answer a = f.Send(kGetData, 8, {}, 112);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.data, want);
}

TEST(SimRecords, RnidManagementInformationReadAndWritten) {
  Fixture f;
  Bytes want(256, 0);
  PutBytes(want, 0, {0x20, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  PutBytes(want, 16, {0x00, 0x00, 0x00, 0x0A});  // unit type, big-endian
  PutBytes(want, 20, {0x00, 0x01, 0x02, 0x00});  // port identifier
  PutBytes(want, 24, {0x00, 0x00, 0x00, 0x03});
  PutBytes(want, 28, {0x00, 0x04});
  PutBytes(want, 30, {0x12, 0x34});
  PutBytes(want, 32, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x0a, 0, 0, 1});
  PutBytes(want, 50, {0x00, 0x01});
  Answer a = f.Send(kGetData, 109, {}, 256);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.data, want);

  // The write record is laid out differently from the one read back. Its first four bytes land at
  // offset 28 and the sixteen after them at offset 32.
  Bytes set(84, 0);
  PutBytes(set, 0, {0x00, 0x06, 0x56, 0x78});
  for (int i = 0; i < 16; ++i) set[4 + i] = static_cast<std::uint8_t>(0xA0 + i);
  Answer s = f.Send(kSetData, 109, set, 0);
  EXPECT_EQ(s.status, 0u);
  EXPECT_EQ(s.responseLen, 0u);
  PutBytes(want, 28, {0x00, 0x06, 0x56, 0x78});
  std::copy(set.begin() + 4, set.begin() + 20, want.begin() + 32);
  // Comparing the whole record shows that the write left the names, unit type and other fields
  // alone.
  EXPECT_EQ(f.Send(kGetData, 109, {}, 256).data, want);

  // A short write record is refused and changes nothing.
  EXPECT_EQ(f.Send(kSetData, 109, Bytes(20, 0), 0).status, 4u);
  EXPECT_EQ(f.Send(kGetData, 109, {}, 256).data, want);
}

TEST(SimRecords, HardwareInformation) {
  Fixture f;
  Bytes want(256, 0);
  PutText(want, 112, "SV4120-A2");
  Answer a = f.Send(kGetHwInfo, 1, {}, 256);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 256u);
  EXPECT_EQ(a.data, want);
}

TEST(SimRecords, ExtendedChipsAnswerA512ByteHardwareRecord) {
  Fixture f(
      R"({"ports": [{"number": 0, "driver": "svfmpd", "interrupt": 1, "adapter": {
      "nodeWwn": "20:00:00:00:00:00:00:01", "portWwn": "21:00:00:00:00:00:00:01",
      "extendedHwInfo": true, "hardwareVersion": "0123456789ABCDEF"}}]})",
      false);
  const std::uint32_t dev = f.Open("\\\\.\\scsi0:");
  // The room that suffices for an ordinary chip is too small here, and the answer names the 512
  // bytes needed. A caller can use that length for its second request.
  Answer small = f.Send(kGetHwInfo, 1, {}, 256, dev);
  EXPECT_EQ(small.status, 16u);
  EXPECT_EQ(small.responseLen, 512u);
  Answer a = f.Send(kGetHwInfo, 1, {}, 512, dev);
  EXPECT_EQ(a.status, 0u);
  ASSERT_EQ(a.data.size(), 512u);
  // Sixteen characters fill the field; no NUL follows inside it.
  EXPECT_EQ(Slice(a.data, 112, 17),
            Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B',
                   'C', 'D', 'E', 'F', 0}));
}

// Status 13 means a known command with a sub-code it does not have, and 12 a command that is
// itself unknown.
TEST(SimRecords, UnknownSubCodesAndCommands) {
  Fixture f;
  struct Case {
    std::uint32_t code;
    std::uint16_t sub;
    std::uint32_t status;
  } cases[] = {
      {kQuery, 4, 13},      {kGetData, 1, 13},    {kSetData, 8, 13},
      {kGetHwInfo, 2, 13},  {kGetAen, 1, 13},     {kScsiPass, 1, 13},
      {0xF0001002u, 0, 12}, {0xF0001099u, 0, 12},
  };
  for (const Case& c : cases) {
    Answer a = f.Send(c.code, c.sub, {}, 64);
    // The refusal is carried in the envelope, so the device request itself succeeds. A caller that
    // looks only at the Windows error would miss it.
    EXPECT_EQ(a.win32, 0u);
    EXPECT_EQ(a.status, c.status) << std::hex << c.code << " " << c.sub;
  }
}

}  // namespace
}  // namespace simtest
