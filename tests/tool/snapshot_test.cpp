// hbainfo snapshot over the library itself, loaded as hbainfo loads it
// (the Linux library, or the simulated-host DLL under Wine) and talking
// to a simulated host served in this program: the round trip (snapshot,
// replay, snapshot again: equal apart from the header; every read-only
// command gives the same document over the original and the replay) on
// the default topology, the LUN topology and a generated one of 64
// targets of 16 LUNs; failed calls that fail the same way at replay; the
// anonymized snapshot; and a machine without adapters.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_snapshot.h"
#include "commands.h"
#include "loader_source.h"
#include "os.h"
#include "snapshot_topology.h"
#include "support/env.h"
#include "support/large_topology.h"
#include "svfsim/host.h"
#include "svfsim/server.h"

namespace hbainfo {
namespace {

using snapshot::WithoutHeader;

std::string Topology(const std::string& file) {
  return svftest::ReadSourceFile("sim/topologies/" + file);
}

// The library's path as this system writes paths (under Wine the build
// tree is drive Z:).
std::string LibraryUnderTest() {
  std::string path = SVF_LIBRARY_UNDER_TEST;
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') {
    path = "Z:" + path;
    std::replace(path.begin(), path.end(), '/', '\\');
  }
#endif
  return path;
}

// One host for the whole program (its topology replaced by each test, its
// endpoint kept), and the library loaded once over it.
class Machine {
 public:
  static Machine& Get() {
    static Machine machine;
    return machine;
  }
  bool ok() const { return library_ != nullptr; }
  const std::string& error() const { return error_; }
  const HBA_ENTRYPOINTSV2& table() const { return library_->table(); }
  const std::string& path() const { return library_->path(); }

  // Serves the topology `json`; false (with the reason) when it is refused.
  ::testing::AssertionResult Serve(const std::string& json) {
    std::string why;
    std::unique_ptr<svfsim::Host> next = svfsim::Host::FromJson(json, &why);
    if (next == nullptr) return ::testing::AssertionFailure() << why;
    if (!host_->server().ReplaceHost(std::move(next), &why))
      return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
  }
  svfsim::Host& host() { return host_->host(); }

 private:
  Machine() : dir_("snapshot-test") {
    svftest::SetEnv("SVFHBA_NAMESPACE",
                    svftest::UniqueName("svfsnapshot").c_str());
    host_ = std::make_unique<svfsim::InProcessHost>(nullptr, "snapshot");
    if (!host_->ok()) {
      error_ = "the host does not serve: " + host_->error();
      return;
    }
    // Loading the library writes its attach log where it runs.
    svftest::ScopedCurrentDir here(dir_.path());
    library_ = OpenVendorLibrary(LibraryUnderTest(), &error_);
  }

