// The SNIA common HBA API loader of the distribution (libHBAAPI) loads the
// Linux build of the library: loader_client, a C program that knows only
// the system's hbaapi.h and -lHBAAPI, runs in a private mount namespace in
// which /etc/hba.conf is a file of this test naming libsvfcapi2.so, and
// reaches the svfsim program serving the default topology.
//
// It needs root (for the bind mount) and unshare(1); without them the
// cases say so and skip. Every call the client makes is one the library
// serves: an adapter that does not open, or a call answered
// HBA_STATUS_ERROR_NOT_SUPPORTED (2), is a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/shell.h"

namespace {

// One line of the client: its first word and its key=value fields.
struct Line {
  std::string word;
  std::map<std::string, std::string> fields;
  // A missing key reads as an empty string, so a field the client left out fails a comparison with
  // a non-empty expectation instead of throwing. find() is used because the operator is const and
  // std::map's own operator[] would insert the key.
  std::string operator[](const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
};

// Splits the client's output at newlines, then each row at tabs: the first part becomes the word,
// later parts become fields. "load\tstatus=0" gives word "load" and fields {status: 0}. A repeated
// key keeps its last value.
std::vector<Line> ParseLines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last row without a newline still counts: end becomes the text's size, start goes one past
    // it, and the outer loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string row = text.substr(start, end - start);
    start = end + 1;
    Line line;
    std::size_t pos = 0;
    bool first = true;
    // The bound is inclusive because pos ends at size + 1. For "load\tstatus=0" (13 characters)
    // pos goes 0, 5, 14. An empty row still makes one pass, leaving an empty word that is dropped
    // below.
    while (pos <= row.size()) {
      std::size_t tab = row.find('\t', pos);
      if (tab == std::string::npos) tab = row.size();
      const std::string part = row.substr(pos, tab - pos);
      pos = tab + 1;
      if (first) {
        line.word = part;
        first = false;
        continue;
      }
      // Only the first '=' separates key from value, so a value may itself contain '='. A part
      // without one is ignored.
      const std::size_t eq = part.find('=');
      if (eq != std::string::npos) {
        line.fields[part.substr(0, eq)] = part.substr(eq + 1);
      }
    }
    if (!line.word.empty()) lines.push_back(line);
  }
  return lines;
}

// Returns copies of the matching lines in the order the client printed them, which lets tests
// compare by position. An empty key matches on the word alone.
std::vector<Line> Find(const std::vector<Line>& lines, const std::string& word,
                       const std::string& key = "",
                       const std::string& value = "") {
  std::vector<Line> found;
  for (const Line& l : lines) {
    if (l.word == word && (key.empty() || l[key] == value)) found.push_back(l);
  }
  return found;
}

// Probes readiness with a real connection that is closed at once, so the server sees a client that
// connects and sends nothing.
bool SocketAccepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating NUL, so a path exactly as long as sun_path is already
  // too long.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

using svftest::ShellQuote;

// The adapters of sim/topologies/default.json, as the library names and
// reports them.
struct Adapter {
  // The expected values are text, compared directly with what the client prints. fcId therefore
  // follows its 0x%06x format, and portType is a plain decimal number.
  const char* name;
  const char* nodeWwn;
  const char* portWwn;
  const char* model;
  const char* fcId;
  const char* portType;
};
// The order matters: the tests match the client's name lines and the per-adapter unit lists to
// this array by index.
const Adapter kAdapters[] = {
    {"Sarvel-svfmpd-1", "20:00:02:53:56:41:20:01", "21:00:02:53:56:41:20:01",
     "SV4120", "0x010200", "5"},
    {"Sarvel-svfmpd-2", "20:00:02:53:56:41:10:02", "21:00:02:53:56:41:10:02",
     "SV4110", "0x000001", "20"},
};

