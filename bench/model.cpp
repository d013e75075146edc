// The topology model of the benchmarks and the formulas of
// docs/benchmarks.md.
#include "model.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace svfbench {

namespace {

using nlohmann::json;

// Ports 0 to 63 are scanned; a higher-numbered one is neither read nor counted as an adapter.
constexpr int kScsiPorts = 64;
// A search that finds nothing costs this many opens, so these limits weigh directly on the
// formulas.
constexpr std::uint32_t kDiskNames = 1024;
constexpr std::uint32_t kOtherNames = 64;  // tapes, changers

// Callers pass a null value for a missing member, which selects the default. Text is read with its
// base taken from the prefix: "0x1B" is 27, and "010" is octal 8. Text that is no number throws.
std::uint64_t Number(const json& j, std::uint64_t otherwise) {
  if (j.is_null()) return otherwise;
  if (j.is_number()) return j.get<std::uint64_t>();
  return std::stoull(j.get<std::string>(), nullptr, 0);
}

// A missing type means disk. A name not in the table is read as a number, so "0x05" gives the same
// as "cdrom".
std::uint8_t TypeOf(const json& j) {
  if (j.is_null()) return 0;
  if (j.is_number()) return j.get<std::uint8_t>();
  const std::string name = j.get<std::string>();
  const std::pair<const char*, std::uint8_t> names[] = {
      {"disk", 0x00},    {"tape", 0x01},  {"processor", 0x03}, {"cdrom", 0x05},
      {"changer", 0x08}, {"array", 0x0C}, {"enclosure", 0x0D}};
  for (const auto& [n, v] : names) {
    if (name == n) return v;
  }
  return static_cast<std::uint8_t>(std::stoul(name, nullptr, 0));
}

// Compares the first three letters without regard to case, so "SVFmpd" counts as well.
bool IsSvfDriver(const std::string& driver) {
  if (driver.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::tolower(static_cast<unsigned char>(driver[i])) != "svf"[i]) {
      return false;
    }
  }
  return true;
}

const PortInfo* PortOf(const Model& m, int number) {
  for (const PortInfo& p : m.ports) {
    if (p.number == number) return &p;
  }
  return nullptr;
}

// The index is the target's position in the list and serves as its number when the topology gives
// none.
TargetInfo ParseTarget(const json& tj, std::uint16_t index) {
  TargetInfo target;
  target.bus = static_cast<std::uint16_t>(Number(tj.value("bus", json()), 0));
  target.target =
      static_cast<std::uint16_t>(Number(tj.value("target", json()), index));
  target.reportLuns = tj.value("reportLuns", std::string("answer"));
  for (const json& lj : tj.value("luns", json::array())) {
    const auto n = static_cast<std::uint16_t>(lj["lun"].get<int>());
    LunInfo l;
    // LUN 5 becomes the bytes 00 05, and LUN 300 (0x12C) becomes 41 2C. UnitOf does not look at
    // byte 0, so the high bits placed there do not reach the number it works out.
    if (n < 256) {
      l.fcp[1] = static_cast<std::uint8_t>(n);
    } else {
      l.fcp[0] = static_cast<std::uint8_t>(0x40 | (n >> 8));
      l.fcp[1] = static_cast<std::uint8_t>(n);
    }
    const auto qualifier = Number(lj.value("qualifier", json()), 0);
    // The qualifier fills the top three bits and the type the low five: qualifier 1 with a disk is
    // 0x20, and qualifier 3 with type 0x1F is 0x7F, which the walk takes for no unit.
    l.byte0 = static_cast<std::uint8_t>((qualifier << 5) |
                                        TypeOf(lj.value("type", json())));
    if (lj.contains("checkCondition")) {
      l.inquiryFails = lj["checkCondition"].value("inquiry", false);
    }
    target.luns.emplace_back(n, l);
  }
  return target;
}

// The names one search of a kind tries (up to and with the lowest-numbered
// device at the address, or every name of the kind), and how many of them
// open.
struct Search {
  // Every name tried costs an open, whether it succeeds or not; opened is the part of them that
  // succeeds.
  std::uint64_t tried = 0;
  std::uint64_t opened = 0;
  bool found = false;
};