  svftest::TempDir dir_;
  std::unique_ptr<svfsim::InProcessHost> host_;
  std::unique_ptr<AdapterSource> library_;
  std::string error_;
};

Json Snapshot(bool anonymize = false, snapshot::Skip skip = {}) {
  Machine& m = Machine::Get();
  snapshot::CaptureOptions options;
  options.libraryPath = m.path();
  options.skip = skip;
  snapshot::Capture capture;
  Json doc = SnapshotOf(m.table(), HostCheck{}, options, anonymize,
                        "hbainfo test", &capture);
  // Every call it plans it makes, and no other.
  EXPECT_EQ(capture.planned, capture.made);
  EXPECT_EQ(doc["snapshot"]["calls"]["made"], capture.made);
  return doc;
}

// The remote ports and units a snapshot names, for the commands that
// take them.
struct Unit {
  std::uint32_t adapter;
  std::string portWwn;
  std::uint32_t portId;
  std::vector<std::string> luns;  // FCP LUNs as 16 hex digits
};

std::vector<Unit> UnitsOf(const Json& doc) {
  std::vector<Unit> units;
  std::uint32_t adapter = 0;
  for (const Json& port : doc["ports"]) {
    if (!port.contains("adapter")) continue;
    const Json& a = port["adapter"];
    if (a.contains("targets")) {
      for (const Json& t : a["targets"]) {
        // A remote port whose query failed at capture has no name there
        // to be asked by.
        if (t["portWwn"] == "00:00:00:00:00:00:00:00") continue;
        Unit u{adapter, t["portWwn"], 0, {}};
        if (t.contains("portId")) {
          u.portId = static_cast<std::uint32_t>(
              std::stoul(t["portId"].get<std::string>(), nullptr, 16));
        }
        if (t.contains("luns")) {
          for (const Json& l : t["luns"]) {
            std::string lun = l["fcpLun"];
            lun.erase(std::remove(lun.begin(), lun.end(), ' '), lun.end());
            u.luns.push_back(lun);
          }
        }
        units.push_back(u);
      }
    }
    ++adapter;
  }
  return units;
}

// Every read-only command of hbainfo, with --json, for the adapters and
// remote ports the snapshot names: all of them, or with `sample` the
// first `sample` remote ports of each adapter and its last.
std::vector<Request> ReadOnlyCommands(const Json& doc, std::size_t sample) {
  std::vector<Request> list;
  const auto add = [&](Command c, const std::string& adapter) {
    Request r;
    r.command = c;
    r.adapter = adapter;
    r.json = true;
    r.libraryPath = Machine::Get().path();
    list.push_back(r);
    return &list.back();
  };
  for (Command c : {Command::kAdapters, Command::kPorts, Command::kStats,
                    Command::kFabric, Command::kLuns, Command::kRnid}) {
    add(c, "");
  }
  const std::vector<Unit> units = UnitsOf(doc);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    std::size_t ofAdapter = 0;  // its place among its adapter's ports
    for (std::size_t k = 0; k < i; ++k) {
      if (units[k].adapter == u.adapter) ++ofAdapter;
    }
    const bool last =
        i + 1 == units.size() || units[i + 1].adapter != u.adapter;
    if (sample != 0 && ofAdapter >= sample && !last) continue;
    const std::string adapter = std::to_string(u.adapter);
    add(Command::kRnid, adapter)->remoteWwn = u.portWwn;
    Request* rls = add(Command::kRls, adapter);
    rls->remoteWwn = u.portWwn;
    rls->remotePortId = u.portId;
    add(Command::kRps, adapter)->remoteWwn = u.portWwn;
    add(Command::kReportLuns, adapter)->remoteWwn = u.portWwn;
    for (const std::string& lun : u.luns) {
      for (int page : {-1, 0x00, 0x80, 0x83}) {
        Request* q = add(Command::kInquiry, adapter);
        q->remoteWwn = u.portWwn;
        q->lun = lun;
        if (page >= 0) q->page = static_cast<std::uint8_t>(page);
      }
      Request* cap = add(Command::kReadCapacity, adapter);
      cap->remoteWwn = u.portWwn;
      cap->lun = lun;
    }
  }
  return list;
}

std::string Described(const Request& r) {
  std::string d = "command " + std::to_string(static_cast<int>(r.command)) +
                  " adapter '" + r.adapter + "'";
  if (!r.remoteWwn.empty()) d += " " + r.remoteWwn;
  if (!r.lun.empty()) d += " LUN " + r.lun;
  if (r.page) d += " page " + std::to_string(*r.page);
  return d;
}

// What every command printed, its exit code first.
std::vector<std::string> RunAll(const std::vector<Request>& commands) {
  std::vector<std::string> out;
  for (const Request& r : commands) {
    std::ostringstream doc, err;
    const int code = Run(Machine::Get().table(), r, HostCheck{}, doc, err);
    out.push_back(std::to_string(code) + " " + doc.str() + err.str());
  }
  return out;
}

// The round trip over the topology `json`: the snapshot of the machine, of
// its replay, and the commands over both (`sample` as ReadOnlyCommands).
// Returns the first snapshot.
Json RoundTrip(const std::string& json, std::size_t sample = 0) {
  Machine& m = Machine::Get();
  EXPECT_TRUE(m.Serve(json));
  Json first = Snapshot();
  const std::vector<Request> commands = ReadOnlyCommands(first, sample);
  const std::vector<std::string> original = RunAll(commands);

  EXPECT_TRUE(m.Serve(first.dump()));
  const Json second = Snapshot();
  EXPECT_EQ(WithoutHeader(first), WithoutHeader(second));
  // The same calls failed, with the same statuses and sense data.
  EXPECT_EQ(first["snapshot"]["failedCalls"],
            second["snapshot"]["failedCalls"]);
  EXPECT_EQ(first["snapshot"]["calls"], second["snapshot"]["calls"]);
  EXPECT_EQ(first["snapshot"]["notReplayed"], Json::array());

  const std::vector<std::string> replayed = RunAll(commands);
  EXPECT_EQ(original.size(), replayed.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < std::min(original.size(), replayed.size()); ++i) {
    if (original[i] == replayed[i]) continue;
    if (differ++ < 3) {
      ADD_FAILURE() << Described(commands[i]) << "\noriginal:\n"
                    << original[i] << "\nreplay:\n"
                    << replayed[i];
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << commands.size() << " commands";
  return first;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Machine::Get().ok()) << Machine::Get().error();
  }
};

