// The fabric's answers: CT pass-through to the name server, the link
// services through DrvElsPassThrough (ElsDestination block, 56-byte answer
// header, the ELS payload from offset 56) and RNID through DrvSendRnid.
#include "support.h"

namespace simtest {
namespace {

// The first eight bytes of a CT request. Requests and expected answers share them because the name
// server repeats the requester's preamble; byte 4 selects the service that is asked.
const Bytes kPreamble = Hex({0x01, 0x11, 0x22, 0x33, 0xFC, 0x02, 0x10, 0x00});

// Lays the preamble over bytes 0 to 7 of a zeroed 16-byte header, puts the command big-endian at 8
// and appends the payload at 16. Command 0x0171 thus becomes 01 71 at offsets 8 and 9.
Bytes CtRequest(const Bytes& preamble, int command, Bytes payload) {
  Bytes r(16, 0);
  std::copy(preamble.begin(), preamble.end(), r.begin());
  PutBe(r, 8, command, 2);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// Builds the header an answer should have: the preamble echoed, the response code at 8, the reason
// at 13 and the explanation at 14. 0x8002 accepts and leaves both zero; 0x8001 rejects and gives
// them.
Bytes CtHeader(int response, int reason = 0, int explanation = 0) {
  Bytes h(16, 0);
  std::copy(kPreamble.begin(), kPreamble.end(), h.begin());
  PutBe(h, 8, response, 2);
  h[13] = static_cast<std::uint8_t>(reason);
  h[14] = static_cast<std::uint8_t>(explanation);
  return h;
}

// The first argument is taken by value, so appending leaves the caller's constant unchanged.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SimFabric, NameServerAnswersGidFtGpnIdAndGnnId) {
  Fixture f;
  // Every port of FC-4 type 8, by port identifier; the last entry marked.
  Answer a =
      f.Send(kCtPass, 0, CtRequest(kPreamble, 0x0171, Hex({0, 0, 0, 8})), 256);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 32u);
  EXPECT_EQ(a.data, Cat(CtHeader(0x8002),
                        Hex({0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x04, 0x00,
                             0x00, 0x01, 0x05, 0x00, 0x80, 0x01, 0x07, 0x00})));
  a = f.Send(kCtPass, 0, CtRequest(kPreamble, 0x0171, Hex({0, 0, 0, 5})), 256);
  EXPECT_EQ(a.data, Cat(CtHeader(0x8002), Hex({0x80, 0x01, 0x07, 0x00})));

  a = f.Send(kCtPass, 0,
             CtRequest(kPreamble, 0x0112, Hex({0, 0x01, 0x05, 0x00})), 256);
  EXPECT_EQ(a.data,
            Cat(CtHeader(0x8002), Hex({0x50, 0, 0, 0, 0, 0, 0x1a, 0x01})));
  a = f.Send(kCtPass, 0,
             CtRequest(kPreamble, 0x0112, Hex({0, 0x01, 0x02, 0x00})), 256);
  EXPECT_EQ(a.data, Cat(CtHeader(0x8002),
                        Hex({0x21, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55})));
  // GNN_ID: the node name of the port with that identifier.
  a = f.Send(kCtPass, 0,
             CtRequest(kPreamble, 0x0113, Hex({0, 0x01, 0x05, 0x00})), 256);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 24u);
  EXPECT_EQ(a.data,
            Cat(CtHeader(0x8002), Hex({0x50, 0, 0, 0, 0, 0, 0x1a, 0x00})));
  a = f.Send(kCtPass, 0,
             CtRequest(kPreamble, 0x0113, Hex({0, 0x01, 0x02, 0x00})), 256);
  EXPECT_EQ(a.data, Cat(CtHeader(0x8002),
                        Hex({0x20, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55})));

  // An answer longer than the room.
  a = f.Send(kCtPass, 0, CtRequest(kPreamble, 0x0171, Hex({0, 0, 0, 8})), 20);
  EXPECT_EQ(a.status, 16u);
  EXPECT_EQ(a.responseLen, 32u);
}

