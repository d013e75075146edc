// The FCP target mapping walk of adapter 0 (HBA_GetFcpTargetMapping, and
// the version 2 record with its LUIDs), over the default topology and over
// a generated large one: 64 targets of 8 disk LUNs each, 128 of the 512
// disks shown by the operating system.
//
// Each benchmark checks what the walk asked for. The simulated host's
// envelope log gives the driver requests of the last walk and its device
// tally the device opens; both must equal what the walk's algorithm implies
// for the topology (docs/benchmarks.md, "The mapping walk"), worked out
// below from the topology's JSON. The counters "requests" and "opens" are
// the counted figures, "requests_formula" and "opens_formula" the
// formula's; a difference fails the benchmark with both in its message.
//
// The same requests and opens are then issued bare, without the walk: the
// driver requests through SRBWithHeaderDeviceIoControl with their logged
// payloads, the device opens through the platform with the address request
// and the close that follow an open that succeeds. "bare_ms" is the time
// of that replay per walk, "ratio" the walk's time over it: what the
// library itself adds to the exchanges.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_host.h"
#include "heap_count.h"
#include "svf/driver_records.h"
#include "svf/platform.h"
#include "svf/transport.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace env = svf::drv::envelope;

// The walk's room: every unit of either topology fits.
constexpr std::uint32_t kRoom = 1024;

// ---------------------------------------------------------------------------
// The topology as the formula sees it
// ---------------------------------------------------------------------------

struct LunInfo {
  std::uint8_t fcp[8] = {};
  std::uint8_t byte0 = 0;      // INQUIRY byte 0: qualifier and type
  bool inquiryFails = false;   // CHECK CONDITION to INQUIRY too
};

struct TargetInfo {
  std::uint16_t bus = 0, target = 0;
  std::string reportLuns = "answer";
  std::vector<std::pair<std::uint16_t, LunInfo>> luns;  // by LUN number
};

struct DeviceInfo {
  std::string kind;
  std::uint32_t number = 0;
  int port = -1, path = -1, target = -1, lun = -1;
  bool answers = true;  // opens and answers the address request
};

struct Model {
  int scsiPort = -1;
  std::vector<TargetInfo> targets;  // present ones, in target list order
  std::vector<DeviceInfo> devices;
};

std::uint64_t Number(const json& j, std::uint64_t otherwise) {
  if (j.is_null()) return otherwise;
  if (j.is_number()) return j.get<std::uint64_t>();
  return std::stoull(j.get<std::string>(), nullptr, 0);
}

std::uint8_t TypeOf(const json& j) {
  if (j.is_null()) return 0;
  if (j.is_number()) return j.get<std::uint8_t>();
  const std::string name = j.get<std::string>();
  const std::pair<const char*, std::uint8_t> names[] = {
      {"disk", 0x00},    {"tape", 0x01},  {"processor", 0x03},
      {"cdrom", 0x05},   {"changer", 0x08}, {"array", 0x0C},
      {"enclosure", 0x0D}};
  for (const auto& [n, v] : names) {
    if (name == n) return v;
  }
  return static_cast<std::uint8_t>(std::stoul(name, nullptr, 0));
}