TEST_F(SnapshotTest, RoundTripOfTheDefaultTopology) {
  const Json snap = RoundTrip(Topology("default.json"));
  // What the machine could not answer is in the header: the changer's RPS
  // and RNID, READ CAPACITY of a unit becoming ready and of the tape and
  // the changer.
  EXPECT_EQ(snap["snapshot"]["failedCalls"].size(), 5u)
      << snap["snapshot"]["failedCalls"].dump(2);
}

TEST_F(SnapshotTest, RoundTripOfTheLunTopology) {
  RoundTrip(Topology("luns.json"));
}

TEST_F(SnapshotTest, RoundTripOf64TargetsOf16Luns) {
  // The commands of every port and unit of its first two remote ports and
  // its last: all 64 would only repeat them.
  const Json snap = RoundTrip(svftest::LargeTopology(64, 16, false), 2);
  const Json& targets = snap["ports"][0]["adapter"]["targets"];
  ASSERT_EQ(targets.size(), 64u);
  EXPECT_EQ(targets[63]["luns"].size(), 16u);
}

// Calls that fail at capture, each by a fault of its own kind (a failing
// device control, a driver status, an ELS reject, a CHECK CONDITION), fail
// the same way at replay, where the snapshot's own faults stand for them.
TEST_F(SnapshotTest, FailedCallsFailTheSameWayAtReplay) {
  Machine& m = Machine::Get();
  ASSERT_TRUE(m.Serve(Topology("default.json")));
  const auto add = [&](std::uint32_t adapter, std::uint32_t code,
                       std::int32_t sub, auto&& set) {
    svfsim::Fault f;
    f.adapter = adapter;
    f.controlCode = code;
    f.subCode = sub;
    set(f);
    m.host().AddFault(f);
  };
  constexpr std::uint32_t kQuery = 0xF0001001u, kGetData = 0xF0001007u,
                          kSendRnid = 0xF0001005u, kScsi = 0xF0001009u,
                          kCt = 0xF000100Au, kEls = 0xF0001040u;
  // Adapter 0: a discovered port whose query fails, the port statistics
  // refused, a GNN_ID the fabric fails, an RLS whose device control fails,
  // an RNID the driver fails, REPORT LUNS that fails (the library then
  // probes), page 0x83 of one unit and READ CAPACITY of another with a
  // driver status. Adapter 1: its RNID management data.
  add(0, kQuery, 3, [](svfsim::Fault& f) {
    f.target = 2;
    f.status = 9;
  });
  add(0, kGetData, 3, [](svfsim::Fault& f) { f.status = 12; });
  add(0, kCt, 0, [](svfsim::Fault& f) {
    f.ct = 0x0113;
    f.portId = 0x010400;
    f.status = 6;
  });
  add(0, kEls, 0, [](svfsim::Fault& f) {
    f.target = 0;
    f.els = 0x0F;
    f.ioctlError = 1117;
  });
  add(0, kSendRnid, 0, [](svfsim::Fault& f) {
    f.target = 1;
    f.status = 1;
  });
  add(0, kScsi, 0, [](svfsim::Fault& f) {
    f.target = 0;
    f.cdb = 0xA0;
    f.status = 1;
  });
  add(0, kScsi, 0, [](svfsim::Fault& f) {
    f.target = 0;
    f.lun = 1;
    f.page = 0x83;
    f.status = 23;
  });
  add(0, kScsi, 0, [](svfsim::Fault& f) {
    f.target = 1;
    f.lun = 2;
    f.cdb = 0x25;
    f.ioctlError = 31;
  });
  add(1, kGetData, 109, [](svfsim::Fault& f) { f.status = 4; });

  const Json first = Snapshot();
  const Json& failed = first["snapshot"]["failedCalls"];
  std::set<std::pair<std::string, std::uint32_t>> seen;
  for (const Json& f : failed) {
    seen.insert(
        {f["call"].get<std::string>(), f["status"].get<std::uint32_t>()});
  }
  for (const auto& want : std::vector<std::pair<std::string, std::uint32_t>>{
           {"HBA_GetDiscoveredPortAttributes", 6},
           {"HBA_GetPortStatistics", 2},
           {"HBA_SendCTPassThruV2", 1},
           {"HBA_SendRLS", 1117},
           {"HBA_SendRNIDV2", 13},
           {"HBA_ScsiInquiryV2", 10},
           {"HBA_ScsiReadCapacityV2", 31},
           {"HBA_GetRNIDMgmtInfo", 1}}) {
    EXPECT_EQ(seen.count(want), 1u) << want.first << " " << want.second << "\n"
                                    << failed.dump(2);
  }
  const std::vector<Request> commands = ReadOnlyCommands(first, 0);
  const std::vector<std::string> original = RunAll(commands);

  m.host().ClearFaults();
  ASSERT_TRUE(m.Serve(first.dump()));
  const Json second = Snapshot();
  EXPECT_EQ(WithoutHeader(first), WithoutHeader(second));
  EXPECT_EQ(failed, second["snapshot"]["failedCalls"]);
  const std::vector<std::string> replayed = RunAll(commands);
  ASSERT_EQ(original.size(), replayed.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    EXPECT_EQ(original[i], replayed[i]) << Described(commands[i]);
  }
}