// Gives each test its own directory, configuration file and simulator process. The tests append
// output_, the client's raw text, to failure messages.
class LoaderTest : public ::testing::Test {
 protected:
  // TearDown also runs after a skip or a failed assertion here, so dir_ and simulator_ keep their
  // initial values until there is something to clean up.
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the loader test runs as root only: it bind-mounts a "
                      "private /etc/hba.conf in a mount namespace of its own";
    }
    // Running a trivial command in a new mount namespace tests for both the tool and the
    // permission, since root inside a container may still be refused.
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "unshare -m is not available here; the loader test "
                      "needs a private mount namespace";
    }
    // mkdtemp writes the generated name over the X characters, so this must be a writable array,
    // not a pointer to a literal.
    char dir[] = "/tmp/svf-loader-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    conf_ = dir_ + "/hba.conf";
    socket_ = dir_ + "/host.sock";
    {
      // The enclosing block closes the stream, so the file is completely written before any client
      // reads it.
      std::ofstream conf(conf_);
      conf << "# hba.conf of the loader test\n"
           << "com.sarvel.svfcapi2\t" << SVFCAPI2_PATH << "\n";
    }

    simulator_ = fork();
    ASSERT_GE(simulator_, 0);
    if (simulator_ == 0) {
      const std::string log = dir_ + "/svfsim.log";
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      execl(SVFSIM_PATH, SVFSIM_PATH, "--topology", DEFAULT_TOPOLOGY,
            "--socket", socket_.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers this child
      // inherited from the test process, which exit would run and flush a second time.
      _exit(127);
    }
    // The program is ready once its socket accepts; a program that ended
    // instead is a failure of its own.
    for (int tries = 0; !SocketAccepts(socket_); ++tries) {
      int status = 0;
      // WNOHANG makes this a poll. Once the child has been reaped, its pid may be reused, so
      // simulator_ goes back to -1 and TearDown will not signal a stranger.
      if (waitpid(simulator_, &status, WNOHANG) == simulator_) {
        simulator_ = -1;
        FAIL() << "svfsim ended before serving " << socket_;
      }
      // With the 10 ms sleep below, 3000 tries give the simulator at least 30 seconds to start.
      ASSERT_LT(tries, 3000) << "svfsim does not serve " << socket_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void TearDown() override {
    if (simulator_ > 0) {
      kill(simulator_, SIGTERM);
      int status = 0;
      // Waits for the process to end before its log and socket are removed, and leaves no zombie
      // behind.
      waitpid(simulator_, &status, 0);
    }
    if (!dir_.empty()) {
      std::remove(conf_.c_str());
      std::remove((dir_ + "/svfsim.log").c_str());
      std::remove(socket_.c_str());
      // rmdir removes only an empty directory, so a new file created in dir_ needs its own remove
      // above.
      rmdir(dir_.c_str());
    }
  }

  // Runs the client in its own mount namespace; `wwn` is its argument.
  std::vector<Line> RunClient(const std::string& wwn = "") {
    // The bind mount needs an existing /etc/hba.conf as its target; if mount fails, && keeps the
    // client from starting. exec replaces the shell, so the exit status seen below is the client's
    // own.
    const std::string inner =
        "mount --bind " + ShellQuote(conf_) + " /etc/hba.conf && exec " +
        ShellQuote(LOADER_CLIENT) + (wwn.empty() ? "" : " " + ShellQuote(wwn));
    // The inner command is quoted a second time because two shells parse it: the one popen starts
    // and the sh inside the namespace. The pid keeps the namespace name distinct between test
    // processes running at the same time.
    const std::string cmd =
        "SVFHBA_HOST=" + ShellQuote(socket_) + " SVFHBA_NAMESPACE=" +
        ShellQuote("loader-test-" + std::to_string(getpid())) +
        " unshare -m sh -c " + ShellQuote(inner);
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (p != nullptr) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      const int status = pclose(p);
      // EXPECT rather than ASSERT: an ASSERT needs a void function, and the lines printed before a
      // failure are still returned.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "loader_client failed:\n"
          << out;
    }
    output_ = out;
    return ParseLines(out);
  }

  std::string dir_, conf_, socket_, output_;
  pid_t simulator_ = -1;
};

