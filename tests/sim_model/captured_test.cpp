// A topology that carries captured answers (a snapshot's): a unit's
// standard INQUIRY data, a target's REPORT LUNS data, RNID and link
// service answers, the name server's CT answers; the topology's own faults,
// narrowed to one remote port, unit, page or service; the format version
// and the refusals of a file that is not a topology.
#include "support.h"

namespace simtest {
namespace {

// Adapter 0 (SCSI port 2, fabric) with two disk targets: target 0 carries
// captured answers, target 1 has none (the model's own answers).
constexpr const char* kCaptured = R"json({
  "format": 1,
  "snapshot": {"captured": "2027-01-05T10:00:00Z", "anything": [1, 2]},
  "ports": [{"number": 2, "driver": "svfmpd", "interrupt": 27, "adapter": {
    "nodeWwn": "20:00:00:00:00:00:00:01", "portWwn": "21:00:00:00:00:00:00:01",
    "portId": "0x010200",
    "fabric": {"switchNodeWwn": "10:00:00:00:00:00:00:01"},
    "targets": [
      {"nodeWwn": "50:00:00:00:00:00:0a:00", "portWwn": "50:00:00:00:00:00:0a:01",
       "portId": "0x010400", "bus": 0, "target": 1,
       "reportLunsData": "00 00 00 10 00 00 00 00  00 00 00 00 00 00 00 00  00 07 00 00 00 00 00 00",
       "rnidAnswer": "df 10 00 34 50 00 00 00 00 00 0a 01 50 00 00 00 00 00 0a 00 41 42",
       "elsAnswers": {"RLS": "02 00 00 00 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06",
                      "0x56": "01 00 00 00 00 09 2a 00"},
       "luns": [
         {"lun": 0, "inquiry": "00 00 06 02 33 00 00 02 41 43 4d 45 20 20 20 20"},
         {"lun": 7, "type": "tape"}
       ]},
      {"nodeWwn": "50:00:00:00:00:00:0b:00", "portWwn": "50:00:00:00:00:00:0b:01",
       "portId": "0x010500", "bus": 0, "target": 2,
       "luns": [{"lun": 0}, {"lun": 1}]}
    ],
    "ctAnswers": [
      {"request": "01 00 00 00 fc 02 00 00 01 12 00 02 00 00 00 00 00 01 04 00",
       "answer": "00 00 00 00 00 00 00 00 80 02 00 00 00 00 00 00 aa bb cc dd ee ff 00 11"}
    ],
    "faults": [
      {"command": "scsiPassThrough", "target": 1, "lun": 1, "cdb": "0x25",
       "sense": "70 00 03 00 00 00 00 0a 00 00 00 00 11 00 00 00 00 00"},
      {"command": "scsiPassThrough", "target": 1, "page": "0x80", "status": 1},
      {"command": "scsiPassThrough", "target": 1, "lun": 0, "page": "standard",
       "ioctlError": 1117},
      {"command": "elsPassThrough", "target": 1, "els": "RPS", "status": 6},
      {"command": "ctPassThrough", "ct": "0x0113", "portId": "0x010500", "status": 11},
      {"command": "query", "target": 1, "status": 9},
      {"command": "getData", "subCode": 3, "skip": 1, "status": 12}
    ]}}]
})json";

Answer Scsi(Fixture& f, int target, int lun, Bytes cdb, std::size_t room,
            std::uint32_t device = 0) {
  const Bytes rec = ScsiPassRecord(0, target, lun, cdb, room);
  return f.Send(kScsiPass, 0, rec, static_cast<std::uint32_t>(rec.size()),
                device);
}

Bytes DataOf(const Answer& a) {
  return a.data.size() < 352 ? Bytes{}
                             : Bytes(a.data.begin() + 352, a.data.end());
}

Bytes HexText(const std::string& text) {
  Bytes b;
  int high = -1;
  for (char c : text) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      b.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  return b;
}

// An ELS request to a port WWN: the 32-byte destination block (flag 1),
// then the payload.
Bytes Els(const Bytes& wwn, const Bytes& payload) {
  Bytes r(32 + payload.size(), 0);
  std::copy(wwn.begin(), wwn.end(), r.begin() + 8);
  PutLe(r, 20, 1, 2);
  std::copy(payload.begin(), payload.end(), r.begin() + 32);
  return r;
}

