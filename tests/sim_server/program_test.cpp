// The svfsim program, and the host of the default topology as the
// library's platform layer reaches it (over the endpoint; under Windows the
// registry values through the registry the server wrote).
#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "process.h"
#include "hostlink/hostlink.h"
#include "svf/platform.h"
#include "svfsim/control.h"
#include "svfsim/host.h"
#include "svfsim/server.h"
#include "test_support.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace simtest {
namespace {

using ::testing::HasSubstr;
namespace plat = svf::plat;

constexpr const char kPortKey[] = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2";
constexpr std::uint32_t kFailsafeMs = 120000;

// A temporary file's path, removed again at the end of the program.
std::string Temp(const std::string& name) {
  struct Files {
    std::vector<std::string> paths;
    ~Files() {
      std::error_code ignored;
      for (const std::string& p : paths) std::filesystem::remove(p, ignored);
    }
  };
  static Files files;
  files.paths.push_back(
      (std::filesystem::temp_directory_path() /
       ("simtest-" + std::to_string(svf::plat::CurrentProcessId()) + "-" +
        std::to_string(files.paths.size()) + "-" + name))
          .string());
  return files.paths.back();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "Driver" value of SCSI port 2 as the library reads it: a status and
// the text (NUL included).
std::uint32_t ReadPort2Driver(std::string* text) {
  char data[64] = {};
  std::uint32_t type = 0, size = sizeof data;
  const std::uint32_t status = plat::RegistryRead(
      plat::kHkeyLocalMachine, kPortKey, "Driver", &type, data, &size);
  if (status == 0) {
    EXPECT_EQ(type, plat::kRegSz);
    text->assign(data, size);
  }
  return status;
}

// Points SVFHBA_HOST at a value for one test and gives the old one back.
class ScopedHostVariable {
 public:
  explicit ScopedHostVariable(const std::string& value) {
    had_ = svfsim::detail::GetEnvironment(svf::hostlink::kHostEnv, &old_);
    svfsim::detail::SetEnvironment(svf::hostlink::kHostEnv, value.c_str());
  }
  ~ScopedHostVariable() {
    svfsim::detail::SetEnvironment(svf::hostlink::kHostEnv,
                                   had_ ? old_.c_str() : nullptr);
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(DefaultHost, TheLibrarysPlatformLayerReadsItsRegistryAndOpensItsPorts) {
  // Where nothing is served: once the host is gone, reads find nothing.
  ScopedHostVariable nowhere(svfsim::UniqueEndpoint("nowhere"));
  {
    svfsim::InProcessHost host(nullptr, "default");
    ASSERT_TRUE(host.ok()) << host.error();

    std::string driver;
    ASSERT_EQ(ReadPort2Driver(&driver), 0u);
    EXPECT_EQ(driver, std::string("svfmpd\0", 7));
    // A reader's buffer too small: the size it needs, as Windows says it.
    char small[3];
    std::uint32_t size = sizeof small;
    EXPECT_EQ(plat::RegistryRead(plat::kHkeyLocalMachine, kPortKey, "Driver",
                                 nullptr, small, &size),
              plat::kErrMoreData);
    EXPECT_EQ(size, 7u);

    plat::Handle device = plat::kInvalidHandle;
    ASSERT_EQ(
        plat::DeviceOpen(
            "\\\\.\\scsi2:", plat::kGenericRead | plat::kGenericWrite, &device),
        0u);
    plat::DeviceClose(device);
    EXPECT_EQ(plat::DeviceOpen("\\\\.\\scsi60:", plat::kGenericRead, &device),
              plat::kErrFileNotFound);
  }
  std::string driver;
  EXPECT_EQ(ReadPort2Driver(&driver), plat::kErrFileNotFound);
}

#ifdef _WIN32
TEST(DefaultHost, OneSimulatedHostServesAWindowsMachineAtATime) {
  // The registry and the library's named objects are the machine's: a
  // second host would mix its adapters and events with the first one's.
  auto first = std::make_unique<svfsim::InProcessHost>(nullptr, "first");
  ASSERT_TRUE(first->ok()) << first->error();
  {
    svfsim::InProcessHost second(nullptr, "second");
    EXPECT_FALSE(second.ok());
    EXPECT_THAT(second.error(), HasSubstr("another simulated host"));
    std::string driver;
    EXPECT_EQ(ReadPort2Driver(&driver), 0u);  // the first one's values stay
  }
  // A reload keeps the claim; stopping gives it up.
  svfsim::ControlClient c;
  ASSERT_TRUE(c.Connect(first->endpoint()));
  std::string message;
  EXPECT_EQ(c.LoadTopology(svfsim::Host::DefaultTopologyText(), &message), 0u)
      << message;
  c.Close();
  EXPECT_FALSE(svfsim::InProcessHost(nullptr, "third").ok());
  first.reset();
  svfsim::InProcessHost fourth(nullptr, "fourth");
  EXPECT_TRUE(fourth.ok()) << fourth.error();
}
#endif

TEST(DefaultHost, LoadTopologyReplacesTheHostLive) {
  svfsim::InProcessHost host(nullptr, "reload");
  ASSERT_TRUE(host.ok()) << host.error();
  svfsim::ControlClient c;
  ASSERT_TRUE(c.Connect(host.endpoint()));
  std::string message;
  EXPECT_EQ(c.LoadTopology("{ \"ports\": [", &message), 13u);
  EXPECT_FALSE(message.empty());
  std::uint32_t adapters = 0;
  EXPECT_EQ(c.Hello(nullptr, &adapters), 0u);
  EXPECT_EQ(adapters, 2u);  // the refused topology changed nothing

  EXPECT_EQ(
      c.LoadTopology(
          R"({"ports": [{"number": 7, "driver": "kpxsas", "interrupt": 3}]})",
          &message),
      0u)
      << message;
  EXPECT_EQ(c.Hello(nullptr, &adapters), 0u);
  EXPECT_EQ(adapters, 0u);
  std::string driver;
  EXPECT_EQ(ReadPort2Driver(&driver), plat::kErrFileNotFound);
  char data[16] = {};
  std::uint32_t size = sizeof data;
  EXPECT_EQ(plat::RegistryRead(plat::kHkeyLocalMachine,
                               "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 7",
                               "Driver", nullptr, data, &size),
            0u);
  EXPECT_EQ(std::string(data, size), std::string("kpxsas\0", 7));
}

// --- the program ---

std::string Program() { return NativePath(SIMTEST_SVFSIM); }
std::string DefaultTopology() { return NativePath(SIMTEST_DEFAULT_TOPOLOGY); }

// Waits until svfsim answers on the endpoint (or has ended).
bool WaitServing(Process* p, const std::string& endpoint,
                 svfsim::ControlClient* c) {
  for (std::uint32_t waited = 0; waited < kFailsafeMs; waited += 20) {
    if (c->Connect(endpoint) && c->Hello() == 0) return true;
    c->Close();
    if (!StillRunning(p)) return false;
    SleepMs(20);
  }
  return false;
}

// Starts svfsim with the default topology on `endpoint` (its output to
// `output`) and waits until it serves.
void ServeDefault(const std::string& endpoint, const std::string& output,
                  ScopedProcess* sim) {
  ASSERT_TRUE(StartProcess(
      Program(), {"--topology", DefaultTopology(), "--socket", endpoint},
      output, &sim->p));
  svfsim::ControlClient c;
  ASSERT_TRUE(WaitServing(&sim->p, endpoint, &c)) << ReadFile(output);
}

TEST(Svfsim, ServesTheEnvironmentsEndpointUntilTheStopOp) {
  const std::string endpoint = svfsim::UniqueEndpoint("svfsim-env");
  const std::string output = Temp("out.txt");
  ScopedProcess sim;
  {
    ScopedHostVariable here(endpoint);  // inherited by the program
    ASSERT_TRUE(StartProcess(Program(), {"--topology", DefaultTopology()},
                             output, &sim.p));
    svfsim::ControlClient c;
    ASSERT_TRUE(WaitServing(&sim.p, endpoint, &c)) << ReadFile(output);
    std::uint32_t adapters = 0;
    EXPECT_EQ(c.Hello(nullptr, &adapters), 0u);
    EXPECT_EQ(adapters, 2u);  // SCSI ports 2 and 5

    std::string driver;
    EXPECT_EQ(ReadPort2Driver(&driver), 0u);
    EXPECT_EQ(driver, std::string("svfmpd\0", 7));

    EXPECT_EQ(c.RequestStop(), 0u);
    int code = -1;
    ASSERT_TRUE(WaitProcess(&sim.p, kFailsafeMs, &code));
    EXPECT_EQ(code, 0);
    // Gone with it: the endpoint, and under Windows the registry values.
    EXPECT_EQ(ReadPort2Driver(&driver), plat::kErrFileNotFound);
  }
  const std::string text = ReadFile(output);
  EXPECT_THAT(text, HasSubstr("svfsim: serving " + endpoint));
  EXPECT_THAT(text, HasSubstr("svfsim: stopped (control op)"));
}

#ifndef _WIN32
TEST(Svfsim, StopsOnSigtermAndSigint) {
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::string endpoint = svfsim::UniqueEndpoint("svfsim-sig");
    const std::string output = Temp("out.txt");
    ScopedProcess sim;
    ASSERT_NO_FATAL_FAILURE(ServeDefault(endpoint, output, &sim));
    ASSERT_TRUE(SignalProcess(&sim.p, signal));
    int code = -1, died = 0;
    ASSERT_TRUE(WaitProcess(&sim.p, kFailsafeMs, &code, &died));
    EXPECT_EQ(code, 0) << "signal " << signal << " killed it: " << died;
    EXPECT_THAT(ReadFile(output),
                HasSubstr(signal == SIGTERM ? "svfsim: stopped (SIGTERM)"
                                            : "svfsim: stopped (SIGINT)"));
    EXPECT_FALSE(std::filesystem::exists(endpoint));  // socket removed
  }
}
#endif

TEST(Svfsim, CommandLineTopologyAndEndpointFailuresHaveTheirExitCodes) {
  const std::string broken = Temp("broken.json");
  std::ofstream(broken) << "{ \"scsiPorts\": [ ";
#ifdef _WIN32
  const std::string unusable = "not-a-pipe-name";
#else
  const std::string unusable = "/dev/null/host.sock";
#endif
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  } cases[] = {
      {{"--help"}, 0, "--topology"},
      {{}, 2, "--topology"},
      {{"--topology", DefaultTopology(), "--frobnicate"}, 2, "frobnicate"},
      // An unknown option is named, not hidden behind the missing topology.
      {{"--frobnicate"}, 2, "not expected: --frobnicate"},
      {{"--version"}, 0, "svfsim 2.0.0.15"},
      // The file is named once.
      {{"--topology", NativePath("/nonexistent/none.json")},
       3,
       "svfsim: bad topology " + NativePath("/nonexistent/none.json") +
           ": cannot be read"},
      {{"--topology", broken}, 3, "svfsim: bad topology"},
      {{"--topology", DefaultTopology(), "--socket", unusable},
       4,
       "svfsim: cannot serve"},
  };
  for (const Case& k : cases) {
    const std::string output = Temp("out.txt");
    ScopedProcess sim;
    ASSERT_TRUE(StartProcess(Program(), k.args, output, &sim.p));
    int code = -1;
    ASSERT_TRUE(WaitProcess(&sim.p, kFailsafeMs, &code));
    const std::string text = ReadFile(output);
    EXPECT_EQ(code, k.exit) << text;
    EXPECT_THAT(text, HasSubstr(k.says));
  }
}

// --- svfsim ctl ---

// Adapter 0 on SCSI port 2 with two targets, its events reported;
// adapter 1 on SCSI port 5, its reporting off.
constexpr const char kCtlTopology[] = R"({"ports": [
  {"number": 2, "driver": "svfmpd", "interrupt": 22, "adapter": {
    "nodeWwn": "20:00:00:00:00:00:00:01", "portWwn": "21:00:00:00:00:00:00:01",
    "eventsRegistered": true, "targets": [
      {"nodeWwn": "50:00:00:00:00:00:10:00", "portWwn": "50:00:00:00:00:00:10:01",
       "portId": "0x010400", "bus": 0, "target": 0},
      {"nodeWwn": "50:00:00:00:00:00:20:00", "portWwn": "50:00:00:00:00:00:20:01",
       "portId": "0x010500", "bus": 0, "target": 1}]}},
  {"number": 5, "driver": "svfmpd", "interrupt": 25, "adapter": {
    "nodeWwn": "20:00:00:00:00:00:00:02", "portWwn": "21:00:00:00:00:00:00:02"}}]})";

