// The modes of an exchange and hbainfo luns end to end (modes.h).
#include "modes.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "child.h"
#include "hostlink/client.h"
#include "placement.h"
#include "svf/adapter_table.h"
#include "hostlink/hostlink.h"
#include "hostlink/hostlink_wire.h"
#include "svf/platform.h"
#include "svfsim/control.h"
#include "svfsim/server.h"
#ifdef SVF_BENCH_HBAINFO
#include "commands.h"  // hbainfo's Run, for counting its exchanges
#endif

namespace svfbench {

namespace {

namespace hl = svf::hostlink;
using Clock = std::chrono::steady_clock;

// How long each round-trip series runs, and the walks of the default
// topology timed per mode.
constexpr auto kSeriesTime = std::chrono::milliseconds(600);
// MeasureMode makes one walk more than this and drops the first, so the median is the third of
// five sorted times.
constexpr int kWalks = 5;
// Room for any reply of the round trips (a registry value, an address).
constexpr std::uint32_t kReplyRoom = 4096;
// The OS disk of the default topology the device round trip opens.
constexpr const char* kRoundTripDisk = "\\\\.\\PhysicalDrive1";
// How long svfsim may take to answer once started, and a run of hbainfo
// at most (a guard, not a measure).
constexpr auto kStartLimit = std::chrono::seconds(20);
// The generated fabrics: this many disk LUNs per target.
constexpr int kLunsPerTarget = 8;
// Room for one unit's OS device name line in hbainfo's table.
constexpr const char* kDiskName = "\\\\.\\PhysicalDrive";

// Gives fractional seconds whatever the clock's tick is; callers multiply by 1e6 for µs or by 1e3
// for ms.
double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Sorts its own copy, so the caller's run order is kept. An even count averages the two middle
// values: 1, 2, 4, 9 gives 3. An empty series gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Joins the first three fields of the file. If it cannot be read, the fields stay empty and the
// result is just the two separating spaces.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string Fixed(double v, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// --- the bare round trips ---

std::vector<std::uint8_t> RegistryReadMessage() {
  // The message is built by hand so that the series times the exchange alone, without the library
  // code that would normally form the request.
  char key[svf::kScsiPortKeyRoom];
  svf::FormScsiPortKey(kAdapter0Port, key, sizeof key);
  const std::size_t n = std::strlen(key);
  const std::size_t m = std::strlen(svf::kScsiPortDriverValue);
  // The size has to match the writes below field for field: the length word, the operation, the
  // root key, then two strings, each a 16-bit length followed by its bytes without a terminator.
  std::vector<std::uint8_t> b(4 + 4 + 4 + 2 + n + 2 + m);
  hl::MessageWriter w(b.data(), b.size());
  // The length word counts what follows it and not itself, hence the 4 taken off; the other
  // messages here do the same.
  w.U32(static_cast<std::uint32_t>(b.size() - 4));
  w.U32(hl::kOpRegistryRead);
  w.U32(svf::plat::kHkeyLocalMachine);
  w.U16(static_cast<std::uint16_t>(n));
  w.Bytes(key, n);
  w.U16(static_cast<std::uint16_t>(m));
  w.Bytes(svf::kScsiPortDriverValue, m);
  return b;
}

// For the 18 characters of kRoundTripDisk this gives 4 + 4 + 4 + 2 + 18 = 32 bytes, with 28 in the
// length word.
std::vector<std::uint8_t> OpenMessage(const char* path) {
  const std::size_t n = std::strlen(path);
  std::vector<std::uint8_t> b(4 + 4 + 4 + 2 + n);
  hl::MessageWriter w(b.data(), b.size());
  w.U32(static_cast<std::uint32_t>(b.size() - 4));
  w.U32(hl::kOpDeviceOpen);
  w.U32(svf::plat::kGenericRead);
  w.U16(static_cast<std::uint16_t>(n));
  w.Bytes(path, n);
  return b;
}

// A fixed 24 bytes, with 20 in the length word. It is built once with device 0, and MeasureMode
// overwrites that word at kDeviceField before each send.
std::vector<std::uint8_t> AddressMessage() {
  std::vector<std::uint8_t> b(4 + 4 + 16);
  hl::MessageWriter w(b.data(), b.size());
  w.U32(static_cast<std::uint32_t>(b.size() - 4));
  w.U32(hl::kOpDeviceIoctl);
  w.U32(0);  // the device, set per round
  w.U32(svf::plat::kIoctlScsiGetAddress);
  w.U32(0);
  w.U32(8);  // SCSI_ADDRESS
  return b;
}

// The device follows the length word and the operation, at byte 8 just as in AddressMessage, so
// one offset serves to patch both.
std::vector<std::uint8_t> CloseMessage() {
  std::vector<std::uint8_t> b(4 + 4 + 4);
  hl::MessageWriter w(b.data(), b.size());
  w.U32(static_cast<std::uint32_t>(b.size() - 4));
  w.U32(hl::kOpDeviceClose);
  w.U32(0);
  return b;
}

// Where the device field of a control or close message lies.
constexpr std::size_t kDeviceField = 8;

// True when the transport succeeded and the reply's first word, its status, is 0. The length test
// comes before GetU32, so a reply shorter than 4 bytes is not read as a status. The reply buffer
// must have kReplyRoom bytes.
bool Exchange(const std::vector<std::uint8_t>& m, std::uint8_t* reply,
              std::uint32_t* n) {
  return hl::ExchangeMessage(m.data(), m.size(), reply, kReplyRoom, n) ==
             svf::plat::kErrSuccess &&
         *n >= 4 && hl::GetU32(reply) == 0;
}

// One mode's figures.
struct ModeFigures {
  std::string name;
  std::string load;     // the load average when it began
  double registry = 0;  // µs, median
  double device = 0;    // µs per exchange of an open, address and close
  double call = 0;      // HBA_GetPortStatistics, µs
  double walk = 0;      // HBA_GetFcpTargetMapping, default topology, ms
  // Set as the last step of MeasureMode, so a mode that stopped halfway keeps false and its row
  // prints as failed.
  bool ok = false;
};

// Runs four series one after the other (registry read, device round trip, port statistics, mapping
// walk) against whichever endpoint the process uses at that moment. Choosing the endpoint and the
// thread placement is up to the caller, beforehand. The first failed request ends the measurement
// and leaves the medians at 0.
bool MeasureMode(ModeFigures* f) {
  f->load = LoadAverage();
  std::uint8_t reply[kReplyRoom];
  std::uint32_t n = 0;
  const auto registry = RegistryReadMessage();
  const auto open = OpenMessage(kRoundTripDisk);
  auto address = AddressMessage();
  auto close = CloseMessage();
  std::vector<double> regs, devs, calls, walks;
  // A first round of each, untimed.
  if (!Exchange(registry, reply, &n)) return false;
  // The deadline is tested between rounds, so a round begun before it runs to its end and still
  // counts.
  for (const Clock::time_point end = Clock::now() + kSeriesTime;
       Clock::now() < end;) {
    const Clock::time_point t0 = Clock::now();
    // The result is kept and tested after the second clock reading, which leaves the test outside
    // the timed span.
    const bool done = Exchange(registry, reply, &n);
    const Clock::time_point t1 = Clock::now();
    if (!done) return false;
    regs.push_back(Seconds(t1 - t0) * 1e6);
  }
  for (const Clock::time_point end = Clock::now() + kSeriesTime;
       Clock::now() < end;) {
    const Clock::time_point t0 = Clock::now();
    // A useful open reply has at least 8 bytes: the status word, then the device handle that is
    // read from offset 4.
    if (!Exchange(open, reply, &n) || n < 8) return false;
    const std::uint32_t device = hl::GetU32(reply + 4);
    // Each open may return a different handle, so both prepared messages are patched in place
    // every round instead of being built anew.
    hl::PutU32(address.data() + kDeviceField, device);
    hl::PutU32(close.data() + kDeviceField, device);
    if (!Exchange(address, reply, &n) || !Exchange(close, reply, &n)) {
      return false;
    }
    const Clock::time_point t1 = Clock::now();
    // The round held three exchanges, so a third of it is stored: a round of 90 µs is recorded as
    // 30.
    devs.push_back(Seconds(t1 - t0) * 1e6 / 3);
  }
  const HBA_ENTRYPOINTSV2& t = Table();
  const HBA_HANDLE h = Adapter0Handle();
  HBA_PORTSTATISTICS s;
  // An untimed call first, which keeps any first-call cost out of the series and ends the mode
  // early if the call does not work.
  if (t.GetPortStatisticsHandler(h, 0, &s) != HBA_STATUS_OK) return false;
  for (const Clock::time_point end = Clock::now() + kSeriesTime;
       Clock::now() < end;) {
    const Clock::time_point t0 = Clock::now();
    const bool done = t.GetPortStatisticsHandler(h, 0, &s) == HBA_STATUS_OK;
    const Clock::time_point t1 = Clock::now();
    if (!done) return false;
    calls.push_back(Seconds(t1 - t0) * 1e6);
  }
  constexpr std::uint32_t kRoom = 64;
  // 8 bytes ahead of the entries, then room for kRoom of them. The record ends in a
  // variable-length array, so it lives in a byte vector and is reached through the cast pointer.
  std::vector<std::uint8_t> record(8 + sizeof(HBA_FCPSCSIENTRY) * kRoom);
  auto* m = reinterpret_cast<HBA_FCPTARGETMAPPING*>(record.data());
  for (int i = 0; i <= kWalks; ++i) {
    // The field is both input and output: the caller's room going in, the number of entries coming
    // back. Without this reset, the second walk would be offered just the room the first one
    // reported.
    m->NumberOfEntries = kRoom;
    const Clock::time_point t0 = Clock::now();
    const bool done = t.GetFcpTargetMappingHandler(h, m) == HBA_STATUS_OK;
    const Clock::time_point t1 = Clock::now();
    if (!done) return false;
    // Walk 0 warms up and is not recorded, though its failure still fails the mode.
    if (i > 0) walks.push_back(Seconds(t1 - t0) * 1e3);
  }
  // The figures are filled in together once all four series are complete, so a failed mode holds
  // no partial medians.
  f->registry = Median(regs);
  f->device = Median(devs);
  f->call = Median(calls);
  f->walk = Median(walks);
  f->ok = true;
  return true;
}

// --- the programs ---

struct Programs {
  std::string svfsim, hbainfo, library;
};

// The benchmark's build tree: the directory above its own.
std::string BuildTree() {
  // Follows the link to the running executable and goes up two levels: /b/bench/prog gives /b. If
  // the link cannot be read, the current directory stands in.
  std::error_code ec;
  const std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().parent_path().string();
}

// Each path is settled by itself: one given as an option is used unchanged, and an empty one falls
// back to its place in the build tree. Whether the file exists shows up when it is started.
Programs FindPrograms(const ModesOptions& o) {
  const std::string tree = BuildTree();
  Programs p;
  p.svfsim = o.svfsim.empty() ? tree + "/sim/svfsim" : o.svfsim;
  p.hbainfo = o.hbainfo.empty() ? tree + "/bin/hbainfo" : o.hbainfo;
  p.library = o.library.empty() ? tree + "/lib/libsvfcapi2.so.2" : o.library;
  return p;
}

// A directory of the run's own, removed with its contents.
class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "svfmodes-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so pattern holds the real name
    // afterwards. path_ is set on success alone, which is what ok() tests.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    // The empty test keeps a failed constructor from leading to a removal, and the error_code
    // overload keeps a removal error from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // The object owns the directory; with a copy, the first of the two destroyed would delete the
  // files under the other.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An svfsim serving a topology file on a socket of the scratch directory,
// answering once Start returns.
class SeparateHost {
 public:
  // Starts the child and then asks until it answers, because a started process has not necessarily
  // opened its socket yet. The tag names the socket and output files, so hosts running together in
  // one directory need different tags. A cpu of -1 leaves the host unpinned.
  bool Start(const Programs& p, const std::string& topology,
             const std::string& dir, const std::string& tag, int cpu,
             std::string* error) {
    socket_ = dir + "/" + tag + ".sock";
    ChildOptions o;
    o.args = {p.svfsim, "-t", topology, "-s", socket_};
    o.directory = dir;
    o.cpu = cpu;
    o.output = dir + "/" + tag + ".out";
    if (!child_.Start(o, error)) return false;
    const Clock::time_point end = Clock::now() + kStartLimit;
    while (Clock::now() < end) {
      // A new client for each attempt, so that nothing of a failed connection carries over.
      // Connecting is not enough: Hello must be answered with success too.
      svfsim::ControlClient c;
      if (c.Connect(socket_) && c.Hello() == svfsim::kCtlStatusSuccess) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "svfsim did not answer on " + socket_;
    return false;
  }
  // The host's count of registry reads, opens and controls (closes are
  // not counted there).
  std::uint64_t RequestCount() const {
    // Opens a connection for each question. The count is a running total, so the caller takes the
    // difference of two readings. A host that cannot be asked reads as 0.
    svfsim::ControlClient c;
    std::uint64_t n = 0;
    if (!c.Connect(socket_) || c.RequestCount(&n) != 0) return 0;
    return n;
  }
  CpuTime Used() const { return child_.Used(); }
  int Stop(CpuTime* used) { return child_.Stop(used); }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return child_.pid(); }