// Adapter 0 of a topology: the lowest-numbered SCSI port with an adapter.
Model ParseModel(const std::string& text) {
  const json t = json::parse(text);
  Model m;
  const json* adapter = nullptr;
  for (const json& p : t["ports"]) {
    if (!p.contains("adapter")) continue;
    const int number = p["number"].get<int>();
    if (adapter == nullptr || number < m.scsiPort) {
      adapter = &p["adapter"];
      m.scsiPort = number;
    }
  }
  if (adapter == nullptr) return m;
  std::uint16_t index = 0;
  for (const json& tj : adapter->value("targets", json::array())) {
    TargetInfo target;
    target.bus = static_cast<std::uint16_t>(Number(tj.value("bus", json()), 0));
    target.target =
        static_cast<std::uint16_t>(Number(tj.value("target", json()), index));
    ++index;
    target.reportLuns = tj.value("reportLuns", std::string("answer"));
    for (const json& lj : tj.value("luns", json::array())) {
      const auto n = static_cast<std::uint16_t>(lj["lun"].get<int>());
      LunInfo l;
      if (n < 256) {
        l.fcp[1] = static_cast<std::uint8_t>(n);
      } else {
        l.fcp[0] = static_cast<std::uint8_t>(0x40 | (n >> 8));
        l.fcp[1] = static_cast<std::uint8_t>(n);
      }
      const auto qualifier = Number(lj.value("qualifier", json()), 0);
      l.byte0 = static_cast<std::uint8_t>((qualifier << 5) |
                                          TypeOf(lj.value("type", json())));
      if (lj.contains("checkCondition")) {
        l.inquiryFails = lj["checkCondition"].value("inquiry", false);
      }
      target.luns.emplace_back(n, l);
    }
    if (tj.value("present", true)) m.targets.push_back(target);
  }
  for (const json& dj : t.value("osDevices", json::array())) {
    DeviceInfo d;
    d.kind = dj["kind"].get<std::string>();
    d.number = static_cast<std::uint32_t>(Number(dj["number"], 0));
    d.port = static_cast<int>(Number(dj.value("port", json()), 0xFFFF));
    d.path = static_cast<int>(Number(dj.value("path", json()), 0xFFFF));
    d.target = static_cast<int>(Number(dj.value("target", json()), 0xFFFF));
    d.lun = static_cast<int>(Number(dj.value("lun", json()), 0xFFFF));
    d.answers = !dj.value("refusesAddress", false) &&
                Number(dj.value("openError", json()), 0) == 0;
    m.devices.push_back(d);
  }
  return m;
}

// ---------------------------------------------------------------------------
// The formula
// ---------------------------------------------------------------------------

// The names one search of a kind tries: up to and with the lowest-numbered
// device at the address, or every name of the kind.
std::uint64_t SearchOpens(const Model& m, const std::string& kind, int bus,
                          int target, int lun, bool* found = nullptr) {
  const std::uint32_t names = kind == "disk" ? 1024 : 64;
  std::uint32_t best = names;
  for (const DeviceInfo& d : m.devices) {
    if (d.kind == kind && d.answers && d.number < names &&
        d.port == m.scsiPort && d.path == bus && d.target == target &&
        d.lun == lun) {
      best = std::min(best, d.number);
    }
  }
  if (found != nullptr) *found = best < names;
  return best < names ? best + 1 : names;
}

// The unit a LUN entry reaches: the driver's LUN number byte 1 + 256 *
// byte 2 (0 when byte 1 is 0), and the topology's LUN of that number.
const LunInfo* UnitOf(const TargetInfo& t, const std::uint8_t* fcp,
                      std::uint16_t* number) {
  *number = fcp[1] == 0 ? 0 : static_cast<std::uint16_t>(fcp[1] | fcp[2] << 8);
  for (const auto& [n, l] : t.luns) {
    if (n == *number) return &l;
  }
  return nullptr;
}

struct Counts {
  std::uint64_t requests = 0;
  std::uint64_t opens = 0;
};

// One walk of adapter 0: the target list, then per target the
// discovered-port query (whose OS device search opens disks, then tapes,
// for LUN 0), REPORT LUNS (a target list and the command), the INQUIRY
// probe where REPORT LUNS gives no list, and per LUN of the list a target
// list and an INQUIRY, with the OS device search of the unit's kind. The
// version 2 record adds one INQUIRY per written entry.
Counts Formula(const Model& m, bool version2, std::uint32_t room) {
  Counts c;
  std::uint64_t units = 0;
  c.requests = 1;
  for (const TargetInfo& t : m.targets) {
    bool diskAtLun0 = false;
    c.opens += SearchOpens(m, "disk", t.bus, t.target, 0, &diskAtLun0);
    if (!diskAtLun0) c.opens += SearchOpens(m, "tape", t.bus, t.target, 0);
    c.requests += 3;

    std::vector<std::array<std::uint8_t, 8>> list;
    std::vector<std::array<std::uint8_t, 8>> probed;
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
        std::memcpy(e.data(), l.fcp, 8);
        list.push_back(e);
      }
    } else if (t.reportLuns == "fail") {
      c.requests += 8;                                   // the probe
      if (probed.empty()) c.requests += 1 + 8;           // the probe alone
      list = probed;
    } else {                                             // CHECK CONDITION
      c.requests += 1 + 8;                               // the probe alone
      list = probed;
    }
    if (list.size() > 2048) list.resize(2048);

    for (const auto& e : list) {
      c.requests += 2;
      std::uint16_t number = 0;
      const LunInfo* l = UnitOf(t, e.data(), &number);
      if (l != nullptr && l->inquiryFails) continue;
      const std::uint8_t byte0 = l != nullptr ? l->byte0 : 0x7F;
      const std::uint8_t type = byte0 & 0x1F;
      bool named = false;
      if (type == 0x00) c.opens += SearchOpens(m, "disk", t.bus, t.target, number, &named);
      if (type == 0x01) c.opens += SearchOpens(m, "tape", t.bus, t.target, number, &named);
      if (type == 0x08) {
        c.opens += SearchOpens(m, "changer", t.bus, t.target, number, &named);
      }
      if ((byte0 >> 5) == 0 || named) ++units;
    }
  }
  if (version2) c.requests += std::min<std::uint64_t>(units, room);
  return c;
}