// The forms a WWN or a serial number takes in a file: "50:25:...",
// "502535...", and the blank-separated hex of the captured bytes.
std::vector<std::string> Forms(const std::vector<std::uint8_t>& bytes) {
  static const char* const kHex = "0123456789abcdef";
  std::string colon, plain, blank;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::string b{kHex[bytes[i] >> 4], kHex[bytes[i] & 15]};
    colon += (i ? ":" : "") + b;
    blank += (i ? " " : "") + b;
    plain += b;
  }
  return {colon, plain, blank};
}

std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(
        std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A listing with every WWN, serial number and identifier shown as a
// placeholder: what stays of it is its shape.
Json Shape(Json j) {
  static const std::regex kWwn("([0-9a-f]{2}:){7}[0-9a-f]{2}");
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (key == "serial_number" || key == "value" || key == "data" ||
          key == "luid") {
        value = "...";
      } else {
        value = Shape(value);
      }
    }
  } else if (j.is_array()) {
    for (Json& e : j) e = Shape(e);
  } else if (j.is_string()) {
    j = std::regex_replace(j.get<std::string>(), kWwn, "WWN");
  }
  return j;
}

TEST_F(SnapshotTest, AnonymizedSnapshotNamesNothingOfTheMachine) {
  Machine& m = Machine::Get();
  for (const char* file : {"default.json", "luns.json"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(m.Serve(Topology(file)));
    const Json plain = Snapshot();
    const Json anonymized = Snapshot(true);
    EXPECT_EQ(anonymized["snapshot"]["anonymized"], true);
    EXPECT_EQ(anonymized["snapshot"]["host"], "host");
    const std::string text = anonymized.dump();

    // Every WWN of the machine (the topology's), every serial number (the
    // adapters' as the library reports them, the units' page 0x80) and
    // every NAA, EUI-64 and T10 designator of page 0x83.
    std::set<std::vector<std::uint8_t>> secrets;
    static const std::regex kWwn("([0-9a-f]{2}:){7}[0-9a-f]{2}");
    const std::string topology = Topology(file);
    for (std::sregex_iterator it(topology.begin(), topology.end(), kWwn), end;
         it != end; ++it) {
      secrets.insert(Bytes(it->str()));
    }
    std::vector<std::string> serials;
    std::ostringstream adapters, err;
    Request r;
    r.command = Command::kAdapters;
    r.json = true;
    hbainfo::Run(m.table(), r, HostCheck{}, adapters, err);
    const Json listed = Json::parse(adapters.str());
    for (const Json& a : listed["adapters"]) {
      serials.push_back(a["attributes"]["serial_number"]);
    }
    for (const Json& port : plain["ports"]) {
      for (const Json& t : port["adapter"].value("targets", Json::array())) {
        for (const Json& l : t.value("luns", Json::array())) {
          if (!l.contains("pages")) continue;
          const Json& pages = l["pages"];
          if (pages.contains("0x80")) {
            const std::vector<std::uint8_t> page = Bytes(pages["0x80"]);
            serials.emplace_back(page.begin() + 4, page.end());
          }
          if (!pages.contains("0x83")) continue;
          const std::vector<std::uint8_t> ids = Bytes(pages["0x83"]);
          for (std::size_t at = 4; at + 4 <= ids.size();
               at += 4 + ids[at + 3]) {
            secrets.insert(std::vector<std::uint8_t>(
                ids.begin() + at + 4, ids.begin() + at + 4 + ids[at + 3]));
          }
        }
      }
    }
    for (const std::string& s : serials) {
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(text.find(s), std::string::npos) << "serial " << s;
      secrets.insert(std::vector<std::uint8_t>(s.begin(), s.end()));
    }
    for (const auto& secret : secrets) {
      for (const std::string& form : Forms(secret)) {
        EXPECT_EQ(text.find(form), std::string::npos) << form;
      }
    }

    // The replay lists the same things, under other names.
    for (Command c : {Command::kAdapters, Command::kPorts, Command::kLuns,
                      Command::kFabric}) {
      Request q;
      q.command = c;
      q.json = true;
      std::ostringstream before, after, e;
      ASSERT_TRUE(m.Serve(Topology(file)));
      hbainfo::Run(m.table(), q, HostCheck{}, before, e);
      ASSERT_TRUE(m.Serve(anonymized.dump()));
      hbainfo::Run(m.table(), q, HostCheck{}, after, e);
      EXPECT_EQ(Shape(Json::parse(before.str())),
                Shape(Json::parse(after.str())))
          << static_cast<int>(c);
      EXPECT_NE(before.str(), after.str());
    }
  }
}

// The stand-ins keep what decoders read: the NAA format and the OUI, and
// one stand-in for one value wherever it appears.
TEST_F(SnapshotTest, StandInsKeepTheNaaFormatAndTheOui) {
  Machine& m = Machine::Get();
  ASSERT_TRUE(m.Serve(Topology("default.json")));
  const Json a = Snapshot(true)["ports"][0]["adapter"];
  const std::string node = a["nodeWwn"], port = a["portWwn"];
  // 20:00 / 21:00 (NAA 2), OUI 02:53:56, and one tail for both.
  EXPECT_EQ(node.substr(0, 14), "20:00:02:53:56");
  EXPECT_EQ(port.substr(0, 14), "21:00:02:53:56");
  EXPECT_EQ(node.substr(14), port.substr(14));
  EXPECT_NE(node, "20:00:02:53:56:41:20:01");
  // NAA 5 with the OUI 02:53:56 (nibbles 1 to 6).
  const Json& t0 = a["targets"][0];
  const std::string target = t0["portWwn"];
  EXPECT_EQ(target.substr(0, 10), "50:25:35:6");
  // The target port's designator of page 0x83 is its port WWN's stand-in.
  const std::vector<std::uint8_t> ids = Bytes(t0["luns"][0]["pages"]["0x83"]);
  const std::vector<std::uint8_t> wwn = Bytes(target);
  EXPECT_NE(std::search(ids.begin(), ids.end(), wwn.begin(), wwn.end()),
            ids.end());
  // The adapter's serial number keeps its form: a letter, five digits.
  const std::vector<std::uint8_t> serial = Bytes(a["serialNumber"]);
  ASSERT_EQ(serial.size(), 4u);
  const std::uint32_t value =
      ((serial[0] & 0x1Fu) << 16) | (std::uint32_t{serial[2]} << 8) | serial[1];
  EXPECT_NE(value, 0x014523u);  // the original's bits 01 23 45
  EXPECT_LE(value, 0x1FFFFFu);
}

TEST_F(SnapshotTest, MachineWithoutAdaptersGivesAnEmptyTopology) {
  Machine& m = Machine::Get();
  ASSERT_TRUE(m.Serve(R"({"ports": [{"number": 3, "driver": "kpxsas"}]})"));
  const Json snap = Snapshot();
  EXPECT_EQ(snap["ports"], Json::array());
  EXPECT_EQ(snap["osDevices"], Json::array());
  EXPECT_EQ(snap["snapshot"]["adapters"], Json::array());
  // Calls: the library's attributes and the count.
  EXPECT_EQ(snap["snapshot"]["calls"]["made"], 2);
  std::string why;
  EXPECT_NE(svfsim::Host::FromJson(snap.dump(), &why), nullptr) << why;
}

TEST_F(SnapshotTest, SkippedPartsAreNotAsked) {
  Machine& m = Machine::Get();
  ASSERT_TRUE(m.Serve(Topology("default.json")));
  const Json whole = Snapshot();
  snapshot::Skip skip;
  skip.luns = skip.fabric = skip.stats = true;
  const Json part = Snapshot(false, skip);
  EXPECT_EQ(part["snapshot"]["skipped"],
            Json::array({"luns", "fabric", "stats"}));
  EXPECT_LT(part["snapshot"]["calls"]["made"].get<int>(),
            whole["snapshot"]["calls"]["made"].get<int>() / 3);
  const Json& a = part["ports"][0]["adapter"];
  EXPECT_FALSE(a.contains("ctAnswers"));
  EXPECT_FALSE(a.contains("linkCounters"));
  for (const Json& t : a["targets"]) {
    EXPECT_FALSE(t.contains("luns"));
    EXPECT_FALSE(t.contains("reportLunsData"));
    EXPECT_FALSE(t.contains("elsAnswers"));
  }
  // What it asked stays as it was: the discovered ports.
  EXPECT_EQ(a["targets"].size(),
            whole["ports"][0]["adapter"]["targets"].size());
}

}  // namespace
}  // namespace hbainfo
