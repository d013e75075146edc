// hbainfo through the distribution's common HBA API loader (libHBAAPI),
// with two vendors' libraries registered side by side in a private
// /etc/hba.conf: this library over svfsim serving the default topology,
// and libhbalinux (the HBA API library for Linux fc_host adapters, of
// libhbalinux2) over a fake /sys/class/fc_host, fc_remote_ports and net
// tree mounted in the same private mount namespace. Beside them the
// registration holds what goes wrong in the field: a missing file, a file
// that is no library, a library of another architecture, one without the
// registration exports, a version 1 library, a duplicate name, and the
// test's own vendor library with an adapter it gives no name.
//
// Then `libraries` and `doctor` over such registrations, and a library
// that crashes when probed.
//
// It needs root (for the mounts), unshare(1) and libhbalinux; without
// them the cases say so and skip.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/shell.h"

namespace {

using Json = nlohmann::json;

constexpr const char* kHbaLinux = "/usr/lib/libhbalinux.so.2";

using svftest::ShellQuote;

bool SocketAccepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

void MakeDirs(const std::string& path) {
  std::string sofar;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    sofar += "/" + part;
    mkdir(sofar.c_str(), 0755);
  }
}

// The first PCI device of this machine: libhbalinux reads the PCI device
// behind the network interface of an FCoE host.
std::string FirstPciDevice() {
  DIR* dir = opendir("/sys/bus/pci/devices");
  if (dir == nullptr) return "";
  std::string first;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name[0] != '.' && (first.empty() || name < first)) first = name;
  }
  closedir(dir);
  return first.empty() ? "" : "/sys/bus/pci/devices/" + first;
}

struct Result {
  int code = -1;
  std::string out;
  std::string err;
  Json doc;  // the output as JSON, when it is
};

// The counters of the fake FCoE host's statistics files, each different.
struct Counter {
  const char* file;
  const char* member;  // in hbainfo's JSON, or "" for one it does not show
  unsigned value;
};
const Counter kCounters[] = {
    {"seconds_since_last_reset", "seconds_since_last_reset", 3600},
    {"tx_frames", "tx_frames", 1001},
    {"tx_words", "tx_words", 1002},
    {"rx_frames", "rx_frames", 1003},
    {"rx_words", "rx_words", 1004},
    {"lip_count", "lip_count", 5},
    {"nos_count", "nos_count", 6},
    {"error_frames", "error_frames", 7},
    {"dumped_frames", "dumped_frames", 8},
    {"link_failure_count", "link_failure_count", 9},
    {"loss_of_sync_count", "loss_of_sync_count", 10},
    {"loss_of_signal_count", "loss_of_signal_count", 11},
    {"prim_seq_protocol_err_count", "primitive_seq_protocol_err_count", 12},
    {"invalid_tx_word_count", "invalid_tx_word_count", 13},
    {"invalid_crc_count", "invalid_crc_count", 14},
    {"fcp_input_requests", "", 15},
    {"fcp_output_requests", "", 16},
    {"fcp_control_requests", "", 17},
    {"fcp_input_megabytes", "", 18},
    {"fcp_output_megabytes", "", 19},
};

class HbainfoLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "runs as root only: it mounts a private /etc/hba.conf "
                      "and /sys/class in a mount namespace of its own";
    }
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "unshare -m is not available here";
    }
    if (access(kHbaLinux, R_OK) != 0) {
      GTEST_SKIP() << kHbaLinux << " is missing (scripts/setup installs "
                   << "libhbalinux2)";
    }
    pci_ = FirstPciDevice();
    if (pci_.empty()) GTEST_SKIP() << "no PCI device for the fake FCoE host";

    char dir[] = "/tmp/svf-hbainfo-loader-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/host.sock";
    MakeFakeSysfs();
    Write(dir_ + "/text.so", "this is not a library\n");
    // An ELF identification of class 32, i386, as a 32-bit library has.
    std::string elf32(
        "\x7f"
        "ELF\x01\x01\x01",
        7);
    elf32.resize(16, '\0');
    elf32 += std::string("\x03\x00\x03\x00\x01\x00\x00\x00", 8);
    elf32.resize(52, '\0');
    Write(dir_ + "/elf32.so", elf32);
    MakeDirs(dir_ + "/wrong");
    Write(dir_ + "/wrong/libsvfcapi2.so.2", elf32);

    host_ = fork();
    ASSERT_GE(host_, 0);
    if (host_ == 0) {
      const std::string log = dir_ + "/svfsim.log";
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      execl(SVFSIM_PATH, SVFSIM_PATH, "--topology", DEFAULT_TOPOLOGY,
            "--socket", socket_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int tries = 0; !SocketAccepts(socket_); ++tries) {
      int status = 0;
      if (waitpid(host_, &status, WNOHANG) == host_) {
        host_ = -1;
        FAIL() << "svfsim ended before serving " << socket_;
      }
      ASSERT_LT(tries, 3000) << "svfsim does not serve " << socket_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void TearDown() override {
    if (host_ > 0) {
      kill(host_, SIGTERM);
      int status = 0;
      waitpid(host_, &status, 0);
    }
    if (!dir_.empty()) {
      std::system(("rm -rf " + ShellQuote(dir_)).c_str());
    }
  }

  // fc_host/host5, an FCoE host over the interface eth0, with one remote
  // port, as the kernel lays them out (the class entries are links into
  // the device tree).
  void MakeFakeSysfs() {
    const std::string sys = dir_ + "/sys";
    const std::string device = sys + "/devices/host5";
    const std::string host = sys + "/class/fc_host/host5";
    MakeDirs(host + "/statistics");
    const struct {
      const char* file;
      const char* value;
    } hostFiles[] = {
        {"symbolic_name", "fcoe v0.1 over eth0"},
        {"port_name", "0x2000000c29aabb01"},
        {"node_name", "0x1000000c29aabb01"},
        {"port_id", "0x0a0b0c"},
        {"port_state", "Online"},
        {"port_type", "NPort (fabric via point-to-point)"},
        {"speed", "10 Gbit"},
        {"supported_speeds", "10 Gbit"},
        {"maxframe_size", "2112 bytes"},
        {"fabric_name", "0x2001000dec123456"},
        {"supported_classes", "Class 3"},
    };
    for (const auto& f : hostFiles) {
      Write(host + "/" + f.file, std::string(f.value) + "\n");
    }
    std::string fc4 = "0x00 0x00 0x01 0x00";
    for (int i = 4; i < 32; ++i) fc4 += " 0x00";
    Write(host + "/supported_fc4s", fc4 + "\n");
    Write(host + "/active_fc4s", fc4 + "\n");
    for (const Counter& c : kCounters) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%x\n", c.value);
      Write(host + "/statistics/" + c.file, hex);
    }
    const std::string rport =
        device + "/rport-5:0-0/fc_remote_ports/rport-5:0-0";
    MakeDirs(rport);
    const struct {
      const char* file;
      const char* value;
    } rportFiles[] = {
        {"port_name", "0x50060160aabbcc01"},
        {"node_name", "0x50060160aabbcc00"},
        {"port_id", "0x0a0b0d"},
        {"roles", "FCP Target"},
        {"port_state", "Online"},
        {"supported_classes", "Class 3"},
        {"maxframe_size", "2048 bytes"},
        {"scsi_target_id", "0"},
    };
    for (const auto& f : rportFiles) {
      Write(rport + "/" + f.file, std::string(f.value) + "\n");
    }
    MakeDirs(sys + "/class/fc_remote_ports");
    symlink(rport.c_str(),
            (sys + "/class/fc_remote_ports/rport-5:0-0").c_str());
    symlink(device.c_str(), (host + "/device").c_str());
    const std::string net = sys + "/class/net/eth0";
    MakeDirs(net);
    Write(net + "/ifindex", "2\n");
    Write(net + "/iflink", "2\n");
    Write(net + "/address", "00:0c:29:aa:bb:01\n");
    symlink(pci_.c_str(), (net + "/device").c_str());
  }

  // Runs hbainfo with `args` in a mount namespace whose /etc/hba.conf is
  // `conf` (written into the test's folder) and whose /sys/class holds the
  // fake tree alone; `env` adds settings ("NAME=value").
  Result Run(const std::string& conf, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {},
             const std::string& cwd = "") {
    const std::string confPath = dir_ + "/hba.conf";
    Write(confPath, conf);
    const std::string sys = dir_ + "/sys/class";
    std::string inner = "mount --bind " + ShellQuote(confPath) +
                        " /etc/hba.conf && mount -t tmpfs none /sys/class";
    for (const char* d : {"fc_host", "fc_remote_ports", "net"}) {
      inner += std::string(" && mkdir /sys/class/") + d + " && mount --bind " +
               ShellQuote(sys + "/" + d) + " /sys/class/" + d;
    }
    inner += " && cd " + ShellQuote(cwd.empty() ? dir_ : cwd) + " && exec " +
             ShellQuote(HBAINFO_PATH);
    for (const std::string& a : args) inner += " " + ShellQuote(a);
    std::string cmd = "env -u SVFHBA_LIBRARY -u SVFHBA_LOADER SVFHBA_HOST=" +
                      ShellQuote(socket_) + " SVFHBA_NAMESPACE=" +
                      ShellQuote("hbainfo-loader-" + std::to_string(getpid()));
    // libhbalinux leaves memory behind at its end, which LeakSanitizer (in
    // a sanitizer build of hbainfo) would make the exit code; that is
    // another vendor's, and this library's own leaks are looked for by
    // every other test.
    const char* asan = std::getenv("ASAN_OPTIONS");
    cmd += " ASAN_OPTIONS=" +
           ShellQuote(std::string(asan != nullptr ? asan : "") +
                      (asan != nullptr && *asan != '\0' ? ":" : "") +
                      "detect_leaks=0");
    for (const std::string& e : env) cmd += " " + ShellQuote(e);
    const std::string errPath = dir_ + "/stderr.txt";
    cmd += " unshare -m sh -c " + ShellQuote(inner);
    const svftest::ShellResult run = svftest::RunShell(cmd, errPath);
    Result r;
    r.code = run.code;
    r.out = run.out;
    r.err = run.err;
    r.doc = Json::parse(r.out, nullptr, false);
    return r;
  }

  // The two vendors and what goes wrong beside them.
  std::string TwoVendorConf() const {
    return "# hba.conf of the test\n"
           "SVFCHB\t" SVFCAPI2_PATH
           "\n"
           "org.open-fcoe.libhbalinux\t" +
           std::string(kHbaLinux) +
           "\n"
           "com.test.missing\t" +
           dir_ + "/missing.so\ncom.test.text\t" + dir_ +
           "/text.so\ncom.test.elf32\t" + dir_ +
           "/elf32.so\n"
           "com.test.noexports\t" TEST_NO_EXPORTS_PATH
           "\n"
           "com.test.v1only\t" TEST_V1_ONLY_PATH
           "\n"
           "com.test.vendor\t" TEST_VENDOR_PATH
           "\n"
           "SVFCHB\t" TEST_V1_ONLY_PATH "\n";
  }

  std::string dir_, socket_, pci_;
  pid_t host_ = -1;
};