// One envelope of a driver command, as the library sends it (the control
// code at offset 16, the sub-code at 40; 116 bytes of headers).
std::vector<std::uint8_t> Envelope(std::uint32_t command, std::uint16_t sub) {
  std::vector<std::uint8_t> e(116, 0);
  e[0] = 28;  // HeaderLength
  for (int i = 0; i < 4; ++i)
    e[16 + i] = static_cast<std::uint8_t>(command >> (8 * i));
  e[40] = static_cast<std::uint8_t>(sub);
  e[41] = static_cast<std::uint8_t>(sub >> 8);
  return e;
}

class SvfsimCtl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto model = svfsim::Host::FromJson(kCtlTopology, &error);
    ASSERT_NE(model, nullptr) << error;
    host_ = std::make_unique<svfsim::InProcessHost>(std::move(model), "ctl");
    ASSERT_TRUE(host_->ok()) << host_->error();
  }
  svfsim::Host& host() { return host_->host(); }

  // Runs "svfsim ctl --socket ENDPOINT args...": its exit code, and its
  // output in *text.
  int Ctl(std::vector<std::string> args, std::string* text = nullptr,
          const std::string& endpoint = "") {
    args.insert(
        args.begin(),
        {"ctl", "--socket", endpoint.empty() ? host_->endpoint() : endpoint});
    const std::string output = Temp("ctl.txt");
    ScopedProcess ctl;
    EXPECT_TRUE(StartProcess(Program(), args, output, &ctl.p));
    int code = -1;
    EXPECT_TRUE(WaitProcess(&ctl.p, kFailsafeMs, &code));
    if (text != nullptr) *text = ReadFile(output);
    return code;
  }

  std::unique_ptr<svfsim::InProcessHost> host_;
};