TEST(SimFabric, NameServerRejects) {
  Fixture f;
  Bytes fa = kPreamble;
  fa[4] = 0xFA;  // the management service is not offered
  struct Case {
    Bytes request;
    Bytes want;
  } cases[] = {
      {CtRequest(kPreamble, 0x0171, Hex({0, 0, 0, 0x20})),
       CtHeader(0x8001, 0x09, 0x07)},
      {CtRequest(kPreamble, 0x0171, Hex({0, 2, 0, 8})),
       CtHeader(0x8001, 0x09, 0x07)},
      {CtRequest(kPreamble, 0x0112, Hex({0, 0x01, 0x06, 0x00})),
       CtHeader(0x8001, 0x09, 0x01)},
      {CtRequest(kPreamble, 0x0113, Hex({0, 0x01, 0x06, 0x00})),
       CtHeader(0x8001, 0x09, 0x01)},
      {CtRequest(kPreamble, 0x0121, Hex({0, 0x01, 0x04, 0x00})),
       CtHeader(0x8001, 0x0B, 0x00)},
  };
  for (const Case& c : cases) {
    Answer a = f.Send(kCtPass, 0, c.request, 64);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.data, c.want);
  }
  Bytes want = CtHeader(0x8001, 0x0B, 0x00);
  want[4] = 0xFA;
  EXPECT_EQ(f.Send(kCtPass, 0, CtRequest(fa, 0x0101, {}), 64).data, want);
  // No name server on a loop; a request without its preamble is refused.
  EXPECT_EQ(f.Send(kCtPass, 0, CtRequest(kPreamble, 0x0171, Hex({0, 0, 0, 8})),
                   64, f.port5)
                .status,
            6u);
  EXPECT_EQ(f.Send(kCtPass, 0, Hex({1, 0, 0, 0, 0xFC, 2, 0, 0}), 64).status,
            4u);
}