const Json* AdapterNamed(const Json& doc, const std::string& name) {
  for (const Json& a : doc["adapters"]) {
    if (a["name"] == name) return &a;
  }
  return nullptr;
}

const Json* LibraryNamed(const Json& list, const std::string& name,
                         const std::string& pathPart = "") {
  for (const Json& l : list) {
    if (l["name"] == name &&
        (pathPart.empty() ||
         (l["path"].is_string() &&
          l["path"].get<std::string>().find(pathPart) != std::string::npos))) {
      return &l;
    }
  }
  return nullptr;
}

TEST_F(HbainfoLoaderTest, ListsBothVendorsAdaptersWithTheirLibraries) {
  const Result r = Run(TwoVendorConf(), {"--loader", "adapters", "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  ASSERT_TRUE(r.doc.is_object()) << r.out;
  const Json& doc = r.doc;
  EXPECT_NE(doc["library"]["path"].get<std::string>().find("libHBAAPI.so"),
            std::string::npos)
      << doc["library"];

  for (const char* name : {"Sarvel-svfmpd-1", "Sarvel-svfmpd-2"}) {
    SCOPED_TRACE(name);
    const Json* a = AdapterNamed(doc, name);
    ASSERT_NE(a, nullptr) << doc.dump(2);
    EXPECT_EQ((*a)["attributes"]["manufacturer"], "Sarvel Corporation");
    EXPECT_EQ((*a)["library"]["vendor"], "Sarvel Corporation");
    EXPECT_EQ((*a)["library"]["version"], "2.0.0.15");
    EXPECT_EQ((*a)["library"]["registered_as"], "SVFCHB");
    EXPECT_TRUE((*a)["library"]["build_date"].is_string());
  }
  const Json* fcoe = AdapterNamed(doc, "fcoe:eth0-0");
  ASSERT_NE(fcoe, nullptr) << doc.dump(2);
  EXPECT_EQ((*fcoe)["attributes"]["node_wwn"], "10:00:00:0c:29:aa:bb:01");
  EXPECT_EQ((*fcoe)["ports"][0]["port_wwn"], "20:00:00:0c:29:aa:bb:01");
  EXPECT_EQ((*fcoe)["ports"][0]["port_fc_id"], 0x0a0b0c);
  EXPECT_EQ((*fcoe)["library"]["lib_path"], kHbaLinux);
  EXPECT_EQ((*fcoe)["library"]["registered_as"], "org.open-fcoe.libhbalinux");

  // The test vendor's adapters: one named, one the loader lists without.
  const Json* named = AdapterNamed(doc, "test-vendor-0");
  ASSERT_NE(named, nullptr) << doc.dump(2);
  EXPECT_EQ((*named)["library"]["vendor"], "Test Vendor");
  EXPECT_EQ((*named)["library"]["api_version"], 2);
  EXPECT_EQ((*named)["library"]["registered_as"], "com.test.vendor");
  bool unusable = false;
  for (const Json& a : doc["adapters"]) {
    if (a.contains("unusable")) {
      unusable = true;
      EXPECT_TRUE(a["name"].is_null());
      EXPECT_NE(a["unusable"].get<std::string>().find("HBA_GetAdapterName"),
                std::string::npos);
      EXPECT_EQ(a["library"]["vendor"], "Test Vendor");
    }
  }
  EXPECT_TRUE(unusable) << doc.dump(2);

  // Every registration, with the adapters it gives or why none.
  struct Expected {
    const char* name;
    const char* pathPart;
    bool hasAdapters;
    const char* why;  // a part of "problem" or "skipped"; "" for none
  };
  const Expected expected[] = {
      {"SVFCHB", "svfcapi2", true, ""},
      {"org.open-fcoe.libhbalinux", "", true, ""},
      {"com.test.missing", "", false, "no such file"},
      {"com.test.text", "", false, "not a library file"},
      {"com.test.elf32", "", false, "it is ELF 32-bit i386"},
      {"com.test.noexports", "", false,
       "exports neither HBA_RegisterLibraryV2"},
      {"com.test.v1only", "", false, ""},
      {"com.test.vendor", "", true, ""},
      {"SVFCHB", "v1_only", false, "the loader skips it: the name SVFCHB"},
  };
  ASSERT_EQ(doc["libraries"].size(), std::size(expected)) << doc.dump(2);
  for (const Expected& x : expected) {
    SCOPED_TRACE(x.name);
    const Json* l = LibraryNamed(doc["libraries"], x.name, x.pathPart);
    ASSERT_NE(l, nullptr) << doc["libraries"].dump(2);
    EXPECT_EQ(!(*l)["adapters"].empty(), x.hasAdapters) << *l;
    const std::string why =
        (*l)["problem"].is_string()   ? (*l)["problem"].get<std::string>()
        : (*l)["skipped"].is_string() ? (*l)["skipped"].get<std::string>()
                                      : "";
    if (*x.why == '\0') {
      EXPECT_EQ(why, "") << *l;
    } else {
      EXPECT_NE(why.find(x.why), std::string::npos) << *l;
    }
  }

  // The text form names them too.
  const Result text = Run(TwoVendorConf(), {"--loader", "adapters"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("Adapter "), std::string::npos);
  EXPECT_NE(
      text.out.find(": fcoe:eth0-0\n  Library: /usr/lib/libhbalinux.so.2"),
      std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("not usable: HBA_GetAdapterName"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Registered libraries"), std::string::npos);
}

TEST_F(HbainfoLoaderTest, PortsAndStatsWorkOnEachVendorsAdapter) {
  const std::string conf = TwoVendorConf();
  // libhbalinux's adapter: its remote port and its counters.
  Result r = Run(conf, {"--loader", "ports", "fcoe:eth0-0", "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const Json& fcoePorts = r.doc["adapters"][0]["ports"][0];
  ASSERT_EQ(fcoePorts["discovered_ports"].size(), 1u) << r.out;
  EXPECT_EQ(fcoePorts["discovered_ports"][0]["port_wwn"],
            "50:06:01:60:aa:bb:cc:01");
  EXPECT_EQ(fcoePorts["discovered_ports"][0]["port_fc_id"], 0x0a0b0d);

  r = Run(conf, {"--loader", "stats", "fcoe:eth0-0", "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const Json& stats = r.doc["adapters"][0]["ports"][0]["statistics"];
  for (const Counter& c : kCounters) {
    if (*c.member == '\0') continue;
    EXPECT_EQ(stats[c.member], c.value) << c.member << ": " << stats;
  }

  // This library's adapter through the same loader: the default topology.
  r = Run(conf, {"--loader", "ports", "Sarvel-svfmpd-1", "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.doc["adapters"][0]["ports"][0]["discovered_ports"].size(), 4u);
  r = Run(conf, {"--loader", "stats", "Sarvel-svfmpd-1", "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(
      r.doc["adapters"][0]["ports"][0]["statistics"]["link_failure_count"], 2);

  // Every adapter at once: the unusable one is named, the others served.
  r = Run(conf, {"--loader", "stats", "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  int served = 0;
  for (const Json& a : r.doc["adapters"]) served += a.contains("ports") ? 1 : 0;
  EXPECT_EQ(served, 4) << r.out;  // 2 of this library, fcoe, test-vendor-0
}

// The lines of an exposition that begin with prefix.
std::vector<std::string> LinesStartingWith(const std::string& text,
                                           const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The exporter through the same loader: every usable adapter's port with
// the counters its own library gives and that library's name, the adapter
// without a name left out without counting an error.
TEST_F(HbainfoLoaderTest, MetricsCoverEveryVendorsAdapters) {
  const Result r = Run(TwoVendorConf(), {"--loader", "metrics"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const auto fcoe = LinesStartingWith(
      r.out, "svfc_port_link_failure_total{adapter=\"fcoe:eth0-0\",");
  ASSERT_EQ(fcoe.size(), 1u) << r.out;
  EXPECT_EQ(fcoe[0].substr(fcoe[0].rfind(' ') + 1), "9");
  const auto ours = LinesStartingWith(
      r.out, "svfc_port_link_failure_total{adapter=\"Sarvel-svfmpd-1\",");
  ASSERT_EQ(ours.size(), 1u) << r.out;
  EXPECT_EQ(ours[0].substr(ours[0].rfind(' ') + 1), "2");

  const auto fcoeInfo =
      LinesStartingWith(r.out, "svfc_adapter_info{adapter=\"fcoe:eth0-0\",");
  ASSERT_EQ(fcoeInfo.size(), 1u) << r.out;
  EXPECT_NE(fcoeInfo[0].find("library=\"libhbalinux.so"), std::string::npos)
      << fcoeInfo[0];
  const auto oursInfo = LinesStartingWith(
      r.out, "svfc_adapter_info{adapter=\"Sarvel-svfmpd-1\",");
  ASSERT_EQ(oursInfo.size(), 1u) << r.out;
  EXPECT_NE(oursInfo[0].find("library=\"libsvfcapi2.so"), std::string::npos)
      << oursInfo[0];

  EXPECT_EQ(LinesStartingWith(r.out,
                              "svfc_scrape_errors_total{call=\"HBA_"
                              "GetAdapterName\"} 0")
                .size(),
            1u)
      << r.out;
}

TEST_F(HbainfoLoaderTest, LibrariesNamesWhatIsWrongWithEachRegistration) {
  const std::string conf =
      TwoVendorConf() + "com.test.crash\t" TEST_CRASH_PATH "\n";
  const Result r = Run(conf, {"libraries", "--json"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  ASSERT_TRUE(r.doc.is_object()) << r.out;
  EXPECT_EQ(r.doc["registrations"]["place"], "/etc/hba.conf");
  struct Expected {
    const char* name;
    const char* pathPart;
    bool exists;
    const char* loads;    // "yes", "no", "-" (not tried)
    const char* exports;  // "" for null
    int adapters;         // -1: null
    const char* problem;  // a part of it; "" for none
  };
  const Expected expected[] = {
      {"SVFCHB", "svfcapi2", true, "yes", "HBA_RegisterLibraryV2", 2, ""},
      {"org.open-fcoe.libhbalinux", "", true, "yes", "HBA_RegisterLibraryV2", 1,
       ""},
      {"com.test.missing", "", false, "-", "", -1, "no such file"},
      {"com.test.text", "", true, "-", "", -1, "not a library file"},
      {"com.test.elf32", "", true, "-", "", -1,
       "it is ELF 32-bit i386; this system's loader takes ELF 64-bit"},
      {"com.test.noexports", "", true, "yes", "", -1, "exports neither"},
      {"com.test.v1only", "", true, "yes", "HBA_RegisterLibrary", 0, ""},
      {"com.test.vendor", "", true, "yes", "HBA_RegisterLibraryV2", 2, ""},
      {"SVFCHB", "v1_only", true, "yes", "HBA_RegisterLibrary", 0,
       "the loader skips it"},
      // The probe dies in the library; the tool does not.
      // (Under AddressSanitizer the child reports the fault and exits
      // instead of ending by the signal.)
      {"com.test.crash", "", true, "yes", "HBA_RegisterLibraryV2", -1,
       "the probe process failed while calling its HBA_GetNumberOfAdapters: "},
  };
  ASSERT_EQ(r.doc["libraries"].size(), std::size(expected)) << r.out;
  for (const Expected& x : expected) {
    SCOPED_TRACE(x.name);
    const Json* l = LibraryNamed(r.doc["libraries"], x.name, x.pathPart);
    ASSERT_NE(l, nullptr) << r.out;
    EXPECT_EQ((*l)["exists"], x.exists) << *l;
    const std::string loads = (*l)["loads"].is_null()     ? "-"
                              : (*l)["loads"].get<bool>() ? "yes"
                                                          : "no";
    EXPECT_EQ(loads, x.loads) << *l;
    if (*x.exports == '\0') {
      EXPECT_TRUE((*l)["exports"].is_null()) << *l;
    } else {
      EXPECT_EQ((*l)["exports"], x.exports) << *l;
    }
    if (x.adapters < 0) {
      EXPECT_TRUE((*l)["adapters"].is_null()) << *l;
    } else {
      EXPECT_EQ((*l)["adapters"], x.adapters) << *l;
    }
    if (*x.problem == '\0') {
      EXPECT_TRUE((*l)["problem"].is_null()) << *l;
    } else {
      ASSERT_TRUE((*l)["problem"].is_string()) << *l;
      EXPECT_NE((*l)["problem"].get<std::string>().find(x.problem),
                std::string::npos)
          << *l;
    }
  }
  const Json* own = LibraryNamed(r.doc["libraries"], "SVFCHB", "svfcapi2");
  EXPECT_EQ((*own)["library"]["vendor"], "Sarvel Corporation");
  EXPECT_EQ((*own)["api_version"], 2);

  // The text form: each registration with its problem.
  const Result text = Run(conf, {"libraries"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("Registered libraries (/etc/hba.conf): 10"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("HBA_RegisterLibrary only (version 1)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("failed while calling its HBA_GetNumberOfAdapters"),
            std::string::npos)
      << text.out;
}

TEST_F(HbainfoLoaderTest, DoctorGivesEachRegistrationItsVerdict) {
  // cwd for the attach-log case: SVInitLog.txt a link.
  const std::string linked = dir_ + "/linked";
  MakeDirs(linked);
  symlink("/tmp/elsewhere.txt", (linked + "/SVInitLog.txt").c_str());
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::string> env;
    std::string cwd;
    const char* check;
    const char* verdict;
    const char* words;
    int code;
  };
  const std::string own = std::string("SVFCHB\t") + SVFCAPI2_PATH + "\n";
  const Case cases[] = {
      {"the package's line",
       own,
       {},
       "",
       "loads",
       "OK",
       "loads and registers (HBA_RegisterLibraryV2; Sarvel Corporation "
       "2.0.0.15; 2 adapters)",
       0},
      {"a missing file",
       "SVFCHB\t" + dir_ + "/gone/libsvfcapi2.so.2\n",
       {},
       "",
       "file",
       "FAIL",
       "does not exist",
       1},
      {"the wrong architecture",
       "SVFCHB\t" + dir_ + "/wrong/libsvfcapi2.so.2\n",
       {},
       "",
       "architecture",
       "FAIL",
       "it is ELF 32-bit i386",
       1},
      {"another library under this name",
       std::string("SVFCHB\t") + kHbaLinux + "\n",
       {},
       "",
       "name taken",
       "FAIL",
       kHbaLinux,
       1},
      {"not registered",
       std::string("org.open-fcoe.libhbalinux\t") + kHbaLinux + "\n",
       {},
       "",
       "registration",
       "FAIL",
       "not registered in /etc/hba.conf",
       1},
      {"registered under another name",
       std::string("com.sarvel.svfcapi2\t") + SVFCAPI2_PATH + "\n",
       {},
       "",
       "name",
       "WARN",
       "register it as SVFCHB",
       0},
      {"no adapter host",
       own,
       {"SVFHBA_HOST=" + dir_ + "/none.sock"},
       "",
       "adapter host",
       "FAIL",
       "no adapter host answers at",
       1},
      {"the attach log through a link",
       own,
       {},
       linked,
       "attach log",
       "WARN",
       "symbolic link",
       0},
      {"no loader at that path",
       own,
       {"SVFHBA_LOADER=" + dir_ + "/none.so"},
       "",
       "loader",
       "WARN",
       "none.so",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Run(c.conf, {"doctor", "--json"}, c.env, c.cwd);
    ASSERT_TRUE(r.doc.is_object()) << r.err << r.out;
    EXPECT_EQ(r.code, c.code) << r.out;
    bool found = false;
    for (const Json& line : r.doc["checks"]) {
      if (line["check"] != c.check || line["verdict"] != c.verdict) continue;
      found = line["message"].get<std::string>().find(c.words) !=
                  std::string::npos ||
              (line["advice"].is_string() &&
               line["advice"].get<std::string>().find(c.words) !=
                   std::string::npos);
      if (found) break;
    }
    EXPECT_TRUE(found) << r.doc["checks"].dump(2);
  }
  // The loader of the system and the host are found on a sound machine.
  const Result r = Run(own, {"doctor"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("OK    loader: the common HBA API loader is"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("OK    adapter host: the adapter host at " + socket_ +
                       " answers"),
            std::string::npos)
      << r.out;
}

TEST_F(HbainfoLoaderTest, TheRegistrationLineUsedIsNamedWhenItsLibraryFails) {
  // Without --loader hbainfo loads the file of the first SVFCHB line; when
  // that is not this library, the message says which line named it.
  const std::string conf = "# another vendor took the name\nSVFCHB\t" + dir_ +
                           "/text.so\nSVFCHB\t" SVFCAPI2_PATH "\n";
  const Result r = Run(conf, {"adapters"});
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_NE(r.err.find("(the library named by line 2 of /etc/hba.conf, "
                       "\"SVFCHB " +
                       dir_ + "/text.so\")"),
            std::string::npos)
      << r.err;
}

TEST_F(HbainfoLoaderTest, ALoaderThatIsNoneIsRefused) {
  Result r = Run("", {"--loader", dir_ + "/none.so", "adapters", "--json"});
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_NE(r.err.find("cannot load the common HBA API loader"),
            std::string::npos)
      << r.err;
  r = Run("", {"--loader", SVFCAPI2_PATH, "adapters"});
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_NE(r.err.find("is not a common HBA API loader: it exports no "
                       "HBA_LoadLibrary"),
            std::string::npos)
      << r.err;
  // --loader and --library together are a usage error.
  r = Run("", {"--loader", "--library", SVFCAPI2_PATH, "adapters"});
  EXPECT_EQ(r.code, 2) << r.err;
}

}  // namespace