TEST_F(LoaderTest, TheLoaderListsTheAdaptersOfTheLibrary) {
  const std::vector<Line> lines = RunClient();
  ASSERT_EQ(Find(lines, "load").size(), 1u) << output_;
  EXPECT_EQ(Find(lines, "load")[0]["status"], "0") << output_;
  ASSERT_EQ(Find(lines, "adapters").size(), 1u) << output_;
  EXPECT_EQ(Find(lines, "adapters")[0]["count"], "2") << output_;
  const std::vector<Line> names = Find(lines, "name");
  ASSERT_EQ(names.size(), 2u) << output_;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(names[i]["status"], "0");
    EXPECT_EQ(names[i]["name"], kAdapters[i].name);
  }
  EXPECT_EQ(Find(lines, "free")[0]["status"], "0") << output_;
}

TEST_F(LoaderTest, OpensByNameAndByWwnAndReadsAttributesAndPorts) {
  // The WWN is the second adapter's node WWN.
  const Adapter& byWwn = kAdapters[1];
  const std::vector<Line> lines = RunClient(byWwn.nodeWwn);

  for (const Adapter& a : kAdapters) {
    SCOPED_TRACE(a.name);
    // Records of handles opened by name carry the adapter name as key, those of the handle opened
    // by WWN carry the WWN text. This keeps the two sets apart although both cover the second
    // adapter.
    const std::vector<Line> open = Find(lines, "open", "key", a.name);
    ASSERT_EQ(open.size(), 1u) << output_;
    ASSERT_EQ(open[0]["handle"], "yes") << output_;
    // at() throws when the client printed no such line, which the framework reports as a failure,
    // where [0] would read past the end.
    const Line attributes = Find(lines, "attributes", "key", a.name).at(0);
    ASSERT_EQ(attributes["status"], "0") << output_;
    EXPECT_EQ(attributes["node_wwn"], a.nodeWwn);
    EXPECT_EQ(attributes["manufacturer"], "Sarvel Corporation");
    EXPECT_EQ(attributes["model"], a.model);
    EXPECT_EQ(attributes["driver_version"], "9.1.4");
    EXPECT_EQ(attributes["driver_name"], "svfmpd.sys");
    EXPECT_EQ(attributes["ports"], "1");

    const Line port = Find(lines, "port", "key", a.name).at(0);
    ASSERT_EQ(port["status"], "0") << output_;
    EXPECT_EQ(port["node_wwn"], a.nodeWwn);
    EXPECT_EQ(port["port_wwn"], a.portWwn);
    EXPECT_EQ(port["fcid"], a.fcId);
    EXPECT_EQ(port["type"], a.portType);
    EXPECT_EQ(port["state"], "2");  // online
  }

  const std::vector<Line> open = Find(lines, "open", "how", "wwn");
  ASSERT_EQ(open.size(), 1u) << output_;
  // The key is the argument parsed to eight bytes and printed again, so it matches only because
  // the table uses lowercase two-digit hex.
  EXPECT_EQ(open[0]["key"], byWwn.nodeWwn);
  ASSERT_EQ(open[0]["status"], "0") << output_;
  ASSERT_EQ(open[0]["handle"], "yes");
  const Line attributes = Find(lines, "attributes", "key", byWwn.nodeWwn).at(0);
  EXPECT_EQ(attributes["status"], "0") << output_;
  EXPECT_EQ(attributes["node_wwn"], byWwn.nodeWwn);
  EXPECT_EQ(attributes["model"], byWwn.model);
  const Line port = Find(lines, "port", "key", byWwn.nodeWwn).at(0);
  EXPECT_EQ(port["status"], "0") << output_;
  EXPECT_EQ(port["port_wwn"], byWwn.portWwn);
}

// The port statistics of both adapters through the loader: the six
// counters of sim/topologies/default.json, the others -1 (not supported).
TEST_F(LoaderTest, ReadsPortStatisticsThroughTheLoader) {
  struct Expected {
    const char* name;
    const char* counters[6];
  };
  const Expected expected[] = {
      {"Sarvel-svfmpd-1", {"2", "1", "0", "0", "17", "3"}},
      {"Sarvel-svfmpd-2", {"0", "0", "0", "0", "2", "0"}},
  };
  // Same order as Expected::counters; index i pairs a field name with its value.
  const char* keys[6] = {"link_failures",    "loss_of_sync",
                         "loss_of_signal",   "primitive_seq_errors",
                         "invalid_tx_words", "invalid_crcs"};
  const std::vector<Line> lines = RunClient();
  for (const Expected& x : expected) {
    SCOPED_TRACE(x.name);
    const std::vector<Line> stats = Find(lines, "statistics", "key", x.name);
    ASSERT_EQ(stats.size(), 1u) << output_;
    ASSERT_EQ(stats[0]["status"], "0") << output_;
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(stats[0][keys[i]], x.counters[i]) << keys[i];
    EXPECT_EQ(stats[0]["tx_frames"], "-1");
    EXPECT_EQ(stats[0]["seconds_since_reset"], "-1");
  }
}