// Puts a 32-byte destination block before the ELS payload: the name at 8, the port identifier
// big-endian at 16, the flags little-endian at 20. Flag 1 addresses by name, 4 by identifier, and
// 5 sets both. The name must be eight bytes or empty, since a longer one would run into the
// identifier.
Bytes Els(const Bytes& wwn, int portId, int flags, Bytes payload) {
  Bytes r(32, 0);
  std::copy(wwn.begin(), wwn.end(), r.begin() + 8);
  PutBe(r, 16, portId, 3);
  PutLe(r, 20, flags, 2);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// These names have to agree with the fixture's topology. The port list below ties them to
// identifiers: T0 is 0x010400, T1 is 0x010500, T3 is 0x010700 and the adapter's own port is
// 0x010200.
const Bytes kSwitchWwn = Hex({0x10, 0, 0, 0xaa, 0xbb, 0xcc, 0, 1});
const Bytes kOwnPortWwn = Hex({0x21, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55});
const Bytes kT0 = Hex({0x50, 0, 0, 0, 0, 0, 0x0a, 0x01});
const Bytes kT1 = Hex({0x50, 0, 0, 0, 0, 0, 0x1a, 0x01});
const Bytes kT3 = Hex({0x50, 0, 0, 0, 0, 0, 0x3a, 0x01});

// One 16-byte port block of an RPL accept: the physical port number in bytes 0 to 3, a zero byte,
// the identifier in 5 to 7 and the port name from 8.
Bytes Block(int physical, int portId, const Bytes& wwn) {
  Bytes b(8, 0);
  PutBe(b, 0, physical, 4);
  PutBe(b, 5, portId, 3);
  return Cat(b, wwn);
}

TEST(SimFabric, ReadPortList) {
  Fixture f;
  const Bytes rpl = Hex({0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const Bytes request = Els(kSwitchWwn, 0, 1, rpl);
  Answer a = f.Send(kElsPass, 0, request, 56 + 256);
  ASSERT_EQ(a.status, 0u);
  ASSERT_EQ(a.responseLen, 56u + 76u);
  Bytes header(56, 0);
  std::copy(request.begin(), request.begin() + 32, header.begin());
  PutLe(header, 32, 76, 4);
  EXPECT_EQ(Slice(a.data, 0, 56), header);
  // Ports by physical port number: T1 on 1, T0 on 2, the adapter on 5, T3 on 9.
  Bytes want = Hex({0x02, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0});
  want = Cat(want, Block(1, 0x010500, kT1));
  want = Cat(want, Block(2, 0x010400, kT0));
  want = Cat(want, Block(5, 0x010200, kOwnPortWwn));
  want = Cat(want, Block(9, 0x010700, kT3));
  EXPECT_EQ(Slice(a.data, 56, 76), want);

  // By the domain controller's identifier, from index 1, room for one block.
  a = f.Send(kElsPass, 0,
             Els({}, 0xFFFC01, 4, Hex({0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
             56 + 28);
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(Slice(a.data, 56, 28),
            Cat(Hex({0x02, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1}),
                Block(2, 0x010400, kT0)));
  // A remote port does not serve RPL.
  a = f.Send(kElsPass, 0, Els(kT0, 0, 1, rpl), 56 + 256);
  EXPECT_EQ(Slice(a.data, 56, 8), Hex({0x01, 0, 0, 0, 0, 0x0B, 0, 0}));
}

TEST(SimFabric, ReadLinkStatusAndPortStatus) {
  Fixture f;
  Answer a = f.Send(
      kElsPass, 0,
      Els(kT0, 0x010400, 5, Hex({0x0F, 0, 0, 0, 0, 0x01, 0x04, 0x00})), 84);
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 84u);
  EXPECT_EQ(Slice(a.data, 56, 28),
            Hex({0x02, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 8, 0, 0,
                 0,    7, 0, 0, 0, 6, 0, 0, 0, 5, 0, 0, 0, 4}));
  // The adapter's own port reports its own counters.
  a = f.Send(kElsPass, 0,
             Els(kOwnPortWwn, 0, 1, Hex({0x0F, 0, 0, 0, 0, 0x01, 0x02, 0x00})),
             84);
  EXPECT_EQ(Slice(a.data, 56, 28),
            Hex({0x02, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,    2,    0,    0,
                 0,    3, 0, 0, 0, 4, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF}));
  // A port that refuses RLS answers LS_RJT with its reason and explanation.
  a = f.Send(kElsPass, 0,
             Els(kT1, 0x010500, 5, Hex({0x0F, 0, 0, 0, 0, 0x01, 0x05, 0x00})),
             84);
  EXPECT_EQ(a.responseLen, 64u);
  EXPECT_EQ(Slice(a.data, 56, 8), Hex({0x01, 0, 0, 0, 0, 0x09, 0x2A, 0}));
  // Too little room for the accept.
  a = f.Send(kElsPass, 0,
             Els(kT0, 0, 1, Hex({0x0F, 0, 0, 0, 0, 0x01, 0x04, 0x00})), 64);
  EXPECT_EQ(a.status, 16u);
  EXPECT_EQ(a.responseLen, 84u);

  a = f.Send(kElsPass, 0,
             Els(kT0, 0, 1, Hex({0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), 120);
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 120u);
  Bytes rps(64, 0);
  PutBytes(rps, 0, {0x02, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00});
  for (int i = 0; i < 6; ++i) PutBe(rps, 12 + 4 * i, 9 - i, 4);
  EXPECT_EQ(Slice(a.data, 56, 64), rps);
}

TEST(SimFabric, RlirAndOtherLinkServices) {
  Fixture f;
  Bytes rlir(232, 0);
  rlir[0] = 0x79;
  Answer a = f.Send(kElsPass, 0, Els(kSwitchWwn, 0, 1, rlir), 56 + 64);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 60u);
  EXPECT_EQ(Slice(a.data, 56, 4), Hex({0x02, 0, 0, 0}));
  // Unknown link service; unknown destination; no addressing flag.
  a = f.Send(kElsPass, 0, Els(kT0, 0, 1, Hex({0x20, 0, 0, 0})), 120);
  EXPECT_EQ(Slice(a.data, 56, 8), Hex({0x01, 0, 0, 0, 0, 0x0B, 0, 0}));
  EXPECT_EQ(
      f.Send(kElsPass, 0, Els(Hex({1, 2, 3, 4, 5, 6, 7, 8}), 0, 1, rlir), 120)
          .status,
      6u);
  EXPECT_EQ(f.Send(kElsPass, 0, Els(kT0, 0, 0, rlir), 120).status, 4u);
  // The loop has no fabric to answer its domain controller.
  EXPECT_EQ(
      f.Send(kElsPass, 0,
             Els({}, 0xFFFC00, 4, Hex({0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
             120, f.port5)
          .status,
      6u);
}

Bytes RnidRequest(const Bytes& wwn, int type, int format,
                  const Bytes& addressWwn = {}, int addressId = 0) {
  Bytes r(80, 0);
  std::copy(wwn.begin(), wwn.end(), r.begin());
  PutLe(r, 8, type, 2);
  r[14] = static_cast<std::uint8_t>(format);
  std::copy(addressWwn.begin(), addressWwn.end(), r.begin() + 16);
  PutBe(r, 24, addressId, 3);
  return r;
}

TEST(SimFabric, RnidOfARemotePort) {
  Fixture f;
  Bytes want(72, 0);
  PutBytes(want, 0, {0xDF, 16, 0, 52});
  std::copy(kT0.begin(), kT0.end(), want.begin() + 4);
  PutBytes(want, 12, {0x50, 0, 0, 0, 0, 0, 0x0a, 0x00});
  PutText(want, 20, "ARRAYCO");
  PutBytes(want, 36, {0, 0, 0,    9,    0,    0,    0,    3,    0,    0,
                      0, 1, 0x00, 0x01, 0x00, 0x50, 0xc0, 0xa8, 0x01, 0x02});
  PutBytes(want, 70, {0x00, 0x02});
  const Bytes node0 = Hex({0x50, 0, 0, 0, 0, 0, 0x0a, 0x00});
  const Bytes requests[] = {
      RnidRequest(kT0, 2, 0xDF), RnidRequest(node0, 1, 0xDF),
      RnidRequest({}, 0, 0xDF, kT0, 0x010400),
      RnidRequest({}, 0, 0xDF, {}, 0x010400),
      // The port identifier decides, whatever the address WWN says.
      RnidRequest({}, 0, 0xDF, kT1, 0x010400)};
  for (const Bytes& r : requests) {
    Answer a = f.Send(kSendRnid, 0, r, 256);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.responseLen, 72u);
    EXPECT_EQ(a.data, want);
  }
  // Common data only for another format.
  Answer a = f.Send(kSendRnid, 0, RnidRequest(kT0, 2, 0x00), 256);
  EXPECT_EQ(a.data,
            Slice(Cat(Hex({0x00, 16, 0, 0}), Slice(want, 4, 16)), 0, 20));
  // Too little room: the answer is cut to it.
  a = f.Send(kSendRnid, 0, RnidRequest(kT0, 2, 0xDF), 60);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.responseLen, 60u);
  EXPECT_EQ(a.data, Slice(want, 0, 60));
}

TEST(SimFabric, RnidOfTheAdapterItselfAndRefusals) {
  Fixture f;
  const Bytes ownNode = Hex({0x20, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55});
  Answer a = f.Send(kSendRnid, 0, RnidRequest(ownNode, 1, 0xDF), 256);
  ASSERT_EQ(a.status, 0u);
  Bytes want(72, 0);
  PutBytes(want, 0, {0xDF, 16, 0, 52});
  std::copy(kOwnPortWwn.begin(), kOwnPortWwn.end(), want.begin() + 4);
  std::copy(ownNode.begin(), ownNode.end(), want.begin() + 12);
  PutText(want, 20, "SARVEL");
  PutBytes(want, 36,
           {0, 0, 0, 10, 0, 0, 0, 5, 0, 0, 0, 3, 0x00, 0x04, 0x12, 0x34});
  PutBytes(want, 52, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x0a, 0, 0, 1});
  PutBytes(want, 70, {0x00, 0x01});
  EXPECT_EQ(a.data, want);
  // The adapter answers for itself under either name, whatever the type.
  for (const Bytes& r :
       {RnidRequest(ownNode, 2, 0xDF), RnidRequest(kOwnPortWwn, 1, 0xDF)}) {
    a = f.Send(kSendRnid, 0, r, 256);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.data, want);
  }

  EXPECT_EQ(f.Send(kSendRnid, 0, RnidRequest(kT1, 2, 0xDF), 256).status,
            1u);  // LS_RJT
  EXPECT_EQ(f.Send(kSendRnid, 0, RnidRequest(kT0, 1, 0xDF), 256).status,
            6u);  // not a node WWN
  EXPECT_EQ(f.Send(kSendRnid, 0,
                   RnidRequest(Hex({9, 9, 9, 9, 9, 9, 9, 9}), 2, 0xDF), 256)
                .status,
            6u);
  EXPECT_EQ(f.Send(kSendRnid, 0, Bytes(40, 0), 256).status, 4u);
  ASSERT_TRUE(f.host->SetPortState(0, 2));
  EXPECT_EQ(f.Send(kSendRnid, 0, RnidRequest(kT0, 2, 0xDF), 256).status, 5u);
}

}  // namespace
}  // namespace simtest