 private:
  Child child_;
  std::string socket_;
};

// --- the generated fabrics ---

// One adapter on a fabric with `units` disk LUNs, kLunsPerTarget to a
// target, every one with an OS disk: \\.\PhysicalDrive u for unit u, so
// that the search for unit u opens the disks 0 to u.
std::string UnitsTopology(int units) {
  std::string targets, devices;
  char text[320];
  // Rounds up: 20 units give (20 + 7) / 8 = 3 targets, holding 8, 8 and 4 LUNs.
  const int count = (units + kLunsPerTarget - 1) / kLunsPerTarget;
  for (int t = 0; t < count; ++t) {
    std::string luns;
    for (int l = 0; l < kLunsPerTarget && t * kLunsPerTarget + l < units; ++l) {
      // The unit number runs on across targets, so target 2, LUN 3 is unit 19 and gets
      // PhysicalDrive19. The device entry below must repeat the same target and LUN, since that
      // address is what ties the disk to the unit.
      const int u = t * kLunsPerTarget + l;
      std::snprintf(text, sizeof text, "%s{\"lun\": %d, \"type\": \"disk\"}",
                    l == 0 ? "" : ", ", l);
      luns += text;
      std::snprintf(text, sizeof text,
                    "%s{\"kind\": \"disk\", \"number\": %d, \"port\": 2, "
                    "\"path\": 0, \"target\": %d, \"lun\": %d}",
                    u == 0 ? "" : ",\n    ", u, t, l);
      devices += text;
    }
    // The target number is split over two bytes to keep names and port ids distinct past 255:
    // target 300 gives 01:2c in the names and port id 0x01052c. Adding 4 to the middle byte keeps
    // the targets' ids clear of the adapter's own 0x010200.
    std::snprintf(text, sizeof text,
                  "%s{\"nodeWwn\": \"50:25:35:60:00:%02x:%02x:00\", "
                  "\"portWwn\": \"50:25:35:60:00:%02x:%02x:01\", "
                  "\"portId\": \"0x01%02x%02x\", \"bus\": 0, \"target\": %d, "
                  "\"luns\": [",
                  t == 0 ? "" : ",\n    ", t >> 8, t & 0xFF, t >> 8, t & 0xFF,
                  (t >> 8) + 4, t & 0xFF, t);
    targets += text + luns + "]}";
  }
  // The adapter sits on port 2, the port that every OS device above names; changing one without
  // the other would leave the units without matching disks.
  return "{\"ports\": [{\"number\": 2, \"driver\": \"svfmpd\", \"interrupt\": "
         "27, \"adapter\": {\"nodeWwn\": \"20:00:02:53:56:41:20:01\", "
         "\"portWwn\": \"21:00:02:53:56:41:20:01\", \"portId\": \"0x010200\", "
         "\"fabric\": {\"switchNodeWwn\": \"10:00:02:53:56:ff:00:01\"}, "
         "\"targets\": [\n    " +
         targets + "]}}],\n  \"osDevices\": [\n    " + devices + "]}\n";
}

// Replaces an existing file. Binary mode writes the text without any newline translation.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// The units hbainfo's table lists (one OS disk name each).
int CountUnits(const std::string& path) {
  // Counts lines, not occurrences, so a line naming a disk twice is one unit. A file that cannot
  // be opened gives 0, which RunLuns then reports as a mismatch.
  std::ifstream f(path);
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    if (line.find(kDiskName) != std::string::npos) ++n;
  }
  return n;
}

// The exchanges of `hbainfo luns` over the topology, counted by the
// benchmark's own host while hbainfo's command runs in this process
// against its library (the same calls the program makes).
bool CountLuns(const std::string& topology, svfsim::RequestCounts* counts,
               std::string* error) {
#ifdef SVF_BENCH_HBAINFO
  if (!ServeTopology(topology)) {
    *error = "the topology cannot be served";
    return false;
  }
  CloseAdapter0();  // hbainfo's open is then its adapter's first handle
  hbainfo::Request request;
  request.command = hbainfo::Command::kLuns;
  std::ostringstream out, err;
  // Counting starts after the topology is in place and the old handle is closed, so the count
  // covers the run of the command and not its preparation.
  Server().StartRequestCount();
  const int code =
      hbainfo::Run(Table(), request, hbainfo::HostCheck{}, out, err);
  *counts = Server().StopRequestCount();
  // Done before the exit code is looked at, so that a failed run also leaves the host switched
  // away from the generated topology. On success, its result decides the return value.
  const bool served = ServeTopology("");
  if (code != hbainfo::kExitOk) {
    *error =
        "hbainfo luns ended with " + std::to_string(code) + ": " + err.str();
    return false;
  }
  return served;
#else
  (void)topology;
  (void)counts;
  *error = "built without hbainfo";
  return false;
#endif
}

// R is registry reads, O opens, C controls and X closes, as in "R 64 · O 10 · C 12 · X 10".
std::string CountsText(const svfsim::RequestCounts& c) {
  return "R " + std::to_string(c.registryReads) + " · O " +
         std::to_string(c.deviceOpens) + " · C " +
         std::to_string(c.deviceControls) + " · X " +
         std::to_string(c.deviceCloses);
}

struct RunFigures {
  double wall = 0;  // seconds
  CpuTime tool;     // hbainfo's processor time
  // Stays zero for a run with --sim, where the host's work is part of the tool's own processor
  // time.
  CpuTime host;     // svfsim's, for the separate mode
  std::string load;
  bool ok = false;
};

// One run of hbainfo luns: against the separate host when given, else
// with --sim over the topology file. cpu >= 0: hbainfo (and the host) on
// that processor.
RunFigures RunLuns(const Programs& p, const std::string& topology,
                   const SeparateHost* host, const std::string& dir, int units,
                   int cpu, std::string* error) {
  RunFigures r;
  r.load = LoadAverage();
  // Numbers the runs across the whole process, so each has its own output file and namespace. The
  // plain static relies on runs being started one at a time.
  static int run = 0;
  ++run;
  ChildOptions o;
  o.args = {p.hbainfo, "--library", p.library};
  // The two ways to reach a host: --sim with the topology file makes hbainfo its own host, while
  // the environment variable points it at the socket of the one already running.
  if (host == nullptr) {
    o.args.push_back("--sim");
    o.args.push_back(topology);
  } else {
    o.environment.emplace_back(hl::kHostEnv, host->socket());
  }
  o.args.push_back("luns");
  o.environment.emplace_back(
      "SVFHBA_NAMESPACE",
      "svfmodes-" + std::to_string(getpid()) + "-" + std::to_string(run));
  o.directory = dir;
  o.output = dir + "/luns-" + std::to_string(run) + ".txt";
  o.cpu = cpu;
  // The host's processor time is a running total that includes its start. The reading after the
  // run, less this one, is the run's share: 1.20 s before and 1.55 s after gives 0.35 s.
  const CpuTime hostBefore = host ? host->Used() : CpuTime{};
  Child child;
  // The wall time spans process creation to exit, so loading the library and starting up are part
  // of the figure, as a user would feel them.
  const Clock::time_point t0 = Clock::now();
  if (!child.Start(o, error)) return r;
  const int code = child.Wait(&r.tool);
  r.wall = Seconds(Clock::now() - t0);
  if (host != nullptr) {
    const CpuTime hostAfter = host->Used();
    r.host.user = hostAfter.user - hostBefore.user;
    r.host.system = hostAfter.system - hostBefore.system;
  }
  // Exit code 0 alone is not accepted: a run that listed too few units would have done less work
  // and would look fast.
  const int listed = CountUnits(o.output);
  if (code != 0 || listed != units) {
    *error = "hbainfo luns ended with " + std::to_string(code) + " and " +
             std::to_string(listed) + " of " + std::to_string(units) +
             " units listed";
    // The times are already filled in here, so callers must look at ok before using them.
    return r;
  }
  r.ok = true;
  return r;
}

// Items that do not begin with a positive number are dropped: "8,x,-2,64" gives 8 and 64. Order
// and repeats are kept, and each entry becomes its own group of table rows.
std::vector<int> ParseList(const char* text) {
  std::vector<int> v;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    const int n = std::atoi(item.c_str());
    if (n > 0) v.push_back(n);
  }
  return v;
}