TEST_F(SvfsimCtl, PortStateQueuesTheDriversEventUnlessQuiet) {
  std::string text;
  EXPECT_EQ(Ctl({"port-state", "2", "offline"}, &text), 0) << text;
  EXPECT_THAT(text, HasSubstr("SCSI port 2 (adapter 0) is offline"));
  EXPECT_THAT(text, HasSubstr("queued event 0x8012"));
  EXPECT_EQ(host().PendingEvents(0), 1u);
  EXPECT_EQ(Ctl({"port-state", "2", "online", "--quiet"}, &text), 0) << text;
  EXPECT_EQ(host().PendingEvents(0), 1u) << "no event with --quiet";
  EXPECT_EQ(Ctl({"port-state", "2", "online"}), 0);
  EXPECT_EQ(host().PendingEvents(0), 2u);
  // A port whose reporting is off: the state changes, the event is dropped
  // as the driver drops it.
  EXPECT_EQ(Ctl({"port-state", "5", "linkdown"}, &text), 0) << text;
  EXPECT_THAT(text, HasSubstr("no event queued"));
  EXPECT_EQ(host().PendingEvents(1), 0u);
}

TEST_F(SvfsimCtl, EventsTargetsCountersFaultsAndTheLog) {
  std::string text;
  EXPECT_EQ(Ctl({"event", "2", "rscn", "0x010203"}, &text), 0) << text;
  EXPECT_EQ(Ctl({"event", "2", "rlir"}), 0);
  EXPECT_EQ(Ctl({"event", "2", "0x8099"}), 0);
  EXPECT_EQ(host().PendingEvents(0), 3u);
  // An event the driver would drop is a refusal here.
  EXPECT_EQ(Ctl({"event", "5", "lip"}, &text), 1) << text;
  EXPECT_THAT(text, HasSubstr("not registered for events"));

  EXPECT_EQ(Ctl({"target", "2", "50:00:00:00:00:00:20:01", "absent"}, &text), 0)
      << text;
  svfsim::Host::AdapterLayout layout;
  ASSERT_TRUE(host().DescribeAdapter(0, &layout));
  EXPECT_EQ(layout.scsiPort, 2u);
  ASSERT_EQ(layout.targets.size(), 2u);
  EXPECT_TRUE(layout.targets[0].present);
  EXPECT_FALSE(layout.targets[1].present);
  EXPECT_EQ(Ctl({"target", "2", "50:00:00:00:00:00:20:01", "present"}), 0);
  ASSERT_TRUE(host().DescribeAdapter(0, &layout));
  EXPECT_TRUE(layout.targets[1].present);
  EXPECT_EQ(Ctl({"counters", "2", "5"}), 0);

  // A fault on one adapter, cleared for that adapter alone.
  EXPECT_EQ(Ctl({"fault", "2", "all", "--open-error", "5"}, &text), 0) << text;
  EXPECT_EQ(Ctl({"fault", "5", "getAen", "--status", "1"}), 0);
  EXPECT_EQ(host().DeviceOpen(1, 0xC0000000u, "\\\\.\\scsi2:").status, 5u);
  EXPECT_EQ(Ctl({"clear-faults", "2"}), 0);
  const svfsim::OpenAnswer open =
      host().DeviceOpen(1, 0xC0000000u, "\\\\.\\scsi2:");
  ASSERT_EQ(open.status, 0u);

  host().ClearEnvelopeLog();
  (void)host().DeviceIoctl(1, open.device, 0x0004D008u,
                           Envelope(0xF0001004u, 0), 2676);
  EXPECT_EQ(Ctl({"log"}, &text), 0) << text;
  EXPECT_THAT(text, HasSubstr("0  port 2  DrvGetAen/0  in 116  out 2676"));
  host().CloseConnection(1);
}

