// The svfsim program, and the host of the default topology as the
// library's platform layer reaches it (over the endpoint; under Windows the
// registry values through the registry the server wrote).
#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"
#include "svf/hostlink.h"
#include "svf/platform.h"
#include "svfsim/control.h"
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
    ASSERT_EQ(plat::DeviceOpen("\\\\.\\scsi2:",
                               plat::kGenericRead | plat::kGenericWrite,
                               &device),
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

  EXPECT_EQ(c.LoadTopology(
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
    ASSERT_TRUE(StartProcess(
        Program(), {"--topology", DefaultTopology(), "--socket", endpoint},
        output, &sim.p));
    svfsim::ControlClient c;
    ASSERT_TRUE(WaitServing(&sim.p, endpoint, &c)) << ReadFile(output);
    c.Close();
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
      {{"--topology", NativePath("/nonexistent/none.json")}, 3,
       "svfsim: bad topology " + NativePath("/nonexistent/none.json") +
           ": cannot be read"},
      {{"--topology", broken}, 3, "svfsim: bad topology"},
      {{"--topology", DefaultTopology(), "--socket", unusable}, 4,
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

}  // namespace
}  // namespace simtest