Search SearchOf(const Model& m, const std::string& kind, int bus, int target,
                int lun) {
  const std::uint32_t names = kind == "disk" ? kDiskNames : kOtherNames;
  // Starting at the number of names marks "not found", since matching devices have lower numbers.
  std::uint32_t best = names;
  for (const DeviceInfo& d : m.devices) {
    if (d.kind == kind && d.answers && d.number < names &&
        d.port == m.scsiPort && d.path == bus && d.target == target &&
        d.lun == lun) {
      best = std::min(best, d.number);
    }
  }
  Search s;
  s.found = best < names;
  // Names are tried from 0, so a disk numbered 3 is found at the fourth. If disks 0 and 3 open and
  // 1 and 2 do not exist, tried is 4 and opened is 2.
  s.tried = s.found ? best + 1 : names;
  for (const DeviceInfo& d : m.devices) {
    if (d.kind == kind && d.opens && d.number < s.tried) ++s.opened;
  }
  return s;
}

// The unit a LUN entry reaches: the driver's LUN number byte 1 + 256 *
// byte 2 (0 when byte 1 is 0), and the topology's LUN of that number.
const LunInfo* UnitOf(const TargetInfo& t, const std::uint8_t* fcp,
                      std::uint16_t* number) {
  *number = fcp[1] == 0 ? 0 : static_cast<std::uint16_t>(fcp[1] | fcp[2] << 8);
  // A null result means that the topology has no such LUN; the number is set all the same.
  for (const auto& [n, l] : t.luns) {
    if (n == *number) return &l;
  }
  return nullptr;
}

}  // namespace

// Malformed text throws. The adapter pointer refers into the parsed document, so its targets are
// copied into the model before the document goes out of scope.
Model ParseModel(const std::string& text) {
  const json t = json::parse(text);
  Model m;
  const json* adapter = nullptr;
  for (const json& p : t["ports"]) {
    PortInfo port;
    port.number = p["number"].get<int>();
    port.driver = p.value("driver", std::string());
    port.interrupt =
        static_cast<std::uint32_t>(Number(p.value("interrupt", json()), 0));
    m.ports.push_back(port);
    if (!p.contains("adapter")) continue;
    // The model follows the adapter on the lowest-numbered port, wherever it stands in the list.
    if (adapter == nullptr || port.number < m.scsiPort) {
      adapter = &p["adapter"];
      m.scsiPort = port.number;
    }
  }
  // Sorted so that adapterPorts comes out in ascending order of port number.
  std::sort(
      m.ports.begin(), m.ports.end(),
      [](const PortInfo& a, const PortInfo& b) { return a.number < b.number; });
  for (const PortInfo& p : m.ports) {
    if (p.number < kScsiPorts && IsSvfDriver(p.driver) && p.interrupt != 0) {
      m.adapterPorts.push_back(p.number);
    }
  }
  if (adapter != nullptr) {
    std::uint16_t index = 0;
    for (const json& tj : adapter->value("targets", json::array())) {
      // The index advances for absent targets too, so leaving one out does not renumber those
      // after it.
      TargetInfo target = ParseTarget(tj, index++);
      if (tj.value("present", true)) m.targets.push_back(target);
    }
  }
  for (const json& dj : t.value("osDevices", json::array())) {
    DeviceInfo d;
    d.kind = dj["kind"].get<std::string>();
    d.number = static_cast<std::uint32_t>(Number(dj["number"], 0));
    // A missing address member becomes 0xFFFF, which keeps the device from matching ordinary
    // addresses; it still costs an open when its name is tried.
    d.port = static_cast<int>(Number(dj.value("port", json()), 0xFFFF));
    d.path = static_cast<int>(Number(dj.value("path", json()), 0xFFFF));
    d.target = static_cast<int>(Number(dj.value("target", json()), 0xFFFF));
    d.lun = static_cast<int>(Number(dj.value("lun", json()), 0xFFFF));
    d.opens = Number(dj.value("openError", json()), 0) == 0;
    // A device may open and yet refuse its address. SearchOf then counts it as opened but goes on
    // past it.
    d.answers = d.opens && !dj.value("refusesAddress", false);
    m.devices.push_back(d);
  }
  return m;
}

std::uint64_t ScanReads(const Model& m, int last) {
  std::uint64_t reads = 0;
  for (int n = 0; n <= last && n < kScsiPorts; ++n) {
    const PortInfo* p = PortOf(m, n);
    // A port costs one read even if it does not exist, and a second if its driver matches. With
    // one such driver, on port 2, a scan up to port 2 takes 4 reads.
    reads += 1 + (p != nullptr && IsSvfDriver(p->driver) ? 1 : 0);
  }
  return reads;
}