// The name includes its equals sign, so "--repeat=5" yields "5" and "--repeat=" yields an empty
// text. Without a match, the value is left untouched.
bool TakeValue(const char* arg, const char* name, std::string* value) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return false;
  *value = arg + n;
  return true;
}

}  // namespace

// Removes the options it knows from argv and closes the gaps in place, so a later parser sees the
// rest in their old order. The write index starts level with the read index and cannot overtake
// it. The other options are taken out even without --modes, but the result is true just when
// --modes was given.
bool TakeModesOptions(int* argc, char** argv, ModesOptions* o) {
  bool modes = false;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string v;
    if (std::strcmp(argv[i], "--modes") == 0) {
      // The bare form leaves the unit list as the caller set it; the form with a value replaces
      // it.
      modes = true;
    } else if (TakeValue(argv[i], "--modes=", &v)) {
      modes = true;
      o->units = ParseList(v.c_str());
    } else if (TakeValue(argv[i], "--repeat=", &v)) {
      // At least one run, because RunModes divides the processor times by this number.
      o->repeat = std::max(1, std::atoi(v.c_str()));
    } else if (TakeValue(argv[i], "--svfsim=", &v)) {
      o->svfsim = v;
    } else if (TakeValue(argv[i], "--hbainfo=", &v)) {
      o->hbainfo = v;
    } else if (TakeValue(argv[i], "--library=", &v)) {
      o->library = v;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return modes;
}

// The order matters: exchanges are counted and the pinned mode measured while the threads are
// still placed, then the placement is released for the unpinned modes, and the end-to-end runs
// come last since they use figures from both. Most failures are noted in the result and the work
// goes on, so one broken mode does not cost the other rows.
bool RunModes(const ModesOptions& options) {
  const Programs programs = FindPrograms(options);
  // Declared ahead of every host, so the directory with the topologies and sockets outlives all of
  // them.
  Scratch scratch;
  if (!scratch.ok()) {
    std::fprintf(stderr, "svf_bench: no scratch directory\n");
    return false;
  }
  const std::string own = hl::kHostEnv;
  // Remembered so that the library can be pointed back here after the mode with a separate host.
  const std::string inProcess = Server().endpoint();
  bool ok = true;
  std::string error;

  // The exchange counts first, on the benchmark's own host, while the
  // threads are still placed.
  std::vector<svfsim::RequestCounts> counts(options.units.size());
  // Runs parallel to options.units, like counts: index i means the same fabric in all three.
  std::vector<std::string> files(options.units.size());
  for (std::size_t i = 0; i < options.units.size(); ++i) {
    const std::string json = UnitsTopology(options.units[i]);
    files[i] =
        scratch.path() + "/units-" + std::to_string(options.units[i]) + ".json";
    if (!WriteFile(files[i], json)) {
      std::fprintf(stderr, "svf_bench: cannot write %s\n", files[i].c_str());
      return false;
    }
    if (!CountLuns(json, &counts[i], &error)) {
      std::fprintf(stderr, "svf_bench: counting %d units: %s\n",
                   options.units[i], error.c_str());
      ok = false;
    }
  }

  std::vector<ModeFigures> modes;
  // Read before ReleasePlacement, because the pinned rows further down still need the processor
  // named in this text.
  const std::string placed = PlacementText();
  const bool pinned = placed.find("processor") != std::string::npos;
  if (pinned) {
    ModeFigures f;
    f.name = "pinned, host in the process (" + placed + ")";
    if (!MeasureMode(&f)) ok = false;
    modes.push_back(f);
  }
  ReleasePlacement();
  {
    ModeFigures f;
    f.name = "unpinned, host in the process (as hbainfo --sim)";
    if (!MeasureMode(&f)) ok = false;
    modes.push_back(f);
  }
  {
    ModeFigures f;
    f.name = "unpinned, svfsim in a process of its own";
    SeparateHost host;
    const std::string topology = scratch.path() + "/default.json";
    if (!WriteFile(topology, svfsim::Host::DefaultTopologyText()) ||
        !host.Start(programs, topology, scratch.path(), "default", -1,
                    &error)) {
      std::fprintf(stderr, "svf_bench: %s\n", error.c_str());
      ok = false;
    } else if (!UseEndpoint(host.socket()) || !MeasureMode(&f)) {
      ok = false;
    }
    // Switched back before the host is stopped, so the library is not left pointing at a socket
    // nobody serves. This also runs when the host did not start.
    if (!UseEndpoint(inProcess)) ok = false;
    CpuTime ignored;
    host.Stop(&ignored);
    // Added even after a failure: the code below finds the separate mode as the last entry and the
    // unpinned in-process one as the entry before it.
    modes.push_back(f);
  }

  std::printf(
      "\n## Modes\n\n| Mode | Load average | Registry read µs | Open, "
      "address, close µs per exchange | `HBA_GetPortStatistics` µs | "
      "`HBA_GetFcpTargetMapping` (default topology) ms |\n"
      "|---|---|---:|---:|---:|---:|\n");
  for (const ModeFigures& f : modes) {
    if (!f.ok) {
      std::printf("| %s | %s | **failed** | | | |\n", f.name.c_str(),
                  f.load.c_str());
      continue;
    }
    std::printf("| %s | %s | %.1f | %.1f | %.1f | %.1f |\n", f.name.c_str(),
                f.load.c_str(), f.registry, f.device, f.call, f.walk);
  }
  // Shows the finished table before the long runs begin, which matters when the output goes to a
  // file or a pipe.
  std::fflush(stdout);
  if (options.units.empty()) return ok;

  // The bare round trip the goal is set against: the pinned one, else
  // the quickest measured.
  double pinnedBare =
      !modes.empty() && modes.front().ok ? modes.front().device : 0;
  // Zero doubles as "not found yet": the first mode in list order that succeeded supplies the
  // figure, and later ones do not replace it.
  for (const ModeFigures& f : modes) {
    if (pinnedBare == 0 && f.ok) pinnedBare = f.device;
  }
  // Second from the end is the unpinned in-process mode whether or not a pinned one precedes it.
  const double bareInProcess = modes.size() >= 2 && modes[modes.size() - 2].ok
                                   ? modes[modes.size() - 2].device
                                   : 0;
  const double bareSeparate = modes.back().ok ? modes.back().device : 0;
  // The caller's processor of the pinned mode, for the pinned rows.
  int cpu = -1;
  if (pinned) {
    // Takes the number after the last space, so a text ending in "processor 3" gives 3. This
    // depends on PlacementText ending with the caller's processor.
    const std::size_t at = placed.rfind(' ');
    cpu = std::atoi(placed.c_str() + at + 1);
  }

  std::printf(
      "\n## hbainfo luns end to end\n\n"
      "Wall time of `hbainfo luns` (its median over %d runs, and every run), "
      "against (exchanges × the pinned bare round trip, %.1f µs):\n\n"
      "| Units | Exchanges | Mode | Load average | Wall s | Runs s | µs per "
      "exchange | Bare round trip of the mode µs | Over exchanges × pinned "
      "bare | hbainfo CPU s (user + system) | Host CPU s |\n"
      "|---:|---|---|---|---:|---|---:|---:|---:|---:|---:|\n",
      options.repeat, pinnedBare);
  std::fflush(stdout);
  for (std::size_t i = 0; i < options.units.size(); ++i) {
    const int units = options.units[i];
    // Counted once in this process and used for every row of these units, as the modes differ in
    // how an exchange travels and not in how many there are.
    const std::uint64_t exchanges = counts[i].total();
    struct Row {
      const char* mode;
      bool separate;
      int cpu;
      double bare;
    };
    std::vector<Row> rows = {
        {"svfsim, unpinned", true, -1, bareSeparate},
        {"hbainfo --sim, unpinned", false, -1, bareInProcess},
    };
    if (cpu >= 0)
      rows.push_back({"svfsim, both on one processor", true, cpu, pinnedBare});
    for (const Row& row : rows) {
      std::vector<double> walls;
      std::string runs, load;
      CpuTime tool, hostTime;
      bool rowOk = true;
      std::uint64_t hostCount = 0;
      for (int k = 0; k < options.repeat && rowOk; ++k) {
        // A new host for each run, so that no run profits from state an earlier one left in it.
        SeparateHost host;
        if (row.separate &&
            !host.Start(programs, files[i], scratch.path(),
                        "units-" + std::to_string(units), row.cpu, &error)) {
          rowOk = false;
          break;
        }
        const std::uint64_t before = row.separate ? host.RequestCount() : 0;
        const RunFigures r =
            RunLuns(programs, files[i], row.separate ? &host : nullptr,
                    scratch.path(), units, row.cpu, &error);
        // Read before the host is stopped, as it has to answer the question itself. The variable
        // keeps the last run's count.
        if (row.separate) hostCount = host.RequestCount() - before;
        CpuTime ignored;
        // Comes before the test of the run's result, so a failed run stops its host as well.
        if (row.separate) host.Stop(&ignored);
        if (!r.ok) {
          rowOk = false;
          break;
        }
        if (k == 0) load = r.load;
        walls.push_back(r.wall);
        runs += (runs.empty() ? "" : ", ") + Fixed(r.wall, 2);
        // Adds each run's share of the mean: 0.3, 0.6 and 0.9 s over three runs add up to 0.6.
        // That holds because a row with any failed run is not printed with figures.
        tool.user += r.tool.user / options.repeat;
        tool.system += r.tool.system / options.repeat;
        hostTime.user += r.host.user / options.repeat;
        hostTime.system += r.host.system / options.repeat;
      }
      if (!rowOk) {
        std::printf("| %d | | %s | | **%s** | | | | | | |\n", units, row.mode,
                    error.c_str());
        std::fflush(stdout);
        ok = false;
        continue;
      }
      // The separate host counts registry reads, opens and controls: they
      // must be those of the count here.
      std::string counted = CountsText(counts[i]);
      // Closes are taken off because the host does not count them: with R 64, O 10, C 12 and X 10
      // the total is 96 and the host should say 86. A difference is shown in the row but does not
      // change the result.
      if (row.separate && exchanges != 0 &&
          hostCount != counts[i].total() - counts[i].deviceCloses) {
        counted += " (**svfsim counted " + std::to_string(hostCount) +
                   " reads, opens and controls**)";
      }
      const double wall = Median(walls);
      // For example, 2.5 s over 50000 exchanges is 50 µs each. Without a count the column shows 0
      // instead of dividing by zero.
      const double perExchange =
          exchanges != 0 ? wall * 1e6 / static_cast<double>(exchanges) : 0;
      // The time the exchanges alone would take at the pinned rate: 50000 at 40 µs is 2 s, so a
      // median wall time of 2.5 s prints as 1.25×. A goal of 0 prints a dash.
      const double goal = static_cast<double>(exchanges) * pinnedBare / 1e6;
      // The strings built among the arguments live until the call ends, which is why their c_str()
      // pointers may be used here; storing such a pointer in a variable first would leave it
      // dangling.
      std::printf(
          "| %d | %s = %llu | %s | %s | %.2f | %s | %.2f | %.1f | %s | %.2f + "
          "%.2f | %s |\n",
          units, counted.c_str(), static_cast<unsigned long long>(exchanges),
          row.mode, load.c_str(), wall, runs.c_str(), perExchange, row.bare,
          goal > 0 ? (Fixed(wall / goal, 2) + "×").c_str() : "-", tool.user,
          tool.system,
          row.separate
              ? (Fixed(hostTime.user, 2) + " + " + Fixed(hostTime.system, 2))
                    .c_str()
              : "(in hbainfo)");
      std::fflush(stdout);
    }
  }
  return ok;
}

}  // namespace svfbench