TEST_F(SvfsimCtl, WrongNamesHostsAndCommandLinesHaveTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  } cases[] = {
      {{"port-state", "3", "offline"},
       4,
       "no adapter on SCSI port 3 (adapters are on ports 2, 5)"},
      {{"target", "2", "50:00:00:00:00:00:99:01", "absent"},
       4,
       "has no target"},
      {{"port-state", "2", "sideways"}, 2, "sideways"},
      {{"event", "2", "bogus"}, 2, "not an event code"},
      {{"frobnicate"}, 2, "frobnicate"},
      // A server inside a program that cannot stop it.
      {{"stop"}, 1, "cannot do that"},
  };
  for (const Case& k : cases) {
    std::string text;
    EXPECT_EQ(Ctl(k.args, &text), k.exit) << k.args.front() << ": " << text;
    EXPECT_THAT(text, HasSubstr(k.says));
  }
  std::string text;
  EXPECT_EQ(Ctl({"log"}, &text, svfsim::UniqueEndpoint("nobody")), 3) << text;
  EXPECT_THAT(text, HasSubstr("no simulated host answers"));
}

TEST(SvfsimCtlProgram, StopEndsTheServingProgram) {
  const std::string endpoint = svfsim::UniqueEndpoint("svfsim-ctl-stop");
  const std::string output = Temp("out.txt");
  ScopedProcess sim;
  ASSERT_NO_FATAL_FAILURE(ServeDefault(endpoint, output, &sim));
  const std::string ctlOutput = Temp("ctl.txt");
  ScopedProcess ctl;
  ASSERT_TRUE(StartProcess(Program(), {"ctl", "--socket", endpoint, "stop"},
                           ctlOutput, &ctl.p));
  int code = -1;
  ASSERT_TRUE(WaitProcess(&ctl.p, kFailsafeMs, &code));
  EXPECT_EQ(code, 0) << ReadFile(ctlOutput);
  ASSERT_TRUE(WaitProcess(&sim.p, kFailsafeMs, &code));
  EXPECT_EQ(code, 0);
  EXPECT_THAT(ReadFile(output), HasSubstr("svfsim: stopped (control op)"));
}

}  // namespace
}  // namespace simtest