const Bytes kTarget0 = Hex({0x50, 0, 0, 0, 0, 0, 0x0a, 0x01});
const Bytes kTarget1 = Hex({0x50, 0, 0, 0, 0, 0, 0x0b, 0x01});

TEST(SimCaptured, AnswersComeBackAsCaptured) {
  Fixture f(kCaptured, false);
  f.port2 = f.Open("\\\\.\\scsi2:");
  // The standard INQUIRY data, cut to the allocation length; a unit of
  // the same target without it answers as the model builds it.
  Answer a = Scsi(f, 1, 0, Hex({0x12, 0, 0, 0, 255, 0}), 255);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(DataOf(a),
            HexText("00 00 06 02 33 00 00 02 41 43 4d 45 20 20 20 20"));
  a = Scsi(f, 1, 0, Hex({0x12, 0, 0, 0, 4, 0}), 255);
  EXPECT_EQ(DataOf(a), Hex({0x00, 0x00, 0x06, 0x02}));
  a = Scsi(f, 1, 7, Hex({0x12, 0, 0, 0, 36, 0}), 36);
  EXPECT_EQ(DataOf(a).at(0), 0x01);
  EXPECT_EQ(DataOf(a).size(), 36u);

  // REPORT LUNS: the data as captured, not the list of "luns".
  a = Scsi(f, 1, 0, Hex({0xA0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x08, 0, 0}), 16392);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(DataOf(a),
            HexText("00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 "
                    "00 07 00 00 00 00 00 00"));

  // RNID (general topology format): the accept data as captured, cut to
  // the room; another format is answered as the model builds it.
  Bytes rnid(80, 0);
  std::copy(kTarget0.begin(), kTarget0.end(), rnid.begin());
  rnid[8] = 2;
  rnid[14] = 0xDF;
  a = f.Send(kSendRnid, 0, rnid, 256);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.data, HexText("df 10 00 34 50 00 00 00 00 00 0a 01 50 00 00 00 "
                            "00 00 0a 00 41 42"));
  a = f.Send(kSendRnid, 0, rnid, 6);
  EXPECT_EQ(a.data, HexText("df 10 00 34 50 00"));
  rnid[14] = 0x00;
  a = f.Send(kSendRnid, 0, rnid, 256);
  EXPECT_EQ(a.data.size(), 20u);
  EXPECT_EQ(a.data[0], 0x00);

  // Link services: RLS as captured (an accept), RPS as captured (a
  // reject, though the target refuses nothing), RLS of the other target
  // from the model (zeros).
  a = f.Send(kElsPass, 0, Els(kTarget0, Hex({0x0F, 0, 0, 0, 0, 0x01, 0x04, 0})),
             84);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(Slice(a.data, 56, 28),
            HexText("02 00 00 00 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 "
                    "04 00 00 00 05 00 00 00 06"));
  a = f.Send(kElsPass, 0,
             Els(kTarget0, Hex({0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), 120);
  EXPECT_EQ(Slice(a.data, 56, 8), HexText("01 00 00 00 00 09 2a 00"));
  a = f.Send(kElsPass, 0, Els(kTarget1, Hex({0x0F, 0, 0, 0, 0, 0x01, 0x05, 0})),
             84);
  Bytes accept(28, 0);
  accept[0] = 0x02;
  EXPECT_EQ(Slice(a.data, 56, 28), accept);

  // CT: a captured exchange answers with the request's preamble over its
  // first 8 bytes (here another IN_ID); one not captured, from the model.
  Bytes gpn =
      HexText("01 44 55 66 fc 02 00 00 01 12 00 02 00 00 00 00 00 01 04 00");
  a = f.Send(kCtPass, 0, gpn, 256);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.data, HexText("01 44 55 66 fc 02 00 00 80 02 00 00 00 00 00 00 "
                            "aa bb cc dd ee ff 00 11"));
  gpn[19] = 0x00;
  gpn[18] = 0x05;  // 0x010500: target 1
  a = f.Send(kCtPass, 0, gpn, 256);
  EXPECT_EQ(Slice(a.data, 16, 8), kTarget1);
}