std::uint64_t CountReads(const Model& m) {
  return ScanReads(m, kScsiPorts - 1);
}

PlatformCalls LunZeroSearch(const Model& m, int bus, int target) {
  Search s = SearchOf(m, "disk", bus, target, 0);
  // Tapes are tried only after all disk names failed; with neither found, 1024 + 64 = 1088 names
  // are tried.
  if (!s.found) {
    const Search tape = SearchOf(m, "tape", bus, target, 0);
    s.tried += tape.tried;
    s.opened += tape.opened;
  }
  // The opened count stands twice because a device that opens costs both an address request and a
  // close.
  return {0, s.tried, s.opened, s.opened};
}

// The walk: the target list, then per target the discovered-port query
// (whose OS device search opens disks, then tapes, for LUN 0), REPORT LUNS
// (a target list and the command), the INQUIRY probe where REPORT LUNS
// gives no list, and per LUN of the list a target list and an INQUIRY,
// with the OS device search of the unit's kind. The version 2 record adds
// one INQUIRY per written entry.
WalkCounts WalkFormula(const Model& m, bool version2, std::uint32_t room) {
  WalkCounts c;
  std::uint64_t units = 0;
  c.requests = 1;
  auto search = [&](const std::string& kind, int bus, int target, int lun) {
    const Search s = SearchOf(m, kind, bus, target, lun);
    c.opens += s.tried;
    c.opened += s.opened;
    return s.found;
  };
  for (const TargetInfo& t : m.targets) {
    if (!search("disk", t.bus, t.target, 0)) search("tape", t.bus, t.target, 0);
    // One request for the discovered-port query and two for REPORT LUNS, spent whatever the target
    // answers.
    c.requests += 3;

    std::vector<std::array<std::uint8_t, 8>> list;
    std::vector<std::array<std::uint8_t, 8>> probed;
    // Collects the LUNs from 0 to 7 that the probe would find, in ascending order whatever their
    // order in the topology.
    for (std::uint16_t lun = 0; lun < 8; ++lun) {
      for (const auto& [n, l] : t.luns) {
        if (n == lun && !l.inquiryFails && l.byte0 != 0x7F) {
          probed.push_back({0, static_cast<std::uint8_t>(lun)});
        }
      }
    }
    if (t.reportLuns == "answer") {
      for (const auto& [n, l] : t.luns) {
        std::array<std::uint8_t, 8> e;
        std::copy(l.fcp, l.fcp + 8, e.begin());
        list.push_back(e);
      }
    } else if (t.reportLuns == "fail") {
      c.requests += 8;                          // the probe
      // With nothing found the probe is made a second time, after another target list, so such a
      // target costs 17 requests here.
      if (probed.empty()) c.requests += 1 + 8;  // the probe alone
      list = probed;
    } else {                // CHECK CONDITION
      c.requests += 1 + 8;  // the probe alone
      list = probed;
    }
    if (list.size() > 2048) list.resize(2048);

    for (const auto& e : list) {
      // Charged before the unit is looked up, because an entry costs both requests even when its
      // INQUIRY fails or no unit is there.
      c.requests += 2;
      std::uint16_t number = 0;
      const LunInfo* l = UnitOf(t, e.data(), &number);
      if (l != nullptr && l->inquiryFails) continue;
      // Without a unit, 0x7F gives type 0x1F and qualifier 3, so the entry causes no search and is
      // not counted.
      const std::uint8_t byte0 = l != nullptr ? l->byte0 : 0x7F;
      const std::uint8_t type = byte0 & 0x1F;
      bool named = false;
      if (type == 0x00) named = search("disk", t.bus, t.target, number);
      if (type == 0x01) named = search("tape", t.bus, t.target, number);
      if (type == 0x08) named = search("changer", t.bus, t.target, number);
      // A unit with a nonzero qualifier still counts if the system has a device for it: 0x20 is
      // counted when its disk search succeeds.
      if ((byte0 >> 5) == 0 || named) ++units;
    }
  }
  // Limited by the caller's room: 300 units with room for 256 add 256 requests. The opens are not
  // limited by it.
  if (version2) c.requests += std::min<std::uint64_t>(units, room);
  return c;
}

}  // namespace svfbench