TEST_F(LoaderTest, TheLoaderListsTheTargetMapping) {
  const std::vector<Line> lines = RunClient();
  // The units of each adapter of the default topology, in walk order: the
  // OS device name (empty for LUN 2 of the older box, which the operating
  // system does not show), target, LUN and FC identifier.
  struct Unit {
    const char* osDevice;
    const char* target;
    const char* lun;
    const char* fcId;
  };
  // Indexed like kAdapters. The lists hold 9 and 3 units, below the 32 entries the client makes
  // room for; past that limit it would print fewer unit lines than the count it reports.
  const std::vector<Unit> units[2] = {
      {{"\\\\.\\PhysicalDrive1", "0", "0", "0x010400"},
       {"\\\\.\\PhysicalDrive2", "0", "1", "0x010400"},
       {"\\\\.\\PhysicalDrive3", "0", "2", "0x010400"},
       {"\\\\.\\PhysicalDrive4", "0", "3", "0x010400"},
       {"\\\\.\\PhysicalDrive5", "1", "0", "0x010500"},
       {"\\\\.\\PhysicalDrive6", "1", "1", "0x010500"},
       {"", "1", "2", "0x010500"},
       {"\\\\.\\TAPE0", "2", "0", "0x010600"},
       {"\\\\.\\Changer0", "3", "0", "0x010700"}},
      {{"\\\\.\\PhysicalDrive7", "0", "0", "0x0000e8"},
       {"\\\\.\\PhysicalDrive8", "0", "1", "0x0000e8"},
       {"\\\\.\\PhysicalDrive9", "1", "0", "0x0000e4"}},
  };
  for (std::size_t a = 0; a < 2; ++a) {
    const std::string name = kAdapters[a].name;
    SCOPED_TRACE(name);
    const std::vector<Line> v1 = Find(lines, "mapping1", "key", name);
    ASSERT_EQ(v1.size(), 1u) << output_;
    EXPECT_EQ(v1[0]["status"], "0") << output_;
    EXPECT_EQ(v1[0]["count"], std::to_string(units[a].size()));
    const std::vector<Line> v2 = Find(lines, "mapping", "key", name);
    ASSERT_EQ(v2.size(), 1u) << output_;
    EXPECT_EQ(v2[0]["status"], "0") << output_;
    EXPECT_EQ(v2[0]["count"], std::to_string(units[a].size()));
    const std::vector<Line> listed = Find(lines, "unit", "key", name);
    ASSERT_EQ(listed.size(), units[a].size()) << output_;
    // Compares position by position, so a changed walk order fails even when the same units are
    // present.
    for (std::size_t k = 0; k < listed.size(); ++k) {
      EXPECT_EQ(listed[k]["os_device"], units[a][k].osDevice) << k;
      EXPECT_EQ(listed[k]["bus"], "0");
      EXPECT_EQ(listed[k]["target"], units[a][k].target) << k;
      EXPECT_EQ(listed[k]["lun"], units[a][k].lun) << k;
      EXPECT_EQ(listed[k]["fcid"], units[a][k].fcId) << k;
      // The client prints the first two bytes of the FCP LUN in hex: LUN 2 gives "00" + "0" + "2"
      // = "0002". This composition holds for LUNs 0 to 9 only.
      EXPECT_EQ(listed[k]["fcp_lun"], std::string("00") + "0" + units[a][k].lun)
          << k;
      EXPECT_EQ(listed[k]["luid"], "yes") << k;
    }
  }
}

}  // namespace