TEST(SimCaptured, TopologyFaultsHitOnlyWhatTheyName) {
  Fixture f(kCaptured, false);
  f.port2 = f.Open("\\\\.\\scsi2:");
  // READ CAPACITY of target 1's LUN 1 gets the fault's sense data; its
  // LUN 0 and the other commands of LUN 1 answer.
  const Bytes readCapacity = Hex({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Answer a = Scsi(f, 2, 1, readCapacity, 8);
  EXPECT_EQ(a.status, 15u);
  EXPECT_EQ(a.detail, 2u);
  EXPECT_EQ(a.responseLen, 352u);
  EXPECT_EQ(Slice(a.data, 96, 18),
            HexText("70 00 03 00 00 00 00 0a 00 00 00 00 11 00 00 00 00 00"));
  EXPECT_EQ(Scsi(f, 2, 0, readCapacity, 8).status, 0u);
  EXPECT_EQ(Scsi(f, 2, 1, Hex({0x12, 0, 0, 0, 36, 0}), 36).status, 0u);
  // Page 0x80 of either unit of target 1 fails; page 0x83 does not, nor
  // page 0x80 of target 0.
  EXPECT_EQ(Scsi(f, 2, 1, Hex({0x12, 1, 0x80, 0, 255, 0}), 255).status, 1u);
  EXPECT_EQ(Scsi(f, 2, 0, Hex({0x12, 1, 0x80, 0, 255, 0}), 255).status, 1u);
  EXPECT_EQ(Scsi(f, 2, 0, Hex({0x12, 1, 0x83, 0, 255, 0}), 255).status, 0u);
  EXPECT_EQ(Scsi(f, 1, 0, Hex({0x12, 1, 0x80, 0, 255, 0}), 255).status, 0u);
  // The standard INQUIRY of target 1's LUN 0: the device control fails.
  EXPECT_EQ(Scsi(f, 2, 0, Hex({0x12, 0, 0, 0, 36, 0}), 36).win32, 1117u);

  // RPS of target 1 fails, its RLS and target 0's RPS answer.
  EXPECT_EQ(
      f.Send(kElsPass, 0,
             Els(kTarget1, Hex({0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), 120)
          .status,
      6u);
  EXPECT_EQ(
      f.Send(kElsPass, 0, Els(kTarget1, Hex({0x0F, 0, 0, 0, 0, 1, 5, 0})), 84)
          .status,
      0u);
  EXPECT_EQ(
      f.Send(kElsPass, 0,
             Els(kTarget0, Hex({0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), 120)
          .status,
      0u);

  // GNN_ID of 0x010500 fails; GPN_ID of it and GNN_ID of 0x010400 answer.
  Bytes gnn =
      HexText("01 00 00 00 fc 02 00 00 01 13 00 02 00 00 00 00 00 01 05 00");
  EXPECT_EQ(f.Send(kCtPass, 0, gnn, 256).status, 11u);
  gnn[9] = 0x12;
  EXPECT_EQ(f.Send(kCtPass, 0, gnn, 256).status, 0u);
  gnn[9] = 0x13;
  gnn[18] = 0x04;
  EXPECT_EQ(f.Send(kCtPass, 0, gnn, 256).status, 0u);

  // The discovered-port query of index 1 (target 1) fails, index 0 not.
  Bytes query(16, 0);
  PutLe(query, 2, 1, 2);
  EXPECT_EQ(f.Send(kQuery, 3, query, 60).status, 9u);
  PutLe(query, 2, 0, 2);
  EXPECT_EQ(f.Send(kQuery, 3, query, 60).status, 0u);

  // skip 1: the first port statistics request on each device passes.
  EXPECT_EQ(f.Send(kGetData, 3, {}, 112).status, 0u);
  EXPECT_EQ(f.Send(kGetData, 3, {}, 112).status, 12u);
  EXPECT_EQ(f.Send(kGetData, 3, {}, 112).status, 12u);
  const std::uint32_t again = f.Open("\\\\.\\scsi2:");
  EXPECT_EQ(f.Send(kGetData, 3, {}, 112, again).status, 0u);
  EXPECT_EQ(f.Send(kGetData, 3, {}, 112, again).status, 12u);

  // They belong to the host: clearing the faults added later leaves them.
  f.host->ClearFaults();
  EXPECT_EQ(Scsi(f, 2, 1, readCapacity, 8).status, 15u);
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// A text that is not a topology this model serves is refused whole, with
// the JSON path of what is wrong and why.
TEST(SimCaptured, FilesThatAreNotTopologiesAreRefusedWithPathAndReason) {
  const std::string whole = kCaptured;
  const std::string adapter = "topology.ports[0].adapter";
  const std::string target = adapter + ".targets[0]";
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = whole;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // Cut short inside target 1's object.
      {whole.substr(0, whole.find("\"luns\": [{\"lun\": 0}, {\"lun\": 1}]")),
       adapter + ".targets[1]: the text ends before the JSON does (line 21, "
                 "column 8): is the file cut short?"},
      {"",
       "topology: the text ends before the JSON does (line 1, column 1): "
       "is the file cut short?"},
      {"PK\x03\x04 not a topology",
       "topology: not JSON (line 1, column 1): invalid literal; last read: "
       "'P'"},
      {with("\"portId\": \"0x010400\"", "\"portId\": 0x010400"),
       target + ": not JSON (line 10, column 19): invalid literal; "
                "last read: '0x'; expected '}'"},
      {with("\"format\": 1", "\"format\": 2, \"newField\": true"),
       "topology.format: format 2 is newer than this svfsim reads (format "
       "1): serve it with the svfsim of the hbainfo that wrote it, or a "
       "newer one"},
      {with("\"format\": 1", "\"format\": 0"),
       "topology.format: formats count from 1"},
      {with("\"snapshot\": {\"captured\": \"2027-01-05T10:00:00Z\", "
            "\"anything\": [1, 2]}",
            "\"snapshot\": [1, 2]"),
       "topology.snapshot: expected an object"},
      {with("\"portId\": \"0x010400\"", "\"portId\": \"0x1010400\""),
       target + ".portId: number above 16777215"},
      {with("\"cdb\": \"0x25\"", "\"cdb\": 256"),
       adapter + ".faults[0].cdb: number above 255"},
      {with("\"target\": 1, \"lun\": 1", "\"target\": 2, \"lun\": 1"),
       adapter + ".faults[0].target: the adapter has 2 targets (indexes "
                 "from 0)"},
      {with("\"target\": 1, \"status\": 9}", "\"target\": 1}"),
       adapter + ".faults[5]: the fault forces nothing: give status, "
                 "detailStatus, responseLen, ioctlError, openError, delayMs "
                 "or sense"},
      {with("\"command\": \"scsiPassThrough\", \"target\": 1, \"lun\": 1",
            "\"command\": \"query\", \"target\": 1, \"lun\": 1"),
       adapter + ".faults[0].sense: sense data answers SCSI commands: give "
                 "\"command\": \"scsiPassThrough\""},
      {with("\"00 00 00 10 00 00 00 00  00 00 00 00 00 00 00 00  00 07 00 00 "
            "00 00 00 00\"",
            "\"00 07\""),
       target + ".reportLunsData: REPORT LUNS data has its 8-byte header and "
                "at most 65536 LUNs (8 to 524296 bytes)"},
      {with("\"01 00 00 00 00 09 2a 00\"", "\"01 00\""),
       target + ".elsAnswers.0x56: an answer has its 4-byte LS_ACC or LS_RJT "
                "word and at most 4096 bytes"},
      {with("\"answer\": \"00 00", "\"answr\": \"00 00"),
       adapter + ".ctAnswers[0]: unknown field \"answr\", and the required "
                 "field \"answer\" is missing"},
      {with("\"00 00 06 02 33 00 00 02 41 43 4d 45 20 20 20 20\"", "\"\""),
       target + ".luns[0].inquiry: standard INQUIRY data has 1 to 255 bytes "
                "(the largest allocation length of INQUIRY)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(svfsim::Host::FromJson(c.text, &error), nullptr) << c.text;
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_NE(svfsim::Host::FromJson(whole, &error), nullptr) << error;
}

}  // namespace
}  // namespace simtest