// ---------------------------------------------------------------------------
// The large topology
// ---------------------------------------------------------------------------

constexpr int kLargeTargets = 64;
constexpr int kLargeLuns = 8;
constexpr int kLargeOsDisksPerTarget = 2;  // LUNs 0 and 1: 128 OS disks

std::string LargeTopology() {
  std::string targets;
  std::string devices;
  char text[256];
  for (int t = 0; t < kLargeTargets; ++t) {
    std::string luns;
    for (int l = 0; l < kLargeLuns; ++l) {
      std::snprintf(text, sizeof text, "%s{\"lun\": %d, \"type\": \"disk\"}",
                    l == 0 ? "" : ", ", l);
      luns += text;
    }
    std::snprintf(text, sizeof text,
                  "%s{\"nodeWwn\": \"50:25:35:60:00:02:%02x:00\", \"portWwn\": "
                  "\"50:25:35:60:00:02:%02x:01\", \"portId\": \"0x01%02x00\", "
                  "\"bus\": 0, \"target\": %d, \"luns\": [",
                  t == 0 ? "" : ",\n    ", t, t, t + 4, t);
    targets += text + luns + "]}";
    for (int l = 0; l < kLargeOsDisksPerTarget; ++l) {
      std::snprintf(text, sizeof text,
                    "%s{\"kind\": \"disk\", \"number\": %d, \"port\": 2, "
                    "\"path\": 0, \"target\": %d, \"lun\": %d}",
                    devices.empty() ? "" : ",\n    ",
                    t * kLargeOsDisksPerTarget + l, t, l);
      devices += text;
    }
  }
  return "{\"ports\": [{\"number\": 2, \"driver\": \"svfmpd\", \"interrupt\": "
         "27, \"adapter\": {\"nodeWwn\": \"20:00:02:53:56:41:20:01\", "
         "\"portWwn\": \"21:00:02:53:56:41:20:01\", \"portId\": \"0x010200\", "
         "\"fabric\": {\"switchNodeWwn\": \"10:00:02:53:56:ff:00:01\"}, "
         "\"targets\": [\n    " +
         targets + "]}}],\n  \"osDevices\": [\n    " + devices + "]}";
}

// ---------------------------------------------------------------------------
// The bare replay
// ---------------------------------------------------------------------------

// The logged requests through the transport and the tallied opens through
// the platform, once.
void Replay(const std::vector<svfsim::EnvelopeRecord>& log,
            const std::vector<svfsim::OpenTally>& opens,
            svf::AdapterSlot& slot, std::vector<std::uint8_t>& answer) {
  for (const svfsim::EnvelopeRecord& r : log) {
    const std::uint8_t* in = r.in.data();
    const std::uint32_t reqLen = svf::drv::GetU32(in + env::kReqLen);
    const std::uint32_t room = svf::drv::GetU32(in + env::kResponseLen);
    if (answer.size() < room) answer.resize(room);
    std::uint32_t returned = 0;
    std::uint8_t scsiStatus = 0;
    svf::SRBWithHeaderDeviceIoControl(
        slot, svf::drv::GetU32(in + env::kControlCode),
        svf::drv::GetU16(in + env::kSubCode), in + env::kData, reqLen,
        answer.data(), room, &returned, &scsiStatus);
  }
  for (const svfsim::OpenTally& o : opens) {
    for (std::uint64_t i = 0; i < o.opens; ++i) {
      svf::plat::Handle device = svf::plat::kInvalidHandle;
      if (svf::plat::DeviceOpen(o.path.c_str(), svf::plat::kGenericRead,
                                svf::plat::kFileShareRead,
                                &device) != svf::plat::kErrSuccess) {
        continue;
      }
      std::uint8_t address[svf::drv::scsi_address::kSize] = {};
      std::uint32_t returned = 0;
      svf::plat::DeviceControl(device, svf::plat::kIoctlScsiGetAddress,
                               nullptr, 0, address, sizeof address, &returned);
      svf::plat::DeviceClose(device);
    }
  }
}

// ---------------------------------------------------------------------------
// The benchmark
// ---------------------------------------------------------------------------

void BM_MappingWalk(benchmark::State& state, bool large, bool version2) {
  const std::string topology = large ? LargeTopology() : std::string();
  if (!svfbench::ServeTopology(topology)) {
    state.SkipWithError("the topology cannot be served");
    return;
  }
  const Model model = ParseModel(
      large ? topology : svfsim::Host::DefaultTopologyText());
  const Counts expected = Formula(model, version2, kRoom);
  const HBA_ENTRYPOINTSV2& table = svfbench::Table();
  const HBA_HANDLE h = svfbench::Adapter0Handle();

  const std::size_t entrySize =
      version2 ? sizeof(HBA_FCPSCSIENTRYV2) : sizeof(HBA_FCPSCSIENTRY);
  std::vector<unsigned char> record(8 + entrySize * kRoom);
  double walkSeconds = 0;
  std::uint32_t units = 0;
  const svfbench::HeapMeter heap;
  for (auto _ : state) {
    svfbench::Host().ClearEnvelopeLog();  // outside the manual time
    auto* v1 = reinterpret_cast<HBA_FCPTARGETMAPPING*>(record.data());
    v1->NumberOfEntries = kRoom;
    const Clock::time_point start = Clock::now();
    const HBA_STATUS status =
        version2 ? table.GetFcpTargetMappingV2Handler(
                       h, HBA_WWN{},
                       reinterpret_cast<HBA_FCPTARGETMAPPINGV2*>(record.data()))
                 : table.GetFcpTargetMappingHandler(h, v1);
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    walkSeconds += seconds;
    if (status != HBA_STATUS_OK) {
      state.SkipWithError("the mapping failed");
      break;
    }
    units = v1->NumberOfEntries;
  }
  heap.Report(state);

  // What the last walk asked for.
  const std::vector<svfsim::EnvelopeRecord> log = svfbench::Host().EnvelopeLog();
  const std::vector<svfsim::OpenTally> opens = svfbench::Host().DeviceOpenLog();
  Counts counted;
  counted.requests = log.size();
  for (const svfsim::OpenTally& o : opens) counted.opens += o.opens;
  state.counters["units"] = units;
  state.counters["requests"] = static_cast<double>(counted.requests);
  state.counters["requests_formula"] = static_cast<double>(expected.requests);
  state.counters["opens"] = static_cast<double>(counted.opens);
  state.counters["opens_formula"] = static_cast<double>(expected.opens);
  if (counted.requests != expected.requests || counted.opens != expected.opens ||
      counted.requests >= svfsim::Host::kEnvelopeLogLimit) {
    char why[160];
    std::snprintf(why, sizeof why,
                  "counted %llu requests and %llu opens per walk, the formula "
                  "gives %llu and %llu",
                  static_cast<unsigned long long>(counted.requests),
                  static_cast<unsigned long long>(counted.opens),
                  static_cast<unsigned long long>(expected.requests),
                  static_cast<unsigned long long>(expected.opens));
    state.SkipWithError(why);
  } else {
    state.SetLabel("requests and opens as the formula gives");
  }

  // The same exchanges, bare, as many times as the walk ran.
  const std::uint64_t walks = std::max<std::uint64_t>(state.iterations(), 1);
  std::vector<std::uint8_t> answer;
  const Clock::time_point start = Clock::now();
  for (std::uint64_t i = 0; i < walks; ++i) {
    Replay(log, opens, svfbench::Adapter0(), answer);
  }
  const double bare =
      std::chrono::duration<double>(Clock::now() - start).count() /
      static_cast<double>(walks);
  state.counters["bare_ms"] = bare * 1e3;
  state.counters["ratio"] =
      bare > 0 ? walkSeconds / static_cast<double>(walks) / bare : 0;

  svfbench::ServeTopology("");  // the default topology for what follows
}

BENCHMARK_CAPTURE(BM_MappingWalk, default_v1, false, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MappingWalk, default_v2, false, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MappingWalk, large_v1, true, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
